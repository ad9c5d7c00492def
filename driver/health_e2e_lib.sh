# Helpers of the health driver's end-to-end scripts (sourced after BIN is set
# to the build tree): torvexsim, vqxasm and its thread lender under a private
# system root on a machine clock sped up 100 times. The recovery timer keeps
# real time (TORVEX_HEALTH_ASR_SCALE=1): a test that is not about it never
# shortens its margin below what a loaded machine meets. Every process started
# here is killed when the script exits; the work directory stays when a check
# failed. Waits are for events, with ceilings of minutes.
#   health_e2e_setup NAME      the work directory and the environment
#   start_sim PROFILE          the simulated machine (waits until it answers)
#   start_driver_and_lender [LENDER-OPTIONS...]
#   kill_driver                kills the driver and its lender (-9) and waits
#                              until the killed driver's /proc files are gone
#   stop_all                   kills the lender, the driver and the simulator
SIM=$BIN/sim/torvexsim
DRIVER=$BIN/driver/vqxasm
LENDER=$BIN/platform/kthread/vqxkthreadd
CTL=$BIN/tests/healthctl/healthctl
TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$TOP/tests/lib/check.sh"
SIM_PID= DRIVER_PID= LENDER_PID=

stop_all() {
  [ -n "$DRIVER_PID" ] && kill -CONT "$DRIVER_PID" 2>/dev/null
  [ -n "$LENDER_PID" ] && kill -9 "$LENDER_PID" 2>/dev/null
  [ -n "$DRIVER_PID" ] && kill -9 "$DRIVER_PID" 2>/dev/null
  [ -n "$SIM_PID" ] && kill -9 "$SIM_PID" 2>/dev/null
  wait 2>/dev/null
  LENDER_PID= DRIVER_PID= SIM_PID=
}
kill_driver() {
  kill -9 "$DRIVER_PID" "$LENDER_PID"
  wait "$DRIVER_PID" "$LENDER_PID" 2>/dev/null
  DRIVER_PID= LENDER_PID=
  wait_for 120 eval '! test -e "$WORK/proc/kasmdbug"' || fail "the killed driver's /proc files go"
}
health_cleanup() {
  stop_all
  if [ "$FAILS" -eq 0 ] && [ -z "${KEEP_WORK:-}" ]; then rm -rf "$TOPWORK"; else
    echo "work dir kept: $TOPWORK"
    for f in "$WORK"/*.log "$WORK/var/log/kern.log"; do echo "=== $f"; grep -v '^<7>' "$f" | tail -30; done
  fi
}
# use_root DIR: the system root of the next machine.
use_root() {
  WORK=$1
  mkdir -p "$WORK"
  chmod 755 "$WORK"
  export TORVEX_ROOT=$WORK
  PIDFILE=$WORK/var/run/vqxkthreadd.running
}
health_e2e_setup() {
  TOPWORK=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  use_root "$TOPWORK"
  export TORVEX_TIME_SCALE=100 TORVEX_HEALTH_ASR_SCALE=1
  trap health_cleanup EXIT
}
ctl() { "$SIM" ctl "$@"; }
# A data-table row as hex bytes (healthctl dt TYPE INDEX [LENGTH]).
dt() { "$CTL" dt "$@" 2>&1 | sed -n 's/^dt [0-9]* //p'; }
iml() { ctl health iml show; }
klog() { grep -v '^<7>' "$WORK/var/log/kern.log"; }
in_log() { klog | grep -q -- "$1"; }
# regain_after_log_clear "class C code K" LINE: the part on GPI line LINE
# pulled again (a new loss entry of its group's redundancy), the log cleared,
# the part put back: the regain, whose loss entry left the log, is added.
regain_after_log_clear() {
  local loss=$1
  ctl health gpi "$2" 0 >/dev/null
  wait_for 120 eval 'iml | grep -q "$loss severity 9 "' || fail "the redundancy lost again ($(iml))"
  ctl health iml clear >/dev/null
  ctl health gpi "$2" 1 >/dev/null
  wait_for 120 eval 'iml | grep -q "$loss severity 6 "' && pass "after a log clear the regain is added" ||
    fail "after a log clear the regain is added ($(iml))"
}
start_sim() {
  "$SIM" --profile "$1" >>"$WORK/sim.log" 2>&1 &
  SIM_PID=$!
  wait_for 120 ctl show system || { fail "simulator did not start"; exit 1; }
  ctl board class 3 >/dev/null
}
start_driver_and_lender() {
  "$DRIVER" >>"$WORK/vqxasm.log" 2>&1 &
  DRIVER_PID=$!
  wait_for 120 test -e "$WORK/proc/kasmdbug" || fail "the driver loads"
  mkdir -p "$WORK/var/run"
  rm -f "$PIDFILE"
  "$LENDER" "$@" >>"$WORK/vqxkthreadd.log" 2>&1 &
  LENDER_PID=$!
  wait_for 120 test -e "$PIDFILE" || fail "the lender's INIT succeeds"
}
