#!/bin/bash
# The run command (scripts/run.sh) end to end, inside private IPC and network
# namespaces with its run directory under a temporary directory: snmpd runs as
# the distribution's snmpd user with a write community made for the run root;
# a second start is refused; after a kill -9 of everything it started, stop and
# start again work, keeping the user's snmpd.local.conf, whose trapsink gets the
# traps; a killed agent is logged as gone by its peer, its objects answer no
# more, it shows dead in the status and is the only component a start brings
# back (and its objects with it); snmptrapd and snmpd started again keep their
# logs; a stop ends the peers, the event daemon and the test server with status
# 0 and leaves no process and no IPC object behind, killing (and naming)
# what does not end. Throughout, another user holds a shared lock on the run
# lock an earlier run left readable by all: the start makes it again, root's
# alone, and says so, and every later start, restart and stop works. The
# trap mail an earlier run left writable by all is made again and stays
# root's, as it is when the daemons make it. The first start runs under
# umask 0, and what it makes is root's to write alone. The tree has no build/: the
# suite is started from another build tree (TORVEX_BUILD_DIR), which the
# status, the restarts and the stops use without being told, and a restart
# naming another tree is refused.
#   run_e2e_test.sh <top> <build dir>
set -u
TOP=$1 BUILD=$2
. "$TOP/tests/e2e/run_lib.sh"
# The stop's wait before it kills what is left: long enough for the peers on
# a loaded machine, short for the test.
run_setup run-e2e 15
# Everyone may reach the run directory, as in a checkout.
chmod 755 "$WORK"
# A copy of the tree's top without its build/ (the run command's default).
mkdir "$WORK/top"
for e in "$TOP"/*; do [ "${e##*/}" = build ] || ln -s "$e" "$WORK/top/${e##*/}"; done
run() { sh "$WORK/top/scripts/run.sh" "$@"; }
STATION= OUTSIDER=
cleanup_more() {
  [ -n "$STATION" ] && kill "$STATION" 2>/dev/null
  [ -n "$OUTSIDER" ] && kill "$OUTSIDER" 2>/dev/null
}
get() { snmpget -v2c -c "$1" -t 2 -r 1 -Ov 127.0.0.1:16100 "$2" 2>&1; }
# in_sessions <groups...>: live processes of the components' sessions.
in_sessions() {
  for g in "$@"; do
    ps -eo pid=,pgid=,sid=,stat= | awk -v g="$g" '$2 == g && $3 == g && $4 !~ /^Z/ {printf " %s", $1}'
  done
}
# The System V objects of this namespace (only the run makes any here).
ipc_keys() { ipcs -"$1" | awk '$1 ~ /^0x/ {print $1}' | sort | xargs; }
REV=.1.3.6.1.4.1.232.5.1.1.0

run --profile nosuch > "$WORK/badprofile.out" 2>&1
expect_eq "an unknown profile is refused" "2" "$?"
expect_match "... listing the profiles" "profiles are:.* default .*scsi" "$(cat "$WORK/badprofile.out")"
expect_eq "... before anything starts" "" "$(ls "$RUN/pids" 2>/dev/null)"

# A run directory another user made before the first start (in a directory
# all may write), their link in place of the build log: a start that must
# build torvexheld first refuses and writes nothing through the link.
mkdir -m 1777 "$WORK/shared"
echo "root's own" > "$WORK/victim"
setpriv --reuid=65534 --regid=65534 --clear-groups sh -c \
  "mkdir -p '$WORK/shared/run/log' && ln -s '$WORK/victim' '$WORK/shared/run/log/build.log'"
mkdir "$WORK/unbuilt" && : > "$WORK/unbuilt/build.ninja"
TORVEX_RUN_DIR=$WORK/shared/run TORVEX_BUILD_DIR=$WORK/unbuilt TORVEX_RUN_NO_BUILD= run > "$WORK/foreign.out" 2>&1
expect_eq "a first start in another user's run directory is refused" "1" "$?"
expect_eq "... writing nothing through their link" "root's own" "$(cat "$WORK/victim")"
expect_match "... and says why" "$WORK/shared/run is not a directory of this user's that only it may write" \
  "$(cat "$WORK/foreign.out")"

# The run lock and the profile as an earlier run left them, readable by all,
# and its trap mail, writable by all (the peers mailed with no umask);
# another user holds a shared lock on that run lock, for the whole test.
mkdir -p "$RUN"
(umask 022 && : > "$RUN/lock" && echo default > "$RUN/profile")
(umask 0 && echo "an earlier mail" > "$RUN/trapmail.txt")
setpriv --reuid=65534 --regid=65534 --clear-groups flock -s "$RUN/lock" sleep 900 \
  > "$WORK/outsider.out" 2>&1 < /dev/null &
OUTSIDER=$!
wait_for 30 sh -c "! flock -n -x '$RUN/lock' true" || fail "another user holds the run lock: $(cat "$WORK/outsider.out")"
# Started under the loosest umask an operator may have: what it makes is
# root's to write alone all the same (the system root's tmp is sticky, as a
# machine's is).
(umask 0 && run > "$WORK/start.out" 2>&1)
expect_eq "the run command starts" "0" "$?"
expect_eq "... under umask 0, its directories and logs writable by root alone" "" \
  "$(find "$RUN" -type d -perm /022 ! -perm -1000 2>/dev/null; find "$RUN/log" -type f -perm /022 2>/dev/null)"
expect_match "... making its lock that others could open again, saying so" \
  "scripts/run.sh: its lock $RUN/lock could be opened by other users \(mode 0644\): made again, mode 0600" \
  "$(cat "$WORK/start.out")"
expect_match "... and the profile it reads its state from" \
  "scripts/run.sh: $RUN/profile could be opened by other users \(mode 0644\): made again, mode 0600" \
  "$(cat "$WORK/start.out")"
expect_match "... and the trap mail others could write" \
  "scripts/run.sh: $RUN/trapmail.txt could be written by other users \(mode 0666\): made again, mode 0600" \
  "$(cat "$WORK/start.out")"
expect_eq "... root's alone now, as its other files" "600 600 600 600 600 600" \
  "$(stat -c %a "$RUN/lock" "$RUN/profile" "$RUN/pids" "$RUN/boot-id" "$RUN/build-dir" "$RUN/trapmail.txt" | xargs)"
expect_eq "... the mail kept" "an earlier mail" "$(head -n 1 "$RUN/trapmail.txt")"
# From here on the run command is not told the build tree: the run's own
# records say it.
unset TORVEX_BUILD_DIR
expect_eq "... having seen each agent's first poll" "" "$(grep 'no sign of the first pass' "$WORK/start.out")"
expect_match "... another user's lock on the new file is refused at its open" "Permission denied" \
  "$(setpriv --reuid=65534 --regid=65534 --clear-groups flock -n -s "$RUN/lock" true 2>&1)"
wait_for 120 bash -c "snmpget -v2c -c public -t 1 -r 0 -Ov 127.0.0.1:16100 $REV | grep -q INTEGER" &&
  pass "the road answers" || fail "the road answers"
expect_match "snmpd runs as the distribution's snmpd user" "^(Debian-snmp|snmp)$" \
  "$(ps -o user= -p "$(pid_of snmpd)" | xargs)"
expect_eq "the write community is root's alone" "600" "$(stat -c %a "$RUN/write-community")"
expect_eq "... and so is snmpd.conf" "600" "$(stat -c %a "$RUN/root/etc/snmp/snmpd.conf")"
expect_match "the start says how to use it" "cat $RUN/write-community" "$(cat "$WORK/start.out")"
community=$(cat "$RUN/write-community")
expect_match "the write community is random" "^[0-9a-f]{24}$" "$community"
# The first drive-array controller's blink time: a writable counter.
BLINK=.1.3.6.1.4.1.232.3.2.2.1.1.22.4
wait_for 120 bash -c "snmpget -v2c -c public -t 1 -r 0 -Ov 127.0.0.1:16100 $BLINK | grep -q Counter32" ||
  fail "the drive-array agent's objects appear"
expect_eq "a SET with the write community" "Gauge32: 3000" \
  "$(snmpset -v2c -c "$community" -t 5 -r 0 -Ov 127.0.0.1:16100 $BLINK u 3000 2>&1)"
expect_match "'private' writes nothing" "Timeout|noAccess|notWritable|Error" \
  "$(snmpset -v2c -c private -t 1 -r 0 -Ov 127.0.0.1:16100 $BLINK u 8 2>&1)"
# A blink counts down by 150 at each poll of the agent (5 s here).
expect_match "... the value is the one set" "^Counter32: (3000|2850|2700)$" "$(get public $BLINK)"
# A drive's blink: at the agent's next refresh its BlinkTime reads the time
# the controller has left (less the agent's step), which the shipped
# controller counts down at 5 units a second: 600 is still blinking then.
DRIVE_BLINK=.1.3.6.1.4.1.232.3.2.5.1.1.56.4.0
wait_for 120 bash -c "snmpget -v2c -c public -t 1 -r 0 -Ov 127.0.0.1:16100 $DRIVE_BLINK | grep -q Counter32" ||
  fail "the drive's row appears"
expect_eq "a drive's blink" "Gauge32: 600" \
  "$(snmpset -v2c -c "$community" -t 5 -r 0 -Ov 127.0.0.1:16100 $DRIVE_BLINK u 600 2>&1)"
# Read once a pass of the agent that began 6 s or more after the SET has
# ended (the next has begun; each identifies the controller anew): a
# controller counting 150 units a second would have ended the blink by then.
t0=${EPOCHSECONDS:-$(date +%s)}
ARRAY_LOG=$RUN/root/var/log/torvexsim/array.log
passes() { grep -c " qdx: .*identify controller" "$ARRAY_LOG" 2>/dev/null; }
later() { [ "${EPOCHSECONDS:-$(date +%s)}" -ge $((t0 + 6)) ]; }
wait_for 60 later
n=$(passes)
wait_for 60 eval '[ "$(passes)" -ge $((n + 2)) ]' || fail "two passes of the drive-array agent"
expect_match "... counts down on the agent's refreshes, still above 0 a pass 6 s later" "^Counter32: [1-9][0-9]*$" \
  "$(get public $DRIVE_BLINK)"
# The foundation stand-in publishes the profile's file systems.
wait_for 120 bash -c "snmpget -v2c -c public -t 1 -r 0 -Ov 127.0.0.1:16100 .1.3.6.1.4.1.232.11.2.4.1.1.2.2 | grep -q /var" &&
  pass "the foundation stand-in's file systems answer" || fail "the foundation stand-in's file systems answer"
# A quiet log: no queue-size complaint, no line per SNMP request, no missing
# task-result file of the deployment agent.
expect_eq "no log speaks of the queue's size" "" "$(grep -l 'msgctl IPC_SET' "$RUN"/log/*.log)"
expect_eq "snmpd logs no request" "0" "$(grep -c 'Connection from' "$RUN/log/snmpd.log")"
wait_for 120 grep -q "Agent record updated" "$RUN/log/rivagent.log" ||
  fail "the deployment agent registers with its test server"
expect_eq "... and finds its task-result file" "0" "$(grep -c 'Critical' "$RUN/log/rivagent.log")"
run status > "$WORK/status.out" 2>&1
expect_eq "the status of a whole suite" "0" "$?"
expect_eq "... lists every component running" "23 0" \
  "$(grep -c ' running$' "$WORK/status.out") $(grep -Ec ' dead( |$)' "$WORK/status.out")"

# A second start while the suite runs is refused and changes nothing.
run > "$WORK/second.out" 2>&1
expect_eq "a second start is refused" "1" "$?"
expect_match "... saying the suite is running" "already running" "$(cat "$WORK/second.out")"
expect_match "... and the first suite still answers" "INTEGER" "$(get public $REV)"
# A trap mail the daemons make is root's alone: the one the run kept gets
# the link's (the NIC agent mails it), and one made afresh, the tape drive's
# (the storage peer, which runs with no umask, mails it).
expect_eq "the trap mail is as the run made it" "600" "$(stat -c %a "$RUN/trapmail.txt")"
mailed() { grep -q "$1" "$RUN/trapmail.txt" 2>/dev/null; }
TORVEX_ROOT=$RUN/root "$BUILD/sim/torvexsim" ctl nic link eth1 down > /dev/null 2>&1
wait_for 120 mailed "NIC Link is Down" || fail "the link's trap is mailed"
expect_eq "... root's alone with the mail in it" "600" "$(stat -c %a "$RUN/trapmail.txt")"
rm -f "$RUN/trapmail.txt"
TORVEX_ROOT=$RUN/root "$BUILD/sim/torvexsim" ctl scsi set 0:0:5:0 clean required > /dev/null 2>&1
wait_for 120 mailed "Trap-ID=5008" || fail "the tape drive's trap is mailed"
expect_eq "... and so is one the daemons make afresh" "600" "$(stat -c %a "$RUN/trapmail.txt")"

# Everything killed hard (a crash): stop clears what is left, IPC objects
# included, and a start works again.
wait_for 120 bash -c "ipcs -s | grep -q 0x0000033d" ||
  fail "the fibre-channel plug-in's semaphore is made"
made="$(ipc_keys q) | $(ipc_keys m) | $(ipc_keys s)"
expect_match "the run makes its IPC objects" "0x000004d2.*\| .*0x0000bbbd.* \| 0x0000033d" "$made"
all=$(entries)
kill -9 $(awk '{print $3}' "$RUN/pids")
wait_for 60 none_live $all || fail "a kill -9 ends everything"
run stop > "$WORK/stop.out" 2>&1
expect_eq "stop after a crash" "0" "$?"
expect_match "... passes over what is gone" "is not running" "$(cat "$WORK/stop.out")"
expect_eq "... and removes every IPC object" " |  | " "$(ipc_keys q) | $(ipc_keys m) | $(ipc_keys s)"
# A trapsink of one's own in snmpd.local.conf: the run keeps the file (it
# writes snmpd.conf afresh) and the peers send their traps there too.
printf 'trapsink 127.0.0.1:16299 public\n' > "$RUN/root/etc/snmp/snmpd.local.conf"
python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 16299))
while True:
    d = s.recv(65535)
    with open(sys.argv[1], "ab") as f:
        f.write(d)
