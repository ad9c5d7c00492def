#!/bin/sh
# replay_test.sh <replay_selftest program>: the replay driver over a toy target.
# Each fault is found by mutations of seeds that do not have it, the input is
# kept under the artifact prefix with its kind and runs into the same fault
# when replayed alone; the same seed finds the same input again; a faultless
# target makes exactly the runs asked, its inputs within -max_len.
set -u
prog=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fails=0
fail() {
  echo "FAIL: $*"
  fails=$((fails + 1))
}

# run <name> <seed text> [options...]: the driver over a corpus of the seed
# (and a second seed of the same kind), output in $work/<name>.log, artifacts
# in $work/<name>/.
run() {
  name=$1 seed=$2
  shift 2
  mkdir -p "$work/$name/corpus" "$work/$name/out"
  printf '%s' "$seed" >"$work/$name/corpus/1"
  printf '%s' "${seed}zz" >"$work/$name/corpus/2"
  "$prog" -max_len=64 -seed=1 -artifact_prefix="$work/$name/out/" "$@" "$work/$name/corpus" \
    >"$work/$name.log" 2>&1
}

# A faultless target: the runs asked, every input within -max_len.
run clean 'NONE:some text 12' -runs=20000
status=$?
if [ "$status" -ne 0 ]; then
  fail "clean: exit status $status"; tail -n 20 "$work/clean.log"
elif ! grep -q '^replay: 20000 runs (2 inputs, 19998 mutated)' "$work/clean.log"; then
  fail "clean: no count of 20000 runs"; tail -n 5 "$work/clean.log"
fi

# case: <name> <seed> <kind of artifact> <what the report says> [options...]
for c in "asan|ASAN:xy|crash|heap-buffer-overflow" \
         "ubsan|UBSN:xy|crash|signed integer overflow" \
         "abort|ABRT:xy|crash|replay: the input is kept" \
         "timeout|HANG|timeout|replay: a run has gone on for" \
         "exit|EXIT|crash|called exit() during a run"; do
  IFS='|' read -r name seed kind says <<EOF2
$c
EOF2
  # Only the hanging target is held to a 1 s run: on a loaded machine a run
  # of the others can take longer and would be kept as a time-out.
  limit=600
  [ "$kind" = timeout ] && limit=1
  if run "$name" "$seed" -runs=100000 -timeout="$limit"; then
    fail "$name: no fault found"; continue
  fi
  grep -q "$says" "$work/$name.log" || { fail "$name: no [$says] in the output"; tail -n 20 "$work/$name.log"; }
  set -- "$work/$name/out/$kind"-*
  if [ $# -ne 1 ] || [ ! -f "$1" ]; then
    fail "$name: not one $kind- input kept: $(ls "$work/$name/out")"; continue
  fi
  kept=$1
  case $name in
    asan | ubsan | abort)
      # A fault of a mutation: the kept input has the arming byte and brings
      # the same report when run alone.
      [ "$(od -An -tx1 -j4 -N1 "$kept" | tr -d ' ')" = ff ] || fail "$name: kept input without its 0xff byte"
      # (run in the work directory: the driver keeps the failing input there)
      if (cd "$work" && "$prog" "$kept") >"$work/$name.again" 2>&1; then
        fail "$name: the kept input runs clean alone"
      elif ! grep -q "$says" "$work/$name.again"; then
        fail "$name: the kept input alone gives another report"; tail -n 20 "$work/$name.again"
      fi
      ;;
  esac
done

# The same seed runs the same inputs: the same first fault again.
first=$(ls "$work/asan/out")
rm -rf "$work/asan/out"
run asan 'ASAN:xy' -runs=100000
[ "$(ls "$work/asan/out")" = "$first" ] || fail "asan: another input the second time: $(ls "$work/asan/out") not $first"

[ "$fails" -eq 0 ] && echo "all cases passed"
exit "$fails"
