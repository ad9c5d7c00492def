# Simulated Torvex server with fibre-channel storage: two adapters (a qla2300
# and a qla2200) on one fabric with a redundant pair of array controllers in
# one enclosure (per-bus drive maps), a single array controller on a loop
# (small drive map), a fabric switch and a port that never answers; array
# boxes on the host-adapter driver (two on one adapter, one on a second
# function) beside a plain disk; a command-interface controller with two
# boxes behind it; the ROM variables of the fibre-channel array agent.
#
# Sections: [system], [pci BB:DD.F] (see sim/pci.h); [array NAME],
# [array-unit NAME.U], [array-drive NAME.B.P], [vqxfc]
# (sim/array/array_module.cpp); [fc-adapter NAME], [fc-port NAME]
# (sim/fc/fc.cpp); [rom], [nvram] (sim/health/health.cpp).

[system]
name = Torvex TX-8500 fibre-channel server (simulated)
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

[pci 00:03.0]
name = Embedded VGA
vendor = 0x1002
device = 0x4752
class = 0x030000
subvendor = 0x0e11
subdevice = 0x001e
slot = 0
link = 0x63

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

[pci 00:0a.0]
name = Fibre Channel host adapter (qla2200)
vendor = 0x1077
device = 0x2200
class = 0x0c0400
revision = 0x05
subvendor = 0x0e11
subdevice = 0x0100
irq_line = 11
slot = 4
link = 0x62
bitmap = 0xdeb8

[pci 00:0d.0]
name = Fibre Channel host adapter (vqxfc), port 1
vendor = 0x0e11
device = 0xa0f8
class = 0x0c0400
subvendor = 0x0e11
subdevice = 0x0100
slot = 5
link = 0x63

[pci 00:0d.1]
name = Fibre Channel host adapter (vqxfc), port 2
vendor = 0x0e11
device = 0xa0f8
class = 0x0c0400
subvendor = 0x0e11
subdevice = 0x0100

[pci 00:0f.0]
name = Fibre Channel array controller (kdxis)
vendor = 0x0e11
device = 0x0046
class = 0x010400
subvendor = 0x7200
subdevice = 0x0e11
slot = 6
link = 0x60

# --- the redundant pair in enclosure D123ABCD1234 (per-bus drive maps) -------
[array fca]
driver = none
firmware = 4.32
marketing = A
large_map = yes
buses = 2
drives_per_bus = 16
redundancy = active
pair = 1 2
serial = P56350A1
chassis_serial = D123ABCD1234

[array fcb]
driver = none
firmware = 4.32
marketing = A
large_map = yes
buses = 2
drives_per_bus = 16
redundancy = standby
pair = 1 2
partner = fca
serial = P56350B1
chassis_serial = D123ABCD1234

[array-unit fca.1]
fault_tolerance = raid1
drives = 1.0 1.2
size_mb = 34732
signature = 0x5a3c0101

[array-unit fca.2]
fault_tolerance = raid1
drives = 1.0 1.2
size_mb = 8678
signature = 0x5a3c0102

[array-drive fca.1.0]
model = TORVEX BD03695A27
serial = 3HY0FC10

[array-drive fca.1.2]
model = TORVEX BD03695A27
serial = 3HY0FC12

# --- a single controller on a loop (small drive map) ---------------------------
[array fcs]
driver = none
firmware = 2.38
serial = P56350S1
chassis_serial = E998877665

[array-unit fcs.1]
fault_tolerance = raid5
drives = 0.0 0.1 0.3
size_mb = 69464
signature = 0x5a3c0201

# --- the fabric -------------------------------------------------------------------
[fc-port ctl-a]
kind = array
array = fca
wwnn = 50:00:1f:e1:50:00:a0:00
wwpn = 50:00:1f:e1:50:00:a0:01
port_id = 0x021300
product = VBX1000

[fc-port ctl-b]
kind = array
array = fcb
wwnn = 50:00:1f:e1:50:00:a0:00
wwpn = 50:00:1f:e1:50:00:a0:02
port_id = 0x021400
product = VBX1000

[fc-port ctl-s]
kind = array
array = fcs
wwnn = 50:00:1f:e1:50:00:b0:00
wwpn = 50:00:1f:e1:50:00:b0:01
port_id = 0x0000e4
loop = 2
product = KL-C5000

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

