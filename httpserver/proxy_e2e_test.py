#!/usr/bin/env python3
"""End-to-end test of the HTTP server's own extension and of instances that
talk to each other: the /Proxy verbs with curl, uploads and purges, verbs
refused from a second network namespace (veth pair, documentation
addresses), forwarding and remote tags between two instances on one root,
the outgoing client's login exchange and ClientProxy, and the login, options
and home pages in headless Chromium (chromedriver, tests/lib/webdriver.py).
Runs inside private namespaces (tests/netns-run).
  proxy_e2e_test.py <httptesthost>
"""
import http.server
import os
import socketserver
import stat
import subprocess
import sys
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lib"))
import vezdlogin as v  # noqa: E402
import webdriver  # noqa: E402
import httpsuite  # noqa: E402
from httpsuite import Suite, body, in_namespace, sh, status  # noqa: E402

suite = Suite(sys.argv[1], "http-proxy-")
check = suite.check
wait_log = suite.wait_log
WORK = suite.work
WBEM = os.path.join(WORK, "var/spool/torvex/wbem")
PEER = None


def start(name, *args):
    return suite.start(name, *args, registered=False)


def curl(url, *extra, peer=False):
    return httpsuite.curl(url, *extra, prefix=in_namespace(PEER) if peer else ())


def make_peer():
    """A second network namespace joined by a veth pair: this one 192.0.2.1,
    the peer 192.0.2.2."""
    global PEER
    PEER = suite.namespace()
    ns = in_namespace(PEER)
    sh("ip", "link", "add", "vproxy0", "type", "veth", "peer", "name", "vproxy1", "netns", str(PEER.pid))
    sh("ip", "addr", "add", "192.0.2.1/24", "dev", "vproxy0")
    sh("ip", "link", "set", "vproxy0", "up")
    sh(*ns, "ip", "addr", "add", "192.0.2.2/24", "dev", "vproxy1")
    sh(*ns, "ip", "link", "set", "vproxy1", "up")


class OtherSite(http.server.BaseHTTPRequestHandler):
    """Pages of another site (another port of this host, or "localhost") that
    link and post to the instance."""
    pages = {
        "/link.htm": '<html><body><a id="opts" href="http://127.0.0.1:2301/vqxopts.htm?RequestLogging=Disabled">'
                     'options</a> <a id="out" href="http://127.0.0.1:2301/vqxlogout.htm">logout</a> '
                     '<a id="opts2" href="http://127.0.0.1:2301//vqxopts.htm?RequestLogging=Disabled&'
                     'ClientProxy=127.0.0.1:9">options</a> '
                     '<a id="opts3" href="http://127.0.0.1:2301/./vqxopts.htm?RequestLogging=Disabled">options</a> '
                     '<a id="home" href="http://127.0.0.1:2301/">home</a> '
                     '<a id="relogin" href="http://127.0.0.1:2301/vqxlogin.htm?RedirectUrl=vqxopts.htm&'
                     'RedirectQueryString=RequestLogging%253DDisabled%2526ClientProxy%253D127.0.0.1:9">log in</a> '
                     '<a id="reloginout" href="http://127.0.0.1:2301/vqxlogin.htm?RedirectUrl=vqxlogout.htm">'
                     'log in</a>'
                     '</body></html>',
        "/post.htm": '<html><body><form id="f" method="POST" action="http://127.0.0.1:2301/vqxopts.htm">'
                     '<input name="RequestLogging" value="Disabled"></form>'
                     '<script>document.getElementById("f").submit();</script></body></html>',
    }

    def do_GET(self):
        data = OtherSite.pages.get(self.path, "").encode()
        self.send_response(200 if data else 404)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


class StubProxy(http.server.BaseHTTPRequestHandler):
    seen = []

    def do_GET(self):
        StubProxy.seen.append(self.requestline)
        data = b"through the stub proxy\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


