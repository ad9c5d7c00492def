// The storage-box list and the decoders of enclosure pages and
// storage-system information.
#include "storage/agents/zagfcad/fca_box.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Checks the box list and the decoders on bytes laid out by hand, with no controller behind them.
// Boxes start zeroed, with a chassis index and the defaults; tables of inputs then go through a
// decoder, and statuses and conditions are compared. The boxes belong to the tests while the list
// only links them, so the list has to be emptied before they go. Several steps reuse one box,
// because some results depend on the state before.
std::unique_ptr<LL_SS2_BOX> new_box(uint16_t index) {
  auto b = std::make_unique<LL_SS2_BOX>();
  std::memset(b.get(), 0, sizeof *b);
  b->ChassisReg.chassisIndex = index;
  DefaultSs2Box(b.get());
  return b;
}

TEST(BoxList, OrderIdentityAndIndexes) {
  LlResetSs2List();
  const uint16_t first = LlGetNextSs2Index(1);
  EXPECT_EQ(LlGetNextSs2Index(1), first + 1);
  EXPECT_EQ(LlGetNextSs2Index(2), 0) << "only list 1 exists";
  auto a = new_box(5), b = new_box(2), c = new_box(9);
  std::strcpy(a->ChassisReg.chassisSerialNumber, "SER-A");
  std::strcpy(b->ChassisReg.chassisScsiBrdSerialNumber, "SCSI-B");
  std::strcpy(c->ChassisReg.chassisWorldWideNodeName, "500A0000");
  for (auto* x : {a.get(), b.get(), c.get()}) LlInsertSs2Box(1, x);
  LlInsertSs2Box(2, a.get());  // ignored
  std::vector<int> order;
  for (LL_SS2_BOX* x = LlGetSs2Head(1); x != nullptr; x = x->pNextSsBox) order.push_back(x->ChassisReg.chassisIndex);
  EXPECT_EQ(order, (std::vector<int>{2, 5, 9}));
  EXPECT_EQ(LlTotalSs2Boxes(), 3u);
  // Each box carries just one identity text, so the three searches match by a different one each:
  // chassis serial, SCSI-board serial, node name.
  EXPECT_EQ(LlFindSs2Box(1, "SER-A", "", ""), a.get());
  EXPECT_EQ(LlFindSs2Box(1, "", "SCSI-B", ""), b.get());
  EXPECT_EQ(LlFindSs2Box(1, "", "", "500A0000"), c.get());
  EXPECT_EQ(LlFindSs2BoxByWwn(1, "500A0000"), c.get());
  EXPECT_EQ(LlFindSs2BoxByIndex(1, 9), c.get());
  LlRemoveSs2Box(1, b.get());
  EXPECT_EQ(LlGetSs2Head(1), a.get());
  EXPECT_EQ(a->pPrevSsBox, nullptr);
  EXPECT_EQ(b->pNextSsBox, nullptr);
  EXPECT_EQ(LlTotalSs2Boxes(), 2u);
  // Indexes go on after boxes went away.
  EXPECT_EQ(LlGetNextSs2Index(1), first + 2);
  // The list still points at a and c, which are freed when the test ends.
  LlResetSs2List();

  // Pairs are chassis serials, SCSI-board serials, node names. The first pair with a text set on
  // either side decides alone: S1 against S2 differs although C and N agree, and C1 against an
  // empty text differs although N agrees.
  struct Case {
    const char *sa, *sb, *ca, *cb, *na, *nb;
    int want;
  } cases[] = {
      {"S1", "S1", "", "", "", "", 0},        {"S1", "S2", "C", "C", "N", "N", -1},
      {"", "", "C1", "C1", "", "", 0},        {"", "", "C1", "", "N", "N", -1},
      {"", "", "", "", "N1", "N1", 0},        {"", "", "", "", "N1", "N2", -1},
      {"", "", "", "", "", "", -1},           {"S1", "", "C", "C", "", "", -1},
  };
  for (const auto& k : cases)
    EXPECT_EQ(LlCompareSs2Box(k.sa, k.sb, k.ca, k.cb, k.na, k.nb), k.want)
        << k.sa << "|" << k.sb << "|" << k.ca << "|" << k.cb << "|" << k.na << "|" << k.nb;
}

