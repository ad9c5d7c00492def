#!/bin/bash
# The drive-array agent end to end: the simulated server
# (sim/profiles/array.profile: a kdxis pair with the large drive map, a
# controller of the older driver with the small one, boxes and tapes), snmpd
# with the X-socket master, snmptrapd, the storage peer and zagarrayd, in
# private IPC and network namespaces (tests/netns-run). A station walks every
# table of the agent, blinks drives with SETs of the BlinkTime items, and a
# scripted sequence of state changes made through the simulator's control
# commands gives exactly the expected trap log.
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
wait_started "${PIDS[sim]}" torvexsim "$SIM" ctl --root "$WORK" show array || { fail "simulator did not start"; exit 1; }
ctl() { "$SIM" ctl --root "$WORK" "$@" >>"$WORK/sim.log" 2>&1; }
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
# A sanitizer build on a loaded machine can answer a SET phase after the
# peer's 900 ms wait; the blink SETs below must not be refused for that.
export TORVEX_PEER_SET_WAIT_MS=5000
start_peer storage

# A full refresh on every second poll (the default is every eighth), so that
# the return from a blink's period of 1 shows.
start_array_agent() {
  TORVEX_ARRAY_START_DELAY=0 TORVEX_ARRAY_REFRESH_PERIOD=2 "$AGENT" -f -p 1 >>"$WORK/agent.log" 2>&1 &
  PIDS[agent]=$!
}
start_array_agent
LOG=$WORK/var/log/torvexsim/array.log
# passes <n>: the pair's active controller has been identified n times.
npasses() { grep -c '^c0 kdxis: .*identify controller' "$LOG" 2>/dev/null; }
passes() { test "$(npasses)" -ge "$1"; }
# more_passes <n>: waits until n more passes have begun.
more_passes() { local k; k=$(npasses); wait_for 120 passes $((k + $1)); }
# period_is <n>: the agent's last change of its refresh period was to n polls.
period_is() {
  test "$(grep -o 'full refresh every [0-9]* polls' "$WORK/agent.log" | tail -1)" = "full refresh every $1 polls"
}
# Every table is filled at the fourth pass; placements take the box id of a
# slot's last box, read after its drives: wait for the sixth.
wait_for 40 passes 6 || fail "the agent's sixth pass"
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
  "${I}2|${I}5|${I}6" "${I}2|${I}3|${I}2" "$S\"B\"|$S\"C\"|$S\"C\"" "${I}-1|${I}6|${I}5" "${I}2|${I}3|${I}4" \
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

