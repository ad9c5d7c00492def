<meta charset="iso-8859-1">
<style>
<!#/site.css>
</style>
<script src="/webovant/browse.js"></script>
