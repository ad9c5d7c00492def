#!/bin/bash
# End-to-end test of the X-socket master inside Debian's snmpd, run inside
# private IPC and network namespaces (tests/netns-run):
#   master_e2e_test.sh <xsocket_master.so> <xsocktestclient> <testdata dir> [xsocketagentx]
# Environment: TORVEX_SNMPD_PRELOAD (a sanitizer runtime to preload into
# snmpd when the module is instrumented).
set -u
MODULE=$1 CLIENT=$2 DATA=$3 SUBAGENT=${4:-}
. "$(dirname "$0")/e2e_lib.sh"

e2e_setup
start_snmpd
start_client main --subtree 99 --log "$WORK/client.log"
served .1.3.6.1.4.1.232.99.1.1.0 "INTEGER: 42"

OID=.1.3.6.1.4.1.232.99
expect_match "the master binds 127.0.0.1:25375" "127.0.0.1:25375" "$(ss -Hlun 'sport = :25375')"

# --- GET, v1 and v2c --------------------------------------------------------
expect_eq "v1 GET INTEGER" "INTEGER: 42" "$(get -v1 $OID.1.1.0)"
expect_eq "v2c GET INTEGER" "INTEGER: 42" "$(get -v2c $OID.1.1.0)"
expect_eq "GET STRING" 'STRING: "hello world"' "$(get -v2c $OID.1.2.0)"
expect_eq "GET OID" "OID: .1.3.6.1.4.1.232.99" "$(get -v2c $OID.1.4.0)"
expect_eq "GET IpAddress" "IpAddress: 10.1.2.3" "$(get -v2c $OID.1.5.0)"
expect_eq "GET Counter above 2^31" "Counter32: 4000000000" "$(get -v2c $OID.1.6.0)"
expect_eq "GET Gauge" "Gauge32: 12" "$(get -v2c $OID.1.7.0)"
expect_eq "GET of an object the client lacks" "No Such Object available on this agent at this OID" \
  "$(get -v2c $OID.3.1.0)"
expect_eq "GET in a subtree nobody registered" "No Such Object available on this agent at this OID" \
  "$(get -v2c .1.3.6.1.4.1.232.98.1.1.0)"

# --- walk ---------------------------------------------------------------------
walk -v2c $OID > "$WORK/walk.txt"
grep -v '^#' "$DATA/fixture.txt" | awk '{print "." $1}' > "$WORK/walk.expected"
awk '{print $1}' "$WORK/walk.txt" > "$WORK/walk.oids"
expect_file_eq "v2c walk lists the fixture in order" "$WORK/walk.expected" "$WORK/walk.oids"
walk -v1 $OID | awk '{print $1}' > "$WORK/walk1.oids"
expect_file_eq "v1 walk lists the fixture in order" "$WORK/walk.expected" "$WORK/walk1.oids"
# Whole enterprise tree: the fixture is there and nothing of subtree 98.
walk -v2c .1.3.6.1.4.1.232 | awk '{print $1}' > "$WORK/walkall.oids"
expect_file_eq "walk of the enterprise tree" "$WORK/walk.expected" "$WORK/walkall.oids"
snmpbulkwalk -v2c -c public -t 5 -r 0 -On -Cr7 127.0.0.1:$PORT $OID 2>&1 | awk '{print $1}' > "$WORK/bulk.oids"
expect_file_eq "bulk walk lists the fixture in order" "$WORK/walk.expected" "$WORK/bulk.oids"

# --- GETNEXT and GETBULK of OIDs longer than a datagram carries (30 sub-ids) ---------
# long_oid <oid> <sub-id>: the OID followed by the sub-id until it has 31.
long_oid() {
  local o=$1
  while [ "$(printf '%s' "$o" | tr -cd . | wc -c)" -lt 31 ]; do o=$o.$2; done
  printf '%s\n' "$o"
}
next_of() { snmpgetnext -v2c -c public -t 5 -r 2 -On 127.0.0.1:$PORT "$1" 2>&1 | awk '{print $1}'; }
bulk_first() { snmpbulkget -v2c -c public -t 5 -r 2 -On -Cn0 -Cr1 127.0.0.1:$PORT "$1" 2>&1 | awk '{print $1}'; }
while read -r what base sub want; do
  L=$(long_oid "$base" "$sub")
  expect_eq "GETNEXT of a long OID $what" "$want" "$(next_of "$L")"
  expect_eq "GETBULK of a long OID $what" "$want" "$(bulk_first "$L")"