' "$WORK/own-station.out" > /dev/null 2>&1 &
STATION=$!
# The storage peer's log goes on across starts: what this start connects is
# what follows its lines so far.
peer_lines=$(wc -l < "$RUN/log/zagstorpeerd.log")
# A start afresh (nothing of the suite is left) runs the tree it is given.
TORVEX_BUILD_DIR=$BUILD run > "$WORK/again.out" 2>&1
expect_eq "start after a crash" "0" "$?"
wait_for 120 bash -c "snmpget -v2c -c public -t 1 -r 0 -Ov 127.0.0.1:16100 $REV | grep -q INTEGER" &&
  pass "the road answers again" || fail "the road answers again"
expect_eq "the write community stays with the run root" "$community" "$(cat "$RUN/write-community")"
expect_eq "snmpd.local.conf is kept" "trapsink 127.0.0.1:16299 public" "$(cat "$RUN/root/etc/snmp/snmpd.local.conf")"
TORVEX_ROOT=$RUN/root "$BUILD/sim/torvexsim" ctl scsi set 0:0:5:0 clean required > /dev/null 2>&1
wait_for 60 test -s "$WORK/own-station.out" && pass "... and the station of one's own" ||
  fail "a trapsink in snmpd.local.conf gets the traps"
kill "$STATION" 2>/dev/null

