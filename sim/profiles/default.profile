# Simulated Torvex TX-6400 server: two processors' worth of PCI, an embedded
# SCSI controller, a first-generation health ASIC with the maker's ROM
# services, a PCI bridge with an array controller behind it, and a
# fibre-channel adapter in a slot.
#
# Sections: [system], [pci BB:DD.F] (sim/pci.h), [memory 0xADDR] ("hex = .." /
# "text = .." bytes), [file /path] ("line = .." lines, "mode"), [tool NAME]
# ("line = .." output, "exit", "record = yes", "dir"); device modules read
# further sections of their own (see each module).

[system]
name = Torvex TX-6400 (simulated)
devmem_size = 0x1000000          # 16 MiB sparse /dev/mem
bios32 = 0xFD6A0                 # "_32_" BIOS32 directory header (none: no BIOS32)
# bios32_entry = 0xFD6B0         # the directory's entry (default: header + 16)
# pcibios = no                   # no "$PCI" service
# pci_exclusive_irqs = 0x0000    # BX of the routing-options answer
pcibios_base = 0xF0000           # "$PCI" service: base, length, entry offset
pcibios_length = 0x10000
pcibios_offset = 0xE1A0
proc_vqxpci = no                 # the health driver (vqxasm) publishes /proc/vqxpci
cpus = 2

[pci 00:00.0]
name = Torvex host bridge
vendor = 0x1166
device = 0x0012
class = 0x060000
revision = 0x13

[pci 00:00.1]
name = Torvex host bridge
vendor = 0x1166
device = 0x0012
class = 0x060000
revision = 0x13

[pci 00:02.0]
name = Embedded 10/100 Ethernet
vendor = 0x8086
device = 0x1229
class = 0x020000
revision = 0x08
subvendor = 0x0e11
subdevice = 0xb134
irq_line = 5
slot = 0
link = 0x62

[pci 00:03.0]
name = Embedded VGA
vendor = 0x1002
device = 0x4752
class = 0x030000
revision = 0x27
subvendor = 0x0e11
subdevice = 0x001e
slot = 0
link = 0x63

[pci 00:04.0]
name = Torvex health management ASIC
vendor = 0x0e11
device = 0xa0f0
class = 0x088000
subvendor = 0x0e11
subdevice = 0xb0f3
irq_line = 11
cfg = 10: 01 18 00 00 00 00 bf fe   # I/O window 0x1800, memory window 0xfebf0000
slot = 0
link = 0x61

# Slot 5: routed, with no board in it.
[pci 00:05.0]
empty = yes
slot = 5
link = 0x64

[pci 00:0e.0]
name = Ultra3 SCSI controller
vendor = 0x1000
device = 0x0021
class = 0x010000
revision = 0x01
subvendor = 0x0e11
subdevice = 0x00da
irq_line = 10
slot = 3
link = 0x60
bitmap = 0xdeb8
cfg = 10: 01 e8 00 00              # I/O range of its first channel

[pci 00:0e.1]
name = Ultra3 SCSI controller
vendor = 0x1000
device = 0x0021
class = 0x010000
revision = 0x01
subvendor = 0x0e11
subdevice = 0x00da
irq_line = 10
irq_pin = 2
cfg = 10: 01 e4 00 00              # I/O range of its second channel

[pci 00:0f.0]
name = South bridge
vendor = 0x1166
device = 0x0200
class = 0x060100
revision = 0x50

[pci 00:0f.1]
name = IDE controller
vendor = 0x1166
device = 0x0211
class = 0x01018a

[pci 00:0f.2]
name = USB controller
vendor = 0x1166
device = 0x0220
class = 0x0c0310
revision = 0x04
irq_line = 9

[pci 00:10.0]
name = Embedded Gigabit Ethernet
vendor = 0x8086
device = 0x1010
class = 0x020000
revision = 0x01
subvendor = 0x0e11
subdevice = 0x00db
irq_line = 5

[pci 01:01.0]
name = PCI-to-PCI bridge
vendor = 0x8086
device = 0xb154
class = 0x060400
secondary = 2
slot = 4
link = 0x61
bitmap = 0xdeb8

[pci 02:04.0]
name = Array controller
vendor = 0x0e11
device = 0xb060
class = 0x010400
revision = 0x01
subvendor = 0x0e11
subdevice = 0x4070
irq_line = 7

[pci 03:02.0]
name = Fibre Channel host adapter
vendor = 0x1077
device = 0x2300
class = 0x0c0400
revision = 0x01
subvendor = 0x0e11
subdevice = 0x0100
irq_line = 15
slot = 10
link = 0x6a
bitmap = 0x1e20

[pci 03:03.0]
name = Fibre Channel array controller (kdxis)
vendor = 0x0e11
device = 0x0046
class = 0x010400
subvendor = 0x7200
subdevice = 0x0e11

[file /etc/redhat-release]
line = Red Hat Linux Advanced Server release 2.1AS (Pensacola)

# IDE devices on the south bridge's IDE controller (sections of sim/ide).
[ide hda]
pxe = yes                        # the PXE stamp in its first 4 KiB
media = disk
model = ST320413A
serial = 7EC0A1B2
firmware = 3.39
sectors = 39102336
transfer = udma2
smart = yes
attribute = 1 117 6
attribute = 5 100 36
attribute = 194 38 0

[ide hdc]
media = cdrom
model = CD-224E
firmware = 9.9A

# The operating system's network configuration (sections of sim/host): eth0
# static with an alias on the first Ethernet function, eth1 by DHCP on the
# second.
[network]
hostname = txserver
domain = lab.example
gateway = 192.168.1.1

