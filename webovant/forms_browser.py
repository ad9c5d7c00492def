#!/usr/bin/env python3
"""Headless Chromium on the web agent's forms (tests/lib/webdriver.py): the
operator logs in, opens the test site's settings form, types a new controller
model and poll frequency and submits; the re-rendered page shows both. The
read-only user's same submission gets the post-error page. The disk-space
page's script makes the agent's check codes. Prints one "ok   - " or
"FAIL - " line per check.

  forms_browser.py WORK
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lib"))
import webdriver  # noqa: E402

BASE = "http://127.0.0.1:2301"
# The agent's codes (form_test.cpp holds the same table).
CODES = [((90, 88, 80, 78), "AGSD"), ((99, 99, 99, 99), "FLFG"), ((-1, 300, 0, 255), "JMWW")]


def check(what, ok, detail=""):
    print(("ok   - " if ok else "FAIL - ") + what + ("" if ok else " [%s]" % (detail,)))


def submit(d, model, poll):
    d.get(BASE + "/webovant/testset.tpf")
    d.wait(lambda: d.execute("return document.getElementById('go') != null"))
    d.find("#model").clear()
    d.find("#model").send_keys(model)
    d.find("#poll").clear()
    d.find("#poll").send_keys(poll)
    d.find("#go").click()


def main():
    work = sys.argv[1]
    try:
        d = webdriver.Driver.start(work)
    except Exception as e:  # noqa: BLE001
        check("browser: chromedriver starts", False, e)
        return
    try:
        d.login(BASE, "operator", "operpw", "/webovant/testset.tpf")
        submit(d, "Browser Model", "17")
        ok = d.wait(lambda: d.text("#shown") == "Browser Model/17")
        d.screenshot("webovant-form-operator.png")
        check("browser: the operator's form is applied and the page shows both values", ok, d.text("#shown"))
        # The values the form carried unchanged: binary bytes shown in hex
        # and posted as the agent's hex groups, a text with a comma too.
        shown = d.execute("return document.getElementById('fwshown').textContent")
        check("browser: the firmware bytes are shown in hex", shown == "2C 0A 41 FF 01 02", shown)
        carried = d.execute("return [document.getElementById('fw').value, document.getElementById('serial').value]")
        check("browser: the form carries them as hex groups",
              carried == ["0x2C0x0A0x410xFF0x010x02", "0x4F0x270x4E0x650x690x6C0x2C0x200x37"], carried)

        d.login(BASE, "user", "userpw", "/webovant/testset.tpf")
        submit(d, "User Model", "23")
        ok = d.wait(lambda: d.execute("return document.getElementById('posterr') != null"))
        d.screenshot("webovant-form-user.png")
        check("browser: the read-only user's submission gets the post-error page", ok, d.source[-300:])
        d.get(BASE + "/webovant/testset.tpf")
        ok = d.wait(lambda: d.text("#shown") == "Browser Model/17")
        check("browser: ... and nothing changed", ok, d.text("#shown"))

        d.get(BASE + "/webovant/diskspace.tpf")
        d.wait(lambda: d.execute("return document.getElementById('diskspace') != null"))
        d.screenshot("webovant-form-diskspace.png")
        for values, code in CODES:
            got = d.execute("return checkCode(%d, %d, %d, %d)" % values)
            check("browser: the disk-space page's check code of %s" % (values,), got == code, got)
        rows = d.execute("return document.querySelectorAll('#diskspace form').length")
        check("browser: the disk-space page has a form per file system", rows == 2, rows)
    except Exception as e:  # noqa: BLE001
        check("browser: forms", False, repr(e))
    finally:
        d.quit()


if __name__ == "__main__":
    main()