# The SCSI agent killed: its peer logs it gone, the status names it dead, and
# a start brings back only it. First the agents this start began, connected
# to their peer (its log goes on across starts) and answering.
connected_again() { tail -n +"$((peer_lines + 1))" "$RUN/log/zagstorpeerd.log" | grep -q "Connect agent: *$1"; }
wait_for 120 connected_again zagscsid || fail "the SCSI agent connects"
wait_for 120 connected_again zagarrayd || fail "the drive-array agent connects"
wait_for 120 bash -c "snmpget -v2c -c public -t 2 -r 1 -Ov 127.0.0.1:16100 $BLINK | grep -q Counter32" ||
  fail "the drive-array agent's objects answer"
before=$(awk '$2 != "zagscsid" {print $2, $3}' "$RUN/pids")
# The SCSI agent's first object, and another agent's of the same peer.
scsi_oid=$(snmpgetnext -v2c -c public -t 2 -r 1 -On 127.0.0.1:16100 .1.3.6.1.4.1.232.5.2 2>&1 | awk '{print $1}')
expect_match "the SCSI agent's objects answer" "^\.1\.3\.6\.1\.4\.1\.232\.5\.2\." "$scsi_oid"
scsi_value=$(get public "$scsi_oid")
scsi=$(pid_of zagscsid)
kill -9 "$scsi"
wait_for 120 grep -q "agent zagscsid (pid $scsi) is gone" "$RUN/log/zagstorpeerd.log" &&
  pass "the peer logs the killed agent gone" || fail "the peer logs the killed agent gone"
