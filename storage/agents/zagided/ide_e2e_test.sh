#!/bin/bash
# The IDE agent end to end: the simulated server (sim/profiles/ide.profile),
# snmpd with the X-socket master, snmptrapd, the storage peer and zagided, in
# private IPC and network namespaces (tests/netns-run). A station walks the IDE
# subtree; S.M.A.R.T. failures and logical-drive changes made through the
# simulator's control command come back as traps.
#   ide_e2e_test.sh <xsocket_master.so> <build dir> <zagobjgen> <zagided> <profile>
# Environment: TORVEX_SNMPD_PRELOAD (a sanitizer runtime to preload into snmpd).
set -u
MODULE=$1 BIN=$2 OBJGEN=$3 AGENT=$4 PROFILE=$5
TESTAGENT=/bin/false
. "$(dirname "$0")/../../../tests/e2e/e2e_lib.sh"

e2e_setup
REG=$WORK/var/spool/torvex/storage/registry
E=.1.3.6.1.4.1.232
I=$E.14

start_sim "$PROFILE"

start_trapd
start_snmpd
start_peer storage

TORVEX_IDE_START_DELAY=0 "$AGENT" -f -p 1 >>"$WORK/agent.log" 2>&1 &
PIDS[agent]=$!
# The tape at hdg is the last device the discovery writes.
wait_for 20 test -e "$REG/ide/id.3.3" || fail "the agent's discovery"
wait_for 10 grep -q "Connect agent: *zagided" "$WORK/peer-storage.log" || fail "agent connected"

# --- the walk: every object the profile implies, every column the peer serves --
walk $I > "$WORK/walk.raw"
sed -e 's/ = /|/' "$WORK/walk.raw" > "$WORK/walk"
cat > "$WORK/walk.expected" <<EOF
$I.1.1.0|INTEGER: 1
$I.1.2.0|INTEGER: 5
$I.1.3.0|INTEGER: 2
$I.2.2.1.1.1.2.1|INTEGER: 1
$I.2.2.1.1.1.3.3|INTEGER: 3
$I.2.2.1.1.2.2.1|STRING: "CD-224E"
$I.2.2.1.1.2.3.3|STRING: "OnStream DI-30"
$I.2.2.1.1.3.2.1|""
$I.2.2.1.1.3.3.3|""
$I.2.2.1.1.4.2.1|STRING: "9.9A"
$I.2.2.1.1.4.3.3|STRING: "1.09"
$I.2.2.1.1.5.2.1|INTEGER: 2
$I.2.2.1.1.5.3.3|INTEGER: 2
$I.2.2.1.1.6.2.1|""
$I.2.2.1.1.6.3.3|""
$I.2.2.1.1.7.2.1|INTEGER: 7
$I.2.2.1.1.7.3.3|INTEGER: 3
$I.2.2.1.1.8.2.1|INTEGER: 1
$I.2.2.1.1.8.3.3|INTEGER: 1
$I.2.2.1.1.9.2.1|INTEGER: 2
$I.2.2.1.1.9.3.3|INTEGER: 2
$I.2.2.1.1.10.2.1|INTEGER: 2
$I.2.2.1.1.10.3.3|INTEGER: 2
$I.2.2.1.1.11.2.1|INTEGER: 1
$I.2.2.1.1.11.3.3|INTEGER: 1
$I.2.3.1.1.1.1|INTEGER: 1
$I.2.3.1.1.1.2|INTEGER: 2
$I.2.3.1.1.1.3|INTEGER: 3
$I.2.3.1.1.2.1|INTEGER: 2
$I.2.3.1.1.2.2|INTEGER: 2
$I.2.3.1.1.2.3|INTEGER: 2
$I.2.3.1.1.3.1|STRING: "Integrated Ultra ATA/100 IDE Controller"
$I.2.3.1.1.3.2|STRING: "Torvex ATA/100 IDE Controller"
$I.2.3.1.1.3.3|STRING: "Integrated Ultra ATA/100 Dual Channel IDE Control"
$I.2.3.1.1.4.1|STRING: "A.07.0510"
$I.2.3.1.1.4.2|STRING: "v 02"
$I.2.3.1.1.4.3|""
$I.2.3.1.1.5.1|INTEGER: 2
$I.2.3.1.1.5.2|INTEGER: 0
$I.2.3.1.1.5.3|INTEGER: 0
EOF
# Disks: RAID members 1.1 and 1.3, the spare 1.2, plain disks 2.2 (hdb) and 3.1 (hde).
disk_rows="1.1 1.2 1.3 2.2 3.1"
col() {  # col <column> <row> <value>
  echo "$I.2.4.1.1.$1.$2|$3" >> "$WORK/walk.expected"
}
m='STRING: "Maxtor 6L040J2"'
for c in 1 2 3 4 5 6 7 8 9 10 11 12 13 14; do
  for r in $disk_rows; do
    case "$c:$r" in
      1:*) col $c $r "INTEGER: ${r%%.*}" ;;
      2:*) col $c $r "INTEGER: ${r#*.}" ;;
      3:1.*) col $c $r "$m" ;;
      3:2.2) col $c $r 'STRING: "ST320413A"' ;;
      3:3.1) col $c $r 'STRING: "WDC WD400BB-00CAA0"' ;;
      4:1.*) col $c $r 'STRING: "A93.0500"' ;;
      4:2.2) col $c $r 'STRING: "3.39"' ;;
      4:3.1) col $c $r 'STRING: "13.01B13"' ;;
      5:1.1) col $c $r 'STRING: "662201234567"' ;;
      5:1.2) col $c $r 'STRING: "662201234568"' ;;
      5:1.3) col $c $r 'STRING: "662201234569"' ;;
      5:2.2) col $c $r 'STRING: "7EC0A1B2"' ;;
      5:3.1) col $c $r 'STRING: "WD-WMA1234567"' ;;
      6:*|7:*) col $c $r "INTEGER: 2" ;;
      8:2.2) col $c $r "INTEGER: $((39102336 >> 11))" ;;
      8:*) col $c $r "INTEGER: $((78165360 >> 11))" ;;
      9:*) col $c $r "INTEGER: 2" ;;
      10:1.3) col $c $r "INTEGER: 14" ;;
      10:2.2) col $c $r "INTEGER: 12" ;;
      10:1.*) col $c $r "INTEGER: 15" ;;
      10:3.1) col $c $r "INTEGER: 15" ;;
      11:1.1|11:1.2|11:2.2|11:3.1) col $c $r "INTEGER: 2" ;;
      11:1.3) col $c $r "INTEGER: 3" ;;
      12:1.1|12:1.3|12:3.1) col $c $r "INTEGER: 2" ;;
      12:1.2|12:2.2) col $c $r "INTEGER: 3" ;;
      13:1.1|13:1.3) col $c $r "INTEGER: 2" ;;
      13:*) col $c $r "INTEGER: 3" ;;
      14:1.2) col $c $r "INTEGER: 2" ;;
      14:*) col $c $r "INTEGER: 3" ;;
    esac
  done
