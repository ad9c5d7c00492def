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
cru_functions = 2 4 5 6 8         # 2: resilient memory
# the health-hardware table: the [shaft] sections at the end

[nvram]
ev = JXHSTS 31
ev = JXHCPR 01 00 0a 00
ev = JXPHOB 00 00 00 00
ev = JXHCSM 00 00 00 00 00 00

[health]
port61 = 0x00
# The ASIC's IIC bus: Ruxt fan controllers (0x50, 0x52), an ADM1029 (0x5e), a
# Pemu chip (0x2e) and two intelligent supplies (0xb0, 0xb2).
iic = 0x50 ruxt fans=2
iic = 0x52 ruxt fans=2
iic = 0x5e adm1029 fans=2 thermal=0x01
iic = 0x2e pemu line=9 27:1c   # 28 degrees
# The intelligent supplies: a Lunvexador the driver recognises by its
# identity (its built-in image), and a Tressal of firmware 6.21 whose
# configuration memory is read whole.
iic = 0xb0 supply lunvexador identity=0x0a4c31 firmware=6.22
iic = 0xb2 supply tressal identity=0x0b5e11 firmware=6.21
# The latched power switch on an I/O port (the table records the supplies'
# own switch: a latched one needs a front-panel display service).
switch_port = 0xc90
switch_mask = 0x01
# Power-on levels: the Hollixe supply present and good (lines 4 and 5),
# the Hollixe and power-supply fans turning (lines 6 and 7), the intelligent
# supplies in their bays (lines 10 and 11).
gpi = 4 5 6 7 10 11
ecc_line = 0                         # memory errors raise GPI line 0
mca_banks = 5                        # the processors' machine-check banks

# Resilient memory: two boards of four sockets, the third socket of each an
# online spare, the fourth empty; events on GPI line 16.
[resmem]
line = 16
latch = 5                            # the driver's scan-chain output 5 resets it
query = 0
status = 1                           # the spare ready, not in use
capabilities = 0x13
board = 1 active active spare empty
board = 2 active active spare empty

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

# Two processors (type 4) with their second-level caches (type 7) and the
# maker's processor records (type 197: the type-4 handle, APIC id, bootstrap
# flag, socket and slot). No "!SIT": the driver learns them here.
[smbios 4]
handle = 0x400
data = 01 03 b0 02 83 06 00 00 ff fb 83 03 03 8f 85 00 60 09 60 09 41 01 ff ff 00 07 ff ff 00 00 00
string = Proc 1
string = Intel
string = Intel(R) Xeon(TM)

[smbios 4]
handle = 0x401
data = 01 03 b0 02 83 06 00 00 ff fb 83 03 03 8f 85 00 60 09 60 09 41 01 ff ff 01 07 ff ff 00 00 00
string = Proc 2
string = Intel
string = Intel(R) Xeon(TM)

[smbios 7]                           # 512 KB, write-back, 10 ns
handle = 0x700
data = 01 81 01 00 02 00 02 02 00 02 00 0a 05 05 07
string = Processor 1 L2

[smbios 7]
handle = 0x701
data = 01 81 01 00 02 00 02 02 00 02 00 0a 05 05 07
string = Processor 2 L2

[smbios 197]                         # processor 1: APIC id 0, bootstrap, socket 1 slot 1
data = 00 04 00 01 01 01

[smbios 197]                         # processor 2: APIC id 1, socket 1 slot 2
data = 01 04 01 00 01 02

# The health-hardware table ("$SHF", sim/health/shaft_image.h): every feature
# of this second-generation machine. GPI lines: 0 memory errors, 1 the
# resilient-memory event group, 4-5 the Hollixe supply, 6 the Hollixe fan, 7
# the power-supply fan, 8 the type-12 sensor, 10-11 the intelligent
# supplies' detect lines; devices on the IIC bus for the rest.

[smbios 16]                          # memory board 1 (not on the system board)
data = 04 03 06 00 00 40 00 fe ff 04 00

[smbios 16]                          # memory board 2
data = 04 03 06 00 00 40 00 fe ff 04 00

