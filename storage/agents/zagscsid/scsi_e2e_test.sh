#!/bin/bash
# The SCSI agent end to end: the simulated server (sim/profiles/scsi.profile),
# snmpd with the X-socket master, snmptrapd, the storage peer and zagscsid, in
# private IPC and network namespaces (tests/netns-run). A station walks the
# SCSI subtree; device changes made through the simulator's control command
# come back as traps at the next poll.
#   scsi_e2e_test.sh <xsocket_master.so> <build dir> <zagobjgen> <zagscsid> <profile> [<health driver>]
# With a health driver program (vqxasm) the agent reads the ROM's slot map
# through the driver's ROM node, set from the JXHSPT variable; the machine is
# then the shipped one (default.profile beside the given profile, whose ROM
# and health hardware the driver needs) with the given profile's SCSI
# controllers and devices in place of its own.
# At the end the agent is killed with -9 and started again on the profile
# without one disk: the walk shows only the devices that are there.
# Environment: TORVEX_SNMPD_PRELOAD (a sanitizer runtime to preload into snmpd).
set -u
MODULE=$1 BIN=$2 OBJGEN=$3 AGENT=$4 PROFILE=$5 DRIVER=${6:-}
TESTAGENT=/bin/false
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../../../tests/e2e/e2e_lib.sh"

e2e_setup
REG=$WORK/var/spool/torvex/storage/registry
E=.1.3.6.1.4.1.232
S=$E.5

# --- refused options and a machine without SCSI controllers ---------------------
out=$("$AGENT" -f -s yes 2>&1)
expect_match "a bad -s word is refused with the program name" "zagscsid: Bad set argument: yes" "$out"
mkdir -p "$WORK/bare/var/spool/torvex/storage/registry" "$WORK/bare/opt/torvex/storage"
out=$(TORVEX_ROOT=$WORK/bare TORVEX_SCSI_START_DELAY=0 TORVEX_ROM_RETRY_MS=1 timeout 20 "$AGENT" -f -d 2>&1)
st=$?
expect_match "no controller: the agent says so" "No SCSI controller found" "$out"
expect_eq "no controller: exit status 0" 0 "$st"

