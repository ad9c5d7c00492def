#!/bin/sh
# fcadiag_test.sh TORVEXSIM FCADIAG SOURCE_DIR  (run in private namespaces)
#   torvexsim on sim/profiles/fc.profile: fcadiag prints the ports in the
#   agent's numbering with their slots and each box's chassis serial read
#   through its route; with the drivers unloaded it prints none.
set -eu
sim=$1 diag=$2 src=$3
root=$(mktemp -d)
export TORVEX_ROOT="$root"
cleanup() {
  "$sim" ctl stop >/dev/null 2>&1 || true
  rm -rf "$root"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
. "$src/tests/lib/wait.sh"

"$sim" --profile "$src/sim/profiles/fc.profile" >"$root/sim.log" 2>&1 &
sim_pid=$!
wait_started "$sim_pid" torvexsim "$sim" ctl show array || fail "torvexsim did not start"

"$diag" > "$root/diag.txt" 2>&1 || fail "fcadiag: $(cat "$root/diag.txt")"
diff -u "$src/tests/fcadiag/fc.expected" "$root/diag.txt" || fail "fcadiag differs from fc.expected"

"$sim" ctl array vqxfc unload >/dev/null
"$sim" ctl array kdxis unload >/dev/null
"$diag" > "$root/none.txt" 2>&1 || fail "fcadiag: $(cat "$root/none.txt")"
[ "$(cat "$root/none.txt")" = "no ports" ] || fail "drivers unloaded: $(cat "$root/none.txt")"
echo "fcadiag_sim: ok"
