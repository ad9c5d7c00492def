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
export TORVEX_ROOT=$WORK TORVEX_TIME_SCALE=100 TORVEX_HEALTH_ASR_SCALE=1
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
PIDFILE=$WORK/var/run/vqxkthreadd.running
start_lender() {
  rm -f "$PIDFILE"
  "$LENDER" -o 0x10000 >>"$WORK/vqxkthreadd.log" 2>&1 &
  LENDER_PID=$!
  wait_for 120 test -e "$PIDFILE"
}
klog() { cat "$WORK/var/log/kern.log"; }
count() { grep -c -- "$1" "$WORK/var/log/kern.log"; }
hobbs() { set -- $(ctl health ev JXPHOB); echo $((0x$2 + 256 * 0x$3 + 65536 * 0x$4)); }
minutes_at_least() { test "$(count 'Processing HOBBS Interrupt')" -ge "$1"; }
hobbs_above() { test "$(hobbs)" -gt "$1"; }

"$SIM" --profile default >>"$WORK/sim.log" 2>&1 &
SIM_PID=$!
wait_for 120 ctl show system || { fail "simulator did not start"; exit 1; }
# A board of class 3 serves its event node in the same directory.
ctl board class 3 >/dev/null

# --- load -----------------------------------------------------------------------
start_driver
wait_for 120 test -e "$WORK/proc/kasmdbug" || fail "the driver's /proc files appear"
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
wait_for 120 minutes_at_least 3 || fail "three machine minutes of HOBBS work"
# JXPHOB = 1 + the minutes whose work is done: between the count traced
# before the read and 1 + the count after it.
before_n=$(count 'Processing HOBBS Interrupt'); hob=$(hobbs); after_n=$(count 'Processing HOBBS Interrupt')
if [ "$hob" -ge "$before_n" ] && [ "$hob" -le $((after_n + 1)) ]; then
  pass "JXPHOB is 1 + the minutes ($hob after $before_n-$after_n)"
else fail "JXPHOB $hob after $before_n-$after_n minutes"; fi
p=$(count 'Processing POLLING Interrupt'); n=$(count 'Processing HOBBS Interrupt')
# The IIC temperature sensors are polled every 30 s: the pass runs that often,
# two per machine minute. Its IIC pauses are real time, so at this time scale
# a loaded machine lets a pass start late and the next is timed from there:
# fewer passes then, but more than one a minute and never more than two.
test "$p" -gt "$n" && test $((p - 2 * n)) -le 2 && pass "polling every 30 s as the sensors ask ($p/$n)" ||
  fail "polling $p times in $n minutes"
expect_eq "the table's features were parsed without warnings" 0 "$(count 'WARNING: kasm: .*SHAFT')"
# The temperature sensors as the profile sets them: two plain inputs (no
# reading), the LM75 and the MAX1617 read over the IIC bus.
cat > "$WORK/vqxtemp.expected" <<'EOF'
ID     TYPE        LOCATION      STATUS    CURRENT  THRESHOLD 
 1  Basic Sensor Processor Zone  Nominal  ---F/---C 158F/ 70C 
 2  TC610 Sensor System Board    Nominal  ---F/---C 122F/ 50C 
 3  LM75 Sensor  I/O Zone        Nominal   78F/ 26C 176F/ 80C 
 4  Maxim 1617   Removable Media Nominal   82F/ 28C 176F/ 80C 
EOF
expect_file_eq "/proc/vqxtemp shows the profile's sensors" "$WORK/vqxtemp.expected" "$WORK/proc/vqxtemp"
# The fans: two hot-pluggable in group 1, two fixed in group 2, every one
# turning, both groups redundant.
cat > "$WORK/vqxfan.expected" <<'EOF'
ID     TYPE        LOCATION      STATUS  REDUNDANT FAN SPEED 
 1  Basic Fan    System Board    Nominal    Yes     Normal 
 2  Basic Fan    System Board    Nominal    Yes     Normal 
 3  Basic Fan    I/O Zone        Nominal    Yes     Normal 
 4  Basic Fan    I/O Zone        Nominal    Yes     Normal 
