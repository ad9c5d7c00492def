#!/bin/bash
# The deployment agent's inventory on the shipped profile: torvexsim lays out
# and serves the machine; rivinvprobe prints every collector. Run inside
# private IPC, network and UTS namespaces (tests/netns-run, unshare --uts):
#   inventory_e2e_test.sh <rivinvprobe> <torvexsim> <expected dir>
set -u
PROBE=$1 SIM=$2 EXPECTED=$3
. "$(dirname "$0")/../lib/check.sh"

. "$(dirname "$0")/sim_lib.sh"
sim_start "$SIM" deploy-inventory
ctl() { "$SIM" ctl --root "$TORVEX_ROOT" "$@" >>"$WORK/ctl.log" 2>&1; }

# The whole inventory against the expected text (the kernel build text is this machine's).
"$PROBE" >"$WORK/inventory.txt" 2>"$WORK/probe.err"
expect_eq "the probe ends normally" 0 $?
sed "s|@UNAME_V@|$(uname -v)|" "$EXPECTED/inventory.txt" >"$WORK/expected.txt"
expect_file_eq "inventory as expected" "$WORK/expected.txt" "$WORK/inventory.txt"
expect_match "RAM-Total beyond 32 bits" '^RAM-Total=25769803776$' "$(grep RAM-Total "$WORK/inventory.txt")"
expect_eq "the PXE stamp of hda" "Yes" "$(sed -n '/^== Have-PXE$/{n;p}' "$WORK/inventory.txt")"

# Board fields in each class: the event device (3), the channel (5), none (0).
board() { "$PROBE" | sed -n '/^== Board$/,$p' | tail -n +2; }
ctl board class 3
expect_match "class 3: the login name from the user record" '^OEM-RJBLoginName=Administrator$' "$(board)"
expect_match "class 3: the network settings" '^OEM-RJBIPAddr=192.168.1.30$' "$(board)"
expect_match "class 3: the firmware" '^OEM-RJBFirmwareVersion=1.05$' "$(board)"
ctl board class 5
expect_match "class 5: the board's DNS name" '^OEM-RJBDNSName=txserver-rjb$' "$(board)"
ctl board class 0
expect_eq "class 0: no board lines" "" "$(board)"
ctl board class 5

# Without df the disk block is absent and the probe still ends normally.
ctl host tool df off
"$PROBE" >"$WORK/no-df.txt" 2>>"$WORK/probe.err"
expect_eq "no df: the probe ends normally" 0 $?
expect_eq "no df: no disk block" "(no df)" "$(sed -n '/^== Disks$/{n;p}' "$WORK/no-df.txt")"
expect_eq "no df: no free space" "0" "$(sed -n '/^== Disk free space$/{n;p}' "$WORK/no-df.txt")"
ctl host tool df on

# A machine whose first disk is SCSI only: the stamp is read from /dev/sda.
SDA=$WORK/sda-root
mkdir -p "$SDA/dev"
head -c 4096 /dev/zero >"$SDA/dev/sda"
printf '_PXE_' | dd of="$SDA/dev/sda" bs=1 seek=1351 conv=notrunc 2>/dev/null
expect_eq "an sda-only root finds the stamp there" "Yes" \
  "$(TORVEX_ROOT=$SDA "$PROBE" | sed -n '/^== Have-PXE$/{n;p}')"

echo "$PASSES passed, $FAILS failed"
[ "$FAILS" = 0 ]
