#!/bin/bash
# Benchmark of the health driver's start (not a test): how long the thread
# lender's INIT takes (from starting vqxkthreadd until it reports the driver
# running) with an empty event log and with a log of N entries of the kinds
# the start reads back (failures, losses and trips of parts the table does
# not have, so nothing is learned), on the machine clock at its normal pace.
# Runs in private IPC and network namespaces.
#   bash driver/bench/run_start_bench.sh <build dir> [entries] [profile] [starts]
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
entries=${2:-444}
profile=$(realpath "${3:-$top/sim/profiles/default.profile}")
starts=${4:-3}
if [ "${TORVEX_IN_NETNS:-}" != 1 ]; then
  exec "$top/tests/netns-run" bash "$0" "$build" "$entries" "$profile" "$starts"
fi
SIM=$build/sim/torvexsim
DRIVER=$build/driver/vqxasm
LENDER=$build/platform/kthread/vqxkthreadd
for f in "$SIM" "$DRIVER" "$LENDER"; do [ -x "$f" ] || { echo "missing $f: build first"; exit 1; }; done
export TORVEX_TIME_SCALE=1 TORVEX_HEALTH_ASR_SCALE=1
work=$(mktemp -d "${TMPDIR:-/tmp}/start-bench.XXXXXX")
chmod 755 "$work"
export TORVEX_ROOT=$work
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ctl() { "$SIM" ctl "$@"; }
until_true() { # TRIES COMMAND...
  local n=$1
  shift
  for _ in $(seq "$n"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.02; done
  return 1
}

"$SIM" --profile "$profile" >"$work/sim.log" 2>&1 &
pids+=($!)
until_true 500 ctl show system || { echo "torvexsim did not start"; cat "$work/sim.log"; exit 1; }

# One start: the driver loaded, then the lender's INIT timed; both killed.
start_ms() {
  "$DRIVER" >>"$work/vqxasm.log" 2>&1 &
  local driver=$!
  until_true 3000 test -e "$work/proc/kasmdbug" || { echo "the driver did not load"; exit 1; }
  mkdir -p "$work/var/run"
  rm -f "$work/var/run/vqxkthreadd.running"
  local t0
  t0=$(date +%s%N)
  "$LENDER" >>"$work/vqxkthreadd.log" 2>&1 &
  local lender=$!
  for _ in $(seq 60000); do [ -e "$work/var/run/vqxkthreadd.running" ] && break; sleep 0.001; done
  [ -e "$work/var/run/vqxkthreadd.running" ] || { echo "the lender's INIT did not end"; exit 1; }
  echo $((($(date +%s%N) - t0) / 1000000))
  kill -9 "$driver" "$lender"
  wait "$driver" "$lender" 2>/dev/null || true
  until_true 3000 eval '! test -e "$work/proc/kasmdbug"'
}
# N entries cycling through the kinds the start looks for, naming parts
# numbered 9 in the unknown location (15): no part of the table.
fill_log() {
  local kinds=("2 2 9 01 00 00 09 0f" "2 6 9 01 00 00 0f" "2 7 9 01 00 00 0f" "2 1 9 01 00 00 09 0f ff"
               "11 1 9 01 00 00 09 0f 00" "11 6 9 01 00 00 0f" "11 3 9 01 00 00 09 0f 09" "11 7 9 01 00 00 09 0f 09")
  local i
  for ((i = 0; i < $1; i++)); do
    # shellcheck disable=SC2086
    ctl health iml add ${kinds[$((i % ${#kinds[@]}))]} >/dev/null
  done
}
times() {
  local out=() _
  for _ in $(seq "$starts"); do out+=("$(start_ms)"); done
  echo "${out[*]}"
}
ctl health iml clear >/dev/null
empty=$(times)
fill_log "$entries"
logged=$(ctl health iml show | grep -c '^entry ')
full=$(times)
echo "start of the driver on $(basename "$profile") (the lender's INIT, ms, $starts starts each):"
echo "  empty log:          $empty"
echo "  $logged entries:    $full"
