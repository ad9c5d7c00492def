#!/usr/bin/env python3
"""Headless Chromium on the web agent's pages (tests/lib/webdriver.py): logs in
through the server's login page, opens the agent's home page and the IDE page,
and checks that the page's tables hold the controller models and disk serial
numbers snmpwalk shows. Prints one "ok   - " or "FAIL - " line per check.

  pages_browser.py WORK USER PASSWORD WALK LISTING
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lib"))
sys.path.insert(0, HERE)
import pages_check  # noqa: E402
import webdriver  # noqa: E402


def check(what, ok, detail=""):
    print(("ok   - " if ok else "FAIL - ") + what + ("" if ok else " [%s]" % (detail,)))


def main():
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
        d.get(base + "/webovant/index.tpl")
        ok = d.wait(lambda: d.execute("return document.getElementById('sysGroup') != null"))
        d.screenshot("webovant-home.png")
        check("browser: the agent's home page shows the system group", ok, d.source[-300:])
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
