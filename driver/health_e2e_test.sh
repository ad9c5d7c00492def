#!/bin/bash
# The health driver end to end: torvexsim with the shipped profile and vqxasm,
# in private IPC and network namespaces (tests/netns-run), on a machine clock
# sped up 100 times. The driver loads, serves its nodes and /proc files,
# refuses non-root opens, fails ordinary commands after its (scaled) wait for
# a thread lender, and unloads on SIGTERM; loads that must fail do.
#   health_e2e_test.sh <build dir>
set -u
BIN=$1
SIM=$BIN/sim/torvexsim
DRIVER=$BIN/driver/vqxasm
CTL=$BIN/tests/healthctl/healthctl
. "$(dirname "$0")/../tests/lib/check.sh"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/health-e2e.XXXXXX")
chmod 755 "$WORK"
export TORVEX_ROOT=$WORK TORVEX_TIME_SCALE=100
SIM_PID= DRIVER_PID=
cleanup() {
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

# --- unload -----------------------------------------------------------------------
kill -TERM "$DRIVER_PID"
wait "$DRIVER_PID"
expect_eq "unload exits 0" 0 $?
DRIVER_PID=
expect_eq "SIGTERM removes the driver's nodes" "krid " "$(nodes)"
left=$(ls "$WORK/proc" | grep -E 'vqx|kasm' | tr '\n' ' ')
expect_eq "and its /proc files" "" "$left"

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
