// The refresh's decoders and the attachment indexes: tables of replies and
// the values the agent publishes for them.
#include <gtest/gtest.h>

#include <cstring>

#include "storage/agents/zagfcad/fca_lists.h"

namespace {

void put16(uint8_t* b, int at, uint16_t v) { b[at] = v & 0xFF, b[at + 1] = v >> 8; }
void put32(uint8_t* b, int at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST(FcaDecode, BatteryStatus) {
  struct {
    uint16_t n, failed, charged;
    uint8_t want;
  } cases[] = {
      {0, 0, 0, 6},            // no batteries
      {2, 0x1, 0x3, 4},        // half failed: above a quarter
      {4, 0x1, 0xF, 5},        // a quarter failed, all charged
      {4, 0x0, 0x7, 2},        // three of four charged is 75 %
      {4, 0x0, 0x3, 3},        // half charged: at most 74 %
      {16, 0x000F, 0xFFFF, 5}, // popcount over all 16 bits of the failed word
      {16, 0x001F, 0xFFFF, 4},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fcadec::BatteryStatus(c.n, c.failed, c.charged), c.want) << c.n << " " << c.failed << " " << c.charged;
}

TEST(FcaDecode, AcceleratorFromPostedWriteStatus) {
  uint8_t pw[512] = {};
  pw[4] = 16, pw[6] = 48;
  put16(pw, 38, 64);
  put16(pw, 40, 2);
  put16(pw, 42, 0x3);
  put16(pw, 44, 7);
  put16(pw, 46, 9);
  pw[8] = 1;  // no usable board
  fcadec::Accel a = fcadec::DecodeAccel(pw);
  EXPECT_EQ(a.status, 2);
  EXPECT_EQ(a.read_cache, 16u);
  EXPECT_EQ(a.write_cache, 48u);
  EXPECT_EQ(a.total_memory, 64u);
  EXPECT_EQ(a.battery, 2);
  EXPECT_EQ(a.err_code, 2);
  EXPECT_EQ(a.read_errs, 7u);
  EXPECT_EQ(a.write_errs, 9u);
  EXPECT_EQ(a.condition, 1) << "no board: other";

  struct {
    uint8_t flags, error;
    uint16_t failed;
    uint8_t status, bad, code, battery, condition;
  } cases[] = {
      {0x01, 0, 0, 3, 2, 2, 2, 2},     // enabled
      {0x02, 5, 0, 4, 2, 12, 2, 3},    // temporarily disabled with an error
      {0x04, 21, 0, 5, 2, 19, 2, 4},   // permanently disabled fails the board
      {0x09, 99, 0, 3, 3, 2, 2, 3},    // bad data (bit 3)
      {0x11, 0, 0, 3, 2, 2, 2, 2},     // bit 4 is not bad data
      {0x02, 16, 0, 4, 2, 8, 2, 3},
      {0x00, 0, 0x3, 1, 2, 2, 4, 4},   // both batteries failed
  };
  for (const auto& c : cases) {
    pw[8] = 0;
    pw[32] = c.flags;
    pw[36] = c.error;
    put16(pw, 208, c.failed);
    a = fcadec::DecodeAccel(pw);
    EXPECT_EQ(a.status, c.status) << int(c.flags);
    EXPECT_EQ(a.bad_data, c.bad) << int(c.flags);
    EXPECT_EQ(a.err_code, c.code) << int(c.flags);
    EXPECT_EQ(a.battery, c.battery) << int(c.flags);
    EXPECT_EQ(a.condition, c.condition) << int(c.flags);
  }
  put32(pw, 0, 0xFFFFFFFE);
  EXPECT_EQ(fcadec::DecodeAccel(pw).disabled_map, 1u) << "the complement of the enabled-drive map";
}

TEST(FcaDecode, RebuildPercentIn64Bits) {
  EXPECT_EQ(fcadec::RebuildPercent(25, 100), 75);
  EXPECT_EQ(fcadec::RebuildPercent(0, 100), 100);
  EXPECT_EQ(fcadec::RebuildPercent(100, 100), 0);
  // 100 x left overflows 32 bits past about 43 million blocks.
  EXPECT_EQ(fcadec::RebuildPercent(50000000u, 200000000u), 75);
  EXPECT_EQ(fcadec::RebuildPercent(1, 0), 255) << "no divisor";
  EXPECT_EQ(fcadec::RebuildPercent(101, 100), 255);
}

TEST(FcaDecode, StatusConditionsAndPriorities) {
  const uint8_t log_want[] = {2, 1, 2, 4, 4, 3, 3, 3, 4, 4, 3, 4, 3, 3, 3, 2};
  for (uint8_t s = 0; s < sizeof log_want; ++s) EXPECT_EQ(fcadec::LogDrvCondition(s), log_want[s]) << int(s);
  const uint8_t phy_want[] = {2, 1, 1, 2, 3, 3, 4, 2};
  for (uint8_t s = 0; s < sizeof phy_want; ++s) EXPECT_EQ(fcadec::PhysDrvCondition(s), phy_want[s]) << int(s);
  // A spare failed for one drive beats active (5) for another.
  EXPECT_GT(fcadec::SpareStatusPriority(3), fcadec::SpareStatusPriority(5));
  EXPECT_GT(fcadec::SpareStatusPriority(4), fcadec::SpareStatusPriority(5));
  EXPECT_GT(fcadec::SpareStatusPriority(5), fcadec::SpareStatusPriority(2));
  EXPECT_EQ(fcadec::SpareStatusPriority(1), 0);
  EXPECT_EQ(fcadec::PairCondition(4, 4), 4);
  EXPECT_EQ(fcadec::PairCondition(4, 2), 3);
  EXPECT_EQ(fcadec::PairCondition(2, 3), 3);
}

// A physical drive's status from what a poll could read. The simulated drives
// carry no monitoring information, so the threshold rows are met only here.
TEST(FcaDecode, PhysicalDriveStatusKeepsWhatItCouldNotRead) {
  using fcadec::Seen;
  constexpr Seen N = Seen::kNo, Y = Seen::kYes, U = Seen::kUnread;
  struct {
    Seen failed, violated, predicted;
    bool configured;
    uint8_t last, want;
  } cases[] = {
      {Y, Y, Y, true, 3, 6},  // all read: failure first
      {N, Y, Y, true, 6, 4},  // a failure that ended is told, whatever the last status
      {N, N, N, false, 3, 2},
      {U, N, N, true, 6, 6},  // unread failure of a failed drive
      {U, N, N, true, 3, 3},  // unread failure of a working drive
      {U, Y, N, true, 3, 4},  // the failure last known absent; a threshold read now
      {N, U, N, true, 4, 4},  // unread thresholds past
      {N, U, Y, true, 3, 5},  // unread thresholds last known kept
      {N, U, N, true, 6, 3},  // a failure that ended: thresholds unread count as not past
      {N, N, U, true, 5, 5},  // unread prediction
      {N, N, U, false, 2, 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fcadec::PhysDrvStatus(c.failed, c.violated, c.predicted, c.configured, c.last), c.want)
        << int(c.failed) << int(c.violated) << int(c.predicted) << c.configured << " last " << int(c.last);
}

TEST(FcaDecode, RedundantServerOption) {
  struct {
    int result;
    uint32_t bytes;
    uint8_t v;
    uint8_t status, condition;
  } cases[] = {
      {-1, 0, 0, 3, 1},    {0, 1, 0xFF, 1, 1},  {0, 2, 0x00, 3, 1},  {0, 2, 0x03, 9, 4},  {0, 2, 0x07, 7, 4},
      {0, 2, 0x0F, 11, 4}, {0, 2, 0x13, 8, 4},  {0, 2, 0x17, 6, 2},  {0, 2, 0x1F, 10, 4}, {0, 2, 0x23, 5, 1},
      {0, 2, 0x33, 4, 1},  {0, 2, 0xC3, 9, 4},  {0, 2, 0x0B, 1, 1},  {0, 2, 0x11, 13, 4}, {0, 2, 0x01, 12, 4},
  };
  for (const auto& c : cases) {
    const uint8_t value[2] = {c.v, 0};
    const uint8_t s = fcadec::RsoStatus(c.result, c.bytes, value);
    EXPECT_EQ(s, c.status) << std::hex << int(c.v);
    EXPECT_EQ(fcadec::RsoCondition(s), c.condition) << std::hex << int(c.v);
  }
}

TEST(FcaDecode, ConfigurationChangeEvents) {
  struct {
    uint16_t cls, sub, detail;
    uint8_t d2, d3;
    bool change;
  } cases[] = {
      {1, 3, 4, 0, 0, true},  {6, 0, 0, 0, 0, true},  {0, 1, 0, 0, 0, true},  {0, 1, 1, 0, 0, false},
      {5, 0, 0, 2, 7, true},  {5, 0, 0, 7, 2, true},  {5, 0, 0, 7, 12, true}, {5, 0, 0, 9, 9, true},
      {5, 0, 0, 7, 8, false}, {5, 1, 0, 2, 2, false}, {2, 0, 0, 0, 0, false}, {4, 1, 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    uint8_t e[512] = {};
    put16(e, 4, c.cls);
    put16(e, 6, c.sub);
    put16(e, 8, c.detail);
    e[12] = c.d2;
    e[13] = c.d3;
    EXPECT_EQ(fcadec::IsConfigChangeEvent(e), c.change) << c.cls << "/" << c.sub << "/" << c.detail;
  }
}

TEST(FcaDecode, BlinkValueAndReplacedDrive) {
  uint8_t st[512] = {};
  put32(st, 0, 600);
  put32(st, 4, 150);
  EXPECT_EQ(fcadec::BlinkValue(st), 450);
  put32(st, 0, 0);
  EXPECT_EQ(fcadec::BlinkValue(st), -2);
  uint8_t bus = 0, bay = 0;
  fcadec::DriveIdBusBay(0x93, &bus, &bay);
  EXPECT_EQ(bus, 2);
  EXPECT_EQ(bay, 3);
  fcadec::DriveIdBusBay(9, &bus, &bay);
  EXPECT_EQ(bus, 2);
  EXPECT_EQ(bay, 2);
}

TEST(FcaDecode, AttachmentIndexes) {
  // Host 1, port 1, a storage box 3 on its controller slot 2.
  EXPECT_EQ(LlCreateFibreAttachIndex(1, 1, 2, 3, 2), 0x0100000Du);
  // A switch on host 2.
  EXPECT_EQ(LlCreateFibreAttachIndex(2, 1, 4, 1, 1), 0x02080004u);
  // Host index 128 makes the index (and its object name) negative.
  EXPECT_LT(static_cast<int32_t>(LlCreateFibreAttachIndex(128, 1, 2, 1, 1)), 0);
  EXPECT_EQ(LlCreateScsiAttachIndex(6, 0, 1, 0), 0x06000100u);
}

TEST(FcaDecode, IdentifyPhysicalDrive) {
  uint8_t r[256] = {};
  r[0] = 1, r[1] = 4;
  put16(r, 2, 512);
  put32(r, 4, 2048 * 100);
  std::memcpy(r + 12, "TORVEX BD03695A27", 17);
  std::memcpy(r + 52, "3HY0FC12", 8);
  std::memcpy(r + 92, "HPB1", 4);
  r[101] = 1, r[103] = 0x01 | 0x04 | 0x08 | 0x80, r[104] = 0x04, r[114] = 2, r[115] = 9;
  FCA_LL_PHYS_DRV d;
  FcaDecodeIdentifyPhysical(&d, r, false, true);
  const VQX_FCA_PHYSICAL& p = d.PhysDrvReg;
  EXPECT_STREQ(p.phyDrvModel, "TORVEX BD03695A27");
  EXPECT_STREQ(p.phyDrvSerialNum, "3HY0FC12");
  EXPECT_EQ(p.phyDrvBay, 4) << "target id without a new-style backplane";
  EXPECT_EQ(p.phyDrvBackplaneBoxNumber, 255);
  EXPECT_EQ(p.phyDrvBusNumber, 2);
  EXPECT_EQ(p.phyDrvSize, 100u);
  EXPECT_EQ(p.phyDrvPlacement, 3);
  EXPECT_EQ(p.phyDrvHasMonInfo, 2);
  EXPECT_EQ(p.phyDrvPreFailMonitoring, 3);
  EXPECT_EQ(p.phyDrvCurrentWidth, 3);
  EXPECT_EQ(p.phyDrvCurrentSpeed, 5);
  EXPECT_EQ(p.phyDrvBlinkTime, -1);
  FcaDecodeIdentifyPhysical(&d, r, true, false);
  EXPECT_EQ(p.phyDrvBay, 9);
  EXPECT_EQ(p.phyDrvBackplaneBoxNumber, 2);
  r[103] = 0;
  put16(r, 2, 0);
  FcaDecodeIdentifyPhysical(&d, r, false, false);
  EXPECT_EQ(p.phyDrvCurrentWidth, 1);
  EXPECT_EQ(p.phyDrvCurrentSpeed, 1);
  EXPECT_EQ(p.phyDrvSize, 0u) << "a zero block size";
  EXPECT_EQ(FcaFaultTolerance(0), 2);
  EXPECT_EQ(FcaFaultTolerance(3), 5);
  EXPECT_EQ(FcaFaultTolerance(4), 1);
}

}  // namespace
