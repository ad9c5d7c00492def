#!/bin/bash
# The rack agent end to end: torvexsim with the shipped rack,
# the IPMB dispatch server, snmpd with the X-socket master, snmptrapd, the
# server peer and zagrackd, in private IPC and network namespaces.
#   rack_e2e_test.sh <xsocket_master.so> <build dir> <zagobjgen> <zagrackd>
set -u
MODULE=$1 BIN=$2 OBJGEN=$3 AGENT=$4
TESTAGENT=/bin/false
. "$(dirname "$0")/../../../tests/e2e/e2e_lib.sh"

e2e_setup
REG=$WORK/var/spool/torvex/server/registry/rack
SIM=$BIN/sim/torvexsim
R=.1.3.6.1.4.1.232.22
export TORVEX_RACK_START_PAUSE_MS=200 TORVEX_RACK_FETCH_RETRY_MS=50 TORVEX_RACK_REMOVAL_STEP_MS=1
export TORVEX_RACK_NAME_WAIT_MS=100 TORVEX_RACK_SUPPLY_WAIT_MS=1000 TORVEX_IPMB_TIMEOUT_MS=2000
# The poll after alerts comes a second later instead of up to 47 s (the unit
# tests show the shipped pause).
export TORVEX_RACK_ALERT_PAUSE_MS=1000
# The dispatch server waits 3 s, not 200 ms, for each client to take an alert:
# a client starved by a busy machine would miss one.
export TORVEX_IPMB_ACK_MS=3000
"$OBJGEN" -w vqxRackOsCommonPollFreq:INTEGER || { fail "zagobjgen"; exit 1; }

"$SIM" --root "$WORK" --profile default >>"$WORK/sim.log" 2>&1 &
PIDS[sim]=$!
wait_for 20 "$SIM" ctl --root "$WORK" show rack || { fail "simulator did not start"; exit 1; }
ctl() { "$SIM" ctl --root "$WORK" "$@" >>"$WORK/sim.log" 2>&1; }
"$BIN/vqxchif/ipmb/ipmbdispatchd" -v >>"$WORK/dispatch.log" 2>&1 &
PIDS[dispatch]=$!
wait_for 20 grep -q serving "$WORK/dispatch.log" || { fail "dispatch server did not start"; exit 1; }
start_trapd
start_snmpd
start_peer server

# A 3 s poll keeps the alert and recovery rows short.
"$AGENT" -f -p 3 >>"$WORK/agent.log" 2>&1 &
PIDS[agent]=$!
wait_for 60 test -e "$REG/rack-power.1.5.6" || fail "the rack's rows were not written"

files=$(cd "$REG" && ls | tr '\n' ' ')
for f in rev stat asset.1 table.1.1 table.1.3 table.1.5 enc-server.1.1 enc-power.1.3 enc-power.1.5 \
         rack-server.1.1.3; do
  case " $files " in *" $f "*) pass "row $f" ;; *) fail "row $f missing: $files" ;; esac
done
expect_eq "20 fuses" 20 "$(ls "$REG" | grep -c '^fuse\.1\.1\.')"
expect_eq "two network connectors" 2 "$(ls "$REG" | grep -c '^rack-network\.1\.1\.')"
expect_eq "twelve supplies" 12 "$(ls "$REG" | grep -c '^rack-power\.1\.')"
expect_eq "rack condition failed (fuse 11 open)" "INTEGER: 4" "$(get $R.1.3.0)"
walk $R > "$WORK/walk.txt"
expect_match "walk of the rack subtree: the rack's name" "Torvex Rack 01" "$(cat "$WORK/walk.txt")"
expect_match "walk: the server enclosure's serial" "SRV-ENC-0001" "$(cat "$WORK/walk.txt")"
expect_match "walk: a power enclosure's serial" "PWR-ENC-0003" "$(cat "$WORK/walk.txt")"
expect_eq "walk: fuse 11 failed" "INTEGER: 4" "$(get $R.2.3.1.4.1.7.1.1.11)"
expect_eq "walk: fuse 3 ok" "INTEGER: 2" "$(get $R.2.3.1.4.1.7.1.1.3)"
# Firmware minor bytes hold two decimal digits, one in each nibble.
expect_eq "firmware 2.10 of the server enclosure" 'STRING: "2.10"' "$(get $R.2.3.1.1.1.8.1.1)"
expect_eq "firmware 1.04 of a power enclosure" 'STRING: "1.04"' "$(get $R.2.3.1.1.1.8.1.3)"

