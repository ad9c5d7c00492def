#!/bin/bash
# Benchmark of the standard-equipment agent's inventory walk (not a test),
# inside private network and IPC namespaces: the simulated server with the
# shipped profile, the health driver with its thread lender, snmpd with the
# X-socket master, the server peer and zagstdeqd. Each run starts the agent
# and times its start-up walk (until rack.1, the walk's last object, is
# written), once with the shipped board-id file and once with the same
# entries after 20 000 lines that match nothing (every look-up reads the
# file), and prints both means and their ratio.
#   server/agents/zagstdeqd/bench/run_bench.sh [build-dir] [runs] [lines]
set -eu
top=$(cd "$(dirname "$0")/../../../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
runs=${2:-5}
lines=${3:-20000}
if [ "${TORVEX_IN_NETNS:-}" != 1 ]; then
  exec "$top/tests/netns-run" bash "$0" "$build" "$runs" "$lines"
fi
MODULE=$build/xsocket/xsocket_master.so
BIN=$build
OBJGEN=$build/peer/zagobjgen
TESTAGENT=/bin/false
AGENT=$build/server/agents/zagstdeqd/zagstdeqd
for f in "$MODULE" "$OBJGEN" "$AGENT" "$build/sim/torvexsim" "$build/driver/vqxasm" \
  "$build/platform/kthread/vqxkthreadd" "$build/tests/healthctl/healthctl"; do
  [ -e "$f" ] || { echo "missing $f: build first"; exit 1; }
done

. "$top/tests/e2e/e2e_lib.sh"
set +e
e2e_setup
REG=$WORK/var/spool/torvex/server/registry
start_sim "$top/sim/profiles/default.profile"
"$build/driver/vqxasm" >>"$WORK/vqxasm.log" 2>&1 &
PIDS[driver]=$!
wait_for 20 test -S "$WORK/dev/vqxhealth/kcsm"
"$build/platform/kthread/vqxkthreadd" -o 0x10000 >>"$WORK/vqxkthreadd.log" 2>&1 &
PIDS[lender]=$!
wait_for 30 eval '"$build/tests/healthctl/healthctl" ev JXHUV 2>/dev/null | grep -q "^JXHUV"' ||
  { echo "the health driver's ROM node does not answer"; exit 1; }
start_snmpd
start_peer server

DB=$WORK/opt/torvex/server/etc/vqxbssa.txt
cp "$DB" "$WORK/small.txt"
{
  for i in $(seq 1 "$lines"); do printf 'PCIBOARD %08X  Board %d\n' $((0x10000000 + i)) "$i"; done
  cat "$WORK/small.txt"
} > "$WORK/large.txt"

# walk_ms: one start-up of the agent, in milliseconds.
walk_ms() {
  rm -rf "$REG/stdeq"
  local t0 t1
  t0=$(date +%s%N)
  "$AGENT" -f -p 600 >>"$WORK/agent.log" 2>&1 &
  PIDS[agent]=$!
  until [ -e "$REG/stdeq/rack.1" ]; do
    kill -0 "${PIDS[agent]}" 2>/dev/null || { echo "the agent ended" >&2; return 1; }
    sleep 0.005
  done
  t1=$(date +%s%N)
  stop_proc agent
  echo $(((t1 - t0) / 1000000))
}
mean_ms() {
  cp "$WORK/$1.txt" "$DB"
  walk_ms >/dev/null  # warm-up
  local sum=0 i ms
  for i in $(seq 1 "$runs"); do ms=$(walk_ms) || exit 1; sum=$((sum + ms)); done
  echo $((sum / runs))
}
small=$(mean_ms small)
large=$(mean_ms large)
echo "== zagstdeqd start-up walk, mean of $runs runs"
echo "shipped board-id file ($(wc -l < "$WORK/small.txt") lines): $small ms"
echo "board-id file of $(wc -l < "$WORK/large.txt") lines: $large ms"
awk -v a="$large" -v b="$small" 'BEGIN { printf "ratio: %.2f\n", (b > 0 ? a / b : 0) }'
FAILS=0
