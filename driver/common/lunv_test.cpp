// The intelligent supplies' configuration walk and reading conversions.
#include "driver/common/lunv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace vqxasm::lunv;
namespace lv = vqxlunv;

constexpr std::uint8_t kOldPart[4] = {0x01, 0x24, 0x91, 0x16};  // header bytes 40-43

Image image_of(bool tressal = false) {
  return lv::build_image(tressal ? lv::kTressal : lv::kLunvexador, 0x0A4C31, 6, 22, kOldPart, "SUPPLY");
}
std::size_t config_at() { return lv::kConfigDataAt; }
std::size_t outputs_at() { return config_at() + lv::kConfigHeader + 1 + 4 * 2; }
std::size_t temps_at() { return outputs_at() + 1 + 3 * lv::kOutputDesc; }

// The images the supplies carry walk to all nine tables, with the
// identification and kind-14 records, and the part number corrected.
TEST(LunvWalk, ShippedImagesWalkWhole) {
  for (const bool tressal : {false, true}) {
    Image m = image_of(tressal);
    const Walk w = walk(m);
    EXPECT_EQ(w.status, 0u);
    ASSERT_TRUE(w.config.complete());
    EXPECT_EQ(w.config.header, static_cast<int>(config_at()));
    EXPECT_EQ(w.ident, 4);
    EXPECT_EQ(w.kind14, static_cast<int>(lv::kKind14At + 1));
    EXPECT_EQ(m[w.kind14], tressal ? 1 : 6);
    EXPECT_EQ(std::string(part_number_text(m, w.config).data()), "169124-001");
    correct_part_number(m, w.config);
    EXPECT_EQ(std::string(part_number_text(m, w.config).data()), "169125-001");
    correct_part_number(m, w.config);
    EXPECT_EQ(std::string(part_number_text(m, w.config).data()), "169125-001") << "the successor stays";
  }
  Image m = builtin(lv::Family::kTressal);
  EXPECT_EQ(walk(m).status, 0u);
}

