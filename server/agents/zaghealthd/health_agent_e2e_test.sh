#!/bin/bash
# The health agent end to end: torvexsim with the shipped profile, the health
# driver vqxasm with its thread lender, snmpd with the X-socket master,
# snmptrapd, the server peer and zaghealthd, in private IPC and network
# namespaces. A station walks branch 6 and sets the poll frequency and the
# recovery-timer settings; the agent goes without its event-log node and
# fails without its ROM node; then the same machine without the ROM's event
# log (legacy.profile) publishes its POST messages and a station clears them.
#   health_agent_e2e_test.sh <xsocket_master.so> <build dir> <zagobjgen> <zaghealthd>
set -u
MODULE=$1 BIN=$2 OBJGEN=$3 AGENT=$4
TESTAGENT=/bin/false
. "$(dirname "$0")/../../../tests/e2e/e2e_lib.sh"

e2e_setup
REG=$WORK/var/spool/torvex/server/registry/health
SIM=$BIN/sim/torvexsim
H=.1.3.6.1.4.1.232.6
export TORVEX_TIME_SCALE=100 TORVEX_ROM_RETRY_MS=20

# machine <profile>: the simulator, the driver and its thread lender.
machine() {
  "$SIM" --root "$WORK" --profile "$1" >>"$WORK/sim.log" 2>&1 &
  PIDS[sim]=$!
  wait_for 20 "$SIM" ctl --root "$WORK" show system || { fail "simulator did not start ($1)"; exit 1; }
  "$BIN/driver/vqxasm" >>"$WORK/vqxasm.log" 2>&1 &
  PIDS[driver]=$!
  wait_for 20 test -S "$WORK/dev/vqxhealth/krom" || { fail "the driver's nodes ($1)"; exit 1; }
  mkdir -p "$WORK/var/run"
  rm -f "$WORK/var/run/vqxkthreadd.pid"
  "$BIN/platform/kthread/vqxkthreadd" >>"$WORK/vqxkthreadd.log" 2>&1 &
  PIDS[lender]=$!
  wait_for 30 test -e "$WORK/var/run/vqxkthreadd.pid" || { fail "the thread lender ($1)"; exit 1; }
}
stop_machine() { stop_proc lender; stop_proc driver; stop_proc sim; }
ev() { "$SIM" ctl --root "$WORK" health ev "$1" | tr -d '\n'; }
start_health() {
  : > "$WORK/agent.log"
  "$AGENT" -f -p 5 >>"$WORK/agent.log" 2>&1 &
  PIDS[agent]=$!
}

machine default
start_trapd
start_snmpd
start_peer server

# --- the shipped machine ------------------------------------------------------
start_health
wait_for 60 test -e "$REG/irc" || fail "the agent's objects were not written"
wait_for 30 bash -c "snmpget -v2c -c public -t 3 -r 0 -Ov 127.0.0.1:$PORT $H.2.5.1.0 | grep -q INTEGER"
walk $H > "$WORK/walk.txt"
row() { grep -F "$H.$1 = " "$WORK/walk.txt" | head -1 | sed 's/^[^=]*= //'; }
expect_eq "revision major" "INTEGER: 1" "$(row 1.1.0)"
expect_eq "revision minor" "INTEGER: 15" "$(row 1.2.0)"
expect_eq "condition: the timer's reboot count below its limit" "INTEGER: 3" "$(row 1.3.0)"
expect_eq "poll frequency" "INTEGER: 5" "$(row 2.1.4.1.0)"
expect_eq "module name" 'STRING: "Torvex Health Agent for RedHat Linux"' "$(row 2.1.4.2.1.2.0)"
expect_eq "module purpose" 'STRING: "To collect server Health data."' "$(row 2.1.4.2.1.5.0)"
expect_eq "timer enabled" "INTEGER: 4" "$(row 2.5.1.0)"
expect_eq "timer major version (JXHCPR)" "INTEGER: 1" "$(row 2.5.2.0)"
# The time-out is byte 3 of the driver's kasr status record, whatever the
# driver's recovery timer holds.
timeout_hex=$("$BIN/tests/healthctl/healthctl" asr | awk '/^asr /{print $5}')
expect_eq "timer time-out (the driver's record)" "INTEGER: $((16#${timeout_hex:-ff}))" "$(row 2.5.4.0)"
expect_eq "reset (JXHRST 1)" "INTEGER: 3" "$(row 2.5.7.0)"
expect_eq "reboot limit" "INTEGER: 3" "$(row 2.5.9.0)"
expect_eq "reboot count" "INTEGER: 1" "$(row 2.5.10.0)"
expect_eq "pager number" 'STRING: "5551234"' "$(row 2.5.12.0)"
expect_eq "serial port (JXHCOM 0, plus 1)" "INTEGER: 1" "$(row 2.5.13.0)"
expect_eq "baud rate" "INTEGER: 9600" "$(row 2.5.14.0)"
expect_eq "timer condition" "INTEGER: 3" "$(row 2.5.17.0)"
expect_eq "dial-in off" "INTEGER: 2" "$(row 2.5.18.0)"
expect_eq "POST messages unknown with the event log" "INTEGER: 1" "$(row 2.7.1.0)"
expect_eq "IRC status" "INTEGER: 1" "$(row 2.10.1.0)"
wait_for 20 have_traps 6025 1 || fail "no trap 6025"
expect_eq "trap 6025 once" 1 "$(ntraps 6025)"