# --- alerts from the local controller become traps on the next poll
: > "$WORK/traps.log"
# The controller's health record shows fuse 3 open as well, so a later full
# read of the rack (the removal below starts one) keeps it failed.
ctl rack set 0x0110 health "28 0xF0 0xF1 0x04 0x04 0x03 0x03 0x01"
ctl rack alert 0x22 3 7 0 15 0 0x01 0x10 3 14   # fuse of kind 14, bay 3: fuse.1.1.3
ctl rack alert 0x0b 1 8 0 15 0 0x01 0x20 2 4    # supply 2 of the first power enclosure failed
ctl rack alert 0x22 1 12 0 15 0 0x01 0x10 1 0   # the blade refused power
ctl rack alert 0x22 9 13 0 0 0 0x01 0x99 0 0    # an enclosure removed at an unknown address
ctl rack set 0x0110 memory "3: Server Enclosure X"
ctl rack alert 0x22 11 14 0 0 0 0x01 0x10 2 0   # the enclosure's name changed
wait_for 60 have_traps 22027 1 || fail "no fuse trap"
wait_for 10 have_traps 22013 1 || fail "no supply trap"
carries 22027 "fuse trap" "$R.2.3.1.4.1.5.1.1.3 = STRING: \"Server Blade Slot 3 - Fuse A\"" \
  "$R.2.3.1.4.1.4.1.1.3 = STRING: \"Server Enclosure 1\"" "$R.2.2.1.1.2.1.1.3 = STRING: \"Torvex Rack 01\""
carries 22013 "supply trap" "$R.2.5.1.1.1.11.1.3.2 = INTEGER: 2" "$R.2.5.1.1.1.18.1.3.2 = STRING: \"PWR-ENC-0002\""
wait_for 10 have_traps 22002 1 || fail "no name-change trap"
have_traps 22022 1 && pass "blade trap 22022" || fail "no blade trap"
expect_match "removal trap at an unknown address" "TRAP 6 .?22003 " "$(traps 22003)"
expect_match "name-change trap carries the new name" "Server Enclosure X" "$(traps 22002)"
wait_for 60 bash -c "snmpget -v2c -c public -t 5 -r 0 -Ov 127.0.0.1:$PORT $R.2.3.1.4.1.7.1.1.3 | grep -q 'INTEGER: 4'"
expect_eq "the fuse reads failed" "INTEGER: 4" "$(get $R.2.3.1.4.1.7.1.1.3)"

# --- an inserted supply: 22017 once its record leaves 0x80 (the agent reads it
# every second here, 30 times at most); the fuse alert queued before it marks
# when the supply's wait has begun
: > "$WORK/traps.log"
record="0x01 0x20 0x03 0x00 0x00 0x10 0x00 0x00 0x01 0x00 0xE6 0x00 25 40 50 35 45 60"
fuses=$(ntraps 22027)   # snmptrapd's own log keeps the earlier ones
ctl rack set 0x0130 supply "4: $record 0x80 1 5"
ctl rack alert 0x22 3 20 0 15 0 0x01 0x10 4 14  # fuse of kind 14, bay 4
ctl rack alert 0x0b 5 21 0 0 0 0x01 0x30 4 0    # supply 4 of the second power enclosure inserted
wait_for 60 have_traps 22027 $((fuses + 1)) || fail "no fuse trap before the inserted supply"
have_traps 22017 1 && fail "22017 while the supply's record is still 0x80" || pass "no 22017 while the record is 0x80"
ctl rack set 0x0130 supply "4: $record 0x03 1 5"
wait_for 20 have_traps 22017 1 && pass "22017 once the record leaves 0x80" || fail "no 22017 after the record left 0x80"
carries 22017 "inserted-supply trap" "$R.2.5.1.1.1.18.1.5.4 = STRING: \"PWR-ENC-0003\""

