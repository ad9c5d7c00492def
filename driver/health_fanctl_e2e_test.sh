#!/bin/bash
# The health driver's fan controllers end to end: torvexsim, vqxasm and its
# thread lender in private namespaces on the second-generation machine.
# Two scenarios, each with its own machine, side by side: the Ruxt controllers
# on the machine clock as shipped (the fan shutdown's 60-second countdown is
# the window in which the test puts the fan back: scaled down, a loaded
# machine lets it run out), the other controllers and the blowout on a clock
# sped up 10 times (its 600-second restore interval takes 60 s).
# Ruxt controllers: a redundant fan pulled logs its removal and the lost
# redundancy without a shutdown; its buddy pulled next starts the countdown;
# putting it back cancels it; the regain, reported from the group's other
# place, marks the loss entry; a failure, repaired while the driver is
# killed (its entries marked after the restart). Pemu chip: temperature steps
# move its window, raise its alert line and change its fan's speed register; the
# speed-level fan's scan-chain output bits follow the same zone. ADM1029:
# fans removed, inserted, failed and repaired, a thermal channel above its
# threshold, the latches cleared, both sensors' trips ended while the
# driver is killed (their entries marked after the restart). The machine
# overheating: while a sensor is
# past its threshold the Ruxt controllers run at full speed (0xFE 0xFE) and
# the ADM1029 at its alarm speed (0xFF); once none has been for the restore
# interval (600 s, 60 s here), the normal bytes and 0x00 again.
#   health_fanctl_e2e_test.sh <build dir>
set -u
BIN=$1
. "$(dirname "$0")/health_e2e_lib.sh"
scenarios ruxt thermal
health_e2e_setup health-fanctl-e2e
if in_scenario ruxt; then export TORVEX_TIME_SCALE=1; else export TORVEX_TIME_SCALE=10; fi
count() { iml | grep -c -- "$1"; }
# count_log TEXT: the driver's log lines holding the text.
count_log() { klog | grep -c -- "$1"; }

start_sim "$TOP/sim/profiles/health-gen2.profile"
start_driver_and_lender
ctl health iml clear >/dev/null

# --- Ruxt fan controllers ----------------------------------------------------------
if in_scenario ruxt; then
wait_for 120 eval 'ctl show health | grep -q "iic 0x50 .*ruxt speeds"' || fail "the Ruxt controller is on the bus"
expect_eq "nothing logged at start" "0" "$(count 'class 2 ')"
ctl health ruxt 0x50 0 remove >/dev/null
wait_for 120 eval 'iml | grep -q "class 2 code 4 "' || fail "the removal is logged ($(iml))"
wait_for 120 eval 'iml | grep -q "class 2 code 6 "' || fail "and the lost redundancy ($(iml))"
# (the removal's reaction comes before the redundancy's entry, in one pass)
if in_log "Automatic Operating System Shutdown to take place"; then fail "a redundant fan asks for no shutdown"; else
  pass "a redundant fan asks for no shutdown"; fi
# Its buddy (no redundancy left, buddy absent) starts the countdown.
ctl health ruxt 0x50 1 remove >/dev/null
wait_for 120 in_log "Automatic Operating System Shutdown to take place in 60 seconds" || fail "the lone fan's countdown"
ctl health ruxt 0x50 1 insert >/dev/null
wait_for 120 in_log "The Automatic Operating System Shutdown has been cancelled." || fail "putting it back cancels it"
wait_for 120 eval '[ "$(count "class 2 code 5 ")" = 1 ]' || fail "the insertion is logged ($(iml))"
ctl health ruxt 0x50 0 insert >/dev/null
wait_for 120 in_log "is now redundant" || fail "the group is redundant again"
# The loss entry names the place of fan 3, which reported it (location 2);
# the group's regain comes from fan 6 in the other place (location 3) and
# marks that entry all the same.
wait_for 120 eval 'iml | grep -q "class 2 code 6 severity 6 .*data 01 00 00 02 "' &&
  pass "the regain from the other place marks the loss entry" ||
  fail "the regain from the other place marks the loss entry ($(iml))"
expect_eq "one redundancy entry" 1 "$(count 'class 2 code 6 ')"
if ctl health reports | grep -q shutdown; then fail "no shutdown was reported"; else pass "no shutdown was reported"; fi
# A failed fan of a redundant group: action 6, a failure entry.
ctl health ruxt 0x52 1 fail >/dev/null
wait_for 120 eval 'iml | grep -q "class 2 code 2 "' || fail "the failure is logged ($(iml))"
wait_for 120 eval 'iml | grep -q "class 2 code 6 severity 9 .*data 01 00 00 03 "' || fail "and its group's loss ($(iml))"
# Repaired while the driver was away: killed with fan 6 failed, the fan
# repaired before it starts again. Once both controllers have been read
# after its start (their first pass reads presence only), the failure entry
# and the group's loss entry are marked repaired, nothing is added.
kill_driver
ctl health ruxt 0x52 1 repair >/dev/null
start_driver_and_lender
wait_for 120 eval 'iml | grep -q "class 2 code 2 severity 6 .*data 01 00 00 06 03 "' &&
  pass "restarted: the failure repaired meanwhile is marked" ||
  fail "restarted: the failure repaired meanwhile is marked ($(iml))"
