#!/bin/bash
# The web agent end to end, in private IPC and network namespaces
# (tests/netns-run): its SNMP session through snmpd, the X-socket master, the
# storage peer and the test collector agent; then zagwebd itself (options,
# start-up, serving under /webovant, traces, stop, failures).
#   webovant_e2e_test.sh <xsocket_master.so> <build dir> <zagobjgen> <zagtestd>
set -u
MODULE=$1 BIN=$2 OBJGEN=$3 TESTAGENT=$4
. "$(dirname "$0")/../tests/e2e/e2e_lib.sh"
WEBD=$BIN/webovant/zagwebd
WEBSNMP=$BIN/webovant/websnmp

e2e_setup
REG=$WORK/var/spool/torvex/storage/registry
ln -s test "$REG/scsi"
cat > "$WORK/fixture" <<'FIX'
mib    vqxScsiMibRevMajor   s      ro   on  7
ha.1.0 vqxScsiCntlrIndex    s      ro   on  1
ha.1.0 vqxScsiCntlrModel    str:32 rw   on  Model One
ha.1.0 vqxScsiCntlrSlot     s      rwcb on  4
ha.2.0 vqxScsiCntlrIndex    s      ro   on  2
ha.2.0 vqxScsiCntlrModel    str:32 ro   on  Model Two
ha.2.0 vqxScsiCntlrSlot     s      ro   on  5
FIX
E=.1.3.6.1.4.1.232
HA=$E.5.2.2.1.1

start_snmpd
start_peer storage
start_agent
wait_for 10 test -e "$REG/test/ha.2.0" || fail "agent published its rows"
wait_for 10 bash -c "snmpget -v2c -c public -t 1 -r 0 127.0.0.1:$PORT $HA.3.2.0 | grep -q 'Model Two'"

# --- the session: GET, walk, column, SET ----------------------------------------
ws() { "$WEBSNMP" "$@" 2>>"$WORK/websnmp.err"; }
expect_eq "GET through the session" "ok=1 status=0 type=4 value=Model One" "$(ws get $HA.3.1.0 | tail -1)"
expect_eq "GET of a missing object shows NULL" "ok=0 status=2 type=5 value=NULL" "$(ws get $E.5.1.9.0 | tail -1)"
expect_eq "a walk inside its root gives two-index instances" "1.0=Model One|2.0=Model Two|end status=0" \
  "$(ws walk $HA.3 | tail -n +2 | paste -sd'|')"
expect_eq "a column item holds every row" "1.0=4|2.0=5" "$(ws column $HA.6 | tail -n +2 | paste -sd'|')"
: > "$WORK/agent.log"
expect_eq "a SET of the current value" "ok=1 status=0 value=4" "$(ws set $HA.6.1.0 4 | tail -1)"
expect_eq "a SET of a new value" "ok=1 status=0 value=9" "$(ws set $HA.6.1.0 9 | tail -1)"
expect_eq "... reaches the agent in two phases" "1 2" \
  "$(grep -o 'action phase=[0-9] item=vqxScsiCntlrSlot value=9' "$WORK/agent.log" | cut -d= -f2 | cut -c1 | xargs)"
# The agent takes its mail in order: had the first SET reached it, its phases
# would stand before those of the second.
expect_eq "... while the SET of the current value sent nothing to the agent" "" \
  "$(grep -v 'value=9' "$WORK/agent.log" | grep 'action phase')"
expect_eq "snmpget sees it" "INTEGER: 9" "$(get $HA.6.1.0)"
expect_eq "a text SET" "ok=1 status=0 value=Web Model" "$(ws set $HA.3.1.0 'Web Model' | tail -1)"
expect_eq "snmpget sees the text" 'STRING: "Web Model"' "$(get $HA.3.1.0)"
expect_match "a SET of a read-only object fails" "^ok=0 status=[1-9]" "$(ws set $HA.3.2.0 'Other' | tail -1)"

# --- zagwebd --------------------------------------------------------------------------
AGENT_DIR=$WORK/opt/torvex/webovant
mkdir -p "$AGENT_DIR/images" "$AGENT_DIR/html_data" "$AGENT_DIR/sysgen"
printf 'GIF89a\x01\x00' > "$AGENT_DIR/images/logo.gif"
printf '[DefaultUserGroups]\nAccount=administrator:secret;administrator\n' > "$AGENT_DIR/vqxvezd.ini"
printf 'rendered page\n' > "$AGENT_DIR/html_data/index.htm"
printf 'template\n' > "$AGENT_DIR/index.tpl"

for opts in "-c 3x" "-q" "-c ''"; do
  out=$(eval "\"$WEBD\" $opts" 2>&1); st=$?
  expect_eq "zagwebd $opts: status 1" 1 "$st"
  expect_match "zagwebd $opts: usage" "Usage: webovant$" "$out"
done
out=$(TORVEX_WEBD_FAIL_FORK=1 "$WEBD" 2>&1); st=$?
expect_eq "a failed fork: status 1" 1 "$st"
expect_match "... with a message" "fork failed" "$out"

# No acceptable community in snmpd.conf: the agent does not start.
mkdir -p "$WORK/badconf"
echo "rocommunity public 10.1.2.3" > "$WORK/badconf/snmpd.conf"
out=$(SNMPCONFPATH=$WORK/badconf TORVEX_WEBD_FOREGROUND=1 timeout 20 "$WEBD" 2>&1)
expect_match "no community: the agent reports it" "Failed to initialize WEB Agent\.$" "$out"
expect_eq "... and serves nothing" "000" "$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:2301/ 2>/dev/null)"

