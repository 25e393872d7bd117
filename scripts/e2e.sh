#!/usr/bin/env bash
# Runs the end-to-end suite against a built shell: scripts/e2e.sh <build dir>.
# Installs and builds nothing (scripts/deps.sh and the Makefile do). Without a DISPLAY each test
# file starts its own Xvfb. The exit code is the suite's.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:?usage: scripts/e2e.sh <build dir>}
shell_bin=$(realpath -m "$build/bin/vorn-suite-shell")
if [ ! -x "$shell_bin" ]; then
  echo "e2e: the shell is not built: $shell_bin" >&2
  exit 2
fi
if [ ! -d e2e/node_modules/webdriverio ]; then
  echo "e2e: e2e/node_modules is missing; run scripts/deps.sh first" >&2
  exit 2
fi
if [ ! -x "${VORN_WEBDRIVER_BIN:-/usr/bin/WebKitWebDriver}" ]; then
  echo "e2e: WebKitWebDriver is missing (Debian package webkit2gtk-driver); run scripts/deps.sh first" >&2
  exit 2
fi
if [ -z "${DISPLAY:-}" ]; then
  echo "e2e: no DISPLAY; the tests run under Xvfb"
fi

cd e2e
export VORN_SHELL="$shell_bin"
# Every process the suite causes carries this mark in its environment; what still carries it after the
# suite is a process a test left behind (a bus, a web process, an engine), named and ended below.
export VORN_E2E_RUN="$$-$(date +%s%N)"
out=$(mktemp)
# Writes the marked processes other than this script and its own children into $marked_list.
marked_list=$(mktemp)
list_marked() {
  local pid env_file stat rest
  : >"$marked_list"
  for env_file in /proc/[0-9]*/environ; do
    pid=${env_file#/proc/}
    pid=${pid%/environ}
    [ "$pid" = "$$" ] && continue
    # The parent is the second field after the command name in parentheses (which may hold spaces).
    read -r stat 2>/dev/null <"/proc/$pid/stat" || continue
    rest=${stat##*) }
    rest=${rest#* }
    [ "${rest%% *}" = "$$" ] && continue
    if grep -qzx "VORN_E2E_RUN=$VORN_E2E_RUN" "$env_file" 2>/dev/null; then echo "$pid" >>"$marked_list"; fi
  done
  return 0
}
finish() {
  local rc=$1 pid
  # Processes may take a while to go after their test ended them: an engine whose starter is gone
  # ends its running job first.
  for _ in $(seq 30); do
    list_marked
    [ -s "$marked_list" ] || break
    sleep 1
  done
  if [ -s "$marked_list" ]; then
    while read -r pid; do
      echo "e2e: left running: pid $pid: $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | cut -c1-160)" >&2
      kill -KILL "$pid" 2>/dev/null
    done <"$marked_list"
    echo "e2e: the suite left processes running (ended now)" >&2
    [ "$rc" -ne 0 ] || rc=1
  fi
  rm -f "$marked_list"
  rm -f "$out"
  exit "$rc"
}
# One test file per core (E2E_CONCURRENCY overrides), as far as memory allows about 700 MB for each:
# each runs its own shell, web process and Xvfb. Two a core kept the cores busier, but on a machine
# where starting processes is dear, a load of twice the cores made journeys miss their time limits.
if [ -z "${E2E_CONCURRENCY:-}" ]; then
  mem_mb=$(awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo)
  E2E_CONCURRENCY=$(nproc)
  by_memory=$((mem_mb / 700))
  [ "$by_memory" -ge 1 ] || by_memory=1
  [ "$E2E_CONCURRENCY" -le "$by_memory" ] || E2E_CONCURRENCY=$by_memory
fi
# The longest journeys start first, so none of them is left running alone at the end: the runner orders
# the files by durations.txt ("<seconds> tests/<file>", measured on two cores); files not in it (new
# ones) start before all others, the largest first. To refresh the table after journeys changed, run
# the suite with E2E_UPDATE_DURATIONS=1 (e.g. `E2E_UPDATE_DURATIONS=1 taskset -c 0,1 scripts/e2e.sh
# build`): each file that passes at the first go gets the seconds it took.
mapfile -t files < <(ls -S tests/*.test.js)
echo "e2e: ${#files[@]} files, $E2E_CONCURRENCY at a time"
if node lib/run-in-order.js "$E2E_CONCURRENCY" durations.txt "${files[@]}" 2>&1 | tee "$out"; test "${PIPESTATUS[0]}" -eq 0; then
  finish 0
fi
# A file that failed runs once more on its own, and the suite passes only if it then passes: the
# report above keeps the first failure in view, so an intermittent one is seen and not lost.
failed=$(grep -A12 '^not ok' "$out" | grep -o "location: '[^']*" | sed -e "s/^location: '//" -e 's/:[0-9]*:[0-9]*$//' | sort -u)
if [ -z "$failed" ]; then
  echo "e2e: the suite failed and no failed file could be named" >&2
  finish 1
fi
echo "e2e: running the failed files once more: $failed"
# shellcheck disable=SC2086
node --test --test-concurrency=1 $failed
finish $?
