#!/bin/bash
# rivagent against the test server rivtestsrv on the shipped profile, plain
# and enciphered. Run inside private IPC, network and UTS namespaces
# (tests/netns-run, unshare --uts):
# Five scenarios, each with its own simulator and agents, run side by side
# (tests/lib/scenario.sh): the plain link; the enciphered one with its
# corrupt, refused and intruding messages; a server that drops every
# connection, a stop during a command, a server that stops reading; the
# faults, an agent killed during a transfer; the machine and the agent's
# starts.
#   link_e2e_test.sh <rivagent> <rivtestsrv> <torvexsim> <source dir>
set -u
AGENT=$1 SERVER=$2 SIM=$3 SRC=$4
. "$SRC/../lib/check.sh"
scenarios plain enciphered hostile faults machine

. "$SRC/sim_lib.sh"
export TORVEX_TIME_SCALE=${TORVEX_TIME_SCALE:-10}
sim_start "$SIM" deploy-link

INSTALL=$TORVEX_ROOT/opt/tellano/deployment/rivagent
mkdir -p "$INSTALL/tmp"
cp "$AGENT" "$INSTALL/rivagent"
TOOLS=$TORVEX_ROOT/var/log/torvexsim/tools.log

# Pushed files and the scenarios with this run's paths.
DATA=$WORK/data
mkdir -p "$DATA"
head -c 100000 /dev/urandom >"$DATA/copy.bin"
printf 'echo ran >"%s/script-ran"\r\nexit 0\r\n' "$WORK" >"$DATA/script.bat"
printf 'echo ran >"%s/run-ran"\n' "$WORK" >"$DATA/run.sh"
: >"$DATA/stop.txt"
: >"$DATA/session.txt"
printf 'not a real package' >"$DATA/p.rpm"
printf 'pushed:x:0:0::/:/bin/false\n' >"$DATA/passwd"
printf '[Global]\nConfig=Reply\nStatus-Code=3\nTaskSequence=2\nScheduleId=8\n' >"$DATA/task.cfg"
REAL_PASSWD=$(md5sum </etc/passwd)
mkdir -p "$TORVEX_ROOT/data"
echo kept >"$TORVEX_ROOT/data/keep.txt"
LONG=$(head -c 600 /dev/zero | tr '\0' x)

if in_scenario plain; then
run_pair plain work.scn
expect_eq "plain: the copied file lands byte for byte" "$(md5sum <"$DATA/copy.bin")" \
  "$(md5sum <"$TORVEX_ROOT/data/copy.bin" 2>/dev/null)"
expect_eq "plain: with the Date as its time" "$(stat -c %Y "$DATA/copy.bin")" \
  "$(stat -c %Y "$TORVEX_ROOT/data/copy.bin" 2>/dev/null)"
expect_eq "plain: the converted script ran" "ran" "$(cat "$WORK/script-ran" 2>/dev/null)"
expect_eq "plain: the script was deleted" "no" "$([ -e "$INSTALL/tmp/script" ] && echo yes || echo no)"
expect_eq "plain: a script without .bat runs as received" "ran" "$(cat "$WORK/run-ran" 2>/dev/null)"
expect_eq "plain: of the scripts nothing is left in tmp/ (the DistPkg package stays)" "p.rpm" \
  "$(ls "$INSTALL/tmp" | xargs)"
expect_match "plain: DistPkg ran rpm -i with the option" "rpm -i --nodeps $INSTALL/tmp/p.rpm" "$(cat "$TOOLS")"
expect_match "plain: TimeSync recorded date" "date 06141[0-9]{3}2002" "$(cat "$TOOLS")"
expect_eq "plain: nothing written outside tmp" "no" "$([ -e "$INSTALL/x" ] && echo yes || echo no)"
expect_eq "plain: nothing written beside the install directory" "no" \
  "$([ -e "$TORVEX_ROOT/opt/tellano/x-tellano-rivagent" ] && echo yes || echo no)"
expect_file_eq "plain: a c: destination lands under the system root" "$DATA/passwd" "$TORVEX_ROOT/etc/passwd"
expect_file_eq "plain: a slow sender completes" "$DATA/copy.bin" "$TORVEX_ROOT/data/slow.bin"
expect_eq "plain: three short closes leave the target unchanged" kept "$(cat "$TORVEX_ROOT/data/keep.txt")"
expect_eq "plain: no partial file left beside the targets (one byte over the Size included)" \
  "copy.bin keep.txt slow.bin" "$(ls "$TORVEX_ROOT/data" | xargs)"
