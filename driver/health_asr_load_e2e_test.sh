#!/bin/bash
# The recovery timer on a loaded machine: a CPU-bound busy loop on every
# processor for the test's whole length, torvexsim with the second-generation
# profile, vqxasm and its thread lender in private namespaces, everything at
# the normal time scale (1) and the recovery timer unscaled, its timeout 1
# minute (JXHCPR, its least). The supplies' power switch turned off in mode 3
# counts down 80 steps (more than the timeout) while the event loop is held by it:
# the countdown ends in the shutdown request (reason 133) and the timer never
# runs out; no reload comes late.
#   health_asr_load_e2e_test.sh <build dir>
set -u
BIN=$1
. "$(dirname "$0")/health_e2e_lib.sh"
health_e2e_setup health-asr-load-e2e
export TORVEX_TIME_SCALE=1 TORVEX_HEALTH_ASR_SCALE=1
export TORVEX_HEALTH_SWITCH_MODE=3 TORVEX_HEALTH_SWITCH_COUNTDOWN=80
LOAD_PIDS=
unload() {
  [ -n "$LOAD_PIDS" ] && kill $LOAD_PIDS 2>/dev/null
  LOAD_PIDS=
}
trap 'unload; health_cleanup' EXIT
for _ in $(seq "$(nproc)"); do
  (while :; do :; done) &
  LOAD_PIDS="$LOAD_PIDS $!"
done
asr() { ctl health asr; }
traced() { grep -q -- "$1" "$WORK/var/log/kern.log"; }

start_sim "$TOP/sim/profiles/health-gen2.profile"
ctl health ev JXHCPR 01 00 01 00 >/dev/null  # 1 minute, before the driver reads it
start_driver_and_lender -o 0x10000
wait_for 300 eval 'asr | grep -q "running reload 468 "' || fail "the timer runs with its minute ($(asr))"
pwr() { grep -E '^ [23] ' "$WORK/proc/vqxpwr"; }
wait_for 300 eval 'pwr | grep -c Nominal | grep -q 2' || fail "the supplies are watched ($(pwr))"
wait_for 300 eval 'ctl show health | grep "^iic 0xb0 " | grep -q " delay 180 "' ||
  fail "the switch's settings are written ($(ctl show health | grep '^iic 0xb0 '))"
ctl health supply 0xb0 switch off >/dev/null
wait_for 300 traced "Power switch pressed." || fail "the countdown starts"
started=$(date +%s)
wait_for 400 in_log "Automatic Operating System Shutdown to take place in 80 seconds" &&
  pass "the countdown's end requests reason 133" || fail "the countdown's end requests reason 133"
took=$(($(date +%s) - started))
if [ "$took" -gt 60 ]; then pass "the countdown held the loop longer than the timeout (${took} s)"; else
  fail "the countdown took ${took} s, not longer than the 1-minute timeout"; fi
expect_match "the recovery timer never ran out" "running .* expiries 0 resets 0 " "$(asr)"
expect_eq "no expiry in the kernel log" "" "$(klog | grep -E 'ASR timer expiration|Recovery timer expiration')"
expect_eq "no reload came late" "" "$(klog | grep 'ASR timer was reloaded')"
unload

exit $(( FAILS > 0 ))
