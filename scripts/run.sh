#!/bin/sh
# The run command: installs what is needed, builds the programs the suite runs
# and starts it under a private system root (./run/root) on this machine's
# loopback interface, on a simulated server:
#   snmptrapd on 127.0.0.1:16200 (the trap destination; traps in run/traps.log),
#   snmpd with the X-socket master on 127.0.0.1:16100 (not 161), running as the
#   distribution's snmpd user; read community "public", and a write community
#   made at random for this run root (run/write-community, root's alone),
#   the simulated server torvexsim, the health driver vqxasm on it with its
#   thread lender vqxkthreadd, the IPMB dispatch server ipmbdispatchd, the
#   controller event daemon zageventd, the three peer managers (foundation,
#   server, storage), the collector agents (zagscsid, zagided, zagnicd,
#   zagsm2d, zagrackd, zaghealthd, zagarrayd, zagfcad, zagstdeqd and the
#   foundation stand-in zagfdtnsimd), the deployment agent rivagent with the
#   test server rivtestsrv (demo mode, 127.0.0.1:16402) standing in for its
#   deployment server, and the web agent zagwebd (HTTP on port 2301).
#
#   sh scripts/run.sh [--profile NAME]  start on the profile sim/profiles/NAME.profile
#                                       (default: default); while part of the suite
#                                       runs, restarts only what has died
#   sh scripts/run.sh status            each component, its pid, running, dead, or
#                                       absent on this profile (exit 0 all the profile's
#                                       components running, 1 some dead, 3 not started,
#                                       4 a start or stop is under way)
#   sh scripts/run.sh stop              stops everything it started, removes the IPC objects
#                                       its run made (and no other's)
#
# One suite runs per machine: the ports it binds (UDP 16100, 16200, 25375,
# 25376, 25378, 25385, 25393; TCP 2301, 16402, 16403) and its System V keys
# (the event queue 1234, the IPMB dispatch segment 0xBBBD, the fibre-channel
# plug-in's semaphore 829, and the package queues and the standard-equipment
# segment made from paths of the run root) are the machine's, while the run
# lock and each daemon's lock are the run root's. A start that finds one of
# them held by a process that is not of its run names each and by whom
# (which process, of which run root), exits 1 and changes nothing.
# Each component starts under a shell that waits for it and writes how it
# ended as the last line of its log ("scripts/run.sh: NAME (pid N) ended:
# exit status S" or "... killed by signal NAME"). A component that ends at
# its start, or within its first pass (an agent: through its start-up
# reading and its first poll), is named with how it ended and the last lines
# of its log: a start then stops what it started and exits 1, a restart
# restarts the others and exits 1. The run watches its components' first
# pass for at most 60 s plus a poll and 2 s.
#
# Who holds what the suite takes, and which processes are the run's own, is
# judged by torvexheld (tools/torvexheld), by the daemons' own rules; it also
# holds the run's lock (run/lock, root's alone, as the daemons' locks are)
# while the command runs, and judges the run's own files by the trust rule
# (one others could open is made again, mode 0600).
#
# Every component runs in a session of its own (what it starts goes with it at
# the stop); run/pids lists "kind name pid group log-size stamp group-stamp"
# in start order (the group is the session of the shell that waits for it,
# the log size where its log stood at its start, the stamps their start
# times in clock ticks after boot); run/ipc the System V objects ("kind key
# id") its run made. The full build log is run/log/build.log.
# A profile's [run] section may name, with "absent = NAME ...", the
# components whose hardware its machine lacks: they end at their start there,
# as on a real machine without it, and are neither counted dead nor started
# again. snmpd.conf is written afresh at each start; snmpd.local.conf (a
# trapsink of one's own) is kept and read by the peers and the NIC agent.
# Every log, traps.log too, is appended to across starts.
# For tests: TORVEX_RUN_DIR puts run/ elsewhere, TORVEX_RUN_NO_BUILD=1 skips
# installing and building, TORVEX_BUILD_DIR names the build tree (build),
# TORVEX_RUN_POLL sets the collector agents' poll in seconds (30) and
# TORVEX_RUN_STOP_WAIT the stop's wait for each group of components before it
# kills what is left, in seconds (60).
set -e
# What the run makes (run/log and the logs it reads its components' ends
# from, the system root's directories, where each daemon's lock lies, and
# the files the daemons read) is root's to write alone, whatever the umask it
# is started with: under 002 the daemons refuse their locks' group-writable
# directory, under 0 any user could write a log or replace one with a link.
umask 022
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
run=${TORVEX_RUN_DIR:-$top/run}
root=$run/root
pids=$run/pids
port=16100
trapport=16200
builddir=${TORVEX_BUILD_DIR:-build}
# recorded_build: the build tree the run's suite was started from
# (run/build-dir, written at its start, removed at its stop), when the run
# wrote the file: it names the programs run as root, and it is read before
# torvexheld (one of those programs) can judge it with the run's other
# files, so it is taken only as the run writes it, a file of this user's
# alone (mode 0600) in a directory no other user may write.
# own_run_dir: run/ is a directory of this user's that no other user may
# write, as the run's lock asks (judged here where torvexheld cannot be: it
# is not built yet, or not yet trusted): in another user's, any name the
# run writes to could be their link.
own_run_dir() {
  [ -n "$(find "$run" -maxdepth 0 -type d -user "$(id -u)" ! -perm /022 2>/dev/null)" ]
}
recorded_build() {
  f=$run/build-dir
  [ -e "$f" ] || [ -L "$f" ] || return 0
  me=$(id -u)
  if own_run_dir &&
     [ -n "$(find "$f" -maxdepth 0 -type f -user "$me" -perm 600 -links 1 2>/dev/null)" ]; then
    d=$(head -n 1 "$f")
    case $d in /*) printf '%s\n' "$d"; return 0 ;; esac
  fi
  echo "scripts/run.sh: $f is not as the run writes it (its own, mode 0600): the build tree it names is not used" >&2
}
# same_tree <dir> <dir>: the two name one build tree.
same_tree() {
  t1=$(cd "$1" 2>/dev/null && pwd -P) && t2=$(cd "$2" 2>/dev/null && pwd -P) && [ "$t1" = "$t2" ]
}
recorded=$(recorded_build)
# While a suite is there, its own tree is used unless another is named (a
# start then refuses it).
if [ -n "$recorded" ] && [ -z "${TORVEX_BUILD_DIR:-}" ]; then builddir=$recorded; fi
stopwait=${TORVEX_RUN_STOP_WAIT:-60}
depdir=$root/opt/tellano/deployment/rivagent
webdir=$root/opt/torvex/webovant

# The components in start order: kind and name.
components="daemon:snmptrapd daemon:snmpd daemon:torvexsim driver:vqxasm lender:vqxkthreadd
  daemon:ipmbdispatchd daemon:zageventd peer:zagfdtnpeerd peer:zagsvrpeerd peer:zagstorpeerd
  agent:zagscsid agent:zagided agent:zagnicd agent:zagsm2d agent:zagrackd agent:zaghealthd
  agent:zagarrayd agent:zagfcad agent:zagstdeqd agent:zagfdtnsimd daemon:rivtestsrv
  agent:rivagent web:zagwebd"
# What the run builds: the programs above, the modules they load and the
# tools the start banner shows.
targets="xsocket_master zagobjgen zagfdtnpeerd zagsvrpeerd zagstorpeerd torvexsim vqxasm
  vqxkthreadd ipmbdispatchd ipmbtool zageventd zagscsid zagided zagnicd zagsm2d zagrackd
  zaghealthd zagarrayd zagfcad vqxqlsdmimgr zagstdeqd zagfdtnsimd rivtestsrv rivagent zagwebd
  webmibgen torvexheld"

profile_names() {
  for f in sim/profiles/*.profile; do b=${f##*/}; printf ' %s' "${b%.profile}"; done
}
usage() {
  echo "usage: sh scripts/run.sh [--profile NAME] | status | stop" >&2
  echo "profiles:$(profile_names)" >&2
  exit "${1:-2}"
}

