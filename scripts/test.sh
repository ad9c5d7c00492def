#!/bin/sh
# Installs what is needed, builds, and runs every test: once in the normal
# build and once under AddressSanitizer + UndefinedBehaviorSanitizer; then a
# short run of every fuzz target (scripts/fuzz.sh --short). Prints how long
# each stage took.
#   TORVEX_TEST_LOAD=N sh scripts/test.sh   the same with N busy loops beside it
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
# stage <name> <command...>: runs the command and prints its time; returns its status.
stage() {
  name=$1
  shift
  t0=$(date +%s)
  if "$@"; then rc=0; else rc=$?; fi
  echo "== stage $name: $(($(date +%s) - t0)) s (exit $rc)"
  return $rc
}
# TORVEX_TEST_LOAD=N: N CPU-bound busy loops run beside the whole run (to try
# the suite on a machine loaded as a busy server is) and end with it.
load=""
end_load() {
  [ -n "$load" ] && kill $load 2>/dev/null
  load=""
}
trap end_load EXIT
trap 'exit 130' INT TERM HUP
case "${TORVEX_TEST_LOAD:-}" in
  "" | 0) ;;
  *[!0-9]*) echo "TORVEX_TEST_LOAD: a number of busy loops, not [$TORVEX_TEST_LOAD]" >&2; exit 2 ;;
  *)
    i=0
    while [ "$i" -lt "$TORVEX_TEST_LOAD" ]; do
      sh -c 'while :; do :; done' &
      load="$load $!"
      i=$((i + 1))
    done
    echo "== load: $TORVEX_TEST_LOAD busy loops (pids$load)"
    ;;
esac
start=$(date +%s)
stage install-deps sh scripts/install-deps.sh
jobs=$(nproc)
stage build sh scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
stage build-asan sh scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DTORVEX_SANITIZE=ON
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# As many tests side by side as there are processors; TORVEX_TEST_JOBS sets
# another number.
tjobs=${TORVEX_TEST_JOBS:-$jobs}
status=0
stage tests ctest --test-dir build --output-on-failure -j "$tjobs" || status=1
stage tests-asan ctest --test-dir build-asan --output-on-failure -j "$tjobs" || status=1
# Every fuzz target for a fixed number of runs over its seed corpus (clang).
stage fuzz sh scripts/fuzz.sh --short || status=1
echo "== all stages: $(($(date +%s) - start)) s"
exit $status