EOF
expect_file_eq "/proc/vqxfan shows the profile's fans" "$WORK/vqxfan.expected" "$WORK/proc/vqxfan"
# --- the nodes' command sets (driver and lender running) ---------------------------
# krom: a ROM variable read and written through /dev/vqxhealth/krom and the
# installation's /dev/krom, as the agents' ROM library and the deployment agent do.
expect_eq "/dev/krom is a link to vqxhealth/krom" "vqxhealth/krom" "$(readlink "$WORK/dev/krom")"
expect_match "D8A4 through the ROM library (the SCSI agent's read)" "JXHCPR 01 00 0a 00" "$("$CTL" romlib JXHCPR 2>&1)"
out=$(HEALTHCTL_KROM=/dev/krom "$CTL" ev JXHSPT 01 02 2>&1)
expect_match "D8A5 through /dev/krom without the variable: carry, AH 88h" "carry 1 ah 0x88" "$out"
ctl health ev JXHSPT 00 >/dev/null
HEALTHCTL_KROM=/dev/krom "$CTL" ev JXHSPT 07 >/dev/null 2>&1
expect_eq "D8A5 through /dev/krom changes the NVRAM" "JXHSPT 07" "$(ctl health ev JXHSPT | tr -d '\n')"
expect_match "D8A4 through /dev/krom reads it back" "JXHSPT 07" "$(HEALTHCTL_KROM=/dev/krom "$CTL" ev JXHSPT 2>&1)"
expect_match "D8A4 through /dev/vqxhealth/krom as the SCSI agent reads JXHSPT" "JXHSPT 07" "$("$CTL" romlib JXHSPT 2>&1)"
expect_match "the simulator's NVRAM file follows" "JXHSPT 07" "$(cat "$WORK/var/lib/torvexsim/nvram")"
out=$("$CTL" other 2>&1)
expect_match "KROM_CALL_OTHER returns its block" "block unchanged" "$out"
expect_match "and its buffers" "buffers JXHSTS a0 a1 a2" "$out"
expect_match "KROM_EISA_SUPPORTED answers 1" "u32 1" "$("$CTL" krom 0x4503 u32 2>&1)"
expect_match "AX E800 is refused without a ROM call" "^result -1 errno 1 " "$("$CTL" rom 0xE800 2>&1)"
expect_match "an unknown krom command succeeds" "^result 0" "$("$CTL" krom 0x4599 2>&1)"
# kevt against the ROM's log, every change copied to the board.
ctl health iml clear >/dev/null
expect_match "kevt 80: the log is present and enabled" "u32 1" "$("$CTL" evt present 2>&1)"
out=$("$CTL" evt add 2 1 9 aa bb 2>&1)
expect_match "add" "^entry 0 length 30 flag 1 severity 9 class 2 code 1 .* count 1 data aa bb" "$(echo "$out" | tail -1)"
"$CTL" evt add 11 6 9 >/dev/null 2>&1
expect_match "JALOG after two adds" "jalog last 0x00000001 count 2 flags 0x05" "$("$CTL" evt jalog 2>&1)"
expect_match "read" "^entry 1 length 28 flag 1 severity 9 class 11 code 6" "$("$CTL" evt read 1 2>&1 | tail -1)"
"$CTL" evt modify 1 2 >/dev/null 2>&1
expect_match "modify" "entry 1 class 11 code 6 severity 2" "$(ctl health iml show)"
"$CTL" evt mark 0 6 2 1 >/dev/null 2>&1
expect_match "mark repaired" "entry 0 class 2 code 1 severity 6" "$(ctl health iml show)"
expect_match "JALOG after the modify and the mark" "jalog last 0x00000000 count 4" "$("$CTL" evt jalog 2>&1)"
ctl health iml add 3 4 2 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f 20 >/dev/null
out=$("$CTL" evt all 2>&1)
expect_match "the whole log with the growing-buffer retry" "retry after 64 bytes of room" "$out"
expect_match "all entries" "all 118 bytes" "$out"
expect_match "the entry the ROM logged" "entry 2 length 60 .* class 3 code 4" "$out"
"$CTL" evt clear >/dev/null 2>&1
expect_match "JALOG after a clear" "jalog last 0xffffffff count 0" "$("$CTL" evt jalog 2>&1)"
expect_eq "the ROM's log is empty" "next 0" "$(ctl health iml show)"
board=$(ctl board log)
expect_match "the board took the driver's handler" "krid event-log handler registered" "$board"
expect_match "the board's copy of the add" "krid iml add a 0 b 0 entry 0 length 30 class 2 code 1 severity 9 count 1" "$board"
expect_match "of the modify" "krid iml modify a 0 b 1 entry 1 length 28 class 11 code 6 severity 2" "$board"
expect_match "of the mark" "krid iml mark a 6 b 0 entry 0 length 30 class 2 code 1 severity 6" "$board"
expect_match "of the clear" "krid iml clear a 0 b 0" "$board"
ctl health iml corrupt >/dev/null
"$CTL" evt clear >/dev/null 2>&1
expect_match "a clear reaches the board also when the ROM log was broken" "krid iml clear.*krid iml clear" "$(ctl board log | tr '\n' ' ')"
out=$("$CTL" evt block 1 0 0 60 27 2>&1)
expect_match "an entry shorter than 28 bytes: result 7 as the error number" "^result -1 errno 7 " "$out"
out=$("$CTL" evt read 9 2>&1)
expect_match "no such entry: result 1" "^result -1 errno 1 " "$out"
expect_match "kevt 85 fails" "^result -1 errno 1 " "$("$CTL" kevt 85 2>&1)"
# kdt: the agents' queries answer with their sizes.
for q in "151 0 5" "156 0 136" "158 0 5" "159 0 3" "162 0 13" "251 0 3" "252 0 48" "253 0 5" "254 0 6" \
         "256 0 13" "351 0 4" "352 0 47" "353 0 11" "356 0 13" "451 0 3" "453 0 6" "456 0 13" "1071 0 2" \
         "1072 0 9" "1500 0 3" "1700 0 100" "1701 0 24" "2001 0 4" "2002 1 4"; do
  set -- $q
  out=$("$CTL" dt "$1" "$2" "$3" 2>&1)
  n=$(echo "$out" | sed -n "s/^dt $1 //p" | wc -w)
  test "$n" -eq "$3" && pass "kdt $1 answers $3 bytes" || fail "kdt $1: $out"
