// Scripts of the web agent's forms.

// The four-letter check code of a disk-space form: the agent computes the
// same from the posted levels (critical, critical reset, warning, warning
// reset). Each letter: the value's low byte mixed with a byte of its
// position, folded into A..Z.
function checkCode(critical, criticalReset, warning, warningReset) {
  var mix = [0x5A, 0xC3, 0x3C, 0x96];
  var values = [critical, criticalReset, warning, warningReset];
  var code = "";
  for (var i = 0; i < 4; i++)
    code += String.fromCharCode(65 + ((((values[i] & 0xFF) ^ mix[i]) >>> 0) + 7 * i) % 26);
  return code;
}

// The alarm rows this agent keeps for file system fs: {warning, critical}
// levels, or "" where there is none. rows: the alarm table's page rows.
var diskOwner = "Vistrel Web Agent";
function diskLevels(rows, fs) {
  var out = {warning: "", critical: ""};
  if (typeof rows != "object") return out;
  var suffix = ".232.11.2.4.1.1.5." + fs;
  for (var i = 0; i < rows.length; i++) {
    var r = rows[i];
    var v = String(r.vqxMeAlarmVariable);
    if (String(r.vqxMeAlarmStatus) != "1" || String(r.vqxMeAlarmOwner).indexOf(diskOwner) != 0 ||
        v.length < suffix.length || v.substr(v.length - suffix.length) != suffix ||
        String(r.vqxMeAlarmSampleType) != "4")
      continue;
    if (String(r.vqxMeAlarmSeverity) == "4") out.warning = r.vqxMeAlarmRisingThreshold;
    if (String(r.vqxMeAlarmSeverity) == "6") out.critical = r.vqxMeAlarmRisingThreshold;
  }
  return out;
}

// Before a disk-space form is posted: empty levels remove the thresholds
// (the resets go empty with them); else the resets are 0 (the agent's
// defaults). The check code goes into STATUS.
function diskSubmit(form) {
  var w = form.WARNING.value.trim(), c = form.CRITICAL.value.trim();
  if (w == "" && c == "") {
    form.WARNING_RESET.value = "";
    form.CRITICAL_RESET.value = "";
    form.STATUS.value = checkCode(99, 99, 99, 99);
  } else {
    form.WARNING_RESET.value = "0";
    form.CRITICAL_RESET.value = "0";
    form.STATUS.value = checkCode(parseInt(c, 10) || 0, 0, parseInt(w, 10) || 0, 0);
  }
  return true;
}

// One row per file system, each with its own form. labels: column titles
// and the button text.
function showDiskSpace(into, labels) {
  var fsRows = window.vqxHoFileSysEntry, alarms = window.vqxMeAlarmEntry;
  var t = document.createElement("table");
  t.id = "diskspace";
  var h = t.insertRow(-1);
  for (var i = 0; i < labels.columns.length; i++) browseCell(h, "th", labels.columns[i]);
  if (typeof fsRows != "object" || fsRows.length == 0) {
    var e = t.insertRow(-1);
    browseCell(e, "td", "(none)");
    e.cells[0].className = "empty";
    e.cells[0].colSpan = labels.columns.length;
  } else {
    for (var j = 0; j < fsRows.length; j++) {
      var f = fsRows[j], fs = String(f.vqxHoFileSysIndex);
      var levels = diskLevels(alarms, fs);
      var r = t.insertRow(-1);
      r.id = "fs" + fs;
      var syntax = memberSyntax("vqxHoFileSysEntry");
      valueCell(r, f.vqxHoFileSysDesc, syntax.vqxHoFileSysDesc);
      valueCell(r, f.vqxHoFileSysSpaceTotal, syntax.vqxHoFileSysSpaceTotal);
      valueCell(r, f.vqxHoFileSysPercentSpaceUsed, syntax.vqxHoFileSysPercentSpaceUsed);
      var c = document.createElement("td");
      var form = document.createElement("form");
      form.method = "POST";
      form.action = window.location.pathname;
      form.onsubmit = function () { return diskSubmit(this); };
      var fields = [["DISKSPACE", "hidden", "1"], ["INDEX", "hidden", fs],
                    ["WARNING", "text", levels.warning], ["CRITICAL", "text", levels.critical],
                    ["WARNING_RESET", "hidden", ""], ["CRITICAL_RESET", "hidden", ""],
                    ["STATUS", "hidden", ""]];
      for (var k = 0; k < fields.length; k++) {
        if (fields[k][0] == "WARNING") form.appendChild(document.createTextNode(labels.warning + " "));
        if (fields[k][0] == "CRITICAL") form.appendChild(document.createTextNode(" " + labels.critical + " "));
        var input = document.createElement("input");
        input.name = fields[k][0];
        input.type = fields[k][1];
        input.value = fields[k][2];
        if (input.type == "text") input.size = 3;
        form.appendChild(input);
      }
      var b = document.createElement("input");
      b.type = "submit";
      b.value = labels.button;
      form.appendChild(document.createTextNode(" "));
      form.appendChild(b);
      c.appendChild(form);
      r.appendChild(c);
    }
  }
  document.getElementById(into).appendChild(t);
}