# Physical drives: the older driver's controller (slot 2, 7 drives a bus) and
# the pair's (slot 5, 16 a bus). Monitor counters read offset x 100 + drive
# (32-bit) and offset + drive (16-bit) in the simulator, thresholds 1000 +
# offset and 100 + offset.
phys_row() {  # phys_row <slot> <drive> <per bus> <model> <serial> <fw> <size> <width> <speed> <funct1 2 3>
  local sl=$1 d=$2 pb=$3 model=$4 serial=$5 fw=$6 size=$7 width=$8 speed=$9 f1=${10} f2=${11} f3=${12}
  local bus=$((d / pb)) hot=2
  [ "$sl" = 2 ] && bus=$((d > 6 ? 1 : 0))
  [ "$sl" = 2 ] && [ "$bus" = 1 ] && hot=1
  local o=$A.5.1.1 r=$sl.$d
  local vals=("$I$sl" "$I$d" "$S\"$model\"" "$S\"$fw\"" "$I$((d % pb))" "${I}2" "$I$((0x8E * 100 + d))"
    "$C$((0x92 * 100 + d))" "$C$(((0x44 * 100 + d) / 60))" "$C$((0x4C * 100 + d))" "$C$((0x48 * 100 + d))"
    "$C$((0x64 * 100 + d))" "$C$((0x60 * 100 + d))" "$C$((0x74 * 100 + d))" "$C$((0x70 * 100 + d))"
    "$C$((0x50 * 100 + d))" "$C$((0x54 * 100 + d))" "$C$((0x68 * 100 + d))" "$C$((0x6C * 100 + d))"
    "$C$((0x7C * 100 + d))" "$C$((0x78 * 100 + d))" "$I$((0x84 + d))" "$G$f1" "$G$f2" "$G$f3"
    "$C$((0x96 + d))" "$C$((0x98 + d))" "$C$((0x9C + d))" "$C$((0x9E + d))" "$C$((0xA0 + d))"
    "$C$((0xA2 + d))" "$C$((0xA4 + d))" "$C$((0xA6 * 100 + d))" "$C$((0xAA * 100 + d))" "${I}1" "${I}2"
    "${I}2" "$C$((0xB6 * 100 + d))" "$C$((0xC6 + d))" "$C$((0xC8 + d))" "$C$((0xCA + d))" "$C$((0xCC + d))"
    "$C$((0xCE + d))" "${I}3" "$I$size" "$C$((0xB2 * 100 + d))" "$C$((0xAE * 100 + d))" "$I$hot" "${I}3"
    "$I$((bus + 1))" "$S\"$serial\"" "${I}3" "$I$width" "$I$speed" "${I}0" "${C}0" "${I}2" "${I}2")
  for i in "${!vals[@]}"; do echo "$o.$((i + 1)).$r|${vals[$i]}"; done
}
{
  phys_row 2 0 7 "TORVEX BD01864552" 3KQ0SM00 3B05 17366 3 3 90 100 80
  for d in 1 2 7; do phys_row 2 $d 7 "TORVEX BD0366459B" 3KQ0$((1000 + d)) B22D 34732 3 3 $N $N $N; done
  phys_row 5 0 16 "TORVEX BF03685A35" 3KQ0PA00 HPB3 34732 3 6 $N $N $N
  for d in 1 2 3 16 17; do phys_row 5 $d 16 "TORVEX BD0366459B" 3KQ0$((1000 + d)) B22D 34732 3 3 $N $N $N; done
} | sort -t'|' -k1,1V > "$WORK/phys.rows"
# snmpwalk order: column, then slot, then drive.
sort -t. -k14,14n -k15,15n -k16,16n "$WORK/phys.rows" >> "$exp"
thr_row() {  # thr_row <slot> <drive number>
  local vals=("$I$1" "$I$2" "${I}0" "${I}16" "${I}1006" "${I}1010" "${I}1022" "${I}1026" "${I}1034" "${I}1030"
    "${I}0" "${I}0" "${I}0" "${I}0" "${I}156" "${I}158" "${I}162" "${I}164" "${I}166" "${I}168" "${I}170"
    "${I}1072" "${I}1076" "${I}1088" "${I}196" "${I}198" "${I}200" "${I}202" "${I}204" "${I}1" "${I}1" "${I}1"
    "${I}1" "${I}1" "${I}1084" "${I}1080")
  for i in "${!vals[@]}"; do echo "$A.6.1.1.$((i + 1)).$1.$2|${vals[$i]}"; done
}
{ for d in 0 1 2 7; do thr_row 2 $d; done; for d in 0 1 2 3 16 17; do thr_row 5 $d; done; } |
  sort -t. -k14,14n -k15,15n -k16,16n >> "$exp"
table $A.9.1.1 2.1.5.0 5.2.3.0 -- \
  "${I}2|${I}5" "${I}1|${I}2" "${I}5|${I}3" "${I}0|${I}0" "$S\"TORVEX AIT 50\"|$S\"TORVEX DLT 8000\"" \
  "$S\"TAPESM05\"|$S\"TAPEPA13\"" "$S\"4.1B\"|$S\"0122\"" "${I}2|${I}2" "${I}2|${I}3" "${I}0|${I}0" "${I}15|${I}1" \
  "${I}3|${I}2" "${I}3|${I}2" "${I}0|${I}2" "${I}3|${I}3" "${I}-1|${I}-1" "${I}1|${I}1" "${I}1|${I}1"
table $A.10.1.1 2.1.5.0 5.2.3.0 -- \
  "${I}2|${I}5" "${I}1|${I}2" "${I}5|${I}3" "${I}0|${I}0" "${C}12|${C}0" "${C}34|${C}0" "${C}12|${C}2" \
  "${C}0|${C}0" "${C}8192|${C}0"
: > "$WORK/walk"
for t in 2 3 4 5 6 7 8 9 10; do walk $A.$t | sed -e 's/ = /|/' >> "$WORK/walk"; done
sort -V -o "$exp" "$exp"
sort -V -o "$WORK/walk" "$WORK/walk"
expect_file_eq "walks of the controller, logical-drive, spare, drive, threshold, performance and tape tables" \
  "$exp" "$WORK/walk"
cp "$exp" "$WORK/walk.full"

