#!/usr/bin/env python3
"""A login client of the HTTP server's session cookie, written from the
protocol alone (hashlib, http.client): it reads the "Torvex-VEZD" cookie the
server hands out, builds the login (kind 2) and password change (kind 4)
tokens, and keeps the cookie in a jar that curl reads and updates.

  vezdlogin.py login   PORT USER PASSWORD JAR
  vezdlogin.py passwd  PORT JAR ADMIN ADMINPASSWORD ACCOUNT NEWPASSWORD
  vezdlogin.py cookie  JAR                 print the cookie value of the jar
  vezdlogin.py get     PORT JAR PATH [HEADER:VALUE ...]   GET with the jar's cookie
                                           (the jar is updated); prints the body

Exit status 0 when the server took the request.
"""
import hashlib
import http.client
import sys

PREFIX = "Torvex-VEZD="
HEAD = 68


def md5(text):
    return hashlib.md5(text.encode("latin-1")).hexdigest().upper()


def password_hash(name, password):
    return md5(name + ":" + password)


def request(port, path, cookie=None, headers=None, host="127.0.0.1"):
    """GET path; returns (status, cookie value set by the answer, body)."""
    conn = http.client.HTTPConnection(host, port, timeout=15)
    h = dict(headers or {})
    if cookie:
        h["Cookie"] = cookie
    conn.request("GET", path, headers=h)
    r = conn.getresponse()
    body = r.read().decode("latin-1")
    new = None
    for name, value in r.getheaders():
        if name.lower() == "set-cookie" and value.startswith(PREFIX):
            new = value.split(";")[0]
    conn.close()
    return r.status, new, body


def with_kind(cookie, kind):
    return cookie[:32] + "%04X" % kind + cookie[36:HEAD]


def login_cookie(cookie, user, password):
    """The kind-2 token: the issued cookie as kind 2, and the proof of the
    user's password hash over its first 68 characters."""
    head = with_kind(cookie, 2)
    return head + md5(head + user + password_hash(user, password))


def password_cookie(cookie, admin_hash, new_hash):
    """The kind-4 token: the new hash scrambled with the administrator's,
    and the check sum over both."""
    scrambled = "".join("%X" % (int(a, 16) ^ int(b, 16)) for a, b in zip(new_hash, admin_hash))
    total = sum(i * ord(admin_hash[i - 1]) + i * ord(scrambled[i - 1]) for i in range(1, 33))
    return with_kind(cookie, 4) + scrambled + "%08X" % (total & 0xFFFFFFFF)


def forwarded_cookie(cookie, password_hash_or_none, sequence, second=0):
    """The kind-3 token one instance builds when it forwards a request: the
    cookie as kind 3 with the forwarding session's sequence and a second
    number, and the MD5 of the whole with the account's password hash (32
    "0" for none) in the place of the proof."""
    head = with_kind(cookie.split(";")[0], 3) + "%08X%08X" % (sequence, second)
    return head + md5(head + (password_hash_or_none or "0" * 32))


def write_jar(jar, cookie):
    name, value = cookie.split("=", 1)
    with open(jar, "w") as f:
        f.write("# Netscape HTTP Cookie File\n")
        f.write("127.0.0.1\tFALSE\t/\tFALSE\t0\t%s\t%s\n" % (name, value))


def read_jar(jar):
    with open(jar) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) == 7 and parts[5] + "=" == PREFIX:
                return PREFIX + parts[6]
    return None


LOGIN_PAGE = "/vqxlogin.htm"   # served to anyone, also where anonymous access is off


def session_number(cookie):
    """The session (user) number a cookie carries: 4 hex digits after the
    server's 8-digit id."""
    return cookie[len(PREFIX) + 8:len(PREFIX) + 12] if cookie else None


def login(port, user, password, jar):
    """Logs in; True (and the session's cookie in the jar) when the server
    took the password. A token it refuses gets a new, anonymous session: the
    answer then names another session number, and the jar is left as it was."""
    status, cookie, _ = request(port, LOGIN_PAGE)
    if not cookie:
        return False
    status, after, _ = request(port, LOGIN_PAGE, login_cookie(cookie, user, password),
                               {"Torvex-WBEM-UserName": user})
    if not after or session_number(after) != session_number(cookie):
        return False
    write_jar(jar, after)
    return True


def change_password(port, jar, admin, admin_password, account, new_password):
    cookie = read_jar(jar)
    token = password_cookie(cookie, password_hash(admin, admin_password), password_hash(account, new_password))
    status, after, _ = request(port, LOGIN_PAGE, token, {"Torvex-WBEM-AccountName": account})
    if after:
        write_jar(jar, after)
    return after is not None


def main(argv):
    cmd = argv[1]
    if cmd == "login":
        return 0 if login(int(argv[2]), argv[3], argv[4], argv[5]) else 1
    if cmd == "passwd":
        return 0 if change_password(int(argv[2]), argv[3], argv[4], argv[5], argv[6], argv[7]) else 1
    if cmd == "cookie":
        print(read_jar(argv[2]) or "")
        return 0
    if cmd == "get":
        headers = dict(h.split(":", 1) for h in argv[5:])
        status, after, body = request(int(argv[2]), argv[4], read_jar(argv[3]), headers)
        if after:
            write_jar(argv[3], after)
        sys.stdout.write(body)
        return 0 if status < 400 else 1
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
