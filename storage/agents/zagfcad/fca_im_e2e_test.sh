#!/bin/bash
# The fibre-channel array agent's arrays and switches reached through the
# information manager and its adapter plug-in, end to end: the simulated server
# (sim/profiles/fcim.profile), snmpd with the X-socket master, snmptrapd, the
# storage peer, the controller event daemon and zagfcad with IM_CFGFILE_PATH
# naming the built plug-in, in private IPC and network namespaces
# (tests/netns-run). A station walks the host controllers and the switches,
# sees a switch's address change and loss, a drive's failure and its trap, a
# blink SET and a controller event of the box behind the adapter; with traps
# disabled nothing is sent. With the adapter database's semaphore held for good
# imtool returns, and the agent starts without the database, serves, finds the
# adapter at the rebuild after the set went and ends on a stop; a set its maker
# left before giving it a value is made anew once older than the wait's bound.
#   fca_im_e2e_test.sh <xsocket_master.so> <build dir> <zagobjgen> <zagfcad> <zageventd> <profile> <plug-in>
#                      <imtool> <zaghostile>
# Environment: TORVEX_SNMPD_PRELOAD (a sanitizer runtime to preload into snmpd).
set -u
MODULE=$1 BIN=$2 OBJGEN=$3 AGENT=$4 EVENTD=$5 PROFILE=$6 PLUGIN=$7 IMTOOL=$8 HOSTILE=$9
TESTAGENT=/bin/false
. "$(dirname "$0")/../../../tests/e2e/e2e_lib.sh"
. "$(dirname "$0")/fca_e2e_lib.sh"

fca_setup
H=$F.2.7.1.1
W=$F.4.1.1.1

mkdir -p "$WORK/im"
printf '[kInfoMgrObjectFibreChannel]\n%s\n' "$PLUGIN" > "$WORK/im/vqximcfg.fil"
export IM_CFGFILE_PATH=$WORK/im

fca_start_stack "$PROFILE" "switch.*"

col() { walk "$1" | awk '{ n = split($1, p, "."); print p[n] "=" $NF }' | paste -sd' ' -; }
B=$(box_of D123ABCD1234) K=$(box_of K310FFEE0001)
[ -n "$B" ] && [ -n "$K" ] && pass "both boxes: the adapter's ($B) and the command interface's ($K)" ||
  fail "both boxes: [$B] [$K]"

# --- host controllers: the adapter after the command-interface port -------------------
expect_eq "host controller rows from 0" "0 1" "$(walk $H.1 | awk '{print $NF}' | xargs)"
expect_eq "the adapter's port name" 'STRING: "200000E08B010203"' "$(get $H.6.1)"
expect_match "the adapter's serial" 'STRING: ".+"' "$(get $H.10.1)"
expect_eq "the command-interface port first" "" "$(get $H.6.0 | grep 200000E08B010203)"

# --- the adapter's box: its drives and logical drive through the information manager ----
expect_eq "its logical drive" "INTEGER: 2" "$(get $F.2.3.1.1.4.$B.1 | sed 's/.*: /INTEGER: /')"
expect_eq "its controller's serial" 'STRING: "P56350A1"' "$(get $F.2.2.1.1.9.$B.1)"
expect_eq "its two drives" "2" "$(walk $F.2.5.1.1.1.$B | grep -c INTEGER)"

# --- the switches ----------------------------------------------------------------------
expect_eq "two switches" "1=1 2=2" "$(col $W.1)"
expect_eq "names" '1="fabric-a" 2="shelf-switch"' "$(col $W.10)"
expect_eq "addresses" '1="192.168.10.2" 2="192.168.10.3"' "$(col $W.7)"
expect_eq "subnet masks" '1="255.255.255.0" 2="255.255.255.0"' "$(col $W.9)"
expect_eq "the fabric switch's node name" 'STRING: "1000006069510E8B"' "$(get $W.5.1)"
expect_eq "locations: other, inside a box" "1=1 2=2" "$(col $W.2)"
expect_eq "the switch inside the adapter's box" "INTEGER: $B" "$(get $W.3.2)"
expect_eq "its slot from the port name's last digit" "INTEGER: 1" "$(get $W.4.2)"
expect_eq "reachable" "1=2 2=2" "$(col $W.12)"

