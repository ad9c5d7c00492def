#!/bin/bash
# The health driver's intelligent power supplies end to end: torvexsim with
# the second-generation profile (a recognised Lunvexador at 0xb0, bay ID 2,
# and a Tressal at 0xb2 read whole, bay ID 3; detect lines 10 and 11),
# vqxasm and its thread lender in private namespaces, the machine clock 100
# times faster. /proc/vqxpwr's "Intelligent" rows; the kdt 156 rows (line
# voltage, capacity, power, texts, firmware, severity, status code); input
# power lost (device 68, status 5, readings cleared) and back (the repair);
# the load-based redundancy lost and regained after a presence change; the
# driver restarted while a supply is out (the regain marks the loss entry
# logged before the restart; a regain while it was away is marked at its
# first pass); an
# overload (status 240, a device 69 event carrying the volts); the power
# switch: turned off in mode 3 it counts down and requests reason 133, and
# the orderly shutdown follows after the switch's delay; returned during the
# countdown it aborts; mode 1 sends command 4 to the general-call address.
#   health_lunv_e2e_test.sh <build dir>
set -u
BIN=$1
. "$(dirname "$0")/health_e2e_lib.sh"
health_e2e_setup health-lunv-e2e
count() { iml | grep -c -- "$1"; }
supply() { ctl health supply "$@" >/dev/null; }
# kdt156 BAY FROM N: bytes FROM..FROM+N-1 of the kdt 156 row of the supply
# in bay BAY (0-based: 1 the Lunvexador, 2 the Tressal), in hex.
kdt156() { dt 156 "$1" 136 | tr ' ' '\n' | sed -n "$(($2 + 1)),$(($2 + $3))p" | tr '\n' ' ' | sed 's/ $//'; }
# u32 BAY FROM: a little-endian 32-bit value of the row.
u32() {
  local b
  read -r -a b <<<"$(kdt156 "$1" "$2" 4)"
  echo $((0x${b[3]}${b[2]}${b[1]}${b[0]}))
}
# text BAY FROM N: the row's bytes as text, up to the first NUL.
text() { kdt156 "$1" "$2" "$3" | sed 's/ 00.*//' | xxd -r -p | tr -d '\0'; }
pwr() { grep -E '^ [23] ' "$WORK/proc/vqxpwr"; }
rows_are() { [ "$(pwr)" = "$(printf '%s\n%s' "$1" "$2")" ]; }
nominal() {
  rows_are " 2  Intelligent  System Board    Nominal    Yes     " " 3  Intelligent  System Board    Nominal    Yes     "
}
caution() {
  rows_are " 2  Intelligent  System Board    Caution    No      " " 3  Intelligent  System Board    Caution    No      "
}

start_sim "$TOP/sim/profiles/health-gen2.profile"
start_driver_and_lender
ctl health iml clear >/dev/null

# --- start: both supplies carry the light load together ----------------------------
wait_for 120 nominal && pass "/proc/vqxpwr: two intelligent supplies, redundant" ||
  fail "/proc/vqxpwr: two intelligent supplies, redundant ($(pwr))"
wait_for 120 eval '[ "$(u32 2 5)" = 1120000 ]' && pass "kdt 156: the Tressal's capacity at 230 V (mW)" ||
  fail "kdt 156: the Tressal's capacity ($(dt 156 2 136))"
line=$(u32 1 1)
[ "$line" -gt 225000 ] && [ "$line" -lt 235000 ] && pass "kdt 156: the line voltage ($line mV)" ||
  fail "kdt 156: the line voltage ($line mV)"
expect_eq "kdt 156: the Lunvexador's capacity (mW)" "720000" "$(u32 1 5)"
[ "$(u32 1 9)" -gt 0 ] && pass "kdt 156: the power in use" || fail "kdt 156: the power in use ($(u32 1 9))"
expect_eq "kdt 156: the identification text (the serial number)" "LX720-P5A01124" "$(text 1 67 14)"
expect_eq "kdt 156: the model text of a supply read whole" "169125-001" "$(text 2 99 10)"
expect_eq "kdt 156: the firmware" "06 16" "$(kdt156 1 134 2)"
expect_eq "kdt 156: the firmware of the second" "06 15" "$(kdt156 2 134 2)"
expect_eq "kdt 156: severity and status code clear" "00 00" "$(kdt156 1 17 1) $(kdt156 1 22 1)"
expect_eq "kdt 158: answering, two line entries, three outputs, a sensor, a fan" "01 02 03 01 01" "$(dt 158 1 5)"
expect_eq "nothing logged at start" "0" "$(count 'class 11 ')"

