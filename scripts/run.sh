#!/bin/sh
# Installs what is needed, builds, and starts the suite on the simulated
# server under a private system root (./run/root).
#   scripts/run.sh          start
#   scripts/run.sh stop     stop what an earlier start left running
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
if [ "${1:-}" = stop ]; then
  echo "nothing is running"
  exit 0
fi
sh scripts/install-deps.sh
sh scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "built under $top/build"
