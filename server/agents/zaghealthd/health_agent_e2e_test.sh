#!/bin/bash
# The health agent end to end: torvexsim with the shipped profile, the health
# driver vqxasm with its thread lender, snmpd with the X-socket master,
# snmptrapd, the server peer and zaghealthd, in private IPC and network
# namespaces. A station walks branch 6 and sets the poll frequency and the
# recovery-timer settings, the thermal degraded action and the identification
# light (which the simulator shows); the temperature sensors' rows follow the
# driver, and the shipped sensors pushed past their thresholds and back bring
# their traps (degraded 6041 and the thermal group's, ok 6042; on the
# second-generation machine also failed 6040);
# the power supplies' table (.6.2.9) follows supplies
# inserted, degraded, failed, repaired and pulled, with their traps (6033,
# 6034, 6048-6050 ending with zagstdeqd's server system id, 6028, 6032 once);
# the integrated management log's mirror follows
# entries added, modified and cleared through the driver, with its traps and
# the severity SET; the converters follow the processor power modules (one
# degraded, one failed, their redundancy ended, with their traps, and both
# back; a module repaired while the agent, then while the driver, was
# stopped: the log repaired and ok after the restart; the driver restarted
# under the running agent, which reads the new driver's entries and rows,
# and killed for good, which ends the agent at its next poll); the agent goes
# without its event-log node and fails (status 1)
# without its ROM node, without kdt and without arguments; then the older
# machine as shipped (legacy.profile: its ROM keeps no event log, every node
# in place) publishes its POST messages, which a station clears, and the
# ROM's memory error logs.
# Six scenarios, each with its own machine, daemons and agent, run side by
# side (tests/lib/scenario.sh): the shipped machine's start, SETs and
# environment; its sensors and fans; its supplies; its event log, converters
# and agent starts; the older machine; the second-generation machine.
#   health_agent_e2e_test.sh <xsocket_master.so> <build dir> <zagobjgen> <zaghealthd>
set -u
MODULE=$1 BIN=$2 OBJGEN=$3 AGENT=$4
TESTAGENT=/bin/false
. "$(dirname "$0")/../../../tests/e2e/e2e_lib.sh"
. "$(dirname "$0")/testing/env_walks.sh"
scenarios shipped sensors supplies iml legacy gen2

e2e_setup
REG=$WORK/var/spool/torvex/server/registry/health
SIM=$BIN/sim/torvexsim
H=.1.3.6.1.4.1.232.6
# The machine clock runs 100 times faster; the recovery timer keeps real
# time, so a loaded machine never lets it run out before the agent reloads it.
export TORVEX_TIME_SCALE=100 TORVEX_HEALTH_ASR_SCALE=1 TORVEX_ROM_RETRY_MS=20

# machine <profile>: the simulator, the driver and its thread lender.
machine() {
  "$SIM" --root "$WORK" --profile "$1" >>"$WORK/sim.log" 2>&1 &
  PIDS[sim]=$!
  wait_for 20 "$SIM" ctl --root "$WORK" show system || { fail "simulator did not start ($1)"; exit 1; }
  driver "$1"
}
# driver <name>: the driver and its thread lender on the running simulator
# (a killed driver leaves its nodes behind: its krom, the last node a driver
# makes, is removed first, so that krom there again is the new driver's; an
# inode number may come back).
driver() {
  local krom=$WORK/dev/vqxhealth/krom
  rm -f "$krom"
  "$BIN/driver/vqxasm" >>"$WORK/vqxasm.log" 2>&1 &
  PIDS[driver]=$!
  wait_for 20 test -S "$krom" || { fail "the driver's nodes ($1)"; exit 1; }
  mkdir -p "$WORK/var/run"
  rm -f "$WORK/var/run/vqxkthreadd.running"
  "$BIN/platform/kthread/vqxkthreadd" >>"$WORK/vqxkthreadd.log" 2>&1 &
  PIDS[lender]=$!
  wait_for 30 test -e "$WORK/var/run/vqxkthreadd.running" || { fail "the thread lender ($1)"; exit 1; }
}
stop_machine() { stop_proc lender; stop_proc driver; stop_proc sim; }
ev() { "$SIM" ctl --root "$WORK" health ev "$1" | tr -d '\n'; }
hctl() { "$BIN/tests/healthctl/healthctl" "$@"; }
inode() { stat -c %i "$REG/$1" 2>/dev/null; }
# wait_value OID VALUE: until a GET answers VALUE (the next poll or two).
wait_value() { wait_for 30 bash -c "snmpget -v2c -c public -t 3 -r 0 -Ov 127.0.0.1:$PORT $1 | grep -qx '$2'"; }
start_health() {
  : > "$WORK/agent.log"
  "$AGENT" -f -p 5 >>"$WORK/agent.log" 2>&1 &
  PIDS[agent]=$!
}

# The shipped machine (its sensors as shipped), its fixed fans (3 and 4, the
# group whose lost redundancy asks for a shutdown) reacting as the thermal
# degraded action says (reaction bit 1: a shutdown only when JXHCSM asks for
# one), so that the fans failing degrade them without a countdown. Its
# processor power modules: module 1 asks for no shutdown here, and module 2's
# descriptor asks for one working member, so that its failure leaves the
# group redundant and its converter degraded.
if in_scenario shipped sensors supplies iml; then
awk '/^\[/ { sec = $0; id = "" } /^id = / { id = $3 }
     sec ~ /^\[shaft fan\]/ && (id == "3" || id == "4") && /^reaction = / { $0 = "reaction = 0x0002 0x0008" }
     sec ~ /^\[shaft vrm\]/ && id == "1" && /^reaction = / { $0 = "reaction = 0x0000 0x0000" }
     sec ~ /^\[shaft vrm\]/ && id == "2" && /^redundancy = / { $0 = "redundancy = 0x0043" } { print }' \
  "$(dirname "$0")/../../../sim/profiles/default.profile" > "$WORK/shipped.profile"
expect_eq "the profile copy" "2 1 1" "$(for r in "reaction = 0x0002 0x0008" \
  "reaction = 0x0000 0x0000" "redundancy = 0x0043"; do grep -c "^$r" "$WORK/shipped.profile"; done | tr '\n' ' ' | sed 's/ $//')"
machine "$WORK/shipped.profile"
fi
GEN2=$(dirname "$0")/../../../sim/profiles/health-gen2.profile
start_trapd
start_snmpd
start_peer server
# The older and the second-generation machines arm the recovery timer as the
# driver loads: the agent starts at once after them, to reload it in time.
if in_scenario legacy; then machine legacy; fi
if in_scenario gen2; then machine "$GEN2"; fi
start_health

# The supplies' table (here and on the second-generation machine).
sysid_answers() { get .1.3.6.1.4.1.232.2.2.4.17.0 | grep -q '^STRING: "..*"$'; }
gpi() { "$SIM" ctl --root "$WORK" health gpi "$1" "$2" >>"$WORK/sim.log" 2>&1; }
P=$H.2.9.3.1
# pcol COLUMN BAY: a column of the supplies' table.
pcol() { get "$P.$1.0.$2" | sed 's/^INTEGER: //'; }
# Bay by bay: present, condition, redundant, hot-pluggable.
pbay() { echo "$(pcol 3 "$1") $(pcol 4 "$1") $(pcol 9 "$1") $(pcol 13 "$1")"; }
bay_is() { [ "$(pbay "$1")" = "$2" ]; }
wait_bay() { wait_for 40 bay_is "$1" "$2"; }

