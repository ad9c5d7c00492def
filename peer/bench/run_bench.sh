#!/bin/bash
# Benchmark of the whole SNMP road (not a test), in one run inside private
# network and IPC namespaces: station -> snmpd -> X-socket master -> peer ->
# registry file of a collector agent (the test agents of the three packages).
# The machine's load (uptime) is printed beside each section's figures; every
# figure that matters is a ratio of forms measured in the same section.
#
#  latency: GET: snmpd's own sysUpTime.0, one scalar of an AgentX sub-agent
#       (agentxbench), and the road's scalar and table cell, measured
#       interleaved; the road's floor is snmpd's own GET + one loopback UDP
#       round trip + one registry file read, measured in the same run.
#       walk: snmpd's own system group against the storage branch .232.5 and
#       the whole .232, per object; the floor per object is snmpd's own + one
#       round trip + one GETNEXT in the peer; forwards per GETNEXT counted.
#       Then the .232 walk's GETNEXTs grouped by the subtree asked (median
#       us per GETNEXT in each), to see where the whole walk's time goes.
#  cpu: the processor time each object costs snmpd, the peers and the
#       AgentX sub-agent (read from the kernel's clock of each process before
#       and after each block of requests), beside its time: a GET of one
#       object, a GET of 8 objects and a walk, of snmpd's own objects, the
#       AgentX sub-agent's, and the road's as shipped (the peers asleep
#       between requests) and with the peers waiting 200 us awake for a next
#       request after each answer (TORVEX_PEER_AWAKE_US=200, the measure
#       behind the shipped choice), a phase of each in turn, three times;
#       then the same with a busy loop on every processor. Between the two,
#       each peer's processor ticks over 5 idle seconds (0 expected).
#  traps: bursts from the agents through one and three peers to snmptrapd,
#       without and with a trapemail command (every mail counted).
#
#   peer/bench/run_bench.sh [build-dir] [gets] [traps-per-peer] [sections]
#   (sections: a comma list of latency, cpu, traps; all by default)
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
gets=${2:-3000}
traps=${3:-2000}
sections=${4:-latency,cpu,traps}
if [ "${TORVEX_IN_NETNS:-}" != 1 ]; then
  exec "$top/tests/netns-run" bash "$0" "$build" "$gets" "$traps" "$sections"
fi
# The peers as shipped, unless a phase says otherwise.
unset TORVEX_PEER_AWAKE_US
want() { case ",$sections," in *",$1,"*) return 0 ;; esac; return 1; }
load() { uptime | sed 's/.*load average: */load /'; }
MODULE=$build/xsocket/xsocket_master.so
BIN=$build
OBJGEN=$build/peer/zagobjgen
TESTAGENT=$build/tests/testagent/zagtestd
RB=$build/peer/bench/roadbench
AX=$build/peer/bench/agentxbench
for f in "$MODULE" "$OBJGEN" "$TESTAGENT" "$RB" "$AX" "$build/tests/testagent/zagtestsvrd" \
         "$build/tests/testagent/zagtestfdtd" "$build/peer/zagstorpeerd"; do
  [ -e "$f" ] || { echo "missing $f: build first"; exit 1; }
done

. "$top/tests/e2e/e2e_lib.sh"
set +e
e2e_setup
sed -i '/^trapemail/d' "$WORK/opt/torvex/zag.conf"
E=.1.3.6.1.4.1.232
REG=$WORK/var/spool/torvex/storage/registry
ln -s test "$REG/scsi"
{
  echo "mib vqxScsiMibRevMajor s ro on 1"
  echo "mib vqxScsiMibRevMinor s ro on 18"
  echo "mib vqxScsiMibCondition s ro on 2"
  for r in $(seq 1 50); do
    echo "ha.$r.0 vqxScsiCntlrIndex s ro on $r"
    echo "ha.$r.0 vqxScsiCntlrBusIndex s ro on 0"
    echo "ha.$r.0 vqxScsiCntlrModel str:32 ro on Controller $r"
    echo "ha.$r.0 vqxScsiCntlrSlot s ro on $r"
  done
} > "$WORK/fixture"
echo "mib vqxTestMibRevMajor s ro on 1" > "$WORK/fixture.small"
# An AgentX sub-agent beside the master.
echo "master agentx" >> "$WORK/etc/snmp/snmpd.conf"
echo "agentXSocket $WORK/agentx.sock" >> "$WORK/etc/snmp/snmpd.conf"
AXOID=.1.3.6.1.3.7375.1.0
AXGROUP=.1.3.6.1.3.7375.2

