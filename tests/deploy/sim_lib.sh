# Set-up shared by the deployment agent's end-to-end scripts (sourced after
# tests/lib/check.sh): a work directory, the system root with torvexsim on the
# shipped profile, a fixed host name, and the clean-up at exit.
#   sim_start <torvexsim> <work-dir prefix>
# sets WORK, TORVEX_ROOT and SIM_PID; a script sets AGENT_PID to a process
# the clean-up must end too.
SIM_PID= AGENT_PID=
sim_cleanup() {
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
  "$1" --root "$TORVEX_ROOT" --profile default >"$WORK/sim.log" 2>&1 &
  SIM_PID=$!
  wait_for 10 "$1" ctl --root "$TORVEX_ROOT" show host || { fail "torvexsim started"; exit 1; }
}