[smbios 17]
data = 10 00 fe ff 48 00 40 00 00 01 09 00 01 00 0f 80 00 85 00
string = BOARD 1 DIMM 1

[smbios 17]
data = 10 00 fe ff 48 00 40 00 00 01 09 00 01 00 0f 80 00 85 00
string = BOARD 1 DIMM 2

[smbios 17]
data = 10 00 fe ff 48 00 40 00 00 01 09 00 01 00 0f 80 00 85 00
string = BOARD 1 DIMM 3

[smbios 17]
data = 10 00 fe ff 48 00 40 00 00 00 09 00 01 00 0f 80 00 85 00
string = BOARD 1 DIMM 4

[smbios 17]
data = 11 00 fe ff 48 00 40 00 00 01 09 00 01 00 0f 80 00 85 00
string = BOARD 2 DIMM 1

[smbios 17]
data = 11 00 fe ff 48 00 40 00 00 01 09 00 01 00 0f 80 00 85 00
string = BOARD 2 DIMM 2

[smbios 17]
data = 11 00 fe ff 48 00 40 00 00 01 09 00 01 00 0f 80 00 85 00
string = BOARD 2 DIMM 3

[smbios 17]
data = 11 00 fe ff 48 00 40 00 00 00 09 00 01 00 0f 80 00 85 00
string = BOARD 2 DIMM 4
[shaft]
version = 1.1
revision = 02 00 TX8600 SHAFT rev C
asic = 01 00 00 00 00 00 00
nmi = 01 00
blowout = 01 00
env_rom = 01 10 00 00 00             # INT 15h-type calls go to "$EVS"

[shaft ecc]
id = 1
device = 1
flags = 0x41                         # one error record read per pass; kept armed
events = 0x02 0x7c
fields = 00 00 01 00 0a 00
mechanism = interrupt 20 02 00 00 00 00 00
mechanism = monitor 20 02 00 00 00 00 00
mechanism = enable 20 01 10 00

[shaft resmem]                       # resilient memory with an online spare
id = 1
device = 1
flags = 0x40                         # no reading of its own; kept armed
mechanism = interrupt 20 02 10 00 00 00 00
mechanism = monitor 20 02 10 00 00 00 00
mechanism = enable 20 01 10 00
mechanism = extra4 20 04 03 05 fe 01 00   # the event latch: scan-chain output 5

[shaft asr]
id = 1
device = 2
mechanism = interrupt 20 01 40 00
mechanism = enable 20 01 40 00
mechanism = polling 20 05 3c 00 00

# Power supplies: a Hollixe supply on GPI lines, two intelligent supplies on
# the IIC bus (the first recognised by its identity, the second read whole;
# their detect lines 10 and 11); the first one's record gives the supplies'
# own power switch.
[shaft power_supply]
id = 1
device = 3
flags = 0x41                         # read and verified once; kept armed
location = 0x0021
redundancy = 0x0045
reaction = 0x0001 0x0008
fields = 00 00                       # fixed in its bay
mechanism = monitor 20 02 05 20 00 00 00    # working while high
mechanism = detect 20 02 04 20 00 00 00
mechanism = interrupt 20 01 05 00
mechanism = enable 20 01 05 00

[shaft power_supply]                 # polled: an interrupt group without lines starts it
id = 2
device = 2
flags = 0x01                         # one reading per pass
location = 0x0041
redundancy = 0x0085                  # group 2: the intelligent supplies, both needed
reaction = 0x0001 0x0008
fields = 01 00                       # hot-pluggable
mechanism = detect 20 02 0a 20 00 00 00    # in its bay while high
mechanism = interrupt 20 01 40 00
mechanism = enable 20 01 40 00
mechanism = extra4 22 02 b0 00 00 00 00   # its IIC address and master
mechanism = polling 20 05 05 00 00
mechanism = blowout 20 06 00

[shaft power_supply]
id = 3
device = 5
flags = 0x01
location = 0x0041
redundancy = 0x0085
reaction = 0x0001 0x0008
fields = 01 00                       # hot-pluggable
mechanism = detect 20 02 0b 20 00 00 00
mechanism = interrupt 20 01 40 00
mechanism = enable 20 01 40 00
mechanism = extra4 22 02 b2 00 00 00 00
mechanism = polling 20 05 05 00 00
mechanism = blowout 20 06 00

