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
#                                       components running, 1 some dead, 3 not started)
#   sh scripts/run.sh stop              stops everything it started, removes its IPC objects
#
# Every component runs in a session of its own (what it starts goes with it at
# the stop); run/pids lists "kind name pid group" in start order. The full
# build log is run/log/build.log.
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
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
run=${TORVEX_RUN_DIR:-$top/run}
root=$run/root
pids=$run/pids
port=16100
trapport=16200
builddir=${TORVEX_BUILD_DIR:-build}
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
  webmibgen"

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

# --- processes -------------------------------------------------------------------------
# alive <name> <pid>: the pid is a live process of that program (an entry left
# by a crash or a reboot is not, even when its pid came back to another one;
# nor is one that has ended and only waits to be reaped by its new parent).
alive() {
  comm=$(cat "/proc/$2/comm" 2>/dev/null) || return 1
  [ "$comm" = "$(printf %.15s "$1")" ] || return 1
  state=$(sed 's/.*) //' "/proc/$2/stat" 2>/dev/null) || return 1
  [ "${state%% *}" != Z ]
}
# The entries of run/pids belong to this boot of the machine (after a reboot
# their pids and groups are other programs'). A list written before the boot
# was noted has its entries checked by program name alone.
same_boot() {
  [ ! -f "$run/boot-id" ] || [ "$(cat "$run/boot-id")" = "$(cat /proc/sys/kernel/random/boot_id)" ]
}
# members <name> <pid> <group>: the live processes of a component: its own
# process, and those of the session it was started in (their group and
# session ids are both the session's number). The number of a session is not
# given to another process while one is in it: when a process other than the
# component's own has that number now, the session has ended.
members() {
  if alive "$1" "$2"; then printf ' %s' "$2"; fi
  if [ -d "/proc/$3" ] && { [ "$3" != "$2" ] || ! alive "$1" "$2"; }; then return 0; fi
  ps -eo pid=,pgid=,sid=,stat= |
    awk -v g="$3" -v p="$2" '$2 == g && $3 == g && $4 !~ /^Z/ && $1 != p {printf " %s", $1}'
}
# entry_alive <name>: the component's recorded process runs.
entry_alive() {
  e=$(awk -v n="$1" '$2 == n {print $3; exit}' "$pids" 2>/dev/null)
  [ -n "$e" ] && same_boot && alive "$1" "$e"
}
# seconds since the epoch
now() { date +%s; }

# stop_group <name...>: the stop signal to each live one, a bounded wait for
# them all, then a kill of whatever is left of their sessions.
stop_group() {
  list=
  for name in "$@"; do
    pid=$(awk -v n="$name" '$2 == n {print $3; exit}' "$pids")
    group=$(awk -v n="$name" '$2 == n {print $4; exit}' "$pids")
    [ -n "$pid" ] || continue
    group=${group:-$pid}
    if same_boot && alive "$name" "$pid" && kill -TERM "$pid" 2>/dev/null; then
      echo "stopping $name ($pid)"
    else
      echo "$name ($pid) is not running"
    fi
    same_boot && list="$list $name:$pid:$group"
  done
  [ -n "$list" ] || return 0
  end=$(( $(now) + stopwait ))
  while :; do
    left=
    for e in $list; do
      [ -n "$(members $(echo "$e" | tr : ' '))" ] && left=yes
    done
    [ -z "$left" ] && return 0
    [ "$(now)" -ge "$end" ] && break
    sleep 0.1
  done
  for e in $list; do
    name=${e%%:*}
    m=$(members $(echo "$e" | tr : ' '))
    [ -n "$m" ] || continue
    echo "killing $name: what it left running did not end within $stopwait s (pids$m)"
    kill -KILL $m 2>/dev/null || true
  done
  end=$(( $(now) + stopwait ))
  for e in $list; do
    name=${e%%:*}
    while [ -n "$(members $(echo "$e" | tr : ' '))" ]; do
      if [ "$(now)" -ge "$end" ]; then
        echo "$name: pids$(members $(echo "$e" | tr : ' ')) still there after a kill" >&2
        break
      fi
      sleep 0.1
    done
  done
}