# --- an enclosure inserted at a known address: 22004 on its row (the next
# poll is then put off by at least 31 s, which the unit tests show)
: > "$WORK/traps.log"
ctl rack alert 0x22 10 22 0 0 0 0x01 0x30 0 0
wait_for 60 have_traps 22004 1 && pass "inserted-enclosure trap 22004" || fail "no 22004"
expect_match "22004 carries the enclosure's serial" "PWR-ENC-0003" "$(traps 22004)"

# --- the other alerts that become traps, each with a key varbind (the server
# enclosure 0x0110 holds the blade at position 3, 0x0120 and 0x0130 are power
# enclosures)
: > "$WORK/traps.log"
declare -A before
rows=(22001 22016 22019 22023 22024 22025 22026 22028 22029 22030 22031 22032 22033 22034 22035 22036)
for t in "${rows[@]}"; do before[$t]=$(ntraps $t); done
ctl rack set 0x0110 memory "2: Torvex Rack 03"
ctl rack alert 0x22 11 40 0 0 0 0x01 0x10 1 0    # the rack's name changed: 22001 on the asset
ctl rack alert 0x0b 4 41 0 0 0 0x01 0x20 2 0     # supply 2 of 0x0120: 22016
ctl rack alert 0x0b 8 42 0 9 0 0x01 0x20 3 2     # supply 3's input line: 22019
for reason in 1 2 3; do                          # the blade refused power: 22023-22025
  ctl rack alert 0x22 1 $((42 + reason)) 0 15 0 0x01 0x10 3 $reason
done
ctl rack alert 0x22 2 46 0 0 0 0x01 0x10 3 0     # powered on by manual override: 22026
ctl rack alert 0x22 19 47 0 0 0 0x01 0x10 3 14   # blade removed: 22028
ctl rack alert 0x22 20 48 0 0 0 0x01 0x10 3 14   # blade inserted: 22029
ctl rack alert 0x22 6 49 0 9 0 0x01 0x20 0 0     # 0x0120 load balancing: 22030
for e in 7 8 12; do ctl rack alert 0x22 $e 50 0 0 0 0x01 0x20 0 0; done   # 22031, 22032, 22033
ctl rack alert 0x22 13 51 0 0 0 0x01 0x20 1 0    # 22034
ctl rack alert 0x22 13 52 0 0 0 0x01 0x20 2 0    # 22035
ctl rack alert 0x22 21 53 0 0 0 0x01 0x30 0 0    # improperly configured power enclosure: 22036
for t in "${rows[@]}"; do
  wait_for 120 have_traps $t $((before[$t] + 1)) && pass "trap $t" || fail "no trap $t"
done
carries 22001 "rack name trap" "$R.2.2.1.1.2.1 = STRING: \"Torvex Rack 03\""
carries 22016 "supply trap 22016" "$R.2.5.1.1.1.18.1.3.2 = STRING: \"PWR-ENC-0002\""
carries 22019 "input line trap" "$R.2.5.1.1.1.15.1.3.3 = INTEGER: 2"
for t in 22023 22024 22025; do carries $t "blade trap $t" "$R.2.4.1.1.1.8.1.1.3 = INTEGER: 3"; done
for t in 22026 22028 22029; do   # on a trap object of their own, the blade's copy
  carries $t "blade copy trap $t" "$R.2.4.1.1.1.8.$t.1.1.3 = INTEGER: 3"
done
for t in 22030 22031 22032 22033 22034 22035; do
  carries $t "power enclosure trap $t" "$R.2.3.1.1.1.7.1.3 = STRING: \"PWR-ENC-0002\""
done
carries 22036 "improperly configured trap" "$R.2.3.1.1.1.7.1.5 = STRING: \"PWR-ENC-0003\""