[nic eth0]
mac = 00:0E:7F:A1:B2:C3
address = 192.168.1.10
mask = 255.255.255.0
alias = 192.168.1.20
# its driver's view (sim/nic): embedded port, file in /proc/net/nicinfo
directory = nicinfo
pci = 00:02.0
driver = e100
driver_version = 2.3.18
irq = 5
io = 0x2000
mem = 0xfebff000
link = up
speed = 100
duplex = full
line = Tx_Packets 1201
line = Rx_Packets 1843

[nic eth1]
mac = 00:0E:7F:A1:B2:C4
address = 10.1.0.15
mask = 255.255.0.0
dhcp = yes
# its driver's view (sim/nic): the gigabit port, file in /proc/net/PRO_LAN_Adapters
directory = pro
pci = 00:10.0
driver = e1000
driver_version = 4.4.12
irq = 5
io = 0x3000
mem = 0xfeb80000
link = up
speed = 1000
duplex = full

[file /etc/resolv.conf]
line = domain lab.example
line = search lab.example
line = nameserver 192.168.1.2
line = nameserver 192.168.1.3
line = options timeout:2 attempts:3

[file /etc/hosts]
line = "# Hosts of the simulated server"
line = 127.0.0.1	localhost.localdomain   localhost txserver
line = ::1	localhost6.localdomain6 localhost6
line = 2001:db8::10	txserver6.lab.example txserver6
line = 192.168.1.10	txserver.lab.example txserver

# The file systems the foundation stand-in zagfdtnsimd publishes:
# index, size and used space in MB, description.
[file /opt/torvex/foundation/filesys.fixture]
line = 1 8063 2520 /
line = 2 2016 1633 /var
line = 3 16128 4032 /home

# The remote management board (sections of sim/board): a board on the channel
# driver (class 5), which the rack's IPMB traffic needs.
[board]
login_name = Administrator       # user record (8) and user list (0x0C)
user_name = Administrator
nic_mac = 00:50:8B:A0:B1:C2       # network settings (0x32)
nic_ip = 192.168.1.30
nic_mask = 255.255.255.0
nic_gateway = 192.168.1.1
nic_dns = 192.168.1.2
nic_name = txserver-rjb
class = 5
generation = tvb
firmware_version = 0x0105
firmware_date = 0x29C80000       # 07/04, year bits 10
server_name = tx6400
system_id = 0012345678

# The rack behind the board's IPMB (sections of sim/rack): the server
# enclosure (the local chassis, read first), power enclosures in power zones 2
# and 4 with six supplies each (supply 3 of the first runs warm), and a third
# power enclosure that the rack agent takes no more.
[rack]
own_address = 0xB4

[chassis 0x0110]
record_id = 1
manufacturer = 0x11
product = 2
next = 0x0120
firmware = 2.10
zone = 1
serial = SRV-ENC-0001
bay = 0x11 0x0002
health = 28 0xF0 0xF1 0x00 0x04 0x03 0x03 0x01
memory = 2: Torvex Rack 01
memory = 3: Server Enclosure 1
memory = 4: tx6400 blade
memory = 5: RACK-0001
memory_hex = 6: 00 00 00 00 00 00 00 00

[chassis 0x0120]
record_id = 2
manufacturer = 0x11
product = 3
previous = 0x0110
next = 0x0130
firmware = 1.04
zone = 2
serial = PWR-ENC-0002
bay = 0x11 0x0004
bay = 0x11 0x0004
bay = 0x11 0x0004
bay = 0x11 0x0004
bay = 0x11 0x0004
bay = 0x11 0x0004
power = 33 31 32 0x01 0x00 0x00
supply = 1: 0x01 0x20 0x03 0x00 0x00 0x10 0x00 0x00 0x01 0x00 0xE6 0x00 25 40 50 35 45 60 0x03 1 5
supply = 2: 0x01 0x20 0x03 0x00 0x00 0x10 0x00 0x00 0x01 0x00 0xE6 0x00 25 40 50 35 45 60 0x03 1 5
supply = 3: 0x01 0x20 0x03 0x00 0x00 0x10 0x00 0x00 0x01 0x00 0xE6 0x00 30 40 50 45 40 60 0x03 1 5
supply = 4: 0x01 0x20 0x03 0x00 0x00 0x10 0x00 0x00 0x01 0x00 0xE6 0x00 25 40 50 35 45 60 0x03 1 5
supply = 5: 0x01 0x20 0x03 0x00 0x00 0x10 0x00 0x00 0x01 0x00 0xE6 0x00 25 40 50 35 45 60 0x03 1 5
supply = 6: 0x01 0x20 0x03 0x00 0x00 0x10 0x00 0x00 0x01 0x00 0xE6 0x00 25 40 50 35 45 60 0x03 1 5
memory_hex = 6: 00 00 00 00 00 00 00 00

[chassis 0x0130]
record_id = 3
manufacturer = 0x11
product = 3
previous = 0x0120
next = 0x0140
firmware = 1.04
zone = 4
serial = PWR-ENC-0003
bay = 0x11 0x0004
bay = 0x11 0x0004
bay = 0x11 0x0004
bay = 0x11 0x0004
bay = 0x11 0x0004
bay = 0x11 0x0004
power = 33 31 32 0x01 0x00 0x00
supply = 1: 0x01 0x20 0x03 0x00 0x00 0x10 0x00 0x00 0x01 0x00 0xE6 0x00 25 40 50 35 45 60 0x03 1 5
supply = 2: 0x01 0x20 0x03 0x00 0x00 0x10 0x00 0x00 0x01 0x00 0xE6 0x00 25 40 50 35 45 60 0x03 1 5
supply = 3: 0x01 0x20 0x03 0x00 0x00 0x10 0x00 0x00 0x01 0x00 0xE6 0x00 25 40 50 35 45 60 0x03 1 5
supply = 4: 0x01 0x20 0x03 0x00 0x00 0x10 0x00 0x00 0x01 0x00 0xE6 0x00 25 40 50 35 45 60 0x03 1 5
supply = 5: 0x01 0x20 0x03 0x00 0x00 0x10 0x00 0x00 0x01 0x00 0xE6 0x00 25 40 50 35 45 60 0x03 1 5
supply = 6: 0x01 0x20 0x03 0x00 0x00 0x10 0x00 0x00 0x01 0x00 0xE6 0x00 25 40 50 35 45 60 0x03 1 5
memory_hex = 6: 00 00 00 00 00 00 00 00