def curl_rows(jar):
    base = "http://127.0.0.1:2301"
    # The registrations (B's notice and the one from loopback) kept the
    # administrator's session: the upload below needs no new login.
    page = os.path.join(WORK, "f.htm")
    with open(page, "w") as f:
        f.write("<html>uploaded page</html>\n")
    # Uploads.
    out = curl(base + "/Proxy/Upload", "-H", "Expect:", "-F", "HomePageFile=@" + page)
    check("anonymous upload asks for the login", status(out) == 302 and
          "Location: /vqxlogin.htm?RedirectUrl=/Proxy/Upload" in out, out)
    out = curl(base + "/Proxy/Upload", "-b", jar, "-c", jar, "-H", "Expect:", "-F", "HomePageFile=@" + page)
    check("administrator's upload, logged in before the registrations", "Uploaded file as /var/spool/torvex/wbem/homepage/f.htm" in out, out)
    with open(os.path.join(WBEM, "homepage/f.htm")) as f:
        check("uploaded file whole", f.read() == "<html>uploaded page</html>\n")
    out = curl(base + "/Proxy/Upload", "-b", jar, "-c", jar, "-H", "Expect:",
               "-F", "HomePageFile=@%s;filename=..\\..\\x.htm" % page)
    check("parent directories in the client's name", "homepage/x.htm" in out and
          os.path.exists(os.path.join(WBEM, "homepage/x.htm")) and
          not os.path.exists(os.path.join(WBEM, "x.htm")) and
          not os.path.exists(os.path.join(WORK, "var/spool/torvex/x.htm")), out)
    # Verification and reports.
    check("verify with the exact name", status(curl(base + "/Proxy/Verify?Name=A")) == 200)
    check("verify with another case", status(curl(base + "/Proxy/Verify?Name=a")) == 404)
    # Reconnects: an older or equal version leaves the instance alone.
    # Leaving 2301 logs everyone out: only with the Shutdown right, not at
    # the word of any local user.
    check("anonymous local reconnect refused", status(curl(base + "/Proxy/Reconnect?Version=9.0.0.0")) == 403)
    check("reconnect 3.7.0.1 refused", status(curl(base + "/Proxy/Reconnect?Version=3.7.0.1", "-b", jar, "-c", jar)) == 400)
    notices = wait_log("A", "registered").count("registered")
    check("reconnect 3.8.0.0 taken", status(curl(base + "/Proxy/Reconnect?Version=3.8.0.0", "-b", jar, "-c", jar)) == 200)
    # The reconnection sends a new registration notice.
    deadline = time.time() + 30
    while time.time() < deadline and wait_log("A", "registered").count("registered") == notices:
        time.sleep(0.1)
    check("instance answers after the reconnect", status(curl(base + "/Proxy/Version")) == 200)
    check("administrator logs in after the reconnect", v.login(2301, "administrator", "adminpw", jar))
    # Purges.
    out = curl(base + "/Proxy/Purge?Extension=../../x", "-b", jar, "-c", jar)
    check("purge of a name outside the extensions refused", status(out) == 400 and
          "Unknown option" in out and "Extension=../../x" in out, out)
    check("purge needs the right", status(curl(base + "/Proxy/Purge?User=All")) == 302)
    users = [d for d in os.listdir(os.path.join(WBEM, "cache")) if d.startswith("USER")]
    out = curl(base + "/Proxy/Purge?User=All", "-b", jar, "-c", jar)
    left = [d for d in os.listdir(os.path.join(WBEM, "cache")) if d.startswith("USER")]
    check("purge of every user's cache", "Purge all complete" in out and users and len(left) <= 1, (users, left, out))
    check("purge leaves the shared files", os.path.exists(os.path.join(WBEM, "VQXVEZD.ACL")) and
          os.path.exists(os.path.join(WBEM, "VQXVEZD.CFG")))
    out = curl(base + "/Proxy/Purge?%3Cb%3Ex", "-b", jar, "-c", jar)
    check("purge quotes its argument as text", "&lt;b&gt;x" in out and "<b>x" not in out, out)
    # Debug page: only with the Debug right.
    check("debug page needs the right", status(curl(base + "/Proxy/Debug")) == 302)
    check("debug page for the administrator", "/Proxy/Upload" in curl(base + "/Proxy/Debug", "-b", jar, "-c", jar))
    out = curl(base + "/")
    check("the session cookie is SameSite=Strict",
          [l for l in out.splitlines() if l.startswith("Set-Cookie: Torvex-VEZD=") and
           l.rstrip("\r").endswith("; path=/; SameSite=Strict")], out[:400])
    out = curl(base + "/", "-H", "Sec-Fetch-Site: cross-site")
    check("a cookie-less request from another site gets no cookie", status(out) == 200 and "Set-Cookie" not in out,
          out[:400])
    generated = os.path.join(WBEM, "homepage/vqxvezd.ini")
    def settings():
        return open(generated).read() if os.path.exists(generated) else ""
    before = settings()
    # Every spelling of a page that changes state: another path to the same
    # file ("//", "/./", a proxy prefix of this instance), and "same-site"
    # (another port of this host) as the browser marks it.
    for verb in ("/Proxy/Debug?HoldUrl=/x.htm&Hold=Hold+Url", "/vqxopts.htm?RequestLogging=Enabled",
                 "/vqxdev.htm?DeviceId=other", "/vqxlogout.htm", "/Proxy/Purge?User=All",
                 "//vqxopts.htm?RequestLogging=Enabled&ClientProxy=127.0.0.1:9", "/./vqxopts.htm?RequestLogging=Enabled",
                 "//vqxdev.htm?DeviceId=other", "/.//vqxdev.htm?DeviceId=other",
                 "/Proxy/127_0_0_1/2301/vqxopts.htm?RequestLogging=Enabled", "//Proxy/Debug?HoldUrl=/x.htm&Hold=Hold+Url",
                 "//vqxlogout.htm"):
        for mark in ("Origin: http://127.0.0.1:9", "Sec-Fetch-Site: same-site"):
            out = curl(base + verb, "-b", jar, "-H", mark)
            check("another origin refused: %s (%s)" % (verb, mark), status(out) == 403, out[:300])
    out = curl(base + "//vqxopts.htm?Login=&AnonymousAccess=disabled", "-b", jar, "-H", "Sec-Fetch-Site: same-site")
    check("another origin refused: //vqxopts.htm turning anonymous access off", status(out) == 403, out[:300])
    # The login page goes to its return as a request of its own origin: from
    # another origin, a return that changes state goes home and carries no
    # arguments; from its own, both stay.
    def login_return(query, *marks):
        out = curl(base + "/vqxlogin.htm?" + query, *sum((("-H", m) for m in marks), ()))
        found = [l.split('"')[1] for l in out.splitlines() if l.startswith(("var redirectUrl", "var redirectQuery"))]
        return tuple(found) if status(out) == 200 and len(found) == 2 else out[:300]
    for query, mark, expected in (
            ("RedirectUrl=vqxopts.htm&RedirectQueryString=RequestLogging%253DDisabled", "Sec-Fetch-Site: same-site",
             ("vqxopts.htm", "")),
            ("RedirectUrl=vqxopts.htm&RedirectQueryString=RequestLogging%253DDisabled", "Origin: http://127.0.0.1:9",
             ("vqxopts.htm", "")),
            ("RedirectUrl=x.htm&RedirectQueryString=a%253D1", "Sec-Fetch-Site: same-site", ("x.htm", "")),
            ("RedirectUrl=Proxy/ShutdownProxy", "Sec-Fetch-Site: same-site", ("", "")),
            ("RedirectUrl=/Proxy/127_0_0_1/2301/Proxy/ShutdownProxy", "Sec-Fetch-Site: same-site", ("", "")),
            ("RedirectUrl=.//VQXLOGOUT.htm", "Referer: http://127.0.0.1:9/", ("", "")),
            ("RedirectUrl=vqxopts.htm&RedirectQueryString=RequestLogging%253DDisabled", "Sec-Fetch-Site: same-origin",
             ("vqxopts.htm", "RequestLogging%3DDisabled")),
            ("RedirectUrl=Proxy/ShutdownProxy&RedirectQueryString=", "Sec-Fetch-Site: same-origin",
             ("Proxy/ShutdownProxy", ""))):
        got = login_return(query, mark)
        check("login page's return: %s (%s)" % (query, mark), got == expected, got)
    # The settings tag on a page of any name checks where the request came from.
    out = curl(base + "/ws.htm?RequestLogging=Enabled&DeviceId=other", "-b", jar, "-H", "Origin: http://127.0.0.1:9")
    check("the settings tag of another page, from another origin: the page only", status(out) == 200, out[:300])
    check("... and nothing changed", settings() == before and "RequestLogging" not in settings() and
          status(curl(base + "/")) == 200 and "other" not in curl(base + "/ws.htm", "-b", jar, "-c", jar),
          settings())
    check("... nothing held", "/x.htm" not in curl(base + "/Proxy/Debug", "-b", jar, "-c", jar))
    out = curl(base + "/ws.htm?RequestLogging=Enabled", "-b", jar, "-c", jar, "-H", "Referer: http://127.0.0.1:2301/")
    check("the settings tag of another page, from its own origin, applies", status(out) == 200 and
          "Enabled" in settings().split("RequestLogging", 1)[-1].split("\n", 1)[0], settings())
    out = curl(base + "/vqxopts.htm", "-b", jar, "-c", jar, "-H", "Referer: http://127.0.0.1:2301/vqxopts.htm")
    check("the options page of its own origin", status(out) == 200, out[:300])
    # The hold list, as the page's own form submits it ("+" for the blank).
    def held():
        return curl(base + "/Proxy/Debug", "-b", jar, "-c", jar)
    out = curl(base + "/Proxy/Debug?HoldUrl=/held3.htm&Hold=Hold+Url", "-b", jar, "-c", jar)
    check("administrator's hold is listed", "?HoldUrl=/held3.htm&Hold=Release+Url" in out, out[-600:])
    curl(base + "/Proxy/Debug?HoldUrl=/HELD3.htm&Hold=Hold+Url", "-b", jar, "-c", jar)
    check("held once, whatever the case", held().count("Release+Url'>") == 1)
    out = curl(base + "/Proxy/Debug?HoldUrl=/held4.htm&Hold=Hold+Url")
    check("anonymous hold asks for the login", status(out) == 302, out[:300])
    check("... and is not listed", "held4" not in held())
    curl(base + "/Proxy/Debug?HoldUrl=/held3.htm&Hold=Release+Url", "-b", jar, "-c", jar)
    check("released", "held3" not in held())
    # Not an open proxy.
    check("absolute URL not proxied", status(curl("http://127.0.0.1:2301/x", "--request-target",
                                                  "http://192.0.2.77/x")) != 200)


