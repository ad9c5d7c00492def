#!/bin/bash
# The health driver's temperature sensors and fans end to end: torvexsim with
# the shipped profile, vqxasm and its thread lender in private namespaces, on a
# machine clock sped up 2 times (the 60-second shutdown countdown takes 30 s,
# a window the checks of a failed part fit in on a loaded machine, even in the
# sanitizer build; the IIC sensors are read every 15 s). A hot-pluggable fan pulled and put
# back; a fixed fan failing (its group's reaction words switch to the one
# asking for a shutdown) and healing; the driver killed and started again
# with a fan out, and with a fan's failure and its group's loss healed
# meanwhile (marked at its start), and with sensor 2's trip ended meanwhile
# (marked at its start); a fan line flapping a few times and
# ending turning, then one flapping past the event-rate guard; the LM75 past
# its threshold and back, then past it until the countdown runs out. After
# each step /proc and the data-table rows the health agent reads (kdt 251,
# 252-254, 256 for the LM75; 351 and 356 for the fans) show the state. Last,
# on a copy with both fan groups on the host board, a restart with fan 1 out
# leaves its group's loss entry open until fan 1 is back, and while the driver
# runs a loss entry both groups share stays open until both are whole.
#   health_env_e2e_test.sh <build dir>
set -u
BIN=$1
. "$(dirname "$0")/health_e2e_lib.sh"
health_e2e_setup health-env-e2e
export TORVEX_TIME_SCALE=2
fan_row() { grep "^ $1 " "$WORK/proc/vqxfan"; }
temp_row() { grep "^ $1 " "$WORK/proc/vqxtemp"; }
# The /proc texts follow the table a moment later: wait for a row.
expect_row() { # NAME fan_row|temp_row N PATTERN
  ROW_PATTERN=$4
  wait_for 120 eval "$2 $3 | grep -Eq \"\$ROW_PATTERN\"" && pass "$1" || fail "$1: $($2 "$3") does not match [$4]"
}
# kdt 356 of the four fans, one line each: valid, status bits, the handling
# bits, the fan's number, type, location, the group's descriptor, the
# reaction word that applies.
fans356() { for i in 0 1 2 3; do dt 356 $i 13; done; }
expect_fans356() { # NAME STATUS1 STATUS2 STATUS3 STATUS4 REACTION1 ... REACTION4
  local name=$1 want= i
  for i in 0 1 2 3; do
    local s=${@:$((i + 2)):1} r=${@:$((i + 6)):1} loc=21 grp=45
    [ "$i" -ge 2 ] && loc=22 grp=85
    want+="01 $s 00 07 00 0$((i + 1)) 01 $loc 00 $grp 00 $r 00"$'\n'
  done
  expect_eq "$name: kdt 356" "${want%$'\n'}" "$(fans356)"
}
in_kern() { grep -q -- "$1" "$WORK/var/log/kern.log"; }
count() { grep -c -- "$1" "$WORK/var/log/kern.log"; }
count_iml() { iml | grep -c -- "$1"; }
gpi_enabled() { # LINE: 1 when the driver has the line's interrupt enabled
  local mask
  mask=$(ctl health asic | sed -n 's/.*enable 0x\([0-9a-f]*\) .*/\1/p')
  echo $(((0x$mask >> $1) & 1))
}

start_sim default
start_driver_and_lender
ctl health iml clear >/dev/null
wait_for 120 eval 'temp_row 3 | grep -q "Nominal   78F/ 26C 176F/ 80C"' || fail "the LM75 is read ($(temp_row 3))"
expect_eq "kdt 351: four fans" "04 01 00 04" "$(dt 351 0 4)"
expect_fans356 "at start every fan present and redundant" 05 05 05 05 10 10 08 08
# kdt 353: the record, hot-pluggable (fans 1 and 2), type and speed valid.
expect_eq "kdt 353" "01 04 00 01 02 01 01 00 00 00 00
01 04 00 01 02 01 01 00 00 00 00
01 00 00 01 02 01 01 00 00 00 00
01 00 00 01 02 01 01 00 00 00 00" "$(for i in 0 1 2 3; do dt 353 $i 11; done)"