[chassis 0x0140]
record_id = 4
manufacturer = 0x11
product = 3
previous = 0x0130
next = 0x0000
firmware = 1.04
zone = 4
serial = PWR-ENC-0004
bay = 0x11 0x0004
bay = 0x11 0x0004
bay = 0x11 0x0004
bay = 0x11 0x0004
bay = 0x11 0x0004
bay = 0x11 0x0004
power = 33 31 32 0x01 0x00 0x00
supply = 1: 0x01 0x20 0x03 0x00 0x00 0x10 0x00 0x00 0x01 0x00 0xE6 0x00 25 40 50 35 45 60 0x03 1 5
supply = 2: 0x01 0x20 0x03 0x00 0x00 0x10 0x00 0x00 0x01 0x00 0xE6 0x00 25 40 50 35 45 60 0x03 1 5
supply = 3: 0x01 0x20 0x03 0x00 0x00 0x10 0x00 0x00 0x01 0x00 0xE6 0x00 25 40 50 35 45 60 0x03 1 5
supply = 4: 0x01 0x20 0x03 0x00 0x00 0x10 0x00 0x00 0x01 0x00 0xE6 0x00 25 40 50 35 45 60 0x03 1 5
supply = 5: 0x01 0x20 0x03 0x00 0x00 0x10 0x00 0x00 0x01 0x00 0xE6 0x00 25 40 50 35 45 60 0x03 1 5
supply = 6: 0x01 0x20 0x03 0x00 0x00 0x10 0x00 0x00 0x01 0x00 0xE6 0x00 25 40 50 35 45 60 0x03 1 5
memory_hex = 6: 00 00 00 00 00 00 00 00

# The array controller behind the PCI-to-PCI bridge, on the older drive-array
# driver (sections of sim/array).
[array main]
driver = qdx
pci = 02:04.0
firmware = 2.34
marketing = A
serial = P4070DF1
accel_serial = A4070DF1
# A blink's time falls by 5 of this controller's units a second: 150 in the
# run's poll of 30 s, the step by which the drive-array agent counts every
# BlinkTime down at each refresh, so the three kinds of BlinkTime agree with
# the controller's own count.
blink_rate = 5

[array-unit main.1]
fault_tolerance = raid5
drives = 0.0 0.1 0.2
spares = 0.3
size_mb = 34732
stripe = 64

[array-unit main.2]
fault_tolerance = raid1
drives = 1.0 1.1
size_mb = 17366
stripe = 128

[array-accel main]
memory = 48
read_memory = 16
total_memory = 64
batteries = 2

# The embedded SCSI controller's two channels (sym53c8xx hosts 0 and 1) and
# their devices (sections of sim/scsi).
[scsi-host 0]
driver = sym53c8xx
pci = 00:0e.0

[scsi-host 1]
driver = sym53c8xx
pci = 00:0e.1

[scsi-dev 0:0:0:0]
type = disk
vendor = SEAGATE
product = ST336607LC
revision = 0006
serial = 3JA2C4F1
blocks = 71687372
prefail = yes
minutes = 41220

[scsi-dev 0:0:1:0]
type = disk
vendor = SEAGATE
product = ST336607LC
revision = 0006
serial = 3JA2D0E7
blocks = 71687372
prefail = yes
minutes = 41190

[scsi-dev 0:0:5:0]
type = tape
vendor = TORVEX
product = 20/40GB DAT 8 AL
revision = A110
serial = HU10234567

[scsi-dev 0:0:5:1]
type = changer
vendor = TORVEX
product = DAT AUTOLOADER
revision = A110
serial = AL10234567
elements = 8

[scsi-dev 1:0:2:0]
type = tape
vendor = TORVEX
product = 40/80GB DLT DRV
revision = V96
serial = PXB22S1234

[scsi-dev 1:0:4:0]
type = changer
vendor = TORVEX
product = SSL2020 LIBRARY
revision = 0217
serial = LIB0100
elements = 20
moves = 112

# The maker's ROM services and tables for the health driver, the ROM
# environment variables and the machine ports (sections of sim/health).
[rom]
system_id = 0x004a110e           # EISA system id on port 0xC80
cru_functions = 1 4 5 6 8         # 1: the identification light
# the health-hardware table: the [shaft] sections below
# The integrated management log's first entries (class, code, severity,
# free data): an overheated ambient sensor of zone 2 at 40C, a POST error, an
# ASR reset seen by the ROM, a cleared log.
iml = 2 1 2 01 00 00 02 08 28
iml = 10 1 2 00 31 37 38 35 2d 44 72 69 76 65 20 41 72 72 61 79 00
iml = 13 1 2
iml = 33 1 2 73 65 74 75 70 00