def main():
    make_peer()
    ext = os.path.join(WORK, "opt/ext")
    os.makedirs(ext)
    with open(os.path.join(ext, "vqxvezd.ini"), "w") as f:
        f.write("[DefaultUserGroups]\n"
                "Account=administrator:adminpw;administrator\n"
                "Account=user:userpw;user\n")
    sh("sh", os.path.join(HERE, "homepage/install.sh"), ext)
    with open(os.path.join(ext, "remote.frm"), "w") as f:
        f.write("<html>remote=<!./echo/EchoTag>;</html>\n")
    with open(os.path.join(ext, "ws.frm"), "w") as f:
        f.write("<html><script>\n<!.ObjectWorkingSet>\n</script>\n</html>\n")
    extb = os.path.join(WORK, "opt/extb")
    os.makedirs(extb)
    extd = os.path.join(WORK, "opt/extd")
    os.makedirs(extd)
    with open(os.path.join(extd, "vqxvezd.ini"), "w") as f:
        f.write("[VEZDConfiguration]\nAnonymousAccess=disabled\n")
    sh("sh", os.path.join(HERE, "homepage/install.sh"), extd)
    with open(os.path.join(extd, "page.htm"), "w") as f:
        f.write("the protected page\n")

    a = start("A", "-n", "A", "-b", "/opt/ext")
    check("A on the well-known port", a == 2301)
    # A's scheduler registers A with itself.
    check("A's registration notice answered", "registered" in wait_log("A", "registered"))
    b = start("B", "-n", "B", "-f", "4", "-b", "/opt/extb", "-e")
    jar = os.path.join(WORK, "admin.jar")
    check("administrator logs in at A", v.login(2301, "administrator", "adminpw", jar))
    out = curl("http://127.0.0.1:2301/Proxy/StatusReport?Type=summary")
    check("summary report before the registration", "ExtensionCount=" in out and "ISAPIExtension=/echo" not in out, out)

    # Instance-to-instance verbs from the other namespace.
    for path in ["/Proxy/Reconnect", "/Proxy/Registration", "/Proxy/LookupTag/echo?EchoTag",
                 "/Proxy/TranslateTag/echo?Title"]:
        out = curl("http://192.0.2.1:2301" + path, peer=True)
        check("from the peer namespace refused: " + path, status(out) == 403, out[:200])
    out = curl("http://192.0.2.1:2301/Proxy/Verify?Name=A", peer=True)
    check("the peer reaches A", status(out) == 200, out[:200])

    # Registration: A learns B's extension and forwards to it.
    check("registration from loopback", status(curl("http://127.0.0.1:2301/Proxy/Registration")) == 200)
    out = curl("http://127.0.0.1:2301/echo/x")
    check("/echo on A answered by B", "instance=B" in body(out), out)
    check("the forwarded request is marked", "HTTP_FILE_REDIRECT" in body(out) or "File-Redirect" in body(out), out)
    out = curl("http://127.0.0.1:2301/Proxy/StatusReport?Type=summary")
    check("summary report lists the extension", "ISAPIExtension=/echo\r\n" in body(out) and
          "ExtensionCount=" in body(out), out)
    out = curl("http://127.0.0.1:2301/Proxy/StatusReport?Type=detail")
    check("detailed report names the serving instance", "State=Running" in out and "VEZOName=B" in out, out)
    out = curl("http://127.0.0.1:2301/remote.htm")
    check("a form on A shows B's tag", "remote=echo tag of B;" in body(out), out)
    out = curl("http://127.0.0.1:2301/Proxy/LookupTag/echo?EchoTag")
    check("LookupTag from loopback", status(out) == 200 and "echo tag of B" in body(out), out)
    out = curl("http://127.0.0.1:2301/Proxy/TranslateTag/echo?Title")
    check("TranslateTag from loopback", status(out) == 200, out)
    for base in ["http://127.0.0.1:2301", "http://127.0.0.1:%d" % b]:
        out = curl(base + "/Proxy/LookupTag/echo?Chain%3E%3C!.StringSessionKey")
        check("LookupTag with '>' refused " + base, status(out) == 400 and "<!." not in body(out), out[:300])
    cookies = os.path.join(WBEM, "COOKIE.DAT")
    with open(cookies, "rb") as f:
        check("COOKIE.DAT begins with its mark", f.read(4) == b"\x3c\x6f\x6b\x3e")
    check("COOKIE.DAT is private", stat.S_IMODE(os.stat(cookies).st_mode) == 0o600)
    curl_rows(jar)

    # The outgoing client: a login exchange and ClientProxy.
    d = start("D", "-n", "D", "-b", "/opt/extd")
    check("D's registration notice answered", "registered" in wait_log("D", "registered"))
    stub = socketserver.TCPServer(("127.0.0.1", 0), StubProxy)
    threading.Thread(target=stub.serve_forever, daemon=True).start()
    extf = os.path.join(WORK, "opt/extf")
    os.makedirs(extf)
    with open(os.path.join(extf, "vqxvezd.ini"), "w") as f:
        f.write("[VEZDConfiguration]\nClientProxy=http://127.0.0.1:%d\n" % stub.server_address[1])
    start("F", "-n", "F", "-f", "4", "-b", "/opt/extf",
          "-g", "http://127.0.0.1:%d/page.htm" % d, "-g", "http://192.0.2.9:2301/through")
    text = wait_log("F", "fetch end", 60)
    first = text.split("fetch end")[0]
    check("a page behind a login: 450, one repetition, then the page",
          "fetch result=0 status=302 status=200" in first and "the protected page" in first, text)
    text = wait_log("F", "through the stub proxy", 30)
    check("ClientProxy sees the full URL", "GET http://192.0.2.9:2301/through HTTP/1.0" in StubProxy.seen and
          "through the stub proxy" in text, (StubProxy.seen, text))
    stub.shutdown()

    # Forwarding to an instance that is gone.
    suite.stop("B")
    out = curl("http://127.0.0.1:2301/echo/<i>x")
    check("an instance that does not answer: 503", status(out) == 503 and "is not responding" in out and
          "<B>/echo/&lt;i&gt;x</B>" in out and "<i>x" not in out, out[-400:])

    browser_rows()

    # Shutting an instance down needs the Shutdown right; with it, A ends.
    check("shutdown needs the right", status(curl("http://127.0.0.1:2301/Proxy/ShutdownProxy")) == 302)
    check("administrator logs in for the shutdown", v.login(2301, "administrator", "adminpw", jar))
    out = curl("http://127.0.0.1:2301/Proxy/ShutdownProxy", "-b", jar, "-c", jar)
    ended = True
    try:
        suite.procs["A"].wait(20)
    except subprocess.TimeoutExpired:
        ended = False
    check("ShutdownProxy ends the instance", "Shutdown HTTP Proxy" in out and ended, out[-300:])