# --- the poll frequency: a value above an hour is refused (the agent would
# fall silent); after SETs of 3000 then 5 the next poll comes within 5 s, so
# an alert becomes a trap
out=$(set_ $R.2.1.4.1.0 i 3601)
if echo "$out" | grep -Eq "Error|failed|Reason|wrong"; then pass "SET 3601 refused"; else fail "SET 3601 accepted: $out"; fi
expect_eq "poll frequency still 3" "INTEGER: 3" "$(get $R.2.1.4.1.0)"
expect_eq "SET poll frequency 3000" "INTEGER: 3000" "$(set_ $R.2.1.4.1.0 i 3000)"
# A poll still due on the old interval would arm the 3000 s one: give it five
# of those intervals to come (it does not once a SET re-arms the pending
# alarm). Nothing marks its absence, so this look is bounded at 15 s rather
# than held to the suite's three-minute floor for awaited events.
touch "$WORK/set3000.mark"
WAIT_CEILING=15 wait_for 15 test "$REG/stat" -nt "$WORK/set3000.mark" || :
expect_eq "SET poll frequency 5" "INTEGER: 5" "$(set_ $R.2.1.4.1.0 i 5)"
fuses=$(ntraps 22027)
ctl rack alert 0x22 3 70 0 15 0 0x01 0x10 5 14  # fuse of kind 14, bay 5
wait_for 60 have_traps 22027 $((fuses + 1)) && pass "an alert after SETs of 3000 and 5 becomes a trap" ||
  fail "no trap after SETs of 3000 and 5"

# --- alerts without a trap: a connector inserted (present 3 until the next full
# read), the blade's state, power events 6 (redundancy lost: 2 until the next
# full read) and 9; a marker alert (22031) behind them shows they were handled.
# A long poll interval keeps the next full read away while the values are read:
# the poll that turns the alerts into traps comes within 40 s, the full read
# 40 s after it (at 12 s, a machine loaded many times over read the values
# too late).
expect_eq "SET poll frequency 40" "INTEGER: 40" "$(set_ $R.2.1.4.1.0 i 40)"
all_traps() { cat "$WORK/traps.log" "$WORK/trapd.log" 2>/dev/null | grep -c "^TRAP 6 "; }
all=$(all_traps) marks=$(ntraps 22031)
ctl rack alert 0x22 20 60 0 0 0 0x01 0x10 1 0    # connector 1 inserted
ctl rack alert 0x0e 5 61 0 0 0 0x01 0x10 3 14    # the blade's state
ctl rack alert 0x0b 6 62 0 9 0 0x01 0x20 0 0     # 0x0120 not redundant
ctl rack alert 0x0b 9 63 0 0 0 0x01 0x20 0 0     # 0x0120 overloaded
ctl rack alert 0x22 7 64 0 0 0 0x01 0x20 0 0     # the marker
wait_for 120 have_traps 22031 $((marks + 1)) || fail "no marker trap 22031"
expect_eq "no trap but the marker's" $((all + 1)) "$(all_traps)"
expect_eq "connector 1 present" "INTEGER: 3" "$(get $R.2.6.1.1.1.13.1.1.1)"
expect_eq "0x0120 not redundant" "INTEGER: 2" "$(get $R.2.3.3.1.1.5.1.3)"
expect_eq "SET poll frequency 3" "INTEGER: 3" "$(set_ $R.2.1.4.1.0 i 3)"
marks=$(ntraps 22032)
ctl rack alert 0x22 19 65 0 0 0 0x01 0x10 1 0    # connector 1 removed
ctl rack alert 0x22 8 66 0 0 0 0x01 0x20 0 0     # marker 22032
wait_for 120 have_traps 22032 $((marks + 1)) || fail "no marker trap 22032"
expect_eq "connector 1 removed" "INTEGER: 2" "$(get $R.2.6.1.1.1.13.1.1.1)"

# --- zagrackd killed and started again while ten other clients fill the
# dispatch server's client table: it says why it waits and gets in once one of
# them ends (its dead client is dropped from the table: it does not count);
# then each alert becomes one trap
TOOL=$BIN/vqxchif/ipmb/ipmbtool
kill -9 "${PIDS[agent]}"; wait "${PIDS[agent]}" 2>/dev/null
fillers=()
for i in 1 2 3 4 5 6 7 8 9 10; do
  "$TOOL" alerts 1000 600 >"$WORK/filler.$i.out" 2>&1 &
  fillers+=($!)
  wait_for 60 grep -q listening "$WORK/filler.$i.out" || fail "filler client $i did not start"
done
touch "$WORK/restart.mark"
"$AGENT" -f -p 3 >>"$WORK/agent.log" 2>&1 &
PIDS[agent]=$!
wait_for 60 grep -q "zagrackd: the IPMB dispatch client did not start: the dispatch server's client table is full (10 clients); trying again every 0.2 s until a place frees" "$WORK/agent.log" &&
  pass "a full client table: the agent says why it waits" || fail "a full client table: nothing logged"