[nvram]
ev = JXHSTS 31
ev = JXHCPR 01 00 0a 00
ev = JXPHOB 00 00 00 00
ev = JXHCSM 00 0b 09 02 01 00      # the ROM's date 11/09/02 (bytes 1-3); byte 4 bit 0: a thermal event the health agent clears at start
ev = JXHLS1 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
ev = JXHLS3 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
# The standard-equipment agent's settings: form factor and rack role
# (JXHWQM), the boot target (JXTBT1), the rack manager's presence (JXHUV),
# its type, serial number, address and web host (JXHRN4-JXHRN7).
# The server's service number (JXHSRV), failed and disabled processors
# (JXHCPF, JXHCPD: none).
text = JXHSRV TX64A0042
ev = JXHCPF 00
ev = JXHCPD 00
ev = JXHWQM 40 02
ev = JXTBT1 00 00
ev = JXHUV 01
ev = JXHRN4 00 00 00 00 01
text = JXHRN5 SN-RACK-001
ev = JXHRN6 0a 00 00 07
text = JXHRN7 rack7

# The recovery timer's settings (health agent): reset on a hang, one
# recovery so far of at most three, pager on, dial-in and dial-out off.
ev = JXHRST 31
ev = JXHBOS 30
ev = JXHRLM 33
ev = JXHRCN 31
ev = JXHPGN 31
text = JXHPNM 5551234
ev = JXHMSG 31 32 23
ev = JXHCOM 30
ev = JXHBPS 34
ev = JXHDIS 30
ev = JXHDOS 30
text = JXHDON 5559876
ev = JXHNET 30
ev = JXHPMS 00 00 00 00 00 00 00 00 00

[health]
port61 = 0x00
# The ASIC's IIC bus: an LM75 (0x90) and a MAX1617 (0x98) temperature sensor.
iic = 0x90 lm75 00:1a 01:00 02:4b 03:50
iic = 0x98 max1617 00:1c 01:21 05:46 07:50
# GPI lines 2 and 3 (presence of the hot-pluggable fans), 10 (the health
# request input at its normal value 1), 12-15 (supplies 1 and 2 good and
# present; bay 3 empty) high: the machine as it stands.
gpi = 2 3 10 12 13 14 15
enable = 20                          # a line the ROM enabled that no feature of the table uses


# The fibre-channel adapter's fabric: an array controller, a switch and a
# switch inside the array's box
# (sections of sim/fc and sim/array).
[array fcarray]
driver = none
firmware = 4.32
large_map = yes
buses = 2
drives_per_bus = 16
serial = P56350F1
chassis_serial = D123ABCD5678
wwnn = 50:00:1f:e1:50:00:c0:00

[array-unit fcarray.1]
fault_tolerance = raid5
drives = 0.0 0.1 0.2
size_mb = 69464

[fc-port fcarray-ctl]
kind = array
array = fcarray
wwnn = 50:00:1f:e1:50:00:c0:00
wwpn = 50:00:1f:e1:50:00:c0:01
port_id = 0x021300
product = VBX1000

[fc-port fabric-switch]
kind = switch
wwnn = 10:00:00:60:69:51:0e:8c
wwpn = 20:00:00:60:69:51:0e:8c
port_id = 0xfffc02
vendor = TORVEX
product = VBX Fabric Sw 6

# A switch inside the array's box: its port name is the box's node name with
# a last digit of 4 (slot 1).
[fc-port shelf-switch]
kind = switch
wwnn = 10:00:00:60:69:51:0e:c4
wwpn = 50:00:1f:e1:50:00:c0:04
port_id = 0xfffc03
vendor = TORVEX
product = VBX Fabric Sw 6
name = shelf-switch

[fc-adapter fc0]
driver = qla2300
pci = 03:02.0
wwnn = 20:00:00:e0:8b:0a:0b:0c
wwpn = 21:00:00:e0:8b:0a:0b:0c
port_id = 0x021100
serial = 21 34 12 00
model = QLA2340
ports = fabric-switch shelf-switch fcarray-ctl

# A command-interface controller with a storage box holding a tape drive.
[array fcx0]
driver = kdxis
pci = 03:03.0
driver_version = 1.4.2
serial = P56370C9
chassis_serial = K310FFEE0090
boxes = tbox

[array tbox]
board = 0xE0110E11
driver = none
firmware = 3.10
large_map = yes
buses = 2
drives_per_bus = 14
serial = P56370T1
chassis_serial = K310FFEE0091
wwnn = 50:00:1f:e1:50:09:c0:00
wwpn = 50:00:1f:e1:50:09:c0:01

[array-unit tbox.1]
fault_tolerance = raid1
drives = 0.0 0.1
size_mb = 34732

[array-tape tbox.0.12]
product = DLT 40/80
serial = KT9012SERIAL
# SMBIOS 2.3: BIOS, system (a product of the Stalwyne family), enclosure and
# the maker's enclosure-and-bay record (type 204).
[smbios]
version = 2.3

[smbios 0]
data = 01 02 00 f0 03 ff 80 98 8b 3f 01 00 00 00 03 04
string = Torvex
string = P24
string = 11/09/2002

[smbios 1]
data = 01 02 00 03 32 a7 51 3c 10 6e 4b 2d 9f 04 00 02 a5 d4 11 7e 06
string = Torvex
string = Stalwyne W5 G2
string = TVX0A1000123

[smbios 3]
data = 01 17 00 02 03 03 03 03 02
string = Torvex
string = TVX0A1000123
string = LAB-0042

[smbios 204]
data = 01 02 03 04 10 03
string = Rack R12
string = Enclosure E3
string = Blade Enclosure 16
string = 3

