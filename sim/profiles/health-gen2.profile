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
iic = 0x50 00:01
iic = 0x52 00:01
iic = 0x5e 00:00
iic = 0x2e 00:28
iic = 0xb0 00:01
iic = 0xb2 00:01
# Power-on levels: the Hollixe supply present and good (lines 4 and 5),
# the Hollixe and power-supply fans turning (lines 6 and 7).
gpi = 4 5 6 7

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

# The health-hardware table ("$SHF", sim/health/shaft_image.h): every feature
# of this second-generation machine. GPI lines: 0 memory errors, 1 the
# resilient-memory event group, 4-5 the Hollixe supply, 6 the Hollixe fan, 7
# the power-supply fan, 8 the type-12 sensor; devices on the IIC bus for the
# rest.
[shaft]
version = 1.1
revision = 02 00 TX8600 SHAFT rev C
asic = 01 00 00 00 00 00 00
nmi = 01 00
blowout = 01 00
env_rom = 01 00 00 00 00

[shaft ecc]
id = 1
device = 1
fields = 00 00 01 00 0a 00
mechanism = interrupt 20 02 00 00 00 00 00
mechanism = monitor 20 02 00 00 00 00 00

[shaft resmem]                       # resilient memory with an online spare
id = 1
device = 1
mechanism = interrupt 24 01 08

[shaft asr]
id = 1
device = 2

# Power supplies: a Hollixe supply on GPI lines, two intelligent supplies on
# the IIC bus (the first recognised by its identity, the second read whole);
# the first one's record gives the supplies' own power switch.
[shaft power_supply]
id = 1
device = 3
location = 0x0021
redundancy = 0x0045
reaction = 0x0001 0x0008
fields = 04 00
mechanism = monitor 20 02 05 00 00 00 00
mechanism = detect 20 02 04 20 00 00 00
mechanism = interrupt 20 01 05 00
mechanism = enable 20 01 05 00

[shaft power_supply]
id = 2
device = 2
location = 0x0041
redundancy = 0x0045
reaction = 0x0001 0x0008
fields = 04 00
mechanism = monitor 22 02 b0 00 03 ff 00
mechanism = polling 20 05 0a 00 00

[shaft power_supply]
id = 3
device = 5
location = 0x0061
redundancy = 0x0045
reaction = 0x0001 0x0008
fields = 04 00
mechanism = monitor 22 02 b2 00 03 ff 00
mechanism = polling 20 05 0a 00 00

# Temperature sensors: a type-12 sensor on a GPI line, a Pemu sensor.
[shaft sensor]
id = 1
device = 12
location = 0x0003
reaction = 0x0001 0x0001
fields = 00 00 46
mechanism = monitor 20 02 08 00 00 00 00
mechanism = interrupt 20 02 08 00 00 00 00

[shaft sensor]
id = 2
device = 7
location = 0x0001
reaction = 0x0008 0x0008
fields = 00 00 41
mechanism = monitor 22 02 2e 00 03 ff 00
mechanism = polling 20 05 0a 00 00

# Fan controllers: two Ruxt controllers and an ADM1029 (block: IIC address,
# master, fan count, thermal channels).
[shaft fan_controller]
id = 1
device = 4
fields = 00 00 04 00 00 1a 50 00 02 00
mechanism = monitor 22 02 50 00 03 ff 00
mechanism = polling 20 05 05 00 00

[shaft fan_controller]
id = 2
device = 4
fields = 00 00 04 00 00 1a 52 00 02 00
mechanism = monitor 22 02 52 00 03 ff 00
mechanism = polling 20 05 05 00 00

[shaft fan_controller]
id = 3
device = 6
fields = 00 00 04 00 00 1a 5e 00 02 02
mechanism = monitor 22 02 5e 00 03 ff 00
mechanism = polling 20 05 05 00 00

# Fans: the Hollixe fan, the power-supply fan, the four Ruxt fans in one
# group, the ADM1029's hot-pluggable and fixed fan, the Pemu fan and a
# speed-level fan.
[shaft fan]
id = 1
device = 3
location = 0x0021
redundancy = 0x0000
reaction = 0x0008 0x0008
fields = 00 00 00 00 00
mechanism = monitor 20 02 06 00 00 00 00
mechanism = interrupt 20 02 06 00 00 00 00

[shaft fan]
id = 2
device = 7
location = 0x0021
reaction = 0x0008 0x0008
fields = 00 00 00 00 00
mechanism = monitor 20 02 07 00 00 00 00
mechanism = interrupt 20 02 07 00 00 00 00

[shaft fan]
id = 3
device = 4
location = 0x0022
redundancy = 0x0049
reaction = 0x0001 0x0008
fields = 04 00 01 00 00
mechanism = extra4 22 02 50 00 03 ff 00

[shaft fan]
id = 4
device = 4
location = 0x0022
redundancy = 0x0049
reaction = 0x0001 0x0008
fields = 04 00 01 00 00
mechanism = extra4 22 02 50 00 03 ff 00

[shaft fan]
id = 5
device = 4
location = 0x0023
redundancy = 0x0049
reaction = 0x0001 0x0008
fields = 04 00 02 00 00
mechanism = extra4 22 02 52 00 03 ff 00

[shaft fan]
id = 6
device = 4
location = 0x0023
redundancy = 0x0049
reaction = 0x0001 0x0008
fields = 04 00 02 00 00
mechanism = extra4 22 02 52 00 03 ff 00

[shaft fan]
id = 7
device = 6
location = 0x0024
redundancy = 0x0085
reaction = 0x0008 0x0010
fields = 04 00 03 00 00
mechanism = extra4 22 02 5e 00 03 ff 00

[shaft fan]
id = 8
device = 6
location = 0x0024
redundancy = 0x0085
reaction = 0x0001 0x0008
fields = 00 00 03 00 00
mechanism = extra4 22 02 5e 00 03 ff 00

[shaft fan]
id = 9
device = 1
location = 0x0025
reaction = 0x0008 0x0008
fields = 00 00 00 00 00
mechanism = monitor 22 02 2e 00 03 ff 00
mechanism = polling 20 05 0a 00 00
mechanism = blowout 27 01 2e 00 00 00 00 00 0a

[shaft fan]
id = 10
device = 1
location = 0x0025
reaction = 0x0008 0x0008
fields = 00 00 00 00 00
mechanism = polling 20 05 0a 00 00
mechanism = blowout 27 02 2e 00 01 02 03 04 00 00 00 00 0a

