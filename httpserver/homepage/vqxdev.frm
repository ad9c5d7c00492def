<html>
<head>
<title>Device of <!.StringSystemName></title>
<meta http-equiv="pragma" content="no-cache">
<script>
<!--
<!.ObjectWorkingSet>
<!.ObjectManagementServers>
//-->
</script>
</head>
<body>
<h1>Device of <!.StringSystemName></h1>
<p>Account: <b id="account"><!.StringUserAccountName></b> Group: <b id="group"><!.StringUserAccountGroup></b></p>
<p>Device id: <b id="deviceid"><script>document.write(WorkingSet.DeviceId.replace(/</g, "&lt;"));</script></b></p>
<form id="deviceform" method="POST" action="/vqxdev.htm">
<p>New device id: <input id="newdeviceid" name="DeviceId" type="text"> <input id="apply" type="submit" value="Apply"></p>
</form>
<h2>Management consoles</h2>
<table id="consoles">
<script>
<!--
if (typeof ManagementServers != "undefined")
  for (var i = 0; i < ManagementServers.length; i++) {
    var m = ManagementServers[i];
    document.write("<tr><td>" + String(m.HostName).replace(/</g, "&lt;") + "</td><td>" + String(m.IpAddress).replace(/</g, "&lt;") + "</td><td>" + String(m.Url).replace(/</g, "&lt;") + "</td></tr>");
  }
//-->
</script>
</table>
<p><a href="/">Home</a></p>
</body>
</html>