# The inventory: two Xeon processors of 2800 MHz (the table lists socket 2
# first) with a 512 KB level-2 cache each and the maker's processor records
# (APIC id, slot, processor number); four USB ports and two serial ports
# among the port connectors; PCI slots 4 and 10 in use and slot 5 empty, with
# the maker's slot records; port and password states, the maker's string
# with the server id, two micro-patches; system memory of four modules (8, 8,
# 4 and 4 GiB: the 24 GiB of /proc/meminfo) on memory board 1.
[smbios 4]
handle = 17
data = 01 03 b3 02 0a 00 00 00 00 00 00 00 00 00 85 00 f0 0a f0 0a 41 00 ff ff 21 00 ff ff
string = Slot 1 Proc 2
string = Intel(R) Xeon
[smbios 4]
handle = 16
data = 01 03 b3 02 0a 00 00 00 00 00 00 00 00 00 85 00 f0 0a f0 0a 41 00 ff ff 20 00 ff ff
string = Slot 1 Proc 1
string = Intel(R) Xeon
[smbios 197]
data = 10 00 00 01 01 01
[smbios 197]
data = 11 00 01 00 01 02

[smbios 7]
handle = 32
data = 00 81 02 08 80 08 80 00 00 00 00 0a 00 00 00
[smbios 7]
handle = 33
data = 00 81 02 08 80 08 80 00 00 00 00 0a 00 00 00

[smbios 8]
data = 00 00 00 00 10
[smbios 8]
data = 00 00 00 00 09
[smbios 8]
data = 00 00 00 00 10
[smbios 8]
data = 00 00 00 00 10
[smbios 8]
data = 00 00 00 00 10

[smbios 9]
data = 01 12 06 04 04 04 00 04 01
string = PCI-X Slot 4
[smbios 9]
data = 01 12 06 03 04 05 00 04 01
string = PCI-X Slot 5
[smbios 9]
data = 01 0e 06 04 04 0a 00 04 01
string = PCI Slot 10
[smbios 192]
data = 00 04 01 00 00 00 85 00 85 00
[smbios 192]
data = 00 05 01 00 00 00 85 00 85 00
[smbios 192]
data = 00 0a 00 00 00 00 42 00 ff ff

[smbios 194]
data = 05
[smbios 195]
data = 01
string = abc0e11a0b1zzz
[smbios 198]
data = 00 00 11
[smbios 199]
data = 11 00 00 00 20 01 09 15 06 08 01 00 22 00 00 00 20 02 10 16 06 08 02 00

[smbios 16]
handle = 64
data = 03 03
[smbios 17]
handle = 65
data = 40 00 fe ff 48 00 40 00 00 20 09 00 01 00 00 80 00 85 00
string = DIMM 1
[smbios 17]
handle = 66
data = 40 00 fe ff 48 00 40 00 00 20 09 00 01 00 00 80 00 85 00
string = DIMM 2
[smbios 17]
handle = 67
data = 40 00 fe ff 48 00 40 00 00 10 09 00 01 00 00 80 00 85 00
string = DIMM 3
[smbios 17]
handle = 68
data = 40 00 fe ff 48 00 40 00 00 10 09 00 01 00 00 80 00 85 00
string = DIMM 4
[smbios 202]
data = 41 00 01 01
[smbios 202]
data = 42 00 01 02
[smbios 202]
data = 43 00 01 03
[smbios 202]
data = 44 00 01 04

# The operating system as the deployment agent's inventory reads it (sim/host).
[host]
version = Linux version 2.4.9-e.3smp (builder@build.lab.example) (gcc version 2.96 20000731 (Red Hat Linux 7.2 2.96-108.1)) #1 SMP Fri May 3 16:48:54 EDT 2002
cpus = 2
cpu_vendor = GenuineIntel
cpu_model = Intel(R) Xeon(TM) CPU 2.40GHz
cpu_mhz = 2392.148
mouse = psaux
process = init
process = syslogd
process = crond
agent_package = tellano-rivagent-5.5-7.i386.rpm
agent_package_date = 1024056000  # 2002-06-14 12:00:00 UTC

[mount /]
device = /dev/hda2
fstype = ext3
blocks = 18041708
used = 3204296

[mount /boot]
device = /dev/hda1
fstype = ext2
blocks = 101089
used = 9290

[mount /mnt/share]
device = //fileserver/share
fstype = smbfs
blocks = 41943040
used = 10485760

[rpm tellano-rivagent]
version = 5.5
release = 7
arch = i386
summary = Tellano Deployment Agent for Linux

[rpm bash]
version = 2.05
release = 8
summary = The GNU Bourne Again shell (bash) version 2.05.

[rpm glibc]
version = 2.2.4
release = 24
summary = The GNU libc libraries.

[rpm openssh]
version = 2.9p2
release = 12
summary = The OpenSSH implementation of SSH protocol versions 1 and 2.

[rpm openssh-server]
version = 2.9p2
release = 12
summary = The OpenSSH server daemon.

[rpm kernel-headers]
version = 2.4.9
release = e.3
summary = Header files for the Linux kernel.

[rpm man-pages]
version = 1.39
release = 6
arch = noarch
summary = Man (manual) pages from the Linux Documentation Project.

[service network]
levels = 2345

[service syslog]
levels = 2345

[service sshd]
levels = 2345
running = yes

[service apmd]
levels = 5

[service telnet]
xinetd = yes
on = yes

[service finger]
xinetd = yes
on = no

[floppy 0]
type = H1440

