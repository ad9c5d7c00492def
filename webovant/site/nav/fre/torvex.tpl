<ul class="component">
<li><a href="/webovant/ide.tpl">Contr&ocirc;leurs et disques IDE</a></li>
<li><a href="/webovant/diskspace.tpf">Seuils d'espace disque</a></li>
<li><a href="/webovant/settings.tpf">R&eacute;glages des agents</a></li>
</ul>
