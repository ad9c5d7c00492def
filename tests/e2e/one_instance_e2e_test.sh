#!/bin/bash
# One instance of each daemon per system root, on the whole suite started by
# the run command (scripts/run.sh) in private IPC and network namespaces:
#   - a start on a profile the simulated server does not run says so, starts
#     nothing and never says "Started";
#   - each daemon started a second time as the run command starts it (its
#     command line and environment) exits 1 at once, naming the running one,
#     and the suite's walks, System V objects, health /proc rows and traps
#     are as before;
#   - each daemon started under another name (a link named otherwise, or
#     exec -a) is refused the same way: its lock is named by what it is;
#   - each daemon killed with kill -9 starts again at once: its lock is free,
#     and no other user (nobody, asking for it as `flock -s` would) can have
#     held it, while the daemon ran or after.
#   one_instance_e2e_test.sh <top> <build dir>
set -u
TOP=$1 BUILD=$2
. "$TOP/tests/lib/check.sh"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/one-instance-e2e.XXXXXX")
# Everyone may reach the root, as in a checkout.
chmod 755 "$WORK"
export TORVEX_RUN_DIR=$WORK/run TORVEX_RUN_NO_BUILD=1 TORVEX_BUILD_DIR=$BUILD
# An agent starved by a busy machine is given 3 s, not 200 ms, to take an alert.
export TORVEX_IPMB_ACK_MS=3000
# The programs take these from the run command's environment: no start-up
# sleeps, short pauses of the peers at stop, agents polling every 5 s, the
# rack agent's poll a second after an alert.
export TORVEX_ARRAY_START_DELAY=0 TORVEX_IDE_START_DELAY=0 TORVEX_SCSI_START_DELAY=0 \
  TORVEX_FCA_START_DELAY=0 TORVEX_PEER_DEREG_PAUSE_MS=100 TORVEX_PEER_STOP_PAUSE_MS=100 \
  TORVEX_RUN_POLL=5 TORVEX_RUN_STOP_WAIT=15 TORVEX_RACK_ALERT_PAUSE_MS=1000