cmd=start
profile=
while [ $# -gt 0 ]; do
  case $1 in
    --profile) [ $# -ge 2 ] || usage; profile=$2; shift 2 ;;
    --profile=*) profile=${1#--profile=}; shift ;;
    start|stop|status) cmd=$1; shift ;;
    -h|--help) usage 0 ;;
    *) echo "scripts/run.sh: unknown argument: $1" >&2; usage ;;
  esac
done
if [ -n "$profile" ]; then
  [ "$cmd" = start ] || { echo "scripts/run.sh: --profile goes with a start" >&2; usage; }
  case $profile in
    */*|.*) ok=no ;;
    *) if [ -f "sim/profiles/$profile.profile" ]; then ok=yes; else ok=no; fi ;;
  esac
  if [ $ok = no ]; then
    echo "scripts/run.sh: unknown profile '$profile'; the profiles are:$(profile_names)" >&2
    exit 2
  fi
fi

# absent_here <name>: the profile of the run names the component absent (its
# machine lacks what it serves).
absent_here() {
  awk -v n="$1" '
    /^[[:space:]]*\[/ { sec = $0; gsub(/[][[:space:]]/, "", sec); next }
    sec == "run" && /^[[:space:]]*absent[[:space:]]*=/ {
      sub(/#.*/, ""); sub(/^[^=]*=/, "")
      for (i = 1; i <= NF; i++) if ($i == n) found = 1
    }
    END { exit !found }' "sim/profiles/$(cat "$run/profile" 2>/dev/null || echo default).profile" 2>/dev/null
}

# --- the run's records and its judgement (torvexheld) ---------------------------------
# torvexheld <command> ...: the run command's own program (tools/torvexheld),
# with the system root of the run.
# The run's records are judged by the program of the tree that wrote them.
heldbin=$builddir/tools/torvexheld/torvexheld
if [ -n "$recorded" ] && [ -x "$recorded/tools/torvexheld/torvexheld" ]; then
  heldbin=$recorded/tools/torvexheld/torvexheld
fi
torvexheld() { TORVEX_ROOT=$root "$heldbin" "$@"; }
# install_packages <log>: what the suite needs to build and run is installed
# (quick when it is all there), its output added to the log.
install_packages() {
  echo "Checking the packages the suite needs (scripts/install-deps.sh)"
  if ! sh "$top/scripts/install-deps.sh" >> "$1" 2>&1; then
    echo "installing the packages failed; see $1:" >&2
    tail -20 "$1" >&2
    exit 1
  fi
}
# need_held: the program is there, built now when it is missing (the build
# of the start brings it up to date with the rest); the tree of a suite that
# is there is not built in.
need_held() {
  [ -x "$heldbin" ] && return 0
  if [ -n "$recorded" ]; then
    echo "scripts/run.sh: $heldbin is missing: the suite in $run was started from the build tree $recorded" >&2
    exit 1
  fi
  if [ "${TORVEX_RUN_NO_BUILD:-}" = 1 ]; then
    echo "scripts/run.sh: $heldbin is not built (cmake --build $builddir --target torvexheld)" >&2
    exit 1
  fi
  # Its log goes to run/log before the lock judges run/.
  if ! own_run_dir; then
    echo "scripts/run.sh: $run is not a directory of this user's that only it may write: torvexheld is not built, nothing was changed" >&2
    exit 1
  fi
  mkdir -p "$run/log"
  # A fresh machine has no build tools yet.
  if ! command -v cmake >/dev/null || ! command -v ninja >/dev/null || ! command -v g++ >/dev/null; then
    install_packages "$run/log/build.log"
  fi
  echo "Building torvexheld, the run command's own program (log: $run/log/build.log)"
  if { [ -f "$builddir/build.ninja" ] ||
       cmake -S "$top" -B "$builddir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo; } >> "$run/log/build.log" 2>&1 &&
     cmake --build "$builddir" --target torvexheld >> "$run/log/build.log" 2>&1; then
    return 0
  fi
  echo "building torvexheld failed; see $run/log/build.log:" >&2
  tail -20 "$run/log/build.log" >&2
  exit 1
}
# running_now: the names of the components whose recorded process runs (an
# entry of an earlier boot, a process that has ended, or a pid given to
# another process since does not), on one line.
running_now() { torvexheld running "$run" | tr '\n' ' '; }
# among <name> <list>: the name is one of the list's words.
among() { case " $2 " in *" $1 "*) return 0 ;; esac; return 1; }
# entry_alive <name>: the component's recorded process runs.
entry_alive() { among "$1" "$(running_now)"; }
# seconds since the epoch
now() { date +%s; }
# since_start <name>: what the component's log got since its last start.
since_start() {
  at=$(awk -v n="$1" '$2 == n {print $5; exit}' "$pids" 2>/dev/null)
  tail -c +$(( ${at:-0} + 1 )) "$run/log/$1.log" 2>/dev/null
}
# how_ended <name>: how the component ended, as its waiter wrote it ("" when
# it did not: the waiter was killed too, or zagwebd's parent had gone).
how_ended() { since_start "$1" | sed -n "s/^scripts\/run.sh: $1 (pid [0-9]*) ended: //p" | tail -n 1; }
# last_words <name> [lines]: the last lines it wrote since its start, whole,
# without the waiter's line and the date and host of a log line.
last_words() {
  since_start "$1" | grep -v '^[[:space:]]*$' | grep -v "^scripts/run.sh: $1 (pid [0-9]*) ended: " |
    sed 's/^[A-Z][a-z][a-z] [ 0-9][0-9] [0-9:]* [^ ]* [^ ]*: //' | tail -n "${2:-1}"
}