# --- input power lost and back -----------------------------------------------------
supply 0xb2 ac lose
wait_for 120 eval '[ "$(count "class 11 code 8 ")" = 1 ]' && pass "input power lost: a device 68 event" ||
  fail "input power lost: a device 68 event ($(iml))"
wait_for 120 in_log "Please confirm the power cord is correctly attached." && pass "its text" || fail "its text"
wait_for 120 eval '[ "$(kdt156 2 22 1)" = 05 ]' && pass "status 5" || fail "status 5 ($(kdt156 2 22 1))"
expect_eq "readings cleared: line, capacity, power" "0 0 0" "$(u32 2 1) $(u32 2 5) $(u32 2 9)"
expect_eq "its severity" "09" "$(kdt156 2 17 1)"
wait_for 120 in_log "is no longer redundant" && pass "the redundancy is lost" || fail "the redundancy is lost"
supply 0xb2 ac restore
wait_for 120 in_log "has returned normal" && pass "input power back: the repair" || fail "input power back: the repair"
wait_for 120 eval '[ "$(kdt156 2 22 1)" = 00 ]' && pass "status clear again" || fail "status clear again"
wait_for 120 eval '[ "$(u32 2 5)" = 1120000 ]' && pass "its capacity read again" || fail "its capacity read again"
wait_for 120 in_log "is now redundant" && pass "redundant again" || fail "redundant again"
wait_for 120 nominal || fail "/proc/vqxpwr nominal again ($(pwr))"
expect_eq "one device 68 event, marked repaired" "1" "$(count 'class 11 code 8 ')"

# --- the load: 800 W is more than either supply carries alone ------------------------
lost=$(klog | grep -c "is no longer redundant")
supply 0xb0 load 400
supply 0xb2 load 400
wait_for 120 eval '[ "$(klog | grep -c "is no longer redundant")" -gt $lost ]' && pass "load redundancy lost" ||
  fail "load redundancy lost"
wait_for 120 caution && pass "/proc/vqxpwr: both working, not redundant" || fail "/proc/vqxpwr: caution ($(pwr))"
expect_eq "no supply failed" "00 00" "$(kdt156 1 22 1) $(kdt156 2 22 1)"
supply 0xb0 load 100
supply 0xb2 load 100
# A loss by the load is repaired after a presence change: the Tressal pulled
# and put back.
back=$(klog | grep -c "is now redundant")
ctl health gpi 11 0 >/dev/null
supply 0xb2 remove
wait_for 120 eval '[ "$(count "class 11 code 4 ")" = 1 ]' && pass "its removal" || fail "its removal ($(iml))"
ctl health gpi 11 1 >/dev/null
supply 0xb2 insert
wait_for 120 eval '[ "$(count "class 11 code 5 ")" = 1 ]' && pass "its insertion" || fail "its insertion ($(iml))"
wait_for 120 eval '[ "$(klog | grep -c "is now redundant")" -gt $back ]' && pass "load redundancy regained" ||
  fail "load redundancy regained"
wait_for 120 nominal || fail "/proc/vqxpwr nominal after the load ($(pwr))"

# --- the driver restarted while a supply is out ---------------------------------------
# The Tressal pulled (the redundancy's loss entry), then the driver killed.
tressal_out_driver_killed() {
  ctl health iml clear >/dev/null
  ctl health gpi 11 0 >/dev/null
  supply 0xb2 remove
  wait_for 120 eval 'iml | grep -q "class 11 code 6 severity 9 "' || fail "the loss entry ($(iml))"
  kill_driver
}
tressal_in() {
  ctl health gpi 11 1 >/dev/null
  supply 0xb2 insert
}
# Started again, the driver finds the supplies short at its first pass and
# learns that entry, still open: the Tressal put back, the regain marks it.
tressal_out_driver_killed
start_driver_and_lender
wait_for 120 eval 'grep -qE "^ 3 .*Absent" "$WORK/proc/vqxpwr"' || fail "restarted: the Tressal absent ($(pwr))"
tressal_in
wait_for 120 eval 'iml | grep -q "class 11 code 6 severity 6 "' && pass "after a restart the regain marks the loss entry" ||
  fail "after a restart the regain marks the loss entry ($(iml))"
expect_eq "one redundancy entry" 1 "$(count 'class 11 code 6 ')"
wait_for 120 nominal || fail "/proc/vqxpwr nominal after the restart ($(pwr))"
# The Tressal put back before the driver starts again: its first pass finds
# the supplies redundant and marks the loss.
tressal_out_driver_killed
tressal_in
start_driver_and_lender
wait_for 120 nominal || fail "restarted: /proc/vqxpwr nominal ($(pwr))"
wait_for 120 eval 'iml | grep -q "class 11 code 6 severity 6 "' &&
  pass "a regain while the driver was away marks the loss entry at its first pass" ||
  fail "a regain while the driver was away marks the loss entry at its first pass ($(iml))"
