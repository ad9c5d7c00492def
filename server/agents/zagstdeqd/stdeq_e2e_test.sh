#!/bin/bash
# The standard-equipment agent end to end: the simulated server with the
# shipped profile (ROM mark and identification area, SMBIOS with the
# inventory's structures, BIOS data area, configuration memory behind
# /dev/port, the ROM's variables and fixed-disk table, tool stand-ins; its
# rack enclosure's status on two health-request lines), the health driver
# vqxasm with its thread lender (ROM and data-table nodes), snmpd with the
# X-socket master, snmptrapd, the server peer and zagstdeqd, in private IPC
# and network namespaces (tests/netns-run). A station walks the agent's
# subtrees; the rack condition follows the enclosure; the agent outlives a
# killed and restarted driver; a station reboots and halts the server by SET
# (the stand-in tools only record it) and changes its settings; the segment
# goes with the last instance. Then the same station walks the EISA server
# (legacy.profile, no event log) under the same snmpd, where the health agent
# zaghealthd marks a processor from the ROM's critical log; and the same
# server with an event log, where a processor marked from the log is degraded
# again after the agent restarts.
#   stdeq_e2e_test.sh <xsocket_master.so> <build dir> <zagobjgen> <zagstdeqd> <shipped profile>
set -u
MODULE=$1 BIN=$2 OBJGEN=$3 AGENT=$4 SHIPPED=$5
HEALTHD=$BIN/server/agents/zaghealthd/zaghealthd
TESTAGENT=/bin/false
. "$(dirname "$0")/../../../tests/e2e/e2e_lib.sh"

e2e_setup
REG=$WORK/var/spool/torvex/server/registry
TOOLS=$WORK/var/log/torvexsim/tools.log
E=.1.3.6.1.4.1.232
export TORVEX_ROM_RETRY_MS=20

# The shipped machine whose rack enclosure manager gives its status on two
# health-request lines (10 and 23: 0 other, 1 ok, 2 failed, 3 degraded)
# instead of line 10 alone.
awk '/^\[/ { sec = $0 } sec == "[shaft health_request]" && /^mechanism = (interrupt|monitor) / {
       $0 = "mechanism = " $3 " 20 07 00 04 80 00 00 00 00" } { print }' "$SHIPPED" > "$WORK/shipped.profile"
expect_eq "the profile copy: two enclosure lines" 2 "$(grep -c '^mechanism = [a-z]* 20 07 00 04 80 00' "$WORK/shipped.profile")"
start_sim "$WORK/shipped.profile"
sim_ctl() { "$BIN/sim/torvexsim" ctl --root "$WORK" "$@"; }
nvram() { sim_ctl health ev "$1" | cut -d' ' -f2-; }

# start_driver: the health driver and its thread lender; the ROM node answers.
rom_answers() { "$BIN/tests/healthctl/healthctl" ev JXHUV 2>/dev/null | grep -q "^JXHUV 01"; }
start_driver() {
  "$BIN/driver/vqxasm" >>"$WORK/vqxasm.log" 2>&1 &
  PIDS[driver]=$!
  wait_for 20 test -S "$WORK/dev/vqxhealth/kcsm" || fail "the driver's nodes $1"
  rm -f "$WORK/var/run/vqxkthreadd.running"
  "$BIN/platform/kthread/vqxkthreadd" -o 0x10000 >>"$WORK/vqxkthreadd.log" 2>&1 &
  PIDS[lender]=$!
  wait_for 20 test -e "$WORK/var/run/vqxkthreadd.running" || fail "the thread lender started $1"
  wait_for 30 rom_answers || fail "the driver's ROM node answers $1"
}
start_driver ""

start_trapd
start_snmpd
start_peer server

"$AGENT" -f -p 5 >>"$WORK/agent.log" 2>&1 &
PIDS[agent]=$!
wait_for 30 test -e "$REG/stdeq/rack.1" || fail "the agent's objects"
probe() { get "$E.2.2.4.10.0" | grep -q INTEGER; }
wait_for 20 probe || fail "the standard-equipment subtrees answer"
# The first poll refreshes rack.1 from the ROM and the data table.
wait_for 15 grep -q "rack7" "$REG/stdeq/rack.1" || fail "the first rack refresh"

