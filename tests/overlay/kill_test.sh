#!/usr/bin/env bash
# Kills a program with SIGKILL while it records runs of shots into the shots database, at many
# points of its work, and checks each time that the file opens whole and holds every shot
# recorded more than half a second before the kill.
set -uo pipefail
BIN=${1:?usage: kill_test.sh path/to/shot_log_writer}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
failures=0
passes=0
for round in $(seq 1 20); do
  dir=$WORK/$round
  mkdir -p "$dir"
  "$BIN" "$dir/shots.db" write >"$dir/out" 2>"$dir/err" &
  pid=$!
  # A different moment each round: from just after the first shot to well into the runs.
  sleep "0.$((RANDOM % 9 + 1))$((round % 10))"
  killed_at=$(date +%s%3N)
  kill -9 "$pid"
  wait "$pid" 2>/dev/null
  if out=$("$BIN" "$dir/shots.db" check "$dir/out" "$killed_at" 2>&1); then
    passes=$((passes + 1))
  else
    echo "FAIL round $round: $out"
    failures=$((failures + 1))
  fi
done
echo "$passes passed, $failures failed"
((failures == 0))
