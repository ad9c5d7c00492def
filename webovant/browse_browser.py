#!/usr/bin/env python3
"""Headless Chromium on the web agent's browse pages (tests/lib/webdriver.py),
in a window 1280 px wide: the administrator logs in and opens the home page
and every package's browse page. On each page no character is one the browser
could not show (U+FFFD), nothing is wider than the window, and no value is
the agent's no-data marker; then the values that EXPECTED names read as
snmpget shows them. Prints one "ok   - " or "FAIL - " line per check.

  browse_browser.py WORK PASSWORD EXPECTED

EXPECTED: one line per value, "PAGE NAME INSTANCE TEXT": the value of NAME
(a group's member or a scalar with INSTANCE "-", else a table's column) on
PAGE shown as TEXT; TEXT "~" followed by a regular expression matches it;
NAME "#rows" with INSTANCE a table's name counts that table's rows.
"""
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lib"))
import webdriver  # noqa: E402

BASE = "http://127.0.0.1:2301"
PAGES = ["index", "browse_system", "browse_server", "browse_storage", "browse_foundation", "browse_nic"]

# Every table of the page as rows of [cell tag, text, class], with its own
# class and the id of the table or of the block that holds it.
TABLES = """
return Array.from(document.querySelectorAll("table")).map(function (t) {
  var holder = t.id || (t.parentNode && t.parentNode.id) || "";
  return {id: holder, turned: t.className == "turned", rows: Array.from(t.rows).map(function (r) {
    return Array.from(r.cells).map(function (c) { return [c.tagName, c.textContent, c.className]; });
  })};
});
"""


def check(what, ok, detail=""):
    print(("ok   - " if ok else "FAIL - ") + what + ("" if ok else " [%s]" % (detail,)))


def values(tables):
    """{(name, instance): text} of every value the tables show; instance "-"
    for a group's member or a scalar. Also {("#rows", table id): count}."""
    out = {}
    for t in tables:
        rows = t["rows"]
        if not rows:
            continue
        if t["turned"]:
            index = next((r for r in rows if r[0][1] == "tableRowIndex"), None)
            instances = [c[1] for c in index[1:] if c[2] != "empty"] if index else []
            for r in rows:
                for inst, c in zip(instances, r[1:]):
                    out[(r[0][1], inst)] = c[1]
            key = ("#rows", t["id"])
            out[key] = out.get(key, 0) + len(instances)
        elif all(c[0] == "TH" for c in rows[0]):
            names = [c[1] for c in rows[0]]
            data = [r for r in rows[1:] if not (len(r) == 1 and r[0][2] == "empty")]
            for r in data:
                cells = dict(zip(names, (c[1] for c in r)))
                for n, v in cells.items():
                    out[(n, cells.get("tableRowIndex", ""))] = v
            out[("#rows", t["id"])] = len(data)
        else:
            for r in rows:
                if len(r) == 2 and r[0][0] == "TH":
                    out[(r[0][1], "-")] = r[1][1]
    return out


def main():
    work, password, expected_path = sys.argv[1:4]
    expected = {}
    for line in open(expected_path, encoding="utf-8"):
        parts = line.rstrip("\n").split(" ", 3)
        if len(parts) == 4:
            expected.setdefault(parts[0], []).append(parts[1:])
    try:
        d = webdriver.Driver.start(work)
    except Exception as e:  # noqa: BLE001
        check("browser: chromedriver starts", False, e)
        return
    try:
        d.window_size(1280, 900)
        d.login(BASE, "administrator", password, "/webovant/index.tpl")
        for page in PAGES:
            d.get(BASE + "/webovant/%s.tpl" % page)
            ok = d.wait(lambda: d.execute("return document.readyState == 'complete' && "
                                          "document.getElementById('objects') != null"))
            d.screenshot("webovant-%s.png" % page)
            check("browser: %s: the page is rendered" % page, ok, d.source[:300])
            if not ok:
                continue
            text = d.execute("return document.body.innerText")
            check("browser: %s: no character the browser cannot show" % page, "\ufffd" not in text,
                  "%d of them" % text.count("\ufffd"))
            wide = d.execute("return [document.documentElement.scrollWidth, window.innerWidth]")
            check("browser: %s: nothing wider than the window (1280 px)" % page, wide[0] <= wide[1],
                  "%d px wide in a window of %d" % tuple(wide))
            check("browser: %s: no value shows the no-data marker" % page, "_*NO DATA*" not in text,
                  "%d of them" % text.count("_*NO DATA*"))
            shown = values(d.execute(TABLES))
            for name, instance, want in expected.get(page, []):
                got = shown.get((name, instance))
                if want.startswith("~"):
                    ok = got is not None and re.fullmatch(want[1:], str(got)) is not None
                else:
                    ok = str(got) == want
                check("browser: %s: %s %s reads %s" % (page, name, instance, want), ok, got)
    except Exception as e:  # noqa: BLE001
        check("browser: browse pages", False, repr(e))
    finally:
        d.quit()


if __name__ == "__main__":
    main()
