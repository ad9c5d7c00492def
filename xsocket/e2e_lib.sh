# Helpers of the X-socket master's end-to-end tests (sourced). Expects MODULE,
# CLIENT and DATA to be set. Everything runs under a private work directory
# that is also the system root (TORVEX_ROOT); every process started here is
# killed when the script exits.
PORT=16161
. "$(dirname "${BASH_SOURCE[0]}")/../tests/lib/check.sh"
declare -A CLIENT_PIDS
SNMPD_PID=

cleanup() {
  for p in "${CLIENT_PIDS[@]}"; do kill -9 "$p" 2>/dev/null; done
  [ -n "$SNMPD_PID" ] && kill -9 "$SNMPD_PID" 2>/dev/null
  wait 2>/dev/null
  if [ "$FAILS" -eq 0 ] && [ -z "${KEEP_WORK:-}" ]; then rm -rf "$WORK"; else echo "work dir kept: $WORK"; fi
}

e2e_setup() {
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/xsock-e2e.XXXXXX")
  trap cleanup EXIT
  export TORVEX_ROOT=$WORK
  mkdir -p "$WORK/opt/torvex/objects" "$WORK/persist"
  cp "$DATA/objects99.txt" "$DATA/objects98.txt" "$WORK/opt/torvex/objects/"
  printf '/opt/torvex/objects/objects99.txt\n/opt/torvex/objects/objects98.txt\n' \
    > "$WORK/opt/torvex/zagobjects.conf"
  e2e_write_snmpd_conf
}

e2e_write_snmpd_conf() {
  cat > "$WORK/snmpd.conf" <<CONF
rocommunity public 127.0.0.1
rwcommunity private 127.0.0.1
dlmod xsocket_master $MODULE
CONF
}

start_snmpd() { launch_snmpd "$WORK/snmpd.conf"; }

stop_snmpd() {
  stop_wait "$SNMPD_PID"
  SNMPD_PID=
}

# start_client <tag> [options]: starts the test client and waits until it
# has sent its registrations (its ready file). The master reads registrations
# already queued before it answers a request, so none can be missed after.
start_client() {
  local tag=$1; shift
  rm -f "$WORK/ready.$tag"
  # A client run as another user cannot create files in the work directory:
  # it writes into one made for it.
  if [ -n "${RUNAS:-}" ]; then : > "$WORK/ready.$tag"; chmod 666 "$WORK/ready.$tag"; fi
  ${RUNAS:-} "$CLIENT" --fixture "$DATA/fixture.txt" --ready "$WORK/ready.$tag" "$@" \
    2>>"$WORK/client.err" &
  CLIENT_PIDS[$tag]=$!
  wait_started "${CLIENT_PIDS[$tag]}" "client $tag" test -s "$WORK/ready.$tag"
}
# stop_client / kill_client <tag>: the client ends (its socket closed) before
# the call returns.
stop_client() {
  stop_wait "${CLIENT_PIDS[$1]}"
  unset "CLIENT_PIDS[$1]"
}
kill_client() {
  stop_wait "${CLIENT_PIDS[$1]}" KILL
  unset "CLIENT_PIDS[$1]"
}

# Station commands: numeric OIDs, value only; errors on stdout too.
get() { snmpget "$1" -c public -t 8 -r 0 -On -Oe -Ov 127.0.0.1:$PORT "$2" 2>&1; }
# answers <oid> <value>: a v2c GET of the OID answers the value now.
answers() { [ "$(snmpget -v2c -c public -t 1 -r 0 -On -Oe -Ov 127.0.0.1:$PORT "$1" 2>&1)" = "$2" ]; }
# served <oid> <value>: waits (up to 20 s) until the master serves the OID with
# the value: a client it accepts is known to it a moment after the client's
# start, later on a loaded machine.
served() { wait_for 20 answers "$1" "$2"; }
walk() { snmpwalk "$1" -c public -t 5 -r 0 -On -Oe 127.0.0.1:$PORT "$2" 2>&1; }
set_() { snmpset -v2c -c private -t 8 -r 0 -On -Oe -Ov 127.0.0.1:$PORT "$1" "$2" "$3" 2>&1; }

e2e_finish() {
  echo "$PASSES passed, $FAILS failed"
  [ "$FAILS" -eq 0 ]
}
