/*
 * Checks the decoders against byte records and listings built in memory, so no disk, driver or
 * tool is needed. Small builders write a well-formed record with the same offsets and sizes the
 * decoders use, and a test then changes the few bytes it is about. Many tests walk a table of
 * cases and print the case on failure. Short input is made by taking the first bytes of a valid
 * record, often one byte less than required, and filled records show that text fields and counts
 * stay inside their bounds.
 */
#include "storage/agents/zagided/ide_decode.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace zagided {
namespace {

using Rec = std::vector<std::uint8_t>;

// Stores the low byte first, the order le16 reads. A 16-bit case value therefore puts its low byte
// at off and its high byte at off + 1.
void put16(Rec& r, std::size_t off, std::uint16_t v) {
  r[off] = static_cast<std::uint8_t>(v);
  r[off + 1] = static_cast<std::uint8_t>(v >> 8);
}
// Copies the characters without a NUL and does not grow the record, so off + s.size() must stay
// within it. What ends the text is the padding already there.
void put_text(Rec& r, std::size_t off, const std::string& s) { std::memcpy(r.data() + off, s.data(), s.size()); }

// Text fields are padded with blanks as on a real disk and the other bytes are zero. Unless a test
// sets more, the record therefore decodes to transfer mode 1 and SMART code 3.
Rec identify_record() {
  Rec r(kIdentifySize, 0);
  std::memset(r.data() + 20, ' ', 20);
  std::memset(r.data() + 46, ' ', 8);
  std::memset(r.data() + 54, ' ', 40);
  put_text(r, 20, "WD-WMA1234567");
  put_text(r, 46, "13.01B13");
  put_text(r, 54, "WDC WD400BB-00CAA0");
  // The low word comes first: 0x6143 at byte 120 and 0x04A8 at byte 122 combine to 0x04A86143.
  put16(r, 120, 0x6143);  // 78,165,000 sectors
  put16(r, 122, 0x04A8);
  return r;
}

// ------------------------------------------------------------------ IDENTIFY

TEST(Identify, TextFieldsCapacityAndSmartFlag) {
  Rec r = identify_record();
  put16(r, 164, 0x0001);
  put16(r, 170, 0x0001);
  const auto id = decode_identify(r);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->model, "WDC WD400BB-00CAA0");
  EXPECT_EQ(id->revision, "13.01B13");
  EXPECT_EQ(id->serial, "WD-WMA1234567");
  // The expected value is 38156; the remainder below one megabyte is dropped.
  EXPECT_EQ(id->capacity_mb, static_cast<int>(0x04A86143u >> 11));
  EXPECT_EQ(id->smart_enabled, 2);
}

TEST(Identify, SmartEnabledNeedsBothWords) {
  // The last case sets every bit of word 82 except bit 0, which shows that the other bits do not
  // count as support.
  struct Case { std::uint16_t w82, w85; int want; } cases[] = {
      {1, 1, 2}, {1, 0, 3}, {0, 1, 3}, {0, 0, 3}, {0xFFFE, 0xFFFF, 3}};
  for (const auto& c : cases) {
    Rec r = identify_record();
    put16(r, 164, c.w82);
    put16(r, 170, c.w85);
    EXPECT_EQ(decode_identify(r)->smart_enabled, c.want) << c.w82 << "/" << c.w85;
  }
}

TEST(Identify, CapacityTruncatesToMegabytes) {
  Rec r = identify_record();
  // 6143 is 3 * 2048 - 1, one sector short of 3 MB, so rounding instead of truncating would give
  // 3.
  put16(r, 120, 6143);
  put16(r, 122, 0);
  EXPECT_EQ(decode_identify(r)->capacity_mb, 2);
  put16(r, 120, 0xFFFF);
  put16(r, 122, 0xFFFF);  // the largest 28-bit-plus count stays positive
  EXPECT_EQ(decode_identify(r)->capacity_mb, 0x1FFFFF);
}

TEST(Identify, TransferModeRules) {
  // In w63 and w88 the high byte is the selected mode: 0x203F selects bit 5 and gives 10 + 5 = 15,
  // while 0x0407 selects bit 2 and gives 7 + 2 = 9. In the case where word 88 is not valid, w53 is
  // 0x0002 and lacks bit 2, so the same 0x203F is passed over and multiword DMA decides. 0x033F
  // selects two bits at once and ends at 1.
  struct Case {
    const char* what;
    std::uint16_t w53, w63, w64, w88;
    std::uint8_t pio_timing;
    int want;
  } cases[] = {
      {"udma5 selected", 0x0006, 0x0407, 0x0003, 0x203F, 2, 15},
      {"udma0 selected", 0x0004, 0, 0, 0x011F, 0, 10},
      {"udma2 selected", 0x0004, 0, 0, 0x041F, 0, 12},
      {"word 88 not valid", 0x0002, 0x0407, 0, 0x203F, 0, 9},
      {"no udma, mdma2", 0x0006, 0x0407, 0x0003, 0x0000, 2, 9},
      {"mdma0", 0, 0x0107, 0, 0, 0, 7},
      {"udma selected byte not a single bit", 0x0004, 0, 0, 0x033F, 0, 1},
      {"mdma supported, none selected, pio4", 0, 0x0007, 0x0003, 0, 16, 6},
      {"pio timing 1", 0, 0, 0x0001, 0, 1, 2},
      {"pio timing without advanced modes", 0, 0, 0, 0, 8, 1},
      {"nothing", 0, 0, 0, 0, 0, 1},
  };
  for (const auto& c : cases) {
    // A new record for each case, so no mode bits are left over from the one before.
    Rec r = identify_record();
    put16(r, 106, c.w53);
    put16(r, 126, c.w63);
    put16(r, 128, c.w64);
    put16(r, 176, c.w88);
    // Byte 103 is the high byte of word 51 and is written alone; put16 at 102 would also set the
    // low byte.
    r[103] = c.pio_timing;
    EXPECT_EQ(identify_transfer_mode(r), c.want) << c.what;
  }
}

