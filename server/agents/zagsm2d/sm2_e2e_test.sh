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
PROFILE
"$SIM" --root "$WORK" --profile "$WORK/board.profile" >>"$WORK/sim.log" 2>&1 &
PIDS[sim]=$!
wait_for 10 "$SIM" ctl --root "$WORK" show board || { fail "simulator did not start"; exit 1; }
ctl() { "$SIM" ctl --root "$WORK" "$@" >>"$WORK/sim.log" 2>&1; }
show() { "$SIM" ctl --root "$WORK" show board 2>&1; }
traps() { cat "$WORK/traps.log" "$WORK/trapd.log" 2>/dev/null | grep -E "^TRAP 6 \.?$1 " ; }
ntraps() { traps "$1" | wc -l; }
have_traps() { test "$(ntraps "$1")" -ge "$2"; }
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
line() { grep -F "$1|" "$WORK/walk" | head -1 | cut -d'|' -f2-; }
# expect_walk <label> "OID|value"...: lines of the last walk.
expect_walk() {
  local label=$1 pair
  shift
  for pair in "$@"; do expect_eq "$label: ${pair%%|*}" "${pair#*|}" "$(line "${pair%%|*}")"; done
}

# --- class 4 tvb -----------------------------------------------------------------------
start_sm2
walk_board > "$WORK/walk"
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
stop_sm2

# --- class 3 pzk -----------------------------------------------------------------------
ctl board class 3
ctl board generation pzk
start_sm2
walk_board > "$WORK/walk"
# ROM date, video, battery enabled and charge, last data update (from the
# hardware word), model, self-test mask, condition.
expect_walk "class 3" "$C.1.0|STRING: \"07/04/2000\"" "$C.3.0|INTEGER: 2" "$C.4.0|INTEGER: 2" \
  "$C.6.0|INTEGER: 100" "$C.11.0|Hex-STRING: 00 00 00 00 00 00 07 " "$C.21.0|INTEGER: 2" \
  "$C.22.0|INTEGER: 511" "$B.1.3.0|INTEGER: 2"
expect_match "class 3: interface word" "interface word 0x00000015" "$(show)"
expect_match "class 3: clock with year offset from 1990" "year offset $((year - 1990)) \\($year-" "$(show)"

# Traps on transitions over later polls.
ctl board set cable_status 0x8000
wait_for 10 have_traps 9004 1 || fail "battery failed: 9004"
sleep 2.5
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
sleep 1.2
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
# apply phase (which the peer does not report) and keeps the item.
ctl board error-for 3 5
set_ "$C.4.0" i 2 >/dev/null
wait_for 5 grep -q "cmd 3 answered with error 5" "$BOARDLOG" || fail "the write-back reached the board"
ctl board error-for 3 0
expect_eq "an error reply to the write-back keeps the item" "INTEGER: 3" "$(get "$C.4.0")"
expect_match "... and the board" "status word 0x00B8" "$(show)"

# A board that stops after the first status request: 9006, and the agent ends.
n=$(board_lines "cmd 2 ")
wait_for 5 more_lines "cmd 2 " "$n"
sleep 0.3
ctl board after 1 fail
wait_for 10 have_traps 9006 1 || fail "interface not responding: 9006"
wait_for 10 sh -c "! kill -0 ${PIDS[agent]}" && pass "the agent ended after the failed poll" ||
  fail "the agent still runs"
unset "PIDS[agent]"
ctl board fail off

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
expect_eq "class 5: action 0x80000002 with flag bit 0 set" "INTEGER: -2147483646" \
  "$(set_ "$C.29.0" i -2147483646)"
wait_for 5 grep -q "flags 0x00000001 -> 0x00000001" "$BOARDLOG" && pass "configuration sent back unchanged" ||
  fail "configuration sent back unchanged"
expect_eq "class 5: action 1" "INTEGER: 1" "$(set_ "$C.29.0" i 1)"
wait_for 5 grep -q "board reset by command 0x17" "$BOARDLOG" && pass "class 5 reset by command 0x17" ||
  fail "class 5 reset by command 0x17"
stop_sm2

e2e_finish
