#!/usr/bin/env python3
"""Raw HTTP helpers for the end-to-end tests of the HTTP server.

  httpraw.py raw PORT [HOST]        send standard input, print all that comes back
  httpraw.py hold PORT N SECONDS [ADDRESS...]
                                    open N silent connections (from the
                                    addresses in turn) and hold them; print
                                    "held N" once all are made
  httpraw.py slow PORT [body]       send a request a byte a second (body: a
                                    whole head declaring 32 MiB, then its body
                                    a byte a second); print the seconds until
                                    the server cut it and the answer's first
                                    line ("-" for none)
  httpraw.py reconnect PORT N SECONDS ADDRESS line|none
                                    N clients from ADDRESS, each sending a
                                    request line and no more (line) or nothing
                                    (none) and connecting again as soon as its
                                    connection ends; after SECONDS print
                                    "ended N 408=a 503=b other=c" (how the
                                    server ended their connections)
  httpraw.py listen FIRST [LAST]    listen on a port range; print "ready"
  httpraw.py trickle PORT N SECONDS ADDRESS...
                                    open N connections (from the addresses in
                                    turn), each sending a request line and then
                                    a header line every 5 s; print "open" once
                                    all are made; after SECONDS, once none is
                                    held (at most 120 s more), print the most
                                    connections held open at once (neither
                                    ended nor answered) and those still held
"""
import errno
import socket
import sys
import time

from httpsuite import wait_for


def connect(port, host="127.0.0.1"):
    s = socket.create_connection((host, port), timeout=15)
    return s


def raw(port, host="127.0.0.1"):
    data = sys.stdin.buffer.read()
    s = connect(port, host)
    s.sendall(data)
    out = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            out += chunk
    except (ConnectionResetError, socket.timeout):
        out += b"\n<reset>" if not out else b""
    sys.stdout.buffer.write(out)


def hold(port, n, seconds, addresses=("127.0.0.1",)):
    held = []
    for i in range(n):
        held.append(socket.create_connection(("127.0.0.1", port), timeout=15,
                                             source_address=(addresses[i % len(addresses)], 0)))
        time.sleep(0.01)   # within the listen backlog
    print("held", len(held), flush=True)
    time.sleep(seconds)


def slow(port, body=False):
    s = connect(port)
    s.settimeout(30)
    start = time.time()
    if body:
        s.sendall(b"POST /echo/x HTTP/1.0\r\nContent-length: 33554432\r\n\r\n")
        request = b"b" * 60
    else:
        request = b"GET /page.htm HTTP/1.0\r\nX-Slow: " + b"a" * 100
    answer = b""
    try:
        for b in request:
            s.sendall(bytes([b]))
            time.sleep(1)
            s.setblocking(False)
            try:
                answer = s.recv(100)
                if answer == b"":
                    break
                # An answer came: the server cut the request.
                break
            except BlockingIOError:
                pass
            finally:
                s.setblocking(True)
                s.settimeout(30)
    except (BrokenPipeError, ConnectionResetError):
        pass
    first = answer.split(b"\r\n", 1)[0].decode("latin-1") if answer else "-"
    print("%.1f %s" % (time.time() - start, first), flush=True)


def reconnect(port, n, seconds, address, send):
    """Clients that reconnect as soon as the server ends their connection."""
    import collections
    import threading
    ended = collections.Counter()
    lock = threading.Lock()
    end = time.time() + seconds
    request = b"GET /x HTTP/1.0\r\n" if send == "line" else b""

    def client():
        while time.time() < end:
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=5, source_address=(address, 0))
            except OSError:
                time.sleep(0.01)
                continue
            answer = b""
            try:
                if request:
                    s.sendall(request)
                s.settimeout(max(0.1, end - time.time()))
                while len(answer) < 16:
                    chunk = s.recv(100)
                    if not chunk:
                        break
                    answer += chunk
            except OSError:
                pass
            finally:
                s.close()
            if time.time() >= end and not answer:
                break
            kind = answer[9:12].decode("latin-1") if answer.startswith(b"HTTP/1.0 ") else "other"
            with lock:
                ended[kind if kind in ("408", "503") else "other"] += 1

    threads = [threading.Thread(target=client, daemon=True) for _ in range(n)]
    for t in threads:
        t.start()
    print("started", n, flush=True)
    for t in threads:
        t.join(seconds + 10)
    print("ended %d 408=%d 503=%d other=%d" % (sum(ended.values()), ended["408"], ended["503"], ended["other"]),
          flush=True)


def trickle(port, n, seconds, addresses):
    socks = []
    for i in range(n):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=15,
                                         source_address=(addresses[i % len(addresses)], 0))
            s.sendall(b"GET /x HTTP/1.0\r\n")
            s.setblocking(False)
            socks.append(s)
        except OSError:
            pass
    print("open", len(socks), flush=True)
    most = 0
    end = time.time() + seconds
    # Past SECONDS, on until none is held: a connection the kernel hands the
    # server late (its handshake retried) is cut as late.
    ceiling = end + 120
    line = 0
    while time.time() < end or (socks and time.time() < ceiling):
        line += 1
        alive = []
        for s in socks:
            # An end or an answer (408 when cut, 503 when refused): no longer held.
            try:
                s.recv(1)
                continue
            except BlockingIOError:
                pass
            except OSError:
                continue
            try:
                s.send(b"X-Slow-%d: a\r\n" % line)
            except OSError:
                continue
            alive.append(s)
        socks = alive
        most = max(most, len(socks))
        if socks:
            time.sleep(min(5, end - time.time()) if time.time() + 2 < end else 2)
    print("held", most, len(socks), flush=True)


def bound(port):
    """A socket bound at the port, or None while the port is in use."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("0.0.0.0", port))
        return s
    except OSError as e:
        s.close()
        if e.errno != errno.EADDRINUSE:
            raise
        return None


def listen(first, last):
    # A port of the range may still be the local end of a client connection
    # that is closing (an ephemeral port; it lingers up to a minute after its
    # peer went): such a port is waited for until it is free.
    socks = []
    for p in range(first, last + 1):
        s = wait_for(lambda: bound(p))
        if s is None:
            raise OSError(errno.EADDRINUSE, "port %d still in use" % p)
        s.listen(1)
        socks.append(s)
    print("ready", flush=True)
    time.sleep(3600)


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "raw":
        raw(int(sys.argv[2]), sys.argv[3] if len(sys.argv) > 3 else "127.0.0.1")
    elif cmd == "hold":
        hold(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), sys.argv[5:] or ["127.0.0.1"])
    elif cmd == "slow":
        slow(int(sys.argv[2]), len(sys.argv) > 3 and sys.argv[3] == "body")
    elif cmd == "reconnect":
        reconnect(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), sys.argv[5], sys.argv[6])
    elif cmd == "trickle":
        trickle(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), sys.argv[5:] or ["127.0.0.1"])
    elif cmd == "listen":
        first = int(sys.argv[2])
        listen(first, int(sys.argv[3]) if len(sys.argv) > 3 else first)
