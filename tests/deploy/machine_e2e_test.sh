#!/bin/bash
# rivagent on the machine, against the test server rivtestsrv, with the
# health driver running as its own tests start it: the one-time network boot
# before a DOS work order's reboot (on a family product, another product and
# without the driver), the other reboot kinds, the polite reboot with X, the
# self-update without the installed package's file, the restart after new
# settings, discovery by multicast (only in this test's own network
# namespace; answers not sent to the group, or not from port 402, skipped) and
# the run level's init scripts. Four scenarios, each with its own simulator and agents, run side
# by side (tests/lib/scenario.sh): another product; the reboots on the
# shipped machine (the DOS work order with and without the driver, the other
# kinds); the configuration, the self-update, new settings and the init
# scripts; discovery (these two, as after the reboots, without the health
# driver). Run inside private IPC,
# network and UTS namespaces (tests/netns-run, unshare --uts):
#   machine_e2e_test.sh <rivagent> <rivtestsrv> <torvexsim> <vqxasm> <vqxkthreadd> <healthctl>
#                       <rivmachprobe> <source dir>
set -u
AGENT=$1 SERVER=$2 SIM=$3 DRIVER=$4 LENDER=$5 HEALTHCTL=$6 PROBE=$7 SRC=$8
. "$SRC/../lib/check.sh"
. "$SRC/sim_lib.sh"
scenarios other reboots orders discovery
export TORVEX_TIME_SCALE=${TORVEX_TIME_SCALE:-10}

# The profiles: the shipped one with eth0 on the loopback at 127.0.0.2 (the
# only interface with an address, so discovery goes out once a round), an
# init script of the agent's own and one off in run level 5; and one with a
# product outside the family.
PROFILES=$(mktemp -d /tmp/deploy-machine-profiles.XXXXXX)
sed -e 's/^address = 192\.168\.1\.10$/address = 127.0.0.2/' -e 's/^mask = 255\.255\.255\.0$/mask = 255.0.0.0/' \
  -e '/^alias = 192\.168\.1\.20$/d' -e '/^address = 10\.1\.0\.15$/d' \
  "$SRC/../../sim/profiles/default.profile" >"$PROFILES/machine.profile"
printf '\n[service rivagent]\nlevels = 2345\n\n[service gpm]\nlevels = 3\n' >>"$PROFILES/machine.profile"
sed -e 's/^string = Stalwyne W5 G2$/string = Stalwyne X9 G1/' "$PROFILES/machine.profile" >"$PROFILES/other.profile"

# The new agent a restart starts runs as a daemon: ended with the rest.
sim_cleanup_more_daemon() {
  local pid
  for pid in $(pgrep -f "^$INSTALL/rivagent /start"); do kill "$pid"; done
}
sim_cleanup_more() {
  sim_cleanup_more_daemon
  stop_health
  rm -rf "$PROFILES"
}
DRIVER_PID= LENDER_PID=
# The health driver and its thread lender; the ROM node answers through the
# installation's /dev/krom.
start_health() {
  "$DRIVER" >>"$WORK/vqxasm.log" 2>&1 &
  DRIVER_PID=$!
  wait_for 20 test -S "$TORVEX_ROOT/dev/vqxhealth/kcsm" || fail "the health driver's nodes"
  "$LENDER" -o 0x10000 >>"$WORK/vqxkthreadd.log" 2>&1 &
  LENDER_PID=$!
  wait_for 20 test -e "$TORVEX_ROOT/var/run/vqxkthreadd.running" || fail "the thread lender started"
  rom_answers() { HEALTHCTL_KROM=/dev/krom "$HEALTHCTL" ev JXTBT1 2>/dev/null | grep -q '^JXTBT1 '; }
  wait_for 30 rom_answers || fail "the ROM node answers through /dev/krom"
}
stop_health() {
  [ -n "$LENDER_PID" ] && kill "$LENDER_PID" 2>/dev/null && wait "$LENDER_PID" 2>/dev/null
  [ -n "$DRIVER_PID" ] && kill "$DRIVER_PID" 2>/dev/null && wait "$DRIVER_PID" 2>/dev/null
  LENDER_PID= DRIVER_PID=
}
install_agent() {
  INSTALL=$TORVEX_ROOT/opt/tellano/deployment/rivagent
  TOOLS=$TORVEX_ROOT/var/log/torvexsim/tools.log
  mkdir -p "$INSTALL/tmp"
  cp "$AGENT" "$INSTALL/rivagent"
}
ctl() { "$SIM" ctl --root "$TORVEX_ROOT" "$@"; }
boot_target() { ctl health ev JXTBT1 | tr -d '\n'; }
GENERAL=DebugTrace=True
DATA=
INSTALL=

