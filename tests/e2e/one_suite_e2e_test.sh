#!/bin/bash
# One suite per machine, and a start that fails says so: two run roots (two
# clones) of the run command (scripts/run.sh) in one pair of private IPC and
# network namespaces.
#   - suite B starts beside a queue another user made under the event queue's
#     key (with a live process of theirs that sent to it), which zageventd
#     replaces, and beside a socket bound v6-only on [::]:16100;
#   - suite B started, then killed hard (its IPC objects and run/pids left);
#     suite A starts beside what B left;
#   - B's start beside A is refused, naming A's processes and run root, and
#     changes nothing; B's stop, with the entries of its crashed run, leaves
#     A's queue, segment and semaphore: A's fuse alert is trapped once;
#   - A restarting a killed agent whose start is refused (its lock held):
#     exit 1, the agent named with its log's lines, not "restarted"; the
#     status tells a killed agent from one that ended by itself; a killed
#     dispatch server restarted while the agents still have its segment;
#     an agent that ends within its first pass after its restart: exit 1,
#     named with its log's lines;
#   - a start whose peer is refused stops what it started and exits 1 at
#     once; a start with snmpd's port taken exits 1 naming the holder.
#   one_suite_e2e_test.sh <top> <build dir>
set -u
TOP=$1 BUILD=$2
. "$TOP/tests/e2e/run_lib.sh"
run_setup one-suite-e2e 15
export TORVEX_RACK_ALERT_PAUSE_MS=1000
# An agent starved by a busy machine is given 3 s, not 200 ms, to take an alert.
export TORVEX_IPMB_ACK_MS=3000
A=$WORK/a B=$WORK/b
HOLDERS=
cleanup_more() {
  for h in $HOLDERS; do kill "$h" 2>/dev/null; done
  for r in "$A" "$B"; do
    if [ -f "$r/pids" ]; then awk '{print $3; print $4}' "$r/pids" | xargs -r kill -9 2>/dev/null; fi
  done
}
# in <run dir> <command...>: the run command's settings for that run root.
in_run() { local r=$1; shift; TORVEX_RUN_DIR=$r "$@"; }
SIM=$BUILD/sim/torvexsim
walk_rows() { snmpwalk -v2c -c public -t 5 -r 1 127.0.0.1:16100 "$1" 2>/dev/null | wc -l; }
# of_root <root>: the processes started for that run root (an ended one
# shows no environment).
of_root() { grep -lzxF "TORVEX_ROOT=$1" /proc/[0-9]*/environ 2>/dev/null | sed 's|^/proc/||; s|/environ$||' | xargs; }
# ipc_ids: "key id" of every System V object under a key (all are the
# suites' here; the simulated board's private segments come and go).
ipc_ids() { for k in q m s; do ipcs -"$k" | awk '$1 ~ /^0x/ && $1 != "0x00000000" {print $1, $2}'; done | sort; }
# hold_lock <root> <program>: a process (not the program) holds its lock.
hold_lock() {
  mkdir -p "$1/var/run"
  (umask 077; exec 8>> "$1/var/run/$2.pid"; flock -x 8; exec sleep 600) &
  HOLDERS="$HOLDERS $!"
  wait_for 10 sh -c "! flock -n '$1/var/run/$2.pid' true" || fail "the lock of $2 is held"
}

# --- suite B beside what the suite takes back or may share; then killed hard ----------
# Another user's queue under key 1234 (mode 0600), and a live process of
# theirs that sent to it.
setpriv --reuid=65534 --regid=65534 --clear-groups perl -e '
  use IPC::SysV qw(IPC_CREAT IPC_EXCL);
  my $id = msgget(1234, IPC_CREAT | IPC_EXCL | 0600) // die "msgget: $!";
  msgsnd($id, pack("l! a*", 1, "x"), 0) or die "msgsnd: $!";
  $| = 1; print "$id\n"; sleep 600' > "$WORK/outsider-queue.out" 2>&1 < /dev/null &
