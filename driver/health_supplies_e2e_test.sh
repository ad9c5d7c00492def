#!/bin/bash
# The health driver's power supplies end to end: torvexsim with the shipped
# profile (two standard supplies in one group, redundant while two work, and
# an empty third bay, all hot-pluggable: GPI lines 12-13 working, 14-16
# present), vqxasm and its thread lender in private namespaces. /proc/vqxpwr,
# the kernel log, the event log and the data-table rows the health agent
# reads (kdt 151, 158, 159, 162) after each step: start, a supply pulled and
# put back, a supply failing and healing, both failing (a shutdown countdown,
# cancelled when one heals), a supply failing while the driver runs and
# healing while it is killed (its entries marked at the restart), both
# failing again until the countdown runs out.
# On the second-generation machine: its Hollixe supply with the Hollixe fan
# beside it, the supply's own fan and temperature sensor reporting for it,
# each with entries of its own (the sensor's trip logged and marked while
# the fan is stopped, the fan's entry marked when it turns again); across
# restarts, the fan's and the supply's failure entries each decided by its
# own part; on a copy whose Pemu sensor names the supply, the supply's
# sensor still tripped at a start.
# The machine clock runs only 4 times faster, so that the 60-second
# countdown (15 s) leaves time to cancel it on a loaded machine, even in the
# sanitizer build.
#   health_supplies_e2e_test.sh <build dir>
set -u
BIN=$1
. "$(dirname "$0")/health_e2e_lib.sh"
health_e2e_setup health-supplies-e2e
export TORVEX_TIME_SCALE=4
# The supplies' kdt rows: the section header, then for each bay 162, 159, 158.
rows() {
  echo "151 $(dt 151 0 5)"
  for bay in 0 1 2; do
    echo "162.$bay $(dt 162 "$bay" 13)"
    echo "159.$bay $(dt 159 "$bay" 3)"
    echo "158.$bay $(dt 158 "$bay" 5)"
  done
}
# expect_rows NAME ALIVE REDUNDANT REACTION STATUS0 STATUS1 STATUS2: the rows
# of the three standard supplies of the shipped machine. 151: count 3, data
# present, ALIVE, REDUNDANT, highest number 3. Per bay: 162 in use, its STATUS
# (bit 0 present, 1 failed, 2 redundant), handling 07 (configured,
# initialised, enabled), number, type 1, location, redundancy descriptor 0045h
# (group 1, two needed), the current reaction word REACTION (0008h while
# redundant, else 0001h: a shutdown); 159 listed and hot-pluggable; 158
# present as bit 0 of STATUS says.
expect_rows() {
  local name=$1 alive=$2 redundant=$3 reaction=$4 bay=0 status
  shift 4
  {
    echo "151 03 01 $alive $redundant 03"
    for status in "$@"; do
      echo "162.$bay 01 $status 00 07 00 0$((bay + 1)) 01 $(printf %02x $((bay * 32 + 33))) 00 45 00 $reaction 00"
      echo "159.$bay 01 01 00"
      echo "158.$bay 0$((0x$status & 1)) 00 00 00 00"
      bay=$((bay + 1))
    done
  } > "$WORK/rows.expected"
  rows > "$WORK/rows.actual"
  expect_file_eq "$name: kdt rows" "$WORK/rows.expected" "$WORK/rows.actual"
}
pwr_is() { cmp -s "$WORK/pwr.expected" "$WORK/proc/vqxpwr"; }
# expect_pwr NAME: waits for /proc/vqxpwr to show the here-document.
expect_pwr() {
  cat > "$WORK/pwr.expected"
  if wait_for 120 pwr_is; then pass "$1: /proc/vqxpwr"; else
    fail "$1: /proc/vqxpwr"
    diff "$WORK/pwr.expected" "$WORK/proc/vqxpwr"
  fi
}
# wait_log TEXT NAME: waits for a kernel-log line.
wait_log() { wait_for 120 in_log "$1" && pass "$2" || fail "$2 (no \"$1\")"; }
entries() { iml | grep -c "class 11 code $1 "; }


start_sim default
start_driver_and_lender
ctl health iml clear >/dev/null

# --- start: both supplies working and redundant, the third bay empty ---------------
cat > "$WORK/pwr.nominal" <<'EOF'
ID     TYPE        LOCATION      STATUS  REDUNDANT 
 1  Standard     System Board    Nominal    Yes     
 2  Standard     System Board    Nominal    Yes     
 3  Standard     System Board    Absent     Yes     
EOF
expect_pwr "start" < "$WORK/pwr.nominal"
expect_rows "start" 02 01 08 05 05 04

