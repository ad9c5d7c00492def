#!/bin/sh
# Runs the fuzz targets of fuzz/.
#
#   sh scripts/fuzz.sh --short       every target for a fixed number of runs over
#                                    its seed corpus and mutations of it (quick and
#                                    repeatable; part of scripts/test.sh): the
#                                    replay programs of the sanitizer build
#                                    (build-asan/fuzz/, built with it), nothing
#                                    configured or built here
#   sh scripts/fuzz.sh [SECONDS]     builds the libFuzzer targets (clang,
#                                    build-fuzz/) and runs every target for
#                                    SECONDS (default 60), one after the other,
#                                    keeping what it finds in
#                                    build-fuzz/corpus/<target>/ (FUZZ_RUNS=N: N
#                                    runs per target instead)
#   sh scripts/fuzz.sh --seeds       rewrites the seed corpora fuzz/corpus/<target>/
#                                    with the project's own writers (build-fuzz/)
#
# FUZZ_TARGETS="fuzz_a fuzz_b" limits the run to those targets; FUZZ_RUNS sets
# the runs of --short (20000, fewer for costly targets), FUZZ_SHORT_TOTAL the
# processor time of the whole --short run (300 s; the targets run side by side
# on every processor, FUZZ_JOBS sets another number, and each gets the share of
# the time it would get one after the other) and FUZZ_SHORT_SECONDS caps each
# target's share (20); the seed corpus always runs whole, past a target's share
# no more mutations are tried. FUZZ_NO_BUILD=1 skips the clang build (for several runs side by
# side); FUZZ_BUILD=DIR builds and runs in DIR instead of build-fuzz/ (with
# --short: runs the replay programs of DIR instead of build-asan/). A failure
# leaves its input in <build dir>/artifacts/<target>/ (run it again with
# <build dir>/fuzz/<target> <input>) and its output in
# <build dir>/logs/<target>.log; the exit status is 1 when any target failed.
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
mode=long
seconds=60
list_budget=""
case "${1:-}" in
  --short) mode=short ;;
  # Internal: one list of --short's targets with its seconds (see below).
  --short-list) mode=short list_budget=$2; shift 2; FUZZ_TARGETS="$*" ;;
  --seeds) mode=seeds ;;
  "") ;;
  *[!0-9]*) echo "usage: $0 [--short | --seeds | SECONDS]" >&2; exit 2 ;;
  *) seconds=$1 ;;
esac
if [ "$mode" = short ]; then
  build="${FUZZ_BUILD:-$top/build-asan}"
else
  build="${FUZZ_BUILD:-$top/build-fuzz}"
fi

san="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
# Line tables only as debug information: a finding's report keeps its files
# and lines, the build takes a third less.
if [ "$mode" = short ]; then
  :
