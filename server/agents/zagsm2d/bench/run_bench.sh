#!/bin/bash
# Benchmark of the management board's SNMP relay (not a test), inside private
# network and IPC namespaces: GETs a station sends to the board's network
# port (the simulated board hands each to the host; zagsm2d's relay passes it
# to snmpd and the answer back) against the same GETs sent to snmpd directly
# with snmpget. Both sides run one request at a time and start one process per
# request (torvexsim ctl / snmpget), so the ratio shows the relay's own cost.
#   server/agents/zagsm2d/bench/run_bench.sh [build-dir] [gets] [class]
set -eu
top=$(cd "$(dirname "$0")/../../../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
gets=${2:-200}
cls=${3:-5}
if [ "${TORVEX_IN_NETNS:-}" != 1 ]; then
  exec "$top/tests/netns-run" bash "$0" "$build" "$gets" "$cls"
fi
MODULE=$build/xsocket/xsocket_master.so
BIN=$build
OBJGEN=$build/peer/zagobjgen
TESTAGENT=/bin/false
AGENT=$build/server/agents/zagsm2d/zagsm2d
SIM=$build/sim/torvexsim
for f in "$MODULE" "$OBJGEN" "$AGENT" "$SIM" "$build/peer/zagsvrpeerd"; do
  [ -e "$f" ] || { echo "missing $f: build first"; exit 1; }
done

. "$top/tests/e2e/e2e_lib.sh"
set +e
e2e_setup
printf '[board]\nclass = %s\n' "$cls" > "$WORK/board.profile"
"$SIM" --root "$WORK" --profile "$WORK/board.profile" >>"$WORK/sim.log" 2>&1 &
PIDS[sim]=$!
wait_for 10 "$SIM" ctl --root "$WORK" show board || { echo "simulator did not start"; exit 1; }
start_snmpd
start_peer server
"$AGENT" -f -p 30 >>"$WORK/agent.log" 2>&1 &
PIDS[agent]=$!
BOARDLOG=$WORK/var/log/torvexsim/board.log
answers() { grep -c "relay answer sequence" "$BOARDLOG" 2>/dev/null; }
wait_for 20 test -e "$WORK/var/spool/torvex/server/registry/krjb/ctlr" || { echo "agent did not start"; exit 1; }
if [ "$cls" = 5 ]; then wait_for 10 grep -q "pass-through registered" "$BOARDLOG"; else sleep 1; fi

OID=.1.3.6.1.2.1.1.5.0
now() { date +%s%N; }
t0=$(now)
for _ in $(seq "$gets"); do snmpget -v2c -c public -t 5 -r 0 127.0.0.1:$PORT $OID >/dev/null; done
direct=$(( $(now) - t0 ))

n=$(answers)
t0=$(now)
for i in $(seq "$gets"); do
  "$SIM" ctl --root "$WORK" board snmp get public $OID >/dev/null
  while [ "$(answers)" -lt $((n + i)) ]; do sleep 0.001; done
done
relayed=$(( $(now) - t0 ))
bad=$(grep "relay answer sequence" "$BOARDLOG" | grep -vc "status 0x00000000")

rate() { awk -v n="$gets" -v t="$1" 'BEGIN { printf "%.1f", n * 1e9 / t }'; }
echo "board class $cls, $gets GETs of $OID, one at a time"
echo "direct snmpget:   $(rate "$direct") GETs/s"
echo "through the relay: $(rate "$relayed") GETs/s ($bad without an answer)"
echo "ratio relayed/direct: $(awk -v d="$direct" -v r="$relayed" 'BEGIN { printf "%.2f", d / r }')"
