#!/bin/bash
# The drive-array agent end to end: the simulated server
# (sim/profiles/array.profile: a kdxis pair with the large drive map, a
# controller of the older driver with the small one), snmpd with the X-socket
# master, snmptrapd, the storage peer and zagarrayd, in private IPC and network
# namespaces (tests/netns-run). A station walks the controller, accelerator,
# logical-drive, spare and performance tables; state changes made through the
# simulator's control commands come back as traps.
#   array_e2e_test.sh <xsocket_master.so> <build dir> <zagobjgen> <zagarrayd> <profile>
set -u
MODULE=$1 BIN=$2 OBJGEN=$3 AGENT=$4 PROFILE=$5
TESTAGENT=/bin/false
. "$(dirname "$0")/../../../tests/e2e/e2e_lib.sh"

e2e_setup
REG=$WORK/var/spool/torvex/storage/registry
SIM=$BIN/sim/torvexsim
E=.1.3.6.1.4.1.232
A=$E.3.2

"$SIM" --root "$WORK" --profile "$PROFILE" >>"$WORK/sim.log" 2>&1 &
PIDS[sim]=$!
wait_for 10 "$SIM" ctl --root "$WORK" show array || { fail "simulator did not start"; exit 1; }
ctl() { "$SIM" ctl --root "$WORK" "$@" >>"$WORK/sim.log" 2>&1; }
traps() { cat "$WORK/traps.log" "$WORK/trapd.log" 2>/dev/null | grep -E "^TRAP 6 \.?$1 " ; }
ntraps() { traps "$1" | wc -l; }
have_traps() { test "$(ntraps "$1")" -ge "$2"; }
# trap_has <trap> <text> <varbind...>: the last trap of that number carries each varbind.
trap_has() {
  local id=$1 what=$2 line; shift 2
  line=$(traps "$id" | tail -1)
  for vb in "$@"; do
    if printf '%s\n' "$line" | grep -qF -- "${vb#.}"; then pass "$what: $id carries ${vb%% =*}"; else
      fail "$what: $id carries [$vb]: $line"; fi
  done
}

start_trapd
start_snmpd
start_peer storage

# A full refresh on every poll (the default is every eighth).
TORVEX_ARRAY_START_DELAY=0 TORVEX_ARRAY_REFRESH_PERIOD=1 "$AGENT" -f -p 1 >>"$WORK/agent.log" 2>&1 &
PIDS[agent]=$!
fourth_pass() { get $A.4.1.1.3.5.16 | grep -q "INTEGER: 4"; }
wait_for 30 fourth_pass || fail "the agent's fourth pass"
wait_for 10 grep -q "Connect agent: *zagarrayd" "$WORK/peer-storage.log" || fail "agent connected"

# --- the walks: every object the profile implies --------------------------------------
exp=$WORK/walk.expected
: > "$exp"
# rows <table prefix> <row index...> -- then one line per column: "value|value|..."
table() {
  local prefix=$1; shift
  local rows=() col=1
  while [ "$1" != -- ]; do rows+=("$1"); shift; done
  shift
  for line in "$@"; do
    IFS='|' read -r -a vals <<<"$line"
    for i in "${!rows[@]}"; do echo "$prefix.$col.${rows[$i]}|${vals[$i]}" >> "$exp"; done
    col=$((col + 1))
  done
}
S='STRING: '; I='INTEGER: '; C='Counter32: '; G='Gauge32: '; H='Hex-STRING: '; N=4294967295
table $A.2.1.1 2 5 6 -- \
  "${I}2|${I}5|${I}6" "${I}16|${I}19|${I}19" "$S\"1.92\"|$S\"2.84\"|$S\"2.84\"" "${I}5|${I}5|${I}5" \
  "${I}2|${I}5|${I}6" "${I}2|${I}2|${I}2" "$S\"B\"|$S\"C\"|$S\"C\"" "${I}-1|${I}6|${I}5" "${I}2|${I}3|${I}4" \
  "${I}2|${I}2|${I}2" "${I}2|${I}2|${I}2" "${I}2|${I}2|${I}2" "${I}2|${I}2|${I}2" "${I}2|${I}2|${I}3" \
  "$S\"P4058SM1\"|$S\"P4080PA1\"|$S\"P4080PB1\"" "${I}2|${I}4|${I}4" "${I}3|${I}2|${I}2" "${I}2|${I}2|${I}2" \
  "${I}2|${I}2|${I}2" '""|""|""' "${I}2|${I}2|${I}2" "${C}0|${C}0|${C}0"
table $A.2.2.1 2 5 -- \
  "${I}2|${I}5" "${I}3|${I}3" "${I}48|${I}96" "${I}2|${I}2" "${I}2|${I}2" "${I}2|${I}2" "${C}0|${C}0" \
  "${C}0|${C}0" "${I}2|${I}2" "${I}16|${I}32" "\"\"|$S\"A4080PA1\"" "${I}64|${I}128"