# snmptrapd with room for a burst (the receiver must not drop what it is sent).
start_trapd_big() {
  printf 'disableAuthorization yes\n[snmp] serverRecvBuf 4194304\n' > "$WORK/snmptrapd.conf"
  : > "$WORK/trapd.log"
  SNMP_PERSISTENT_DIR=$WORK/persist MIBS= MIBDIRS=/nonexistent \
    /usr/sbin/snmptrapd -f -C -c "$WORK/snmptrapd.conf" -On -Lf "$WORK/trapd.log" \
      -F 'TRAP %w %q %N | %v\n' udp:127.0.0.1:$TRAPPORT &
  TRAPD_PID=$!
  sleep 0.3
}
start_trapd_big
start_snmpd
"$AX" "$WORK/agentx.sock" "$AXOID" "$AXGROUP" 200 >>"$WORK/agentx.log" 2>&1 &
PIDS[agentx]=$!
for p in storage server foundation; do start_peer $p; done
start_agent -p 1 -T "$WORK/trig.storage"
"$build/tests/testagent/zagtestsvrd" -f -p 1 -d "$WORK/fixture.small" -T "$WORK/trig.server" >>"$WORK/agent-server.log" 2>&1 &
PIDS[agent-server]=$!
"$build/tests/testagent/zagtestfdtd" -f -p 1 -d "$WORK/fixture.small" -T "$WORK/trig.foundation" >>"$WORK/agent-foundation.log" 2>&1 &
PIDS[agent-foundation]=$!
wait_for 20 test -e "$REG/test/ha.50.0" || { echo "the storage agent did not write its objects"; exit 1; }
wait_for 10 snmpget -v2c -c public -t 0.3 -r 0 127.0.0.1:$PORT $AXOID || { echo "the AgentX sub-agent did not register"; exit 1; }
for p in server foundation; do
  wait_for 10 grep -q "Connect agent" "$WORK/peer-$p.log" || { echo "no agent at the $p peer"; exit 1; }
done

# --- latency: GET and walk ------------------------------------------------------------
if want latency; then
echo "== latency ($(load))"
"$RB" floor "$REG/test/ha.25.0" 5000 > "$WORK/floor.out" || { echo "floor failed"; exit 1; }
"$RB" peerwalk storage "$REG" $E.5 20 > "$WORK/peerwalk5.out"
for p in storage server foundation; do
  "$RB" peerwalk $p "$WORK/var/spool/torvex/$p/registry" $E 20
done > "$WORK/peerwalkall.out"
"$RB" snmp 127.0.0.1:$PORT public "$gets" \
  get:own:.1.3.6.1.2.1.1.3.0 get:agentx:$AXOID get:scalar:$E.5.1.1.0 get:cell:$E.5.2.2.1.1.3.25.0 \
  walk:system:.1.3.6.1.2.1.1 walk:branch5:$E.5 walk:all:$E > "$WORK/snmp.out" || { echo "snmp measurements failed"; exit 1; }

