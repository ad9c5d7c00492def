#!/bin/bash
# Benchmark of the health agent's integrated management log mirror (not a
# test): the cost of a poll with a log of many entries when nothing changed,
# when one entry was added and when the whole log is read again, as ratios.
#   server/agents/zaghealthd/bench/run_bench.sh [build-dir] [entries] [runs]
set -eu
top=$(cd "$(dirname "$0")/../../../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
bench=$build/server/agents/zaghealthd/zaghealthd_bench
[ -x "$bench" ] || { echo "missing $bench: build first (cmake --build $build --target zaghealthd_bench)"; exit 1; }
exec "$bench" "${2:-2000}" "${3:-20}"
