#!/bin/sh
# Installs what is needed, builds, and starts the suite under a private system
# root (./run/root) on this machine's loopback interface:
#   snmpd with the X-socket master on 127.0.0.1:16100 (not 161), running as
#   the distribution's snmpd user; read community "public", and a write
#   community made at random for this run root (run/write-community, which only
#   root can read),
#   snmptrapd on 127.0.0.1:16200 (the trap destination; traps in run/traps.log),
#   the simulated server torvexsim and the health driver vqxasm on it,
#   the three peer managers (foundation, server, storage),
#   every collector agent that exists (the IDE agent zagided, the drive-array
#   agent zagarrayd, the fibre-channel array agent zagfcad, the SCSI agent
#   zagscsid, the standard-equipment agent zagstdeqd), the foundation stand-in
#   zagfdtnsimd (file systems and the alarm table), the NIC agent zagnicd and
#   the controller event daemon zageventd, the deployment agent rivagent with the
#   test server rivtestsrv (demo mode, 127.0.0.1:16402) in place of its
#   deployment server, and the web agent zagwebd (HTTP on port 2301).
#
#   scripts/run.sh          start (refused while a suite started here runs)
#   scripts/run.sh stop     stop what an earlier start left running
# For tests: TORVEX_RUN_DIR puts run/ elsewhere, TORVEX_RUN_NO_BUILD=1 skips
# installing and building, TORVEX_RUN_POLL sets the collector agents' poll in
# seconds (30).
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
run=${TORVEX_RUN_DIR:-$top/run}
root=$run/root
pids=$run/pids
port=16100
trapport=16200
mkdir -p "$run"

# alive <name> <pid>: the pid is a live process of that program (an entry left
# by a crash or a reboot is not, even when its pid came back to another one;
# nor is one that has ended and only waits to be reaped by its new parent).
alive() {
  comm=$(cat "/proc/$2/comm" 2>/dev/null) || return 1
  [ "$comm" = "$(printf %.15s "$1")" ] || return 1
  state=$(sed 's/.*) //' "/proc/$2/stat" 2>/dev/null) || return 1
  [ "${state%% *}" != Z ]
}
# running: some process of the pids file still runs.
running() {
  [ -f "$pids" ] || return 1
  while read -r _ name pid; do
    if alive "$name" "$pid"; then return 0; fi
  done < "$pids"
  return 1
}

stop() {
  [ -f "$pids" ] || { echo "nothing is running"; return 0; }
  # Peers first (each deregisters its subtrees and stops its agents), then the
  # agents, the driver's thread lender, the health driver and the daemons.
  # Entries whose process is gone are passed over.
  for kind in web peer agent lender driver daemon; do
    grep "^$kind " "$pids" > "$run/pids.$kind" || true
    while read -r _ name pid; do
      if alive "$name" "$pid" && kill -TERM "$pid" 2>/dev/null; then
        echo "stopping $name ($pid)"
      else
        echo "$name ($pid) is not running"
      fi
    done < "$run/pids.$kind"
    for _ in $(seq 100); do
      left=0
      while read -r _ name pid; do
        if alive "$name" "$pid"; then left=1; fi
      done < "$run/pids.$kind"
      [ $left = 0 ] && break
      sleep 0.1
    done
    rm -f "$run/pids.$kind"
  done
  rm -f "$pids"
  # The controller event queue the event daemon leaves behind.
  ipcrm -Q 1234 2>/dev/null || true
  echo "stopped"
}

# One start or stop at a time.
exec 9> "$run/lock"
if ! flock -n 9; then
  echo "scripts/run.sh is already starting or stopping the suite in $run" >&2
  exit 1
fi
if [ "${1:-}" = stop ]; then
  stop
  exit 0
fi
if running; then
  echo "The suite is already running (processes listed in $pids);" >&2
  echo "stop it first with: sh scripts/run.sh stop" >&2
  exit 1
fi
# What an earlier run left behind (a crash, a reboot) is cleared.
[ -f "$pids" ] && stop >/dev/null

# TORVEX_BUILD_DIR: another build tree (default ./build).
builddir=${TORVEX_BUILD_DIR:-build}
if [ "${TORVEX_RUN_NO_BUILD:-}" != 1 ]; then
  sh scripts/install-deps.sh
  sh scripts/build.sh "$builddir" -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
bin=$(cd "$builddir" && pwd)
# snmpd runs as the distribution's snmpd user.
snmpuser=Debian-snmp
getent passwd "$snmpuser" >/dev/null || snmpuser=snmp
snmpgroup=$(id -gn "$snmpuser")