# --- the walks -------------------------------------------------------------------------
walk_lines() { walk "$1" | sed -e 's/ = /|/'; }
walk_lines "$E.1" > "$WORK/walk1"
walk_lines "$E.2" > "$WORK/walk2"
line() { grep -F "$1|" "$WORK/$2" | head -1 | cut -d'|' -f2-; }
expect_walk() {
  local file=$1 pair
  shift
  for pair in "$@"; do expect_eq "walk: ${pair%%|*}" "${pair#*|}" "$(line "${pair%%|*}" "$file")"; done
}
expect_walk walk1 \
  "$E.1.1.1.0|INTEGER: 1" "$E.1.1.2.0|INTEGER: 12" "$E.1.1.3.0|INTEGER: 2" \
  "$E.1.2.1.4.1.0|INTEGER: 5" \
  "$E.1.2.6.1.0|STRING: \"11/09/2002, Family 386P3, Type 24\"" \
  "$E.1.2.6.4.0|STRING: \"06/20/2002, Family 386P3, Type 24\"" \
  "$E.1.2.7.1.0|STRING: \"101-Key Enhanced Keyboard\"" \
  "$E.1.2.8.1.0|STRING: \"VGA-compatible Adapter\"" \
  "$E.1.2.1.4.2.1.1.1|INTEGER: 1" \
  "$E.1.2.1.4.2.1.2.1|STRING: \"Torvex Standard Equipment Agent for Linux\"" \
  "$E.1.2.1.4.2.1.3.1|STRING: \"7.20.0\"" \
  "$E.1.2.1.4.2.1.5.1|STRING: \"To gather Standard Equipment data for Linux.\""
# The configuration-memory image, read through /dev/port, ends in nine FFh.
expect_eq "the configuration-memory image" \
  "Hex-STRING: 00 00 00 00 00 00 00 00 00 00 26 02 50 80 00 00 40 00 F0 00 01 80 02 00 FC 2F $(printf '00 %.0s' $(seq 10))65 $(printf '00 %.0s' $(seq 18))FF FF FF FF FF FF FF FF FF" \
  "$(get "$E.1.2.4.1.0" | tr -s ' \n' ' ' | sed -e 's/ *$//')"
expect_walk walk2 \
  "$E.2.1.1.0|INTEGER: 1" "$E.2.1.2.0|INTEGER: 19" "$E.2.1.3.0|INTEGER: 2" \
  "$E.2.2.4.10.0|INTEGER: 2" "$E.2.2.4.13.0|INTEGER: 14" \
  "$E.2.2.2.2.0|INTEGER: 7" "$E.2.2.1.4.1.0|INTEGER: 60" \
  "$E.2.2.1.4.2.1.3.1|STRING: \"NA\"" \
  "$E.2.2.13.1.1.1.1|INTEGER: 1" "$E.2.2.13.1.1.2.1|INTEGER: 3" \
  "$E.2.2.13.1.1.3.1|STRING: \"10.0.0.7\"" \
  "$E.2.2.13.1.1.4.1|STRING: \"http://rack7/index.html\"" \
  "$E.2.2.13.1.1.5.1|INTEGER: 2" \
  "$E.2.2.13.1.1.6.1|STRING: \"SN-RACK-001\""

# The inventory: processor, coprocessor, cache, ports, memory modules,
# micro-patches, service number, server system id (from the system board's id
# at ports C82h/C83h, read through /dev/port).
expect_walk walk1 \
  "$E.1.2.2.1.1.3.0|STRING: \"Intel Xeon\"" "$E.1.2.2.1.1.4.0|INTEGER: 2800" \
  "$E.1.2.2.1.1.6.0|INTEGER: 2" "$E.1.2.2.1.1.7.0|INTEGER: 133" "$E.1.2.2.1.1.8.0|INTEGER: 2" \
  "$E.1.2.2.2.1.4.0.0|STRING: \"FPU\"" \
  "$E.1.2.2.3.1.3.0.2|INTEGER: 512" \
  "$E.1.2.2.1.1.2.0|INTEGER: 1" "$E.1.2.2.1.1.9.0|INTEGER: 1" \
  "$E.1.2.2.1.1.2.1|INTEGER: 1" "$E.1.2.2.1.1.9.1|INTEGER: 2" "$E.1.2.2.3.1.3.1.2|INTEGER: 512" \
  "$E.1.2.9.1.1.3.1|STRING: \"COM1 (Address 0x3F8)\"" \
  "$E.1.2.9.1.1.3.2|STRING: \"COM2 (Address 0x2F8)\"" \
  "$E.1.2.3.2.0|INTEGER: 25165824"