ctl fc switch switch-1 ip 192.168.10.9 || fail "switch address changed"
wait_for 10 eval '[ "$(get $W.7.1)" = "STRING: \"192.168.10.9\"" ]' || fail "the new address after a rebuild"
wait_for 10 grep -q "Receive event" "$WORK/agent.log" || fail "the address change rebuilds"
expect_eq "the same indexes after the rebuild" "1=1 2=2" "$(col $W.1)"
expect_eq "its name kept" 'STRING: "fabric-a"' "$(get $W.10.1)"

ctl fc switch switch-1 unreachable || fail "switch unreachable"
wait_for 10 eval '[ "$(get $W.12.1)" = "INTEGER: 3" ]' || fail "an unreachable switch: fibre-connect 3"
expect_eq "its values kept" 'STRING: "192.168.10.9"' "$(get $W.7.1)"
expect_eq "the other switch answers" "INTEGER: 2" "$(get $W.12.2)"
ctl fc switch switch-1 reachable || fail "switch back"
wait_for 10 eval '[ "$(get $W.12.1)" = "INTEGER: 2" ]' || fail "the switch answers again"

# --- a drive fails: its trap through the peer; a blink SET reaches the box ----------------
ctl array fca drive 0.1 pull || fail "drive pulled"
wait_for 10 eval '[ "$(get $F.2.5.1.1.6.$B.1)" = "INTEGER: 6" ]' || fail "the failed drive seen"
wait_for 10 have_traps 16016 1 || fail "trap 16016 arrived"
expect_match "the trap names the box" 'STRING: "D123ABCD1234"' "$(traps 16016 | tail -1)"
expect_eq "one trap for one failed drive" 1 "$(ntraps 16016)"
expect_eq "blink SET of a drive" "Gauge32: 600" "$(set_ $F.2.5.1.1.48.$B.0 u 600)"
ctl show array
grep -q "blink duration 600 drives 0x00$" "$WORK/sim.log" && pass "the box holds the blink" ||
  fail "the box holds the blink"

ctl array fca drive 0.1 insert || fail "drive back"
wait_for 10 have_traps 16016 2 || fail "the drive's return raises its trap"
expect_eq "the second trap carries the new status" "$(get $F.2.5.1.1.6.$B.1)" \
  "$(traps 16016 | tail -1 | grep -o '16\.2\.5\.1\.1\.6\.[0-9]* = [A-Z]*: [0-9]*' | sed 's/.* = //')"

# --- a controller event of the adapter's box rebuilds ---------------------------------------
n=$(grep -c "Receive event" "$WORK/agent.log")
ctl array fca event 1 0 0 "configuration changed" || fail "event pushed"
wait_for 10 eval '[ "$(grep -c "Receive event" "$WORK/agent.log")" -gt '"$n"' ]' || fail "the box's event rebuilds"
wait_for 10 eval '[ "$(box_of D123ABCD1234)" = "$B" ]' || fail "the box keeps its index"
stop_proc agent

# --- traps disabled: a failure raises none -------------------------------------------------
before=$(cat "$WORK/traps.log" "$WORK/trapd.log" 2>/dev/null | grep -c "^TRAP 6")
TORVEX_FCA_START_DELAY=0 "$AGENT" -f -p 1 -t NOT_OK >>"$WORK/agent2.log" 2>&1 &
PIDS[agent]=$!
wait_for 20 eval 'ls "$REG"/fca/switch.* >/dev/null 2>&1' || fail "the agent's second start"
ctl array fca drive 0.0 pull || fail "another drive pulled"
wait_for 10 eval '[ "$(get $F.2.5.1.1.6.$B.0)" = "INTEGER: 6" ]' || fail "the second failure seen"
fca_polls 2 || fail "two polls more"
expect_eq "-t NOT_OK sends no trap" "$before" "$(cat "$WORK/traps.log" "$WORK/trapd.log" 2>/dev/null | grep -c "^TRAP 6")"
stop_proc agent

