// The simulated IDE hardware's profile checks and control commands.
#include <fstream>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testing/temp_root.h"
#include "sim/simulator.h"

namespace torvex::sim {
namespace {

const char* kBase = "[system]\ndevmem_size = 0x1000000\n";

// Parsing and construction sit outside the try, so each text must get through them and be refused
// by layout(); a ProfileError thrown earlier would escape and fail the test.
TEST(SimIde, BadProfilesNameTheirLine) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"[ide hdz]\nmedia = disk\n", "hda .. hdh"},
      {"[ide hda]\nmedia = floppy\n", "disk, cdrom or tape"},
      {"[ide hda]\ntransfer = udma7\n", "udma0-5"},
      {"[ide hda]\nattribute = 5 300 1\n", "id value threshold"},
      {"[ide hda]\nmodel = 0123456789012345678901234567890123456789X\n", "longer than 40"},
      {"[ideraid]\ngeneration = middle\n", "new or old"},
      {"[ideraid]\nrom = 0xC8100\n", "2 KB boundary"},
      {"[ideraid]\n[ideraid-ld 1]\ndrives = 0\n", "unknown drive 0"},
      {"[ideraid]\n[ideraid-drive 0]\n[ideraid-ld 2]\ndrives = 0\n", "without gaps"},
  };
  // Every case gets its own root and simulator, and the root, declared first, is destroyed last.
  for (const auto& c : cases) {
    testing::TempRoot root;
    Simulator sim(Profile::parse(std::string(kBase) + c.text, "t.profile"), {"ide"});
    try {
      sim.layout();
      // Records a failure without leaving the loop, so the remaining profiles are still tried.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ProfileError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("t.profile:"), std::string::npos) << e.what();
    }
  }
}

// The commands share one running simulator and build on each other: hdc leaves before its media
// file is looked for, and hdd, which the profile lacks, gets its file only through add.
TEST(SimIde, ControlCommands) {
  testing::TempRoot root;
  Simulator sim(Profile::parse(std::string(kBase) +
                                   "[ide hda]\nmedia = disk\n[ide hdc]\nmedia = cdrom\n"
                                   "[ideraid]\n[ideraid-drive 0]\n[ideraid-ld 1]\ndrives = 0\n"),
                {"ide"});
  sim.start();
  EXPECT_EQ(sim.run_command({"ide", "smart", "hda", "fail"}), "hda smart fail\n");
  EXPECT_EQ(sim.run_command({"ide", "raid-ld", "1", "degraded"}), "raid-ld 1 degraded\n");
  EXPECT_EQ(sim.run_command({"ide", "remove", "hdc"}), "hdc removed\n");
  EXPECT_FALSE(std::ifstream(root.path("/proc/ide/hdc/media")).good());
  EXPECT_EQ(sim.run_command({"ide", "add", "hdd", "tape"}), "hdd added\n");
  EXPECT_EQ(root.read_file("/proc/ide/hdd/media"), "tape\n");
  // By now hdc is removed, and the profile defines only logical drive 1, so raid-ld 2 has no
  // target.
  const std::vector<std::vector<std::string>> bad = {
      {"ide"}, {"ide", "smart", "hdc", "fail"}, {"ide", "smart", "hdq", "ok"},
      {"ide", "smart", "hda", "maybe"}, {"ide", "raid-ld", "2", "online"},
      {"ide", "raid-drive", "0", "sleepy"}, {"ide", "add", "hdx"}, {"ide", "raid-fail"},
      {"ide", "raid-fail", "sometimes"},
  };
  for (const auto& args : bad) EXPECT_THROW(sim.run_command(args), CommandError) << args.size();
  // Comes after the rejected commands, so hda must still be listed as a disk.
  EXPECT_NE(sim.run_command({"show", "ide"}).find("hda disk"), std::string::npos);
  sim.stop();
}

}  // namespace
}  // namespace torvex::sim