expect_match "... its objects answer no more" "No Such (Object|Instance)" "$(get public "$scsi_oid")"
# A walk once the X-socket master's kept GETNEXT answers (3 s) are past:
# the walk's first GETNEXT is the one asked above.
scsi_walk() { snmpwalk -v2c -c public -t 2 -r 1 -On 127.0.0.1:16100 .1.3.6.1.4.1.232.5.2 2>&1 | grep '^\.1\.3\.6\.1\.4\.1\.232\.5\.2\.'; }
scsi_walk_empty() { [ -z "$(scsi_walk)" ]; }
wait_for 30 scsi_walk_empty && pass "... nor in a walk" || fail "... nor in a walk: $(scsi_walk | head -3)"
expect_match "... another agent's of the same peer still do" "^Counter32: " "$(get public $BLINK)"
run status > "$WORK/status2.out" 2>&1
expect_eq "the status with a dead agent" "1" "$?"
expect_match "... names it dead" "^ *zagscsid +$scsi +dead( |$)" "$(cat "$WORK/status2.out")"
expect_eq "... and only it" "1 22" \
  "$(grep -Ec ' dead( |$)' "$WORK/status2.out") $(grep -c ' running$' "$WORK/status2.out")"
TORVEX_BUILD_DIR=$WORK/other run > "$WORK/other.out" 2>&1
expect_eq "a restart from another build tree is refused" "1" "$?"
expect_match "... saying which the suite runs" "runs the programs of the build tree $BUILD; stop it first" \
  "$(cat "$WORK/other.out")"
