<!DOCTYPE html>
<html>
<head><title>Help index</title><link rel="stylesheet" href="/webovant/site.css"></head>
<body>
<h1>Help index</h1>
<ul>
<li><a href="/webovant/help/eng/pages.htm">browse pages</a><param name="Name" value="browse pages"><param name="Local" value="pages.htm">
<li><a href="/webovant/help/eng/groups.htm">data groups</a><param name="Name" value="data groups"><param name="Local" value="groups.htm">
<li><a href="/webovant/help/eng/pages.htm">IDE page</a><param name="Name" value="IDE page"><param name="Local" value="pages.htm">
</ul>
</body>
</html>