# stop_group <name...>: the stop signal to each live one, a bounded wait for
# all of their processes (their own and their sessions') to end, then a kill
# of whatever is left.
stop_group() {
  signal_group "$@"
  # shellcheck disable=SC2086
  wait_group $signalled
}
# signal_group <name...>: the stop signal to each live one; those of the
# run's components in $signalled.
signal_group() {
  signalled=
  [ $# -gt 0 ] || return 0
  alive_now=$(running_now)
  entries=$(awk -v names=" $* " 'index(names, " " $2 " ") {print $2, $3}' "$pids")
  while read -r name pid; do
    [ -n "$pid" ] || continue
    if among "$name" "$alive_now" && kill -TERM "$pid" 2>/dev/null; then
      echo "stopping $name ($pid)"
    else
      echo "$name ($pid) is not running"
    fi
    signalled="$signalled $name"
  done <<ENTRIES
$entries
ENTRIES
}
# wait_group <name...>: the bounded wait for the processes of these
# components to end, then a kill of whatever is left.
wait_group() {
  list="$*"
  [ -n "$list" ] || return 0
  # The waits do not hold the run's lock (descriptor 9): a command killed
  # while it waits leaves the lock to the next one at once, not to its wait.
  # shellcheck disable=SC2086
  left=$(exec 9>&-; torvexheld members "$run" -w "$stopwait" $list)
  [ -n "$left" ] || return 0
  printf '%s\n' "$left" | while read -r name m; do
    echo "killing $name: what it left running did not end within $stopwait s (pids $m)"
    # shellcheck disable=SC2086
    kill -KILL $m 2>/dev/null || true
  done
  # shellcheck disable=SC2086
  left=$(exec 9>&-; torvexheld members "$run" -w "$stopwait" $list)
  [ -z "$left" ] || printf '%s\n' "$left" | while read -r name m; do
    echo "$name: pids $m still there after a kill" >&2
  done
}

# --- what the suite takes on this machine ----------------------------------------------
# The ports the suite binds and the System V keys it uses are the machine's
# (those of its network and IPC namespaces), while run/lock and each daemon's
# lock are the run root's: one suite runs per machine. A start that finds one
# of them held by a process that is not of this run refuses before it
# changes anything, naming what is taken and by whom (torvexheld taken: a
# port the suite's component could not bind; the event queue or the dispatch
# segment while the daemon that made it lives; what another user made, or
# what the suite shares, holds nothing).

stop() {
  [ -f "$pids" ] || { echo "nothing is running"; return 0; }
  # The objects its processes use are the run's (noted before they end).
  torvexheld note "$run"
  # The web agent and the agents (each disconnects from its peer). Then the
  # peers, which take their subtrees off snmpd's master a second apart: while
  # they do, the daemons nothing of the suite asks any more stop (the
  # deployment test server, the event daemon, the IPMB dispatch server, and
  # the lender), then the driver and then the simulator they talk to. snmpd
  # and snmptrapd last.
  of() { awk -v names=" $* " 'index(names, " " $2 " ") || index(names, " " $1 " ") {print $2}' "$pids"; }
  # shellcheck disable=SC2046
  stop_group $(of web agent)
  # shellcheck disable=SC2046
  signal_group $(of peer)
  peers=$signalled
  # shellcheck disable=SC2046
  stop_group $(of rivtestsrv zageventd ipmbdispatchd vqxkthreadd)
  for name in vqxasm torvexsim; do
    # shellcheck disable=SC2046
    stop_group $(of "$name")
  done
  # shellcheck disable=SC2086
  wait_group $peers
  # shellcheck disable=SC2046
  stop_group $(of snmpd snmptrapd)
  torvexheld remove "$run"
  rm -f "$pids" "$run/boot-id" "$run/build-dir"
  echo "stopped"
}

status() {
  if [ ! -f "$pids" ]; then
    echo "Nothing was started in $run."
    return 3
  fi
  need_held
  # A start or stop under way has not recorded every component yet, nor
  # stopped every one: what the records say now is not the suite's state.
  if busy=$(torvexheld busy "$run"); then
    echo "scripts/run.sh is starting or stopping the suite in $run (pid $busy): ask again once it is through." >&2
    return 4
  fi
  echo "The suite in $run (profile $(cat "$run/profile" 2>/dev/null || echo default)):"
  dead=0
  alive_now=$(running_now)
  for c in $components; do
    name=${c#*:}
    pid=$(awk -v n="$name" '$2 == n {print $3; exit}' "$pids")
    if among "$name" "$alive_now"; then
      printf '  %-14s %8s  running\n' "$name" "${pid:--}"
    else
      # How it ended, as its waiter saw it; what it said last, when it ended
      # by itself (one killed by a signal said nothing of it), whole.
      how=$(how_ended "$name")
      case $how in
        "killed by signal"*) last= ;;
        *) last=$(last_words "$name") ;;
      esac
      why=$how
      if [ -n "$last" ]; then why="${why:+$why; }its log ends: $last"; fi
      if absent_here "$name"; then
        # Its hardware is not on this profile's machine: it ended at its
        # start, as on a real machine without it.
        printf '  %-14s %8s  absent on this profile%s\n' "$name" "${pid:--}" "${why:+  ($why)}"
      else
        printf '  %-14s %8s  dead%s\n' "$name" "${pid:--}" "${why:+  ($why)}"
        dead=1
      fi
    fi
  done
  return $dead
}

