#!/bin/bash
# Benchmark of the HTTP server under slow clients (not a test), inside a
# private network namespace: an ordinary load of 40 threads on 127.0.0.1,
# each fetching one static page over a new connection at a time, first alone,
# then beside 80 slow connections from 30 addresses (127.0.4.1-30) that send
# a request line and no more, and connect again half a second after the
# server ended their connection. Prints, for each run, the ordinary requests
# and the share that failed: reset or refused connections, answers other
# than 200, and answers slower than 10 s.
#   httpserver/bench/run_slow_clients.sh [build-dir] [seconds]
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
seconds=${2:-30}
if [ "${TORVEX_IN_NETNS:-}" != 1 ]; then
  exec "$top/tests/netns-run" bash "$0" "$build" "$seconds"
fi
HOST=$build/tests/httphost/httptesthost
[ -x "$HOST" ] || { echo "missing $HOST: build first"; exit 1; }
WORK=$(mktemp -d "${TMPDIR:-/tmp}/http-slow.XXXXXX")
PIDS=()
trap 'for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$WORK"' EXIT
export TORVEX_ROOT=$WORK/root
mkdir -p "$TORVEX_ROOT/opt/site"
python3 -c 'print("<html><body>" + "x" * 4060 + "</body></html>")' > "$TORVEX_ROOT/opt/site/page.htm"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
"$HOST" -n slow -b /opt/site > "$WORK/host.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do grep -q '^listening' "$WORK/host.log" && break; sleep 0.05; done

python3 - "$seconds" <<'PY'
import collections, socket, sys, threading, time

SECONDS = float(sys.argv[1])
PORT = 2301
REQUEST = b"GET /page.htm HTTP/1.0\r\n\r\n"


def ordinary(end, counts, lock):
    while time.time() < end:
        start = time.time()
        kind = "ok"
        try:
            s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
            s.settimeout(10)
            s.sendall(REQUEST)
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            s.close()
            if not data:
                kind = "reset"
            elif not data.startswith(b"HTTP/1.0 200 "):
                kind = "status " + data[9:12].decode("latin-1")
            elif time.time() - start > 10:
                kind = "slow"
        except socket.timeout:
            kind = "slow"
        except OSError:
            kind = "reset"
        with lock:
            counts[kind] += 1


def slow(address, end):
    while time.time() < end:
        try:
            s = socket.create_connection(("127.0.0.1", PORT), timeout=10, source_address=(address, 0))
            s.sendall(b"GET /x HTTP/1.0\r\n")
            s.settimeout(max(0.1, end - time.time()))
            while s.recv(4096):
                pass
        except OSError:
            pass
        finally:
            try:
                s.close()
            except Exception:
                pass
        time.sleep(0.5)


def run(name, attack):
    counts, lock = collections.Counter(), threading.Lock()
    if attack:
        # The slow connections in place first, and until the load ended.
        for i in range(80):
            threading.Thread(target=slow, args=("127.0.4.%d" % (i % 30 + 1), time.time() + SECONDS + 3),
                             daemon=True).start()
        time.sleep(2)
    end = time.time() + SECONDS
    load = [threading.Thread(target=ordinary, args=(end, counts, lock), daemon=True) for _ in range(40)]
    for t in load:
        t.start()
    for t in load:
        t.join()
    total = sum(counts.values())
    failed = total - counts["ok"]
    detail = ", ".join("%s %d" % (k, v) for k, v in sorted(counts.items()) if k != "ok")
    print("%-45s %7d requests, %6d failed (%.2f %%)%s" % (name, total, failed, 100.0 * failed / max(1, total),
                                                          " [" + detail + "]" if detail else ""), flush=True)


run("40 ordinary threads alone", False)
run("... beside 80 slow connections from 30 addresses", True)
PY
