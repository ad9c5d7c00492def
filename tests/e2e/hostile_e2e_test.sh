#!/bin/bash
# The SNMP road under faults and a hostile local user (nobody, through
# setpriv): a queue made under the package key before the peer, an untrusted
# zag.conf, a foreign unregister, SETs that must fail as a whole and leave the
# values as they were, v2c error codes, a trap sent while the peer was killed,
# squatted ports. Run inside private IPC and network namespaces:
#   hostile_e2e_test.sh <xsocket_master.so> <build dir> <zagobjgen> <zagtestd> <zaghostile>
set -u
MODULE=$1 BIN=$2 OBJGEN=$3 TESTAGENT=$4 HOSTILE=$5
. "$(dirname "$0")/e2e_lib.sh"

e2e_setup
export TORVEX_PEER_BIND_RETRY_MS=300 TORVEX_AGENT_BACKOFF_MAX=1
REG=$WORK/var/spool/torvex/storage/registry
ln -s test "$REG/scsi"
cat > "$WORK/fixture" <<'FIX'
mib    vqxScsiMibRevMajor   s      ro   on  7
ha.1.0 vqxScsiCntlrIndex    s      ro   on  1
ha.1.0 vqxScsiCntlrBusIndex s      ro   on  0
ha.1.0 vqxScsiCntlrModel    str:32 rw   on  Model One
ha.1.0 vqxScsiCntlrSlot     s      rwcb on  4
FIX
E=.1.3.6.1.4.1.232
HA=$E.5.2.2.1.1
SLOT=$HA.6.1.0 MODEL=$HA.3.1.0
nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
peerlog() { cat "$WORK/peer-storage.log"; }
setv() { snmpset -v2c -c private -t 8 -r 0 -On 127.0.0.1:$PORT "$@" 2>&1; }

start_trapd
start_snmpd

# --- a queue made under the package key before the peer ---------------------------------
key=$("$HOSTILE" key "$WORK/opt/torvex/storage" 37)
q=$(nobody "$HOSTILE" queue "$key")
[ -n "$q" ] && pass "nobody made a queue under the storage key" || fail "nobody made a queue"
start_agent
wait_for 10 grep -q "(id $q) is not used" "$WORK/agent.log" &&
  pass "the agent does not use a queue nobody made" || fail "the agent refused the foreign queue"
wait_for 10 test -e "$REG/test/ha.1.0"
# A forged apply-phase SET in that queue is never applied.
nobody "$HOSTILE" set "$q" "${PIDS[agent]}" test/ha.1.0 3 99 || fail "forged SET sent"
sleep 2.5
expect_match "forged SET not applied" 'vqxScsiCntlrSlot".*: 4$' "$("$BIN/framework/zagobjdump" "$REG/test/ha.1.0" 2>&1)"
expect_eq "the agent logged the foreign queue once" "1" "$(grep -c 'is not used' "$WORK/agent.log")"
# Nothing serves the objects yet: a v2c SET answers notWritable.
expect_match "v2c SET where no peer serves: notWritable" "notWritable" "$(setv $SLOT i 5)"
start_peer storage
expect_match "the starting peer removed the foreign queue unread" "made by someone else \($q\) is removed unread" "$(peerlog)"
wait_for 10 grep -q "Connect agent: *zagtestd" "$WORK/peer-storage.log" && pass "the agent connects to the peer's queue" ||
  fail "agent connected"
expect_eq "value as before" "INTEGER: 4" "$(get $SLOT)"

# --- SETs: whole or not at all, never a false success ------------------------------------
expect_eq "a SET that works" "INTEGER: 6" "$(set_ $SLOT i 6)"
expect_match "phase 2 refused by the agent: commitFailed" "commitFailed" "$(setv $SLOT i 13)"
expect_eq "... value unchanged" "INTEGER: 6" "$(get $SLOT)"
kill -STOP "${PIDS[agent]}"
expect_match "a stopped agent: the SET fails" "resourceUnavailable|commitFailed" "$(setv $SLOT i 11)"
kill -CONT "${PIDS[agent]}"
sleep 1.5
expect_eq "... and is never applied later" "INTEGER: 6" "$(get $SLOT)"
out=$(setv $MODEL s "Changed Model" $SLOT i -1)
expect_match "two varbinds, the second refused by its agent" "inconsistentValue" "$out"
expect_eq "... the first is not applied" 'STRING: "Model One"' "$(get $MODEL)"
expect_eq "... nor the second" "INTEGER: 6" "$(get $SLOT)"
expect_eq "two varbinds that both work" "INTEGER: 8" "$(setv $MODEL s "Second Model" $SLOT i 8 | tail -1 | sed 's/.* = //')"
expect_eq "... both applied" 'STRING: "Second Model"' "$(get $MODEL)"
expect_match "a text too long for the item: wrongLength" "wrongLength" "$(setv $MODEL s "$(printf 'x%.0s' $(seq 40))")"
expect_match "31 characters fit 32 bytes" "STRING: \"x{31}\"" "$(setv $MODEL s "$(printf 'x%.0s' $(seq 31))")"
expect_match "32 characters do not" "wrongLength" "$(setv $MODEL s "$(printf 'y%.0s' $(seq 32))")"
expect_match "a text with a NUL: wrongValue" "wrongValue" "$(setv $MODEL x "41 00 42")"
expect_match "... value unchanged" "STRING: \"x{31}\"" "$(get $MODEL)"
expect_match "a row that does not exist: noCreation" "noCreation" "$(setv $HA.6.9.0 i 1)"
long=$SLOT; for i in $(seq 25); do long=$long.1; done
expect_match "an OID longer than a datagram carries: noCreation" "noCreation" "$(setv $long i 1)"
expect_match "v1 keeps v1 errors" "noSuchName" \
  "$(snmpset -v1 -c private -t 8 -r 0 127.0.0.1:$PORT $HA.6.9.0 i 1 2>&1)"

