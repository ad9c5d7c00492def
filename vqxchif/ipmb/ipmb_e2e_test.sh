#!/bin/bash
# The IPMB dispatch server end to end, in private IPC and network namespaces
# (tests/netns-run): torvexsim with a class 5 board carrying a rack, the
# dispatch server and several clients (ipmbtool).
#   ipmb_e2e_test.sh <torvexsim> <ipmbdispatchd> <ipmbtool>
set -u
SIM=$1 SERVER=$2 TOOL=$3
. "$(dirname "$0")/../../tests/lib/check.sh"
declare -A PIDS
WORK=$(mktemp -d "${TMPDIR:-/tmp}/ipmb-e2e.XXXXXX")
cleanup() {
  for p in "${PIDS[@]}"; do kill -9 "$p" 2>/dev/null; done
  wait 2>/dev/null
  if [ "$FAILS" -eq 0 ]; then rm -rf "$WORK"; else
    echo "work dir kept: $WORK"
    for f in "$WORK"/*.log "$WORK"/*.out; do echo "=== $f"; tail -30 "$f"; done
  fi
}
trap cleanup EXIT
export TORVEX_ROOT=$WORK
export TORVEX_IPMB_TIMEOUT_MS=1000 TORVEX_IPMB_RECV_MS=500
# Each client is given 3 s, not 200 ms, to take an alert: a client starved by
# a busy machine would miss one.
export TORVEX_IPMB_ACK_MS=3000

cat > "$WORK/rack.profile" <<'PROFILE'
[board]
class = 5
[rack]
own_address = 0xB4
# Read in this order, chained 0x0101 -> 0x0102 -> 0x0103.
[chassis 0x0101]
record_id = 1
next = 0x0102
zone = 1
serial = SRV-0101
[chassis 0x0103]
record_id = 3
previous = 0x0102
zone = 4
serial = PWR-0103
supply = 2: 1 0x10 0 0 0x20 0 0 0 0 0 0xE6 0 30 60 70 45 60 70 3 2 5
[chassis 0x0102]
record_id = 2
previous = 0x0101
next = 0x0103
zone = 2
serial = PWR-0102
PROFILE
"$SIM" --root "$WORK" --profile "$WORK/rack.profile" >>"$WORK/sim.log" 2>&1 &
PIDS[sim]=$!
wait_for 10 "$SIM" ctl --root "$WORK" show rack || { fail "simulator did not start"; exit 1; }
ctl() { "$SIM" ctl --root "$WORK" "$@" >>"$WORK/sim.log" 2>&1; }

"$SERVER" >>"$WORK/server.log" 2>&1 &
PIDS[server]=$!
wait_for 10 grep -q serving "$WORK/server.log" || { fail "dispatch server did not start"; exit 1; }

seg=$(ipcs -m | awk '$1 == "0x0000bbbd" {print $4, $5}')
expect_eq "segment key 0xBBBD: mode 600, 126324 bytes" "600 126324" "$seg"

out=$("$TOOL" get D 0 0 1 0)
expect_match "rack list read" "count 3" "$out"
order=$(echo "$out" | sed -n 's/.* address \(0x[0-9a-f]*\) .*/\1/p' | tr '\n' ' ')
expect_eq "rack list in chain order" "0x0101 0x0102 0x0103 " "$order"
expect_match "serial of the second" 'entry 1 .* serial "PWR-0102"' "$out"
out=$("$TOOL" get H 0x0103 2 3 0)
expect_eq "supply record through Send/Get Message" \
  "payload 01 10 00 00 20 00 00 00 00 00 e6 00 1e 3c 46 2d 3c 46 03 02 05" "$(echo "$out" | grep payload)"
expect_match "Send Message reached the rack" "send message [1-9]" "$("$SIM" ctl --root "$WORK" show rack)"

# listening <name> <alerts> <seconds>: an alert client in the background
# (ipmbtool alerts, its output in $WORK/<name>.out) that takes that many
# alerts for at most so long, once it listens; its pid in LISTENER.
listening() {
  "$TOOL" alerts "$2" "$3" >"$WORK/$1.out" 2>&1 &
  LISTENER=$!
  wait_for 60 grep -q listening "$WORK/$1.out" || fail "$1: the alert client does not listen"
}

# One alert reaches two clients.
listening alerts1 1 20
A1=$LISTENER
listening alerts2 1 20
A2=$LISTENER
ctl rack alert 0x22 0x01 0x02 0x03
wait $A1
r1=$?
wait $A2
r2=$?
expect_eq "both clients took the alert" "0 0" "$r1 $r2"
expect_match "alert bytes" "alert 11: 00 c0 .. 20 .. 22 01 02 03" "$(cat "$WORK/alerts1.out")"
expect_match "alert bytes, second client" "alert 11: 00 c0 .. 20 .. 22 01 02 03" "$(cat "$WORK/alerts2.out")"

# A client killed in the middle of its requests leaves the others working.
sent() { "$TOOL" stats 2>/dev/null | sed -n 's/^sent \([0-9]*\) .*/\1/p'; }
n=$(sent)
"$TOOL" loop 100000 >"$WORK/loop.out" 2>&1 &
L=$!
wait_for 60 eval '[ "$(sent)" -gt "$n" ]' || fail "the looping client's requests go out"
kill -9 $L
wait $L 2>/dev/null
ok=0
for i in 1 2 3; do "$TOOL" get H 0x0103 2 3 0 | grep -q "payload 01" && ok=$((ok + 1)); done
expect_eq "requests after a killed client" 3 "$ok"

# A listed live client that never takes an alert (stopped: the driver still
# hands it its share of the first one) makes no other client take one twice:
# four alerts, each printed once by the live client, counted once a last
# alert has come (a second share would have come before it).
listening stuck 100 120
S=$LISTENER
listening live 5 120
A=$LISTENER
kill -STOP $S
for i in 1 2 3 4; do
  ctl rack alert 0x22 $i 0xDD
  wait_for 60 eval '[ "$(grep -c "22 0$i dd" "$WORK/live.out")" -ge 1 ]' || fail "alert $i to the live client"
done
ctl rack alert 0x22 9 0xDD
wait $A
expect_eq "a stopped client: the live one took five alerts" 0 "$?"
expect_eq "a stopped client: each alert printed once" "5 5" \
  "$(grep -c '^alert' "$WORK/live.out") $(grep '^alert' "$WORK/live.out" | sort -u | wc -l)"
kill -CONT $S
kill $S
wait $S 2>/dev/null

# A killed client is dropped from the client table: each alert reaches a live
# client once (three alerts, three distinct lines) and the count names the
# live clients only (the stats tool itself).
listening killed 100 120
K=$LISTENER
kill -9 $K
wait $K 2>/dev/null
listening after 3 120
A=$LISTENER
for i in 1 2 3; do ctl rack alert 0x22 1 0xAA; done
wait $A
expect_eq "three alerts after a killed client" 0 "$?"
expect_eq "each alert printed once" "3 3" \
  "$(grep -c '^alert' "$WORK/after.out") $(grep '^alert' "$WORK/after.out" | sort -u | wc -l)"
expect_match "the count names the live clients only" "clients 1 " "$("$TOOL" stats)"

# Clients killed while they wait for their answer leave their request slots
# behind: eight rounds of nine (more than the 63 slots) against a silent rack,
# each killed once all nine have sent; the slots are taken again.
sent() { "$TOOL" stats | sed -n 's/^sent \([0-9]*\) .*/\1/p'; }
sent_at_least() { [ "$(sent)" -ge "$1" ]; }
ctl rack silent on
for round in 1 2 3 4 5 6 7 8; do
  base=$(sent)
  waiting=()
  for i in 1 2 3 4 5 6 7 8 9; do
    TORVEX_IPMB_TIMEOUT_MS=600000 "$TOOL" raw 0x20 0x30 4 1 0 0 >/dev/null 2>&1 &
    waiting+=($!)
  done
  wait_for 60 sent_at_least $((base + 9)) || fail "round $round: not all nine requests were sent"
  kill -9 "${waiting[@]}"
  wait "${waiting[@]}" 2>/dev/null
done

# A round past the client table's ten entries: ten clients are listed, the
# eleventh is refused at once (unlisted, it could never be dropped once
# killed). Counted from the segment without starting a client (a client
# could not start while the table is full).
peek_sent() { "$TOOL" peek | sed -n 's/^sent \([0-9]*\) .*/\1/p'; }
refused() { grep -l "did not start (-131072): the dispatch server's client table is full (10 clients)" \
  "$WORK"/past.*.out 2>/dev/null | wc -l; }
base=$(peek_sent)
waiting=()
for i in 1 2 3 4 5 6 7 8 9 10 11; do
  TORVEX_IPMB_TIMEOUT_MS=600000 "$TOOL" raw 0x20 0x30 4 1 0 0 >"$WORK/past.$i.out" 2>&1 &
  waiting+=($!)
done
wait_for 60 eval '[ "$(peek_sent)" -ge $((base + 10)) ] && [ "$(refused)" -ge 1 ]' ||
  fail "past the table: ten requests sent and a client refused"
expect_match "past the table: ten clients listed" "clients 10 " "$("$TOOL" peek)"
kill -9 "${waiting[@]}"
wait "${waiting[@]}" 2>/dev/null
expect_eq "past the table: one client refused" 1 "$(refused)"
ctl rack silent off
# Once they are killed, a new client is counted alone: each alert reaches it
# once.
listening past-alerts 3 120
A=$LISTENER
expect_match "after the round past the table the count names the live client only" "clients 1 \[ $A \]" \
  "$("$TOOL" peek)"
for i in 1 2 3; do ctl rack alert 0x22 $i 0xCC; done
wait $A
expect_eq "three alerts after the round past the table" 0 "$?"
expect_eq "each alert printed once after the round past the table" "3 3" \
  "$(grep -c '^alert' "$WORK/past-alerts.out") $(grep '^alert' "$WORK/past-alerts.out" | sort -u | wc -l)"
expect_match "a request after 82 clients killed in the middle of theirs" "^response" \
  "$("$TOOL" raw 0x20 0x30 4 1 0 0)"

# A client under another system root finds the segment (its key is the
# machine's) but not the server's devices: it says so, naming the root.
out=$(TORVEX_ROOT=$WORK/elsewhere "$TOOL" get D 0 0 1 2>&1)
expect_eq "another root: the client says no server serves it" \
  "ipmbtool: the dispatch client did not start (-1): no dispatch server serves the system root $WORK/elsewhere: $WORK/elsewhere/dev/vqxci: No such file or directory" \
  "$out"

# A request that fails says why in words.
ctl rack silent on
out=$("$TOOL" raw 0x20 0x30 4 1 0 0 2>&1)
expect_eq "a request without a reply says so" \
  "ipmbtool: the request failed (-256, -0x100): no reply (or the dispatch server has heard nothing from the board for a while)" \
  "$out"
ctl rack silent off

# The simulated rack's control commands answer one line saying what they did
# (the rack's whole state: show rack).
expect_eq "ctl rack set: one line" "chassis 0x0102: zone set to 2" \
  "$("$SIM" ctl --root "$WORK" rack set 0x0102 zone 2)"
expect_match "show rack: the rack's state" "chassis 0x0102 present id 2 zone 2" \
  "$("$SIM" ctl --root "$WORK" show rack)"

# Stopping the server signals the clients that are attached.
listening waiting 1 30
W=$LISTENER
kill -TERM "${PIDS[server]}"
wait "${PIDS[server]}"
expect_eq "server stopped" 0 "$?"
wait $W
expect_match "client signalled at shutdown" "signal 28" "$(cat "$WORK/waiting.out")"
expect_eq "segment gone" "" "$(ipcs -m | awk '$1 == "0x0000bbbd"')"
out=$("$TOOL" stats 2>&1)
expect_eq "no server: a client cannot start, and says why and where it looked" \
  "ipmbtool: the dispatch client did not start (-1): no dispatch server serves the system root $WORK: there is no dispatch segment (key 0xBBBD)" \
  "$out"

# An alert longer than the channel's packets is dropped, but the fetch it
# answered ends at once: with a time-out far beyond this test's wait the next
# alert still arrives.
TORVEX_IPMB_TIMEOUT_MS=600000 "$SERVER" >>"$WORK/server2.log" 2>&1 &
PIDS[server]=$!
wait_for 60 grep -q serving "$WORK/server2.log" || { fail "second dispatch server did not start"; exit 1; }
listening big 1 90
B=$LISTENER
ctl rack alert 0x22 $(seq 1 52)
ctl rack alert 0x22 2 0xBB
wait $B
expect_eq "the alert after an oversized one arrived" 0 "$?"
expect_match "it is the second alert" "alert [0-9]+: .* 22 02 bb" "$(cat "$WORK/big.out")"

# A server whose start outlasts the runner's wait (the rack never answers the
# handshake) gives up with status 1; the threads its start left running end
# with the program (before: "terminate called", status 134).
kill -TERM "${PIDS[server]}"
wait "${PIDS[server]}"
ctl rack silent on
TORVEX_IPMB_RUNNER_MS=2000 "$SERVER" >"$WORK/server3.log" 2>&1
expect_eq "a start that outlasts the runner's wait: status 1" 1 "$?"
expect_match "it says the server did not start" "did not start" "$(cat "$WORK/server3.log")"
expect_eq "no abort" "" "$(grep terminate "$WORK/server3.log")"
ctl rack silent off

echo "passed $PASSES, failed $FAILS"
[ "$FAILS" -eq 0 ]