# --- supply 2 pulled while working, then put back ------------------------------------
ctl health gpi 15 0 >/dev/null
expect_pwr "supply 2 pulled" <<'EOF'
ID     TYPE        LOCATION      STATUS  REDUNDANT 
 1  Standard     System Board    Caution    No      
 2  Standard     System Board    Absent     No      
 3  Standard     System Board    Absent     No      
EOF
wait_log "is no longer redundant" "the supply system is no longer redundant"
expect_match "the removal's text" "Power Supply 2 located on the Host System Board.*has been removed" "$(klog | tr '\n' ' ')"
expect_eq "entries: removed, redundancy lost, no failure" "1 1 0" "$(entries 4) $(entries 6) $(entries 1)"
expect_rows "supply 2 pulled" 01 00 01 01 00 00
ctl health gpi 15 1 >/dev/null
expect_pwr "supply 2 put back" < "$WORK/pwr.nominal"
wait_log "is now redundant" "the supply system is redundant again"
expect_match "the insertion's text" "Power Supply 2 located .*on the Host System Board has been inserted" "$(klog | tr '\n' ' ')"
expect_eq "entries: inserted" "1" "$(entries 5)"
expect_match "the redundancy's loss entry is marked repaired" "class 11 code 6 severity 6 " "$(iml)"
expect_rows "supply 2 put back" 02 01 08 05 05 04
regain_after_log_clear "class 11 code 6" 15
expect_pwr "supply 2 put back again" < "$WORK/pwr.nominal"
ctl health iml clear >/dev/null

# --- supply 1 fails while the group is redundant, then heals -------------------------
ctl health gpi 12 0 >/dev/null
expect_pwr "supply 1 failed" <<'EOF'
ID     TYPE        LOCATION      STATUS  REDUNDANT 
 1  Standard     System Board    Failed     No      
 2  Standard     System Board    Caution    No      
 3  Standard     System Board    Absent     No      
EOF
wait_log "A Power Supply (Power Supply #1)" "the failure's text"
expect_eq "one failure entry (class 11 code 1, severity 9)" "1" "$(iml | grep -c 'class 11 code 1 severity 9 ')"
expect_rows "supply 1 failed" 01 00 01 03 01 00
expect_eq "under the redundant reaction word: no countdown" "" "$(klog | grep 'Shutdown to take place')"
ctl health gpi 12 1 >/dev/null
expect_pwr "supply 1 healed" < "$WORK/pwr.nominal"
wait_log "has returned normal" "the repair's text"
expect_eq "the failure's entry is marked repaired (severity 6)" "1" "$(iml | grep -c 'class 11 code 1 severity 6 ')"
expect_rows "supply 1 healed" 02 01 08 05 05 04

# --- both fail: the base reaction word asks for a shutdown; a repair cancels it ------
ctl health gpi 12 0 >/dev/null
wait_for 120 eval '[ "$(entries 1)" -ge 2 ]' || fail "supply 1's second failure is logged"
ctl health gpi 13 0 >/dev/null
wait_log "Shutdown to take place in 60 seconds" "the second failure starts the shutdown countdown"
ctl health gpi 13 1 >/dev/null
wait_log "The Automatic Operating System Shutdown has been cancelled." "supply 2's repair cancels it"
ctl health gpi 12 1 >/dev/null
expect_pwr "both back" < "$WORK/pwr.nominal"
expect_rows "both back" 02 01 08 05 05 04
expect_eq "no orderly shutdown" "" "$(ctl health reports | grep shutdown)"

# --- supply 1 fails, the driver is killed, the supply heals before it starts again ------
# Its first reading finds the supply working and the group redundant: the
# failure and the loss entries are marked repaired, nothing is added.
ctl health iml clear >/dev/null
ctl health gpi 12 0 >/dev/null
wait_for 120 eval 'iml | grep -q "class 11 code 1 severity 9 .*data 01 00 00 01 01 "' || fail "supply 1's failure ($(iml))"
wait_for 120 eval 'iml | grep -q "class 11 code 6 severity 9 "' || fail "the group's loss ($(iml))"
kill_driver
ctl health gpi 12 1 >/dev/null
start_driver_and_lender
expect_pwr "restarted, supply 1 healed meanwhile" < "$WORK/pwr.nominal"
wait_for 120 eval '[ "$(iml | grep -c "severity 6 ")" = 2 ]' &&
  pass "restarted: the failure and the loss repaired meanwhile are marked" ||
  fail "restarted: the failure and the loss repaired meanwhile are marked ($(iml))"
expect_eq "nothing added" "1 1 2" "$(entries 1) $(entries 6) $(iml | grep -c '^entry ')"

# --- both fail again: the countdown runs out ------------------------------------------
ctl health gpi 12 0 >/dev/null
ctl health gpi 13 0 >/dev/null
expect_pwr "both failed" <<'EOF'
ID     TYPE        LOCATION      STATUS  REDUNDANT 
 1  Standard     System Board    Failed     No      
 2  Standard     System Board    Failed     No      
 3  Standard     System Board    Absent     No      
