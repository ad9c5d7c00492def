#!/bin/bash
# The drive-array agent's benchmark (not a test): a full refresh pass over a
# large simulated server and a BlinkTime SET during it, as ratios to the
# peer's SET phase wait.
#   bash storage/agents/zagarrayd/bench/run_bench.sh <build dir> [passes]
set -eu
BIN=$1 PASSES=${2:-10}
cmake --build "$BIN" --target zagarrayd_bench >/dev/null
WORK=$(mktemp -d "${TMPDIR:-/tmp}/array-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
TORVEX_ROOT=$WORK "$BIN/storage/agents/zagarrayd/bench/zagarrayd_bench" "$PASSES" 2>/dev/null