val() { awk -v k="$1" -v l="$2" -v c="$3" '$1 == k && $2 == l {print $c}' "$WORK/snmp.out"; }
rtt=$(awk '$1 == "rtt" {print $2}' "$WORK/floor.out")
rd=$(awk '$1 == "read" {print $2}' "$WORK/floor.out")
pw5=$(awk '{print $3}' "$WORK/peerwalk5.out")
# The whole .232: the peers' GETNEXT time spread over every object.
pwall=$(awk '{calls += $2 + 1; us += ($2 + 1) * $3; n += $2} END {printf "%.1f", us / n}' "$WORK/peerwalkall.out")
own=$(val get own 3) ax=$(val get agentx 3) sc=$(val get scalar 3) cell=$(val get cell 3)
sys=$(val walk system 4) b5=$(val walk branch5 4) all=$(val walk all 4)
awk -v own="$own" -v ax="$ax" -v sc="$sc" -v cell="$cell" -v rtt="$rtt" -v rd="$rd" \
    -v sys="$sys" -v b5="$b5" -v all="$all" -v pw5="$pw5" -v pwall="$pwall" \
    -v n5="$(val walk branch5 3)" -v nall="$(val walk all 3)" -v nsys="$(val walk system 3)" \
    -v f5="$(val walk branch5 5)" -v fall="$(val walk all 5)" 'BEGIN {
  floor = own + rtt + rd
  printf "== GET (median us per request)\n"
  printf "snmpd own sysUpTime.0            %7.1f us\n", own
  printf "AgentX sub-agent scalar          %7.1f us   %.2fx own\n", ax, ax / own
  printf "road scalar .232.5.1.1.0         %7.1f us   %.2fx own\n", sc, sc / own
  printf "road table cell .232.5.2.2.1.1.3.25.0 %5.1f us   %.2fx own\n", cell, cell / own
  printf "floor: own + UDP round trip %.1f + file read %.1f = %.1f us (%.2fx own)\n", rtt, rd, floor, floor / own
  printf "road / floor: scalar %.3f, cell %.3f   (target <= 1.15)\n", sc / floor, cell / floor
  printf "AgentX / road: scalar %.2f, cell %.2f  (target >= 1.3)\n", ax / sc, ax / cell
  printf "== walk (median us per object)\n"
  printf "snmpd own system group (%d objects) %7.1f us\n", nsys, sys
  f5floor = sys + rtt + pw5; fallfloor = sys + rtt + pwall
  printf ".232.5 (%d objects)   %7.1f us  %.2fx own; floor %.1f (peer GETNEXT %.1f); rate vs floor %.3f (target >= 0.85); forwards per GETNEXT %.2f\n", n5, b5, b5 / sys, f5floor, pw5, f5floor / b5, f5
  printf ".232 (%d objects)    %7.1f us  %.2fx own; floor %.1f (peer GETNEXT %.1f); rate vs floor %.3f (target >= 0.85); forwards per GETNEXT %.2f\n", nall, all, all / sys, fallfloor, pwall, fallfloor / all, fall
}'
# Where the whole .232 walk's time goes: its GETNEXTs by the subtree asked.
"$RB" walktimes 127.0.0.1:$PORT public $E 50 > "$WORK/walktimes.out" || { echo "walktimes failed"; exit 1; }
awk '{n = split($3, s, "."); k = n >= 9 ? s[9] : "root"; if (!(k in c)) order[++m] = k; c[k]++; us[k] += $2}
     END {printf ".232 by subtree (mean us per GETNEXT, requests):"
          for (i = 1; i <= m; ++i) printf " %s:%.0f/%d", order[i], us[order[i]] / c[order[i]], c[order[i]]
          printf "\n"}' "$WORK/walktimes.out"

fi

