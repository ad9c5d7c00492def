#!/bin/bash
# The health driver's fan controllers end to end: torvexsim, vqxasm and its
# thread lender in private namespaces on the second-generation machine, its
# clock sped up 10 times (the fan shutdown's 60-second countdown takes 6 s).
# Ruxt controllers: a redundant fan pulled logs its removal and the lost
# redundancy without a shutdown; its buddy pulled next starts the countdown;
# putting it back cancels it; a failure. Pemu chip: temperature steps move its
# window, raise its alert line and change its fan's speed register; the
# speed-level fan's scan-chain output bits follow the same zone. ADM1029:
# fans removed, inserted, failed and repaired, a thermal channel above its
# threshold, the latches cleared. The Ruxt blowout on the same machine without
# its speed-controlled fans: a thermal condition gives 0xFE 0xFE once, its end
# the normal bytes after the restore interval.
#   health_fanctl_e2e_test.sh <build dir>
set -u
BIN=$1
. "$(dirname "$0")/health_e2e_lib.sh"
health_e2e_setup health-fanctl-e2e
export TORVEX_TIME_SCALE=10
count() { iml | grep -c -- "$1"; }

start_sim "$TOP/sim/profiles/health-gen2.profile"
start_driver_and_lender
ctl health iml clear >/dev/null

# --- Ruxt fan controllers ----------------------------------------------------------
wait_for 10 eval 'ctl show health | grep -q "iic 0x50 .*ruxt speeds"' || fail "the Ruxt controller is on the bus"
expect_eq "nothing logged at start" "0" "$(count 'class 2 ')"
ctl health ruxt 0x50 0 remove >/dev/null
wait_for 10 eval 'iml | grep -q "class 2 code 4 "' || fail "the removal is logged ($(iml))"
wait_for 10 eval 'iml | grep -q "class 2 code 6 "' || fail "and the lost redundancy ($(iml))"
sleep 1
if in_log "Automatic Operating System Shutdown to take place"; then fail "a redundant fan asks for no shutdown"; else
  pass "a redundant fan asks for no shutdown"; fi
# Its buddy (no redundancy left, buddy absent) starts the countdown.
ctl health ruxt 0x50 1 remove >/dev/null
wait_for 10 in_log "Automatic Operating System Shutdown to take place in 60 seconds" || fail "the lone fan's countdown"
ctl health ruxt 0x50 1 insert >/dev/null
wait_for 10 in_log "The Automatic Operating System Shutdown has been cancelled." || fail "putting it back cancels it"
wait_for 10 eval '[ "$(count "class 2 code 5 ")" = 1 ]' || fail "the insertion is logged ($(iml))"
ctl health ruxt 0x50 0 insert >/dev/null
wait_for 10 in_log "is now redundant" || fail "the group is redundant again"
if ctl health reports | grep -q shutdown; then fail "no shutdown was reported"; else pass "no shutdown was reported"; fi
# A failed fan of a redundant group: action 6, a failure entry.
ctl health ruxt 0x52 1 fail >/dev/null
wait_for 10 eval 'iml | grep -q "class 2 code 2 "' || fail "the failure is logged ($(iml))"
ctl health ruxt 0x52 1 repair >/dev/null
# The controllers' speed bytes: the normal ones from the fans' levels.
expect_match "its normal speed bytes are the fans' levels" "iic 0x52 .*ruxt speeds 0x(80|bf) 0x(80|bf)" "$(ctl show health)"
# --- the Pemu chip and the speed-level fan (zone 5, threshold 65, limit 55) ---------------
pemu() { ctl show health | grep "^iic 0x2e"; }
scan3() { ctl health scan-out | sed -n 's/^scan-out 3 //p'; }
wait_for 10 eval 'pemu | grep -q "local 28C window 25..31 .* speed 0x20 "' || fail "the window around 28 and the minimum speed ($(pemu))"
expect_eq "the speed-level fan starts at level 0 (code 4)" "4" "$(( $(scan3) & 7 ))"
expect_match "the alert is enabled" "config 0x02" "$(pemu)"
ctl health pemu 0x2e local 57 >/dev/null
wait_for 10 eval 'pemu | grep -q "local 57C window 56..58 .* speed 0x39 "' || fail "a step above the limit: one step faster, the window narrowed ($(pemu))"
wait_for 10 eval '[ $(( $(scan3) & 7 )) = 3 ]' || fail "the speed-level fan one level up (code 3, now $(scan3))"
expect_match "the alert line is low again" "alert 0" "$(pemu)"
ctl health pemu 0x2e local 63 >/dev/null
wait_for 10 eval 'pemu | grep -q "speed 0xff"' || fail "near the threshold: full speed ($(pemu))"
wait_for 10 eval '[ $(( $(scan3) & 7 )) = 0 ]' || fail "the speed-level fan at its highest level (code 0, now $(scan3))"
# Neither fan has a presence signal: both read present, with their speed.
fan_row() { grep -E "^ *$1  " "$WORK/proc/vqxfan"; }
wait_for 10 eval 'fan_row 9 | grep -q "Nominal    N/A     High"' || fail "the Pemu fan present at full speed ($(fan_row 9))"
wait_for 10 eval 'fan_row 10 | grep -q "Nominal    N/A     High"' || fail "the speed-level fan present at its highest level ($(fan_row 10))"
ctl health pemu 0x2e local 66 >/dev/null
wait_for 10 eval 'iml | grep -q "class 2 code 1 "' || fail "above the threshold the sensor's alarm is logged ($(iml))"

