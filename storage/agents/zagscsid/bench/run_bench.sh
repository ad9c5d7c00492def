#!/bin/bash
# Benchmark of the SCSI agent (not a test):
#  1. a poll over many hosts and devices against a poll of one disk, on the
#     simulated hardware in process (scsibench);
#  2. inside private network and IPC namespaces: the walk of .1.3.6.1.4.1.232.5
#     (simulator on sim/profiles/scsi.profile, snmpd with the X-socket master,
#     the storage peer, zagscsid) against snmpd's own system group, and GET
#     latency against sysDescr/sysUpTime (xsocket/bench/xsockbench).
#   storage/agents/zagscsid/bench/run_bench.sh [build-dir] [gets] [hosts] [devices per host]
set -eu
top=$(cd "$(dirname "$0")/../../../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
gets=${2:-1000}
hosts=${3:-8}
devices=${4:-15}
if [ "${TORVEX_IN_NETNS:-}" != 1 ]; then
  echo "== poll: $hosts hosts x $devices devices against one disk"
  "$build/storage/agents/zagscsid/scsibench" "$hosts" "$devices" 20
  exec "$top/tests/netns-run" bash "$0" "$build" "$gets" "$hosts" "$devices"
fi
MODULE=$build/xsocket/xsocket_master.so
BIN=$build
OBJGEN=$build/peer/zagobjgen
TESTAGENT=/bin/false
AGENT=$build/storage/agents/zagscsid/zagscsid
BENCH=$build/xsocket/bench/xsockbench
for f in "$MODULE" "$OBJGEN" "$AGENT" "$BENCH" "$build/peer/zagstorpeerd" "$build/sim/torvexsim"; do
  [ -e "$f" ] || { echo "missing $f: build first"; exit 1; }
done

. "$top/tests/e2e/e2e_lib.sh"
set +e
e2e_setup
REG=$WORK/var/spool/torvex/storage/registry
"$BIN/sim/torvexsim" --root "$WORK" --profile "$top/sim/profiles/scsi.profile" >>"$WORK/sim.log" 2>&1 &
PIDS[sim]=$!
wait_for 10 "$BIN/sim/torvexsim" ctl --root "$WORK" show scsi
start_snmpd
start_peer storage
TORVEX_SCSI_START_DELAY=0 TORVEX_ROM_RETRY_MS=1 "$AGENT" -f -p 30 >>"$WORK/agent.log" 2>&1 &
PIDS[agent]=$!
wait_for 30 test -e "$REG/scsi/id.3.2.4"

echo "== GET and walk (storage peer, the SCSI subtree of sim/profiles/scsi.profile)"
"$BENCH" 127.0.0.1:$PORT public "$gets" .1.3.6.1.4.1.232.5.2.4.1.1.7.3.1.0 .1.3.6.1.4.1.232.5
stop_proc agent
stop_proc peer-storage
FAILS=0
