#!/bin/bash
# The rack agent end to end: torvexsim with the shipped rack,
# the IPMB dispatch server, snmpd with the X-socket master, snmptrapd, the
# server peer and zagrackd, in private IPC and network namespaces.
#   rack_e2e_test.sh <xsocket_master.so> <build dir> <zagobjgen> <zagrackd>
set -u
MODULE=$1 BIN=$2 OBJGEN=$3 AGENT=$4
TESTAGENT=/bin/false
. "$(dirname "$0")/../../../tests/e2e/e2e_lib.sh"

e2e_setup
REG=$WORK/var/spool/torvex/server/registry/rack
SIM=$BIN/sim/torvexsim
R=.1.3.6.1.4.1.232.22
export TORVEX_RACK_START_PAUSE_MS=200 TORVEX_RACK_FETCH_RETRY_MS=50 TORVEX_RACK_REMOVAL_STEP_MS=1
export TORVEX_RACK_NAME_WAIT_MS=100 TORVEX_RACK_SUPPLY_WAIT_MS=1000 TORVEX_IPMB_TIMEOUT_MS=2000
# The poll after alerts comes a second later instead of up to 47 s (the unit
# tests show the shipped pause).
export TORVEX_RACK_ALERT_PAUSE_MS=1000
"$OBJGEN" -w vqxRackOsCommonPollFreq:INTEGER || { fail "zagobjgen"; exit 1; }

"$SIM" --root "$WORK" --profile default >>"$WORK/sim.log" 2>&1 &
PIDS[sim]=$!
wait_for 20 "$SIM" ctl --root "$WORK" show rack || { fail "simulator did not start"; exit 1; }
ctl() { "$SIM" ctl --root "$WORK" "$@" >>"$WORK/sim.log" 2>&1; }
"$BIN/vqxchif/ipmb/ipmbdispatchd" >>"$WORK/dispatch.log" 2>&1 &
PIDS[dispatch]=$!
wait_for 20 grep -q serving "$WORK/dispatch.log" || { fail "dispatch server did not start"; exit 1; }
start_trapd
start_snmpd
start_peer server

# A 3 s poll keeps the alert and recovery rows short.
"$AGENT" -f -p 3 >>"$WORK/agent.log" 2>&1 &
PIDS[agent]=$!
wait_for 60 test -e "$REG/rack-power.1.5.6" || fail "the rack's rows were not written"

files=$(cd "$REG" && ls | tr '\n' ' ')
for f in rev stat asset.1 table.1.1 table.1.3 table.1.5 enc-server.1.1 enc-power.1.3 enc-power.1.5 \
         rack-server.1.1.3; do
  case " $files " in *" $f "*) pass "row $f" ;; *) fail "row $f missing: $files" ;; esac
done
expect_eq "20 fuses" 20 "$(ls "$REG" | grep -c '^fuse\.1\.1\.')"
expect_eq "two network connectors" 2 "$(ls "$REG" | grep -c '^rack-network\.1\.1\.')"
expect_eq "twelve supplies" 12 "$(ls "$REG" | grep -c '^rack-power\.1\.')"
expect_eq "rack condition failed (fuse 11 open)" "INTEGER: 4" "$(get $R.1.3.0)"
walk $R > "$WORK/walk.txt"
expect_match "walk of the rack subtree: the rack's name" "Torvex Rack 01" "$(cat "$WORK/walk.txt")"
expect_match "walk: the server enclosure's serial" "SRV-ENC-0001" "$(cat "$WORK/walk.txt")"
expect_match "walk: a power enclosure's serial" "PWR-ENC-0003" "$(cat "$WORK/walk.txt")"
expect_eq "walk: fuse 11 failed" "INTEGER: 4" "$(get $R.2.3.1.4.1.7.1.1.11)"
expect_eq "walk: fuse 3 ok" "INTEGER: 2" "$(get $R.2.3.1.4.1.7.1.1.3)"

# --- alerts from the local controller become traps on the next poll
: > "$WORK/traps.log"
# The controller's health record shows fuse 3 open as well, so a later full
# read of the rack (the removal below starts one) keeps it failed.
ctl rack set 0x0110 health "28 0xF0 0xF1 0x04 0x04 0x03 0x03 0x01"
ctl rack alert 0x22 3 7 0 15 0 0x01 0x10 3 14   # fuse of kind 14, bay 3: fuse.1.1.3
ctl rack alert 0x0b 1 8 0 15 0 0x01 0x20 2 4    # supply 2 of the first power enclosure failed
ctl rack alert 0x22 1 12 0 15 0 0x01 0x10 1 0   # the blade refused power
ctl rack alert 0x22 9 13 0 0 0 0x01 0x99 0 0    # an enclosure removed at an unknown address
ctl rack set 0x0110 memory "3: Server Enclosure X"
ctl rack alert 0x22 11 14 0 0 0 0x01 0x10 2 0   # the enclosure's name changed
wait_for 60 have_traps 22027 1 || fail "no fuse trap"
wait_for 10 have_traps 22013 1 || fail "no supply trap"
carries 22027 "fuse trap" "$R.2.3.1.4.1.5.1.1.3 = STRING: \"Server Blade Slot 3 - Fuse A\"" \
  "$R.2.3.1.4.1.4.1.1.3 = STRING: \"Server Enclosure 1\"" "$R.2.2.1.1.2.1.1.3 = STRING: \"Torvex Rack 01\""