expect_eq "plain: the machine's own /etc/passwd is untouched" "$REAL_PASSWD" "$(md5sum </etc/passwd)"
expect_match "plain: the message log is written under the root" "^Reply=GetInventory" \
  "$(cat "$TORVEX_ROOT/var/log/plain-ip.log" 2>/dev/null)"
rm -f "$TORVEX_ROOT/data/copy.bin" "$TORVEX_ROOT/data/slow.bin" "$WORK/script-ran" "$WORK/run-ran"
fi

if in_scenario enciphered; then
run_pair enciphered work.scn enc
expect_eq "enciphered: the copied file lands byte for byte" "$(md5sum <"$DATA/copy.bin")" \
  "$(md5sum <"$TORVEX_ROOT/data/copy.bin" 2>/dev/null)"
expect_eq "enciphered: the converted script ran" "ran" "$(cat "$WORK/script-ran" 2>/dev/null)"
expect_file_eq "enciphered: a slow sender completes" "$DATA/copy.bin" "$TORVEX_ROOT/data/slow.bin"
expect_eq "enciphered: three short closes leave the target unchanged" kept "$(cat "$TORVEX_ROOT/data/keep.txt")"
expect_file_eq "enciphered: one byte over the Size is dropped" "$DATA/copy.bin" "$TORVEX_ROOT/data/extra.bin"
expect_match "enciphered: the message log is written" "^Request=CreateSession" \
  "$(cat "$TORVEX_ROOT/var/log/enciphered-ip.log" 2>/dev/null)"
expect_eq "enciphered: Session-Key values masked in the message log" "" \
  "$(grep -a 'Session-Key=[^*]' "$TORVEX_ROOT/var/log/enciphered-ip.log" 2>/dev/null)"

run_pair corrupt corrupt.scn enc
run_pair refused refused.scn enc
run_pair intrude intrude.scn enc
expect_eq "intrude: the clear answer holding Reply=CreateSession ran nothing" no \
  "$([ -e "$DATA/X3" ] && echo yes || echo no)"
fi

if in_scenario hostile; then
# A server closing after every first message, many times, in each mode: no
# receive path reconnects from inside itself (the stack stays as it was; it
# grew by some kB at each connection when one did).
TORVEX_TIME_SCALE=20 run_pair drops drops.scn
TORVEX_TIME_SCALE=20 run_pair drops-enciphered drops.scn enc

# A stop while a work order's command runs: the command's processes end (the
# one it started in a session of its own too), the agent exits 0.
GENERAL=DebugTrace=True PAIR_WAIT="pgrep -f '[t]ail -f $DATA/stop.txt'" PAIR_STOP="'$INSTALL/rivagent' -stop" \
  run_pair stop stop.scn
expect_eq "stop: no process of the command is left" "" "$(pgrep -f "[t]ail -f $DATA/stop.txt")"
expect_eq "stop: nor the one in a session of its own" "" "$(pgrep -f "[t]ail -f $DATA/session.txt")"
pkill -f "[t]ail -f $DATA/session.txt"
expect_match "stop: the command's end is traced" "the running command is ended" "$(cat "$WORK/stop-agent.txt")"

# A server that stops reading while the agent answers it (400 inventories
# asked for): past the bound of a send the agent renews the connection. The
# sockets' send buffers are made small (in this test's own network namespace
# only), so that the agent waits for room soon.
if [ "${TORVEX_IN_NETNS:-}" != 1 ]; then
  fail "stall: refused outside a private network namespace of the test's own"
else
WMEM=$(cat /proc/sys/net/ipv4/tcp_wmem)
echo "4096 4096 16384" >/proc/sys/net/ipv4/tcp_wmem
run_pair stall stall.scn
expect_match "stall: the bound of the send is traced" "was not taken within 30 s: the connection is renewed" \
  "$(cat "$WORK/stall-agent.txt")"
# The same, and a stop while the agent waits to send: it ends at once with
# status 0 (the connection is held unread until it has; at this time scale
# the bound is 30 s of real time, which the stop does not wait for).
TORVEX_TIME_SCALE=1 PAIR_STOP="'$INSTALL/rivagent' -stop" run_pair stuck stuck.scn
expect_eq "stuck: the stop ended the wait before its bound" "" "$(grep 'was not taken within' "$WORK/stuck-agent.txt")"
echo "$WMEM" >/proc/sys/net/ipv4/tcp_wmem
fi
fi