# --- the group objects and the storage boxes -------------------------------------------------
# The group condition is refreshed only by the full refreshes, the first of
# which is the seventh pass (after the start-up pass and the five quick
# ones); its object is written at the end of that pass, before the eighth.
wait_for 20 passes 8 || fail "the agent's eighth pass"
cat > "$WORK/group.expected" <<EOF2
$E.3.1.1.0|${I}1
$E.3.1.2.0|${I}23
$E.3.1.3.0|${I}3
EOF2
: > "$exp"
echo "$E.8.1.1.0|${I}1" >> "$exp"
echo "$E.8.1.2.0|${I}15" >> "$exp"
echo "$E.8.1.3.0|${I}1" >> "$exp"  # the branch's condition, from the peer's package table
ss_col() { local c=$1; shift; local r=(2.1 5.1 5.2); for i in 0 1 2; do echo "$E.8.2.1.1.$c.${r[$i]}|$1"; shift; done; }
{
  ss_col 1 "${I}2" "${I}5" "${I}5"
  ss_col 2 "${C}1" "${C}1" "${C}2"
  ss_col 4 "$S\"TORVEX BX1XEE DT\"" "$S\"TORVEX BX1XEI DB\"" "$S\"TORVEX BX1XAE  T\""
  ss_col 5 "$S\"2.00\"" "$S\"2.00\"" "$S\"2.00\""
  ss_col 6 "$S\"TORVEX\"" "$S\"TORVEX\"" "$S\"TORVEX\""
  ss_col 7 "${I}2" "${I}2" "${I}5"
  ss_col 8 "${I}2" "${I}2" "${I}3"
  ss_col 9 "${I}2" "${I}2" "${I}3"
  ss_col 10 "${I}2" "${I}2" "${I}2"
  ss_col 11 "${I}2" "${I}2" "${I}2"
  ss_col 12 "${I}2" "${I}2" "${I}2"
  ss_col 13 "${I}14" "${I}14" "${I}10"
  ss_col 14 "${I}3" "${I}2" "${I}3"
  ss_col 15 "${I}3" "${I}4" "${I}1"
  ss_col 16 "${I}1" "${I}1" "${I}1"
  ss_col 17 "$S\"BOXSM0\"" "$S\"BOXPA0\"" "$S\"BOXPA1\""
} >> "$exp"
walk $E.3.1 | sed -e 's/ = /|/' > "$WORK/group"
expect_file_eq "the drive-array group object" "$WORK/group.expected" "$WORK/group"
walk $E.8 | sed -e 's/ = /|/' | grep -v "^$E.8.2.2" > "$WORK/stsys"
expect_file_eq "the storage-system group and boxes" "$exp" "$WORK/stsys"

# --- the request log: each generation's blocks as its driver reads them --------------------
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

# --- blink SETs ---------------------------------------------------------------------------------
blinks() { grep "blink drive LEDs" "$LOG" | sed -e 's/.*: ok //'; }
# expect_blink <label> <line>: a blink request equal to the line follows the
# one the previous expect_blink found (on a loaded machine the agent may answer
# a SET phase after the peer's wait, and the next poll may send another
# request before the script reads the log).
BLINK_MARK=0
blink_after() { blinks | tail -n +$((BLINK_MARK + 1)) | grep -qxF -- "$1"; }
expect_blink() {
  if wait_for 10 blink_after "$2"; then
    pass "$1"
    BLINK_MARK=$(blinks | grep -nxF -- "$2" | tail -1 | cut -d: -f1)
  else
    fail "$1: no request [$2] after the line $BLINK_MARK (last: [$(blinks | tail -1)])"
  fi
}
expect_eq "BlinkTime of a drive takes an Unsigned32" "${G}600" "$(set_ $A.5.1.1.56.5.3 u 600)"
expect_blink "blink sent: duration 600, drive 3 (byte 136 + 3)" "duration 600 drives 3"
wait_for 5 grep -q "full refresh every 1 polls" "$WORK/agent.log" || fail "the refresh period drops to 1"
expect_match "a SET of another type is refused" "wrongType|Bad variable type" "$(set_ $A.5.1.1.56.5.3 i 5)"
falls() { test "$(get $A.5.1.1.56.5.3)" = "${C}0"; }
wait_for 15 falls || fail "the drive's BlinkTime falls to 0"
wait_for 10 grep -q "full refresh every 2 polls" "$WORK/agent.log" || fail "the period returns to the default"
set_ $A.5.1.1.56.5.1 u 900 >/dev/null
expect_blink "a second drive" "duration 900 drives 1"
set_ $A.5.1.1.56.5.2 u 300 >/dev/null
ended() { test "$(get $A.5.1.1.56.5.1)" = "${C}0"; }
wait_for 10 ended || fail "a blink of another drive ends the first"
set_ $A.5.1.1.56.5.2 u 0 >/dev/null
expect_blink "0 sends a duration of 1" "duration 1 drives 2"
expect_eq "and is kept as 0" "${C}0" "$(get $A.5.1.1.56.5.2)"
# Times that are not multiples of the agent's step of 150 run out at 0 all
# the same (451, 301, 151, 1, 0), and the period goes back with them.
set_ $A.2.1.1.22.5 u 451 >/dev/null
expect_blink "the controller blinks its drives" "duration 451 drives 0,1,2,3,16,17"
set_ $A.3.1.1.15.5.1 u 301 >/dev/null
expect_blink "the logical drive blinks its members and spares" "duration 301 drives 0,1,2,16"
set_ $A.3.1.1.15.2.1 u 150 >/dev/null
expect_blink "the older driver's controller too" "duration 150 drives 0,1,2"
down() { test "$(get $A.2.1.1.22.5)" = "${C}0" && test "$(get $A.3.1.1.15.5.1)" = "${C}0"; }
wait_for 60 down || fail "controller and logical-drive BlinkTimes count down to 0"
wait_for 120 period_is 2 && pass "the period is back at the default once the last blink ends" ||
  fail "the period is back at the default once the last blink ends"

