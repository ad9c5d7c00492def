#!/bin/bash
# The health driver end to end: torvexsim with the shipped profile, vqxasm and
# its thread lender vqxkthreadd, in private IPC and network namespaces
# (tests/netns-run), on a machine clock sped up 100 times. The driver loads,
# serves its nodes and /proc files, refuses non-root opens, fails ordinary
# commands after its (scaled) wait for a thread lender; with the lender it
# runs its ticks, counts HOBBS minutes, masks spurious GPI lines, restarts
# for a new lender and decodes NMIs; it unloads on SIGTERM; loads that must
# fail do.
#   health_e2e_test.sh <build dir>
set -u
BIN=$1
SIM=$BIN/sim/torvexsim
DRIVER=$BIN/driver/vqxasm
LENDER=$BIN/platform/kthread/vqxkthreadd
CTL=$BIN/tests/healthctl/healthctl
. "$(dirname "$0")/../tests/lib/check.sh"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/health-e2e.XXXXXX")
chmod 755 "$WORK"
export TORVEX_ROOT=$WORK TORVEX_TIME_SCALE=100
SIM_PID= DRIVER_PID= LENDER_PID=
cleanup() {
  [ -n "$LENDER_PID" ] && kill -9 "$LENDER_PID" 2>/dev/null
  [ -n "$DRIVER_PID" ] && kill -9 "$DRIVER_PID" 2>/dev/null
  [ -n "$SIM_PID" ] && kill -9 "$SIM_PID" 2>/dev/null
  wait 2>/dev/null
  if [ "$FAILS" -eq 0 ] && [ -z "${KEEP_WORK:-}" ]; then rm -rf "$WORK"; else
    echo "work dir kept: $WORK"
    for f in "$WORK"/*.log "$WORK/var/log/kern.log"; do echo "=== $f"; tail -30 "$f"; done
  fi
}
trap cleanup EXIT
ctl() { "$SIM" ctl "$@"; }
start_driver() {
  "$DRIVER" >>"$WORK/vqxasm.log" 2>&1 &
  DRIVER_PID=$!
}
nodes() { ls "$WORK/dev/vqxhealth" 2>/dev/null | tr '\n' ' '; }
PIDFILE=$WORK/var/run/vqxkthreadd.pid
start_lender() {
  rm -f "$PIDFILE"
  "$LENDER" -o 0x10000 >>"$WORK/vqxkthreadd.log" 2>&1 &
  LENDER_PID=$!
  wait_for 20 test -e "$PIDFILE"
}
klog() { cat "$WORK/var/log/kern.log"; }
count() { grep -c -- "$1" "$WORK/var/log/kern.log"; }
hobbs() { set -- $(ctl health ev JXPHOB); echo $((0x$2 + 256 * 0x$3 + 65536 * 0x$4)); }
minutes_at_least() { test "$(count 'Processing HOBBS Interrupt')" -ge "$1"; }
hobbs_above() { test "$(hobbs)" -gt "$1"; }

"$SIM" --profile default >>"$WORK/sim.log" 2>&1 &
SIM_PID=$!
wait_for 10 ctl show system || { fail "simulator did not start"; exit 1; }
# A board of class 3 serves its event node in the same directory.
ctl board class 3 >/dev/null

# --- load -----------------------------------------------------------------------
start_driver
wait_for 10 test -e "$WORK/proc/kasmdbug" || fail "the driver's /proc files appear"
expect_match "banner in the kernel log" \
  '^<4>kasm:   Torvex Advanced Server Management Driver \(rev 3\.1\.0-16\)$' "$(cat "$WORK/var/log/kern.log")"
expect_eq "seven nodes beside the board's krid" "kasr kcsm kdt kecc kevt kmca krid krom " "$(nodes)"
for f in vqxtemp vqxfan vqxpwr vqxpci kasmdbug; do
  test -f "$WORK/proc/$f" && pass "/proc/$f" || fail "/proc/$f"
done
ctl vqxpci text > "$WORK/vqxpci.expected"
expect_file_eq "the driver's /proc/vqxpci is the simulator's, byte for byte" "$WORK/vqxpci.expected" "$WORK/proc/vqxpci"

# --- nodes ----------------------------------------------------------------------
out=$(setpriv --reuid=65534 --regid=65534 --clear-groups "$CTL" krom 0x4501 2>&1)
expect_match "an open by another user than root fails" "errno 1 " "$out"
start=$(date +%s%N)
out=$("$CTL" kcsm 51 u32 2>&1)
took=$(( ($(date +%s%N) - start) / 1000000 ))
expect_match "an ordinary command fails (no thread lender)" "^result -1 errno 1 " "$out"
test "$took" -ge 1300 && pass "after the scaled 140-second wait (${took} ms)" || fail "waited only ${took} ms"

# --- the thread lender -----------------------------------------------------------
mkdir -p "$WORK/var/run"
start_lender || fail "the lender's INIT succeeds (pid file)"
took=$(HEALTHCTL_TIME=1 "$CTL" kcsm 51 u32 2>&1 >/dev/null | sed -n 's/^time \([0-9]*\) ms$/\1/p')
test "$took" -lt 700 && pass "an ordinary command returns at once (${took} ms)" || fail "it took ${took} ms"
wait_for 30 minutes_at_least 3 || fail "three machine minutes of HOBBS work"
# JXPHOB = 1 + the minutes whose work is done: between the count traced
# before the read and 1 + the count after it.
before_n=$(count 'Processing HOBBS Interrupt'); hob=$(hobbs); after_n=$(count 'Processing HOBBS Interrupt')
if [ "$hob" -ge "$before_n" ] && [ "$hob" -le $((after_n + 1)) ]; then
  pass "JXPHOB is 1 + the minutes ($hob after $before_n-$after_n)"
else fail "JXPHOB $hob after $before_n-$after_n minutes"; fi
p=$(count 'Processing POLLING Interrupt'); n=$(count 'Processing HOBBS Interrupt')
test $((p - n)) -ge -2 && test $((p - n)) -le 2 && pass "polling every 60 s without polling features ($p/$n)" ||
  fail "polling $p times in $n minutes"
expect_eq "the table's features were parsed without warnings" 0 "$(count 'WARNING: kasm: .*SHAFT')"
# A GPI line the ROM enabled but no feature uses.
ctl health gpi 20 1 >/dev/null
wait_for 10 grep -q "Spurious interrupt on GPI 20! No feature assigned." "$WORK/var/log/kern.log" ||
  fail "a spurious GPI line is traced"
expect_match "and stays masked" "Offset 0x44:  0x0 \(ENABLE\)" "$(cat "$WORK/proc/kasmdbug")"
expect_match "the interrupt was counted" "Interrupt Count:  1" "$(cat "$WORK/proc/kasmdbug")"
# A new lender restarts the driver without a new initialisation.
kill -TERM "$LENDER_PID"; wait "$LENDER_PID"
expect_eq "the lender ends on SIGTERM" 0 $?
LENDER_PID=
before=$(hobbs)
start_lender || fail "a second lender restarts the driver"
wait_for 10 hobbs_above "$before" || fail "JXPHOB goes on counting"
test "$(hobbs)" -gt 1 && pass "JXPHOB was not reset ($(hobbs) after $before)" || fail "JXPHOB restarted"
expect_eq "one initialisation only" 1 "$(count 'Neither SMBIOS or SIT is present')"
# TERM, then INIT without INFO: refused (the driver still counts as running).
"$CTL" kcsm 0x56515804 none >/dev/null 2>&1
wait "$LENDER_PID"; LENDER_PID=
out=$("$CTL" kcsm 0x56515802 u32 2>&1)
expect_match "INIT after TERM without INFO fails" "^result -1 errno 1 " "$out"
# NMIs: on processor 1 it halts that processor; on processor 0 the ROM's
# source decides (the recovery timer's code with option word 0 continues and
# shuts the system down); a later one is nested.
ctl health nmi 2 cpu=1 >/dev/null
wait_for 10 grep -q "Fatal NMI Detected - Processor 1 spinning!" "$WORK/var/log/kern.log" || fail "processor 1 spins"
expect_match "and is reported halted" "halted cpu 1" "$(ctl health reports)"
ctl health nmi 27 data=0 >/dev/null
wait_for 10 grep -q "No NMI detected by ROM.  Continuing execution . . ." "$WORK/var/log/kern.log" ||
  fail "the recovery timer's NMI continues"
expect_match "with an orderly shutdown" "shutdown cpu" "$(ctl health reports)"
ctl health nmi 2 slot=3 >/dev/null
wait_for 10 grep -q "Nested NMI Occurred on Processor 0!  Reason:  0x0" "$WORK/var/log/kern.log" ||
  fail "a second NMI on processor 0 is nested"
kill -0 "$DRIVER_PID" && pass "the driver goes on" || fail "the driver ended"

# --- unload -----------------------------------------------------------------------
kill -TERM "$DRIVER_PID"
wait "$DRIVER_PID"
expect_eq "unload exits 0" 0 $?
DRIVER_PID=
expect_eq "SIGTERM removes the driver's nodes" "krid " "$(nodes)"
left=$(ls "$WORK/proc" | grep -E 'vqx|kasm' | tr '\n' ' ')
expect_eq "and its /proc files" "" "$left"

# --- fatal NMIs -------------------------------------------------------------------
: > "$WORK/var/log/kern.log"
start_driver
wait_for 10 test -e "$WORK/proc/kasmdbug" || fail "the driver loads again"
ctl health nmi 2 slot=3 >/dev/null
wait "$DRIVER_PID"
expect_eq "an expansion-bus NMI panics the machine" 200 $?
DRIVER_PID=
expect_match "with the decoded source" "CRITICAL: kasm: NMI - Expansion bus master timeout \(Slot 3\) Hour 5 - 9/1/2000" "$(klog)"
expect_match "recorded as a panic" "panic cpu 0: kasm:  Fatal NMI Error Detected!" "$(ctl health reports)"
ctl health port61 0x80 >/dev/null
"$DRIVER" >>"$WORK/vqxasm.log" 2>&1
expect_eq "port 0x61 bit 7 at load: the earlier NMI is sourced and panics" 200 $?
expect_match "after its message" "Port 0x61 status: 0x80 - Attempting to source NMI" "$(klog)"
ctl health port61 0 >/dev/null

# --- loads that fail ---------------------------------------------------------------
ctl pci-write 00:04.0 0x2e 2 0xb0f4 >/dev/null
"$DRIVER" >>"$WORK/vqxasm.log" 2>&1
expect_eq "a wrong subsystem id fails the load with ENODEV" 19 $?
expect_match "with its message" "This server is not supported by this driver!" "$(tail -1 "$WORK/var/log/kern.log")"
ctl pci-write 00:04.0 0x2e 2 0xb0f3 >/dev/null
kill -TERM "$SIM_PID"
wait "$SIM_PID"
SIM_PID=
"$DRIVER" >>"$WORK/vqxasm.log" 2>&1
expect_eq "no machine to serve the driver" 202 $?

exit $(( FAILS > 0 ))
