#!/bin/sh
# Installs what is needed, builds, and runs every test: once in the normal
# build and once under AddressSanitizer + UndefinedBehaviorSanitizer; then a
# short run of every fuzz target (scripts/fuzz.sh --short).
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
sh scripts/install-deps.sh
jobs=$(nproc)
sh scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
sh scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DTORVEX_SANITIZE=ON
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
ctest --test-dir build --output-on-failure -j "$jobs" || status=1
ctest --test-dir build-asan --output-on-failure -j "$jobs" || status=1
# Every fuzz target for a fixed number of runs over its seed corpus (clang).
sh scripts/fuzz.sh --short || status=1
exit $status
