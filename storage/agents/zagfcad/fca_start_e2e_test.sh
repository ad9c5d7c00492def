#!/bin/bash
# The fibre-channel array agent started while box controllers are not ready,
# end to end, on every route: the simulated server (sim/profiles/fc.profile)
# with the information manager's adapter plug-in as the shipped start gives it,
# snmpd with the X-socket master, snmptrapd, the storage peer, the controller
# event daemon and zagfcad, in private IPC and network namespaces
# (tests/netns-run).
#   - hbox1 (host-adapter driver), kbox1 (command interface) and fcs (behind
#     an adapter of the information manager) not ready at the start, a drive
#     pulled in fcs: none of them is listed; once they answer (fcs last, on
#     its own) each is, with its drives; the pulled drive is trapped once, no
#     other drive is; then the polls stop rebuilding;
#   - the event daemon killed and started again: the agent says the events it
#     held are lost and reads its lists again, once; the rows stay.
#   fca_start_e2e_test.sh <xsocket_master.so> <build dir> <zagobjgen> <zagfcad> <zageventd> <profile> <plug-in>
# Environment: TORVEX_SNMPD_PRELOAD (a sanitizer runtime to preload into snmpd).
set -u
MODULE=$1 BIN=$2 OBJGEN=$3 AGENT=$4 EVENTD=$5 PROFILE=$6 PLUGIN=$7
TESTAGENT=/bin/false
. "$(dirname "$0")/../../../tests/e2e/e2e_lib.sh"
. "$(dirname "$0")/fca_e2e_lib.sh"

fca_setup
mkdir -p "$WORK/im"
printf '[kInfoMgrObjectFibreChannel]\n%s\n' "$PLUGIN" > "$WORK/im/vqximcfg.fil"
export IM_CFGFILE_PATH=$WORK/im

rebuilds() { grep -c "Receive event" "$WORK/agent.log"; }
drives_of() { walk $F.2.5.1.1.1.$1 | grep -c "INTEGER"; }
drive_traps() { echo "$(ntraps 16016) $(ntraps 16002)"; }

start_sim "$PROFILE"
ctl array fcs drive 0.1 pull || fail "a drive of fcs pulled"
for box in hbox1 kbox1 fcs; do ctl array $box not-ready on || fail "$box not ready"; done
fca_start_agents "chassis.*"

# --- not ready at the start: not listed ---------------------------------------------------
# The boxes that answer reach the walk once the agent's objects do (on a busy
# machine a while after the simulator saw the polls); two polls after that,
# the others are still left out.
answering() { [ -n "$(box_of G701BCDE0002)" ] && [ -n "$(box_of D123ABCD1234)" ]; }
wait_for 90 answering && pass "the boxes that answer are listed" || fail "the boxes that answer are listed"
fca_polls 2 || fail "two polls"
for serial in G701BCDE0001 K310FFEE0001 E998877665; do
  expect_eq "$serial not listed while its controller is not ready" "" "$(box_of $serial)"
done

# --- they answer: each is listed with its drives -------------------------------------------
# hbox1 and kbox1 first; fcs, still not ready, alone asks for its reading later.
for box in hbox1 kbox1; do ctl array $box not-ready off || fail "$box ready"; done
listed() { [ -n "$(box_of G701BCDE0001)" ] && [ -n "$(box_of K310FFEE0001)" ]; }
wait_for 60 listed || fail "hbox1 and kbox1 listed once they answer"
fca_polls 2 || fail "two polls"
expect_eq "fcs not listed yet" "" "$(box_of E998877665)"
ctl array fcs not-ready off || fail "fcs ready"
wait_for 60 eval '[ -n "$(box_of E998877665)" ]' || fail "fcs listed once it answers"
H1=$(box_of G701BCDE0001) K1=$(box_of K310FFEE0001) FS=$(box_of E998877665)
expect_eq "hbox1's drives" 3 "$(drives_of "$H1")"
expect_eq "kbox1's drives (with its spare)" 5 "$(drives_of "$K1")"
expect_eq "fcs's drives" 3 "$(drives_of "$FS")"
wait_for 30 eval '[ "$(get $F.2.5.1.1.6.$FS.1)" = "INTEGER: 6" ]' || fail "the pulled drive's row: $(get $F.2.5.1.1.6.$FS.1)"
expect_eq "a drive that is fine" "INTEGER: 3" "$(get $F.2.5.1.1.6.$H1.0)"
# A marker: a trap the agent sends after all it sent before.
ctl array hbox1 accel battery 3 0 || fail "hbox1's batteries failed"
wait_for 60 have_traps 16019 1 || fail "the marker trap arrived"
expect_eq "drive traps: the pulled drive's, no other (16016 16002)" "1 0" "$(drive_traps)"
wait_for 10 grep -q "Status is now 6 for a physical drive on bus 1, bay 1" "$WORK/mail.out" ||
  fail "its text names bus 1, bay 1"
n=$(rebuilds)
fca_polls 3 || fail "three polls more"
expect_eq "read once they answer, no rebuild at each poll" "$n" "$(rebuilds)"

# --- the event daemon killed and started again ------------------------------------------------
n=$(rebuilds)
kill -KILL "${PIDS[eventd]}"
wait "${PIDS[eventd]}" 2>/dev/null
"$EVENTD" >>"$WORK/eventd2.log" 2>&1 &
PIDS[eventd]=$!
wait_for 60 grep -q "controller event daemon was restarted" "$WORK/agent.log" || fail "the agent saw the restart"
wait_for 60 eval '[ "$(rebuilds)" -gt '"$n"' ]' || fail "it read its lists again"
fca_polls 3 || fail "three polls after the restart"
expect_eq "once" "$((n + 1))" "$(rebuilds)"
expect_eq "the boxes keep their indexes" "$H1 $K1 $FS" \
  "$(box_of G701BCDE0001) $(box_of K310FFEE0001) $(box_of E998877665)"
expect_eq "no drive trap more" "1 0" "$(drive_traps)"

stop_proc agent
expect_eq "no sanitizer report" "" "$(grep -E 'Sanitizer|runtime error' "$WORK"/agent*.log "$WORK/sim.log" | head -3)"
e2e_finish
