#!/bin/bash
# The run command (scripts/run.sh) on the simulated servers other than the
# shipped one, one profile per scenario, inside private IPC and network
# namespaces with its run directory under a temporary directory: the
# components its profile names absent (hardware the machine lacks) end at
# their start and the status lists them so, exiting 0 once everything else
# runs; a second start is refused and changes nothing; the stop ends
# everything without having to kill it (an agent still waiting for the health
# driver a machine lacks ends at once). The fcim profile runs from a checkout
# and a build reached through root's links in a sticky directory (as
# `ln -s /work/x /tmp/x; cd /tmp/x; sh scripts/run.sh`): the fibre-channel agent
# loads the adapter plug-in named through them and publishes the adapter.
#   run_profiles_e2e_test.sh <top> <build dir>
set -u
TOP=$1 BUILD=$2
. "$TOP/tests/e2e/run_lib.sh"
scenarios gen2 legacy array fc fcim scsi ide nic
PROFILE=$TORVEX_TEST_SCENARIO
[ "$PROFILE" = gen2 ] && PROFILE=health-gen2
# The stop's wait before it kills what is left: room for a loaded machine,
# far less than an agent's minutes of waits for a driver that is not there.
run_setup run-profiles-e2e 40
if [ "$PROFILE" = fcim ]; then
  mkdir -m 1777 "$WORK/tmp"
  ln -s "$(cd "$TOP" && pwd)" "$WORK/tmp/top"
  ln -s "$(cd "$BUILD" && pwd)" "$WORK/tmp/build"
  TOP=$WORK/tmp/top
  export TORVEX_BUILD_DIR=$WORK/tmp/build
fi
# The components the profile names absent.
absent=$(awk '/^[[:space:]]*\[/ { sec = $0; gsub(/[][[:space:]]/, "", sec); next }
  sec == "run" && /^[[:space:]]*absent[[:space:]]*=/ { sub(/#.*/, ""); sub(/^[^=]*=/, ""); print }' \
  "$TOP/sim/profiles/$PROFILE.profile" | xargs)
nabsent=$(echo $absent | wc -w)
# listed <name> <state>: the status lists the component in that state.
listed() { run status 2>&1 | grep -Eq "^ +$1 +[0-9]+ +$2( |$)"; }

run --profile "$PROFILE" > "$WORK/start.out" 2>&1
expect_eq "the run command starts the profile $PROFILE" "0" "$?"
for n in $absent; do
  wait_for 240 listed "$n" "absent on this profile" && pass "$n ends at its start and is listed absent" ||
    fail "$n is listed absent on this profile"
done
# The start's list of what to try names nothing the profile's machine lacks,
# and no times of another start's.
try=$(sed -n '/Try:$/,/^Web pages/p' "$WORK/start.out")
for n in $(printf "%s\n" $absent zagrackd zagnicd | sort -u); do
  case $n in
    zagscsid) pat='\.232\.5 |ctl scsi' ;;
    zagarrayd) pat='\.232\.3 |\.232\.3\.2' ;;
    zagided) pat='\.232\.14 ' ;;
    zagsm2d) pat='\.232\.9 ' ;;
    # Present on a profile without a rack (nic), or without eth1.
    zagrackd) grep -q '^\[rack\]' "$TOP/sim/profiles/$PROFILE.profile" && continue; pat=ipmbtool ;;
    zagnicd) grep -q '^\[nic eth1\]' "$TOP/sim/profiles/$PROFILE.profile" && continue; pat='nic link eth1' ;;
    *) continue ;;
  esac
  expect_eq "the start suggests nothing of what $n would serve" "" "$(printf '%s\n' "$try" | grep -E "$pat")"
done
expect_eq "... nor the times of another start" "" "$(printf '%s\n' "$try" | grep 'after about')"
run status > "$WORK/status.out" 2>&1
expect_eq "the status exits 0" "0" "$?"
expect_eq "... names nothing dead" "" "$(grep -E ' dead( |$)' "$WORK/status.out")"
expect_eq "... lists the absent components absent and the others running" "$nabsent $((23 - nabsent))" \
  "$(grep -c ' absent on this profile' "$WORK/status.out") $(grep -c ' running$' "$WORK/status.out")"

if [ "$PROFILE" = fcim ]; then
  expect_match "the plug-in is named through the links" "^$WORK/tmp/build/" "$(tail -1 "$RUN/im/vqximcfg.fil")"
  # The adapter's host controller (its port name) beside the command-interface port's.
  adapter() {
    snmpwalk -v2c -c public -t 2 -r 1 127.0.0.1:16100 .1.3.6.1.4.1.232.16.2.7.1.1.6 2>&1 |
      grep -q '"200000E08B010203"'
  }
  wait_for 120 adapter && pass "the fibre-channel agent publishes the adapter the plug-in finds" ||
    fail "the fibre-channel agent publishes the adapter the plug-in finds"
  expect_eq "... and loaded it" "" "$(grep 'not loaded' "$RUN/log/zagfcad.log")"
fi

# A second start finds nothing to start again: refused, and nothing changes.
cp "$RUN/pids" "$WORK/pids.before"
run > "$WORK/second.out" 2>&1
expect_eq "a second start is refused" "1" "$?"
expect_match "... saying the suite is running" "already running" "$(cat "$WORK/second.out")"
expect_file_eq "... and starts nothing again" "$WORK/pids.before" "$RUN/pids"

run stop > "$WORK/stop.out" 2>&1
expect_eq "the stop" "0" "$?"
expect_eq "... ends everything without killing" "" "$(grep '^killing' "$WORK/stop.out")"
expect_eq "... and nothing is left running" "" "$(live $(entries "$WORK/pids.before"))"
echo "$PASSES passed, $FAILS failed"
[ "$FAILS" -eq 0 ]
