# Simulated Torvex server with IDE storage: a plain IDE controller, an
# integrated dual-channel one, and an integrated IDE RAID controller whose
# vendor driver (new generation) presents a RAID 1 logical drive as /dev/sda.
# ATA disks, a CD-ROM and a tape drive hang on the plain controllers.
#
# Sections: [system], [pci BB:DD.F] (see sim/pci.h); [ide hdX], [ideraid],
# [ideraid-drive N], [ideraid-ld N], [ideraid-spare] (see sim/ide/ide.cpp).

[system]
name = Torvex TX-3200 IDE (simulated)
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

[pci 00:0f.0]
name = South bridge
vendor = 0x1166
device = 0x0200
class = 0x060100

[pci 00:0f.1]
name = ATA/100 IDE controller
vendor = 0x1166
device = 0x0212
class = 0x01018a
revision = 0x93
subvendor = 0x0e11
subdevice = 0x0045
slot = 0
link = 0x60

[pci 00:10.0]
name = IDE RAID controller
vendor = 0x101e
device = 0x1960
class = 0x010400
revision = 0x01
subvendor = 0x0e11
subdevice = 0x007e
irq_line = 11
slot = 2
link = 0x61
bitmap = 0xdeb8

[pci 00:1f.1]
name = Integrated dual channel IDE controller
vendor = 0x8086
device = 0x248b
class = 0x01018a
revision = 0x02
subvendor = 0x0e11
subdevice = 0x005d
slot = 0
link = 0x62

# The IDE RAID driver on /dev/sda.
[ideraid]
generation = new
probe = IDERAID
controller_id = 0
firmware = 2.31
driver = 1.2.345
bios = A.07.0510
rom = 0xC8000

[ideraid-drive 0]
model = Maxtor 6L040J2
serial = 662201234567
firmware = A93.0500
sectors = 78165360
transfer = 13
status = online

[ideraid-drive 1]
model = Maxtor 6L040J2
serial = 662201234568
firmware = A93.0500
sectors = 78165360
transfer = 13
status = spare

[ideraid-drive 2]
model = Maxtor 6L040J2
serial = 662201234569
firmware = A93.0500
sectors = 78165360
transfer = 12
status = online

[ideraid-ld 1]
mode = raid1
status = online
stripe = 128
capacity = 78165360
drives = 0 2

[ideraid-spare]
drives = 1

# The IDE driver's devices (with the RAID driver loaded, hda..hdd are on
# controller 2 and hde..hdh on controller 3).
[ide hda]
media = cdrom
model = CD-224E
serial =
firmware = 9.9A

[ide hdb]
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

[ide hde]
media = disk
model = WDC WD400BB-00CAA0
serial = WD-WMA1234567
firmware = 13.01B13
sectors = 78165360
transfer = udma5
smart = yes
attribute = 1 200 51
attribute = 5 200 140
attribute = 9 95 0

[ide hdg]
media = tape
model = OnStream DI-30
firmware = 1.09

# --- what this machine lacks, for the run command ---------------------------------
# These components end at their start here, as on a real machine without the
# hardware they serve: `sh scripts/run.sh status` lists them "absent on this
# profile", not dead, and a start does not try them again.
[run]
absent = vqxasm vqxkthreadd ipmbdispatchd zagscsid zagsm2d zagrackd zaghealthd zagarrayd zagstdeqd

# --- the operating system (the deployment agent reads its name) --------------------
[host]
version = Linux version 2.4.9-e.3smp (builder@build.lab.example) (gcc version 2.96 20000731 (Red Hat Linux 7.2 2.96-108.1)) #1 SMP Fri May 3 16:48:54 EDT 2002
