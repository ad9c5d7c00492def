#!/usr/bin/env python3
"""Headless Chromium on the web agent's pages (tests/lib/webdriver.py): logs in
through the server's login page, opens the agent's home page and the IDE page,
and checks that the page's tables hold the controller models and disk serial
numbers snmpwalk shows. The system group holds values of markup and escapes
(MARKUP, set by the test before): the home page and the system group's
browse page show each as itself, make no element of it and run nothing, and
formValue gives the text that sets its bytes again (written to
WORK/formvalues, "name text" a line, for the test to post). Prints one
"ok   - " or "FAIL - " line per check.

  pages_browser.py WORK USER PASSWORD WALK LISTING
  pages_browser.py markup        the MARKUP values, "OID HEX" a line
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lib"))
sys.path.insert(0, HERE)
import pages_check  # noqa: E402
import webdriver  # noqa: E402


# Values a station may set, as they must show on the pages: name -> (OID,
# bytes, shown text, kind, what a form posts).
MARKUP = {
    "sysName": (".1.3.6.1.2.1.1.5.0", b"&#060img src=x&#062", "&#060img src=x&#062", "text", "&#060img src=x&#062"),
    "sysContact": (".1.3.6.1.2.1.1.4.0", b'</script><img src=x onerror="window.injected=1"> \'q\' \\',
                   '</script><img src=x onerror="window.injected=1"> \'q\' \\', "text",
                   '</script><img src=x onerror="window.injected=1"> \'q\' \\'),
    "sysLocation": (".1.3.6.1.2.1.1.6.0", b"caf\xe9 \xff", "63 61 66 E9 20 FF", "hex", "0x630x610x660xE90x200xFF"),
}

# The system group's table as [name, text, class] rows, what formValue gives
# for each member, the elements the values could have made and whether a
# value's handler ran, once every image of the page is done.
SYSTEM = """
var t = document.getElementById("sysGroup");
return {rows: t ? Array.from(t.rows).map(function (r) {
          return [r.cells[0].textContent, r.cells[1].textContent, r.cells[1].className]; }) : [],
        posted: typeof sysGroup == "object" ? Object.keys(sysGroup).map(function (k) {
          return [k, formValue(sysGroup[k], (window.csysGroup.syntax || {})[k])]; }) : [],
        elements: document.querySelectorAll("#objects img, #objects script").length,
        injected: String(window.injected)};
"""


def check(what, ok, detail=""):
    print(("ok   - " if ok else "FAIL - ") + what + ("" if ok else " [%s]" % (detail,)))


def main():
    if sys.argv[1:] == ["markup"]:
        for oid, raw, text, kind, post in MARKUP.values():
            print(oid, raw.hex().upper())
        return
    work, user, password, walk_path, listing_path = sys.argv[1:6]
    snmp = pages_check.walk(walk_path)
    oids = pages_check.listing(listing_path)

    def values(name):
        prefix = oids[name] + "."
        return [v for o, v in snmp.items() if o.startswith(prefix) and v]

    models = values("vqxIdeControllerModel")
    serials = values("vqxIdeAtaDiskSerialNumber")
    try:
        d = webdriver.Driver.start(work)
    except Exception as e:  # noqa: BLE001
        check("browser: chromedriver starts", False, e)
        return
    base = "http://127.0.0.1:2301"
    try:
        d.login(base, user, password, "/webovant/index.tpl")
        # The server's home page lists the components as the agent exports
        # them: each text as itself.
        d.get(base + "/")
        d.wait(lambda: d.execute("return document.querySelectorAll('#components tr').length > 1"))
        rows = d.execute("return Array.from(document.querySelectorAll('#components tr')).map(function (r) {"
                         "  return Array.from(r.cells).map(function (c) { return c.textContent; }); })")
        want = ["Disks <1> & \"2\"", "R&D <b>", "caf\u00e9 &#0601"]
        check("browser: the server's home page shows a component's texts as themselves", want in rows, rows)
        posted = {}
        for page in ("index", "browse_system"):
            d.get(base + "/webovant/%s.tpl" % page)
            ok = d.wait(lambda: d.execute("return document.getElementById('sysGroup') != null && "
                                          "Array.from(document.images).every(function (i) { return i.complete; })"))
            d.screenshot("webovant-home.png" if page == "index" else "webovant-markup-%s.png" % page)
            check("browser: %s: the page shows the system group" % page, ok, d.source[-300:])
            got = d.execute(SYSTEM)
            rows = {r[0]: r[1:] for r in got["rows"]}
            posted = dict(got["posted"])
            for name, (oid, raw, text, kind, post) in MARKUP.items():
                want = [text, "hex" if kind == "hex" else ""]
                check("browser: %s: %s shows as itself %r" % (page, name, text), rows.get(name) == want, rows.get(name))
                check("browser: %s: formValue of %s is %r" % (page, name, post), posted.get(name) == post,
                      posted.get(name))
            check("browser: %s: no value made an element or ran script" % page,
                  got["elements"] == 0 and got["injected"] == "undefined", got)
        with open(os.path.join(work, "formvalues"), "w", encoding="latin-1") as f:
            for name in MARKUP:
                f.write("%s %s\n" % (name, posted.get(name, "")))
        d.get(base + "/webovant/index.tpl")
        d.wait(lambda: d.execute("return document.getElementById('sysGroup') != null"))
        d.find("a[href='/webovant/ide.tpl']").click()
        ok = d.wait(lambda: d.execute("return document.getElementById('vqxIdeAtaDiskEntry') != null"))
        d.screenshot("webovant-ide.png")
        check("browser: the IDE page from the home page's link", ok and d.url.endswith("/webovant/ide.tpl"), d.url)
        text = d.execute("return document.body.innerText")
        check("browser: the IDE page shows every controller model %s" % models,
              models and all(m in text for m in models), text[-400:])
        check("browser: the IDE page shows every disk serial number %s" % serials,
              serials and all(s in text for s in serials), text[-400:])
        check("browser: the profile's disk serial numbers", "7EC0A1B2" in text and "WD-WMA1234567" in text,
              text[-400:])
    except Exception as e:  # noqa: BLE001
        check("browser: pages", False, repr(e))
    finally:
        d.quit()


if __name__ == "__main__":
    main()
