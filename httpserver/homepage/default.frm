<html>
<head>
<title><!.StringSystemName></title>
<meta http-equiv="pragma" content="no-cache">
</head>
<body>
<h1><!.StringSystemName></h1>
<p>Account: <b id="account"><!.StringUserAccountName></b>
Group: <b id="group"><!.StringUserAccountGroup></b></p>
<p>
<a id="login" href="/vqxlogin.htm">Log in</a> |
<a id="logout" href="/vqxlogout.htm">Log out</a> |
<a id="options" href="/vqxopts.htm">Options</a> |
<a id="device" href="/vqxdev.htm">Device</a> |
<a id="agent" href="/webovant/index.tpl">Web agent</a>
</p>
<h2>Installed components</h2>
<table id="components"><tr><th>Component</th><th>Manufacturer</th><th>Description</th></tr></table>
<script>
<!./webovant/InstalledComponents>
(function () {
  var t = document.getElementById("components");
  var list = typeof InstalledComponents == "object" ? InstalledComponents : [];
  // The fields arrive as the web agent escapes them: each "&#" and three
  // digits is one byte (no ";", so a digit after it is the next character).
  // They are shown as text.
  function text(v) {
    return String(v).replace(/&#(\d\d\d)/g, function (m, d) { return String.fromCharCode(parseInt(d, 10)); });
  }
  function cell(row, value, link) {
    var c = row.insertCell(-1), into = c;
    if (link) {
      into = document.createElement("a");
      into.href = text(link);
      c.appendChild(into);
    }
    into.textContent = text(value);
    return c;
  }
  for (var i = 0; i < list.length; i++) {
    var c = list[i], r = t.insertRow(-1);
    cell(r, c.name, c.lnk);
    cell(r, c.mfr);
    cell(r, c.desc);
  }
  if (list.length == 0) cell(t.insertRow(-1), "(none)").colSpan = 3;
})();
</script>
</body>
</html>