if in_scenario shipped sensors supplies iml; then
wait_for 60 test -e "$REG/irc" || fail "the agent's objects were not written"
wait_for 30 bash -c "snmpget -v2c -c public -t 3 -r 0 -Ov 127.0.0.1:$PORT $H.2.5.1.0 | grep -q INTEGER"
fi
# The shipped machine's later parts run with the recovery timer disabled, as
# its SETs below leave it.
if in_scenario sensors supplies iml; then
  timer_off() { [ "$(set_ $H.2.5.1.0 i 3)" = "INTEGER: 3" ]; }
  wait_for 60 timer_off || fail "the recovery timer disabled: $(set_ $H.2.5.1.0 i 3)"
fi

# --- the shipped machine ------------------------------------------------------
if in_scenario shipped; then
walk $H > "$WORK/walk.txt"
row() { grep -F "$H.$1 = " "$WORK/walk.txt" | head -1 | sed 's/^[^=]*= //'; }
expect_eq "revision major" "INTEGER: 1" "$(row 1.1.0)"
expect_eq "revision minor" "INTEGER: 15" "$(row 1.2.0)"
expect_eq "condition: the timer's reboot count below its limit" "INTEGER: 3" "$(row 1.3.0)"
expect_eq "poll frequency" "INTEGER: 5" "$(row 2.1.4.1.0)"
expect_eq "module name" 'STRING: "Torvex Health Agent for RedHat Linux"' "$(row 2.1.4.2.1.2.0)"
expect_eq "module purpose" 'STRING: "To collect server Health data."' "$(row 2.1.4.2.1.5.0)"
expect_eq "timer enabled" "INTEGER: 4" "$(row 2.5.1.0)"
expect_eq "timer major version (JXHCPR)" "INTEGER: 1" "$(row 2.5.2.0)"
# The time-out is byte 3 of the driver's kasr status record, whatever the
# driver's recovery timer holds.
timeout_hex=$("$BIN/tests/healthctl/healthctl" asr | awk '/^asr /{print $5}')
expect_eq "timer time-out (the driver's record)" "INTEGER: $((16#${timeout_hex:-ff}))" "$(row 2.5.4.0)"
expect_eq "reset (JXHRST 1)" "INTEGER: 3" "$(row 2.5.7.0)"
expect_eq "reboot limit" "INTEGER: 3" "$(row 2.5.9.0)"
expect_eq "reboot count" "INTEGER: 1" "$(row 2.5.10.0)"
expect_eq "pager number" 'STRING: "5551234"' "$(row 2.5.12.0)"
expect_eq "serial port (JXHCOM 0, plus 1)" "INTEGER: 1" "$(row 2.5.13.0)"
expect_eq "baud rate" "INTEGER: 9600" "$(row 2.5.14.0)"
expect_eq "timer condition" "INTEGER: 3" "$(row 2.5.17.0)"
expect_eq "dial-in off" "INTEGER: 2" "$(row 2.5.18.0)"
expect_eq "POST messages unknown with the event log" "INTEGER: 1" "$(row 2.7.1.0)"
expect_eq "IRC status" "INTEGER: 1" "$(row 2.10.1.0)"
wait_for 20 have_traps 6025 1 || fail "no trap 6025"
expect_eq "trap 6025 once" 1 "$(ntraps 6025)"

# --- SETs ----------------------------------------------------------------------
expect_eq "poll frequency 60" "INTEGER: 60" "$(set_ $H.2.1.4.1.0 i 60)"
for v in 0 -1 3601; do
  out=$(snmpset -v2c -c private -t 8 -r 0 -On -Oe -Ov -- 127.0.0.1:$PORT $H.2.1.4.1.0 i "$v" 2>&1)
  echo "$out" | grep -Eq "Error|failed|Reason|wrong" && pass "poll frequency $v refused" || fail "poll frequency $v: $out"
done
expect_eq "poll frequency back to 5" "INTEGER: 5" "$(set_ $H.2.1.4.1.0 i 5)"
expect_eq "reset to 4" "INTEGER: 4" "$(set_ $H.2.5.7.0 i 4)"
expect_eq "JXHRST written" "JXHRST 34" "$(ev JXHRST)"
wait_for 30 bash -c "snmpget -v2c -c public -t 3 -r 0 -Ov 127.0.0.1:$PORT $H.1.3.0 | grep -q 'INTEGER: 2'" &&
  pass "the health condition returns to 2 at the next poll" || fail "condition: $(get $H.1.3.0)"
expect_eq "pager message 12#4" 'STRING: "12#4"' "$(set_ $H.2.5.15.0 s '12#4')"
out=$(set_ $H.2.5.15.0 s 12a)
echo "$out" | grep -Eq "Error|failed|Reason|wrong" && pass "pager message 12a refused" || fail "12a: $out"
expect_eq "timer disabled" "INTEGER: 3" "$(set_ $H.2.5.1.0 i 3)"
expect_eq "JXHSTS 0" "JXHSTS 30" "$(ev JXHSTS)"
for v in JXHPGN JXHDIS JXHDOS; do expect_eq "$v 0" "$v 30" "$(ev $v)"; done
wait_for 30 bash -c "snmpget -v2c -c public -t 3 -r 0 -Ov 127.0.0.1:$PORT $H.2.5.1.0 | grep -q 'INTEGER: 3'" &&
  pass "the timer reads disabled" || fail "timer status: $(get $H.2.5.1.0)"

# --- environment: what this machine's table gives, the degraded action ----------
# The shipped machine was shut down by a thermal event (JXHCSM byte 4 bit 0):
# the first poll says so once and clears the mark (bytes 1-3 hold the ROM's
# date, 11/09/02, and stay).
wait_for 20 have_traps 6026 1 || fail "no trap 6026"
expect_eq "trap 6026 once" 1 "$(ntraps 6026)"
expect_eq "JXHCSM byte 4 cleared at start" "JXHCSM 00 0b 09 02 00 00" "$(ev JXHCSM)"
# One row per device of the table: four sensors, four fans, two converters.
walk $H.2.6 > "$WORK/env.txt"; walk $H.2.13 >> "$WORK/env.txt"
rows() { grep -c "^$H.$1\.[0-9.]* = " "$WORK/env.txt"; }
expect_eq "sensor rows (index column)" 4 "$(rows 2.6.8.1.2)"
expect_eq "fan rows (index column)" 4 "$(rows 2.6.7.1.2)"
expect_eq "converter rows (index column)" 2 "$(rows 2.13.3.1.2)"
expect_eq "display type" "INTEGER: 1" "$(get $H.2.12.1.0)"
expect_eq "resilient memory object" "INTEGER" "$(get $H.2.14.1.0 | cut -d: -f1)"
# Whole tables as the driver's data table gives them (testing/env_walks.sh).
same_walk "the thermal group, its fans and sensors" 2.6
same_walk "the display and the light" 2.12
same_walk "resilient memory" 2.14
same_walk "the converters" 2.13
same_sysutil "bus utilisation"
expect_eq "degraded action: shut down" "INTEGER: 3" "$(set_ $H.2.6.2.0 i 3)"
expect_eq "JXHCSM byte 0 (old AND 0Eh) OR 1" "JXHCSM 01 0b 09 02 00 00" "$(ev JXHCSM)"
out=$(set_ $H.2.6.2.0 i 1)
echo "$out" | grep -Eq "Error|failed|Reason|wrong" && pass "degraded action 1 refused" || fail "degraded action 1: $out"
expect_eq "degraded action: continue" "INTEGER: 2" "$(set_ $H.2.6.2.0 i 2)"
expect_eq "JXHCSM byte 0 back" "JXHCSM 00 0b 09 02 00 00" "$(ev JXHCSM)"
expect_eq "the unit identification light: off" "INTEGER: 4" "$(get $H.2.12.3.0)"
expect_eq "the light switched on" "INTEGER: 3" "$(set_ $H.2.12.3.0 i 3)"
expect_match "the simulated machine's light is on" "light 1" "$("$SIM" ctl --root "$WORK" health cru)"
wait_value $H.2.12.3.0 "INTEGER: 3" && pass "the light reads on after the next poll" || fail "light: $(get $H.2.12.3.0)"
for v in 2 6; do
  out=$(set_ $H.2.12.3.0 i "$v")
  echo "$out" | grep -Eq "Error|failed|Reason|wrong" && pass "light $v refused" || fail "light $v: $out"