TEST(BoxDecode, ProductStringAndBackplanes) {
  struct Case {
    const char* text;
    int ok, version, bays, bits;
  } cases[] = {
      {"VBX1000  1XEE DT", 1, 1, 14, 7}, {"VBX1000  1XEE DB", 1, 1, 14, 3}, {"VBX700   2X7I", 1, 2, 7, 0},
      {"VBX700   1XAE XY", 1, 1, 10, 1}, {"VBX1000  1XEE DX", 0, 0, 0, 0}, {"VBX1000  1XEX", 0, 0, 0, 0},
      {"VBX1000  1XGE", 0, 0, 0, 0},     {"VBX1000  1XE", 0, 0, 0, 0},
  };
  for (const auto& k : cases) {
    unsigned char out[4] = {};
    ASSERT_EQ(StorBoxParseProductString(k.text, out), k.ok) << k.text;
    if (k.ok) {
      EXPECT_EQ(std::vector<int>(out, out + 4), (std::vector<int>{1, k.version, k.bays, k.bits})) << k.text;
    }
  }

  // First fill of a new-style backplane from the storage-system information.
  auto box = new_box(1);
  std::uint8_t info[512] = {};
  std::memcpy(info + 8, "TORVEX  ", 8);
  std::memcpy(info + 16, "VBX1000  1XEE DB", 16);
  std::memcpy(info + 32, "2.10", 4);
  std::strcpy(reinterpret_cast<char*>(info + 268), "BP-SERIAL");
  info[133] = 3;
  VQX_SS2_BACKPLANE& bp = box->BackplaneReg[0];
  InitNewSs2Backplane(&bp, info, "Shelf one");
  EXPECT_STREQ(bp.backplaneModel, "VBX1000  1XEE DB");
  EXPECT_STREQ(bp.backplaneFwRev, "2.10");
  EXPECT_STREQ(bp.backplaneSerialNumber, "BP-SERIAL");
  EXPECT_EQ(bp.backplaneDriveBays, 14);
  EXPECT_EQ(bp.backplaneDuplexOption, 4);
  EXPECT_EQ(bp.backplaneVersion, 2);
  EXPECT_EQ(bp.backplanePlacement, 3);
  EXPECT_EQ(bp.backplaneBoardRevision, 3);
  EXPECT_STREQ(bp.backplaneSsBoxName, "Shelf one");
  // A model text that does not parse leaves the defaults.
  std::memcpy(info + 16, "VBX1000  1XEE DX", 16);
  VQX_SS2_BACKPLANE& other = box->BackplaneReg[1];
  InitNewSs2Backplane(&other, info, "Shelf one");
  EXPECT_EQ(other.backplaneDriveBays, 0);
  EXPECT_EQ(other.backplaneDuplexOption, 1);
  EXPECT_EQ(other.backplaneVersion, 1);
  EXPECT_EQ(other.backplanePlacement, 1);

  // Older backplane from page 135.
  std::uint8_t page[252] = {};
  page[4] = 7;
  page[6] = 0x48;
  UpdateSs2Backplane(box.get(), page, 2, reinterpret_cast<const std::uint8_t*>("1.05"));
  EXPECT_EQ(box->BackplaneReg[2].backplaneDriveBays, 7);
  EXPECT_EQ(box->BackplaneReg[2].backplaneDuplexOption, 4);
  EXPECT_STREQ(box->BackplaneReg[2].backplaneFwRev, "1.05");

  // New-style refresh from bytes 109 (a), 107 (b), 108 (c), 131 (d).
  struct Refresh {
    // Byte a says which parts are there: 0x00 gives status 2 throughout and condition 1, 0x0F
    // gives 3 and condition 2. Faults then raise the condition: bit 0x01 in b gives fan 5 and
    // condition 4, in d only 4 and 3. Index 2 reports 6 for each part and condition 2 even with
    // fault bits set.
    uint8_t index, a, b, c, d;
    int fan, ps, temp, condition;
  } refreshes[] = {
      {1, 0x00, 0x00, 0x00, 0x00, 2, 2, 2, 1}, {1, 0x0F, 0x00, 0x00, 0x00, 3, 3, 3, 2},
      {1, 0x0F, 0x01, 0x00, 0x00, 5, 3, 3, 4}, {1, 0x0F, 0x00, 0x00, 0x01, 4, 3, 3, 3},
      {1, 0x0F, 0x08, 0x00, 0x00, 3, 4, 3, 3}, {1, 0x0F, 0x00, 0x02, 0x00, 3, 3, 5, 4},
      {1, 0x0F, 0x00, 0x01, 0x00, 3, 3, 4, 3}, {2, 0x0F, 0x01, 0x02, 0x01, 6, 6, 6, 2},
  };
  for (const auto& r : refreshes) {
    VQX_SS2_BACKPLANE b{};
    b.backplaneIndex = r.index;
    UpdateNewSs2Backplane(&b, r.a, r.b, r.c, r.d);
    EXPECT_EQ(std::vector<int>({b.backplaneFanStatus, b.backplaneFtpsStatus, b.backplaneTempStatus, b.backplaneCondition}),
              (std::vector<int>{r.fan, r.ps, r.temp, r.condition}))
        << int(r.index) << " " << int(r.a) << " " << int(r.b) << " " << int(r.c) << " " << int(r.d);
  }
}