TEST(Identify, ShortOrBlankRecords) {
  Rec r = identify_record();
  // One byte less than a full record is enough to be refused.
  EXPECT_FALSE(decode_identify(Bytes(r).first(511)));
  EXPECT_FALSE(decode_identify(Bytes()));
  // The function is also public by itself, so it needs its own length check: byte 103 and the
  // words behind it do not exist in 100 bytes.
  EXPECT_EQ(identify_transfer_mode(Bytes(r).first(100)), 1);
  Rec blank(kIdentifySize, 0);
  // Covers both kinds of empty text: a field of blanks and a field that starts with NUL. The
  // record has its full length, so decoding succeeds with empty strings instead of giving nullopt.
  std::memset(blank.data() + 20, ' ', 20);  // blank serial, NUL model
  const auto id = decode_identify(blank);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->serial, "");
  EXPECT_EQ(id->model, "");
  EXPECT_EQ(id->capacity_mb, 0);
  EXPECT_EQ(id->transfer_mode, 1);
  EXPECT_EQ(id->smart_enabled, 3);
}

TEST(Identify, FullWidthTextFieldsAreBounded) {
  // With no terminator anywhere, the field width alone stops the text. A missing bound would run
  // on into the next field and show up as a larger size.
  Rec r(kIdentifySize, 'X');  // no NUL, no blank anywhere
  const auto id = decode_identify(r);
  EXPECT_EQ(id->serial.size(), 20u);
  EXPECT_EQ(id->revision.size(), 8u);
  EXPECT_EQ(id->model.size(), 40u);
}

// ------------------------------------------------------------------ S.M.A.R.T.

struct Attr {
  // One slot in both records: id and value go to the values record, tid and threshold to the same
  // position of the thresholds record. Separate ids let a case make them disagree.
  std::uint8_t id, value, tid, threshold;
};
// Entries fill the slots from the front; unused slots stay zero and are skipped for their id 0.
// The caller must pass at most 30.
std::pair<Rec, Rec> smart_records(std::initializer_list<Attr> attrs) {
  Rec v(kSmartRecordSize, 0), t(kSmartRecordSize, 0);
  std::size_t i = 0;
  for (const auto& a : attrs) {
    // i++ moves to the next slot after its old value is used, so the first entry lands at offset 2
    // and the second at 14.
    const std::size_t off = 2 + i++ * kSmartEntrySize;
    v[off] = a.id;
    v[off + 3] = a.value;
    v[off + 4] = 0xEE;  // vendor bytes must not matter
    t[off] = a.tid;
    t[off + 1] = a.threshold;
  }
  return {v, t};
}

// The pair 100 against 100 must trip while 100 against 99 must not, which fixes the comparison as
// "at or below". The cases with id 0 or differing ids carry a threshold far above the value, so
// they would return 3 if the id test were dropped.
TEST(Smart, ValueAgainstThreshold) {
  struct Case {
    const char* what;
    std::initializer_list<Attr> attrs;
    int want;
  } cases[] = {
      {"at threshold", {{5, 100, 5, 100}}, 3},
      {"above threshold", {{5, 100, 5, 99}}, 2},
      {"below threshold", {{5, 10, 5, 36}}, 3},
      {"id 0 ignored", {{0, 1, 0, 200}}, 2},
      {"threshold entry with id 0", {{5, 1, 0, 200}}, 2},
      {"ids differ", {{5, 1, 7, 200}}, 2},
      {"later entry trips", {{1, 200, 1, 51}, {3, 100, 3, 21}, {194, 30, 194, 40}}, 3},
      {"all healthy", {{1, 200, 1, 51}, {3, 100, 3, 21}, {9, 99, 9, 0}}, 2},
  };
  for (const auto& c : cases) {
    const auto [v, t] = smart_records(c.attrs);
    EXPECT_EQ(smart_status(v, t), c.want) << c.what;
  }
}

