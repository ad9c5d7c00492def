#!/bin/bash
# The NIC agent end to end: the simulated server (sim/profiles/nic.profile),
# snmpd with the X-socket master, snmptrapd and zagnicd, in private IPC and
# network namespaces (tests/netns-run). A station walks the NIC subtree and
# sets the poll frequency; link messages of the simulated drivers come back as
# traps, board packets and mail.
#   nic_e2e_test.sh <xsocket_master.so> <build dir> <zagobjgen> <zagnicd> <profile>
# Environment: TORVEX_SNMPD_PRELOAD (a sanitizer runtime to preload into snmpd).
set -u
MODULE=$1 BIN=$2 OBJGEN=$3 AGENT=$4 PROFILE=$5
TESTAGENT=/bin/false
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../tests/e2e/e2e_lib.sh"

e2e_setup
N=.1.3.6.1.4.1.232.18
A=$N.2.3.1.1
"$BIN/tests/sinfowriter/sinfowriter" VQX01234 || fail "sinfo written"

# --- options -------------------------------------------------------------------
out=$("$AGENT" -p 9 2>&1); st=$?
expect_eq "-p 9: refused with status 1" "1:zagnicd: Bad poll time argument 9, minimum is 10" "$st:$out"
out=$("$AGENT" -s maybe 2>&1); st=$?
expect_eq "-s maybe: refused" "1:zagnicd: Bad set argument: maybe" "$st:$out"

start_sim "$PROFILE"
start_trapd
start_snmpd
start_agent_nic() {
  "$AGENT" "$@" >>"$WORK/agent.log" 2>&1 &
  PIDS[agent]=$!
  wait_for 10 eval 'get $N.1.1.0 | grep -q "INTEGER: 1"' || fail "zagnicd answers"
}
start_agent_nic -p 10

# --- the walk ----------------------------------------------------------------------
walk $N | sed -e 's/ = /|/' > "$WORK/walk"
expect_file_eq "walk of the NIC subtree shows what the profile implies" "$HERE/testdata/nic_walk.txt" "$WORK/walk"
expect_eq "the walk ends cleanly" "" "$(grep -i "error\|timeout" "$WORK/walk" | head -1)"

# --- the poll frequency ------------------------------------------------------------
ctl nic set eth0 speed 10
expect_eq "SET of the poll frequency to 30" "INTEGER: 30" "$(set_ $N.2.1.4.1.0 i 30)"
expect_eq "the next request refreshes" "Gauge32: 10000000" "$(get $N.2.2.1.1.14.2)"
expect_eq "poll frequency 30" "INTEGER: 30" "$(get $N.2.1.4.1.0)"
for v in 5 0; do
  expect_match "SET to $v refused" "Error|error|failed|Reason" "$(set_once $N.2.1.4.1.0 i $v)"
done
expect_eq "poll frequency still 30" "INTEGER: 30" "$(get $N.2.1.4.1.0)"
expect_match "SET of an instance that does not exist: noCreation" "noCreation" "$(set_ $N.2.1.4.1.1 i 30)"
# Back to the minimum, so that the refreshes below come within 10 s.
expect_eq "SET of the poll frequency to 10" "INTEGER: 10" "$(set_ $N.2.1.4.1.0 i 10)"

# --- link down: trap, board packet, mail ------------------------------------------------
ctl nic link eth1 down
wait_for 10 traps 18006 || fail "trap 18006 arrived"
carries 18006 "trap 18006" "$A.5.2 = INTEGER: 4" "$A.10.2 = INTEGER: 1" "$A.14.2 = INTEGER: 4" \
  ".1.3.6.1.4.1.232.2.2.4.17.0 = STRING: \"VQX01234\"" ".1.3.6.1.4.1.232.1.2.13.1.1.5.0.5 = STRING:" \
  "$A.32.2 = STRING: \"TVX-NX1000-D\"" ".1.3.6.1.2.1.4.20.1.1.10.1.2.3 = IpAddress: 10.1.2.3"
