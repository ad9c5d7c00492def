# Simulated Torvex server with network adapters: an embedded Ethernet port, a
# dual-port board, a single-port board whose driver leaves out its PCI bus,
# and a driver file that names an interface the kernel does not have; the
# files lie in both drivers' directories. A channel-attached management
# board takes the link traps.
#
# Sections: [system], [pci BB:DD.F] (see sim/pci.h); [network], [nic ethN]
# (see sim/host/host.cpp and sim/nic/nic.cpp); [board] (sim/board).

[system]
name = Torvex TX-6400 NIC (simulated)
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

[pci 00:02.0]
name = Embedded 10/100 Ethernet
vendor = 0x8086
device = 0x1229
class = 0x020000
subvendor = 0x0e11
subdevice = 0xb134
irq_line = 5
slot = 0
link = 0x62

[pci 00:05.0]
name = Dual port Gigabit Ethernet
vendor = 0x8086
device = 0x1010
class = 0x020000
subvendor = 0x0e11
subdevice = 0x00db
irq_line = 10
slot = 4
link = 0x63

[pci 00:05.1]
name = Dual port Gigabit Ethernet
vendor = 0x8086
device = 0x1010
class = 0x020000
subvendor = 0x0e11
subdevice = 0x00db
irq_line = 10
irq_pin = 2

[pci 00:06.0]
name = 10/100 Ethernet
vendor = 0x8086
device = 0x1229
class = 0x020000
subvendor = 0x0e11
subdevice = 0xb0dd
irq_line = 11
slot = 5
link = 0x61

[network]
hostname = txnic
domain = lab.example
gateway = 192.168.1.1

[nic eth0]
directory = nicinfo
pci = 00:02.0
driver = e100
driver_version = 2.3.18
mac = 00:0E:7F:A1:B2:C3
address = 192.168.1.10
mask = 255.255.255.0
irq = 5
io = 0x2000
mem = 0xfebff000
link = up
speed = 100
duplex = full
line = Tx_Packets 1201
line = Rx_Packets 1843
line = Rx_CRC_Errors 2
line = Tx_Deferred_Ok 3
line = Tx_Abort_Late_Coll 1

[nic eth1]
directory = pro
pci = 00:05.0
driver = e1000
driver_version = 4.4.12
mac = 00:0E:7F:10:20:31
address = 10.1.2.3
mask = 255.255.0.0
irq = 10
io = 0x3000
mem = 0xfeb80000
link = up
speed = 1000
duplex = full
line = Tx_Packets 52011
line = Rx_Packets 61234

[nic eth2]
directory = pro
pci = 00:05.1
driver = e1000
driver_version = 4.4.12
mac = 00:0E:7F:10:20:32
address = 10.2.2.3
mask = 255.255.0.0
irq = 10
io = 0x3040
mem = 0xfeb60000
link = down
speed = N/A
duplex = half

[nic eth3]
directory = nicinfo
pci = 00:06.0
driver = e100
driver_version = 2.3.18
mac = 00:0E:7F:A1:B2:C9
address = 172.16.0.9
mask = 255.255.0.0
irq = 11
io = 0x2400
dma = 3
link = up
speed = 10
duplex = half
part_number = 123456-B21
omit = PCI_Bus

[nic eth4]
directory = nicinfo
driver = tulip
driver_version = 0.9.15
name = eth7
known = no
mac = 00:0E:7F:00:00:07

[board]
class = 5
generation = tvb

# --- what this machine lacks, for the run command ---------------------------------
# These components end at their start here, as on a real machine without the
# hardware they serve: `sh scripts/run.sh status` lists them "absent on this
# profile", not dead, and a start does not try them again.
[run]
absent = vqxasm vqxkthreadd ipmbdispatchd zagscsid zaghealthd zagarrayd zagstdeqd

# --- the operating system (the deployment agent reads its name) --------------------
[host]
version = Linux version 2.4.9-e.3smp (builder@build.lab.example) (gcc version 2.96 20000731 (Red Hat Linux 7.2 2.96-108.1)) #1 SMP Fri May 3 16:48:54 EDT 2002