# --- the adapter database's semaphore held for good: nothing waits for ever ------------------
# Root's set under key 829 (0x33d), taken to 0 by a process that never gives it back.
ipcrm -S 829 2>/dev/null
"$HOSTILE" semaphore 829 0 >/dev/null || fail "the semaphore set held at 0"
timeout 300 "$IMTOOL" fc >"$WORK/imtool.out" 2>"$WORK/imtool.err"
[ $? -ne 124 ] && pass "imtool fc returns" || fail "imtool fc returns"
grep -q "semaphore wait operation failed" "$WORK/imtool.err" && pass "imtool: the wait ran out, with its warning" ||
  fail "imtool: the wait's warning"
connects=$(grep -c "Connect agent: *zagfcad" "$WORK/peer-storage.log")
TORVEX_FCA_START_DELAY=0 "$AGENT" -f -p 1 >>"$WORK/agent3.log" 2>&1 &
PIDS[agent]=$!
wait_for 120 eval '[ "$(grep -c "Connect agent: *zagfcad" "$WORK/peer-storage.log")" -gt '"$connects"' ]' ||
  fail "the agent started without the adapter database"
grep -q "semaphore wait operation failed" "$WORK/agent3.log" && pass "the agent's wait ran out, with its warning" ||
  fail "the agent's wait's warning"
expect_eq "it serves the command-interface box, not the adapter's" "1 0" \
  "$(walk $S.1.1.3 | grep -c K310FFEE0001) $(walk $S.1.1.3 | grep -c D123ABCD1234)"
# The set goes; the next rebuild (a configuration event of the command-interface box)
# asks the information manager again and finds the adapter missed at start.
ipcrm -S 829 || fail "the held set removed"
fca_polls 2 || fail "two polls after the set went"
expect_eq "no rebuild, no adapter yet" "0" "$(walk $S.1.1.3 | grep -c D123ABCD1234)"
ctl array fcx0 event 1 0 0 "configuration changed" || fail "event of the command-interface box pushed"
wait_for 60 eval '[ -n "$(box_of D123ABCD1234)" ]' && pass "the rebuild finds the adapter's box missed at start" ||
  fail "the rebuild finds the adapter's box missed at start"
expect_eq "the command-interface box stays" "1" "$(walk $S.1.1.3 | grep -c K310FFEE0001)"
kill -TERM "${PIDS[agent]}"
wait_for 120 eval '! kill -0 '"${PIDS[agent]}"' 2>/dev/null' && pass "the agent ends on a stop" ||
  fail "the agent ends on a stop"
wait "${PIDS[agent]}" 2>/dev/null
unset "PIDS[agent]"

# --- a set its maker left before giving it a value: made anew once older than the bound ------
# (a root process killed between making the set and setting it). With a wait of 1 s: the
# first users wait in vain, a user that comes when the set is older than the bound makes it
# anew and finds the adapter.
ipcrm -S 829 2>/dev/null
left=$("$HOSTILE" bare-semaphore 829) || fail "a set never given a value"
imtool_sees_adapter() { TORVEX_FCDB_SEM_WAIT_MS=1000 "$IMTOOL" fc 2>>"$WORK/imtool2.err" | grep -q "^hc0"; }
wait_for 60 imtool_sees_adapter && pass "imtool finds the adapter once the abandoned set is older than the bound" ||
  fail "imtool finds the adapter once the abandoned set is older than the bound"
expect_match "it said so" "semaphore set $left under key 0x33d was never given a value: made anew" \
  "$(cat "$WORK/imtool2.err")"

expect_eq "no sanitizer report" "" "$(grep -E 'Sanitizer|runtime error' "$WORK"/agent*.log "$WORK/sim.log" | head -3)"

e2e_finish
