#!/bin/bash
# Benchmark of the NIC agent (not a test), inside private network and IPC
# namespaces: a simulated server with 32 network adapters, snmpd with the
# X-socket master and zagnicd. Prints the walk of .1.3.6.1.4.1.232.18 and GETs
# of an adapter column against snmpd's own system group and sysDescr /
# sysUpTime, as ratios (xsocket/bench/xsockbench).
#   nic/bench/run_bench.sh [build-dir] [gets] [adapters]
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
gets=${2:-1000}
adapters=${3:-32}
if [ "${TORVEX_IN_NETNS:-}" != 1 ]; then
  exec "$top/tests/netns-run" bash "$0" "$build" "$gets" "$adapters"
fi
MODULE=$build/xsocket/xsocket_master.so
BIN=$build
OBJGEN=$build/peer/zagobjgen
TESTAGENT=/bin/false
AGENT=$build/nic/zagnicd
BENCH=$build/xsocket/bench/xsockbench
for f in "$MODULE" "$OBJGEN" "$AGENT" "$BENCH" "$build/sim/torvexsim"; do
  [ -e "$f" ] || { echo "missing $f: build first"; exit 1; }
done

. "$top/tests/e2e/e2e_lib.sh"
set +e
e2e_setup
# Two ports on each of adapters/2 boards, half the files in each directory.
profile=$WORK/bench.profile
printf '[system]\nname = NIC bench\ndevmem_size = 0x1000000\nbios32 = 0xFD6A0\nproc_vqxpci = yes\n' > "$profile"
for i in $(seq 0 $((adapters - 1))); do
  dev=$((8 + i / 2)) fn=$((i % 2))
  printf '[pci 00:%02x.%d]\nvendor = 0x8086\ndevice = 0x1010\nclass = 0x020000\nsubvendor = 0x0e11\nsubdevice = 0x00db\n' \
    $dev $fn >> "$profile"
  [ $fn = 0 ] && printf 'slot = %d\n' $((1 + i / 2)) >> "$profile"
  printf '[nic eth%d]\ndirectory = %s\npci = 00:%02x.%d\nmac = 00:0E:7F:00:%02X:%02X\naddress = 10.%d.0.1\nlink = up\nspeed = 1000\nline = Tx_Packets %d\n' \
    $i "$([ $((i % 2)) = 0 ] && echo nicinfo || echo pro)" $dev $fn $((i / 256)) $((i % 256)) $i $((1000 * i)) >> "$profile"
done
start_sim "$profile"
start_snmpd
"$AGENT" -p 10 -t NOT_OK >>"$WORK/agent.log" 2>&1 &
PIDS[agent]=$!
wait_for 10 eval 'get .1.3.6.1.4.1.232.18.1.1.0 | grep -q INTEGER'

echo "== GET and walk (zagnicd, $adapters adapters under .1.3.6.1.4.1.232.18)"
"$BENCH" 127.0.0.1:$PORT public "$gets" .1.3.6.1.4.1.232.18.2.3.1.1.16.1 .1.3.6.1.4.1.232.18
stop_proc agent
FAILS=0