expect_walk walk2 \
  "$E.2.2.2.5.0|STRING: \"TX64A0042\"" \
  "$E.2.2.4.17.0|STRING: \"VQX4A00\"" \
  "$E.2.2.4.5.1.3.1.2|INTEGER: 8388608" "$E.2.2.4.5.1.6.1.2|INTEGER: 5" \
  "$E.2.2.4.5.1.3.1.4|INTEGER: 4194304" \
  "$E.2.2.4.11.1.2.1|INTEGER: 34"
# PCI slots: slot 5 is routed and empty; the adapter in slot 10 is named by
# its board-id line, its slot a 64-bit 66 MHz PCI slot (SMBIOS type 9) of
# 66 MHz and no PCI-X speed (the maker's slot record).
expect_walk walk1 \
  "$E.1.2.13.1.1.3.0.5|INTEGER: 5" "$E.1.2.13.1.1.5.0.5|STRING: \"(Empty)\"" \
  "$E.1.2.13.1.1.4.0.5|Hex-STRING: FF FF FF FF FF FF FF " \
  "$E.1.2.13.1.1.3.3.2|INTEGER: 10" "$E.1.2.13.1.1.5.3.2|STRING: \"Fibre Channel Host Adapter\"" \
  "$E.1.2.13.1.1.6.3.2|INTEGER: 4" "$E.1.2.13.1.1.7.3.2|INTEGER: 4" "$E.1.2.13.1.1.9.3.2|INTEGER: 4" \
  "$E.1.2.13.1.1.11.3.2|INTEGER: 66" "$E.1.2.13.1.1.12.3.2|INTEGER: 65535"
# The fixed disk of configuration memory's type 47 from the ROM's table (its
# file only: no peer serves fixed disks).
expect_eq "fixedDisk.0: type 47, 1024/16/63, 504 MB" "0 47 1024 16 63 504" \
  "$(od -An -td4 -j "$(( $(stat -c %s "$REG/stdeq/fixedDisk.0") - 24 ))" "$REG/stdeq/fixedDisk.0" | xargs)"
expect_eq "the ROM date from JXHCSM" "Hex-STRING: 07 D2 0B 09 00 00 00" \
  "$(get "$E.2.2.4.9.0" | tr -s ' \n' ' ' | sed -e 's/ *$//')"
# Flash support is not served; the file holds it at value offset 787 (3:
# SMBIOS says the ROM can be flashed).
expect_eq "flash support in the sinfo file" "03 00 00 00" \
  "$(dd if="$REG/stdeq/sinfo" bs=1 skip=$((4134 - 1402 + 787)) count=4 2>/dev/null | od -An -tx1 | sed -e 's/^ *//')"

# The sinfo file: 4134 bytes, its last nine bytes the value at offset 1393.
expect_eq "sinfo is 4134 bytes" 4134 "$(stat -c %s "$REG/stdeq/sinfo")"
expect_eq "the server system id ends the file" \
  "$(tail -c 9 "$REG/stdeq/sinfo" | od -An -tx1)" \
  "$(dd if="$REG/stdeq/sinfo" bs=1 skip=$((4134 - 1402 + 1393)) count=9 2>/dev/null | od -An -tx1)"

# --- the segment -----------------------------------------------------------------------
seg_id() { ipcs -m | awk '$5 == 179 { print $2 }' | head -1; }
expect_match "the segment exists" '^[0-9]+$' "$(seg_id)"

