#!/usr/bin/env bash
# Runs a GoogleTest binary as SHARDS processes at once, each with its share of the tests, instead of one
# process per test: a sanitizer build pays its start-up (about 2 s of CPU) once per shard, not once per
# test. Prints each shard's summary; on a failure, that shard's whole output. Fails when any shard fails.
# Usage: scripts/gtest-shards.sh BINARY [SHARDS]   (SHARDS: the number of cores)
set -uo pipefail
bin=${1:?usage: scripts/gtest-shards.sh BINARY [SHARDS]}
shards=${2:-$(nproc)}
[ -x "$bin" ] || { echo "gtest-shards: not built: $bin" >&2; exit 2; }
logs=$(mktemp -d)
# Media the tests make more than once are made once for all the shards (tests/support/made_once.hpp).
made=$(mktemp -d)
trap 'rm -rf "$logs" "$made"' EXIT

pids=()
for ((i = 0; i < shards; i++)); do
  # Each shard notes the second it ended: how evenly the tests were shared shows in the summary.
  (
    rc=0
    VORN_TEST_MADE_ONCE_DIR=$made GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i timeout "${SHARD_TIMEOUT:-1800}" "$bin" --gtest_brief=1 >"$logs/$i.log" 2>&1 || rc=$?
    echo "$SECONDS" >"$logs/$i.end"
    exit "$rc"
  ) &
  pids+=($!)
done
failed=0
for ((i = 0; i < shards; i++)); do
  rc=0
  wait "${pids[$i]}" || rc=$?
  summary=$(grep -E '^\[  (PASSED|FAILED)  \]' "$logs/$i.log" | tr '\n' ' ')
  echo "shard $((i + 1))/$shards: ${summary:-no summary} (exit $rc, $(cat "$logs/$i.end" 2>/dev/null || echo '?') s)"
  if [ "$rc" -ne 0 ]; then
    failed=$((failed + 1))
    cat "$logs/$i.log"
  fi
done
[ "$failed" -eq 0 ]
