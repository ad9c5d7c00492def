/*
 * Builds SCSI answers, log pages and /proc texts by hand, runs the decoders on them and checks the
 * results, with no device or file involved. The page and inquiry helpers lay out the byte answers.
 * The tests mostly walk a local table of cases and print the input or a label when a case fails.
 * The controller tests share one lspci listing, and the host mapping tests run parse_lspci first
 * because map_hosts only names entries of an existing table.
 */
#include "storage/agents/zagscsid/scsi_decode.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace zagscsid {
namespace {

using B = std::vector<std::uint8_t>;

// A LOG SENSE page: header with the parameters' length, then each parameter
// {code, control, length, value}.
B page(std::uint8_t code, const std::vector<std::pair<int, B>>& params) {
  // The length bytes start at zero because the size is known only once the parameters are in; they
  // are patched at the end.
  B p = {code, 0, 0, 0};
  for (const auto& [c, v] : params) {
    // The code is an int so that a test can fill both code bytes: 0x0105 is stored as 01 05.
    p.push_back(static_cast<std::uint8_t>(c >> 8));
    p.push_back(static_cast<std::uint8_t>(c));
    p.push_back(0x60);
    // One byte holds the length, so a test value must stay under 256 bytes or the walk would step
    // to the wrong place.
    p.push_back(static_cast<std::uint8_t>(v.size()));
    p.insert(p.end(), v.begin(), v.end());
  }
  // The page length leaves out the four header bytes: one parameter with a four-byte value gives 4
  // + 4 = 8.
  const std::size_t n = p.size() - 4;
  p[2] = static_cast<std::uint8_t>(n >> 8);
  p[3] = static_cast<std::uint8_t>(n);
  return p;
}

// Fills a 96-byte answer, zero outside the three fields, at the offsets decode_inquiry reads.
B inquiry(const std::string& vendor, const std::string& product, const std::string& revision) {
  B b(96, 0);
  auto put = [&](std::size_t off, std::size_t len, const std::string& s) {
    // The field is blanked before the copy, so a short string ends in spaces rather than zeros.
    // Spaces are printable and stay in the decoded text; a zero would end it. Longer strings are
    // cut at the field width.
    std::memset(b.data() + off, ' ', len);
    std::memcpy(b.data() + off, s.data(), std::min(len, s.size()));
  };
  put(8, 8, vendor);
  put(16, 16, product);
  put(32, 4, revision);
  return b;
}

// The result is last x block / 2^20, rounded down: 0x00FFFFFF x 512 is 16777215 / 2048 = 8191. For
// 520-byte blocks the factor reduces to 65 / 2^17, and 65 x 71132959 = 4623642335 already exceeds
// 2^32, so a 32-bit product would give a wrong size.
TEST(Capacity, SixtyFourBitProductClampedToTheItem) {
  struct Case {
    std::uint32_t last, block;
    int mib;
  } cases[] = {
      {0x00FFFFFF, 512, 8191},                 // 512-byte blocks: last >> 11
      {71132959, 520, static_cast<int>((65ull * 71132959) >> 17)},  // 65 x last overflows 32 bits
      {0xFFFFFFFF, 512, 2097151},              // READ CAPACITY(10) of a disk over 2 TiB
      {0xFFFFFFFF, 4096, 16777215},
      {0xFFFFFFFF, 0x80000000, INT_MAX},       // block length beyond 1 MiB: shifted up, clamped
      {1000, 0, 0},
      {0, 512, 0},
      {2048, 1024, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(capacity_mib(c.last, c.block), c.mib) << c.last << " x " << c.block;
  // Bytes 0-3 are the last block address and bytes 4-7 the block length, here 0x200 = 512. With
  // one byte less the answer is refused as a whole.
  EXPECT_EQ(decode_capacity(B{0x00, 0xFF, 0xFF, 0xFF, 0, 0, 2, 0}), 8191);
  EXPECT_EQ(decode_capacity(B{0x00, 0xFF, 0xFF, 0xFF, 0, 0, 2}), std::nullopt);
}

// The list length is in bytes 2-3: 0x40 = 64 gives 64 / 8 = 8 or 64 / 4 = 16 entries. 0x14 has to
// count as format 4, so the bits above the format must be masked off. An unknown format (-1) stays
// distinct from a short answer (nullopt).
TEST(DefectList, FormatDecidesTheEntrySize) {
  struct Case {
    B answer;
    std::optional<int> count;
  } cases[] = {
      {{0, 0x05, 0x00, 0x40}, 8},   // physical sector format
      {{0, 0x14, 0x00, 0x40}, 8},   // bytes from index, with the P-list bit
      {{0, 0x00, 0x00, 0x40}, 16},  // short block format
      {{0, 0x03, 0x00, 0x40}, -1},  // another format
      {{0, 0x05, 0xFF, 0xF8}, 8191},
      {{0, 0x05, 0x00}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_defect_count(c.answer), c.count);
}

// The page is expected right after the four-byte header, so its code is byte 4 and DEXCPT is bit 3
// of byte 6. The code is compared without its top bit: 9Ch counts as 1Ch. Anything else at byte 4,
// such as a block descriptor, reads as unsupported.
TEST(PrefailSupport, DexcptBitOfTheInformationalExceptionsPage) {
  struct Case {
    const char* what;
    B answer;
    int state;
  } cases[] = {
      {"enabled", {11, 0, 0, 0, 0x1C, 0x0A, 0x00, 0x04, 0, 0, 0, 0}, 3},
      {"exceptions disabled", {11, 0, 0, 0, 0x1C, 0x0A, 0x08, 0x04, 0, 0, 0, 0}, 2},
      {"saveable page code bit", {11, 0, 0, 0, 0x9C, 0x0A, 0x00, 0x04, 0, 0, 0, 0}, 3},
      {"bit 3 of the header alone says nothing", {11, 0, 0x08, 0, 0x1C, 0x0A, 0x00, 0x04, 0, 0, 0, 0}, 3},
      {"block descriptor pushes the page out", {11, 0, 0, 8, 0, 0, 0, 0, 0, 0, 2, 0}, 2},
      {"another page", {11, 0, 0, 0, 0x08, 0x0A, 0x00, 0, 0, 0, 0, 0}, 2},
      {"short", {3, 0, 0}, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_prefail_support(c.answer), c.state) << c.what;
}

// Parameter 0 starts with the sense code and its qualifier. 5Dh with qualifier FFh is 4 and with
// another qualifier 2, 0Bh is 3, 00h is 1, and other codes are 0. The ten-byte value must still
// decode, which rules out log_param_counter here, since it rejects more than eight bytes.
TEST(FailurePrediction, AdditionalSenseCodeAndMinutes) {
  struct Case {
    B param0;
    int code;
  } cases[] = {
      {{0x5D, 0xFF, 38, 0}, 4}, {{0x5D, 0x10, 38, 0}, 2}, {{0x0B, 0x01}, 3},
      {{0x00, 0x00}, 1},        {{0x42, 0x00}, 0},        {{0x5D}, 2},  // one byte: qualifier 0
      {{0x5D, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8}, 4},                         // more than 8 bytes
  };
  for (const auto& c : cases) {
    const auto p = decode_failure_prediction(page(0x2F, {{0, c.param0}, {3, {0, 0, 0, 125}}}));
    EXPECT_EQ(p.code, c.code);
    EXPECT_EQ(p.minutes, 125);
  }
  // Parameter 1 carries bytes that would mean a predicted failure in parameter 0; they must not be
  // taken for it.
  const auto none = decode_failure_prediction(page(0x2F, {{1, {0x5D, 0x10}}}));
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.minutes, -1);
}

// The full page is 26 bytes: the header, then parameters of 8, 6 and 8 bytes, so its length field
// says 22. The variants below change either the bytes received or one length field, and parameters
// ahead of the damage must stay readable.
TEST(LogPage, WalkStopsAtThePageTheBytesReceivedAndAParameterThatDoesNotFit) {
  const B full = page(0x02, {{2, {0, 0, 0, 7}}, {0x0105, {1, 2}}, {6, {0, 0, 1, 0}}});
  EXPECT_EQ(log_param_value(full, 2), 7u);
  EXPECT_EQ(log_param_value(full, 5), 0x0102u);  // the code's low byte is compared
  EXPECT_EQ(log_param_value(full, 6), 256u);
  EXPECT_EQ(log_param_value(full, 9), 0xFFFFFFFFu);

  // The length field still says 22, so only the count of bytes received can stop the walk here.
  B truncated(full.begin(), full.end() - 2);  // the last parameter cut short
  EXPECT_EQ(log_param_value(truncated, 2), 7u);
  EXPECT_EQ(log_param_value(truncated, 6), 0xFFFFFFFFu);

  B short_length = full;  // page length covering the first parameter only
  short_length[3] = 8;
  EXPECT_EQ(log_param_value(short_length, 2), 7u);
  EXPECT_EQ(log_param_value(short_length, 5), 0xFFFFFFFFu);

  B oversized = full;  // page length far beyond the bytes received
  oversized[2] = 0xFF;
  oversized[3] = 0xFF;
  EXPECT_EQ(log_param_value(oversized, 6), 256u);

  // The first parameter starts at byte 4, which puts its length at byte 7.
  B overrun = page(0x02, {{3, {0, 0, 0, 1}}});
  overrun[7] = 200;  // the parameter claims more bytes than the page holds
  EXPECT_FALSE(find_log_param(overrun, 3).has_value());
  // Three bytes do not even hold the page header, so there is no length to read.
  EXPECT_FALSE(find_log_param(B{0x02, 0, 0}, 0).has_value());
}

// An odd length gives 0 while a missing parameter gives 0xFFFFFFFF, so the two can be told apart.
// An eight-byte value yields its upper half; a full byte count has to go through
// log_param_counter.
TEST(LogPage, ValueByLength) {
  struct Case {
    B value;
    std::uint32_t expected;
  } cases[] = {
      {{0x7F}, 0x7F},
      {{0x01, 0x02}, 0x0102},
      {{0x01, 0x02, 0x03}, 0x010203},
      {{0x01, 0x02, 0x03, 0x04}, 0x01020304},
      {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}, 0x01020304},  // first four bytes
      {{0x01, 0x02, 0x03, 0x04, 0x05}, 0},
      {{}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(log_param_value(page(2, {{6, c.value}}), 6), c.expected) << c.value.size();
}

// Shorter values are right-aligned in the 64 bits: 00 05 00 00 00 01 gives high 5, low 1. The
// all_ones flag is needed because high and low lose the width: FF FF gives low 0xFFFF, which alone
// looks like an ordinary count.
TEST(LogPage, CountersOfOneToEightBytes) {
  struct Case {
    B value;
    std::optional<Counter64> expected;
  } cases[] = {
      {{0x12, 0x34}, Counter64{0, 0x1234, false}},
      {{0xFF, 0xFF}, Counter64{0, 0xFFFF, true}},
      {{0x01, 0x02, 0x03, 0x04}, Counter64{0, 0x01020304, false}},
      {{0xFF, 0xFF, 0xFF, 0xFF}, Counter64{0, 0xFFFFFFFF, true}},
      {{0x00, 0x05, 0x00, 0x00, 0x00, 0x01}, Counter64{5, 1, false}},
      {{0, 0, 0, 1, 0, 0, 2, 0}, Counter64{1, 0x200, false}},
      {B(8, 0xFF), Counter64{0xFFFFFFFF, 0xFFFFFFFF, true}},
      {{0x01, 0x00, 0x00}, Counter64{0, 0x010000, false}},  // other lengths: big-endian too
      {B(9, 0), std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = log_param_counter(page(2, {{5, c.value}}), 5);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.value.size();
    // Both sides are empty at this point, and reading through either optional would be undefined.
    if (!got) continue;
    EXPECT_EQ(got->high, c.expected->high);
    EXPECT_EQ(got->low, c.expected->low);
    EXPECT_EQ(got->all_ones, c.expected->all_ones);
  }
}

TEST(DiskCounters, PagesFoldIntoTheirOwnFields) {
  DiskCounters c{};
  // Fills each field with 0xABABABAB, so a field the decoder leaves alone can be told from one it
  // sets to 0 or to unknown.
  std::memset(&c, 0xAB, sizeof c);
  decode_disk_write_errors(page(2, {{3, {0, 0, 0, 4}}, {5, {0, 0, 0, 1, 0, 0, 2, 0}}, {6, {0, 0, 0, 9, 1, 1, 1, 1}}}), c);
  EXPECT_EQ(c.corrected_write, 4u);
  EXPECT_EQ(c.hard_write, 9u);  // eight bytes: the first four
  EXPECT_EQ(c.high_write, 0u);
  EXPECT_EQ(c.low_write, 8388609u);  // 2^32 + 512 bytes = 2^23 + 1 sectors
  EXPECT_EQ(c.hard_read, 0xABABABABu) << "the read page's fields are left alone";

  // Parameter 5 is all ones, which marks the byte count as unknown: both sector halves become
  // 0xFFFFFFFF instead of the quotient by 512.
  decode_disk_read_errors(page(3, {{3, {0, 0, 0, 1}}, {4, {0, 0, 0, 2}}, {5, B(8, 0xFF)}}), c);
  EXPECT_EQ(c.corrected_read, 1u);
  EXPECT_EQ(c.ecc_reads, 2u);
  EXPECT_EQ(c.hard_read, 0xFFFFFFFFu);  // missing parameter
  EXPECT_EQ(c.high_read, 0xFFFFFFFFu);
  EXPECT_EQ(c.low_read, 0xFFFFFFFFu);

  // A missing byte counter is treated differently from a missing error counter: the old sector
  // values are kept, while hard_read above turned to unknown.
  DiskCounters k{};
  k.high_read = k.low_read = 77;
  decode_disk_read_errors(page(3, {}), k);  // no byte counter: the sectors stay
  EXPECT_EQ(k.high_read, 77u);
  EXPECT_EQ(k.low_read, 77u);
}

// The write page goes first because the read page adds to the values it leaves. Uncorrectable is 1
// + 2 = 3 and bytes is 50 + 25 = 75.
TEST(TapeCounters, ReadPageAddsToTheWritePage) {
  TapeCounters c{};
  decode_tape_write_errors(page(2, {{2, {0, 0, 0, 2}}, {3, {0, 0, 0, 3}}, {5, {0, 0, 0, 50}}, {6, {0, 0, 0, 1}}}), c);
  EXPECT_EQ(c.rewrites, 2u);
  decode_tape_read_errors(page(3, {{2, {0, 0, 0, 5}}, {3, {0, 0, 0, 4}}, {5, {0, 0, 0, 25}}, {6, {0, 0, 0, 2}}}), c);
  EXPECT_EQ(c.rereads, 5u);
  EXPECT_EQ(c.uncorrectable, 3u);
  EXPECT_EQ(c.total_errors, 3u + 4 + 3);  // both pages' totals plus the uncorrectable ones
  EXPECT_EQ(c.bytes, 75u);

  // An unknown count (missing parameter) keeps the running value unknown.
  TapeCounters u{};
  // Parameters 3 and 6 are absent, so the totals start as unknown, and the counts of the read page
  // must not turn them into plausible numbers.
  decode_tape_write_errors(page(2, {{2, {0, 0, 0, 2}}}), u);
  EXPECT_EQ(u.total_errors, 0xFFFFFFFFu);
  decode_tape_read_errors(page(3, {{3, {0, 0, 0, 4}}, {6, {0, 0, 0, 2}}}), u);
  EXPECT_EQ(u.total_errors, 0xFFFFFFFFu);
  EXPECT_EQ(u.uncorrectable, 0xFFFFFFFFu);
  EXPECT_EQ(u.rereads, 0xFFFFFFFFu);
  // The sum is not symmetric: an unknown second operand is dropped and the first is kept, while an
  // unknown first operand stays unknown.
  EXPECT_EQ(add_counts(5, 6), 11u);
  EXPECT_EQ(add_counts(5, 0xFFFFFFFF), 5u);
  EXPECT_EQ(add_counts(0xFFFFFFFF, 6), 0xFFFFFFFFu);
}

// For tapes, bit 0 turns clean_replace from 3 to 2, and bit 1 or 2 does the same for
// clean_required. Any of the three raises the condition to 3. The upper five bits have no effect,
// as F8h shows.
TEST(VendorPage, TapeAndLibraryBits) {
  struct Tape {
    std::uint8_t b0;
    TapeStatus s;
  } tapes[] = {
      {0x00, {2, 2, 3, 3}}, {0x01, {3, 2, 2, 3}}, {0x02, {3, 2, 3, 2}},
      {0x04, {3, 2, 3, 2}}, {0x07, {3, 2, 2, 2}}, {0xF8, {2, 2, 3, 3}},
  };
  for (const auto& t : tapes) {
    const auto s = decode_tape_status(t.b0);
    EXPECT_EQ(s.condition, t.s.condition) << int(t.b0);
    EXPECT_EQ(s.status, t.s.status) << int(t.b0);
    EXPECT_EQ(s.clean_replace, t.s.clean_replace) << int(t.b0);
    EXPECT_EQ(s.clean_required, t.s.clean_required) << int(t.b0);
  }
  // With all three bytes zero the door is 4, which is neither kDoorClosed nor kDoorOpen, so a
  // caller cannot treat "not open" as closed.
  struct Library {
    std::uint8_t b0, b1, b2;
    LibraryStatus s;  // state, condition, door, temperature, redundancy, hot swap
  } libraries[] = {
      {0x18, 0x05, 0x09, {2, 2, 2, 3, 3, 4}},
      {0x18, 0x05, 0x0C, {2, 2, 2, 3, 2, 1}},
      {0x00, 0x00, 0x00, {1, 1, 4, 2, 2, 2}},
      {0x08, 0x0E, 0x03, {3, 3, 3, 5, 5, 2}},
      {0x10, 0x0F, 0x07, {4, 4, 2, 5, 5, 3}},
  };
  for (const auto& l : libraries) {
    const auto s = decode_library_status(l.b0, l.b1, l.b2);
    EXPECT_EQ(std::vector<int>({s.state, s.condition, s.door, s.temperature, s.redundancy, s.hot_swap}),
              std::vector<int>({l.s.state, l.s.condition, l.s.door, l.s.temperature, l.s.redundancy, l.s.hot_swap}))
        << int(l.b0) << " " << int(l.b1) << " " << int(l.b2);
  }
  const B p = page(0x3E, {{1, {0x18, 0x05}}, {2, {0, 0, 0, 5}}});
  EXPECT_EQ(vendor_param(p, 1), (std::array<std::uint8_t, 4>{0x18, 0x05, 0, 0}));  // short: zero-filled
  EXPECT_EQ(be32(vendor_param(p, 2), 0), 5u);  // the move counter, big-endian
  EXPECT_EQ(vendor_param(p, 3), (std::array<std::uint8_t, 4>{}));
  // The count occupies bytes 12 and 13, so fourteen bytes is the shortest usable answer.
  EXPECT_EQ(decode_element_count(B{0, 0, 0, 0, 0x1D, 0x12, 0, 0, 0, 1, 1, 0, 0, 10}), 10);
  EXPECT_EQ(decode_element_count(B{0, 0, 0, 0, 0x1D, 0x12, 0, 0, 0, 1, 1, 0, 0}), std::nullopt);
}

// A lookup without a match gives 1. Products are compared by their start, so trailing characters
// do not matter: the blanks that decode_inquiry keeps after "SDX-500C" still give type 15.
TEST(TapeTables, TypeAndMagazineLookups) {
  struct Case {
    std::string text;
    int by_product, by_name, magazine;
  } cases[] = {
      {"4326XX 27871-XXX", 2, 1, 1},
      {"Python 27871-XXXYZ", 4, 1, 1},
      {"SDX-500C        ", 15, 1, 1},
      {"SDX-400", 1, 1, 1},  // shorter than the compared start
      {"TORVEX   AIT 35, LVD AL", 1, 14, 8},  // "AIT 35" comes before "AIT 35, LVD"
      {"HP       40/80GB DLT DRV", 1, 17, 1},
      {"XX 12/24GB DAT 8 AL", 1, 1, 8},
      {"Q 40GB DLT1 DRV", 1, 1, 16},
      {"TORVEX   100GB SDLT DRV", 1, 19, 1},  // table order, not position in the text
      {"", 1, 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tape_type_by_product(c.text), c.by_product) << c.text;
    EXPECT_EQ(tape_type_by_name(c.text), c.by_name) << c.text;
    EXPECT_EQ(magazine_size(c.text), c.magazine) << c.text;
  }
}

// In {0, 2} the 0 replaces ok by 1, and the following 2 does not bring ok back. In {3, 7} the 7
// changes nothing because the running value is no longer ok.
TEST(Conditions, WorseWinsAndOthersOnlyReplaceOk) {
  struct Case {
    std::vector<int> conditions;
    int expected;
  } cases[] = {
      {{2, 4, 3}, 4}, {{1}, 1}, {{1, 3}, 3}, {{4, 1}, 4}, {{}, 2},
      {{3, 7}, 3},    {{7}, 1}, {{0, 2}, 1}, {{2, 2}, 2}, {{3, 1, 2}, 3},
  };
  for (const auto& c : cases) {
    // 2 is the ok value a roll-up starts from, which is why an empty list gives 2.
    int running = 2;
    for (int next : c.conditions) running = combine_condition(running, next);
    EXPECT_EQ(running, c.expected) << ::testing::PrintToString(c.conditions);
  }
  EXPECT_STREQ(disk_status_text(3), "Failed");
  EXPECT_STREQ(disk_status_text(8), "Predictive Failure");
  // An index outside the table gives an empty string, not a null pointer.
  EXPECT_STREQ(disk_status_text(13), "");
  EXPECT_EQ(disk_status_condition(8), 3);
  EXPECT_EQ(disk_status_condition(3), 4);
  // 0 means "leave the condition as it is". It must not be passed on to combine_condition, which
  // would turn a running 2 into 1.
  EXPECT_EQ(disk_status_condition(0), 0);
  EXPECT_STREQ(tape_status_text(4), "Failed");
  EXPECT_STREQ(library_state_text(5), "Offline");
}

// The item lists are compared in order as well as content. The door texts of 5013 and 5014 have no
// newline at the end, unlike the others, and an empty serial number leaves two blanks in a row.
TEST(Traps, TextsAndItems) {
  struct Case {
    int id, number;
    std::string value, text;
    std::vector<int> items;
  } cases[] = {
      {5008, 3, "", "Tape drive cleaning required: Status is now 3\n", {8}},
      {5009, 3, "", "Tape drive cleaning tape needs replacing. Status is now 3\n", {9}},
      {5013, 0, "LIB0042", "Tape library LIB0042 door opened", {10}},
      {5014, 0, "", "Tape library  door closed", {10}},
      {5017, 0, "Failed", "SCSI Physical Drive Status Changed: Status is now Failed\n", {8, 0, 1, 2, 5, 3, 4, 29}},
      {5018, 4, "", "Tape Library Status Changed: Status is now 4\n", {0, 1, 2, 3, 9, 16, 10, 12}},
      {5019, 4, "", "Tape Drive Status Changed: Status is now 4\n", {0, 1, 2, 3, 11, 13, 7, 14}},
      {5011, 4, "", "", {}},
      {42, 4, "", "", {}},
  };
  for (const auto& c : cases) {
    const auto t = scsi_trap(c.id, c.number, c.value);
    EXPECT_EQ(t.text, c.text) << c.id;
    EXPECT_EQ(t.items, c.items) << c.id;
  }
  EXPECT_EQ(scsi_trap(5013, 0, std::string(400, 'S')).text.size(), 255u);  // cut, never overrun
}

TEST(Identity, InquiryFieldsAndSerialNumbers) {
  // Each field is bounded by both the caller's limit and its own width. A limit of 7 cuts the
  // vendor, but 17 and 8 cannot pull product past 16 characters or revision past 4 into the
  // neighbouring bytes.
  const auto i = decode_inquiry(inquiry("ABCDEFGH", "ST318452LC", "2002"), 7, 17, 8);
  EXPECT_EQ(i.vendor, "ABCDEFG");
  EXPECT_EQ(i.product, "ST318452LC      ");  // trailing blanks are printable
  EXPECT_EQ(i.revision, "2002");
  B odd = inquiry("SEA\tGATE", "X", "1");
  EXPECT_EQ(decode_inquiry(odd, 8, 16, 4).vendor, "SEA");
  // The product starts at byte 16, so a 20-byte answer leaves four characters of it.
  EXPECT_EQ(decode_inquiry(B(20, 'A'), 8, 16, 4).product, "AAAA");  // short answer
  EXPECT_EQ(decode_inquiry(B{}, 8, 16, 4).revision, "");

  // The run must begin at byte 4: a leading blank gives an empty serial number, since it is not
  // skipped.
  struct Case {
    std::string serial;
    std::size_t max;
    std::string expected;
  } cases[] = {
      {"AB12-34", 16, "AB12"},
      {" AB12", 16, ""},
      {"0123456789ABCDEFGHIJ", 63, "0123456789ABCDEF"},
      {"0123456789ABCDEF", 8, "01234567"},
  };
  for (const auto& c : cases) {
    B b(64, 0);
    b[1] = 0x80;
    b[3] = static_cast<std::uint8_t>(c.serial.size());
    std::memcpy(b.data() + 4, c.serial.data(), c.serial.size());
    EXPECT_EQ(decode_serial(b, c.max), c.expected) << c.serial;
  }
  EXPECT_EQ(decode_serial(B{0, 0x80, 0, 0}, 16), "");
}

TEST(ProcTexts, BlanksIoportsAicLinesAndDeviceCount) {
  EXPECT_EQ(skip_leading_blanks("   e800-e8ff : sym53c8xx\nnext line"), "e800-e8ff : sym53c8xx");
  EXPECT_EQ(skip_leading_blanks("\t \n"), "");
  const char* ioports =
      "0000-001f : dma1\n"
      "  e800-e8ff : sym53c8xx\n"
      "  e400-e4ff : sym53c8xx\n"
      "  d800-d8ff : aic7xxx\n"
      "zzzz-e4ff : sym53c8xx\n";
  // The order is that of the file, not sorted, because map_hosts pairs hosts with ranges by
  // position. The "zzzz" line names the driver but has no hex start address, so it adds nothing.
  EXPECT_EQ(ioport_bases(ioports, "sym53c8xx"), (std::vector<int>{0xe800, 0xe400}));
  std::string many;
  for (int i = 0; i < 40; ++i) many += "  1000-10ff : ncr53c8xx\n";
  EXPECT_EQ(ioport_bases(many, "ncr53c8xx").size(), kMaxIoBases);

  // The three numbers are hexadecimal: 00/0d/1 gives 0x0D << 8 | 1 = 0x000D01. In the next check
  // the first line holds "PCI" without a location, and the search must go on to the second line.
  EXPECT_EQ(aic_pci_location("Adaptec\nChannel A, SCSI Id=7, PCI 00/0d/1\n"), 0x000D01);
  EXPECT_EQ(aic_pci_location("PCI bus 0 device 13\nPCI 01/1f/0"), 0x011F00);
  EXPECT_EQ(aic_pci_location("no location here\n"), std::nullopt);

  // Sorting is by number, so 2 comes before 10; names that are not entirely digits are dropped.
  EXPECT_EQ(host_numbers({"10", "2", "1", "x1", "", "0", "3a"}), (std::vector<int>{0, 1, 2, 10}));
  EXPECT_EQ(attached_devices("Attached devices:\nHost: scsi0 Channel: 00\n  Vendor: X\nHost: scsi10 Channel: 00\n"), 2);
  EXPECT_EQ(attached_devices(""), 0);
}

// "lspci -x" blocks of SCSI controllers and what the agent takes from them.
const char* kListing =
    "00:0d.0 SCSI storage controller: Adaptec AIC-7899 Ultra160\n"
    "00: 05 90 c0 00 07 00 90 02 01 00 00 01 00 40 00 00\n"
    "10: 01 d8 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
    "20: 00 00 00 00 00 00 00 00 00 00 00 00 11 0e e8 00\n"
    "30: 00 00 00 00 00 00 00 00 00 00 00 00 0b 01 00 00\n"
    "\n"
    "00:0e.0 SCSI storage controller: Symbios Logic 53C895\n"
    "00: 00 10 0c 00 07 00 90 02 01 00 00 01 00 40 80 00\n"
    "10: 01 e8 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
    "\n"
    "00:0f.0 Ethernet controller: Symbios Logic 10/100 NIC\n"
    "00:0e.1 SCSI storage controller: Symbios Logic 53C895\n"
    "00: 00 10 0c 00 07 00 90 02 01 00 00 01 00 40 80 00\n"
    "10: 00 00 f0 fe 00 00 00 00 00 00 00 00 00 00 00 00\n"
    "02:11.0 SCSI storage controller: Adaptec AHA-2940\n"
    "00: 05 90 80 00 07 00 90 02 01 00 00 01 00 40 00 00\n"
    "10: 01 c4 00 00\n"
    "03:01.0 SCSI storage controller: LSI Logic (cut)\n"
    "zz:zz.z SCSI storage controller: not a location\n";

TEST(Lspci, ControllersVendorsModelsAndIoBases) {
  // Stands in for the slot lookup: on bus 0, devices 13 and 14 get slots 3 and 4, and other buses
  // have none.
  const auto table = parse_lspci(kListing, [](int bus, int device) { return bus == 0 ? device - 10 : 255; });
  // An assertion that ends the test, because the loop below indexes rows by the size of the table.
  // The Ethernet line and the line without a valid location must not add entries.
  ASSERT_EQ(table.size(), 5u);
  // Configuration bytes are little-endian: 05 90 c0 00 becomes key 0x00C09005, model 12. In BAR0,
  // 01 d8 00 00 has its lowest bit set, which marks an I/O range, and gives 0xd800 without that
  // bit. Ordinals count separately for each vendor.
  struct Row {
    int bus, device, function, slot, model, io, kind, ordinal;
  } rows[] = {
      {0, 0x0d, 0, 3, 12, 0xd800, kAdaptec, 0},
      {0, 0x0e, 0, 4, 10, 0xe800, kSymbios, 0},
      {0, 0x0e, 1, 4, 10, 0, kSymbios, 1},        // memory BAR: no I/O base
      {2, 0x11, 0, 255, 12, 0xc400, kAdaptec, 1}, // device 17: the slot lookup says none
      {3, 0x01, 0, 255, 1, 0, kOtherVendor, 0},   // no configuration lines
  };
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& t = table[i];
    const auto& r = rows[i];
    EXPECT_EQ(std::vector<int>({t.bus, t.device, t.function, t.slot, t.model, t.io_base, t.vendor_kind, t.vendor_ordinal}),
              std::vector<int>({r.bus, r.device, r.function, r.slot, r.model, r.io, r.kind, r.ordinal}))
        << "entry " << i;
  }
  struct Model {
    std::uint32_t key;
    int model;
  } models[] = {{0x00011000, 4},  {0x00031000, 6}, {0x000F1000, 8}, {0x000C1000, 10}, {0x00121000, 10},
                {0x000A1000, 11}, {0x000B1000, 11}, {0x00809005, 12}, {0x00C09005, 12}, {0x1044110E, 2},
                {0x1144110E, 2},  {0x3044110E, 5}, {0x3144110E, 5}, {0x00211000, 1}, {0x00C19005, 1}};
  for (const auto& m : models) EXPECT_EQ(controller_model(m.key), m.model) << std::hex << m.key;

  std::string many;
  // Device d % 10 and function d / 10 give forty different locations, so nothing could be merged
  // as a duplicate: 32 are kept and 8 reported.
  for (int d = 0; d < 40; ++d) many += "01:" + std::to_string(d % 10) + "." + std::to_string(d / 10) + " SCSI storage controller: X\n";
  std::size_t more = 0;
  EXPECT_EQ(parse_lspci(many, nullptr, &more).size(), kMaxPciControllers);
  EXPECT_EQ(more, 8u);
}

TEST(HostMapping, IoRangesPciLinesOrdinalsAndWholeHostNumbers) {
  auto table = parse_lspci(kListing, nullptr);
  // A second sym53c8xx controller with an I/O range, to pair with host 1.
  table[2].io_base = 0xe400;
  const char* ioports = "e800-e8ff : sym53c8xx\ne400-e4ff : sym53c8xx\n";
  // Host 10 has a location matching 00:0d.0. Host 11 has none and falls back to its position in
  // the driver's list: second host, second Adaptec controller.
  std::map<int, std::string> aic = {{10, "PCI 00/0d/0\n"}, {11, "no location\n"}};
  map_hosts(table,
            {{"aic7xxx", {10, 11}}, {"scsi", {}}, {"sym53c8xx", {0, 1, 2}}},
            ioports, [&](int host) { return aic.count(host) ? aic[host] : std::string(); });
  EXPECT_EQ(table[0].host, "scsi10");  // by its PCI location
  EXPECT_EQ(table[1].host, "scsi0");   // first host, first range (e800)
  EXPECT_EQ(table[2].host, "scsi1");   // second host, second range (e400)
  EXPECT_EQ(table[3].host, "scsi11");  // no location: the second Adaptec controller
  EXPECT_EQ(table[4].host, "");        // host 2 has no range: names nothing

  // ncr53c8xx is looked for before sym53c8xx in a name holding both.
  auto t2 = parse_lspci(kListing, nullptr);
  // The null text callback goes with a list that has no aic7xxx host, the kind whose text is
  // needed.
  map_hosts(t2, {{"ncr53c8xx", {3}}}, "e800-e8ff : ncr53c8xx\n", nullptr);
  EXPECT_EQ(t2[1].host, "scsi3");
}

// An entry matches on slot and device * 8 + function: device 14, function 1 is 113 = 0x71. The bus
// index is signed, but the third byte must be compared unsigned, or 0x88 would never equal 17 * 8
// = 136.
TEST(SlotMap, BusIndexFromTheRomMapOrFunctionPlusOne) {
  const B map = {3, 4, 0x70, 1, 4, 0x71, 7, 9, 0x88, 0xFF, 5, 0x08, 9, 9};  // trailing partial entry
  struct Case {
    int slot, device, function, bus;
  } cases[] = {
      {4, 14, 0, 3}, {4, 14, 1, 1}, {9, 17, 0, 7},  // device 17: devfn 0x88
      {5, 1, 0, -1},                                // the byte is signed
      {4, 15, 0, 1}, {3, 14, 1, 2},                 // not in the map
      {9, 9, 0, 1},                                 // only in the partial entry
  };
  for (const auto& c : cases)
    EXPECT_EQ(bus_index(map, c.slot, c.device, c.function), c.bus) << c.slot << " " << c.device << "." << c.function;
  // An empty map takes the same fallback: function 1 + 1 = 2.
  EXPECT_EQ(bus_index(B{}, 4, 14, 1), 2);
}

}  // namespace
}  // namespace zagscsid