# --- a hot-pluggable fan pulled and put back ------------------------------------------
ctl health gpi 2 0 >/dev/null
wait_for 120 eval 'fan_row 1 | grep -q Absent' || fail "fan 1 pulled shows absent ($(fan_row 1))"
wait_for 120 in_kern "is no longer redundant" || fail "its group's redundancy is lost"
expect_match "its removal" "Fan 1 located on the Host System Board has been removed." "$(klog)"
# (reported twice, the second time with its reaction; the event log keeps
# the repeated event in the first one's entry and text)
expect_match "the entries: removed, redundancy lost" \
  "entry 0 class 2 code 4 severity 3 count 1 .*entry 1 class 2 code 6 severity 9 count 1 .*next 2" "$(iml | tr '\n' ' ')"
expect_row "its partner without redundancy" fan_row 2 "Caution    No"
expect_fans356 "fan 1 absent, both under their group's base word" 00 01 05 05 08 08 08 08
ctl health gpi 2 1 >/dev/null
wait_for 120 in_kern "is now redundant" || fail "put back, the group is redundant again"
expect_match "its insertion" "Fan 1 located on the Host System Board has been inserted." "$(klog)"
wait_for 120 eval 'iml | grep -q "entry 2 class 2 code 5 severity 3"' || fail "the insertion's entry ($(iml))"
expect_match "the redundancy's loss entry marked repaired" "entry 1 class 2 code 6 severity 6 " "$(iml)"
expect_fans356 "fan 1 back" 05 05 05 05 10 10 08 08
regain_after_log_clear "class 2 code 6" 2
expect_fans356 "fan 1 back again" 05 05 05 05 10 10 08 08
: > "$WORK/var/log/kern.log"
ctl health iml clear >/dev/null

# --- a fixed fan fails and heals -------------------------------------------------------
ctl health gpi 4 1 >/dev/null
wait_for 120 in_kern "Automatic Operating System Shutdown to take place in 60 seconds" ||
  fail "fan 3's failure starts the shutdown countdown"
expect_row "fan 3 failed" fan_row 3 "Failed     No      Unknown"
expect_row "fan 4 degraded" fan_row 4 "Caution    No      Normal"
expect_match "the redundancy-lost text" "The system of fans, located in the I/O area" "$(klog)"
expect_match "the critical fan's text (its group's base word: action 5)" "A Critical fan \(fan #3\) located in the I/O area" "$(klog)"
expect_match "the entries: redundancy lost, then the failure" \
  "entry 0 class 2 code 6 severity 9 .*entry 1 class 2 code 2 severity 15 " "$(iml | tr '\n' ' ')"
expect_fans356 "fan 3 failed, the group's words switched to shutdown" 05 05 03 01 10 10 01 01
ctl health gpi 4 0 >/dev/null
wait_for 120 in_kern "The Automatic Operating System Shutdown has been cancelled." || fail "fan 3 healed cancels it"
wait_for 120 in_kern "is now redundant" || fail "and its group is redundant again"
expect_match "its repair" "Fan 3 located in the I/O area" "$(klog | grep -A1 'Fan 3 located')"
expect_match "the failure's entry is marked repaired" "entry 1 class 2 code 2 severity 6 " "$(iml)"
expect_fans356 "fan 3 healed" 05 05 05 05 10 10 08 08
expect_eq "no shutdown was started" "" "$(ctl health reports | grep shutdown)"