# --- the system root -----------------------------------------------------------------
export TORVEX_ROOT=$root
unset SNMPCONFPATH
mkdir -p "$root/etc/snmp" "$root/persist" "$run/log"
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
community=$run/write-community
if [ ! -s "$community" ]; then
  (umask 077 && od -An -N12 -tx1 /dev/urandom | tr -d ' \n' > "$community")
fi
chmod 600 "$community"
(umask 077 && cat > "$root/etc/snmp/snmpd.conf" <<CONF
rocommunity public 127.0.0.1
rwcommunity $(cat "$community") 127.0.0.1
trapsink 127.0.0.1:$trapport public
dlmod xsocket_master $bin/xsocket/xsocket_master.so
CONF
)
chown "$snmpuser:$snmpgroup" "$root/persist"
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

: > "$pids"
start() {  # start <kind> <name> <command...>
  kind=$1 name=$2; shift 2
  # The lock's descriptor stays here: a started process must not hold it.
  "$@" >> "$run/log/$name.log" 2>&1 9>&- &
  echo "$kind $name $!" >> "$pids"
}

# --- daemons, peers, agents --------------------------------------------------------------
echo "disableAuthorization yes" > "$root/snmptrapd.conf"
SNMP_PERSISTENT_DIR=$root/persist MIBS= start daemon snmptrapd \
  /usr/sbin/snmptrapd -f -C -c "$root/snmptrapd.conf" -On -Lf "$run/traps.log" udp:127.0.0.1:$trapport
SNMP_PERSISTENT_DIR=$root/persist MIBS= start daemon snmpd \
  /usr/sbin/snmpd -f -C -c "$root/etc/snmp/snmpd.conf" -u "$snmpuser" -g "$snmpgroup" \
    -Lf "$run/log/snmpd.log" udp:127.0.0.1:$port
for _ in $(seq 100); do
  snmpget -v2c -c public -t 0.2 -r 0 127.0.0.1:$port .1.3.6.1.2.1.1.3.0 >/dev/null 2>&1 && break
  sleep 0.1
done
# The simulated server (the collector agents' hardware), laid out before they start.
start daemon torvexsim "$bin/sim/torvexsim" --profile default
for _ in $(seq 100); do
  "$bin/sim/torvexsim" ctl show system >/dev/null 2>&1 && break
  sleep 0.1
done
# The health driver on the simulated machine: its nodes under /dev/vqxhealth,
# its /proc files (vqxpci among them). A driver killed hard leaves its last
# /proc files behind: the wait below must see the new driver's.
rm -f "$root/proc/kasmdbug"
start driver vqxasm "$bin/driver/vqxasm"
for _ in $(seq 100); do
  [ -e "$root/proc/kasmdbug" ] && break
  sleep 0.1
done
# The service process that lends the driver its threads; the driver runs once
# it has initialised the health monitoring (the process id file appears).
mkdir -p "$root/var/run"
rm -f "$root/var/run/vqxkthreadd.pid"
start lender vqxkthreadd "$bin/platform/kthread/vqxkthreadd"
for _ in $(seq 300); do
  [ -e "$root/var/run/vqxkthreadd.pid" ] && break
  sleep 0.1
done
# The IPMB dispatch server: the board's channel to the rack's chassis controllers.
start daemon ipmbdispatchd "$bin/vqxchif/ipmb/ipmbdispatchd"
# The controller event daemon, before the agents that ask it for events (its
# queue, key 1234, outlives it: the stop command removes it).
start daemon zageventd "$bin/storage/agents/zageventd/zageventd"
start peer zagfdtnpeerd "$bin/peer/zagfdtnpeerd" -f
start peer zagsvrpeerd "$bin/peer/zagsvrpeerd" -f
start peer zagstorpeerd "$bin/peer/zagstorpeerd" -f
# Agents connect when they start (and then only at their next polls): start
# them once the peers serve.
for b in 10 1 3; do
  for _ in $(seq 100); do
    snmpget -v2c -c public -t 0.2 -r 0 -Ov 127.0.0.1:$port .1.3.6.1.4.1.232.$b.1.1.0 2>/dev/null |
      grep -q INTEGER && break
    sleep 0.1
  done