TEST(Smart, LastOfThirtyEntriesIsRead) {
  Rec v(kSmartRecordSize, 0), t(kSmartRecordSize, 0);
  // Offset 350, the last slot. A loop ending one entry early would return 2.
  const std::size_t off = 2 + 29 * kSmartEntrySize;
  v[off] = t[off] = 200;
  v[off + 3] = 5;
  t[off + 1] = 5;
  EXPECT_EQ(smart_status(v, t), 3);
}

TEST(Smart, ShortRecordsCountAsUnreadable) {
  // The attribute itself is healthy, 100 against 1, so the 4 can come just from the length check.
  // The first 300 bytes even contain this entry whole, yet the record is refused.
  const auto [v, t] = smart_records({{5, 100, 5, 1}});
  EXPECT_EQ(smart_status(Bytes(v).first(300), t), 4);
  EXPECT_EQ(smart_status(v, Bytes()), 4);
}

TEST(Smart, CommandBlock) {
  const auto a = make_smart_cmd(kSmartReadThresholds);
  // 4 command bytes plus 512 data bytes.
  EXPECT_EQ(a.size(), 516u);
  EXPECT_EQ(a[0], 0xB0);
  EXPECT_EQ(a[1], 0x00);
  EXPECT_EQ(a[2], 0xD1);
  EXPECT_EQ(a[3], 0x01);
}

// ------------------------------------------------------------------ identify text

// The identify text as the IDE driver writes it: 256 words "%04x", 8 per line.
std::string identify_text(const Rec& bytes_in_reading_order) {
  // Every word becomes five characters, four digits and a separator, for two bytes of the record.
  // The tests that cut this text rely on that ratio.
  std::string s;
  for (std::size_t w = 0; w < bytes_in_reading_order.size() / 2; ++w) {
    // Room for four digits and the NUL that snprintf adds.
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02x%02x", bytes_in_reading_order[2 * w],
                  bytes_in_reading_order[2 * w + 1]);
    s += buf;
    s += (w % 8 == 7) ? '\n' : ' ';
  }
  return s;
}

Rec atapi_identify() {
  Rec r(kIdentifySize, 0);
  r[0] = 0x85;
  r[1] = 0xC0;
  std::memset(r.data() + 20, ' ', 20);
  // 48 bytes cover revision and model together, 46 to 93, so both are padded with blanks.
  std::memset(r.data() + 46, ' ', 48);
  put_text(r, 20, "SN0042");
  put_text(r, 46, "1.0A");
  // Longer than 16 characters on purpose: the ATAPI decoder must cut it, although the field on the
  // record is 40 wide.
  put_text(r, 54, "CD-ROM CDU5211 EXTRA LONG NAME");
  return r;
}

TEST(IdentifyText, DecodesPairsAcrossBlanksAndLines) {
  EXPECT_EQ(decode_identify_text("85c0 0000\n4142"), (Rec{0x85, 0xC0, 0, 0, 0x41, 0x42}));
  // The 4 waits for a second digit that does not come, and no half byte is written.
  EXPECT_EQ(decode_identify_text("41 4"), (Rec{0x41}));     // lone digit dropped
  EXPECT_EQ(decode_identify_text("4142 zz 4344"), (Rec{0x41, 0x42}));  // stops at junk
  EXPECT_TRUE(decode_identify_text("").empty());
}

TEST(IdentifyText, AtapiModelAndRevision) {
  const auto m = atapi_model_from_identify_text(identify_text(atapi_identify()));
  ASSERT_TRUE(m);
  // The revision field holds "1.0A" and four blanks; the trailing blanks are trimmed.
  EXPECT_EQ(m->revision, "1.0A");
  EXPECT_EQ(m->model, "CD-ROM CDU5211 E");  // 16 characters
}

TEST(IdentifyText, AtapiModelDoesNotDependOnTheSerial) {
  // A blank serial number and printable bytes in the numeric words must not move
  // the fields.
  Rec r = atapi_identify();
  // Fixed offsets are what this protects: a decoder that hunted for printable runs would be misled
  // by the empty serial and by the letters placed in word 1.
  std::memset(r.data() + 20, ' ', 20);
  r[2] = 'A';
  r[3] = 'B';
  const auto m = atapi_model_from_identify_text(identify_text(r));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->revision, "1.0A");
  EXPECT_EQ(m->model, "CD-ROM CDU5211 E");
  // Byte 56 is the third character of the model, the hyphen of "CD-ROM". Replacing it with a blank
  // keeps the length, so the cut after 16 characters falls at the same place.
  r[54 + 2] = 0x07;  // an unprintable byte inside the model becomes a blank
  EXPECT_EQ(atapi_model_from_identify_text(identify_text(r))->model, "CD ROM CDU5211 E");
}

