# Scenarios of a whole-program test script (sourced by check.sh; bash).
#
# A long script is split into scenarios that set up their own machine and
# daemons, so that ctest runs them side by side: torvex_add_netns_test reads
# the script's `scenarios` line and registers one test per scenario
# (<test>.<scenario>, with TORVEX_TEST_SCENARIO naming it).
#   scenarios <name>...   declares them, once, on a line of its own before the
#                         script sets anything up. Without TORVEX_TEST_SCENARIO
#                         the script plays each in turn, each as a fresh run of
#                         itself, and fails when any failed.
#   in_scenario <name>... true when the scenario played is one of these.
SCENARIO_ARGS=("$@")
scenarios() {
  local s rc=0
  if [ -z "${TORVEX_TEST_SCENARIO:-}" ]; then
    for s in "$@"; do
      echo "=== scenario $s"
      TORVEX_TEST_SCENARIO=$s bash "$0" "${SCENARIO_ARGS[@]}" || rc=1
    done
    exit $rc
  fi
  for s in "$@"; do [ "$s" = "$TORVEX_TEST_SCENARIO" ] && return 0; done
  echo "no scenario [$TORVEX_TEST_SCENARIO] in $0 (it has: $*)" >&2
  exit 2
}
in_scenario() {
  local s
  for s in "$@"; do [ "$s" = "${TORVEX_TEST_SCENARIO:-}" ] && return 0; done
  return 1
}
