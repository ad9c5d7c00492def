#!/bin/bash
# The fibre-channel array agent end to end: the simulated server
# (sim/profiles/fc.profile), snmpd with the X-socket master, snmptrapd, the
# storage peer, the controller event daemon and zagfcad, in private IPC and
# network namespaces (tests/netns-run). A station walks the array and
# storage-system subtrees, sees state changes made through the simulator's
# control command at the next poll, sets the blink times; a controller event
# rebuilds the lists; a box whose controller refuses its commands keeps its
# rows while the agent serves on.
#   fca_e2e_test.sh <xsocket_master.so> <build dir> <zagobjgen> <zagfcad> <zageventd> <profile>
# Environment: TORVEX_SNMPD_PRELOAD (a sanitizer runtime to preload into snmpd).
set -u
MODULE=$1 BIN=$2 OBJGEN=$3 AGENT=$4 EVENTD=$5 PROFILE=$6
TESTAGENT=/bin/false
. "$(dirname "$0")/../../../tests/e2e/e2e_lib.sh"
. "$(dirname "$0")/fca_e2e_lib.sh"

fca_setup

fca_start_stack "$PROFILE" "scsattach.*"
grep -q "register event done" "$WORK/agent.log" && pass "registered with the event daemon" ||
  fail "registered with the event daemon"

H1=$(box_of G701BCDE0001) H2=$(box_of G701BCDE0002) H3=$(box_of G701BCDE0003)
K1=$(box_of K310FFEE0001) K2=$(box_of K310FFEE0002)
expect_eq "five boxes of both routes, indexes 1 to 5" "1 2 3 4 5" "$(printf '%s\n' "$H1" "$H2" "$H3" "$K1" "$K2" | sort -n | xargs)"

# --- the walks ---------------------------------------------------------------------
expect_eq "worst condition of the agent" "INTEGER: 2" "$(get $F.1.3.0)"
expect_eq "array object revision" "INTEGER: 13" "$(get $F.1.2.0)"
walk $F.2 > "$WORK/walk-fca"
walk $S > "$WORK/walk-ss"
# Rows of one column: lines of the walk whose OID starts with the prefix.
nrows() { awk -v p="$1" 'index($1, p) == 1' "$2" | wc -l; }
n_ctl=$(nrows "$F.2.2.1.1.1." "$WORK/walk-fca")
expect_eq "one controller row per box" 5 "$n_ctl"
expect_eq "logical drives: hbox1-3 have 1, 1, 0; kbox1-2 1, 1" 4 "$(nrows "$F.2.3.1.1.1." "$WORK/walk-fca")"
expect_eq "physical drives of the profile" 12 "$(nrows "$F.2.5.1.1.1." "$WORK/walk-fca")"
expect_eq "the configured spare" 1 "$(nrows "$F.2.4.1.1.1." "$WORK/walk-fca")"
expect_eq "chassis rows" 5 "$(nrows "$S.1.1.1." "$WORK/walk-ss")"
expect_eq "I/O slots" 10 "$(nrows "$S.2.1.1." "$WORK/walk-ss")"
expect_eq "temperature sensors" 15 "$(nrows "$S.5.1.1." "$WORK/walk-ss")"
expect_eq "present backplanes: kbox1 two, kbox2 and hbox1 one" 4 "$(nrows "$S.6.1.1." "$WORK/walk-ss")"
expect_eq "fibre attachments of the host-adapter boxes" 3 "$(nrows "$S.7.1.1." "$WORK/walk-ss")"
expect_eq "SCSI attachments of the command-interface boxes" 2 "$(nrows "$S.8.1.1." "$WORK/walk-ss")"
expect_eq "kbox1's name" "STRING: \"Rack 3 shelf 1\"" "$(get $S.1.1.4.$K1)"
expect_eq "kbox1's new-style backplane serial" "STRING: \"K310BP0001A\"" "$(get $S.6.1.13.$K1.1)"
expect_eq "kbox2's temperature from its enclosure page" "INTEGER: 29" "$(get $S.5.1.6.$K2.1)"
expect_eq "the spare of kbox1 (bus 1 position 5)" "INTEGER: 2" "$(get $F.2.4.1.1.3.$K1.149)"
# kbox1's buses have new-style backplanes, which number their bays from 1: each
# drive sits in the bay its identify reply names, not in bay 0.
expect_eq "kbox1's drives 0.0 0.1 1.0 1.1 in bays" "1 2 1 2" \
  "$(for d in 128 129 144 145; do get $F.2.5.1.1.5.$K1.$d; done | awk '{ print $NF }' | xargs)"