wait_for 120 eval 'iml | grep -q "class 2 code 6 severity 6 .*data 01 00 00 03 "' &&
  pass "restarted: the regain meanwhile marks the loss" || fail "restarted: the regain meanwhile marks the loss ($(iml))"
expect_eq "nothing added, nothing open" "1 2 0" \
  "$(count 'class 2 code 2 ') $(count 'class 2 code 6 ') $(count 'class 2 code 6 severity 9 ')"
# The controllers' speed bytes: the normal ones from the fans' levels.
expect_match "its normal speed bytes are the fans' levels" "iic 0x52 .*ruxt speeds 0x(80|bf) 0x(80|bf)" "$(ctl show health)"
fi
# --- the Pemu chip and the speed-level fan (zone 5, threshold 65, limit 55) ---------------
if in_scenario thermal; then
pemu() { ctl show health | grep "^iic 0x2e"; }
scan3() { ctl health scan-out | sed -n 's/^scan-out 3 //p'; }
wait_for 120 eval 'pemu | grep -q "local 28C window 25..31 .* speed 0x20 "' || fail "the window around 28 and the minimum speed ($(pemu))"
expect_eq "the speed-level fan starts at level 0 (code 4)" "4" "$(( $(scan3) & 7 ))"
expect_match "the alert is enabled" "config 0x02" "$(pemu)"
ctl health pemu 0x2e local 57 >/dev/null
wait_for 120 eval 'pemu | grep -q "local 57C window 56..58 .* speed 0x39 "' || fail "a step above the limit: one step faster, the window narrowed ($(pemu))"
wait_for 120 eval '[ $(( $(scan3) & 7 )) = 3 ]' || fail "the speed-level fan one level up (code 3, now $(scan3))"
expect_match "the alert line is low again" "alert 0" "$(pemu)"
ctl health pemu 0x2e local 63 >/dev/null
wait_for 120 eval 'pemu | grep -q "speed 0xff"' || fail "near the threshold: full speed ($(pemu))"
wait_for 120 eval '[ $(( $(scan3) & 7 )) = 0 ]' || fail "the speed-level fan at its highest level (code 0, now $(scan3))"
# Neither fan has a presence signal: both read present, with their speed.
fan_row() { grep -E "^ *$1  " "$WORK/proc/vqxfan"; }
wait_for 120 eval 'fan_row 9 | grep -q "Nominal    N/A     High"' || fail "the Pemu fan present at full speed ($(fan_row 9))"
wait_for 120 eval 'fan_row 10 | grep -q "Nominal    N/A     High"' || fail "the speed-level fan present at its highest level ($(fan_row 10))"
ctl health pemu 0x2e local 66 >/dev/null
wait_for 120 eval 'iml | grep -q "class 2 code 1 "' || fail "above the threshold the sensor's alarm is logged ($(iml))"

# --- the ADM1029 ---------------------------------------------------------------------------
adm() { ctl show health | grep "^iic 0x5e"; }
expect_match "started: control bits 2 and 4" "adm1029 control 0x14" "$(adm)"
n4=$(count "class 2 code 4 ") n5=$(count "class 2 code 5 ") n2=$(count "class 2 code 2 ")
ctl health adm1029 0x5e fan 0 remove >/dev/null
wait_for 120 eval '[ "$(count "class 2 code 4 ")" = $((n4 + 1)) ]' || fail "the hot-pluggable fan's removal ($(iml))"
wait_for 120 in_log "Fan 7 located .* has been removed" || fail "and its text ($(klog | tail -5 | tr '\n' ' '))"
wait_for 120 eval 'adm | grep -q "fan0 0x01 "' || fail "its latch cleared, the absent bit kept ($(adm))"
ctl health adm1029 0x5e fan 0 insert >/dev/null
wait_for 120 eval '[ "$(count "class 2 code 5 ")" = $((n5 + 1)) ]' || fail "its insertion ($(iml))"
ctl health adm1029 0x5e fan 1 fail >/dev/null
wait_for 120 eval '[ "$(count "class 2 code 2 ")" -gt $n2 ]' || fail "the fixed fan's failure ($(iml); $(adm))"
back=$(count_log "has returned to normal")
ctl health adm1029 0x5e fan 1 repair >/dev/null
wait_for 120 eval '[ "$(count_log "has returned to normal")" -gt $back ]' ||
  fail "its repair logged ($(adm); the log ends: $(klog | tail -5 | tr '\n' ' '))"
