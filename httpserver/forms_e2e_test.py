#!/usr/bin/env python3
"""End-to-end test of the HTTP server's form pages: httptesthost with a
fixture extension base (forms, ENG and GER translation files, a homepage.zip
with one stored and one deflated member), curl and tests/lib/vezdlogin.py,
inside private namespaces (tests/netns-run).
  forms_e2e_test.py <httptesthost>
"""
import os
import re
import shutil
import subprocess
import sys
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lib"))
import vezdlogin as v  # noqa: E402
from httpsuite import Suite, body, write  # noqa: E402

suite = Suite(sys.argv[1], "http-forms-")
check = suite.check
HOST = suite.host
WORK = suite.work
EXT = os.path.join(WORK, "opt/ext")
HOME = os.path.join(WORK, "var/spool/torvex/wbem/homepage")

BUILTIN = ["ObjectIsapiECB", "ObjectHTTPRequest", "ObjectWorkingSet", "ObjectIsapiExtension",
           "ObjectDiscoveryData", "ObjectManagementServers", "ObjectConnectionData", "ObjectIsapiProperties",
           "ObjectVEZDProperties", "ObjectIsapiStatus", "ObjectIpAddresses", "VariablesProxyConfiguration",
           "StringUserCookie", "StringSessionKey", "StringResponseCookie", "StringSystemName", "StringIsapiAlias",
           "StringQueryString", "StringUserAccountName", "StringUserAccountGroup", "StringRedirectUrl",
           "StringRedirectQueryString", "StringChecked", "StringUserExpirationDays", "StringDiscoveryInterval",
           "StringWorkingSet", "StringIsapiECB", "StringHttpRequest", "StringLocalAccess", "StringCheckSecurity",
           "StringReleaseFreeMemoryMinutes", "FunctionAddHeader", "FunctionContentType", "DebugFormAvailable",
           "DebugFileInformation", "DebugPoolInformation", "DebugMemoryHexDump", "DebugCategoriesForm",
           "DebugAppletConsole", "DebugActiveRequests", "DebugMemoryObject", "DebugSearchPaths",
           "DebugHoldRequests", "TableDisplayTags", "ObjectNavigationTag"]


def start(name, *args):
    return suite.start(name, *args)


def curl(path, jar=None, headers=(), raw=False):
    cmd = ["curl", "-s", "-i"]
    if jar:
        cmd += ["-b", jar, "-c", jar]
    for h in headers:
        cmd += ["-H", h]
    cmd.append("http://127.0.0.1:2301" + path)
    out = subprocess.run(cmd, capture_output=True).stdout
    return out if raw else out.decode("latin-1")


def fixture():
    write(EXT + "/vqxvezd.ini",
          "[DefaultUserGroups]\nAccount=administrator:adminpw;administrator\n"
          "[VEZDConfiguration]\nUserExpirationDays=20\n")
    write(EXT + "/test.frm",
          "<html>\nW=<!.StringWorkingSet=WBEMPort>;\nU=<!.StringUser>;\nP=<!^Page=1>;\n"
          "<!-- a comment -->\nT=<!=Greeting>Hello<!/Greeting>;\nK=<!=Keep>Own words<!/Keep>;\n</html>\n")
    write(EXT + "/ENG/test.fmg", "<!=Greeting>Hello<!/Greeting>\n")
    write(EXT + "/GER/test.fmg", "<!=Greeting>Hallo<!/Greeting>\n<!=Keep>Eigene Worte<!/Keep>\n")
    write(EXT + "/open.frm", "A<!=Open>open<!/Open>B\n")
    write(EXT + "/GER/open.fmg", "<!=Open>rest of the file\nsecond line\n")
    write(EXT + "/self.frm", "S[<!#self.frm>]\n")
    write(EXT + "/chain.frm", "C<!./echo/Chain=0>D\n")
    write(EXT + "/ff.frm", b"A\xffB <b>\xff")
    write(EXT + "/opts.frm", "<script><!.ObjectWorkingSet></script>\nE=<!.StringUserExpirationDays>;\n")
    write(EXT + "/tags.frm", "<!.TableDisplayTags>\n")
    write(EXT + "/dbg.frm", "<!.DebugCategoriesForm>|<!.DebugMemoryHexDump>|<!.DebugFileInformation>|"
          "<!.DebugHoldRequests>|<!.DebugPoolInformation>\n")
    with zipfile.ZipFile(EXT + "/homepage.zip", "w") as z:
        z.writestr(zipfile.ZipInfo("zipped.htm"), "<html>stored member</html>\n", compress_type=zipfile.ZIP_STORED)
        z.writestr(zipfile.ZipInfo("deflated.htm"), "<html>deflated member</html>\n" * 4,
                   compress_type=zipfile.ZIP_DEFLATED)
    write(EXT + "/vqxlogin.frm", "Q=[<!.StringRedirectQueryString>];U=[<!.StringRedirectUrl>];\n")
    # The debug form of the data directory: debug tags work.
    write(HOME + "/debug.frm", "<!.DebugFormAvailable>\n")