elif [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$top" -B "$build" -G Ninja -DTORVEX_FUZZ=ON -DBUILD_TESTING=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS="$san" -DCMAKE_CXX_FLAGS="$san" \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
fi
[ "$mode" = short ] || [ -n "${FUZZ_NO_BUILD:-}" ] || cmake --build "$build" --target fuzzers

all="fuzz_registry_object fuzz_oid_text fuzz_agent_mail fuzz_peer_trap fuzz_peer_mail
  fuzz_xsock_master fuzz_xsock_client fuzz_zag_conf fuzz_object_list fuzz_vqxpci fuzz_board_ring
  fuzz_deploy_ini fuzz_deploy_sysfiles fuzz_deploy_tools fuzz_deploy_conf
  fuzz_imcfg fuzz_sm2_reply fuzz_sm2_relay fuzz_ipmb_dispatch fuzz_ipmb_fill
  fuzz_deploy_textforms fuzz_deploy_session fuzz_deploy_keyfile
  fuzz_http_request fuzz_http_client fuzz_vezd_cfg fuzz_ex_reload fuzz_http_session fuzz_http_users
  fuzz_http_form fuzz_http_files fuzz_http_cookie fuzz_http_multipart fuzz_http_discovery fuzz_http_discover_file
  fuzz_array_passes
  fuzz_scsi_reply fuzz_scsi_text fuzz_rom_discovery fuzz_hw_seam
  fuzz_fc_replies fuzz_fc_database fuzz_fca_dxis fuzz_fca_refresh fuzz_fca_tapes fuzz_fca_switch fuzz_shaft fuzz_health_nodes fuzz_health_tables fuzz_health_fan_block fuzz_health_supply_config fuzz_iml_store
  fuzz_nic_info fuzz_nic_request fuzz_nic_log fuzz_eventd_request fuzz_stdeq_smbios
  fuzz_stdeq_files fuzz_stdeq_records fuzz_stdeq_pci fuzz_stdeq_eisa fuzz_deploy_inventory fuzz_deploy_smbios
  fuzz_deploy_link fuzz_deploy_machine fuzz_rack_alerts fuzz_rack_records
  fuzz_webovant_values fuzz_webovant_mib fuzz_webovant_files fuzz_webovant_headers fuzz_webovant_form
  fuzz_rom_table fuzz_health_event_text fuzz_health_event_log fuzz_health_rom_log fuzz_health_environment"
targets=${FUZZ_TARGETS:-$all}

if [ "$mode" = short ]; then
  missing=""
  for t in $targets; do
    [ -x "$build/fuzz/$t" ] || missing="$missing $t"
  done
  if [ -n "$missing" ]; then
    if [ "$missing" = " $(echo $targets)" ]; then
      echo "fuzz.sh --short: no replay programs in $build/fuzz/" >&2
    else
      echo "fuzz.sh --short: no replay program in $build/fuzz/ for:$missing" >&2
    fi
    echo "  they are built with the sanitizer build: sh scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DTORVEX_SANITIZE=ON" >&2
    echo "  (g++; or cmake --build build-asan --target fuzzers in one configured so)" >&2
    exit 1
  fi
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"

if [ "$mode" = seeds ]; then
  "$build/fuzz/fuzz_seedgen" "$top/fuzz/corpus" "$build/peer/zagobjgen"
  "$build/fuzz/fuzz_deploy_seedgen" "$top/fuzz/corpus"
  echo "seed corpora written to fuzz/corpus/"
  exit 0
fi

max_len() {
  case "$1" in
    fuzz_agent_mail) echo 4200 ;;
    fuzz_peer_trap | fuzz_peer_mail) echo 4120 ;;
    fuzz_board_ring | fuzz_sm2_reply | fuzz_sm2_relay) echo 8192 ;;
    fuzz_http_request | fuzz_http_client) echo 8192 ;;
    fuzz_ex_reload) echo 12000 ;;
    fuzz_array_passes) echo 32768 ;;
    fuzz_xsock_master) echo 3232 ;;
    fuzz_xsock_client) echo 1500 ;;
    fuzz_zag_conf | fuzz_object_list | fuzz_vqxpci) echo 1024 ;;
    fuzz_imcfg) echo 2048 ;;
    fuzz_scsi_reply) echo 300 ;;
    fuzz_fc_replies) echo 8192 ;;
    fuzz_fc_database) echo 70000 ;;
    fuzz_fca_dxis) echo 16384 ;;
    fuzz_fca_tapes) echo 4096 ;;
    fuzz_fca_switch) echo 400 ;;
    fuzz_nic_request) echo 404 ;;
    *) echo 4096 ;;
  esac
}

# Runs of --short per target: enough to replay the seed corpus and go a little
# beyond it. A target whose every input is costly (whole refresh passes, a
# walk over a served node, an agent started afresh) gets fewer runs. In the
# unoptimised sanitizer build many targets reach their share of the stage's
# time first (about 4 s each on two cores, the stage about four minutes). A
# new target with costly inputs belongs here too; the time cap below keeps one
# from stretching the stage meanwhile.
short_runs() {
  case "$1" in
    fuzz_rom_discovery) echo "${FUZZ_RUNS:-500}" ;;  # each input maps and releases a whole memory image
    fuzz_http_discovery) echo "${FUZZ_RUNS:-500}" ;;  # each input ends in an announcement pass
    fuzz_array_passes) echo "${FUZZ_RUNS:-1500}" ;;
    fuzz_fc_database) echo "${FUZZ_RUNS:-5000}" ;;
    fuzz_fc_replies) echo "${FUZZ_RUNS:-500}" ;;  # each input is a whole walk over a served node
    fuzz_fca_dxis) echo "${FUZZ_RUNS:-2000}" ;;   # the same
    fuzz_fca_refresh) echo "${FUZZ_RUNS:-2000}" ;;  # each input builds and refreshes the lists
    fuzz_sm2_relay) echo "${FUZZ_RUNS:-3000}" ;;  # each input goes out over a loopback socket
    fuzz_sm2_reply) echo "${FUZZ_RUNS:-4000}" ;;  # each input runs three polls and the SETs
    fuzz_stdeq_pci) echo "${FUZZ_RUNS:-5000}" ;;  # each input is a whole PCI scan
    fuzz_deploy_conf) echo "${FUZZ_RUNS:-6000}" ;;  # each input writes files on a scratch root
    fuzz_rom_table) echo "${FUZZ_RUNS:-8000}" ;;
    fuzz_deploy_smbios | fuzz_deploy_tools | fuzz_shaft) echo "${FUZZ_RUNS:-10000}" ;;
    fuzz_health_tables) echo "${FUZZ_RUNS:-5000}" ;;  # a data-table reply reads 256 SPD bytes
    # Every answer other than 200 and every form page is a form run with
    # its files in the cache.
    fuzz_http_request) echo "${FUZZ_RUNS:-5000}" ;;
    fuzz_http_form) echo "${FUZZ_RUNS:-2000}" ;;
    fuzz_rack_alerts | fuzz_rack_records) echo "${FUZZ_RUNS:-500}" ;;  # each input starts the agent afresh
    fuzz_webovant_files) echo "${FUZZ_RUNS:-5000}" ;;  # each input writes and reads files on a scratch root
    *) echo "${FUZZ_RUNS:-20000}" ;;
  esac
}

