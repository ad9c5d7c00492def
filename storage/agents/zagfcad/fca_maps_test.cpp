// Drive maps, the BMIC command block and the small helpers (no I/O).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "storage/agents/zagfcad/fca_access.h"
#include "storage/agents/zagfcad/fca_maps.h"

namespace {

// Builds a per-bus map from its leading words; buses not given stay empty. At most eight words
// fit.
BOTH_MAPS big(std::vector<std::uint16_t> words, int buses = 8, int per_bus = 16) {
  BIG_MAP m{};
  for (std::size_t i = 0; i < words.size(); ++i) m.usDrvMap[i] = words[i];
  BOTH_MAPS out;
  FcSetBothMaps(1, buses, per_bus, 0, &m, &out);
  return out;
}

// The default of 2 buses with 7 drives each makes bits 0 to 13 the ones a walk can reach.
BOTH_MAPS small(std::uint32_t v, int buses = 2, int per_bus = 7) {
  BOTH_MAPS out;
  FcSetBothMaps(0, buses, per_bus, v, nullptr, &out);
  return out;
}

TEST(BothMaps, IdsOfBothKinds) {
  BOTH_MAPS b = big({0, 0x0020});
  // 0x95 is bus 1, drive 5; so is the plain id 12 in a per-bus map.
  EXPECT_EQ(FcGetMapIdValue(&b, 0x95), 1);
  EXPECT_EQ(FcGetMapIdValue(&b, 12), 1);
  EXPECT_EQ(FcGetMapIdValue(&b, 0x94), 0);
  // The search includes its starting id, so 0x95 finds itself below, while 0x96 starts behind the
  // only drive and finds nothing.
  EXPECT_EQ(FcGetNextMapId(&b, 0x80), 0x95);
  EXPECT_EQ(FcGetNextMapId(&b, 0x95), 0x95);
  EXPECT_EQ(FcGetNextMapId(&b, 0x96), kNoMapId);
  FcClearMapIdValue(&b, 0x95);
  EXPECT_EQ(FcGetNextMapId(&b, 0x80), kNoMapId);

  BOTH_MAPS s = small(0);
  // With 7 drives per bus, bit 9 is bus 1, drive 2, so the plain id and 0x92 must reach the same
  // bit.
  FcSetMapIdValue(&s, 9);
  EXPECT_EQ(FcGetNextMapId(&s, 0), 9);
  EXPECT_EQ(FcGetMapIdValue(&s, 0x92), 1);  // bus 1 drive 2 = bit 2 + 7
  EXPECT_EQ(FcGetNextMapId(&s, 10), kNoMapId);
  EXPECT_EQ(FcGetMapIdValue(&s, kNoMapId), 0);
}

TEST(BothMaps, OctetListsAndOperations) {
  std::uint8_t oct[70] = {};
  BOTH_MAPS b = big({0x0003, 0, 0, 0x8000, 0, 0x0001});  // bus 5 is past the list
  // Bits 0 and 1 of bus 0 give 0x80 and 0x81; bit 15 of bus 3 gives 0x80 + 0x30 + 0x0F = 0xBF.
  FcBothMapsToOctet(oct, &b, 64, 0);
  EXPECT_EQ((std::vector<std::uint8_t>(oct, oct + 4)), (std::vector<std::uint8_t>{3, 0x80, 0x81, 0xBF}));
  // The limit ends the list after its first id, and the count must say 1 although more bits are
  // set.
  FcBothMapsToOctet(oct, &b, 1, 0);
  EXPECT_EQ(oct[0], 1);
  BOTH_MAPS s = small(0x80000005);
  // Bits 0, 2 and 31 are listed as 1, 3 and 32 because the base of 1 is added to each.
  FcBothMapsToOctet(oct, &s, 64, 1);
  EXPECT_EQ((std::vector<std::uint8_t>(oct, oct + 4)), (std::vector<std::uint8_t>{3, 1, 3, 32}));

  BOTH_MAPS out;
  EXPECT_EQ(FcOr2Maps(&b, &s, &out), nullptr);  // kinds differ
  EXPECT_EQ(FcAnd2Maps(nullptr, &s, &out), nullptr);
  BOTH_MAPS s2 = small(0x00000006);
  ASSERT_EQ(FcOr2Maps(&s, &s2, &out), &out);
  EXPECT_EQ(out.Map.ulSmallMap, 0x80000007u);
  FcAnd2Maps(&s, &s2, &out);
  EXPECT_EQ(out.Map.ulSmallMap, 0x4u);
  FcXor2Maps(&s, &s2, &s);  // in place
  EXPECT_EQ(s.Map.ulSmallMap, 0x80000003u);
  BOTH_MAPS b2 = big({0xFFFF, 0x00FF}, 2);
  // out held a 32-bit map until now, so the negation has to take over the source's kind and sizes
  // too. With 2 buses only words 0 and 1 are inverted.
  FcNegateMap(&b2, &out);
  EXPECT_EQ(out.Map.bigMap.usDrvMap[0], 0);
  EXPECT_EQ(out.Map.bigMap.usDrvMap[1], 0xFF00);
  EXPECT_EQ(out.bMaxBuses, 2);

  EXPECT_EQ(CompareBothMaps(&b, &b), 0);
  EXPECT_NE(CompareBothMaps(&b, &b2), 0);
  EXPECT_EQ(CompareBothMaps(&b, &s), -1);
  EXPECT_EQ(CompareBothMaps(&s, nullptr), -1);
}

// The expected bytes fix the request's layout: byte 0 is 0x26, or 0x27 when bWriteData is set,
// byte 6 holds the command, and bytes 7 and 8 hold the size with the high byte first, so 512 is
// 0x02, 0x00.
TEST(BmicBlock, LayoutOfTheRequest) {
  FCA_PARAMS p{};
  p.bCommand = 0x66;
  p.ulBuffSize = 512;
  FCA_BMIC_CDB c = FcaMakeBmicCdb(p);
  // b looks into c itself, so after c is assigned again below, the same pointer shows the second
  // request.
  const auto* b = reinterpret_cast<const std::uint8_t*>(&c);
  EXPECT_EQ((std::vector<std::uint8_t>(b, b + 10)), (std::vector<std::uint8_t>{0x26, 0, 0, 0, 0, 0, 0x66, 0x02, 0x00, 0}));
  p = FCA_PARAMS{};
  p.bCommand = 0x16;
  p.bWriteData = 1;
  p.bLogDrv = 3;
  p.bDetail2 = 0x12, p.bDetail3 = 0x34, p.bDetail4 = 0x56, p.bDetail5 = 0x78;
  p.ulBuffSize = 0x12345;  // the low 16 bits travel
  c = FcaMakeBmicCdb(p);
  EXPECT_EQ((std::vector<std::uint8_t>(b, b + 10)),
            (std::vector<std::uint8_t>{0x27, 3, 0x12, 0x34, 0x56, 0x78, 0x16, 0x23, 0x45, 0}));
}

TEST(Helpers, TextsListsModels) {
  char t[40];
  const std::uint8_t zeros[8] = {};
  // A world wide name of zero bytes becomes an empty text, while the plain array conversion
  // further down writes out every digit.
  EXPECT_STREQ(HexWwnToString(t, zeros, 8), "");
  const std::uint8_t wwn[8] = {0x50, 0x0a, 0xbc, 0xde, 0x01, 0x02, 0x03, 0xff};
  EXPECT_STREQ(HexWwnToString(t, wwn, 8), "500ABCDE010203FF");
  EXPECT_STREQ(HexArrayToString(t, zeros, 8), "0000000000000000");

  // The first element is the count, so five elements hold four items. 5 has to land between 2 and
  // 7, which keeps the items ascending, and the count goes from 3 to 4.
  std::uint16_t list[5] = {3, 2, 7, 9};
  EXPECT_EQ(InsertItemInList(list, 4, 5), 0);
  EXPECT_EQ((std::vector<std::uint16_t>(list, list + 5)), (std::vector<std::uint16_t>{4, 2, 5, 7, 9}));
  // The list is now full: the insertion is refused and the count must stay as it was.
  EXPECT_EQ(InsertItemInList(list, 4, 1), -1);
  EXPECT_EQ(list[0], 4);

  // Ids that match no known board, 0 among them, fall back to model 1 and are marked hidden.
  struct {
    std::uint32_t board;
    int model, hidden;
  } models[] = {{0x01000E11, 8, 0}, {0x01001077, 8, 0}, {0x0E117200, 3, 0}, {0x0E11A0EC, 2, 0},
                {0x0E11A0FC, 4, 0}, {0x12345678, 1, 1}, {0, 1, 1}};
  for (const auto& m : models) {
    int hidden = 0;
    EXPECT_EQ(FcaModelOfBoard(m.board, &hidden), m.model) << std::hex << m.board;
    EXPECT_EQ(hidden, m.hidden) << std::hex << m.board;
  }

  // Report once: a key once, another key again once, every time when full.
  auto bmic = [](std::uint8_t command, int fd) {
    FcaFailureKey k;
    k.route = FcaFailureKey::kBmic, k.command = command, k.fd = fd;
    return k;
  };
  // The record of reported keys outlives a single call, so it is emptied here and again at the end
  // to keep tests independent of each other.
  FcaClearReportOnce();
  EXPECT_EQ(FcaReportOnce(bmic(0x11, 3)), 1);
  EXPECT_EQ(FcaReportOnce(bmic(0x11, 3)), 0);
  EXPECT_EQ(FcaReportOnce(bmic(0x12, 3)), 1);
  // 252 new keys join the two already recorded, 254 in all. The test expects no room after that:
  // command 0x7F cannot be remembered and is reported both times, while the early 0x11 key is
  // still known and stays silent.
  for (int fd = 100; fd < 352; ++fd) FcaReportOnce(bmic(0x11, fd));
  EXPECT_EQ(FcaReportOnce(bmic(0x7F, 3)), 1);
  EXPECT_EQ(FcaReportOnce(bmic(0x7F, 3)), 1);
  EXPECT_EQ(FcaReportOnce(bmic(0x11, 3)), 0);
  FcaClearReportOnce();
}

TEST(Helpers, BoxWalkFilterAndSense) {
  // Builds a blank-padded inquiry reply with the device type in byte 0, the vendor from byte 8 and
  // the product from byte 16. The texts are copied without their terminating zero.
  auto inq = [](std::uint8_t type, const char* vendor, const char* product) {
    std::vector<std::uint8_t> d(96, ' ');
    d[0] = type;
    std::memcpy(d.data() + 8, vendor, std::strlen(vendor));
    std::memcpy(d.data() + 16, product, std::strlen(product));
    return d;
  };
  // Type, vendor and product must all match. Letter case and trailing blanks do not matter, but
  // one extra character after a product name does.
  struct {
    std::vector<std::uint8_t> data;
    bool box;
  } cases[] = {
      {inq(0x0C, "TORVEX", "ARRAY CONTROLLER"), true},  {inq(0x0C, "torvex", "vbx1000         "), true},
      {inq(0x0C, "TORVEX", "KORAL ARRAY CL 2"), true},  {inq(0x0C, "TORVEX", "KL-C5000"), true},
      {inq(0x0D, "TORVEX", "ARRAY CONTROLLER"), false}, {inq(0x0C, "OTHER", "ARRAY CONTROLLER"), false},
      {inq(0x0C, "TORVEX", "VBX1000X"), false},          {inq(0x0C, "TORVEX", "DISK"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(FcDxisIsArrayBox(c.data.data(), c.data.size()), c.box);

  DXIS_SCSI_STATUS st{};
  // Byte 2 is 0x22: the key is its low four bits, 2, and the flag bit above must be dropped. Bytes
  // 12 and 13 carry the code and qualifier.
  const std::uint8_t sense[18] = {0xF0, 0, 0x22, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x04, 0x01};
  FcDxisCopySense(&st, 2, 1, 7, sense, sizeof sense);
  EXPECT_EQ(st.bIsSenseDataValid, 1);
  EXPECT_EQ(st.bSenseErrorCode, 0xF0);
  EXPECT_EQ(st.bSenseKey, 2);
  EXPECT_EQ(st.bSenseCode, 4);
  EXPECT_EQ(st.bSenseQualifier, 1);
  // st still holds the code 4 from the call before, so the 0 shows that missing bytes overwrite
  // old values.
  FcDxisCopySense(&st, 2, 1, 0, sense, 3);  // short sense: missing bytes read as 0
  EXPECT_EQ(st.bSenseCode, 0);

  FCA_PARAMS p{};
  p.bIsSenseDataValid = 1;
  p.SenseData.SenseKeyFlags = 2, p.SenseData.AdditionalSenseCode = 4, p.SenseData.AdditionalSenseCodeQualifier = 1;
  EXPECT_TRUE(FcaIsNotReady(-1, p));
  // The same sense data counts only with a failed call; a result of 0 is never "not ready".
  EXPECT_FALSE(FcaIsNotReady(0, p));
  p.SenseData.AdditionalSenseCodeQualifier = 2;
  EXPECT_FALSE(FcaIsNotReady(-1, p));
  // The qualifier is still 2 from the step above, so key 6 with code 0x29 is accepted without a
  // qualifier of 1.
  p.SenseData.SenseKeyFlags = 6, p.SenseData.AdditionalSenseCode = 0x29;
  EXPECT_TRUE(FcaIsNotReady(-1, p));
  // The sense fields are unchanged; clearing the valid flag alone must be enough to have them
  // ignored.
  p.bIsSenseDataValid = 0;
  EXPECT_FALSE(FcaIsNotReady(-1, p));
}

}  // namespace