TEST(BoxDecode, PowerSuppliesFanAndTemperatures) {
  auto box = new_box(1);
  box->ChassisReg.chassisTime = 777;
  std::uint8_t p1[252] = {}, p2[252] = {};
  // Supply 1 in bay 1 working, supply 2 failed as both backplanes see it.
  p1[2] = p2[2] = 0x42;
  // Byte 2 belongs to supply 1 and byte 4 to supply 2. In both, 0x40 marks an installed supply and
  // 0x80 a failed one: 0x42 works, 0xC0 has failed, 0x00 is not there.
  p1[4] = p2[4] = 0xC0;
  UpdateSs2PowerSupply(box.get(), p1, p2);
  EXPECT_EQ(box->PwrBayReg[0].powerSupplyStatus, 3);
  EXPECT_EQ(box->PwrBayReg[0].powerSupplyBay, 1);
  EXPECT_EQ(box->PwrBayReg[1].powerSupplyStatus, 4);
  EXPECT_EQ(box->PwrBayReg[1].powerSupplyBay, 2);
  EXPECT_EQ(box->PwrBayReg[1].powerSupplyErrorFromBothBackplanes, 1);
  EXPECT_EQ(box->PwrBayReg[1].powerSupplySsBoxTime, 777u);
  EXPECT_EQ(box->ChassisReg.chassisPowerSupplyCondition, 3) << "one failed beside a working one";
  UpdateSs2PowerSupply(box.get(), p1, p2);
  EXPECT_EQ(box->PwrBayReg[1].powerSupplyErrorFromBothBackplanes, 1) << "counted when it becomes failed";
  // Backplanes disagree: each side's error is counted; the supply works.
  p2[2] = 0xC2;
  p1[4] = 0xC0, p2[4] = 0x40;
  // Backplane 2 alone reports supply 1 as failed and backplane 1 alone supply 2, so neither counts
  // as failed.
  UpdateSs2PowerSupply(box.get(), p1, p2);
  EXPECT_EQ(box->PwrBayReg[0].powerSupplyErrorFromBackplane2, 1);
  EXPECT_EQ(box->PwrBayReg[1].powerSupplyErrorFromBackplane1, 1);
  EXPECT_EQ(box->ChassisReg.chassisPowerSupplyCondition, 2);
  // Only the second page read: used as the first; both failed gives 4.
  p2[2] = 0xC2, p2[4] = 0xC0;
  UpdateSs2PowerSupply(box.get(), nullptr, p2);
  EXPECT_EQ(box->ChassisReg.chassisPowerSupplyCondition, 4);
  // Not installed: status 2, its texts emptied.
  std::strcpy(box->PwrBayReg[1].powerSupplySerialNumber, "PS-2");
  p1[2] = 0x42, p1[4] = 0x00;
  UpdateSs2PowerSupply(box.get(), p1, nullptr);
  EXPECT_EQ(box->PwrBayReg[1].powerSupplyStatus, 2);
  EXPECT_STREQ(box->PwrBayReg[1].powerSupplySerialNumber, "");
  EXPECT_EQ(box->ChassisReg.chassisPowerSupplyCondition, 2);

  // Bit 0x40 marks the fan installed, 0x80 a fault, and 0x08 on top of it turns degraded (4) into
  // failed (5). Low bits of 7 select location 2.
  struct Fan {
    uint8_t e;
    int status, location, condition;
  } fans[] = {{0x00, 2, 1, 1}, {0x41, 3, 1, 2}, {0xC1, 4, 1, 3}, {0xC9, 5, 1, 4}, {0x47, 3, 2, 2}};
  for (const auto& f : fans) {
    std::uint8_t page[252] = {};
    page[4] = f.e;
    UpdateSs2Fan(box.get(), page);
    EXPECT_EQ(std::vector<int>({box->FanReg[0].fanModuleStatus, box->FanReg[0].fanModuleLocation,
                                box->FanReg[0].fanModuleCondition, box->ChassisReg.chassisFanCondition}),
              (std::vector<int>{f.status, f.location, f.condition, f.condition}))
        << int(f.e);
  }

  // Temperatures: a warm sensor stays warm inside the hysteresis band.
  struct Temp {
    // From status 2 a reading of 50 turns warm (3), and from 3 one of 45 returns to normal (2),
    // while 48 keeps whichever was there. 0xC4 gives 4 at a reading of only 30, so that flag
    // outranks the reading; 0x04 lacks the installed bit and gives 1.
    uint8_t flags, cur, lim, hys, before;
    int status, location, condition;
  } temps[] = {
      {0x44, 48, 55, 50, 3, 3, 1, 3}, {0x44, 48, 55, 50, 2, 2, 1, 2}, {0x44, 50, 55, 50, 2, 3, 1, 3},
      {0x44, 45, 55, 50, 3, 2, 1, 2}, {0xC4, 30, 55, 50, 2, 4, 1, 4}, {0x04, 30, 55, 50, 2, 1, 1, 1},
      {0x47, 30, 55, 50, 2, 2, 2, 2}, {0x40, 30, 55, 50, 2, 2, 3, 2},
  };
  for (const auto& t : temps) {
    std::uint8_t page[252] = {};
    for (int i = 0; i < 3; ++i) {
      // Four bytes a sensor from byte 2 on: the third one's are 10 to 13. All three get the same
      // values, so the chassis condition must equal the sensor's.
      page[2 + 4 * i] = t.flags, page[3 + 4 * i] = t.cur, page[4 + 4 * i] = t.lim, page[5 + 4 * i] = t.hys;
      box->TempReg[i].tempSensorStatus = t.before;
    }
    UpdateSs2Temp(box.get(), page);
    const VQX_SS2_TEMP& s = box->TempReg[2];
    EXPECT_EQ(std::vector<int>({s.tempSensorStatus, s.tempSensorLocation, s.tempSensorCondition,
                                box->ChassisReg.chassisTemperatureCondition, s.tempSensorCurrentValue}),
              (std::vector<int>{t.status, t.location, t.condition, t.condition, t.cur}))
        << int(t.flags) << " " << int(t.cur) << " before " << int(t.before);
  }
}