# --- a foreign unregister -------------------------------------------------------------------
# Sent again while unseen: snmpd may still be busy with the SETs above on a loaded machine.
unregister_seen() {
  grep -Eq "unregister of subtree 5 from port [0-9]+ dropped" "$WORK/snmpd.log" && return 0
  "$HOSTILE" unregister 5
  return 1
}
"$HOSTILE" unregister 5
wait_for 30 unregister_seen &&
  pass "a foreign unregister is dropped and logged" || fail "the foreign unregister logged"
expect_eq "... the subtree is still served" "INTEGER: 7" "$(get $E.5.1.1.0)"

# --- a trap sent while the peer was killed ----------------------------------------------------
kill -9 "${PIDS[peer-storage]}"
wait "${PIDS[peer-storage]}" 2>/dev/null
unset "PIDS[peer-storage]"
printf '4242 ha.1.0 0 while the peer was gone\n' > "$WORK/trig.tmp"
mv "$WORK/trig.tmp" "$WORK/opt/torvex/zagtestd.trap"
wait_for 10 grep -q "trap 4242 sent" "$WORK/agent.log" || fail "the agent sent its trap"
: > "$WORK/peer-storage.log"
start_peer storage
wait_for 10 grep -q "TRAP 6 .4242 " "$WORK/trapd.log" && pass "the restarted peer delivered the trap" ||
  fail "trap sent while the peer was killed delivered"
expect_match "... taken over from the old queue" "taken over from the previous peer's queue" "$(peerlog)"
wait_for 10 grep -q "Connect agent: *zagtestd" "$WORK/peer-storage.log" || fail "agent reconnected"

# --- an untrusted zag.conf --------------------------------------------------------------------
stop_proc peer-storage
cp "$WORK/opt/torvex/zag.conf" "$WORK/zag.conf.good"
printf 'zagXSocketBase 30000\nzagSnmpdUser nobody\nzagSnmpAgent 127.0.0.1:1\n' > "$WORK/opt/torvex/zag.conf"
chown 65534 "$WORK/opt/torvex/zag.conf"
: > "$WORK/peer-storage.log"
start_peer storage
expect_match "an untrusted zag.conf is ignored, said once" "zag.conf is ignored" "$(peerlog)"
expect_eq "... its zagXSocketBase has no effect (the peer serves at the default port)" "INTEGER: 7" "$(get $E.5.1.1.0)"
expect_eq "... nothing bound at its port" "" "$(ss -uanp | grep ':30005 ')"
expect_eq "the file is said to be ignored once" "1" "$(grep -c 'zag.conf is ignored' "$WORK/peer-storage.log")"
stop_proc peer-storage
cp "$WORK/zag.conf.good" "$WORK/opt/torvex/zag.conf"
chown 0 "$WORK/opt/torvex/zag.conf"

# --- a squatted peer port ----------------------------------------------------------------------
nobody "$HOSTILE" squat 25378 3 > "$WORK/squat.out" &
wait_for 5 grep -q holding "$WORK/squat.out"
: > "$WORK/peer-storage.log"
"$BIN/peer/zagstorpeerd" -f >>"$WORK/peer-storage.log" 2>&1 &
PIDS[peer-storage]=$!
wait_for 5 grep -q "port 25378 is taken" "$WORK/peer-storage.log" && pass "the peer says its port is taken" ||
  fail "the peer logged the squatted port"
expect_match "... naming the right port" "bind\(\) failed!, errno = 98, sin_port=25378" "$(peerlog)"
wait_for 15 probe_peer storage && pass "the peer serves once the port is free" || fail "the peer took its port once freed"

# --- a squatted master port ------------------------------------------------------------------------
kill -9 "$SNMPD_PID"
wait "$SNMPD_PID" 2>/dev/null
nobody "$HOSTILE" squat 25375 4 > "$WORK/squat2.out" &
wait_for 5 grep -q holding "$WORK/squat2.out"
start_snmpd
expect_match "the master says its port is taken" "port 25375 of 127.0.0.1 is taken" "$(cat "$WORK/snmpd.log")"
wait_for 20 probe_peer storage && pass "the master takes its port once free and the peer registers again" ||
  fail "the master took its port once freed"

stop_proc agent
stop_proc peer-storage
e2e_finish
