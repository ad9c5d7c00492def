#!/bin/bash
# Benchmark of the IPMB dispatch library (not a test), inside private network
# and IPC namespaces: torvexsim with the shipped profile (a class 5 board and
# its rack), the dispatch server, then ipmbbench.
#   vqxchif/ipmb/bench/run_bench.sh [build-dir] [transactions]
set -eu
top=$(cd "$(dirname "$0")/../../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
n=${2:-500}
if [ "${TORVEX_IN_NETNS:-}" != 1 ]; then
  exec "$top/tests/netns-run" bash "$0" "$build" "$n"
fi
SIM=$build/sim/torvexsim
for f in "$SIM" "$build/vqxchif/ipmb/ipmbdispatchd" "$build/vqxchif/ipmb/ipmbbench"; do
  [ -e "$f" ] || { echo "missing $f: build first"; exit 1; }
done
WORK=$(mktemp -d "${TMPDIR:-/tmp}/ipmb-bench.XXXXXX")
export TORVEX_ROOT=$WORK
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; wait 2>/dev/null; rm -rf "$WORK"' EXIT
"$SIM" --root "$WORK" --profile default >"$WORK/sim.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do "$SIM" ctl --root "$WORK" show rack >/dev/null 2>&1 && break; sleep 0.1; done
"$build/vqxchif/ipmb/ipmbdispatchd" >"$WORK/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q serving "$WORK/server.log" 2>/dev/null && break; sleep 0.1; done
"$build/vqxchif/ipmb/ipmbbench" "$n"
