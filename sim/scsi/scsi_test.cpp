// The simulated SCSI hardware's profile checks, its shared /proc texts and its
// control command. (What its devices answer is tested through the SCSI agent.)
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/testing/temp_root.h"
#include "sim/simulator.h"

namespace torvex::sim {
namespace {

// The tests append their own sections to this text. The three PCI functions differ on purpose:
// 00:0e.0 is a SCSI controller whose config bytes 01 e8 00 00 at 10h read as 0xe801, an I/O range
// at 0xe800 (bit 0 marks I/O); 00:02.0 has a network class; 00:0d.0 is a SCSI controller with no
// I/O range.
const char* kBase =
    "[system]\ndevmem_size = 0x1000000\n"
    "[pci 00:0e.0]\nvendor = 0x1000\ndevice = 0x0021\nclass = 0x010000\ncfg = 10: 01 e8 00 00\n"
    "[pci 00:02.0]\nvendor = 0x8086\ndevice = 0x1229\nclass = 0x020000\n"
    "[pci 00:0d.0]\nvendor = 0x9005\ndevice = 0x00c0\nclass = 0x010000\n";

// Profile::parse runs outside the try block, so a case has to be well-formed text whose error
// comes up only when layout() builds the SCSI model.
TEST(SimScsi, BadProfilesNameTheirLine) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"[scsi-host x]\n", "host number"},
      {"[scsi-host 0]\ndriver = buslogic\npci = 00:0e.0\n", "ncr53c8xx, sym53c8xx or aic7xxx"},
      {"[scsi-host 0]\ndriver = sym53c8xx\npci = 00:05.0\n", "no [pci] section"},
      {"[scsi-host 0]\ndriver = sym53c8xx\npci = 00:02.0\n", "not a SCSI controller"},
      {"[scsi-host 0]\ndriver = sym53c8xx\npci = 00:0d.0\n", "no I/O range"},
      {"[scsi-host 0]\ndriver = aic7xxx\npci = 00:0d.0\n[scsi-host 0]\ndriver = aic7xxx\npci = 00:0d.0\n",
       "named twice"},
      {"[scsi-dev 0:0:1:0]\n", "no [scsi-host 0]"},
      {"[scsi-host 1]\ndriver = aic7xxx\npci = 00:0d.0\n[scsi-dev 1:0:16:0]\n", "host:channel:id:lun"},
      {"[scsi-host 1]\ndriver = aic7xxx\npci = 00:0d.0\n[scsi-dev 1:0:1:0]\ntype = printer\n", "disk, tape"},
      {"[scsi-host 1]\ndriver = aic7xxx\npci = 00:0d.0\n[scsi-dev 1:0:1:0]\nproduct = 0123456789ABCDEFG\n",
       "longer than 16"},
      {"[scsi-host 1]\ndriver = aic7xxx\npci = 00:0d.0\n[scsi-dev 1:0:1:0]\nopen = maybe\n", "yes, no, busy"},
      {"[scsi-host 1]\ndriver = aic7xxx\npci = 00:0d.0\n[scsi-dev 1:0:1:0]\ntemperature = 4\n", "up to 3"},
      {"[scsi-host 1]\ndriver = aic7xxx\npci = 00:0d.0\n[scsi-dev 1:0:1:0]\ncolour = red\n", "unknown key"},
      {"[scsi-host 1]\ndriver = aic7xxx\npci = 00:0d.0\n[scsi-dev 1:0:1:0]\nsg = 3\n[scsi-dev 1:0:2:0]\nsg = 3\n",
       "used twice"},
  };
  for (const auto& c : cases) {
    testing::TempRoot root;
    // A fresh root and simulator per case keep one case's files from another; naming "scsi" alone
    // leaves the other modules out.
    Simulator sim(Profile::parse(std::string(kBase) + c.text, "t.profile"), {"scsi"});
    try {
      sim.layout();
      // Reached when layout() threw nothing. ADD_FAILURE does not end the test, so the remaining
      // cases still run.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ProfileError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("t.profile:"), std::string::npos) << e.what();
    }
  }
}

// Hosts are given as 10 and then 2, yet the shared text must list 2 first. The zero-padded key
// "000001:..." puts the other module's host 1 ahead of both, which plain string order of "10" and
// "2" would not do.
TEST(SimScsi, SharedProcTextsAndControl) {
  testing::TempRoot root;
  Simulator sim(Profile::parse(std::string(kBase) +
                               "[scsi-host 10]\ndriver = aic7xxx\npci = 00:0d.0\npci_line = no\n"
                               "[scsi-host 2]\ndriver = sym53c8xx\npci = 00:0e.0\n"
                               "[scsi-dev 10:0:3:0]\ntype = tape\nvendor = SONY\nsg = 4\n"
                               "[scsi-dev 2:0:0:0]\nvendor = SEAGATE\nproduct = ST318452LC\n"),
                {"pci", "scsi"});
  sim.start();
  // Another module's lines join the same files, in key order.
  sim.set_proc_part("/proc/scsi/scsi", "Attached devices:\n", "000001:000:000:000", "Host: scsi1 (other)\n");
  sim.set_proc_part("/proc/ioports", "", "0000", "0cf8-0cff : PCI conf1\n");
  // Vendor, model and revision are padded to 8, 16 and 4 columns, and a field the profile leaves
  // out prints as blanks, so the tape's empty model still fills its 16.
  EXPECT_EQ(root.read_file("/proc/scsi/scsi"),
            "Attached devices:\nHost: scsi1 (other)\n"
            "Host: scsi2 Channel: 00 Id: 00 Lun: 00\n"
            "  Vendor: SEAGATE  Model: ST318452LC       Rev:     \n"
            "  Type:   Direct-Access                    ANSI SCSI revision: 03\n"
            "Host: scsi10 Channel: 00 Id: 03 Lun: 00\n"
            "  Vendor: SONY     Model:                  Rev:     \n"
            "  Type:   Sequential-Access                ANSI SCSI revision: 03\n");
  // The range is host 2's 0xe800 base and 256 ports; host 10's controller has no I/O range and
  // adds no line.
  EXPECT_EQ(root.read_file("/proc/ioports"), "0cf8-0cff : PCI conf1\ne800-e8ff : sym53c8xx\n");
  EXPECT_EQ(root.read_file("/proc/scsi/aic7xxx/10").find("PCI 00/0d/0"), std::string::npos);
  // Generic nodes: the one named and the next free one.
  EXPECT_TRUE(std::filesystem::exists(root.path("/dev/sg4")));
  // The tape asks for sg 4; the disk names no number and gets 0, the lowest one free.
  EXPECT_TRUE(std::filesystem::exists(root.path("/dev/sg0")));

  EXPECT_EQ(sim.run_command({"scsi", "set", "10:0:3:0", "clean", "required"}), "10:0:3:0 clean required\n");
  EXPECT_NE(sim.run_command({"show", "scsi"}).find("clean required"), std::string::npos);
  // In order: no subcommand, a device that is not there, a value "open" does not take, a key that
  // cannot be set, and an unknown subcommand.
  const std::vector<std::vector<std::string>> bad = {
      {"scsi"}, {"scsi", "set", "9:0:0:0", "open", "no"}, {"scsi", "set", "2:0:0:0", "open", "perhaps"},
      {"scsi", "set", "2:0:0:0", "vendor", "X"}, {"scsi", "reset"},
  };
  for (const auto& args : bad) EXPECT_THROW(sim.run_command(args), CommandError) << args.size();
  sim.stop();
}

}  // namespace
}  // namespace torvex::sim