carries 22013 "supply trap" "$R.2.5.1.1.1.11.1.3.2 = INTEGER: 2" "$R.2.5.1.1.1.18.1.3.2 = STRING: \"PWR-ENC-0002\""
wait_for 10 have_traps 22002 1 || fail "no name-change trap"
have_traps 22022 1 && pass "blade trap 22022" || fail "no blade trap"
expect_match "removal trap at an unknown address" "TRAP 6 .?22003 " "$(traps 22003)"
expect_match "name-change trap carries the new name" "Server Enclosure X" "$(traps 22002)"
wait_for 60 bash -c "snmpget -v2c -c public -t 5 -r 0 -Ov 127.0.0.1:$PORT $R.2.3.1.4.1.7.1.1.3 | grep -q 'INTEGER: 4'"
expect_eq "the fuse reads failed" "INTEGER: 4" "$(get $R.2.3.1.4.1.7.1.1.3)"

# --- an inserted supply: 22017 once its record leaves 0x80 (the agent reads it
# every second here, 30 times at most); the fuse alert queued before it marks
# when the supply's wait has begun
: > "$WORK/traps.log"
record="0x01 0x20 0x03 0x00 0x00 0x10 0x00 0x00 0x01 0x00 0xE6 0x00 25 40 50 35 45 60"
fuses=$(ntraps 22027)   # snmptrapd's own log keeps the earlier ones
ctl rack set 0x0130 supply "4: $record 0x80 1 5"
ctl rack alert 0x22 3 20 0 15 0 0x01 0x10 4 14  # fuse of kind 14, bay 4
ctl rack alert 0x0b 5 21 0 0 0 0x01 0x30 4 0    # supply 4 of the second power enclosure inserted
wait_for 60 have_traps 22027 $((fuses + 1)) || fail "no fuse trap before the inserted supply"
have_traps 22017 1 && fail "22017 while the supply's record is still 0x80" || pass "no 22017 while the record is 0x80"
ctl rack set 0x0130 supply "4: $record 0x03 1 5"
wait_for 20 have_traps 22017 1 && pass "22017 once the record leaves 0x80" || fail "no 22017 after the record left 0x80"
carries 22017 "inserted-supply trap" "$R.2.5.1.1.1.18.1.5.4 = STRING: \"PWR-ENC-0003\""

# --- an enclosure inserted at a known address: 22004 on its row (the next
# poll is then put off by at least 31 s, which the unit tests show)
: > "$WORK/traps.log"
ctl rack alert 0x22 10 22 0 0 0 0x01 0x30 0 0
wait_for 60 have_traps 22004 1 && pass "inserted-enclosure trap 22004" || fail "no 22004"
expect_match "22004 carries the enclosure's serial" "PWR-ENC-0003" "$(traps 22004)"

# --- a killed dispatch server: once a new one serves, the agent reads the rack
# again
kill -9 "${PIDS[dispatch]}"; wait "${PIDS[dispatch]}" 2>/dev/null
ctl rack set 0x0110 memory "2: Torvex Rack 02"
"$BIN/vqxchif/ipmb/ipmbdispatchd" >>"$WORK/dispatch2.log" 2>&1 &
PIDS[dispatch]=$!
wait_for 20 grep -q serving "$WORK/dispatch2.log" || fail "second dispatch server did not start"
rack_name() { [ "$(get $R.2.2.1.1.2.1)" = 'STRING: "Torvex Rack 02"' ]; }
wait_for 60 rack_name && pass "the rack is read again after the server's restart" ||
  fail "the rack was not read again: $(get $R.2.2.1.1.2.1)"
# An alert after the restart still becomes a trap (counted from here on:
# snmptrapd's own log keeps the earlier ones).
fuses=$(ntraps 22027)
ctl rack alert 0x22 3 30 0 15 0 0x01 0x10 3 14  # fuse of kind 14, bay 3
wait_for 60 have_traps 22027 $((fuses + 1)) && pass "an alert after the restart becomes a trap" ||
  fail "no trap for an alert after the restart: $("$SIM" ctl --root "$WORK" show rack | grep -E 'queued|message|alerts')"

# --- the poll frequency: 60 holds, 0 is refused
expect_eq "SET poll frequency 60" "INTEGER: 60" "$(set_ $R.2.1.4.1.0 i 60)"
expect_eq "poll frequency reads 60" "INTEGER: 60" "$(get $R.2.1.4.1.0)"
out=$(set_ $R.2.1.4.1.0 i 0)
if echo "$out" | grep -Eq "Error|failed|Reason|wrong"; then pass "SET 0 refused"; else fail "SET 0 accepted: $out"; fi
expect_eq "poll frequency still 60" "INTEGER: 60" "$(get $R.2.1.4.1.0)"

# --- without the dispatch server start-up gives up (seven attempts) and
# leaves no rows
stop_proc agent
stop_proc dispatch
timeout 60 "$AGENT" -f -p 30 >>"$WORK/agent2.log" 2>&1
expect_eq "start-up without the dispatch server ends by itself (a failed start: status 1)" 1 "$?"
[ -e "$REG/stat" ] && fail "rows written without the dispatch server" || pass "no rows without the dispatch server"

e2e_finish