TEST(IdentifyText, SerialNumber) {
  // The serial ends at the first padding blank, after six characters.
  EXPECT_EQ(serial_from_identify_text(identify_text(atapi_identify())), "SN0042");
  Rec r = atapi_identify();
  // Fills bytes 20-39 completely, so the end of the field must stop the loop and not a blank.
  put_text(r, 20, "ABCDEFGHIJKLMNOPQRST");  // 20 characters, no blank
  EXPECT_EQ(serial_from_identify_text(identify_text(r)), "ABCDEFGHIJKLMNOPQRST");
}

TEST(IdentifyText, ShortAndMalformedTexts) {
  // At five characters per word, 100 characters hold 20 words or 40 bytes, fewer than the 70 the
  // model needs. 55 characters hold 11 words or 22 bytes, which leaves bytes 20 and 21 of the
  // serial, "SN".
  const std::string full = identify_text(atapi_identify());
  EXPECT_FALSE(atapi_model_from_identify_text(full.substr(0, 100)));
  // The very first character is no hex digit, so decoding stops with no bytes at all.
  EXPECT_FALSE(atapi_model_from_identify_text("not hex at all"));
  // Four bytes do not reach byte 20, so there is no serial, which is different from an empty one.
  EXPECT_FALSE(serial_from_identify_text("85c0 0000"));
  EXPECT_FALSE(serial_from_identify_text(""));
  // A text cut inside the serial gives what is there.
  EXPECT_EQ(serial_from_identify_text(full.substr(0, 55)), "SN");
}

// ------------------------------------------------------------------ lspci

const char* kLspci =
    "00:00.0 Host bridge: Example Corp Host Bridge (rev 31)\n"
    "00: 66 11 12 00 06 00 00 00 31 00 00 06 00 40 80 00\n"
    "10: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
    "20: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
    "30: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
    "\n"
    "00:0f.1 IDE interface: Example Corp IDE Controller (rev 93)\n"
    "00: 66 11 12 02 45 01 00 02 93 8a 01 01 00 40 80 00\n"
    "10: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
    "20: a1 08 00 00 00 00 00 00 00 00 00 00 11 0e 5d 00\n"
    "30: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
    "\n"
    "01:02.0 RAID bus controller: Example Corp RAID (rev 01)\n"
    "00: 86 80 30 00 07 00 00 02 01 00 04 01 00 40 00 00\n"
    "10: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
    "20: 00 00 00 00 00 00 00 00 00 00 00 00 86 80 01 00\n"
    "30: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
    "\n"
    "01:03.0 RAID bus controller: Example Corp IDE RAID (rev 01)\n"
    "00: 5a 10 75 0d 07 00 00 02 01 00 04 01 00 40 00 00\n"
    "10: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
    "20: 00 00 00 00 00 00 00 00 00 00 00 00 11 0e 7e 00\n"
    "30: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n";

// The listing has four devices. The host bridge names neither word, and the RAID controller at
// 01:02.0 has subsystem 0x80860001 and is dropped, so the IDE interface and the IDE RAID
// controller remain, in listing order.
TEST(Lspci, KeepsIdeAndTheIdeRaidController) {
  std::vector<std::pair<int, int>> asked;
  const auto c = parse_lspci(kLspci, [&](int bus, int dev) {
    asked.emplace_back(bus, dev);
    // Gives each kept controller its own number, 0 * 10 + 15 = 15 for the first, so swapped
    // arguments would show.
    return bus * 10 + dev;
  });
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].bus, 0);
  EXPECT_EQ(c[0].device, 0x0f);
  EXPECT_EQ(c[0].func, 1);
  EXPECT_EQ(c[0].slot, 15);
  // From the bytes 66 11 12 02 of the "00:" line.
  EXPECT_EQ(c[0].board_id, 0x02121166u);
  // From 11 0e 5d 00, the last four bytes of the "20:" line, with the vendor 0E11 in the upper
  // half.
  EXPECT_EQ(c[0].subsystem_id, 0x0E11005Du);
  EXPECT_FALSE(c[0].raid);
  EXPECT_EQ(c[1].bus, 1);
  EXPECT_EQ(c[1].device, 3);
  EXPECT_EQ(c[1].subsystem_id, kRaidSubsystem);
  EXPECT_TRUE(c[1].raid);
  // The other RAID function is dropped before its slot is looked up.
  EXPECT_EQ(asked, (std::vector<std::pair<int, int>>{{0, 0x0f}, {1, 3}}));
}

TEST(Lspci, TruncatedOrMalformedListings) {
  const auto slot0 = [](int, int) { return 0; };
  // A device line without its configuration lines: no ids, no crash.
  auto c = parse_lspci("00:1f.1 IDE interface: X\n", slot0);
  // The controller is kept because its address parsed; missing configuration bytes just leave both
  // ids at 0.
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].board_id, 0u);
  EXPECT_EQ(c[0].subsystem_id, 0u);
  // A short "20:" line gives no subsystem id; a RAID line without one is dropped.
  c = parse_lspci("00:1f.1 RAID bus controller: X\n00: 01 02 03 04\n10: 00\n20: 11 0e\n", slot0);
  // The "20:" line has 2 bytes where 16 are needed, so the subsystem id stays 0 and does not match
  // the RAID one.
  EXPECT_TRUE(c.empty());
  // Unparsable addresses and bytes out of range.
  EXPECT_TRUE(parse_lspci("zz:1f.1 IDE interface\n", slot0).empty());
  // 0x40 is a readable number but above 0x1f, the highest PCI device number.
  EXPECT_TRUE(parse_lspci("00:40.1 IDE interface\n", slot0).empty());
  // 1ff is more than a byte, so reading stops before the first value is stored. With no bytes
  // there is no board id, but the controller stays in the list.
  c = parse_lspci("00:01.0 IDE interface\n00: 1ff 02 03 04\n", slot0);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].board_id, 0u);
  EXPECT_TRUE(parse_lspci("", slot0).empty());
}