# A drive blinked again restarts its countdown: it never reads 0 meanwhile.
# The blink lasts 400 s of the controller's clock (150 a second), far past
# the passes read below however slowly a loaded machine runs them.
nblinks() { blinks | wc -l; }
more_blinks() { test "$(nblinks)" -ge "$1"; }
b=$(nblinks)
set_ $A.5.1.1.56.5.3 u 60000 >/dev/null
counting() { v=$(get $A.5.1.1.56.5.3); [ "$v" != "${C}60000" ] && [ "$v" != "${C}0" ]; }
wait_for 120 counting || fail "the drive's blink counts down"
set_ $A.5.1.1.56.5.3 u 60000 >/dev/null
wait_for 60 more_blinks $((b + 2)) || fail "the same blink sent again"
readings=
for _ in 1 2 3 4; do more_passes 1; readings="$readings $(get $A.5.1.1.56.5.3 | sed 's/.*: //')"; done
expect_eq "a drive blinked again never reads 0 while it blinks" "" "$(echo "$readings" | tr ' ' '\n' | grep -x 0)"

# A stop of each BlinkTime sends a duration of 1 and leaves no full refresh on
# every poll behind.
set_ $A.5.1.1.56.5.3 u 0 >/dev/null
expect_blink "a stop of the blinking drive" "duration 1 drives 3"
wait_for 120 period_is 2 || fail "the stopped drive blink gives the default period back"
set_ $A.2.1.1.22.5 u 0 >/dev/null
expect_blink "a stop of the controller's blink" "duration 1 drives 0,1,2,3,16,17"
set_ $A.3.1.1.15.5.1 u 1 >/dev/null
expect_blink "a stop of the logical drive's blink (1)" "duration 1 drives 0,1,2,16"
# Six passes after the one seen at t0 take at least twelve polls of a second
# at the default period (each pass follows two alarms of a second), about six
# at a period of 1. The script sees each pass some time after it began, and on
# a loaded machine that lag reaches seconds: the bound lies halfway.
more_passes 1
t0=$(date +%s.%N)
more_passes 6
t1=$(date +%s.%N)
if period_is 2; then pass "after the stops the period stays at the default"; else
  fail "after the stops the period stays at the default: $(grep 'full refresh every' "$WORK/agent.log" | tail -1)"; fi
if awk "BEGIN { exit !($t1 - $t0 >= 9) }"; then pass "no full refresh on every poll after the stops"; else
  fail "no full refresh on every poll after the stops: 6 passes in $(awk "BEGIN { print $t1 - $t0 }") s"; fi

# A blink the controller refuses fails the SET and changes no BlinkTime, on
# either driver generation: the pair's kdxis controller, a drive of the older
# driver's. A commitFailed that is not the controller's refusal (a SET phase
# the peer no longer waited for, never applied) is asked again.
refusals() { grep -c "blink drive LEDs: fails" "$LOG"; }
# refused <what> <oid> <value> <reads>
refused() {
  local out n try
  for try in $(seq 30); do
    n=$(refusals)
    out=$(set_once "$2" u "$3")
    case $out in
      *resourceUnavailable* | *undoFailed*) pause 1; continue ;;
      *commitFailed*) [ "$(refusals)" -gt "$n" ] || { pause 1; continue; } ;;
    esac
    break
  done
  expect_match "$1: the SET fails" "commitFailed" "$out"
  expect_eq "$1: its BlinkTime reads as before" "$4" "$(get "$2")"
}
ctl array pairA fail 0x16
ctl array small fail 0x16
refused "a controller blink the controller refuses" $A.2.1.1.22.5 600 "${C}0"
refused "a drive blink the older driver's controller refuses" $A.5.1.1.56.2.0 600 "${C}0"
ctl array pairA fail off
ctl array small fail off

# The older driver's controller is monitor-capable: a drive blink there is
# counted down from the time left it reports (the run on a profile without
# monitoring below checks that such a controller is never asked).
asked_time_left() { grep -m1 'c0 qdx: .*sense blink status' "$LOG"; }
expect_eq "no drive blink on the older driver's controller yet" "" "$(asked_time_left)"
set_ $A.5.1.1.56.2.0 u 600 >/dev/null
expect_blink "a drive blink on the older driver's controller" "duration 600 drives 0"
wait_for 60 eval 'test -n "$(asked_time_left)"' && pass "a monitor-capable controller is asked for the time left" ||
  fail "a monitor-capable controller is asked for the time left"
