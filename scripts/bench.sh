#!/usr/bin/env bash
# Builds the benchmarks in Release and runs each of them. Arguments go to
# every benchmark (e.g. --benchmark_filter=...). bench_managercard runs the
# manager on the virtual sound card against the test ZOL server for a minute
# idle and a minute relaying voice, bench_shell the idle program for a minute
# (wake-ups per thread, memory); ZOL_BENCH_SECONDS=N shortens these runs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZOL_TESTS=OFF -DZOL_BENCH=ON >/dev/null
cmake --build build/bench -j "$(nproc)"
for b in build/bench/bench/bench_*; do
  [ -x "$b" ] && "$b" "$@"
done
