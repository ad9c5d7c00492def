# Simulated Torvex server with array controllers: a redundant pair behind the
# kdxis driver (large drive map, 2 buses of 16 drives) and a controller behind
# the older drive-array driver (small drive map, 2 buses of 7 drives).
#
# Storage boxes and tape drives hang on their buses; one of the pair's boxes
# runs hot from the start.
#
# Sections: [system], [pci BB:DD.F] (see sim/pci.h); [array NAME],
# [array-unit NAME.U], [array-drive NAME.B.P], [array-accel NAME],
# [array-box NAME.B], [array-tape NAME.B.T] (see sim/array/array_module.cpp).

[system]
name = Torvex TX-8500 array server (simulated)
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

[pci 00:05.0]
name = Array controller (older driver)
vendor = 0x0e11
device = 0xae10
class = 0x010400
subvendor = 0x0e11
subdevice = 0x4058
irq_line = 9
slot = 2
link = 0x61
bitmap = 0xdeb8

[pci 00:06.0]
name = Array controller A (redundant pair)
vendor = 0x0e11
device = 0xb178
class = 0x010400
subvendor = 0x0e11
subdevice = 0x4080
irq_line = 10
slot = 5
link = 0x62
bitmap = 0xdeb8

[pci 00:07.0]
name = Array controller B (redundant pair)
vendor = 0x0e11
device = 0xb178
class = 0x010400
subvendor = 0x0e11
subdevice = 0x4080
irq_line = 11
slot = 6
link = 0x63
bitmap = 0xdeb8

# --- the older driver's controller: /dev/qdx/c0d0, slot 2 ---------------------
[array small]
driver = qdx
pci = 00:05.0
driver_version = 2.4.6
firmware = 1.92
marketing = B
serial = P4058SM1
accel_serial = A4058SM1

[array-unit small.1]
fault_tolerance = raid1
drives = 0.0 0.1
spares = 0.2
size_mb = 17366
stripe = 128

[array-unit small.2]
fault_tolerance = none
drives = 1.0
size_mb = 8678
stripe = 16

[array-drive small.0.0]
model = TORVEX BD01864552
serial = 3KQ0SM00
firmware = 3B05
blocks = 35566480
funct = 60 70 40 20 60 120

[array-box small.0]
id = 1XEE DT
hot_plug = 0x0007
serial = BOXSM0

[array-tape small.0.5]
product = AIT 50
serial = TAPESM05
rewrites = 12
rereads = 34
errors = 5
bytes = 4096

[array-accel small]
memory = 48
read_memory = 16
total_memory = 64
batteries = 2

# --- the kdxis pair: /dev/kdxis/c0d0 (active, slot 5), c1d0 (standby, slot 6) --
[array pairA]
driver = kdxis
pci = 00:06.0
driver_version = 1.0.2
firmware = 2.84
marketing = C
large_map = yes
buses = 2
drives_per_bus = 16
redundancy = active
pair = 5 6
serial = P4080PA1
accel_serial = A4080PA1

[array pairB]
driver = kdxis
pci = 00:07.0
firmware = 2.84
marketing = C
large_map = yes
buses = 2
drives_per_bus = 16
redundancy = standby
pair = 5 6
partner = pairA
serial = P4080PB1
accel_serial = A4080PB1

[array-unit pairA.1]
fault_tolerance = raid5
drives = 0.0 0.1 0.2
spares = 1.0
size_mb = 34732
stripe = 64
blocks_per_drive = 1000

[array-unit pairA.2]
fault_tolerance = raid1
drives = 0.3 1.1
size_mb = 17366
stripe = 128
accelerated = no

[array-drive pairA.0.0]
model = TORVEX BF03685A35
serial = 3KQ0PA00
firmware = HPB3
blocks = 71132960
transfer = 0xCC
transfer2 = 0x01

[array-box pairA.0]
id = 1XEI DB
hot_plug = 0x000F
serial = BOXPA0

[array-box pairA.1]
id = 1XAE  T
temperature = degraded
fan = degraded
serial = BOXPA1

[array-tape pairA.1.3]
vendor = TORVEX
product = DLT 8000
serial = TAPEPA13
revision = 0122
cleaning = 0x05000000
clean_count = 2

[array-accel pairA]
memory = 96
read_memory = 32
total_memory = 128
batteries = 4

[array-accel pairB]
memory = 96
read_memory = 32
total_memory = 128
batteries = 4

# --- what this machine lacks, for the run command ---------------------------------
# These components end at their start here, as on a real machine without the
# hardware they serve: `sh scripts/run.sh status` lists them "absent on this
# profile", not dead, and a start does not try them again.
[run]
absent = vqxasm vqxkthreadd ipmbdispatchd zagscsid zagsm2d zagrackd zaghealthd zagstdeqd

# --- the operating system (the deployment agent reads its name) --------------------
[host]
version = Linux version 2.4.9-e.3smp (builder@build.lab.example) (gcc version 2.96 20000731 (Red Hat Linux 7.2 2.96-108.1)) #1 SMP Fri May 3 16:48:54 EDT 2002