EOF
expect_rows "both failed" 00 00 01 03 03 00
wait_log "Automatic Operating System Shutdown Initiated" "the countdown runs out"
wait_for 120 eval 'ctl health reports | grep -q "shutdown cpu"' && pass "the orderly shutdown is reported" ||
  fail "the orderly shutdown is reported ($(ctl health reports))"

# --- the second-generation machine ----------------------------------------------------
stop_all
use_root "$TOPWORK/gen2"
start_sim "$TOP/sim/profiles/health-gen2.profile"
start_driver_and_lender
ctl health iml clear >/dev/null
# The Hollixe supply (type 3) works alone in its group: not redundant. The
# two intelligent supplies (their own family, health_lunv_e2e) carry the
# light load together: redundant.
expect_pwr "gen2 start" <<'EOF'
ID     TYPE        LOCATION      STATUS  REDUNDANT 
 1  Standard     System Board    Caution    No      
 2  Intelligent  System Board    Nominal    Yes     
 3  Intelligent  System Board    Nominal    Yes     
EOF
expect_eq "gen2: the Hollixe supply's row" "01 01 00 07 00 01 03 21 00 45 00 01 00" "$(dt 162 0 13)"
fans() { grep -E '^ [12] ' "$WORK/proc/vqxfan"; }
expect_eq "the Hollixe fan stays beside its supply, the supply's fan too" \
  "$(printf ' 1  Pwr. Supply  System Board    Nominal    N/A     Normal \n 2  Pwr. Supply  System Board    Nominal    N/A     Normal ')" \
  "$(fans)"
# The supply's own fan stops: reported as the supply's event, its entry
# carrying the fan's reason (2).
ctl health gpi 7 0 >/dev/null
wait_log "Fan in Power Supply (Power Supply #1)" "the supply fan's failure is the supply's"
expect_match "as a power-supply entry" "class 11 code 1 severity 9 .* data 01 00 00 01 01 02" "$(iml)"
wait_for 120 eval 'fans | grep -q "^ 2  Pwr. Supply  System Board    Failed"' && pass "the fan fails" ||
  fail "the fan fails ($(fans))"
# The supply's own sensor trips (its threshold goes to the supply's record)
# and asks for a shutdown; back below it cancels the request. The fan still
# stopped, the trip is logged all the same (the supply's, class 2 code 1),
# and its end marks that entry, not the fan's.
trip_entry() { iml | grep "class 2 code 1 "; }
failure_entry() { iml | grep "class 11 code 1 "; }
ctl health gpi 8 1 >/dev/null
wait_log "Shutdown to take place in 60 seconds" "the supply's sensor asks for a shutdown"
wait_for 120 grep -q "^ 1  .* Pwr. Supply Bay Critical" "$WORK/proc/vqxtemp" && pass "the sensor is critical" ||
  fail "the sensor is critical ($(cat "$WORK/proc/vqxtemp"))"
expect_eq "its threshold in the supply's first temperature entry" "00 46 00" "$(dt 154 0 3 0)"
wait_for 120 eval 'trip_entry | grep -q "^entry 1 class 2 code 1 severity 9 .* data 01 00 00 01 01 ff"' &&
  pass "the trip is logged while the fan is stopped" || fail "the trip is logged while the fan is stopped ($(iml))"
wait_log "A dangerous temperature condition" "the sensor's trip text"
ctl health gpi 8 0 >/dev/null
wait_log "The Automatic Operating System Shutdown has been cancelled." "back below its threshold it cancels it"
wait_for 120 eval 'trip_entry | grep -q "^entry 1 class 2 code 1 severity 6 "' &&
  pass "the trip's end marks its entry" || fail "the trip's end marks its entry ($(iml))"
expect_match "the fan's entry still open" "^entry 0 class 11 code 1 severity 9 " "$(failure_entry)"
# The fan turning again marks its own entry while the driver runs.
ctl health gpi 7 1 >/dev/null
wait_for 120 eval 'failure_entry | grep -q "^entry 0 class 11 code 1 severity 6 "' &&
  pass "the fan back marks its entry" || fail "the fan back marks its entry ($(iml))"
wait_log "has returned to normal." "the fan's repair text"
expect_eq "two entries: the fan's and the sensor's" 2 "$(iml | grep -c '^entry ')"
ctl health iml clear >/dev/null
ctl health gpi 7 0 >/dev/null
wait_for 120 eval 'failure_entry | grep -q "^entry 0 class 11 code 1 severity 9 "' ||
  fail "the fan stops again ($(iml))"