HOLDERS="$HOLDERS $!"
# A socket bound v6-only on [::]:16100 (snmpd binds 127.0.0.1:16100).
python3 -c '
import socket, time
s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
s.bind(("::", 16100))
print("bound", flush=True)
time.sleep(600)' > "$WORK/v6only.out" 2>&1 &
HOLDERS="$HOLDERS $!"
wait_for 30 grep -q '^[0-9]' "$WORK/outsider-queue.out" || fail "another user's queue 1234: $(cat "$WORK/outsider-queue.out")"
wait_for 30 grep -q bound "$WORK/v6only.out" || fail "a v6-only socket on [::]:16100"
outsider_queue=$(cat "$WORK/outsider-queue.out")
in_run "$B" sh "$TOP/scripts/run.sh" > "$WORK/b-start.out" 2>&1
expect_eq "suite B starts beside another user's queue 1234 and a v6-only [::]:16100" "0" "$?"
expect_match "... zageventd's own queue in place of the other user's" "^root [0-9]+$" \
  "$(ipcs -q | awk '$1 == "0x000004d2" {print $3, $2}' | grep -v " $outsider_queue\$")"
expect_match "... and snmpd answers on 127.0.0.1:16100" "Timeticks" \
  "$(snmpget -v2c -c public -t 5 -r 1 -Ov 127.0.0.1:16100 .1.3.6.1.2.1.1.3.0 2>&1)"
wait_for 120 bash -c "ipcs -s | grep -q 0x0000033d" || fail "B's fibre-channel plug-in makes its semaphore"
b_all=$(entries "$B/pids")
awk '{print $3; print $4}' "$B/pids" | xargs -r kill -9
wait_for 60 none_live $b_all || fail "B's processes end at kill -9"
ipc_ids > "$WORK/ipc-b.out"

# --- suite A beside what B left ------------------------------------------------------
in_run "$A" sh "$TOP/scripts/run.sh" > "$WORK/a-start.out" 2>&1
expect_eq "suite A starts beside the IPC objects B left" "0" "$?"
expect_match "... and says so" "^Started the profile default" "$(cat "$WORK/a-start.out")"
ROOT=$A/root
wait_for 120 test -e "$ROOT/var/spool/torvex/server/registry/rack/rack-power.1.5.6" || fail "A's rack agent's rows"
wait_for 120 bash -c "ipcs -s | grep -q 0x0000033d" || fail "A's fibre-channel plug-in's semaphore"

# --- B's start and stop beside A -------------------------------------------------------
ipc_ids > "$WORK/ipc-a.out"
a_all=$(entries "$A/pids")
start=$(date +%s)
in_run "$B" sh "$TOP/scripts/run.sh" > "$WORK/b-again.out" 2>&1
expect_eq "B's start beside A is refused" "1" "$?"
said=$(cat "$WORK/b-again.out")
a_snmpd=$(awk '$2 == "snmpd" {print $3}' "$A/pids")
a_eventd=$(awk '$2 == "zageventd" {print $3}' "$A/pids")
a_dispatch=$(awk '$2 == "ipmbdispatchd" {print $3}' "$A/pids")
expect_match "... naming the port taken and by whom" \
  "UDP port 16100 \(snmpd's\): held by pid $a_snmpd \(snmpd\), of the suite under $ROOT" "$said"
expect_match "... the event queue" "event queue \(key 1234\): held by pid $a_eventd \(zageventd\), of the suite under $ROOT" "$said"
expect_match "... the dispatch segment" "dispatch segment \(key 0xbbbd\): held by pid $a_dispatch \(ipmbdispatchd\)" "$said"
expect_match "... and that one suite runs per machine" "One suite runs per machine" "$said"
expect_eq "... never saying it started" "" "$(grep Started "$WORK/b-again.out")"
expect_eq "... A's processes all run" "$(echo $a_all | wc -w)" "$(live $a_all | wc -w)"
in_run "$B" sh "$TOP/scripts/run.sh" stop > "$WORK/b-stop.out" 2>&1
expect_eq "B's stop (its crashed run's entries)" "0" "$?"
# What B's crashed run left: A made its own event queue and dispatch
# segment afresh, and uses B's fibre-channel semaphore (the plug-in keeps a
# trusted one); B's package queues and shared segment are B's alone.
expect_eq "A made its own event queue and dispatch segment" "" \
  "$(grep -E '^0x0000(04d2|bbbd) ' "$WORK/ipc-a.out" | grep -F -x -f "$WORK/ipc-b.out")"
expect_eq "... leaves A's queues, segments and the semaphore A uses" \
  "$(grep -v -F -x -f "$WORK/ipc-b.out" "$WORK/ipc-a.out"; grep '^0x0000033d ' "$WORK/ipc-b.out")" \
  "$(ipc_ids | grep -v -F -x -f "$WORK/ipc-b.out"; ipc_ids | grep '^0x0000033d ')"