if [ "$cmd" = status ]; then
  mkdir -p "$run"
  set +e
  status
  exit $?
fi

# One start or stop at a time: the command runs again under torvexheld,
# which holds the run's lock for it (on descriptor 9).
if [ "${TORVEX_RUN_LOCKED:-}" != "$run:$$" ]; then
  mkdir -p "$run"
  need_held
  if [ -n "$profile" ]; then set -- "$cmd" --profile "$profile"; else set -- "$cmd"; fi
  exec "$heldbin" lock "$run" sh "$top/scripts/run.sh" "$@"
fi
unset TORVEX_RUN_LOCKED
# What the run writes of its own is root's alone.
rm -f "$run"/*.started
if [ "$cmd" = stop ]; then
  stop
  exit 0
fi

# --- what runs, what died ------------------------------------------------------------------
dead=
running=
if [ -f "$pids" ]; then
  alive_now=$(running_now)
  for c in $components; do
    name=${c#*:}
    if among "$name" "$alive_now"; then running="$running $name"
    elif ! absent_here "$name"; then dead="$dead $name"; fi
  done
fi
if [ -n "$running" ] && [ -z "$dead" ]; then
  echo "The suite is already running (processes listed in $pids; sh scripts/run.sh status);" >&2
  echo "stop it first with: sh scripts/run.sh stop" >&2
  exit 1
fi
# What the suite takes on this machine must be free, or this run's own.
held=$(torvexheld taken "$run")
if [ -n "$held" ]; then
  {
    echo "scripts/run.sh: the suite cannot start: what it takes on this machine is held by another:"
    printf '%s\n' "$held"
    echo "One suite runs per machine (its ports and System V keys are the machine's): stop the other"
    echo "(sh scripts/run.sh stop in its tree) or end what holds these, then start again. Nothing was changed."
  } >&2
  exit 1
fi
partial=
if [ -n "$running" ]; then
  was=$(cat "$run/profile" 2>/dev/null || echo default)
  if [ -n "$profile" ] && [ "$profile" != "$was" ]; then
    echo "The suite runs the profile $was; stop it first to start $profile: sh scripts/run.sh stop" >&2
    exit 1
  fi
  profile=$was
  # So is another build tree.
  if [ -n "${TORVEX_BUILD_DIR:-}" ] && [ -n "$recorded" ] && ! same_tree "$TORVEX_BUILD_DIR" "$recorded"; then
    echo "The suite runs the programs of the build tree $recorded; stop it first to start from $TORVEX_BUILD_DIR: sh scripts/run.sh stop" >&2
    exit 1
  fi
  partial=yes
else
  if [ -f "$pids" ]; then
    # What an earlier run left behind (a crash, a reboot) is cleared.
    stop > /dev/null
  fi
  # A fresh start builds and runs the tree it is given (build by default).
  builddir=${TORVEX_BUILD_DIR:-build}
fi
profile=${profile:-default}

# --- build -----------------------------------------------------------------------------------
bin=$builddir
if [ -z "$partial" ] && [ "${TORVEX_RUN_NO_BUILD:-}" != 1 ]; then
  mkdir -p "$run/log"
  blog=$run/log/build.log
  : > "$blog"
  install_packages "$blog"
  if [ ! -f "$builddir/build.ninja" ]; then
    echo "Configuring the build in $builddir"
    if ! cmake -S "$top" -B "$builddir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >> "$blog" 2>&1; then
      echo "configuring failed; see $blog:" >&2
      tail -20 "$blog" >&2
      exit 1
    fi
  fi
  # What is out of date (a dry run that fails counts as all of it).
  # shellcheck disable=SC2086
  if ! todo=$(ninja -C "$builddir" -n $targets 2>&1) || printf '%s\n' "$todo" | grep -q '^\['; then
    # As many jobs as ninja runs by itself (the processors + 2, 3 on two,
    # 2 on one) unless CMAKE_BUILD_PARALLEL_LEVEL says how many.
    cpus=$(nproc 2>/dev/null || echo 1)
    case $cpus in 0|1) jobs=2 ;; 2) jobs=3 ;; *) jobs=$((cpus + 2)) ;; esac
    jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$jobs}
    echo "Building what the suite runs in $builddir, not its tests, with $jobs jobs at a time (only"
    echo "what changed since the last build is built again)"
    t0=$(now)
    # shellcheck disable=SC2086
    if ! cmake --build "$builddir" --target $targets >> "$blog" 2>&1; then
      echo "the build failed; see $blog:" >&2
      grep -E 'error|FAILED' "$blog" | head -20 >&2
      exit 1
    fi
    echo "Built in $(( $(now) - t0 )) s"
  else
    echo "The programs are built"
  fi
fi
bin=$(cd "$builddir" && pwd)
if [ -z "$partial" ]; then
  # The suite runs this tree's programs until its stop: restarts, status and
  # stop use it without being told.
  heldbin=$bin/tools/torvexheld/torvexheld
  recorded=
  need_held
  (umask 077 && printf '%s\n' "$bin" > "$run/build-dir")
fi
# snmpd runs as the distribution's snmpd user.
snmpuser=Debian-snmp
getent passwd "$snmpuser" >/dev/null || snmpuser=snmp
snmpgroup=$(id -gn "$snmpuser")
export TORVEX_ROOT=$root
unset SNMPCONFPATH
poll=${TORVEX_RUN_POLL:-30}
community=$run/write-community

# --- the system root -----------------------------------------------------------------
layout() {
  mkdir -p "$root/etc/snmp" "$root/persist" "$run/log" "$root/var/run" "$run/im"
  for p in foundation server storage; do
    mkdir -p "$root/opt/torvex/$p" "$root/var/spool/torvex/$p/registry"
  done
  # An older run root linked the SCSI agent's directory to the test agent's.
  scsidir=$root/var/spool/torvex/storage/registry/scsi
  if [ -L "$scsidir" ]; then rm -f "$scsidir"; fi
  rm -f "$root/opt/torvex/zagtestd.fixture"
  # The foundation stand-in's read-write items (its collectors are not part of
  # the suite, so the built-in list does not hold them).
  "$bin/peer/zagobjgen" -w vqxHoOsCommonPollFreq:INTEGER -w vqxMeAlarmInterval:INTEGER \
    -w vqxMeAlarmVariable:OID -w vqxMeAlarmSampleType:INTEGER -w vqxMeAlarmStartupAlarm:INTEGER \
    -w vqxMeAlarmRisingThreshold:INTEGER -w vqxMeAlarmFallingThreshold:INTEGER \
    -w vqxMeAlarmPermanence:INTEGER -w vqxMeAlarmOwner:OCTET -w vqxMeAlarmStatus:INTEGER \
    -w vqxMeAlarmSeverity:INTEGER -w vqxMeAlarmExtendedDescription:OCTET
  # The write community: made once per run root, readable by root alone.
  if [ ! -s "$community" ]; then
    (umask 077 && od -An -N12 -tx1 /dev/urandom | tr -d ' \n' > "$community")
  fi
  chmod 600 "$community"
  # Requests are not logged one by one ("Connection from UDP ...").
  (umask 077 && cat > "$root/etc/snmp/snmpd.conf" <<CONF
rocommunity public 127.0.0.1
rwcommunity $(cat "$community") 127.0.0.1
trapsink 127.0.0.1:$trapport public
dontLogTCPWrappersConnects yes
dlmod xsocket_master $bin/xsocket/xsocket_master.so
CONF
  )
  chown "$snmpuser:$snmpgroup" "$root/persist"
  echo "disableAuthorization yes" > "$root/snmptrapd.conf"
  # The trap mail is the run's own file, root's alone, whatever the umask of
  # the daemon that mails (the peers run with none).
  cat > "$root/opt/torvex/trapmail.sh" <<MAIL
#!/bin/sh
umask 077
{ date; cat; echo; } >> "$run/trapmail.txt"
MAIL
  chmod 755 "$root/opt/torvex/trapmail.sh"
  cat > "$root/opt/torvex/zag.conf" <<ZAG
trapemail $root/opt/torvex/trapmail.sh
zagSnmpAgent 127.0.0.1:$port
zagSnmpdUser $snmpuser
ZAG
  chmod 644 "$root/opt/torvex/zag.conf"
  # The fibre-channel array agent's information manager names the built
  # adapter plug-in.
  printf '[kInfoMgrObjectFibreChannel]\n%s\n' "$bin/InfoMgr/HWModules/FC/QLogic/vqxqlsdmimgr.so" > "$run/im/vqximcfg.fil"
  chmod 644 "$run/im/vqximcfg.fil"
  # The deployment agent in its install directory, as the deployment server
  # leaves a machine it installed: with its task-result file (no reply owed).
  mkdir -p "$depdir/tmp"
  cp "$bin/deploy/rivagent" "$depdir/rivagent"
  cat > "$depdir/rivagent.conf" <<CONF
[General]
IPTraceFile=/var/log/rivagent-messages.log
[Transport]
UseMCast=False
TCPAddr=127.0.0.1
TCPPort=16402
CONF
  [ -f "$depdir/tmp/vclient.cfg" ] || printf '[Global]\nConfig=None\n' > "$depdir/tmp/vclient.cfg"
  # The web agent's directory holds the server's own pages and settings; the
  # administrator's password is random, made once and kept in a 0600 file
  # outside every served directory (the server builds its user file from
  # vqxvezd.ini on first start).
  mkdir -p "$webdir/html_data" "$webdir/sysgen"
  chmod 700 "$webdir/html_data"
  if [ -f httpserver/homepage/install.sh ]; then sh httpserver/homepage/install.sh "$webdir"; fi
  sh webovant/install-site.sh "$webdir" "$bin/webovant/webmibgen"
  pwfile=$run/webadmin.password
  if [ ! -s "$pwfile" ]; then
    (umask 077; head -c 24 /dev/urandom | base64 | tr -d '/+=\n' | cut -c1-20 > "$pwfile")
  fi
  chmod 600 "$pwfile"
  (umask 077
   printf '[DefaultUserGroups]\nAccount=administrator:%s;administrator\n' "$(cat "$pwfile")" > "$webdir/vqxvezd.ini")
  chmod 600 "$webdir/vqxvezd.ini"
}

# --- starting ----------------------------------------------------------------------------
# record <kind> <name> <pid> <group> <log size>: the component's entry in
# run/pids, in place of an earlier one; the size its log had when it started,
# and the start stamps of its process and its group's (the run knows its own
# processes by them).
record() {
  stamps=$(torvexheld stamp "$3" "$4")
  if [ -f "$pids" ] && grep -q "^[^ ]* $2 " "$pids"; then
    sed -i "s/^[^ ]* $2 .*/$1 $2 $3 $4 $5 $stamps/" "$pids"
  else
    (umask 077 && echo "$1 $2 $3 $4 $5 $stamps" >> "$pids")
  fi
}
log_size() { stat -c %s "$run/log/$1.log" 2>/dev/null || echo 0; }
# The shell that starts a component and stays to wait for it: when the
# component ends it writes how ("exit status N" or "killed by signal NAME")
# as the last line of the component's log (and only that: the shell's own
# word for a killed job, "Killed", is not written). Its arguments: "run.sh:NAME" (how
# the run knows it), the file for the component's pid, the command.
waiter='f=$1; shift
"$@" &
pid=$!
echo "$pid" > "$f"
wait "$pid" 2>/dev/null
st=$?
if [ "$st" -gt 128 ]; then how="killed by signal $(kill -l "$st")"; else how="exit status $st"; fi
echo "scripts/run.sh: ${0#run.sh:} (pid $pid) ended: $how"'
# launch <kind> <name> <command...>: starts a component in a session of its
# own, its output appended to run/log/<name>.log, under the shell that waits
# for it (which leads the session). The lock's descriptor stays here: a
# started process must not hold it.
launch() {
  kind=$1 name=$2; shift 2
  at=$(log_size "$name")
  eval "log_at_$name=$at"
  peer=$(peer_of "$name")
  [ -z "$peer" ] || eval "peer_at_$name=$(log_size "$peer")"
  rm -f "$run/$name.started"
  (umask 077 && : > "$run/$name.started")
  setsid sh -c "$waiter" "run.sh:$name" "$run/$name.started" "$@" >> "$run/log/$name.log" 2>&1 9>&- < /dev/null &
  group=$!
  end=$(( $(now) + 10 ))
  until [ -s "$run/$name.started" ] || [ "$(now)" -ge "$end" ] || ! kill -0 "$group" 2>/dev/null; do sleep 0.01; done
  pid=$(cat "$run/$name.started" 2>/dev/null || echo "$group")
  rm -f "$run/$name.started"
  record "$kind" "$name" "${pid:-$group}" "$group" "$at"
}
# started <name> [when]: the component runs (or has ended as its profile
# says it would: absent); else says at once that it ended ("at its start", or
# as `when` says), how, and the last lines of its log, and fails.
started() {
  entry_alive "$1" && return 0
  ended "$1" "${2:-at its start}"
}
# ended <name> <when>: says that the component ended, how, and the last lines
# of its log, and fails (unless its profile names it absent).
ended() {
  absent_here "$1" && return 0
  # Its waiter writes how it ended as it goes.
  group=$(awk -v n="$1" '$2 == n {print $4; exit}' "$pids")
  end=$(( $(now) + 5 ))
  while [ -z "$(how_ended "$1")" ] && [ -d "/proc/$group" ] && [ "$(now)" -lt "$end" ]; do sleep 0.05; done
  how=$(how_ended "$1")
  words=$(last_words "$1" 5)
  if [ -n "$words" ]; then
    echo "$1 ended $2${how:+ ($how)}; its log ($run/log/$1.log) ends:" >&2
    printf '%s\n' "$words" | sed 's/^/    /' >&2
  else
    echo "$1 ended $2${how:+ ($how)}, writing nothing to its log ($run/log/$1.log)" >&2
  fi
  return 1
}
# peer_of <name>: the peer a collector agent connects to ("" for the others).
peer_of() {
  case $1 in
    zagscsid|zagided|zagarrayd|zagfcad) echo zagstorpeerd ;;
    zagsm2d|zagrackd|zaghealthd|zagstdeqd) echo zagsvrpeerd ;;
    zagfdtnsimd) echo zagfdtnpeerd ;;
  esac
}
# through <name>: the component is through its first pass. A collector agent
# connected to a peer once its log since its start says "NAME: first poll
# done" (the framework says it when its first data hook has returned, a poll
# after its start-up reading, where a start-up pause and its first look at
# the hardware are) and its peer logged it connected after its start; the
# deployment agent once its server has its record. The others are through
# their first pass with their start and their ready sign, waited for then
# (the NIC agent reads its adapters only when first asked).
through() {
  case $1 in
    rivagent) since_start rivagent | grep -q "Agent record updated"; return ;;
  esac
  peer=$(peer_of "$1")
  [ -n "$peer" ] || return 0
  at=$(eval "echo \${log_at_$1:-}")
  [ -n "$at" ] || at=$(awk -v n="$1" '$2 == n {print $5; exit}' "$pids")
  tail -c +$((at + 1)) "$run/log/$1.log" 2>/dev/null | grep -q "]: $1: first poll done\$" || return 1
  at=$(eval "echo \${peer_at_$1:-0}")
  tail -c +$((at + 1)) "$run/log/$peer.log" 2>/dev/null | grep -q "Connect agent: *$1\$"
}
# watch <name...>: waits until each of these components is through its
# first pass, at most 60 s plus a poll and 2 s; names each that ended
# meanwhile ("NAME ended within its first pass ...", with its log's last
# lines) in $watch_failed. One without the sign within the bound is said
# and counted through.
watch() {
  watch_failed=
  pending=
  for name; do absent_here "$name" || pending="$pending $name"; done
  [ -n "$pending" ] || return 0
  bound=$((60 + poll + 2))
  limit=$(( $(now) + bound ))
  while [ -n "$pending" ]; do
    alive_now=$(running_now)
    next=
    for name in $pending; do
      if ! among "$name" "$alive_now"; then
        ended "$name" "within its first pass" || watch_failed="$watch_failed $name"
      elif ! through "$name"; then
        next="$next $name"
      fi
    done
    pending=$next
    [ -n "$pending" ] || break
    if [ "$(now)" -ge "$limit" ]; then
      echo "  no sign of the first pass of$pending within $bound s (see $run/log/)" >&2
      break
    fi
    sleep 0.5
  done
}
# wait_until <name> <seconds> <what> <command...>: polls the command until it
# succeeds while the component runs; past the bound, says so and goes on. A
# component that ended is waited for no more: it fails the wait (the caller
# says why) unless its profile names it absent (it ends at its start there).
wait_until() {
  wname=$1 limit=$2 what=$3; shift 3
  end=$(( $(now) + limit ))
  until "$@" > /dev/null 2>&1; do
    if ! entry_alive "$wname"; then absent_here "$wname"; return; fi
    if [ "$(now)" -ge "$end" ]; then
      echo "  $what is not there after $limit s (see $run/log/)" >&2
      return 0
    fi
    sleep 0.1
  done
}
answers() { snmpget -v2c -c public -t 0.5 -r 0 -Ov 127.0.0.1:$port "$1" 2>/dev/null | grep -q "$2"; }