# --- cpu: processor time per request -------------------------------------------------
# restart_peers [VAR=VALUE...]: the three peers started again (with the
# variables given), each registered and with its agent connected.
restart_peers() {
  for p in storage server foundation; do stop_proc peer-$p; done
  for p in storage server foundation; do
    : > "$WORK/peer-$p.log"
    env "$@" "$BIN/${PEER_BIN[$p]}" -f >>"$WORK/peer-$p.log" 2>&1 &
    PIDS[peer-$p]=$!
  done
  for p in storage server foundation; do
    wait_for 10 probe_peer $p || echo "the $p peer did not register"
    wait_for 10 grep -q "Connect agent" "$WORK/peer-$p.log" || echo "no agent reconnected to the $p peer"
  done
}
# cpu_phase <n> <road form>: every form's requests, in blocks, in turn; the
# road's lines are labelled with its form, each line with the phase.
cpu_phase() {
  local r=$E.5.2.2.1.1 s=.1.3.6.1.2.1.1 k own8 ax8= road8=
  # sysDescr to sysLocation, sysORLastChange and the first sysORID.
  own8=$s.1.0+$s.2.0+$s.3.0+$s.4.0+$s.5.0+$s.6.0+$s.8.0+$s.9.1.2.1
  for k in 1 2 3 4 5 6 7 8; do ax8+=${ax8:++}$AXGROUP.$k.0; done
  for k in 1 2 3 6; do road8+=${road8:++}$r.$k.25.0+$r.$k.26.0; done
  "$RB" cpu 127.0.0.1:$PORT public "$((gets / 3))" \
    "snmpd=$SNMPD_PID,peer=${PIDS[peer-storage]}+${PIDS[peer-server]}+${PIDS[peer-foundation]},subagent=${PIDS[agentx]}" \
    get:own.get:$s.3.0 get:agentx.get:$AXOID get:road.get:$E.5.1.1.0 \
    get:own.get8:$own8 get:agentx.get8:$ax8 get:road.get8:$road8 \
    walk:own.walk:$s walk:agentx.walk:$AXGROUP walk:road.walk:$E.5 > "$WORK/phase.out" || return 1
  sed -e "s/^cpu /cpu $1 /" -e "s/ road\./ $2./" "$WORK/phase.out"
}
# cpu_table <title>: both road forms against snmpd's own objects and the
# AgentX sub-agent, in three rounds of a phase of each; the peers are left as
# shipped. The ratios are taken within each phase, then averaged.
cpu_table() {
  local out=$WORK/cpu.out load0 round
  load0=$(load)
  : > "$out"
  for round in 1 2 3; do
    cpu_phase "$round.1" shipped >> "$out" || { echo "cpu measurements failed"; return 1; }
    restart_peers TORVEX_PEER_AWAKE_US=200
    cpu_phase "$round.2" awake >> "$out" || { echo "cpu measurements failed"; return 1; }
    restart_peers
  done
  echo "== processor time per object, $1 ($load0; at the end $(load))"
  awk '
  function v(s) { sub(/^[a-z]+=/, "", s); return s + 0 }
  # cpu PHASE get|walk FORM.KIND us objects snmpd=.. peer=.. subagent=..
  $1 == "cpu" {
    split($4, fk, "."); f = fk[1]; k = fk[2]; n = $6
    req[f, k] += n; us[f, k] += $5 * n
    sn[f, k] += v($7) * n; pe[f, k] += v($8) * n; sa[f, k] += v($9) * n
    pus[$2, f, k] = $5; pcpu[$2, f, k] = v($7) + v($8) + v($9)
    if (f == "shipped" || f == "awake") phase[$2] = f
  }
  function row(name, f, k) {
    if (!req[f, k]) return
    printf "  %-24s %7.1f %7.1f %7.1f %7.1f %7.1f\n", name, us[f, k] / req[f, k], sn[f, k] / req[f, k],
      pe[f, k] / req[f, k], sa[f, k] / req[f, k], (sn[f, k] + pe[f, k] + sa[f, k]) / req[f, k]
  }
  END {
    split("get get8 walk", kinds, " ")
    title["get"] = "GET of one object"; title["get8"] = "GET of 8 objects, per object"
    title["walk"] = "walk, per object"
    for (i = 1; i <= 3; ++i) {
      k = kinds[i]
      printf "%-26s %7s %7s %7s %7s %7s\n", title[k] " (us)", "time", "snmpd", "peers", "subagt", "sum"
      row("snmpd own objects", "own", k); row("AgentX sub-agent", "agentx", k)
      row("road as shipped", "shipped", k); row("road, 200 us awake", "awake", k)
    }
    # Ratios within each phase (the forms measured side by side), averaged.
    for (p in phase) {
      f = phase[p]; m[f]++
      c1[f] += pcpu[p, f, "get"] / pcpu[p, "agentx", "get"]
      t1[f] += pus[p, f, "get"] / pus[p, "own", "get"]
      a1[f] += pus[p, f, "get"] / pus[p, "agentx", "get"]
      c8[f] += pcpu[p, f, "get8"] / pcpu[p, "agentx", "get8"]
      t8[f] += pus[p, f, "get8"] / pus[p, "own", "get8"]
      w1[f] += pus[p, f, "walk"] / pus[p, "own", "walk"]
      cw[f] += pcpu[p, f, "walk"] / pcpu[p, "agentx", "walk"]
    }
    for (i = 1; i <= 2; ++i) {
      f = i == 1 ? "shipped" : "awake"
      if (!m[f]) continue
      printf "road %s (mean of %d phases): GET: cpu %.2fx AgentX, time %.2fx own, %.2fx AgentX;", f == "shipped" ? "as shipped" : "200 us awake", m[f], c1[f] / m[f], t1[f] / m[f], a1[f] / m[f]
      printf " GET of 8: cpu %.2fx AgentX, time %.2fx own; walk: cpu %.2fx AgentX, time %.2fx own\n", c8[f] / m[f], t8[f] / m[f], cw[f] / m[f], w1[f] / m[f]
    }
  }' "$out"
}
# Ticks of processor time each peer takes in 5 idle seconds.
idle_ticks() {
  local p a b
  for p in storage server foundation; do
    a=$(awk '{print $14 + $15}' "/proc/${PIDS[peer-$p]}/stat")
    eval "t0_$p=$a"
  done
  sleep 5
  printf "idle peers, processor ticks in 5 s:"
  for p in storage server foundation; do
    b=$(awk '{print $14 + $15}' "/proc/${PIDS[peer-$p]}/stat")
    eval "a=\$t0_$p"
    printf " %s %d" "$p" $((b - a))
  done
  printf "\n"
}
busy_on() {
  local i
  for i in $(seq "$(nproc)"); do
    (while :; do :; done) &
    PIDS[busy$i]=$!
  done
}
busy_off() {
  local i
  for i in $(seq "$(nproc)"); do
    kill -9 "${PIDS[busy$i]}" 2>/dev/null
    wait "${PIDS[busy$i]}" 2>/dev/null
    unset "PIDS[busy$i]"
  done
}
if want cpu; then
  cpu_table "quiet"
  idle_ticks
  busy_on
  cpu_table "with a busy loop on each of $(nproc) processors"
  busy_off