TEST(Lspci, AtMostThirtyTwoControllers) {
  std::string text;
  for (int i = 0; i < 40; ++i) {
    char line[64];
    // The remainder keeps the device number within 0x1f, so no line is refused for its address and
    // the cap alone reduces 40 to 32. The lines also serve as each other's configuration lines,
    // but give too few bytes for an id.
    std::snprintf(line, sizeof line, "00:%02x.0 IDE interface: X\n", i % 32);
    text += line;
  }
  // A null function is allowed and gives slot 0.
  EXPECT_EQ(parse_lspci(text, nullptr).size(), kMaxControllers);
}

TEST(ControllerText, BySubsystem) {
  EXPECT_EQ(controller_text(0x0E110045).model, "Torvex ATA/100 IDE Controller");
  EXPECT_EQ(controller_text(0x0E110045).revision, "v 02");
  EXPECT_EQ(controller_text(0x0E11005D).model,
            "Integrated Ultra ATA/100 Dual Channel IDE Control");
  // The unshortened name would have 52 characters.
  EXPECT_EQ(controller_text(0x0E11005D).model.size(), 49u);
  EXPECT_TRUE(controller_text(kRaidSubsystem).rom_revision);
  EXPECT_EQ(controller_text(kRaidSubsystem).model, "Integrated Ultra ATA/100 IDE Controller");
  EXPECT_EQ(controller_text(0x12345678).model, "Standard IDE Controller");
  // 0 is what parse_lspci leaves when it could not read a subsystem id, so it must lead to the
  // standard entry.
  EXPECT_EQ(controller_text(0).revision, "");
}

// ------------------------------------------------------------------ option ROM

Rec rom_chunk(std::size_t at, const std::string& name, const std::string& version_text) {
  // A chunk with one ROM: the 55 AA mark at the given position, the name 6 bytes behind it and the
  // version text 256 bytes behind it. The zero fill ends the version text.
  Rec c(kRomChunk, 0);
  c[at] = 0x55;
  c[at + 1] = 0xAA;
  put_text(c, at + 6, name);
  put_text(c, at + 0x100, version_text);
  return c;
}