# Name tables and the USB devices of the distribution (excerpts).
[file /usr/share/pci.ids]
line = "# PCI ids (excerpt)"
line = "0e11  Torvex Computer Corporation"
line = "	0046  Fibre Channel Array Controller"
line = "	a0f0  Health Management ASIC"
line = "	b060  Array Controller"
line = "1000  LSI Logic / Symbios Logic"
line = "	0021  53C1000/1000R/1010R/1010-33 PCI to Ultra160 SCSI Controller"
line = "1002  ATI Technologies Inc"
line = "	4752  Rage XL"
line = "1077  QLogic Corp."
line = "	2300  QLA2300 64-bit FC-AL Adapter"
line = "1166  ServerWorks"
line = "	0012  CNB20LE Host Bridge"
line = "	0200  OSB4 South Bridge"
line = "	0211  OSB4 IDE Controller"
line = "	0220  OSB4/CSB5 OHCI USB Controller"
line = "8086  Intel Corp."
line = "	1010  82546EB Gigabit Ethernet Controller (Copper)"
line = "	1229  82557/8/9 [Ethernet Pro 100]"
line = "	b154  21154 PCI-to-PCI Bridge"

[file /usr/share/usb.ids]
line = "# USB ids (excerpt)"
line = "1234  Example Peripherals"
line = "	5678  USB Keyboard"
line = "abcd  Example Storage"
line = "	1234  Flash Disk"

[file /proc/bus/usb/devices]
line = "T:  Bus=01 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=12  MxCh= 2"
line = "D:  Ver= 1.00 Cls=09(hub  ) Sub=00 Prot=00 MxPS= 8 #Cfgs=  1"
line = "P:  Vendor=0000 ProdID=0000 Rev= 0.00"
line = "S:  Product=USB OHCI Root Hub"
line = "I:  If#= 0 Alt= 0 #EPs= 1 Cls=09(hub  ) Sub=00 Prot=00 Driver=hub"
line = "T:  Bus=01 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=  2 Spd=1.5 MxCh= 0"
line = "D:  Ver= 1.10 Cls=00(>ifc ) Sub=00 Prot=00 MxPS= 8 #Cfgs=  1"
line = "P:  Vendor=1234 ProdID=5678 Rev= 1.00"
line = "S:  Product=Keyboard"
line = "I:  If#= 0 Alt= 0 #EPs= 1 Cls=03(HID  ) Sub=01 Prot=01 Driver=keyboard"
line = "T:  Bus=01 Lev=01 Prnt=01 Port=01 Cnt=02 Dev#=  3 Spd=12  MxCh= 0"
line = "D:  Ver= 1.10 Cls=00(>ifc ) Sub=00 Prot=00 MxPS=64 #Cfgs=  1"
line = "P:  Vendor=abcd ProdID=1234 Rev= 1.00"
line = "S:  Product=Mass Storage"
line = "I:  If#= 0 Alt= 0 #EPs= 2 Cls=08(stor.) Sub=06 Prot=50 Driver=usb-storage"

# Memory in the 2.4 layout: 24 GiB.
[file /proc/meminfo]
line = "        total:    used:    free:  shared: buffers:  cached:"
line = "Mem:  25769803776 2147483648 23622320128        0 134217728 1073741824"
line = "Swap: 2147483648        0 2147483648"
line = "MemTotal:     25165824 kB"
line = "MemFree:      23068672 kB"
line = "MemShared:           0 kB"
line = "Buffers:        131072 kB"
line = "Cached:        1048576 kB"

# The health-hardware table ("$SHF", sim/health/shaft_image.h): every feature
# of this first-generation machine. GPI lines: 0-1 hot-pluggable fans, 2-3
# their presence, 4-5 fixed fans, 6-7 plain temperature sensors, 8-11 the
# system features, 12-13 supplies good, 14-16 supplies present, 17-18
# processor power modules, 19 the identification light's button, 32 memory
# errors.
[shaft]
version = 1.0
revision = 01 00 TX6400 SHAFT rev A
asic = 01 00 00 00 00 00 00          # ASIC information: memory window used
asic = 02 00 20 00                   # interrupt mask 2000h
nmi = 01 00
blowout = 01 7c                      # fans back after 600 s without conditions
env_rom = 01 00 00 00 00

[shaft asr]                          # the recovery timer, reloaded every minute
id = 1
device = 1
mechanism = interrupt 20 01 40 00
mechanism = enable 20 01 40 00
mechanism = polling 20 05 3c 00 00

[shaft ecc]                          # three errors of a unit within 10 minutes trip it
id = 1
device = 1
flags = 0x41                         # one error record read per pass; kept armed
events = 0x02 0x7c
fields = 00 00 01 00 0a 00
mechanism = interrupt 20 02 20 00 00 00 00    # line 32
mechanism = monitor 20 02 20 00 00 00 00
mechanism = enable 20 01 10 00

[shaft indicator]                    # the identification light: its state from the CRU,
id = 1                               # its button on GPI line 19, scan-chain output 2
device = 2
flags = 0x41                         # read and verified once; kept armed
fields = 00 00
mechanism = interrupt 20 02 13 00 00 00 00
mechanism = monitor 20 02 13 00 00 00 00
mechanism = detect 20 02 13 00 00 00 00
mechanism = enable 20 01 10 00
mechanism = extra5 20 04 03 02 f8 01 00

[shaft shutdown]                     # the shutdown input: an immediate shutdown
id = 1
device = 1
flags = 0x41                         # read and verified once; kept armed
reaction = 0x0001 0x0001
mechanism = interrupt 20 02 08 00 00 00 00
mechanism = monitor 20 02 08 00 00 00 00
mechanism = enable 20 01 10 00

[shaft power_state]
id = 1
device = 1
flags = 0x41                         # read and verified once; kept armed
mechanism = interrupt 20 02 09 00 00 00 00
mechanism = monitor 20 02 09 00 00 00 00
mechanism = enable 20 01 10 00

