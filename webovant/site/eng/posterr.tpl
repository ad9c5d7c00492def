<!DOCTYPE html>
<html>
<head>
<title>Action failed</title>
<!#head.tpl>
</head>
<body>
<h1 id="posterr">The action could not be carried out</h1>
<p>The values were not changed: you may lack the right to change them, or the request was refused.</p>
<p><a href="/webovant/index.tpl">Home</a></p>
</body>
</html>