# ftok_key <path> <id>: the key ftok(3) makes of a file and a project id.
ftok_key() {
  st=$(stat -c '%d %i' "$1" 2>/dev/null) || return 1
  printf '0x%08x' $(( (($2 & 0xff) << 24) | ((${st% *} & 0xff) << 16) | (${st#* } & 0xffff) ))
}
# The System V objects the suite makes: the package queues (ftok of
# /opt/torvex/<package>), the controller event queue (1234), the segment the
# standard-equipment agent shares with the health agent (ftok of
# /opt/torvex/server, 249), the IPMB dispatch segment (0xBBBD) and the
# fibre-channel adapter plug-in's semaphore (829). A peer removes its own queue
# when it stops; the others outlive their makers.
remove_ipc() {
  for q in foundation:35 server:36 storage:37 NIC:38; do
    if k=$(ftok_key "$root/opt/torvex/${q%:*}" "${q#*:}"); then ipcrm -Q "$k" 2>/dev/null || true; fi
  done
  ipcrm -Q 1234 2>/dev/null || true
  if k=$(ftok_key "$root/opt/torvex/server" 249); then ipcrm -M "$k" 2>/dev/null || true; fi
  ipcrm -M 0xBBBD 2>/dev/null || true
  ipcrm -S 829 2>/dev/null || true
}

stop() {
  [ -f "$pids" ] || { echo "nothing is running"; return 0; }
  # The web agent, the agents (each disconnects from its peer), the peers,
  # then the daemons one by one in the reverse of their start order (the IPMB
  # dispatch server before the simulated board it talks to).
  for kind in web agent peer; do
    stop_group $(awk -v k="$kind" '$1 == k {print $2}' "$pids")
  done
  for name in $(awk '$1 != "web" && $1 != "agent" && $1 != "peer" {print $2}' "$pids" | tac); do
    stop_group "$name"
  done
  remove_ipc
  rm -f "$pids" "$run/boot-id"
  echo "stopped"
}

status() {
  if [ ! -f "$pids" ]; then
    echo "Nothing was started in $run."
    return 3
  fi
  echo "The suite in $run (profile $(cat "$run/profile" 2>/dev/null || echo default)):"
  dead=0
  for c in $components; do
    name=${c#*:}
    pid=$(awk -v n="$name" '$2 == n {print $3; exit}' "$pids")
    if entry_alive "$name"; then
      printf '  %-14s %8s  running\n' "$name" "${pid:--}"
    else
      # What it said last tells why it ended.
      last=$(grep -v '^[[:space:]]*$' "$run/log/$name.log" 2>/dev/null | tail -n 1 |
        sed 's/^[A-Z][a-z][a-z] [ 0-9][0-9] [0-9:]* [^ ]* [^ ]*: //' | cut -c1-72)
      if absent_here "$name"; then
        # Its hardware is not on this profile's machine: it ended at its
        # start, as on a real machine without it.
        printf '  %-14s %8s  absent on this profile%s\n' "$name" "${pid:--}" "${last:+  ($last)}"
      else
        printf '  %-14s %8s  dead%s\n' "$name" "${pid:--}" "${last:+  (its log ends: $last)}"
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

# One start or stop at a time.
mkdir -p "$run"
exec 9> "$run/lock"
if ! flock -n 9; then
  echo "scripts/run.sh is already starting or stopping the suite in $run" >&2
  exit 1
fi
if [ "$cmd" = stop ]; then
  stop
  exit 0
fi

# --- what runs, what died ------------------------------------------------------------------
dead=
running=
if [ -f "$pids" ]; then
  for c in $components; do
    name=${c#*:}
    if entry_alive "$name"; then running="$running $name"
    elif ! absent_here "$name"; then dead="$dead $name"; fi
  done
fi
if [ -n "$running" ] && [ -z "$dead" ]; then
  echo "The suite is already running (processes listed in $pids; sh scripts/run.sh status);" >&2
  echo "stop it first with: sh scripts/run.sh stop" >&2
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
  partial=yes
elif [ -f "$pids" ]; then
  # What an earlier run left behind (a crash, a reboot) is cleared.
  stop > /dev/null
fi
profile=${profile:-default}

# --- build -----------------------------------------------------------------------------------
bin=$builddir
if [ -z "$partial" ] && [ "${TORVEX_RUN_NO_BUILD:-}" != 1 ]; then
  mkdir -p "$run/log"
  blog=$run/log/build.log
  : > "$blog"
  echo "Checking the packages the suite needs (scripts/install-deps.sh)"
  if ! sh scripts/install-deps.sh >> "$blog" 2>&1; then
    echo "installing the packages failed; see $blog:" >&2
    tail -20 "$blog" >&2
    exit 1
  fi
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
    echo "Building the programs the suite runs, not its tests (a first build took 3 minutes"
    echo "with 3 build jobs and 7 with 1 on the project's 8-processor machine at load 8; the"
    echo "jobs are the processors + 2 unless CMAKE_BUILD_PARALLEL_LEVEL says how many; later"
    echo "builds redo only what changed)"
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
  cat > "$root/opt/torvex/trapmail.sh" <<MAIL
#!/bin/sh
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
# record <kind> <name> <pid> <group>: the component's entry in run/pids, in
# place of an earlier one.
record() {
  if [ -f "$pids" ] && grep -q "^[^ ]* $2 " "$pids"; then
    sed -i "s/^[^ ]* $2 .*/$1 $2 $3 $4/" "$pids"
  else
    echo "$1 $2 $3 $4" >> "$pids"
  fi
}
# launch <kind> <name> <command...>: starts a component in a session of its
# own, its output appended to run/log/<name>.log. The lock's descriptor stays
# here: a started process must not hold it.
launch() {
  kind=$1 name=$2; shift 2
  setsid "$@" >> "$run/log/$name.log" 2>&1 9>&- < /dev/null &
  record "$kind" "$name" $! $!
}
# wait_until <name> <seconds> <what> <command...>: polls the command until it
# succeeds while the component runs; past the bound, says so and goes on (a
# component that ended, as an agent does on a machine without its hardware,
# is waited for no more: the status shows it).
wait_until() {
  wname=$1 limit=$2 what=$3; shift 3
  end=$(( $(now) + limit ))
  until "$@" > /dev/null 2>&1; do
    entry_alive "$wname" || return 0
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
    wait_until torvexsim 120 "the simulated server" "$bin/sim/torvexsim" ctl show system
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
    setsid "$bin/webovant/zagwebd" >> "$run/log/zagwebd.log" 2>&1 9>&- < /dev/null &
    group=$!
    wait "$group" || true
    webpid=$(ps -eo pid=,pgid=,comm= | awk -v g="$group" '$2 == g && $3 == "zagwebd" {print $1; exit}')
    record web zagwebd "${webpid:-$group}" "$group"
    wait_until zagwebd 120 "the web agent's port" sh -c "ss -ltnpH | grep -q 'pid=$webpid,'" ;;
  esac
}

echo "$profile" > "$run/profile"
if [ -n "$partial" ]; then
  echo "Restarting what has died (in the order the run starts it):$dead"
  for c in $components; do
    name=${c#*:}
    case " $dead " in *" $name "*) ;; *) continue ;; esac
    # What a dead component left running of its session goes first.
    left=$(awk -v n="$name" '$2 == n {print $2, $3, $4; exit}' "$pids")
    if [ -n "$left" ] && same_boot; then
      left=$(members $left)
      [ -z "$left" ] || kill -KILL $left 2>/dev/null || true
    fi
    start_one "$name"
    echo "  restarted $name ($(awk -v n="$name" '$2 == n {print $3; exit}' "$pids"))"
  done
  echo "Status: sh scripts/run.sh status"
  exit 0
fi

echo "Laying out the system root under $root (profile $profile)"
layout
: > "$pids"
cat /proc/sys/kernel/random/boot_id > "$run/boot-id"
echo "Starting snmptrapd, snmpd, the simulated server, the health driver and the daemons"
for c in $components; do
  [ "$c" = peer:zagfdtnpeerd ] && echo "Starting the peer managers, the collector agents and the web agent"
  if ! start_one "${c#*:}"; then
    stop > /dev/null
    echo "Nothing was started." >&2
    exit 1
  fi
done
webport=$(ss -ltnpH 2>/dev/null | grep "pid=$(awk '$2 == "zagwebd" {print $3}' "$pids")," |
  awk '{print $4}' | sed 's/.*://' | sort -n | head -1)

cat <<TXT

Started the profile $profile under $root.
Logs in $run/log, traps in $run/traps.log, trap e-mail in $run/trapmail.txt;
snmpd listens on 127.0.0.1:$port. Try:

  snmpwalk -v2c -c public 127.0.0.1:$port .1.3.6.1.4.1.232     (most of it within 10 s)
  snmpwalk -v2c -c public 127.0.0.1:$port .1.3.6.1.4.1.232.5   (SCSI: after about 15 s)
  snmpwalk -v2c -c public 127.0.0.1:$port .1.3.6.1.4.1.232.3   (drive array: the controllers
                          after about 35 s, the rest after about 50 s)
  snmpwalk -v2c -c public 127.0.0.1:$port .1.3.6.1.4.1.232.14  (IDE: after about 45 s)
  snmpwalk -v2c -c public 127.0.0.1:$port .1.3.6.1.4.1.232.9   (management board)
  snmpwalk -v2c -c public 127.0.0.1:$port .1.3.6.1.4.1.232.18  (network adapters)
  snmpset  -v2c -c "\$(cat $community)" 127.0.0.1:$port .1.3.6.1.4.1.232.3.2.2.1.1.22.4 u 30
           (the write community is made for this run root; only root can read it)
  TORVEX_ROOT=$root $bin/sim/torvexsim ctl scsi set 0:0:5:0 clean required
                                   (a tape drive asks for cleaning: trap 5008)
  TORVEX_ROOT=$root $bin/vqxchif/ipmb/ipmbtool get D 0 0 1
                                   (the rack's components over IPMB)
  TORVEX_ROOT=$root $bin/sim/torvexsim ctl nic link eth1 down
                                   (the link of eth1 goes down: trap 18006)
  echo 'Request=GetInventory' > $run/rivagent.fifo
                                   (the deployment agent's inventory, in $run/log/rivtestsrv.log;
                                    its message log: $root/var/log/rivagent-messages.log)

Web pages: http://127.0.0.1:${webport:-2301}/ (the web agent under /webovant); log in as
administrator with the password in $run/webadmin.password.

Each component and its state: sh scripts/run.sh status
Stop everything with: sh scripts/run.sh stop
TXT
