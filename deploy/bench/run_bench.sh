#!/bin/bash
# Benchmark of the deployment link (not a test), inside private IPC, network
# and UTS namespaces: rivagent on the simulated server against the test
# server rivtestsrv. A 64 MiB file pushed in clear and enciphered, and a
# 1 MiB message in clear arriving in 4 KiB pieces, against the same bytes copied
# over a plain loopback TCP connection; prints the times and their ratios.
#   deploy/bench/run_bench.sh [build-dir]
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
if [ "${TORVEX_IN_NETNS:-}" != 1 ]; then
  exec "$top/tests/netns-run" unshare --uts -- bash "$0" "$build"
fi
for b in deploy/rivagent tests/deploy/rivtestsrv sim/torvexsim; do
  [ -x "$build/$b" ] || { echo "missing $build/$b: build first"; exit 1; }
done
. "$top/tests/lib/check.sh"
. "$top/tests/deploy/sim_lib.sh"
sim_start "$build/sim/torvexsim" deploy-bench
INSTALL=$TORVEX_ROOT/opt/tellano/deployment/rivagent
mkdir -p "$INSTALL/tmp"
cp "$build/deploy/rivagent" "$INSTALL/rivagent"
head -c $((64 << 20)) /dev/urandom >"$WORK/big.bin"
cat >"$WORK/bench.scn" <<SCN
expect UpdateComputer
send Reply=UpdateComputer\nResult=Success\nID=17\n
push $WORK/big.bin c:\\bench\\big.bin CopyFile
expect SendFile Status-Code=0
SCN
# The message (in clear only: enciphered text is longer than the 1 MiB bound).
cp "$WORK/bench.scn" "$WORK/bench-True.scn"
cat "$WORK/bench.scn" - >"$WORK/bench-False.scn" <<SCN
padded $((1048576 - 64)) 4096 Request=WorkToDo\nExecute=exit 0\n
expect WorkToDo Status-Code=0
SCN

# run ENCRYPT: the scenario's step times (push, then message and answer).
run() {
  cat >"$INSTALL/rivagent.conf" <<CONF
[Transport]
UseMCast=False
TCPAddr=127.0.0.1
TCPPort=16402
[Account]
EncryptSessions=$1
RequireEncrypt=$1
CONF
  local flag=
  [ "$1" = True ] && flag=-e
  "$build/tests/deploy/rivtestsrv" -p 16402 -f 16403 -s "$WORK/bench-$1.scn" -T $flag >"$WORK/server-$1.txt" 2>&1 &
  local srv=$!
  (cd / && exec "$INSTALL/rivagent" -nodaemon >"$WORK/agent-$1.txt" 2>&1) &
  AGENT_PID=$!
  wait "$srv" || { grep -v "^time" "$WORK/server-$1.txt" | tail -5 >&2; exit 1; }
  kill "$AGENT_PID"; wait "$AGENT_PID" || true; AGENT_PID=
  rm -f "$TORVEX_ROOT/bench/big.bin"
  awk '$1 != "time" { next }
       $3 == "push" { p = $2; w = "p"; next }
       $3 == "padded" { s = $2; w = "s"; next }
       $3 == "expect" && w == "p" { p += $2 } $3 == "expect" && w == "s" { s += $2 } { w = "" }
       END { printf "%.6f %.6f\n", p, s }' "$WORK/server-$1.txt"
}
read -r push_plain msg_plain < <(run False)
read -r push_enc _ < <(run True)

# The same bytes over a plain loopback connection.
read -r copy_file copy_msg < <(python3 - "$WORK/big.bin" <<'PY'
import socket, sys, threading, time
data = open(sys.argv[1], "rb").read()
def sink(srv, answer):
    c, _ = srv.accept()
    while True:
        b = c.recv(16384)
        if not b or (answer and b.endswith(b"\0")):
            break
    if answer:
        c.sendall(b"ok\0")
    c.close()
def copy(payload, piece, answer):
    srv = socket.socket(); srv.bind(("127.0.0.1", 0)); srv.listen(1)
    t = threading.Thread(target=sink, args=(srv, answer)); t.start()
    s = socket.create_connection(srv.getsockname())
    start = time.perf_counter()
    for i in range(0, len(payload), piece):
        s.sendall(payload[i:i + piece])
    if answer:
        s.recv(16)
    else:
        s.shutdown(socket.SHUT_WR)
        t.join()
    took = time.perf_counter() - start
    s.close(); t.join(); srv.close()
    return took
print("%.6f %.6f" % (copy(data, 16384, False), copy(b"x" * (1 << 20) + b"\0", 4096, True)))
PY
)
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (b > 0 ? a / b : 0) }'; }
echo "64 MiB push, clear:       ${push_plain} s  (loopback copy ${copy_file} s, ratio $(ratio "$push_plain" "$copy_file"))"
echo "64 MiB push, enciphered:  ${push_enc} s  (ratio $(ratio "$push_enc" "$copy_file"))"
echo "1 MiB message in 4 KiB pieces, clear:      ${msg_plain} s  (loopback ${copy_msg} s, ratio $(ratio "$msg_plain" "$copy_msg"))"