start_one() {
  case $1 in
  snmptrapd)
    launch daemon snmptrapd env SNMP_PERSISTENT_DIR="$root/persist" MIBS= /usr/sbin/snmptrapd -f -C -c "$root/snmptrapd.conf" \
      -On -A -Lf "$run/traps.log" udp:127.0.0.1:$trapport ;;
  snmpd)
    launch daemon snmpd env SNMP_PERSISTENT_DIR="$root/persist" MIBS= /usr/sbin/snmpd -f -C -c "$root/etc/snmp/snmpd.conf" \
      -u "$snmpuser" -g "$snmpgroup" -A -Lf "$run/log/snmpd.log" udp:127.0.0.1:$port
    wait_until snmpd 120 "snmpd's answer" answers .1.3.6.1.2.1.1.3.0 Timeticks ;;
  torvexsim)
    # The simulated server (the collector agents' hardware), laid out before
    # they start, on the profile file checked above. Nothing more starts
    # unless it serves that profile.
    pfile=$top/sim/profiles/$profile.profile
    launch daemon torvexsim "$bin/sim/torvexsim" --profile "$pfile"
    # One that ended at its start (a refused lock) is said as such, not as
    # a profile it does not run.
    wait_until torvexsim 120 "the simulated server" "$bin/sim/torvexsim" ctl show system || return 1
    if ! "$bin/sim/torvexsim" ctl show system 2>/dev/null | grep -qxF "profile $pfile"; then
      echo "the simulated server does not run the profile $profile; its log ($run/log/torvexsim.log) ends:" >&2
      tail -n 5 "$run/log/torvexsim.log" >&2
      return 1
    fi ;;
  vqxasm)
    # The health driver: its nodes under /dev/vqxhealth, its /proc files
    # (vqxpci among them). A driver killed hard leaves its last /proc files
    # behind: the wait below must see the new driver's.
    rm -f "$root/proc/kasmdbug"
    launch driver vqxasm "$bin/driver/vqxasm"
    wait_until vqxasm 120 "the health driver's /proc files" test -e "$root/proc/kasmdbug" ;;
  vqxkthreadd)
    # The service process that lends the driver its threads; the driver runs
    # once it has initialised the health monitoring (the pid file appears).
    rm -f "$root/var/run/vqxkthreadd.running"
    launch lender vqxkthreadd "$bin/platform/kthread/vqxkthreadd"
    wait_until vqxkthreadd 120 "the health driver's start" test -e "$root/var/run/vqxkthreadd.running" ;;
  ipmbdispatchd)
    # The IPMB dispatch server: the board's channel to the rack's chassis controllers.
    launch daemon ipmbdispatchd "$bin/vqxchif/ipmb/ipmbdispatchd" ;;
  zageventd)
    # Before the agents that ask it for events.
    launch daemon zageventd "$bin/storage/agents/zageventd/zageventd" ;;
  zagfdtnpeerd|zagsvrpeerd|zagstorpeerd)
    # Agents connect when they start (and then only at their next polls):
    # each peer serves its branch before the agents start.
    launch peer "$1" "$bin/peer/$1" -f
    case $1 in zagfdtnpeerd) b=10 ;; zagsvrpeerd) b=1 ;; *) b=3 ;; esac
    wait_until "$1" 120 "$1's branch $b" answers .1.3.6.1.4.1.232.$b.1.1.0 INTEGER ;;
  zagscsid) launch agent zagscsid "$bin/storage/agents/zagscsid/zagscsid" -f -p "$poll" ;;
  zagided) launch agent zagided "$bin/storage/agents/zagided/zagided" -f -p "$poll" ;;
  zagnicd) launch agent zagnicd "$bin/nic/zagnicd" -p 20 ;;
  zagsm2d) launch agent zagsm2d "$bin/server/agents/zagsm2d/zagsm2d" -f -p "$poll" ;;
  zagrackd) launch agent zagrackd "$bin/server/agents/zagrackd/zagrackd" -f -p "$poll" ;;
  zaghealthd) launch agent zaghealthd "$bin/server/agents/zaghealthd/zaghealthd" -f -p "$poll" ;;
  zagarrayd) launch agent zagarrayd "$bin/storage/agents/zagarrayd/zagarrayd" -f -p "$poll" ;;
  zagfcad)
    launch agent zagfcad env IM_CFGFILE_PATH="$run/im" "$bin/storage/agents/zagfcad/zagfcad" -f -p "$poll" ;;
  zagstdeqd) launch agent zagstdeqd "$bin/server/agents/zagstdeqd/zagstdeqd" -f -p "$poll" ;;
  zagfdtnsimd)
    # The foundation package's file-system and alarm-table collectors (outside
    # the suite) stood in for by the simulated machine's own agent.
    launch agent zagfdtnsimd "$bin/sim/foundation/zagfdtnsimd" -f -p "$poll" ;;
  rivtestsrv)
    # The test server in demo mode standing in for the deployment server.
    launch daemon rivtestsrv "$bin/tests/deploy/rivtestsrv" -p 16402 -f 16403 -d "$run/rivagent.fifo" ;;
  rivagent) launch agent rivagent "$depdir/rivagent" -nodaemon ;;
  zagwebd)
    # zagwebd forks and its parent returns: the child is what stays of the
    # session it was started in.
    # A start it refuses ends its parent with a status other than 0.
    at=$(log_size zagwebd)
    setsid "$bin/webovant/zagwebd" >> "$run/log/zagwebd.log" 2>&1 9>&- < /dev/null &
    group=$!
    st=0
    wait "$group" || st=$?
    webpid=$(ps -eo pid=,pgid=,comm= | awk -v g="$group" '$2 == g && $3 == "zagwebd" {print $1; exit}')
    record web zagwebd "${webpid:-$group}" "$group" "$at"
    if [ "$st" != 0 ]; then
      echo "scripts/run.sh: zagwebd (pid $group) ended: exit status $st" >> "$run/log/zagwebd.log"
      return 1
    fi
    wait_until zagwebd 120 "the web agent's port" sh -c "ss -ltnpH | grep -q 'pid=$webpid,'" ;;
  esac
}

