#!/usr/bin/env python3
"""Raw HTTP helpers for the end-to-end tests of the HTTP server.

  httpraw.py raw PORT [HOST]        send standard input, print all that comes back
  httpraw.py hold PORT N SECONDS    open N silent connections and hold them
  httpraw.py slow PORT              send a request a byte a second; print the
                                    seconds until the server cut it
  httpraw.py listen FIRST [LAST]    listen on a port range; print "ready"
  httpraw.py trickle PORT N SECONDS ADDRESS...
                                    open N connections (from the addresses in
                                    turn), each sending a request line and then
                                    a header line every 5 s; print "open" once
                                    all are made, then after SECONDS the most
                                    connections held open at once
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


def hold(port, n, seconds):
    held = []
    for _ in range(n):
        held.append(connect(port))
        time.sleep(0.01)   # within the listen backlog
    print("held", len(held), flush=True)
    time.sleep(seconds)


def slow(port):
    s = connect(port)
    s.settimeout(30)
    start = time.time()
    request = b"GET /page.htm HTTP/1.0\r\nX-Slow: " + b"a" * 100
    try:
        for b in request:
            s.sendall(bytes([b]))
            time.sleep(1)
            s.setblocking(False)
            try:
                if s.recv(1) == b"":
                    break
            except BlockingIOError:
                pass
            finally:
                s.setblocking(True)
                s.settimeout(30)
    except (BrokenPipeError, ConnectionResetError):
        pass
    print("%.1f" % (time.time() - start), flush=True)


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
    line = 0
    while time.time() < end:
        line += 1
        alive = []
        for s in socks:
            try:
                if s.recv(1) == b"":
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
        time.sleep(min(5, max(0, end - time.time())))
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
        hold(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]))
    elif cmd == "slow":
        slow(int(sys.argv[2]))
    elif cmd == "trickle":
        trickle(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), sys.argv[5:] or ["127.0.0.1"])
    elif cmd == "listen":
        first = int(sys.argv[2])
        listen(first, int(sys.argv[3]) if len(sys.argv) > 3 else first)