TEST(BoxDecode, FunctionalTestPercentAndMapToOctet) {
  // 255 comes back for an unsupported test, a threshold of 0 or a reading of 0xFFFF. With the base
  // below the threshold the values lie on a line from 100 at the base to 80 at the threshold: for
  // 30 and 40, 35 gives 90 and 50 gives 60.
  struct Case {
    uint16_t current, base, threshold;
    int supported, want;
  } cases[] = {
      {50, 60, 40, 0, 255},  {50, 60, 0, 1, 255},   {0xFFFF, 60, 40, 1, 255}, {40, 60, 40, 1, 80},
      {50, 40, 40, 1, 79},   {30, 40, 40, 1, 100},  {50, 30, 40, 1, 60},      {35, 30, 40, 1, 90},
      {20, 30, 40, 1, 100},  {45, 60, 40, 1, 78},   {39, 10, 40, 1, 81},      {44, 40, 41, 1, 20},
  };
  for (const auto& k : cases)
    EXPECT_EQ(CalcPerfTestPerCent(k.current, k.base, k.threshold, k.supported), k.want)
        << k.current << " " << k.base << " " << k.threshold << " " << k.supported;
  unsigned char out[8] = {};
  // Bits 0, 2, 4 and 31 are set; the limit of 3 drops bit 31, and 0x80 is added to each bit
  // number.
  MapToOctet(out, 0x80000015u, 3, 0x80);
  EXPECT_EQ(std::vector<int>(out, out + 4), (std::vector<int>{3, 0x80, 0x82, 0x84}));
  MapToOctet(out, 0, 3, 0);
  EXPECT_EQ(out[0], 0);
}

}  // namespace