# Temperature sensors: a type-12 sensor on a GPI line (inside the Hollixe
# supply: the power-supply bay, zone number 1 = supply 1), a Pemu sensor, the
# ADM1029's thermal channel. Past its limit the Pemu sensor reads degraded
# (reaction bit 1: a shutdown only when the thermal degraded action asks for
# one), the thermal channel failed (bit 5).
[shaft sensor]
id = 1
device = 12
flags = 0x41                         # read and verified once; kept armed
location = 0x0027
reaction = 0x0001 0x0001
fields = 00 00 46
mechanism = monitor 20 02 08 00 00 00 00    # over its limit while high
mechanism = interrupt 20 02 08 00 00 00 00
mechanism = enable 20 01 01 00

[shaft sensor]                       # the Pemu chip's local reading (zone 5), threshold 65
id = 2
device = 7
location = 0x0005
flags = 0x01                         # one reading per pass
reaction = 0x000A 0x000A
fields = 00 00 41
mechanism = extra4 22 02 2e 00 00 00 00   # the chip on the IIC bus
mechanism = interrupt 20 02 09 00 00 00 00   # its alert on GPI line 9
mechanism = enable 20 01 10 00
mechanism = polling 20 05 0a 00 00

[shaft sensor]                       # the ADM1029's thermal channel 0, threshold 70
id = 3
device = 11
location = 0x0004
reaction = 0x0028 0x0028
fields = 00 00 46
mechanism = extra4 28 01 00 03 02

# Fan controllers: two Ruxt controllers and an ADM1029, polled (an interrupt
# group without lines starts them).
[shaft fan_controller]               # Ruxt controller 1 (fans 3 and 4)
id = 1
device = 4
flags = 0x01                         # one reading of its block per pass
fields = 00 00 00 00 00 00
mechanism = interrupt 20 01 40 00    # no line of its own: polled
mechanism = enable 20 01 40 00
mechanism = extra4 22 02 50 00 00 00 00   # its IIC address and master
mechanism = polling 20 05 05 00 00
mechanism = blowout 20 06 00

[shaft fan_controller]               # Ruxt controller 2 (fans 5 and 6)
id = 2
device = 4
flags = 0x01
fields = 00 00 00 00 00 00
mechanism = interrupt 20 01 40 00
mechanism = enable 20 01 40 00
mechanism = extra4 22 02 52 00 00 00 00
mechanism = polling 20 05 05 00 00
mechanism = blowout 20 06 00

[shaft fan_controller]               # the ADM1029 (fans 7 and 8, thermal channel 0)
id = 3
device = 6
flags = 0x01
fields = 00 00 03 00 00 1a 01 30 07  # its register list (at byte 0x1a): applied; 0x30 := 0x07
mechanism = interrupt 20 01 40 00
mechanism = enable 20 01 40 00
mechanism = extra4 22 02 5e 00 00 00 00
mechanism = polling 20 05 05 00 00
mechanism = blowout 20 06 00

# Fans: the Hollixe fan, the power-supply fan, the four Ruxt fans in one
# group, the ADM1029's hot-pluggable and fixed fan, the Pemu fan and a
# speed-level fan.
[shaft fan]
id = 1
device = 3
flags = 0x41                         # read and verified once; kept armed
location = 0x0021
redundancy = 0x0000
reaction = 0x0008 0x0008
fields = 00 00 00 00 00
mechanism = monitor 20 02 06 20 00 00 00    # turning while high
mechanism = interrupt 20 02 06 00 00 00 00
mechanism = enable 20 01 01 00

[shaft fan]
id = 2
device = 7
flags = 0x41                         # read and verified once; kept armed
location = 0x0021
reaction = 0x0008 0x0008
fields = 00 00 00 00 00
mechanism = monitor 20 02 07 20 00 00 00    # turning while high
mechanism = interrupt 20 02 07 00 00 00 00
mechanism = enable 20 01 01 00

