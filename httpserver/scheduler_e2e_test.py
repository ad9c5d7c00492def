#!/usr/bin/env python3
"""End-to-end test of the HTTP server's scheduler: the registration notice
of an instance off the well-known port and the forwarding it brings, a
password changed at another instance of the root, idle user caches,
connections that never send a request, a listener that was taken away, and
the move back to the well-known port when it frees. Short passes through
TORVEX_HTTP_PASS_MS and TORVEX_HTTP_SILENT_MS. Runs inside private
namespaces (tests/netns-run).
  scheduler_e2e_test.py <httptesthost>
"""
import os
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lib"))
import vezdlogin as v  # noqa: E402
from httpsuite import Suite, curl, status, wait_for, within  # noqa: E402

suite = Suite(sys.argv[1], "http-sched-")
check = suite.check
WORK = suite.work
os.environ["TORVEX_HTTP_PASS_MS"] = "100"
os.environ["TORVEX_HTTP_SILENT_MS"] = "2000"
WBEM = os.path.join(WORK, "var/spool/torvex/wbem")


def start(name, *args):
    return suite.start(name, "-n", name, *args, registered=False)


def account(port, jar):
    out = curl("http://127.0.0.1:%d/" % port, "-b", jar)
    return out.split('<b id="account">', 1)[1].split("<", 1)[0] if '<b id="account">' in out else ""


def listener_inodes(port):
    """The inodes of the sockets listening on TCP port `port`."""
    out = subprocess.run(["ss", "-Hlnte", "state", "listening", "( sport = :%d )" % port],
                         capture_output=True, text=True).stdout
    return {w[4:] for w in out.split() if w.startswith("ino:")}


def extension(name, ini):
    ext = os.path.join(WORK, "opt", name)
    os.makedirs(ext)
    with open(os.path.join(ext, "vqxvezd.ini"), "w") as f:
        f.write(ini)
    subprocess.run(["sh", os.path.join(HERE, "homepage/install.sh"), ext], check=True)
    return "/opt/" + name


ACCOUNTS = ("[DefaultUserGroups]\n"
            "Account=administrator:adminpw;administrator\n"
            "Account=user:userpw;user\n")


def main():
    a_ext = extension("exta", ACCOUNTS + "[VEZDConfiguration]\nUserExpirationMinutes=1\n")
    c_ext = extension("extc", ACCOUNTS + "[VEZDConfiguration]\nSleepModeCheck=enabled\n")

    a = start("A", "-b", a_ext)
    check("A on the well-known port", a == 2301)
    check("A's own registration notice is answered", wait_for(lambda: "registered" in suite.log_text("A")),
          suite.log_text("A"))

    # An instance that finds the port held announces itself; A then forwards to it.
    c = start("C", "-b", c_ext, "-e")
    check("C off the well-known port", c != 2301, c)
    check("C's registration notice is answered", wait_for(lambda: "registered" in suite.log_text("C")),
          suite.log_text("C"))
    out = curl("http://127.0.0.1:2301/echo/x")
    check("A forwards the newcomer's extension", "instance=C" in out, out[-300:])

    # A password changed through C works at A at once (the user file is re-read).
    jar = os.path.join(WORK, "admin.jar")
    check("administrator logs in at C", v.login(c, "administrator", "adminpw", jar))
    check("password changed at C", v.change_password(c, jar, "administrator", "adminpw", "user", "newpw"))
    ujar = os.path.join(WORK, "user.jar")
    # (Well inside the minute after which an idle user cache would go.)
    check("the new password works at A at once",
          within(30, lambda: v.login(2301, "user", "newpw", ujar) and account(2301, ujar) == "user"),
          account(2301, ujar))

    # Idle user caches go after UserExpirationMinutes; a fresh one stays.
    cache = os.path.join(WBEM, "cache")
    old, fresh = os.path.join(cache, "USER0A01"), os.path.join(cache, "USER0A02")
    for d in (old, fresh):
        os.makedirs(os.path.join(d, "sub"), exist_ok=True)
        with open(os.path.join(d, "sub", "page.htm"), "w") as f:
            f.write("x")
    long_ago = time.time() - 7200
    os.utime(os.path.join(old, "sub", "page.htm"), (long_ago, long_ago))
    check("an untouched user cache disappears", wait_for(lambda: not os.path.exists(old), 30))
    check("a user cache in use stays", os.path.exists(os.path.join(fresh, "sub", "page.htm")))

    # A connection that never sends a request is told so (408) and closed
    # by the scheduler.
    s = socket.create_connection(("127.0.0.1", 2301))
    s.settimeout(25)
    opened = time.time()
    data = b""
    try:
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    elapsed = time.time() - opened
    s.close()
    check("a silent connection is answered 408 and closed after its limit",
          data.startswith(b"HTTP/1.0 408 ") and 1.5 <= elapsed < 20, (data[:80], elapsed))

    # The well-known port frees: C moves there.
    suite.stop("A")
    check("C moves to the well-known port",
          wait_for(lambda: status(curl("http://127.0.0.1:2301/Proxy/Verify?Name=C")) == 200, 20))

    # SleepModeCheck: the listening socket is taken away; C listens again.
    # The row needs a kernel that can destroy a socket (ss -K); on one that
    # cannot, the row fails rather than pass unchecked. The server may listen
    # again before any request could find the port closed, so the socket's
    # own inode tells the old listener from the new one.
    before = listener_inodes(2301)
    gone = subprocess.run(["ss", "-K", "state", "listening", "( sport = :2301 )"], capture_output=True, text=True)
    check("ss -K takes the listening socket away",
          gone.returncode == 0 and before and wait_for(lambda: not (before & listener_inodes(2301)), 5),
          (gone.returncode, gone.stderr, before, listener_inodes(2301)))
    check("a listener taken away is remade within 10 s",
          wait_for(lambda: listener_inodes(2301) - before
                   and status(curl("http://127.0.0.1:2301/Proxy/Verify?Name=C")) == 200, 12),
          (before, listener_inodes(2301)))

suite.run(main)
