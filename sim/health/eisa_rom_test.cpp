// The simulated EISA server: the configuration ROM's slot, function and
// serial-number answers and the system board's ports, called in process.
#include <gtest/gtest.h>

#include <cstring>

#include "sim/health/eisa_rom.h"
#include "sim/health/health_sim_fixture.h"

namespace {

using namespace torvex;
using torvex::sim::Profile;

// Slot 2 is listed as empty while slot 5 is left out, which gives the two failure codes 83h and
// 80h. Slot 16 has no function section, so its count can only come from its functions line. The
// two scan lines join into one chain, 00 50 12.
constexpr const char* kEisaServer = R"(
[nvram]
ev = JXHSTS 31
[eisa-slot 0]
id = VQX0501
revision = 0x0105
[eisa-function 0.0]
info = 0x41
type = SYS,ISA=MAP
area = 0f 00 ff
[eisa-function 0.1]
info = 0x01
type = CPU,80486DX,SPD=50,STEP=3
revision = 2.05
at = 0: 5a 38
[eisa-slot 2]
status = 0x83
[eisa-slot 16]
id = @@@FE00
functions = 2
[eisa]
serial = TVX0A1000123
scan = 00 50
scan = 12
c94 = 0x40
bank = 1: 00 01 00 01
bank = 3: 01 00 02 00
dc94 = 0x40
dc9b = 1: 01
sio = 6 30:01
sio = 5 30:00
p398 = 00:06 01:07
)";

class EisaRomSim : public sim::testing::HealthSimFixture {
 protected:
  void SetUp() override { start(kEisaServer); }
  // One INT 15h-type call with ESI's buffer.
  bios::Regs call(std::uint16_t ax, std::uint32_t ecx, void* esi = nullptr, std::uint32_t esi_size = 0) {
    bios::Regs r{};
    r.eax = ax;
    r.ecx = ecx;
    return rom_call(kInt15, r, esi, esi_size);
  }
};

TEST_F(EisaRomSim, SlotsFunctionsAndSerialFromTheProfile) {
  // ECX carries the slot in its low byte and the function in the next one: 0x0100 is function 1 of
  // slot 0, 0x0005 is function 0 of slot 5.
  struct Case {
    const char* what;
    std::uint16_t ax;
    std::uint32_t ecx;
    std::uint32_t esi_size;
    bool carry;
    std::uint8_t ah;
  } cases[] = {
      {"a board", 0xD880, 0, 0, false, 0},
      {"an empty slot", 0xD880, 2, 0, true, 0x83},
      {"no such slot", 0xD880, 5, 0, true, 0x80},
      {"a function", 0xD881, 0x0100, 320, false, 0},
      {"no such function", 0xD881, 0x0700, 320, true, 0x81},
      {"a function of no slot", 0xD881, 0x0005, 320, true, 0x80},
      {"a record larger than the buffer", 0xD881, 0x0100, 319, true, bios::kBufferBounds},
      {"the serial number", 0xD8A0, 0, 17, false, 0},
      {"a serial buffer too small", 0xD8A0, 0, 16, true, bios::kBufferBounds},
  };
  for (const auto& c : cases) {
    // The buffer really holds 320 bytes in each case; only the declared size varies, so 319 tests
    // the bound the caller states.
    std::uint8_t buf[320] = {};
    const auto r = call(c.ax, c.ecx, buf, c.esi_size);
    EXPECT_EQ(r.eflags & 1, c.carry ? 1u : 0u) << c.what;
    EXPECT_EQ(bios::ah(r), c.ah) << c.what;
  }

  auto r = call(0xD880, 0);
  EXPECT_EQ(r.ebx & 0xFFFF, 0x0105u);
  EXPECT_EQ((r.edx >> 8) & 0xFF, 2u) << "the functions the profile lists";
  // V, Q and X are letters 22, 17 and 24; at five bits each they make 5A38h, stored high byte
  // first, so the little-endian DI reads 385Ah.
  EXPECT_EQ(r.edi & 0xFFFF, 0x385Au) << "VQX, compressed";
  EXPECT_EQ(r.esi & 0xFFFF, 0x0105u) << "0501 in reading order";
  r = call(0xD880, 16);
  EXPECT_EQ((r.edx >> 8) & 0xFF, 2u) << "functions = overrides the count";
  EXPECT_EQ(r.esi & 0xFFFF, 0x00FEu);

  std::uint8_t record[320];
  // The AAh fill exposes bytes the ROM skips: byte 319 reads 0 only if the call stored it.
  std::memset(record, 0xAA, sizeof record);
  call(0xD881, 0x0100, record, sizeof record);
  EXPECT_EQ(record[0], 0x5A) << "at = patches the record";
  EXPECT_EQ(record[6], 5);
  EXPECT_EQ(record[7], 2);
  EXPECT_EQ(record[34], 0x01);
  EXPECT_STREQ(reinterpret_cast<const char*>(record + 35), "CPU,80486DX,SPD=50,STEP=3");
  EXPECT_EQ(record[319], 0) << "the whole record is written";
  call(0xD881, 0x0000, record, sizeof record);
  EXPECT_EQ(record[115], 0x0F);
  EXPECT_EQ(record[117], 0xFF);

  std::uint8_t serial[17] = {};
  call(0xD8A0, 0, serial, sizeof serial);
  EXPECT_EQ(serial[0], 12);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(serial + 1), 12), "TVX0A1000123");
}

