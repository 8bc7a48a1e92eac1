#!/usr/bin/env bash
# Black-box checks of the program: command line, banner, listeners, the in-use refusal, the
# settings file, the log file, request logging, and a clean stop on SIGINT that finishes what
# is under way.
set -uo pipefail
BIN=${1:?usage: program_test.sh path/to/korvane-overlay}
WORK=$(mktemp -d)
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill -9 "$p" 2>/dev/null; done; rm -rf "$WORK"; }
trap cleanup EXIT
export HOME=$WORK/home XDG_CONFIG_HOME=$WORK/xdg
mkdir -p "$HOME"
failures=0
passes=0
check() {  # check <description> <command...>
  local what=$1; shift
  if "$@"; then passes=$((passes + 1)); else echo "FAIL: $what"; failures=$((failures + 1)); fi
}
free_port() {
  local p
  for _ in $(seq 50); do
    # Below the system's range for outgoing connections (32768 and up on Linux), which the
    # tests running beside this one take ports from at random.
    p=$((20000 + RANDOM % 12000))
    (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null || { echo "$p"; return; }
  done
  echo 0
}
wait_for() {  # wait_for <file> <text>
  for _ in $(seq 100); do grep -qF -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}
http_get() {  # http_get <host> <port> <path> [extra header line]: prints the status line
  exec 5<>"/dev/tcp/$1/$2" || return 1
  printf 'GET %s HTTP/1.1\r\nHost: localhost:%s\r\n%sConnection: close\r\n\r\n' "$3" "$2" "${4:-}" >&5
  head -n1 <&5 | tr -d '\r'
  exec 5<&-
}

# Help and bad flags.
"$BIN" -h >"$WORK/help.out" 2>&1
check "-h exits 0" test $? -eq 0
check "-h prints the usage" grep -q "^Usage of korvane-overlay:" "$WORK/help.out"
check "-h lists -port" grep -q "^  -port int" "$WORK/help.out"
"$BIN" -bogus >"$WORK/bad.out" 2>&1
check "an unknown flag exits 2" test $? -eq 2
check "an unknown flag is named" grep -q "flag provided but not defined: -bogus" "$WORK/bad.out"

# A normal start: banner, both loopback listeners, the root redirect, no settings file written.
PORT=$(free_port)
"$BIN" -port "$PORT" -korvane 127.0.0.1:1 -v >"$WORK/run.out" 2>&1 &
PID=$!; PIDS+=("$PID")
check "banner" wait_for "$WORK/run.out" "One metric: http://localhost:$PORT/metric/carry"
check "banner: settings path" grep -qE "^[0-9]{2}:[0-9]{2}:[0-9]{2} korvane-overlay .* — settings $XDG_CONFIG_HOME/korvane-overlay/config.json$" "$WORK/run.out"
check "banner: address" grep -q "Korvane: 127.0.0.1:1$" "$WORK/run.out"
check "banner: dock" grep -q "Dock (OBS → Docks → Custom Browser Docks): http://localhost:$PORT/dock$" "$WORK/run.out"
check "banner: sources" grep -q "Video source: http://localhost:$PORT/video   Panel: http://localhost:$PORT/panel   One metric: http://localhost:$PORT/metric/carry$" "$WORK/run.out"
check "IPv4 listener answers" test "$(http_get 127.0.0.1 "$PORT" /)" = "HTTP/1.1 302 Found"
if (exec 3<>"/dev/tcp/::1/$PORT") 2>/dev/null; then
  check "IPv6 listener answers" test "$(http_get ::1 "$PORT" /dock)" = "HTTP/1.1 200 OK"
fi
check "-v logs a request without Origin" wait_for "$WORK/run.out" "GET / (host localhost:$PORT, origin \"\")"
check "unreachable launch monitor is logged once" wait_for "$WORK/run.out" "can't reach the Korvane at 127.0.0.1:1:"
check "no settings file is written at start-up" test ! -e "$XDG_CONFIG_HOME/korvane-overlay/config.json"
check "nothing is written at start-up: no settings folder" test ! -e "$XDG_CONFIG_HOME/korvane-overlay"

# A second copy on the same port is refused.
"$BIN" -port "$PORT" >"$WORK/second.out" 2>&1
check "second copy exits 1" test $? -eq 1
check "second copy says the port is in use" grep -q "port $PORT already in use — is korvane-overlay already running?" "$WORK/second.out"

# SIGINT stops it cleanly.
kill -INT "$PID"
wait "$PID"
check "SIGINT exits 0" test $? -eq 0
check "SIGINT logs stopped" grep -q " stopped$" "$WORK/run.out"

# A corrupt settings file is set aside and the defaults are used; the log file gets dated lines.
mkdir -p "$WORK/cfg"
printf '{"port": "nine"}' >"$WORK/cfg/config.json"
PORT=$(free_port)
"$BIN" -config "$WORK/cfg/config.json" -port "$PORT" -korvane 127.0.0.1:1 -log "$WORK/logs/deep/run.log" >"$WORK/bad-cfg.out" 2>&1 &
PID=$!; PIDS+=("$PID")
check "corrupt settings logged" wait_for "$WORK/bad-cfg.out" "config $WORK/cfg/config.json is unreadable ("
check "corrupt settings moved aside" test -e "$WORK/cfg/config.json.bad" -a ! -e "$WORK/cfg/config.json"
check "log file has dated lines" wait_for "$WORK/logs/deep/run.log" "Korvane: 127.0.0.1:1"
check "log file prefix" grep -qE "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Korvane: " "$WORK/logs/deep/run.log"
kill -TERM "$PID"
wait "$PID"
check "SIGTERM exits 0" test $? -eq 0

# A stop finishes what is under way: a PUT whose body is still coming when SIGTERM arrives gets
# its answer, and an open page is told the server is going away (close status 1001) first.
ws_frame() {  # ws_frame: reads the next frame from fd 8; prints its opcode, and a close's status
  local b len op x
  b=($(timeout 10 head -c 2 <&8 | od -An -tu1))
  ((${#b[@]} == 2)) || return 1
  op=$((b[0] & 15)) len=$((b[1] & 127))
  if ((len >= 126)); then
    b=($(timeout 10 head -c $((len == 126 ? 2 : 8)) <&8 | od -An -tu1))
    len=0
    for x in "${b[@]}"; do len=$((len * 256 + x)); done
  fi
  if ((op == 8)); then
    b=($(timeout 10 head -c "$len" <&8 | od -An -tu1))
    echo "$op $((b[0] * 256 + b[1]))"
  else
    timeout 10 head -c "$len" <&8 >/dev/null
    echo "$op"
  fi
}
PORT=$(free_port)
"$BIN" -config "$WORK/drain/config.json" -port "$PORT" -korvane 127.0.0.1:1 >"$WORK/drain.out" 2>&1 &
PID=$!; PIDS+=("$PID")
wait_for "$WORK/drain.out" "One metric:"
exec 8<>"/dev/tcp/127.0.0.1/$PORT"
printf 'GET /ws HTTP/1.1\r\nHost: localhost:%s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n' "$PORT" >&8
IFS= read -r -t 5 line <&8
check "the page's stream opens" test "${line%$'\r'}" = "HTTP/1.1 101 Switching Protocols"
while IFS= read -r -t 5 line <&8 && [[ $line != $'\r' ]]; do :; done
body='{"replays": 7, "korvane": "127.0.0.1:1"}'
exec 9<>"/dev/tcp/127.0.0.1/$PORT"
printf 'PUT /api/config HTTP/1.1\r\nHost: localhost:%s\r\nX-Overlay: 1\r\nContent-Type: application/json\r\nContent-Length: %s\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n' \
  "$PORT" "${#body}" >&9
IFS= read -r -t 5 line <&9  # the header is read: the request is under way
check "the PUT may send its body" test "${line%$'\r'}" = "HTTP/1.1 100 Continue"
IFS= read -r -t 5 line <&9
kill -TERM "$PID"
frame=""
for _ in $(seq 100); do
  frame=$(ws_frame) || break
  [[ $frame == 8* ]] && break
done
check "the page is told the server is going away ($frame)" test "$frame" = "8 1001"
(printf '\x88\x82\x00\x00\x00\x00\x03\xe9' >&8) 2>/dev/null  # the page's close, masked with zeros
exec 8<&-
(printf '%s' "$body" >&9) 2>/dev/null
line=""
IFS= read -r -t 5 line <&9
exec 9<&-
check "the PUT under way gets its answer (${line%$'\r'})" test "${line%$'\r'}" = "HTTP/1.1 200 OK"
wait "$PID"
check "SIGTERM with work under way exits 0" test $? -eq 0
check "SIGTERM with work under way logs stopped" grep -q " stopped$" "$WORK/drain.out"
check "the PUT under way is saved" grep -Eq '"replays": ?7' "$WORK/drain/config.json"

# A console that takes no output (a pipe nobody reads) holds up neither pages nor the API.
# Long request targets make long -v lines, so the pipe is full after a few requests.
quick_get() {  # quick_get <port> <path>: the status line, or nothing after 5 s
  local line=""
  exec 5<>"/dev/tcp/127.0.0.1/$1" || return 1
  printf 'GET %s HTTP/1.1\r\nHost: localhost:%s\r\nConnection: close\r\n\r\n' "$2" "$1" >&5
  IFS= read -r -t 5 line <&5
  exec 5<&-
  printf '%s\n' "${line%$'\r'}"
}
mkfifo "$WORK/stuck"
exec 7<>"$WORK/stuck"  # keeps the pipe open for reading; nothing ever reads it
PORT=$(free_port)
"$BIN" -port "$PORT" -korvane 127.0.0.1:1 -v -config "$WORK/stuck-cfg/config.json" \
  >/dev/null 2>"$WORK/stuck" &
PID=$!; PIDS+=("$PID")
for _ in $(seq 100); do [[ $(quick_get "$PORT" /) == *302* ]] && break; sleep 0.1; done
long=/$(head -c 8000 /dev/zero | tr '\0' x)
answered=0
for _ in $(seq 200); do
  [[ $(quick_get "$PORT" "$long") == "HTTP/1.1 404 Not Found" ]] || break
  answered=$((answered + 1))
done
check "pages answer while stderr is blocked ($answered of 200)" test "$answered" -eq 200
check "the API answers while stderr is blocked" test "$(quick_get "$PORT" /api/config)" = "HTTP/1.1 200 OK"
kill -TERM "$PID"
wait "$PID"
check "SIGTERM with stderr blocked exits 0" test $? -eq 0
exec 7<&-

# Slow connections past the descriptor limit (slowloris), in a program whose limit is largely
# taken by descriptors it inherited. The connection cap still leaves room below the limit, so a
# new request is answered at once (503 while full), also once the header deadline has ended the
# first of them, and the sanitizer build reports nothing: out of descriptors, a request waits
# for that deadline, and the sanitizers' checks, which need descriptors themselves, fail.
no_sanitizer_report() { ! grep -E "runtime error:|ERROR: [A-Za-z]+Sanitizer" "$1"; }
PORT=$(free_port)
(
  ulimit -n 256
  for _ in $(seq 120); do exec {held}</dev/null; done
  exec "$BIN" -port "$PORT" -korvane 127.0.0.1:1 -config "$WORK/slow-cfg/config.json" \
    >"$WORK/slow.out" 2>&1
) &
PID=$!; PIDS+=("$PID")
check "start with inherited descriptors" wait_for "$WORK/slow.out" "One metric:"
slow=()
slow_open() {  # slow_open <slot>: connects and sends the start of a request
  local fd
  exec {fd}<>"/dev/tcp/127.0.0.1/$PORT" || return 1
  slow[$1]=$fd
  printf 'GET / HTTP/1.1\r\nHost: localhost:%s\r\n' "$PORT" >&"$fd"
}
slow_drip() {  # one more header line on each connection; one the program ended is opened again
  local i fd
  for i in "${!slow[@]}"; do
    fd=${slow[$i]}
    if read -r -t 0 -u "$fd"; then  # an answer or the end: refused or timed out
      exec {fd}<&-
      slow_open "$i"
    else
      printf 'X-Slow: %s\r\n' "$i" >&"$fd"
    fi
  done 2>/dev/null
}
trap '' PIPE  # a write to a connection the program has just ended fails instead
for i in $(seq 300); do slow_open "$i" 2>/dev/null; done
check "a request past the descriptor limit is answered at once" \
  test "$(quick_get "$PORT" / 2>/dev/null)" = "HTTP/1.1 503 Service Unavailable"
for _ in $(seq 11); do  # past the 10 s header deadline of the first ones
  sleep 1
  slow_drip
done
check "a request is answered at once after the header deadline" \
  grep -qxE "HTTP/1.1 (503 Service Unavailable|302 Found)" <<<"$(quick_get "$PORT" / 2>/dev/null)"
for fd in "${slow[@]}"; do exec {fd}<&-; done
trap - PIPE
for _ in $(seq 50); do [[ $(quick_get "$PORT" /) == *302* ]] && break; sleep 0.1; done
check "served again once the slow connections end" \
  test "$(quick_get "$PORT" /)" = "HTTP/1.1 302 Found"
kill -TERM "$PID"
wait "$PID"
check "SIGTERM after the slow connections exits 0" test $? -eq 0
check "no sanitizer report under descriptor pressure" no_sanitizer_report "$WORK/slow.out"

# Saves cut short by kill -9, or by SIGTERM, never leave a broken settings file, and no
# temporary file outlives the next start (nor a clean stop).
put_config() {  # put_config <port> <replays>: the status line, or nothing
  local line="" body
  body="{\"replays\": $2, \"korvane\": \"127.0.0.1:1\", \"look\": {\"valueFont\": \"$3\"}}"
  exec 6<>"/dev/tcp/127.0.0.1/$1" 2>/dev/null || return 1
  printf 'PUT /api/config HTTP/1.1\r\nHost: localhost:%s\r\nX-Overlay: 1\r\nContent-Type: application/json\r\nContent-Length: %s\r\nConnection: close\r\n\r\n%s' \
    "$1" "${#body}" "$body" >&6
  IFS= read -r -t 5 line <&6 2>/dev/null
  exec 6<&-
  printf '%s\n' "${line%$'\r'}"
}
temp_files() { find "$WORK/durable" -maxdepth 1 -name '.config-*' | wc -l; }
font=$(head -c 20000 /dev/zero | tr '\0' f)  # a long value makes each save take a while
saved=0
for round in $(seq 15); do
  # What a killed program left is removed by a start once it is old enough that no save can
  # still be writing it (another copy on the same folder may be saving now): made so here.
  find "$WORK/durable" -maxdepth 1 -name '.config-*' -exec touch -d '11 minutes ago' {} +
  PORT=$(free_port)
  "$BIN" -config "$WORK/durable/config.json" -port "$PORT" -korvane 127.0.0.1:1 \
    >"$WORK/durable-$round.out" 2>&1 &
  PID=$!; PIDS+=("$PID")
  wait_for "$WORK/durable-$round.out" "One metric:"
  check "settings whole at start $round" test ! -e "$WORK/durable/config.json.bad"
  check "no temporary file after start $round" test "$(temp_files)" -eq 0
  (for i in $(seq 500); do
    [[ $(put_config "$PORT" $((i % 10)) "$font") == "HTTP/1.1 200 OK" ]] || break
    echo >>"$WORK/saves"
  done) &
  saver=$!
  sleep "0.$((RANDOM % 4 + 1))"
  if ((round % 3 == 0)); then
    kill -TERM "$PID"
    wait "$PID"
    check "SIGTERM during saves exits 0 ($round)" test $? -eq 0
    check "SIGTERM during saves logs stopped ($round)" grep -q " stopped$" "$WORK/durable-$round.out"
    check "no temporary file after a stop during saves ($round)" test "$(temp_files)" -eq 0
  else
    kill -9 "$PID"
    wait "$PID" 2>/dev/null
  fi
  wait "$saver" 2>/dev/null
done
saved=$(wc -l <"$WORK/saves" 2>/dev/null || echo 0)
check "saves ran during the kills ($saved)" test "$saved" -gt 15

# The first save makes the settings folder with the settings file alone in it; a save that
# finds a plain file where the folder should be fails and changes nothing.
put_answer() {  # put_answer <port>: the whole answer to a small save
  local body='{"replays": 2}'
  exec 6<>"/dev/tcp/127.0.0.1/$1" 2>/dev/null || return 1
  printf 'PUT /api/config HTTP/1.1\r\nHost: localhost:%s\r\nX-Overlay: 1\r\nContent-Type: application/json\r\nContent-Length: %s\r\nConnection: close\r\n\r\n%s' \
    "$1" "${#body}" "$body" >&6
  timeout 5 cat <&6 | tr -d '\r'
  exec 6<&-
}
printf 'not a folder' >"$WORK/plain"
for kind in fresh blocked; do
  PORT=$(free_port)
  if [[ $kind == fresh ]]; then cfg=$WORK/fresh/korvane-overlay/config.json; else cfg=$WORK/plain/config.json; fi
  "$BIN" -config "$cfg" -port "$PORT" -korvane 127.0.0.1:1 >"$WORK/$kind.out" 2>&1 &
  PID=$!; PIDS+=("$PID")
  wait_for "$WORK/$kind.out" "One metric:"
  put_answer "$PORT" >"$WORK/$kind.answer"
  kill -TERM "$PID"
  wait "$PID"
done
check "the first save answers 200" grep -q "^HTTP/1.1 200 OK$" "$WORK/fresh.answer"
check "after the first save the folder holds exactly config.json" \
  test "$(ls -A "$WORK/fresh/korvane-overlay")" = "config.json"
check "a save over a plain file answers 500" grep -q "^HTTP/1.1 500 " "$WORK/blocked.answer"
check "a save over a plain file says why" grep -q "^saving settings: " "$WORK/blocked.answer"
check "a save over a plain file leaves it as it was" test "$(cat "$WORK/plain")" = "not a folder"

echo "program: $passes passed, $failures failed"
test "$failures" -eq 0
