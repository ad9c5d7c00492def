// The simulated intelligent power supply: its configuration image walked as
// the driver walks it, its commands on the IIC bus with the general calls,
// and its control commands.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "driver/include/vqxlunv_regs.h"
#include "sim/health/asic_model.h"
#include "sim/health/health_sim_fixture.h"
#include "sim/health/intelligent_supply.h"
#include "sim/simulator.h"

namespace {

using namespace torvex::sim::health;
namespace lv = vqxlunv;

// A master on the ASIC's IIC controller (S0 at 0x50, S1 at 0x51): the bytes
// written, then (after a repeated start) `n` bytes read; false on a NAK.
struct Master {
  AsicModel& m;
  // Bit 0x08 of the status register, read after a byte has gone out, is set when no device
  // acknowledged that byte.
  bool nak() { return (m.read(0x51, 1) & 0x08) != 0; }
  // A NAK is remembered in ok but does not cut the sequence short, so the remaining steps and the
  // closing 0x43 still run. The in pointer may be null only when n is 0.
  bool transfer(std::uint8_t address, const std::vector<std::uint8_t>& out, std::size_t n, std::vector<std::uint8_t>* in) {
    bool ok = true;
    // For the first start the address is loaded before 0x45 sends it; for the repeated start
    // below, 0x45 comes first and the address follows.
    m.write(0x50, 1, address);
    m.write(0x51, 1, 0x45);
    ok = ok && !nak();
    for (std::uint8_t b : out) {
      m.write(0x50, 1, b);
      ok = ok && !nak();
    }
    if (n > 0) {
      m.write(0x51, 1, 0x45);  // repeated start
      // The lowest address bit selects reading, which is why the devices in these tests sit at
      // even addresses.
      m.write(0x50, 1, static_cast<std::uint8_t>(address | 1));
      ok = ok && !nak();
      // The value returned here is stale and is thrown away; keeping it would shift every reply by
      // one byte.
      m.read(0x50, 1);  // the first read only starts the transfer
      for (std::size_t i = 0; i < n; ++i) in->push_back(static_cast<std::uint8_t>(m.read(0x50, 1)));
    }
    // Ends the transfer even after a NAK, so the next one does not begin with the bus still held.
    m.write(0x51, 1, 0x43);
    return ok;
  }
  // A NAK fails the test but the call still returns n bytes. The failure message uses command[0],
  // so command must not be empty.
  std::vector<std::uint8_t> read(std::uint8_t address, std::vector<std::uint8_t> command, std::size_t n) {
    std::vector<std::uint8_t> in;
    EXPECT_TRUE(transfer(address, command, n, &in)) << "command " << int(command[0]);
    return in;
  }
};

// Offsets point past a record's header to its first data byte. The maps hold one offset per kind,
// so a later record of the same kind replaces an earlier one, and end stays 0 when no end record
// is met.
struct Walked {
  std::map<int, std::size_t> large;  // kind -> data offset
  std::map<int, std::size_t> small;  // kind -> data offset
  std::size_t end = 0;
};

// The records from offset 0 as the driver walks them.
Walked walk(const std::array<std::uint8_t, lv::kMemorySize>& m) {
  Walked w;
  std::size_t at = 0;
  // Each branch either moves at least one byte forward or breaks, so the walk cannot stall on
  // zero-length records.
  while (at < m.size()) {
    std::uint8_t tag = m[at] == lv::kOddStart ? 0x8E : m[at];
    if (tag & lv::kLargeBit) {
      const std::size_t len = m[at + 1];
      // Records with this tag have one header byte more than other large ones: the kind sits at
      // offset 3 in the low six bits and the data starts at offset 4, hence len + 4 instead of len
      // + 3.
      if (tag == lv::kKindTag) {
        w.large[m[at + 3] & 0x3F] = at + 4;
        at += len + 4;
      } else {
        at += len + 3;
      }
    } else if (((tag >> 3) & 0x0F) == 13) {
      // Kind 13 takes one byte more than its length field says, compared with other small records,
      // and is skipped without being noted.
      at += (tag & 7) + 2;
    } else {
      const int kind = (tag >> 3) & 0x0F;
      if (kind == lv::kSmallEnd) {
        w.end = at;
        break;
      }
      // A small record is one tag byte plus the length in its low three bits. Tag 0x71 is kind 14
      // with one data byte, so the next record starts two bytes on.
      w.small[kind] = at + 1;
      at += (tag & 7) + 1;
    }
  }
  return w;
}

// Reads a low-byte-first pair: D0 02 is 0x02D0, or 720.
unsigned u16(const std::array<std::uint8_t, lv::kMemorySize>& m, std::size_t at) { return m[at] | m[at + 1] << 8; }

// Both models' images carry the records where the driver looks for them and
// the configuration record's tables hold the models' ratings.
TEST(IntelligentSupplyImage, RecordsAndTablesOfBothModels) {
  static constexpr std::uint8_t kPart[4] = {0x01, 0x24, 0x91, 0x16};
  for (const bool tressal : {false, true}) {
    const lv::Model& model = tressal ? lv::kTressal : lv::kLunvexador;
    const auto m = lv::build_image(model, 0x0B5E11, 6, 22, kPart, "SUPPLY");
    const Walked w = walk(m);
    // These checks are fatal because the at() lookups below would throw on a missing kind.
    ASSERT_EQ(w.large.count(lv::kKindIdent), 1u);
    ASSERT_EQ(w.large.count(lv::kKindConfig), 1u);
    ASSERT_EQ(w.small.count(lv::kSmallKind14), 1u);
    EXPECT_EQ(w.end, lv::kEndAt);
    EXPECT_EQ(m[w.small.at(lv::kSmallKind14)], model.kind14);
    // Uses literal offsets instead of kIdentityAt, so moving the identity in the image fails here.
    // The shift drops the byte at 106.
    EXPECT_EQ((m[106] | m[107] << 8 | m[108] << 16 | static_cast<std::uint32_t>(m[109]) << 24) >> 8, 0x0B5E11u);
    EXPECT_EQ(m[lv::kFirmwareAt], 6);
    EXPECT_EQ(m[lv::kFirmwareAt + 1], 22);
    EXPECT_EQ(w.large.at(lv::kKindIdent) + lv::kIdentSize, lv::kKind14At) << "identification first, inside bytes 0-26";
    std::size_t at = w.large.at(lv::kKindConfig);
    EXPECT_EQ(m[at + 40], 0x01);
    EXPECT_EQ(m[at + 43], 0x16);
    // From here the cursor hops from table to table. Each begins with a count byte, so a wrong
    // count or entry size makes the checks after it read the wrong bytes.
    at += lv::kConfigHeader;
    ASSERT_EQ(m[at], 2);
    EXPECT_EQ(u16(m, at + 1), 180u);
    EXPECT_EQ(u16(m, at + 3), tressal ? 1120u : 720u);
    EXPECT_EQ(u16(m, at + 5), 90u);
    EXPECT_EQ(u16(m, at + 7), 470u);
    // Two entries of four bytes after the count byte put the output table nine bytes further on.
    at += 1 + 4 * m[at];
    ASSERT_EQ(m[at], 3);
    for (unsigned j = 0; j < 3; ++j) {
      const std::size_t e = at + 1 + j * lv::kOutputDesc;
      EXPECT_EQ(u16(m, e), model.nominal_mv[j]);
      // The 48, the shift of 8 and the scale are the factors make_lunv uses for raw voltages:
      // millivolts = raw x 48 x scale / 256.
      EXPECT_EQ(m[e + 4], 48);
      EXPECT_EQ(m[e + 5], 8);
      EXPECT_EQ(u16(m, e + 7), model.scale[j]);
      EXPECT_EQ(m[e + 9], m[e + 10]) << "byte 9 equals the rated current";
    }
    EXPECT_EQ(m[at + 1 + 2 * lv::kOutputDesc + 10], tressal ? 60 : 37);
    at += 1 + lv::kOutputDesc * m[at];
    ASSERT_EQ(m[at], 1);
    // Divisor 480 and offset 35 are the same numbers celsius has built in, so changing the
    // descriptor means changing that function too.
    EXPECT_EQ(u16(m, at + 1), 480u);
    EXPECT_EQ(m[at + 5], 35);
    at += 1 + lv::kTempDesc;
    ASSERT_EQ(m[at], 1);
    EXPECT_EQ(m[at + 1], 2);
    // Skips the count, the fan entry and two further bytes to reach the line calibration voltages,
    // which must agree with the 90 V and 264 V used by set_line.
    at += 1 + lv::kFanDesc + 2;
    EXPECT_EQ(u16(m, at), 90u);
    EXPECT_EQ(u16(m, at + 2), 264u);
    EXPECT_LE(at + 4, w.large.at(lv::kKindConfig) + lv::kConfigLength) << "the tables end inside the record";
  }
  EXPECT_EQ(lv::recognise(0x0A4C41).variant, lv::Variant::kAstec);
  EXPECT_EQ(lv::recognise(0x0A4C51).variant, lv::Variant::kLucent);
  // Ends in 12 where the built Tressal image uses 11, so the family does not hang on that one
  // exact identity.
  EXPECT_EQ(lv::recognise(0x0B5E12).family, lv::Family::kTressal);
  EXPECT_EQ(lv::recognise(0x123456).family, lv::Family::kUnknown);
}

// The supply's commands on the bus: firmware, configuration memory from an
// offset, status, interrupt status cleared by its read, written settings;
// general calls reach every answering supply and a supply without input
// power answers nothing.
TEST(IntelligentSupplyBus, CommandsAndGeneralCalls) {
  AsicModel asic(2);
  asic.add_iic_device(0x40, make_lunv(false, 0x0A4C31, 6, 22));
  asic.add_iic_device(0x42, make_lunv(true, 0x0B5E11, 6, 20));
  Master bus{asic};
  EXPECT_EQ(bus.read(0x40, {lv::kCmdFirmware}, 2), (std::vector<std::uint8_t>{6, 22}));
  EXPECT_EQ(bus.read(0x42, {lv::kCmdFirmware}, 2), (std::vector<std::uint8_t>{6, 20}));
  // The command's data byte sets the offset and the read after the repeated start begins there.
  // The identity comes back low byte first behind its leading 0.
  EXPECT_EQ(bus.read(0x40, {lv::kCmdConfigMemory, lv::kIdentityAt}, 4), (std::vector<std::uint8_t>{0, 0x31, 0x4C, 0x0A}));
  EXPECT_EQ(bus.read(0x42, {lv::kCmdConfigMemory, lv::kFirmwareAt}, 2), (std::vector<std::uint8_t>{6, 20}));
  // 230 V lies 34 V below the high point, about 23 counts of 1.5 V, so the reading is 176 - 23 =
  // 153.
  EXPECT_EQ(bus.read(0x40, {lv::kCmdLine}, 3), (std::vector<std::uint8_t>{153, 60, 176}));
  EXPECT_EQ(bus.read(0x40, {lv::kCmdCalibration}, 6), (std::vector<std::uint8_t>{100, 200, 100, 200, 100, 200}));

  asic.iic_device(0x40, [](IicDevice& d) {
    EXPECT_EQ(lunv_change(d, {"raw", "irq", "0x20", "0x01"}), "");
    EXPECT_EQ(lunv_change(d, {"switch", "off"}), "");
  });
  // The last byte carries the switch-off bit alone; the raw irq command left the status bytes as
  // they were.
  EXPECT_EQ(bus.read(0x40, {lv::kCmdStatus}, 8), (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(bus.read(0x40, {lv::kCmdIrqStatus}, 2), (std::vector<std::uint8_t>{0x20, 0x01}));
  EXPECT_EQ(bus.read(0x40, {lv::kCmdIrqStatus}, 2), (std::vector<std::uint8_t>{0, 0})) << "cleared by the read";

  EXPECT_TRUE(bus.transfer(0x40, {lv::kCmdSetMask, 0x34, 0x12}, 0, nullptr));
  // Has to come before the kAllOff call below, because the switch-off records the delay in force
  // at that moment.
  EXPECT_TRUE(bus.transfer(0x40, {lv::kCmdSetDelay, 180}, 0, nullptr));
  EXPECT_EQ(bus.read(0x40, {lv::kCmdMask}, 2), (std::vector<std::uint8_t>{0x34, 0x12}));
  EXPECT_EQ(bus.read(0x40, {lv::kCmdDelay}, 1), (std::vector<std::uint8_t>{180}));

  // Two bytes are sent but the supplies log a single kCmdQuiet, as the checks on general show: the
  // second byte is not a command of its own.
  EXPECT_TRUE(bus.transfer(lv::kGeneralCall, {lv::kCmdQuiet, lv::kCmdQuiet}, 0, nullptr));
  // Input power goes between the two general calls, so this supply logs the first and misses the
  // second.
  asic.iic_device(0x42, [](IicDevice& d) { EXPECT_EQ(lunv_change(d, {"ac", "lose"}), ""); });
  std::vector<std::uint8_t> none;
  EXPECT_FALSE(bus.transfer(0x42, {lv::kCmdFirmware}, 2, &none)) << "no input power, no answer";
  EXPECT_TRUE(bus.transfer(lv::kGeneralCall, {lv::kCmdAllOff}, 0, nullptr));
  asic.iic_device(0x40, [](IicDevice& d) {
    EXPECT_EQ(d.lunv.general, (std::vector<std::uint8_t>{lv::kCmdQuiet, lv::kCmdAllOff}));
    EXPECT_TRUE(d.lunv.off);
    EXPECT_EQ(d.lunv.off_delay, 180) << "the delay in force at the switch-off";
  });
  asic.iic_device(0x42, [](IicDevice& d) {
    EXPECT_EQ(d.lunv.general, (std::vector<std::uint8_t>{lv::kCmdQuiet}));
    EXPECT_FALSE(d.lunv.off);
    EXPECT_EQ(lunv_change(d, {"ac", "restore"}), "");
  });
  // The supply answers with its old firmware number, so losing input power does not reset its
  // state.
  EXPECT_EQ(bus.read(0x42, {lv::kCmdFirmware}, 2), (std::vector<std::uint8_t>{6, 20}));
  asic.iic_device(0x40, [](IicDevice& d) { EXPECT_EQ(lunv_change(d, {"remove"}), ""); });
  asic.iic_device(0x42, [](IicDevice& d) { EXPECT_EQ(lunv_change(d, {"remove"}), ""); });
  // With both supplies removed nothing acknowledges the address, so even a general call ends in a
  // NAK.
  EXPECT_FALSE(bus.transfer(lv::kGeneralCall, {lv::kCmdQuiet}, 0, nullptr)) << "nobody takes a general call";
}

// The readings the control commands set convert, by the supply's own
// descriptors and calibration, to what was asked.
TEST(IntelligentSupplyReadings, LineLoadAndTemperatureConvertBack) {
  IicDevice d = make_lunv(false, 0, 6, 22);
  // Converts as a master would, from the calibration bytes in the reply. For 230 V it gives 264000
  // - 1500 x 23 = 229500 mV, and the 750 mV tolerance is half a count.
  const auto line_mv = [&] {
    const long h = 264000, l = 90000, k = (h - l) / (d.lunv.line[2] - d.lunv.line[1]);
    return h - k * (d.lunv.line[2] - d.lunv.line[0]);
  };
  for (const unsigned volts : {90u, 120u, 180u, 230u, 264u}) {
    ASSERT_EQ(lunv_change(d, {"line", std::to_string(volts)}), "");
    EXPECT_NEAR(line_mv(), volts * 1000.0, 750) << volts;
  }
  const auto celsius = [&] {
    const long t = d.lunv.temps[0] * 48L * 100 / 256;
    const long v = std::labs(t - 3500) * 100 / 480;
    return v / 10 + (v % 10 >= 5 ? 1 : 0);
  };
  // Exact equality works because one count is about 0.4 degrees, so neighbours such as 33 and 34
  // get raw values of their own.
  for (const unsigned c : {20u, 30u, 33u, 34u, 40u}) {
    ASSERT_EQ(lunv_change(d, {"temp", std::to_string(c)}), "");
    EXPECT_EQ(celsius(), static_cast<long>(c));
  }
  // Currents: rated - (rated x 500 / (high - low)) x (high - raw), by output.
  const auto watts = [&] {
    long mw = 0;
    for (unsigned j = 0; j < 3; ++j) {
      const long rated = lv::kLunvexador.rated_a[j] * 1000L, slope = lv::kLunvexador.rated_a[j] * 500L / 100;
      const long ma = rated - slope * (200 - d.lunv.currents[j]);
      mw += ma * lv::kLunvexador.nominal_mv[j] / 1000;
    }
    return mw / 1000;
  };
  for (const unsigned w : {400u, 470u, 500u}) {
    ASSERT_EQ(lunv_change(d, {"load", std::to_string(w)}), "");
    // A count is worth a two-hundredth of full load and the conversions truncate, so the result is
    // only near the request.
    EXPECT_NEAR(watts(), w, 6) << w;
  }
}

// `image OFFSET BYTE...` writes into the configuration memory, wholly inside
// its 256 bytes or not at all.
TEST(IntelligentSupplyImage, ImageCommandWritesInsideTheMemoryOnly) {
  IicDevice d = make_lunv(false, 0, 6, 22);
  // Two bytes from 254 end exactly at the last byte, the largest write allowed there; hexadecimal
  // and decimal words may be mixed.
  ASSERT_EQ(lunv_change(d, {"image", "254", "0xAB", "205"}), "");
  EXPECT_EQ(d.lunv.memory[254], 0xAB);
  EXPECT_EQ(d.lunv.memory[255], 205);
  const auto before = std::vector<std::uint8_t>(std::begin(d.lunv.memory), std::end(d.lunv.memory));
  // The cases are a write running past the end, an offset beyond 255, no bytes at all, and a good
  // byte before a bad one, which would show up a partial write.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"image", "255", "1", "2"}, {"image", "256", "1"}, {"image", "0"}, {"image", "0", "1", "0x100"}}) {
    EXPECT_NE(lunv_change(d, bad), "") << bad[1];
    EXPECT_EQ(std::vector<std::uint8_t>(std::begin(d.lunv.memory), std::end(d.lunv.memory)), before) << bad[1];
  }
}

class IntelligentSupplySim : public torvex::sim::testing::HealthSimFixture {};

// Control commands through `health supply`, what `show health` lists, and
// bad commands refused without a change.
TEST_F(IntelligentSupplySim, ControlCommandsAndTheirErrors) {
  // The device at 0x50 is no supply and 0x44 is left empty, for the refusals tested further down.
  start("[pci 00:04.0]\nvendor = 0x0e11\ndevice = 0xa0f0\ncfg = 10: 01 18 00 00\n"
        "[health]\niic = 0x40 supply identity=0x0a4c31 firmware=6.22\n"
        "iic = 0x42 supply tressal identity=0x0b5e11 firmware=6.21\niic = 0x50 ruxt fans=2\n"
        "switch_port = 0xc90\nswitch_mask = 0x04\n");
  const auto show = [&] { return sim_->run_command({"show", "health"}); };
  EXPECT_NE(show().find("iic 0x40 present pointer 0x00 written 0 supply 6.22 identity 0x0a4c31 status 00"),
            std::string::npos)
      << show();
  EXPECT_NE(show().find("supply 6.21 identity 0x0b5e11"), std::string::npos) << show();
  // The changes build on each other, so their order matters: raw status overwrites the bit set by
  // fail, yet supplies only two bytes and leaves the switch-off bit in the last one.
  const std::vector<std::vector<std::string>> good = {
      {"fail"}, {"switch", "off"}, {"ac", "lose"}, {"firmware", "6.20"}, {"raw", "status", "1", "2"},
      {"image", "254", "0xAB", "0xCD"},
  };
  for (const auto& c : good) {
    std::vector<std::string> cmd = {"health", "supply", "0x40"};
    cmd.insert(cmd.end(), c.begin(), c.end());
    EXPECT_EQ(sim_->run_command(cmd), "ok\n") << c[0];
  }
  // Losing input power makes the device absent, and the firmware command shows up without a bus
  // transfer, so written stays 0.
  EXPECT_NE(show().find("iic 0x40 absent pointer 0x00 written 0 supply 6.20 identity 0x0a4c31 input-lost status 01 02 00 "
                        "00 00 00 00 01"),
            std::string::npos)
      << show();

  const std::string before = show();
  const std::vector<std::vector<std::string>> bad = {
      {"health", "supply", "0x40"},
      {"health", "supply", "0x40", "explode"},
      {"health", "supply", "0x40", "line", "500"},
      {"health", "supply", "0x40", "line", "-5"},
      {"health", "supply", "0x40", "temp", "100"},
      {"health", "supply", "0x40", "firmware", "6"},
      {"health", "supply", "0x40", "firmware", "6.256"},
      {"health", "supply", "0x40", "switch", "maybe"},
      {"health", "supply", "0x40", "ac", "flicker"},
      {"health", "supply", "0x40", "raw", "status", "1", "2", "3", "4", "5", "6", "7", "8", "9"},
      {"health", "supply", "0x40", "raw", "irq", "0x100"},
      {"health", "supply", "0x40", "raw", "fans", "1"},
      {"health", "supply", "0x40", "image", "255", "1", "2"},
      {"health", "supply", "0x40", "image", "256", "1"},
      {"health", "supply", "0x40", "image", "0"},
      {"health", "supply", "0x40", "image", "0", "1", "0x100"},
      {"health", "supply", "0x50", "fail"},  // a Ruxt controller there
      {"health", "supply", "0x44", "fail"},  // nothing there
  };
  for (const auto& c : bad) EXPECT_THROW(sim_->run_command(c), torvex::sim::CommandError) << c.back();
  // The bad list mixes wrong words, numbers just outside their limits, too many bytes and wrong
  // addresses; one comparison at the end covers them together.
  EXPECT_EQ(show(), before) << "refused commands change nothing";
}

// The latched power switch on its I/O port: a toggle latches the mask's bit
// until a write with that bit clear; a write with it set leaves the latch.
TEST_F(IntelligentSupplySim, LatchedSwitchOnItsPort) {
  start("[pci 00:04.0]\nvendor = 0x0e11\ndevice = 0xa0f0\ncfg = 10: 01 18 00 00\n"
        "[health]\nswitch_port = 0xc90\nswitch_mask = 0x04\n");
  auto& hw = sim_->hw();
  EXPECT_EQ(hw.port_in(0xC90, 1), 0u);
  EXPECT_EQ(sim_->run_command({"health", "switch", "toggle"}), "ok\n");
  EXPECT_EQ(hw.port_in(0xC90, 1), 0x04u);
  hw.port_out(0xC90, 1, 0x04);
  EXPECT_EQ(hw.port_in(0xC90, 1), 0x04u) << "the bit written set keeps the latch";
  // 0xFB has every bit set except the mask's 0x04, so it is the clear mask bit that releases the
  // latch.
  hw.port_out(0xC90, 1, 0xFB);
  EXPECT_EQ(hw.port_in(0xC90, 1), 0u);
  // The release through the port is not counted as a toggle, so the count stays at 1.
  EXPECT_EQ(sim_->run_command({"health", "switch"}), "switch port 0xc90 mask 0x04 latched 0 toggles 1\n");
  EXPECT_THROW(sim_->run_command({"health", "switch", "press"}), torvex::sim::CommandError);
}

// A health section without switch_port provides no latch, so the toggle is refused instead of
// being silently accepted.
TEST_F(IntelligentSupplySim, NoLatchedSwitchWithoutItsPort) {
  start("[pci 00:04.0]\nvendor = 0x0e11\ndevice = 0xa0f0\ncfg = 10: 01 18 00 00\n[health]\n");
  EXPECT_THROW(sim_->run_command({"health", "switch", "toggle"}), torvex::sim::CommandError);
}

}  // namespace