# --- SETs ----------------------------------------------------------------------
expect_eq "poll frequency 60" "INTEGER: 60" "$(set_ $H.2.1.4.1.0 i 60)"
for v in 0 -1; do
  out=$(snmpset -v2c -c private -t 8 -r 0 -On -Oe -Ov -- 127.0.0.1:$PORT $H.2.1.4.1.0 i "$v" 2>&1)
  echo "$out" | grep -Eq "Error|failed|Reason|wrong" && pass "poll frequency $v refused" || fail "poll frequency $v: $out"
done
expect_eq "poll frequency back to 5" "INTEGER: 5" "$(set_ $H.2.1.4.1.0 i 5)"
expect_eq "reset to 4" "INTEGER: 4" "$(set_ $H.2.5.7.0 i 4)"
expect_eq "JXHRST written" "JXHRST 34" "$(ev JXHRST)"
wait_for 30 bash -c "snmpget -v2c -c public -t 3 -r 0 -Ov 127.0.0.1:$PORT $H.1.3.0 | grep -q 'INTEGER: 2'" &&
  pass "the health condition returns to 2 at the next poll" || fail "condition: $(get $H.1.3.0)"
expect_eq "pager message 12#4" 'STRING: "12#4"' "$(set_ $H.2.5.15.0 s '12#4')"
out=$(set_ $H.2.5.15.0 s 12a)
echo "$out" | grep -Eq "Error|failed|Reason|wrong" && pass "pager message 12a refused" || fail "12a: $out"
expect_eq "timer disabled" "INTEGER: 3" "$(set_ $H.2.5.1.0 i 3)"
expect_eq "JXHSTS 0" "JXHSTS 30" "$(ev JXHSTS)"
for v in JXHPGN JXHDIS JXHDOS; do expect_eq "$v 0" "$v 30" "$(ev $v)"; done
wait_for 30 bash -c "snmpget -v2c -c public -t 3 -r 0 -Ov 127.0.0.1:$PORT $H.2.5.1.0 | grep -q 'INTEGER: 3'" &&
  pass "the timer reads disabled" || fail "timer status: $(get $H.2.5.1.0)"

# --- SIGTERM: a last poll, no directory left --------------------------------------
stop_proc agent
test -e "$REG" && fail "the health directory is left" || pass "no health directory after SIGTERM"

# --- nodes taken away -------------------------------------------------------------
mv "$WORK/dev/vqxhealth/kevt" "$WORK/kevt.away"
start_health
wait_for 60 test -e "$REG/asr" && pass "the agent runs without kevt" || fail "no objects without kevt"
expect_match "its warning" "WARNING: Cannot open /dev/vqxhealth/kevt." "$(cat "$WORK/agent.log")"
stop_proc agent
mv "$WORK/dev/vqxhealth/krom" "$WORK/krom.away"
: > "$WORK/agent.log"
# A failed start ends the process (the skeleton exits after its clean-up).
timeout 60 "$AGENT" -f -p 5 >>"$WORK/agent.log" 2>&1
test $? -ne 124 && pass "no start without krom" || fail "still running without krom"
expect_eq "six attempts, one message" 1 "$(grep -c 'ERROR: Failed to open /dev/vqxhealth/krom.' "$WORK/agent.log")"
test -e "$REG" && fail "objects left without krom" || pass "no objects without krom"
mv "$WORK/krom.away" "$WORK/dev/vqxhealth/krom"
out=$(timeout 20 "$AGENT" 2>&1)
test $? -ne 124 && pass "no start without arguments" || fail "still running without arguments"
expect_match "insufficient parameters" "Insufficient parameters  \(PEER3001\)" "$out"
expect_match "the usage" "USAGE " "$out"
expect_match "arguments are less" " Arguments are less " "$out"

# --- the older machine without an event log: POST messages ----------------------
# (the driver needs the ROM's log service to load: its kevt node is taken away)
stop_machine
: > "$WORK/traps.log"
machine legacy
wait_for 20 test -S "$WORK/dev/vqxhealth/kevt" && mv "$WORK/dev/vqxhealth/kevt" "$WORK/kevt.away"
start_health
wait_for 60 test -e "$REG/postmsg.4" || fail "no POST message rows"
wait_for 30 bash -c "snmpget -v2c -c public -t 3 -r 0 -Ov 127.0.0.1:$PORT $H.2.7.1.0 | grep -q 'INTEGER: 3'" ||
  fail "POST condition: $(get $H.2.7.1.0)"
expect_eq "row 2" 'STRING: "201-Memory Error"' "$(get $H.2.7.2.1.3.2)"
expect_eq "row 4" 'STRING: "A Correctable Memory Error occurred prior to this power-up"' "$(get $H.2.7.2.1.3.4)"
wait_for 20 have_traps 6027 1 || fail "no trap 6027"
expect_eq "one trap 6027" 1 "$(ntraps 6027)"
out=$(set_ $H.2.7.3.0 x 00)
echo "$out" | grep -Eq "Error|failed|Reason|wrong" && fail "clear refused: $out" || pass "POST messages cleared"
expect_eq "JXHPMS zeroed" "JXHPMS 00 00 00 00 00 00 00 00 00" "$(ev JXHPMS)"
expect_eq "POST condition 2" "INTEGER: 2" "$(get $H.2.7.1.0)"
test -e "$REG/postmsg.2" && fail "row 2 left" || pass "rows removed"
stop_proc agent

e2e_finish
