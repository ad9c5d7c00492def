#!/bin/bash
# The controller event daemon end to end: the simulated fibre-channel server
# of sim/profiles/fc.profile with two more command-interface controllers
# (kdxis nodes c0d0, c1d0 and c2d0, the last one taken away before the daemon
# starts), zageventd and test clients (eventclient), in private IPC and
# network namespaces.
#   eventd_e2e_test.sh <build dir> <zageventd> <eventclient> <profile>
set -u
BIN=$1 DAEMON=$2 CLIENT=$3 PROFILE=$4
OBJGEN=/bin/true TESTAGENT=/bin/false MODULE=
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../../../tests/e2e/e2e_lib.sh"

e2e_setup
export TORVEX_EVENTQ_WAIT_MS=3000
LOG=$WORK/var/log/torvexsim/array.log
{
  cat "$PROFILE"
  for i in 1 2; do
    printf '\n[pci 00:1%d.0]\nname = array controller (kdxis) %d\nvendor = 0x0e11\ndevice = 0x0046\nclass = 0x010400\n' "$i" "$i"
    printf 'subvendor = 0x7200\nsubdevice = 0x0e11\nslot = %d\n' $((6 + i))
    printf '\n[array fcx%d]\ndriver = kdxis\npci = 00:1%d.0\nserial = P5637%dC0\n' "$i" "$i" "$i"
  done
} > "$WORK/fc-eventd.profile"
start_sim "$WORK/fc-eventd.profile"
ctl array kdxis remove 2 || fail "node c2d0 taken away"
queue_id() { ipcs -q | awk '$1 == "0x000004d2" { print $2 }'; }
start_daemon() {  # waits for a queue other than the one left behind
  local old
  old=$(queue_id)
  "$DAEMON" >>"$WORK/daemon.out" 2>>"$WORK/daemon.err" 3>&- &
  PIDS[daemon]=$!
  wait_for 10 eval '[ -n "$(queue_id)" ] && [ "$(queue_id)" != "$old" ]' || fail "the daemon made its queue"
}
nevents() { grep -c "^Class code" "$WORK/daemon.err"; }
# push <class> <subclass> <detail>...: events on controller c0 (fcx0), then one
# request so that the daemon scans again, and a wait until it holds them.
push() {
  local want=0 n=0
  want=$(nevents)
  while [ $# -ge 3 ]; do
    ctl array fcx0 event "$1" "$2" "$3" "configuration change $1.$2.$3" || fail "event $1.$2.$3 pushed"
    shift 3
    n=$((n + 1))
  done
  want=$((want + n))
  "$CLIENT" -n -p 2 -c 1 >/dev/null
  wait_for 10 eval '[ "$(nevents)" -ge '"$want"' ]' || fail "the daemon read $n events"
}
start_daemon

# --- the queue ---------------------------------------------------------------------
expect_eq "queue key 0x4d2, mode 600" "600" "$(ipcs -q | awk '$1 == "0x000004d2" { print $4 }')"

# --- the scan: controllers 0 and 1, notify-on-event to each controller itself ------
expect_eq "a registered client: no event yet" "null" "$("$CLIENT")"
expect_match "the daemon answered the registration" "register event done" "$("$CLIENT" 2>&1)"
wait_for 10 grep -q "c1 kdxis: pci information" "$LOG" || fail "controller 1 scanned"
expect_match "notify-on-event to controller 0 (BMIC 0xd0, 512 bytes)" "c0 kdxis: cdb 26 00 00 00 00 01 d0 02 00 00 type a0 len 512" \
  "$(grep "c0 kdxis: cdb 26" "$LOG" | head -1)"
expect_match "report physical LUNs to controller 1" "c1 kdxis: cdb c3 00 00 00 00 00 00 00 1f 48 00 00 type a0 len 8008" \
  "$(grep "c1 kdxis: cdb c3" "$LOG" | head -1)"

# --- three events on c0 reach two clients, and one that never registered ------------
push 5 1 2  6 0 3  7 4 1
want=$(printf 'event 5 1 2\nevent 6 0 3\nevent 7 4 1\nnull')
expect_eq "first client: the three in arrival order, then null" "$want" "$("$CLIENT" -p 4001)"
expect_eq "second client: the same" "$want" "$("$CLIENT" -p 4002)"
expect_eq "a client that never registered is served" "$want" "$("$CLIENT" -n -p 4003)"
expect_eq "a client that had all of them: null" "null" "$("$CLIENT" -n -p 4001)"

# --- 25 clients each receive each event exactly once ---------------------------------
bad=0
for p in $(seq 5001 5025); do
  [ "$("$CLIENT" -p "$p")" = "$want" ] || bad=$((bad + 1))
  [ "$("$CLIENT" -n -p "$p")" = "null" ] || bad=$((bad + 1))
done
expect_eq "25 clients: each event once to each" "0" "$bad"

# --- a second daemon under another system root: the key is the machine's -------------
# It ends at once naming the running one, and leaves its queue and clients alone.
mkdir -p "$WORK/other"
q=$(queue_id)
TORVEX_ROOT=$WORK/other timeout 20 "$DAEMON" > "$WORK/other.out" 2>&1 3>&-
expect_eq "a second daemon under another root is refused" "1" "$?"
expect_eq "... naming the running one" \
  "zageventd is already running (pid ${PIDS[daemon]}), serving the event queue (key 1234)" "$(cat "$WORK/other.out")"
expect_eq "... the queue is the first one's still" "$q" "$(queue_id)"
expect_eq "... which serves its clients" "$want" "$("$CLIENT" -p 4010)"

# --- c2d0 appears: the scans still cover c0 and c1 only -------------------------------
ctl array kdxis add 2 || fail "node c2d0 back"
"$CLIENT" -n -p 2 -c 1 >/dev/null
"$CLIENT" -n -p 2 -c 1 >/dev/null
c1_after=$(grep -c "c1 kdxis: pci information" "$LOG")
"$CLIENT" -n -p 2 -c 1 >/dev/null
wait_for 10 eval '[ "$(grep -c "c1 kdxis: pci information" "$LOG")" -gt '"$c1_after"' ]' || fail "scans go on"
expect_eq "controller 2 is never looked at" "" "$(grep "c2 kdxis" "$LOG" | head -1)"

# --- hostile messages: a 2000-byte request, a queue filled by a client that never reads
"$CLIENT" -s 2000 || fail "2000-byte message sent"
"$CLIENT" -f 4999 > "$WORK/flood" || fail "queue flooded"
expect_match "the queue was full" "^[0-9][0-9]*$" "$(cat "$WORK/flood")"
expect_eq "the daemon still answers" "null" "$(TORVEX_EVENTQ_WAIT_MS=20000 "$CLIENT" -n -p 4001)"
kill -0 "${PIDS[daemon]}" 2>/dev/null && pass "the daemon runs" || fail "the daemon runs"

# --- processes that ask and never read, far more often than the queue holds replies: a
# live one (a sleeping process's id) and one that does not exist (4999). At most one
# reply waits for each process, none for one that has ended, and the others are served.
# (The daemon's owner record, always there, is not counted.)
queue_messages() { ipcs -q | awk '$1 == "0x000004d2" { print $6 - 1 }'; }
# flood_as <pid>: "read" requests under pid until 5000 went in (the client
# stops when nothing went in for a minute).
flood_as() { "$CLIENT" -c 5000 -f "$1" || true; }
sleep 600 &
PIDS[sleeper]=$!
for who in "${PIDS[sleeper]}" 4999; do
  sent=$(flood_as "$who")
  [ "$sent" -ge 5000 ] && pass "5000 requests of $who went in" || fail "requests of $who went in: $sent of 5000"
done
push 8 0 1
expect_eq "another client is served" "$(printf 'event 8 0 1\nnull')" "$("$CLIENT" -n -p 4001)"
wait_for 30 eval '[ "$(queue_messages)" -le 1 ]' && pass "at most the sleeping process's one reply waits" ||
  fail "replies waiting: $(queue_messages)"
kill "${PIDS[sleeper]}"; wait "${PIDS[sleeper]}" 2>/dev/null; unset "PIDS[sleeper]"
expect_eq "the next request" "null" "$("$CLIENT" -n -p 4001)"
expect_eq "the reply of the process that ended is gone" "0" "$(queue_messages)"

# --- more live processes that ask and never read than the queue holds event replies for
# (40, 512 bytes each): the replies waiting keep to half the queue, the longest waiting
# taken off first, and a client that had no event yet is served all of them.
queue_bytes() { ipcs -q | awk '$1 == "0x000004d2" { print $5 }'; }
for i in $(seq 40); do sleep 600 & PIDS[sleeper$i]=$!; done
went=0
for i in $(seq 40); do
  wait_for 10 eval '[ "$("$CLIENT" -f '"${PIDS[sleeper$i]}"')" -gt 0 ]' || break
  went=$((went + 1))
done
expect_eq "requests of 40 sleeping processes went in" "40" "$went"
expect_eq "a client that had no event yet is served" "$(printf 'event 5 1 2\nevent 6 0 3\nevent 7 4 1\nevent 8 0 1\nnull')" \
  "$("$CLIENT" -n -p 4004)"
[ "$(queue_bytes)" -le 8192 ] && pass "the replies waiting keep to half the queue" ||
  fail "replies waiting: $(queue_bytes) bytes"
for i in $(seq 40); do kill "${PIDS[sleeper$i]}"; wait "${PIDS[sleeper$i]}" 2>/dev/null; unset "PIDS[sleeper$i]"; done
expect_eq "after they ended" "null" "$("$CLIENT" -n -p 4004)"
expect_eq "their replies are gone" "0" "$(queue_messages)"

# --- the daemon killed and restarted: a long-lived client follows it ------------------
mkfifo "$WORK/rounds"
"$CLIENT" -R < "$WORK/rounds" > "$WORK/rounds.out" 2> "$WORK/rounds.err" &
PIDS[client]=$!
exec 3> "$WORK/rounds"
wait_for 10 grep -q "^null" "$WORK/rounds.out" || fail "long-lived client: first round"
kill -KILL "${PIDS[daemon]}"; wait "${PIDS[daemon]}" 2>/dev/null; unset "PIDS[daemon]"
start=$(date +%s%N)
echo >&3
wait_for 30 eval '[ "$(grep -c "^null" "$WORK/rounds.out")" -ge 2 ]' || fail "no event without the daemon"
elapsed=$(( ($(date +%s%N) - start) / 1000000 ))
# The bound is 3 s; a loaded machine may add some to starting and printing.
[ "$elapsed" -lt 15000 ] && pass "the read ended within its bound (${elapsed} ms)" || fail "read bound: ${elapsed} ms"
start_daemon
push 9 9 9
echo >&3
wait_for 10 eval '[ "$(grep -c "^null" "$WORK/rounds.out")" -ge 3 ]' || fail "a round after the restart"
expect_eq "the client registered with the new daemon" "2" "$(grep -c "register event done" "$WORK/rounds.err")"
expect_eq "the four events before, the new one after the restart" \
  "$(printf 'event 5 1 2\nevent 6 0 3\nevent 7 4 1\nevent 8 0 1\nevent 9 9 9')" \
  "$(grep "^event" "$WORK/rounds.out")"
exec 3>&-
wait "${PIDS[client]}" 2>/dev/null; unset "PIDS[client]"

# --- SIGTERM: the daemon, waiting for a request, ends with status 0 and says so alone
said=$(wc -l < "$WORK/daemon.err")
stop_proc daemon
expect_eq "the daemon stopped with SIGTERM ends with status 0" "0" "$?"
expect_eq "... saying only that it stopped" "zageventd: stopped" "$(tail -n +"$((said + 1))" "$WORK/daemon.err")"
ipcrm -Q 1234 2>/dev/null
e2e_finish