TEST(OptionRom, FindsVersionBehindHeader) {
  // The lengths 19 and 4 exercise both sides of min(length, 13): 19 is cut to 13 characters, 4
  // stays 4. The position 4096 is the third 2 KB boundary and is found, while 100 is no boundary
  // and is skipped although the header there is complete.
  struct Case {
    const char* what;
    Rec chunk;
    std::size_t length;
    std::optional<std::string> want;
  } cases[] = {
      {"at 0", rom_chunk(0, "MegaRAID", "IDE RAID BIOS Version 2.31"), 19, "2.31"},
      {"at 4 KB", rom_chunk(4096, "MegaRAID", "IDE RAID BIOS Version A.07.0510"), 19, "A.07.0510"},
      {"cut at 13", rom_chunk(0, "MegaRAID", "IDE RAID BIOS Version 1234567890ABCDEF"), 19,
       "1234567890ABC"},
      {"cut at length", rom_chunk(0, "MegaRAID", "IDE RAID BIOS Version 1234567890"), 4, "1234"},
      {"header not at 2 KB boundary", rom_chunk(100, "MegaRAID", "IDE RAID BIOS Version 1.0"), 19,
       std::nullopt},
      {"other ROM", rom_chunk(0, "OtherROM", "IDE RAID BIOS Version 1.0"), 19, std::nullopt},
      {"no version text", rom_chunk(0, "MegaRAID", "BIOS 1.0"), 19, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_option_rom(c.chunk, c.length, kRaidSubsystem), c.want) << c.what;
  // The first chunk is the one that gave "2.31"; with another subsystem id it is not even scanned.
  EXPECT_FALSE(scan_option_rom(cases[0].chunk, 19, 0x0E110045));
}

TEST(OptionRom, EdgesOfTheChunk) {
  Rec c(kRomChunk, 0);
  // Header in the last 2 KB block, version text ending at the chunk's last byte.
  c[6144] = 0x55;
  c[6145] = 0xAA;
  // 6150 is the block start 6144, or 3 * 2048, plus the 6 bytes before the name.
  put_text(c, 6150, "MegaRAID");
  const std::string v = "IDE RAID BIOS Version 9.9";
  // Ends the text exactly at the end of the chunk, so no NUL follows and the chunk size must stop
  // the copy.
  put_text(c, kRomChunk - v.size(), v);
  EXPECT_EQ(scan_option_rom(c, 19, kRaidSubsystem), "9.9");
  // A tiny chunk is no reason to read past it.
  EXPECT_FALSE(scan_option_rom(Bytes(c).first(10), 19, kRaidSubsystem));
  EXPECT_EQ(search_signature(Bytes(c).first(3), "abcd"), std::nullopt);
  const Rec abc{'a', 'b', 'c'};
  // The match starts at 1 and the result is the position behind it, here equal to the buffer size.
  EXPECT_EQ(search_signature(abc, "bc"), 3u);
}

// ------------------------------------------------------------------ RAID requests

TEST(RaidRequest, LayoutOfBothGenerations) {
  const auto old_req = make_raid_request(RaidGen::kOld, kOpRaidInfo, 2579);
  ASSERT_EQ(old_req.size(), 4116u);
  // 2579 data bytes plus the 20-byte header.
  EXPECT_EQ(le32(old_req, 0), 2599u);
  EXPECT_EQ(le32(old_req, 4), 2599u);
  EXPECT_EQ(old_req[8], 0x80);
  // Bytes 9-19 are the rest of the 12-byte CDB, which carries nothing but its opcode.
  for (std::size_t i = 9; i < 20; ++i) EXPECT_EQ(old_req[i], 0) << i;
  EXPECT_EQ(le32(old_req, 20), 20u);
  EXPECT_EQ(le32(old_req, 24), 0u);
  EXPECT_EQ(le32(old_req, 28), 2u);
  EXPECT_EQ(le32(old_req, 36), 2579u);

  const auto new_req = make_raid_request(RaidGen::kNew, kOpRaidInfo, 2579);
  ASSERT_EQ(new_req.size(), 4114u);
  EXPECT_EQ(le32(new_req, 0), 2599u);
  EXPECT_EQ(new_req[8], 0xE0);
  // The new CDB has 10 bytes, so the header starts at 8 + 10 = 18 and its fields lie 2 bytes lower
  // than in the old layout.
  EXPECT_EQ(le32(new_req, 18), 20u);
  EXPECT_EQ(le32(new_req, 26), 2u);
  EXPECT_EQ(le32(new_req, 34), 2579u);
  EXPECT_EQ(raid_request_gen(old_req), RaidGen::kOld);
  EXPECT_EQ(raid_request_gen(new_req), RaidGen::kNew);
  // Byte 8 exists here but is 0, which is neither opcode.
  EXPECT_EQ(raid_request_gen(Rec(20, 0)), std::nullopt);
  // The right value in every byte does not help when the buffer ends before byte 8.
  EXPECT_EQ(raid_request_gen(Rec(4, 0x80)), std::nullopt);
}

TEST(RaidRequest, ReplyDataIsCheckedAgainstTheBuffer) {
  Rec buf(kOldRequestSize, 0);
  // Marks the first byte of the record, so a wrong data offset would be noticed.
  buf[28] = 'A';
  // The header's data-length word left 0 by the driver: the record is read.
  for (std::uint32_t said : {0u, 10u, 0xFFFFFFFFu}) {
    // Offset 24 is the last word of the reply header, which runs from 8 to 27. Zero, too small and
    // far too large must all give the same record.
    put_le32(buf, 24, said);
    auto d = raid_reply_data(buf, kRaidInfoSize);
    ASSERT_TRUE(d) << said;
    EXPECT_EQ((*d)[0], 'A');
    EXPECT_EQ(d->size(), kRaidInfoSize);
  }
  // 4116 - 28 = 4088 bytes are exactly what is left; one more is refused in the next line.
  EXPECT_TRUE(raid_reply_data(buf, kOldRequestSize - 28));
  EXPECT_FALSE(raid_reply_data(buf, kOldRequestSize - 27));  // past the buffer
  // 72 bytes remain behind the offset, fewer than the 80 wanted.
  EXPECT_FALSE(raid_reply_data(Bytes(buf).first(100), 80));
  // Even a request for 0 bytes fails when the buffer ends before the data offset; an unsigned 20 -
  // 28 would otherwise wrap and pass.
  EXPECT_FALSE(raid_reply_data(Bytes(buf).first(20), 0));
}

// ------------------------------------------------------------------ RAID replies

Rec pd_bytes(std::uint32_t drive_id, const std::string& model, std::uint32_t status) {
  // Builds a physical drive record usable alone, as an array member or as a spare. The serial
  // depends on the drive id, which tells drives apart.
  Rec p(kPdSize, 0);
  put_le32(p, pd::kDriveId, drive_id);
  // Blanks fill 40 of the 81 model bytes and NULs the rest, so decoding must handle both paddings
  // together.
  std::memset(p.data() + pd::kModel, ' ', 40);
  put_text(p, pd::kModel, model);
  put_text(p, pd::kSerial, "SER" + std::to_string(drive_id) + "   ");
  put_text(p, pd::kFirmware, "FW1");
  put_le32(p, pd::kTransferMode, 13);
  put_le32(p, pd::kPhyStatus, status);
  put_le32(p, pd::kPhySize, 4095);
  p[pd::kSmartEnabled] = 1;
  return p;
}

TEST(RaidReply, PhysicalDriveAtItsOffsets) {
  const Rec p = pd_bytes(2, "Maxtor 6L040J2", 14);
  const auto d = parse_pd(p);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->drive_id, 2u);
  EXPECT_EQ(d->model, "Maxtor 6L040J2");
  EXPECT_EQ(d->serial, "SER2");
  EXPECT_EQ(d->firmware, "FW1");
  EXPECT_EQ(d->transfer_mode, 13u);
  EXPECT_EQ(d->phy_status, 14u);
  EXPECT_EQ(d->phy_size, 4095u);
  EXPECT_EQ(d->smart_enabled, 1);
  // One byte short of 154; the missing byte is the SMART flag at 153.
  EXPECT_FALSE(parse_pd(Bytes(p).first(153)));
  // Each text runs to the full width of its field, 81, 41 and 11 characters, and must not take in
  // its neighbour.
  Rec full(kPdSize, 'M');  // texts without NUL stay inside their fields
  const auto f = parse_pd(full);
  EXPECT_EQ(f->model.size(), pd::kModelLen);
  EXPECT_EQ(f->serial.size(), pd::kSerialLen);
  EXPECT_EQ(f->firmware.size(), pd::kFirmwareLen);
}