TEST_F(EisaRomSim, SystemBoardPorts) {
  auto& hw = sim_->hw();
  // The scan chain: bytes in turn, then FFh; bit 0 of C64h restarts it.
  EXPECT_EQ(hw.port_in(0xC64, 1), 0x40u);
  EXPECT_EQ(hw.port_in(0xC63, 1), 0x00u);
  EXPECT_EQ(hw.port_in(0xC63, 1), 0x50u);
  EXPECT_EQ(hw.port_in(0xC63, 1), 0x12u);
  EXPECT_EQ(hw.port_in(0xC63, 1), 0xFFu);
  // 41h is the port's 40h with bit 0 set, which puts the chain back at its first byte.
  hw.port_out(0xC64, 1, 0x41);
  EXPECT_EQ(hw.port_in(0xC63, 1), 0x00u);
  // C94h selects the bank C98h-C9Bh show; a bank the profile lacks reads FFh.
  EXPECT_EQ(hw.port_in(0xC9B, 1), 0xFFu) << "bank 0";
  // The low nibble of 41h picks bank 1, 00 01 00 01, and C9Bh shows its fourth byte.
  hw.port_out(0xC94, 1, 0x41);
  EXPECT_EQ(hw.port_in(0xC94, 1), 0x41u);
  EXPECT_EQ(hw.port_in(0xC9B, 1), 0x01u);
  hw.port_out(0xC94, 1, 0x43);
  EXPECT_EQ(hw.port_in(0xC98, 1), 0x01u);
  EXPECT_EQ(hw.port_in(0xC9A, 1), 0x02u);
  hw.port_out(0xDC94, 1, 0x41);
  EXPECT_EQ(hw.port_in(0xDC9B, 1), 0x01u);
  // 15Ch/15Dh: logical device through index 07h, then its registers.
  for (auto [device, want] : {std::pair{6u, 0x01u}, std::pair{5u, 0x00u}, std::pair{4u, 0xFFu}}) {
    // Index 07h has to be selected again in each round, because the round before left the index at
    // 30h and the device number would go there.
    hw.port_out(0x15C, 1, 0x07);
    hw.port_out(0x15D, 1, device);
    hw.port_out(0x15C, 1, 0x30);
    EXPECT_EQ(hw.port_in(0x15D, 1), want) << "device " << device;
  }
  // 398h/399h: index and data; bit 7 of the index is not part of it.
  hw.port_out(0x398, 1, 0x81);
  EXPECT_EQ(hw.port_in(0x399, 1), 0x07u);
}

TEST(EisaRomProfile, BadSectionsAreRefused) {
  // Each text breaks one rule, for example an id one character short, a slot above 255, a patch at
  // 318 whose third byte would be byte 320, or a serial of 17 characters where 16 fit.
  for (const char* bad : {
           "[eisa-slot 0]\nid = VQ0501\n",
           "[eisa-slot 0]\nid = VQX05G1\n",
           "[eisa-slot 256]\n",
           "[eisa-function 0]\n",
           "[eisa-function 0.1]\ntype = " "0123456789012345678901234567890123456789012345678901234567890123456789012345678901\n",
           "[eisa-function 0.1]\nat = 318: 01 02 03\n",
           "[eisa-function 0.1]\nrevision = 2\n",
           "[eisa]\nserial = 01234567890123456\n",
           "[eisa]\nbank = 1: 00 01\n",
           "[eisa]\nsio = 6 30\n",
       }) {
    sim::health::EisaRom rom;
    EXPECT_THROW(rom.load(Profile::parse(bad)), sim::ProfileError) << bad;
  }
  EXPECT_EQ(sim::health::eisa_compressed_id("@@@FE00")->first, 0x0000);
}

}  // namespace