# Faults in clear; the stalled file channel's three idle minutes go faster.
if in_scenario faults; then
cp "$TORVEX_ROOT/etc/resolv.conf" "$WORK/resolv.conf.orig"
# (The polite reboot ends the scenario: its walls and telinit are awaited.)
TORVEX_TIME_SCALE=20 PAIR_WAIT="grep -q '^telinit 6' '$TOOLS'" run_pair faults faults.scn
expect_file_eq "faults: the file already there is kept" "$DATA/copy.bin" "$TORVEX_ROOT/data/same.bin"
expect_eq "faults: nothing left of a stalled file" no "$([ -e "$TORVEX_ROOT/data/stalled.bin" ] && echo yes || echo no)"
expect_match "faults: Configure applies the pushed configuration to the root's /etc" "192\.168\.7\.2" \
  "$(cat "$TORVEX_ROOT/etc/resolv.conf")"
expect_match "faults: Configure marks the configuration applied" "Config=Reply" \
  "$(cat "$INSTALL/tmp/vclient.cfg" 2>/dev/null)"
expect_match "faults: the polite reboot warns twice, then changes the run level" \
  "wall Tellano RIVAgent\(R\) will reboot this system in 10 seconds wall Tellano RIVAgent\(R\) will reboot this system in 5 seconds telinit 6" \
  "$(grep -E '^(wall|telinit)' "$TOOLS" | tail -n 3 | xargs)"
expect_eq "faults: no X, no xmessage" "" "$(grep '^xmessage' "$TOOLS")"
cp "$WORK/resolv.conf.orig" "$TORVEX_ROOT/etc/resolv.conf"
rm -f "$INSTALL/tmp/vclient.cfg"
: >"$TOOLS"

# An agent killed (kill -9) while a file arrives leaves its temporary beside
# the target; the next start removes it. (At the normal time scale a stalled
# attempt lasts a minute: the kill comes within it.)
scenario killed.scn
cat >"$INSTALL/rivagent.conf" <<CONF
[Transport]
UseMCast=False
TCPAddr=127.0.0.1
TCPPort=16402
CONF
TORVEX_TIME_SCALE=1 "$SERVER" -p 16402 -f 16403 -s "$WORK/killed.scn" >"$WORK/killed-server.txt" 2>&1 &
KILLED_SRV=$!
(cd / && TORVEX_TIME_SCALE=1 exec "$INSTALL/rivagent" -nodaemon >"$WORK/killed-agent.txt" 2>&1) &
AGENT_PID=$!
temporary() { ls "$TORVEX_ROOT/data" | grep -q '^killed\.bin\.riv'; }
wait_for 120 temporary || fail "killed: the file arrives into a temporary"
kill -9 "$AGENT_PID"
wait "$AGENT_PID" 2>/dev/null
AGENT_PID=
kill "$KILLED_SRV"
wait "$KILLED_SRV" 2>/dev/null
expect_match "killed: the temporary is left by the killed agent" '^killed\.bin\.riv' "$(ls "$TORVEX_ROOT/data")"
GENERAL=DebugTrace=True run_pair restarted found.scn
expect_eq "killed: the next start removes it" "" "$(ls "$TORVEX_ROOT/data" | grep '^killed')"
expect_match "killed: its removal is traced" "killed\.bin\.riv.{6}, left by a transfer that did not end" \
  "$(cat "$WORK/restarted-agent.txt")"
fi

# The machine: users, the self-update, a reboot.
if in_scenario machine; then
"$SIM" ctl --root "$TORVEX_ROOT" host login alice pts/1 >/dev/null
"$SIM" ctl --root "$TORVEX_ROOT" host login alice pts/2 >/dev/null
# (The update and the reboot run behind the agent: both awaited.)
LOGNAME=operator PAIR_WAIT="grep -q '^rpm -U' '$TOOLS' && grep -q '^reboot$' '$TOOLS' && ! test -e '$INSTALL/DoUpdate'" \
  run_pair machine machine.scn
expect_match "machine: the self-update installs the pushed package" \
  "^rpm -U --force $INSTALL/tellano-rivagent-5.5-8.i386.rpm$" "$(cat "$TOOLS")"
expect_eq "machine: the update script removes itself" no "$([ -e "$INSTALL/DoUpdate" ] && echo yes || echo no)"
expect_match "machine: the reboot is run" "^reboot$" "$(cat "$TOOLS")"
: >"$TOOLS"

