<html>
<head>
<title>Options of <!.StringSystemName></title>
<meta http-equiv="pragma" content="no-cache">
<script src="/md5.js"></script>
<script>
<!--
<!.ObjectWorkingSet>
var group = "<!.StringUserAccountGroup>";
var options = ["AnonymousAccess", "LocalSecurityAccess", "RequestLogging", "IpSecurity"];
var enabled = {
  AnonymousAccess: "<!.StringChecked=AnonymousAccess>",
  LocalSecurityAccess: "<!.StringChecked=LocalSecurityAccess>",
  RequestLogging: "<!.StringChecked=RequestLogging>",
  IpSecurity: "<!.StringChecked=IpSecurity>"
};
function hex(text) { return md5(text).toUpperCase(); }
function sessionCookie() {
  var all = document.cookie.split(";");
  for (var i = 0; i < all.length; i++) {
    var c = all[i].replace(/^\s+/, "");
    if (c.indexOf("Torvex-VEZD=") == 0) return c;
  }
  return "";
}
// A password change by an administrator: the account's new hash scrambled
// with the administrator's own, and a check sum over both (a kind-4 token).
function changePassword() {
  var admin = "<!.StringUserAccountName>";
  var adminHash = hex(admin + ":" + document.getElementById("adminpassword").value);
  var account = document.getElementById("account").value;
  var newHash = hex(account + ":" + document.getElementById("newpassword").value);
  var scrambled = "";
  for (var i = 0; i < 32; i++)
    scrambled += (parseInt(newHash.charAt(i), 16) ^ parseInt(adminHash.charAt(i), 16)).toString(16).toUpperCase();
  var total = 0;
  for (var k = 1; k <= 32; k++) total += k * adminHash.charCodeAt(k - 1) + k * scrambled.charCodeAt(k - 1);
  var sum = ("00000000" + (total >>> 0).toString(16).toUpperCase()).slice(-8);
  var cookie = sessionCookie();
  var message = document.getElementById("passwordmessage");
  if (cookie.length < 68) { message.textContent = "No session cookie"; return false; }
  document.cookie = cookie.substring(0, 32) + "0004" + cookie.substring(36, 68) + scrambled + sum + "; path=/; SameSite=Strict";
  var r = new XMLHttpRequest();
  r.open("GET", "/vqxlogin.htm", true);
  r.setRequestHeader("Torvex-WBEM-AccountName", account);
  r.onreadystatechange = function() {
    if (r.readyState == 4) message.textContent = r.status == 200 ? "Password change sent" : "Password change failed";
  };
  r.send();
  return false;
}
//-->
</script>
</head>
<body>
<h1>Options of <!.StringSystemName></h1>
<p>Account: <b id="user"><!.StringUserAccountName></b> Group: <b id="group"><!.StringUserAccountGroup></b></p>
<form id="optionsform" method="POST" action="/vqxopts.htm">
<table>
<script>
<!--
for (var i = 0; i < options.length; i++) {
  var on = enabled[options[i]] == "checked";
  document.write("<tr><td>" + options[i] + "</td><td><label><input type=\"radio\" id=\"" + options[i] + "-on\" name=\"" +
                 options[i] + "\" value=\"Enabled\"" + (on ? " checked" : "") + "> Enabled</label></td><td><label>" +
                 "<input type=\"radio\" id=\"" + options[i] + "-off\" name=\"" + options[i] + "\" value=\"Disabled\"" +
                 (on ? "" : " checked") + "> Disabled</label></td></tr>");
}
//-->
</script>
</table>
<p><input id="apply" type="submit" value="Apply"></p>
</form>
<h2>Password of an account</h2>
<form id="passwordform" onsubmit="return changePassword();">
<p>Your password: <input id="adminpassword" type="password"></p>
<p>Account: <input id="account" type="text"></p>
<p>New password: <input id="newpassword" type="password"></p>
<p><input id="change" type="submit" value="Change password"></p>
</form>
<p id="passwordmessage"></p>
<p><a href="/">Home</a></p>
</body>
</html>
