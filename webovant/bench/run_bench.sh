#!/bin/bash
# Benchmark of the web agent's pages (not a test), inside private network and
# IPC namespaces: snmpd with the X-socket master, the storage peer, the test
# collector agent with a table of 10 and then 200 rows, and zagwebd with a page
# that shows that table (three columns). Prints the time of the page against
# snmpwalk of the same three columns, as ratios, with the data cache warm
# (-c 60) and with -c 0 (every request fetches again; the small table only),
# and the requests per second wrk gets on the page with the cache warm.
#   webovant/bench/run_bench.sh [build-dir] [requests] [wrk-seconds]
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
requests=${2:-20}
seconds=${3:-5}
if [ "${TORVEX_IN_NETNS:-}" != 1 ]; then
  exec "$top/tests/netns-run" bash "$0" "$build" "$requests" "$seconds"
fi
MODULE=$build/xsocket/xsocket_master.so
BIN=$build
OBJGEN=$build/peer/zagobjgen
TESTAGENT=$build/tests/testagent/zagtestd
for f in "$MODULE" "$OBJGEN" "$TESTAGENT" "$build/webovant/zagwebd" "$build/webovant/webmibgen"; do
  [ -e "$f" ] || { echo "missing $f: build first"; exit 1; }
done
command -v wrk >/dev/null || apt-get install -y -qq wrk >/dev/null

. "$top/tests/e2e/e2e_lib.sh"
set +e
e2e_setup
REG=$WORK/var/spool/torvex/storage/registry
ln -s test "$REG/scsi"
HA=.1.3.6.1.4.1.232.5.2.2.1.1
DIR=$WORK/opt/torvex/webovant
mkdir -p "$DIR/eng" "$DIR/html_data" "$DIR/sysgen"
chmod 700 "$DIR/html_data"
# A compiled MIB of the three columns only, readable without a login.
cat > "$WORK/bench.tree" <<'TREE'
iso 1
  org 3
    dod 6
      internet 1
        private 4
          enterprises 1
            torvex 232
              scsi 5
                scsiComponent 2
                  scsiCntlrGroup 2
                    scsiCntlrTable 1
                      vqxScsiCntlrEntry 1
                        vqxScsiCntlrIndex 1
                        vqxScsiCntlrModel 3
                        vqxScsiCntlrSlot 6
TREE
"$build/webovant/webmibgen" text "$WORK/bench.tree" "$DIR/VqxWebMib.bin"
printf '[Default]\nread=1\nwrite=3\n' > "$DIR/webovant.ini"
printf '<html><body><script>\n<!vqxScsiCntlrEntry>\n</script></body></html>\n' > "$DIR/eng/bench.tpl"
URL=http://127.0.0.1:2301/webovant/bench.tpl

start_snmpd
start_peer storage

fixture() {
  : > "$WORK/fixture"
  for i in $(seq 1 "$1"); do
    printf 'ha.%d.0 vqxScsiCntlrIndex s ro on %d\nha.%d.0 vqxScsiCntlrModel str:32 ro on Model %d\nha.%d.0 vqxScsiCntlrSlot s ro on %d\n' \
      "$i" "$i" "$i" "$i" "$i" $((i % 16)) >> "$WORK/fixture"
  done
}
webd() {
  [ -n "${PIDS[webd]:-}" ] && stop_proc webd
  TORVEX_WEBD_FOREGROUND=1 "$build/webovant/zagwebd" "$@" >/dev/null 2>>"$WORK/webd.log" &
  PIDS[webd]=$!
  wait_for 30 bash -c "curl -s -o /dev/null $URL" || { echo "zagwebd does not serve"; exit 1; }
}
# Mean microseconds of a command over n runs: mean_us n command...
mean_us() {
  local n=$1 t0 t1
  shift
  t0=$(date +%s%N)
  for _ in $(seq "$n"); do "$@" >/dev/null 2>&1; done
  t1=$(date +%s%N)
  echo $(((t1 - t0) / n / 1000))
}
walk3() { for c in 1 3 6; do snmpwalk -v1 -c private -t 5 -r 0 127.0.0.1:$PORT $HA.$c; done; }
page() { curl -s -o /dev/null "$URL"; }

printf '%-8s %-10s %12s %12s %8s\n' rows cache "page us" "walk us" ratio
for rows in 10 200; do
  [ -n "${PIDS[agent]:-}" ] && stop_proc agent
  fixture "$rows"
  start_agent
  wait_for 30 bash -c "snmpget -v1 -c public -t 1 -r 0 127.0.0.1:$PORT $HA.3.$rows.0 | grep -q 'Model $rows'" ||
    { echo "the test agent's rows"; exit 1; }
  w=$(mean_us "$requests" walk3)
  # Without the cache every cell of a table walks its column again (rows x rows
  # requests): -c 0 is measured on the small table only.
  caches="60 0"
  [ "$rows" -gt 50 ] && caches=60
  for cache in $caches; do
    webd -c "$cache"
    n=$(curl -s "$URL" | grep -c "^vqxScsiCntlrEntry\[")
    [ "$n" = "$rows" ] || echo "warning: the page shows $n rows"
    # Without the cache every request fetches every cell: fewer runs.
    runs=$requests
    [ "$cache" = 0 ] && runs=$(((requests + 9) / 10))
    p=$(mean_us "$runs" page)
    printf '%-8s %-10s %12s %12s %8s\n' "$rows" "-c $cache" "$p" "$w" "$(awk -v a="$p" -v b="$w" 'BEGIN{printf "%.2f", a/b}')"
  done
done
webd -c 60
curl -s -o /dev/null "$URL"
echo "wrk, $seconds s, 4 connections, the 200-row page with the cache warm:"
wrk -t 1 -c 4 -d "${seconds}s" "$URL" | grep -E "Requests/sec|Latency|requests in"
