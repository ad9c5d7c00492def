<ul class="component">
<li><a href="/webovant/ide.tpl">IDE controllers and disks</a></li>
<li><a href="/webovant/diskspace.tpf">Disk-space thresholds</a></li>
<li><a href="/webovant/settings.tpf">Agent settings</a></li>
</ul>