# --- the machine ---------------------------------------------------------------
# sections <profile> <keep|drop> <header regex>: the profile's sections whose
# header matches, or all others (with the leading comments).
sections() {
  awk -v mode="$2" -v re="$3" 'BEGIN { keep = (mode == "drop") }
    /^\[/ { keep = (($0 ~ re) == (mode == "keep")) } keep' "$1"
}
SCSI_PARTS='^\[(scsi-host|scsi-dev) |^\[pci 00:0(d\.0|e\.[01])\]'
if [ -n "$DRIVER" ]; then
  { sections "$(dirname "$PROFILE")/default.profile" drop "$SCSI_PARTS"
    sections "$PROFILE" keep "$SCSI_PARTS"; } > "$WORK/machine.profile"
else
  cp "$PROFILE" "$WORK/machine.profile"
fi
# start_machine <profile>: the simulator and, with a driver, the driver (and
# the process lending it the thread its ROM calls run on) with the ROM's slot
# map: slot 3's functions 0 and 1 (devices 0Eh) on buses 4 and 7, slot 2's
# controller (device 0Dh) on bus 2.
start_machine() {
  start_sim "$1"
  if [ -n "$DRIVER" ]; then
    "$DRIVER" >>"$WORK/driver.log" 2>&1 &
    PIDS[driver]=$!
    # The driver's ROM node and the lender's node (those of a killed driver are gone).
    wait_for 60 test -S "$WORK/dev/vqxhealth/krom" -a -S "$WORK/dev/vqxhealth/kcsm" ||
      fail "health driver serves its ROM node"
    mkdir -p "$WORK/var/run"
    rm -f "$WORK/var/run/vqxkthreadd.running"
    "$BIN/platform/kthread/vqxkthreadd" >>"$WORK/lender.log" 2>&1 &
    PIDS[lender]=$!
    wait_for 60 test -e "$WORK/var/run/vqxkthreadd.running" || fail "the driver's thread lender starts"
    expect_eq "the slot map is set" ok \
      "$("$BIN/sim/torvexsim" ctl --root "$WORK" health ev JXHSPT 04 03 70 07 03 71 02 02 68 2>&1)"
  fi
}
start_machine "$WORK/machine.profile"
if [ -n "$DRIVER" ]; then BUS0=4 BUS1=7 BUS10=2; else BUS0=1 BUS1=2 BUS10=1; fi

start_trapd
start_snmpd
start_peer storage

# start_scsi_agent: the agent, waiting for its start-up and its connection.
start_scsi_agent() {
  local connects
  connects=$(grep -c "Connect agent: *zagscsid" "$WORK/peer-storage.log")
  TORVEX_SCSI_START_DELAY=0 TORVEX_ROM_RETRY_MS=1 "$AGENT" -f -p 1 >>"$WORK/agent.log" 2>&1 &
  PIDS[agent]=$!
  # The library's identity row is the last object of the start-up.
  wait_for 30 test -e "$REG/scsi/id.3.$BUS1.4" || fail "the agent's start-up"
  wait_for 60 eval 'test "$(grep -c "Connect agent: *zagscsid" "$WORK/peer-storage.log")" -gt "$connects"' ||
    fail "agent connected"
}
start_scsi_agent

# --- the walk: every object the profile implies --------------------------------
# first_poll: the first poll, which reads the failure-prediction pages, is done.
first_poll() { [ "$(get $S.2.4.1.1.10.3.$BUS0.0)" = "Counter32: 125" ]; }
wait_for 60 first_poll || fail "the first poll"
walk $S | sed -e 's/ = /|/' > "$WORK/walk"
sed -e "s/@B0@/$BUS0/g; s/@B1@/$BUS1/g; s/@B10@/$BUS10/g; s/@H1@/$(printf %02x "$BUS1")/g" \
  "$HERE/testdata/scsi_walk.txt" > "$WORK/walk.expected"
expect_file_eq "walk of the SCSI subtree shows what the profile implies" "$WORK/walk.expected" "$WORK/walk"

HD=$S.2.4.1.1
TP=$S.4.1.1.1
TL=$S.4.3.1.1
D0=3.$BUS0.0
# --- a disk stops answering and comes back: two 5017 ------------------------------
ctl scsi set 0:0:0:0 answer no
wait_for 10 traps 5017 || fail "trap 5017 arrived"
expect_eq "disk status failed" "INTEGER: 3" "$(get $HD.9.$D0)"
expect_eq "disk condition failed" "INTEGER: 4" "$(get $HD.26.$D0)"
# The controller's and the agent's conditions are rolled up once the poll has
# looked at every device: after the disk's trap went out.
wait_for 10 get_is "$S.1.3.0" "INTEGER: 4"
expect_eq "controller condition follows" "INTEGER: 4" "$(get $S.2.2.1.1.12.3.$BUS0)"
expect_eq "agent condition follows" "INTEGER: 4" "$(get $S.1.3.0)"
expect_match "trap 5017: generic type 6 from the enterprise" "^TRAP 6 \\.?5017 \\.?1\\.3\\.6\\.1\\.4\\.1\\.232 " "$(traps 5017)"
carries 5017 "trap 5017" "$HD.9.$D0 = INTEGER: 3" "$HD.1.$D0 = INTEGER: 3" "$HD.2.$D0 = INTEGER: $BUS0" \
  "$HD.3.$D0 = INTEGER: 0" "$HD.6.$D0 = STRING: \"SEAGATE\"" "$HD.4.$D0 = STRING: \"ST318452LC      \"" \
  "$HD.5.$D0 = STRING: \"2002\"" "$HD.30.$D0 = STRING: \"3EV0A1B2\""
ctl scsi set 0:0:0:0 answer yes
wait_for 10 have_traps 5017 2 || fail "second trap 5017"
carries 5017 "second trap 5017" "$HD.9.$D0 = INTEGER: 2"
wait_for 10 get_is "$S.1.3.0" "INTEGER: 2"
expect_eq "agent condition back to ok" "INTEGER: 2" "$(get $S.1.3.0)"

# --- predictive failure ----------------------------------------------------------
ctl scsi set 10:0:0:0 prediction failure
wait_for 10 have_traps 5017 3 || fail "trap 5017 for the predictive failure"
expect_eq "predictive failure: status 8" "INTEGER: 8" "$(get $HD.9.2.$BUS10.0)"
expect_eq "predictive failure: degraded" "INTEGER: 3" "$(get $HD.26.2.$BUS10.0)"

# --- tape cleaning: one 5008, then 5009 -------------------------------------------
T0=3.$BUS0.5.0
ctl scsi set 0:0:5:0 clean required
wait_for 10 traps 5008 || fail "trap 5008 arrived"
carries 5008 "trap 5008" "$TP.9.$T0 = INTEGER: 2"
ctl scsi set 0:0:5:0 clean both
wait_for 10 traps 5009 || fail "trap 5009 arrived"
carries 5009 "trap 5009" "$TP.10.$T0 = INTEGER: 2"
expect_eq "cleaning required still set: no second 5008" 1 "$(ntraps 5008)"

# --- a drive whose vendor page fails: 5019; a busy drive: ok without trap ----------
ctl scsi set 1:0:3:0 vendor_page no
wait_for 10 traps 5019 || fail "trap 5019 arrived"
carries 5019 "trap 5019" "$TP.15.3.$BUS1.3.0 = INTEGER: 4" "$TP.12.3.$BUS1.3.0 = STRING: \"SDX-400C        \""
ctl scsi set 1:0:2:0 open busy
# --- library door 2, 3, 2 and its state -----------------------------------------------
L=3.$BUS1.4.0
ctl scsi set 1:0:4:0 door open
wait_for 10 traps 5013 || fail "trap 5013 arrived"
carries 5013 "trap 5013" "$TL.11.$L = STRING: \"LIB0042\""
expect_eq "busy drive counts as ok" "INTEGER: 2" "$(get $TP.15.3.$BUS1.2.0)"
expect_eq "busy drive: no trap" 1 "$(ntraps 5019)"
ctl scsi set 1:0:4:0 door closed
wait_for 10 traps 5014 || fail "trap 5014 arrived"
ctl scsi set 1:0:4:0 state degraded
wait_for 10 traps 5018 || fail "trap 5018 arrived"
carries 5018 "trap 5018" "$TL.13.$L = INTEGER: 3" "$TL.10.$L = STRING: \"TORVEX  SSL2020 LIBRARY \"" \
  "$TL.4.$L = INTEGER: 0"
expect_eq "library state degraded" "INTEGER: 3" "$(get $TL.13.$L)"
# The mail follows the trap (a worker of the peer runs the mail command).
wait_for 30 grep -q "Tape Library Status Changed: Status is now 3" "$WORK/mail.out" && pass "trap text mailed" ||
  fail "trap text mailed"

# --- an unclean stop: the next run shows only the devices that are there ----------------
mkdir -p "$REG/stsys"
echo x > "$REG/stsys/box.9"  # another storage agent's file
kill -9 "${PIDS[agent]}"
wait "${PIDS[agent]}" 2>/dev/null
unset "PIDS[agent]"
if [ -n "$DRIVER" ]; then
  for p in lender driver; do
    kill -9 "${PIDS[$p]}"
    wait "${PIDS[$p]}" 2>/dev/null
    unset "PIDS[$p]"
  done
  rm -rf "$WORK/dev/vqxhealth"  # its nodes, so that the next driver's are waited for
fi
"$BIN/sim/torvexsim" ctl --root "$WORK" stop >/dev/null 2>&1
wait "${PIDS[sim]}" 2>/dev/null
unset "PIDS[sim]"
test -e "$REG/scsi/hd.3.$BUS0.1" || fail "the first run wrote disk 3.$BUS0.1"
awk '/^\[/ { skip = ($0 == "[scsi-dev 0:0:1:0]") } !skip' "$WORK/machine.profile" > "$WORK/smaller.profile"
grep -q "^\[scsi-dev 0:0:1:0\]" "$WORK/smaller.profile" && fail "the smaller profile still has disk 0:0:1:0"
start_machine "$WORK/smaller.profile"
start_scsi_agent
wait_for 60 first_poll || fail "the restarted agent's first poll"
expect_eq "the earlier run's disk 3.$BUS0.1 is gone" "" "$(ls "$REG/scsi" | grep -x "hd\.3\.$BUS0\.1")"
expect_eq "another agent's file in the storage-system directory stays" x "$(cat "$REG/stsys/box.9" 2>&1)"
# The walk is the first one's without the disk's rows (disk and identity tables).
grep -vE "^$S\.2\.[45]\.1\.1\.[0-9]+\.3\.$BUS0\.1\|" "$WORK/walk.expected" > "$WORK/walk.smaller"
walk $S | sed -e 's/ = /|/' > "$WORK/walk"
expect_file_eq "after an unclean stop the walk matches the smaller profile row for row" \
  "$WORK/walk.smaller" "$WORK/walk"
rm -f "$REG/stsys/box.9"

# --- stop: the agent's objects and directory go -------------------------------------
stop_proc agent
expect_eq "the agent logged no sanitizer report" "" \
  "$(grep -E 'Sanitizer|runtime error' "$WORK/agent.log" "$WORK/sim.log" | head -3)"
test -e "$REG/scsi" && fail "registry directory removed at stop" || pass "registry directory removed at stop"

e2e_finish