def browser_rows():
    try:
        d = webdriver.Driver.start(WORK)
    except Exception as e:  # noqa: BLE001
        check("chromedriver starts", False, e)
        return
    base = "http://127.0.0.1:2301"
    try:
        def login(user, password):
            d.get(base + "/vqxlogin.htm")
            log_in_here(user, password)

        def log_in_here(user, password):
            d.wait(lambda: d.text("#account") != "")
            # Every answer rotates the session cookie: let the page's own
            # requests (its icon among them) end before the login reads it.
            d.wait(lambda: d.execute("return document.readyState") == "complete")
            time.sleep(0.5)
            d.find("#user").send_keys(user)
            d.find("#password").send_keys(password)
            d.find("#submit").click()

        login("administrator", "wrong")
        d.wait(lambda: d.text("#message") != "")
        check("browser: wrong password stays on the login page", "vqxlogin.htm" in d.url and
              d.text("#message") == "Login failed", (d.url, d.text("#message")))
        d.get(base + "/")
        check("browser: still anonymous", d.text("#account") == "anonymous", d.text("#account"))
        login("administrator", "adminpw")
        home = lambda: d.url.rstrip("/") == base and d.text("#account") == "administrator"  # noqa: E731
        ok = d.wait(home)
        d.screenshot("home-administrator.png")
        check("browser: administrator logs in and lands on the home page", ok, (d.url, d.source[-300:]))

        # Options: an administrator changes one, the generated INI holds it.
        d.get(base + "/vqxopts.htm")
        d.wait(lambda: d.text("#group") == "administrator")
        d.find("#RequestLogging-on").click()
        d.find("#apply").click()
        generated = os.path.join(WBEM, "homepage/vqxvezd.ini")
        ok = d.wait(lambda: os.path.exists(generated) and "RequestLogging" in open(generated).read())
        check("browser: the options page changes an option", ok and
              "Enabled" in open(generated).read().split("RequestLogging", 1)[1].split("\n", 1)[0],
              open(generated).read() if os.path.exists(generated) else "no generated INI")
        # Another site (another port of this host: the same site for the
        # cookie, another origin) links and posts to the options page and
        # links to the logout: nothing changes, the administrator stays.
        # Threads: the browser opens connections ahead that send nothing.
        socketserver.ThreadingTCPServer.daemon_threads = True
        other = socketserver.ThreadingTCPServer(("", 0), OtherSite)
        threading.Thread(target=other.serve_forever, daemon=True).start()
        site = "http://127.0.0.1:%d" % other.server_address[1]
        def option():
            return open(generated).read().split("RequestLogging", 1)[1].split("\n", 1)[0]
        def still_administrator():
            d.get(base + "/")
            return d.wait(lambda: d.text("#account") != "") and d.text("#account") == "administrator"
        def open_link(page, link):
            """Opens the other site's page and clicks one of its links. A
            navigation the page before had still under way may take the
            first load's place: the page is opened again until it shows."""
            def shown():
                if d.url == page and d.text(link) != "":
                    return True
                d.get(page)
                return False
            d.wait(shown)
            d.find(link).click()
        for link in ("#opts", "#opts2", "#opts3"):
            open_link(site + "/link.htm", link)
            d.wait(lambda: d.url.startswith(base) and d.execute("return document.readyState") == "complete")
            check("browser: a link from another port (%s) does not change an option" % link,
                  "Enabled" in option() and "ClientProxy" not in open(generated).read(), (d.url, option()))
        d.get(site + "/post.htm")
        d.wait(lambda: d.url.startswith(base) and d.execute("return document.readyState") == "complete")
        d.screenshot("options-other-origin.png")
        check("browser: a form of another port posting to the options page is refused",
              "Enabled" in option() and "403" in d.source, (option(), d.source[-300:]))
        open_link(site + "/link.htm", "#out")
        d.wait(lambda: d.url.startswith(base) and d.execute("return document.readyState") == "complete")
        check("browser: a logout link from another port logs nobody out", still_administrator(), d.source[-300:])
        # From another site (another address) the cookie is not sent, and
        # the answer sets none: the login stays.
        open_link(site.replace("127.0.0.1", "127.0.0.2") + "/link.htm", "#home")
        d.wait(lambda: d.url.startswith(base) and d.execute("return document.readyState") == "complete")
        check("browser: a link from another site leaves the session", still_administrator(), d.source[-300:])
        # A login page reached by a link from another port, whose return
        # would change something (arguments for the options page, the logout
        # page): the administrator logs in there and lands on a page that
        # changes nothing. The page's script makes the return after the
        # login, a request of this origin that no origin check refuses.
        for link in ("#relogin", "#reloginout"):
            open_link(site + "/link.htm", link)
            d.wait(lambda: d.url.startswith(base))
            log_in_here("administrator", "adminpw")
            d.wait(lambda: "vqxlogin.htm" not in d.url and d.execute("return document.readyState") == "complete")
            check("browser: a login from another port's link (%s) changes nothing on its return" % link,
                  "Enabled" in option() and "ClientProxy" not in open(generated).read() and still_administrator(),
                  (d.url, option()))
        other.shutdown()
        # The options page itself still changes an option (by its post).
        d.get(base + "/vqxopts.htm")
        d.wait(lambda: d.text("#group") == "administrator")
        d.find("#RequestLogging-off").click()
        d.find("#apply").click()
        ok = d.wait(lambda: "Disabled" in option())
        check("browser: the options page's own post still works", ok, option())
        # A new password for "user".
        d.get(base + "/vqxopts.htm")
        d.wait(lambda: d.text("#group") == "administrator")
        d.find("#adminpassword").send_keys("adminpw")
        d.find("#account").send_keys("user")
        d.find("#newpassword").send_keys("browserpw")
        d.find("#change").click()
        d.wait(lambda: d.text("#passwordmessage") != "")
        d.screenshot("options-password.png")
        d.get(base + "/vqxlogout.htm")
        ok = d.wait(lambda: d.text("#account") == "anonymous")
        check("browser: logout makes the home page anonymous", ok, d.source[-300:])

        login("user", "browserpw")
        ok = d.wait(lambda: d.url.rstrip("/") == base and d.text("#account") == "user")
        check("browser: user logs in with the new password", ok, (d.url, d.text("#account")))
        before = open(generated).read()
        d.get(base + "/vqxopts.htm")
        d.wait(lambda: d.text("#group") == "user")
        d.find("#RequestLogging-off").click()
        d.find("#apply").click()
        d.wait(lambda: d.text("#group") == "user")
        time.sleep(0.2)
        check("browser: a user's options page changes nothing", open(generated).read() == before)
        d.screenshot("options-user.png")
    except Exception:  # noqa: BLE001
        check("browser rows ran", False, traceback.format_exc())
        try:
            d.screenshot("failure.png")
        except Exception:  # noqa: BLE001
            pass
    finally:
        d.quit()


suite.run(main)
