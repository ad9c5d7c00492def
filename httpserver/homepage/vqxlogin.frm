<html>
<head>
<title>Log in to <!.StringSystemName></title>
<meta http-equiv="pragma" content="no-cache">
<script src="/md5.js"></script>
<script>
<!--
// The login: the session cookie the server issued becomes a kind-2 token
// that proves the account's password hash, then the server is asked to take
// it (the account travels in the Torvex-WBEM-UserName header).
var redirectUrl = "<!.StringRedirectUrl>";
var redirectQuery = "<!.StringRedirectQueryString>";
function hex(text) { return md5(text).toUpperCase(); }
function sessionCookie() {
  var all = document.cookie.split(";");
  for (var i = 0; i < all.length; i++) {
    var c = all[i].replace(/^\s+/, "");
    if (c.indexOf("Torvex-VEZD=") == 0) return c;
  }
  return "";
}
function login() {
  var user = document.getElementById("user").value;
  var password = document.getElementById("password").value;
  var cookie = sessionCookie();
  var message = document.getElementById("message");
  if (cookie.length < 68) { message.textContent = "No session cookie"; return false; }
  var head = cookie.substring(0, 32) + "0002" + cookie.substring(36, 68);
  document.cookie = head + hex(head + user + hex(user + ":" + password)) + "; path=/; SameSite=Strict";
  var r = new XMLHttpRequest();
  r.open("GET", "/Proxy/LoginResponse", true);
  r.setRequestHeader("Torvex-WBEM-UserName", user);
  r.onreadystatechange = function() {
    if (r.readyState != 4) return;
    if (r.status == 200) {
      var target = "/";
      if (redirectUrl != "" && redirectUrl != "vqxlogin.htm" && redirectUrl.indexOf("Proxy/LoginResponse") < 0 &&
          /^[A-Za-z0-9_.\/-]*$/.test(redirectUrl))
        target = "/" + redirectUrl + (redirectQuery != "" ? "?" + decodeURIComponent(redirectQuery.replace(/\+/g, " ")) : "");
      window.location.href = target;
    } else {
      message.textContent = "Login failed";
    }
  };
  r.send();
  return false;
}
//-->
</script>
</head>
<body>
<h1><!.StringSystemName></h1>
<p>Account: <b id="account"><!.StringUserAccountName></b></p>
<form id="loginform" onsubmit="return login();">
<p>User name: <input id="user" name="user" type="text"></p>
<p>Password: <input id="password" name="password" type="password"></p>
<p><input id="submit" type="submit" value="Log in"></p>
</form>
<p id="message"></p>
<p><a href="/">Home</a></p>
</body>
</html>
