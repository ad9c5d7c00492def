// The ROM's memory error logs (D8A2h) of the simulated machine, called in
// process, and their control commands.
#include <gtest/gtest.h>

#include <cstring>

#include "sim/health/health_sim_fixture.h"

namespace {

using namespace torvex;

class RomLogSim : public sim::testing::HealthSimFixture {
 protected:
  void SetUp() override {
    start(R"(
[nvram]
ev = JXHSTS 31
[romlog crit]
size = 4
start = 2
entry = 01 05 0c 19 03 02 01 00
entry = 0c 06 0c 19 0e 01 01 00
[romlog corr]
entry = 0a 05 0c 19 03 02 04 00
)");
  }
  // D8A2h: BL the log, ECX the bytes wanted (0: the size), ESI a buffer.
  bios::Regs call(std::uint8_t bl, std::uint32_t ecx, void* buf, std::uint32_t size) {
    bios::Regs r{};
    r.eax = 0xD8A2;
    r.ebx = bl;
    r.ecx = ecx;
    return rom_call(kInt15, r, buf, size);
  }
};

TEST_F(RomLogSim, SizeEntriesAndStartIndex) {
  auto r = call(0, 0, nullptr, 0);
  EXPECT_EQ(r.eflags & 1, 0u);
  EXPECT_EQ(r.ecx & 0xFFFF, 32u) << "four entries of 8 bytes";
  EXPECT_EQ((r.edx >> 8) & 0xFF, 8u);
  std::uint8_t buf[40];
  std::memset(buf, 0xEE, sizeof buf);
  r = call(0, 32, buf, 32);
  EXPECT_EQ(r.eflags & 1, 0u);
  EXPECT_EQ(r.edx & 0xFF, 2u);
  EXPECT_EQ(buf[8], 0x0c);
  EXPECT_EQ(buf[16], 0) << "entries beyond the listed ones are empty";
  EXPECT_EQ(buf[32], 0xEE) << "nothing beyond ECX";
  r = call(1, 0, nullptr, 0);
  EXPECT_EQ(r.ecx & 0xFFFF, 8u);
  // A log the machine has not: carry, AH 86h.
  r = call(2, 0, nullptr, 0);
  EXPECT_EQ(r.eflags & 1, 1u);
  EXPECT_EQ(bios::ah(r), 0x86);
}

TEST_F(RomLogSim, ControlCommandsChangeTheEntries) {
  sim_->run_command({"health", "romlog", "crit", "set", "3", "25", "01", "02", "03", "00", "00", "00", "01"});
  sim_->run_command({"health", "romlog", "crit", "start", "3"});
  std::uint8_t buf[32] = {};
  auto r = call(0, 32, buf, 32);
  EXPECT_EQ(r.edx & 0xFF, 3u);
  EXPECT_EQ(buf[24], 0x25);
  EXPECT_EQ(buf[31], 0x01);
  EXPECT_NE(sim_->run_command({"health", "romlog", "crit", "show"}).find("3 25 01 02 03 00 00 00 01"), std::string::npos);
  sim_->run_command({"health", "romlog", "corr", "clear"});
  r = call(1, 8, buf, 8);
  EXPECT_EQ(buf[0], 0);
  EXPECT_THROW(sim_->run_command({"health", "romlog", "crit", "set", "4", "00"}), sim::CommandError);
}

}  // namespace