run > "$WORK/restart.out" 2>&1
expect_eq "a start with a dead agent" "0" "$?"
expect_match "... says what it restarts" "died.*: zagscsid$" "$(cat "$WORK/restart.out")"
expect_eq "... restarts nothing else" "$before" "$(awk '$2 != "zagscsid" {print $2, $3}' "$RUN/pids")"
expect_match "... and the agent runs again" "^ [0-9]+$" "$(live "zagscsid:$(pid_of zagscsid)")"
wait_for 120 bash -c "sed '1,/agent zagscsid (pid $scsi) is gone/d' '$RUN/log/zagstorpeerd.log' | grep -q 'Connect agent: *zagscsid'" &&
  pass "... and connects to its peer" || fail "... and connects to its peer"
wait_for 120 eval 'get public "$scsi_oid" | grep -q "^${scsi_value%%:*}: "' &&
  pass "... and its objects answer again" || fail "... and its objects answer again"

# snmptrapd and snmpd killed: a start brings them back, and their logs (the
# traps seen so far among them) are appended to, not emptied.
cp "$RUN/traps.log" "$WORK/traps.before"
cp "$RUN/log/snmpd.log" "$WORK/snmpd.before"
expect_match "traps were seen" "TRAP|Trap|trap" "$(cat "$WORK/traps.before")"
kill -9 "$(pid_of snmptrapd)" "$(pid_of snmpd)"
wait_for 60 none_live "snmptrapd:$(pid_of snmptrapd)" "snmpd:$(pid_of snmpd)" || fail "snmpd and snmptrapd end"
run > "$WORK/restart2.out" 2>&1
expect_match "a start restarts snmptrapd and snmpd" "died.*: snmptrapd snmpd$" "$(cat "$WORK/restart2.out")"
wait_for 120 bash -c "snmpget -v2c -c public -t 1 -r 0 -Ov 127.0.0.1:16100 $REV | grep -q INTEGER" ||
  fail "the road answers after snmpd's restart"
# starts_with <file> <earlier copy>: the file begins with all of the copy.
starts_with() { cmp -s -n "$(stat -c %s "$2")" "$1" "$2"; }
starts_with "$RUN/traps.log" "$WORK/traps.before" && pass "traps.log keeps the traps seen before" ||
  fail "traps.log was emptied at snmptrapd's start"
