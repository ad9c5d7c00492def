# What the fibre-channel array agent's end-to-end runs share (sourced after
# tests/e2e/e2e_lib.sh, with EVENTD and AGENT set).

# fca_setup: the run's work directory (e2e_setup), the storage registry (REG)
# and the subtrees the runs read: E (232), F (its fibre-channel branch 16) and
# S (232.8.2.2, the storage boxes' chassis rows).
fca_setup() {
  e2e_setup
  REG=$WORK/var/spool/torvex/storage/registry
  E=.1.3.6.1.4.1.232
  F=$E.16
  S=$E.8.2.2
}

# fca_start_stack <profile> <registry object of the first poll>: the simulated
# server, snmptrapd, snmpd, the storage peer, the controller event daemon and
# the agent (one-second polls), up to the agent's first poll and connection.
fca_start_stack() {
  start_sim "$1"
  fca_start_agents "$2"
}

# fca_start_agents <registry object of the first poll>: the same on a simulated
# server already started.
fca_start_agents() {
  start_trapd
  start_snmpd
  start_peer storage
  "$EVENTD" >>"$WORK/eventd.log" 2>&1 &
  PIDS[eventd]=$!
  wait_for 10 eval '[ -n "$(ipcs -q | awk '"'"'$1 == "0x000004d2"'"'"')" ]' || fail "the event daemon made its queue"
  TORVEX_FCA_START_DELAY=0 "$AGENT" -f -p 1 >>"$WORK/agent.log" 2>&1 &
  PIDS[agent]=$!
  wait_for 20 eval 'ls "$REG"/fca/'"$1"' >/dev/null 2>&1' || fail "the agent's first poll"
  wait_for 10 grep -q "Connect agent: *zagfcad" "$WORK/peer-storage.log" || fail "agent connected"
}

# The box index of a chassis serial number (from the walk of the chassis table).
box_of() { walk $S.1.1.3 | awk -v s="\"$1\"" '$NF == s { n = split($1, p, "."); print p[n] }'; }

# fca_polls <n>: waits until the agent has polled n times more: every poll
# senses the blink status of each box, and the simulated array logs every
# request (the first box's are counted).
fca_polls() {
  local log=$WORK/var/log/torvexsim/array.log box n
  box=$(grep -m1 "sense blink status" "$log" | sed 's/ cdb .*//')
  [ -n "$box" ] || return 1
  n=$(grep -F -- "$box cdb" "$log" | grep -c "sense blink status")
  wait_for 60 eval '[ "$(grep -F -- "'"$box"' cdb" "'"$log"'" | grep -c "sense blink status")" -ge '$((n + $1))' ]'
}