expect_eq "trap 18006: nine varbinds" 9 "$(traps 18006 | tail -1 | tr '\t' '\n' | grep -c ' = ')"
wait_for 10 grep -q "specific=18006" "$WORK/var/log/torvexsim/board.log" || fail "board got the trap"
expect_match "board: one command-14 packet of eight records" "cmd 14 .*specific=18006 varbinds=8" \
  "$(grep "specific=18006" "$WORK/var/log/torvexsim/board.log")"
wait_for 10 grep -q "Enterprise Specific Trap (18006)" "$WORK/mail.out" || fail "trap text mailed"
expect_match "mail: the line" "kernel: eth1 NIC Link is Down" "$(cat "$WORK/mail.out")"
wait_for 30 eval '[ "$(get $A.12.2)" = "INTEGER: 4" ]' || fail "adapter condition 4 at the next refresh"
expect_eq "agent condition 4" "INTEGER: 4" "$(get $N.1.3.0)"

ctl nic link eth1 up
wait_for 10 traps 18005 || fail "trap 18005 arrived"
carries 18005 "trap 18005" "$A.14.2 = INTEGER: 2"
ctl nic link eth9 down
wait_for 10 have_traps 18006 2 || fail "trap for an unknown interface"
carries 18006 "trap of an unknown interface" "$A.5.1 = INTEGER: -1" "$A.10.1 = INTEGER: -1" \
  ".1.3.6.1.4.1.232.2.2.4.17.0 = STRING: \"UNKNOWN\"" ".1.3.6.1.4.1.232.1.2.13.1.1.5.255.255 = STRING: \"EMPTY\"" \
  "$A.32.1 = STRING: \"UNKNOWN\"" ".1.3.6.1.2.1.4.20.1.1.0.0.0.0 = IpAddress: 0.0.0.0"

# --- traps keep flowing: a split line, a writer reopen, a HUP with a new trapsink ---------
ctl nic log --split "kernel: eth0 NIC Link is Down"
wait_for 10 have_traps 18006 3 || fail "a line in two writes"
carries 18006 "split line" "$A.14.1 = INTEGER: 4"
ctl nic writer reopen
ctl nic link eth0 up
wait_for 10 have_traps 18005 2 || fail "a trap after the writer came back"
: > "$WORK/traps2.log"
SNMP_PERSISTENT_DIR=$WORK/persist MIBS= MIBDIRS=/nonexistent \
  /usr/sbin/snmptrapd -f -C -c "$WORK/snmptrapd.conf" -On -Lf "$WORK/trapd2.log" \
    -F 'TRAP %w %q %N | %v\n' udp:127.0.0.1:16163 > "$WORK/traps2.log" &
PIDS[trapd2]=$!
echo "trapsink 127.0.0.1:16163 public" >> "$WORK/etc/snmp/snmpd.conf"
kill -HUP "${PIDS[agent]}"
sleep 0.5
expect_eq "walks answer after the HUP" "INTEGER: 1" "$(get $N.1.1.0)"
ctl nic link eth3 down
wait_for 10 have_traps 18006 4 || fail "first sink after the HUP"
wait_for 10 eval 'cat "$WORK/traps2.log" "$WORK/trapd2.log" | grep -q "^TRAP 6 .*18006"' || fail "the added sink gets the trap"

# --- SETs refused with -s NOT_OK --------------------------------------------------------
stop_proc agent
start_agent_nic -p 10 -s NOT_OK -t NOT_OK
expect_match "SET refused with -s NOT_OK" "Error|error|failed|Reason" "$(set_once $N.2.1.4.1.0 i 30)"
stop_proc agent
expect_eq "the agent logged no sanitizer report" "" \
  "$(grep -E 'Sanitizer|runtime error' "$WORK/agent.log" "$WORK/sim.log" | head -3)"

e2e_finish