done
expect_match "the table head as start-up leaves it" "^dt 51 02 01 01" "$("$CTL" dt 51 0 3 2>&1)"
expect_match "the health-hardware table's revision" "^dt 1351 01 " "$("$CTL" dt 1351 0 39 2>&1)"
expect_match "1503 queries the light" "^result 0" "$("$CTL" dt 1503 0 5 0 1 4 2>&1)"
expect_match "kdt 70" "^natural 4 reply" "$("$CTL" dtraw 351 1 1 2>&1)"
"$CTL" dtx 1 0 0x2a >/dev/null 2>&1
expect_match "kdt 71 exchanges a threshold and gives the old one back" "item 00 00 2a 00" "$("$CTL" dtx 1 0 0x2a 2>&1)"
expect_match "kdt 71 with index 20 succeeds unchanged" "item 14 00 05 00" "$("$CTL" dtx 1 20 5 2>&1)"
expect_match "an unknown data type fails" "^result -1 errno 1 " "$("$CTL" dt 157 0 4 2>&1)"
# The small nodes and their unknown commands.
expect_match "kcsm 54" "u32 1" "$("$CTL" kcsm 54 u32 2>&1)"
expect_match "kmca 3" "u32 0" "$("$CTL" kmca 3 u32 2>&1)"
expect_match "kecc 20: error correction is present" "u32 1" "$("$CTL" kecc 20 u32 2>&1)"
expect_match "kasr 6" "^result 0" "$("$CTL" kasr 6 u32 2>&1)"
# The table lists a recovery timer: bytes 1-2 are JXHCPR's first two bytes,
# then the timeout in minutes the recovery feature took from it.
expect_match "kasr 5: the status record" "asr 00 01 00 0a 00 00 00 00 00 00" "$("$CTL" asr 2>&1)"
"$CTL" kasr 3 >/dev/null 2>&1
expect_eq "kasr 3 writes '0' into JXHSTS" "JXHSTS 30" "$(ctl health ev JXHSTS | tr -d '\n')"
"$CTL" kasr 4 >/dev/null 2>&1
expect_eq "kasr 4 writes '1'" "JXHSTS 31" "$(ctl health ev JXHSTS | tr -d '\n')"
expect_match "kcsm 34 fails" "^result -1 errno 1 " "$("$CTL" kcsm 34 2>&1)"
unknown() {
  "$CTL" "$1" "$2" >/dev/null 2>&1
  expect_match "$1 $2: its warning" "WARNING: kasm: $3" "$(klog)"
}
unknown kasr 9 "Unknown kasmc_asr_ioctl Cmd: 0x9"
unknown kecc 23 "Unknown kasmc_ecc_ioctl Cmd: 0x17"
unknown kcsm 35 "Unknown kasmc_csm_ioctl Cmd: 0x23"
unknown kmca 5 "Unknown kasmc_mca_ioctl Cmd: 0x5"
unknown krom 0x4599 "Unknown kasmc_krom_ioctl Cmd: 0x4599"
unknown kevt 86 " Unknown EVENT Command: 0x56"
expect_eq "kcsm 34 and kevt 85 leave no line" 0 "$(count 'Cmd: 0x22\|Command: 0x55')"