done
expect_eq "the light switched off" "INTEGER: 4" "$(set_ $H.2.12.3.0 i 4)"
expect_match "the simulated machine's light is off" "light 0" "$("$SIM" ctl --root "$WORK" health cru)"
fi

# --- temperature sensors ------------------------------------------------------------
if in_scenario sensors; then
# (a poll after the first writes the sensors' rows)
sensor_rows() { [ "$(walk $H.2.6.8.1.2 | grep -c "^$H.2.6.8.1.2\.")" = 4 ]; }
wait_for 60 sensor_rows || fail "the sensors' rows: $(walk $H.2.6.8.1.2)"
# One row per sensor as the driver's /proc/vqxtemp shows it: location, reading
# and threshold; the condition and threshold type from the sensor's reaction
# (shutdown bits 0 or 1: 2 ok / 9; bit 5, sensor 2: 2 ok / 15).
walk $H.2.6.8 > "$WORK/temp.txt"
tcol() { grep -F "$H.2.6.8.1.$1.1.$2 = " "$WORK/temp.txt" | sed 's/^[^=]*= INTEGER: //'; }
proc_c() {  # proc_c <sensor> <n>: the n-th Celsius figure of its /proc/vqxtemp row, -1 for none
  local v
  v=$(grep "^ *$1 " "$WORK/proc/vqxtemp" | grep -oE '[-0-9]+C' | sed -n "$2p" | tr -d C)
  case $v in *--*) echo -1 ;; *) echo "$v" ;; esac
}
#   sensor locale condition type
for r in "1 6 2 9" "2 4 2 15" "3 5 2 9" "4 9 2 9"; do
  set -- $r
  expect_eq "sensor $1: chassis, index, locale, condition, type" "1 $1 $2 $3 $4" \
    "$(tcol 1 $1) $(tcol 2 $1) $(tcol 3 $1) $(tcol 6 $1) $(tcol 7 $1)"
  expect_eq "sensor $1: reading and threshold as the driver shows them" "$(proc_c $1 1) $(proc_c $1 2)" \
    "$(tcol 4 $1) $(tcol 5 $1)"
done
expect_eq "the thermal group: ok, continue, temperature ok" "INTEGER: 2 INTEGER: 2 INTEGER: 2" \
  "$(get $H.2.6.1.0) $(get $H.2.6.2.0) $(get $H.2.6.3.0)"
# The MAX1617 past its threshold: degraded at the next poll with trap 6041
# (the degraded action, the sensor's chassis and locale), and the thermal
# group's temperature outside its range (6018); back below: 6042 and 6019.
"$SIM" ctl --root "$WORK" health max1617 0 0x98 local 85 >>"$WORK/sim.log" 2>&1
wait_value $H.2.6.8.1.6.1.4 "INTEGER: 3" && pass "the sensor past its threshold reads degraded" ||
  fail "sensor 4 condition: $(get $H.2.6.8.1.6.1.4) ($(grep '^ *4 ' "$WORK/proc/vqxtemp"))"
expect_eq "its reading" "INTEGER: 85" "$(get $H.2.6.8.1.4.1.4)"
wait_for 20 have_traps 6041 1 || fail "no trap 6041"
# (the trap object's varbinds take their instance from the trailing numbers
# of its name trap_6041.1.4, as every trap object's do)
t=$(traps 6041 | tail -1)
expect_match "trap 6041: the degraded action" "232\.6\.2\.6\.2 = INTEGER: 2" "$t"
expect_match "trap 6041: the chassis" "232\.6\.2\.6\.8\.1\.1\.[0-9.]*1\.4 = INTEGER: 1" "$t"
expect_match "trap 6041: the locale" "232\.6\.2\.6\.8\.1\.3\.[0-9.]*1\.4 = INTEGER: 9" "$t"
test -e "$REG/trap_6041.1.4" && pass "the trap object's file" || fail "no trap_6041.1.4"
wait_for 20 have_traps 6018 1 || fail "no trap 6018"
carries 6018 "trap 6018" "$H.2.6.2 = INTEGER: 2"
expect_eq "the thermal group: degraded, temperature degraded" "INTEGER: 3 INTEGER: 3" \
  "$(get $H.2.6.1.0) $(get $H.2.6.3.0)"
"$SIM" ctl --root "$WORK" health max1617 0 0x98 local 30 >>"$WORK/sim.log" 2>&1
wait_for 30 have_traps 6042 1 && pass "back below its threshold: 6042" || fail "no trap 6042"
carries 6042 "trap 6042" "$H.2.6.8.1.1.1.4 = INTEGER: 1" "$H.2.6.8.1.3.1.4 = INTEGER: 9"
wait_for 30 have_traps 6019 1 && pass "the thermal group back in range: 6019" || fail "no trap 6019"
wait_value $H.2.6.1.0 "INTEGER: 2" && pass "the thermal group ok again" || fail "thermal: $(get $H.2.6.1.0)"
expect_eq "6041, 6018, 6042, 6019 once each, no 6040 or 6017" "1 1 1 1 0 0" \
  "$(ntraps 6041) $(ntraps 6018) $(ntraps 6042) $(ntraps 6019) $(ntraps 6040) $(ntraps 6017)"

# --- redundant fans -------------------------------------------------------------
# One row per fan from kdt 353 and 356: chassis, index, locale, present, type,
# speed, redundant, partner, condition, hot-plug. Group 1 (fans 1 and 2,
# hot-pluggable, on the system board: the processor fans' locale 4) and group
# 2 (fans 3 and 4, fixed, in the I/O area), each needing both fans; the
# partners ring through each group.
fan_rows() {
  walk $H.2.6.7 > "$WORK/fans.txt"
  local f c line
  for f in 1 2 3 4; do
    line=
    for c in 1 2 3 4 5 6 7 8 9 10; do
      line+="$(grep -F "$H.2.6.7.1.$c.1.$f = " "$WORK/fans.txt" | sed 's/^[^=]*= INTEGER: //') "
    done
    echo "${line% }"
  done
}
expect_eq "the fan rows" "1 1 4 3 3 2 3 2 2 3
1 2 4 3 3 2 3 1 2 3
1 3 5 3 3 2 3 4 2 2
1 4 5 3 3 2 3 3 2 2" "$(fan_rows)"
expect_eq "the thermal group's fans: system ok, processor ok" "INTEGER: 2 INTEGER: 2" \
  "$(get $H.2.6.4.0) $(get $H.2.6.5.0)"