# --- a regain marks only its own group's loss entry ------------------------------------
# The log cleared behind the driver's back (its numbers start again at 0): the
# I/O area's loss takes the number the host board's loss had. The host
# board's regain leaves that entry open (fans 3 and 4 are still without
# redundancy) and is added with its own location (01: the host board).
loss_open() { iml | grep -q "entry $1 class 2 code 6 severity 9 .*data 01 00 00 0$2 "; }
regain_added() { iml | grep -Eq "entry [0-9]+ class 2 code 6 severity 6 .*data 01 00 00 0$1 "; }
: > "$WORK/var/log/kern.log"
ctl health iml clear >/dev/null
ctl health gpi 2 0 >/dev/null
wait_for 120 loss_open 1 1 || fail "the host board's loss ($(iml))"
ctl health iml clear >/dev/null
ctl health gpi 7 1 >/dev/null
wait_for 120 eval 'iml | grep -q "entry 0 class 2 code 1 severity 9 "' || fail "sensor 2's entry ($(iml))"
ctl health gpi 4 1 >/dev/null
wait_for 120 loss_open 1 2 || fail "the I/O area's loss takes entry 1 ($(iml))"
ctl health gpi 2 1 >/dev/null
wait_for 120 regain_added 1 && pass "the host board's regain is added" ||
  fail "the host board's regain is added ($(iml))"
loss_open 1 2 && pass "the I/O area's loss stays open" || fail "the I/O area's loss stays open ($(iml))"
expect_row "fans 3 and 4 still without redundancy" fan_row 4 "Caution    No"
ctl health gpi 4 0 >/dev/null
ctl health gpi 7 0 >/dev/null
wait_for 120 in_kern "The Automatic Operating System Shutdown has been cancelled." || fail "fan 3 healed cancels it"
wait_for 120 eval 'iml | grep -q "entry 1 class 2 code 6 severity 6 "' || fail "the I/O area's own regain marks it ($(iml))"

# The driver killed and started again while fan 1 is out: the host board's
# group is short at its start, and it learns the group's loss entry from the
# log (entry 3, still open). The regain marks it; entry 0, the I/O area's
# loss (repaired), has the number a forgotten one would default to and is
# left alone.
: > "$WORK/var/log/kern.log"
ctl health iml clear >/dev/null
ctl health gpi 4 1 >/dev/null
wait_for 120 loss_open 0 2 || fail "the I/O area's loss is entry 0 ($(iml))"
ctl health gpi 4 0 >/dev/null
wait_for 120 in_kern "The Automatic Operating System Shutdown has been cancelled." || fail "fan 3 healed cancels it"
ctl health gpi 2 0 >/dev/null
wait_for 120 loss_open 3 1 || fail "the host board's loss is entry 3 ($(iml))"
kill_driver
start_driver_and_lender
expect_row "restarted: fan 2 without redundancy" fan_row 2 "Caution    No"
ctl health gpi 2 1 >/dev/null
wait_for 120 eval 'iml | grep -q "entry 3 class 2 code 6 severity 6 .*data 01 00 00 01 "' &&
  pass "after a restart the host board's regain marks its loss entry" ||
  fail "after a restart the host board's regain marks its loss entry ($(iml))"
expect_eq "no regain added" 0 "$(iml | grep -c 'entry [4-9] class 2 code 6 ')"
expect_eq "the I/O area's entry marked once" 1 "$(iml | grep -c 'class 2 code 6 severity 6 .*data 01 00 00 02 ')"
expect_fans356 "after the restart every fan redundant" 05 05 05 05 10 10 08 08
: > "$WORK/var/log/kern.log"
ctl health iml clear >/dev/null

