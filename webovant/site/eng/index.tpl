<!DOCTYPE html>
<html>
<head>
<title>Torvex Web Agent</title>
<!#head.tpl>
</head>
<body>
<h1>Torvex Web Agent</h1>
<p><a href="/">Server home page</a> | <a href="/webovant/sysgen/contents.tpl">Help</a> | <a href="/webovant/sysgen/index.tpl">Help index</a></p>
<div id="objects"></div>
<script>
<!sysGroup>
showGroup("sysGroup");
</script>
<h2>Components</h2>
<!#extensions>
<h2>All objects</h2>
<ul>
<li><a href="/webovant/browse_system.tpl">System group</a></li>
<li><a href="/webovant/browse_foundation.tpl">Foundation package</a></li>
<li><a href="/webovant/browse_server.tpl">Server package</a></li>
<li><a href="/webovant/browse_storage.tpl">Storage package</a></li>
<li><a href="/webovant/browse_nic.tpl">Network adapters</a></li>
</ul>
</body>
</html>