TEST(RaidReply, RaidInfoAndCountsBoundedByTheRecord) {
  Rec r(kRaidInfoSize, 0);
  // ld_count must answer 4, the size of the table, and not 200.
  r[0] = 200;  // more logical drives than the record holds
  r[1] = 1;
  r[2] = 2;
  // The second slot, at 3 + 644 = 647, is used so that a wrong slot size cannot go unnoticed.
  const std::size_t ld1 = kRaidInfoLdOffset + kLdSize;
  put_le32(r, ld1 + ld::kMode, 2);
  put_le32(r, ld1 + ld::kStatus, 2);
  put_le32(r, ld1 + ld::kStripeSize, 128);
  // The largest possible count, which member_count must also bring down to 4.
  put_le32(r, ld1 + ld::kTotDriveCnt, 0xFFFFFFFF);
  put_le32(r, ld1 + ld::kCapacity, 4095);
  put_le32(r, ld1 + ld::kArrayId, 1);
  const Rec m3 = pd_bytes(3, "Last member", 15);
  // The last member starts at 28 + 3 * 154 = 490 within the logical drive and ends at 644, exactly
  // where the next one begins.
  std::memcpy(r.data() + ld1 + ld::kPhyDrives + 3 * kPdSize, m3.data(), kPdSize);
  const auto info = parse_raid_info(r);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->ld_count(), 4u);
  EXPECT_EQ(info->major, 1);
  EXPECT_EQ(info->minor, 2);
  const RaidLd& l = info->lds[1];
  EXPECT_EQ(l.mode, 2u);
  EXPECT_EQ(l.status, 2u);
  EXPECT_EQ(l.stripe_size, 128u);
  EXPECT_EQ(l.capacity, 4095u);
  EXPECT_EQ(l.array_id, 1u);
  EXPECT_EQ(l.member_count(), 4u);
  EXPECT_EQ(l.drives[3].model, "Last member");
  EXPECT_EQ(l.drives[3].phy_status, 15u);
  EXPECT_FALSE(parse_raid_info(Bytes(r).first(kRaidInfoSize - 1)));
}

