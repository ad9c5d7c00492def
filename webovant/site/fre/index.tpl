<!DOCTYPE html>
<html lang="fr">
<head>
<title>Agent Web Torvex</title>
<!#head.tpl>
</head>
<body>
<h1>Agent Web Torvex</h1>
<p><a href="/">Page d&#39;accueil du serveur</a> | <a href="/webovant/sysgen/contents.tpl">Aide</a> | <a href="/webovant/sysgen/index.tpl">Index de l&#39;aide</a></p>
<div id="objects"></div>
<script>
<!sysGroup>
showGroup("sysGroup");
</script>
<h2>Composants</h2>
<!#extensions>
<h2>Tous les objets</h2>
<ul>
<li><a href="/webovant/browse_system.tpl">Groupe syst&egrave;me</a></li>
<li><a href="/webovant/browse_foundation.tpl">Paquet de base</a></li>
<li><a href="/webovant/browse_server.tpl">Paquet serveur</a></li>
<li><a href="/webovant/browse_storage.tpl">Paquet stockage</a></li>
<li><a href="/webovant/browse_nic.tpl">Cartes r&eacute;seau</a></li>
</ul>
</body>
</html>