(umask 077 && echo "$profile" > "$run/profile")
# settle <name...>: waits until each of these components is through its
# start or has ended, so that the check after it sees a start they refuse (a
# held lock, a bad option). A program of the suite is through once it holds
# its lock: its lock file names it (a refused start may wait a few seconds
# before it gives up); snmptrapd, snmpd and rivtestsrv, which take none, are
# given a second. At most 10 s.
settle() {
  sleep 1
  end=$(( $(now) + 10 ))
  for name; do
    case $name in snmptrapd|snmpd|rivtestsrv) continue ;; esac
    pid=$(awk -v n="$name" '$2 == n {print $3; exit}' "$pids")
    until [ "$(head -n 1 "$root/var/run/$name.pid" 2>/dev/null)" = "$pid" ] || ! entry_alive "$name" ||
      [ "$(now)" -ge "$end" ]; do
      sleep 0.05
    done
  done
}
if [ -n "$partial" ]; then
  echo "Restarting what has died (in the order the run starts it):$dead"
  failed=
  for c in $components; do
    name=${c#*:}
    case " $dead " in *" $name "*) ;; *) continue ;; esac
    # What a dead component left running of its session goes first.
    left=$(torvexheld members "$run" "$name" | cut -d ' ' -f 2-)
    # shellcheck disable=SC2086
    [ -z "$left" ] || kill -KILL $left 2>/dev/null || true
    if ! start_one "$name" || ! entry_alive "$name"; then
      started "$name" || failed="$failed $name"
    fi
  done
  settle $dead
  through=
  for name in $dead; do
    among "$name" "$failed" && continue
    if started "$name"; then through="$through $name"; else failed="$failed $name"; fi
  done
  # Each is watched through its first pass before it counts restarted.
  [ -z "$through" ] || echo "Watching$through through the first pass (at most $((60 + poll + 2)) s)"
  # shellcheck disable=SC2086
  watch $through
  for name in $through; do
    among "$name" "$watch_failed" && continue
    echo "  restarted $name ($(awk -v n="$name" '$2 == n {print $3; exit}' "$pids"))"
  done
  failed="$failed$watch_failed"
  torvexheld note "$run"
  if [ -n "$failed" ]; then
    echo "Not restarted:$failed (sh scripts/run.sh status)" >&2
    exit 1
  fi
  echo "Status: sh scripts/run.sh status"
  exit 0