# A GPI line the ROM enabled but no feature uses.
ctl health gpi 20 1 >/dev/null
wait_for 120 grep -q "Spurious interrupt on GPI 20! No feature assigned." "$WORK/var/log/kern.log" ||
  fail "a spurious GPI line is traced"
# (lines 0-5 are the fans' signals, 6-7 the temperature sensors' trips, 8-11
# the system features' inputs, 12-16 and 30 the supplies' signals, 17-18 and
# 21-22 the processor power modules', 19 the identification light's button)
# The trace comes before the line is masked and counted, so wait for the
# driver's view of them.
wait_for 120 sh -c 'grep -q "Interrupt Count:  1" "$1" && grep -q "0x406fffff (ENABLE)" "$1"' - "$WORK/proc/kasmdbug"
expect_match "and stays masked" "Offset 0x44:  0x406fffff \(ENABLE\)" "$(cat "$WORK/proc/kasmdbug")"
expect_match "the interrupt was counted" "Interrupt Count:  1" "$(cat "$WORK/proc/kasmdbug")"
# Fan 1 pulled (its presence line low): absent, its partner left without
# redundancy; put back, both redundant again. Group 1 asks for no shutdown.
ctl health gpi 2 0 >/dev/null
# The driver writes the two rows one after the other: wait for both.
wait_for 120 sh -c 'grep -q "^ 1  Basic Fan    System Board    Absent" "$1" &&
  grep -q "^ 2  Basic Fan    System Board    Caution    No" "$1"' - "$WORK/proc/vqxfan" &&
  pass "a pulled fan shows absent and its partner is no longer redundant" ||
  fail "a pulled fan shows absent and its partner is no longer redundant: $(cat "$WORK/proc/vqxfan")"
ctl health gpi 2 1 >/dev/null
wait_for 120 cmp -s "$WORK/vqxfan.expected" "$WORK/proc/vqxfan" && pass "put back, the group is redundant again" ||
  fail "put back: $(cat "$WORK/proc/vqxfan")"
# A new lender restarts the driver without a new initialisation.
kill -TERM "$LENDER_PID"; wait "$LENDER_PID"
expect_eq "the lender ends on SIGTERM" 0 $?
LENDER_PID=
before=$(hobbs)
start_lender || fail "a second lender restarts the driver"
wait_for 120 hobbs_above "$before" || fail "JXPHOB goes on counting"
test "$(hobbs)" -gt 1 && pass "JXPHOB was not reset ($(hobbs) after $before)" || fail "JXPHOB restarted"
# Initialisation registers the event-log handler with the board, once.
expect_eq "one initialisation only" 1 "$(ctl board log | grep -c 'krid event-log handler registered')"
# One lender at a time: while it serves, another root program's INFO and a
# second vqxkthreadd are refused, and the lender goes on serving (below).
expect_match "another program's INFO while the lender serves is refused" "^result -1 errno 1 " \
  "$("$CTL" kcsm 0x56515801 none 2>&1)"
"$LENDER" >>"$WORK/vqxkthreadd.log" 2>&1
expect_eq "a second vqxkthreadd ends at once (status 1)" 1 $?
# The lender killed hard: the driver says so and its threads serve on (a fan
# pulled meanwhile is processed); a new lender takes them over and serves the
# same driver (the fan put back), which goes on without a new initialisation.
kill -9 "$LENDER_PID"; wait "$LENDER_PID" 2>/dev/null
LENDER_PID=
wait_for 120 grep -q "The thread lender has ended without stopping the driver" "$WORK/var/log/kern.log" &&
  pass "the driver tells its lender ended" || fail "the driver tells its lender ended"
