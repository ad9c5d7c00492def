#!/bin/bash
# The whole SNMP road end to end: station -> snmpd + X-socket master -> peer
# manager -> registry file of the test collector agent, SETs back to the agent
# in two phases (and the answers of SETs an agent is slow to apply), agent
# traps to snmptrapd and the trapemail command, a killed agent's objects, the
# peer's stop, and the three peers at once. Run inside private IPC and network
# namespaces (tests/netns-run):
#   peer_e2e_test.sh <xsocket_master.so> <build dir> <zagobjgen> <zagtestd>
# Environment: TORVEX_SNMPD_PRELOAD (a sanitizer runtime to preload into snmpd).
set -u
MODULE=$1 BIN=$2 OBJGEN=$3 TESTAGENT=$4
. "$(dirname "$0")/e2e_lib.sh"

e2e_setup
REG=$WORK/var/spool/torvex/storage/registry
# The test agent publishes in "test"; for the storage peer it stands in for
# the SCSI agent (registry directory "scsi").
ln -s test "$REG/scsi"
# ... and for the drive-array agent (a controller row with its blink time, a
# writable counter).
ln -s test "$REG/qdx"
cat > "$WORK/fixture" <<'FIX'
mib    vqxScsiMibRevMajor   s      ro   on  7
mib    vqxScsiMibRevMinor   s      ro   on  18
mib    vqxScsiMibCondition  s      ro   on  2
ha.1.0 vqxScsiCntlrIndex    s      ro   on  1
ha.1.0 vqxScsiCntlrBusIndex s      ro   on  0
ha.1.0 vqxScsiCntlrModel    str:32 rw   on  Model One
ha.1.0 vqxScsiCntlrSlot     s      rwcb on  4
ha.2.0 vqxScsiCntlrIndex    s      ro   on  2
ha.2.0 vqxScsiCntlrBusIndex s      ro   on  0
ha.2.0 vqxScsiCntlrModel    str:32 ro   on  Model Two
ha.2.0 vqxScsiCntlrSlot     s      ro   on  5
ctlr.1 vqxDaCntlrIndex      s      ro   on  1
ctlr.1 vqxDaCntlrBlinkTime  u      rw   on  0
FIX
E=.1.3.6.1.4.1.232
HA=$E.5.2.2.1.1

start_trapd
start_snmpd
start_peer storage

# --- empty registry: exactly the revision and condition objects ----------------
walk $E | awk '{print $1, $NF}' > "$WORK/walk0"
{
  for b in 3 5 7 8 14 16; do
    minor=$(case $b in 3) echo 17;; 5) echo 18;; 7) echo 1;; 8) echo 11;; 14) echo 4;; 16) echo 7;; esac)
    echo "$E.$b.1.1.0 1"; echo "$E.$b.1.2.0 $minor"; echo "$E.$b.1.3.0 1"
  done
} > "$WORK/walk0.expected"
expect_file_eq "empty registry: walk shows the revision and condition objects" "$WORK/walk0.expected" "$WORK/walk0"

# --- GET and walk of the agent's objects -------------------------------------------
start_agent
wait_for 10 grep -q "Connect agent: *zagtestd" "$WORK/peer-storage.log" || fail "agent connected"
wait_for 10 test -e "$REG/test/ha.2.0"
expect_eq "GET of a scalar from the agent's file" "INTEGER: 7" "$(get $E.5.1.1.0)"
expect_eq "GET of a table column" 'STRING: "Model Two"' "$(get $HA.3.2.0)"
walk $E.5 | awk '{print $1}' > "$WORK/walk1"
{
  echo "$E.5.1.1.0"; echo "$E.5.1.2.0"; echo "$E.5.1.3.0"
  for c in 1 2 3 6; do echo "$HA.$c.1.0"; echo "$HA.$c.2.0"; done
} > "$WORK/walk1.expected"
expect_file_eq "walk of the package subtree lists every object in order" "$WORK/walk1.expected" "$WORK/walk1"