RUN=$WORK/run ROOT=$WORK/run/root
RESTARTED= OUTSIDERS=
cleanup() {
  for g in $RESTARTED; do kill -9 -- "-$g" 2>/dev/null; done
  for p in $OUTSIDERS; do kill -9 "$p" 2>/dev/null; done
  for r in "$RUN" "$WORK/badrun"; do
    if [ -f "$r/pids" ]; then awk '{print $3}' "$r/pids" | xargs -r kill -9 2>/dev/null; fi
  done
  TORVEX_RUN_STOP_WAIT=5 sh "$TOP/scripts/run.sh" stop > /dev/null 2>&1
  if [ "$FAILS" -eq 0 ]; then rm -rf "$WORK"; else
    echo "work dir kept: $WORK"
    for f in "$RUN"/log/*.log "$WORK"/*.out; do [ -f "$f" ] && { echo "=== $f"; tail -20 "$f"; }; done
  fi
}
trap cleanup EXIT
run() { sh "$TOP/scripts/run.sh" "$@"; }
pid_of() { awk -v n="$1" '$2 == n {print $3}' "$RUN/pids"; }
walk_rows() { snmpwalk -v2c -c public -t 5 -r 1 127.0.0.1:16100 "$1" 2>/dev/null | wc -l; }
# is <pid> <name>: a live process of that program.
is() {
  local comm st
  comm=$(cat "/proc/$1/comm" 2>/dev/null) && st=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  st=${st##*) }
  [ "$comm" = "${2:0:15}" ] && [ "${st%% *}" != Z ]
}
gone() { ! is "$1" "$2"; }
# ended <pid>: the process has ended (a zombie too).
ended() {
  local st
  st=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  st=${st##*) }
  [ "${st%% *}" = Z ]
}
# holder <name>: the live process of that program that holds its lock.
holder() {
  local f=$ROOT/var/run/$1.pid p
  flock -n -s "$f" true 2>/dev/null && return 1
  p=$(head -n 1 "$f" 2>/dev/null)
  is "$p" "$1" && echo "$p"
}
# note <name>: keeps the command line and environment the run command
# started the program with, as its running process shows them.
note() {
  local pid
  pid=$(pid_of "$1")
  cp "/proc/$pid/environ" "$WORK/$1.environ" && cp "/proc/$pid/cmdline" "$WORK/$1.cmdline"
}
# again <name> <out file> [timeout]: starts the program as the run command
# started it (from the top of the tree, in a session of its own); its
# status, its output in the file.
again() {
  local env=() cmd=()
  mapfile -d '' env < "$WORK/$1.environ"
  mapfile -d '' cmd < "$WORK/$1.cmdline"
  (cd "$TOP" && exec timeout -k 5 "${3:-60}" setsid -w env -i "${env[@]}" "${cmd[@]}") > "$2" 2>&1 < /dev/null
}
# renamed <name> <out file> link|argv0: starts the program as again does,
# through a link named <name>-b, or under the argv[0] <name>-x (exec -a).
renamed() {
  local env=() cmd=() exe
  mapfile -d '' env < "$WORK/$1.environ"
  mapfile -d '' cmd < "$WORK/$1.cmdline"
  exe=$(cd "$TOP" && readlink -f "${cmd[0]}")
  if [ "$3" = link ]; then
    mkdir -p "$WORK/renamed"
    ln -sfn "$exe" "$WORK/renamed/$1-b"
    cmd[0]=$WORK/renamed/$1-b
  else
    cmd=(/bin/bash -c 'exec -a "$0" "$@"' "$1-x" "$exe" "${cmd[@]:1}")
  fi
  (cd "$TOP" && exec timeout -k 5 60 setsid -w env -i "${env[@]}" "${cmd[@]}") > "$2" 2>&1 < /dev/null
}

# --- a profile the simulated server does not run ----------------------------------------
# A copy of the tree's top with a profile the simulator refuses: the run
# command finds the file, the simulator ends on it.
FAKE=$WORK/top
mkdir -p "$FAKE/sim/profiles"
for e in "$TOP"/*; do [ "${e##*/}" = sim ] || ln -s "$e" "$FAKE/${e##*/}"; done
for e in "$TOP"/sim/*; do [ "${e##*/}" = profiles ] || ln -s "$e" "$FAKE/sim/${e##*/}"; done
cp "$TOP"/sim/profiles/*.profile "$FAKE/sim/profiles/"
printf '[pci 00:01.0]\nvendor = 1\n' > "$FAKE/sim/profiles/broken.profile"
TORVEX_RUN_DIR=$WORK/badrun sh "$FAKE/scripts/run.sh" --profile broken > "$WORK/broken.out" 2>&1
expect_eq "a start on a profile the simulator refuses fails" "1" "$?"
out=$(cat "$WORK/broken.out")
expect_match "... saying so, with the simulator's reason" \
  "torvexsim ended at its start.*broken.profile:1:" "$(echo "$out" | tr '\n' ' ')"
expect_eq "... never saying it started" "" "$(echo "$out" | grep 'Started')"
expect_eq "... and leaves nothing running" "" "$(ls "$WORK/badrun/pids" 2>/dev/null)"

# --- the suite -------------------------------------------------------------------------------
run > "$WORK/start.out" 2>&1
expect_eq "the run command starts the suite" "0" "$?"
expect_match "... and says it started the profile" "^Started the profile default" "$(cat "$WORK/start.out")"
# Settled: the drive-array agent's tables are full after its fourth pass (6
# here), the rack agent has written its rows, the health driver its files.
passes() { test "$(grep -c '^c0 qdx: .*identify controller' "$ROOT/var/log/torvexsim/array.log" 2>/dev/null)" -ge "$1"; }
wait_for 180 passes 6 || fail "the drive-array agent's sixth pass"
wait_for 120 test -e "$ROOT/var/spool/torvex/server/registry/rack/rack-power.1.5.6" || fail "the rack agent's rows"
wait_for 120 test -s "$ROOT/proc/vqxtemp" || fail "the health driver's /proc files"

# What the second starts must leave as it is.
ipc_objects() {
  ipcs -q | awk '$1 ~ /^0x/ {print "q", $1, $2}'
  ipcs -s | awk '$1 ~ /^0x/ {print "s", $1, $2}'
  ipcs -m | awk '$1 ~ /^0x/ {print "m", $1, $2}'
  ipcs -m -p | awk '$1 ~ /^[0-9]+$/ {print "m", $1, "made by", $3}'
}
state() {
  for b in 3 5 6 22; do echo ".232.$b $(walk_rows .1.3.6.1.4.1.232.$b)"; done
  for f in vqxtemp vqxfan vqxpwr vqxpci; do echo "$f $(wc -l < "$ROOT/proc/$f")"; done
  ipc_objects
  cat "$RUN/pids"
}
state > "$WORK/before.out"
expect_match "the drive-array walk is full" "^\.232\.3 [0-9]{3,}$" "$(grep '^.232.3 ' "$WORK/before.out")"
expect_match "the IPMB dispatch segment is there" "^m 0x0000bbbd " "$(grep bbbd "$WORK/before.out")"

# --- each daemon a second time ----------------------------------------------------------------
DAEMONS="torvexsim vqxasm vqxkthreadd ipmbdispatchd zageventd zagfdtnpeerd zagsvrpeerd zagstorpeerd
  zagscsid zagided zagnicd zagsm2d zagrackd zaghealthd zagarrayd zagfcad zagstdeqd zagfdtnsimd
  rivagent zagwebd"
for d in $DAEMONS; do note "$d" || fail "the command line of $d"; done
for d in $DAEMONS; do
  again "$d" "$WORK/second-$d.out"
  st=$?
  said=$(grep -x "$d is already running (pid $(pid_of "$d"))" "$WORK/second-$d.out")
  if [ "$st" = 1 ] && [ -n "$said" ]; then pass "a second $d is refused, naming the first"; else
    fail "a second $d: status $st, said: $(head -c 300 "$WORK/second-$d.out")"
  fi
done
# --- each daemon under another name -----------------------------------------------------------
for d in $DAEMONS; do
  for how in link argv0; do
    renamed "$d" "$WORK/renamed-$how-$d.out" "$how"
    st=$?
    said=$(grep -x "$d is already running (pid $(pid_of "$d"))" "$WORK/renamed-$how-$d.out")
    if [ "$st" = 1 ] && [ -n "$said" ]; then pass "$d started as $how is refused, naming the first"; else
      fail "$d started as $how: status $st, said: $(head -c 300 "$WORK/renamed-$how-$d.out")"
    fi
  done
done
run status > "$WORK/status.out" 2>&1
expect_eq "every component still runs" "0" "$?"
state > "$WORK/after.out"
if cmp -s "$WORK/before.out" "$WORK/after.out"; then pass "walks, IPC objects, /proc rows and processes as before"; else
  fail "walks, IPC objects, /proc rows and processes changed: $(diff "$WORK/before.out" "$WORK/after.out" | tr '\n' ' ')"
fi
# One trap per fuse alert: a second rack agent or dispatch server would
# give two, or none.
SIM=$BUILD/sim/torvexsim
fuse_traps() { grep -c 'Enterprise Specific Trap (22027)' "$RUN/traps.log"; }
fuse_traps_reach() { [ "$(fuse_traps)" -ge "$1" ]; }
n=$(fuse_traps)
TORVEX_ROOT=$ROOT "$SIM" ctl rack alert 0x22 3 7 0 15 0 0x01 0x10 3 14 >> "$WORK/sim-ctl.out" 2>&1
wait_for 120 fuse_traps_reach $((n + 1)) || fail "the fuse alert's trap"
TORVEX_ROOT=$ROOT "$SIM" ctl rack alert 0x22 3 8 0 15 0 0x01 0x10 4 14 >> "$WORK/sim-ctl.out" 2>&1
wait_for 120 fuse_traps_reach $((n + 2)) || fail "the second fuse alert's trap"
expect_eq "one trap per fuse alert" "$((n + 2))" "$(fuse_traps)"

# --- kill -9, then a start at once -------------------------------------------------------------
# Agents first, the simulated server last (what it serves ends with it). The
# thread lender comes after its driver: a driver whose lender was killed goes
# on with the threads it was lent and lends none to another one.
for d in zagscsid zagided zagnicd zagsm2d zagrackd zaghealthd zagarrayd zagfcad zagstdeqd zagfdtnsimd \
  rivagent zagwebd zagfdtnpeerd zagsvrpeerd zagstorpeerd zageventd ipmbdispatchd vqxasm vqxkthreadd torvexsim; do
  old=$(pid_of "$d")
  # Another user asks for the lock as the daemon runs, and keeps asking.
  setpriv --reuid=65534 --regid=65534 --clear-groups flock -s "$ROOT/var/run/$d.pid" sleep 900 \
    > "$WORK/outsider-$d.out" 2>&1 < /dev/null &
  outsider=$!
  OUTSIDERS="$OUTSIDERS $outsider"
  wait_for 60 ended "$outsider" || fail "another user's flock on the lock of $d ends"
  expect_match "... refused at its open" "Permission denied" "$(cat "$WORK/outsider-$d.out")"
  kill -9 "$old" 2>/dev/null  # (the lender may have ended with its driver)
  wait_for 60 gone "$old" "$d" || fail "$d ends at kill -9"
  # The lender starts once the new driver has published its files, as in
  # the run command.
  [ "$d" = vqxasm ] && rm -f "$ROOT/proc/kasmdbug"
  [ "$d" = vqxkthreadd ] && { wait_for 120 test -e "$ROOT/proc/kasmdbug" || fail "the new driver's files"; }
  again "$d" "$WORK/restart-$d.out" 900 &
  if wait_for 60 holder "$d" && [ "$(holder "$d")" != "$old" ]; then
    pass "$d killed with kill -9 starts again at once"
  else
    fail "$d killed with kill -9 starts again: $(head -c 300 "$WORK/restart-$d.out")"
  fi
  expect_eq "... not refused" "" "$(grep 'already running' "$WORK/restart-$d.out")"
  # Its session goes at the end (the run command's list names the old one).
  new=$(holder "$d") && RESTARTED="$RESTARTED $(ps -o sid= -p "$new")"
done
echo "$PASSES passed, $FAILS failed"
[ "$FAILS" -eq 0 ]