done
poll=${TORVEX_RUN_POLL:-30}
start agent zagscsid "$bin/storage/agents/zagscsid/zagscsid" -f -p "$poll"
start agent zagided "$bin/storage/agents/zagided/zagided" -f -p "$poll"
start agent zagnicd "$bin/nic/zagnicd" -p 20
start agent zagsm2d "$bin/server/agents/zagsm2d/zagsm2d" -f -p "$poll"
start agent zagrackd "$bin/server/agents/zagrackd/zagrackd" -f -p "$poll"
start agent zaghealthd "$bin/server/agents/zaghealthd/zaghealthd" -f -p "$poll"
start agent zagarrayd "$bin/storage/agents/zagarrayd/zagarrayd" -f -p "$poll"
# The fibre-channel array agent asks the controller event daemon for events;
# the information manager's configuration names the built adapter plug-in.
mkdir -p "$run/im"
printf '[kInfoMgrObjectFibreChannel]\n%s\n' "$bin/InfoMgr/HWModules/FC/QLogic/vqxqlsdmimgr.so" > "$run/im/vqximcfg.fil"
chmod 644 "$run/im/vqximcfg.fil"
IM_CFGFILE_PATH=$run/im start agent zagfcad "$bin/storage/agents/zagfcad/zagfcad" -f -p "$poll"
start agent zagstdeqd "$bin/server/agents/zagstdeqd/zagstdeqd" -f -p "$poll"
# The foundation package's file-system and alarm-table collectors (outside the
# suite) stood in for by the simulated machine's own agent.
start agent zagfdtnsimd "$bin/sim/foundation/zagfdtnsimd" -f -p "$poll"
# The deployment agent in its install directory, and the test server in demo
# mode standing in for the deployment server (which is outside the suite).
depdir=$root/opt/tellano/deployment/rivagent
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
start daemon rivtestsrv "$bin/tests/deploy/rivtestsrv" -p 16402 -f 16403 -d "$run/rivagent.fifo"
start agent rivagent "$depdir/rivagent" -nodaemon

# --- the web agent -------------------------------------------------------------------------
# Its directory holds the server's own pages and settings; the administrator's
# password is random, made once and kept in a 0600 file outside every served
# directory (the server builds its user file from vqxvezd.ini on first start).
webdir=$root/opt/torvex/webovant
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
# zagwebd daemonises: its process id is in the start-up line of its log.
: > "$run/log/zagwebd.log"
"$bin/webovant/zagwebd" >> "$run/log/zagwebd.log" 2>&1 9>&-
webpid=
for _ in $(seq 100); do
  webpid=$(sed -n 's/.*zagwebd\[\([0-9]*\)\]: Started.*/\1/p' "$run/log/zagwebd.log" | head -1)
  [ -n "$webpid" ] && break
  sleep 0.1
done
[ -n "$webpid" ] && echo "web zagwebd $webpid" >> "$pids"
webport=
for _ in $(seq 100); do
  webport=$(ss -ltnpH 2>/dev/null | grep "pid=$webpid," | awk '{print $4}' | sed 's/.*://' | sort -n | head -1)
  [ -n "$webport" ] && break
  sleep 0.1
done
sleep 1

cat <<TXT
Started under $root (logs in $run/log, traps in $run/traps.log,
trap e-mail in $run/trapmail.txt). snmpd listens on 127.0.0.1:$port. Try:

  snmpwalk -v2c -c public 127.0.0.1:$port .1.3.6.1.4.1.232
  snmpwalk -v2c -c public 127.0.0.1:$port .1.3.6.1.4.1.232.14   (IDE: after about 45 s)
  snmpwalk -v2c -c public 127.0.0.1:$port .1.3.6.1.4.1.232.9    (management board)
  snmpwalk -v2c -c public 127.0.0.1:$port .1.3.6.1.4.1.232.3    (drive array: after about 25 s)
  snmpwalk -v2c -c public 127.0.0.1:$port .1.3.6.1.4.1.232.5    (SCSI: after about 45 s)
  snmpset  -v2c -c "\$(cat $community)" 127.0.0.1:$port .1.3.6.1.4.1.232.3.2.2.1.1.22.4 u 30
           (the write community is made for this run root; only root can read it)
  TORVEX_ROOT=$root $bin/sim/torvexsim ctl scsi set 0:0:5:0 clean required
                                   (a tape drive asks for cleaning: trap 5008)
  TORVEX_ROOT=$root $bin/vqxchif/ipmb/ipmbtool get D 0 0 1
                                   (the rack's components over IPMB)
  snmpwalk -v2c -c public 127.0.0.1:$port .1.3.6.1.4.1.232.18   (network adapters)
  TORVEX_ROOT=$root $bin/sim/torvexsim ctl nic link eth1 down
                                   (the link of eth1 goes down: trap 18006)

  echo 'Request=GetInventory' > $run/rivagent.fifo
                                   (the deployment agent's inventory, in $run/log/rivtestsrv.log;
                                    its message log: $root/var/log/rivagent-messages.log)

Web pages: http://127.0.0.1:${webport:-2301}/ (the web agent under /webovant); log in as
administrator with the password in $pwfile.

Stop everything with: sh scripts/run.sh stop
TXT