starts_with "$RUN/log/snmpd.log" "$WORK/snmpd.before" && pass "snmpd.log keeps what snmpd logged before" ||
  fail "snmpd.log was emptied at snmpd's start"

# The health driver's thread lender killed: a start brings it back alone under
# the running driver, and the driver's threads are its own again (a fan pulled
# is processed, then put back).
lender=$(pid_of vqxkthreadd)
kill -9 "$lender"
wait_for 60 none_live "vqxkthreadd:$lender" || fail "the lender ends"
run > "$WORK/restart3.out" 2>&1
expect_eq "a start with the thread lender killed" "0" "$?"
expect_match "... restarts it alone" "died.*: vqxkthreadd$" "$(cat "$WORK/restart3.out")"
run status > "$WORK/status3.out" 2>&1
expect_match "... which runs" "^ *vqxkthreadd +$(pid_of vqxkthreadd) +running$" "$(cat "$WORK/status3.out")"
hgpi() { TORVEX_ROOT=$RUN/root "$BUILD/sim/torvexsim" ctl health gpi 2 "$1" > /dev/null 2>&1; }
hgpi 0
wait_for 60 grep -q "^ 1  Basic Fan    System Board    Absent" "$RUN/root/proc/vqxfan" &&
  pass "... and serves the driver: a fan pulled is processed" || fail "a fan pulled: $(cat "$RUN/root/proc/vqxfan")"
hgpi 1
wait_for 60 grep -q "^ 1  Basic Fan    System Board    Nominal" "$RUN/root/proc/vqxfan" ||
  fail "the fan put back: $(cat "$RUN/root/proc/vqxfan")"

# A component that does not end at the stop signal (here: stopped) is killed
# once the stop's wait is over, and the stop says so; nothing is left.
started=$(entries)
groups=$(awk '{print $4}' "$RUN/pids")
kill -STOP "$(pid_of zagided)"
# A stop killed hard while it waits for them: its wait does not keep the run's
# lock, so the next stop goes on at once.
sh "$WORK/top/scripts/run.sh" stop > "$WORK/stop-killed.out" 2>&1 &
stopper=$!
wait_for 60 pgrep -f "torvexheld members $RUN -w" || fail "the stop waits for the agents"
# Meanwhile the records are not the suite's state: the status says a stop is
# under way instead of naming what it stopped dead.
run status > "$WORK/status-busy.out" 2>&1
expect_eq "status while a stop is under way" "4" "$?"
expect_match "... says so, naming it" "is starting or stopping the suite in .* \\(pid $stopper\\)" \
  "$(cat "$WORK/status-busy.out")"
kill -9 "$stopper"
wait "$stopper" 2>/dev/null
run stop > "$WORK/stop2.out" 2>&1
expect_eq "stop" "0" "$?"
expect_eq "... also right after a stop killed hard" "" "$(grep 'already starting or stopping' "$WORK/stop2.out")"
expect_match "... kills what does not end, saying so" "^killing zagided: " "$(cat "$WORK/stop2.out")"
expect_eq "... no error of the shell's" "" "$(grep -E '^(scripts/run.sh|sh): [0-9]+: ' "$WORK"/stop*.out)"
expect_match "... another user's lock on the old run lock held it out of none of them" "^ [0-9]+$" \
  "$(live "flock:$OUTSIDER")"
expect_eq "nothing left running" "" "$(live $started)"
expect_eq "... nor in the components' sessions" "" "$(in_sessions $groups)"
expect_eq "... and no IPC object" " |  | " "$(ipc_keys q) | $(ipc_keys m) | $(ipc_keys s)"
expect_eq "agents stopped before their peers find their queue there" "" \
  "$(grep -l 'PEER3004' "$RUN"/log/*.log)"
# What the stop's signal ends ends cleanly: the peers, the event daemon and
# the test server with status 0, as their waiters write it.
for n in zagfdtnpeerd zagsvrpeerd zagstorpeerd zageventd rivtestsrv; do
  expect_match "$n ends with status 0 at the stop" "^scripts/run.sh: $n \(pid [0-9]+\) ended: exit status 0$" \
    "$(tail -n 1 "$RUN/log/$n.log")"
done
run status > /dev/null 2>&1
expect_eq "the status after a stop" "3" "$?"
echo "$PASSES passed, $FAILS failed"
[ "$FAILS" -eq 0 ]
