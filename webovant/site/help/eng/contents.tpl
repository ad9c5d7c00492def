<!DOCTYPE html>
<html>
<head><title>Help contents</title><link rel="stylesheet" href="/webovant/site.css"></head>
<body>
<h1>Help contents</h1>
<ul>
<li><a href="/webovant/help/eng/pages.htm">Pages of the web agent</a><param name="Name" value="Pages"><param name="Local" value="pages.htm">
<li><a href="/webovant/help/eng/groups.htm">Data groups and rights</a><param name="Name" value="Data groups"><param name="Local" value="groups.htm">
</ul>
</body>
</html>