table $A.3.1.1 2.1 2.2 5.1 5.2 -- \
  "${I}2|${I}2|${I}5|${I}5" "${I}1|${I}2|${I}1|${I}2" "${I}3|${I}2|${I}5|${I}3" "${I}2|${I}2|${I}2|${I}2" \
  "${I}0|${I}0|${I}0|${I}0" "$C$N|$C$N|$C$N|$C$N" "${I}4|${I}4|${I}4|${I}3" "${H}02 |${H}02 |${H}10 |\"\"" \
  "${I}17366|${I}8678|${I}34732|${I}17366" "${H}00 01 |${H}07 |${H}00 01 02 |${H}03 11 " \
  "${I}2|${I}2|${I}2|${I}2" "$G$N|$G$N|$G$N|$G$N" "${I}128|${I}16|${I}64|${I}128" '""|""|""|""' \
  "${C}0|${C}0|${C}0|${C}0" "${H}00 00 |${H}00 00 |${H}00 00 |${H}00 00 " "${I}-1|${I}-1|${I}-1|${I}-1"
table $A.4.1.1 2.2 5.16 -- \
  "${I}2|${I}5" "${I}2|${I}16" "${I}4|${I}4" "${I}-1|${I}-1" "$C$N|$C$N" "${I}2|${I}2" "${I}1|${I}2" \
  "${I}2|${I}0" "${I}-1|${I}-1" "${I}-1|${I}-1" "$G$N|$G$N"
table $A.7.1.1 2.1 5.1 6.1 -- \
  "${I}2|${I}5|${I}6" "${I}1|${I}1|${I}1" "${I}1|${I}1|${I}1" "${I}1|${I}1|${I}1" "${I}12|${I}12|${I}12" \
  "${I}400|${I}400|${I}400" "${I}5|${I}5|${I}5"
table $A.8.1.1 2.1.1 2.2.1 5.1.1 5.2.1 -- \
  "${I}2|${I}2|${I}5|${I}5" "${I}1|${I}2|${I}1|${I}2" "${I}1|${I}1|${I}1|${I}1" "${I}1|${I}1|${I}1|${I}1" \
  "${I}300|${I}600|${I}300|${I}600" "${I}20|${I}40|${I}20|${I}40" "${I}10|${I}20|${I}10|${I}20" \
  "${I}30|${I}60|${I}30|${I}60" "${I}40|${I}80|${I}40|${I}80" "${I}50|${I}100|${I}50|${I}100" \
  "${I}60|${I}120|${I}60|${I}120" "${I}70|${I}140|${I}70|${I}140" "${I}80|${I}160|${I}80|${I}160"
: > "$WORK/walk"
for t in 2 3 4 7 8; do walk $A.$t | sed -e 's/ = /|/' >> "$WORK/walk"; done
expect_file_eq "walks of the controller, logical-drive, spare and performance tables" "$exp" "$WORK/walk"

# --- the request log: each generation's blocks as its driver reads them --------------------
LOG=$WORK/var/log/torvexsim/array.log
for line in \
  "c0 kdxis: cdb 26 00 00 00 00 00 11 02 00 00 type a0 len 512 -> 0x11 identify controller: ok" \
  "c0 kdxis: cdb 26 01 00 00 00 00 12 04 00 00 type a0 len 1024 -> 0x12 sense logical drive status unit 1: ok" \
  "c0 kdxis: cdb 26 00 81 00 00 00 15 00 80 00 type a0 len 128 -> 0x15 identify physical drive drive 0x81: ok" \
  "c0 kdxis: cdb 26 00 81 00 02 00 a0 01 00 00 type a0 len 256 -> 0xa0 drive monitor data drive 0x81 page 0x00200: ok" \
  "c0 kdxis: cdb 27 00 00 00 00 00 a7 22 58 00 type a0 len 8792 -> 0xa7 start performance monitoring: ok" \
  "c0 kdxis: cdb 26 00 00 00 00 00 a8 22 58 00 type a0 len 8792 -> 0xa8 read performance: ok" \
  "c1 kdxis: cdb 26 00 00 00 00 00 82 02 00 00 type a0 len 512 -> 0x82 sense redundant controller parameters: ok" \
  "c0 qdx: cmd 11 unit 80 block 0x00000000 -> 0x11 identify controller: ok" \
  "c0 qdx: cmd 50 unit 81 block 0x00000000 -> 0x50 sense configuration unit 1: ok" \
  "c0 qdx: cmd 15 unit 80 block 0x01000000 -> 0x15 identify physical drive drive 0x01: ok" \
  "c0 qdx: cmd a0 unit 80 block 0x01010200 -> 0xa0 drive monitor data drive 0x01 page 0x10200: ok" \
  "c0 qdx: cmd a8 unit 80 block 0x00000100 -> 0xa8 read performance: ok" \
  "c0 qdx: cmd c1 unit 80 block 0x00000000 -> 0xc1 posted-write status: ok"; do
  if grep -qF -- "$line" "$LOG"; then pass "request log: ${line%% ->*}"; else fail "request log lacks [$line]"; fi