fi

# --- traps -------------------------------------------------------------------------------
# burst <label> <peers...>: each named package's agent sends $traps traps at
# its next poll; the rate is from the first to the last trap at snmptrapd.
count() { grep -c "^TRAP 6" "$WORK/trapd.log"; }
burst() {
  local label=$1; shift
  local n0 total i p obj items
  n0=$(count)
  total=$((traps * $#))
  for p in "$@"; do
    obj=- items=-
    [ "$p" = storage ] && obj=ha.1.0 items=0,2
    for i in $(seq 1 "$traps"); do echo "$((1000 + i)) $obj $items burst $p $i"; done > "$WORK/trig.$p.tmp"
  done
  for p in "$@"; do mv "$WORK/trig.$p.tmp" "$WORK/trig.$p"; done
  for _ in $(seq 1000); do [ "$(count)" -gt "$n0" ] && break; sleep 0.005; done
  local t0 t1 n
  t0=$(date +%s%N)
  for _ in $(seq 12000); do [ "$(count)" -ge $((n0 + total)) ] && break; sleep 0.005; done
  t1=$(date +%s%N)
  n=$(($(count) - n0))
  local ms=$(((t1 - t0) / 1000000))
  [ "$ms" -gt 0 ] || ms=1
  printf "%-28s %6d of %6d traps in %5d ms: %6d traps/s\n" "$label" "$n" "$total" "$ms" $(((n - 1) * 1000 / ms))
}
if want traps; then
echo "== traps ($traps per peer; $(load))"
burst "one peer" storage
burst "three peers" storage server foundation
# With a trapemail command (a script appending its input to a file).
echo "trapemail $WORK/mailer.sh" >> "$WORK/opt/torvex/zag.conf"
restart_peers  # they read zag.conf as they start
: > "$WORK/mail.out"
mail_t0=$(date +%s%N)
burst "one peer, trapemail" storage
burst "three peers, trapemail" storage server foundation
# The mails run behind the traps, one after the other: every one must come.
mails=$((traps * 4))
for _ in $(seq 3000); do [ "$(grep -c '^Trap-ID=' "$WORK/mail.out")" -ge "$mails" ] && break; sleep 0.1; done
echo "trap mails sent: $(grep -c '^Trap-ID=' "$WORK/mail.out") of $mails," \
  "the last $(( ($(date +%s%N) - mail_t0) / 1000000 )) ms after the first trap of the bursts with trapemail"
fi
for p in agent agent-server agent-foundation agentx; do stop_proc "$p"; done
for p in storage server foundation; do stop_proc peer-$p; done
FAILS=0
