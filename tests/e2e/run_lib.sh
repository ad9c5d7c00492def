# Helpers of the run command's end-to-end tests (sourced; TOP and BUILD set):
# the run directory under a temporary directory, the run command itself, and
# the processes it started.
. "$TOP/tests/lib/check.sh"

# run_setup <name> <stop wait>: the work directory (kept when a check failed)
# and the run command's test settings. The programs it starts take these from
# its environment: their start-up sleeps and the peers' pauses at stop are not
# what is tested here; the collector agents poll every 5 s instead of 30 (the
# drive-array agent's objects appear at its first poll). A script may define
# cleanup_more, run at its end before the directory goes.
run_setup() {
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  export TORVEX_RUN_DIR=$WORK/run TORVEX_RUN_NO_BUILD=1 TORVEX_BUILD_DIR=$BUILD
  export TORVEX_ARRAY_START_DELAY=0 TORVEX_IDE_START_DELAY=0 TORVEX_SCSI_START_DELAY=0 \
    TORVEX_FCA_START_DELAY=0 TORVEX_PEER_DEREG_PAUSE_MS=100 TORVEX_PEER_STOP_PAUSE_MS=100
  export TORVEX_RUN_POLL=5 TORVEX_RUN_STOP_WAIT=$2
  RUN=$WORK/run
  trap run_cleanup EXIT
}
run_cleanup() {
  if [ -f "$RUN/pids" ]; then awk '{print $3}' "$RUN/pids" | xargs -r kill -9 2>/dev/null; fi
  if declare -F cleanup_more > /dev/null; then cleanup_more; fi
  if [ "$FAILS" -eq 0 ]; then rm -rf "$WORK"; else
    echo "work dir kept: $WORK"
    for f in "$RUN"/log/*.log "$WORK"/*.out; do [ -f "$f" ] && { echo "=== $f"; tail -20 "$f"; }; done
  fi
}
run() { sh "$TOP/scripts/run.sh" "$@"; }
pid_of() { awk -v n="$1" '$2 == n {print $3}' "$RUN/pids"; }
# entries [pids file]: "name:pid:stamp" of each component started (its start
# stamp as the run recorded it; 0 when it recorded none).
entries() { awk '{print $2 ":" $3 ":" ($6 == "" ? 0 : $6)}' "${1:-$RUN/pids}"; }
# live <name:pid[:stamp]...>: those still running as that program (an ended
# process not yet reaped by its new parent is gone, and so is a pid this busy
# machine has given to another program since: another test's process of the
# same program too, told apart by its start stamp when one is given).
live() {
  local e n p s comm st f start
  for e in "$@"; do
    n=${e%%:*} p=${e#*:} s=0
    case $p in *:*) s=${p#*:} p=${p%%:*} ;; esac
    # Both files read: one that cannot be read means the process is gone (it
    # may be reaped between the two reads).
    comm=$(cat "/proc/$p/comm" 2>/dev/null) && st=$(cat "/proc/$p/stat" 2>/dev/null) || continue
    st=${st##*) }
    [ "$comm" = "${n:0:15}" ] && [ -n "$st" ] && [ "${st%% *}" != Z ] || continue
    if [ "$s" != 0 ]; then
      # The start time (the 22nd field of stat, the 20th after the name) in
      # the run's stamp: its low 32 bits, never 0.
      read -ra f <<< "$st"
      start=$(( ${f[19]:-0} & 0xffffffff ))
      [ "$start" = 0 ] && start=1
      [ "$start" = "$s" ] || continue
    fi
    printf ' %s' "$p"
  done
}
none_live() { [ -z "$(live "$@")" ]; }
