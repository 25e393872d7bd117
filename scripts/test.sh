#!/usr/bin/env bash
# `make test`: every stage in turn, each timed; prints a table of the stages' wall-clock and CPU times
# at the end, also when a stage failed (the run stops at the first failed stage).
# The sanitizer build is the one stage that runs beside others: it starts once the plain build is done,
# at idle priority (it gets only processor time no other stage wants), and the sanitizer tests wait for
# it. The stages after the plain build leave much of the machine idle (the end-to-end suite waits on a
# real window about a third of its time), and on two cores the sanitizer build alone took eight minutes.
# Usage: scripts/test.sh [stage ...]   (all stages when none is given; names as in the table)
set -uo pipefail
cd "$(dirname "$0")/.."

MAKE=${MAKE:-make}
# name | make target | "background" for the stage that runs beside the following ones
STAGES=(
  "deps|deps"
  "front-end build|frontend"
  "C++ build|build-cpp"
  "asan build|build-asan|background"
  "C++ tests|test-cpp-rest"
  "vitest|test-frontend"
  "fuzz|test-fuzz"
  "e2e|test-e2e"
  "asan tests|test-asan"
  "bench smoke|bench-smoke"
)
wanted=("$@")

rows=()
failed=""
total_start=$(date +%s.%N)

# The seconds in one line of `times` ("0m1.5s 0m0.2s"), added up.
seconds_of() {
  awk -v t="$1" 'BEGIN {
    n = split(t, f, " "); s = 0
    for (i = 1; i <= n; i++) { m = f[i]; split(m, p, "m"); sub("s", "", p[2]); s += p[1] * 60 + p[2] }
    print s }'
}
# cpu_now: user+system seconds of this shell's finished children so far. `times` runs in this shell itself (a
# command substitution would ask a subshell, which has no children).
times_file=$(mktemp)
children_cpu() {
  times >"$times_file"
  cpu_now=$(seconds_of "$(tail -n1 "$times_file")")
}

print_table() {
  local total_wall total_cpu
  total_wall=$(awk -v a="$total_start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.0f", b - a }')
  children_cpu
  total_cpu=$(awk -v a="$total_cpu_start" -v b="$cpu_now" 'BEGIN { printf "%.0f", b - a }')
  echo
  echo "== make test: time per stage ($(nproc) cores available, load $(cut -d' ' -f1-3 /proc/loadavg))"
  printf '   %-18s %9s %9s  %s\n' stage wall cpu result
  local r
  for r in "${rows[@]}"; do
    IFS='|' read -r name wall cpu result <<<"$r"
    printf '   %-18s %8ss %8ss  %s\n' "$name" "$wall" "$cpu" "$result"
  done
  printf '   %-18s %8ss %8ss  %s\n' total "$total_wall" "$total_cpu" "${failed:+failed at $failed}"
}

# The background stage: its process group, start time, log and the file its own processor time goes to.
bg_pid=""
bg_name=""
bg_start=""
bg_log=$(mktemp)
bg_times=$(mktemp)
trap 'rm -f "$times_file" "$bg_log" "$bg_times"; [ -z "$bg_pid" ] || kill -- -"$bg_pid" 2>/dev/null' EXIT

start_background() {
  local name=$1 target=$2
  echo "== $name (make $target, beside the next stages at idle priority; its output comes when it ends)"
  bg_name=$name
  bg_start=$(date +%s.%N)
  # A process group of its own (setsid), so that a failed run can stop all of it. SCHED_IDLE where the
  # system allows it, the lowest nice value otherwise; the compilers inherit it.
  setsid bash -c '
    if chrt --idle 0 true 2>/dev/null; then run=(chrt --idle 0); else run=(nice -n 19); fi
    "${run[@]}" "$1" --no-print-directory "$2"
    rc=$?
    times >"$3"
    exit $rc' _ "$MAKE" "$target" "$bg_times" >"$bg_log" 2>&1 &
  bg_pid=$!
}

# Waits for the background stage and adds its row (its processor time is its own, from `times` in it).
finish_background() {
  [ -n "$bg_pid" ] || return 0
  local rc=0 wall cpu result
  wait "$bg_pid" || rc=$?
  bg_pid=""
  cat "$bg_log"
  wall=$(awk -v a="$bg_start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.0f", b - a }')
  cpu=$(printf '%.0f' "$(seconds_of "$(tail -n1 "$bg_times")")")
  result=ok
  [ "$rc" -eq 0 ] || result="FAILED (exit $rc)"
  rows+=("$bg_name (beside)|$wall|$cpu|$result")
  [ "$rc" -eq 0 ] || failed=$bg_name
  [ "$rc" -eq 0 ]
}

children_cpu
total_cpu_start=$cpu_now
for s in "${STAGES[@]}"; do
  IFS='|' read -r name target mode <<<"$s"
  if ((${#wanted[@]})); then
    keep=""
    for w in "${wanted[@]}"; do [ "$w" = "$name" ] || [ "$w" = "$target" ] && keep=1; done
    [ -n "$keep" ] || continue
  fi
  if [ "$mode" = background ]; then
    start_background "$name" "$target"
    continue
  fi
  # The sanitizer tests need the sanitizer build.
  if [ "$target" = test-asan ] && ! finish_background; then break; fi
  echo "== $name (make $target)"
  start=$(date +%s.%N)
  children_cpu
  cpu_start=$cpu_now
  "$MAKE" --no-print-directory "$target"
  rc=$?
  wall=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.0f", b - a }')
  children_cpu
  cpu=$(awk -v a="$cpu_start" -v b="$cpu_now" 'BEGIN { printf "%.0f", b - a }')
  result=ok
  [ "$rc" -eq 0 ] || result="FAILED (exit $rc)"
  rows+=("$name|$wall|$cpu|$result")
  if [ "$rc" -ne 0 ]; then
    failed=$name
    break
  fi
done
[ -n "$failed" ] || finish_background
print_table
[ -z "$failed" ]
