#!/usr/bin/env bash
# The long soak run: builds the threaded manager tests in Release and runs
# the soak test for many connect, login, voice and dropped-link cycles
# against the test ZOL server, then prints its figures (connections, time,
# descriptors, threads and pool before and after, RSS, the drop points hit).
#   scripts/soak.sh [CYCLES [SEED]]     (default 10000 cycles, seed 1)
# ZOL_SOAK_POINTS=login,after,reception,transmission narrows the drop points.
# Then it runs the randomised manager schedules: ZOL_SCHEDULES of them
# (default 20000) from seed ZOL_SCHEDULE_SEED (default the soak seed), with
# no time allowance unless ZOL_SCHEDULE_SECONDS is given; any schedule after
# which the radio lines were wrong at a step, the client did not come to
# rest or the manager had to correct its lines fails the run, and
# ZOL_SCHEDULE_KEEP_GOING=1 lists every such seed instead of stopping.
set -euo pipefail
cd "$(dirname "$0")/.."
cycles=${1:-10000}
seed=${2:-1}
build=${ZOL_SOAK_BUILD:-build/soak}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "${ZOL_JOBS:-3}" --target manager_mt_tests
start=$(date +%s)
ZOL_SOAK_CYCLES=$cycles ZOL_SOAK_SEED=$seed "$build/tests/manager_mt_tests" --gtest_filter='Soak.*'
echo "soak: $cycles cycles, seed $seed, wall time $(( $(date +%s) - start )) s"
schedules=${ZOL_SCHEDULES:-20000}
start=$(date +%s)
ZOL_SCHEDULES=$schedules ZOL_SCHEDULE_SEED=${ZOL_SCHEDULE_SEED:-$seed} \
  ZOL_SCHEDULE_SECONDS=${ZOL_SCHEDULE_SECONDS:-2000000000} \
  "$build/tests/manager_mt_tests" --gtest_filter='ManagerSchedulesLong.*'
echo "schedules: $schedules from seed ${ZOL_SCHEDULE_SEED:-$seed}, wall time $(( $(date +%s) - start )) s"
