#!/bin/sh
# fc_sim_test.sh TORVEXSIM IMTOOL PLUGIN SOURCE_DIR  (run in private namespaces)
#   The simulated fibre-channel server (sim/profiles/fc.profile) seen through
#   the information manager and the adapter plug-in: imtool prints the tree as
#   fc_sim.expected holds it, a BMIC identify through a remote controller
#   returns the controller's data, an offline adapter port reads as absent;
#   the adapter database and its semaphore are there.
set -eu
sim=$1 tool=$2 plugin=$3 src=$4
root=$(mktemp -d)
cfg=$(mktemp -d)
export TORVEX_ROOT="$root" IM_CFGFILE_PATH="$cfg"
cleanup() {
  "$sim" ctl stop >/dev/null 2>&1 || true
  rm -rf "$root" "$cfg"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
. "$src/../../../../tests/lib/wait.sh"

"$sim" --profile "$src/../../../../sim/profiles/fc.profile" >"$cfg/sim.log" 2>&1 &
sim_pid=$!
wait_started "$sim_pid" torvexsim "$sim" ctl show fc || fail "torvexsim did not start"
printf '[kInfoMgrObjectFibreChannel]\n%s\n' "$plugin" > "$cfg/vqximcfg.fil"

"$tool" fc > "$cfg/tree.txt" || fail "imtool fc: $(cat "$cfg/tree.txt")"
diff -u "$src/fc_sim.expected" "$cfg/tree.txt" || fail "the tree differs from fc_sim.expected"

"$tool" fc bmic hc1.rc1 r 0x11 > "$cfg/bmic.txt" || fail "bmic: $(cat "$cfg/bmic.txt")"
grep -qx 'bmic: status 0x0 device-status 0 moved 512 sense 0' "$cfg/bmic.txt" || fail "bmic: $(cat "$cfg/bmic.txt")"
# Identify controller: two logical drives, firmware 4.32.
grep -q '  data: 0200000000342e3332' "$cfg/bmic.txt" || fail "identify data: $(cat "$cfg/bmic.txt")"

ipcs -s | grep -q '0x0000033d' || fail "no semaphore with key 0x33d: $(ipcs -s)"
[ "$(stat -c %s "$root/tmp/qlsdm.dat")" = 65790 ] || fail "database size $(stat -c %s "$root/tmp/qlsdm.dat")"
[ "$(head -c 256 "$root/tmp/qlsdm.dat" | tr -d '\0')" = /proc/scsi/qla2200/HbaApiNode ] || fail "database row 0"
[ "$(dd if="$root/tmp/qlsdm.dat" bs=258 skip=1 count=1 2>/dev/null | head -c 256 | tr -d '\0')" = \
  /proc/scsi/qla2300/HbaApiNode ] || fail "database row 1"

"$sim" ctl fc port fc0 offline >/dev/null
"$tool" fc > "$cfg/offline.txt" || true
awk '/^hc1/{f=1} f && /presence/{print; exit}' "$cfg/offline.txt" | grep -qx '  presence: 1' ||
  fail "an offline port: $(cat "$cfg/offline.txt")"
echo "fc_sim: ok"
