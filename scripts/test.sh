#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: all tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, then the threaded tests
# (label "threads") again under ThreadSanitizer, then every fuzz target for
# a few seconds (clang, ASan + UBSan; a crash fails the run).
# scripts/busy-test.sh runs the same suites as a busy 2-core machine would.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
. scripts/sanitized-builds.sh

# Most tests spend much of their time waiting on sockets, timers and the
# programs they start: twice as many AddressSanitizer tests as cores, and
# four times as many ThreadSanitizer ones, keep the cores busy.
# scripts/busy-test.sh holds the suite to twice that on two loaded cores.
build_asan
(cd build/asan && ctest --output-on-failure -j "$((2 * jobs))" --timeout 300)

build_tsan
(cd build/tsan && ctest --output-on-failure -j "$((4 * jobs))" --timeout 300 -L threads)

JOBS=$jobs bash scripts/fuzz-long.sh -t 3 -j "$jobs"
