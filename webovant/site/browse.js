// Shows the objects a page's tags wrote: a group as one table of names and
// values, a table as one row per instance. Values arrive escaped for the page
// (every markup character written as a character reference).
function browseTarget() {
  var t = document.getElementById("objects");
  return t ? t : document.body;
}

function browseCell(row, tag, html) {
  var c = document.createElement(tag);
  c.innerHTML = html;
  row.appendChild(c);
}

function browseCaption(table, text) {
  var c = document.createElement("caption");
  c.textContent = text;
  table.appendChild(c);
}

function showLeaf(name, value) {
  var t = document.createElement("table");
  var r = t.insertRow(-1);
  browseCell(r, "th", name);
  browseCell(r, "td", value);
  browseTarget().appendChild(t);
}

function showGroup(name) {
  var g = window[name];
  if (typeof g != "object") return;
  var t = document.createElement("table");
  t.id = name;
  browseCaption(t, name);
  for (var k in g) {
    var r = t.insertRow(-1);
    browseCell(r, "th", k);
    browseCell(r, "td", g[k]);
  }
  browseTarget().appendChild(t);
}

// columns: optional list of [property, title]; all columns otherwise.
function showTable(name, columns, into) {
  var rows = window[name];
  if (typeof rows != "object") return;
  var t = document.createElement("table");
  t.id = name;
  browseCaption(t, name);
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
  var h = t.insertRow(-1);
  for (var i = 0; i < columns.length; i++) browseCell(h, "th", columns[i][1]);
  for (var j = 0; j < rows.length; j++) {
    var r = t.insertRow(-1);
    for (var i = 0; i < columns.length; i++) browseCell(r, "td", rows[j][columns[i][0]]);
  }
  if (rows.length == 0) {
    var e = t.insertRow(-1);
    browseCell(e, "td", "(none)");
    e.cells[0].className = "empty";
    e.cells[0].colSpan = columns.length > 0 ? columns.length : 1;
  }
  (into ? document.getElementById(into) : browseTarget()).appendChild(t);
}
