# Waiting in the whole-program test scripts (sourced; sh or bash).
#
# A script waits for the event itself (a log line, a row, a file, a socket, a
# trap, a process gone), never for a time after which it checks. Every wait
# has a ceiling far past what the event takes: a machine loaded several times
# over stretches every step, and a passing test never waits longer than its
# event. Whatever number a call gives, no wait gives up before WAIT_CEILING
# seconds (3 minutes); a larger number stays.
WAIT_CEILING=${WAIT_CEILING:-180}

# pause <seconds>: waits that long. Under bash without starting a process (a
# read with a time-out on a pipe nobody writes to): on a loaded machine a
# process start costs tens of milliseconds of processor time, and the
# scripts' waits pause thousands of times.
pause() {
  if [ -n "${BASH_VERSION:-}" ]; then
    if [ -z "${_pause_fd:-}" ]; then
      local _p_fifo
      _p_fifo=$(mktemp -u "${TMPDIR:-/tmp}/pause.XXXXXX") && mkfifo -m 600 "$_p_fifo" &&
        exec {_pause_fd}<>"$_p_fifo" && rm -f "$_p_fifo" || { rm -f "$_p_fifo"; sleep "$1"; return; }
    fi
    read -r -t "$1" -u "$_pause_fd" _ 2>/dev/null || :
    return 0
  fi
  sleep "$1"
}

# wait_for <seconds> <command...>: polls the command (its output discarded)
# until it succeeds; status 1 when the ceiling passed first. Polls every
# 50 ms for the first second, every 200 ms up to ten seconds, then every half
# second: a long wait is for a slow event, and each poll costs processor time
# that the awaited programs need on a loaded machine.
wait_for() {
  local _wf_limit=$1 _wf_end _wf_pause=0.05 _wf_n=0
  shift
  [ "$_wf_limit" -ge "$WAIT_CEILING" ] 2>/dev/null || _wf_limit=$WAIT_CEILING
  _wf_end=$((${EPOCHSECONDS:-$(date +%s)} + _wf_limit))
  until "$@" >/dev/null 2>&1; do
    [ "${EPOCHSECONDS:-$(date +%s)}" -lt "$_wf_end" ] || return 1
    pause "$_wf_pause"
    _wf_n=$((_wf_n + 1))
    case $_wf_n in
      20) _wf_pause=0.2 ;;
      65) _wf_pause=0.5 ;;
    esac
  done
}

# _pstate <pid>: sets _ps_state to the process's state letter from
# /proc/<pid>/stat (R, S, D, T, t, Z...; empty when there is no such process),
# without starting a process: the scripts ask thousands of times.
_pstate() {
  _ps_state=
  local _ps_line
  case $1 in "" | *[!0-9]*) return 0 ;; esac
  { read -r _ps_line </proc/"$1"/stat; } 2>/dev/null || return 0
  _ps_line=${_ps_line##*) }
  _ps_state=${_ps_line%% *}
}

# running <pid>: the process exists and is not a zombie (a child the script
# has not reaped yet counts as ended).
running() {
  _pstate "$1"
  case "$_ps_state" in Z* | X* | "") return 1 ;; esac
}

# stopped <pid>: the process is stopped by a signal (SIGSTOP, SIGTSTP), not
# merely traced.
stopped() {
  _pstate "$1"
  case "$_ps_state" in T*) return 0 ;; esac
  return 1
}

# ready <pid> <command...>: the command succeeds, or the process <pid> ended
# (then status 2, so that a waiting caller stops at once). For a daemon's ready
# sign: wait_for 10 ready "$PID" test -S "$SOCK" gives up as soon as the
# daemon dies instead of at the ceiling.
ready() {
  local _rd_pid=$1
  shift
  "$@" >/dev/null 2>&1 && return 0
  ! running "$_rd_pid"
}

# wait_started <pid> <what> <command...>: waits for a daemon's ready sign (the
# command) while the daemon runs; status 1 with a message on standard error
# when it ended first or the ceiling passed. The sign is not asked for a
# second time: a probe with a short time-out (an SNMP request) that answered
# once may miss its time-out the next time on a loaded machine. A daemon that
# still runs once the wait ended gave its sign (ready ends the wait only on
# the sign or on the daemon's end).
wait_started() {
  local _ws_pid=$1 _ws_what=$2
  shift 2
  if wait_for "$WAIT_CEILING" ready "$_ws_pid" "$@"; then
    running "$_ws_pid" && return 0
    echo "$_ws_what: ended before its ready sign" >&2
    return 1
  fi
  echo "$_ws_what: no ready sign within ${WAIT_CEILING} s" >&2
  return 1
}

# wait_gone <pid>: waits until the process has ended (a child is reaped).
wait_gone() {
  wait_for "$WAIT_CEILING" eval "! running $1" || return 1
  wait "$1" 2>/dev/null
  return 0
}

# stop_wait <pid> [signal]: sends the signal (TERM) and waits until the
# process has ended, so that its ports, sockets and IPC objects are released
# before a successor starts; its exit status when it was a child of the
# script. A process still there at the ceiling is killed.
stop_wait() {
  kill "-${2:-TERM}" "$1" 2>/dev/null
  if ! wait_for "$WAIT_CEILING" eval "! running $1"; then
    echo "pid $1 did not end on SIG${2:-TERM}: killed" >&2
    kill -9 "$1" 2>/dev/null
  fi
  wait "$1" 2>/dev/null
}

# port_free <udp|tcp> <port>: no socket listens on or is bound to the port
# (connections left in TIME-WAIT aside).
port_free() {
  [ -z "$(ss -Hln "--$1" "( sport = :$2 )" 2>/dev/null)" ]
}

# ipc_free <-q|-m|-s> <key>: no System V queue, segment or semaphore set has
# the key (0x... as ipcs prints it).
ipc_free() {
  ! ipcs "$1" 2>/dev/null | awk -v k="$2" '$1 == k { found = 1 } END { exit !found }'
}
