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
<a id="agent" href="/webovant/">Web agent</a>
</p>
</body>
</html>