running "${PIDS[agent]}" && pass "a full client table: the agent waits" || fail "a full client table: the agent ended"
kill "${fillers[0]}"
wait_for 60 test "$REG/rack-power.1.5.6" -nt "$WORK/restart.mark" || fail "the restarted agent wrote no rows"
expect_match "the agent says it got in" "zagrackd: the IPMB dispatch client started" "$(cat "$WORK/agent.log")"
kill "${fillers[@]}" 2>/dev/null
wait "${fillers[@]}" 2>/dev/null
fuses=$(ntraps 22027) marks=$(ntraps 22033)
ctl rack alert 0x22 3 71 0 15 0 0x01 0x10 6 14  # fuse of kind 14, bay 6
ctl rack alert 0x22 12 72 0 0 0 0x01 0x20 0 0   # marker 22033 behind it
wait_for 120 have_traps 22033 $((marks + 1)) || fail "no marker trap after the restart"
wait_for 60 have_traps 22027 $((fuses + 1)) || fail "no fuse trap after the restart"
expect_eq "one fuse trap for one alert after the restart" $((fuses + 1)) "$(ntraps 22027)"
expect_eq "one marker trap for one alert after the restart" $((marks + 1)) "$(ntraps 22033)"

# --- a listed client that never takes an alert (stopped: the driver still
# hands it its share of the first one) makes the agent take none twice: one
# trap per alert, counted once a marker behind them has become a trap
"$TOOL" alerts 1000 600 >"$WORK/stuck.out" 2>&1 &
stuck=$!
wait_for 60 grep -q listening "$WORK/stuck.out" || fail "the stuck client did not start"
kill -STOP $stuck
fuses=$(ntraps 22027) marks=$(ntraps 22034)
ctl rack alert 0x22 3 73 0 15 0 0x01 0x10 7 14  # fuse of kind 14, bay 7
wait_for 60 have_traps 22027 $((fuses + 1)) || fail "no trap for the first fuse beside a stopped client"
ctl rack alert 0x22 3 74 0 15 0 0x01 0x10 8 14  # fuse of kind 14, bay 8
wait_for 60 have_traps 22027 $((fuses + 2)) || fail "no trap for the second fuse beside a stopped client"
ctl rack alert 0x22 13 75 0 0 0 0x01 0x20 1 0   # marker 22034 behind them
wait_for 120 have_traps 22034 $((marks + 1)) || fail "no marker trap beside a stopped client"
expect_eq "beside a stopped client: one fuse trap per alert" $((fuses + 2)) "$(ntraps 22027)"
kill -CONT $stuck
kill $stuck
wait $stuck 2>/dev/null

# --- the dispatch segment marked dead under a live server (stopped, while a
# client's transaction heard nothing for its dead time): the agent keeps its
# client (saying why its rows go stale) and, once the server runs again and
# clears the mark, an alert raised while it was stopped and one right after
# each become one trap
kill -STOP "${PIDS[dispatch]}"
# A server stopped while it held one of the segment's locks (a moment's work,
# caught on a slow machine) keeps every client waiting for that lock until it
# runs again: the transaction is then cut and the server let run a moment
# before it is stopped again.
marked() {
  TORVEX_IPMB_DEAD_MS=3000 TORVEX_IPMB_TIMEOUT_MS=500 timeout 20 "$TOOL" raw 0x20 0x30 4 1 0 0 >/dev/null 2>&1
  if [ $? = 124 ]; then
    kill -CONT "${PIDS[dispatch]}"
    pause 0.5
    kill -STOP "${PIDS[dispatch]}"
    return 1
  fi
  "$TOOL" peek | grep -q "state 255"
}
wait_for 120 marked || fail "the stopped server's segment was not marked dead"
wait_for 60 grep -q "zagrackd: the IPMB dispatch server has heard nothing from the board for a while; its client is kept for the alerts it fetches once it hears it again" "$WORK/agent.log" ||
  fail "the agent did not say it keeps its client under the dead mark"
fuses=$(ntraps 22027) marks=$(ntraps 22035)
ctl rack alert 0x22 3 76 0 15 0 0x01 0x10 9 14   # fuse of kind 14, bay 9, while the server is stopped
kill -CONT "${PIDS[dispatch]}"
wait_for 60 eval '"$TOOL" peek | grep -q "state 0 "' && pass "the server cleared the dead mark" ||
  fail "the segment stays marked dead under a live server"
