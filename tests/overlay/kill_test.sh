#!/usr/bin/env bash
# Kills a program with SIGKILL while it writes a session file, at many points of its work, and
# checks that the file always reloads whole, with every shot the program had reported written.
set -uo pipefail
BIN=${1:?usage: kill_test.sh path/to/shot_log_writer}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
failures=0
passes=0
for round in $(seq 1 12); do
  dir=$WORK/$round
  mkdir -p "$dir"
  "$BIN" "$dir/session.jsonl" write >"$dir/out" 2>"$dir/err" &
  pid=$!
  # Let it get past a different number of shots each round (rewrites come every few dozen).
  want=$((round * 23))
  for _ in $(seq 400); do
    n=$(tail -n1 "$dir/out" 2>/dev/null)
    [[ -n $n && $n -ge $want ]] && break
    sleep 0.01
  done
  kill -9 "$pid"
  wait "$pid" 2>/dev/null
  acked=$(tail -n1 "$dir/out")
  # A line cut short by the kill is not a number the writer finished.
  [[ $acked =~ ^[0-9]+$ ]] || acked=$(tail -n2 "$dir/out" | head -n1)
  if out=$("$BIN" "$dir/session.jsonl" check "${acked:-0}" 2>&1); then
    passes=$((passes + 1))
  else
    echo "FAIL round $round: $out"
    failures=$((failures + 1))
  fi
done
echo "$passes passed, $failures failed"
((failures == 0))