[shaft health_request]
id = 1
device = 1
flags = 0x41                         # read and verified once; kept armed
mechanism = interrupt 20 02 0a 00 00 00 00
mechanism = monitor 20 02 0a 00 00 00 00
mechanism = enable 20 01 10 00

[shaft crash_cart]
id = 1
device = 1
flags = 0x41                         # read and verified once; kept armed
mechanism = interrupt 20 02 0b 00 00 00 00
mechanism = monitor 20 02 0b 00 00 00 00
mechanism = enable 20 01 10 00

# Fans: group 1 (two hot-pluggable, redundant while both work), group 2 (two
# fixed); losing group 2's redundancy asks for a shutdown.
[shaft fan]
id = 1
device = 1
flags = 0x41                         # read and verified once; kept armed
location = 0x0021
redundancy = 0x0045
reaction = 0x0008 0x0010
events = 0x0a 0x7c
fields = 04 00 00 00 00              # hot-pluggable
mechanism = monitor 20 02 00 00 00 00 00
mechanism = detect 20 02 02 20 00 00 00
mechanism = interrupt 20 01 05 00
mechanism = enable 20 01 05 00

[shaft fan]
id = 2
device = 1
flags = 0x41                         # read and verified once; kept armed
location = 0x0021
redundancy = 0x0045
reaction = 0x0008 0x0010
events = 0x0a 0x7c
fields = 04 00 00 00 00
mechanism = monitor 20 02 01 00 00 00 00
mechanism = detect 20 02 03 20 00 00 00
mechanism = interrupt 20 01 05 00
mechanism = enable 20 01 05 00

[shaft fan]
id = 3
device = 1
flags = 0x41                         # read and verified once; kept armed
location = 0x0022
redundancy = 0x0085
reaction = 0x0001 0x0008
events = 0x0a 0x7c
fields = 00 00 00 00 00
mechanism = monitor 20 02 04 00 00 00 00
mechanism = interrupt 20 02 04 00 00 00 00
mechanism = enable 20 01 01 00

[shaft fan]
id = 4
device = 1
flags = 0x41                         # read and verified once; kept armed
location = 0x0022
redundancy = 0x0085
reaction = 0x0001 0x0008
events = 0x0a 0x7c
fields = 00 00 00 00 00
mechanism = monitor 20 02 05 00 00 00 00
mechanism = interrupt 20 02 05 00 00 00 00
mechanism = enable 20 01 01 00

# Temperature sensors: two plain over-temperature inputs, an LM75 and a
# MAX1617 read every 30 s (fields: capability, threshold). Reaction bits: 0
# a shutdown, 1 a shutdown only when the thermal degraded action asks for one,
# 3 the caution texts, 5 none for the driver; past its limit a sensor reads
# degraded with bit 0 or 1, failed with bit 5 (sensor 2).
[shaft sensor]
id = 1
device = 1
flags = 0x41                         # read and verified once; kept armed
location = 0x0003
reaction = 0x0001 0x0001
fields = 00 00 46
mechanism = monitor 20 02 06 00 00 00 00
mechanism = interrupt 20 02 06 00 00 00 00
mechanism = enable 20 01 01 00

[shaft sensor]
id = 2
device = 2
flags = 0x41                         # read and verified once; kept armed
location = 0x0001
reaction = 0x0028 0x0028
fields = 00 00 32
mechanism = monitor 20 02 07 00 00 00 00
mechanism = interrupt 20 02 07 00 00 00 00
mechanism = enable 20 01 01 00

[shaft sensor]
id = 3
device = 4
location = 0x0002
flags = 0x01                         # one reading per pass
reaction = 0x0001 0x0001
fields = 00 00 50
mechanism = extra4 22 02 90 00 03 ff 00    # the chip on the IIC bus
mechanism = enable 20 01 40 00             # always on
mechanism = polling 20 05 1e 00 00

[shaft sensor]
id = 4
device = 5
location = 0x0006
flags = 0x01
reaction = 0x000A 0x000A
fields = 00 00 50
mechanism = extra4 22 02 98 00 03 ff 00
mechanism = enable 20 01 40 00
mechanism = polling 20 05 1e 00 00

# Power supplies: two standard supplies in one group (redundant while two
# work) and an empty third bay, all hot-pluggable (capability bit 0). While
# the group is redundant a supply's event only carries the modifier flag;
# once it is not, a failure asks for a shutdown.
[shaft power_supply]
id = 1
device = 1
flags = 0x41                         # read and verified once; kept armed
location = 0x0021
redundancy = 0x0045
reaction = 0x0001 0x0008
fields = 01 00                       # hot-pluggable
mechanism = monitor 20 02 0c 20 00 00 00    # working while high
mechanism = detect 20 02 0e 20 00 00 00
mechanism = interrupt 20 01 05 00
mechanism = enable 20 01 05 00

[shaft power_supply]
id = 2
device = 1
flags = 0x41                         # read and verified once; kept armed
location = 0x0041
redundancy = 0x0045
reaction = 0x0001 0x0008
fields = 01 00                       # hot-pluggable
mechanism = monitor 20 02 0d 20 00 00 00
mechanism = detect 20 02 0f 20 00 00 00
mechanism = interrupt 20 01 05 00
mechanism = enable 20 01 05 00

[shaft power_supply]
id = 3
device = 1
flags = 0x41                         # read and verified once; kept armed
location = 0x0061
redundancy = 0x0045
reaction = 0x0001 0x0008
fields = 01 00                       # hot-pluggable
mechanism = monitor 20 02 1e 20 00 00 00
mechanism = detect 20 02 10 20 00 00 00
mechanism = interrupt 20 01 05 00
mechanism = enable 20 01 05 00

