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


# Value as a tag writes it, the object's syntax as its file says it (None:
# not said) -> (shown text, kind, what a form posts).
CASES = [
    ("Intel Xeon", None, "Intel Xeon", "text", "Intel Xeon"),
    ("", None, "", "text", ""),
    # Text only when every byte is printable ASCII or white space, as snmpget
    # decides: zero padding, control bytes, C1 bytes and bytes from 0xA0 are hex.
    ("setup&#000&#000&#000", None, "73 65 74 75 70 00 00 00", "hex", "0x730x650x740x750x700x000x000x00"),
    ("&#000P&#139&#160", None, "00 50 8B A0", "hex", ""),
    ("&#007&#234&#012&#017", None, "07 EA 0C 11", "hex", "0x070xEA0x0C0x11"),
    ("&#000&#000&#000&#000", None, "00 00 00 00", "hex", ""),
    ("ab&#128", None, "61 62 80", "hex", "0x610x620x80"),
    ("caf&#233", None, "63 61 66 E9", "hex", "0x630x610x660xE9"),
    # The PCI subsystem ID of the default profile and a MAC address with
    # high bytes, whatever the file says.
    ("&#255&#255&#255&#255&#255&#255&#255", None, "FF FF FF FF FF FF FF", "hex", "0xFF0xFF0xFF0xFF0xFF0xFF0xFF"),
    ("&#216&#187&#193&#165&#242&#227", "binary", "D8 BB C1 A5 F2 E3", "hex", "0xD80xBB0xC10xA50xF20xE3"),
    # A binary object is hex even when its bytes read as text.
    ("ABC DE", "binary", "41 42 43 20 44 45", "hex", "0x410x420x430x200x440x45"),
    ("ABC DE", "plain", "ABC DE", "text", "ABC DE"),
    # A zero byte before digits: three digits are one byte, the next are text.
    ("&#0001785-Drive", None, "00 31 37 38 35 2D 44 72 69 76 65", "hex", ""),
    # White space is text.
    ("a&#009b&#010&#011&#012&#013", None, "a\tb\n\x0b\x0c\r", "text", "0x610x090x620x0A0x0B0x0C0x0D"),
    # Markup characters and "&" arrive escaped: the value's own "&#060" is
    # shown and posted as those five characters.
    ("O&#039Neil &#060x&#062 &#092 &#034q&#034", None, "O'Neil <x> \\ \"q\"", "text", "O'Neil <x> \\ \"q\""),
    ("R&#038D", None, "R&D", "text", "R&D"),
    ("&#038#060img src=x&#038#062", "plain", "&#060img src=x&#062", "text", "&#060img src=x&#062"),
    # The agent would read these otherwise (hex groups, trimmed blanks, a
    # table form's list): posted as hex groups.
    ("0x41", None, "0x41", "text", "0x300x780x340x31"),
    (" x", None, " x", "text", "0x200x78"),
    ("a,b", None, "a,b", "text", "0x610x2C0x62"),
    # Numbers and times as the agent shows them go back as they are.
    ("-5", "plain", "-5", "text", "-5"),
    # A time goes back as shown, from a day on as its ticks (a table form
    # would split the shown text at its ","), when the file says it is one
    # or says nothing; an octet string that reads like a time goes as its
    # bytes.
    ("(8640000) 1 day, 0:00:00.00", "time", "(8640000) 1 day, 0:00:00.00", "text", "8640000"),
    ("(8640000) 1 day, 0:00:00.00", None, "(8640000) 1 day, 0:00:00.00", "text", "8640000"),
    ("(1) 2 days, 0:00:00.00", "plain", "(1) 2 days, 0:00:00.00", "text",
     "0x280x310x290x200x320x200x640x610x790x730x2C0x200x300x3A0x300x300x3A0x300x300x2E0x300x30"),
    ("(12345) 0:02:03.45", None, "(12345) 0:02:03.45", "text", "(12345) 0:02:03.45"),
    ("1.3.6.1.4.1.232", None, "1.3.6.1.4.1.232", "text", "1.3.6.1.4.1.232"),
    # A value the agent does not have.
    ("_*NO DATA*", None, "(not available from the agent)", "none", ""),
]


