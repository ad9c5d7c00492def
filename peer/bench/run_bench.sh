#!/bin/bash
# Benchmark of the whole SNMP road (not a test), inside private network and IPC
# namespaces: station -> snmpd -> X-socket master -> storage peer -> registry
# file of the test collector agent.
#  1. GET latency and walk rate of the agent's objects against snmpd answering
#     its own sysDescr/sysUpTime in the same run (xsocket/bench/xsockbench);
#  2. traps per second: a burst of agent traps through the peer to snmptrapd.
#   peer/bench/run_bench.sh [build-dir] [gets] [traps]
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
gets=${2:-2000}
traps=${3:-500}
if [ "${TORVEX_IN_NETNS:-}" != 1 ]; then
  exec "$top/tests/netns-run" bash "$0" "$build" "$gets" "$traps"
fi
MODULE=$build/xsocket/xsocket_master.so
BIN=$build
OBJGEN=$build/peer/zagobjgen
TESTAGENT=$build/tests/testagent/zagtestd
BENCH=$build/xsocket/bench/xsockbench
for f in "$MODULE" "$OBJGEN" "$TESTAGENT" "$BENCH" "$build/peer/zagstorpeerd"; do
  [ -e "$f" ] || { echo "missing $f: build first"; exit 1; }
done

. "$top/tests/e2e/e2e_lib.sh"
set +e
e2e_setup
# No trapemail command: the trap rate is that of the SNMP delivery.
sed -i '/^trapemail/d' "$WORK/opt/torvex/zag.conf"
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
start_trapd
start_snmpd
start_peer storage
start_agent -p 1
wait_for 20 test -e "$REG/test/ha.50.0"

echo "== GET and walk (storage peer, 203 objects under .1.3.6.1.4.1.232.5)"
"$BENCH" 127.0.0.1:$PORT public "$gets" .1.3.6.1.4.1.232.5.2.2.1.1.3.1.0 .1.3.6.1.4.1.232.5

echo "== trap burst ($traps traps)"
for i in $(seq 1 "$traps"); do echo "$((1000 + i)) ha.1.0 0,2 burst $i"; done > "$WORK/trig.tmp"
n0=$(grep -c "Enterprise Specific\|TRAP 6" "$WORK/trapd.log")
mv "$WORK/trig.tmp" "$WORK/opt/torvex/zagtestd.trap"
count() { echo $(($(grep -c "TRAP 6" "$WORK/trapd.log") - n0)); }
# The clock starts at the first trap (the agent reads its trigger at its poll).
for _ in $(seq 400); do [ "$(count)" -ge 1 ] && break; sleep 0.005; done
t0=$(date +%s%N)
for _ in $(seq 6000); do [ "$(count)" -ge "$traps" ] && break; sleep 0.01; done
t1=$(date +%s%N)
n=$(count)
ms=$(((t1 - t0) / 1000000))
echo "traps delivered: $n of $traps; from the first to the last: ${ms} ms"
[ "$ms" -gt 0 ] && echo "traps per second: $(((n - 1) * 1000 / ms))"
stop_proc agent
stop_proc peer-storage
FAILS=0