# Fan 3 stops: degraded (6035), its group without redundancy (6037 with the
# group's first member); one poll later the thermal group reads the fans'
# files of that poll: a system fan degraded (6021).
"$SIM" ctl --root "$WORK" health gpi 4 1 >>"$WORK/sim.log" 2>&1
wait_for 30 have_traps 6035 1 || fail "no trap 6035"
carries 6035 "trap 6035" "$H.2.6.7.1.1.1.3 = INTEGER: 1" "$H.2.6.7.1.2.1.3 = INTEGER: 3"
wait_for 30 have_traps 6037 1 || fail "no trap 6037"
carries 6037 "trap 6037" "$H.2.6.7.1.1.1.3 = INTEGER: 1"
wait_for 30 have_traps 6021 1 || fail "no trap 6021"
wait_value $H.2.6.4.0 "INTEGER: 3" && pass "the system fans degraded" || fail "system fans: $(get $H.2.6.4.0)"
expect_eq "fans 3 and 4: not redundant, fan 3 degraded" "1 3 5 3 3 2 2 4 3 2
1 4 5 3 3 2 2 3 2 2" "$(fan_rows | tail -2)"
# Its partner stops too: the group's last failed member failed (6036), its
# lost redundancy not sent again; the thermal group: a system fan failed (6020).
"$SIM" ctl --root "$WORK" health gpi 5 1 >>"$WORK/sim.log" 2>&1
wait_for 30 have_traps 6036 1 || fail "no trap 6036"
carries 6036 "trap 6036" "$H.2.6.7.1.1.1.4 = INTEGER: 1" "$H.2.6.7.1.2.1.4 = INTEGER: 4"
wait_for 30 have_traps 6020 1 || fail "no trap 6020"
carries 6020 "trap 6020" "$H.2.6.2 = INTEGER: 2"
expect_eq "fans 3 and 4: degraded and failed" "1 3 5 3 3 2 2 4 3 2
1 4 5 3 3 2 2 3 4 2" "$(fan_rows | tail -2)"
same_walk "fans 3 and 4 degraded and failed" 2.6
# Both turn again between two polls (the agent is held meanwhile).
kill -STOP "${PIDS[agent]}"
"$SIM" ctl --root "$WORK" health gpi 4 0 >>"$WORK/sim.log" 2>&1
"$SIM" ctl --root "$WORK" health gpi 5 0 >>"$WORK/sim.log" 2>&1
wait_for 10 eval '[ "$(hctl dt 356 3 13 | sed -n "s/^dt 356 //p" | cut -d" " -f2)" = 05 ]' ||
  fail "the driver sees both fans turning"
kill -CONT "${PIDS[agent]}"
wait_value $H.2.6.4.0 "INTEGER: 2" && pass "both turning again: the system fans ok" || fail "system fans: $(get $H.2.6.4.0)"
same_walk "both turning again" 2.6
expect_eq "6035, 6037, 6036, 6021, 6020 once each" "1 1 1 1 1" \
  "$(ntraps 6035) $(ntraps 6037) $(ntraps 6036) $(ntraps 6021) $(ntraps 6020)"
# Fan 1 pulled (6039) and put back (6038).
"$SIM" ctl --root "$WORK" health gpi 2 0 >>"$WORK/sim.log" 2>&1
wait_for 30 have_traps 6039 1 || fail "no trap 6039"
carries 6039 "trap 6039" "$H.2.6.7.1.1.1.1 = INTEGER: 1" "$H.2.6.7.1.2.1.1 = INTEGER: 1"
expect_eq "fan 1 absent: not redundant, no condition" "1 1 4 2 3 2 2 2 1 3" "$(fan_rows | head -1)"
"$SIM" ctl --root "$WORK" health gpi 2 1 >>"$WORK/sim.log" 2>&1
wait_for 30 have_traps 6038 1 || fail "no trap 6038"
carries 6038 "trap 6038" "$H.2.6.7.1.1.1.1 = INTEGER: 1" "$H.2.6.7.1.2.1.1 = INTEGER: 1"
wait_for 30 eval '[ "$(fan_rows | head -1)" = "1 1 4 3 3 2 3 2 2 3" ]' && pass "fan 1 back, its group redundant" ||
  fail "fan 1 back: $(fan_rows | head -1)"
fi
# --- the power supplies ------------------------------------------------------------
# Two supplies in one group (redundant while two work) and an empty third
# bay, all hot-pluggable (GPI lines 12, 13 and 30 working, 14-16 present).
# The status traps end with the server system id of the standard-equipment
# agent's sinfo, so that agent runs here.
if in_scenario supplies; then
"$BIN/server/agents/zagstdeqd/zagstdeqd" -f -p 5 >>"$WORK/stdeq.log" 2>&1 &
PIDS[stdeq]=$!
wait_for 60 sysid_answers || fail "the standard-equipment agent's server system id"
sysid=".1.3.6.1.4.1.232.2.2.4.17 = $(get .1.3.6.1.4.1.232.2.2.4.17.0)"
walk $H.2.9 > "$WORK/ps.txt"
expect_eq "the supplies' summary: condition ok, status ok" "INTEGER: 2 INTEGER: 1" \
  "$(get $H.2.9.1.0) $(get $H.2.9.2.0)"
expect_eq "three bays of chassis 0" "3" "$(grep -c "^$P\.1\.0\.[0-9]* = INTEGER: 0$" "$WORK/ps.txt")"
expect_eq "bay 1: present, ok, redundant, hot-pluggable" "3 2 3 3" "$(pbay 1)"
expect_eq "bay 2 the same" "3 2 3 3" "$(pbay 2)"
expect_eq "bay 3: empty" "2 1 1 1" "$(pbay 3)"
same_walk "the supplies" 2.9
supplies_as_profile "the supplies" "$WORK/shipped.profile"
# A supply put into the empty bay: inserted (6033), then ok (6048).
gpi 30 1; gpi 16 1
wait_bay 3 "3 2 3 3" && pass "bay 3 filled" || fail "bay 3 filled: $(pbay 3)"
same_walk "three supplies" 2.9
wait_for 20 have_traps 6033 1 && pass "trap 6033" || fail "no trap 6033"
carries 6033 "trap 6033" "$P.2.0.3 = INTEGER: 3"
wait_for 20 have_traps 6048 1 && pass "then 6048" || fail "no trap 6048"
carries 6048 "trap 6048" "$P.2.6048.0.3 = INTEGER: 3" "$sysid"
# Supply 1 fails while two others keep the group redundant: degraded (6049,
# the summary's 6028).
gpi 12 0
wait_bay 1 "3 3 3 3" && pass "supply 1 degraded" || fail "supply 1 degraded: $(pbay 1)"
same_walk "supply 1 degraded" 2.9
wait_for 20 have_traps 6049 1 && pass "trap 6049" || fail "no trap 6049"
carries 6049 "trap 6049" "$P.2.6049.0.1 = INTEGER: 1" "$sysid"
wait_for 20 have_traps 6028 1 && pass "trap 6028" || fail "no trap 6028"
gpi 12 1
wait_for 40 have_traps 6048 2 && pass "supply 1 back: 6048" || fail "supply 1 back: $(pbay 1)"
# The third supply pulled (6034); then supply 1 fails with no spare left:
# failed (6050) and the redundancy ends (6032, once).
gpi 16 0
wait_bay 3 "2 1 1 1" && pass "bay 3 empty again" || fail "bay 3 empty again: $(pbay 3)"
wait_for 20 have_traps 6034 1 && pass "trap 6034" || fail "no trap 6034"
carries 6034 "trap 6034" "$P.2.0.3 = INTEGER: 3"
gpi 12 0
wait_bay 1 "3 4 2 3" && pass "supply 1 failed" || fail "supply 1 failed: $(pbay 1)"
same_walk "supply 1 failed" 2.9
wait_for 20 have_traps 6050 1 && pass "trap 6050" || fail "no trap 6050"
carries 6050 "trap 6050" "$P.2.6050.0.1 = INTEGER: 1" "$sysid"
wait_for 20 have_traps 6032 1 && pass "trap 6032" || fail "no trap 6032"
expect_eq "bay 2 no longer redundant" "3 2 2 3" "$(pbay 2)"
gpi 12 1
wait_bay 1 "3 2 3 3" && pass "supply 1 back, the group redundant" || fail "supply 1 back: $(pbay 1)"
wait_for 40 have_traps 6048 3 || fail "the third 6048"
expect_eq "6033, 6034, 6049, 6050, 6032 once each, 6048 three times" "1 1 1 1 1 3" \
  "$(ntraps 6033) $(ntraps 6034) $(ntraps 6049) $(ntraps 6050) $(ntraps 6032) $(ntraps 6048)"
