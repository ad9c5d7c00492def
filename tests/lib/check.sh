# Assertions and waiting shared by the end-to-end test scripts (sourced).
# A script counts its checks in PASSES and FAILS and exits non-zero when any
# check failed.
FAILS=0
PASSES=0

pass() { PASSES=$((PASSES + 1)); echo "ok   - $1"; }
fail() { FAILS=$((FAILS + 1)); echo "FAIL - $1"; }
expect_eq() {
  if [ "$2" = "$3" ]; then pass "$1"; else fail "$1: expected [$2] got [$3]"; fi
}
expect_match() {
  if printf '%s\n' "$3" | grep -Eq -- "$2"; then pass "$1"; else fail "$1: [$3] does not match [$2]"; fi
}
expect_file_eq() {
  if cmp -s "$2" "$3"; then pass "$1"; else fail "$1"; diff "$2" "$3" | head -20; fi
}
# Waiting for events (wait_for, wait_started, stop_wait, port_free...).
. "$(dirname "${BASH_SOURCE[0]}")/wait.sh"
# Scripts split into scenarios that run side by side (scenarios, in_scenario).
. "$(dirname "${BASH_SOURCE[0]}")/scenario.sh"

# launch_snmpd <conf>: starts Debian's snmpd in the foreground on
# 127.0.0.1:$PORT with its state under $WORK (in the ASan build with the
# sanitizer runtime preloaded for our module), sets SNMPD_PID and waits until
# it answers (at once when it ended: its port taken, a bad configuration).
launch_snmpd() {
  : > "$WORK/snmpd.log"
  SNMP_PERSISTENT_DIR=$WORK/persist MIBS= MIBDIRS=/nonexistent \
    LD_PRELOAD=${TORVEX_SNMPD_PRELOAD:-} ASAN_OPTIONS=${TORVEX_SNMPD_ASAN_OPTIONS:-detect_leaks=0} \
    /usr/sbin/snmpd -f -C -c "$1" -Lf "$WORK/snmpd.log" \
      -p "$WORK/snmpd.pid" udp:127.0.0.1:$PORT &
  SNMPD_PID=$!
  wait_started "$SNMPD_PID" snmpd snmpget -v2c -c public -t 0.2 -r 0 127.0.0.1:$PORT .1.3.6.1.2.1.1.3.0 ||
    { fail "snmpd did not start"; cat "$WORK/snmpd.log"; exit 1; }
}