set_ $A.5.1.1.56.2.0 u 0 >/dev/null
expect_blink "its stop" "duration 1 drives 0"
wait_for 120 period_is 2 || fail "the period returns to the default after that blink"

# --- the scripted sequence: exactly the expected trap log --------------------------------------------
# step <traps expected so far> <control command...>
ntrap() { cat "$WORK/traps.log" "$WORK/trapd.log" 2>/dev/null | grep -c "^TRAP 6 "; }
have() { test "$(ntrap)" -ge "$1"; }
step() {
  local want=$1; shift
  ctl array "$@"
  wait_for 15 have "$want" || fail "traps after [$*]: $(ntrap) of $want"
}
wait_for 5 have 1
step 2 pairA unit 1 status rebuilding left 250
expect_eq "RebuildBlks while rebuilding" "${C}250" "$(get $A.3.1.1.6.5.1)"
expect_eq "PercentRebuild while rebuilding" "${G}75" "$(get $A.3.1.1.12.5.1)"
step 3 pairA unit 1 status ok
step 4 pairA accel status temporary
step 5 pairA accel bad-data on
step 6 pairA accel battery 0xF 0
step 7 pairA unit 1 spare building
step 8 pairA unit 1 spare inactive
step 9 small drive 0.1 pull
expect_eq "a pulled drive's object stays, failed" "${I}3" "$(get $A.5.1.1.6.2.1)"
step 10 small drive 0.2 predict on
expect_eq "predictive failure: condition" "${I}3" "$(get $A.5.1.1.37.2.2)"
expect_eq "predictive failure: S.M.A.R.T. status" "${I}3" "$(get $A.5.1.1.57.2.2)"
step 11 small drive 0.0 threshold on
step 12 small drive 0.0 threshold off
step 13 pairA tape 1.3 remove
step 15 small tape 0.5 clean both
step 16 pairA box 1 fan failed
worst() { test "$(get $E.3.1.3.0)" = "${I}4"; }
wait_for 10 worst || fail "misc condition follows the worst controller"
step 17 pairA box 0 panel removed
step 18 pairA box 0 panel in
# npasses: the agent's passes so far (each identifies the first controller).
npasses() { grep -c '^c0 kdxis: .*identify controller' "$LOG" 2>/dev/null; }
step 19 pairA box 0 power degraded
n=$(npasses)
wait_for 60 passes $((n + 2)) || fail "two passes after the power change"
step 20 pairA failure 3
step 24 failover pairA
# A whole pass after the failover before the next one: the pass that saw the
# first may have read one controller before it and the other after, and a
# failover back before the next whole pass would show the early one no change
# (as any two role changes within one pass do).
more_passes 2
step 25 failover pairA
# Two passes more: no trap beyond those listed.
n=$(npasses)
wait_for 60 passes $((n + 2)) || fail "two passes after the failovers"
# Each trap: its number and its object's varbinds (sysName and the trap flags left out).
cat "$WORK/traps.log" "$WORK/trapd.log" 2>/dev/null | grep "^TRAP 6 " | sed -e 's/^TRAP 6 \.\?\([0-9]*\) .*| [^\t]*\t[^\t]*/\1/' -e 's/\t/ /g' \
  -e "s/\\.1\\.3\\.6\\.1\\.4\\.1\\.232\\./E./g" > "$WORK/traps.got"