[fc-port quiet]
kind = silent
wwnn = 20:00:00:e0:8b:99:99:98
wwpn = 21:00:00:e0:8b:99:99:99
port_id = 0x021500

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
ports = switch-1 ctl-a ctl-b quiet

[fc-adapter fc1]
driver = qla2200
pci = 00:0a.0
wwnn = 20:00:00:e0:8b:04:05:06
wwpn = 21:00:00:e0:8b:04:05:06
port_id = 0x0000ef
serial = 0a 10 27 00
model = QLA2200
driver_version = 5.31.10
host = 3
ports = ctl-a ctl-s

# --- array boxes on the host-adapter driver (vqxfc) --------------------------------
[array hbox1]
board = 0xE0010E11
driver = vqxfc
sd = a
pci = 00:0d.0
firmware = 2.38
serial = P56360H1
chassis_serial = G701BCDE0001

[array-unit hbox1.1]
fault_tolerance = raid5
drives = 0.0 0.1 0.2
size_mb = 69464

[array-accel hbox1]
batteries = 2
recharging = 3

[array hbox2]
board = 0xE0100E11
driver = vqxfc
sd = c
pci = 00:0d.0
firmware = 2.38
serial = P56360H2
chassis_serial = G701BCDE0002

[array-unit hbox2.1]
fault_tolerance = raid1
drives = 0.0 0.1
size_mb = 34732

[array hbox3]
board = 0xE0100E11
driver = vqxfc
sd = d
pci = 00:0d.1
firmware = 2.38
serial = P56360H3
chassis_serial = G701BCDE0003

[vqxfc]
plain = b
driver_version = 2.1.3

# --- a command-interface controller with two boxes behind it -----------------------
[array fcx0]
driver = kdxis
pci = 00:0f.0
driver_version = 1.4.2
serial = P56370C0
chassis_serial = K310FFEE0000
boxes = kbox1 kbox2

[array kbox1]
board = 0xE0110E11
driver = none
box_name = Rack 3 shelf 1
firmware = 3.10
large_map = yes
buses = 2
drives_per_bus = 14
serial = P56370K1
chassis_serial = K310FFEE0001
wwnn = 50:00:1f:e1:50:01:c0:00
wwpn = 50:00:1f:e1:50:01:c0:01

[array-unit kbox1.1]
fault_tolerance = raid5
drives = 0.0 0.1 1.0 1.1
spares = 1.5
size_mb = 104196

# Two tape drives on kbox1's buses (in its non-disk map); the first names
# itself through the maker's inquiry page.
[array-tape kbox1.0.12]
vendor = SONY
product = SDX-500C
revision = 0102
serial = KT0012SERIAL
page_cc_product = AIT 35 LVD
page_cc_revision = 0400
rewrites = 3
rereads = 4
errors = 7
bytes = 4096

[array-tape kbox1.1.13]
product = DLT 40/80
serial = KT0113SERIAL

[array kbox2]
board = 0xE0110E11
driver = none
firmware = 3.10
serial = P56370K2
chassis_serial = K310FFEE0002
wwnn = 50:00:1f:e1:50:02:c0:00
wwpn = 50:00:1f:e1:50:02:c0:01

[array-unit kbox2.1]
fault_tolerance = raid1
drives = 0.0 0.1
size_mb = 34732

# The boxes' controller boards: hbox1 an older box (its backplane from enclosure
# page 135), hbox2 and hbox3 fibre boxes, kbox1 and kbox2 SCSI-attached boxes.
# The storage boxes' backplanes: kbox1 with new-style backplanes on both buses
# (their state in the bus parameters), kbox2 and hbox1 with older ones (their
# state in the enclosure pages at target 7).
[array-box kbox1.0]
model = VBX1000
id = 1XEE DT
new_style = yes
serial = K310BP0001A

[array-box kbox1.1]
model = VBX1000
id = 1XEE DB
new_style = yes
serial = K310BP0001B

[array-box kbox2.0]
model = VBX700
id = 1X7E
serial = K310BP0002A
temperatures = 29 30 31

[array-box hbox1.0]
model = VBX700
id = 1X7E
serial = G701BP0001A

# --- the ROM: maker signature, the environment-variable entry and "$EVS" ---------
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