# Repaired while the driver was away: killed with fan 1 stopped (its failure
# and the host board's loss open) and fan 2 pulled, both back before it
# starts again. Its first reading finds them working and the group whole:
# the failure and the loss entries are marked repaired, nothing is added.
ctl health gpi 0 1 >/dev/null
wait_for 120 eval 'iml | grep -q "class 2 code 2 severity 9 .*data 01 00 00 01 01 "' || fail "fan 1's failure ($(iml))"
wait_for 120 eval 'iml | grep -q "class 2 code 6 severity 9 .*data 01 00 00 01 "' || fail "the host board's loss ($(iml))"
ctl health gpi 3 0 >/dev/null
wait_for 120 eval 'iml | grep -q "class 2 code 4 .*data 01 00 00 02 01 "' || fail "fan 2's removal ($(iml))"
kill_driver
ctl health gpi 0 0 >/dev/null
ctl health gpi 3 1 >/dev/null
: > "$WORK/var/log/kern.log"
start_driver_and_lender
wait_for 120 eval 'iml | grep -q "class 2 code 6 severity 6 "' &&
  pass "a regain while the driver was away: the loss entry marked at its start" ||
  fail "a regain while the driver was away: the loss entry marked at its start ($(iml))"
wait_for 120 eval 'iml | grep -q "class 2 code 2 severity 6 .*data 01 00 00 01 01 "' &&
  pass "a repair while the driver was away: the failure entry marked at its start" ||
  fail "a repair while the driver was away: the failure entry marked at its start ($(iml))"
expect_eq "nothing added" "1 1 3" "$(count_iml 'class 2 code 6 ') $(count_iml 'class 2 code 2 ') $(iml | grep -c '^entry ')"
expect_match "the repair's text" "A fan \(fan #1\) on the Host System Board has returned to normal." "$(klog)"
expect_match "the regain's text" "The system of fans, located on the Host System Board" "$(klog)"
expect_fans356 "restarted: every fan redundant" 05 05 05 05 10 10 08 08
: > "$WORK/var/log/kern.log"
ctl health iml clear >/dev/null

# --- a line flapping below the event-rate guard ends where the line ends -------------
# Fan 2's rotation line, quickly: at most two failures and repairs, four
# events; with the start-up's checks of its two lines, below the limit of ten.
for i in 1 2; do
  ctl health gpi 1 1 >/dev/null
  ctl health gpi 1 0 >/dev/null
done
# (a lost interrupt once left such a fan failed with its line turning)
wait_for 120 eval '[ "$(dt 356 1 13 | cut -d" " -f2)" = 05 ]' || fail "fan 2 turning again is redundant in kdt 356"
expect_fans356 "after the flapping" 05 05 05 05 10 10 08 08
expect_row "fan 2 nominal" fan_row 2 "Nominal    Yes"
expect_eq "its line is still watched" 1 "$(gpi_enabled 1)"
expect_eq "no guard tripped" 0 "$(count 'has been disabled')"

# --- the same line flapping past the guard ---------------------------------------------
flapped=0
while [ "$flapped" -lt 60 ] && ! in_kern "Monitoring of fan #2 has been disabled."; do
  ctl health gpi 1 1 >/dev/null
  ctl health gpi 1 0 >/dev/null
  flapped=$((flapped + 1))
done
wait_for 120 in_kern "Monitoring of fan #2 has been disabled." || fail "fan 2's flapping trips the guard"
wait_for 120 eval '[ "$(gpi_enabled 1)" = 0 ]' || fail "its rotation line is masked"
ctl health gpi 1 0 >/dev/null
# Another line's interrupt handled after the change: the loop has had its turn.
interrupts() { sed -n 's/^Interrupt Count: *\([0-9]*\).*/\1/p' "$WORK/proc/kasmdbug"; }
seen=$(interrupts)
ctl health gpi 20 1 >/dev/null
wait_for 120 eval '[ "$(interrupts)" -gt "$seen" ]' || fail "a later interrupt is handled"
expect_eq "and stays masked with the line turning" 0 "$(gpi_enabled 1)"
expect_row "fan 2 stays failed" fan_row 2 "Failed     No"
expect_row "fan 1 loses its redundancy" fan_row 1 "Caution    No"
expect_fans356 "fan 2 failed by the guard" 01 03 05 05 08 08 08 08
: > "$WORK/var/log/kern.log"
ctl health iml clear >/dev/null