ctl health gpi 2 0 >/dev/null
wait_for 120 grep -q "^ 1  Basic Fan    System Board    Absent" "$WORK/proc/vqxfan" &&
  pass "without a lender a pulled fan is still processed" || fail "without a lender: $(cat "$WORK/proc/vqxfan")"
start_lender && pass "a new lender after one killed starts (pid file)" || fail "a new lender after one killed starts"
ctl health gpi 2 1 >/dev/null
wait_for 120 cmp -s "$WORK/vqxfan.expected" "$WORK/proc/vqxfan" && pass "the fan put back, through the new lender" ||
  fail "put back through the new lender: $(cat "$WORK/proc/vqxfan")"
# (a lender whose RUN the driver refused or ended would have ended itself)
if kill -0 "$LENDER_PID" 2>/dev/null; then
  expect_eq "the new lender runs, its pid in the pid file" "$LENDER_PID" "$(cat "$PIDFILE" 2>/dev/null)"
else fail "the new lender ended: $(tail -2 "$WORK/vqxkthreadd.log")"; fi
expect_eq "still one initialisation" 1 "$(ctl board log | grep -c 'krid event-log handler registered')"
# TERM, then INIT without INFO: refused (the driver still counts as running).
"$CTL" kcsm 0x56515804 none >/dev/null 2>&1
wait "$LENDER_PID"; LENDER_PID=
out=$("$CTL" kcsm 0x56515802 u32 2>&1)
expect_match "INIT after TERM without INFO fails" "^result -1 errno 1 " "$out"
# NMIs: on processor 1 it halts that processor; on processor 0 the ROM's
# source decides (the recovery timer's code with option word 0 continues and
# shuts the system down); a later one is nested.
ctl health nmi 2 cpu=1 >/dev/null
wait_for 120 grep -q "Fatal NMI Detected - Processor 1 spinning!" "$WORK/var/log/kern.log" || fail "processor 1 spins"
expect_match "and is reported halted" "halted cpu 1" "$(ctl health reports)"
ctl health nmi 27 data=0 >/dev/null
wait_for 120 grep -q "No NMI detected by ROM.  Continuing execution . . ." "$WORK/var/log/kern.log" ||
  fail "the recovery timer's NMI continues"
expect_match "with an orderly shutdown" "shutdown cpu" "$(ctl health reports)"
ctl health nmi 2 slot=3 >/dev/null
wait_for 120 grep -q "Nested NMI Occurred on Processor 0!  Reason:  0x0" "$WORK/var/log/kern.log" ||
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

# --- a driver killed hard -----------------------------------------------------------
proc_files() { ls "$WORK/proc" | grep -E 'vqx|kasm' | tr '\n' ' '; }
start_driver
wait_for 120 test -e "$WORK/proc/kasmdbug" || fail "the driver loads again"
wait_for 120 eval '[ "$(proc_files)" = "kasmdbug vqxfan vqxpci vqxpwr vqxtemp " ]' || fail "its five /proc files ($(proc_files))"
kill -9 "$DRIVER_PID"
wait "$DRIVER_PID" 2>/dev/null
DRIVER_PID=
wait_for 120 eval '[ -z "$(proc_files)" ]' && pass "a driver killed hard leaves no /proc file" ||
  fail "a driver killed hard leaves no /proc file ($(proc_files))"

# The trace option (the lender's -o 0x10000) has shown every level so far.
expect_match "the trace was on" "^<7>DEBUG: kasm: " "$(klog)"
expect_eq "every kernel-log line carries text after its level and label" "" \
  "$(grep -E '^<[0-7]>([A-Z]+[:!] kasm: *)?$' "$WORK/var/log/kern.log" | sort | uniq -c)"

# --- fatal NMIs -------------------------------------------------------------------
: > "$WORK/var/log/kern.log"
start_driver
wait_for 120 test -e "$WORK/proc/kasmdbug" || fail "the driver loads again"
ctl health nmi 2 slot=3 >/dev/null
wait "$DRIVER_PID"
expect_eq "an expansion-bus NMI panics the machine" 200 $?
DRIVER_PID=
expect_eq "a panic leaves no /proc file" "" "$(proc_files)"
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