done <<ROWS
outside-every-row $OID.2.2 2 $OID.4.1.0
in-a-column-before-its-next-row $OID.2.1.1.1 0 $OID.2.1.1.2
in-a-scalar's-row $OID.1.1.0 5 $OID.1.2.0
ROWS

# --- SET ----------------------------------------------------------------------
: > "$WORK/client.log"
expect_eq "SET INTEGER 300" "INTEGER: 300" "$(set_ $OID.1.3.0 i 300)"
# The SET phases RESERVE1, RESERVE2, ACTION, COMMIT (no lookup before them);
# each carries 300 in the integer field, length 4.
expect_eq "SET phases reach the client with 300, length 4" \
  "10 int=300 len=4|11 int=300 len=4|12 int=300 len=4|13 int=300 len=4" \
  "$(grep ' 1.3.6.1.4.1.232.99.1.3.0 ' "$WORK/client.log" | awk '{printf "%s%s %s %s", sep, $1, $3, $4; sep="|"}')"
expect_eq "GET after SET" "INTEGER: 300" "$(get -v2c $OID.1.3.0)"
: > "$WORK/client.log"
expect_eq "SET Gauge" "Gauge32: 4000000000" "$(set_ $OID.1.7.0 u 4000000000)"
expect_eq "a Gauge SET travels in the integer field, length 4" "13 int=-294967296 len=4" \
  "$(grep '^13 ' "$WORK/client.log" | awk '{print $1, $3, $4}')"
expect_eq "GET after Gauge SET" "Gauge32: 4000000000" "$(get -v2c $OID.1.7.0)"
expect_eq "SET of a negative INTEGER" "INTEGER: -5" "$(set_ $OID.1.3.0 i -5)"
expect_eq "SET STRING" 'STRING: "new text"' "$(set_ $OID.2.1.3.1 s 'new text')"
expect_eq "GET after STRING SET" 'STRING: "new text"' "$(get -v2c $OID.2.1.3.1)"
: > "$WORK/client.log"
expect_match "wrong-typed SET is refused" "wrongType" "$(set_ $OID.1.3.0 s 300)"
expect_match "STRING into an INTEGER object is refused" "wrongType" "$(set_ $OID.2.1.3.1 i 3)"
expect_eq "a refused SET sends no phase to the client" "" "$(grep -E '^1[0-5] ' "$WORK/client.log")"
expect_match "SET of a read-only object is refused" "notWritable" "$(set_ $OID.1.1.0 i 1)"
expect_eq "value unchanged after refused SETs" "INTEGER: -5" "$(get -v2c $OID.1.3.0)"

# --- a reply that comes too late -------------------------------------------------
stop_client main
start_client slow --subtree 99 --delay-ms 2600 --delay-oid 1.3.6.1.4.1.232.99.1.1.0 --delay-count 1
t0=$(date +%s%N)
expect_eq "a reply later than 2 s fails that request" \
  "No Such Object available on this agent at this OID" "$(get -v2c $OID.1.1.0)"
t1=$(date +%s%N)
ms=$(( (t1 - t0) / 1000000 ))
# About 2 s; the upper bound leaves room for a heavily loaded machine (an
# unbounded wait would never end).
if [ $ms -lt 1900 ] || [ $ms -gt 12000 ]; then fail "late request took ${ms} ms, expected about 2000"; else pass "wait bounded (${ms} ms)"; fi
# The late answer for .1.1.0 arrives while this request waits: not taken.
expect_eq "next GET after a late reply" 'STRING: "hello world"' "$(get -v2c $OID.1.2.0)"
expect_eq "and the one after" "INTEGER: 5" "$(get -v2c $OID.4.1.0)"
expect_eq "the slow object answers again" "INTEGER: 42" "$(get -v2c $OID.1.1.0)"