expect_eq "kbox1's spare in bay 6 of bus 2" "INTEGER: 6" "$(get $F.2.4.1.1.8.$K1.149)"
expect_eq "a controller's serial" "STRING: \"P56360H1\"" "$(get $F.2.2.1.1.9.$H1.1)"
expect_eq "SCSI attachment port published from 1" "1" "$(walk $S.8.1.3 | awk '{print $NF}' | sort -u | head -1)"
for f in "$WORK/walk-fca" "$WORK/walk-ss"; do
  expect_eq "no column without an answer in $(basename "$f")" "" "$(grep -E 'No Such|No more variables left' "$f" | grep -v "^$F.2\.\|^$S" | head -1)"
done

# --- a poll in which nothing changed rewrites no file -------------------------------
stamp() { stat -c '%n %Y.%y' "$REG"/fca/* | sort; }
stamp > "$WORK/stamp1"
ctl array hbox2 clock 4242 || fail "clock set"
wait_for 10 eval '[ "$(get $S.1.1.18.$H2)" = "INTEGER: 4242" ]' || fail "the clock seen"
fca_polls 2 || fail "two polls more"
stamp > "$WORK/stamp2"
changed=$(diff "$WORK/stamp1" "$WORK/stamp2" | grep '^>' | sed -e 's|.*/fca/||' -e 's| .*||' | grep -v "\.$H2\$\|\.$H2\.\|^misc$" | xargs)
expect_eq "only hbox2's objects were rewritten" "" "$changed"

# --- state changes at the next poll ---------------------------------------------------
ctl array hbox1 drive 0.1 pull || fail "drive pulled"
ctl array hbox1 accel battery 3 0 || fail "batteries failed"
ctl array hbox1 unit 1 status rebuilding left $((69464 * 2048 / 4)) || fail "rebuilding"
ctl array kbox2 box 0 temp 1 52 || fail "warm sensor"
ctl array kbox2 box 0 supply 2 failed || fail "supply failed"
wait_for 10 eval '[ "$(get $F.2.5.1.1.6.$H1.1)" = "INTEGER: 6" ]' || fail "the failed drive seen"
# A poll can fall between the changes above: wait for the last of them too.
wait_for 10 eval '[ "$(get $F.2.3.1.1.6.$H1.1)" = "Gauge32: 75" ] && [ "$(get $S.5.1.3.$K2.1)" = "INTEGER: 3" ] &&
  [ "$(get $S.1.1.12.$K2)" = "INTEGER: 3" ]' || true
expect_eq "failed drive condition" "INTEGER: 4" "$(get $F.2.5.1.1.31.$H1.1)"
expect_eq "failed batteries" "INTEGER: 4" "$(get $F.2.2.2.1.6.$H1.1)"
expect_eq "a quarter left to rebuild" "Gauge32: 75" "$(get $F.2.3.1.1.6.$H1.1)"
expect_eq "warning temperature" "INTEGER: 3" "$(get $S.5.1.3.$K2.1)"
expect_eq "one failed supply" "INTEGER: 3" "$(get $S.1.1.12.$K2)"
expect_eq "the agent's worst condition" "INTEGER: 3" "$(get $F.1.3.0)"
# The traps of those changes, with their texts by e-mail.
for t in 16016 16019 16022 8019 8021; do
  wait_for 10 have_traps $t 1 || fail "trap $t arrived"
done
expect_match "trap 16016 names the box" 'STRING: "G701BCDE0001"' "$(traps 16016 | tail -1)"
expect_match "trap 16016 carries the status" "$F\.2\.5\.1\.1\.6\.[0-9.]* = [A-Za-z0-9]*: 6" "$(traps 16016 | tail -1)"
wait_for 10 grep -q "Physical drive status change." "$WORK/mail.out" || fail "trap text by e-mail"
expect_eq "one trap 16016 for one failed drive" 1 "$(ntraps 16016)"
ctl array hbox1 accel battery 0 3 || fail "batteries back"
wait_for 10 eval '[ "$(get $S.1.1.11.$H1)" = "INTEGER: 3" ]' || fail "a failed drive leaves the chassis degraded"

# --- blink-time SETs --------------------------------------------------------------------
# Long enough (the simulated controller counts 150 a second down) that a
# loaded machine still reads part of it back.
expect_eq "blink SET of a drive" "Gauge32: 6000" "$(set_ $F.2.5.1.1.48.$H1.2 u 6000)"
ctl show array
grep -q "blink duration 6000 drives 0x02$" "$WORK/sim.log" && pass "the controller holds the blink" ||
  fail "the controller holds the blink"
# The set value, or once a poll has read the blink back, what is left of it.
v=$(get $F.2.5.1.1.48.$H1.2)
n=${v#Counter32: }
if [[ "$v" == Counter32:* && "$n" -gt 0 && "$n" -le 6000 ]]; then pass "GET shows the blink time ($v)"; else
  fail "GET shows the blink time: $v"; fi
expect_eq "blink stop" "Gauge32: 0" "$(set_ $F.2.5.1.1.48.$H1.2 u 0)"
ctl show array
grep -q "blink duration 1 drives$" "$WORK/sim.log" && pass "stop sends time 1 and no drive" ||
  fail "stop sends time 1 and no drive"
expect_eq "blink SET of a logical drive" "Gauge32: 300" "$(set_ $F.2.3.1.1.14.$H1.1 u 300)"
expect_eq "blink SET of a controller" "Gauge32: 300" "$(set_ $F.2.2.1.1.13.$H1.1 u 300)"

# --- more traps, one per change ---------------------------------------------------------
ctl array hbox1 accel status temporary || fail "accelerator disabled"
ctl array hbox1 accel bad-data on || fail "bad data"
ctl array kbox2 box 0 fan failed || fail "fan failed"
ctl array kbox1 unit 1 spare active || fail "spare active"
ctl health ev RHMAFW 07 00 || fail "redundant server option down"
for t in 16017 16018 8020 16002 8025; do
  wait_for 10 have_traps $t 1 || fail "trap $t arrived"
done
wait_for 10 grep -q "changed to <OS daemon is down (last status of RSO was active)>" "$WORK/mail.out" ||
  fail "the redundant server option's text"
before=$(cat "$WORK/traps.log" "$WORK/trapd.log" 2>/dev/null | grep -c "^TRAP 6")
fca_polls 2 || fail "two polls more"
expect_eq "polls without a change raise no trap" "$before" "$(cat "$WORK/traps.log" "$WORK/trapd.log" 2>/dev/null | grep -c "^TRAP 6")"

# --- a configuration change event ----------------------------------------------------------
ctl array hbox2 event 1 0 0 "configuration changed" || fail "event pushed"
wait_for 10 grep -q "Receive event" "$WORK/agent.log" || fail "the event rebuilds"
wait_for 10 test -e "$REG/fca/misc" || fail "misc rewritten after the rebuild"
# The walk may meet the rewrite: wait for the chassis row to be back.
wait_for 10 eval '[ -n "$(box_of G701BCDE0002)" ]' || true
expect_eq "boxes keep their indexes" "$H2" "$(box_of G701BCDE0002)"
ctl array kbox1 box-name Rack 4 || fail "box renamed"
wait_for 10 eval '[ "$(get $S.1.1.4.$K1)" = "STRING: \"Rack 4\"" ]' || fail "a new box name rebuilds"
expect_eq "two rebuilds" 2 "$(grep -c "Receive event" "$WORK/agent.log")"

# --- box tapes: kbox1's two drives, their counters and traps ---------------------------------
T=$F.3
walk $T > "$WORK/walk-tape"
expect_eq "kbox1's two tapes" 2 "$(nrows "$T.3.1.1.1." "$WORK/walk-tape")"
expect_eq "counters of both" 2 "$(nrows "$T.4.1.1.1." "$WORK/walk-tape")"
D=$K1.1.12.0
expect_eq "the model from the maker's inquiry page" 'STRING: "TORVEX AIT 35 LVD"' "$(get $T.3.1.1.6.$D)"
expect_eq "the serial number" 'STRING: "KT0012SERIAL"' "$(get $T.3.1.1.5.$D)"
expect_eq "four characters of firmware" 'STRING: "0400"' "$(get $T.3.1.1.7.$D)"
expect_eq "the location" 'STRING: "Storage system \"Rack 4\", SCSI bus 1, Target 12 (Bay 255)"' "$(get $T.3.1.1.16.$D)"
expect_eq "answering" "INTEGER: 2" "$(get $T.3.1.1.10.$D)"
expect_match "rewrites from log page 2" ": 3$" "$(get $T.4.1.1.5.$D)"
expect_match "errors of pages 2 and 3" ": 16$" "$(get $T.4.1.1.7.$D)"
expect_eq "the other drive's model" 'STRING: "TORVEX DLT 40/80"' "$(get $T.3.1.1.6.$K1.2.13.0)"
# From here to the cleaning counts another box's controller refuses its event
# reads, so every poll is a rebuild: the drive's cleaning is still reported
# once, however its entry is dropped and made again.
rebuilds=$(grep -c "Receive event" "$WORK/agent.log")
ctl array hbox3 fail 0xd0 || fail "hbox3 fails notify-on-event"
wait_for 20 eval '[ "$(grep -c "Receive event" "$WORK/agent.log")" -ge $((rebuilds + 2)) ]' ||
  fail "every poll rebuilds while hbox3 refuses its event reads"
ctl array kbox1 tape 0.12 clean required || fail "cleaning required"
ctl array kbox1 tape 1.13 clean replace || fail "cleaning tape worn"
wait_for 10 have_traps 16024 1 || fail "trap 16024 arrived"
wait_for 10 have_traps 16025 1 || fail "trap 16025 arrived"
wait_for 10 grep -q "Cleaning is required for TORVEX AIT 35 LVD on Port 1 Device 12." "$WORK/mail.out" ||
  fail "the cleaning trap's text"
carries 16024 "the cleaning trap names the drive" "$T.3.1.1.6.$D = STRING: \"TORVEX AIT 35 LVD\""
ctl array kbox1 tape 0.12 remove || fail "tape taken out"
# Removed: status 6, or 7 when a poll in between met the drive not answering
# (5, a trap of its own) before its bay showed it gone.
removed_trap() { traps 16023 | tail -1 | grep -qE -- "${T#.}\.3\.1\.1\.10\.${D//./\\.} = INTEGER: [67]"; }
wait_for 10 have_traps 16023 1 || fail "trap 16023 arrived"
wait_for 10 removed_trap && pass "the status trap carries status 6 (or 7)" ||
  fail "the status trap carries status 6 (or 7): $(traps 16023 | tail -1)"
wait_for 10 grep -qE "Status is now [67] for TORVEX AIT 35 LVD on Port 1 Device 12." "$WORK/mail.out" ||
  fail "the status trap's text"
wait_for 10 eval '! get $T.3.1.1.10.$D | grep -qE "INTEGER: [67]"' || fail "a rebuild drops the removed tape"
ctl array kbox1 tape 0.12 insert || fail "tape back"
wait_for 10 eval '[ "$(get $T.3.1.1.10.$D)" = "INTEGER: 2" ]' || fail "the tape back after a rebuild"
# A later trap as a marker: the agent's traps arrive in the order it sends them,
# so the counts below are of everything sent up to here.
marks=$(ntraps 16019)
ctl array hbox1 accel battery 3 0 || fail "batteries failed again"
wait_for 10 have_traps 16019 $((marks + 1)) || fail "the marker trap arrived"
# The drive's cleaning was reported once: not again by the rebuilds that took
# its entry back, nor by the entry made when it came back (whose trap finds no
# object of it: the rebuild that dropped the entry took its object, whatever
# made that rebuild). The other drive's entry stayed through the rebuilds.
expect_eq "one cleaning trap for the drive" 1 "$(ntraps 16024)"
expect_eq "one replacement trap for the drive that stayed" 1 "$(ntraps 16025)"
ctl array hbox3 fail off || fail "hbox3 answers its event reads again"
ctl array hbox1 accel battery 0 3 || fail "batteries back"

# --- a box whose controller refuses its commands: the agent serves on --------------------------
# Its identify refused, the box's rows stay as they were; its event reads
# refused too, every poll builds the lists again and each succeeds; the other
# boxes stay listed. Once it answers it is read whole again.
walk $F.2 > "$WORK/walk-fca-before"
ctl array hbox3 fail 0x11 || fail "hbox3 fails identify-controller"
ctl array hbox3 fail 0xd0 || fail "hbox3 fails notify-on-event"
wait_for 20 grep -q "zagfcad: storage box G701BCDE0003 was not read whole" "$WORK/agent.log" ||
  fail "the refusing box told in the log"
fca_polls 6 || fail "six polls more"
kill -0 "${PIDS[agent]}" 2>/dev/null && pass "the agent serves on" || fail "the agent serves on"
expect_eq "no failed poll" 0 "$(grep -c "do_fca() failed" "$WORK/agent.log")"
expect_eq "told once" 1 "$(grep -c "was not read whole" "$WORK/agent.log")"
# Controllers, logical and physical drives: as many rows as before, in every
# walk, though each poll rebuilds (a rebuild writes every object again before
# it removes what it did not write).
row_counts() { for col in "$F.2.2.1.1.1." "$F.2.3.1.1.1." "$F.2.5.1.1.1."; do nrows "$col" "$1"; done | xargs; }
before=$(row_counts "$WORK/walk-fca-before")
walk $F.2 > "$WORK/walk-fca-refusing"
expect_eq "the rows stay" "$before" "$(row_counts "$WORK/walk-fca-refusing")"
# Walks back to back until two polls (each a rebuild) went by meanwhile.
short=0 walks=0 rebuilds=$(grep -c "Receive event" "$WORK/agent.log")
met() { [ "$(grep -c "Receive event" "$WORK/agent.log")" -ge $((rebuilds + 2)) ]; }
while [ $walks -lt 6 ] || ! met; do
  [ $walks -lt 600 ] || break
  for col in "$F.2.2.1.1.1" "$F.2.3.1.1.1" "$F.2.5.1.1.1"; do
    walk $col >> "$WORK/walks-refusing"
    walks=$((walks + 1))
  done
  [ "$(row_counts "$WORK/walks-refusing")" = "$before" ] || short=$((short + 1))
  : > "$WORK/walks-refusing"
done
met && pass "the walks met two rebuilds" || fail "the walks met two rebuilds"
expect_eq "every walk whole while the polls rebuild ($walks walks)" 0 "$short"
expect_eq "hbox3's controller row stays" "STRING: \"P56360H3\"" "$(get $F.2.2.1.1.9.$H3.1)"
expect_eq "chassis rows" 5 "$(walk $S.1.1.3 | wc -l)"
ctl array hbox3 fail off || fail "hbox3 answers again"
wait_for 20 grep -q "zagfcad: storage box G701BCDE0003 is read whole again" "$WORK/agent.log" ||
  fail "read whole again"
stop_proc agent
expect_eq "the agent's objects are gone after its stop" "" "$(ls "$REG/fca" 2>/dev/null | grep -v '^trap' | head -3)"

# --- SETs disabled: the blink SET fails ---------------------------------------------------------
TORVEX_FCA_START_DELAY=0 "$AGENT" -f -p 1 -s NOT_OK >>"$WORK/agent2.log" 2>&1 &
PIDS[agent]=$!
wait_for 20 eval 'ls "$REG"/fca/scsattach.* >/dev/null 2>&1' || fail "the agent's second start"
wait_for 10 eval '[ "$(grep -c "Connect agent: *zagfcad" "$WORK/peer-storage.log")" -ge 2 ]' || fail "connected again"
expect_match "-s NOT_OK refuses a blink SET" "rror|ailed|notWritable|noAccess|readOnly" "$(set_once $F.2.5.1.1.48.$H1.2 u 600)"
stop_proc agent
expect_eq "no sanitizer report" "" "$(grep -E 'Sanitizer|runtime error' "$WORK"/agent*.log "$WORK/sim.log" | head -3)"

e2e_finish
