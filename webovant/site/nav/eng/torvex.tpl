<ul class="component">
<li><a href="/webovant/ide.tpl">IDE controllers and disks</a></li>
</ul>
