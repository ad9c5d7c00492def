#!/bin/bash
# Benchmark of one health polling pass (not a test): the second-generation
# machine's pass through the seam (the health driver, loaded in the bench
# process, against torvexsim's device nodes in a process of its own) against
# the same pass with the device models in process, as a ratio, with the
# longest pass of each. Runs in private IPC and network namespaces.
#   bash driver/bench/run_poll_bench.sh <build dir> [passes] [profile]
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
passes=${2:-200}
profile=$(realpath "${3:-$top/sim/profiles/health-gen2.profile}")
if [ "${TORVEX_IN_NETNS:-}" != 1 ]; then
  exec "$top/tests/netns-run" bash "$0" "$build" "$passes" "$profile"
fi
SIM=$build/sim/torvexsim
BENCH=$build/driver/bench/health_poll_bench
for f in "$SIM" "$BENCH"; do [ -x "$f" ] || { echo "missing $f: build first"; exit 1; }; done
export TORVEX_TIME_SCALE=${TORVEX_TIME_SCALE:-1}
work=$(mktemp -d "${TMPDIR:-/tmp}/poll-bench.XXXXXX")
chmod 755 "$work"
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Through the seam: torvexsim serving the profile under its own root.
TORVEX_ROOT=$work "$SIM" --profile "$profile" >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 200); do TORVEX_ROOT=$work "$SIM" ctl show system >/dev/null 2>&1 && break; sleep 0.05; done
TORVEX_ROOT=$work "$SIM" ctl show system >/dev/null || { echo "torvexsim did not start"; cat "$work/sim.log"; exit 1; }
seam=$(TORVEX_ROOT=$work "$BENCH" seam "$passes")
kill "$sim_pid" && wait "$sim_pid" 2>/dev/null || true
sim_pid=
# In process: the same models called directly.
local=$("$BENCH" local "$profile" "$passes")

echo "one polling pass of $(basename "$profile") ($passes passes after 3 of warm-up, time scale $TORVEX_TIME_SCALE):"
printf '%s\n%s\n' "$seam" "$local" | awk '
  { mode[NR] = $1; med[NR] = $5; mean[NR] = $7; max[NR] = $9
    printf "  %-6s median %10.1f us   mean %10.1f us   longest %10.1f us\n", $1, $5, $7, $9 }
  END { if (med[2] > 0 && mean[2] > 0)
          printf "  seam / in process: %.2f (median), %.2f (mean); longest pass %.1f ms\n",
                 med[1] / med[2], mean[1] / mean[2], (max[1] > max[2] ? max[1] : max[2]) / 1000 }'
