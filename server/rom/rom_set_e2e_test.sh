#!/bin/bash
# SETs that write the ROM, end to end, when the health driver is not there:
# the simulated server (shipped profile), snmpd with the X-socket master,
# snmptrapd and the server peer, in private IPC and network namespaces. A
# station is told success only for what was applied: a ROM SET that cannot
# reach the ROM fails while the station waits (commitFailed) and leaves the
# value and the ROM variable as they were; once the driver is there the same
# SET is applied and reads back. The ROM's open retries (2 s apart here, past
# the peer's wait) are paid once per absence, not at every poll.
# Two scenarios:
#   nodriver  the standard-equipment agent on a machine whose driver is not
#             loaded (as on the fibre-channel profile), then loaded later;
#   killed    the standard-equipment and health agents, the driver killed
#             under them (kill -9), then started again: the health agent's
#             SETs that ask the driver's nodes fail too (commitFailed, not a
#             refused value), and the agent, whose nodes those SETs closed,
#             serves on through its polls once the driver is back.
#   rom_set_e2e_test.sh <xsocket_master.so> <build dir> <zagobjgen> <profile>
set -u
MODULE=$1 BIN=$2 OBJGEN=$3 PROFILE=$4
TESTAGENT=/bin/false
. "$(dirname "$0")/../../tests/e2e/e2e_lib.sh"
scenarios nodriver killed

e2e_setup
REG=$WORK/var/spool/torvex/server/registry
E=.1.3.6.1.4.1.232
FORM=$E.2.2.2.2.0   # vqxSiFormFactor: JXHWQM bit 0 (7 sets it, 2 to 6 clear it)
RESET=$E.6.2.5.7.0  # vqxHeAsrReset: 4 writes JXHRST "4" while it reads 3
export TORVEX_ROM_RETRY_MS=2000
export TORVEX_TIME_SCALE=100 TORVEX_HEALTH_ASR_SCALE=1

