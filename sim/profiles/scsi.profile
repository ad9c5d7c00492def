# Simulated Torvex server with SCSI storage: a dual-channel Ultra3 controller
# (sym53c8xx hosts 0 and 1) and an Ultra160 controller (aic7xxx host 10).
# Channel A: disks with 512- and 520-byte blocks, one beyond 2 TiB, a DAT
# drive with an autoloader at LUN 1, and a disk whose generic node does not
# open. Channel B: a tape library and its two drives. Host 10: one disk.
#
# Sections: [system], [pci BB:DD.F] (see sim/pci.h); [scsi-host N],
# [scsi-dev H:C:I:L] (see sim/scsi/scsi.cpp).

[system]
name = Torvex TX-6400 SCSI (simulated)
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

[pci 00:0d.0]
name = Adaptec AIC-7899 Ultra160 SCSI controller
vendor = 0x9005
device = 0x00c0
class = 0x010000
revision = 0x01
subvendor = 0x0e11
subdevice = 0x00e8
irq_line = 11
cfg = 10: 01 d8 00 00
slot = 2
link = 0x61
bitmap = 0xdeb8

[pci 00:0e.0]
name = Symbios Logic 53C1010 Ultra3 SCSI controller
vendor = 0x1000
device = 0x0021
class = 0x010000
revision = 0x01
subvendor = 0x0e11
subdevice = 0x00da
irq_line = 10
cfg = 10: 01 e8 00 00
slot = 3
link = 0x60
bitmap = 0xdeb8

[pci 00:0e.1]
name = Symbios Logic 53C1010 Ultra3 SCSI controller
vendor = 0x1000
device = 0x0021
class = 0x010000
revision = 0x01
subvendor = 0x0e11
subdevice = 0x00da
irq_line = 10
irq_pin = 2
cfg = 10: 01 e4 00 00

[scsi-host 0]
driver = sym53c8xx
pci = 00:0e.0

[scsi-host 1]
driver = sym53c8xx
pci = 00:0e.1

[scsi-host 10]
driver = aic7xxx
pci = 00:0d.0

[scsi-dev 0:0:0:0]
type = disk
vendor = SEAGATE
product = ST318452LC
revision = 2002
serial = 3EV0A1B2
blocks = 35843670
prefail = yes
minutes = 7500
corrected_write = 3
hard_write = 0
bytes_written = 0x2000000200
corrected_read = 12
ecc_read = 40
hard_read = 1
bytes_read = 0x10000000000

[scsi-dev 0:0:1:0]
type = disk
vendor = IBM
product = DDYS-T36950M
revision = S96H
serial = 3FA0B2C1
blocks = 71132960
block_size = 520
defects = 12
defect_format = 4
prefail = no

[scsi-dev 0:0:2:0]
type = disk
vendor = SEAGATE
product = ST3000NM0023
revision = 0003
serial = Z1Y0ABCD-X
blocks = 5860533168
defects = 0
defect_format = 0
counters = no

[scsi-dev 0:0:5:0]
type = tape
vendor = TORVEX
product = 40/80GB DLT DRV
revision = 2C3A
serial = CX912F4400
rewrites = 2
rereads = 5
corrected_write = 1
corrected_read = 7
bytes_written = 400000
bytes_read = 100000
hard_read = 1

[scsi-dev 0:0:5:1]
type = changer
vendor = TORVEX
product = DLT AUTOLOADER
revision = 0110
serial = AL55A03
elements = 10

[scsi-dev 0:0:6:0]
type = disk
vendor = SEAGATE
product = ST318452LC
revision = 2002
serial = 3EV0XXXX
blocks = 35843670
open = no

[scsi-dev 1:0:2:0]
type = tape
vendor = SONY
product = SDX-500C
revision = 0300
serial = 0100421
vendor_inquiry = no

[scsi-dev 1:0:3:0]
type = tape
vendor = SONY
product = SDX-400C
revision = 0200
serial = 0100377
vendor_inquiry = no

[scsi-dev 1:0:4:0]
type = changer
vendor = TORVEX
product = SSL2020 LIBRARY
revision = 0217
serial = LIB0042
elements = 20
state = ok
door = closed
temperature = 1
redundancy = 0
hot_swap = 2
moves = 5

[scsi-dev 10:0:0:0]
type = disk
vendor = QUANTUM
product = ATLAS10K3_73_WLS
revision = 020K
serial = 184029A0
blocks = 143666192
prefail = yes

# --- what this machine lacks, for the run command ---------------------------------
# These components end at their start here, as on a real machine without the
# hardware they serve: `sh scripts/run.sh status` lists them "absent on this
# profile", not dead, and a start does not try them again.
[run]
absent = vqxasm vqxkthreadd ipmbdispatchd zagsm2d zagrackd zaghealthd zagarrayd zagstdeqd

# --- the operating system (the deployment agent reads its name) --------------------
[host]
version = Linux version 2.4.9-e.3smp (builder@build.lab.example) (gcc version 2.96 20000731 (Red Hat Linux 7.2 2.96-108.1)) #1 SMP Fri May 3 16:48:54 EDT 2002
