#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: all tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, then the threaded tests
# (label "threads") again under ThreadSanitizer, then every fuzz target for
# a few seconds (clang, ASan + UBSan; a crash fails the run).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)

cmake -S . -B build/asan -G Ninja -DZOL_SANITIZE=address,undefined -DZOL_WERROR=ON -DZOL_BENCH=ON >/dev/null
cmake --build build/asan -j "$jobs"
(cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs" --timeout 300)

# Only the threaded test programs (and what they run) are built here: the
# single-threaded ones have nothing for ThreadSanitizer to see.
cmake -S . -B build/tsan -G Ninja -DZOL_SANITIZE=thread -DZOL_WERROR=ON >/dev/null
mt_targets=$(ls tests/*/*_mt_test.cpp | sed 's|^tests/\([a-z]*\)/.*|\1_mt_tests|' | sort -u)
# shellcheck disable=SC2086
cmake --build build/tsan -j "$jobs" --target $mt_targets
(cd build/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --output-on-failure -j "$jobs" --timeout 300 -L threads)

JOBS=$jobs bash scripts/fuzz-long.sh -t 3 -j "$jobs"