def escaped(value):
    """The value's bytes as the agent's tags write them (EscapeForPage)."""
    out = ""
    for b in value:
        if b < 0x20 or b >= 0x7F or chr(b) in "\"&'<>\\":
            out += "&#%03d" % b
        else:
            out += chr(b)
    return out


# Values that would run as script or make elements if they went into the page
# as markup, or read as other values if an escape of their own were taken for
# the agent's: (bytes, what the page shows, kind, what a form posts).
MARKUP = [
    (b'<img src=x onerror="window.injected=1">', '<img src=x onerror="window.injected=1">', "text",
     '<img src=x onerror="window.injected=1">'),
    (b"</script><script>window.injected=2</script>", "</script><script>window.injected=2</script>", "text",
     "</script><script>window.injected=2</script>"),
    (b"&#060b&#062bold&#060/b&#062 'q' \"dq\"", "&#060b&#062bold&#060/b&#062 'q' \"dq\"", "text",
     "&#060b&#062bold&#060/b&#062 'q' \"dq\""),
    (b"<b>caf\xe9</b>", "3C 62 3E 63 61 66 E9 3C 2F 62 3E", "hex", "0x3C0x620x3E0x630x610x660xE90x3C0x2F0x620x3E"),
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
        for value, syntax, text, kind, posted in CASES:
            got = d.execute("var s = shownValue(arguments[0], arguments[1]); "
                            "return [s.text, s.kind, formValue(arguments[0], arguments[1])]", value, syntax)
            check("%s (%s) shows as %s %s, a form posts %s" % (json.dumps(value), syntax, kind, json.dumps(text),
                                                               json.dumps(posted)),
                  got == [text, kind, posted], got)

        # Markup in values, as a group, a table and a lone scalar show them:
        # each cell holds the value as text (no element, no handler run) and
        # a form posts its bytes.
        values = [escaped(m[0]) for m in MARKUP]
        shown = d.execute("""
          var v = arguments[0];
          window.markupGroup = {};
          window.markupEntry = [];
          for (var i = 0; i < v.length; i++) {
            markupGroup["m" + i] = v[i];
            markupEntry.push({tableRowIndex: String(i), value: v[i]});
          }
          var into = document.createElement("div");
          into.id = "markup";
          document.body.appendChild(into);
          showGroup("markupGroup");
          showTable("markupEntry", null, "markup");
          for (var i = 0; i < v.length; i++) showLeaf("leaf" + i, v[i]);
          var cells = function (sel) {
            return Array.from(document.querySelectorAll(sel)).map(function (c) { return c.textContent; });
          };
          return {group: cells("#markupGroup td"), table: cells("#markupEntry td:nth-child(2)"),
                  leaves: Array.from(document.querySelectorAll("#objects > table")).slice(-v.length).map(
                    function (t) { return t.rows[0].cells[1].textContent; }),
                  elements: document.querySelectorAll("#objects img, #objects script, #objects b, #markup img, " +
                                                      "#markup script, #markup b").length,
                  posted: v.map(function (x) { return formValue(x); })};""", values)
        want = [m[1] for m in MARKUP]
        check("markup in a group's values shows as text", shown["group"] == want, shown["group"])
        check("markup in a table's values shows as text", shown["table"] == want, shown["table"])
        check("markup in lone scalars shows as text", shown["leaves"] == want, shown["leaves"])
        check("no value made an element", shown["elements"] == 0, shown["elements"])
        check("a form posts each value's bytes", shown["posted"] == [m[3] for m in MARKUP], shown["posted"])
        # A handler a value made would run once its image failed to load:
        # asked when an image of the same kind has failed and every image of
        # the page is done.
        d.execute("""
          var probe = new Image();
          probe.onerror = function () { window.probeFailed = true; };
          probe.src = "x";""")
        d.wait(lambda: d.execute("return window.probeFailed === true && "
                                 "Array.from(document.images).every(function (i) { return i.complete; })"))
        ran = d.execute("return String(window.injected)")
        check("no value ran script", ran == "undefined", ran)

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
