<!DOCTYPE html>
<html lang="fr">
<head>
<title>Action impossible</title>
<!#head.tpl>
</head>
<body>
<h1 id="posterr">L&#39;action n&#39;a pas pu &ecirc;tre effectu&eacute;e</h1>
<p>Les valeurs n&#39;ont pas &eacute;t&eacute; modifi&eacute;es.</p>
<p><a href="/webovant/index.tpl">Accueil</a></p>
</body>
</html>