done
expect_eq "no request in a wrong layout" "" "$(grep -m3 'layout error' "$LOG")"
expect_eq "the standby controller reads no drive" "" "$(grep -m1 'c1 kdxis: .*identify physical drive' "$LOG")"

# --- a unit rebuilding and back: two 3008 -----------------------------------------------------
ctl array pairA unit 1 status rebuilding left 250
wait_for 10 traps 3008 || fail "trap 3008 (rebuilding)"
expect_eq "RebuildBlks while rebuilding" "${C}250" "$(get $A.3.1.1.6.5.1)"
expect_eq "PercentRebuild while rebuilding" "${G}75" "$(get $A.3.1.1.12.5.1)"
trap_has 3008 rebuilding "$A.3.1.1.4.5.1 = INTEGER: 7"
wait_for 5 grep -q "Status is now Rebuilding" "$WORK/mail.out"
expect_match "3008 text" "Logical Drive Status Change, device: /dev/kdxis/c0d0, slot number: 5, drive: 1\.\$" \
  "$(grep 'Logical Drive Status Change' "$WORK/mail.out" | head -1)"
ctl array pairA unit 1 status ok
wait_for 10 have_traps 3008 2 || fail "second trap 3008 (back to ok)"
trap_has 3008 "back to ok" "$A.3.1.1.4.5.1 = INTEGER: 2"

# --- the accelerator: 3012, 3013, 3014 ------------------------------------------------------
ctl array pairA accel status temporary
wait_for 10 traps 3012 || fail "trap 3012"
trap_has 3012 "accelerator status" "$A.2.2.1.2.5 = INTEGER: 4"
ctl array pairA accel bad-data on
wait_for 10 traps 3013 || fail "trap 3013"
trap_has 3013 "bad data" "$A.2.2.1.4.5 = INTEGER: 3"
ctl array pairA accel battery 0xF 0
wait_for 10 traps 3014 || fail "trap 3014"
trap_has 3014 "battery" "$A.2.2.1.6.5 = INTEGER: 4"

# --- redundancy failure reason 3: board status 4 and 3015 -------------------------------------
ctl array pairA failure 3
wait_for 10 traps 3015 || fail "trap 3015"
trap_has 3015 "board status" "$A.2.1.1.5.5 = INTEGER: 5" "$A.2.1.1.10.5 = INTEGER: 4"
expect_eq "board status 4" "${I}4" "$(get $A.2.1.1.10.5)"

# --- failover: 3016 for the new active slot only ------------------------------------------------
ctl array failover pairA
wait_for 10 traps 3016 || fail "trap 3016"
trap_has 3016 "failover" "$A.2.1.1.5.6 = INTEGER: 6" "$A.2.1.1.8.6 = INTEGER: 5"
sleep 2
expect_eq "one role trap" 1 "$(ntraps 3016)"
expect_eq "the new active controller" "${I}3" "$(get $A.2.1.1.9.6)"
expect_eq "the new standby controller" "${I}4" "$(get $A.2.1.1.9.5)"

# --- a spare building: 3017 -----------------------------------------------------------------------
ctl array pairA unit 1 spare building
wait_for 10 traps 3017 || fail "trap 3017"
trap_has 3017 "spare building" "$A.4.1.1.3.5.16 = INTEGER: 5" "$A.4.1.1.7.5.16 = INTEGER: 2"

# --- stop: the agent's objects go -------------------------------------------------------------
stop_proc agent
expect_eq "the agent logged no sanitizer report" "" \
  "$(grep -E 'Sanitizer|runtime error' "$WORK/agent.log" "$WORK/sim.log" | head -3)"
expect_eq "registry after stop" "" "$(ls "$REG" | grep -E '^(qdx|stsys)$')"

# --- neither driver loaded: the message, exit status 0 -----------------------------------------------
"$SIM" ctl --root "$WORK" stop >/dev/null 2>&1
wait "${PIDS[sim]}" 2>/dev/null
unset "PIDS[sim]"
out=$(TORVEX_ARRAY_START_DELAY=0 timeout 20 "$AGENT" -f -p 1 2>&1)
st=$?
expect_eq "exit status without a driver" 0 "$st"
expect_match "message without a driver" "both KORAL2 ARRAY and KDXIS drivers are not loaded" "$out"

e2e_finish
