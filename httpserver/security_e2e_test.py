#!/usr/bin/env python3
"""End-to-end test of the HTTP server's logins and sessions: httptesthost with
test accounts, tests/lib/vezdlogin.py (an independent login client) and curl,
inside private namespaces (tests/netns-run). The attack rows each end as an
anonymous request with nothing changed.
  security_e2e_test.py <httptesthost>
"""
import os
import random
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lib"))
import vezdlogin as v  # noqa: E402
from httpsuite import Suite  # noqa: E402

suite = Suite(sys.argv[1], "http-sec-")
check = suite.check
HOST = suite.host
WORK = suite.work


def start(name, *args):
    return suite.start(name, *args)


def curl(port, path, jar=None, headers=(), interface=None, update=True):
    cmd = ["curl", "-s", "-i"]
    if jar:
        cmd += ["-b", jar] + (["-c", jar] if update else [])
    if interface:
        cmd += ["--interface", interface]
    for h in headers:
        cmd += ["-H", h]
    cmd.append("http://127.0.0.1:%d%s" % (port, path))
    return subprocess.run(cmd, capture_output=True, text=True).stdout


def field(text, name):
    for line in text.splitlines():
        if line.startswith(name + "="):
            return line.split("=", 1)[1]
    return None


def echo(port, cookie=None, headers=None, query="", address="127.0.0.1"):
    status, new, body = v.request(port, "/echo/x" + query, cookie, headers, host=address)
    return field(body, "account"), new, body


ACL = os.path.join(WORK, "var/spool/torvex/wbem/VQXVEZD.ACL")


def acl():
    with open(ACL, "rb") as f:
        return f.read()