expect_eq "... and removes the queues and segment B made" "" \
  "$(ipc_ids | grep -v '^0x0000033d ' | grep -F -x -f "$WORK/ipc-b.out")"
expect_eq "A's processes all run" "$(echo $a_all | wc -w)" "$(live $a_all | wc -w)"
# Two fuse alerts, one trap each: counted once the rack agent has polled
# again after the second trap (a second handler would have trapped by then).
fuse_traps() { grep -c 'Enterprise Specific Trap (22027)' "$A/traps.log"; }
fuse_traps_reach() { [ "$(fuse_traps)" -ge "$1" ]; }
rack_obj=$ROOT/var/spool/torvex/server/registry/rack/rack-power.1.5.6
polled_since() { [ "$(stat -c %Y "$rack_obj" 2>/dev/null || echo 0)" -gt "$1" ]; }
n=$(fuse_traps)
TORVEX_ROOT=$ROOT "$SIM" ctl rack alert 0x22 3 7 0 15 0 0x01 0x10 3 14 >> "$WORK/sim-ctl.out" 2>&1
wait_for 120 fuse_traps_reach $((n + 1)) || fail "A's fuse alert is trapped"
TORVEX_ROOT=$ROOT "$SIM" ctl rack alert 0x22 3 8 0 15 0 0x01 0x10 4 14 >> "$WORK/sim-ctl.out" 2>&1
wait_for 120 fuse_traps_reach $((n + 2)) || fail "A's second fuse alert is trapped"
t=$(date +%s)
wait_for 60 polled_since "$((t + 1))" || fail "A's rack agent polls again"
expect_eq "one trap 22027 per fuse alert" "$((n + 2))" "$(fuse_traps)"

# --- A: a restart that its component refuses; how a component ended -------------------
kill -9 "$(awk '$2 == "zagscsid" {print $3}' "$A/pids")"
arrayd=$(awk '$2 == "zagarrayd" {print $3}' "$A/pids")
kill -9 "$arrayd"
wait_for 60 none_live "zagarrayd:$arrayd" || fail "zagarrayd ends at kill -9"
hold_lock "$ROOT" zagarrayd
in_run "$A" sh "$TOP/scripts/run.sh" > "$WORK/a-restart.out" 2>&1
expect_eq "a restart whose agent is refused fails" "1" "$?"
said=$(cat "$WORK/a-restart.out")
expect_match "... naming it, how it ended and its log's last line, whole" \
  "zagarrayd ended at its start \(exit status 1\); its log \($A/log/zagarrayd.log\) ends:.*zagarrayd is already running" \
  "$(echo "$said" | tr '\n' ' ')"
expect_eq "... without saying it restarted it" "" "$(echo "$said" | grep 'restarted zagarrayd')"
expect_match "... the other one restarted" "restarted zagscsid" "$said"
in_run "$A" sh "$TOP/scripts/run.sh" status > "$WORK/a-status.out" 2>&1
expect_match "the status: the refused one ended by itself, its last line whole" \
  "^ *zagarrayd +[0-9]+ +dead +\(exit status 1; its log ends: zagarrayd is already running[^)]*\)\)?$" \
  "$(grep zagarrayd "$WORK/a-status.out")"
kill -9 "$(awk '$2 == "zagided" {print $3}' "$A/pids")"
wait_for 60 bash -c "TORVEX_RUN_DIR=$A sh $TOP/scripts/run.sh status | grep -q 'zagided .* dead'" ||
  fail "zagided is dead after kill -9"
expect_match "... a killed one: the signal, no line of its log" "^ *zagided +[0-9]+ +dead +\(killed by signal KILL\)$" \
  "$(in_run "$A" sh "$TOP/scripts/run.sh" status 2>&1 | grep zagided)"
expect_match "... its log ends with how it ended, no word of the shell's" \
  "^scripts/run.sh: zagided \(pid [0-9]+\) ended: killed by signal KILL$" "$(tail -n 1 "$A/log/zagided.log")"
for h in $HOLDERS; do kill "$h" 2>/dev/null; wait "$h" 2>/dev/null; done
HOLDERS=
# The dispatch server killed too: the agents still have its segment.
dispatch=$(awk '$2 == "ipmbdispatchd" {print $3}' "$A/pids")
kill -9 "$dispatch"
wait_for 60 none_live "ipmbdispatchd:$dispatch" || fail "ipmbdispatchd ends at kill -9"
in_run "$A" sh "$TOP/scripts/run.sh" > "$WORK/a-restart2.out" 2>&1
expect_eq "its lock free, the restart works" "0" "$?"
said=$(cat "$WORK/a-restart2.out" | tr '\n' ' ')
for d in zagarrayd zagided ipmbdispatchd; do
  expect_match "... restarting $d" "restarted $d " "$said"