# The same GETNEXT again within the master's 3 s (a retry, a second station)
# and twice in one PDU: each time the next object, never one further on.
getnext() { snmpgetnext -v2c -c public -t 5 -r 0 -On 127.0.0.1:$PORT "$@" 2>&1 | awk '{print $1}' | xargs; }
expect_eq "GETNEXT of a cell" "$HA.3.2.0" "$(getnext $HA.3.1.0)"
expect_eq "the same GETNEXT again at once" "$HA.3.2.0" "$(getnext $HA.3.1.0)"
expect_eq "the same GETNEXT twice in one PDU" "$HA.3.2.0 $HA.3.2.0" "$(getnext $HA.3.1.0 $HA.3.1.0)"
expect_eq "GETNEXT from inside the answered range" "$HA.3.2.0" "$(getnext $HA.3.1.0.5)"
expect_eq "GETNEXT at a column's end goes to the next column" "$HA.6.1.0" "$(getnext $HA.3.2.0)"
expect_eq "... asked again" "$HA.6.1.0" "$(getnext $HA.3.2.0)"
expect_eq "GETNEXT at the branch's end" "$E.7.1.1.0" "$(getnext $HA.6.2.0)"
expect_eq "... asked again" "$E.7.1.1.0" "$(getnext $HA.6.2.0)"

# --- SET -------------------------------------------------------------------------
: > "$WORK/agent.log"
expect_eq "SET of the read-write item" "INTEGER: 9" "$(set_ $HA.6.1.0 i 9)"
expect_eq "the agent got phase 1 then phase 2" "1 2" \
  "$(grep -o 'action phase=[0-9] item=vqxScsiCntlrSlot value=9' "$WORK/agent.log" | cut -d= -f2 | cut -c1 | xargs)"
expect_eq "GET after SET" "INTEGER: 9" "$(get $HA.6.1.0)"
expect_match "the agent's file holds the new value" 'vqxScsiCntlrSlot".*: 9$' \
  "$("$BIN/framework/zagobjdump" "$REG/test/ha.1.0" 2>&1)"
expect_eq "SET of a text item" 'STRING: "New Model"' "$(set_ $HA.3.1.0 s 'New Model')"
expect_eq "GET after text SET" 'STRING: "New Model"' "$(get $HA.3.1.0)"
expect_match "a value the agent refuses fails the SET" "commitFailed|Error" "$(set_once $HA.6.1.0 i -3)"
expect_eq "value unchanged after the refused SET" "INTEGER: 9" "$(get $HA.6.1.0)"
expect_match "SET of a read-only item fails" "notWritable|Error|failed" "$(set_ $HA.6.2.0 i 1)"
# A writable counter (a blink time) takes an Unsigned32 value; GET answers Counter32.
BLINK=$E.3.2.2.1.1.22.1
expect_eq "GET of the counter" "Counter32: 0" "$(get $BLINK)"
expect_eq "SET of the counter with an Unsigned32 value" "Gauge32: 30" "$(set_ $BLINK u 30)"
expect_eq "GET after the counter SET" "Counter32: 30" "$(get $BLINK)"
expect_match "an INTEGER for the counter is refused" "wrongType" "$(set_ $BLINK i 5)"
expect_eq "counter unchanged" "Counter32: 30" "$(get $BLINK)"

# The agent stopped (SIGSTOP): the SET fails within the master's 2 s wait, and
# the agent never acts on it later. The bound is the station's own clock: an
# error answer, not its 8 s time-out (snmpset's start, which a loaded machine
# stretches by seconds, is no part of it).
kill -STOP "${PIDS[agent]}"
out=$(set_once $HA.6.1.0 i 11)
expect_match "SET to a stopped agent fails within the master's wait" "commitFailed|Error|failed" "$out"
expect_eq "GET right after" "INTEGER: 9" "$(get $HA.6.1.0)"
kill -CONT "${PIDS[agent]}"
agent_polls 2 || fail "the agent polls again"
expect_eq "the stale SET was never applied" "INTEGER: 9" "$(get $HA.6.1.0)"
expect_eq "the next SET works" "INTEGER: 12" "$(set_ $HA.6.1.0 i 12)"

