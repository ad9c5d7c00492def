# Set-up shared by the deployment agent's end-to-end scripts (sourced after
# tests/lib/check.sh): a work directory, the system root with torvexsim on the
# shipped profile (or another), a fixed host name, and the clean-up at exit.
#   sim_start <torvexsim> <work-dir prefix> [profile]
# sets WORK, TORVEX_ROOT and SIM_PID; a script sets AGENT_PID to a process
# the clean-up must end too, and may define sim_cleanup_more for its own.
SIM_PID= AGENT_PID=
sim_cleanup_more() { :; }
sim_cleanup() {
  sim_cleanup_more
  [ -n "$AGENT_PID" ] && kill "$AGENT_PID" 2>/dev/null && wait "$AGENT_PID" 2>/dev/null
  [ -n "$SIM_PID" ] && kill "$SIM_PID" 2>/dev/null && wait "$SIM_PID" 2>/dev/null
  if [ "$FAILS" = 0 ]; then rm -rf "$WORK"; else echo "work dir kept: $WORK"; fi
}
sim_start() {
  WORK=$(mktemp -d "/tmp/$2.XXXXXX")
  trap sim_cleanup EXIT
  export TORVEX_ROOT=$WORK/root
  mkdir -p "$TORVEX_ROOT"
  hostname txserver
  "$1" --root "$TORVEX_ROOT" --profile "${3:-default}" >"$WORK/sim.log" 2>&1 &
  SIM_PID=$!
  wait_for 10 "$1" ctl --root "$TORVEX_ROOT" show host || { fail "torvexsim started"; exit 1; }
}

# The agent against the test server (after sim_start; AGENT, SERVER, SIM and
# SRC set by the script, INSTALL the agent's install directory).
#
# scenario FILE [ENCRYPT]: the scenario with this run's paths and the
# answers that differ between plain and enciphered links.
scenario() {
  local extra=-1
  [ -n "${2:-}" ] && extra=0
  sed -e "s|@DATA@|$DATA|g" -e "s|@LONG@|${LONG:-}|" -e "s|scenarios/|$SRC/scenarios/|" \
    -e "s|@FIXTURES@|$SRC/fixtures|g" -e "s|@PIDFILE@|$TORVEX_ROOT/var/run/rivagent.pid|g" \
    -e "s|@EXTRA@|$extra|g" -e "s|@CTL@|$SIM ctl --root $TORVEX_ROOT|g" -e "s|@KIND@|${KIND:-}|g" \
    "$SRC/scenarios/$1" >"$WORK/$1"
}

# run_pair NAME SCENARIO [ENCRYPT]: the server plays the scenario against a
# fresh agent; its summary line must say nothing failed; then the agent ends
# with status 0 on SIGTERM (or on the command PAIR_STOP). GENERAL adds
# [General] lines to the agent's settings, TRANSPORT replaces its [Transport]
# lines, SERVER_ARGS adds options of the server, and PAIR_WAIT is a command
# polled (30 s at most) after the scenario, before the agent is stopped. The
# agent's message log is $TORVEX_ROOT/var/log/NAME-ip.log.
run_pair() {
  local name=$1 scn=$2 enc=${3:-}
  scenario "$scn" "$enc"
  local onoff=False
  [ -n "$enc" ] && onoff=True
  cat >"$INSTALL/rivagent.conf" <<CONF
[General]
SyncTimeWithServer=Yes
IPTraceFile=/var/log/$name-ip.log
${GENERAL:-}
[Transport]
${TRANSPORT:-UseMCast=False
TCPAddr=127.0.0.1
TCPPort=16402}
[Account]
EncryptSessions=$onoff
RequireEncrypt=$onoff
CONF
  # shellcheck disable=SC2086
  "$SERVER" -p 16402 -f 16403 -s "$WORK/$scn" -t "$WORK/$name-transcript.txt" ${enc:+-e} ${SERVER_ARGS:-} \
    >"$WORK/$name-server.txt" 2>&1 &
  local srv=$!
  (cd / && exec "$INSTALL/rivagent" -nodaemon >"$WORK/$name-agent.txt" 2>&1) &
  AGENT_PID=$!
  wait "$srv"
  local summary
  summary=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$WORK/$name-server.txt" | tail -n 1)
  expect_match "$name: $summary" '^[0-9]+ passed, 0 failed$' "$summary"
  [ "$summary" = "${summary% 0 failed}" ] && grep FAIL "$WORK/$name-server.txt"
  [ -n "${PAIR_WAIT:-}" ] && { wait_for 30 sh -c "$PAIR_WAIT" || fail "$name: $PAIR_WAIT"; }
  if [ -n "${PAIR_STOP:-}" ]; then sh -c "$PAIR_STOP" >/dev/null 2>&1; else kill "$AGENT_PID" 2>/dev/null; fi
  wait_for 120 eval '! running "$AGENT_PID"' || { fail "$name: the agent ends when stopped"; kill -9 "$AGENT_PID"; }
  wait "$AGENT_PID"
  expect_eq "$name: the agent ends with status 0 when stopped" 0 $?
  AGENT_PID=
}