# --- a second copy is refused and changes nothing --------------------------------------------
objects=$(ls "$REG/stdeq" | wc -l) segment=$(seg_id)
out=$(timeout 60 "$AGENT" -f -p 5 2>&1)
st=$?
expect_eq "a second copy: status 1, naming the first" \
  "1 zagstdeqd is already running (pid ${PIDS[agent]})" "$st $out"
expect_eq "... the first one's objects and segment stay" "$objects $segment" "$(ls "$REG/stdeq" | wc -l) $(seg_id)"

# --- the rack condition ------------------------------------------------------------------
# The enclosure's status reaches rack.1's condition and sinfo's at the next
# poll (sinfo takes degraded and failed only).
rack_is() { [ "$(get "$E.2.2.13.1.1.5.1") $(get "$E.2.1.3.0")" = "INTEGER: $1 INTEGER: $2" ]; }
for c in "degraded 3 3" "failed 4 4" "other 1 2" "ok 2 2"; do
  read -r status rack sys <<<"$c"
  sim_ctl health enclosure "$status" >/dev/null
  wait_for 30 rack_is "$rack" "$sys" && pass "enclosure $status: rack condition $rack, system condition $sys" ||
    fail "enclosure $status: $(get "$E.2.2.13.1.1.5.1") $(get "$E.2.1.3.0")"
done