# --- A product outside the family: no ROM variable written, the reboot run.
if in_scenario other; then
sim_start "$SIM" deploy-machine "$PROFILES/other.profile"
install_agent
start_health
PAIR_WAIT="grep -q '^reboot$' '$TOOLS'" run_pair other dos.scn
expect_eq "another product: the boot target is left alone" "JXTBT1 00 00" "$(boot_target)"
expect_match "another product: traced as outside the models" "Its NOT a QN, W6, or W7" "$(cat "$WORK/other-agent.txt")"
expect_match "another product: the reboot is run" "^reboot$" "$(cat "$TOOLS")"
stop_health
kill "$SIM_PID"
wait "$SIM_PID"
else

# --- The shipped machine.
sim_start "$SIM" deploy-machine "$PROFILES/machine.profile"
install_agent
if in_scenario reboots; then start_health; fi
DATA=$WORK/data
mkdir -p "$DATA"
printf 'not a real package' >"$DATA/p.rpm"
printf 'TCPAddr=127.0.0.1\r\nTCPPort=16402\r\n' >"$DATA/vclient.inp"

# A DOS work order on the family's model: the ROM's one-time PXE boot, then the reboot.
if in_scenario reboots; then
expect_eq "the boot target before" "JXTBT1 00 00" "$(boot_target)"
PAIR_WAIT="grep -q '^reboot$' '$TOOLS'" run_pair dos dos.scn
expect_eq "DOS work order: the ROM boots once to PXE next" "JXTBT1 40 00" "$(boot_target)"
expect_match "DOS work order: the variable is read back and shown" "40 00: normal device order, once to PXE" \
  "$(cat "$WORK/dos-agent.txt")"
expect_match "DOS work order: the reboot is run" "^reboot$" "$(cat "$TOOLS")"
: >"$TOOLS"

# Without the health driver: traced, the reboot still run.
stop_health
ctl health ev JXTBT1 00 00 >/dev/null
PAIR_WAIT="grep -q '^reboot$' '$TOOLS'" run_pair nodriver dos.scn
expect_match "no ROM node: the driver is said not to be loaded" "Critical: Torvex Health driver is NOT loaded!" \
  "$(cat "$WORK/nodriver-agent.txt")"
expect_eq "no ROM node: nothing written" "JXTBT1 00 00" "$(boot_target)"
expect_match "no ROM node: the reboot is run" "^reboot$" "$(cat "$TOOLS")"
: >"$TOOLS"

