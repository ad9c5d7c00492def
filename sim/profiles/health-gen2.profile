# Simulated second-generation Torvex server: the health ASIC 0E11:B203, the
# ROM's INT 15h-type functions reached through the "$EVS" service (the system
# id behind the "$" 0E 11 signature), SMBIOS and no "!SIT" table.

[system]
name = Torvex TX-8600 G2 (simulated)
devmem_size = 0x1000000
cpus = 2
proc_vqxpci = no                 # the health driver (vqxasm) publishes /proc/vqxpci
pcibios_base = 0xF0000
pcibios_length = 0x10000
pcibios_offset = 0xE1A0

[pci 00:00.0]
name = Torvex host bridge
vendor = 0x1166
device = 0x0014
class = 0x060000

[pci 00:03.0]
name = Embedded VGA
vendor = 0x1002
device = 0x5159
class = 0x030000
subvendor = 0x0e11
subdevice = 0x001e
slot = 0
link = 0x63

[pci 00:04.0]
name = Torvex health management ASIC (second generation)
vendor = 0x0e11
device = 0xb203
class = 0x088000
subvendor = 0x0e11
subdevice = 0xb206
irq_line = 10
cfg = 10: 01 20 00 00 00 00 cf fe   # I/O window 0x2000, memory window 0xfecf0000
slot = 0
link = 0x61

[pci 00:06.0]
name = Embedded Gigabit Ethernet
vendor = 0x14e4
device = 0x1645
class = 0x020000
subvendor = 0x0e11
subdevice = 0x007c
irq_line = 5
slot = 0
link = 0x62

[pci 01:01.0]
name = Ultra320 SCSI controller
vendor = 0x1000
device = 0x0030
class = 0x010000
subvendor = 0x0e11
subdevice = 0x00da
irq_line = 9
slot = 2
link = 0x60
bitmap = 0xdeb8

[rom]
system_id = 0x024b110e           # behind "$" 0E 11
evs = yes
shaft = 24 53 48 46 00 01 09 00 00 24 45 4e 44 53 48 46

[nvram]
ev = JXHSTS 31
ev = JXHCPR 01 00 0a 00
ev = JXPHOB 00 00 00 00
ev = JXHCSM 00 00 00 00 00 00

[health]
port61 = 0x00

[smbios]
version = 2.3

[smbios 0]
data = 01 02 00 f0 03 ff 80 98 8b 3f 01 00 00 00 03 04
string = Torvex
string = P29
string = 06/15/2003

[smbios 1]
data = 01 02 00 03 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 06
string = Torvex
string = Stalwyne W8 G2
string = TVX0G2000001

[smbios 3]
data = 01 17 00 02 03 03 03 03 02
string = Torvex
string = TVX0G2000001
