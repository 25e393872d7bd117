#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ (clang, libFuzzer) in their own folder and runs each one for a
# bounded time, starting from its seed corpus in fuzz/corpus/NAME (read only; what a run finds is kept
# in BUILD/corpus/NAME for the next run). Prints executions and crashes per target; fails when any
# target crashed, leaked, timed out or ran out of memory (the input is kept in BUILD/artifacts/NAME).
# Usage: scripts/fuzz.sh BUILD SECONDS [NAME...]     (all targets when no name is given)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
seconds=${2:-60}
shift $(( $# < 2 ? $# : 2 ))

if [ ! -f "$build/build.ninja" ]; then
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}" >/dev/null
fi
ninja -C "$build" -j "${JOBS:-2}"

targets=("$@")
((${#targets[@]})) || mapfile -t targets < <(grep -v '^$' "$build/targets.txt")

# Each target runs on one core: JOBS of them run at once, and their results are printed in list order.
run_target() {
  local t=$1 work="$build/corpus/$1" artifacts="$build/artifacts/$1" seeds=() rc=0
  mkdir -p "$work" "$artifacts"
  [ -d "fuzz/corpus/$t" ] && seeds=("fuzz/corpus/$t")
  : >"$build/.$t.start"
  # Memory and per-input time limits far above what one head or message needs: a hit is a fault.
  "$build/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$work" "${seeds[@]}" >"$build/$t.log" 2>&1 || rc=$?
  echo "$rc" >"$build/.$t.exit"
}
for t in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= ${JOBS:-2})); do wait -n || true; done
  run_target "$t" &
done
wait

passed=0
failed=0
for t in "${targets[@]}"; do
  log="$build/$t.log"
  rc=$(cat "$build/.$t.exit" 2>/dev/null || echo 1)
  runs=$(awk '/stat::number_of_executed_units/ {print $2}' "$log" | tail -n1)
  found=$(find "$build/artifacts/$t" -type f -newer "$build/.$t.start" | wc -l)
  units=$(find "$build/corpus/$t" -type f | wc -l)
  echo "fuzz: $t: ${runs:-0} executions in ${seconds} s, corpus $units, crashes $found (exit $rc)"
  if [ "$rc" -ne 0 ] || [ "$found" -ne 0 ]; then
    failed=$((failed + 1))
    tail -n 40 "$log"
  else
    passed=$((passed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
