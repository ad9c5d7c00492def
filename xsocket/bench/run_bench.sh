#!/bin/bash
# Benchmark of the X-socket master (not a test): GET latency and walk time
# through the master (to the test client) against snmpd answering its own
# sysUpTime and system group, in one run, inside private network and IPC
# namespaces (peer/bench/roadbench measures).
#   xsocket/bench/run_bench.sh [build-dir] [gets]
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
gets=${2:-2000}
if [ "${TORVEX_IN_NETNS:-}" != 1 ]; then
  exec "$top/tests/netns-run" bash "$0" "$build" "$gets"
fi
MODULE=$build/xsocket/xsocket_master.so
CLIENT=$build/tests/xsockclient/xsocktestclient
BENCH=$build/peer/bench/roadbench
for f in "$MODULE" "$CLIENT" "$BENCH"; do [ -x "$f" ] || [ -f "$f" ] || { echo "missing $f: build first"; exit 1; }; done

DATA=$(mktemp -d "${TMPDIR:-/tmp}/xsock-bench-data.XXXXXX")
# 20 scalars and a 3-column table of 60 rows under subtree 99.
{
  for i in $(seq 1 20); do echo "1.3.6.1.4.1.232.99.1.$i.0 INTEGER $i"; done
  for c in 1 2 3; do for r in $(seq 1 60); do echo "1.3.6.1.4.1.232.99.2.1.$c.$r STRING row$r-col$c"; done; done
} > "$DATA/fixture.txt"
{
  for i in $(seq 1 20); do echo "99.1.$i INTEGER READONLY"; done
  for c in 1 2 3; do echo "99.2.1.$c STRING READONLY"; done
} > "$DATA/objects99.txt"
: > "$DATA/objects98.txt"

. "$top/xsocket/e2e_lib.sh"
e2e_setup
start_snmpd
start_client bench --subtree 99
"$BENCH" snmp 127.0.0.1:$PORT public "$gets" get:own:.1.3.6.1.2.1.1.3.0 \
  get:master:.1.3.6.1.4.1.232.99.1.1.0 walk:system:.1.3.6.1.2.1.1 walk:master:.1.3.6.1.4.1.232.99 |
  awk '$1 == "get" {g[$2] = $3} $1 == "walk" {w[$2] = $4; n[$2] = $3} {print}
       END {printf "GET through the master / own: %.2f\nwalk per object through the master (%d objects) / own: %.2f\n",
            g["master"] / g["own"], n["master"], w["master"] / w["system"]}'
rm -rf "$DATA"