cat > "$WORK/traps.want" <<'EOF2'
8010 E.8.2.1.1.9.5.2 = INTEGER: 3
3008 E.3.2.3.1.1.4.5.1 = INTEGER: 7
3008 E.3.2.3.1.1.4.5.1 = INTEGER: 2
3012 E.3.2.2.2.1.2.5 = INTEGER: 4
3013 E.3.2.2.2.1.4.5 = INTEGER: 3
3014 E.3.2.2.2.1.6.5 = INTEGER: 4
3017 E.3.2.4.1.1.3.5.16 = INTEGER: 5 E.3.2.4.1.1.1.5.16 = INTEGER: 5 E.3.2.4.1.1.7.5.16 = INTEGER: 2 E.3.2.4.1.1.8.5.16 = INTEGER: 0
3017 E.3.2.4.1.1.3.5.16 = INTEGER: 4 E.3.2.4.1.1.1.5.16 = INTEGER: 5 E.3.2.4.1.1.7.5.16 = INTEGER: 2 E.3.2.4.1.1.8.5.16 = INTEGER: 0
3018 E.3.2.5.1.1.6.2.1 = INTEGER: 3 E.3.2.5.1.1.1.2.1 = INTEGER: 2 E.3.2.5.1.1.50.2.1 = INTEGER: 1 E.3.2.5.1.1.5.2.1 = INTEGER: 1
3018 E.3.2.5.1.1.6.2.2 = INTEGER: 4 E.3.2.5.1.1.1.2.2 = INTEGER: 2 E.3.2.5.1.1.50.2.2 = INTEGER: 1 E.3.2.5.1.1.5.2.2 = INTEGER: 2
3019 E.3.2.5.1.1.1.2.0 = INTEGER: 2 E.3.2.5.1.1.50.2.0 = INTEGER: 1 E.3.2.5.1.1.5.2.0 = INTEGER: 0
3019 E.3.2.5.1.1.1.2.0 = INTEGER: 2 E.3.2.5.1.1.50.2.0 = INTEGER: 1 E.3.2.5.1.1.5.2.0 = INTEGER: 0
3022 E.3.2.9.1.1.1.5.2.3.0 = INTEGER: 5 E.3.2.9.1.1.2.5.2.3.0 = INTEGER: 2 E.3.2.9.1.1.3.5.2.3.0 = INTEGER: 3 E.3.2.9.1.1.4.5.2.3.0 = INTEGER: 0 E.3.2.9.1.1.8.5.2.3.0 = INTEGER: 6
3023 E.3.2.9.1.1.1.2.1.5.0 = INTEGER: 2 E.3.2.9.1.1.2.2.1.5.0 = INTEGER: 1 E.3.2.9.1.1.3.2.1.5.0 = INTEGER: 5 E.3.2.9.1.1.4.2.1.5.0 = INTEGER: 0
3024 E.3.2.9.1.1.1.2.1.5.0 = INTEGER: 2 E.3.2.9.1.1.2.2.1.5.0 = INTEGER: 1 E.3.2.9.1.1.3.2.1.5.0 = INTEGER: 5 E.3.2.9.1.1.4.2.1.5.0 = INTEGER: 0
8008 E.8.2.1.1.7.5.2 = INTEGER: 3
8013 E.8.2.1.1.10.5.1 = INTEGER: 3
8012 E.8.2.1.1.10.5.1 = INTEGER: 2
8015 E.8.2.1.1.11.5.1 = INTEGER: 3
3015 E.3.2.2.1.1.5.5 = INTEGER: 5 E.3.2.2.1.1.10.5 = INTEGER: 4
8015 E.8.2.1.1.11.5.1 = INTEGER: 3
8008 E.8.2.1.1.7.5.2 = INTEGER: 3
8010 E.8.2.1.1.9.5.2 = INTEGER: 3
3016 E.3.2.2.1.1.5.6 = INTEGER: 6 E.3.2.2.1.1.8.6 = INTEGER: 5
3016 E.3.2.2.1.1.5.5 = INTEGER: 5 E.3.2.2.1.1.8.5 = INTEGER: 6
EOF2
expect_file_eq "the trap log: numbers, varbinds and order" "$WORK/traps.want" "$WORK/traps.got"
# The texts, as the trap mail carries them (a worker of the peer mails each
# trap after it went out: wait for the last).
mails() { grep -c "^Trap-ID=" "$WORK/mail.out" 2>/dev/null; }
all_mailed() { [ "$(mails)" -ge "$(ntrap)" ]; }
wait_for 30 all_mailed || fail "every trap mailed: $(mails) mails for $(ntrap) traps"
grep -v "^Trap-ID=\|^$" "$WORK/mail.out" > "$WORK/texts.got"
cat > "$WORK/texts.want" <<'EOF2'
Storage System Temperature Degraded, device: /dev/kdxis/c0d0, slot number : 5, bus number: 2.
Temperature is outside of normal range.
Logical Drive Status Change, device: /dev/kdxis/c0d0, slot number: 5, drive: 1.
Status is now Rebuilding.
Logical Drive Status Change, device: /dev/kdxis/c0d0, slot number: 5, drive: 1.
Status is now OK.
Accelerator Board Status Change for device: /dev/kdxis/c0d0, slot number: 5.
Status is now Temporarily disabled.
Accelerator Board Bad Data, device: /dev/kdxis/c0d0, slot number : 5.
Accelerator lost battery power. Data Loss possible.
Accelerator Board Battery status change, device: /dev/kdxis/c0d0, slot number: 5.
Battery failed. Status: Failed..
Spare Drive Status Change, device: /dev/kdxis/c0d0, bus number: 2, drive: 0.
Status is now Building.
Spare Drive Status Change, device: /dev/kdxis/c0d0, bus number: 2, drive: 0.
Status is now Inactive.
Physical Drive Status Change, device: /dev/qdx/c0d0, bus number: 1, drive: 1.
Status is now Failed.
Physical Drive Status Change, device: /dev/qdx/c0d0, bus number: 1, drive: 2.
Status is now Predictive Failure Occurred.
Physical Drive Threshold passed for device: /dev/qdx/c0d0, 
slot number: 2, bus number : 1, drive: 0
Physical Drive Threshold reset for device: /dev/qdx/c0d0, 
slot number: 2, bus number : 1, drive: 0
Tape Drive Status Change, slot number: 5, bus numner: 1, drive ID: 3.
Status is now MISSING WAS OK
Tape Drive Cleaning Required, slot number: 2, bus number: 0, drive ID: 5
Tape Drive Cleaning Tape Needs Replacing, slot number: 2, bus number: 0, drive ID: 5
Fan Status Change, device: /dev/kdxis/c0d0, slot number: 5, bus number: 2.
Storage system fan status changed to Failed.
Storage System side panel is removed, device: /dev/kdxis/c0d0, slot number: 5, bus number: 1.
Storage System side panel is in place, device: /dev/kdxis/c0d0, slot number : 5, bus number: 1.
Storage System power supply condition has been set to degraded,
device: /dev/kdxis/c0d0, slot number: 5, bus number: 1.
Controller Status Changes:  slot number: 5.
Status is now having cable problem
Storage System power supply condition has been set to degraded,
device: /dev/kdxis/c1d0, slot number: 6, bus number: 1.
Fan Status Change, device: /dev/kdxis/c1d0, slot number: 6, bus number: 2.
Storage system fan status changed to Failed.
Storage System Temperature Degraded, device: /dev/kdxis/c1d0, slot number : 6, bus number: 2.
Temperature is outside of normal range.
Controller Role Changes : Controller in slot 6 is now active
Controller Role Changes : Controller in slot 5 is now active
EOF2
expect_file_eq "the trap texts" "$WORK/texts.want" "$WORK/texts.got"

