# Simulated Torvex server with fibre-channel storage: two adapters (a qla2300
# and a qla2200) on one fabric with a redundant pair of array controllers in
# one enclosure (per-bus drive maps), a single array controller on a loop
# (small drive map), a fabric switch and a port that never answers.
#
# Sections: [system], [pci BB:DD.F] (see sim/pci.h); [array NAME],
# [array-unit NAME.U], [array-drive NAME.B.P] (sim/array/array_module.cpp);
# [fc-adapter NAME], [fc-port NAME] (sim/fc/fc.cpp).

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
