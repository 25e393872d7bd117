#!/usr/bin/env bash
# `make test`: every stage in turn, each timed; prints a table of the stages' wall-clock and CPU times
# at the end, also when a stage failed (the run stops at the first failed stage).
# Usage: scripts/test.sh [stage ...]   (all stages when none is given; names as in the table)
set -uo pipefail
cd "$(dirname "$0")/.."

MAKE=${MAKE:-make}
# name | make target
STAGES=(
  "deps|deps"
  "front-end build|frontend"
  "C++ build|build-cpp"
  "C++ tests|test-cpp-rest"
  "vitest|test-frontend"
  "asan build+tests|test-asan"
  "fuzz|test-fuzz"
  "e2e|test-e2e"
  "bench smoke|bench-smoke"
)
wanted=("$@")

rows=()
failed=""
total_start=$(date +%s.%N)

# cpu_now: user+system seconds of this shell's finished children so far. `times` runs in this shell itself (a
# command substitution would ask a subshell, which has no children).
times_file=$(mktemp)
trap 'rm -f "$times_file"' EXIT
children_cpu() {
  local t
  times >"$times_file"
  t=$(tail -n1 "$times_file")
  cpu_now=$(awk -v t="$t" 'BEGIN {
    n = split(t, f, " "); s = 0
    for (i = 1; i <= n; i++) { m = f[i]; split(m, p, "m"); sub("s", "", p[2]); s += p[1] * 60 + p[2] }
    print s }')
}

# busy_now: jiffies the cores this run may use (its affinity) were busy so far, from /proc/stat. It counts
# the processes a stage leaves to run on their own (a web view's processes) that `times` does not see, and
# anything else on those cores; on a machine given to the run the two differ only by the former.
cores=$(awk '/^Cpus_allowed_list:/ { print $2 }' /proc/self/status)
busy_now() {
  busy_now=$(awk -v list="$cores" 'BEGIN {
      n = split(list, parts, ",")
      for (i = 1; i <= n; i++) { m = split(parts[i], r, "-"); for (c = r[1]; c <= (m > 1 ? r[2] : r[1]); c++) want["cpu" c] = 1 }
    }
    ($1 in want) { busy += $2 + $3 + $4 + $7 + $8 + $9 }
    END { print busy + 0 }' /proc/stat)
}
busy_seconds() { awk -v a="$1" -v b="$2" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.0f", (b - a) / hz }'; }

print_table() {
  local total_wall total_cpu
  total_wall=$(awk -v a="$total_start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.0f", b - a }')
  children_cpu
  total_cpu=$(awk -v a="$total_cpu_start" -v b="$cpu_now" 'BEGIN { printf "%.0f", b - a }')
  echo
  busy_now
  echo "== make test: time per stage ($(nproc) cores available, load $(cut -d' ' -f1-3 /proc/loadavg))"
  echo "   (cpu: processor time of the stage's own processes; busy: of cores $cores, busy whoever ran)"
  printf '   %-18s %9s %9s %9s  %s\n' stage wall cpu busy result
  local r
  for r in "${rows[@]}"; do
    IFS='|' read -r name wall cpu busy result <<<"$r"
    printf '   %-18s %8ss %8ss %8ss  %s\n' "$name" "$wall" "$cpu" "$busy" "$result"
  done
  printf '   %-18s %8ss %8ss %8ss  %s\n' total "$total_wall" "$total_cpu" "$(busy_seconds "$total_busy_start" "$busy_now")" "${failed:+failed at $failed}"
}

children_cpu
total_cpu_start=$cpu_now
busy_now
total_busy_start=$busy_now
for s in "${STAGES[@]}"; do
  name=${s%%|*}
  target=${s#*|}
  if ((${#wanted[@]})); then
    keep=""
    for w in "${wanted[@]}"; do [ "$w" = "$name" ] || [ "$w" = "$target" ] && keep=1; done
    [ -n "$keep" ] || continue
  fi
  echo "== $name (make $target)"
  start=$(date +%s.%N)
  children_cpu
  cpu_start=$cpu_now
  busy_now
  busy_start=$busy_now
  "$MAKE" --no-print-directory "$target"
  rc=$?
  wall=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.0f", b - a }')
  children_cpu
  cpu=$(awk -v a="$cpu_start" -v b="$cpu_now" 'BEGIN { printf "%.0f", b - a }')
  busy_now
  busy=$(busy_seconds "$busy_start" "$busy_now")
  result=ok
  [ "$rc" -eq 0 ] || result="FAILED (exit $rc)"
  rows+=("$name|$wall|$cpu|$busy|$result")
  if [ "$rc" -ne 0 ]; then
    failed=$name
    break
  fi
done
print_table
[ -z "$failed" ]
