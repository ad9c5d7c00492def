#!/bin/bash
# The fibre-channel array agent through stopped and killed processes, end to
# end: the simulated server (sim/profiles/fc.profile), snmpd with the X-socket
# master, snmptrapd, the storage peer, the controller event daemon and
# zagfcad, in private IPC and network namespaces (tests/netns-run).
#   - a drive pulled from its bay, then two rebuilds: one failure trap;
#   - the event daemon stopped while a configuration change is pending: the
#     polls wait for it once (one request on its queue, one line), and once it
#     goes on the change reaches the agent, which rebuilds;
#   - box controllers not ready for a while, each with a drive pulled: no trap
#     tells of a change, the rows stay and the boxes keep their indexes;
#   - the agent killed, a box taken away, the agent started again: the walks
#     show the machine as it is, row for row, and the drive still pulled is
#     listed and trapped for its own bay.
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
polls() { for _ in $(seq "$1"); do a_poll; done; }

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

# --- box controllers not ready for a while ---------------------------------------------------
# kbox1 sits behind the command-interface controller, whose event daemon goes on
# answering: its polls go on without it. hbox1 is on the host-adapter driver: its
# event read fails too, and each poll rebuilds. A drive pulled from each first
# (kbox1's on a new-style bus: bay 2 is position 1's).
K1=$(box_of K310FFEE0001)
ctl array kbox1 drive 0.1 pull || fail "kbox1 drive pulled"
ctl array hbox1 drive 0.2 pull || fail "hbox1 drive pulled"
wait_for 120 have_traps 16016 3 || fail "their traps arrived"
wait_for 120 eval '[ "$(grep -c "Status is now 6 for a physical drive on bus 1, bay 2" "$WORK/mail.out")" = 2 ]' ||
  fail "their texts name bus 1, bay 2"
failed_rows() { echo "$(get $F.2.5.1.1.6.$K1.129) $(get $F.2.5.1.1.6.$H1.2) $(get $F.2.5.1.1.6.$H1.1)"; }
# (A poll sends its traps before it writes its rows.)
wait_for 120 eval '[ "$(failed_rows)" = "INTEGER: 6 INTEGER: 6 INTEGER: 6" ]' || fail "the pulled drives' rows: $(failed_rows)"
rebuilt=$(rebuilds)
ctl array kbox1 not-ready on || fail "kbox1 not ready"
polls 3
expect_eq "kbox1 not ready: polls, no rebuild" "$rebuilt" "$(rebuilds)"
expect_eq "its pulled drive stays failed" "INTEGER: 6" "$(get $F.2.5.1.1.6.$K1.129)"
ctl array kbox1 not-ready off || fail "kbox1 ready"
ctl array hbox1 not-ready on || fail "hbox1 not ready"
wait_for 120 eval '[ "$(rebuilds)" -gt '"$((rebuilt + 1))"' ]' || fail "hbox1 not ready: the polls rebuild"
polls 2
# Each of its polls empties the agent's directory before it writes the rows again.
wait_for 120 eval '[ "$(failed_rows)" = "INTEGER: 6 INTEGER: 6 INTEGER: 6" ]' || fail "the rows stay: $(failed_rows)"
wait_for 120 eval '[ "$(box_of G701BCDE0001)" = "$H1" ]' || fail "hbox1 keeps its index: $(box_of G701BCDE0001)"
ctl array hbox1 not-ready off || fail "hbox1 ready"
polls 3
wait_for 120 eval '[ "$(failed_rows)" = "INTEGER: 6 INTEGER: 6 INTEGER: 6" ]' || fail "the rows after: $(failed_rows)"
expect_eq "hbox1 still keeps its index" "$H1" "$(box_of G701BCDE0001)"
# A marker: hbox1's batteries fail once more; its trap comes after all the
# agent sent before.
ctl array hbox1 accel battery 0 3 || fail "batteries back"
a_poll
ctl array hbox1 accel battery 3 0 || fail "batteries failed again"
wait_for 120 have_traps 16019 2 || fail "the marker trap arrived"
expect_eq "no drive trap while they could not be read, nor when they answered" 3 "$(ntraps 16016)"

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
# The drive pulled at the top is still out: its entry, made at this start from
# its empty bay, names its own bus and bay (from its id), not bay 0 of the
# working drive beside it; so does its trap.
H1=$(box_of G701BCDE0001)
expect_eq "the pulled drive's row names bus 1" "INTEGER: 1" "$(get $F.2.5.1.1.42.$H1.1)"
expect_eq "the pulled drive's row names bay 1" "INTEGER: 1" "$(get $F.2.5.1.1.5.$H1.1)"
wait_for 120 eval '[ "$(grep -c "Status is now 6 for a physical drive on bus 1, bay 1" "$WORK/mail.out")" -ge 2 ]' ||
  fail "the trap at the new start names bus 1, bay 1"
expect_eq "no trap names bay 0" "" "$(grep "for a physical drive on bus 1, bay 0" "$WORK/mail.out")"
stop_proc agent
expect_eq "no sanitizer report" "" "$(grep -E 'Sanitizer|runtime error' "$WORK"/agent*.log "$WORK/sim.log" | head -3)"

e2e_finish
