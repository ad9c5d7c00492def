#!/bin/bash
# The web agent's browse pages as a reader sees them: the whole suite started
# by the run command (scripts/run.sh) on the shipped profile, inside private
# IPC and network namespaces with its run directory under a temporary
# directory, and headless Chromium in a window 1280 px wide on the home page
# and the browse page of every package (webovant/browse_browser.py): no
# character the browser cannot show, nothing wider than the window, no value
# shown as the no-data marker; times as durations and binary values in hex as
# snmpget shows them (the PCI subsystem ID of all 0xFF bytes and a MAC
# address with high bytes too, not as Latin-1 text), a value the agent does
# not have in words, and the rows of the system's object-resource table.
#   browse_e2e_test.sh <top> <build dir>
set -u
TOP=$1 BUILD=$2
. "$TOP/tests/e2e/run_lib.sh"
run_setup webovant-browse-e2e 15
A=127.0.0.1:16100
LISTING=$WORK/listing
# oid <name>: the object's OID in the compiled MIB file the run installed.
oid() { awk -v n="$1" '$1 == n {print "." $2; exit}' "$LISTING"; }
# shown <name> <instance>: the value as snmpget shows it, without its type.
shown() {
  snmpget -v2c -c public -t 2 -r 1 -Ov "$A" "$(oid "$1").$2" 2>&1 | tr '\n' ' ' |
    sed -E 's/^[A-Za-z0-9-]+: //; s/^"(.*)"$/\1/; s/ +/ /g; s/ $//'
}
# present <name>: the agent answers a value of the object (a column: a row).
present() {
  local o
  o=$(oid "$1")
  snmpwalk -v2c -c public -t 2 -r 1 -On "$A" "$o" 2>/dev/null | grep -q "^$o\."
}

run > "$WORK/start.out" 2>&1
expect_eq "the run command starts" "0" "$?"
"$BUILD/webovant/webmibgen" list "$RUN/root/opt/torvex/webovant/VqxWebMib.bin" > "$LISTING" ||
  fail "the compiled MIB file is listed"
# Every agent whose binary values or widest tables the pages show has
# published them: the health, standard-equipment, management-board, NIC,
# drive-array, fibre-channel and SCSI agents, and the foundation stand-in.
for name in vqxHeEventLogFreeFormData vqxSeBiosRomDataRaw vqxSm2NicMacAddress vqxNicIfPhysAdapterMACAddress \
            vqxDaLogDrvPhyDrvIDs vqxDaPhyDrvModel vqxFcaHostCntlrStorBoxList vqxScsiPhyDrvModel vqxHoFileSysDesc; do
  wait_for 180 present "$name" || fail "$name answers"
done

# A MAC address with high bytes (about one random address in six reads as
# Latin-1 text), set on the simulated adapter: the NIC agent's next poll
# publishes it.
MAC="D8 BB C1 A5 F2 E3"
TORVEX_ROOT=$RUN/root "$BUILD/sim/torvexsim" ctl nic set eth0 mac "${MAC// /:}" > "$WORK/ctl.out" 2>&1 ||
  fail "the adapter's MAC address is set"
wait_for 60 eval '[ "$(shown vqxNicIfPhysAdapterMACAddress 1)" = "$MAC" ]' || fail "snmpget shows the new MAC address"

# What the pages must read, as snmpget shows it (times and hex bytes alike):
# the PCI subsystem ID of the default profile (all 0xFF) and the MAC address
# in hex as snmpget shows them, not as Latin-1 text.
{
  echo "index sysUpTime - ~\\([0-9]+\\) [0-9]+:[0-5][0-9]:[0-5][0-9]\\.[0-9][0-9]"
  echo "browse_system sysUpTime - ~\\([0-9]+\\) [0-9]+:[0-5][0-9]:[0-5][0-9]\\.[0-9][0-9]"
  echo "browse_system sysORLastChange - $(shown sysORLastChange 0)"
  echo "browse_system sysORUpTime 1 $(shown sysORUpTime 1)"
  echo "browse_system #rows sysOREntry $(snmpwalk -v2c -c public -On "$A" "$(oid sysORDescr)" | grep -c STRING)"
  echo "browse_server vqxSeBiosRomDataRaw - $(shown vqxSeBiosRomDataRaw 0)"
  echo "browse_nic vqxNicIfPhysAdapterMACAddress 1 $(shown vqxNicIfPhysAdapterMACAddress 1)"
  echo "browse_server vqxSePciSlotSubSystemID 0.5 $(shown vqxSePciSlotSubSystemID 0.5)"
  echo "browse_foundation vqxHoName - (not available from the agent)"
} > "$WORK/expected"
expect_match "snmpd has no vqxHoName (the stand-in does not publish it)" "No Such Object" "$(shown vqxHoName 0)"
expect_match "vqxSeBiosRomDataRaw is binary" "^[0-9A-F]{2}( [0-9A-F]{2})+$" "$(shown vqxSeBiosRomDataRaw 0)"
expect_eq "the PCI subsystem ID of slot 0.5 is all 0xFF" "FF FF FF FF FF FF FF" "$(shown vqxSePciSlotSubSystemID 0.5)"
expect_match "sysORLastChange is a time" "^\([0-9]+\) " "$(shown sysORLastChange 0)"

python3 "$TOP/webovant/browse_browser.py" "$WORK" "$(cat "$RUN/webadmin.password")" "$WORK/expected" \
  > "$WORK/browser.out" 2>&1
while read -r line; do
  case $line in ok*) pass "${line#ok   - }" ;; FAIL*) fail "${line#FAIL - }" ;; esac
done < "$WORK/browser.out"
grep -q "^ok   - browser:" "$WORK/browser.out" || { fail "browser rows ran"; cat "$WORK/browser.out"; }
cp "$WORK"/webovant-*.png "$BUILD/webovant/" 2>/dev/null   # the screenshots are kept in the build tree

run stop > "$WORK/stop.out" 2>&1
expect_eq "the stop" "0" "$?"
echo "$PASSES passed, $FAILS failed"
[ "$FAILS" -eq 0 ]