done
# ATAPI devices: the CD-ROM at hda (2.1) and the tape at hdg (3.3).
cat >> "$WORK/walk.expected" <<EOF
$I.2.5.1.1.1.2.1|INTEGER: 2
$I.2.5.1.1.1.3.3|INTEGER: 3
$I.2.5.1.1.2.2.1|INTEGER: 1
$I.2.5.1.1.2.3.3|INTEGER: 3
$I.2.5.1.1.3.2.1|STRING: "CD-224E"
$I.2.5.1.1.3.3.3|STRING: "OnStream DI-30"
$I.2.5.1.1.4.2.1|STRING: "9.9A"
$I.2.5.1.1.4.3.3|STRING: "1.09"
$I.2.5.1.1.5.2.1|INTEGER: 7
$I.2.5.1.1.5.3.3|INTEGER: 3
$I.2.5.1.1.6.2.1|INTEGER: 1
$I.2.5.1.1.6.3.3|INTEGER: 1
$I.2.5.1.1.7.2.1|INTEGER: 2
$I.2.5.1.1.7.3.3|INTEGER: 3
$I.2.5.1.1.8.2.1|INTEGER: 2
$I.2.5.1.1.8.3.3|INTEGER: 2
$I.2.6.1.1.1.1.1|INTEGER: 1
$I.2.6.1.1.2.1.1|INTEGER: 1
$I.2.6.1.1.3.1.1|INTEGER: 3
$I.2.6.1.1.4.1.1|INTEGER: $((78165360 >> 11))
$I.2.6.1.1.5.1.1|INTEGER: 2
$I.2.6.1.1.6.1.1|INTEGER: 2
$I.2.6.1.1.7.1.1|Hex-STRING: 01 03 
$I.2.6.1.1.8.1.1|INTEGER: 64
$I.2.6.1.1.9.1.1|Hex-STRING: 02 
$I.2.6.1.1.10.1.1|INTEGER: -1
EOF
expect_file_eq "walk of the IDE subtree shows what the profile implies" "$WORK/walk.expected" "$WORK/walk"