# --- traps ---------------------------------------------------------------------------
printf '12345 ha.1.0 0,3 disk failed\n' > "$WORK/trig.tmp"
mv "$WORK/trig.tmp" "$WORK/opt/torvex/zagtestd.trap"
wait_for 10 grep -q "TRAP 6 .12345" "$WORK/trapd.log" || fail "trap reached snmptrapd"
line=$(grep "TRAP 6 .12345" "$WORK/trapd.log" | head -1)
expect_match "enterprise-specific SNMPv1 trap of the enterprise" "TRAP 6 .12345 \.?1\.3\.6\.1\.4\.1\.232 \|" "$line"
expect_match "varbind sysName" "\.1\.3\.6\.1\.2\.1\.1\.5 = STRING: " "$line"
expect_match "varbind trap flags" "\.1\.3\.6\.1\.4\.1\.232\.11\.2\.11\.1 = INTEGER: 0" "$line"
expect_match "varbind of item 0 with the row index" "$HA\.1\.1\.0 = INTEGER: 1" "$line"
expect_match "varbind of item 3 with the row index" "$HA\.6\.1\.0 = INTEGER: 12" "$line"
wait_for 30 grep -q "disk failed" "$WORK/mail.out"
expect_eq "trapemail command got the text" "Trap-ID=12345|disk failed" "$(grep -v '^$' "$WORK/mail.out" | paste -sd'|')"

# --- an agent that refuses SETs (-s NOT_OK) ------------------------------------------
stop_proc agent
start_agent -s NOT_OK
wait_for 10 test -e "$REG/test/ha.2.0"
wait_for 10 bash -c "[ \$(grep -c 'Connect agent: *zagtestd' '$WORK/peer-storage.log') -ge 2 ]"
expect_eq "GET from the restarted agent" "INTEGER: 4" "$(get $HA.6.1.0)"
expect_match "SET refused by an agent started with -s NOT_OK" "commitFailed|Error|failed" "$(set_once $HA.6.1.0 i 8)"
expect_eq "value unchanged" "INTEGER: 4" "$(get $HA.6.1.0)"

# --- a killed agent: its objects answer as after its clean stop --------------------
# connects: how many times the test agent has connected to the storage peer.
connects() { grep -c 'Connect agent: *zagtestd' "$WORK/peer-storage.log"; }
# (the peer looks at its agents' processes every 5 s)
pid=${PIDS[agent]}
kill -9 "$pid"
stop_proc agent
wait_for 30 grep -q "agent zagtestd (pid $pid) is gone" "$WORK/peer-storage.log" ||
  fail "the peer finds the killed agent gone"
expect_eq "its files stay behind" "yes" "$([ -e "$REG/test/ha.1.0" ] && echo yes)"
expect_match "GET of its object: none" "No Such (Object|Instance)" "$(get $HA.6.1.0)"
expect_eq "the revision answered from the package table, as with no file" "INTEGER: 1" "$(get $E.5.1.1.0)"
walk $E.5 | awk '{print $1}' > "$WORK/walk-dead"
printf '%s\n' "$E.5.1.1.0" "$E.5.1.2.0" "$E.5.1.3.0" > "$WORK/walk-dead.expected"
expect_file_eq "a walk passes its rows by" "$WORK/walk-dead.expected" "$WORK/walk-dead"
expect_match "a SET of its object is refused" "noCreation|notWritable" "$(set_once $HA.6.1.0 i 5)"
n=$(connects)
start_agent
wait_for 30 eval '[ "$(connects)" -gt $n ]' || fail "the agent started again connects"
expect_eq "the agent started again: its objects answer" "INTEGER: 4" "$(get $HA.6.1.0)"
# Killed and started again before the peer's next look, now without the
# controller of row 1 (the machine lost it meanwhile): the row the killed
# process left answers as after its clean stop, its successor's rows answer.
grep -v '^ha\.1\.0 ' "$WORK/fixture" > "$WORK/fixture-without-1"
pid=${PIDS[agent]}
n=$(connects)
kill -9 "$pid"
stop_proc agent
start_agent -d "$WORK/fixture-without-1"
wait_for 30 eval '[ "$(connects)" -gt $n ]' || fail "the agent started again at once connects"
wait_for 30 grep -q "agent zagtestd (pid $pid) is gone" "$WORK/peer-storage.log" ||
  fail "the peer finds the killed agent gone at its successor's connect"
expect_match "GET of the row only the killed agent had: none" "No Such (Object|Instance)" "$(get $HA.6.1.0)"
wait_for 30 eval '[ "$(get $HA.6.2.0)" = "INTEGER: 5" ]' || fail "the successor's row answers"