// Images that break the walk's bounds, a shift above 31, missing records,
// and the changes the walk makes to the image.
TEST(LunvWalk, BoundsShiftsAndRepairsOfTheImage) {
  struct Case {
    const char* what;
    std::function<void(Image&)> change;
    std::uint32_t status;
  };
  const Case cases[] = {
      {"record too short for its tables", [](Image& m) { m[lv::kConfigRecordAt + 1] = 60; }, 13},
      {"output shift 32", [](Image& m) { m[outputs_at() + 1 + lv::kOutputDesc + 5] = 32; }, 13},
      {"output shift 31", [](Image& m) { m[outputs_at() + 1 + 5] = 31; }, 0},
      {"temperature shift 40", [](Image& m) { m[temps_at() + 1 + 3] = 40; }, 13},
      {"output count 200 runs past the record", [](Image& m) { m[outputs_at()] = 200; }, 13},
      {"no configuration record", [](Image& m) { m[lv::kConfigRecordAt + 3] = 30; }, 13},
      {"identification record of 10 bytes", [](Image& m) { m[1] = 10; m[lv::kKind14At] = 0x82; m[lv::kKind14At + 1] = 0; }, 13},
      {"kind-14 record of 1 byte", [](Image& m) { m[lv::kKind14At] = (14 << 3) | 1; m[lv::kKind14At + 2] = 0x82; m[lv::kKind14At + 3] = 0; m[lv::kKind14At + 4] = static_cast<std::uint8_t>(lv::kConfigRecordAt - lv::kKind14At - 5); }, 13},
      {"configuration record past the image",
       [](Image& m) {
         m.fill(0);
         m[0] = 0x82;
         m[1] = 237;  // the next record at 240
         m[240] = lv::kKindTag;
         m[241] = 117;
         m[243] = lv::kKindConfig;
       },
       13},
      {"empty image", [](Image& m) { m.fill(0); }, 13},
      {"all 0xFF", [](Image& m) { m.fill(0xFF); }, 13},
      {"configuration only found by the search",
       [](Image& m) { m[0] = lv::kSmallEnd << 3; }, 0},
      {"0x1E starts a large record", [](Image& m) { m[lv::kMakerRecordAt] = lv::kOddStart; }, 0},
  };
  for (const Case& c : cases) {
    Image m = image_of();
    c.change(m);
    const Walk w = walk(m);
    EXPECT_EQ(w.status, c.status) << c.what;
    EXPECT_EQ(w.config.complete(), c.status == 0) << c.what;
  }
  // Counts above their limit are lowered in the image; an offset of 0 reads 32.
  Image m = image_of();
  m[outputs_at()] = 3;
  m[temps_at() + 1 + 4] = 0;
  m[config_at() + lv::kConfigHeader] = 2;
  const std::size_t fans = temps_at() + 1 + lv::kTempDesc;
  m[fans] = 1;
  // A record with room for five line entries: grow the record by 12 bytes.
  Image big{};
  std::memcpy(big.data(), m.data(), config_at() + lv::kConfigHeader);
  big[lv::kConfigRecordAt + 1] = static_cast<std::uint8_t>(lv::kConfigLength + 12);
  std::size_t at = config_at() + lv::kConfigHeader;
  big[at] = 5;
  for (std::size_t e = 0; e < 5; ++e) {
    big[at + 1 + 4 * e] = 180;
    big[at + 3 + 4 * e] = 0xD0;
    big[at + 4 + 4 * e] = 0x02;
  }
  std::memcpy(big.data() + at + 21, m.data() + at + 9, lv::kConfigLength - lv::kConfigHeader - 9);
  big[lv::kEndAt + 12] = lv::kSmallEnd << 3;
  const Walk w = walk(big);
  ASSERT_EQ(w.status, 0u);
  EXPECT_EQ(big[w.config.lines], 4) << "five line entries lowered to four";
  EXPECT_EQ(w.config.outputs, static_cast<int>(at + 21)) << "the tables follow the entries the image holds";
  EXPECT_EQ(big[w.config.temps + 5], 32) << "offset 0 written back as 32";
}

// Firmware 6.20 draws the recommendation and is read whole; 6.21 is read
// whole without it; from 6.22 a known identity takes the built-in image.
TEST(LunvFirmware, RecommendationAndBuiltInImage) {
  struct Case {
    std::uint8_t major, minor;
    std::uint32_t identity;
    bool outdated;
    lv::Family family;
    lv::Variant variant;
  };
  const Case cases[] = {
      {6, 20, 0x0A4C31, true, lv::Family::kUnknown, lv::Variant::kPlain},
      {6, 0, 0x0A4C31, true, lv::Family::kUnknown, lv::Variant::kPlain},
      {6, 21, 0x0A4C31, false, lv::Family::kUnknown, lv::Variant::kPlain},
      {6, 22, 0x0A4C31, false, lv::Family::kLunvexador, lv::Variant::kPlain},
      {6, 22, 0x0A4C41, false, lv::Family::kLunvexador, lv::Variant::kAstec},
      {7, 1, 0x0A4C51, false, lv::Family::kLunvexador, lv::Variant::kLucent},
      {6, 22, 0x0B5E12, false, lv::Family::kTressal, lv::Variant::kPlain},
      {6, 22, 0x0A4C30, false, lv::Family::kUnknown, lv::Variant::kPlain},
      {5, 30, 0x0A4C31, false, lv::Family::kUnknown, lv::Variant::kPlain},
  };
  for (const Case& c : cases) {
    const std::string what = std::to_string(c.major) + "." + std::to_string(c.minor);
    EXPECT_EQ(firmware_outdated(c.major, c.minor), c.outdated) << what;
    const lv::Known k = recognise(c.major, c.minor, c.identity);
    EXPECT_EQ(k.family, c.family) << what;
    EXPECT_EQ(k.variant, c.variant) << what;
  }
}