ctl rack alert 0x22 3 77 0 15 0 0x01 0x10 10 14  # fuse of kind 14, bay 10, right after
ctl rack alert 0x22 13 78 0 0 0 0x01 0x20 2 0    # marker 22035 behind them
wait_for 120 have_traps 22035 $((marks + 1)) || fail "no marker trap after the dead mark"
wait_for 60 have_traps 22027 $((fuses + 2)) || fail "no trap for a fuse alert across the dead mark"
expect_eq "across the dead mark: one trap for each fuse alert" $((fuses + 2)) "$(ntraps 22027)"
expect_match "the agent says the server hears the board again" "zagrackd: the IPMB dispatch server hears the board again" \
  "$(cat "$WORK/agent.log")"

# --- a killed dispatch server and one stopped cleanly (as the run command
# restarts it): the agent starts its client again on the new server within a
# second or two, without a poll (the poll is put at 30 s, which the SET
# re-arms: none comes meanwhile), so an alert 2 s after the new server serves
# becomes one trap (the poll that a SET of 3 brings takes it); the rack is
# read again from the new server. The new server keeps the alerts it fetches
# in its first seconds for the clients listed by then: an alert raised while
# no server ran (the controller keeps it; nothing comes after it: a quiet
# rack) becomes one trap within seconds, and one raised as the new server
# begins to serve, before the agent's client is listed again, one trap too,
# while a tool that listens once it serves takes each alert once.
rack_name() { [ "$(get $R.2.2.1.1.2.1)" = "STRING: \"$1\"" ]; }
n=1
for how in KILL TERM; do
  expect_eq "SET poll frequency 30 (server $how)" "INTEGER: 30" "$(set_ $R.2.1.4.1.0 i 30)"
  n=$((n + 1))
  if [ $how = KILL ]; then
    kill -9 "${PIDS[dispatch]}"; wait "${PIDS[dispatch]}" 2>/dev/null
  else
    stop_proc dispatch
  fi
  ctl rack set 0x0110 memory "2: Torvex Rack 0$n"
  fuses=$(ntraps 22027) extra=0
  # fuse of kind 14, bay 4, while no server runs
  [ $how = TERM ] && ctl rack alert 0x22 3 $((50 + n)) 0 15 0 0x01 0x10 4 14
  "$BIN/vqxchif/ipmb/ipmbdispatchd" -v >>"$WORK/dispatch$n.log" 2>&1 &
  PIDS[dispatch]=$!
  # fuse of kind 14, bay 4, as the new server begins to serve (the agent,
  # which tries every second, is not listed again yet)
  [ $how = KILL ] && ctl rack alert 0x22 3 $((50 + n)) 0 15 0 0x01 0x10 4 14
  wait_for 20 grep -q serving "$WORK/dispatch$n.log" || fail "dispatch server $n did not start"
  if [ $how = KILL ]; then
    # Raised in priority: a client that does not take an alert within the
    # server's waits misses it, and a busy machine's tests may starve it.
    nice -n -10 "$TOOL" alerts 3 120 >"$WORK/listener$n.out" 2>&1 &
    listener=$!
    extra=1
  else
    expect_eq "SET poll frequency 3 (an alert raised while no server ran)" "INTEGER: 3" "$(set_ $R.2.1.4.1.0 i 3)"
    wait_for 60 have_traps 22027 $((fuses + 1)) &&
      pass "an alert raised while no server ran: a trap once the new server serves, on a quiet rack" ||
      fail "no trap for an alert raised while no server ran"
    expect_eq "one trap for an alert raised while no server ran" $((fuses + 1)) "$(ntraps 22027)"
    fuses=$((fuses + 1))
    expect_eq "SET poll frequency 30 (server $how, again)" "INTEGER: 30" "$(set_ $R.2.1.4.1.0 i 30)"
  fi
  pause 2
  marks=$(ntraps 22036)
  ctl rack alert 0x22 3 $((30 + n)) 0 15 0 0x01 0x10 3 14  # fuse of kind 14, bay 3
  ctl rack alert 0x22 21 $((40 + n)) 0 0 0 0x01 0x30 0 0   # marker 22036 behind it
  expect_eq "SET poll frequency 3 (server $how)" "INTEGER: 3" "$(set_ $R.2.1.4.1.0 i 3)"
  wait_for 120 have_traps 22036 $((marks + 1)) || fail "no marker trap 2 s after the server's restart ($how)"
  wait_for 60 have_traps 22027 $((fuses + 1 + extra)) || fail "no trap for an alert 2 s after the server's restart ($how)"
  expect_eq "one trap for an alert 2 s after the server's restart ($how)" $((fuses + 1 + extra)) "$(ntraps 22027)"
  if [ $how = KILL ]; then
    expect_eq "one trap for an alert raised as the new server serves" $((fuses + 2)) "$(ntraps 22027)"
    wait $listener
    expect_eq "a tool listening once the new server serves took its three alerts" 0 "$?"
    expect_eq "... each once" "3 3" \
      "$(grep -c '^alert' "$WORK/listener$n.out") $(grep '^alert' "$WORK/listener$n.out" | sort -u | wc -l)"
  fi
  wait_for 60 rack_name "Torvex Rack 0$n" && pass "the rack is read again after the server's restart ($how)" ||
    { fail "the rack was not read again ($how): $(get $R.2.2.1.1.2.1)"
      # Where the agent's threads stand (printed with the other logs).
      gdb -p "${PIDS[agent]}" -batch -ex "thread apply all bt" >"$WORK/agent-threads.log" 2>&1 || :
      gdb -p "${PIDS[dispatch]}" -batch -ex "thread apply all bt" >"$WORK/dispatch-threads.log" 2>&1 || :
      "$SIM" ctl --root "$WORK" show board >>"$WORK/sim.log" 2>&1 || :
      # Which segments there are, which one each process holds, and the server's
      # as a client reads it.
      { ipcs -m; for p in agent dispatch; do echo "$p: $(grep SYSV "/proc/${PIDS[$p]}/maps" | tr '\n' ' ')"; done
        "$BIN/vqxchif/ipmb/ipmbtool" peek; "$SIM" ctl --root "$WORK" show board | grep semaphore; } >"$WORK/ipc.log" 2>&1; }
