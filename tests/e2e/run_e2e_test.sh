#!/bin/bash
# The run command (scripts/run.sh) end to end, inside private IPC and network
# namespaces with its run directory under a temporary directory: snmpd runs as
# the distribution's snmpd user with a write community made for the run root;
# a second start is refused; after a kill -9 of everything it started, stop and
# start again work.
#   run_e2e_test.sh <top> <build dir>
set -u
TOP=$1 BUILD=$2
. "$TOP/tests/lib/check.sh"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/run-e2e.XXXXXX")
export TORVEX_RUN_DIR=$WORK/run TORVEX_RUN_NO_BUILD=1 TORVEX_BUILD_DIR=$BUILD
# The programs it starts take these from its environment: their start-up
# sleeps and the peers' pauses at stop are not what is tested here.
export TORVEX_ARRAY_START_DELAY=0 TORVEX_IDE_START_DELAY=0 TORVEX_SCSI_START_DELAY=0 \
  TORVEX_FCA_START_DELAY=0 TORVEX_PEER_DEREG_PAUSE_MS=100 TORVEX_PEER_STOP_PAUSE_MS=100
# Its collector agents poll every 5 s instead of 30 (the drive-array agent's
# objects appear at its first poll).
export TORVEX_RUN_POLL=5
RUN=$WORK/run
cleanup() {
  if [ -f "$RUN/pids" ]; then awk '{print $3}' "$RUN/pids" | xargs -r kill -9 2>/dev/null; fi
  if [ "$FAILS" -eq 0 ]; then rm -rf "$WORK"; else
    echo "work dir kept: $WORK"
    for f in "$RUN"/log/*.log "$WORK"/*.out; do [ -f "$f" ] && { echo "=== $f"; tail -20 "$f"; }; done
  fi
}
trap cleanup EXIT
run() { sh "$TOP/scripts/run.sh" "$@"; }
get() { snmpget -v2c -c "$1" -t 2 -r 1 -Ov 127.0.0.1:16100 "$2" 2>&1; }
REV=.1.3.6.1.4.1.232.5.1.1.0

run > "$WORK/start.out" 2>&1
expect_eq "the run command starts" "0" "$?"
wait_for 20 bash -c "snmpget -v2c -c public -t 1 -r 0 -Ov 127.0.0.1:16100 $REV | grep -q INTEGER" &&
  pass "the road answers" || fail "the road answers"
expect_match "snmpd runs as the distribution's snmpd user" "^(Debian-snmp|snmp)$" \
  "$(ps -o user= -p "$(awk '$2 == "snmpd" {print $3}' "$RUN/pids")" | xargs)"
expect_eq "the write community is root's alone" "600" "$(stat -c %a "$RUN/write-community")"
expect_eq "... and so is snmpd.conf" "600" "$(stat -c %a "$RUN/root/etc/snmp/snmpd.conf")"
expect_match "the start says how to use it" "cat $RUN/write-community" "$(cat "$WORK/start.out")"
community=$(cat "$RUN/write-community")
expect_match "the write community is random" "^[0-9a-f]{24}$" "$community"
# The first drive-array controller's blink time: a writable counter.
BLINK=.1.3.6.1.4.1.232.3.2.2.1.1.22.4
wait_for 90 bash -c "snmpget -v2c -c public -t 1 -r 0 -Ov 127.0.0.1:16100 $BLINK | grep -q Counter32" ||
  fail "the drive-array agent's objects appear"
expect_eq "a SET with the write community" "Gauge32: 3000" \
  "$(snmpset -v2c -c "$community" -t 5 -r 0 -Ov 127.0.0.1:16100 $BLINK u 3000 2>&1)"
expect_match "'private' writes nothing" "Timeout|noAccess|notWritable|Error" \
  "$(snmpset -v2c -c private -t 1 -r 0 -Ov 127.0.0.1:16100 $BLINK u 8 2>&1)"
# A blink counts down by 150 at each poll of the agent (5 s here).
expect_match "... the value is the one set" "^Counter32: (3000|2850|2700)$" "$(get public $BLINK)"
# The foundation stand-in publishes the profile's file systems.
wait_for 30 bash -c "snmpget -v2c -c public -t 1 -r 0 -Ov 127.0.0.1:16100 .1.3.6.1.4.1.232.11.2.4.1.1.2.2 | grep -q /var" &&
  pass "the foundation stand-in's file systems answer" || fail "the foundation stand-in's file systems answer"

# A second start while the suite runs is refused and changes nothing.
run > "$WORK/second.out" 2>&1
expect_eq "a second start is refused" "1" "$?"
expect_match "... saying the suite is running" "already running" "$(cat "$WORK/second.out")"
expect_match "... and the first suite still answers" "INTEGER" "$(get public $REV)"

# Everything killed hard (a crash): stop and start again work.
awk '{print $3}' "$RUN/pids" | xargs kill -9
sleep 0.5
run stop > "$WORK/stop.out" 2>&1
expect_eq "stop after a crash" "0" "$?"
expect_match "... passes over what is gone" "is not running" "$(cat "$WORK/stop.out")"
run > "$WORK/again.out" 2>&1
expect_eq "start after a crash" "0" "$?"
wait_for 20 bash -c "snmpget -v2c -c public -t 1 -r 0 -Ov 127.0.0.1:16100 $REV | grep -q INTEGER" &&
  pass "the road answers again" || fail "the road answers again"
expect_eq "the write community stays with the run root" "$community" "$(cat "$RUN/write-community")"
started=$(awk '{print $3}' "$RUN/pids" | xargs)
run stop > "$WORK/stop2.out" 2>&1
expect_eq "stop" "0" "$?"
left=""
# A process that has ended but is not yet reaped by its new parent is gone.
for p in $started; do
  [ -d "/proc/$p" ] && [ "$(sed 's/.*) //' "/proc/$p/stat" 2>/dev/null | cut -d' ' -f1)" != Z ] &&
    left="$left $p"
done
expect_eq "nothing left running" "" "$left"
echo "$PASSES passed, $FAILS failed"
[ "$FAILS" -eq 0 ]
