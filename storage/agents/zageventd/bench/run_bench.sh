#!/bin/sh
# Benchmark of the controller event queue (not a test), in a private IPC
# namespace: events per second one client drains from N queued, against bare
# message-queue round trips of the same sizes.
#   storage/agents/zageventd/bench/run_bench.sh [build-dir] [events]
set -eu
top=$(cd "$(dirname "$0")/../../../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
exec "$top/tests/netns-run" "$build/storage/agents/zageventd/eventd_bench" "${2:-10000}"
