// Shows the objects a page's tags wrote: a group as one table of names and
// values, a table as one row per instance (one column per instance instead
// when its rows are wider than the page).
//
// Values arrive as the tags write them: every control byte, every byte from
// 0x7F, the markup characters and "&" itself as "&#" and three digits. A
// value is shown as the SNMP tools show an octet string: as text when every
// byte is printable ASCII or white space, else as its bytes in hexadecimal,
// the way they show a Hex-STRING. What the compiled MIB file says of an object
// (its syntax: "binary" for an address or a binary field, hex whatever its
// bytes; "time" for TimeTicks; "plain" for anything else, never a time) comes
// with the tags' script: "c<group>.syntax" maps a group's or table's members
// to it, "<column>.syntax" holds a column's. A value the agent does not have
// says so in words. Values go into the page as text, never as markup.
var noData = "_*NO DATA*";
var noDataWords = "(not available from the agent)";

// The bytes of a value (numbers 0 to 255), or null when it holds characters
// the page itself decoded (double-byte pages): those are text as they are.
function valueBytes(v) {
  v = String(v);
  var out = [];
  for (var i = 0; i < v.length; i++) {
    var c = v.charCodeAt(i);
    if (c == 38 && /^&#\d\d\d/.test(v.substr(i, 5)) && parseInt(v.substr(i + 2, 3), 10) < 256) {
      out.push(parseInt(v.substr(i + 2, 3), 10));
      i += 4;
    } else if (c > 0x7E) {
      return null;
    } else {
      out.push(c);
    }
  }
  return out;
}

// Printable ASCII or white space (tab, line feed, vertical tab, form feed,
// carriage return).
function textByte(b) {
  return (b >= 0x20 && b < 0x7F) || (b >= 9 && b <= 13);
}

function hexBytes(bytes) {
  var out = [];
  for (var i = 0; i < bytes.length; i++) out.push((bytes[i] < 16 ? "0" : "") + bytes[i].toString(16).toUpperCase());
  return out.join(" ");
}

// What a page shows for a value: {text, kind}, kind "text", "hex" or "none"
// (the agent has no value). syntax: the object's, when its file says it.
function shownValue(v, syntax) {
  if (v === undefined || v === null) return {text: "", kind: "text"};
  if (String(v) == noData) return {text: noDataWords, kind: "none"};
  var b = valueBytes(v);
  if (b == null) return {text: String(v).replace(/&#(\d\d\d)/g, function (m, d) {
    return String.fromCharCode(parseInt(d, 10));
  }), kind: "text"};
  var text = syntax != "binary" || b.length == 0;
  for (var i = 0; i < b.length && text; i++) text = textByte(b[i]);
  if (!text) return {text: hexBytes(b), kind: "hex"};
  var s = "";
  for (var j = 0; j < b.length; j++) s += String.fromCharCode(b[j]);
  return {text: s, kind: "text"};
}

// Fills an element with a value as shown (hex in the class "hex", no value
// in the class "empty"), as text.
function showValueIn(e, v, syntax) {
  var s = shownValue(v, syntax);
  e.textContent = s.text;
  if (s.kind == "hex") {
    e.className = "hex";
    e.title = "hexadecimal bytes";
  } else if (s.kind == "none") {
    e.className = "empty";
  }
}

// The text a form posts for a value the page shows, such that the agent sets
// the same bytes again. A text of printable ASCII goes as it is unless the
// agent would read it otherwise: one that begins with "0x", has blanks at an
// end (the agent trims them) or holds a "," (a table form splits its values
// there) goes, like binary bytes and every value of a "binary" object, as
// "0x" groups, which the agent decodes. A time as shown goes as it is
// ("(12345) 0:02:03.45"), or from a day on as its number of ticks
// ("(8640000) 1 day, 0:00:00.00" -> "8640000": a table form would split the
// shown text at its ","); only a value the file does not call "plain" or
// "binary" is taken for a time, so an octet string that reads like one goes
// as its bytes. A number is never read from "0x" groups. A value whose first
// byte is zero has no such form (the agent reads "0x00..." as empty), nor has
// a value the agent does not have: both give "", which posts nothing for the
// field.
function formValue(v, syntax) {
  if (v === undefined || v === null || String(v) == noData) return "";
  var b = valueBytes(v);
  if (b == null) return shownValue(v, syntax).text;
  if (b.length > 0 && b[0] == 0) return "";
  var s = "", plain = true;
  for (var i = 0; i < b.length; i++) {
    plain = plain && b[i] >= 0x20 && b[i] < 0x7F;
    s += String.fromCharCode(b[i]);
  }
  if (syntax != "binary") {
    var time = syntax == "plain" ? null : /^\((\d+)\) (\d+ days?, )?\d+:\d\d:\d\d\.\d\d$/.exec(s);
    if (time) return time[2] ? time[1] : s;
    if (plain && !/^0[xX]/.test(s) && !/^\s|\s$/.test(s) && s.indexOf(",") < 0) return s;
  }
  var g = "";
  for (var k = 0; k < b.length; k++) g += "0x" + (b[k] < 16 ? "0" : "") + b[k].toString(16).toUpperCase();
  return g;
}

