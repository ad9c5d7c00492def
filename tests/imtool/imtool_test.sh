#!/bin/sh
# imtool_test.sh IMTOOL PLUGIN_DIR SOURCE_DIR LIBRARY
#   imtool prints the whole test topology (fc.topo) as fc.expected holds it and
#   a BMIC pass-through result; a process that is not root is refused; the
#   library exports the eleven functions and nothing else.
set -eu
tool=$1 plugins=$2 src=$3 lib=$4
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

printf '[kInfoMgrObjectFibreChannel]\n%s/imtestplug_a.so\n' "$plugins" > "$dir/vqximcfg.fil"
cp "$src/fc.topo" "$dir/imtestplug_a.topo"
export IM_CFGFILE_PATH="$dir" TORVEX_IMTEST_DIR="$dir"

"$tool" fc > "$dir/tree.txt" || fail "imtool fc failed"
diff -u "$src/fc.expected" "$dir/tree.txt" || fail "tree differs from fc.expected"

"$tool" fc bmic hc1.rc0 r 0x11 64 2 1 > "$dir/bmic.txt" || fail "bmic failed: $(cat "$dir/bmic.txt")"
grep -qx 'bmic: status 0x0 device-status 0 moved 64 sense 0' "$dir/bmic.txt" || fail "bmic: $(cat "$dir/bmic.txt")"
grep -q '"IDENTIFY-CONTROLLER cmd=11"' "$dir/bmic.txt" || fail "bmic data: $(cat "$dir/bmic.txt")"
grep -qx '13 1/0/0/0/0/0 cdb=26020000000111000000000000000000 rw=1 len=64 sense=40' "$dir/imtestplug_a.log" ||
  fail "bmic request: $(tail -1 "$dir/imtestplug_a.log")"
"$tool" fc scsi hc0.rc1 r 36 120000002400 > "$dir/scsi.txt" || fail "scsi failed: $(cat "$dir/scsi.txt")"
grep -qx 'scsi: status 0x0 device-status 0 moved 36 sense 0' "$dir/scsi.txt" || fail "scsi: $(cat "$dir/scsi.txt")"

# Not root: every call is refused, except the classes that are never served.
nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
out=$(nobody "$tool" fc) && fail "non-root open succeeded"
[ "$out" = "open 0x1: status 0x8000000a" ] || fail "non-root open: $out"
out=$(nobody "$tool" 4) && fail "non-root open of type 4 succeeded"
[ "$out" = "open 0x4: status 0x80000000" ] || fail "non-root open of type 4: $out"

# Exactly the eleven functions are visible.
nm -D --defined-only "$lib" | awk '{print $3}' | sort > "$dir/exports.txt"
printf '%s\n' InfoMgrCloseObject InfoMgrControlObject InfoMgrEnumObject InfoMgrGetObjectInfo \
  InfoMgrInitStatus InfoMgrLockObject InfoMgrOpenObject InfoMgrRegisterObject InfoMgrSetObjectInfo \
  InfoMgrUnlockObject InfoMgrUnregisterObject > "$dir/want.txt"
diff -u "$dir/want.txt" "$dir/exports.txt" || fail "exported symbols differ"
echo "imtool: ok"