def main():
    fixture()
    port = start("main", "-n", "main", "-b", "/opt/ext", "-e")
    check("started on 2301", port == 2301)

    out = curl("/missing.htm")
    b = body(out)
    check("missing page: 404 page", out.startswith("HTTP/1.0 404") and "HTTP Status" in b and "404" in b and
          "Not Found" in b and "<!" not in b, b[:400])

    cookie_jar = os.path.join(WORK, "anon.jar")
    curl("/test.htm", cookie_jar)
    cookie = v.read_jar(cookie_jar)
    out = body(curl("/test.htm", cookie_jar))
    check("WBEMPort tag", "W=2301;" in out, out)
    check("StringUser is the cookie", "U=%s;" % cookie in out, out)
    check("parameter default", "P=1;" in out, out)
    check("HTML comment copied", "<!-- a comment -->" in out, out)
    check("no language given: ENG translation and own words", "T=Hello;" in out and "K=Own words;" in out, out)
    # A form page is written anew for every request: a date the client
    # already holds never turns it into "not modified" (a login or a new
    # session within the same second would otherwise show the old page).
    first = curl("/test.htm?Page=3")
    lm = re.search(r"^Last-modified: (.*?)\r$", first, re.M)
    again = curl("/test.htm?Page=4", headers=["If-Modified-Since: " + lm.group(1)] if lm else [])
    check("form page with its own date is answered whole", lm is not None and again.startswith("HTTP/1.0 200") and
          "P=4;" in body(again), (first[:200], again[:200]))
    out = body(curl("/test.htm?Page=7"))
    check("parameter from the request", "P=7;" in out, out)
    out = body(curl("/test.htm?Page=%3C!.StringSystemName%3E"))
    check("parameter is text, never a tag", "P=&lt;!.StringSystemName&gt;;" in out, out)
    out = body(curl("/test.htm", headers=["Accept-Language: de"]))
    check("GER translation", "T=Hallo;" in out and "K=Eigene Worte;" in out, out)
    out = body(curl("/open.htm", headers=["Accept-Language: de"]))
    check("translation without its closing marker writes the rest",
          out.startswith("Arest of the file\nsecond line\nB"), repr(out))

    # The login page's return query: an empty one stays empty; only a
    # request that named none falls back to its own query.
    for query, shown in (("RedirectUrl=/webovant/index.tpl&RedirectQueryString=", "Q=[];U=[webovant/index.tpl];"),
                         ("RedirectUrl=/a.htm&RedirectQueryString=b%3D1", "Q=[b%253D1];U=[a.htm];"),
                         ("x=1", "Q=[x%253D1];")):
        out = body(curl("/vqxlogin.htm?" + query))
        check("login page return query for " + query, shown in out, out)

    out = curl("/zipped.htm")
    check("stored archive member served", out.startswith("HTTP/1.0 200") and "stored member" in out, out[:300])
    out = curl("/deflated.htm")
    check("deflated archive member is 404", out.startswith("HTTP/1.0 404"), out[:100])
    out = body(curl("/self.htm"))
    check("self-include: one recursion comment",
          out.count("<!-- Error; recursion or other error parsing") == 1 and out.startswith("S["), out)
    out = body(curl("/chain.htm"))
    levels = re.findall(r"\[(\d+)\]", out)
    check("tag chain stops at the nesting cap", levels and levels[0] == "0" and 8 < len(levels) < 40 and
          out.count("recursion") == 1 and out.rstrip().endswith("D"), out)
    out = curl("/ff.htm", raw=True)
    check("page with 0xFF bytes is whole", out.split(b"\r\n\r\n", 1)[-1] == b"A\xffB <b>\xff", out[-40:])

    # Options through the WorkingSet tag.
    out = body(curl("/opts.htm"))
    check("option from the extension base's INI", "E=20;" in out, out[-200:])
    jar = os.path.join(WORK, "admin.jar")
    check("administrator logs in", v.login(port, "administrator", "adminpw", jar))
    out = body(curl("/opts.htm?UserExpirationDays=45&ClientProxy=proxy:8080", jar))
    check("administrator's option applied", "E=45;" in out and 'this.ClientProxy = "proxy:8080";' in out, out)
    with open(HOME + "/vqxvezd.ini") as f:
        generated = f.read()
    check("generated INI", generated.startswith("; This is a generated file.") and
          "[VEZDConfiguration]\nUserExpirationDays=45\nClientProxy=proxy:8080\n" in generated.replace("\r", "") and
          generated.count("[") == 1, generated)
    out = body(curl("/opts.htm?UserExpirationDays=50&LoginRequired=no&AnonymousAccess=disabled"))
    check("anonymous request changes nothing", "E=45;" in out, out[-100:])
    with open(HOME + "/vqxvezd.ini") as f:
        check("... and records nothing", f.read() == generated)
    curl("/echo/x?ssf=2002")
    out = body(curl("/opts.htm"))
    check("homepage copy overrides the extension base's", "E=45;" in out, out[-100:])

    out = body(curl("/tags.htm"))
    found = [m for m in re.findall(r"&lt;!\.(\w+)&gt;", out) if m in BUILTIN]
    check("TableDisplayTags lists the 45 tags in order", found == BUILTIN, found)
    check("... with descriptions", "Returns the system name." in out and
          "Creates a JavaScript object called <b>WorkingSet</b>" in out)

    out = body(curl("/dbg.htm?category=2&Address=0x1&Size=16&HoldUrl=/held&Hold=Hold+Url"))
    check("debug tags anonymously show nothing", out.strip() == "||||", out)
    # The reconfiguration ended the sessions.
    v.login(port, "administrator", "adminpw", jar)
    out = body(curl("/dbg.htm", jar))
    check("... and changed nothing", "value=2 checked>http" not in out and "/held" not in out, out[:300])
    out = body(curl("/dbg.htm?Address=0x1&Size=16", jar))
    check("hex dump of address 1 refused", "address outside" in out, out[:600])
    out = curl("/echo/x")
    check("server still answers", out.startswith("HTTP/1.0 200"))

    # The debug console on the terminal of a process started with "<i>"
    # (tmux gives it one; scripts/install-deps.sh installs it).
    check("tmux is installed for the console rows", shutil.which("tmux") is not None)
    if shutil.which("tmux"):
        sock = os.path.join(WORK, "tmux.sock")

        def tmux(*args):
            return subprocess.run(["tmux", "-S", sock] + list(args), capture_output=True, text=True).stdout

        def screen_has(text, seconds=20):
            for _ in range(seconds * 20):
                if text in tmux("capture-pane", "-p", "-t", "dbg", "-S", "-200"):
                    return True
                time.sleep(0.05)
            return False

        tmux("new-session", "-d", "-s", "dbg", "-x", "160", "-y", "60",
             "env TORVEX_ROOT=%s %s -n dbg -f 4 -b /opt/ext -d '<i>'; sleep 30" % (WORK, HOST))
        try:
            check("console menu", screen_has("Debug:"))
            tmux("send-keys", "-t", "dbg", "c", "Enter")
            check("category list", screen_has("select category ="))
            tmux("send-keys", "-t", "dbg", "sec", "Enter")
            check("typed 'sec' enables security", screen_has("security      is ENABLED"))
            tmux("send-keys", "-t", "dbg", "Enter")
            check("an empty command leaves the console", screen_has("listening"))
        finally:
            tmux("kill-server")

suite.run(main)
