# Simulated Torvex server whose fibre-channel arrays are reached through the
# information manager and its adapter plug-in: one qla2300 adapter on a fabric
# with an array controller (its box), a fabric switch and a switch inside that
# box (its port name is the box's node name with a last digit of 4: slot 1);
# beside it a command-interface controller with one box, whose ports come
# first in the host-controller table.
#
# Sections: see fc.profile.

[system]
name = Torvex TX-8500 fibre-channel server, information-manager route (simulated)
devmem_size = 0x1000000
bios32 = 0xFD6A0
pcibios_base = 0xF0000
pcibios_length = 0x10000
pcibios_offset = 0xE1A0
proc_vqxpci = yes

[pci 00:00.0]
name = Torvex host bridge
vendor = 0x1166
device = 0x0012
class = 0x060000
revision = 0x13

[pci 00:09.0]
name = Fibre Channel host adapter (qla2300)
vendor = 0x1077
device = 0x2300
class = 0x0c0400
revision = 0x01
subvendor = 0x0e11
subdevice = 0x0100
irq_line = 10
slot = 3
link = 0x61
bitmap = 0xdeb8

[pci 00:0f.0]
name = Fibre Channel array controller (kdxis)
vendor = 0x0e11
device = 0x0046
class = 0x010400
subvendor = 0x7200
subdevice = 0x0e11
slot = 6
link = 0x60

# --- the box on the fabric (route 3) ------------------------------------------------
[array fca]
driver = none
firmware = 4.32
serial = P56350A1
chassis_serial = D123ABCD1234
wwnn = 50:00:1f:e1:50:00:a0:00
wwpn = 50:00:1f:e1:50:00:a0:01

[array-unit fca.1]
fault_tolerance = raid1
drives = 0.0 0.1
size_mb = 34732

[array-drive fca.0.0]
model = TORVEX BD03695A27
serial = 3HY0FC00

[array-drive fca.0.1]
model = TORVEX BD03695A27
serial = 3HY0FC01

[fc-port ctl-a]
kind = array
array = fca
wwnn = 50:00:1f:e1:50:00:a0:00
wwpn = 50:00:1f:e1:50:00:a0:01
port_id = 0x021300
product = VBX1000

[fc-port switch-1]
kind = switch
wwnn = 10:00:00:60:69:51:0e:8b
wwpn = 20:00:00:60:69:51:0e:8b
port_id = 0xfffc02
vendor = TORVEX
product = VBX Fabric Sw 6
ip = 192.168.10.2
gateway = 192.168.10.1
netmask = 255.255.255.0
name = fabric-a

[fc-port box-switch]
kind = switch
wwnn = 10:00:00:60:69:51:0e:a4
wwpn = 50:00:1f:e1:50:00:a0:04
port_id = 0xfffc03
vendor = TORVEX
product = VBX Fabric Sw 6
ip = 192.168.10.3
gateway = 192.168.10.1
netmask = 255.255.255.0
name = shelf-switch

[fc-adapter fc0]
driver = qla2300
pci = 00:09.0
wwnn = 20:00:00:e0:8b:01:02:03
wwpn = 21:00:00:e0:8b:01:02:03
port_id = 0x021100
serial = 21 34 12 00
model = QLA2340
hardware = FC2340-B
host = 2
ports = switch-1 box-switch ctl-a

# --- a command-interface controller with one box ------------------------------------
[array fcx0]
driver = kdxis
pci = 00:0f.0
driver_version = 1.4.2
serial = P56370C0
chassis_serial = K310FFEE0000
boxes = kbox1

[array kbox1]
board = 0xE0110E11
driver = none
firmware = 3.10
serial = P56370K1
chassis_serial = K310FFEE0001
wwnn = 50:00:1f:e1:50:01:c0:00
wwpn = 50:00:1f:e1:50:01:c0:01

[array-unit kbox1.1]
fault_tolerance = raid1
drives = 0.0 0.1
size_mb = 34732

[rom]
signature = yes
evs = yes

[nvram]
ev = RHMAFW 00 00

# The standard-equipment agent's board-name file, as the suite installs it
# (the names of this machine's PCI functions).
[file /opt/torvex/server/etc/vqxbssa.txt]
line = "# Board, company and PCI names"
line = "COMPANY  VQX       Torvex Corporation"
line = "PCICLASS 01 04 00  Mass storage controller - RAID controller"
line = "PCICLASS 03 00 00  Display controller - VGA compatible controller"
line = "PCICLASS 06 00 00  Bridge device - Host bridge"
line = "PCICLASS 0C 04 00  Serial bus controller - Fibre Channel"
line = "PCICLASS FF ?? ??  Unknown device"
line = "PCIBOARD 11660012  Host Bridge"
line = "PCIBOARD 10024752  Integrated Video Controller"
line = "PCIBOARD 10772300  Fibre Channel Host Adapter"
line = "PCIBOARD 10772200  Fibre Channel Host Adapter"
line = "PCIBOARD 0E11A0F8  Fibre Channel Host Adapter"
line = "PCIBOARD 0E110046  Array Controller"

# --- what this machine lacks, for the run command ---------------------------------
# These components end at their start here, as on a real machine without the
# hardware they serve: `sh scripts/run.sh status` lists them "absent on this
# profile", not dead, and a start does not try them again.
[run]
absent = vqxasm vqxkthreadd ipmbdispatchd zagscsid zagsm2d zagrackd zaghealthd

# --- the operating system (the deployment agent reads its name) --------------------
[host]
version = Linux version 2.4.9-e.3smp (builder@build.lab.example) (gcc version 2.96 20000731 (Red Hat Linux 7.2 2.96-108.1)) #1 SMP Fri May 3 16:48:54 EDT 2002