// The syntax words of a group's or table's members, as its tag wrote them
// ({} when it wrote none).
function memberSyntax(name) {
  var c = window["c" + name];
  return c && typeof c.syntax == "object" ? c.syntax : {};
}

function browseTarget() {
  var t = document.getElementById("objects");
  return t ? t : document.body;
}

// A cell of titles (markup allowed: the pages' own texts).
function browseCell(row, tag, html) {
  var c = document.createElement(tag);
  c.innerHTML = html;
  row.appendChild(c);
  return c;
}

// A cell of a value as shown.
function valueCell(row, v, syntax) {
  var c = document.createElement("td");
  showValueIn(c, v, syntax);
  row.appendChild(c);
  return c;
}

function browseCaption(table, text) {
  var c = document.createElement("caption");
  c.textContent = text;
  table.appendChild(c);
}

function emptyRow(table, span) {
  var e = table.insertRow(-1);
  browseCell(e, "td", "(none)");
  e.cells[0].className = "empty";
  e.cells[0].colSpan = span > 0 ? span : 1;
}

function showLeaf(name, value, syntax) {
  var t = document.createElement("table");
  var r = t.insertRow(-1);
  browseCell(r, "th", name);
  valueCell(r, value, syntax);
  browseTarget().appendChild(t);
}

function showGroup(name) {
  var g = window[name];
  if (typeof g != "object") return;
  var t = document.createElement("table");
  t.id = name;
  browseCaption(t, name);
  var syntax = memberSyntax(name);
  for (var k in g) {
    var r = t.insertRow(-1);
    browseCell(r, "th", k);
    valueCell(r, g[k], syntax[k]);
  }
  browseTarget().appendChild(t);
}

// One row per instance, a column per object.
function rowsTable(name, columns, rows) {
  var t = document.createElement("table");
  var syntax = memberSyntax(name);
  t.id = name;
  browseCaption(t, name);
  var h = t.insertRow(-1);
  for (var i = 0; i < columns.length; i++) browseCell(h, "th", columns[i][1]);
  for (var j = 0; j < rows.length; j++) {
    var r = t.insertRow(-1);
    for (var i = 0; i < columns.length; i++) valueCell(r, rows[j][columns[i][0]], syntax[columns[i][0]]);
  }
  if (rows.length == 0) emptyRow(t, columns.length);
  return t;
}

// A row per object, a column per instance, at most `per` instances side by
// side: one table for each such slice of the rows.
function columnsTables(name, columns, rows, per) {
  var d = document.createElement("div");
  var syntax = memberSyntax(name);
  d.id = name;
  for (var from = 0; from < rows.length || from == 0; from += per) {
    var slice = rows.slice(from, from + per);
    var t = document.createElement("table");
    t.className = "turned";
    browseCaption(t, name + (rows.length > per ? " (" + (from + 1) + "-" + (from + slice.length) + " of " +
                                                 rows.length + ")" : ""));
    for (var i = 0; i < columns.length; i++) {
      var r = t.insertRow(-1);
      browseCell(r, "th", columns[i][1]);
      for (var j = 0; j < slice.length; j++) valueCell(r, slice[j][columns[i][0]], syntax[columns[i][0]]);
      if (slice.length == 0 && i == 0) {
        browseCell(r, "td", "(none)").className = "empty";
        r.cells[1].rowSpan = columns.length;
      }
    }
    d.appendChild(t);
  }
  return d;
}

function tooWide(e, place) {
  var tables = e.tagName == "TABLE" ? [e] : e.getElementsByTagName("table");
  for (var i = 0; i < tables.length; i++)
    if (tables[i].offsetWidth > place.clientWidth) return true;
  return false;
}

// columns: optional list of [property, title]; all columns otherwise.
function showTable(name, columns, into) {
  var rows = window[name];
  if (typeof rows != "object") return;
  if (!columns) {
    columns = [];
    var probe = window["c" + name];
    if (rows.length > 0) {
      for (var k in rows[0]) columns.push([k, k]);
    } else if (typeof probe == "function") {
      var names = probe.toString().match(/\(([^)]*)\)/)[1].split(",");
      for (var i = 0; i < names.length; i++) columns.push([names[i].trim(), names[i].trim()]);
    }
  }
  var place = into ? document.getElementById(into) : browseTarget();
  var t = rowsTable(name, columns, rows);
  place.appendChild(t);
  // Wider than the page: the objects down the side and the instances across,
  // as many side by side as fit (their values wrap).
  for (var per = Math.max(rows.length, 1); tooWide(t, place); per = Math.ceil(per / 2)) {
    var u = columnsTables(name, columns, rows, per);
    place.replaceChild(u, t);
    t = u;
    if (per == 1) break;
  }
}
