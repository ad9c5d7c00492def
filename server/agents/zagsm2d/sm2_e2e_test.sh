#!/bin/bash
# The management-board agent end to end: the simulated board, snmpd with the
# X-socket master, snmptrapd, the server peer and zagsm2d, in private IPC and
# network namespaces (tests/netns-run). For a class 4 tvb board, a class 3 pzk
# board and a class 5 board a station walks the board subtree; board changes
# made through the simulator's control command come back as traps; SETs reach
# the board.
#   sm2_e2e_test.sh <xsocket_master.so> <build dir> <zagobjgen> <zagsm2d>
# Environment: TORVEX_SNMPD_PRELOAD (a sanitizer runtime to preload into snmpd).
set -u
MODULE=$1 BIN=$2 OBJGEN=$3 AGENT=$4
TESTAGENT=/bin/false
. "$(dirname "$0")/../../../tests/e2e/e2e_lib.sh"

e2e_setup
REG=$WORK/var/spool/torvex/server/registry
SIM=$BIN/sim/torvexsim
BOARDLOG=$WORK/var/log/torvexsim/board.log
E=.1.3.6.1.4.1.232
B=$E.9
C=$B.2.2
export TORVEX_SM2_RECOVERY_MS=200 TORVEX_SM2_REOPEN_MS=200 TORVEX_SM2_NOBOARD_MS=200 TORVEX_SM2_REPLY_MS=2000
export TORVEX_SM2_RELAY_ALARM_MS=1000 TORVEX_SM2_RELAY_REOPEN_MS=100

# July 4th with year bits 10; revision 1.05; the board's clock is set by the agent.
cat > "$WORK/board.profile" <<'PROFILE'
[board]
class = 4
generation = tvb
firmware_date = 0x29C80000
firmware_version = 0x0105
serial = SN-E2E-0001
hw_revision = 0x00000007
post_errcode_mask = 0x3FF
badlogin_thresh = 5
system_id = 987654321
event = first entry
event = second entry
event = third entry
nic_ip = 192.168.2.1
nic_name = rjb-with-a-name-of-exactly-fifty-characters-000001
dns_domain = a-domain-name-long-enough-that-name-and-domain-do-not-fit-into-the-published-item-of-one-hundred-and-eighty-one-bytes-at-all-so-it-is-cut-there-dot-example-dot-net-and-then-some-more
PROFILE
"$SIM" --root "$WORK" --profile "$WORK/board.profile" >>"$WORK/sim.log" 2>&1 &
PIDS[sim]=$!
wait_for 10 "$SIM" ctl --root "$WORK" show board || { fail "simulator did not start"; exit 1; }
ctl() { "$SIM" ctl --root "$WORK" "$@" >>"$WORK/sim.log" 2>&1; }
show() { "$SIM" ctl --root "$WORK" show board 2>&1; }
board_lines() { grep -c -- "$1" "$BOARDLOG" 2>/dev/null; }
more_lines() { test "$(board_lines "$1")" -gt "$2"; }
# expect_refused <name> <oid> <type> <value>: the SET fails.
expect_refused() {
  local name=$1 out
  shift
  out=$(set_ "$@")
  if echo "$out" | grep -Eq "Error|failed|Reason|wrong"; then pass "$name"; else fail "$name: $out"; fi
}

start_trapd
start_snmpd
start_peer server

start_sm2() {
  "$AGENT" -f -d OK "$@" >>"$WORK/agent.log" 2>&1 &
  PIDS[agent]=$!
  wait_for 20 test -e "$REG/krjb/ctlr" || fail "the agent's objects"
  wait_for 10 probe_sm2 || fail "the board subtree answers"
}
probe_sm2() { get "$C.1.0" | grep -q STRING; }
stop_sm2() {
  stop_proc agent
  expect_eq "the agent removed its objects" "" "$(ls "$REG/krjb" 2>/dev/null)"
}
# walk_board: "OID|value" lines of the board subtree.
walk_board() { walk "$B" | sed -e 's/ = /|/'; }
# rows_of <table entry OID>: the row indexes the last walk has below it.
rows_of() {
  awk -F'|' -v p="$1." 'index($1, p) == 1 { r = substr($1, length(p) + 1); sub(/^[0-9]+\./, "", r); print r }' \
    "$WORK/walk" | sort -u | tr '\n' ' '
}
N=$B.2.5