# --- the driver killed and started again ---------------------------------------------------
# The agent keeps running: the ROM calls after the restart open the new
# driver's node, so the rack serial follows JXHRN5 and a form-factor SET
# reaches JXHWQM.
agent_pid=${PIDS[agent]}
restart_driver() {
  kill -9 "${PIDS[driver]}"
  wait "${PIDS[driver]}" 2>/dev/null
  unset "PIDS[driver]"
  stop_proc lender
  rm -f "$WORK"/dev/vqxhealth/*  # the dead driver's nodes
  start_driver "$1"
}
restart_driver "(restarted)"
sim_ctl health ev JXHRN5 53 4e 2d 52 41 43 4b 2d 30 30 32 >/dev/null
serial_is() { get "$E.2.2.13.1.1.6.1" | grep -qx 'STRING: "SN-RACK-002"'; }
wait_for 60 serial_is && pass "the rack serial follows JXHRN5 after the restart" ||
  fail "the rack serial after the restart: $(get "$E.2.2.13.1.1.6.1")"
expect_eq "SET form factor 6 after the restart" "INTEGER: 6" "$(set_ "$E.2.2.2.2.0" i 6)"
expect_eq "JXHWQM bit 0 cleared" "40 02" "$(nvram JXHWQM)"
# The SET as the first ROM request after a restart (the agent's polls held
# off for an hour): its read of JXHWQM reaches the new driver, the rack role
# bits (02) stay.
expect_eq "SET misc poll frequency 3600" "INTEGER: 3600" "$(set_ "$E.1.2.1.4.1.0" i 3600)"
expect_eq "SET form factor 7 before the second restart" "INTEGER: 7" "$(set_ "$E.2.2.2.2.0" i 7)"
expect_eq "JXHWQM bit 0 set" "41 02" "$(nvram JXHWQM)"
restart_driver "(restarted again)"
expect_eq "SET form factor 6 at once after the restart" "INTEGER: 6" "$(set_ "$E.2.2.2.2.0" i 6)"
expect_eq "JXHWQM keeps the ROM's other bits" "40 02" "$(nvram JXHWQM)"
expect_eq "SET misc poll frequency 5" "INTEGER: 5" "$(set_ "$E.1.2.1.4.1.0" i 5)"
kill -0 "$agent_pid" 2>/dev/null && [ "${PIDS[agent]}" = "$agent_pid" ] && pass "the same agent process" ||
  fail "the agent did not outlive the driver"

# --- SETs ------------------------------------------------------------------------------
expect_refused() {
  local name=$1 out
  shift
  out=$(set_ "$@")
  if echo "$out" | grep -Eq "Error|failed|Reason|wrong"; then pass "$name"; else fail "$name: $out"; fi
}
expect_eq "SET form factor 7" "INTEGER: 7" "$(set_ "$E.2.2.2.2.0" i 7)"
expect_eq "JXHWQM bit 0 set" "41 02" "$(nvram JXHWQM)"
expect_refused "SET form factor 8 refused" "$E.2.2.2.2.0" i 8
name255=$(head -c 255 /dev/zero | tr '\0' m)
expect_eq "SET a master name of 255 characters" "STRING: \"$name255\"" "$(set_ "$E.2.2.6.2.0" s "$name255")"
expect_refused "SET a master name of 256 characters refused" "$E.2.2.6.2.0" s "${name255}m"
expect_refused "SET misc poll frequency 0 refused" "$E.1.2.1.4.1.0" i 0
expect_refused "SET misc poll frequency -1 refused" "$E.1.2.1.4.1.0" i -1
expect_eq "SET misc poll frequency 7" "INTEGER: 7" "$(set_ "$E.1.2.1.4.1.0" i 7)"
expect_refused "SET reboot 1234 refused" "$E.2.2.4.10.0" i 1234

# Reboots: the diagnostics partition (the ROM records the request), then halt.
expect_eq "SET reboot to the diagnostics partition" "INTEGER: 2693" "$(set_ "$E.2.2.4.10.0" i 2693)"
expect_eq "JXTBT1 asks for the diagnostics partition" "10 01" "$(nvram JXTBT1)"
reboot_ran() { grep -q "^reboot" "$TOOLS"; }
wait_for 10 reboot_ran || fail "the reboot line ran"
expect_match "wall carried the shutdown text" "^wall" "$(grep '^wall' "$TOOLS" | head -1)"
expect_match "sleep 60 before the reboot" "^sleep 60" "$(grep '^sleep' "$TOOLS" | head -1)"
expect_eq "SET reboot and halt" "INTEGER: 9037" "$(set_ "$E.2.2.4.10.0" i 9037)"
expect_eq "init 0 recorded" "init 0" "$(grep '^init' "$TOOLS" | tail -1)"
expect_eq "JXTBT1 asks for an ordinary boot" "00 01" "$(nvram JXTBT1)"

# --- stop: the segment goes with the last instance -------------------------------------
stop_proc agent
expect_eq "SIGTERM: status 0" 0 "$?"
expect_eq "the agent removed its objects" "" "$(ls "$REG/stdeq" 2>/dev/null)"
expect_eq "the segment is gone" "" "$(seg_id)"

# --- a failed start ends with a non-zero status ------------------------------------------
out=$(timeout 60 "$AGENT" -f -t ok 2>&1)
st=$?
expect_match "-t ok refused" "Bad trap argument" "$out"
expect_eq "-t ok: the agent ends with status 1" 1 "$st"


# --- the EISA server (legacy.profile): a second machine under the same snmpd ----------
# Slots (a board the database names, one the virtual name-list board names, an
# empty one), functions and their entries, processor and coprocessor from the
# type texts, board revisions and their dates, memory modules from the scan
# chain, the product name from the MACHINE line, the serial number from the ROM.
stop_proc lender
stop_proc driver
stop_proc sim
start_sim "$(dirname "$SHIPPED")/legacy.profile"
start_driver "(EISA server)"
: > "$WORK/agent.log"
"$AGENT" -f -p 5 >>"$WORK/agent.log" 2>&1 &
PIDS[agent]=$!
wait_for 30 test -e "$REG/stdeq/boardrev.0.0" || fail "the agent's EISA objects"
wait_for 20 probe || fail "the subtrees answer (EISA server)"
walk_lines "$E.1" > "$WORK/walk1"
walk_lines "$E.2" > "$WORK/walk2"
S=$E.1.2.5
expect_walk walk1 \
  "$S.1.1.3.0|STRING: \"VQX0101\"" "$S.1.1.4.0|STRING: \"System Board\"" "$S.1.1.5.0|STRING: \"1.05\"" \
  "$S.1.1.3.1|STRING: \"VQX1234\"" "$S.1.1.4.1|STRING: \"EISA Network Controller\"" "$S.1.1.5.1|STRING: \"2.00\"" \
  "$S.1.1.4.2|STRING: \"(Empty)\"" "$S.1.1.5.2|STRING: \"0.00\"" \
  "$S.1.1.4.3|STRING: \"Listed SCSI Board\"" \
  "$S.2.1.4.0.1|STRING: \"CPU,80486DX,SPD=50,STEP=3\"" "$S.2.1.4.1.0|STRING: \"NET,ETH\"" \
  "$S.3.1.4.1.0.0|Counter32: 1024" "$S.3.1.5.1.0.0|Counter32: 4096" \
  "$S.4.1.4.1.0.0|INTEGER: 11" "$S.4.1.6.1.0.0|INTEGER: 2" \
  "$S.5.1.4.1.0.0|INTEGER: 5" "$S.5.1.7.1.0.0|INTEGER: 16" \
  "$S.6.1.4.1.0.0|INTEGER: 768" "$S.6.1.6.1.0.0|INTEGER: 15" \
  "$S.8.1.4.1.0.0|Counter32: 2" "$S.8.1.6.1.0.0|Counter32: 768" "$S.8.1.7.1.0.0|Counter32: 4660" "$S.8.1.8.1.0.0|Counter32: 255" \
  "$S.8.1.4.1.0.1|Counter32: 1" "$S.8.1.6.1.0.1|Counter32: 3204" "$S.8.1.7.1.0.1|Counter32: 1" \
  "$E.1.2.2.1.1.3.0|STRING: \"80486DX\"" "$E.1.2.2.1.1.4.0|INTEGER: 50" \
  "$E.1.2.2.2.1.4.0.0|STRING: \"80387\""
expect_match "the slot map as free-form data" "^Hex-STRING: 0F 00 00 00 FF" "$(line "$S.7.1.3.0.0" walk1)"
expect_walk walk2 \
  "$E.2.2.5.3.1.3.0.0|STRING: \"System Board\"" "$E.2.2.5.3.1.4.0.0|STRING: \"C ver 5\"" \
  "$E.2.2.5.1.0|STRING: \"11/01/96\"" "$E.2.2.5.2.0|STRING: \"03/15/95\"" \
  "$E.2.2.4.5.1.3.8.0|INTEGER: 2048" "$E.2.2.4.5.1.3.8.1|INTEGER: 8192" "$E.2.2.4.5.1.3.8.2|INTEGER: 32768" \
  "$E.2.2.4.2.0|STRING: \"Torvex EISA Server 486/50\"" \
  "$E.2.2.2.1.0|STRING: \"TVXE4860042\""
# The older ROM's records: the supported security features (record 5; the
# configuration memory has them all off), the form factor (record 7), the
# micro-patches (record 18) and the ROM date (record 128: JXHCSM has none).
expect_walk walk2 \
  "$E.2.2.3.1.0|INTEGER: 2" "$E.2.2.3.2.0|INTEGER: 2" "$E.2.2.3.3.0|INTEGER: 1" \
  "$E.2.2.3.4.0|INTEGER: 1" "$E.2.2.3.5.0|INTEGER: 3" \
  "$E.2.2.2.2.0|INTEGER: 3" \
  "$E.2.2.4.11.1.2.0|INTEGER: 51" "$E.2.2.4.11.1.2.1|INTEGER: 68"
expect_eq "the ROM date from record 128" "Hex-STRING: 07 CC 0B 01 00 00 00" \
  "$(get "$E.2.2.4.9.0" | tr -s ' \n' ' ' | sed -e 's/ *$//')"
expect_eq "flash support from record 7" "03 00 00 00" \
  "$(dd if="$REG/stdeq/sinfo" bs=1 skip=$((4134 - 1402 + 787)) count=4 2>/dev/null | od -An -tx1 | sed -e 's/^ *//')"

# The road of a corrected processor error: the health agent (the older ROM
# keeps no event log) reads the ROM's critical log and marks the processor of
# a type-37 entry in the segment; the agent's poll degrades cpu.0 and sends
# trap 1001 once; with the entry gone cpu.0 is well again.
had=$(ntraps 1001)
"$HEALTHD" -f -p 5 >>"$WORK/healthd.log" 2>&1 &
PIDS[healthd]=$!
wait_for 60 test -e "$WORK/var/spool/torvex/server/registry/health/crit_log.3" || fail "the health agent's critical log"
cpu_status() { get "$E.1.2.2.1.1.6.0" | grep -qx "INTEGER: $1"; }
# JXHCPF names no failed processor: cpu.0 starts well (the seeded entry is
# another processor's).
expect_eq "cpu.0 before the entry" "INTEGER: 2" "$(get "$E.1.2.2.1.1.6.0")"
sim_ctl health romlog crit set 3 25 41 0c 01 00 01 00 00 >/dev/null
wait_for 40 cpu_status 3 || fail "cpu.0 degraded: $(get "$E.1.2.2.1.1.6.0")"
wait_for 15 have_traps 1001 $((had + 1)) || fail "no trap 1001"
carries 1001 "the processor trap" "$E.1.2.2.1.1.2.0 = INTEGER: 0" "$E.1.2.2.1.1.9.0 = INTEGER: 1"
sim_ctl health romlog crit set 3 00 00 00 00 00 00 00 00 >/dev/null
wait_for 40 cpu_status 2 || fail "cpu.0 well again: $(get "$E.1.2.2.1.1.6.0")"
expect_eq "one trap 1001" $((had + 1)) "$(ntraps 1001)"
stop_proc healthd
stop_proc agent

# --- the EISA server with an event log: a processor marked, the agent restarted ---------
# The health agent marks cpu.0 (slot 0, socket 1) from an unrepaired processor
# entry of the event log: degraded, trap 1001. The standard-equipment agent
# restarts (its new segment starts with the marks taken and empty): the health
# agent marks the processor again at its next poll though the log did not
# change.
stop_proc lender
stop_proc driver
stop_proc sim
sed -e 's/^evt_log = no$/evt_log = yes/' "$(dirname "$SHIPPED")/legacy.profile" > "$WORK/legacy-log.profile"
expect_eq "the profile copy: an event log" 1 "$(grep -c '^evt_log = yes' "$WORK/legacy-log.profile")"
start_sim "$WORK/legacy-log.profile"
start_driver "(EISA server with a log)"
"$AGENT" -f -p 5 >>"$WORK/agent.log" 2>&1 &
PIDS[agent]=$!
wait_for 60 test -e "$REG/stdeq/boardrev.0.0" || fail "the agent's EISA objects (with a log)"
"$HEALTHD" -f -p 5 >>"$WORK/healthd.log" 2>&1 &
PIDS[healthd]=$!
wait_for 60 test -e "$WORK/var/spool/torvex/server/registry/health/event_log_status" || fail "the health agent's event log"
wait_for 60 cpu_status 2 || fail "cpu.0 before the entry: $(get "$E.1.2.2.1.1.6.0")"
had=$(ntraps 1001)
"$BIN/tests/healthctl/healthctl" evt add 5 1 9 01 00 >/dev/null || fail "the processor entry added"
wait_for 60 cpu_status 3 && pass "cpu.0 degraded by the event log's entry" || fail "cpu.0: $(get "$E.1.2.2.1.1.6.0")"
wait_for 30 have_traps 1001 $((had + 1)) || fail "no trap 1001"
carries 1001 "the processor trap" "$E.1.2.2.1.1.2.0 = INTEGER: 0" "$E.1.2.2.1.1.9.0 = INTEGER: 1"
stop_proc agent
expect_eq "SIGTERM: status 0" 0 "$?"
"$AGENT" -f -p 5 >>"$WORK/agent.log" 2>&1 &
PIDS[agent]=$!
wait_for 60 test -e "$REG/stdeq/boardrev.0.0" || fail "the restarted agent's objects"
wait_for 60 cpu_status 3 && pass "cpu.0 degraded again after the restart" ||
  fail "cpu.0 after the restart: $(get "$E.1.2.2.1.1.6.0")"
wait_for 30 have_traps 1001 $((had + 2)) && pass "the restarted agent's trap 1001" || fail "no second trap 1001"
stop_proc healthd
stop_proc agent

echo "$PASSES passed, $FAILS failed"
[ "$FAILS" -eq 0 ]
