#!/bin/bash
# The recovery timer end to end: torvexsim (the shipped profile, with the
# operating system going down by itself after an orderly shutdown), vqxasm and
# its thread lender in private namespaces on a machine clock sped up 100
# times, the recovery timer itself 20 times (its 10 minutes are 30 s: a
# margin a loaded machine's polls always meet). The driver starts the ASIC's timer and reloads it at every poll; kasr
# switches it through JXHSTS; a reboot stops it; a stopped driver lets it run
# out (NMI, then the reset); the NMI leads to the orderly shutdown, the reboot
# notification, the event-log entry and the short final count; option word 1
# asks for a system dump.
#   health_asr_e2e_test.sh <build dir>
set -u
BIN=$1
. "$(dirname "$0")/health_e2e_lib.sh"
health_e2e_setup health-asr-e2e
export TORVEX_HEALTH_ASR_SCALE=20
asr() { ctl health asr; }
asr_has() { asr | grep -q -- "$1"; }

sed -e 's/^\[health\]$/[health]\nreboot_delay = 60\nasr_reset_delay = 30/' "$TOP/sim/profiles/default.profile" \
  > "$WORK/machine.profile"
start_sim "$WORK/machine.profile"
start_driver_and_lender -o 0x10000

# JXHCPR gives 10 minutes: 4687 ticks of 128 ms, NMI before the reset.
wait_for 120 asr_has "running reload 4687 nmi on" || fail "the timer runs with 4687 ticks and NMI control ($(asr))"
expect_match "kasr 5: the status record carries the timeout" "^asr 00 01 00 0a " "$("$CTL" asr 2>&1)"
expect_match "kecc 20: error correction is present" "u32 1" "$("$CTL" kecc 20 u32 2>&1)"
expect_match "kecc 21: and active" "u32 1" "$("$CTL" kecc 21 u32 2>&1)"
starts=$(asr | sed -n 's/.* starts \([0-9]*\) .*/\1/p')
wait_for 120 eval 'test "$(asr | sed -n "s/.* starts \([0-9]*\) .*/\1/p")" -gt "$starts"' ||
  fail "every poll reloads the timer"
# kasr 3 and 4 switch it at the next poll.
"$CTL" kasr 3 >/dev/null 2>&1
wait_for 120 asr_has "^asr stopped" || fail "kasr 3 stops the timer at the next poll ($(asr))"
"$CTL" kasr 4 >/dev/null 2>&1
wait_for 120 asr_has "^asr running reload 4687" || fail "kasr 4 starts it again ($(asr))"
# An ordinary reboot notification stops it: 1 to the control port through the
# ASIC's I/O window (the features use its memory window).
io=$(ctl show health | sed -n 's/^asic .* io \(0x[0-9a-f]*\) .*/\1/p')
port=$(printf '0x%04x' $((io + 0x5b)))
stopped() { ctl health ports | grep -q "outb $port 0x1"; }
stopped && fail "no stop before the reboot"
ctl health reboot >/dev/null
wait_for 120 stopped || fail "a reboot stops the timer ($port)"
starts=$(asr | sed -n 's/.* starts \([0-9]*\) .*/\1/p')
wait_for 120 eval 'asr_has "^asr running" && test "$(asr | sed -n "s/.* starts \([0-9]*\) .*/\1/p")" -gt "$starts"' ||
  fail "the next poll starts it again ($(asr))"

# A stopped driver: the timer runs out (10 machine minutes), the NMI, then the
# reset 30 s later.
kill -STOP "$DRIVER_PID"
wait_for 120 asr_has "expiries 1 resets 1" || fail "the timer ran out and the machine was reset ($(asr))"
# Going on, the driver takes the NMI: the recovery-timer shutdown.
kill -CONT "$DRIVER_PID"
wait_for 120 grep -q "NMI - Automatic Server Recovery timer expiration" "$WORK/var/log/kern.log" ||
  fail "the driver decodes the recovery timer's NMI"
wait_for 120 eval 'ctl health reports | grep -q "shutdown cpu"' || fail "an orderly shutdown is reported"
wait_for 120 asr_has "reloads .*4687 1406" || fail "the shutdown count runs with 180 s ($(asr))"
# The scheduler's immediate shutdown turns NMI control off and gives the
# system 120 s; 60 s later the operating system goes down: the power-off path.
wait_for 120 grep -q "ASR Shutdown has completed normally." "$WORK/var/log/kern.log" ||
  fail "the reboot notification reaches the power-off path"
expect_match "the event log keeps the recovery-timer shutdown" "class 33 code 2" "$(ctl health iml show)"
wait_for 120 asr_has "reloads .*4687 1406 937 23$" || fail "then 120 s, the last count 3 s ($(asr))"
resets() { asr | sed -n 's/.* resets \([0-9]*\) .*/\1/p'; }
wait_for 120 eval 'test "$(resets)" -ge 2' || fail "and the timer resets the machine again ($(asr))"
kill -TERM "$DRIVER_PID"; wait "$DRIVER_PID"
DRIVER_PID=
kill -9 "$LENDER_PID" 2>/dev/null; wait "$LENDER_PID" 2>/dev/null; LENDER_PID=

# Option word 1: the operating system takes a system dump.
: > "$WORK/var/log/kern.log"
start_driver_and_lender -o 0x10000
wait_for 120 asr_has "^asr running" || fail "the timer runs again ($(asr))"
ctl health asr expire 1 >/dev/null
wait "$DRIVER_PID"
expect_eq "the system-dump request panics the machine" 200 $?
DRIVER_PID=
expect_match "after its message" "ASR is configured to perform a System Dump!" "$(klog)"

exit $(( FAILS > 0 ))
