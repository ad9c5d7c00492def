#!/bin/bash
# Benchmark of the HTTP server (not a test), inside a private network
# namespace: wrk fetches one static file from httptesthost and from Debian's
# nginx serving the same directory, both closing every connection (nginx
# keepalive_timeout 0, wrk "Connection: close"), and prints both rates and
# their ratio (goal: at least 0.5). Then the same with keep-alive (nginx's
# default keepalive_timeout, wrk without "Connection: close"): this server
# answers HTTP/1.0 and closes every connection after its answer, so wrk
# reconnects for each request there. Then form pages with 10, 50 and 200
# built-in tags against a static page of the same size, as ratios (goals:
# 10 tags at least 0.7, 200 tags at least 0.3). Every run prints its count of
# answers that were not 2xx/3xx and its socket errors; the server's resident
# size is printed at its start and after all runs (goal: at most twice).
# Installs wrk and nginx-light when missing.
#   httpserver/bench/run_bench.sh [build-dir] [seconds] [connections]
# SERVER_CPUS and CLIENT_CPUS (taskset lists, e.g. 0-3 and 4-7) pin both
# servers and wrk; on a busy machine the ratios of one run are what count.
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
seconds=${2:-10}
connections=${3:-16}
missing=""
command -v wrk >/dev/null || missing="$missing wrk"
[ -x /usr/sbin/nginx ] || missing="$missing nginx-light"
if [ -n "$missing" ]; then
  echo "installing:$missing"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi
if [ "${TORVEX_IN_NETNS:-}" != 1 ]; then
  exec "$top/tests/netns-run" bash "$0" "$build" "$seconds" "$connections"
fi
HOST=$build/tests/httphost/httptesthost
[ -x "$HOST" ] || { echo "missing $HOST: build first"; exit 1; }
pin_server=() pin_client=()
[ -n "${SERVER_CPUS:-}" ] && pin_server=(taskset -c "$SERVER_CPUS")
[ -n "${CLIENT_CPUS:-}" ] && pin_client=(taskset -c "$CLIENT_CPUS")
WORK=$(mktemp -d "${TMPDIR:-/tmp}/http-bench.XXXXXX")
chmod 755 "$WORK"   # nginx's workers read the page as another user
PIDS=()
trap 'for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$WORK"' EXIT
export TORVEX_ROOT=$WORK/root
mkdir -p "$TORVEX_ROOT/opt/site" "$WORK/nginx"
# One static page of 4 KiB.
python3 -c 'print("<html><body>" + "x" * 4060 + "</body></html>")' > "$TORVEX_ROOT/opt/site/page.htm"
# Form pages with N tags, and static pages as long as their output.
for n in 10 50 200; do
  python3 -c "import sys; n=int(sys.argv[1]); print('<html><body>' + ''.join('<p><!.StringWorkingSet=WBEMPort> <!.StringHttpRequest=StatusCode>' if i % 2 == 0 else '<p><!.StringUserExpirationDays>' for i in range(n)) + '</body></html>')" $n > "$TORVEX_ROOT/opt/site/form$n.frm"
done

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
"${pin_server[@]}" "$HOST" -n bench -b /opt/site > "$WORK/host.log" 2>&1 &
HOST_PID=$!
PIDS+=($HOST_PID)
for _ in $(seq 100); do grep -q '^listening' "$WORK/host.log" && break; sleep 0.05; done
rss() { awk '/^VmRSS/ {print $2}' "/proc/$HOST_PID/status"; }
rss_start=$(rss)
cat > "$WORK/nginx/nginx.conf" <<NGINX
worker_processes 1;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  types { text/html htm; }
  server {
    listen 127.0.0.1:8080;
    keepalive_timeout 0;
    root $TORVEX_ROOT/opt/site;
  }
  server {
    listen 127.0.0.1:8081;
    root $TORVEX_ROOT/opt/site;
  }
}
NGINX
"${pin_server[@]}" /usr/sbin/nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" &
PIDS+=($!)
for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:8080/page.htm && break; sleep 0.05; done
curl -sf -o /dev/null http://127.0.0.1:2301/page.htm || { echo "httptesthost does not answer"; exit 1; }

# rate URL [close|keep]: requests/s; the run's non-2xx/3xx answers and
# socket errors go to $WORK/last.
rate() {
  local header=(-H 'Connection: close')
  [ "${2:-close}" = keep ] && header=()
  "${pin_client[@]}" wrk -t 2 -c "$connections" -d "${seconds}s" "${header[@]}" "$1" > "$WORK/wrk.out" 2>&1 || true
  awk '/Non-2xx/ {bad = $NF} /Socket errors/ {err = $0; sub(/^ *Socket errors: */, "", err)}
       END {printf "non-2xx %d, socket errors: %s\n", bad, (err == "" ? "none" : err)}' "$WORK/wrk.out" > "$WORK/last"
  awk '/Requests\/sec/ {print $2}' "$WORK/wrk.out"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

ours=$(rate http://127.0.0.1:2301/page.htm); ours_run=$(cat "$WORK/last")
theirs=$(rate http://127.0.0.1:8080/page.htm); theirs_run=$(cat "$WORK/last")
echo "httptesthost: $ours requests/s ($ours_run)"
echo "nginx:        $theirs requests/s ($theirs_run)"
echo "ratio:        $(ratio "$ours" "$theirs") (goal >= 0.5)"
ours=$(rate http://127.0.0.1:2301/page.htm keep); ours_run=$(cat "$WORK/last")
theirs=$(rate http://127.0.0.1:8081/page.htm keep); theirs_run=$(cat "$WORK/last")
echo "keep-alive, httptesthost (closes every connection): $ours requests/s ($ours_run)"
echo "keep-alive, nginx:        $theirs requests/s ($theirs_run)"
echo "keep-alive ratio:         $(ratio "$ours" "$theirs")"
for n in 10 50 200; do
  curl -s http://127.0.0.1:2301/form$n.htm > "$WORK/static.htm"
  mv "$WORK/static.htm" "$TORVEX_ROOT/opt/site/static$n.htm"
  form=$(rate http://127.0.0.1:2301/form$n.htm); form_run=$(cat "$WORK/last")
  static=$(rate http://127.0.0.1:2301/static$n.htm); static_run=$(cat "$WORK/last")
  echo "form page, $n tags: $form requests/s ($form_run)"
  echo "  static page of the same size ($(stat -c %s "$TORVEX_ROOT/opt/site/static$n.htm") bytes): $static requests/s ($static_run)"
  echo "  ratio $(ratio "$form" "$static")"
done
rss_end=$(rss)
echo "resident size of httptesthost: $rss_start KiB at start, $rss_end KiB after the runs ($(ratio "$rss_end" "$rss_start")x, goal <= 2)"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
