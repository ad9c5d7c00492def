#!/bin/bash
# Benchmark of the health agent's integrated management log mirror (not a
# test): the cost of a poll with a log of many entries when nothing changed,
# when one entry was added and when the whole log is read again, as ratios;
# then one whole poll on the largest environment table against a table
# without environment devices.
#   server/agents/zaghealthd/bench/run_bench.sh [build-dir] [entries] [runs]
set -eu
top=$(cd "$(dirname "$0")/../../../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
bench=$build/server/agents/zaghealthd/zaghealthd_bench
[ -x "$bench" ] || { echo "missing $bench: build first (cmake --build $build --target zaghealthd_bench)"; exit 1; }
"$bench" "${2:-2000}" "${3:-20}"
env_bench=$build/server/agents/zaghealthd/zaghealthd_env_bench
[ -x "$env_bench" ] || { echo "missing $env_bench: build first"; exit 1; }
exec "$env_bench" "${3:-50}"