temp_row() { grep "^ $1 " "$WORK/proc/vqxtemp"; }
ctl health adm1029 0x5e temp 0 70 >/dev/null
wait_for 120 eval 'temp_row 3 | grep -q "/ 70C"' || fail "the channel read at its threshold ($(temp_row 3))"
t1=$(count "class 2 code 1 ")  # at its threshold: no alarm (counted from here)
ctl health adm1029 0x5e temp 0 71 >/dev/null
wait_for 120 eval '[ "$(count "class 2 code 1 ")" = $((t1 + 1)) ]' || fail "one degree above: the device 49 event ($(iml))"
wait_for 120 eval 'adm | grep -q "temp0 71C 0x00"' || fail "the thermal latch cleared ($(adm))"

# --- the machine overheats ---------------------------------------------------------------
# The speed-controlled fans keep the blowout in its every-pass mode; the fans
# that know only full speed still get it while a sensor is past its threshold.
last_pair() { ctl health ruxt "$1" speeds | tail -1; }
ctl health adm1029 0x5e temp 0 95 >/dev/null
ctl health pemu 0x2e local 90 >/dev/null
wait_for 120 eval 'temp_row 3 | grep -q Critical && temp_row 2 | grep -q Critical' ||
  fail "both sensors critical ($(temp_row 2); $(temp_row 3))"
wait_for 120 eval '[ "$(last_pair 0x50)" = "0xfe 0xfe" ]' || fail "full speed on controller 1 ($(last_pair 0x50))"
wait_for 120 eval '[ "$(last_pair 0x52)" = "0xfe 0xfe" ]' || fail "and on controller 2 ($(last_pair 0x52))"
wait_for 120 eval 'adm | grep -q "alarm 0xff"' || fail "the ADM1029's alarm speed ($(adm))"
wait_for 120 eval 'pemu | grep -q "speed 0xff"' || fail "the Pemu fan at its top step ($(pemu))"
# The interval is timed from before the sensors cool: the driver cannot start
# it earlier, however late this script sees them nominal.
cooled=$(date +%s%N)
ctl health adm1029 0x5e temp 0 30 >/dev/null
ctl health pemu 0x2e local 28 >/dev/null
wait_for 120 eval 'temp_row 3 | grep -q Nominal && temp_row 2 | grep -q Nominal' ||
  fail "both sensors nominal again ($(temp_row 2); $(temp_row 3))"
expect_eq "full speed holds while the restore interval runs" "0xfe 0xfe" "$(last_pair 0x50)"
wait_for 300 eval '[ "$(last_pair 0x50)" = "0x80 0xbf" ]' ||
  fail "after the restore interval the normal bytes: slot 0's level, no fan in slot 2 ($(last_pair 0x50))"
waited=$(( ($(date +%s%N) - cooled) / 1000000 ))
if [ "$waited" -ge 55000 ]; then pass "the restore waited for its interval (${waited} ms of 60000)"; else
  fail "the normal bytes came after ${waited} ms, before the 60 s restore interval"; fi
wait_for 120 eval '[ "$(last_pair 0x52)" = "0x80 0xbf" ]' || fail "controller 2 back as well ($(last_pair 0x52))"
wait_for 120 eval 'adm | grep -q "alarm 0x00"' || fail "the ADM1029's alarm speed off ($(adm))"
expect_match "the trips kept their entries" "class 2 code 1 .*class 2 code 1 " "$(iml | tr '\n' ' ')"

# --- trips that ended while the driver was away ----------------------------------------------
# The Pemu sensor and the thermal channel past their limits when the driver
# is killed, cooled before it starts again: at their first readings their
# entries are marked, nothing is added.
ctl health iml clear >/dev/null
ctl health adm1029 0x5e temp 0 95 >/dev/null
ctl health pemu 0x2e local 90 >/dev/null
wait_for 120 eval '[ "$(count "class 2 code 1 severity 9 ")" = 2 ]' || fail "both trips logged ($(iml))"
kill_driver
ctl health adm1029 0x5e temp 0 30 >/dev/null
ctl health pemu 0x2e local 28 >/dev/null
start_driver_and_lender
wait_for 120 eval '[ "$(count "class 2 code 1 severity 6 ")" = 2 ]' &&
  pass "trips ended while the driver was away: both entries marked at its start" ||
  fail "trips ended while the driver was away: both entries marked at its start ($(iml))"
expect_eq "nothing added" "2" "$(iml | grep -c '^entry ')"
fi
stop_all

exit $(( FAILS > 0 ))