# --- a client that dies --------------------------------------------------------------
kill_client slow
expect_eq "killed client gives noSuchObject" "No Such Object available on this agent at this OID" \
  "$(get -v2c $OID.1.1.0)"
walk -v2c $OID > "$WORK/walk-dead.txt"
expect_match "walk with the client gone shows nothing of it" "No Such Object|No more variables" \
  "$(cat "$WORK/walk-dead.txt")"

# --- restart of snmpd: the client comes back without a restart of its own --------------
start_client again --subtree 99
served $OID.1.1.0 "INTEGER: 42"
expect_eq "new client answers" "INTEGER: 42" "$(get -v2c $OID.1.1.0)"
stop_snmpd
start_snmpd
served $OID.1.1.0 "INTEGER: 42"
expect_eq "after snmpd restart the subtree is back" "INTEGER: 42" "$(get -v2c $OID.1.1.0)"
walk -v2c $OID | awk '{print $1}' > "$WORK/walk2.oids"
expect_file_eq "walk after snmpd restart" "$WORK/walk.expected" "$WORK/walk2.oids"

# --- registrations that are refused -----------------------------------------------------
stop_client again
start_client liar --subtree 99 --declare-port 25400
expect_eq "register whose declared port is not its source is dropped" \
  "No Such Object available on this agent at this OID" "$(get -v2c $OID.1.1.0)"
stop_client liar
if id nobody >/dev/null 2>&1; then
  chmod 755 "$WORK"; chmod 644 "$DATA"/* 2>/dev/null || true
  RUNAS="setpriv --reuid=65534 --regid=65534 --clear-groups" start_client nobody --subtree 99
  expect_eq "register from a socket not owned by root is dropped" \
    "No Such Object available on this agent at this OID" "$(get -v2c $OID.1.1.0)"
  stop_client nobody
  expect_match "and logged" "not owned by root" "$(cat "$WORK/snmpd.log")"
fi
start_client back --subtree 99
served $OID.1.1.0 "INTEGER: 42"
expect_eq "a root client registers again" "INTEGER: 42" "$(get -v2c $OID.1.1.0)"

# --- the same code as an AgentX sub-agent -------------------------------------------------
if [ -n "$SUBAGENT" ]; then
  stop_snmpd
  cat > "$WORK/snmpd.conf" <<CONF
rocommunity public 127.0.0.1
rwcommunity private 127.0.0.1
master agentx
agentXSocket $WORK/agentx.sock
CONF
  start_snmpd
  LD_PRELOAD=${TORVEX_SNMPD_PRELOAD:-} ASAN_OPTIONS=${TORVEX_SNMPD_ASAN_OPTIONS:-detect_leaks=0} \
    "$SUBAGENT" -x "$WORK/agentx.sock" -f "$WORK/subagent.log" &
  CLIENT_PIDS[subagent]=$!
  answers42() { [ "$(get -v2c $OID.1.1.0)" = "INTEGER: 42" ]; }
  wait_for 30 answers42
  expect_eq "sub-agent: GET through AgentX" "INTEGER: 42" "$(get -v2c $OID.1.1.0)"
  walk -v2c $OID | awk '{print $1}' > "$WORK/walk-agentx.oids"
  expect_file_eq "sub-agent: walk through AgentX" "$WORK/walk.expected" "$WORK/walk-agentx.oids"
  expect_eq "sub-agent: SET through AgentX" "INTEGER: 301" "$(set_ $OID.1.3.0 i 301)"
fi

# --- no object list: nothing registered, no socket ---------------------------------------
stop_snmpd
[ -n "${CLIENT_PIDS[subagent]:-}" ] && stop_client subagent
rm "$WORK/opt/torvex/zagobjects.conf"
e2e_write_snmpd_conf
start_snmpd
expect_eq "without zagobjects.conf nothing is served" \
  "No Such Object available on this agent at this OID" "$(get -v2c $OID.1.1.0)"
expect_match "and it says why" "cannot open .*zagobjects.conf" "$(cat "$WORK/snmpd.log")"
expect_eq "and no socket is bound" "" "$(ss -Hlun 'sport = :25375' 2>/dev/null)"

e2e_finish
