#!/bin/bash
# The health driver's one-of-a-kind features end to end: torvexsim, vqxasm and
# its thread lender in private namespaces on a machine clock sped up 100
# times. On the shipped machine: the shutdown input's immediate shutdown to
# the ACPI soft-off at the reboot notification, the health request's
# event-log entry, the power state and crash cart in the data table, memory
# errors past their rate (text, entry, error correction switched off),
# corrected cache errors and a machine-check exception, the identification
# light. On the second-generation machine: resilient memory in kdt 1700-1707,
# a processor its SMBIOS records place flagged, a board taken out and put
# back, and the online spare taking over from a failing unit.
#   health_features_e2e_test.sh <build dir>
set -u
BIN=$1
. "$(dirname "$0")/health_e2e_lib.sh"
health_e2e_setup health-features-e2e
# A clock sped up 10 times, not 100: a unit's three memory errors must fall
# within its 10-minute window, which a loaded machine would stretch past at
# the usual pace (one minute of real time here).
export TORVEX_TIME_SCALE=10
start() {
  start_sim "$1"
  start_driver_and_lender
}
# One memory error, waited for until the driver has taken its record.
taken() { ctl health ecc | sed -n 's/.* taken \([0-9]*\)$/\1/p'; }
ecc_error() {
  local before
  before=$(taken)
  ctl health ecc 1 2 0 >/dev/null
  wait_for 120 eval '[ "$(taken)" -gt '"$before"' ]' || fail "the driver takes the memory error's record"
}

# --- the shipped machine -------------------------------------------------------------
sed -e 's/^\[health\]$/[health]\nreboot_delay = 30\nmca_banks = 5/' "$TOP/sim/profiles/default.profile" \
  > "$WORK/gen1.profile"