# --- a SET whose apply step is slow: the station is told what happens ---------------
# set_taken <oid> <type> <value>: one SET as set_once, asked again only while
# the agent, busy in a poll, did not take its check phase (resourceUnavailable).
set_taken() {
  local out try
  for try in $(seq 30); do
    out=$(set_once "$@")
    case $out in *resourceUnavailable*) pause 1 ;; *) break ;; esac
  done
  printf '%s\n' "$out"
}
# restart_agent [options]: the test agent started again (fixture values), connected.
restart_agent() {
  stop_proc agent
  local n
  n=$(connects)
  start_agent "$@"
  wait_for 30 eval '[ "$(connects)" -gt $n ]' || fail "the agent ($*) connects"
}
# The agent took the apply phase and was slow before applying it (3 s, past
# the peer's 900 ms): the peer takes back its ticket and says commitFailed;
# the agent then drops the SET, which is never applied.
TORVEX_AGENT_APPLY_DELAY_MS=3000 restart_agent
expect_match "a SET the agent was slow to apply: commitFailed" "commitFailed" "$(set_taken $HA.6.1.0 i 21)"
wait_for 30 grep -q "SET of test/ha.1.0 dropped: the peer no longer waits for it" "$WORK/agent.log" ||
  fail "the agent drops the SET the peer gave up on"
expect_eq "... and never applies it" "INTEGER: 4" "$(get $HA.6.1.0)"
# The apply step itself slow, after the agent took the SET (its callback).
# The peer's deadline travels with the SET, and an apply step ends in time or
# fails: 1 s fits (noError, applied), 3 s does not (refused at once:
# commitFailed, never applied). (A loaded machine may hand the agent the SET
# so late that even 1 s no longer fits: then it is refused the same way.)
for ms in 1000 3000; do
  restart_agent -a $ms
  : > "$WORK/agent.log"
  v=$((ms / 100))
  out=$(set_taken $HA.6.1.0 i $v)
  echo "  (apply step of $ms ms: $out)"
  case $out in
    *"INTEGER: $v"*)
      [ $ms = 1000 ] || fail "apply step of $ms ms: answered done"
      expect_eq "apply step of $ms ms: noError, and the value is applied" "INTEGER: $v" "$(get $HA.6.1.0)" ;;
    *commitFailed*)
      expect_match "apply step of $ms ms: commitFailed, the step refused in time" "ends past the answer's deadline: refused" \
        "$(cat "$WORK/agent.log")"
      expect_eq "... and never applied" "INTEGER: 4" "$(get $HA.6.1.0)" ;;
    *) fail "apply step of $ms ms: $out" ;;
  esac
done
# An agent that does not answer in time whatever its step does (here stopped
# in the middle of it for 3 s, past the master's wait): the station is told
# commitFailed, never done, and the agent, going on past the deadline,
# stores nothing.
restart_agent -a 1000
applying() { grep -q "action phase=2 item=vqxScsiCntlrSlot value=30" "$WORK/agent.log"; }
# set_in_step: the SET made (in the background) until the agent takes its
# apply phase (a check that found the agent in a poll is made again).
set_in_step() {
  local try
  for try in $(seq 20); do
    : > "$WORK/agent.log"
    set_once $HA.6.1.0 i 30 > "$WORK/stuck.out" &
    setpid=$!
    wait_for 10 eval 'applying || ! running $setpid' && applying && return 0
    wait "$setpid"
    grep -q resourceUnavailable "$WORK/stuck.out" || return 1
  done
  return 1
}
if set_in_step; then
  kill -STOP "${PIDS[agent]}"
  wait "$setpid"
  kill -CONT "${PIDS[agent]}"
  out=$(cat "$WORK/stuck.out")
  echo "  (an agent stopped in its apply step: $out)"
  case $out in
    *commitFailed*)
      pass "an agent stopped in its apply step: commitFailed"
      expect_match "... the peer says it did not answer" "SET of test/ha.1.0: agent [0-9]+ did not answer within 1700 ms; answered as failed" \
        "$(cat "$WORK/peer-storage.log")"
      wait_for 30 grep -q "the answer's deadline passed during the apply step: refused" "$WORK/agent.log" ||
        fail "... the agent refuses the step once it goes on"
      expect_eq "... and the value is never applied" "INTEGER: 4" "$(get $HA.6.1.0)" ;;
    *"INTEGER: 30"*)
      # The script stopped the agent only after it had answered.
      expect_eq "an agent that answered before it was stopped: applied" "INTEGER: 30" "$(get $HA.6.1.0)" ;;
    *) fail "an agent stopped in its apply step: $out" ;;
  esac
