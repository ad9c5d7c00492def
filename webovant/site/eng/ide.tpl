<!DOCTYPE html>
<html>
<head>
<title>IDE controllers and disks</title>
<!#head.tpl>
</head>
<body>
<p><a href="/webovant/index.tpl">Home</a></p>
<h1>IDE controllers and disks</h1>
<div id="controllers"></div>
<div id="disks"></div>
<script>
<!vqxIdeControllerEntry>
<!vqxIdeAtaDiskEntry>
showTable("vqxIdeControllerEntry", [["vqxIdeControllerIndex", "Controller"], ["vqxIdeControllerModel", "Model"],
  ["vqxIdeControllerFwRev", "Firmware"], ["vqxIdeControllerSlot", "Slot"],
  ["vqxIdeControllerOverallCondition", "Condition"]], "controllers");
showTable("vqxIdeAtaDiskEntry", [["vqxIdeAtaDiskControllerIndex", "Controller"], ["vqxIdeAtaDiskIndex", "Disk"],
  ["vqxIdeAtaDiskModel", "Model"], ["vqxIdeAtaDiskSerialNumber", "Serial number"],
  ["vqxIdeAtaDiskFwRev", "Firmware"], ["vqxIdeAtaDiskCapacity", "Capacity (MB)"],
  ["vqxIdeAtaDiskCondition", "Condition"]], "disks");
</script>
</body>
</html>