start "$WORK/gen1.profile"
ctl health iml clear >/dev/null
expect_eq "the system features are listed" "01 01 01 00" "$(dt 2001 0 4)"
expect_eq "health request 1 (normal) after start, no cart" "01 01 00" "$(dt 2002 0 4 | cut -d' ' -f1-3)"
expect_match "the power state read at start" "^01 00 00 " "$(dt 1902 0 13)"
# The power-state and crash-cart inputs are recorded.
ctl health gpi 9 1 >/dev/null
wait_for 120 eval '[ "$(dt 1902 0 13 | cut -d" " -f3)" = 01 ]' || fail "power state 1 in kdt 1902 ($(dt 1902 0 13))"
ctl health gpi 11 1 >/dev/null
wait_for 120 eval '[ "$(dt 2002 0 4 | cut -d" " -f3)" = 01 ]' || fail "the crash cart in kdt 2002 ($(dt 2002 0 4))"
# The health request input leaves its normal value: an entry of class 34 code 14.
ctl health gpi 10 0 >/dev/null
wait_for 120 eval 'iml | grep -q "class 34 code 14"' || fail "the health request is logged ($(iml))"
expect_eq "its value in kdt 2002" "01 00 01" "$(dt 2002 0 4 | cut -d' ' -f1-3)"
# Memory errors: a unit's third error within the window trips it.
ecc_error
ecc_error
# Its pass over, the driver watches line 32 again.
wait_for 120 eval 'ctl health asic | grep -q "special 32 on"' || fail "line 32 on again ($(ctl health asic))"
expect_eq "below the rate nothing is logged" "" "$(iml | grep 'class 3 ')"
ctl health ecc 1 2 0 >/dev/null
wait_for 120 in_log "has exceeded its threshold of correctable errors" || fail "the unit's text"
expect_match "and its entry of class 3" "class 3 code 1 " "$(iml)"
expect_match "kecc 21: error correction is no longer active" "u32 0" "$("$CTL" kecc 21 u32 2>&1)"
expect_match "line 32 stays masked" "special 32 off" "$(ctl health asic)"
# Corrected cache errors of processor 1: six within the hour flag it through
# the CRU (slot 0: with the ROM's system information table the driver does
# not match processors to their SMBIOS records) and end its machine-check
# loop.
ctl health mcerr 1 0 6 >/dev/null
wait_for 120 eval 'ctl health cru | grep -q "processor flagged slot 0"' || fail "the processor is flagged ($(ctl health cru))"
wait_for 120 in_log "Processor in Location 0 FAILED." || fail "after its failure was noticed"
# A machine-check exception on processor 0: its handler decodes the ROM's
# record like an NMI's.
ctl health mce 0 1 0xb200000000000151 6 processor=0 >/dev/null
wait_for 120 in_log "NMI - Processor cache parity error (CPU 1)" || fail "the exception's record is decoded"
expect_match "by the machine-check handler" "MCA Handler has been called!" "$(klog)"
# The identification light: kdt 1503 (1, 1) turns it on through the CRU and
# (1, 4) reads it back; a change at the panel reaches kdt 1501 with its
# button's interrupt.
expect_eq "kdt 1503 (1, 4): the light is off" "00" "$(dt 1503 0 5 0 1 4 | cut -d' ' -f2)"
dt 1503 0 5 0 1 1 >/dev/null
expect_match "kdt 1503 (1, 1) turns it on" "light 1" "$(ctl health cru)"
expect_eq "and (1, 4) reads it back" "01" "$(dt 1503 0 5 0 1 4 | cut -d' ' -f2)"
ctl health cru light 2 >/dev/null
ctl health gpi 19 1 >/dev/null
wait_for 120 eval '[ "$(dt 1501 0 5 | cut -d" " -f2)" = 02 ]' || fail "the panel's change reaches kdt 1501 ($(dt 1501 0 5))"
# The MAX1617 (reaction: no shutdown) read again at each pass: at its
# threshold it is critical and logged, below it nominal again.
temp_row() { grep "^ $1 " "$WORK/proc/vqxtemp"; }
ctl health max1617 0 0x98 local 80 >/dev/null
wait_for 120 eval 'temp_row 4 | grep -q Critical' || fail "the MAX1617 at its threshold is critical ($(temp_row 4))"
wait_for 120 eval 'iml | grep -q "class 2 code 1"' || fail "the trip is logged ($(iml))"
ctl health max1617 0 0x98 local 30 >/dev/null
wait_for 120 eval 'temp_row 4 | grep -q "Nominal .* 30C"' || fail "below its threshold it is nominal again ($(temp_row 4))"
expect_match "the chip's limits as the driver set them" "iic 0x98 .* max1617 local 30C high 80C low -128C" \
  "$(ctl show health)"
# The shutdown input: an immediate shutdown, the reboot notification 30 s
# later, then the ACPI soft-off.
ctl health gpi 8 1 >/dev/null
wait_for 120 eval 'ctl health reports | grep -q "shutdown cpu"' || fail "the shutdown input asks for the orderly shutdown"
wait_for 120 eval 'ctl health asr | grep -q "softoff 1"' || fail "at the reboot notification the soft-off ($(ctl health asr))"
expect_match "after the power-off attempt" "Unable to power off system!" "$(klog)"
stop_all