stop_proc stdeq
fi

# --- the integrated management log ------------------------------------------------
if in_scenario iml; then
walk $H.2.11 > "$WORK/iml.txt"
expect_match "the shipped log's overheating entry" \
  'STRING: "System Overheating \(Zone 2, Location Ambient, Temperature 40C\)"' "$(cat "$WORK/iml.txt")"
expect_match "its time as year, month, day, hour, minute" \
  "Hex-STRING: $(printf '%02X %02X' $(($(date -u +%Y) / 256)) $(($(date -u +%Y) % 256)))" "$(cat "$WORK/iml.txt")"
expect_match "the POST error's text" 'STRING: "POST Error: 1785-Drive Array"' "$(cat "$WORK/iml.txt")"
expect_eq "event log supported" "INTEGER: 3" "$(get $H.2.11.1.0)"
expect_eq "critical log: condition unknown with the event log" "INTEGER: 1" "$(get $H.2.2.2.0)"
expect_eq "correctable log: condition unknown with the event log" "INTEGER: 1" "$(get $H.2.3.2.0)"
# The critical log's walk must answer before its missing rows count: an empty
# or broken walk shows no rows either.
walk $H.2.2 > "$WORK/crit.txt"
expect_match "the critical log's walk answers its condition" "^$H.2.2.2.0 = INTEGER: 1$" "$(cat "$WORK/crit.txt")"
expect_eq "the critical log's walk holds only its rows" "" "$(grep -vF "$H.2.2." "$WORK/crit.txt")"
grep -qF "$H.2.2.4.1." "$WORK/crit.txt" && fail "critical rows with the event log" || pass "no critical rows"
first=$(ls "$REG" | grep '^event_log\.' | head -1)
before=$(inode "$first")
n=$(hctl evt add 13 3 2 | awk '/^entry/{print $2}')
wait_for 30 test -e "$REG/event_log.$n" || fail "the added entry's row"
expect_eq "one entry added: the others' files stay" "$before" "$(inode "$first")"
# Two entries between two polls: the agent is held while they are added.
kill -STOP "${PIDS[agent]}"
a=$(hctl evt add 3 1 9 02 01 00 | awk '/^entry/{print $2}')
b=$(hctl evt add 3 1 9 02 02 00 | awk '/^entry/{print $2}')
kill -CONT "${PIDS[agent]}"
wait_for 30 test -e "$REG/event_log.$b" || fail "two added: their rows"
test "$before" != "$(inode "$first")" && pass "two added: every file rewritten" || fail "two added: $first kept"
wait_value $H.2.11.2.0 "INTEGER: 3" && pass "corrected memory entries: log degraded" || fail "log condition: $(get $H.2.11.2.0)"
wait_for 20 have_traps 6029 1 || fail "no trap 6029"
expect_eq "trap 6029 once for both" 1 "$(ntraps 6029)"
out=$(set_ $H.2.11.3.1.2.$a i 5)
echo "$out" | grep -Eq "Error|failed|Reason|wrong" && pass "severity 5 refused" || fail "severity 5: $out"
expect_eq "entry $a repaired" "INTEGER: 6" "$(set_ $H.2.11.3.1.2.$a i 6)"
expect_eq "entry $b repaired" "INTEGER: 6" "$(set_ $H.2.11.3.1.2.$b i 6)"
expect_match "the log reads severity 6" "severity 6 class 3" "$(hctl evt read $a)"
wait_value $H.2.11.2.0 "INTEGER: 2" && pass "log ok again" || fail "log condition: $(get $H.2.11.2.0)"
hctl evt add 3 1 9 02 03 00 >/dev/null
wait_for 30 have_traps 6029 2 && pass "a new one sends 6029 again" || fail "6029 count $(ntraps 6029)"
hctl evt add 4 1 9 01 >/dev/null
wait_for 30 have_traps 6046 1 && pass "cache accelerator: 6046" || fail "no trap 6046"
hctl evt clear >/dev/null
wait_for 30 bash -c "! ls '$REG' | grep -q '^event_log\.$b\$'" && pass "a cleared log: rows deleted" || fail "rows left"

# --- DC-DC converters -------------------------------------------------------------
# One row per processor power module of the table, as the driver's kdt rows
# give them: present, the slot and socket it feeds, redundant in group 1, ok.
walk $H.2.13 > "$WORK/conv.txt"
ccols() {  # ccols <converter>: its eight columns
  local c
  for c in 1 2 3 4 5 6 7 8; do grep -F "$H.2.13.3.1.$c.0.$1 = " "$WORK/conv.txt" | sed 's/^[^=]*= INTEGER: //'; done |
    tr '\n' ' '
}
expect_eq "converter rows" 2 "$(grep -c "^$H.2.13.3.1.2\.[0-9.]* = " "$WORK/conv.txt")"
#   chassis index present slot socket redundant group condition
expect_eq "converter 1" "0 1 3 1 0 3 1 2 " "$(ccols 1)"
expect_eq "converter 2" "0 2 3 2 0 3 1 2 " "$(ccols 2)"
expect_eq "converters supported, their condition ok" "INTEGER: 3 INTEGER: 2" \
  "$(grep -F "$H.2.13.1.0 = " "$WORK/conv.txt" | sed 's/^[^=]*= //') $(grep -F "$H.2.13.2.0 = " "$WORK/conv.txt" | sed 's/^[^=]*= //')"
# Module 2 fails: the group still has its one working member, the converter
# is degraded (6043 with its chassis, slot and socket); the summary follows a
# poll later.
"$SIM" ctl --root "$WORK" health gpi 18 1 >>"$WORK/sim.log" 2>&1
wait_for 30 have_traps 6043 1 && pass "a converter degraded: 6043" || fail "no trap 6043 ($(ccols 2))"
carries 6043 "trap 6043" "$H.2.13.3.1.1.0.2 = INTEGER: 0" "$H.2.13.3.1.4.0.2 = INTEGER: 2" \
  "$H.2.13.3.1.5.0.2 = INTEGER: 0"
# (a trap goes before its object is rewritten)
wait_value $H.2.13.3.1.8.0.2 "INTEGER: 3" && pass "converter 2 reads degraded" || fail "$(get $H.2.13.3.1.8.0.2)"
expect_eq "and still redundant" "INTEGER: 3" "$(get $H.2.13.3.1.6.0.2)"
wait_value $H.2.13.2.0 "INTEGER: 3" && pass "the converters' condition degraded a poll later" ||
  fail "converter condition: $(get $H.2.13.2.0)"
# Module 1 fails too: its converter failed (6044), the group's redundancy
# ended (6045 for each converter).
"$SIM" ctl --root "$WORK" health gpi 17 1 >>"$WORK/sim.log" 2>&1
wait_for 30 have_traps 6044 1 && pass "a converter failed: 6044" || fail "no trap 6044 ($(get $H.2.13.3.1.8.0.1))"
carries 6044 "trap 6044" "$H.2.13.3.1.1.0.1 = INTEGER: 0" "$H.2.13.3.1.4.0.1 = INTEGER: 1" \
  "$H.2.13.3.1.5.0.1 = INTEGER: 0"
