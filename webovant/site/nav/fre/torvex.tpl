<ul class="component">
<li><a href="/webovant/ide.tpl">Contr&ocirc;leurs et disques IDE</a></li>
</ul>
