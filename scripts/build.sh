#!/bin/sh
# build.sh <build-dir> [extra cmake args...]: configures (once) and builds.
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$top" -B "$dir" -G Ninja "$@"
fi
cmake --build "$dir"