else
  fail "the agent took the apply phase: $(cat "$WORK/stuck.out")"
fi
restart_agent -s NOT_OK

# --- SIGTERM: deregistered, agents told to stop, queue removed, status 0 ------------
qid() { ipcs -q | awk 'NR>3 && $1 ~ /^0x/ {print $2}' | xargs; }
[ -n "$(qid)" ] && pass "package queue exists" || fail "package queue exists"
# An idle peer (no agent message for a while) stops at once on SIGTERM.
sleep 1
t0=$(date +%s%N)
kill -TERM "${PIDS[peer-storage]}"
wait_for 5 grep -q "Terminating Torvex Storage Agents Peer Manager" "$WORK/peer-storage.log"
ms=$((($(date +%s%N) - t0) / 1000000))
# (A receive left waiting would give up only after 10 s; the bound leaves
# room for a machine loaded many times over, where the polls' own process
# starts take seconds.)
if [ "$ms" -lt 8000 ]; then pass "an idle peer takes SIGTERM at once (${ms} ms)"; else
  fail "an idle peer took ${ms} ms to take SIGTERM"; fi
stop_proc peer-storage
st=$?
expect_eq "a peer stopped with SIGTERM ends with status 0" "0" "$st"
expect_match "stop banner" "Terminating Torvex Storage Agents Peer Manager" "$(cat "$WORK/peer-storage.log")"
expect_match "done line" "\[zagstorpeer\] Done\." "$(cat "$WORK/peer-storage.log")"
expect_eq "queue removed" "" "$(qid)"
expect_match "subtrees deregistered" "No Such Object" "$(get $E.5.1.1.0)"

# A new peer without trapsink: the agent reconnects; traps are logged once, not sent.
write_snmpd_conf no-sink
: > "$WORK/peer-storage.log"
start_peer storage
wait_for 15 grep -q "Connect agent: *zagtestd" "$WORK/peer-storage.log" && pass "agent reconnects to the new peer" ||
  fail "agent reconnects to the new peer"
expect_eq "GET through the new peer" "INTEGER: 4" "$(get $HA.6.1.0)"
n0=$(grep -c "TRAP 6" "$WORK/trapd.log")
for id in 201 202; do
  printf "$id - - no sink\n" > "$WORK/trig.tmp"; mv "$WORK/trig.tmp" "$WORK/opt/torvex/zagtestd.trap"
  wait_for 30 grep -q "Trap-ID=$id" "$WORK/mail.out"
done
sleep 0.5
expect_eq "no trapsink: the message once" "1" "$(grep -c 'No trap destination (host) is defined in snmpd.conf' "$WORK/peer-storage.log")"
expect_eq "no trapsink: nothing sent" "$n0" "$(grep -c "TRAP 6" "$WORK/trapd.log")"

# --- all three peers at once --------------------------------------------------------
start_peer server
start_peer foundation
branches=$(walk $E | awk '{print $1}' | awk -F. '{print $9}' | sort -n | uniq | xargs)
expect_eq "walk of the enterprise shows each package's branches" "1 2 3 5 6 7 8 10 11 14 16 21 22" "$branches"
expect_eq "server revision" "INTEGER: 19" "$(get $E.2.1.2.0)"
expect_eq "foundation revision" "INTEGER: 18" "$(get $E.11.1.2.0)"

stop_proc agent
for p in server foundation; do
  stop_proc peer-$p
  expect_eq "the $p peer stopped with SIGTERM ends with status 0" "0" "$?"
done
# A failure still ends the peer with status 1: its queue (the only one left,
# the others' peers removed theirs) taken away under it.
[ -n "$(qid)" ] && ipcrm -q "$(qid)"
wait_for 30 grep -q "Receive failed.*PEER3004" "$WORK/peer-storage.log" || fail "the storage peer's receive fails"
wait_for 30 eval '! running ${PIDS[peer-storage]}' || fail "the storage peer ends by itself"
stop_proc peer-storage
expect_eq "a peer whose mailbox fails ends with status 1" "1" "$?"
e2e_finish