// Voltages, limits, temperatures (the last one at 34 and 33), the line with
// its capacity, and the bad line calibration.
TEST(LunvReadings, VoltsTemperaturesAndLine) {
  Image m = image_of();
  const Walk w = walk(m);
  ASSERT_EQ(w.status, 0u);
  const Config& c = w.config;
  const Output o = output(m, c, 0);
  EXPECT_EQ(o.nominal_mv, 3300u);
  EXPECT_EQ(o.low_mv, 3234u);
  EXPECT_EQ(o.high_mv, 3366u);
  EXPECT_EQ(output_mv(m, c, 0, 176), 3300u);
  EXPECT_EQ(output_mv(m, c, 2, 217), 217u * 48 * 301 / 256);
  struct T {
    std::uint8_t raw;
    std::optional<std::uint32_t> c;
  };
  for (const T& t : {T{99, 34}, T{101, 33}, T{110, 30}, T{187, 0}, T{0, 73}}) EXPECT_EQ(temperature(m, c, 0, t.raw), t.c) << int(t.raw);
  m[temps_at() + 1 + 4] = 0xFF;  // offset 255 degrees: readings of 100 and more
  EXPECT_EQ(temperature(m, c, 0, 0), std::nullopt);

  const std::uint8_t r230[3] = {153, 60, 176}, flat[3] = {100, 60, 60};
  EXPECT_EQ(line_mv(m, c, r230, false), 229500u);
  EXPECT_EQ(line_mv(m, c, flat, false), std::nullopt);
  const std::uint8_t astec[3] = {120, 60, 130};  // R2 134 or less: 240 V high point
  EXPECT_EQ(line_mv(m, c, astec, true), 240000u - (240000u - 90000u) / 70 * 10);
  EXPECT_EQ(line_mv(m, c, astec, false), 264000u - (264000u - 90000u) / 70 * 10);
  EXPECT_EQ(capacity_w(m, c, 180000), 720u);
  EXPECT_EQ(capacity_w(m, c, 179999), 470u);
}

// Currents: the steadiness rule between the two reads, the fallbacks of each
// output, the 12-volt curve and its Lucent exception, equal calibration pairs,
// the fixed pairs of a bad Astec calibration, and the current levels.
TEST(LunvReadings, Currents) {
  Image m = image_of();
  const Walk w = walk(m);
  const Config& c = w.config;
  const std::uint8_t cal[8] = {100, 200, 100, 200, 100, 200};
  const std::uint8_t a[4] = {180, 180, 180, 0};
  // Rated 37 A, 39 A, 37 A: slope = rated x 5 mA per step.
  auto r = currents(m, c, a, a, cal, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->ma[0], 37000u - 185u * 20);
  EXPECT_EQ(r->ma[1], 39000u - 195u * 20);
  EXPECT_EQ(r->ma[2], (37000u - 185u * 20) * 100 / 95) << "above 14500 mA";
  EXPECT_EQ(r->levels[0], 200);
  EXPECT_EQ(r->levels[2], 220);
  CurrentFlags lucent;
  lucent.lucent = true;
  EXPECT_EQ(currents(m, c, a, a, cal, lucent)->ma[2], 37000u - 185u * 20);

  struct Steady {
    std::uint8_t b0, b2;
    bool kept;
  };
  for (const Steady& s : {Steady{160, 180, true}, Steady{159, 180, false}, Steady{180, 140, true},
                          Steady{180, 139, false}, Steady{0xFF, 180, false}}) {
    const std::uint8_t b[4] = {s.b0, 180, s.b2, 0};
    EXPECT_EQ(currents(m, c, a, b, cal, {}).has_value(), s.kept) << int(s.b0) << " " << int(s.b2);
  }
  // Fallbacks: output 1 at 4000 mA or less gives 2000, output 2 at 6000 mA
  // or less 3000, output 3 at 8000 mA or less 6000.
  const std::uint8_t low[4] = {100, 100, 100, 0};
  r = currents(m, c, low, low, cal, {});
  EXPECT_EQ(r->ma[0], 37000u - 185u * 100) << "18500 stays";
  const std::uint8_t idle[4] = {0, 0, 0, 0};
  r = currents(m, c, idle, idle, cal, {});
  EXPECT_EQ(r->ma[0], 2000u);
  EXPECT_EQ(r->ma[1], 3000u);
  EXPECT_EQ(r->ma[2], 6000u);
  EXPECT_EQ(r->levels[0], 90) << "B raised to 70";
  // Equal pairs measure nothing; the fixed pairs when a high byte is 149 or less.
  const std::uint8_t flat[8] = {100, 100, 100, 200, 100, 149};
  r = currents(m, c, a, a, flat, {});
  EXPECT_FALSE(r->measured[0]);
  EXPECT_TRUE(r->measured[1]);
  CurrentFlags astec;
  astec.bad_calibration = true;
  r = currents(m, c, a, a, flat, astec);
  EXPECT_TRUE(r->measured[0]);
  EXPECT_EQ(r->ma[0], 37000u - 37u * 500 / 91 * 16);
  const std::uint8_t hi[4] = {250, 250, 250, 0};
  EXPECT_EQ(currents(m, c, hi, hi, cal, {})->levels[2], 0xFF) << "a level never wraps";
}

}  // namespace