done

# --- the poll frequency: 60 holds, 0 is refused
expect_eq "SET poll frequency 60" "INTEGER: 60" "$(set_ $R.2.1.4.1.0 i 60)"
expect_eq "poll frequency reads 60" "INTEGER: 60" "$(get $R.2.1.4.1.0)"
out=$(set_ $R.2.1.4.1.0 i 0)
if echo "$out" | grep -Eq "Error|failed|Reason|wrong"; then pass "SET 0 refused"; else fail "SET 0 accepted: $out"; fi
expect_eq "poll frequency still 60" "INTEGER: 60" "$(get $R.2.1.4.1.0)"

# --- without the dispatch server start-up gives up (seven attempts) and
# leaves no rows
stop_proc agent
stop_proc dispatch
timeout 60 "$AGENT" -f -p 30 >>"$WORK/agent2.log" 2>&1
expect_eq "start-up without the dispatch server ends by itself (a failed start: status 1)" 1 "$?"
[ -e "$REG/stat" ] && fail "rows written without the dispatch server" || pass "no rows without the dispatch server"

# --- a stop during those attempts (the shipped 5 s pauses, 30 s in all) ends
# the start-up at once, as a clean end: status 0, no rows, the directory gone
TORVEX_RACK_START_PAUSE_MS=5000 "$AGENT" -f -p 30 >>"$WORK/agent3.log" 2>&1 &
PIDS[agent]=$!
wait_for 60 test -d "$REG" || fail "the agent did not begin its start-up"
kill -TERM "${PIDS[agent]}"
if WAIT_CEILING=20 wait_for 20 eval "! running ${PIDS[agent]}"; then
  wait "${PIDS[agent]}"
  expect_eq "a stop during the start-up attempts ends it (status 0)" 0 "$?"
  [ -e "$REG" ] && fail "the stopped start-up left its directory" || pass "the stopped start-up left nothing"
else
  fail "a stop during the start-up attempts waited them out"
fi
unset "PIDS[agent]"

e2e_finish