# --- the ADM1029 ---------------------------------------------------------------------------
adm() { ctl show health | grep "^iic 0x5e"; }
expect_match "started: control bits 2 and 4" "adm1029 control 0x14" "$(adm)"
n4=$(count "class 2 code 4 ") n5=$(count "class 2 code 5 ") n2=$(count "class 2 code 2 ")
ctl health adm1029 0x5e fan 0 remove >/dev/null
wait_for 10 eval '[ "$(count "class 2 code 4 ")" = $((n4 + 1)) ]' || fail "the hot-pluggable fan's removal ($(iml))"
wait_for 10 in_log "Fan 7 located .* has been removed" || fail "and its text"
wait_for 10 eval 'adm | grep -q "fan0 0x01 "' || fail "its latch cleared, the absent bit kept ($(adm))"
ctl health adm1029 0x5e fan 0 insert >/dev/null
wait_for 10 eval '[ "$(count "class 2 code 5 ")" = $((n5 + 1)) ]' || fail "its insertion ($(iml))"
ctl health adm1029 0x5e fan 1 fail >/dev/null
wait_for 10 eval '[ "$(count "class 2 code 2 ")" -gt $n2 ]' || fail "the fixed fan's failure ($(iml))"
ctl health adm1029 0x5e fan 1 repair >/dev/null
wait_for 10 in_log "has returned to normal" || fail "its repair"
ctl health adm1029 0x5e temp 0 70 >/dev/null
sleep 1  # at its threshold: no alarm (counted from here)
t1=$(count "class 2 code 1 ")
ctl health adm1029 0x5e temp 0 71 >/dev/null
wait_for 10 eval '[ "$(count "class 2 code 1 ")" = $((t1 + 1)) ]' || fail "one degree above: the device 49 event ($(iml))"
wait_for 10 eval 'adm | grep -q "temp0 71C 0x00"' || fail "the thermal latch cleared ($(adm))"
stop_all

# --- the Ruxt blowout --------------------------------------------------------------------
# The speed-controlled fans (Pemu, speed-level) put the blowout in its
# every-pass mode, in which the Ruxt controllers only get their normal bytes.
# Without them the default mode shows: the same machine without those two
# fans, a restore interval of 30 s (3 s here), and the ADM1029's thermal
# channel asking for the blowout when it runs hot.
use_root "$TOPWORK/blowout"
awk '
  function flush() {
    if (sec ~ /^\[shaft fan\]/ && buf ~ /mechanism = blowout 27/) buf = ""
    if (sec ~ /^\[shaft\]/) sub(/\nblowout = [0-9a-f ]*/, "\nblowout = 01 1e", buf)
    if (sec ~ /^\[shaft sensor\]/ && buf ~ /\ndevice = 11\n/) sub(/\nreaction = [^\n]*/, "\nreaction = 0x000c 0x000c", buf)
    printf "%s", buf
    buf = ""
  }
  /^\[/ { flush(); sec = $0 }
  { buf = buf $0 "\n" }
  END { flush() }' "$TOP/sim/profiles/health-gen2.profile" >"$WORK/blowout.profile"
grep -q "blowout 27" "$WORK/blowout.profile" && fail "the derived profile keeps no speed-controlled fan"
grep -q "^reaction = 0x000c 0x000c" "$WORK/blowout.profile" || fail "the derived profile: the thermal channel's reaction"
start_sim "$WORK/blowout.profile"
start_driver_and_lender
speeds() { ctl health ruxt "$1" speeds | tr '\n' ' ' | sed 's/ $//'; }
wait_for 10 eval 'ctl show health | grep -q "iic 0x50 .*ruxt speeds"' || fail "the Ruxt controller is on the bus"
sleep 1  # a few polls: no condition, no blowout
expect_eq "no speed written while nothing asks for a blowout" "" "$(speeds 0x50)"
ctl health adm1029 0x5e temp 0 71 >/dev/null
wait_for 10 eval '[ "$(speeds 0x50)" = "0xfe 0xfe" ]' || fail "the condition: full speed on controller 1 ($(speeds 0x50))"
wait_for 10 eval '[ "$(speeds 0x52)" = "0xfe 0xfe" ]' || fail "and on controller 2 ($(speeds 0x52))"
sleep 1.5  # three polls while the condition stands: no further write
expect_eq "one blowout while the condition stands" "0xfe 0xfe" "$(speeds 0x50)"
ctl health adm1029 0x5e temp 0 60 >/dev/null
cleared=$(date +%s%N)
wait_for 20 eval '[ "$(speeds 0x50)" = "0xfe 0xfe 0x80 0xbf" ]' ||
  fail "after the restore interval the normal bytes: slot 0's level, no fan in slot 2 ($(speeds 0x50))"
waited=$(( ($(date +%s%N) - cleared) / 1000000 ))
if [ "$waited" -ge 2000 ]; then pass "the restore waited for its interval (${waited} ms of 3000)"; else
  fail "the normal bytes came after ${waited} ms, before the 3 s restore interval"; fi
expect_eq "controller 2 back as well" "0xfe 0xfe 0x80 0xbf" "$(speeds 0x52)"
stop_all

exit $(( FAILS > 0 ))