# --- the plain over-temperature inputs trip and recover ----------------------------------
# Sensor 1 (GPI line 6) asks for the shutdown; sensor 2 (line 7) only warns.
ctl health gpi 6 1 >/dev/null
expect_row "sensor 1 tripped" temp_row 1 "Critical"
wait_for 120 in_kern "Automatic Operating System Shutdown to take place in 60 seconds" ||
  fail "sensor 1's reaction starts the shutdown countdown"
ctl health gpi 6 0 >/dev/null
wait_for 120 in_kern "The Automatic Operating System Shutdown has been cancelled." || fail "its recovery cancels it"
expect_match "the dangerous-temperature text" "Thermal Sensor\(#1\) located in the Processor area" "$(klog | tr '\n' ' ')"
expect_row "sensor 1 nominal again" temp_row 1 "Nominal"
wait_for 120 eval 'iml | grep -q "entry 0 class 2 code 1 severity 6 "' || fail "its entry marked repaired ($(iml))"
ctl health gpi 7 1 >/dev/null
expect_row "sensor 2 tripped" temp_row 2 "Critical"
wait_for 120 in_kern "Approaching Dangerous Temperature!" || fail "sensor 2's caution text"
wait_for 120 eval 'iml | grep -q "entry 1 class 2 code 1 severity 9 "' || fail "its entry ($(iml))"
ctl health gpi 7 0 >/dev/null
expect_row "sensor 2 nominal again" temp_row 2 "Nominal"
wait_for 120 eval 'iml | grep -q "entry 1 class 2 code 1 severity 6 "' || fail "its entry marked repaired ($(iml))"
expect_eq "sensor 2 asked for no shutdown" 1 "$(count "Shutdown to take place")"
expect_eq "no shutdown was started" "" "$(ctl health reports | grep shutdown)"
: > "$WORK/var/log/kern.log"
ctl health iml clear >/dev/null

# --- a trip that ended while the driver was away ---------------------------------------
# Sensor 2 past its limit when the driver is killed, back below it before the
# driver starts again: its first reading marks the entry, nothing is added.
ctl health gpi 7 1 >/dev/null
wait_for 120 eval 'iml | grep -q "entry 0 class 2 code 1 severity 9 .*data 01 00 00 02 01 "' || fail "sensor 2's trip ($(iml))"
kill_driver
ctl health gpi 7 0 >/dev/null
: > "$WORK/var/log/kern.log"
start_driver_and_lender
wait_for 120 eval 'iml | grep -q "entry 0 class 2 code 1 severity 6 "' &&
  pass "a trip ended while the driver was away: its entry marked at the start" ||
  fail "a trip ended while the driver was away: its entry marked at the start ($(iml))"
expect_eq "nothing added" "1" "$(iml | grep -c '^entry ')"
expect_match "the recovery's text" "Normal conditions have returned to a Thermal sensor \(#2\) located on the Host System Board." "$(klog)"
expect_row "sensor 2 nominal" temp_row 2 "Nominal"
: > "$WORK/var/log/kern.log"
ctl health iml clear >/dev/null

# --- the LM75 past its threshold and back ----------------------------------------------
# Back before its countdown runs out: nothing else done within that window.
ctl health lm75 0 0x90 81 >/dev/null
wait_for 120 eval 'temp_row 3 | grep -q "Critical 177F/ 81C 176F/ 80C"' || fail "the LM75 at 81C is critical ($(temp_row 3))"
wait_for 120 in_kern "Automatic Operating System Shutdown to take place in 60 seconds" ||
  fail "its reaction starts the shutdown countdown"
ctl health lm75 0 0x90 70 >/dev/null
wait_for 120 in_kern "The Automatic Operating System Shutdown has been cancelled." || fail "below it, the countdown is cancelled"
expect_match "the dangerous-temperature text" \
  "A dangerous temperature condition has been detected by a .*Thermal Sensor\(#3\) located in the I/O area" \
  "$(klog | tr '\n' ' ')"