# --- rebuild figures, a blink after a failover (traps no longer counted) -------------------------
ctl array pairA unit 1 spare building
ctl array pairA unit 1 status rebuilding left 250
spare_pct() { test "$(get $A.4.1.1.11.5.16)" = "$G$1"; }
wait_for 120 spare_pct 75 || fail "the building spare's PercentRebuild follows its unit: $(get $A.4.1.1.11.5.16)"
expect_eq "PercentRebuild, 250 blocks left of 1000" "${G}75" "$(get $A.3.1.1.12.5.1)"
# More blocks left than a drive holds: the figure is unknown (-1), not wrapped.
ctl array pairA unit 1 status rebuilding left 2500
left_2500() { test "$(get $A.3.1.1.6.5.1)" = "${C}2500"; }
wait_for 120 left_2500 || fail "RebuildBlks 2500"
expect_eq "PercentRebuild, 2500 blocks left of 1000" "$G$N" "$(get $A.3.1.1.12.5.1)"
wait_for 120 spare_pct $N || fail "the spare's PercentRebuild follows: $(get $A.4.1.1.11.5.16)"
ctl array pairA unit 1 status ok
ctl array pairA unit 1 spare inactive

# After a failover the blinks go to the pair's active controller (slot 6 now);
# a drive blink counts down to 0 there.
ctl array failover pairA
wait_for 120 have_traps 3016 3 || fail "the third role change"
last_blink_line() { grep "blink drive LEDs" "$LOG" | tail -1 | sed -e 's/ kdxis: .*: ok / /' -e 's/ qdx: .*: ok / /'; }
set_ $A.5.1.1.56.5.1 u 600 >/dev/null
wait_for 60 eval 'test "$(last_blink_line)" = "c1 duration 600 drives 1"' ||
  fail "the drive blink after the failover: [$(last_blink_line)]"
pass "a drive blink after the failover goes to the active controller"
wait_for 120 eval 'test "$(get $A.5.1.1.56.5.1)" = "${C}0"' && pass "and counts down to 0 there" ||
  fail "the drive blink after the failover counts down to 0: $(get $A.5.1.1.56.5.1)"
wait_for 120 period_is 2 || fail "the period returns to the default after the failover blink"
set_ $A.2.1.1.22.5 u 150 >/dev/null
wait_for 60 eval 'test "$(last_blink_line)" = "c1 duration 150 drives 0,1,2,3,16,17"' &&
  pass "a controller blink after the failover goes to the active controller with the pair's drives" ||
  fail "the controller blink after the failover: [$(last_blink_line)]"
wait_for 120 period_is 2 || fail "the period returns to the default after the controller blink"

