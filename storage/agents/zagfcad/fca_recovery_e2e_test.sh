#!/bin/bash
# The fibre-channel array agent through stopped and killed processes, end to
# end: the simulated server (sim/profiles/fc.profile), snmpd with the X-socket
# master, snmptrapd, the storage peer, the controller event daemon and
# zagfcad, in private IPC and network namespaces (tests/netns-run).
#   - a drive pulled from its bay, then two rebuilds: one failure trap;
#   - the event daemon stopped while a configuration change is pending: the
#     polls wait for it once (one request on its queue, one line), and once it
#     goes on the change reaches the agent, which rebuilds;
#   - the agent killed, a box taken away, the agent started again: the walks
#     show the machine as it is, row for row.
#   fca_recovery_e2e_test.sh <xsocket_master.so> <build dir> <zagobjgen> <zagfcad> <zageventd> <profile>
# Environment: TORVEX_SNMPD_PRELOAD (a sanitizer runtime to preload into snmpd).
set -u
MODULE=$1 BIN=$2 OBJGEN=$3 AGENT=$4 EVENTD=$5 PROFILE=$6
TESTAGENT=/bin/false
. "$(dirname "$0")/../../../tests/e2e/e2e_lib.sh"
. "$(dirname "$0")/fca_e2e_lib.sh"

fca_setup
# A short bound on the agent's wait for the event daemon.
export TORVEX_EVENTQ_WAIT_MS=3000

fca_start_stack "$PROFILE" "scsattach.*"
H1=$(box_of G701BCDE0001) H2=$(box_of G701BCDE0002)
[ -n "$H1" ] && [ -n "$H2" ] || fail "boxes hbox1 and hbox2: [$H1] [$H2]"
rebuilds() { grep -c "Receive event" "$WORK/agent.log"; }
# A poll that ended after this call: the box clock set now is published.
CLOCK=1000
a_poll() {
  CLOCK=$((CLOCK + 1))
  ctl array hbox2 clock $CLOCK || fail "clock set"
  wait_for 120 eval '[ "$(get $S.1.1.18.$H2)" = "INTEGER: '$CLOCK'" ]' || fail "a poll published clock $CLOCK"
}

# --- a pulled drive and two rebuilds: one trap ------------------------------------------
ctl array hbox1 drive 0.1 pull || fail "drive pulled"
wait_for 120 have_traps 16016 1 || fail "trap 16016 arrived"
wait_for 120 grep -q "a physical drive on bus 1, bay 1" "$WORK/mail.out" || fail "its text names bus 1, bay 1"
for n in 1 2; do
  before=$(rebuilds)
  ctl array hbox2 event 1 0 0 "configuration changed" || fail "event pushed"
  wait_for 120 eval '[ "$(rebuilds)" -gt '"$before"' ]' || fail "rebuild $n"
done
# A later trap as a marker: traps of the agent arrive in the order it sends them.
ctl array hbox1 accel battery 3 0 || fail "batteries failed"
wait_for 120 have_traps 16019 1 || fail "the marker trap arrived"
expect_eq "a pulled drive and two rebuilds: one trap 16016" 1 "$(ntraps 16016)"
expect_eq "the drive keeps its row" "INTEGER: 6" "$(get $F.2.5.1.1.6.$H1.1)"

# --- the event daemon stopped, an event pending -------------------------------------------
# (The daemon's owner record, always first on its queue, is not counted.)
queued() { ipcs -q | awk '$1 == "0x000004d2" { print $6 - 1 }'; }
rebuilt=$(rebuilds) values=$(grep -c "value: 1 0 0" "$WORK/agent.log")
kill -STOP "${PIDS[eventd]}"
ctl array fcx0 event 1 0 0 "configuration changed" || fail "event pushed to the command-interface controller"
wait_for 120 grep -q "zageventd did not answer within 3000 ms" "$WORK/agent.log" || fail "the agent's wait ran out"
a_poll
a_poll
expect_eq "several polls, one wait for the stopped daemon" 1 "$(grep -c "zageventd did not answer" "$WORK/agent.log")"
# The request of the wait (unless the daemon had taken it just before it stopped).
n=$(queued)
[ "$n" -le 1 ] && pass "no requests pile up on its queue ($n)" || fail "requests on its queue: $n"
expect_eq "no rebuild while it is stopped" "$rebuilt" "$(rebuilds)"
kill -CONT "${PIDS[eventd]}"
wait_for 120 eval '[ "$(grep -c "value: 1 0 0" "$WORK/agent.log")" -gt '"$values"' ]' || fail "the event reached the agent"
wait_for 120 eval '[ "$(rebuilds)" -gt '"$rebuilt"' ]' || fail "the agent rebuilt"
pass "the pending event was delivered after the daemon went on"
wait_for 120 eval '[ "$(queued)" = 0 ]' || fail "the queue emptied"
# "Receive event" is said before the rebuild removes the agent's rows and writes them
# again: a poll that ended after this one shows them all.
a_poll

# --- killed, a box taken away, started again ------------------------------------------------
# What the machine has: each box's serial with its physical drive rows.
drives_of() { walk $F.2.5.1.1.1.$1 | grep -c "INTEGER"; }
declare -A DRIVES
for serial in G701BCDE0001 G701BCDE0002 K310FFEE0001 K310FFEE0002; do
  DRIVES[$serial]=$(drives_of "$(box_of $serial)")
done
kill -KILL "${PIDS[agent]}"
wait "${PIDS[agent]}" 2>/dev/null
unset "PIDS[agent]"
ctl array vqxfc remove d || fail "the box on /dev/sdd taken away"
connects=$(grep -c "Connect agent: *zagfcad" "$WORK/peer-storage.log")
TORVEX_FCA_START_DELAY=0 "$AGENT" -f -p 1 >>"$WORK/agent2.log" 2>&1 &
PIDS[agent]=$!
wait_for 120 eval '[ "$(grep -c "Connect agent: *zagfcad" "$WORK/peer-storage.log")" -gt '"$connects"' ]' ||
  fail "the agent started again"
expect_eq "chassis rows: the four boxes left" "G701BCDE0001 G701BCDE0002 K310FFEE0001 K310FFEE0002" \
  "$(walk $S.1.1.3 | awk '{ print $NF }' | tr -d '"' | sort | xargs)"
expect_eq "chassis indexes from 1" "1 2 3 4" "$(walk $S.1.1.1 | awk '{ print $NF }' | sort -n | xargs)"
for serial in "${!DRIVES[@]}"; do
  expect_eq "the drives of $serial, no other box's" "${DRIVES[$serial]}" "$(drives_of "$(box_of $serial)")"
done
expect_eq "physical drive rows, all boxes" \
  "$((DRIVES[G701BCDE0001] + DRIVES[G701BCDE0002] + DRIVES[K310FFEE0001] + DRIVES[K310FFEE0002]))" \
  "$(walk $F.2.5.1.1.1 | grep -c INTEGER)"
stop_proc agent
expect_eq "no sanitizer report" "" "$(grep -E 'Sanitizer|runtime error' "$WORK"/agent*.log "$WORK/sim.log" | head -3)"

e2e_finish
