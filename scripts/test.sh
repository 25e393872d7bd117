#!/usr/bin/env bash
# `make test`: every stage, each timed; prints a table of the stages' wall-clock and CPU times at the end,
# also when a stage failed.
#
# The stages run in two lanes. The main lane builds the programs and runs what drives them (the engine
# tests, the end-to-end journeys, the benchmarks' smoke run); those spend much of their time waiting on
# the programs they start, a window's page or a media tool. The side lane starts once the front end is
# built and fills those waits: vitest first (beside the C++ build, which has no clock to miss), then the
# sanitizer build and its unit tests and the fuzz targets. Its compiles run at the lowest priority, so
# they take only what the main lane leaves idle, and its unit tests at a slightly lower one than the
# journeys beside them. Each lane stops at its first failed stage; a failure in the main lane ends the
# side lane too. The side lane's output is printed when it ends.
#
# Usage: scripts/test.sh [stage ...]   (all stages when none is given; names as in the table; stages
# given by name run one after the other, in table order)
set -uo pipefail
cd "$(dirname "$0")/.."

MAKE=${MAKE:-make}
# name | make target | lane | niceness
STAGES=(
  "deps|deps|main|0"
  "front-end build|frontend|main|0"
  "C++ build|build-cpp|main|0"
  "C++ tests|test-cpp-rest|main|0"
  "e2e|test-e2e|main|0"
  "bench smoke|bench-smoke|main|0"
  "vitest|test-frontend|side|0"
  "asan build|build-asan|side|19"
  "asan tests|test-asan|side|5"
  "fuzz|test-fuzz|side|19"
)
# The main-lane stage after which the side lane starts.
SIDE_AFTER="front-end build"

# cpu_now: user+system seconds of this shell's finished children so far. `times` runs in this shell itself (a
# command substitution would ask a subshell, which has no children).
times_file=$(mktemp)
children_cpu() {
  local t
  times >"$times_file"
  t=$(tail -n1 "$times_file")
  cpu_now=$(awk -v t="$t" 'BEGIN {
    n = split(t, f, " "); s = 0
    for (i = 1; i <= n; i++) { m = f[i]; split(m, p, "m"); sub("s", "", p[2]); s += p[1] * 60 + p[2] }
    print s }')
}
elapsed() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.0f", b - a }'; }

# run_stages ROWS_FILE STAGE...: runs each stage ("name|target|lane|nice") in turn, appending
# "name|wall|cpu|result|lane" to ROWS_FILE; stops at the first failure (exit 1).
run_stages() {
  local rows_file=$1 s name target lane niceness start cpu_start rc wall cpu result
  shift
  for s in "$@"; do
    IFS='|' read -r name target lane niceness <<<"$s"
    echo "== $name (make $target${niceness:+, nice $niceness})"
    start=$(date +%s.%N)
    children_cpu
    cpu_start=$cpu_now
    nice -n "$niceness" "$MAKE" --no-print-directory "$target"
    rc=$?
    wall=$(elapsed "$start")
    children_cpu
    cpu=$(awk -v a="$cpu_start" -v b="$cpu_now" 'BEGIN { printf "%.0f", b - a }')
    result=ok
    [ "$rc" -eq 0 ] || result="FAILED (exit $rc)"
    echo "$name|$wall|$cpu|$result|$lane" >>"$rows_file"
    [ "$rc" -eq 0 ] || return 1
    [ -z "${after_stage:-}" ] || "$after_stage" "$name"
  done
  return 0
}

# The side lane as a process of its own (its own process group, so that it can be ended as a whole).
if [ "${1:-}" = "--side-lane" ]; then
  rows_file=$2
  shift 2
  trap 'rm -f "$times_file"' EXIT
  run_stages "$rows_file" "$@"
  exit
fi

rows_file=$(mktemp)
side_log=$(mktemp)
side_pid=""
trap 'rm -f "$times_file" "$rows_file" "$side_log"; [ -z "$side_pid" ] || kill -- -"$side_pid" 2>/dev/null' EXIT
total_start=$(date +%s.%N)
children_cpu
total_cpu_start=$cpu_now

main_stages=()
side_stages=()
if (($#)); then
  for s in "${STAGES[@]}"; do
    IFS='|' read -r name target _ <<<"$s"
    for w in "$@"; do
      if [ "$w" = "$name" ] || [ "$w" = "$target" ]; then main_stages+=("$s"); break; fi
    done
  done
else
  for s in "${STAGES[@]}"; do
    IFS='|' read -r _ _ lane _ <<<"$s"
    if [ "$lane" = side ]; then side_stages+=("$s"); else main_stages+=("$s"); fi
  done
fi

start_side_lane() {
  [ "$1" = "$SIDE_AFTER" ] && ((${#side_stages[@]})) || return 0
  echo "== side lane starts: ${#side_stages[@]} stages beside the main lane (output at its end)"
  # A process group of its own (job control on for this one start), in this session: a new session would
  # be a scheduling group of its own, in which its niceness no longer yields to the main lane.
  set -m
  "$0" --side-lane "$rows_file" "${side_stages[@]}" >"$side_log" 2>&1 &
  side_pid=$!
  set +m
}
after_stage=start_side_lane
main_rc=0
run_stages "$rows_file" "${main_stages[@]}" || main_rc=1
after_stage=""

side_rc=0
if [ -n "$side_pid" ]; then
  if [ "$main_rc" -ne 0 ]; then
    kill -- -"$side_pid" 2>/dev/null
    echo "== side lane ended: the main lane failed"
  else
    echo "== waiting for the side lane"
  fi
  wait "$side_pid" || side_rc=1
  side_pid=""
  echo "== side lane output"
  cat "$side_log"
fi

print_table() {
  local total_wall total_cpu name wall cpu result lane failed=""
  total_wall=$(elapsed "$total_start")
  children_cpu
  total_cpu=$(awk -v a="$total_cpu_start" -v b="$cpu_now" 'BEGIN { printf "%.0f", b - a }')
  echo
  echo "== make test: time per stage ($(nproc) cores available, load $(cut -d' ' -f1-3 /proc/loadavg))"
  printf '   %-18s %-5s %9s %9s  %s\n' stage lane wall cpu result
  while IFS='|' read -r name wall cpu result lane; do
    printf '   %-18s %-5s %8ss %8ss  %s\n' "$name" "$lane" "$wall" "$cpu" "$result"
    [ "$result" = ok ] || failed="${failed:+$failed, }$name"
  done < <(grep '|main$' "$rows_file"; grep '|side$' "$rows_file")
  printf '   %-18s %-5s %8ss %8ss  %s\n' total "" "$total_wall" "$total_cpu" "${failed:+failed at $failed}"
}
print_table
[ "$main_rc" -eq 0 ] && [ "$side_rc" -eq 0 ]