wait_for 30 have_traps 6045 2 && pass "redundancy ended: 6045 for each converter" || fail "6045 count $(ntraps 6045)"
carries 6045 "trap 6045" "$H.2.13.3.1.1.0."
wait_value $H.2.13.2.0 "INTEGER: 4" && pass "the converters' condition failed" || fail "converter condition: $(get $H.2.13.2.0)"
expect_eq "neither converter redundant" "INTEGER: 2 INTEGER: 2" "$(get $H.2.13.3.1.6.0.1) $(get $H.2.13.3.1.6.0.2)"
# Both heal: ok and redundant again, without a trap for the way back.
"$SIM" ctl --root "$WORK" health gpi 17 0 >>"$WORK/sim.log" 2>&1
"$SIM" ctl --root "$WORK" health gpi 18 0 >>"$WORK/sim.log" 2>&1
wait_value $H.2.13.2.0 "INTEGER: 2" && pass "the converters ok again" || fail "converter condition: $(get $H.2.13.2.0)"
walk $H.2.13 > "$WORK/conv.txt"
expect_eq "converter 1 as at start" "0 1 3 1 0 3 1 2 " "$(ccols 1)"
expect_eq "converter 2 as at start" "0 2 3 2 0 3 1 2 " "$(ccols 2)"
same_walk "the converters healed" 2.13
expect_eq "6043, 6044 once, 6045 twice" "1 1 2" "$(ntraps 6043) $(ntraps 6044) $(ntraps 6045)"

# --- restarts: the log and its condition tell what is ---------------------------------
iml_show() { "$SIM" ctl --root "$WORK" health iml show; }
# number PATTERN: the number of the entry the simulator's log shows for it.
number() { iml_show | grep -- "$1" | head -1 | awk '{print $2}'; }
hctl evt clear >/dev/null
wait_value $H.2.11.2.0 "INTEGER: 2" || fail "a cleared log is ok: $(get $H.2.11.2.0)"
# The agent stopped while module 2 fails and heals: started again it reads
# the failure's entry repaired, the log ok.
"$SIM" ctl --root "$WORK" health gpi 18 1 >>"$WORK/sim.log" 2>&1
wait_value $H.2.11.2.0 "INTEGER: 3" || fail "module 2's failure degrades the log: $(get $H.2.11.2.0)"
stop_proc agent
"$SIM" ctl --root "$WORK" health gpi 18 0 >>"$WORK/sim.log" 2>&1
wait_for 30 eval 'iml_show | grep -q "class 11 code 3 severity 6 "' || fail "its repair marks the entry ($(iml_show))"
start_health
n=$(number "class 11 code 3 ")
wait_value $H.2.11.2.0 "INTEGER: 2" && pass "the agent started again: the log ok" ||
  fail "the agent started again: the log ok: $(get $H.2.11.2.0)"
expect_eq "and the entry repaired" "INTEGER: 6" "$(get $H.2.11.3.1.2.$n)"
# The driver killed while module 1 is failed (its failure and the group's
# loss degrade the log); the module heals before the driver starts again.
# At its start the driver marks both entries: the agent (stopped meanwhile)
# reads them repaired, the log ok.
"$SIM" ctl --root "$WORK" health gpi 17 1 >>"$WORK/sim.log" 2>&1
wait_for 30 eval 'iml_show | grep -q "class 11 code 7 severity 9 "' || fail "module 1's loss ($(iml_show))"
wait_value $H.2.11.2.0 "INTEGER: 3" || fail "module 1's failure degrades the log: $(get $H.2.11.2.0)"
stop_proc agent
kill -9 "${PIDS[driver]}" "${PIDS[lender]}"
wait "${PIDS[driver]}" "${PIDS[lender]}" 2>/dev/null
unset "PIDS[driver]" "PIDS[lender]"
"$SIM" ctl --root "$WORK" health gpi 17 0 >>"$WORK/sim.log" 2>&1
driver restarted
wait_for 30 eval '[ "$(iml_show | grep -c "class 11 code [37] severity 6 ")" = 3 ]' &&
  pass "restarted: the failure and the loss repaired meanwhile are marked" ||
  fail "restarted: the failure and the loss repaired meanwhile are marked ($(iml_show))"
start_health
wait_value $H.2.11.2.0 "INTEGER: 2" && pass "the driver restarted: the log ok" ||
  fail "the driver restarted: the log ok: $(get $H.2.11.2.0)"
n=$(number "class 11 code 7 ")
expect_eq "the loss entry repaired" "INTEGER: 6" "$(get $H.2.11.3.1.2.$n)"
# kill_driver: the driver and its lender killed (-9).
kill_driver() {
  kill -9 "${PIDS[driver]}" "${PIDS[lender]}"
  wait "${PIDS[driver]}" "${PIDS[lender]}" 2>/dev/null
  unset "PIDS[driver]" "PIDS[lender]"
}
# The driver killed and started again while the agent runs (held still
# meanwhile, so that its next poll comes once the new driver is up: a poll
# while no driver runs ends it, below). Module 1 fails while the driver is
# away: the new driver logs the failure. The agent's next request finds its
# nodes gone, it opens the new driver's and goes on: the log degraded with
# the new entry and converter 1 failed, then the module's repair, the log ok
# and converter 1 ok again, all from the same process.
agent_pid=${PIDS[agent]}
kill -STOP "$agent_pid"
kill_driver
"$SIM" ctl --root "$WORK" health gpi 17 1 >>"$WORK/sim.log" 2>&1
driver "restarted under the agent"
wait_for 30 eval 'iml_show | grep -q "class 11 code 3 severity 9 "' || fail "the new driver logs module 1's failure ($(iml_show))"
kill -CONT "$agent_pid"
wait_value $H.2.11.2.0 "INTEGER: 3" && pass "the driver restarted under the agent: the log degraded" ||
  fail "the driver restarted under the agent: the log degraded: $(get $H.2.11.2.0)"
n=$(number "class 11 code 3 severity 9 ")
expect_eq "the new driver's entry listed" "INTEGER: 9" "$(get $H.2.11.3.1.2.$n)"
wait_value $H.2.13.3.1.8.0.1 "INTEGER: 4" && pass "converter 1 failed, from the new driver's kdt" ||
  fail "converter 1 failed: $(get $H.2.13.3.1.8.0.1)"
"$SIM" ctl --root "$WORK" health gpi 17 0 >>"$WORK/sim.log" 2>&1
wait_value $H.2.11.2.0 "INTEGER: 2" && pass "module 1 repaired: the log ok" || fail "the log ok: $(get $H.2.11.2.0)"
wait_value $H.2.13.3.1.8.0.1 "INTEGER: 2" && pass "and converter 1 ok" || fail "converter 1 ok: $(get $H.2.13.3.1.8.0.1)"
kill -0 "$agent_pid" 2>/dev/null && pass "the same agent still runs" || fail "the agent ended ($(tail -3 "$WORK/agent.log"))"
# The driver killed and not started again: the agent's next poll finds no
# driver, says so and ends (status 1) with its objects; a station is told
# nothing stale.
kill_driver
wait_for 30 eval '! kill -0 "$agent_pid" 2>/dev/null' && pass "no driver at its poll: the agent ends" ||
  fail "no driver at its poll: the agent ends"
wait "$agent_pid"
expect_eq "with status 1" 1 "$?"
unset "PIDS[agent]"
expect_match "saying why" "ERROR: The health driver is not back \(/dev/vqxhealth/krom does not open\): the agent ends." \
  "$(cat "$WORK/agent.log")"
test -e "$REG" && fail "its objects are left" || pass "its objects removed: no stale row"
expect_eq "no event-log row served" "" "$(walk $H.2.11.3 | grep -F "$H.2.11.3.1.")"
driver "started again"
start_health
wait_value $H.2.11.2.0 "INTEGER: 2" || fail "started again, the log ok: $(get $H.2.11.2.0)"

# --- SIGTERM: a last poll, no directory left --------------------------------------
stop_proc agent
test -e "$REG" && fail "the health directory is left" || pass "no health directory after SIGTERM"

