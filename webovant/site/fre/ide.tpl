<!DOCTYPE html>
<html lang="fr">
<head>
<title>Contr&ocirc;leurs et disques IDE</title>
<!#head.tpl>
</head>
<body>
<p><a href="/webovant/index.tpl">Accueil</a></p>
<h1>Contr&ocirc;leurs et disques IDE</h1>
<div id="controllers"></div>
<div id="disks"></div>
<script>
<!vqxIdeControllerEntry>
<!vqxIdeAtaDiskEntry>
showTable("vqxIdeControllerEntry", [["vqxIdeControllerIndex", "Contr&ocirc;leur"], ["vqxIdeControllerModel", "Mod&egrave;le"],
  ["vqxIdeControllerFwRev", "Micrologiciel"], ["vqxIdeControllerSlot", "Emplacement"],
  ["vqxIdeControllerOverallCondition", "&Eacute;tat"]], "controllers");
showTable("vqxIdeAtaDiskEntry", [["vqxIdeAtaDiskControllerIndex", "Contr&ocirc;leur"], ["vqxIdeAtaDiskIndex", "Disque"],
  ["vqxIdeAtaDiskModel", "Mod&egrave;le"], ["vqxIdeAtaDiskSerialNumber", "Num&eacute;ro de s&eacute;rie"],
  ["vqxIdeAtaDiskFwRev", "Micrologiciel"], ["vqxIdeAtaDiskCapacity", "Capacit&eacute; (Mo)"],
  ["vqxIdeAtaDiskCondition", "&Eacute;tat"]], "disks");
</script>
</body>
</html>