# Processor power modules: two in one group, redundant while both work
# (fields: two ROM bytes, the slot and socket they feed, the module's number,
# 1: a processor's; its event-log entries name it by these three).
# Lines 17-18 go high when a module fails, 21-22 when one is pulled.
# Module 1's words ask for the immediate shutdown (bit 0), module 2's only
# mark its events (bit 3 while redundant, bit 2 otherwise).
[shaft vrm]
id = 1
device = 1
flags = 0x41                         # read and verified once; kept armed
location = 0x0001
redundancy = 0x0045
reaction = 0x0001 0x0001
events = 0x0a 0x7c                   # at most 10 events in 124 s
fields = 00 00 01 00 01
mechanism = monitor 20 02 11 00 00 00 00
mechanism = detect 20 02 15 00 00 00 00
mechanism = interrupt 20 01 05 00
mechanism = enable 20 01 05 00

[shaft vrm]
id = 2
device = 1
flags = 0x41                         # read and verified once; kept armed
location = 0x0002
redundancy = 0x0045
reaction = 0x0004 0x0008
events = 0x0a 0x7c                   # at most 10 events in 124 s
fields = 00 00 02 00 01
mechanism = monitor 20 02 12 00 00 00 00
mechanism = detect 20 02 16 00 00 00 00
mechanism = interrupt 20 01 05 00
mechanism = enable 20 01 05 00

# What the standard-equipment agent reads besides SMBIOS: the ROM's
# identification area (family 386P3, type 24; "TORVEX" follows at FFFEAh) and
# date, the BIOS data area (two serial ports, one parallel port, the EGA/VGA
# byte, an enhanced keyboard), the redundant ROM's date (SMBIOS type 193), the
# system information record 15 (not an EISA machine; byte 8 bit 0 announces
# the IRC feature to the health agent), configuration memory,
# the board-id database, the partition table and the tools it runs.
[memory 0xFFFE4]
hex = 50 00 00 03 32 34
[memory 0xFFFF5]
text = 11/09/02
[memory 0x400]
hex = f8 03 f8 02 00 00 00 00 78 03
[memory 0x487]
hex = 60
[memory 0x496]
hex = 10

[smbios 193]
data = 01 01
string = 06/20/2002

[romtable 15]
data = 00 00 00 00 00 00 00 00 01 00 00 00 00 00

# The memory configuration record of the health agent: memory type 4 (the
# module and slot in the syndrome word), error-count threshold 10.
[romtable 12]
data = 00 00 00 04 0a 00 00 00

# Configuration memory (ports 70h/71h): clock registers, one 1.44 MB
# diskette, a fixed disk of the user type 47 (12h = F0h, 19h = 2Fh: the
# ROM's fixed-disk table below), base memory 640 KB, extended memory 63 MB,
# machine byte 65h (24h).
[cmos]
data = 00 00 00 00 00 00 00 00 00 00 26 02 50 80 00 00
data = 40 00 f0 00 01 80 02 00 fc 2f 00 00 00 00 00 00
data = 00 00 00 00 65 00 00 00 00 00 00 00 00 00 00 00

# The ROM's fixed-disk parameter table (16-byte entries from FE3F1h): type 47
# at FE6E1h, 1024 cylinders, 16 heads, 63 sectors a track (504 MB).
[memory 0xFE6E1]
hex = 00 04 10 00 00 ff ff 00 08 00 00 00 00 00 3f 00

[file /opt/torvex/server/etc/vqxbssa.txt]
line = "# Board, company and PCI names"
line = "COMPANY  VQX       Torvex Corporation"
line = "PCICLASS 01 00 00  Mass storage controller - SCSI bus controller"
line = "PCICLASS 01 04 00  Mass storage controller - RAID controller"
line = "PCICLASS 02 00 00  Network controller - Ethernet controller"
line = "PCICLASS 03 00 00  Display controller - VGA compatible controller"
line = "PCICLASS 08 80 00  Base system peripheral - Other system peripheral"
line = "PCICLASS 0C 04 00  Serial bus controller - Fibre Channel"
line = "PCICLASS FF ?? ??  Unknown device"
line = "PCIBOARD 1229E11B  Embedded 10/100 Ethernet"
line = "PCIBOARD B0600E11  Array Controller"
line = "PCIBOARD 80861229  Embedded 10/100 Ethernet"
line = "PCIBOARD 80861010  Embedded Gigabit Ethernet"
line = "PCIBOARD 10024752  Integrated Video Controller"
line = "PCIBOARD 0E11A0F0  Health Management Controller"
line = "PCIBOARD 10000021  Ultra3 SCSI Controller"
line = "PCIBOARD 0E11B060  Array Controller"
line = "PCIBOARD 10772300  Fibre Channel Host Adapter"

[file /proc/partitions]
line = "major minor  #blocks  name"
line = ""
line = "   3     0   19551168 hda"
line = "   3     1     104391 hda1"
line = "   3     2   18041715 hda2"

# fdisk lists a partition of the maker's diagnostics: a station may reboot the
# server into it.
[tool fdisk]
dir = /sbin
line = "Disk /dev/hda: 255 heads, 63 sectors, 2434 cylinders"
line = "/dev/hda1   *         1        13    104391   12  Torvex diagnostics"
line = "/dev/hda2            14      2259  18041715   83  Linux"

[tool pkginfo]
line = "   PKGINST:  zagsvr"
line = "   VERSION:  7.20.0a"

# The simulated server's sleep returns at once (the reboot it waits for is
# only recorded).
[tool sleep]
dir = /bin
record = yes
