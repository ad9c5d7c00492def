# Helpers of the whole-road end-to-end tests (sourced): snmpd with the X-socket
# master, snmptrapd, the peer managers and the test collector agent, all under
# a private system root (TORVEX_ROOT) inside private IPC and network
# namespaces. Every process started here is killed when the script exits.
# Expects MODULE, BIN (build tree), OBJGEN, TESTAGENT to be set.
PORT=16161
TRAPPORT=16162
. "$(dirname "${BASH_SOURCE[0]}")/../lib/check.sh"
declare -A PIDS
SNMPD_PID=
TRAPD_PID=

cleanup() {
  for p in "${PIDS[@]}"; do kill -CONT "$p" 2>/dev/null; kill -9 "$p" 2>/dev/null; done
  [ -n "$SNMPD_PID" ] && kill -9 "$SNMPD_PID" 2>/dev/null
  [ -n "$TRAPD_PID" ] && kill -9 "$TRAPD_PID" 2>/dev/null
  wait 2>/dev/null
  if [ "$FAILS" -eq 0 ] && [ -z "${KEEP_WORK:-}" ]; then rm -rf "$WORK"; else
    echo "work dir kept: $WORK"
    for f in "$WORK"/*.log; do echo "=== $f"; tail -30 "$f"; done
  fi
}

# The system root: package key paths and registries, the object list, zag.conf
# (trap e-mail to a script that appends its input to mail.out), snmpd.conf.
e2e_setup() {
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/peer-e2e.XXXXXX")
  trap cleanup EXIT
  export TORVEX_ROOT=$WORK
  unset SNMPCONFPATH
  export HOME=$WORK/home
  export TORVEX_PEER_DEREG_PAUSE_MS=100 TORVEX_PEER_STOP_PAUSE_MS=500
  for p in foundation server storage; do
    mkdir -p "$WORK/opt/torvex/$p" "$WORK/var/spool/torvex/$p/registry"
  done
  mkdir -p "$WORK/persist" "$WORK/etc/snmp" "$WORK/home" "$WORK/run"
  "$OBJGEN" -w vqxScsiCntlrSlot:INTEGER -w vqxScsiCntlrModel:STRING || { fail "zagobjgen"; exit 1; }
  cat > "$WORK/mailer.sh" <<MAILER
#!/bin/sh
cat >> "$WORK/mail.out"
MAILER
  chmod 755 "$WORK/mailer.sh"
  cat > "$WORK/opt/torvex/zag.conf" <<ZAG
trapemail $WORK/mailer.sh
zagSnmpAgent 127.0.0.1:$PORT
ZAG
  chmod 644 "$WORK/opt/torvex/zag.conf"
  write_snmpd_conf with-sink
}

# write_snmpd_conf with-sink|no-sink
write_snmpd_conf() {
  {
    echo "rocommunity public 127.0.0.1"
    echo "rwcommunity private 127.0.0.1"
    [ "$1" = with-sink ] && echo "trapsink 127.0.0.1:$TRAPPORT public"
    echo "dlmod xsocket_master $MODULE"
  } > "$WORK/etc/snmp/snmpd.conf"
}

start_snmpd() { launch_snmpd "$WORK/etc/snmp/snmpd.conf"; }

start_trapd() {
  echo "disableAuthorization yes" > "$WORK/snmptrapd.conf"
  : > "$WORK/traps.log"
  SNMP_PERSISTENT_DIR=$WORK/persist MIBS= MIBDIRS=/nonexistent \
    /usr/sbin/snmptrapd -f -C -c "$WORK/snmptrapd.conf" -On -Lf "$WORK/trapd.log" \
      -F 'TRAP %w %q %N | %v\n' udp:127.0.0.1:$TRAPPORT > "$WORK/traps.log" &
  TRAPD_PID=$!
  wait_started "$TRAPD_PID" snmptrapd eval "! port_free udp $TRAPPORT" || { fail "snmptrapd did not start"; exit 1; }
}

# start_peer <storage|server|foundation>: starts the peer in the foreground and
# waits until the master forwards to it (its revision object answers).
declare -A PEER_BIN=([storage]=peer/zagstorpeerd [server]=peer/zagsvrpeerd [foundation]=peer/zagfdtnpeerd)
declare -A PEER_PROBE=([storage]=3 [server]=1 [foundation]=10)
start_peer() {
  "$BIN/${PEER_BIN[$1]}" -f >>"$WORK/peer-$1.log" 2>&1 &
  PIDS[peer-$1]=$!
  wait_for 10 probe_peer "$1" || fail "peer $1 did not register"
}
probe_peer() {
  snmpget -v2c -c public -t 0.3 -r 0 -Ov 127.0.0.1:$PORT ".1.3.6.1.4.1.232.${PEER_PROBE[$1]}.1.1.0" 2>&1 |
    grep -q INTEGER
}

# start_agent [options]: the test collector agent in the foreground, storage
# package, its registry directory standing in for the SCSI agent's.
start_agent() {
  "$TESTAGENT" -f -p 1 -d "$WORK/fixture" "$@" >>"$WORK/agent.log" 2>&1 &
  PIDS[agent]=$!
}
# agent_polls <n> [object]: waits until the test agent has polled n times
# more (each poll writes its objects afresh: test/ha.1.0 gets a new file). A
# hard link keeps the file as it was, so that a poll is seen without starting
# a process (and the old file's inode cannot come back as the new one's).
agent_polls() {
  local f=$WORK/var/spool/torvex/storage/registry/test/${2:-ha.1.0} was=$WORK/.agent_polls i
  for ((i = 0; i < $1; i++)); do
    rm -f "$was"
    ln "$f" "$was" 2>/dev/null
    wait_for 60 eval '[ -e "$f" ] && ! [ "$f" -ef "$was" ]' || { rm -f "$was"; return 1; }
  done
  rm -f "$was"
}
stop_proc() {
  local p=${PIDS[$1]}
  # Only a process the script stopped is woken: a SIGCONT discards the
  # SIGSTOP that a sanitizer's leak check sends a process ending at that
  # moment, and the check then waits for ever.
  stopped "$p" && kill -CONT "$p" 2>/dev/null
  stop_wait "$p"
  local st=$?
  unset "PIDS[$1]"
  return $st
}

# start_sim <profile>: the simulated server on the system root (PIDS[sim]),
# waiting until its control socket answers; ctl runs one of its control
# commands (output in sim.log).
start_sim() {
  "$BIN/sim/torvexsim" --root "$WORK" --profile "$1" >>"$WORK/sim.log" 2>&1 &
  PIDS[sim]=$!
  wait_for 10 "$BIN/sim/torvexsim" ctl --root "$WORK" show system || { fail "simulator did not start"; exit 1; }
}
ctl() { "$BIN/sim/torvexsim" ctl --root "$WORK" "$@" >>"$WORK/sim.log" 2>&1; }

# Received enterprise-specific traps of one number, one line each, whichever of
# its outputs snmptrapd used; their count; at least <n> of them. (The count
# runs one grep and nothing more: the waits poll it, and every process start
# costs a loaded machine processor time the awaited programs need.)
traps() { cat "$WORK/traps.log" "$WORK/trapd.log" 2>/dev/null | grep -E "^TRAP 6 \.?$1 " ; }
count_traps() {
  local c
  _traps_n=0
  for c in $(grep -chE "^TRAP 6 \.?$1 " "$WORK/traps.log" "$WORK/trapd.log" 2>/dev/null); do
    _traps_n=$((_traps_n + c))
  done
}
ntraps() { count_traps "$1"; echo "$_traps_n"; }
have_traps() { count_traps "$1"; [ "$_traps_n" -ge "$2" ]; }
# carries <trap> <what> <varbind>...: each varbind is in the last trap of that number.
carries() {
  local id=$1 what=$2 line vb
  shift 2
  line=$(traps "$id" | tail -1)
  for vb in "$@"; do
    if printf '%s\n' "$line" | grep -qF -- "${vb#.}"; then pass "$what carries ${vb%% =*}"; else
      fail "$what carries [$vb]: $line"; fi
  done
}

# A read is asked again when its answer is late (a loaded machine, the
# sanitizer build): a walk cut by one late answer would lose every row after it.
get() { snmpget -v2c -c public -t 5 -r 5 -On -Oe -Ov 127.0.0.1:$PORT "$1" 2>&1; }
# Whether an object reads a value now: the wait for a roll-up an agent writes
# at the end of the poll whose trap came first.
get_is() { [ "$(get "$1")" = "$2" ]; }
walk() { snmpwalk -v2c -c public -t 5 -r 5 -On -Oe 127.0.0.1:$PORT "$1" 2>&1; }
# set_once <oid> <type> <value>: one SET request, its answer as it came.
set_once() { snmpset -v2c -c private -t 8 -r 0 -On -Oe -Ov 127.0.0.1:$PORT "$1" "$2" "$3" 2>&1; }
# set_ <oid> <type> <value>: a SET as a station makes it. An agent answers a
# SET's phases between its polls, and the daemon waits 2 s for each (the peer
# 900 ms for each of the agent's answers): on a loaded machine an agent still
# in a long poll makes the SET fail with resourceUnavailable, with undoFailed
# when the undo that followed found it as busy, or, when it took the apply
# phase only after the peer stopped waiting, with commitFailed (the value is
# then never applied). A station then makes the same SET again, and so does this one, a
# second apart, until WAIT_CEILING has passed (every SET of these scripts may
# be made more than once). Any other answer stands.
set_() {
  local out try=0 why end=$((${EPOCHSECONDS:-$(date +%s)} + ${WAIT_CEILING:-180}))
  while :; do
    try=$((try + 1))
    out=$(set_once "$1" "$2" "$3")
    case $out in
      *resourceUnavailable*) why=resourceUnavailable ;;
      *undoFailed*) why=undoFailed ;;
      *commitFailed*) why=commitFailed ;;
      *) break ;;
    esac
    echo "  (SET $1: $why, try $try)" >&2
    [ "${EPOCHSECONDS:-$(date +%s)}" -lt "$end" ] || break
    pause 1
  done
  # A refusal or a lost answer is shown where the script's output is read
  # (most callers keep only the value).
  case $out in
    *Error*|*Reason*|*Timeout*|*failed*) echo "  (SET $1 $2 $3: $(printf '%s' "$out" | tr '\n' ' '))" >&2 ;;
  esac
  printf '%s\n' "$out"
}

e2e_finish() {
  echo "$PASSES passed, $FAILS failed"
  [ "$FAILS" -eq 0 ]
}