TEST(RaidReply, SparePoolControllerDataProbeVersion) {
  Rec s(kSparePoolSize, 0);
  // Nine spares are reported but the record has room for four.
  put_le32(s, 0, 9);
  const Rec sp = pd_bytes(1, "Spare", 13);
  // The fourth spare lies at 4 + 3 * 154 = 466 and ends with the record at 620.
  std::memcpy(s.data() + kSpareInfoOffset + 3 * kPdSize, sp.data(), kPdSize);
  const auto pool = parse_sparepool(s);
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->spare_count(), 4u);
  EXPECT_EQ(pool->drives[3].drive_id, 1u);
  EXPECT_FALSE(parse_sparepool(Bytes(s).first(619)));

  Rec c(kControllerDataSize, 0);
  // The reported 7 is kept in count, while info holds the 4 entries that fit.
  put_le32(c, 0, 7);
  const std::size_t e1 = kCtlrInfoOffset + kControllerInfoSize;
  // Writing the low byte is enough for a 16-bit field, as the record starts zeroed.
  c[e1 + ci::kControllerId] = 1;
  put_le32(c, e1 + ci::kPrimaryBase, 0x1F0);
  c[e1 + ci::kFwVersion] = 3;
  c[e1 + ci::kFwVersion + 2] = 14;
  const auto cd = parse_controller_data(c);
  ASSERT_TRUE(cd);
  EXPECT_EQ(cd->count, 7u);
  ASSERT_EQ(cd->info.size(), 4u);
  EXPECT_EQ(cd->info[1].controller_id, 1);
  EXPECT_EQ(cd->info[1].primary_base, 0x1F0u);
  EXPECT_EQ(cd->info[1].fw.major, 3);
  EXPECT_EQ(cd->info[1].fw.minor, 14);
  EXPECT_FALSE(parse_controller_data(Bytes(c).first(159)));

  // Two NULs pad the text to 8 bytes; the id follows as 02 00.
  const Rec probe{'M', 'P', 'R', 'A', 'I', 'D', 0, 0, 2, 0};
  EXPECT_EQ(parse_probe(probe)->data, "MPRAID");
  EXPECT_EQ(parse_probe(probe)->controller_id, 2);
  EXPECT_FALSE(parse_probe(Bytes(probe).first(9)));
  // Major 1, minor 5, then the build number 39 30 00 00, which is 0x3039 or 12345.
  const Rec ver{1, 0, 5, 0, 0x39, 0x30, 0, 0};
  EXPECT_EQ(parse_version(ver)->minor, 5);
  EXPECT_EQ(parse_version(ver)->build, 12345u);
  EXPECT_FALSE(parse_version(Bytes(ver).first(7)));
}

// ------------------------------------------------------------------ codes

TEST(Codes, StatusMappings) {
  // Code 1 is the row where the two columns differ, 4 at discovery and 3 later. Codes 3 and 255
  // stand for unlisted values.
  struct Case { std::uint32_t phy; int at_discovery, from_driver; } disks[] = {
      {0, 2, 2}, {1, 4, 3}, {2, 4, 4}, {13, 2, 2}, {14, 2, 2}, {15, 4, 4}, {3, 1, 1}, {255, 1, 1}};
  for (const auto& c : disks) {
    EXPECT_EQ(disk_status_at_discovery(c.phy), c.at_discovery) << c.phy;
    EXPECT_EQ(disk_status_from_driver(c.phy), c.from_driver) << c.phy;
  }
  // Code 14 is known in the status pass alone, hence 0, 4 and 2. For 255 the status pass gives no
  // value, while discovery gives 0.
  struct LdCase { std::uint32_t s; int at_discovery; std::optional<int> from_driver; int raises; } lds[] = {
      {0, 2, 2, 2}, {1, 5, 5, 4}, {2, 3, 3, 3}, {3, 5, 5, 4}, {14, 0, 4, 2}, {255, 0, std::nullopt, 2}};
  for (const auto& c : lds) {
    EXPECT_EQ(logdrv_status_at_discovery(c.s), c.at_discovery) << c.s;
    EXPECT_EQ(logdrv_status_from_driver(c.s), c.from_driver) << c.s;
    EXPECT_EQ(raid_condition_of(c.s), c.raises) << c.s;
  }
  EXPECT_EQ(logdrv_condition(2), 2);
  EXPECT_EQ(logdrv_condition(3), 3);
  EXPECT_EQ(logdrv_condition(4), 3);
  EXPECT_EQ(logdrv_condition(5), 4);
  EXPECT_EQ(disk_condition(3), 3);
  EXPECT_EQ(disk_condition(0), 1);
}

TEST(Codes, PlacesOfLettersAndRaidMembers) {
  // The letters cover both ends of each controller's group of four: 'd' is the last of the first
  // group, 'e' starts the second with channel, unit and index back at 1. With a RAID driver just
  // the controller number changes.
  struct Case { char letter; bool raid; int controller, channel, unit, index; } cases[] = {
      {'a', false, 1, 1, 1, 1}, {'b', false, 1, 1, 2, 2}, {'c', false, 1, 2, 1, 3},
      {'d', false, 1, 2, 2, 4}, {'e', false, 2, 1, 1, 1}, {'h', false, 2, 2, 2, 4},
      {'a', true, 2, 1, 1, 1},  {'e', true, 3, 1, 1, 1},
  };
  for (const auto& c : cases) {
    const auto p = letter_place(c.letter, c.raid);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->controller, c.controller) << c.letter;
    EXPECT_EQ(p->channel, c.channel) << c.letter;
    EXPECT_EQ(p->unit, c.unit) << c.letter;
    EXPECT_EQ(p->index, c.index) << c.letter;
  }
  // The first letter past the range gives no place.
  EXPECT_FALSE(letter_place('i', false));
  EXPECT_EQ(raid_channel_unit(3, {}).channel, 2);
  EXPECT_EQ(raid_channel_unit(3, {}).unit, 1);
  // 9 is not a member number from 1 to 4, so the pair passed in comes back unchanged.
  EXPECT_EQ(raid_channel_unit(9, {2, 1}).unit, 1);  // keeps the previous drive's
}

}  // namespace
}  // namespace zagided