serving() { curl -s -o /dev/null http://127.0.0.1:2301/webovant/images/logo.gif; }
TORVEX_WEBD_FOREGROUND=1 "$WEBD" -c 30 >"$WORK/webd.out" 2>"$WORK/webd.log" &
PIDS[webd]=$!
wait_for 30 serving || fail "zagwebd serves on 2301"
host=$(uname -n); host=${host%%.*}
expect_match "start-up message with the framework's prefix" \
  "^[A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} $host zagwebd\[${PIDS[webd]}\]: Started Torvex Web Agent$" \
  "$(head -1 "$WORK/webd.log")"
expect_match "the -c trace" "^process_command_line: inputflag_CacheTimeout = 30$" "$(cat "$WORK/webd.out")"
curl -s -o "$WORK/logo.out" -w '%{http_code}' http://127.0.0.1:2301/webovant/images/logo.gif > "$WORK/code"
expect_eq "a .gif under /webovant is served" 200 "$(cat "$WORK/code")"
if cmp -s "$WORK/logo.out" "$AGENT_DIR/images/logo.gif"; then pass "... unchanged"; else fail "... unchanged"; fi
for u in /webovant/vqxvezd.ini /webovant/VQXVEZD.INI /webovant/html_data/index.htm /webovant/sysgen/webovant.log; do
  expect_eq "$u is not served" 404 "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:2301$u")"
done
# A template is rendered (here: an anonymous request goes to the login page),
# never sent as it stands.
if curl -s "http://127.0.0.1:2301/webovant/index.tpl" | grep -q '^template$'; then fail "a template is sent as it is"; else
  pass "a template is not sent as it is"; fi
kill -USR1 "${PIDS[webd]}"
wait_for 5 grep -q "DisplayFilename ENABLED! $" "$WORK/webd.out" || fail "first SIGUSR1 trace"
curl -s -o /dev/null http://127.0.0.1:2301/webovant/images/logo.gif
expect_match "request tracing while on" "ProcessFile, normalized and trimmed filename = .*/webovant/images/logo.gif$" \
  "$(cat "$WORK/webd.out")"
kill -USR1 "${PIDS[webd]}"
wait_for 5 grep -q "DisplayFilename DISABLED! $" "$WORK/webd.out" || fail "second SIGUSR1 trace"
expect_eq "two SIGUSR1 write the two traces in order" \
  "do_toggle_displayfilename:  DisplayFilename ENABLED! |do_toggle_displayfilename:  DisplayFilename DISABLED! " \
  "$(grep do_toggle "$WORK/webd.out" | paste -sd'|')"
kill -TERM "${PIDS[webd]}"
wait "${PIDS[webd]}"; st=$?
unset "PIDS[webd]"
expect_eq "SIGTERM: status 0" 0 "$st"
expect_match "SIGTERM: terminating message" "zagwebd\[[0-9]+\]: Terminating Torvex Web Agent\.\.\.$" "$(cat "$WORK/webd.log")"
expect_match "SIGTERM: done" "zagwebd\[[0-9]+\]: Done$" "$(tail -1 "$WORK/webd.log")"
if grep -qE "ERROR: (Address|Leak|Undefined)Sanitizer|runtime error" "$WORK/webd.log"; then
  fail "sanitizer reports"; else pass "no sanitizer report"; fi

# The default daemonises: the command returns at once with status 0.
"$WEBD" 2>"$WORK/daemon.log"; st=$?
expect_eq "daemon start: status 0" 0 "$st"
wait_for 30 serving || fail "the daemon serves"
dpid=$(sed -n 's/.*zagwebd\[\([0-9]*\)\]: Started.*/\1/p' "$WORK/daemon.log" | head -1)
if [ -n "$dpid" ]; then
  PIDS[daemon]=$dpid
  kill -TERM "$dpid"
  wait_for 10 grep -q "Done$" "$WORK/daemon.log" || fail "the daemon stops on SIGTERM"
  wait_for 5 bash -c "! kill -0 $dpid" && pass "the daemon ended" || fail "the daemon ended"
  unset "PIDS[daemon]"
else
  fail "daemon pid in its log"
fi

# --- snmpd stopped: requests fail within the session's bound ---------------------------
kill -9 "$SNMPD_PID"; wait "$SNMPD_PID" 2>/dev/null; SNMPD_PID=
: > "$WORK/websnmp.err"
t0=$(date +%s%N)
out=$(ws -t 12 -r 3 get $HA.3.1.0 | tail -1)
t1=$(date +%s%N)
ms=$(((t1 - t0) / 1000000))
expect_eq "snmpd stopped: false with error status 2" "ok=0 status=2 type=5 value=NULL" "$out"
expect_eq "the time-out line names the peer after a blank" "Timeout: No Response from 127.0.0.1:$PORT" \
  "$(grep Timeout "$WORK/websnmp.err")"
# 4 tries of 1.2 s: about 4.8 s.
if [ "$ms" -ge 4000 ] && [ "$ms" -lt 15000 ]; then pass "bounded by timeout and retries (${ms} ms)"; else
  fail "time-out took ${ms} ms"; fi

e2e_finish