# The other kinds of reboot work order, one agent each (each waits for the
# system to stop it); Logout does nothing.
for row in "Shutdown|halt -p" "Suspend|halt" "Logout|"; do
  KIND=${row%%|*} want=${row#*|}
  if [ -n "$want" ]; then
    KIND=$KIND PAIR_WAIT="grep -qx '$want' '$TOOLS'" run_pair "kind-$KIND" kind.scn
  else
    KIND=$KIND run_pair "kind-$KIND" kind.scn
  fi
  expect_eq "Reboot=$KIND runs [$want]" "$want" "$(grep -E '^(reboot|halt|shutdown|init|telinit)( |$)' "$TOOLS")"
  : >"$TOOLS"
done
fi

# The polite reboot after a configuration while X runs: the warning on its
# display, two walls, then the run level changes.
if in_scenario orders; then
cp "$TORVEX_ROOT/etc/resolv.conf" "$WORK/resolv.conf.orig"
ctl host process X on >/dev/null
PAIR_WAIT="grep -q '^telinit 6$' '$TOOLS'" run_pair configure configure.scn
expect_match "with X: xmessage on the display 127.0.0.1:0" \
  "^xmessage DISPLAY=127\.0\.0\.1:0 Tellano RIVAgent will reboot this system in 10 seconds$" "$(cat "$TOOLS")"
expect_match "with X: the walls, then telinit 6" \
  "wall Tellano RIVAgent\(R\) will reboot this system in 10 seconds wall Tellano RIVAgent\(R\) will reboot this system in 5 seconds telinit 6" \
  "$(grep -E '^(wall|telinit)' "$TOOLS" | xargs)"
ctl host process X off >/dev/null
cp "$WORK/resolv.conf.orig" "$TORVEX_ROOT/etc/resolv.conf"
rm -f "$INSTALL/tmp/vclient.cfg"
: >"$TOOLS"

# The self-update without the installed package's file: the first is skipped.
mv "$INSTALL/tellano-rivagent-5.5-7.i386.rpm" "$WORK/installed.rpm"
PAIR_WAIT="grep -q '^rpm -U' '$TOOLS' && ! test -e '$INSTALL/DoUpdate'" run_pair update update.scn
expect_eq "without the installed package's file: only the second update installs" \
  "rpm -U --force $INSTALL/tellano-rivagent-5.5-8.i386.rpm" "$(grep '^rpm' "$TOOLS")"
expect_eq "the update script removes itself" no "$([ -e "$INSTALL/DoUpdate" ] && echo yes || echo no)"
mv "$WORK/installed.rpm" "$INSTALL/tellano-rivagent-5.5-7.i386.rpm"
: >"$TOOLS"

# New settings: merged, then the agent restarts itself as a daemon that
# registers again; "-stop" ends it.
PIDFILE=$TORVEX_ROOT/var/run/rivagent.pid
PAIR_WAIT="! test -e '$INSTALL/DoUpdate'" run_pair settings settings.scn
expect_match "settings: merged into rivagent.conf" "^MCastTTL=0" "$(tr -d '\r' <"$INSTALL/rivagent.conf")"
NEW=$(cat "$PIDFILE" 2>/dev/null)
expect_eq "settings: the pid file names the new agent, running" "$INSTALL/rivagent" "$(readlink "/proc/$NEW/exe" 2>/dev/null)"
"$INSTALL/rivagent" -stop >/dev/null 2>&1
wait_for 20 sh -c "! kill -0 $NEW 2>/dev/null" && pass "settings: -stop ends the new agent" ||
  fail "settings: -stop ends the new agent"
sim_cleanup_more_daemon
: >"$TOOLS"

# The run level's init scripts over the machine's own: S in order without the
# agent's own, K with "stop".
"$PROBE" services start >"$WORK/services.txt" 2>&1
expect_eq "DoAll(start): the S scripts in order, not the agent's" \
  "apmd start|network start|sshd start|syslog start" "$(paste -sd'|' "$TOOLS")"
: >"$TOOLS"
"$PROBE" services stop >>"$WORK/services.txt" 2>&1
expect_eq "DoAll(stop): the K scripts with stop" "gpm stop" "$(paste -sd'|' "$TOOLS")"
expect_match "DoAll: in run level 5" "run level 5: DoAll 0" "$(cat "$WORK/services.txt")"
: >"$TOOLS"
fi

# --- Discovery: only inside this test's own network namespace (nothing but
# the loopback), with multicast on it and eth0 at 127.0.0.2.
if ! in_scenario discovery; then
  :
elif [ "${TORVEX_IN_NETNS:-}" != 1 ] || [ "$(ip -o link show | wc -l)" != 1 ]; then
  fail "discovery: refused outside a private network namespace of the test's own"
else
  ip link set lo multicast on
  ip route add 224.0.0.0/4 dev lo
  export TORVEX_TIME_SCALE=10
  # What the agent did while it looked for its server, from its own trace,
  # a letter a step: S a request sent, E a deadline expired (its request sent
  # again follows), A an answer read, X one skipped as too long, U a datagram
  # not sent to the group or an answer not sent from port 402 skipped, K an
  # answer taken, T the answer kept taken
  # at a deadline. A loaded machine may add rounds (an answer read after its
  # deadline), never change what the agent makes of each answer: the steps
  # are checked without the resends (answers), the resends counted apart.
  steps() {
    awk '/Get Broker$/ { printf "S" } /Resend server request\./ { printf "E" } /Reply=GetServer/ { printf "A" }
      /too long: skipped/ { printf "X" } /not to the group: skipped|not from 402: skipped/ { printf "U" }
      /We found/ { printf "K" }
      /Timed Out\. Add client/ { printf "T" }' "$WORK/$1-agent.txt"
  }
  answers() { local s; s=$(steps "$1"); echo "${s//ES/}"; }
  # resends NAME [STEP]: the deadlines expired before the first STEP (all).
  resends() { local s; s=$(steps "$1"); [ -n "${2:-}" ] && s=${s%%"$2"*}; s=${s//[^E]/}; echo "${#s}"; }
  at_least() { [ "$2" -ge "$1" ] && echo "at least $1" || echo "$2"; }
  mcast() { printf 'UseMCast=True\n%s' "${1:+ServerName=$1}"; }
  TRANSPORT=$(mcast) SERVER_ARGS="-m known" run_pair known found.scn
  expect_eq "known: the first answer taken at once" SAK "$(answers known)"
  TRANSPORT=$(mcast rivtestsrv) SERVER_ARGS="-m named" run_pair named found.scn
  expect_eq "named: the matching name taken at once" SAK "$(answers named)"
  # Another name: the server's answers read and left (the server stays until
  # its third request, and no connection comes meanwhile or for a while).
  TRANSPORT=$(mcast other) SERVER_ARGS="-m named" PAIR_WAIT="grep -c Reply=GetServer '$WORK/misnamed-agent.txt' | grep -qv '^[01]$'" \
    run_pair misnamed quiet.scn
  expect_match "misnamed: answers naming another server read, none taken" '^S[AES]*A[AES]*$' "$(steps misnamed)"
  TRANSPORT=$(mcast) SERVER_ARGS="-m unknown" run_pair unknown found.scn
  # The answer kept is taken at the seventh expired deadline (or, had the
  # first answer come later still, at the first deadline after it).
  first=$(resends unknown A)
  expect_eq "unknown: taken at the seventh expired deadline" "S A T after $((first > 6 ? first : 6)) resends" \
    "$(answers unknown | sed 's/AA*/ A /') after $(resends unknown T) resends"
  TRANSPORT=$(mcast) SERVER_ARGS="-m silent" run_pair silent found.scn
  expect_eq "silent: sent again at each deadline, then the first answer taken" "SAK after at least 2 resends" \
    "$(answers silent) after $(at_least 2 "$(resends silent A)") resends"
  TRANSPORT=$(mcast) SERVER_ARGS="-m noise" run_pair noise found.scn
  expect_eq "noise: the other datagrams skipped, the known answer taken" SAXAXAK "$(answers noise)"
  # A Known=Yes answer sent to the agent's port at 127.0.0.1 (anyone on the
  # machine may send one), naming another port, and one sent to the group
  # from a port other than 402 (anyone may send to the group too; only root
  # may send from 402): both skipped, in whichever order they come; the
  # server's answer to the group taken at a later round.
  TRANSPORT=$(mcast) SERVER_ARGS="-m unicast" run_pair unicast found.scn
  expect_eq "unicast: the answer to the port and the one from another port skipped, the group's taken later" \
    "SUUAK after at least 1 resends" "$(answers unicast) after $(at_least 1 "$(resends unicast A)") resends"
  expect_match "unicast: traced as not sent to the group" "sent to 127\.0\.0\.1, not to the group: skipped" \
    "$(cat "$WORK/unicast-agent.txt")"
  expect_match "unicast: traced as not sent from port 402" "An answer from port [0-9]+, not from 402: skipped" \
    "$(cat "$WORK/unicast-agent.txt")"
  # At the normal time scale, the server and the probe: each discovery's
  # 10-second deadline is a ceiling here, not the window a loaded machine must
  # answer in, and the server's responder stays (no agent connects) until it
  # is ended below, however long the discoveries take.
  printf 'silence 900\n' >"$WORK/hold.scn"
  TORVEX_TIME_SCALE=1 "$SERVER" -p 16402 -f 16403 -s "$WORK/hold.scn" -m known >"$WORK/repeat-server.txt" 2>&1 &
  REPEAT=$!
  TORVEX_TIME_SCALE=1 timeout 600 "$PROBE" discover 20 >"$WORK/repeat.txt" 2>&1
  expect_eq "20 discoveries, each found" 20 "$(grep -c '^found 127\.0\.0\.1:16402 ' "$WORK/repeat.txt")"
  expect_eq "20 discoveries leave the descriptor count as it was" 1 \
    "$(grep '^found' "$WORK/repeat.txt" | awk '{print $4}' | sort -u | wc -l)"
  kill "$REPEAT"
  wait "$REPEAT" 2>/dev/null
fi
fi

echo "$PASSES passed, $FAILS failed"
[ "$FAILS" = 0 ]