done

# --- A: an agent that ends within its first pass after its restart ---------------------
# The drive-array agent ends when every controller command fails, after its
# shipped start-up pause (5 s): it has long taken its lock by then.
TORVEX_ROOT=$ROOT "$SIM" ctl array main fail all >> "$WORK/sim-ctl.out" 2>&1
arrayd=$(awk '$2 == "zagarrayd" {print $3}' "$A/pids")
kill -9 "$arrayd"
wait_for 60 none_live "zagarrayd:$arrayd" || fail "zagarrayd ends at kill -9"
in_run "$A" env TORVEX_ARRAY_START_DELAY=5 sh "$TOP/scripts/run.sh" > "$WORK/a-firstpass.out" 2>&1
expect_eq "a restarted agent that ends within its first pass fails the restart" "1" "$?"
said=$(cat "$WORK/a-firstpass.out")
expect_match "... naming it, how it ended and its log's last lines" \
  "zagarrayd ended (within its first pass|at its start) \(exit status [0-9]+\); its log \($A/log/zagarrayd.log\) ends: +[^ ]" \
  "$(echo "$said" | tr '\n' ' ')"
expect_eq "... without saying it restarted it" "" "$(echo "$said" | grep 'restarted zagarrayd')"
expect_match "... and names it not restarted" "Not restarted: zagarrayd" "$said"
TORVEX_ROOT=$ROOT "$SIM" ctl array main fail off >> "$WORK/sim-ctl.out" 2>&1
in_run "$A" sh "$TOP/scripts/run.sh" stop > "$WORK/a-stop.out" 2>&1
expect_eq "A's stop" "0" "$?"
expect_eq "... leaves no IPC object" "" "$(ipc_ids)"

# --- a start whose peer is refused ----------------------------------------------------
# (Its branch never answers: the run no longer waits for it.)
hold_lock "$ROOT" zagstorpeerd
start=$(date +%s)
in_run "$A" sh "$TOP/scripts/run.sh" > "$WORK/a-peer.out" 2>&1
st=$? took=$(( $(date +%s) - start ))
expect_eq "a start whose peer is refused fails" "1" "$st"
[ "$took" -lt 60 ] && pass "... at once ($took s)" || fail "... after $took s"
said=$(cat "$WORK/a-peer.out")
expect_match "... naming it, with its log" \
  "zagstorpeerd ended at its start \(exit status 1\); its log .* ends:.*zagstorpeerd is already running" \
  "$(echo "$said" | tr '\n' ' ')"
expect_match "... starting nothing" "Nothing was started" "$said"
expect_eq "... never saying it started" "" "$(echo "$said" | grep Started)"
wait_for 30 eval '[ -z "$(of_root "$ROOT")" ]' || fail "... nothing left running: $(of_root "$ROOT")"
expect_eq "... nor an IPC object" "" "$(ipc_ids)"
for h in $HOLDERS; do kill "$h" 2>/dev/null; wait "$h" 2>/dev/null; done
HOLDERS=

# --- a start with snmpd's port taken ---------------------------------------------------
python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 16100))
print("bound", flush=True)
time.sleep(600)' > "$WORK/holder.out" 2>&1 &
holder=$!
HOLDERS=$holder
wait_for 30 grep -q bound "$WORK/holder.out" || fail "a process holds 127.0.0.1:16100"
start=$(date +%s)
in_run "$A" sh "$TOP/scripts/run.sh" > "$WORK/a-port.out" 2>&1
st=$? took=$(( $(date +%s) - start ))
expect_eq "a start with snmpd's port taken fails" "1" "$st"
[ "$took" -lt 60 ] && pass "... within a minute ($took s)" || fail "... after $took s"
expect_match "... saying what holds it" "UDP port 16100 \(snmpd's\): held by pid $holder \(python3\)" \
  "$(cat "$WORK/a-port.out")"
expect_eq "... changing nothing" "" "$(ls "$A/pids" 2>/dev/null)$(ipc_ids)"
echo "$PASSES passed, $FAILS failed"
[ "$FAILS" -eq 0 ]
