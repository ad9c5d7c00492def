#!/bin/bash
# rivagent against the test server rivtestsrv on the shipped profile, plain
# and enciphered. Run inside private IPC, network and UTS namespaces
# (tests/netns-run, unshare --uts):
#   link_e2e_test.sh <rivagent> <rivtestsrv> <torvexsim> <source dir>
set -u
AGENT=$1 SERVER=$2 SIM=$3 SRC=$4
. "$SRC/../lib/check.sh"

WORK=$(mktemp -d /tmp/deploy-link.XXXXXX)
SIM_PID= AGENT_PID=
export TORVEX_TIME_SCALE=${TORVEX_TIME_SCALE:-5}
cleanup() {
  [ -n "$AGENT_PID" ] && kill "$AGENT_PID" 2>/dev/null && wait "$AGENT_PID" 2>/dev/null
  [ -n "$SIM_PID" ] && kill "$SIM_PID" 2>/dev/null && wait "$SIM_PID" 2>/dev/null
  if [ "$FAILS" = 0 ]; then rm -rf "$WORK"; else echo "work dir kept: $WORK"; fi
}
trap cleanup EXIT
export TORVEX_ROOT=$WORK/root
mkdir -p "$TORVEX_ROOT"
hostname txserver
"$SIM" --root "$TORVEX_ROOT" --profile default >"$WORK/sim.log" 2>&1 &
SIM_PID=$!
wait_for 10 "$SIM" ctl --root "$TORVEX_ROOT" show host || { fail "torvexsim started"; exit 1; }

INSTALL=$TORVEX_ROOT/opt/tellano/deployment/rivagent
mkdir -p "$INSTALL/tmp"
cp "$AGENT" "$INSTALL/rivagent"
TOOLS=$TORVEX_ROOT/var/log/torvexsim/tools.log

# Pushed files and the scenarios with this run's paths.
DATA=$WORK/data
mkdir -p "$DATA"
head -c 100000 /dev/urandom >"$DATA/copy.bin"
printf 'echo ran >"%s/script-ran"\r\nexit 0\r\n' "$WORK" >"$DATA/script.bat"
printf 'not a real package' >"$DATA/p.rpm"
LONG=$(head -c 600 /dev/zero | tr '\0' x)
scenario() {
  sed -e "s|@DATA@|$DATA|g" -e "s|@LONG@|$LONG|" -e "s|scenarios/|$SRC/scenarios/|" "$SRC/scenarios/$1" >"$WORK/$1"
}

# run_pair NAME SCENARIO [ENCRYPT]: the server plays the scenario against a
# fresh agent; its summary line must say nothing failed.
run_pair() {
  local name=$1 scn=$2 enc=${3:-}
  scenario "$scn"
  local onoff=False
  [ -n "$enc" ] && onoff=True
  cat >"$INSTALL/rivagent.conf" <<CONF
[General]
SyncTimeWithServer=Yes
IPTraceFile=$WORK/$name-ip.log
[Transport]
UseMCast=False
TCPAddr=127.0.0.1
TCPPort=16402
[Account]
EncryptSessions=$onoff
RequireEncrypt=$onoff
CONF
  "$SERVER" -p 16402 -f 16403 -s "$WORK/$scn" -t "$WORK/$name-transcript.txt" ${enc:+-e} >"$WORK/$name-server.txt" 2>&1 &
  local srv=$!
  (cd / && exec "$INSTALL/rivagent" -nodaemon >"$WORK/$name-agent.txt" 2>&1) &
  AGENT_PID=$!
  wait "$srv"
  local summary
  summary=$(tail -n 1 "$WORK/$name-server.txt")
  expect_match "$name: $summary" '^[0-9]+ passed, 0 failed$' "$summary"
  [ "$summary" = "${summary% 0 failed}" ] && grep FAIL "$WORK/$name-server.txt"
  kill "$AGENT_PID" 2>/dev/null
  wait "$AGENT_PID"
  expect_eq "$name: the agent ends with status 0 on SIGTERM" 0 $?
  AGENT_PID=
}

run_pair plain work.scn
expect_eq "plain: the copied file lands byte for byte" "$(md5sum <"$DATA/copy.bin")" \
  "$(md5sum <"$TORVEX_ROOT/data/copy.bin" 2>/dev/null)"
expect_eq "plain: with the Date as its time" "$(stat -c %Y "$DATA/copy.bin")" \
  "$(stat -c %Y "$TORVEX_ROOT/data/copy.bin" 2>/dev/null)"
expect_eq "plain: the converted script ran" "ran" "$(cat "$WORK/script-ran" 2>/dev/null)"
expect_eq "plain: the script was deleted" "no" "$([ -e "$INSTALL/tmp/script" ] && echo yes || echo no)"
expect_match "plain: DistPkg ran rpm -i with the option" "rpm -i --nodeps $INSTALL/tmp/p.rpm" "$(cat "$TOOLS")"
expect_match "plain: TimeSync recorded date" "date 06141[0-9]{3}2002" "$(cat "$TOOLS")"
expect_eq "plain: nothing written outside tmp" "no" "$([ -e "$INSTALL/x" ] && echo yes || echo no)"
expect_eq "plain: no Session-Key in clear in the message log" "" \
  "$(grep -a 'Session-Key=[^*]' "$WORK/plain-ip.log" 2>/dev/null)"
rm -f "$TORVEX_ROOT/data/copy.bin" "$WORK/script-ran"

run_pair enciphered work.scn enc
expect_eq "enciphered: the copied file lands byte for byte" "$(md5sum <"$DATA/copy.bin")" \
  "$(md5sum <"$TORVEX_ROOT/data/copy.bin" 2>/dev/null)"
expect_eq "enciphered: the converted script ran" "ran" "$(cat "$WORK/script-ran" 2>/dev/null)"
expect_eq "enciphered: Session-Key values masked in the message log" "" \
  "$(grep -a 'Session-Key=[^*]' "$WORK/enciphered-ip.log" 2>/dev/null)"

run_pair corrupt corrupt.scn enc

# Start-up refusals.
OUT=$(setpriv --reuid=65534 --regid=65534 --clear-groups "$INSTALL/rivagent" -nodaemon 2>&1)
expect_eq "non-root: exit 1" 1 $?
expect_match "non-root: the message with its bell" $'Please log in as root.*\a' "$OUT"
"$INSTALL/rivagent" -bogus >"$WORK/opt.txt" 2>&1
expect_eq "an unknown option: exit 1" 1 $?
expect_match "an unknown option is named" "Illegal command-line argument -bogus" "$(cat "$WORK/opt.txt")"
"$INSTALL/rivagent" '?' >/dev/null 2>&1
expect_eq "?: exit 2" 2 $?

echo "$PASSES passed, $FAILS failed"
[ "$FAILS" = 0 ]
