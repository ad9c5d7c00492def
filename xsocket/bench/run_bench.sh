#!/bin/bash
# Benchmark of the X-socket master (not a test): GET rate and walk time through
# the master against snmpd answering its own sysUpTime/sysDescr, in one run,
# inside private network and IPC namespaces.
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
BENCH=$build/xsocket/bench/xsockbench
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
"$BENCH" 127.0.0.1:$PORT public "$gets" .1.3.6.1.4.1.232.99.1.1.0 .1.3.6.1.4.1.232.99
rm -rf "$DATA"