# Across restarts: the fan's failure entry (class 11 code 1, the supply's
# number and place, the fan's reason) is decided by the fan's reading alone.
# Killed with the fan stopped and started again: the failure still there is
# not counted again, and the fan's repair marks it.
kill_driver
start_driver_and_lender
wait_for 120 eval 'fans | grep -q "^ 2  Pwr. Supply  System Board    Failed"' || fail "restarted: the fan still stopped ($(fans))"
expect_match "restarted: the fan's failure not counted again" "^entry 0 class 11 code 1 severity 9 count 1 " "$(failure_entry)"
ctl health gpi 7 1 >/dev/null
wait_for 120 eval 'failure_entry | grep -q "severity 6 "' && pass "the fan's repair marks the entry" ||
  fail "the fan's repair marks the entry ($(iml))"
# The supply failing, killed, repaired before the start: marked at its start.
ctl health gpi 5 0 >/dev/null
wait_for 120 eval 'failure_entry | grep -q "severity 9 "' || fail "the Hollixe supply's failure ($(iml))"
kill_driver
ctl health gpi 5 1 >/dev/null
start_driver_and_lender
wait_for 120 eval '! failure_entry | grep -q "severity 9 "' &&
  pass "a failure repaired while the driver was away: marked at its start" ||
  fail "a failure repaired while the driver was away: marked at its start ($(iml))"
expect_eq "two failure entries, nothing added" 2 "$(failure_entry | wc -l)"
wait_for 120 grep -q '^ 3  Intelligent  System Board    Nominal    Yes' "$WORK/proc/vqxpwr" ||
  fail "restarted: the intelligent supplies' first passes ($(cat "$WORK/proc/vqxpwr"))"
# The Hollixe supply fails.
ctl health gpi 5 0 >/dev/null
wait_for 120 grep -q '^ 1  Standard     System Board    Failed' "$WORK/proc/vqxpwr" && pass "the Hollixe supply fails" ||
  fail "the Hollixe supply fails ($(cat "$WORK/proc/vqxpwr"))"
expect_eq "gen2: its row" "01 03 00 07 00 01 03 21 00 45 00 01 00" "$(dt 162 0 13)"
# The section's alive count and redundancy are the intelligent supplies'.
expect_eq "gen2: the section" "03 01 02 01 03" "$(dt 151 0 5)"

# --- a sensor naming the supply whose own sensor trips -----------------------------------
# A copy of the second-generation machine whose Pemu sensor carries the
# Hollixe supply's number and place (the supply's own sensor numbered 4
# instead, asking for no shutdown): the trips of both are entries of the same
# data. The supply's sensor tripped when the driver is killed and still
# tripped at its start: its trip is not counted again, and the entry stays
# open while it reads critical, though the Pemu sensor reads nominal; back
# below its threshold it marks it.
stop_all
use_root "$TOPWORK/gen2-shared"
awk '/^\[/ { sensor = ($0 ~ /^\[shaft sensor\]/); id = "" }
     sensor && /^id = / { id = $3; if (id == 1) $3 = 4; if (id == 2) $3 = 1 }
     sensor && id == 1 && /^reaction = / { $0 = "reaction = 0x0008 0x0008" }
     sensor && id == 2 && /^location = / { $0 = "location = 0x0021" }
     { print }' "$TOP/sim/profiles/health-gen2.profile" >"$WORK/gen2-shared.profile"
start_sim "$WORK/gen2-shared.profile"
start_driver_and_lender
ctl health iml clear >/dev/null
trips() { iml | grep "class 2 code 1 "; }
temp_row() { grep "^ $1 " "$WORK/proc/vqxtemp"; }
ctl health gpi 8 1 >/dev/null
wait_for 120 eval 'trips | grep -q "severity 9 .*data 01 00 00 01 01 ff"' || fail "the supply's sensor trips ($(iml))"
kill_driver
start_driver_and_lender
wait_for 120 eval 'temp_row 2 | grep -q "Nominal .* 28C"' || fail "restarted: the Pemu sensor read nominal ($(temp_row 2))"
wait_for 120 eval 'temp_row 1 | grep -q Critical' || fail "restarted: the supply's sensor still critical ($(temp_row 1))"
expect_match "restarted: the trip not counted again, still open" "^entry 0 class 2 code 1 severity 9 count 1 " "$(trips)"
expect_eq "one trip entry" 1 "$(trips | wc -l)"
ctl health gpi 8 0 >/dev/null
wait_for 120 eval 'trips | grep -q "severity 6 "' && pass "the supply's sensor back below its threshold marks the entry" ||
  fail "the supply's sensor back below its threshold marks the entry ($(iml))"
expect_eq "still one trip entry" 1 "$(trips | wc -l)"

exit $(( FAILS > 0 ))