[shaft fan]
id = 3
device = 4
location = 0x0022
redundancy = 0x0049                  # group 1 of the four Ruxt fans, all four needed
reaction = 0x0001 0x0008
fields = 04 00 00 00 00              # hot-pluggable
mechanism = extra4 25 01 10          # controller 1, slot 0

[shaft fan]
id = 4
device = 4
location = 0x0022
redundancy = 0x0049                  # group 1 of the four Ruxt fans, all four needed
reaction = 0x0001 0x0008
fields = 04 00 00 00 00              # hot-pluggable
mechanism = extra4 25 01 11          # controller 1, slot 1

[shaft fan]
id = 5
device = 4
location = 0x0023
redundancy = 0x0049                  # group 1 of the four Ruxt fans, all four needed
reaction = 0x0001 0x0008
fields = 04 00 00 00 00              # hot-pluggable
mechanism = extra4 25 01 20          # controller 2, slot 0

[shaft fan]
id = 6
device = 4
location = 0x0023
redundancy = 0x0049                  # group 1 of the four Ruxt fans, all four needed
reaction = 0x0001 0x0008
fields = 04 00 00 00 00              # hot-pluggable
mechanism = extra4 25 01 21          # controller 2, slot 1

[shaft fan]
id = 7
device = 6
location = 0x0024
redundancy = 0x0085
reaction = 0x0008 0x0010
fields = 0c 00 00 00 00              # hot-pluggable, with a tachometer
mechanism = extra4 28 01 00 03 01   # channel 0 of controller 3

[shaft fan]
id = 8
device = 6
location = 0x0024
redundancy = 0x0085
reaction = 0x0001 0x0008
fields = 00 00 00 00 00              # fixed
mechanism = extra4 28 01 01 03 01   # channel 1 of controller 3

[shaft fan]                          # driven by the Pemu chip: 10 % steps, window 3, offset 10, key 7
id = 9
device = 1
location = 0x0005
reaction = 0x0008 0x0008
fields = 00 00 20 00 00              # its minimum speed byte 0x20
mechanism = blowout 27 01 2e 00 0a 03 0a 07 05

[shaft fan]                          # the speed-level fan: scan-chain output 3 (mask 0xF8), levels 0-6, key 8
id = 10
device = 1
location = 0x0005
reaction = 0x0008 0x0008
fields = 00 00 00 00 00
mechanism = blowout 27 02 01 03 f8 00 00 06 00 03 0a 08 05


# The standard-equipment agent's board-name file, as the suite installs it
# (the names of this machine's PCI functions).
[file /opt/torvex/server/etc/vqxbssa.txt]
line = "# Board, company and PCI names"
line = "COMPANY  VQX       Torvex Corporation"
line = "PCICLASS 01 00 00  Mass storage controller - SCSI bus controller"
line = "PCICLASS 02 00 00  Network controller - Ethernet controller"
line = "PCICLASS 03 00 00  Display controller - VGA compatible controller"
line = "PCICLASS 06 00 00  Bridge device - Host bridge"
line = "PCICLASS 08 80 00  Base system peripheral - Other system peripheral"
line = "PCICLASS FF ?? ??  Unknown device"
line = "PCIBOARD 11660014  Host Bridge"
line = "PCIBOARD 10025159  Integrated Video Controller"
line = "PCIBOARD 0E11B203  Health Management Controller"
line = "PCIBOARD 14E41645  Embedded Gigabit Ethernet"
line = "PCIBOARD 10000030  Ultra320 SCSI Controller"

# --- what this machine lacks, for the run command ---------------------------------
# These components end at their start here, as on a real machine without the
# hardware they serve: `sh scripts/run.sh status` lists them "absent on this
# profile", not dead, and a start does not try them again.
[run]
absent = ipmbdispatchd zagsm2d zagrackd zagarrayd

# --- the operating system (the deployment agent reads its name) --------------------
[host]
version = Linux version 2.4.9-e.3smp (builder@build.lab.example) (gcc version 2.96 20000731 (Red Hat Linux 7.2 2.96-108.1)) #1 SMP Fri May 3 16:48:54 EDT 2002