expect_match "the return to normal" "Normal conditions have returned to a Thermal sensor \(#3\) located in the I/O area." "$(klog)"
expect_match "its entry: class 2 code 1, marked repaired" "entry 0 class 2 code 1 severity 6 " "$(iml)"
wait_for 120 eval 'temp_row 3 | grep -q "Nominal  158F/ 70C 176F/ 80C"' || fail "nominal at 70C ($(temp_row 3))"
expect_eq "kdt 252: severity 6 (repaired), 70C" "01 00 00 00 00 06 01 00 00 03 02 46 50" \
  "$(dt 252 2 48 | cut -d' ' -f1-12,45)"
expect_eq "kdt 253: the alarm word clear" "01 00 00 00 00" "$(dt 253 2 5)"
expect_eq "kdt 254: 70C" "01 01 46 01 50 00" "$(dt 254 2 6)"
expect_eq "no shutdown was started" "" "$(ctl health reports | grep shutdown)"

# --- a countdown that runs out ------------------------------------------------------------
ctl health lm75 0 0x90 85 >/dev/null
wait_for 120 eval 'temp_row 3 | grep -q "Critical 185F/ 85C 176F/ 80C"' || fail "at 85C critical again ($(temp_row 3))"
expect_eq "kdt 252: severity 9, location, 85C, threshold 80C" "01 00 00 00 00 09 01 00 00 03 02 55 50" \
  "$(dt 252 2 48 | cut -d' ' -f1-12,45)"
expect_eq "kdt 253: the alarm word set" "01 00 00 01 00" "$(dt 253 2 5)"
expect_eq "kdt 254: 85C, threshold 80C" "01 01 55 01 50 00" "$(dt 254 2 6)"
expect_eq "kdt 256: the sensor's record" "01 01 00 01 00 03 04 02 00 00 00 01 00" "$(dt 256 2 13)"
expect_eq "kdt 251: four sensors" "04 01 04" "$(dt 251 0 3)"
wait_for 120 in_kern "Automatic Operating System Shutdown Initiated Due to Overheat Condition" ||
  fail "the countdown runs out into the overheat shutdown"
wait_for 120 eval 'ctl health reports | grep -q "^shutdown cpu"' || fail "an orderly shutdown is recorded"
expect_match "its entry: class 14 code 2, overheat" "class 14 code 2 severity 9 .*data 02" "$(iml)"
expect_eq "every kernel-log line carries text after its level and label" "" \
  "$(grep -E '^<[0-7]>([A-Z]+[:!] kasm: *)?$' "$WORK/var/log/kern.log")"

# --- two fan groups in one place: a start decides their loss entry only when both are whole ---
# A copy of the shipped machine with fans 3 and 4 (the second group) on the
# host board beside fans 1 and 2: both groups' loss entries carry the same
# data. Fan 1 pulled (its group's loss open), the driver killed and started
# again with fan 1 still out: the entry stays open although the second group
# reads whole, and fan 1 put back marks it.
stop_all
use_root "$TOPWORK/shared-location"
awk '/^\[/ { fan = ($0 ~ /^\[shaft fan\]/); id = "" }
     fan && /^id = / { id = $3 }
     fan && (id == 3 || id == 4) && /^location = / { sub(/0x0022/, "0x0021") }
     fan && (id == 3 || id == 4) && /^reaction = / { $0 = "reaction = 0x0008 0x0010" }
     { print }' "$TOP/sim/profiles/default.profile" >"$WORK/shared-location.profile"
start_sim "$WORK/shared-location.profile"
start_driver_and_lender
ctl health iml clear >/dev/null
ctl health gpi 2 0 >/dev/null
wait_for 120 eval 'iml | grep -q "entry 1 class 2 code 6 severity 9 .*data 01 00 00 01 "' || fail "fan 1's group loses its redundancy ($(iml))"
kill_driver
: > "$WORK/var/log/kern.log"
start_driver_and_lender
expect_row "restarted: fan 1 still absent" fan_row 1 "Absent"
expect_row "restarted: fan 2 without redundancy" fan_row 2 "Caution    No"
expect_row "restarted: fan 4 in its whole group" fan_row 4 "Nominal    Yes"
expect_match "the loss entry stays open while fan 1's group is short" "entry 1 class 2 code 6 severity 9 " "$(iml)"
if in_kern "is now redundant"; then fail "no regain reported while fan 1 is out ($(klog | grep -A1 'is now redundant'))"; else
  pass "no regain reported while fan 1 is out"; fi
