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
  local name=$1 t0 rc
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
# The test command's builds (made afresh in a clean clone): line tables only
# for debug information (a sanitizer's report and a backtrace keep their files
# and lines; the compile takes a third less), no benchmark programs (cmake
# --build build --target benchmarks builds them). A build directory configured
# before keeps its own settings.
stage build sh scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTORVEX_BENCHMARKS=OFF \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
stage build-asan sh scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DTORVEX_SANITIZE=ON \
  -DTORVEX_BENCHMARKS=OFF -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Two passes over a build's tests: first the unit tests, two per processor
# side by side (some wait on timers and child processes: one per processor
# left the processors idle a third of the time; TORVEX_TEST_JOBS sets another
# number); then the whole-program tests (label e2e), which mostly wait on
# events, three per processor side by side (TORVEX_TEST_E2E_JOBS sets another
# number). Each pass prints its time and ctest's count.
tjobs=${TORVEX_TEST_JOBS:-$((jobs * 2))}
ejobs=${TORVEX_TEST_E2E_JOBS:-$((jobs * 3))}
# A pass that fails adds its failed tests to a list printed again at the end,
# where the last lines of a long run's output still show them.
failed=""
note_failed() {
  local list="$1/Testing/Temporary/LastTestsFailed.log"
  [ -s "$list" ] && failed="$failed
$2: $(tr '\n' ' ' <"$list")"
  return 1
}
run_tests() {
  local r=0
  rm -f "$1/Testing/Temporary/LastTestsFailed.log"
  stage "$2-unit" ctest --test-dir "$1" --output-on-failure -LE e2e -j "$tjobs" || note_failed "$1" "$2-unit" || r=1
  rm -f "$1/Testing/Temporary/LastTestsFailed.log"
  stage "$2-e2e" ctest --test-dir "$1" --output-on-failure -L e2e -j "$ejobs" || note_failed "$1" "$2-e2e" || r=1
  return $r
}
status=0
stage tests run_tests build tests || status=1
stage tests-asan run_tests build-asan tests-asan || status=1
# Every fuzz target over its seed corpus and a little beyond, within a total
# time for the stage: the replay programs the sanitizer build made beside its
# tests (build-asan/fuzz/), nothing more built.
stage fuzz sh scripts/fuzz.sh --short || status=1
[ -n "$failed" ] && echo "== failed tests (number:name):$failed"
echo "== all stages: $(($(date +%s) - start)) s"
exit $status