mkdir -p "$build/logs"

# run_target T SHARE: one target's run (SHARE: its seconds of mutations in
# --short); prints one line; fails when the target failed.
run_target() {
  t=$1
  art="$build/artifacts/$t"
  mkdir -p "$art"
  log="$build/logs/$t.log"
  if [ "$mode" = short ]; then
    set -- -runs="$(short_runs "$t")" -max_total_time="$2" -seed=1 "$top/fuzz/corpus/$t"
  else
    work="$build/corpus/$t"
    mkdir -p "$work"
    if [ -n "${FUZZ_RUNS:-}" ]; then limit=-runs=$FUZZ_RUNS; else limit=-max_total_time=$seconds; fi
    # The targets' own log lines are not kept on long runs (a failing input is
    # kept and can be run again: build-fuzz/fuzz/<target> <input>).
    set -- "$limit" -close_fd_mask=3 -print_final_stats=1 "$work" "$top/fuzz/corpus/$t"
  fi
  if "$build/fuzz/$t" -max_len="$(max_len "$t")" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$art/" "$@" >"$log" 2>&1; then
    if [ "$mode" = short ]; then
      runs=$(sed -n 's/^replay: \([0-9]*\) runs.*/\1/p' "$log" | tail -n 1)
    else
      runs=$(grep -m1 'stat::number_of_executed_units' "$log" | awk '{print $2}')
    fi
    echo "$t: ok ($runs runs)"
  else
    echo "$t: FAILED (input in $art/, output in $log)"
    tail -n 60 "$log"
    return 1
  fi
}

# run_list BUDGET T...: --short's targets one after the other, each one's
# share of the seconds what is left of BUDGET divided among the targets still
# to run; past its share no more mutations are tried, the seed corpus always
# runs whole.
run_list() {
  budget=$1
  shift
  list_start=$(date +%s) left=$# rc=0
  for t in "$@"; do
    share=$(((budget - ($(date +%s) - list_start)) / left))
    [ "$share" -ge 1 ] || share=1
    [ "$share" -le "${FUZZ_SHORT_SECONDS:-20}" ] || share=${FUZZ_SHORT_SECONDS:-20}
    left=$((left - 1))
    run_target "$t" "$share" || rc=1
  done
  return $rc
}

status=0
if [ "$mode" != short ]; then
  for t in $targets; do run_target "$t" || status=1; done
  exit $status
fi
if [ -n "$list_budget" ]; then
  run_list "$list_budget" $targets || status=1
  exit $status
fi
# --short: FUZZ_SHORT_TOTAL is processor time. The targets are dealt out to
# as many lists as there are processors (FUZZ_JOBS sets another number), run
# side by side, each list with the total divided among the lists: every target
# gets the share it would get one after the other, in a fraction of the time.
# Each list runs in its own IPC and network namespaces (tests/netns-run), so
# that targets side by side never meet on a queue key or a port.
jobs=${FUZZ_JOBS:-$(nproc)}
case "$jobs" in "" | 0 | *[!0-9]*) jobs=1 ;; esac
n=$(echo $targets | wc -w)
[ "$n" -gt 0 ] || exit 0
[ "$jobs" -le "$n" ] || jobs=$n
budget=$((${FUZZ_SHORT_TOTAL:-300} / jobs))
pids="" j=0
while [ "$j" -lt "$jobs" ]; do
  list=$(echo $targets | tr ' ' '\n' | awk -v j="$j" -v n="$jobs" '(NR - 1) % n == j')
  env -u TORVEX_IN_NETNS "$top/tests/netns-run" sh "$top/scripts/fuzz.sh" --short-list "$budget" $list \
    > "$build/logs/list-$j.out" 2>&1 &
  pids="$pids $!"
  j=$((j + 1))
done
for p in $pids; do wait "$p" || status=1; done
j=0
while [ "$j" -lt "$jobs" ]; do
  cat "$build/logs/list-$j.out"
  rm -f "$build/logs/list-$j.out"
  j=$((j + 1))
done
exit $status