# Start-up refusals.
OUT=$(setpriv --reuid=65534 --regid=65534 --clear-groups "$INSTALL/rivagent" -nodaemon 2>&1)
expect_eq "non-root: exit 1" 1 $?
expect_match "non-root: the message with its bell" $'Please log in as root.*\a' "$OUT"
"$INSTALL/rivagent" -bogus >"$WORK/opt.txt" 2>&1
expect_eq "an unknown option: exit 1" 1 $?
expect_match "an unknown option is named" "Illegal command-line argument -bogus" "$(cat "$WORK/opt.txt")"
"$INSTALL/rivagent" '?' >/dev/null 2>&1
expect_eq "?: exit 2" 2 $?

# Demo mode: the agent registers; a message written to the FIFO is sent and
# its answer printed.
cat >"$INSTALL/rivagent.conf" <<CONF
[General]
IPTraceFile=/var/log/rivagent-messages.log
[Transport]
UseMCast=False
TCPAddr=127.0.0.1
TCPPort=16402
CONF
"$SERVER" -p 16402 -f 16403 -d "$WORK/demo.fifo" >"$WORK/demo-server.txt" 2>&1 &
DEMO=$!
wait_for 10 test -p "$WORK/demo.fifo" || fail "demo mode: the FIFO is made"
(cd / && exec "$INSTALL/rivagent" -nodaemon >"$WORK/demo-agent.txt" 2>&1) &
AGENT_PID=$!
wait_for 60 grep -Eq '^Reply=(UpdateComputer|AddComputer)' "$WORK/demo-server.txt" ||
  fail "demo mode: the registration is answered"
echo 'Request=WorkToDo\nExecute=exit 6\n' >"$WORK/demo.fifo"
wait_for 60 grep -q '^Status-Code=1536' "$WORK/demo-server.txt"
expect_match "demo mode: a message from the FIFO is answered and printed" "Status-Code=1536" "$(cat "$WORK/demo-server.txt")"
# The line the README and the run command print, as it stands.
echo 'Request=GetInventory' > "$WORK/demo.fifo"
# (The agent writes its message log after the answer went out: both awaited.)
inventory_seen() {
  grep -q '^Reply=GetInventory' "$WORK/demo-server.txt" &&
    grep -q '^Reply=GetInventory' "$TORVEX_ROOT/var/log/rivagent-messages.log"
}
wait_for 120 inventory_seen
expect_match "demo mode: the README's line brings the inventory" "Have-PXE=Yes" "$(cat "$WORK/demo-server.txt")"
expect_match "demo mode: the message log under the root holds it" "^Reply=GetInventory" \
  "$(cat "$TORVEX_ROOT/var/log/rivagent-messages.log" 2>/dev/null)"
kill "$AGENT_PID" "$DEMO"; wait "$AGENT_PID" "$DEMO" 2>/dev/null; AGENT_PID=

# One instance: an agent whose server is not there keeps trying; a second
# start is refused; "-stop" ends the first and its caller's shell goes on.
startup_conf() {
  cat >"$INSTALL/rivagent.conf" <<CONF
[General]
IPTraceFile=$WORK/startup-ip.log
[Transport]
UseMCast=False
TCPAddr=127.0.0.1
TCPPort=16409
[Account]
EncryptSessions=False
CONF
}
# start_agent NAME: a fresh agent in the background, its console in NAME.txt.
start_agent() {
  (cd / && exec "$INSTALL/rivagent" -nodaemon >"$WORK/$1.txt" 2>&1) &
  AGENT_PID=$!
}
startup_conf
start_agent first
wait_for 20 grep -q 'unable to connect to server' "$WORK/first.txt" || fail "the first agent tries its server"
"$INSTALL/rivagent" -nodaemon >"$WORK/second.txt" 2>&1
expect_eq "a second start: exit 1" 1 $?
expect_eq "a second start leaves the first running" 0 "$(kill -0 "$AGENT_PID" 2>/dev/null; echo $?)"
OUT=$(sh -c '"$1" -stop; echo "the caller goes on"' sh "$INSTALL/rivagent" 2>&1)
expect_match "-stop: the caller's shell lives on" "the caller goes on" "$OUT"
wait "$AGENT_PID"
expect_eq "-stop: the running agent ends with status 0" 0 $?
AGENT_PID=

# A plain file where the install directory's tmp/ belongs refuses the start.
startup_conf
mv "$INSTALL/tmp" "$WORK/tmp.kept"
touch "$INSTALL/tmp"
timeout 120 "$INSTALL/rivagent" -nodaemon >"$WORK/tmpfile.txt" 2>&1
expect_eq "a plain file tmp: exit 1" 1 $?
expect_match "a plain file tmp: traced" "unable to mkdir .*/rivagent/tmp" "$(cat "$WORK/tmpfile.txt")"
rm -f "$INSTALL/tmp"
mv "$WORK/tmp.kept" "$INSTALL/tmp"

