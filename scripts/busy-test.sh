#!/usr/bin/env bash
# Runs the suite as a busy 2-core machine would: every test under
# AddressSanitizer + UndefinedBehaviorSanitizer, then the threaded label
# under ThreadSanitizer, both pinned to two cores, oversubscribed, with
# busy-looping processes on the same two cores, several times over. Each
# pass prints its counts, every failure, and the slowest tests with their
# share of the time-out. Fails when any pass had a failure.
#
#   scripts/busy-test.sh [-c CORES] [-r RUNS] [-b LOOPS] [-a JOBS] [-t JOBS] [-s N] [-o asan|tsan]
#
#   -c CORES  the two cores, as taskset takes them (default: the first two
#             this process may use)
#   -r RUNS   rounds of both suites (default 3)
#   -b LOOPS  busy loops beside the tests, spread over the cores (default 2)
#   -a JOBS   ctest jobs of the AddressSanitizer suite (default 4)
#   -t JOBS   ctest jobs of the ThreadSanitizer label (default 16)
#   -s N      slowest tests shown per pass (default 5)
#   -o SUITE  only that suite
#
# The builds use every core, unpinned; only the test runs are held to the
# two. A test that takes a fifth of its time-out here is too close to it.
set -euo pipefail
cd "$(dirname "$0")/.."

cores=""
runs=3
loops=2
asan_jobs=4
tsan_jobs=16
slowest=5
only=""
while getopts "c:r:b:a:t:s:o:" opt; do
  case $opt in
    c) cores=$OPTARG ;;
    r) runs=$OPTARG ;;
    b) loops=$OPTARG ;;
    a) asan_jobs=$OPTARG ;;
    t) tsan_jobs=$OPTARG ;;
    s) slowest=$OPTARG ;;
    o) only=$OPTARG ;;
    *) sed -n '2,20p' "$0" >&2; exit 2 ;;
  esac
done
if [ -z "$cores" ]; then
  cores=$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0))[:2])))')
fi
case $only in ""|asan|tsan) ;; *) echo "$0: -o takes asan or tsan" >&2; exit 2 ;; esac

bash scripts/setup.sh
. scripts/sanitized-builds.sh
[ "$only" = tsan ] || build_asan
[ "$only" = asan ] || build_tsan

pids=()
stop_loops() {
  [ ${#pids[@]} -eq 0 ] || kill "${pids[@]}" 2>/dev/null || true
  pids=()
}
trap stop_loops EXIT
IFS=, read -r -a core_list <<<"$(python3 -c '
import sys
out = []
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    out += range(int(a), int(b or a) + 1)
print(",".join(map(str, out)))' "$cores")"
for ((i = 0; i < loops; i++)); do
  taskset -c "${core_list[i % ${#core_list[@]}]}" sh -c 'while :; do :; done' &
  pids+=($!)
done
echo "busy-test: cores $cores, $loops busy loop(s), $runs round(s)"

# pass NAME BUILD JOBS [ctest options...]: one pinned ctest run, summed up.
failed=0
pass() {
  local name=$1 dir=$2 j=$3
  shift 3
  # Files named by the cores too, so runs on other cores may share the build.
  local out="busy-$name-c${cores//,/_}" start rc=0
  start=$(date +%s)
  (cd "$dir" && taskset -c "$cores" ctest -j "$j" --timeout 300 --output-on-failure \
     --output-junit "$out.xml" "$@" >"$out.log" 2>&1) || rc=$?
  (cd "$dir" && ctest --show-only=json-v1 "$@" >"$out.json")
  python3 scripts/ctest-summary.py "$name" "$dir/$out.xml" "$dir/$out.json" 300 "$slowest" \
    "$(($(date +%s) - start))" || rc=1
  if [ $rc -ne 0 ]; then
    failed=1
    echo "  output: $dir/$out.log"
  fi
}

for ((r = 1; r <= runs; r++)); do
  [ "$only" = tsan ] || pass "asan-$r" build/asan "$asan_jobs"
  [ "$only" = asan ] || pass "tsan-$r" build/tsan "$tsan_jobs" -L threads
done
exit $failed