# --- nodes taken away -------------------------------------------------------------
mv "$WORK/dev/vqxhealth/kevt" "$WORK/kevt.away"
start_health
wait_for 60 test -e "$REG/asr" && pass "the agent runs without kevt" || fail "no objects without kevt"
expect_match "its warning" "WARNING: Cannot open /dev/vqxhealth/kevt." "$(cat "$WORK/agent.log")"
stop_proc agent
mv "$WORK/dev/vqxhealth/krom" "$WORK/krom.away"
: > "$WORK/agent.log"
# A failed start ends the process with status 1 (the skeleton exits after its
# clean-up).
timeout 60 "$AGENT" -f -p 5 >>"$WORK/agent.log" 2>&1
expect_eq "no start without krom: status 1" 1 "$?"
expect_eq "six attempts, one message" 1 "$(grep -c 'ERROR: Failed to open /dev/vqxhealth/krom.' "$WORK/agent.log")"
test -e "$REG" && fail "objects left without krom" || pass "no objects without krom"
mv "$WORK/krom.away" "$WORK/dev/vqxhealth/krom"
# Without kdt the display step fails the first poll: the agent does not start.
mv "$WORK/dev/vqxhealth/kdt" "$WORK/kdt.away"
: > "$WORK/agent.log"
timeout 60 "$AGENT" -f -p 5 >>"$WORK/agent.log" 2>&1
expect_eq "no start without kdt: status 1" 1 "$?"
expect_match "the kdt warning" "WARNING: Cannot open /dev/vqxhealth/kdt." "$(cat "$WORK/agent.log")"
mv "$WORK/kdt.away" "$WORK/dev/vqxhealth/kdt"
out=$(timeout 20 "$AGENT" -f 2>&1)
expect_eq "no start without arguments: status 1" 1 "$?"
# In the background the parent waits for the start's verdict: it fails too.
timeout 20 "$AGENT" >/dev/null 2>&1
expect_eq "a background start without arguments: the parent ends with status 1" 1 "$?"
expect_match "insufficient parameters" "Insufficient parameters  \(PEER3001\)" "$out"
expect_match "the usage" "USAGE " "$out"
expect_match "arguments are less" " Arguments are less " "$out"
fi

# --- the older machine without an event log: POST messages ----------------------
# As shipped: the driver loads with every node, its ROM keeps no event log, so
# EVT_PRESENT fails and the agent reads the POST messages and the ROM's
# memory logs.
if in_scenario legacy; then
wait_for 60 test -e "$REG/postmsg.4" || fail "no POST message rows"
for n in kcsm kecc kasr kevt kdt krom; do test -S "$WORK/dev/vqxhealth/$n" || fail "the driver's $n node"; done
expect_match "no event log: EVT_PRESENT fails" "ERROR: ioctl dev_kevt EVT_PRESENT failed!" "$(cat "$WORK/agent.log")"
test -e "$REG/event_log_status" && fail "an event log object without a log" || pass "no event log object"
wait_for 30 bash -c "snmpget -v2c -c public -t 3 -r 0 -Ov 127.0.0.1:$PORT $H.2.7.1.0 | grep -q 'INTEGER: 3'" ||
  fail "POST condition: $(get $H.2.7.1.0)"
expect_eq "row 2" 'STRING: "201-Memory Error"' "$(get $H.2.7.2.1.3.2)"
expect_eq "row 4" 'STRING: "A Correctable Memory Error occurred prior to this power-up"' "$(get $H.2.7.2.1.3.4)"
wait_for 20 have_traps 6027 1 || fail "no trap 6027"
expect_eq "one trap 6027" 1 "$(ntraps 6027)"
out=$(set_ $H.2.7.3.0 x 00)
echo "$out" | grep -Eq "Error|failed|Reason|wrong" && fail "clear refused: $out" || pass "POST messages cleared"
expect_eq "JXHPMS zeroed" "JXHPMS 00 00 00 00 00 00 00 00 00" "$(ev JXHPMS)"
expect_eq "POST condition 2" "INTEGER: 2" "$(get $H.2.7.1.0)"
test -e "$REG/postmsg.2" && fail "row 2 left" || pass "rows removed"

# --- the ROM's memory error logs (no event log for the agent) --------------------
wait_for 30 test -e "$REG/crit_log.3" || fail "no critical rows"
expect_eq "critical log supported" "INTEGER: 3" "$(get $H.2.2.1.0)"
expect_eq "critical log degraded" "INTEGER: 3" "$(get $H.2.2.2.0)"
expect_eq "the last abnormal end" 'STRING: "Fatal exception in an interrupt handler"' "$(get $H.2.2.3.0)"
expect_eq "row 1: the processor past its threshold" \
  'STRING: "!   03/02/2004  1am A CPU has passed an internal corrected error threshold (slot 2, cpu 1)."' \
  "$(get $H.2.2.4.1.6.1)"
expect_eq "row 2: the shutdown cause" 'STRING: "! * 05/04/2006  1pm Processor exception (CPU 2, Exception E)"' \
  "$(get $H.2.2.4.1.6.2)"
expect_eq "row 3: the memory error" \
  'STRING: "! 02/01/2003  9am   NMI - Uncorrectable memory error (Memory, Slot 3, Memory Module 2) "' \
  "$(get $H.2.2.4.1.6.3)"
out=$(set_ $H.2.2.4.1.2.2 i 1)
echo "$out" | grep -Eq "Error|failed|Reason|wrong" && pass "status 1 refused" || fail "status 1: $out"
expect_eq "entry repaired" "INTEGER: 2" "$(set_ $H.2.2.4.1.2.2 i 2)"
wait_for 10 grep -q "Unknown kasmc_ecc_ioctl Cmd: 0x25" "$WORK/var/log/kern.log" && pass "kecc 37 reached the driver" ||
  fail "kecc 37 not in the driver's log"
# The correctable log's rows need the driver's error-correction feature.
if [ "$(hctl kecc 20 u32 | awk '/^u32/{print $2}')" = 1 ]; then
  wait_for 30 test -e "$REG/corr_log.0" || fail "no correctable row"
  expect_match "the correctable row" 'Memory board slot 3, Replace Memory Module 2' "$(get $H.2.3.4.1.6.0)"
  wait_for 30 have_traps 6029 1 && pass "6029 for the correctable log" || fail "no 6029"
else
  expect_eq "no error-correction feature: the log's status" "INTEGER: 2" "$(get $H.2.3.1.0)"
fi
stop_proc agent
fi

# --- the second-generation machine: the online spare engaged ---------------------
# As shipped its CRU answers subsystem status 1 (kdt 1701 code 7: the spare
# ready, not in use), so the first poll sends nothing; then 3 (code 8:
# engaged): trap 6047 once, without object or items.
if in_scenario gen2; then
"$BIN/server/agents/zagstdeqd/zagstdeqd" -f -p 5 >>"$WORK/stdeq.log" 2>&1 &
PIDS[stdeq]=$!
wait_for 60 test -e "$REG/res_mem" || fail "no res_mem object"
wait_value $H.2.14.3.0 "INTEGER: 3" || fail "resilient memory status: $(get $H.2.14.3.0)"
expect_eq "online spare configured, the spare not in use: ok" "INTEGER: 3 INTEGER: 3 INTEGER: 2" \
  "$(get $H.2.14.1.0) $(get $H.2.14.3.0) $(get $H.2.14.4.0)"
# Its environment tables whole, as its data table gives them.
same_walk "gen2: resilient memory" 2.14
same_walk "gen2: the thermal group, its fans and sensors" 2.6
same_walk "gen2: the supplies" 2.9
supplies_as_profile "gen2: the supplies" "$GEN2"
same_walk "gen2: the display and the light" 2.12
same_walk "gen2: no converters" 2.13 none
same_sysutil "gen2: bus utilisation"

