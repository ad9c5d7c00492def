// The inventory collectors over fixture files and tool outputs.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "deploy/board.h"
#include "deploy/lists.h"
#include "deploy/pkginfo.h"
#include "deploy/runner.h"
#include "deploy/testing/fixed_tools.h"
#include "deploy/sysinfo.h"
#include "platform/testing/temp_root.h"

namespace torvex::deploy {
namespace {

using testing::FixedTools;

// Each test gets its own file root and its own table of tool outputs, keyed by the full command
// line. The collectors reach the tools through a global pointer, which is why the fixture sets and
// clears it.
class Collectors : public ::testing::Test {
 protected:
  void SetUp() override {
    // The collectors are free functions whose state outlives a test, so it is reset before each
    // one.
    sysinfo_reset();
    set_tools(&tools_);
  }
  // tools_ dies with the fixture; the global pointer to it must be gone before that.
  void TearDown() override { set_tools(nullptr); }
  torvex::testing::TempRoot root;
  FixedTools tools_;
};

TEST_F(Collectors, ProcessorMemoryAndNames) {
  // Two processor entries give a count of 2. The speed loses its fraction, 1792.5 becoming 1792,
  // and the model comes from the first entry, since the second has none.
  root.write_file("/proc/cpuinfo",
                  "processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: Opteron 244\ncpu MHz\t\t: 1792.5\n\n"
                  "processor\t: 1\nvendor_id\t: AuthenticAMD\n");
  std::string out;
  ASSERT_TRUE(GetCpuInfo(out));
  // A vendor other than GenuineIntel keeps its own line end: the model
  // starts a line of its own.
  EXPECT_EQ(out, "Processor=AuthenticAMD\n Opteron 244\nProcessor-Speed=1792\nProcessor-Count=2\n");
  // There is no cpu MHz line here, and the speed is then reported as 0 instead of the call
  // failing.
  root.write_file("/proc/cpuinfo", "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon\n");
  ASSERT_TRUE(GetCpuInfo(out));
  EXPECT_EQ(out, "Processor=Genuine Intel (R) Xeon\nProcessor-Speed=0\nProcessor-Count=1\n");
  std::string v;
  root.write_file("/proc/cpuinfo", "flags:\n");
  EXPECT_TRUE(GetProcInfo("flags", v));  // a colon at the end of the line: nothing past it
  EXPECT_EQ(v, "\n");

  EXPECT_FALSE(GetMemInfo(out));
  // The old style Mem: line comes first and must not be taken for MemTotal. Values in kB are
  // multiplied by 1024: 1048576 becomes 1073741824.
  root.write_file("/proc/meminfo", "Mem:  1 2 3\nMemTotal:     25165824 kB\nMemFree:      1048576 kB\n");
  ASSERT_TRUE(GetMemInfo(out));
  EXPECT_EQ(out, "RAM-Total=25769803776\nRAM-Free=1073741824\n");  // beyond 32 bits

  // The name is cut at the first dot and then to 16 characters, so twenty letters end at p.
  EXPECT_EQ(ShortComputerName("abcdefghijklmnopqrst.lab.example"), "abcdefghijklmnop");
  EXPECT_EQ(ShortComputerName("build.lab.example"), "build");
  EXPECT_STREQ(GetClientVersion(), "5.5-7");
  EXPECT_STREQ(GetNodeType(), "Server");

  // The keyword matches in any case and may be followed by spaces or tabs; the search line is not
  // counted.
  root.write_file("/etc/resolv.conf", "search lab.example\nnameserver 10.0.0.2\nNameServer\t 10.0.0.3\n");
  ASSERT_TRUE(GetDNSServerInfo(out));
  EXPECT_EQ(out, "DNS-Server0=10.0.0.2\nDNS-Server1=10.0.0.3\nDNS-Server-Count=2\n");

  root.write_file("/proc/version", "Linux version 2.4.9 (gcc version 2.96 (Red Hat Linux 7.2))\n");
  EXPECT_EQ(GetOSVersion(), nullptr);  // no release file
  root.write_file("/etc/redhat-release", "Red Hat Linux release 7.2 (Enigma)\n");
  ASSERT_NE(GetOSVersion(), nullptr);
  // Searching backwards from position 0 is a prefix test. The text after the opening parenthesis
  // is left unchecked.
  EXPECT_EQ(std::string(GetOSVersion()).rfind("Red Hat Linux release 7.2 (Enigma) (", 0), 0u);
  EXPECT_TRUE(IsValidOS());
  root.write_file("/proc/version", "Linux version 2.4.9 (gcc) Debian\n");
  EXPECT_FALSE(IsValidOS());
  // The release file is still in place, yet after the reset the name is the unknown one, because
  // /proc/version no longer mentions Red Hat.
  sysinfo_reset();
  EXPECT_EQ(std::string(GetOSVersion()).rfind("Unknown Linux Version (non Windows) (", 0), 0u);
}

TEST_F(Collectors, DisksAndFreeSpace) {
  // Five rows but two drives: the rows for none, the network share and the CD-ROM must yield no
  // record and use up no drive number.
  tools_.out["df"] =
      "Filesystem           1K-blocks      Used Available Use% Mounted on\n"
      "/dev/hda2             18041708   3204296  14837412  18% /\n"
      "/dev/sdb1               100000     10000     90000  10% /data\n"
      "none                    257336         0    257336   0% /dev/shm\n"
      "//fileserver/share    41943040  10485760  31457280  25% /mnt/share\n"
      "/dev/cdrom               60000     60000         0 100% /mnt/cdrom\n";
  tools_.out["df --local"] = tools_.out["df"];
  // The partition /dev/hda2 is looked up as /dev/hda, with its digit removed. The disk sdb does
  // not have the /dev/hd form, so its serial is unknown.
  tools_.out["hdparm -i /dev/hda"] = "\n/dev/hda:\n\n Model=ST320413A, FwRev=3.39, SerialNo=7EC0A1B2\n";
  // The lines stand in the opposite order to the df rows, so the right file systems appear only if
  // they are matched by mount point.
  root.write_file("/etc/fstab", "/dev/sdb1  /data  xfs  defaults 1 2\n/dev/hda2  /  ext3  defaults 1 1\n");
  std::string out;
  ASSERT_EQ(GetDiskInfo(out), 2);
  EXPECT_EQ(out,
            "Drive0-Letter=/\nDrive0-File-System=ext3\nDrive0-Volume-Serial=7EC0A1B2\n"
            "Drive0-Size=18474708992\nDrive0-Free=15193509888\n"
            "Drive1-Letter=/data\nDrive1-File-System=xfs\nDrive1-Volume-Serial=unknown\n"
            "Drive1-Size=102400000\nDrive1-Free=92160000\nDrive-Count=2\n");
  // This is the Available column of the / row times 1024; the 90000 blocks of /data are not added.
  EXPECT_EQ(GetDiskFreeSpace(), 14837412.0 * 1024);
  EXPECT_EQ(MountPointFileSystem("/mnt"), "");  // no fstab line: empty
  EXPECT_EQ(GetIDESerialNo("/dev/hda;reboot"), "unknown");  // only /dev/hd and a letter reach the tool

  // The output for df --local stays, which shows that GetDiskInfo needs plain df. A failed tool
  // gives -1, distinct from a count of zero, and leaves the text empty.
  tools_.out.erase("df");
  std::string none;
  EXPECT_EQ(GetDiskInfo(none), -1);
  EXPECT_EQ(none, "");
}

TEST_F(Collectors, PackageFileAndInformation) {
  tools_.out["rpm -q tellano-rivagent"] = "tellano-rivagent-5.5-7\n";
  // The query format is part of the lookup key, line ends included, so changing it in the
  // collector means changing it here too.
  tools_.out["rpm -q tellano-rivagent --queryformat=Version:%{VERSION}\nBuild:%{RELEASE}\nArchitecture:%{ARCH}\n"
             "Name:%{NAME}\n\n"] = "Version:5.5\nBuild:7\nArchitecture:i386\nName:tellano-rivagent\n\n";
  CPackageInfo p("tellano-rivagent");
  EXPECT_STREQ(p.GetFullName(), "tellano-rivagent-5.5-7.i386.rpm");
  // The major number sits above the low 16 bits and the minor number within them: 5.5 gives 327680
  // + 5 = 327685.
  EXPECT_EQ(p.GetVersion(), 5 * 65536 + 5);
  EXPECT_EQ(p.GetVersionBuild(), 7);
  CPackageInfo t;
  // Tokens can be fed one by one without running rpm. In 2.1.3 the minor number is the second
  // field, 1.
  EXPECT_TRUE(t.DispatchToken("Version:2.1.3"));
  EXPECT_EQ(t.GetVersionMinor(), 1);
  EXPECT_TRUE(t.DispatchToken("Build:Named release"));  // "Name" anywhere: the name's action
  EXPECT_STREQ(t.GetPackageName(), "Named release");
  EXPECT_FALSE(t.DispatchToken("no colon"));
  CPackageInfo absent("nothing");
  EXPECT_STREQ(absent.GetFullName(), "");

  // rpm knows the package, but its file is not yet under the deployment directory. The call then
  // answers 111 and sets the global bDontUpdate.
  EXPECT_EQ(GetFileDate("tellano-rivagent"), 111);
  EXPECT_TRUE(bDontUpdate);
  // The file name has to equal what GetFullName builds from the rpm answers. Its three bytes of
  // content are the size expected next.
  root.write_file("/opt/tellano/deployment/rivagent/tellano-rivagent-5.5-7.i386.rpm", "pkg");
  EXPECT_EQ(My_GetFileSize("tellano-rivagent"), 3);
  tools_.out.clear();
  // Neither the fixture nor the call clears this global, so it is lowered by hand to show that a
  // missing rpm leaves it alone.
  bDontUpdate = false;
  EXPECT_EQ(My_GetFileSize("tellano-rivagent"), 0);  // no rpm: 0 and no mark
  EXPECT_FALSE(bDontUpdate);
}

TEST_F(Collectors, ServiceAndPackageLists) {
  // The on and off levels decide the start type: network, on from level 2, gets 1; sshd, on from
  // 3, gets 2; apmd, on at 5 alone, gets 4. The xinetd heading is no service, which leaves five.
  const std::vector<std::string> chk = {
      "network        0:off\t1:off\t2:on\t3:on\t4:on\t5:on\t6:off",
      "sshd           0:off\t1:off\t2:off\t3:on\t4:on\t5:on\t6:off",
      "apmd           0:off\t1:off\t2:off\t3:off\t4:off\t5:on\t6:off",
      "xinetd based services:",
      "\ttelnet:\ton",
      "\tfinger:\toff",
  };
  // A program of the service's name in /usr/sbin becomes the image path; network and apmd have
  // none and fall back to /etc/init.d.
  root.write_file("/usr/sbin/sshd", "");
  // The process list names sshd, so its state is 4, while network gets 1. Entries with start type
  // 4 carry no state line. An enabled xinetd service has start type 3 and state 7.
  EXPECT_EQ(services_from(chk, "  1 ? 00:00:00 sshd\n"),
            "Service-Count=5\n"
            "Service0-Name=network\nService0-Display-Name=network\nService0-Image-Path=/etc/init.d/network\n"
            "Service0-Type=16\nService0-Start-Type=1\nService0-Current-State=1\n"
            "Service1-Name=sshd\nService1-Display-Name=sshd\nService1-Image-Path=/usr/sbin/sshd\n"
            "Service1-Type=16\nService1-Start-Type=2\nService1-Current-State=4\n"
            "Service2-Name=apmd\nService2-Display-Name=apmd\nService2-Image-Path=/etc/init.d/apmd\n"
            "Service2-Type=16\nService2-Start-Type=4\n"
            "Service3-Name=telnet\nService3-Display-Name=telnet\nService3-Image-Path=/etc/xinetd.d/telnet\n"
            "Service3-Type=16\nService3-Start-Type=3\nService3-Current-State=7\n"
            "Service4-Name=finger\nService4-Display-Name=finger\nService4-Image-Path=/etc/xinetd.d/finger\n"
            "Service4-Type=16\nService4-Start-Type=4\n");

  // Seven lines go in and two come out: the server, library, development and documentation
  // packages are dropped, and so is the line without a tab.
  EXPECT_EQ(packages_from({"openssh-server\tThe server", "openssh\tThe suite", "glibc\tlibraries",
                           "gcc-devel\tdevel", "docbook\tdocs", "bash\tThe shell", "no tab"}),
            "App-Count=2\nApp0-Key-Name=openssh\nApp0-Display-Name=The suite\n"  // bucket order
            "App1-Key-Name=bash\nApp1-Display-Name=The shell\n");
  // Bucket numbers decide the App numbering, so a change to the hash can reorder the list expected
  // above.
  EXPECT_LT(hashval("openssh"), hashval("bash"));
  EXPECT_EQ(hashval("bash"), hashval("bash"));
  EXPECT_LT(hashval(std::string(40, '\xff')), 256u);  // signed bytes, unsigned doubling
  EXPECT_EQ(hashval(""), 0u);
}

TEST_F(Collectors, DeviceRecords) {
  // PCI: a configuration space of 12 bytes and more, both name tables.
  auto cfg = [](unsigned vendor, unsigned device, unsigned cls) {
    // Vendor, device and class are stored low byte first: vendor 0x8086 becomes 0x86 at byte 0 and
    // 0x80 at byte 1.
    std::string c(64, '\0');
    c[0] = static_cast<char>(vendor), c[1] = static_cast<char>(vendor >> 8);
    c[2] = static_cast<char>(device), c[3] = static_cast<char>(device >> 8);
    c[10] = static_cast<char>(cls), c[11] = static_cast<char>(cls >> 8);
    return c;
  };
  const std::string ids = "# x\n8086  Intel Corp.\n\t1229  82557 [Ethernet Pro 100]\n\t1010  \"Quoted\" name\n";
  // This table holds vendor and device on one line. The bar in its last column ends the
  // manufacturer, and in the device name it turns into a space.
  const std::string kudzu = "# x\n0x8086\t0x1229\t\"e100\"\t\"Intel|Ethernet Pro 100\"\n";
  // The rows cover a full match, a known vendor with an unknown device, which keeps its
  // manufacturer, an unknown vendor, and the second table format.
  struct {
    unsigned vendor, device, cls;
    bool kudzu;
    const char* record;
  } const cases[] = {
      {0x8086, 0x1229, 0x0200, false,
       "Device0-Class-Guid=4d36e972-e325-11ce-bfc1-08002be10318\nDevice0-Class-Desc=Network Adapter\n"
       "Device0-Name=82557 [Ethernet Pro 100]\nDevice0-Manufacturer=Intel Corp.\n"},
      {0x8086, 0x9999, 0x0C03, false,
       "Device0-Class-Guid=3cfc9e60-c465-11cf-8056-444553540000\nDevice0-Class-Desc=USB Controller\n"
       "Device0-Name=Unknown Device\nDevice0-Manufacturer=Intel Corp.\n"},
      {0x1234, 0x0001, 0x0101, false,
       "Device0-Class-Guid=4d36e97e-e325-11ce-bfc1-08002be10318\nDevice0-Class-Desc=Other devices\n"
       "Device0-Name=Unknown Device\nDevice0-Manufacturer=Unknown\n"},
      {0x8086, 0x1229, 0x0702, true,
       "Device0-Class-Guid=50906cbb-ba12-11d1-bf5d-0000f805f530\nDevice0-Class-Desc=Multiport adapter\n"
       "Device0-Name=Intel Ethernet Pro 100\nDevice0-Manufacturer=Intel\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    // The counter supplies the number in Device0 and is raised once per record, so callers can
    // chain collectors with one counter.
    int devcnt = 0;
    ASSERT_TRUE(pci_device_from(cfg(c.vendor, c.device, c.cls), c.kudzu ? kudzu : ids, c.kudzu, out, devcnt));
    EXPECT_EQ(out, c.record);
    EXPECT_EQ(devcnt, 1);
  }
  std::string out;
  int devcnt = 0;
  // The class occupies bytes 10 and 11, so 11 bytes are one too few and no record is made.
  EXPECT_FALSE(pci_device_from(std::string(11, '\0'), ids, false, out, devcnt));

  // USB: table names, the device's own name, a mass-storage disk, short lines.
  const std::string usb_ids = "# x\n1234  Example Peripherals\n\t5678  USB Keyboard\nabcd  Example Storage\n";
  // Each T: line opens a device. The first is named from the table; the second has no product
  // entry and uses its own Product text, with class 08 making it a hard drive. The third has a cut
  // P: line, so it becomes an unknown device without a manufacturer line.
  const std::vector<std::string> devices = {
      "T:  Bus=01 Lev=01",
      "P:  Vendor=1234 ProdID=5678 Rev= 1.00",
      "I:  If#= 0 Alt= 0 #EPs= 1 Cls=03(HID  ) Sub=01 Prot=01 Driver=keyboard",
      "T:  Bus=01 Lev=01",
      "P:  Vendor=abcd ProdID=1234 Rev= 1.00",
      "S:  Product=Mass Storage",
      "I:  If#= 0 Alt= 0 #EPs= 2 Cls=08(stor.) Sub=06 Prot=50 Driver=usb-storage",
      "T:  Bus=01",
      "P:  Vend",
      "I:  If#= 0",
  };
  out.clear();
  devcnt = 0;
  EXPECT_EQ(usb_devices_from(devices, usb_ids, out, devcnt), 3);
  EXPECT_EQ(out,
            "Device0-Class-Guid=4d36e96b-e325-11ce-bfc1-08002be10318\nDevice0-Class-Desc=Keyboard\n"
            "Device0-Name=USB Keyboard\nDevice0-Manufacturer=Example Peripherals\n"
            "Device1-Class-Guid=4d36e967-e325-11ce-bfc1-08002be10318\nDevice1-Class-Desc=Hard Drive\n"
            "Device1-Name=Mass Storage\nDevice1-Manufacturer=Example Storage\n"
            "Device2-Class-Guid=4d36e97e-e325-11ce-bfc1-08002be10318\nDevice2-Class-Desc=Other Devices\n"
            "Device2-Name=Unknown Device\n");

  struct {
    const char* type;
    const char* name;
  } const floppies[] = {{"H1440", "3.5\" 1.44MB floppy drive\n"},
                        {"d360", "5.25\" 360KB floppy drive\n"},
                        {"E2880", "3.5\" 2.88MB floppy drive\n"},
                        {"(null)", ""}};
  // A lower-case letter is accepted, each known name ends in a line feed, and an unrecognised type
  // gives an empty string.
  for (const auto& f : floppies) EXPECT_EQ(floppy_name(f.type), f.name) << f.type;

  // Controllers, IDE drives (a missing model file names "Unknown Device") and the mouse.
  root.write_file("/proc/ide/ide0/channel", "0\n");
  root.write_file("/proc/ide/hda/media", "disk\n");
  root.write_file("/proc/ide/hda/model", "ST320413A\n");
  root.write_file("/proc/ide/hdc/media", "cdrom\n");
  out.clear();
  devcnt = 0;
  // Text and counter carry over between these calls, so the controller is device 0 and the two
  // drives are 1 and 2.
  EXPECT_EQ(get_dev_controller(out, devcnt), 1);
  EXPECT_EQ(get_dev_disks(out, devcnt), 2);
  EXPECT_NE(out.find("Device0-Name=IDE device  0\n"), std::string::npos);
  EXPECT_NE(out.find("Device1-Class-Desc=Disk Drives\nDevice1-Name=ST320413A\n"), std::string::npos);
  EXPECT_NE(out.find("Device2-Class-Desc=DVD/CDROM Drives\nDevice2-Name=Unknown Device\n"), std::string::npos);
  EXPECT_EQ(get_dev_mouse(out, devcnt), 0);
  // get_devices gathers the same records in the same order by itself and puts the total in front.
  EXPECT_EQ(get_devices(), "Device-Count=3\n" + out);
}

TEST(BoardReplies, FieldsFromByteExactReplies) {
  Reply status(100, 0);
  // The minor number is padded to two digits, so 1 and 5 print as 1.05.
  status[16] = 5;     // minor
  status[17] = 1;     // major
  // 14:30:45 on 07/04/2002: hours bits 12-16, minutes 6-11, seconds 0-5,
  // day 17-21, month 22-25, year 26-31 (+1990).
  const std::uint32_t date = (14u << 12) | (30u << 6) | 45u | (4u << 17) | (7u << 22) | (12u << 26);
  // The packed date goes into bytes 18 to 21, low byte first. Its year field of 12 stands for 1990
  // + 12 = 2002.
  for (int i = 0; i < 4; ++i) status[18 + i] = static_cast<std::uint8_t>(date >> (8 * i));
  const std::string serial = "SERIAL-NUMBER-20-CHX";  // fills its field: no NUL
  std::copy(serial.begin(), serial.end(), status.begin() + 34);
  // The serial number fills bytes 34 to 53. This Z lies just past it and would show up if the
  // reader ran on looking for a NUL.
  status[54] = 'Z';
  EXPECT_EQ(board_firmware_lines(status),
            "OEM-RJBFirmwareVersion=1.05\nOEM-RJBFirmwareDate=14:30:45 07/04/2002\n"
            "OEM-RJBSerialNumber=SERIAL-NUMBER-20-CHX\n");
  // A reply of 21 bytes stops inside the date field; the result is no lines at all, not a partial
  // set.
  EXPECT_EQ(board_firmware_lines(Reply(21, 0)), "");

  Reply net(276, 0);
  const std::uint8_t mac[6] = {0x00, 0x50, 0x8B, 0xA0, 0xB1, 0xC2};
  std::copy(mac, mac + 6, net.begin() + 26);
  const std::uint32_t ip = 0xC0A8011E;  // 192.168.1.30, little-endian in the reply
  for (int i = 0; i < 4; ++i) net[32 + i] = static_cast<std::uint8_t>(ip >> (8 * i));
  net[48] = 'r', net[49] = 'j', net[50] = 'b';
  // Ports are 16 bits, low byte first: 0xBB and 0x01 make 187 + 256 = 443.
  net[148] = 80, net[150] = 23, net[152] = 0xBB, net[153] = 0x01;
  EXPECT_EQ(board_network_lines(net),
            "OEM-RJBMACAddr=00:50:8B:A0:B1:C2\nOEM-RJBIPAddr=192.168.1.30\nOEM-RJBSubnetMask=0.0.0.0\n"
            "OEM-RJBGatewayIP=0.0.0.0\nOEM-RJBDNSIP=0.0.0.0\nOEM-RJBDNSName=rjb\nOEM-RJBHTTPPort=80\n"
            "OEM-RJBTelnetPort=23\nOEM-RJBHTTPSPort=443\n");
  // These 150 bytes end right after the HTTP port, and again nothing is reported, not even the
  // complete fields.
  EXPECT_EQ(board_network_lines(Reply(150, 0)), "");

  Reply user(116, 0);
  // The first argument of board_login_line selects the reply layout; in layout 1 the name starts
  // at byte 66, which is why 60 bytes yield nothing below.
  user[66] = 'a', user[67] = 'd';
  EXPECT_EQ(board_login_line(1, user), "OEM-RJBLoginName=ad\n");
  Reply list(70, 'x');
  EXPECT_EQ(board_login_line(2, list), "OEM-RJBLoginName=" + std::string(50, 'x') + "\n");  // cut at its field
  EXPECT_EQ(board_login_line(1, Reply(60, 0)), "");
  EXPECT_EQ(board_login_line(0, user), "");
}

TEST(BoardReplies, NoModuleNoQuery) {
  torvex::testing::TempRoot root;
  // The board state is global, so earlier tests must not leak into this one, nor this one into
  // later tests.
  board_reset();
  EXPECT_EQ(get_vqx_board_type(), 0);
  EXPECT_TRUE(get_vqx_info(2, 0).empty());
  root.write_file("/proc/modules", "vqxci                   32768   0\n");
  EXPECT_EQ(get_vqx_board_type(), 2);
  EXPECT_TRUE(get_lmx_info(8, 0).empty());  // not a channel command: nothing asked
  // With both modules listed the answer is 1, so vqxrid takes precedence. No reset comes in
  // between, which shows that the module list is read again after a type was found.
  root.write_file("/proc/modules", "vqxci vqxrid\n");
  EXPECT_EQ(get_vqx_board_type(), 1);
  EXPECT_TRUE(get_rjb_info(0x0C, 0).empty());
  EXPECT_TRUE(get_rjb_info(2, 0).empty());  // no /dev/krid
  board_reset();
}

}  // namespace
}  // namespace torvex::deploy