def main():
    ext = os.path.join(WORK, "opt/ext")
    os.makedirs(ext)
    with open(os.path.join(ext, "vqxvezd.ini"), "w") as f:
        f.write("[DefaultUserGroups]\n"
                "Account=administrator:adminpw;administrator\n"
                "Account=user:userpw;user\n"
                "Account=nopass:;user\n")
    ext3 = os.path.join(WORK, "opt/ext3")
    os.makedirs(ext3)
    with open(os.path.join(ext3, "vqxvezd.ini"), "w") as f:
        f.write("[VEZDConfiguration]\nLocalSecurityAccess=enabled\n")
    ext2 = os.path.join(WORK, "opt/ext2")
    os.makedirs(ext2)
    with open(os.path.join(ext2, "vqxvezd.ini"), "w") as f:
        f.write("[DefaultUserGroups]\nAccount=administrator:adminpw;administrator\n"
                "[VEZDConfiguration]\nIpSecurity=enabled\nAnonymousAccess=disabled\n")
    port = start("main", "-n", "main", "-b", "/opt/ext", "-e", "-P", "Debug:2:4")
    jar = os.path.join(WORK, "admin.jar")

    # Logins.
    check("administrator logs in", subprocess.run(
        [sys.executable, os.path.join(HERE, "../tests/lib/vezdlogin.py"), "login", str(port), "administrator",
         "adminpw", jar]).returncode == 0)
    out = curl(port, "/echo/x", jar)
    check("curl with the jar is the administrator", field(out, "account") == "administrator", out[-300:])
    check("administrator's rights", field(out, "rights") == "80000003")
    wrong = os.path.join(WORK, "wrong.jar")
    check("the login command fails with a wrong password", subprocess.run(
        [sys.executable, os.path.join(HERE, "../tests/lib/vezdlogin.py"), "login", str(port), "administrator",
         "nope", wrong]).returncode != 0)
    check("wrong password stays anonymous", field(curl(port, "/echo/x", wrong), "account") == "anonymous")

    # Password changes.
    before = acl()
    check("administrator changes user's password", v.change_password(port, jar, "administrator", "adminpw", "user", "newpw"))
    check("user file rewritten", acl() != before and v.password_hash("user", "newpw").encode() in acl())
    ujar = os.path.join(WORK, "user.jar")
    check("new password logs in", v.login(port, "user", "newpw", ujar) and
          field(curl(port, "/echo/x", ujar), "account") == "user")
    check("old password does not", not (v.login(port, "user", "userpw", os.path.join(WORK, "old.jar")) and
                                         field(curl(port, "/echo/x", os.path.join(WORK, "old.jar")), "account") == "user"))
    before = acl()
    v.change_password(port, ujar, "user", "newpw", "administrator", "taken")
    check("a user changes nothing", acl() == before)

    # Attack rows.
    admin_cookie = v.read_jar(jar)
    before = acl()
    _, mine, _ = v.request(port, "/echo/x")
    forged = mine[:20] + admin_cookie[20:24] + mine[24:]
    account, _, body = echo(port, forged)
    check("another session's user number with one's own sequence",
          account == "anonymous" and field(body, "group") == "anonymous")
    zero = admin_cookie[:24] + "00000000" + admin_cookie[32:]
    account, carried, _ = echo(port, zero)
    check("sequence 0 with a foreign user number", account == "anonymous")
    account, _, _ = echo(port, carried)
    check("... and the cookie that answer carried", account == "anonymous")
    _, fresh, _ = v.request(port, "/echo/x")
    account, _, _ = echo(port, fresh, {"Torvex-WBEM-UserName": "administrator"})
    check("kind-1 cookie with the administrator's name in the header", account == "anonymous")
    guesses_ok = True
    cookie = fresh
    for i in range(50):
        guess = v.with_kind(cookie, 4) + "".join(random.choice("0123456789ABCDEF") for _ in range(40))
        account, new, _ = echo(port, guess, {"Torvex-WBEM-AccountName": "administrator"})
        guesses_ok &= account == "anonymous"
        cookie = new or cookie
    check("50 kind-4 guesses", guesses_ok and acl() == before)
    _, fresh, _ = v.request(port, "/echo/x")
    bad = v.with_kind(fresh, 2) + v.md5("nonsense")
    account, _, body = echo(port, bad, {"Torvex-WBEM-UserName": "administrator"}, "?right=Debug")
    check("rejected kind-2 naming the administrator, rights asked",
          account == "anonymous" and field(body, "group") == "anonymous" and field(body, "rights") == "80000000",
          body[-200:])
    nojar = os.path.join(WORK, "nopass.jar")
    v.login(port, "nopass", "", nojar)
    check("account without password", field(curl(port, "/echo/x", nojar), "account") == "anonymous")
    c1 = v.read_jar(jar)
    account, c2, _ = echo(port, c1)
    account, c3, _ = echo(port, c2)
    account_prev, _, _ = echo(port, c2)
    account_old, _, _ = echo(port, c1)
    check("the previous cookie is still accepted", account_prev == "administrator")
    check("a cookie two rotations old", account_old == "anonymous")
    check("nothing changed by the attacks", acl() == before)

    # A full session table keeps a recent login.
    for _ in range(120):
        v.request(port, "/echo/x")
    account, c4, _ = echo(port, c3)
    check("120 cookie-less clients leave the administrator logged in", account == "administrator")

    # 101 logins that do not keep their cookie (a fresh jar each) hold no
    # more than their account's and their address's share of the sessions:
    # an administrator who logs in afterwards gets in, and one whose session
    # is used from another address stays logged in.
    far_admin = os.path.join(WORK, "far-admin.jar")
    v.login(port, "administrator", "adminpw", far_admin)
    out = curl(port, "/echo/x", far_admin, interface="127.0.0.2")
    check("administrator's session used from another address", field(out, "account") == "administrator", out[-200:])
    spray = os.path.join(WORK, "spray.jar")
    for _ in range(101):
        os.path.exists(spray) and os.unlink(spray)
        v.login(port, "user", "newpw", spray)
    check("... the last of 101 logins of one account is logged in",
          field(curl(port, "/echo/x", spray), "account") == "user")
    late = os.path.join(WORK, "late.jar")
    v.login(port, "administrator", "adminpw", late)
    out = curl(port, "/echo/x", late)
    check("after 101 logins of one account, the administrator logs in", field(out, "account") == "administrator",
          out[-300:])
    out = curl(port, "/echo/x", far_admin, interface="127.0.0.2")
    check("... and the administrator of another address stays logged in", field(out, "account") == "administrator",
          out[-300:])

    # The local administrator rule (LocalSecurityAccess) on 2301: only the
    # request from this machine is raised.
    suite.stop("main")
    start("local", "-n", "main", "-b", "/opt/ext3", "-e")
    out = curl(port, "/echo/x", headers=["Torvex-WBEM-Flags: NoCookie"])
    check("local administrator request is raised", field(out, "group") == "administrator" and
          field(out, "account") == "anonymous", out[-300:])
    far = os.path.join(WORK, "far.jar")
    out = curl(port, "/echo/x", far, ["Torvex-WBEM-Flags: NoCookie"], "127.0.0.2")
    check("NoCookie client from another address", field(out, "group") == "anonymous")
    out = curl(port, "/echo/x", far, [], "127.0.0.2")
    check("... and the cookie it got", field(out, "group") == "anonymous")
    # A forwarded (kind-3) token from loopback speaks for a client of another
    # instance: it is not raised, accepted or not.
    _, anon, _ = v.request(port, "/echo/x")
    for name, token in (("anonymous hash", v.forwarded_cookie(anon, None, 1)),
                        ("made-up hash", v.forwarded_cookie(anon, v.md5("x"), 1))):
        account, _, body = echo(port, token)
        check("kind-3 token from loopback (%s) is not the administrator" % name,
              field(body, "group") == "anonymous", body[-300:])
    out = curl(port, "/echo/x")
    check("a direct local request still is", field(out, "group") == "administrator", out[-300:])

    # Address binding and the login rule on an instance with IpSecurity and
    # without anonymous access.
    port2 = start("second", "-n", "second", "-f", "4", "-b", "/opt/ext2", "-e")
    jar2 = os.path.join(WORK, "second.jar")
    v.login(port2, "administrator", "adminpw", jar2)
    out = curl(port2, "/echo/x", jar2, update=False)
    check("IpSecurity: the login works from its address", field(out, "account") == "administrator", out[-200:])
    out = curl(port2, "/echo/x", jar2, interface="127.0.0.2", update=False)
    check("IpSecurity: the cookie from 127.0.0.2 is anonymous", field(out, "account") != "administrator")
    out = curl(port2, "/x.htm?a=1")
    location = [l for l in out.splitlines() if l.lower().startswith("location:")]
    check("anonymous GET redirected to the login page",
          out.startswith("HTTP/1.0 302") and location and
          location[0].split(":", 1)[1].strip() == "/vqxlogin.htm?RedirectUrl=/x.htm&RedirectQueryString=a%253D1",
          out[:300])

suite.run(main)
