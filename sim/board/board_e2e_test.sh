#!/bin/bash
# Board traps end to end: a trap of the test collector agent goes through the
# storage peer to snmptrapd and, as a board packet, to the simulated
# management board, in each board class; descriptors stay steady over 100
# traps; an error answer and a board that never answers are logged while the
# SNMP trap is still delivered. Run inside private IPC and network namespaces
# (tests/netns-run):
#   board_e2e_test.sh <xsocket_master.so> <build dir> <zagobjgen> <zagtestd> <torvexsim>
set -u
MODULE=$1 BIN=$2 OBJGEN=$3 TESTAGENT=$4 SIM=$5
. "$(dirname "$0")/../../tests/e2e/e2e_lib.sh"

e2e_setup
# A board that never answers costs this much per trap here (50 s by default).
export TORVEX_BOARD_ANSWER_MS=500
REG=$WORK/var/spool/torvex/storage/registry
ln -s test "$REG/scsi"
cat > "$WORK/fixture" <<'FIX'
mib    vqxScsiMibRevMajor   s      ro   on  7
ha.1.0 vqxScsiCntlrIndex    s      ro   on  1
ha.1.0 vqxScsiCntlrModel    str:32 ro   on  Model One
FIX
BOARDLOG=$WORK/var/log/torvexsim/board.log
PEERLOG=$WORK/peer-storage.log

"$SIM" --root "$WORK" --profile default >>"$WORK/sim.log" 2>&1 &
PIDS[sim]=$!
ctl() { "$SIM" ctl --root "$WORK" "$@" >>"$WORK/ctl.log" 2>&1; }
wait_for 10 ctl show board || { fail "torvexsim started"; exit 1; }

start_trapd
start_snmpd
start_peer storage
start_agent
wait_for 10 grep -q "Connect agent: *zagtestd" "$PEERLOG" || fail "agent connected"
PEER=${PIDS[peer-storage]}

# send_traps <first id> <count>: one trigger file with count traps.
send_traps() {
  local i
  for i in $(seq "$1" $(($1 + $2 - 1))); do echo "$i ha.1.0 1 board test $i"; done > "$WORK/trig.tmp"
  mv "$WORK/trig.tmp" "$WORK/opt/torvex/zagtestd.trap"
}
trapd_count() { grep -c "TRAP 6 " "$WORK/trapd.log"; }
board_count() { grep -c "cmd 14 " "$BOARDLOG" 2>/dev/null || echo 0; }
fd_count() { ls "/proc/$PEER/fd" | wc -l; }
# at_least <n> <count function>: for wait_for (evaluated at each try).
at_least() { [ "$($2)" -ge "$1" ]; }
error_lines() { grep -c 'do_snmp_trap: Error Response received from Remote Vistrel Board.' "$PEERLOG"; }

# --- one trap per board class ---------------------------------------------------------
# The storage peer detects the board in the older form: an event-device board
# of class 4 reports rjbclass 3 there.
for cls in 3 4 5; do
  ctl board class "$cls"
  [ "$cls" = 4 ] && ctl board rjbclass 3
  id=2000$cls
  send_traps "$id" 1
  wait_for 10 grep -q "specific=$id " "$BOARDLOG" || fail "class $cls: trap reached the board"
  way=krid; [ "$cls" = 5 ] && way=channel
  line=$(grep "specific=$id " "$BOARDLOG" | head -1)
  expect_match "class $cls: decoded on the board" \
    "^$way: cmd 14 .*trap generic=6 specific=$id varbinds=3 enterprise=1\.3\.6\.1\.4\.1\.232: 1\.3\.6\.1\.2\.1\.1\.5=STRING:\"[^\"]+\" 1\.3\.6\.1\.4\.1\.232\.11\.2\.11\.1=INTEGER:0 1\.3\.6\.1\.4\.1\.232\.5\.2\.2\.1\.1\.3\.1\.0=STRING:\"Model One\"$" \
    "$line"
  wait_for 10 grep -q "TRAP 6 .$id " "$WORK/trapd.log" || fail "class $cls: snmptrapd got the trap"
done
expect_eq "no board failure logged" "0" "$(grep -c 'Remote Vistrel Board' "$PEERLOG")"

# --- 100 traps: the peer's descriptors do not grow ----------------------------------------
# The event device answers an unknown class and a channel is made: the peer
# keeps the channel from trap to trap and closes the event device.
ctl board class 5
ctl board krid on
ctl board rjbclass 9
send_traps 30000 1
wait_for 10 grep -q "TRAP 6 .30000 " "$WORK/trapd.log"
wait_for 10 grep -q "specific=30000 " "$BOARDLOG"
fds0=$(fd_count)
t0=$(trapd_count) b0=$(board_count)
send_traps 30001 100
wait_for 60 at_least $((t0 + 100)) trapd_count || fail "100 traps reached snmptrapd"
wait_for 10 at_least $((b0 + 100)) board_count || fail "100 traps reached the board"
expect_eq "100 traps on the board" "$((b0 + 100))" "$(board_count)"
# The last trap's board exchange may still be closing: give it a moment; a
# descriptor kept per trap would leave a hundred behind.
fds_at_most() { [ "$(fd_count)" -le "$1" ]; }
if wait_for 10 fds_at_most "$fds0"; then pass "peer descriptors unchanged after 100 traps"
else fail "peer descriptors unchanged after 100 traps: $fds0 before, $(fd_count) after"; fi
expect_eq "one channel, kept by the peer" "channels 1" "$("$SIM" ctl --root "$WORK" show board | grep '^channels')"

# --- the board answers with an error -------------------------------------------------------
for cls in 5 3; do
  ctl board class "$cls"
  ctl board error 7
  n0=$(error_lines)
  id=4000$cls
  send_traps "$id" 1
  wait_for 10 grep -q "TRAP 6 .$id " "$WORK/trapd.log" || fail "error answer, class $cls: trap still delivered"
  wait_for 5 at_least $((n0 + 1)) error_lines || fail "error answer, class $cls: the peer logged it"
  pass "error answer, class $cls: logged, and the trap delivered"
  ctl board error 0
done

# --- a board that never answers -------------------------------------------------------------
no_answer_lines() { grep -c 'do_snmp_trap: no answer from Remote Vistrel Board within 500 ms.' "$PEERLOG"; }
# (Counted from here: on a loaded machine an earlier answer may have come late.)
n0=$(no_answer_lines)
ctl board class 5
ctl board silent on
send_traps 50000 1
wait_for 10 grep -q "TRAP 6 .50000 " "$WORK/trapd.log" || fail "silent board: trap still delivered"
expect_eq "silent board: bounded wait logged" "$((n0 + 1))" "$(no_answer_lines)"
ctl board silent off

# --- no board at all: said once --------------------------------------------------------------
ctl board class 0
send_traps 60000 2
wait_for 10 grep -q "TRAP 6 .60001 " "$WORK/trapd.log" || fail "no board: traps delivered"
expect_eq "no board: said once" "1" \
  "$(grep -c 'do_snmp_trap: Open /dev/vqxhealth/krid failed, traps will not be send over Remote Vistrel Board.' "$PEERLOG")"

e2e_finish
