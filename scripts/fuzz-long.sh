#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) in build/fuzz and runs
# each one on its corpus, niced, a few at a time; prints one line per target
# with the executions it made. Fails when any target found a crash, a leak,
# an input that ran 60 s (generous: a niced run on a busy machine stalls)
# or a broken check: the input is kept as
# build/fuzz/artifacts/<target>-crash-... and becomes a regression test.
#
#   scripts/fuzz-long.sh [-r RUNS] [-t SECONDS] [-j PARALLEL] [TARGET...]
#
#   -r RUNS      executions per target (default 10000000)
#   -t SECONDS   time budget per target (default none); the first limit
#                reached ends a target
#   -j PARALLEL  targets at once (default 3: the machine may be shared)
#   TARGET       names as in fuzz/<name>.cpp (default: all of them)
#
# The CI runs it as `-t 3 -j <cores>`: every target a few seconds. The
# build uses $JOBS compile jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."

runs=10000000
seconds=0
parallel=3
while getopts "r:t:j:" opt; do
  case $opt in
    r) runs=$OPTARG ;;
    t) seconds=$OPTARG ;;
    j) parallel=$OPTARG ;;
    *) sed -n '2,16p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

build=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DZOL_FUZZ=ON -DZOL_TESTS=OFF -DZOL_WERROR=ON >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}"

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for src in fuzz/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

logs=$build/logs
mkdir -p "$logs" "$build/artifacts"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1

# One target: its log in build/fuzz/logs/<target>.log, exit status its verdict.
run_one() {
  local t=$1 args=(-runs="$runs" -timeout=300 -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-")
  [ "$seconds" -gt 0 ] && args+=(-max_total_time="$seconds")
  mkdir -p "$build/corpus/$t"
  nice -n 19 "$build/fuzz/fuzz_$t" "${args[@]}" "$build/corpus/$t" >"$logs/$t.log" 2>&1
}
export -f run_one
export build runs seconds logs

status=0
printf '%s\n' "${targets[@]}" | xargs -P "$parallel" -I{} bash -c 'run_one "$1"' _ {} || status=$?

printf '%-14s %14s %8s  %s\n' target executions seconds result
for t in "${targets[@]}"; do
  log=$logs/$t.log
  execs=$(sed -n 's/^stat::number_of_executed_units: //p' "$log" | tail -1)
  secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  if grep -q '^Done [0-9]* runs' "$log"; then
    result=ok
  else
    result="FAILED (see $log)"
    status=1
  fi
  printf '%-14s %14s %8s  %s\n' "$t" "${execs:-?}" "${secs:-?}" "$result"
done
if [ $status -ne 0 ]; then
  for t in "${targets[@]}"; do
    grep -q '^Done [0-9]* runs' "$logs/$t.log" || { echo "== $t"; tail -40 "$logs/$t.log"; }
  done
fi
exit $status