start_sim "$PROFILE"
nvram() { ctl_out health ev "$1" | cut -d' ' -f2-; }
ctl_out() { "$BIN/sim/torvexsim" ctl --root "$WORK" "$@"; }
rom_answers() { "$BIN/tests/healthctl/healthctl" ev JXHUV 2>/dev/null | grep -q "^JXHUV 01"; }
start_driver() {
  rm -f "$WORK"/dev/vqxhealth/*  # a killed driver's nodes
  "$BIN/driver/vqxasm" >>"$WORK/vqxasm.log" 2>&1 &
  PIDS[driver]=$!
  wait_for 30 test -S "$WORK/dev/vqxhealth/kcsm" || fail "the driver's nodes $1"
  mkdir -p "$WORK/var/run"
  rm -f "$WORK/var/run/vqxkthreadd.running"
  "$BIN/platform/kthread/vqxkthreadd" -o 0x10000 >>"$WORK/vqxkthreadd.log" 2>&1 &
  PIDS[lender]=$!
  wait_for 30 test -e "$WORK/var/run/vqxkthreadd.running" || fail "the thread lender started $1"
  wait_for 30 rom_answers || fail "the driver's ROM node answers $1"
}
start_trapd
start_snmpd
start_peer server

# set_answered <oid> <type> <value>: one SET as a station makes it, made again
# only while the agent, busy in a poll, did not take it (resourceUnavailable,
# or undoFailed for the undo that followed): the answer the agent gave.
set_answered() {
  local out try
  for try in $(seq 60); do
    out=$(set_once "$@")
    case $out in *resourceUnavailable* | *undoFailed*) pause 1 ;; *) break ;; esac
  done
  printf '%s\n' "$out"
}
# refused <what> <oid> <type> <value> <reads> <variable> <bytes>: the SET fails
# (commitFailed), the object still reads <reads> and the ROM variable keeps
# its bytes.
refused() {
  local out
  out=$(set_answered "$2" "$3" "$4")
  expect_match "$1: the SET fails" "commitFailed" "$out"
  expect_eq "... the object keeps its value" "$5" "$(get "$2")"
  expect_eq "... and $6 its bytes" "$7" "$(nvram "$6")"
}

if in_scenario nodriver; then
  # No driver: the agent's first ROM call waits out the retries (a driver
  # loading after the agent is found), then the agent starts.
  "$BIN/server/agents/zagstdeqd/zagstdeqd" -f -p 5 >>"$WORK/agent.log" 2>&1 &
  PIDS[agent]=$!
  wait_for 120 test -e "$REG/stdeq/rack.1" || fail "the agent's objects without the driver"
  probe() { get "$FORM" | grep -q INTEGER; }
  wait_for 30 probe || fail "the form factor answers"
  before=$(get "$FORM")
  wqm=$(nvram JXHWQM)
  expect_eq "the ROM's JXHWQM as shipped" "40 02" "$wqm"
  refused "form factor 7 without the driver" "$FORM" i 7 "$before" JXHWQM "$wqm"
  # The absence is learnt once: the polls no longer wait out the retries, so
  # the agent takes SETs as they come (a SET made while it polls is refused
  # as resourceUnavailable).
  busy=0
  for n in 1 2 3 4 5; do
    out=$(set_once "$FORM" i 7)
    case $out in
      *resourceUnavailable*) busy=$((busy + 1)) ;;
      *commitFailed*) ;;
      *) fail "SET $n without the driver: $out" ;;
    esac
    pause 1
  done
  [ "$busy" -le 2 ] && pass "the agent is free for SETs between its polls ($busy of 5 found it busy)" ||
    fail "the agent is busy in its polls: $busy of 5 SETs found it so"
  expect_eq "... and none applied" "$wqm" "$(nvram JXHWQM)"
  # The driver loads later: the next ROM call finds it.
  start_driver "(loaded after the agent)"
  expect_eq "form factor 7 once the driver is there" "INTEGER: 7" "$(set_answered "$FORM" i 7)"
  expect_eq "... reads back" "INTEGER: 7" "$(get "$FORM")"
  expect_eq "... JXHWQM bit 0 set" "41 02" "$(nvram JXHWQM)"
fi

if in_scenario killed; then
  start_driver ""
  "$BIN/server/agents/zagstdeqd/zagstdeqd" -f -p 5 >>"$WORK/agent.log" 2>&1 &
  PIDS[agent]=$!
  # An entry of the event log, past its threshold, for the health agent.
  entry=$("$BIN/tests/healthctl/healthctl" evt add 3 1 9 02 01 00 | awk '/^entry/{print $2}')
  # The health agent polls at its start and then not again while the driver
  # is away: a poll that finds no driver (after the start's six tries) ends it.
  "$BIN/server/agents/zaghealthd/zaghealthd" -f -p 600 >>"$WORK/health.log" 2>&1 &
  PIDS[health]=$!
  H=$E.6.2
  UID_=$H.12.3.0 ACTION=$H.6.2.0 SEVERITY=$H.11.3.1.2.$entry
  both() { get "$FORM" | grep -q INTEGER && get "$RESET" | grep -q "INTEGER: 3" && get "$SEVERITY" | grep -q "INTEGER: 9"; }
  wait_for 60 both || fail "both agents answer: form factor $(get "$FORM"), reset $(get "$RESET"), entry $entry $(get "$SEVERITY")"
  light() { ctl_out health cru | grep -o 'light [0-9]'; }
  health_before="$(get "$UID_") $(get "$ACTION") $(get "$SEVERITY") $(light) $(nvram JXHCSM)"
  expect_eq "form factor 7 with the driver" "INTEGER: 7" "$(set_answered "$FORM" i 7)"
  expect_eq "... JXHWQM bit 0 set" "41 02" "$(nvram JXHWQM)"
  kill -9 "${PIDS[driver]}"
  wait "${PIDS[driver]}" 2>/dev/null
  unset "PIDS[driver]"
  refused "form factor 6 with the driver killed" "$FORM" i 6 "INTEGER: 7" JXHWQM "41 02"
  refused "the recovery timer's reset with the driver killed" "$RESET" i 4 "INTEGER: 3" JXHRST 31
  # The health agent's SETs that ask the driver's nodes (the light's state,
  # the event log) or the ROM (the degraded action): each a legal value, each
  # failing while the station waits.
  for s in "the light on:$UID_:3" "the degraded action:$ACTION:3" "entry $entry repaired:$SEVERITY:6"; do
    IFS=: read -r what oid v <<<"$s"
    expect_match "$what with the driver killed: the SET fails" "commitFailed" "$(set_answered "$oid" i "$v")"
  done
  expect_eq "... and each value, the light and JXHCSM as they were" "$health_before" \
    "$(get "$UID_") $(get "$ACTION") $(get "$SEVERITY") $(light) $(nvram JXHCSM)"
  # The driver started again: the same SETs are applied.
  start_driver "(started again)"
  expect_eq "form factor 6 after the restart" "INTEGER: 6" "$(set_answered "$FORM" i 6)"
  expect_eq "... reads back" "INTEGER: 6" "$(get "$FORM")"
  expect_eq "... JXHWQM bit 0 cleared" "40 02" "$(nvram JXHWQM)"
  expect_eq "reset 4 after the restart" "INTEGER: 4" "$(set_answered "$RESET" i 4)"
  expect_eq "... reads back" "INTEGER: 4" "$(get "$RESET")"
  expect_eq "... JXHRST written" "34" "$(nvram JXHRST)"
  # The health agent polls every second from now on: it serves on through
  # its polls (its object files rewritten twice) and the light's SET is
  # applied.
  expect_eq "the health agent's poll frequency 1 s" "INTEGER: 1" "$(set_answered "$H.1.4.1.0" i 1)"
  polled() { stat -c %y "$WORK/var/spool/torvex/server/registry/health/mgmt_info" 2>/dev/null; }
  for n in 1 2; do
    m=$(polled)
    wait_for 30 eval '[ "$(polled)" != "$m" ]' || fail "the health agent's poll $n after the driver's restart"
  done
  kill -0 "${PIDS[health]}" 2>/dev/null && pass "... it serves on through two polls" ||
    fail "the health agent ended: $(tail -3 "$WORK/health.log")"
  expect_eq "the light on after the restart" "INTEGER: 3" "$(set_answered "$UID_" i 3)"
  expect_eq "... the simulated machine's light on" "light 1" "$(light)"
  expect_eq "entry $entry repaired after the restart" "INTEGER: 6" "$(set_answered "$SEVERITY" i 6)"
fi

e2e_finish