namespace {

using namespace vqxasm::lunv;

// The status decoding: first match wins, codes 241-243 only alone, and the
// input-power codes 4, 245 and 3 taking over a code set in the same pass.
TEST(LunvStatus, DecodingTable) {
  struct Case {
    const char* what;
    std::uint8_t s[8];
    std::uint8_t irq[2];
    std::uint32_t before, code;
  };
  const Case cases[] = {
      {"nothing", {}, {}, 0, 0},
      {"code kept", {}, {}, 8, 8},
      {"S1 bit 1 before bit 4", {0, 0x12}, {}, 0, 5},
      {"S1 bit 4", {0, 0x10}, {}, 0, 8},
      {"S7 bit 6", {0, 0, 0, 0, 0, 0, 0, 0x40}, {}, 0, 7},
      {"S7 bit 7", {0, 0, 0, 0, 0, 0, 0, 0x80}, {}, 0, 5},
      {"S1 bits 6 and 7", {0, 0xC0}, {}, 0, 14},
      {"S1 bit 6 alone", {0, 0x40}, {}, 0, 0},
      {"I0 bit 1", {}, {0x02, 0}, 0, 244},
      {"S0 bit 0", {0x01}, {}, 0, 244},
      {"I1 bit 1", {}, {0, 0x02}, 0, 12},
      {"codes 4 and 1 in one pass", {0, 0x01, 0, 0x01}, {}, 0, 4},
      {"S3 bit 0 alone sets nothing", {0, 0, 0, 0x01}, {}, 0, 0},
      {"I0 bit 5 over code 1", {0, 0x01}, {0x20, 0}, 0, 245},
      {"I1 bit 0 over code 12", {}, {0, 0x03}, 0, 3},
      {"243 alone", {0, 0, 0x01}, {0x10, 0}, 0, 243},
      {"243 not with S0 bit 2", {0x04, 0, 0x01}, {0x10, 0}, 0, 0},
      {"241 alone", {0, 0, 0x10}, {0x40, 0}, 0, 241},
      {"241 not over another code", {0, 0, 0x10}, {0x40, 0}, 6, 6},
      {"241 taken over by S3 bit 0", {0, 0, 0x10, 0x01}, {0x40, 0}, 0, 4},
  };
  for (const Case& c : cases) {
    StatusCounters n;
    EXPECT_EQ(decode_status(c.s, c.irq, c.before, n), c.code) << c.what;
  }
  StatusCounters n;
  const std::uint8_t s[8] = {0, 0, 0, 1}, irq[2] = {0x20, 0x01};
  decode_status(s, irq, 0, n);
  decode_status(s, irq, 0, n);
  EXPECT_EQ(n.s3, 2u);
  EXPECT_EQ(n.i1, 2u);
  EXPECT_EQ(n.i0_5, 2u);
}

// Two supplies of 470 W each (low line): a load of 470 W stays redundant,
// 500 W is not, 400 W is again; an output loaded beyond one supply's share
// breaks it too.
TEST(LunvRedundancy, LoadAgainstOneSupplyGone) {
  const auto pair = [](std::uint32_t watts, std::uint32_t out1_mw) {
    SupplyLoad s[2];
    for (SupplyLoad& l : s) {
      l.total_mw = watts * 500;
      l.capacity_mw = 470000;
      l.outputs = 1;
      l.out_mw[0] = out1_mw / 2;
      l.rated_a[0] = 37;
      l.rated_mw[0] = 37 * 3300;
      l.measured_mv[0] = 3300;
    }
    return load_redundant(s, 2);
  };
  EXPECT_TRUE(pair(470, 0));
  EXPECT_FALSE(pair(500, 0));
  EXPECT_TRUE(pair(400, 0));
  EXPECT_TRUE(pair(400, 37 * 3300));
  EXPECT_FALSE(pair(400, 37 * 3300 + 2));
  SupplyLoad one;
  one.capacity_mw = 720000;
  EXPECT_TRUE(load_redundant(&one, 1)) << "the alive count, not the load, rules a lone supply";
}

}  // namespace