# --- the second-generation machine's sensors past their limits --------------------
# As shipped: the Pemu chip's local reading (sensor 2, limit 65) degraded
# (reaction bit 1) with trap 6041, the ADM1029's thermal channel (sensor 3,
# limit 70) failed (bit 5) with trap 6040; both back with 6042.
t41=$(ntraps 6041) t40=$(ntraps 6040) t42=$(ntraps 6042)
"$SIM" ctl --root "$WORK" health pemu 0x2e local 70 >>"$WORK/sim.log" 2>&1
"$SIM" ctl --root "$WORK" health adm1029 0x5e temp 0 75 >>"$WORK/sim.log" 2>&1
wait_value $H.2.6.8.1.6.1.2 "INTEGER: 3" && pass "gen2: the Pemu sensor past its limit reads degraded" ||
  fail "gen2: sensor 2 condition: $(get $H.2.6.8.1.6.1.2) ($(grep '^ *2 ' "$WORK/proc/vqxtemp"))"
wait_value $H.2.6.8.1.6.1.3 "INTEGER: 4" && pass "gen2: the thermal channel past its limit reads failed" ||
  fail "gen2: sensor 3 condition: $(get $H.2.6.8.1.6.1.3) ($(grep '^ *3 ' "$WORK/proc/vqxtemp"))"
wait_for 20 eval '[ "$(ntraps 6041)" -gt "$t41" ]' && pass "gen2: trap 6041" || fail "gen2: no trap 6041"
wait_for 20 eval '[ "$(ntraps 6040)" -gt "$t40" ]' && pass "gen2: trap 6040" || fail "gen2: no trap 6040"
carries 6040 "gen2: trap 6040" "$H.2.6.8.1.1.1.3 = INTEGER: 1" "$H.2.6.8.1.3.1.3 = $(get $H.2.6.8.1.3.1.3)"
"$SIM" ctl --root "$WORK" health pemu 0x2e local 28 >>"$WORK/sim.log" 2>&1
"$SIM" ctl --root "$WORK" health adm1029 0x5e temp 0 30 >>"$WORK/sim.log" 2>&1
wait_value $H.2.6.8.1.6.1.3 "INTEGER: 2" && pass "gen2: the thermal channel ok again" ||
  fail "gen2: sensor 3 condition: $(get $H.2.6.8.1.6.1.3)"
wait_value $H.2.6.8.1.6.1.2 "INTEGER: 2" && pass "gen2: the Pemu sensor ok again" ||
  fail "gen2: sensor 2 condition: $(get $H.2.6.8.1.6.1.2)"
wait_for 20 eval '[ "$(ntraps 6042)" -ge "$((t42 + 2))" ]' && pass "gen2: 6042 for each" || fail "gen2: 6042 count $(ntraps 6042)"
expect_eq "gen2: 6041 and 6040 once each" "1 1" "$(($(ntraps 6041) - t41)) $(($(ntraps 6040) - t40))"

# --- the second-generation machine's supplies -------------------------------------
# A Hollixe supply alone in its group (bay 1) and two intelligent supplies on
# the IIC bus in a group that needs both (bays 2 and 3): their line voltage,
# capacity, load, texts, revision bytes and firmware come from the supplies
# (the walk above follows kdt 156), the firmware as the profile gives it.
expect_eq "gen2: the supplies' firmware as the profile says" "$(profile_firmware "$GEN2")" \
  "$(for w in $(profile_firmware "$GEN2"); do
       printf '%s=%s\n' "${w%%=*}" "$(get "$P.14.0.${w%%=*}" | sed 's/^STRING: "\(.*\)"$/\1/')"
     done | tr '\n' ' ' | sed 's/ $//')"
wait_for 60 sysid_answers || fail "gen2: the standard-equipment agent's server system id"
sysid=".1.3.6.1.4.1.232.2.2.4.17 = $(get .1.3.6.1.4.1.232.2.2.4.17.0)"
supply() { "$SIM" ctl --root "$WORK" health supply "$@" >>"$WORK/sim.log" 2>&1; }
# bay_traps TRAP BAY: the status traps of that number for that bay.
bay_traps() { traps "$1" | grep -c "9\.3\.1\.2\.$1\.0\.$2 = INTEGER: $2"; }
had=$(ntraps 6028) lost=$(ntraps 6032) ok2=$(bay_traps 6048 2)
# Bay 2's supply loses its input power: degraded, its status the driver's
# status code + 2; trap 6049 with the supply's texts and the server system
# id, the summary's 6028, the group no longer redundant (6032 once).
supply 0xb0 ac lose
wait_for 40 eval '[ "$(pcol 4 2)" = 3 ]' && pass "gen2: bay 2 degraded" || fail "gen2: bay 2: $(pbay 2)"
read -ra psdata <<<"$(dtb 156 1 136)"
wait_for 20 eval '[ "$(bay_traps 6049 2)" -ge 1 ]' && pass "gen2: trap 6049 for bay 2" || fail "gen2: no trap 6049"
carries 6049 "gen2: trap 6049" "$P.2.6049.0.2 = INTEGER: 2" "$P.5.6049.0.2 = INTEGER: $(($(b8 psdata 22) + 2))" \
  "$P.10.6049.0.2 = $(get $P.10.0.2)" "$P.11.6049.0.2 = $(get $P.11.0.2)" "$P.14.6049.0.2 = $(get $P.14.0.2)" "$sysid"
wait_for 20 eval '[ "$(ntraps 6028)" -gt "$had" ]' && pass "gen2: the summary's 6028" || fail "gen2: no trap 6028"
expect_eq "gen2: the summary degraded" "INTEGER: 3" "$(get $H.2.9.1.0)"
wait_for 20 eval '[ "$(ntraps 6032)" -gt "$lost" ]' && pass "gen2: redundancy lost, 6032" || fail "gen2: no trap 6032"
carries 6032 "gen2: trap 6032" "$P.1.0.3 = INTEGER: 0"
same_walk "gen2: bay 2 without input power" 2.9
# Its power back: ok again, 6048 with the server system id; redundant again
# without a trap.
supply 0xb0 ac restore
wait_for 40 eval '[ "$(pcol 4 2)" = 2 ]' && pass "gen2: bay 2 ok again" || fail "gen2: bay 2: $(pbay 2)"
wait_for 20 eval '[ "$(bay_traps 6048 2)" -gt "$ok2" ]' && pass "gen2: trap 6048 for bay 2" || fail "gen2: no trap 6048"
carries 6048 "gen2: trap 6048" "$P.2.6048.0.2 = INTEGER: 2" "$sysid"
same_walk "gen2: bay 2 with its power back" 2.9
expect_eq "gen2: 6049 once for bay 2, 6028 and 6032 once each" "1 1 1" \
  "$(bay_traps 6049 2) $(($(ntraps 6028) - had)) $(($(ntraps 6032) - lost))"
stop_proc stdeq
expect_eq "no trap 6047 while the spare is only ready" 0 "$(ntraps 6047)"
"$SIM" ctl --root "$WORK" health resmem status 3 >>"$WORK/sim.log" 2>&1
wait_for 30 have_traps 6047 1 || fail "no trap 6047"
wait_value $H.2.14.4.0 "INTEGER: 3" && pass "the spare engaged: degraded" || fail "condition: $(get $H.2.14.4.0)"
same_walk "gen2: the spare engaged" 2.14
expect_match "trap 6047 has no items" "^TRAP 6 \.?6047 [^|]*\| [^|]*11\.2\.11\.1 = INTEGER: 0$" "$(traps 6047 | tail -1)"
# Two more polls (each rewrites the object's file) while it stays engaged.
for i in 1 2; do
  m=$(stat -c %y "$REG/res_mem")
  wait_for 30 eval '[ "$(stat -c %y "$REG/res_mem")" != "$m" ]' || fail "no further poll"
done
expect_eq "trap 6047 once" 1 "$(ntraps 6047)"
stop_proc agent
fi

e2e_finish