# --- the second-generation machine (a root of its own) ----------------------------------------
use_root "$WORK/gen2"
start "$TOP/sim/profiles/health-gen2.profile"
ctl health iml clear >/dev/null
# 1700: 4 sockets, 2 boards, capabilities 0, 4 and 1 set (0x13), query answer
# 0, protected mode.
u32s() {
  local a=($1) out=() i
  for ((i = 0; i + 3 < ${#a[@]}; i += 4)); do out+=($((16#${a[i+3]}${a[i+2]}${a[i+1]}${a[i]}))); done
  echo "${out[*]}"
}
expect_eq "kdt 1700: the configuration" "4 2 0 0 1 1 0 1 0 0 0 0 0 0 0 0 0 0 0 0 0 1 0 1 0" "$(u32s "$(dt 1700 0 100)")"
expect_eq "kdt 1701: subsystem status 1 (the spare ready), speed 133, 512 MB spare, 1024 MB active, 1536 MB in all" \
  "7 133 512 1024 1536 0" "$(u32s "$(dt 1701 0 24)")"
expect_match "kdt 1702: board 1 with 4 sockets" "^01 00 00 00 04 00 00 00 " "$(dt 1702 1 152)"
expect_eq "and its sums (spare, active, total)" "256 512 768" "$(u32s "$(dt 1702 1 152 | cut -d' ' -f141-152)")"
expect_eq "kdt 1705: board 1 present, not mirrored-lost, normal" "1 2 0 0 1" "$(u32s "$(dt 1705 1 60 | cut -d' ' -f1-20)")"
out=$(dt 1706 1 382 1)
expect_eq "kdt 1706: DIMM 1 of board 1 present, 256 MB at 133 MHz" "1 1 0 1" \
  "$(u32s "$(echo "$out" | cut -d' ' -f1-16)")"
expect_eq "its size and speed" "256 133" "$(u32s "$(echo "$out" | cut -d' ' -f63-70)")"
expect_eq "its SPD bytes are valid, byte 0 first" "1 80" "$(u32s "$(echo "$out" | cut -d' ' -f123-126)") $(echo "$out" | cut -d' ' -f127)"
expect_eq "kdt 1707: the spare DIMM 3 is in use" "1 3 0 2" "$(u32s "$(dt 1707 1 56 3 | cut -d' ' -f1-16)")"
expect_match "kdt 1707: no DIMM 9" "^result -1 errno 1 " "$("$CTL" dt 1707 1 56 9 2>&1)"
# Corrected cache errors of the second processor (APIC id 1): the slot its
# SMBIOS records give is flagged.
ctl health mcerr 1 0 6 >/dev/null
wait_for 120 eval 'ctl health cru | grep -q "processor flagged slot 2"' || fail "the processor in slot 2 is flagged ($(ctl health cru))"
# A board taken out and put back.
ctl health resmem remove 2 >/dev/null
wait_for 120 eval 'iml | grep -q "class 3 code 13"' || fail "the removal and the lost mirror are logged ($(iml))"
expect_eq "kdt 1705: board 2 out" "2 0" "$(u32s "$(dt 1705 2 60 | cut -d' ' -f1-8)")"
expect_eq "kdt 1701: the sums without it" "768" "$(u32s "$(dt 1701 0 24 | cut -d' ' -f17-20)")"
ctl health resmem insert 2 >/dev/null
# (the same class, code and data as the removal: within the same minute the
# log counts it in that entry, else it makes a new one)
code4() { iml | awk '/class 3 code 4 /{for (i = 1; i < NF; i++) if ($i == "count") n += $(i + 1)} END {print n + 0}'; }
wait_for 120 eval 'test "$(code4)" -eq 2' || fail "the insertion is logged ($(iml))"
wait_for 120 eval 'iml | grep -q "class 3 code 13 severity 6 "' && pass "the lost mirror's entry is marked repaired" ||
  fail "the lost mirror's entry is marked repaired ($(iml))"
expect_match "and the mirror back" "NOTICE: kasm: Memory subsystem is now mirrored" "$(klog)"
expect_eq "kdt 1705: board 2 back" "2 2" "$(u32s "$(dt 1705 2 60 | cut -d' ' -f1-8)")"
# A failing unit on board 1: the online spare takes over, once the CRU allows
# the switch-over.
ctl health resmem status 2 >/dev/null
for i in 1 2 3; do ecc_error; done
wait_for 120 in_log "Online Spare Memory has been engaged" || fail "the spare takes over"
expect_match "the switch-over of board 1" "switch-over board 1" "$(ctl health resmem)"
expect_match "kecc 21: error correction goes on" "u32 1" "$("$CTL" kecc 21 u32 2>&1)"

exit $(( FAILS > 0 ))
