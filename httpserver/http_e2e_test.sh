#!/bin/bash
# End-to-end test of the HTTP server with httptesthost and curl, inside
# private namespaces (tests/netns-run): requests, answers, dates, bodies,
# ports, the shared files, and the safety rows (oversized and malformed
# requests, silent and slow clients, few descriptors, private files).
#   http_e2e_test.sh <httptesthost>
HOST_BIN=$1
TOOLS=$(cd "$(dirname "$0")/../tests" && pwd)
. "$TOOLS/lib/check.sh"
# The interpreter itself (a version-manager shim costs a start-up per call).
PYTHON=$(python3 -c 'import sys; print(sys.executable)')
RAW="$PYTHON $TOOLS/lib/httpraw.py"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/http-e2e.XXXXXX")
export TORVEX_ROOT=$WORK
# Short receive bounds so the slow and silent rows finish quickly. The idle
# bound leaves room to make all the silent connections of that row before
# the first ones are cut, even on a loaded machine in the sanitizer build.
IDLE_S=30
export TORVEX_HTTP_IDLE_MS=$((IDLE_S * 1000)) TORVEX_HTTP_HEAD_MS=4000
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -9 "$p" 2>/dev/null; done
  wait 2>/dev/null
  if [ "$FAILS" -eq 0 ] && [ -z "${KEEP_WORK:-}" ]; then rm -rf "$WORK"; else
    echo "work dir kept: $WORK"; for f in "$WORK"/*.log; do echo "=== $f"; tail -20 "$f"; done; fi
}
trap cleanup EXIT

EXT=$WORK/opt/ext
mkdir -p "$EXT/html_data"
printf '<html>page</html>\n' > "$EXT/page.htm"
printf '<html>index</html>\n' > "$EXT/index.htm"
printf '[Accounts]\nsecret\n' > "$EXT/vqxvezd.ini"
# Copies an editor or a hand leaves beside the settings.
for copy in vqxvezd.ini~ vqxvezd.ini.bak .vqxvezd.ini.swp vqxvezd.INI.orig; do cp "$EXT/vqxvezd.ini" "$EXT/$copy"; done
printf 'body { color: black }\n' > "$EXT/site.css"
printf 'var x = 1;\n' > "$EXT/site.js"
printf 'rendered\n' > "$EXT/html_data/x.htm"

# start_host <log> <options...>: starts a host, waits for its port (PORT).
start_host() {
  local log=$1; shift
  "$HOST_BIN" "$@" > "$WORK/$log.log" 2>&1 &
  PIDS+=($!)
  LAST_PID=$!
  wait_for 10 grep -q '^listening' "$WORK/$log.log" || { fail "$log did not start"; cat "$WORK/$log.log"; return 1; }
  PORT=$(awk '/^listening/ {print $2}' "$WORK/$log.log")
}
status_of() { printf '%s' "$1" | head -1 | tr -d '\r'; }
answers() { curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:2301/page.htm"; }

start_host main -n main -b /opt/ext -e -E 1 || exit 1
expect_eq "main instance on 2301" 2301 "$PORT"
MAIN_PID=$LAST_PID

# --- an extension request
out=$(curl -s -i "http://127.0.0.1:2301/echo/a?b=1")
expect_eq "echo status line" "HTTP/1.0 200 Ok" "$(status_of "$out")"
expect_match "server header" $'^Server: TorvexHTTPServer/2.1\r$' "$out"
expect_match "REQUEST_METHOD" "^REQUEST_METHOD=GET$" "$out"
expect_match "PATH_INFO" "^PATH_INFO=/echo/a$" "$out"
expect_match "QUERY_STRING" "^QUERY_STRING=b=1$" "$out"

# --- a table of requests: name | request | expected first line | expected in the answer
check_raw() {
  local name=$1 request=$2 first=$3 pattern=$4
  local out
  out=$(printf "$request" | $RAW raw 2301 | tr -d '\r')
  expect_eq "$name: first line" "$first" "$(printf '%s\n' "$out" | head -1)"
  [ -n "$pattern" ] && expect_match "$name: answer" "$pattern" "$out"
}
check_raw "PUT" 'PUT /x HTTP/1.0\r\n\r\n' "HTTP/1.0 405 Method Not Allowed" "HTTP Status 405"
out=$(printf 'HEAD /page.htm HTTP/1.0\r\n\r\n' | $RAW raw 2301)
expect_eq "HEAD: 405" "HTTP/1.0 405 Method Not Allowed" "$(status_of "$out")"
expect_eq "HEAD: no body" "" "$(printf '%s' "$out" | sed -n '/^\r$/,$p' | tail -n +2)"
check_raw "parent directory" 'GET /../x HTTP/1.0\r\n\r\n' "HTTP/1.0 403 Forbidden" "HTTP Request Error"
out=$(curl -s -i http://127.0.0.1:2301/missing.htm | tr -d '\r')
expect_eq "missing page: 404" "HTTP/1.0 404 Not Found" "$(printf '%s\n' "$out" | head -1)"
expect_match "missing page: html" "^Content-type: text/html$" "$out"
check_raw "OPTIONS *" 'OPTIONS * HTTP/1.0\r\n\r\n' "HTTP/1.0 510 Not Extended" ""
check_raw "lower-case method" 'get /page.htm HTTP/1.0\r\n\r\n' "HTTP/1.0 200 Ok" "<html>page</html>"
check_raw "no version" 'GET /page.htm\r\n\r\n' "<html>page</html>" ""
check_raw "unknown method at the default extension" 'BREW /pot HTTP/1.0\r\n\r\n' "raw 22: BREW /pot HTTP/1.0" ""
check_raw "default document" 'GET / HTTP/1.0\r\n\r\n' "HTTP/1.0 200 Ok" "<html>index</html>"

# --- If-Modified-Since in the three date forms
lm=$(curl -s -I http://127.0.0.1:2301/page.htm -X GET | tr -d '\r' | sed -n 's/^Last-modified: //p')
expect_match "Last-modified sent" "GMT$" "$lm"
forms=$($PYTHON - "$lm" <<'PY'
import sys, email.utils, time
t = email.utils.parsedate_to_datetime(sys.argv[1])
print(t.strftime("%a, %d %b %Y %H:%M:%S GMT"))
print(t.strftime("%A, %d-%b-%y %H:%M:%S GMT"))
print(t.strftime("%a %b ") + ("%2d" % t.day) + t.strftime(" %H:%M:%S %Y"))
PY
)
while IFS= read -r form; do
  out=$(curl -s -i -H "If-Modified-Since: $form" http://127.0.0.1:2301/page.htm | tr -d '\r')
  expect_eq "If-Modified-Since '$form'" "HTTP/1.0 304 Not Modified" "$(printf '%s\n' "$out" | head -1)"
  expect_eq "304 without body ('$form')" "" "$(printf '%s\n' "$out" | sed -n '/^$/,$p' | tail -n +2)"
done <<< "$forms"

# --- a POST body of 100000 bytes through the body cache
head -c 100000 /dev/zero | tr '\0' 'p' > "$WORK/body"
out=$(curl -s -H 'Expect:' --data-binary @"$WORK/body" "http://127.0.0.1:2301/echo/p?ssf=2010")
expect_match "POST total" "^total=100000$" "$out"
avail=$(printf '%s\n' "$out" | sed -n 's/^available=//p')
[ "${avail:-0}" -ge 49152 ] && pass "POST available $avail" || fail "POST available ${avail:-none}"
cache=$(printf '%s\n' "$out" | sed -n 's/^ssf.2010=1 //p')
expect_match "cache file named" "/cache/.*\.tmp$" "$cache"
[ -n "$cache" ] && [ ! -e "$cache" ] && pass "cache file gone" || fail "cache file left: $cache"

# --- shared files
cfg=$WORK/var/spool/torvex/wbem/VQXVEZD.CFG
expect_eq "VQXVEZD.CFG header size" "90000000" "$(od -An -tx1 -N4 "$cfg" | tr -d ' ')"
expect_eq "VQXVEZD.CFG record size" "5c010000" "$(od -An -tx1 -j144 -N4 "$cfg" | tr -d ' ')"
ex=$(ls "$WORK"/var/spool/torvex/wbem/EX*.CFG | head -1)
expect_eq "EX file mode" "600" "$(stat -c %a "$ex")"
expect_eq "WBEM directory mode" "700" "$(stat -c %a "$WORK/var/spool/torvex/wbem")"
start_host second -n second -f 4 -b /opt/ext -N /bee || exit 1
expect_eq "flag 4 instance on 49501" 49501 "$PORT"
out=$(curl -s "http://127.0.0.1:2301/echo/r?ssf=2002&exts=1")
expect_match "second instance's extension reloaded" "^ext=/bee port=49501 redirect=/Proxy/127_0_0_1/49501 " "$out"

# --- safety rows; the server answers after each
$PYTHON -c 'import sys; sys.stdout.write("GET /page.htm HTTP/1.0\r\nX-Big: " + "a"*1048576 + "\r\n\r\n")' > "$WORK/big"
out=$($RAW raw 2301 < "$WORK/big" | head -1 | tr -d '\r')
expect_eq "1 MiB header" "HTTP/1.0 400 Bad Request" "$out"
expect_eq "answers after the big header" 200 "$(answers)"
check_raw "bare CR in the request line" 'GET /a\rb HTTP/1.0\r\n\r\n' "HTTP/1.0 400 Bad Request" ""
check_raw "control character in a header" 'GET /page.htm HTTP/1.0\r\nX: a\001b\r\n\r\n' "HTTP/1.0 400 Bad Request" ""
check_raw "negative length" 'POST /echo/x HTTP/1.0\r\nContent-length: -5\r\n\r\n' "HTTP/1.0 400 Bad Request" ""
check_raw "length past the cap" 'POST /echo/x HTTP/1.0\r\nContent-length: 99999999999\r\n\r\n' "HTTP/1.0 413 Request Entity Too Large" ""
$PYTHON -c 'import sys; sys.stdout.write("GET /page.htm HTTP/1.0\r\n" + "X: y\r\n"*120 + "\r\n")' > "$WORK/many"
expect_eq "120 header lines" "HTTP/1.0 400 Bad Request" "$($RAW raw 2301 < "$WORK/many" | head -1 | tr -d '\r')"
check_raw "private settings file" 'GET /vqxvezd.ini HTTP/1.0\r\n\r\n' "HTTP/1.0 404 Not Found" ""
for copy in vqxvezd.ini~ vqxvezd.ini.bak .vqxvezd.ini.swp vqxvezd.INI.orig; do
  out=$(curl -s -i "http://127.0.0.1:2301/$copy" | tr -d '\r')
  expect_eq "copy of the settings $copy: 404" "HTTP/1.0 404 Not Found" "$(printf '%s\n' "$out" | head -1)"
  printf '%s\n' "$out" | grep -q secret && fail "copy of the settings $copy: password shown" || pass "copy of the settings $copy: no password"
done
expect_eq "style sheet type" "text/css" "$(curl -s -o /dev/null -w '%{content_type}' http://127.0.0.1:2301/site.css)"
expect_eq "script type" "application/javascript" "$(curl -s -o /dev/null -w '%{content_type}' http://127.0.0.1:2301/site.js)"
check_raw "two different lengths" 'POST /echo/x HTTP/1.0\r\nContent-length: 3\r\nContent-length: 5\r\n\r\nabcde' "HTTP/1.0 400 Bad Request" ""
check_raw "the same length twice" 'POST /echo/x HTTP/1.0\r\nContent-length: 3\r\nContent-length: 3\r\n\r\nabc' "HTTP/1.0 200 Ok" "total=3"
check_raw "an extension that failed silently" 'GET /echo/x?fail=0 HTTP/1.0\r\n\r\n' "HTTP/1.0 500 Internal Server Error" "HTTP Status 500"
check_raw "... with its own status" 'GET /echo/x?fail=503 HTTP/1.0\r\n\r\n' "HTTP/1.0 503 Service unavailable" ""
out=$(printf 'GET http://x/ HTTP/1.0\r\n\r\n' | $RAW raw 2301 | head -1 | tr -d '\r')
expect_match "absolute URL: a status, not silence" "^HTTP/1.0 [45][0-9][0-9] " "$out"
check_raw "proxy prefix of no instance" 'GET /Proxy/1_2_3_4/8080/x HTTP/1.0\r\n\r\n' "HTTP/1.0 404 Not Found" ""
# Script references are looked up, never added: 200 requests leave the
# extension list and its file as they were.
ex=$(ls "$WORK"/var/spool/torvex/wbem/EX*.CFG | head -1)
before=$(md5sum < "$ex")
count_before=$(curl -s "http://127.0.0.1:2301/Proxy/StatusReport?Type=summary" | grep -a '^ExtensionCount=' | tr -d '\r')
codes=$(for i in $(seq 200); do curl -s -o /dev/null -w '%{http_code}\n' "http://127.0.0.1:2301/script/x$i.dll"; done | sort -u | tr '\n' ' ')
expect_eq "requested scripts: 404" "404 " "$codes"
expect_eq "requested scripts: extension count" "$count_before" \
  "$(curl -s "http://127.0.0.1:2301/Proxy/StatusReport?Type=summary" | grep -a '^ExtensionCount=' | tr -d '\r')"
expect_eq "requested scripts: extension file unchanged" "$before" "$(md5sum < "$ex")"
check_raw "rendered page directory" 'GET /html_data/x.htm HTTP/1.0\r\n\r\n' "HTTP/1.0 404 Not Found" ""
expect_eq "answers after the malformed requests" 200 "$(answers)"

# held <port> <address prefix>: connections the server holds from addresses
# beginning with the prefix (its side of them, established and taken by the
# program, not those the kernel still queues for it).
held() { ss -Htnp state established "( sport = :$1 )" | awk -v p="$2" 'index($4, p) == 1 && /users:/' | wc -l; }
most_held() {   # <port> <prefix> <seconds>: the most held at once, sampled
  local most=0 n end=$(( $(date +%s) + $3 ))
  while [ "$(date +%s)" -lt "$end" ]; do
    n=$(held "$1" "$2"); [ "$n" -gt "$most" ] && most=$n
    pause 0.1
  done
  echo "$most"
}

# Silent connections, on a host of their own whose bounds (idle, head, and
# the age under which a connection still reading is never cut) all outlast
# the row, so no connection is cut: 80 from one address keep the address's
# 8 (the others are refused at once), 80 from ten addresses the readers'
# share of 40; a client that sends its request is answered at once all along.
TORVEX_HTTP_HEAD_MS=$((IDLE_S * 1000)) TORVEX_HTTP_GRACE_MS=$((IDLE_S * 1000)) \
  start_host silent -n silent -f 4 -b /opt/ext || exit 1
SILENT_PID=$LAST_PID SILENT_PORT=$PORT
ten="127.0.3.1 127.0.3.2 127.0.3.3 127.0.3.4 127.0.3.5 127.0.3.6 127.0.3.7 127.0.3.8 127.0.3.9 127.0.3.10"
for addresses in 127.0.2.1 "$ten"; do
  if [ "$addresses" = "$ten" ]; then limit=40 prefix=127.0.3.; else limit=8 prefix=127.0.2.1:; fi
  $RAW hold "$SILENT_PORT" 80 $((IDLE_S - 4)) $addresses > "$WORK/hold.log" 2>&1 &
  HOLD=$!
  wait_for 60 grep -q held "$WORK/hold.log" || fail "silent connections made"
  # A connection that sends nothing is handed over after a second or so.
  wait_for 20 bash -c "[ \$(ss -Htn state established '( sport = :$SILENT_PORT )' | wc -l) -ge $limit ]"
  most=$(most_held "$SILENT_PORT" "$prefix" 2)
  expect_eq "80 silent connections from [$addresses]: held" "$limit" "$most"
  for a in $addresses; do
    n=$(held "$SILENT_PORT" "$a:")
    [ "$n" -le 8 ] || fail "silent connections from $a: $n held, past the address's 8"
  done
  out=$(curl -s -m 5 -o /dev/null -w '%{http_code} %{time_total}' --interface 127.0.0.99 "http://127.0.0.1:$SILENT_PORT/page.htm")
  expect_match "80 silent connections from [$addresses]: another client answered at once" "^200 [0-3]\." "$out"
  out=$(curl -s -m 5 -o /dev/null -w '%{http_code}' --interface "${addresses%% *}" "http://127.0.0.1:$SILENT_PORT/page.htm")
  expect_eq "... and one of the same address that sends its request whole" 200 "$out"
  kill "$HOLD" 2>/dev/null; wait "$HOLD" 2>/dev/null
  wait_for 30 bash -c "[ \$(ss -Htn state established '( sport = :$SILENT_PORT )' | wc -l) -eq 0 ]" ||
    fail "the silent connections ended"
done
kill "$SILENT_PID"; wait "$SILENT_PID" 2>/dev/null

# Too slow: a head a byte a second is cut by the head bound, and a body a
# byte a second by the body rate, counted on the bytes that arrived (the
# 32 MiB it declares buy it no time); both are told so (408) first.
read -r took first < <($RAW slow 2301)
$PYTHON -c "import sys; sys.exit(0 if 3 <= float('$took') <= 8 else 1)" && pass "slow client cut after ${took}s" ||
  fail "slow client cut after ${took}s"
expect_eq "... and answered 408" "HTTP/1.0 408 Request Timeout" "$first"
read -r took first < <($RAW slow 2301 body)
$PYTHON -c "import sys; sys.exit(0 if 3 <= float('$took') <= 10 else 1)" && pass "slow body cut after ${took}s" ||
  fail "slow body of 32 MiB declared cut after ${took}s"
expect_eq "... and answered 408" "HTTP/1.0 408 Request Timeout" "$first"
expect_eq "answers after the slow clients" 200 "$(answers)"

# ask: another client asks once; counted in `late` (and shown) unless it is
# answered 200 within 3 s. An ask's time is curl's own, from its connect to
# the answer's end: the start of curl and of the script's clocks, which a
# loaded machine stretches, is no part of the server's answer.
ask() {
  local code secs frac ms
  read -r code secs < <(curl -s -m 10 -o /dev/null -w '%{http_code} %{time_total}' http://127.0.0.1:2301/page.htm)
  [[ "$secs" == [0-9]*.[0-9]* ]] || secs=99.0
  frac=${secs#*.}000
  ms=$(( 10#${secs%%.*} * 1000 + 10#${frac:0:3} ))
  { [ "$code" = 200 ] && [ "$ms" -le 3000 ]; } || { late=$((late + 1)); echo "  $code after ${ms} ms"; }
  asks=$((asks + 1))
}

# Slow clients of one address that connect again as soon as they are cut:
# 70 on 127.0.1.1 sending a request line, then 70 sending nothing. Another
# client is answered at once all along; the address never holds much more
# than its 8 (a connection being cut or refused counts until its answer has
# gone out: a few more at a time).
for send in line none; do
  $RAW reconnect 2301 70 12 127.0.1.1 $send > "$WORK/reconnect.log" 2>&1 &
  RECONNECT=$!
  wait_for 30 grep -q '^started' "$WORK/reconnect.log" || fail "reconnecting clients started"
  late=0 asks=0 most=0
  while running "$RECONNECT" && [ "$asks" -lt 200 ]; do
    ask
    n=$(held 2301 127.0.1.1:); [ "$n" -gt "$most" ] && most=$n
    pause 0.1
  done
  wait "$RECONNECT"
  # Enough asks to see the others served all along (each ask starts curl and
  # ss: on a busy machine a few a second at most).
  [ "$asks" -ge 5 ] && pass "reconnecting clients ($send): $asks asks meanwhile" ||
    fail "reconnecting clients ($send): only $asks asks"
  expect_eq "reconnecting clients ($send): others answered at once" 0 "$late"
  [ "$most" -le 12 ] && pass "reconnecting clients ($send): the address held at most $most" ||
    fail "reconnecting clients ($send): the address held $most connections"
  ended=$(tail -1 "$WORK/reconnect.log")
  expect_match "reconnecting clients ($send): refused (503) past the address's bound" " 503=[1-9]" "$ended"
  [ "$send" = line ] && expect_match "reconnecting clients (line): the oldest cut with 408" " 408=[1-9]" "$ended"
done

# Slow heads: 70 connections that send a request line, then a header line
# every 5 s (within the idle bound), from one address and from several.
# Other clients are answered at once all along, and the head bound cuts
# every such connection.
for addresses in "127.0.0.1" "127.0.0.2 127.0.0.3 127.0.0.4 127.0.0.5 127.0.0.6 127.0.0.7 127.0.0.8"; do
  $RAW trickle 2301 70 14 $addresses > "$WORK/trickle.log" 2>&1 &
  TRICKLE=$!
  wait_for 60 grep -q '^open' "$WORK/trickle.log" || fail "trickle did not start"
  # Another client asks all along, until the slow heads are all cut (the
  # trickle ends); between two asks it waits for that end, half a second at most.
  late=0 asks=0
  while running "$TRICKLE" && [ "$asks" -lt 400 ]; do
    ask
    timeout 0.5 tail --pid="$TRICKLE" -f /dev/null
  done
  [ "$asks" -ge 1 ] && pass "slow heads from [$addresses]: $asks asks while they were held" ||
    fail "slow heads from [$addresses]: no ask while they were held"
  expect_eq "slow heads from [$addresses]: others answered at once" 0 "$late"
  wait "$TRICKLE"
  expect_match "slow heads from [$addresses]: all cut by the head bound" "^held [0-9]+ 0$" "$(tail -1 "$WORK/trickle.log")"
done

# Few descriptors: accept failing with EMFILE must not spin.
(ulimit -n 24; exec "$HOST_BIN" -n lowfd -f 4 -b /opt/ext) > "$WORK/lowfd.log" 2>&1 &
LOWFD=$!
PIDS+=($LOWFD)
wait_for 10 grep -q '^listening' "$WORK/lowfd.log" || fail "low-descriptor host did not start"
LOWPORT=$(awk '/^listening/ {print $2}' "$WORK/lowfd.log")
$RAW hold "$LOWPORT" 40 4 > "$WORK/hold2.log" 2>&1 &
HOLD=$!
wait_for 5 grep -q held "$WORK/hold2.log"
cpu0=$(awk '{print $14 + $15}' /proc/$LOWFD/stat)
sleep 2
cpu1=$(awk '{print $14 + $15}' /proc/$LOWFD/stat)
[ $((cpu1 - cpu0)) -lt 50 ] && pass "no spin without descriptors ($((cpu1 - cpu0)) ticks in 2 s)" ||
  fail "accept spins without descriptors ($((cpu1 - cpu0)) ticks in 2 s)"
kill "$HOLD" 2>/dev/null; wait "$HOLD" 2>/dev/null
code=000
for _ in $(seq 40); do
  code=$(curl -s -m 2 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$LOWPORT/page.htm"); [ "$code" = 200 ] && break; sleep 0.2
done
expect_eq "answers once descriptors are back" 200 "$code"

# --- ports
kill "$MAIN_PID"; wait "$MAIN_PID"
expect_eq "SIGTERM ends the host with status 0" 0 "$?"
$RAW listen 2301 > "$WORK/l1.log" 2>&1 &
L1=$!; PIDS+=($L1)
wait_for 180 grep -q ready "$WORK/l1.log"
start_host port1 -n port1 -b /opt/ext
expect_eq "2301 held: 49400" 49400 "$PORT"
kill "$LAST_PID"; wait "$LAST_PID" 2>/dev/null
wait_for 60 port_free tcp 49400 || fail "49400 released after port1 ended: $(ss -Hltnp '( sport = :49400 )')"
$RAW listen 49400 49500 > "$WORK/l2.log" 2>&1 &
L2=$!; PIDS+=($L2)
wait_for 180 grep -q ready "$WORK/l2.log" || fail "49400-49500 held: $(cat "$WORK/l2.log")"
# A host that found a port after all would serve for ever: it gets a minute.
timeout 60 "$HOST_BIN" -n port2 -b /opt/ext > "$WORK/port2.log" 2>&1
st=$?
expect_eq "2301 and 49400-49500 held: start-up fails" 1 "$st"
expect_match "start-up error is EADDRINUSE" "failed: 98 " "$(cat "$WORK/port2.log")"
kill "$L1" "$L2"; wait "$L1" "$L2" 2>/dev/null
start_host port3 -n port3 -f 4 -b /opt/ext
[ "$PORT" -ge 49501 ] && [ "$PORT" -le 49600 ] && pass "flag 4 with 2301 free: private range ($PORT)" ||
  fail "flag 4 with 2301 free: port $PORT"

e2e_done() { echo "$PASSES passed, $FAILS failed"; [ "$FAILS" -eq 0 ]; }
e2e_done