# --- S.M.A.R.T. failure of a plain disk: status, condition, trap 14004 ----------
ctl ide smart hde fail
wait_for 10 traps 14004 || fail "trap 14004 arrived"
expect_eq "disk status after the S.M.A.R.T. failure" "INTEGER: 3" "$(get $I.2.4.1.1.6.3.1)"
expect_eq "disk condition after the S.M.A.R.T. failure" "INTEGER: 3" "$(get $I.2.4.1.1.7.3.1)"
wait_for 10 get_is "$I.2.3.1.1.2.3" "INTEGER: 3"  # rolled up after the disk's trap went out
expect_eq "controller condition follows" "INTEGER: 3" "$(get $I.2.3.1.1.2.3)"
trap_line=$(traps 14004 | head -1)
expect_match "trap 14004: generic type 6 from the enterprise" "^TRAP 6 \\.?14004 \\.?1\\.3\\.6\\.1\\.4\\.1\\.232 " "$trap_line"
for vb in "$I.2.4.1.1.1.3.1 = INTEGER: 3" "$I.2.4.1.1.2.3.1 = INTEGER: 1" \
          "$I.2.4.1.1.3.3.1 = STRING: \"WDC WD400BB-00CAA0\"" "$I.2.4.1.1.4.3.1 = STRING: \"13.01B13\"" \
          "$I.2.4.1.1.5.3.1 = STRING: \"WD-WMA1234567\"" "$I.2.4.1.1.6.3.1 = INTEGER: 3" \
          "$I.2.4.1.1.11.3.1 = INTEGER: 2" "$I.2.4.1.1.12.3.1 = INTEGER: 2"; do
  if printf '%s\n' "$trap_line" | grep -qF -- "${vb#.}"; then pass "trap 14004 carries ${vb%% =*}"; else
    fail "trap 14004 carries [$vb]: $trap_line"; fi
done
expect_eq "one disk trap for one change" 1 "$(ntraps 14004)"

# --- a degraded logical drive: trap 14005 ---------------------------------------
ctl ide raid-ld 1 degraded
wait_for 10 traps 14005 || fail "trap 14005 arrived"
expect_eq "logical drive status degraded" "INTEGER: 3" "$(get $I.2.6.1.1.5.1.1)"
expect_eq "logical drive condition degraded" "INTEGER: 3" "$(get $I.2.6.1.1.6.1.1)"
ld_trap=$(traps 14005 | head -1)
# The items' instance is the trailing number of the trap object's name
# (ide/trap14005.0): .14005.0.
for vb in "$I.2.3.1.1.3.14005.0 = STRING: \"AMI Controller\"" "$I.2.3.1.1.5.14005.0 = INTEGER: 0" \
          "$I.2.6.1.1.1.14005.0 = INTEGER: 1" "$I.2.6.1.1.2.14005.0 = INTEGER: 1" \
          "$I.2.6.1.1.5.14005.0 = INTEGER: 3"; do
  if printf '%s\n' "$ld_trap" | grep -qF -- "${vb#.}"; then pass "trap 14005 carries ${vb%% =*}"; else
    fail "trap 14005 carries [$vb]: $ld_trap"; fi
done
test -e "$REG/ide/trap14005.0" && pass "trap object file kept" || fail "trap object file kept"

# --- a member rebuilding: disk trap and rebuilding logical drive -------------------
ctl ide raid-drive 2 rebuilding
wait_for 10 have_traps 14005 2 || fail "second trap 14005"
expect_eq "the member's disk trap" 2 "$(ntraps 14004)"
expect_match "rebuilding member: disk status ok in its trap" "$I\\.2\\.4\\.1\\.1\\.6\\.1\\.3 = INTEGER: 2" "$(traps 14004 | tail -1)"
expect_match "rebuilding logical drive in its trap" "$I\\.2\\.6\\.1\\.1\\.5\\.14005\\.1 = INTEGER: 4" "$(traps 14005 | tail -1)"
expect_eq "rebuilding disk named" "INTEGER: 3" "$(get $I.2.6.1.1.10.1.1)"
expect_eq "logical drive rebuilding" "INTEGER: 4" "$(get $I.2.6.1.1.5.1.1)"

# --- stop: the agent's objects go, its trap files stay ---------------------------
stop_proc agent
expect_eq "the agent logged no sanitizer report" "" \
  "$(grep -E 'Sanitizer|runtime error' "$WORK/agent.log" "$WORK/sim.log" | head -3)"
expect_eq "registry after stop holds only trap files" "trap14005.0 trap14005.1" "$(ls "$REG/ide" | xargs)"
expect_match "IDE subtree empty after stop" "No Such|No more|^$I.1" "$(walk $I.2 | head -1)"

e2e_finish
