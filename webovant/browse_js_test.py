#!/usr/bin/env python3
"""The pages' value rendering (webovant/site/browse.js) in headless Chromium
(tests/lib/webdriver.py), on a page of its own in a window 1280 px wide: what
a value shows as (text, hex bytes, no value) and what a form posts for it,
from values written as the agent's tags write them; a table wider than the
page turned to one column per instance, a narrow one left as it is.

  browse_js_test.py
"""
import json
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lib"))
import webdriver  # noqa: E402

PASSES = FAILS = 0


def check(what, ok, detail=""):
    global PASSES, FAILS
    PASSES += 1 if ok else 0
    FAILS += 0 if ok else 1
    print(("ok   - " if ok else "FAIL - ") + what + ("" if ok else " [%s]" % (detail,)))


# Value as a tag writes it -> (shown text, kind, what a form posts).
CASES = [
    ("Intel Xeon", "Intel Xeon", "text", "Intel Xeon"),
    ("", "", "text", ""),
    # A fixed-size field: its zero padding is not shown; the form posts it all.
    ("setup&#000&#000&#000", "setup", "text", "0x730x650x740x750x700x000x000x00"),
    # Binary: zero bytes inside, control bytes, C1 bytes, or nothing but zeros.
    ("&#000P&#139&#160", "00 50 8B A0", "hex", ""),
    ("&#007&#234&#012&#017", "07 EA 0C 11", "hex", "0x070xEA0x0C0x11"),
    ("&#000&#000&#000&#000", "00 00 00 00", "hex", ""),
    ("ab&#128", "61 62 80", "hex", "0x610x620x80"),
    # A zero byte before digits: three digits are one byte, the next are text.
    ("&#0001785-Drive", "00 31 37 38 35 2D 44 72 69 76 65", "hex", ""),
    # Text in the page's charset (ISO-8859-1), with its tab and line end.
    ("caf&#233", "caf\u00e9", "text", "0x630x610x660xE9"),
    ("a&#009b&#010", "a\tb\n", "text", "0x610x090x620x0A"),
    # Markup characters arrive escaped; a bare "&" is the value's own.
    ("O&#039Neil &#060x&#062 &#092 &#034q&#034", "O'Neil <x> \\ \"q\"", "text", "O'Neil <x> \\ \"q\""),
    ("R&D", "R&D", "text", "R&D"),
    # The agent would read these otherwise (hex groups, trimmed blanks, a
    # table form's list): posted as hex groups.
    ("0x41", "0x41", "text", "0x300x780x340x31"),
    (" x", " x", "text", "0x200x78"),
    ("a,b", "a,b", "text", "0x610x2C0x62"),
    # Numbers and times as the agent shows them go back as they are.
    ("-5", "-5", "text", "-5"),
    # A time goes back as shown, from a day on as its ticks (a table form
    # would split the shown text at its ",").
    ("(8640000) 1 day, 0:00:00.00", "(8640000) 1 day, 0:00:00.00", "text", "8640000"),
    ("(12345) 0:02:03.45", "(12345) 0:02:03.45", "text", "(12345) 0:02:03.45"),
    ("1.3.6.1.4.1.232", "1.3.6.1.4.1.232", "text", "1.3.6.1.4.1.232"),
    # A value the agent does not have.
    ("_*NO DATA*", "(not available from the agent)", "none", ""),
]

PAGE = """<!DOCTYPE html><html><head><meta charset="iso-8859-1">
<style>%s</style><script src="%s"></script></head>
<body><div id="objects"></div></body></html>"""


def main():
    work = tempfile.mkdtemp(prefix="browse-js-")
    site = os.path.join(HERE, "site")
    page = os.path.join(work, "page.htm")
    with open(page, "w") as f:
        f.write(PAGE % (open(os.path.join(site, "site.css")).read(), "file://" + os.path.join(site, "browse.js")))
    d = webdriver.Driver.start(work)
    try:
        d.window_size(1280, 900)
        d.get("file://" + page)
        d.wait(lambda: d.execute("return typeof formValue == 'function'"))
        for value, text, kind, posted in CASES:
            got = d.execute("var s = shownValue(arguments[0]); return [s.text, s.kind, formValue(arguments[0])]", value)
            check("%s shows as %s %s, a form posts %s" % (json.dumps(value), kind, json.dumps(text), json.dumps(posted)),
                  got == [text, kind, posted], got)

        # 40 columns of long words: wider than the page as rows, so turned.
        wide = d.execute("""
          var cols = ["tableRowIndex"];
          for (var c = 0; c < 40; c++) cols.push("vqxSomeRatherLongColumnName" + c);
          window.wide = [];
          for (var r = 0; r < 3; r++) {
            var o = {};
            for (var c = 0; c < cols.length; c++) o[cols[c]] = c == 0 ? String(r + 1) : "value" + r + "x" + c;
            wide.push(o);
          }
          showTable("wide");
          var e = document.getElementById("wide");
          return [document.documentElement.scrollWidth, window.innerWidth, e.tagName,
                  e.querySelectorAll("table.turned").length, e.querySelector("tr").cells.length];""")
        check("a table wider than the page fits it", wide[0] <= wide[1], wide)
        check("... turned: a row per object, a column per instance", wide[2:] == ["DIV", 1, 4], wide)
        # Long texts beside a short one: no value column is squeezed to a
        # sliver (at least 6em) to make the table fit.
        squeezed = d.execute("""
          var long = new Array(80).join("word ");
          window.squeeze = [];
          for (var r = 0; r < 4; r++)
            squeeze.push({tableRowIndex: String(r), vqxSomeRatherLongColumnNameA: r < 3 ? long : "IML Cleared (setup)",
                          vqxSomeRatherLongColumnNameB: r < 3 ? long : "x"});
          for (var c = 0; c < 12; c++) squeeze[0]["vqxSomeRatherLongColumnName" + c] = "1";
          showTable("squeeze");
          var em = parseFloat(getComputedStyle(document.body).fontSize);
          var narrowest = Math.min.apply(null, Array.from(document.querySelectorAll("#squeeze td")).map(
            function (c) { return c.offsetWidth; }));
          return [narrowest, 6 * em, document.documentElement.scrollWidth, window.innerWidth];""")
        check("no value column is squeezed below 6em, and the table still fits",
              squeezed[0] >= squeezed[1] and squeezed[2] <= squeezed[3], squeezed)
        # Three short columns: a grid, one row per instance.
        narrow = d.execute("""
          window.narrow = [];
          for (var r = 0; r < 20; r++) narrow.push({tableRowIndex: String(r), a: "x", b: "&#000&#001"});
          showTable("narrow");
          var e = document.getElementById("narrow");
          return [e.tagName, e.rows.length, e.rows[1].cells[2].textContent, e.rows[1].cells[2].className];""")
        check("a narrow table stays a grid of rows, its binary cells in hex", narrow == ["TABLE", 21, "00 01", "hex"],
              narrow)
        # One long unbroken value wraps inside its cell.
        long = d.execute("""
          window.longGroup = {name: new Array(400).join("A")};
          showGroup("longGroup");
          return [document.documentElement.scrollWidth, window.innerWidth];""")
        check("a long value wraps inside the page", long[0] <= long[1], long)
    except Exception as e:  # noqa: BLE001
        check("browse.js", False, repr(e))
    finally:
        d.quit()
        shutil.rmtree(work, ignore_errors=True)
    print("%d passed, %d failed" % (PASSES, FAILS))
    sys.exit(1 if FAILS else 0)


if __name__ == "__main__":
    main()