fi

echo "Laying out the system root under $root (profile $profile)"
layout
(umask 077 && : > "$pids" && cat /proc/sys/kernel/random/boot_id > "$run/boot-id")
echo "Starting snmptrapd, snmpd, the simulated server, the health driver and the daemons"
# Each component must run after its start (or end as its profile says it
# would); one that ended says so at once and the run stops what it started.
for c in $components; do
  [ "$c" = peer:zagfdtnpeerd ] && echo "Starting the peer managers, the collector agents and the web agent"
  ok=yes
  start_one "${c#*:}" || ok=no
  started "${c#*:}" || ok=no
  if [ $ok = no ]; then
    stop > /dev/null
    echo "Nothing was started." >&2
    exit 1
  fi
done
settle $(for c in $components; do echo "${c#*:}"; done)
for c in $components; do
  if ! started "${c#*:}"; then
    stop > /dev/null
    echo "Nothing was started." >&2
    exit 1
  fi
done
echo "Watching the agents through their first pass (at most $((60 + poll + 2)) s)"
# shellcheck disable=SC2046
watch $(for c in $components; do echo "${c#*:}"; done)
if [ -n "$watch_failed" ]; then
  stop > /dev/null
  echo "Nothing was started." >&2
  exit 1
fi
torvexheld note "$run"
webport=$(ss -ltnpH 2>/dev/null | grep "pid=$(awk '$2 == "zagwebd" {print $3}' "$pids")," |
  awk '{print $4}' | sed 's/.*://' | sort -n | head -1)