namespace {

using namespace vqxasm::lunv;

// A scripted switch: S7 answers in turn (the last one repeats; -1 a failed
// read), with everything the policy did written down.
struct FakeSwitch {
  std::vector<int> s7;
  std::size_t reads = 0;
  std::vector<std::string> shown, queued;
  std::vector<unsigned> delays, waits;
  std::vector<std::uint16_t> shutdowns;
  int power_offs = 0, switch_ops = 0, clears = 0;
  std::vector<bool> latch;
  SwitchOps ops() {
    SwitchOps o;
    o.set_delay = [this](std::uint8_t d) { delays.push_back(d); };
    o.wait_ms = [this](unsigned ms) { waits.push_back(ms); };
    o.read_s7 = [this](std::uint8_t& v) {
      const int x = s7.empty() ? 1 : s7[std::min(reads, s7.size() - 1)];
      ++reads;
      if (x < 0) return false;
      v = static_cast<std::uint8_t>(x);
      return true;
    };
    o.display = [this](const std::string& t, bool now) {
      EXPECT_EQ(t.size(), 55u) << t;
      (now ? shown : queued).push_back(t.substr(0, t.find_last_not_of(' ') + 1));
    };
    o.clear_latch = [this] { ++clears; };
    o.latch_set = [this] {
      if (latch.empty()) return false;
      const bool v = latch.front();
      latch.erase(latch.begin());
      return v;
    };
    o.switch_op = [this](int) { ++switch_ops; };
    o.shutdown = [this](std::uint16_t r) { shutdowns.push_back(r); };
    o.power_off = [this] { ++power_offs; };
    return o;
  }
};

// Mode 3 counts down and requests reason 133; returned during the countdown
// it aborts; turned off again it starts over; mode 1 switches the supplies
// off; a countdown of 0 reads no status.
TEST(LunvSwitch, CountdownShutdownAbortAndRestart) {
  {
    FakeSwitch f;
    EXPECT_EQ(power_switch({1, 3, 3}, f.ops()), SwitchOutcome::kShutdown);
    EXPECT_EQ(f.shutdowns, (std::vector<std::uint16_t>{133}));
    EXPECT_EQ(f.reads, 3u);
    ASSERT_EQ(f.shown.size(), 5u);
    EXPECT_EQ(f.shown[0], "Power switch  pressed.");
    EXPECT_EQ(f.shown[1], "Press switch  in to abort.                Shutdown   3");
    EXPECT_EQ(f.shown[3], "Press switch  in to abort.                Shutdown   1");
    EXPECT_EQ(f.shown[4], "Shutdown in   Progress.");
    EXPECT_EQ(f.queued, (std::vector<std::string>{"Toggle switch for quick off.Shutting down"}));
    EXPECT_EQ(f.delays, (std::vector<unsigned>{180, 180, 180}));
  }
  {
    FakeSwitch f;
    f.s7 = {1, 0, 0};  // returned at the second step and left so
    EXPECT_EQ(power_switch({1, 3, 5}, f.ops()), SwitchOutcome::kAborted);
    EXPECT_TRUE(f.shutdowns.empty());
    EXPECT_EQ(f.shown.back(), "Shutdown has  been aborted.");
    EXPECT_EQ(f.waits.back(), 1820u);
  }
  {
    FakeSwitch f;
    f.s7 = {1, 0, 1};  // returned, then turned off again: the countdown restarts
    EXPECT_EQ(power_switch({1, 1, 3}, f.ops()), SwitchOutcome::kPowerOff);
    EXPECT_EQ(f.power_offs, 1);
    EXPECT_EQ(f.reads, 6u) << "2 steps, the check again, then 3 full steps";
    EXPECT_EQ(std::count(f.shown.begin(), f.shown.end(), "Press switch  in to abort.                Power off   3"), 2);
    EXPECT_EQ(f.shown.back(), "Power is off.");
  }
  {
    FakeSwitch f;
    f.s7 = {1, 0, -1};  // returned, then the check read fails: stop
    EXPECT_EQ(power_switch({1, 1, 3}, f.ops()), SwitchOutcome::kAborted);
    EXPECT_EQ(f.power_offs, 0);
  }
  {
    FakeSwitch f;
    EXPECT_EQ(power_switch({1, 3, 0}, f.ops()), SwitchOutcome::kShutdown);
    EXPECT_EQ(f.reads, 0u) << "a countdown of 0 reads no status";
  }
  {
    FakeSwitch f;
    EXPECT_EQ(power_switch({1, 4, 9}, f.ops()), SwitchOutcome::kShutdown);
    EXPECT_EQ(f.reads, 0u);
    EXPECT_EQ(f.shutdowns, (std::vector<std::uint16_t>{133}));
  }
  {
    FakeSwitch f;
    EXPECT_EQ(power_switch({1, 7, 3}, f.ops()), SwitchOutcome::kNothing);
    EXPECT_EQ(f.shown.size(), 1u);
  }
}

// A disabled switch of the first kind is watched for 60 steps until it is
// returned; one on an I/O port tells the OS layer at once.
TEST(LunvSwitch, DisabledSwitchWatched) {
  {
    FakeSwitch f;
    EXPECT_EQ(power_switch({1, 2, 3}, f.ops()), SwitchOutcome::kDisabled);
    EXPECT_EQ(f.reads, 60u);
    EXPECT_EQ(f.delays.front(), 254u);
    EXPECT_EQ(f.queued, (std::vector<std::string>{"Power switch  disabled.     Please press  switch in."}));
  }
  {
    FakeSwitch f;
    f.s7 = {1, 1, 1, 1, 0};
    EXPECT_EQ(power_switch({1, 2, 3}, f.ops()), SwitchOutcome::kReturned);
    EXPECT_EQ(f.reads, 5u);
    EXPECT_EQ(f.shown.back(), "Power switch  has returned  to the correctposition.");
  }
  {
    FakeSwitch f;
    EXPECT_EQ(power_switch({2, 2, 3}, f.ops()), SwitchOutcome::kDisabled);
    EXPECT_EQ(f.reads, 0u);
    EXPECT_EQ(f.switch_ops, 1);
    EXPECT_EQ(f.clears, 1) << "the latch cleared when pressed";
    EXPECT_EQ(f.queued, (std::vector<std::string>{"Power switch  disabled."}));
  }
  {
    // The latched switch toggled during a countdown: the OS layer is told
    // while the switch-off flag is clear.
    FakeSwitch f;
    f.latch = {true, false, true};
    EXPECT_EQ(power_switch({2, 3, 3}, f.ops()), SwitchOutcome::kShutdown);
    EXPECT_EQ(f.switch_ops, 2) << "after the first toggle, until the second";
    EXPECT_EQ(f.clears, 3);
  }
}

}  // namespace
