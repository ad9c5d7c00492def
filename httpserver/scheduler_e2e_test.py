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
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lib"))
import vezdlogin as v  # noqa: E402

HOST = sys.argv[1]
WORK = tempfile.mkdtemp(prefix="http-sched-")
os.environ["TORVEX_ROOT"] = WORK
os.environ["TORVEX_HTTP_PASS_MS"] = "100"
os.environ["TORVEX_HTTP_SILENT_MS"] = "2000"
WBEM = os.path.join(WORK, "var/spool/torvex/wbem")
FAILS = 0
PROCS = {}


def check(name, ok, detail=""):
    global FAILS
    if ok:
        print("ok   - " + name)
    else:
        FAILS += 1
        print("FAIL - %s %s" % (name, str(detail)[-600:]))


def log_text(name):
    with open(os.path.join(WORK, name + ".log"), errors="replace") as f:
        return f.read()


def start(name, *args):
    log = open(os.path.join(WORK, name + ".log"), "w+")
    p = subprocess.Popen([HOST, "-n", name] + list(args), stdout=log, stderr=subprocess.STDOUT)
    PROCS[name] = p
    text = ""
    for _ in range(600):
        text = log_text(name)
        if text.startswith("listening"):
            return int(text.split()[1])
        if p.poll() is not None:
            break
        time.sleep(0.05)
    raise SystemExit("%s did not start: %s" % (name, text))


def wait_for(condition, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


def curl(url, *extra):
    cmd = ["curl", "-s", "-i", "-m", "10"] + list(extra) + [url]
    return subprocess.run(cmd, capture_output=True).stdout.decode("latin-1")


def status(text):
    first = text.split("\r\n", 1)[0].split()
    return int(first[1]) if len(first) > 1 and first[1].isdigit() else 0


def account(port, jar):
    out = curl("http://127.0.0.1:%d/" % port, "-b", jar)
    return out.split('<b id="account">', 1)[1].split("<", 1)[0] if '<b id="account">' in out else ""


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
    check("A's own registration notice is answered", wait_for(lambda: "registered" in log_text("A")),
          log_text("A"))

    # An instance that finds the port held announces itself; A then forwards to it.
    c = start("C", "-b", c_ext, "-e")
    check("C off the well-known port", c != 2301, c)
    check("C's registration notice is answered", wait_for(lambda: "registered" in log_text("C")), log_text("C"))
    out = curl("http://127.0.0.1:2301/echo/x")
    check("A forwards the newcomer's extension", "instance=C" in out, out[-300:])

    # A password changed through C works at A at once (the user file is re-read).
    jar = os.path.join(WORK, "admin.jar")
    check("administrator logs in at C", v.login(c, "administrator", "adminpw", jar))
    check("password changed at C", v.change_password(c, jar, "administrator", "adminpw", "user", "newpw"))
    ujar = os.path.join(WORK, "user.jar")
    check("the new password works at A within 2 s",
          wait_for(lambda: v.login(2301, "user", "newpw", ujar) and account(2301, ujar) == "user", 2),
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

    # A connection that never sends a request is closed by the scheduler.
    s = socket.create_connection(("127.0.0.1", 2301))
    s.settimeout(25)
    opened = time.time()
    try:
        data = s.recv(100)
    except socket.timeout:
        data = None
    elapsed = time.time() - opened
    s.close()
    check("a silent connection is closed after its limit", data == b"" and 1.5 <= elapsed < 20, (data, elapsed))

    # The well-known port frees: C moves there.
    PROCS["A"].terminate()
    PROCS["A"].wait(20)
    check("C moves to the well-known port",
          wait_for(lambda: status(curl("http://127.0.0.1:2301/Proxy/Verify?Name=C")) == 200, 20))

    # SleepModeCheck: the listening socket is taken away; C listens again.
    gone = subprocess.run(["ss", "-K", "state", "listening", "( sport = :2301 )"], capture_output=True)
    refused = status(curl("http://127.0.0.1:2301/Proxy/Verify?Name=C")) == 0
    if gone.returncode == 0 and refused:
        check("a listener taken away is remade within 10 s",
              wait_for(lambda: status(curl("http://127.0.0.1:2301/Proxy/Verify?Name=C")) == 200, 12))
    else:
        print("skip - this kernel cannot take a listening socket away (ss -K)")


try:
    main()
except Exception:  # noqa: BLE001
    check("suite ran", False, traceback.format_exc())
finally:
    for p in PROCS.values():
        if p.poll() is None:
            p.terminate()
    for p in PROCS.values():
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
    if FAILS == 0 and not os.environ.get("KEEP_WORK"):
        shutil.rmtree(WORK, ignore_errors=True)
    else:
        print("work dir kept: " + WORK)
        for name in sorted(os.listdir(WORK)):
            if name.endswith(".log"):
                with open(os.path.join(WORK, name), errors="replace") as f:
                    print("=== %s\n%s" % (name, f.read()[-1500:]))
print("%s" % ("FAILED" if FAILS else "passed"))
sys.exit(1 if FAILS else 0)