# What to try, true after this start: each agent is through its first pass,
# so its objects are there now (a walk shows what it has); only what this
# profile's machine has is shown.
has_rows() {
  snmpgetnext -v2c -c public -t 1 -r 2 -On 127.0.0.1:$port "$1" 2>/dev/null | grep -q "^$1\."
}
# in_profile <section> [line]: the profile's file has the section (with
# that line in it).
in_profile() {
  awk -v sec="[$1]" -v want="${2:-}" '
    /^[[:space:]]*\[/ { here = ($0 == sec); if (here && want == "") found = 1; next }
    here && want != "" { line = $0; gsub(/[[:space:]]+/, " ", line); if (line == want) found = 1 }
    END { exit !found }' "$top/sim/profiles/$profile.profile"
}
walk="snmpwalk -v2c -c public 127.0.0.1:$port .1.3.6.1.4.1.232"
try=$(
  printf '  %-61s (every agent'"'"'s objects, there now)\n' "$walk"
  for b in "5 zagscsid SCSI" "3 zagarrayd drive arrays" "14 zagided IDE" "9 zagsm2d management board" \
           "18 zagnicd network adapters"; do
    # shellcheck disable=SC2086
    set -- $b
    n=$1 a=$2; shift 2
    absent_here "$a" || ! has_rows ".1.3.6.1.4.1.232.$n" && continue
    what=$*
    # The drive-array agent reads its drives at its next quick passes, a
    # fifth of a poll apart.
    if [ "$a" = zagarrayd ] && ! has_rows .1.3.6.1.4.1.232.3.2.5; then
      what="$what: the controllers now, their drives within about $((poll * 2 / 5 + 3)) s"
    fi
    printf '  %-61s (%s)\n' "$walk.$n" "$what"
  done
  if ! absent_here zagarrayd &&
     snmpget -v2c -c public -t 1 -r 2 -Ov 127.0.0.1:$port .1.3.6.1.4.1.232.3.2.2.1.1.22.4 2>/dev/null | grep -q Counter32; then
    printf '  %s\n' "snmpset  -v2c -c \"\$(cat $community)\" 127.0.0.1:$port .1.3.6.1.4.1.232.3.2.5.1.1.56.4.0 u 600"
    printf '           %s\n' "(drive 0 of the array controller in slot 4 blinks for two minutes; the write" \
      " community is made for this run root and only root can read it)"
  fi
  if ! absent_here zagscsid && in_profile "scsi-dev 0:0:5:0" "type = tape"; then
    printf '  %s\n%35s%s\n' "TORVEX_ROOT=$root $bin/sim/torvexsim ctl scsi set 0:0:5:0 clean required" "" \
      "(a tape drive asks for cleaning: trap 5008)"
  fi
  if ! absent_here zagrackd && in_profile rack; then
    printf '  %s\n%35s%s\n' "TORVEX_ROOT=$root $bin/vqxchif/ipmb/ipmbtool get D 0 0 1" "" \
      "(the rack's components over IPMB)"
  fi
  if ! absent_here zagnicd && in_profile "nic eth1"; then
    printf '  %s\n%35s%s\n' "TORVEX_ROOT=$root $bin/sim/torvexsim ctl nic link eth1 down" "" \
      "(the link of eth1 goes down: trap 18006)"
  fi
  if ! absent_here rivagent; then
    printf '  %s\n%35s%s\n%35s%s\n' "echo 'Request=GetInventory' > $run/rivagent.fifo" "" \
      "(the deployment agent's inventory, in $run/log/rivtestsrv.log;" "" \
      " its message log: $root/var/log/rivagent-messages.log)"
  fi
)

cat <<TXT

Started the profile $profile under $root.
Logs in $run/log, traps in $run/traps.log, trap e-mail in $run/trapmail.txt;
snmpd listens on 127.0.0.1:$port. Try:

$try

Web pages: http://127.0.0.1:${webport:-2301}/ (the web agent under /webovant); log in as
administrator with the password in $run/webadmin.password.

Each component and its state: sh scripts/run.sh status
Stop everything with: sh scripts/run.sh stop
TXT