# --- an unclean stop: the next run shows only the devices that are there -----------------------
# restart_unclean <profile>: kills the agent with -9 and the simulator, then
# starts both again, the simulator on the given profile with a fresh request
# log; waits for the agent's sixth pass.
restart_unclean() {
  kill -9 "${PIDS[agent]}"
  wait "${PIDS[agent]}" 2>/dev/null
  unset "PIDS[agent]"
  stop_proc sim
  mv "$LOG" "$LOG.$1"
  "$SIM" --root "$WORK" --profile "$WORK/$1.profile" >>"$WORK/sim.log" 2>&1 &
  PIDS[sim]=$!
  wait_started "${PIDS[sim]}" torvexsim "$SIM" ctl --root "$WORK" show array || { fail "simulator did not restart"; exit 1; }
  local connects
  connects=$(grep -c "Connect agent: *zagarrayd" "$WORK/peer-storage.log")
  start_array_agent
  wait_for 120 passes 6 || fail "the restarted agent's sixth pass"
  wait_for 120 eval 'test "$(grep -c "Connect agent: *zagarrayd" "$WORK/peer-storage.log")" -gt "$connects"' ||
    fail "the restarted agent connected"
}
# without <file> <section>: the profile without that section.
without() { awk -v drop="[$2]" '/^\[/ { skip = ($0 == drop) } !skip' "$1"; }
mkdir -p "$REG/stsys"
echo x > "$REG/stsys/box.9"  # another storage agent's file
test -e "$REG/qdx/log.2.2" || fail "the first run wrote logical drive 2.2"
without "$PROFILE" "array-unit small.2" > "$WORK/smaller.profile"
grep -q "^\[array-unit small.2\]" "$WORK/smaller.profile" && fail "the smaller profile still has logical drive small.2"
restart_unclean smaller
expect_eq "the earlier run's logical drive 2.2 is gone" "" "$(ls "$REG/qdx" | grep -x 'log\.2\.2')"
expect_eq "another agent's file in the storage-system directory stays" x "$(cat "$REG/stsys/box.9" 2>&1)"
# The walk is the first one's without logical drive 2.2 (its row and its
# performance row) and its member, drive 7 of slot 2 (drive and threshold rows).
grep -vE "^$A\.3\.1\.1\.[0-9]+\.2\.2\||^$A\.8\.1\.1\.[0-9]+\.2\.2\.1\||^$A\.[56]\.1\.1\.[0-9]+\.2\.7\|" \
  "$WORK/walk.full" > "$WORK/walk.smaller"
: > "$WORK/walk"
for t in 2 3 4 5 6 7 8 9 10; do walk $A.$t | sed -e 's/ = /|/' >> "$WORK/walk"; done
sort -V -o "$WORK/walk" "$WORK/walk"
expect_file_eq "after an unclean stop the walk matches the smaller profile row for row" \
  "$WORK/walk.smaller" "$WORK/walk"

# A controller that cannot report a blink's time left (not monitor-capable:
# subsystem 0x4020): its drive's BlinkTime runs down by the agent's own step.
sed -e 's/^subdevice = 0x4058$/subdevice = 0x4020/' "$PROFILE" > "$WORK/nomonitor.profile"
grep -q "subdevice = 0x4020" "$WORK/nomonitor.profile" || fail "the profile without monitoring"
restart_unclean nomonitor
set_ $A.5.1.1.56.2.0 u 600 >/dev/null
wait_for 60 eval 'test "$(last_blink_line)" = "c0 duration 600 drives 0"' ||
  fail "the drive blink on the controller without monitoring: [$(last_blink_line)]"
wait_for 120 eval 'test "$(get $A.5.1.1.56.2.0)" = "${C}0"' &&
  pass "a drive blink on a controller without monitoring counts down to 0" ||
  fail "a drive blink on a controller without monitoring counts down to 0: $(get $A.5.1.1.56.2.0)"
expect_eq "its controller is never asked for the time left" "" "$(asked_time_left)"
wait_for 120 period_is 2 || fail "the period returns to the default after the blink without monitoring"
rm -f "$REG/stsys/box.9"

# --- stop: the agent's objects go, another agent's storage-system file stays -------------------------
mkdir -p "$REG/stsys" && echo x > "$REG/stsys/ss.9.1"
stop_proc agent
expect_eq "the agent logged no sanitizer report" "" \
  "$(grep -E 'Sanitizer|runtime error' "$WORK/agent.log" "$WORK/sim.log" | head -3)"
expect_eq "registry after stop" "" "$(ls "$REG" | grep -E '^qdx$')"
expect_eq "storage-system directory after stop" "ss.9.1" "$(ls "$REG/stsys" | xargs)"

# --- neither driver loaded: the message, exit status 0 -----------------------------------------------
stop_proc sim
# A ceiling for a start that hangs, not a measure of how fast it ends.
out=$(TORVEX_ARRAY_START_DELAY=0 timeout 300 "$AGENT" -f -p 1 2>&1)
st=$?
expect_eq "exit status without a driver" 0 "$st"
expect_match "message without a driver" "both KORAL2 ARRAY and KDXIS drivers are not loaded" "$out"

e2e_finish