expect_eq "one redundancy entry" 1 "$(count 'class 11 code 6 ')"

# --- an overload --------------------------------------------------------------------
supply 0xb0 load 900
wait_for 120 eval 'iml | grep -q "class 11 code 9 severity 9 .* data 01 00 00 02 01 03"' &&
  pass "overload: a device 69 event carrying 3 V" || fail "overload: a device 69 event carrying 3 V ($(iml))"
wait_for 120 eval '[ "$(kdt156 1 22 1)" = f0 ]' && pass "status 240" || fail "status 240 ($(kdt156 1 22 1))"
supply 0xb0 load 100

# --- the power switch ----------------------------------------------------------------
# Each policy on a machine of its own (the table's switch settings come at the
# driver's start), with the driver's traces on to see the countdown's end.
traced() { grep -q -- "$1" "$WORK/var/log/kern.log"; }
bay() { ctl show health | grep "^iic $1 "; }
switch_machine() {
  stop_all
  use_root "$TOPWORK/$1"
  export TORVEX_HEALTH_SWITCH_MODE=$2 TORVEX_HEALTH_SWITCH_COUNTDOWN=$3
  start_sim "$TOP/sim/profiles/health-gen2.profile"
  start_driver_and_lender -o 0x10000
  wait_for 120 nominal || fail "$1: the supplies are watched ($(pwr))"
}
# Mode 1: power off after a countdown of 2 steps: command 4 to the
# general-call address, which every supply takes, the delay 2 before it.
switch_machine mode1 1 2
# The settings pass writes the delay after the supplies' first readings.
wait_for 120 eval 'bay 0xb0 | grep -q " delay 4 "' && pass "mode 1: the delay is twice the countdown" ||
  fail "mode 1: the delay is twice the countdown ($(bay 0xb0))"
supply 0xb0 switch off
wait_for 120 eval 'bay 0xb0 | grep -q " off "' && pass "mode 1: the supplies are switched off" ||
  fail "mode 1: the supplies are switched off ($(bay 0xb0))"
expect_match "by the general call 4" "general( [0-9]+)* 4( |$)" "$(bay 0xb2)"
# The next settings pass gives the supplies their delay 4 again: the simulated
# supply keeps the delay it had when it was switched off.
expect_match "after the power-off delay 2" " off after delay 2 " "$(bay 0xb2)"
wait_for 120 traced "Power switch: supplies switched off." || fail "mode 1: the policy's end"
expect_eq "mode 1: no shutdown request" "" "$(ctl health reports | grep shutdown)"

# Mode 3: an orderly shutdown after a countdown of 200 steps (0.82 s each),
# and 200 seconds more. Returned during the countdown, the switch aborts it.
switch_machine mode3 3 200
wait_for 120 eval 'bay 0xb0 | grep -q " delay 180 "' && pass "mode 3: the delay 180" ||
  fail "mode 3: the delay 180 ($(bay 0xb0))"
supply 0xb0 switch off
wait_for 120 traced "Power switch pressed." || fail "mode 3: the countdown starts"
supply 0xb0 switch on
wait_for 120 traced "Power switch: countdown aborted." && pass "returned during the countdown, it aborts" ||
  fail "returned during the countdown, it aborts"
expect_eq "no shutdown was requested" "" "$(klog | grep "Shutdown to take place")"
supply 0xb0 switch off
wait_for 120 in_log "Automatic Operating System Shutdown to take place in 200 seconds" &&
  pass "the countdown's end requests reason 133 with the switch's delay" || fail "the shutdown request"
requested=$(date +%s%N)
wait_for 120 traced "Power switch: shutdown requested." || fail "mode 3: the policy's end"
wait_for 120 eval 'ctl health reports | grep -q "shutdown cpu"' && pass "the orderly shutdown follows" ||
  fail "the orderly shutdown follows ($(ctl health reports))"
# (200 s are 2000 ms here; the request was seen somewhat after it was made)
waited=$(( ($(date +%s%N) - requested) / 1000000 ))
if [ "$waited" -ge 1000 ]; then pass "the orderly shutdown waited for the delay (${waited} ms)"; else
  fail "the orderly shutdown came ${waited} ms after the request, before the switch's delay"; fi
expect_eq "requested once, though the switch stays off" "1" "$(klog | grep -c "Shutdown to take place")"
expect_match "the recovery timer kept alive through the countdown" " expiries 0 " "$(ctl health asr)"

exit $(( FAILS > 0 ))