# relay_get <label> <expected value text>: a station's GET through the board.
relay_answers() { grep -c "relay answer sequence" "$BOARDLOG" 2>/dev/null; }
relay_check() {
  local label=$1 seq n
  n=$(relay_answers)
  seq=$("$SIM" ctl --root "$WORK" board snmp get public .1.3.6.1.2.1.1.5.0 | awk '{print $2}')
  wait_for 10 more_relay "$n" || { fail "$label: no relay answer"; return; }
  local want
  want=$(snmpget -v2c -c public -Ov -t 5 -r 0 127.0.0.1:$PORT .1.3.6.1.2.1.1.5.0)
  expect_match "$label: the answer snmpget gives, with the request's sequence" \
    "relay answer sequence $seq status 0x00000000 .*response.*1\.3\.6\.1\.2\.1\.1\.5\.0 = $want" \
    "$(grep "relay answer sequence $seq " "$BOARDLOG")"
}
more_relay() { test "$(relay_answers)" -gt "$1"; }
at_least_relay() { test "$(relay_answers)" -ge "$1"; }

# relay_suite <label>: the relay of a running agent (class 4 or 5).
relay_suite() {
  local label=$1 n t0 t1 port relay
  relay_check "$label"
  n=$(relay_answers)
  local many=()
  for i in $(seq 20); do
    "$SIM" ctl --root "$WORK" board snmp get public .1.3.6.1.2.1.1.3.0 >/dev/null &
    many+=($!)
  done
  wait "${many[@]}"
  wait_for 15 at_least_relay $((n + 20)) && pass "$label: 20 at once are all answered" ||
    fail "$label: 20 at once: $(( $(relay_answers) - n )) answered"
  # A packet longer than 4096 bytes leaves the relay answering.
  ctl board to-host size 5000
  relay_check "$label: after a 5000-byte packet"
  # A datagram from another socket to the relay's port is not taken: snmpd
  # holds its answer while one is forged. The relay's socket lives only while
  # it waits for snmpd (5 s): on a loaded machine the script may find it too
  # late (the relay's answer is then its echo of 0xFFFFFFFF), and it asks again,
  # for three minutes at most.
  # The relay's socket is the one UDP socket of this test's own network
  # namespace connected to snmpd's port: read from the kernel's table without
  # starting a process, so that the look fits well inside the relay's wait on
  # a loaded machine (matching the relay's process among all sockets took
  # seconds there).
  relay_port() {
    local hex sl addr rem rest
    hex=$(printf '%04X' "$PORT")
    while read -r sl addr rem rest; do
      [ "${rem#*:}" = "$hex" ] && [ "${addr#*:}" != "$hex" ] && { echo $((16#${addr#*:})); return 0; }
    done < /proc/net/udp
    return 1
  }
  local forged="" attempt=0 since=$(date +%s)
  while [ "$attempt" -lt 30 ] && [ $(($(date +%s) - since)) -lt 180 ]; do
    attempt=$((attempt + 1))
    kill -STOP "$SNMPD_PID"
    n=$(relay_answers)
    "$SIM" ctl --root "$WORK" board snmp get public .1.3.6.1.2.1.1.5.0 >/dev/null
    wait_for 60 eval '[ -n "$(relay_port)" ] || more_relay '"$n"
    port=$(relay_port)
    [ -n "$port" ] && printf 'forged' > /dev/udp/127.0.0.1/"$port"
    kill -CONT "$SNMPD_PID"
    wait_for 60 more_relay "$n" || break
    if [ -n "$port" ] && ! grep "relay answer sequence" "$BOARDLOG" | tail -1 | grep -q "status 0xFFFFFFFF"; then
      forged=1
      break
    fi
  done
  [ -n "$forged" ] || fail "$label: the relay's socket was not found while it waited ($attempt tries)"
  more_relay "$n" || fail "$label: answer after the forged datagram"
  expect_match "$label: a forged datagram is ignored" "status 0x00000000 .*response" \
    "$(grep "relay answer sequence" "$BOARDLOG" | tail -1)"
  # snmpd stopped: the echo with 0xFFFFFFFF after about 5 s.
  kill -STOP "$SNMPD_PID"
  n=$(relay_answers)
  t0=$(date +%s%N)
  "$SIM" ctl --root "$WORK" board snmp get public .1.3.6.1.2.1.1.5.0 >/dev/null
  wait_for 60 more_relay "$n" || fail "$label: no echo"
  t1=$(date +%s%N)
  kill -CONT "$SNMPD_PID"
  expect_match "$label: the echo with 0xFFFFFFFF" "status 0xFFFFFFFF .*echo" "$(grep "relay answer sequence" "$BOARDLOG" | tail -1)"
  local ms=$(( (t1 - t0) / 1000000 ))
  # Not before the 5 s wait; a loaded machine only lengthens what follows it.
  if [ "$ms" -ge 4500 ] && [ "$ms" -le 60000 ]; then pass "$label: the echo after about 5 s"; else
    fail "$label: the echo after $ms ms"; fi
}
line() { grep -F "$1|" "$WORK/walk" | head -1 | cut -d'|' -f2-; }
# expect_walk <label> "OID|value"...: lines of the last walk.
expect_walk() {
  local label=$1 pair
  shift
  for pair in "$@"; do expect_eq "$label: ${pair%%|*}" "${pair#*|}" "$(line "${pair%%|*}")"; done
}

# --- class 4 tvb -----------------------------------------------------------------------
start_sm2
walk_board > "$WORK/walk.all"
grep -E "^${B//./\\.}\.(1|2\.1|2\.2)\." "$WORK/walk.all" > "$WORK/walk"
cat > "$WORK/walk.expected" <<EOF
$B.1.1.0|INTEGER: 1
$B.1.2.0|INTEGER: 6
$B.1.3.0|INTEGER: 2
$B.2.1.4.1.0|INTEGER: 1
$B.2.1.4.2.1.1.1|INTEGER: 1
$B.2.1.4.2.1.1.2|INTEGER: 2
$B.2.1.4.2.1.2.1|STRING: "Torvex Remote Vistrel Board Agent"
$B.2.1.4.2.1.2.2|STRING: "vqxrid"
$B.2.1.4.2.1.3.1|STRING: "5.0.0"
$B.2.1.4.2.1.3.2|STRING: "1.0.0"
$B.2.1.4.2.1.4.1|Hex-STRING: 07 CE 01 17 00 00 00 
$B.2.1.4.2.1.4.2|Hex-STRING: 07 EA 0C 0D 00 00 00 
$B.2.1.4.2.1.5.1|STRING: "To gather Torvex Remote Vistrel Board data for UnixWare 7 "
$B.2.1.4.2.1.5.2|STRING: "Torvex Vistrel Board driver (simulated)"
$C.1.0|STRING: "07/04/2010"
$C.2.0|STRING: "1.05"
$C.3.0|INTEGER: 1
$C.4.0|INTEGER: 4
$C.5.0|INTEGER: 1
$C.6.0|INTEGER: 0
$C.7.0|INTEGER: 3
$C.8.0|INTEGER: 2
$C.9.0|INTEGER: 0
$C.10.0|INTEGER: 1
$C.11.0|Hex-STRING: 00 00 00 00 00 00 00 
$C.12.0|INTEGER: 3
$C.13.0|INTEGER: 1
$C.14.0|INTEGER: 5
$C.15.0|STRING: "SN-E2E-0001"
$C.16.0|INTEGER: 2
$C.17.0|INTEGER: 2
$C.18.0|STRING: "987654321"
$C.19.0|INTEGER: 2
$C.20.0|IpAddress: 0.0.0.0
$C.21.0|INTEGER: 6
$C.22.0|INTEGER: 1023
$C.23.0|INTEGER: 2
$C.24.0|INTEGER: 2
$C.25.0|INTEGER: 5
$C.26.0|Hex-STRING: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 
$C.27.0|INTEGER: 1
$C.28.0|INTEGER: 7
$C.29.0|INTEGER: 1
EOF
expect_file_eq "class 4: walk of the board subtree" "$WORK/walk.expected" "$WORK/walk"
year=$(date +%Y)
expect_match "class 4: interface word" "interface word 0x00000015" "$(show)"
expect_match "class 4: clock with year offset from 2000" "year offset $((year - 2000)) \\($year-" "$(show)"

# Event log, no communication rows (an extended board), the board's NIC (the
# DNS name comes with the first poll that knows the board is extended).
wait_for 10 sh -c "snmpget -v2c -c public -Ov 127.0.0.1:$PORT $N.1.1.14.2 | grep -q rjb-with" ||
  fail "class 4: the DNS name appears"
walk_board > "$WORK/walk"
expect_eq "class 4: no communication rows" "" "$(rows_of "$B.2.4.1.1")"
expect_eq "class 4: event rows" "0 1 2 " "$(rows_of "$B.2.3.2.1")"
expect_eq "class 4: NIC settings row" "2 " "$(rows_of "$N.1.1")"
expect_eq "class 4: NIC statistics row" "2 " "$(rows_of "$N.2.1")"
dns=$(sed -n 's/^nic_name = //p' "$WORK/board.profile").$(sed -n 's/^dns_domain = //p' "$WORK/board.profile")
dns=${dns:0:180}  # the item's 181 bytes keep a zero
expect_walk "class 4" "$B.2.3.1.0|INTEGER: 3" "$B.2.3.2.1.4.0|STRING: \"third entry\"" \
  "$B.2.3.2.1.4.2|STRING: \"first entry\"" "$N.1.1.5.2|IpAddress: 192.168.2.1" \
  "$N.1.1.14.2|STRING: \"$dns\"" "$N.1.1.11.2|INTEGER: 2" "$N.2.1.2.2|Counter32: 123456"
# The log grows from 3 to 4: rows 0 to 3 rewritten; then a SET of 0 clears it.
ctl board event add fourth entry
wait_for 5 sh -c "snmpget -v2c -c public -Ov 127.0.0.1:$PORT $B.2.3.1.0 | grep -q 'INTEGER: 4'" ||
  fail "the log grew to 4"
# The agent writes the rows one by one after the count: wait for the last row too.
wait_for 5 sh -c "snmpget -v2c -c public -Ov 127.0.0.1:$PORT $B.2.3.2.1.4.3 | grep -q 'first entry'" ||
  fail "the fourth row appears"
expect_eq "row 0 is the newest" 'STRING: "fourth entry"' "$(get "$B.2.3.2.1.4.0")"
expect_eq "row 3 the oldest" 'STRING: "first entry"' "$(get "$B.2.3.2.1.4.3")"
expect_refused "entry count 5 is refused" "$B.2.3.1.0" i 5
expect_eq "entry count 0" "INTEGER: 0" "$(set_ "$B.2.3.1.0" i 0)"
expect_match "the write-back with 0x0200 cleared the board's log" "event log cleared" "$(grep "write-back" "$BOARDLOG" | tail -1)"
expect_eq "count 0" "INTEGER: 0" "$(get "$B.2.3.1.0")"
walk_board > "$WORK/walk"
expect_eq "the rows are gone" "" "$(rows_of "$B.2.3.2.1")"
n=$(board_lines "cmd 2 ")
wait_for 10 sh -c "test \$(grep -c -- 'cmd 2 ' '$BOARDLOG') -ge $((n + 15))" && kill -0 "${PIDS[agent]}" &&
  pass "still polling five polls later" || fail "still polling five polls later"
# The NIC condition turns 3: niccfg.2 at once, the board's condition follows.
ctl board set nic_condition 3
wait_for 5 sh -c "snmpget -v2c -c public -Ov 127.0.0.1:$PORT $N.1.1.11.2 | grep -q 'INTEGER: 3'" &&
  pass "NIC condition 3 published" || fail "NIC condition 3 published"
wait_for 5 sh -c "snmpget -v2c -c public -Ov 127.0.0.1:$PORT $B.1.3.0 | grep -q 'INTEGER: 3'" &&
  pass "the board's condition follows the NIC" || fail "the board's condition follows the NIC"
ctl board set nic_condition 2

# The relay over the event device; a quiet device is asked again every second here.
n=$(board_lines "krid getpkt: waiting")
wait_for 60 eval 'test "$(board_lines "krid getpkt: waiting")" -ge $((n + 2))' &&
  pass "class 4: a quiet event device is asked again" || fail "class 4: a quiet event device is asked again"
relay_suite "class 4 relay"
relay=$(pgrep -P "${PIDS[agent]}" | head -1)
stop_sm2
wait_for 5 sh -c "! kill -0 $relay 2>/dev/null" && pass "class 4: the relay ends with the agent" ||
  fail "class 4: the relay ends with the agent"

# --- class 3 pzk -----------------------------------------------------------------------
ctl board class 3
ctl board generation pzk
start_sm2
walk_board > "$WORK/walk"
# ROM date, video, battery enabled and charge, last data update (from the
# hardware word), model, self-test mask, condition.
expect_eq "class 3: communication rows" "1 2 " "$(rows_of "$B.2.4.1.1")"
expect_eq "class 3: no NIC rows" "" "$(rows_of "$N.1.1")"
# Serial settings word 0x0086: 2400 baud, parity 3, data bits 2, stop bits 2.
expect_walk "class 3 serial port" "$B.2.4.1.1.3.1|INTEGER: 2400" "$B.2.4.1.1.4.1|INTEGER: 3" \
  "$B.2.4.1.1.5.1|INTEGER: 2" "$B.2.4.1.1.6.1|INTEGER: 2" "$B.2.4.1.1.10.1|STRING: \"NULL\""
expect_walk "class 3" "$C.1.0|STRING: \"07/04/2000\"" "$C.3.0|INTEGER: 2" "$C.4.0|INTEGER: 2" \
  "$C.6.0|INTEGER: 100" "$C.11.0|Hex-STRING: 00 00 00 00 00 00 07 " "$C.21.0|INTEGER: 2" \
  "$C.22.0|INTEGER: 511" "$B.1.3.0|INTEGER: 2"
expect_match "class 3: interface word" "interface word 0x00000015" "$(show)"
expect_match "class 3: clock with year offset from 1990" "year offset $((year - 1990)) \\($year-" "$(show)"

# Traps on transitions over later polls.
ctl board set cable_status 0x8000
wait_for 10 have_traps 9004 1 || fail "battery failed: 9004"
n=$(board_lines "cmd 2 ")
wait_for 60 more_lines "cmd 2 " $((n + 6)) || fail "the agent polls on"  # three requests a poll
expect_eq "9004 once over later polls" 1 "$(ntraps 9004)"
wait_for 5 sh -c "snmpget -v2c -c public -Ov 127.0.0.1:$PORT $B.1.3.0 | grep -q 'INTEGER: 3'" ||
  fail "battery failed: condition degraded"
ctl board set cable_status 0x0064
ctl board set badlogin_thresh 4
ctl board set status_word 0x00F9
wait_for 10 have_traps 9003 1 || fail "bad-login attempts: 9003"
expect_match "9003 carries item 13" "$C.14 = INTEGER: 4" "$(traps 9003)"
expect_match "the write-back cleared the bad-login bit" "status word 0x00B9" "$(show)"
ctl board set post_errcode 3
wait_for 10 have_traps 9005 1 || fail "self-test error: 9005"
expect_match "9005 carries item 8" "$C.9 = INTEGER: 3" "$(traps 9005)"
ctl board set post_errcode 0

# SETs.
expect_eq "battery enabled 3 while 2" "INTEGER: 3" "$(set_ "$C.4.0" i 3)"
expect_match "the board's battery bit is cleared" "status word 0x00B8" "$(show)"
n=$(board_lines "cmd 2 ")
wait_for 60 more_lines "cmd 2 " $((n + 3)) || fail "the agent polls after the SET"
expect_eq "battery enabled reads 3" "INTEGER: 3" "$(get "$C.4.0")"
expect_refused "battery enabled 3 while 3 is refused" "$C.4.0" i 3
expect_eq "system id 12345" 'STRING: "12345"' "$(set_ "$C.18.0" s 12345)"
expect_match "the board holds the system id" 'system id "12345"' "$(show)"
expect_refused "system id 12a is refused" "$C.18.0" s 12a
expect_eq "action 1" "INTEGER: 1" "$(set_ "$C.29.0" i 1)"
expect_match "action 1: RJB_RESET" "krid resets 1 " "$(show)"
expect_refused "contradictory action bits are refused" "$C.29.0" i -2147483642
expect_refused "cold reboot is refused" "$C.13.0" i 1
expect_eq "poll frequency 60" "INTEGER: 60" "$(set_ "$B.2.1.4.1.0" i 60)"
for bad in 61 0 -1; do expect_refused "poll frequency $bad is refused" "$B.2.1.4.1.0" i $bad; done
expect_eq "poll frequency back to 1" "INTEGER: 1" "$(set_ "$B.2.1.4.1.0" i 1)"
# The board answers the write-back with an error: the agent refuses the
# apply phase and keeps the item, and the SET fails. The request is made
# again only while it has not reached the board (a busy agent may answer
# resourceUnavailable first).
ctl board error-for 3 5
write_back() { out=$(set_once "$C.4.0" i 2); grep -q "cmd 3 answered with error 5" "$BOARDLOG"; }
wait_for 60 write_back || fail "the write-back reached the board"
expect_match "... and the SET whose write-back failed fails" "commitFailed" "$out"
ctl board error-for 3 0
expect_eq "an error reply to the write-back keeps the item" "INTEGER: 3" "$(get "$C.4.0")"
expect_match "... and the board" "status word 0x00B8" "$(show)"

# A board that stops after the first status request: 9006, and the agent ends.
# A poll that came while the frequency was 60 armed the next one 60 s away
# (a new frequency counts from the poll after it), so the next status
# request can take that long. The failure is armed at a poll's end: the
# poll's last request (the event log, 15) is answered, then the next status
# request (any other packet meanwhile too), then nothing, however long a
# poll takes.
n=$(board_lines "cmd 2 ")
wait_for 65 more_lines "cmd 2 " "$n" || fail "the agent polls again after its frequency went back to 1"
ctl board after 1 fail following 15 of 2
wait_for 10 have_traps 9006 1 || fail "interface not responding: 9006"
wait_for 10 sh -c "! kill -0 ${PIDS[agent]}" && pass "the agent ended after the failed poll" ||
  fail "the agent still runs"
unset "PIDS[agent]"
ctl board fail off

# --- a tvb board that is not extended, its PCMCIA card of instance 3 ---------------------
ctl board class 3
ctl board generation tvb
ctl board rjbclass 7
ctl board set pcmcia_instance 3
start_sm2
walk_board > "$WORK/walk"
expect_eq "tvb card of instance 3: comm.2 only" "2 " "$(rows_of "$B.2.4.1.1")"
expect_eq "tvb card: its model" 'STRING: "Simulated PCMCIA V.90 modem card"' "$(line "$B.2.4.1.1.20.2")"
expect_eq "not extended: no DNS name" '""' "$(line "$N.1.1.14.2")"
stop_sm2

# --- class 5 ---------------------------------------------------------------------------
ctl board class 5
ctl board generation tvb
ctl board set snmp_flags 1
start_sm2
walk_board > "$WORK/walk"
# Common row 2 with its index only; ROM date, alert status, model, the action
# item from the SNMP flags (1 | 0x02 | 0x10).
expect_walk "class 5" "$B.2.1.4.2.1.1.2|INTEGER: 2" "$B.2.1.4.2.1.2.2|\"\"" "$C.1.0|STRING: \"07/04/2000\"" \
  "$C.7.0|INTEGER: 1" "$C.21.0|INTEGER: 5" "$C.29.0|INTEGER: 19"
expect_match "class 5: the host name reached the board" "server name \"$(hostname)" "$(show)"
# An extended board reports battery status 1 (no battery of its own): its
# condition is degraded while a self-test error stands and ok once it clears.
condition_is() { [ "$(get "$B.1.3.0")" = "INTEGER: $1" ]; }
n9005=$(ntraps 9005)
ctl board set post_errcode 5
wait_for 60 have_traps 9005 $((n9005 + 1)) && pass "class 5: self-test error trap 9005" ||
  fail "class 5: self-test error trap 9005"
wait_for 60 condition_is 3 && pass "class 5: degraded with a self-test error" ||
  fail "class 5: degraded with a self-test error: $(get "$B.1.3.0")"
ctl board set post_errcode 0
wait_for 60 condition_is 2 && pass "class 5: ok once the self-test error clears" ||
  fail "class 5: ok once the self-test error clears: $(get "$B.1.3.0")"
expect_eq "class 5: action 0x80000002 with flag bit 0 set" "INTEGER: -2147483646" \
  "$(set_ "$C.29.0" i -2147483646)"
wait_for 5 grep -q "flags 0x00000001 -> 0x00000001" "$BOARDLOG" && pass "configuration sent back unchanged" ||
  fail "configuration sent back unchanged"
expect_eq "class 5: action 1" "INTEGER: 1" "$(set_ "$C.29.0" i 1)"
wait_for 5 grep -q "board reset by command 0x17" "$BOARDLOG" && pass "class 5 reset by command 0x17" ||
  fail "class 5 reset by command 0x17"
wait_for 5 grep -q "pass-through registered on channel" "$BOARDLOG" && pass "class 5: the relay registered" ||
  fail "class 5: the relay registered"
relay_suite "class 5 relay"
relay=$(pgrep -P "${PIDS[agent]}" | head -1)
stop_sm2
wait_for 5 sh -c "! kill -0 $relay 2>/dev/null" && pass "class 5: the relay ends with the agent" ||
  fail "class 5: the relay ends with the agent"

e2e_finish
