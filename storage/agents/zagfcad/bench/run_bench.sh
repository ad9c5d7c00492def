#!/bin/bash
# Benchmark of the fibre-channel array agent (not a test):
#  1. polls over 8 storage boxes of 2 controllers and 56 drives each, on the
#     simulated server in process (fcabench);
#  2. inside private network and IPC namespaces, on the same machine: the walk
#     of the agent's subtrees (232.16 and 232.8.2.2, through snmpd, the
#     X-socket master and the storage peer) against a walk of snmpd's own
#     objects (1.3.6.1.2.1), as time per row and their ratio.
#   storage/agents/zagfcad/bench/run_bench.sh [build-dir] [polls]
set -eu
top=$(cd "$(dirname "$0")/../../../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
polls=${2:-10}
if [ "${TORVEX_IN_NETNS:-}" != 1 ]; then
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/fca-bench.XXXXXX")
  echo "== polls: 8 boxes x 2 controllers x 56 drives"
  TORVEX_ROOT=$scratch "$build/storage/agents/zagfcad/fcabench" "$polls" 2>/dev/null
  rm -rf "$scratch"
  exec "$top/tests/netns-run" bash "$0" "$build" "$polls"
fi
MODULE=$build/xsocket/xsocket_master.so
BIN=$build
OBJGEN=$build/peer/zagobjgen
TESTAGENT=/bin/false
AGENT=$build/storage/agents/zagfcad/zagfcad
. "$top/tests/e2e/e2e_lib.sh"
set +e
e2e_setup
REG=$WORK/var/spool/torvex/storage/registry
"$build/storage/agents/zagfcad/fcabench" --profile "$WORK/bench.profile"
start_sim "$WORK/bench.profile"
start_snmpd
start_peer storage
TORVEX_FCA_START_DELAY=0 "$AGENT" -f -p 30 >>"$WORK/agent.log" 2>&1 &
PIDS[agent]=$!
wait_for 60 eval 'ls "$REG"/fca/scsattach.* >/dev/null 2>&1'
sleep 1
timed_walk() {  # timed_walk <oid>: "<rows> <ms>"
  local t0 t1 n
  t0=$(date +%s%N)
  n=$(walk "$1" | grep -c " = ")
  t1=$(date +%s%N)
  echo "$n $(( (t1 - t0) / 1000000 ))"
}
read -r own_rows own_ms < <(timed_walk .1.3.6.1.2.1)
read -r fca_rows fca_ms < <(timed_walk .1.3.6.1.4.1.232.16)
read -r ss_rows ss_ms < <(timed_walk .1.3.6.1.4.1.232.8.2.2)
rows=$((fca_rows + ss_rows)) ms=$((fca_ms + ss_ms))
echo "== walks (snmpwalk through snmpd)"
awk -v or="$own_rows" -v om="$own_ms" -v r="$rows" -v m="$ms" 'BEGIN {
  printf "snmpd own objects: %d rows in %d ms (%.3f ms/row)\n", or, om, om / or
  printf "agent subtrees:    %d rows in %d ms (%.3f ms/row)\n", r, m, m / r
  printf "ratio per row (agent / snmpd): %.1f\n", (m / r) / (om / or) }'
stop_proc agent
FAILS=0
