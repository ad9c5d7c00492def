#!/bin/bash
# Benchmark of the HTTP server (not a test), inside a private network
# namespace: wrk fetches one static file from httptesthost and from Debian's
# nginx serving the same directory, both closing every connection (nginx
# keepalive_timeout 0, wrk "Connection: close"), and prints both rates and
# their ratio (goal: at least 0.5). Then form pages with 10, 50 and 200
# built-in tags against a static page of the same size, as ratios. Installs
# wrk and nginx-light when missing.
#   httpserver/bench/run_bench.sh [build-dir] [seconds] [connections]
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

"$HOST" -n bench -b /opt/site > "$WORK/host.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do grep -q '^listening' "$WORK/host.log" && break; sleep 0.05; done
cat > "$WORK/nginx/nginx.conf" <<NGINX
worker_processes 1;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 0;
  types { text/html htm; }
  server {
    listen 127.0.0.1:8080;
    root $TORVEX_ROOT/opt/site;
  }
}
NGINX
/usr/sbin/nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" &
PIDS+=($!)
for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:8080/page.htm && break; sleep 0.05; done
curl -sf -o /dev/null http://127.0.0.1:2301/page.htm || { echo "httptesthost does not answer"; exit 1; }

rate() {
  wrk -t 2 -c "$connections" -d "${seconds}s" -H 'Connection: close' "$1" 2>&1 |
    awk '/Requests\/sec/ {print $2} /Non-2xx|Socket errors/ {print "# " $0 > "/dev/stderr"}'
}
ours=$(rate http://127.0.0.1:2301/page.htm)
theirs=$(rate http://127.0.0.1:8080/page.htm)
ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
echo "httptesthost: $ours requests/s"
echo "nginx:        $theirs requests/s"
echo "ratio:        $ratio (goal >= 0.5)"
for n in 10 50 200; do
  curl -s http://127.0.0.1:2301/form$n.htm > "$TORVEX_ROOT/opt/site/static$n.htm"
  form=$(rate http://127.0.0.1:2301/form$n.htm)
  static=$(rate http://127.0.0.1:2301/static$n.htm)
  echo "form page, $n tags: $form requests/s, static page of the same size: $static requests/s," \
    "ratio $(awk -v a="$form" -v b="$static" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
done
