// The tape decoders of the fibre-channel array agent: log parameters (lengths,
// the page's own length and the bytes received as bounds), the five counters
// with missing parameters, the cleaning page, sense classes, conditions,
// inquiry texts and the serial number's bound.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "storage/agents/zagfcad/fca_tapes.h"

namespace {

// A log page: code, then parameters {code, length, value bytes}.
struct Param {
  uint16_t code;
  std::vector<uint8_t> value;
};
// A length_field of 0 or more goes into the header as given, even when it disagrees with the bytes
// built; -1 writes the true size less the 4-byte header. A value must stay under 256 bytes, since
// its length is one byte.
std::vector<uint8_t> page(uint8_t code, const std::vector<Param>& params, int length_field = -1) {
  std::vector<uint8_t> p = {code, 0, 0, 0};
  for (const auto& x : params) {
    p.push_back(static_cast<uint8_t>(x.code >> 8));
    p.push_back(static_cast<uint8_t>(x.code));
    p.push_back(0);
    p.push_back(static_cast<uint8_t>(x.value.size()));
    p.insert(p.end(), x.value.begin(), x.value.end());
  }
  const int n = length_field >= 0 ? length_field : static_cast<int>(p.size()) - 4;
  p[2] = static_cast<uint8_t>(n >> 8);
  p[3] = static_cast<uint8_t>(n);
  return p;
}
std::vector<uint8_t> be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

TEST(FcTapeLogPages, ParameterValuesByLength) {
  // Values are read high byte first, so {1, 2, 3} gives 0x010203. Code 6 comes last because its
  // length is the one the decoder refuses.
  const auto p = page(2, {{1, {0x12}},
                          {2, {0x12, 0x34}},
                          {3, {1, 2, 3}},
                          {4, be32(0xDEADBEEF)},
                          {5, {9, 9, 9, 9, 0, 0, 1, 0}},
                          {6, {1, 2, 3, 4, 5}}});
  struct {
    uint16_t code;
    int result;
    int32_t value;
  } cases[] = {
      {1, 0, 0x12},       {2, 0, 0x1234},      {3, 0, 0x010203}, {4, 0, static_cast<int32_t>(0xDEADBEEF)},
      {5, 0, 0x100},      // eight bytes: the last four
      {6, -1, 0},         // a length it cannot hold
      {7, -1, -1},        // not there
  };
  for (const auto& c : cases) {
    // 77 is no expected value, so a call that returned without writing the value would fail here,
    // also in the two -1 cases.
    int32_t v = 77;
    EXPECT_EQ(getParmVal(p.data(), c.code, &v, static_cast<uint32_t>(p.size())), c.result) << c.code;
    EXPECT_EQ(v, c.value) << c.code;
  }
  int32_t v = 77;
  // The page itself is intact and holds parameter 1, so only the length argument can stop the
  // walk.
  EXPECT_EQ(getParmVal(p.data(), 1, &v, 0), -1) << "nothing received";
  EXPECT_EQ(v, -1);
}

TEST(FcTapeLogPages, TheWalkStaysInsideThePageAndTheBytesReceived) {
  // A length field of 2000: only 1020 bytes after the header are searched.
  std::vector<Param> filler;
  for (int i = 0; i < 100; ++i) filler.push_back({static_cast<uint16_t>(0x100 + i), std::vector<uint8_t>(8, 0)});
  filler.push_back({9, {0x55}});  // at 4 + 100 x 12 = 1204: beyond 1020
  // The page is 1209 bytes long and all of them are passed as received, while the header claims
  // 2000. Neither bound hides parameter 9, so only the 1020-byte cap, ending at offset 1024, can.
  auto p = page(2, filler, 2000);
  int32_t v = 0;
  EXPECT_EQ(getParmVal(p.data(), 0x100, &v, static_cast<uint32_t>(p.size())), 0);
  EXPECT_EQ(getParmVal(p.data(), 9, &v, static_cast<uint32_t>(p.size())), -1) << "past the 1020-byte bound";

  // A parameter that does not fit ends the walk; so do the bytes received.
  auto q = page(2, {{1, be32(5)}, {2, be32(6)}});
  // The page is 4 + 8 + 8 = 20 bytes. With 19 received, parameter 2 lacks its last value byte and
  // is refused whole, not returned in part.
  EXPECT_EQ(getParmVal(q.data(), 2, &v, static_cast<uint32_t>(q.size()) - 1), -1) << "cut by the bytes received";
  q[4 + 3] = 200;  // parameter 1 claims 200 bytes
  // Parameter 2 is still intact at offset 12, but the walk cannot step over a parameter whose
  // length runs past the end, so it is lost too.
  EXPECT_EQ(getParmVal(q.data(), 2, &v, static_cast<uint32_t>(q.size())), -1);
  EXPECT_EQ(getParmVal(q.data(), 1, &v, static_cast<uint32_t>(q.size())), -1);
}

TEST(FcTapeLogPages, CountersWithMissingParameters) {
  // Rewrites and rereads are parameter 2 of page 2 and of page 3. The totals add both pages:
  // errors sum parameters 3 and 6 (10 + 20 + 1000 + 2000 = 3030), uncorrectable sums parameter 6,
  // bytes sum parameter 5. A missing addend is skipped, and a counter is unknown only when all its
  // addends are missing.
  struct {
    const char* what;
    std::vector<Param> p2, p3;
    uint32_t rewrites, rereads, errors, uncorrectable, bytes;
  } cases[] = {
      {"all there", {{2, be32(1)}, {3, be32(10)}, {5, be32(100)}, {6, be32(1000)}},
       {{2, be32(2)}, {3, be32(20)}, {5, be32(200)}, {6, be32(2000)}}, 1, 2, 3030, 3000, 300},
      {"page 3 without 3 and 6", {{3, be32(10)}, {6, be32(1000)}}, {{2, be32(2)}}, kFcTapeUnknown, 2, 1010, 1000,
       kFcTapeUnknown},
      {"neither has 6", {{3, be32(10)}}, {{3, be32(20)}}, kFcTapeUnknown, kFcTapeUnknown, 30, kFcTapeUnknown,
       kFcTapeUnknown},
      {"empty pages", {}, {}, kFcTapeUnknown, kFcTapeUnknown, kFcTapeUnknown, kFcTapeUnknown, kFcTapeUnknown},
  };
  for (const auto& c : cases) {
    const auto a = page(2, c.p2), b = page(3, c.p3);
    FC_LL_TAPE_DRIVE d;
    AssignCountersForPage2and3(&d, a.data(), static_cast<uint32_t>(a.size()), b.data(),
                               static_cast<uint32_t>(b.size()));
    const VQX_FC_TAPE_COUNTERS& k = d.TapeCountersReg;
    // The braces copy the field: the struct is packed, and EXPECT_EQ takes its arguments by
    // reference.
    EXPECT_EQ(uint32_t{k.tapeCountersReWrites}, c.rewrites) << c.what;
    EXPECT_EQ(uint32_t{k.tapeCountersReReads}, c.rereads) << c.what;
    EXPECT_EQ(uint32_t{k.tapeCountersTotalErrors}, c.errors) << c.what;
    EXPECT_EQ(uint32_t{k.tapeCountersTotalUncorrectable}, c.uncorrectable) << c.what;
    EXPECT_EQ(uint32_t{k.tapeCountersTotalBytes}, c.bytes) << c.what;
  }
}

TEST(FcTapeLogPages, CleaningPageAndCondition) {
  // In clean and repl, 2 means action needed, 3 not needed and 1 not known. The flags are the
  // first byte of parameter 1 whatever its length: 0x06 there asks for cleaning, 0x01 for a new
  // tape.
  struct {
    std::vector<Param> params;
    uint8_t status, clean, repl;
    uint32_t count;
    uint8_t condition;
  } cases[] = {
      {{{1, {0x06, 0, 0, 0}}, {3, be32(12)}}, 2, 2, 3, 12, 3},  // cleaning required
      {{{1, {0x01}}}, 2, 3, 2, kFcTapeUnknown, 3},             // a one-byte flags parameter: replace the tape
      {{{1, {0x00, 0, 0, 0}}}, 2, 3, 3, kFcTapeUnknown, 2},
      {{}, 2, 1, 1, kFcTapeUnknown, 2},                          // no parameter 1: fields unchanged
      {{{1, {0x06, 0, 0, 0}}}, 5, 2, 3, kFcTapeUnknown, 4},    // not answering outweighs cleaning
      {{}, 1, 1, 1, kFcTapeUnknown, 1},
  };
  for (const auto& c : cases) {
    const auto p = page(0x3E, c.params);
    FC_LL_TAPE_DRIVE d;
    d.TapeDriveReg.driveStatus = c.status;
    // Starting from 1 lets the rows without parameter 1 show that both fields are kept. The count
    // starts at 0 and must still become unknown when parameter 3 is missing.
    d.TapeDriveReg.driveCleanReq = d.TapeDriveReg.driveCleanTapeRepl = 1;
    AssignCleaningFromPage3E(&d, p.data(), static_cast<uint32_t>(p.size()));
    EXPECT_EQ(d.TapeDriveReg.driveCleanReq, c.clean);
    EXPECT_EQ(d.TapeDriveReg.driveCleanTapeRepl, c.repl);
    EXPECT_EQ(uint32_t{d.TapeDriveReg.driveCleanTapeCount}, c.count);
    EXPECT_EQ(FcTapeCondition(d.TapeDriveReg), c.condition);
  }
}

TEST(FcTapeSense, Classes) {
  struct {
    uint8_t code, key;
    int result;
  } cases[] = {{0x70, 6, 1}, {0xF0, 6, 1}, {0x70, 2, 2}, {0x70, 5, -1}, {0x71, 6, -1}, {0x72, 2, -1}};
  for (const auto& c : cases) {
    uint8_t s[18] = {c.code, 0, c.key};
    EXPECT_EQ(checkSenseBuffer(s), c.result) << int(c.code) << " " << int(c.key);
  }
}

TEST(FcTapeInquiry, ModelFirmwareAndSerialBounded) {
  uint8_t q[96] = {};
  // Standard inquiry layout from byte 8: vendor in 8 characters, product in 16, revision in 4. The
  // count of 28 leaves out the terminating zero, as the device sends none.
  std::memcpy(q + 8, "SONY    SDX-500C        0102", 28);
  q[43] = 7;
  VQX_FC_TAPE_DRIVE d{};
  FcTapeIdentity(&d, q, nullptr);
  EXPECT_STREQ(d.driveModel, "SONY SDX-500C");
  EXPECT_STREQ(d.driveFWRev, "0102");
  EXPECT_EQ(d.driveFWSubtype, 7);
  // Byte 43 stays 0 here, so a subtype of 7 afterwards cannot have come from this page.
  uint8_t cc[96] = {};
  std::memcpy(cc + 8, "TORVEX  AIT 35 LVD      0400", 28);
  FcTapeIdentity(&d, q, cc);
  EXPECT_STREQ(d.driveModel, "TORVEX AIT 35 LVD") << "the maker's page names it";
  EXPECT_EQ(d.driveFWSubtype, 7) << "the subtype stays the standard page's";

  // A serial page longer than 64 bytes gives 64; a short reply ends the text early.
  std::vector<uint8_t> s(4 + 100, 'S');
  s[3] = 100;
  FcTapeSerial(&d, s.data(), static_cast<uint32_t>(s.size()));
  // 64 characters and the terminating zero fill the 65-byte field exactly.
  EXPECT_EQ(std::strlen(d.driveSerialNumber), 64u);
  // Ten bytes received less the 4-byte header leave six characters, although the page claims 100.
  // The text must be ended anew, or the rest of the previous 64 would show.
  FcTapeSerial(&d, s.data(), 10);
  EXPECT_STREQ(d.driveSerialNumber, "SSSSSS");

  uint8_t id[512] = {};
  d.driveBay = 255, d.driveCurrentWidth = d.driveCurrentSpeed = 1;
  FcTapeBaySpeed(&d, id);
  EXPECT_EQ(d.driveBay, 255) << "no drive data";
  struct {
    uint8_t b103, b106, width, speed;
  } speeds[] = {{0x02, 0, 2, 2}, {0x0E, 0, 3, 3}, {0x0A, 1, 2, 6}, {0x8A, 0, 2, 5}, {0x4A, 0, 2, 4}};
  // The last three rows share the low bits 0x0A and differ in speed alone: byte 106 at 1 gives 6,
  // 0x80 in byte 103 gives 5 and 0x40 gives 4. Width 3 appears only with 0x0E.
  for (const auto& c : speeds) {
    // Byte 106 is written for each row, so the 1 of the third row does not carry into the fourth.
    id[103] = c.b103, id[106] = c.b106, id[115] = 9;
    FcTapeBaySpeed(&d, id);
    EXPECT_EQ(d.driveBay, 9);
    EXPECT_EQ(d.driveCurrentWidth, c.width) << int(c.b103);
    EXPECT_EQ(d.driveCurrentSpeed, c.speed) << int(c.b103);
  }
}

TEST(FcTapeInquiry, SizeAboveTheLimitSendsNothing) {
  uint32_t size = 253;
  uint8_t buffer[256];
  char gone = 0;
  // The buffer could hold 253 bytes and the handle is null, so the call has to fail on the
  // requested size before it needs a device.
  EXPECT_EQ(FcGetInquiryInfo(nullptr, 0, &size, buffer, &gone), -1);
}

}  // namespace