# Without /proc/version under the root the agent refuses to run.
BARE=$WORK/bare
mkdir -p "$BARE/opt/tellano/deployment/rivagent"
cp "$AGENT" "$BARE/opt/tellano/deployment/rivagent/rivagent"
TORVEX_ROOT=$BARE "$BARE/opt/tellano/deployment/rivagent/rivagent" -nodaemon >/dev/null 2>&1
expect_eq "no /proc/version: exit 1" 1 $?

# A vclient.cfg the server prepared on a second mounted file system (/boot):
# one that others may write is ignored; a root-owned one is moved, applied and
# the machine restarted (telinit 6) before any connection.
mkdir -p "$TORVEX_ROOT/boot"
cp "$SRC/fixtures/vclient.cfg" "$TORVEX_ROOT/boot/vclient.cfg"
chmod 0666 "$TORVEX_ROOT/boot/vclient.cfg"
startup_conf
start_agent writable
wait_for 20 grep -q 'unable to connect to server' "$WORK/writable.txt" || fail "an others-writable vclient.cfg: the agent goes on"
expect_match "an others-writable vclient.cfg is ignored" "boot/vclient.cfg is not a root-owned" "$(cat "$WORK/writable.txt")"
expect_eq "an others-writable vclient.cfg stays where it is" yes "$([ -e "$TORVEX_ROOT/boot/vclient.cfg" ] && echo yes)"
kill "$AGENT_PID"; wait "$AGENT_PID"; AGENT_PID=
chmod 0644 "$TORVEX_ROOT/boot/vclient.cfg"
start_agent prepared
wait_for 20 grep -q '^telinit 6' "$TOOLS" || fail "a prepared vclient.cfg: telinit 6 recorded"
expect_eq "a prepared vclient.cfg is moved away" no "$([ -e "$TORVEX_ROOT/boot/vclient.cfg" ] && echo yes || echo no)"
expect_match "a prepared vclient.cfg is applied" "192\.168\.7\.2" "$(cat "$TORVEX_ROOT/etc/resolv.conf" 2>/dev/null)"
expect_match "a prepared vclient.cfg moves the agent to its new server" "TCPAddr=192\.168\.7\.9" "$(cat "$INSTALL/rivagent.conf")"
expect_eq "a prepared vclient.cfg: no connection before the restart" "" "$(grep 'unable to connect to server' "$WORK/prepared.txt")"
kill "$AGENT_PID"; wait "$AGENT_PID"
expect_eq "a prepared vclient.cfg: the waiting agent ends with status 0" 0 $?
AGENT_PID=

# A hostile vclient.cfg at the root (multi-line and shell-text values): the
# start applies none of its values to the system's files and, nothing
# changed, does not restart the machine.
: >"$TOOLS"
rm -f "$INSTALL/tmp/vclient.cfg"
ETC="$TORVEX_ROOT/etc/sysconfig/network-scripts/ifcfg-eth0 $TORVEX_ROOT/etc/sysconfig/network $TORVEX_ROOT/etc/hosts"
# shellcheck disable=SC2086
ETC_BEFORE=$(cat $ETC | md5sum)
cp "$SRC/fixtures/hostile-vclient.cfg" "$TORVEX_ROOT/vclient.cfg"
chmod 0644 "$TORVEX_ROOT/vclient.cfg"
startup_conf
start_agent hostile
wait_for 60 grep -q 'unable to connect to server' "$WORK/hostile.txt" || fail "a hostile vclient.cfg: the agent goes on"
expect_match "a hostile vclient.cfg is marked applied" "Config=Reply" "$(cat "$INSTALL/tmp/vclient.cfg" 2>/dev/null)"
# shellcheck disable=SC2086
expect_eq "a hostile vclient.cfg: ifcfg, network and hosts as they were" "$ETC_BEFORE" "$(cat $ETC | md5sum)"
expect_eq "a hostile vclient.cfg: nothing changed, no restart of the machine" "" "$(grep '^telinit' "$TOOLS")"
expect_match "a hostile vclient.cfg: its values refused with a trace" "Address is not a dotted IPv4 address" \
  "$(cat "$WORK/hostile.txt")"
kill "$AGENT_PID"; wait "$AGENT_PID"; AGENT_PID=
fi

echo "$PASSES passed, $FAILS failed"
[ "$FAILS" = 0 ]