ctl health gpi 2 1 >/dev/null
wait_for 120 eval 'iml | grep -q "entry 1 class 2 code 6 severity 6 "' && pass "fan 1 put back marks the loss entry" ||
  fail "fan 1 put back marks the loss entry ($(iml))"
expect_eq "no loss entry added" 1 "$(count_iml 'class 2 code 6 ')"
expect_eq "one regain reported" 1 "$(count 'is now redundant')"

# While the driver runs: fan 1 pulled, then fan 3 failing (its reaction words
# in this copy ask for no shutdown), the log counts the second group's loss
# in the first group's entry (same data, same hour). Either group whole again
# says so in the kernel log and leaves the entry open while the other is
# short; the last regain marks it. Both orders of the regains.
both_short() { # 0 when both losses are counted in one entry
  : > "$WORK/var/log/kern.log"
  ctl health iml clear >/dev/null
  ctl health gpi 2 0 >/dev/null
  wait_for 120 eval 'iml | grep -q "class 2 code 6 severity 9 count 1 .*data 01 00 00 01 "' ||
    fail "fan 1's group loses its redundancy ($(iml))"
  ctl health gpi 4 1 >/dev/null
  wait_for 120 eval '[ "$(count "is no longer redundant")" = 2 ]' || fail "fan 3's group loses its redundancy ($(klog))"
  [ "$(count_iml 'class 2 code 6 ')" = 1 ] && return 0
  # The clock's hour turned between the losses: both back, once more.
  ctl health gpi 2 1 >/dev/null
  ctl health gpi 4 0 >/dev/null
  wait_for 120 eval '[ "$(count "is now redundant")" = 2 ]' || fail "both groups whole again ($(klog))"
  return 1
}
for first in 2 4; do
  both_short || both_short || fail "two losses within an hour ($(iml))"
  expect_match "fan 1 pulled and fan 3 failed: one loss entry counted twice" \
    "entry 1 class 2 code 6 severity 9 count 2 " "$(iml)"
  expect_row "fan 3 failed" fan_row 3 "Failed     No"
  if [ "$first" = 2 ]; then
    what="fan 1 back, fan 3 still failed"
    ctl health gpi 2 1 >/dev/null
  else
    what="fan 3 turning again, fan 1 still out"
    ctl health gpi 4 0 >/dev/null
  fi
  wait_for 120 eval '[ "$(count "is now redundant")" = 1 ]' || fail "$what: its group's regain is reported ($(klog))"
  expect_match "$what: the shared loss entry stays open" "entry 1 class 2 code 6 severity 9 count 2 " "$(iml)"
  if [ "$first" = 2 ]; then
    expect_row "$what: fan 4 without redundancy" fan_row 4 "Caution    No"
    ctl health gpi 4 0 >/dev/null
  else
    expect_row "$what: fan 2 without redundancy" fan_row 2 "Caution    No"
    ctl health gpi 2 1 >/dev/null
  fi
  wait_for 120 eval 'iml | grep -q "entry 1 class 2 code 6 severity 6 "' &&
    pass "$what, then whole: the last regain marks the loss entry" ||
    fail "$what, then whole: the last regain marks the loss entry ($(iml))"
  wait_for 120 eval '[ "$(count "is now redundant")" = 2 ]' || fail "$what, then whole: two regains reported ($(klog))"
  expect_eq "$what, then whole: no loss entry added" 1 "$(count_iml 'class 2 code 6 ')"
done

exit $(( FAILS > 0 ))
