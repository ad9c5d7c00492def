// The management-board agent's records and rules, without a board.
#include "server/agents/zagsm2d/sm2_layout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vqxci/linux/smif.h"

namespace zagsm2d {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A status reply of 100 bytes whose byte i is i + 1 (so every byte copied
// into the write-back shows where it came from).
Bytes numbered_status() {
  Bytes r(100);
  // Counting from 1 keeps every source byte different from zero, so a byte that was never copied
  // cannot pass for a copied one.
  for (int i = 0; i < 100; ++i) r[i] = static_cast<std::uint8_t>(i + 1);
  return r;
}

// Compares the whole packet with one built by hand, so a stray byte in a gap such as 25 or 53
// fails the test as surely as a wrong field does.
TEST(Sm2Layout, StatusWriteBackGoldenBytes) {
  const Bytes st = numbered_status();
  const Reply reply(st.data(), st.size());
  // Both generations are fed the same 100-byte reply, which shows that the generation and not the
  // reply length sets the packet size.
  for (int gen : {kPzk, kTvb}) {
    const auto w = status_write_back(reply, gen, 0xBEEF, 0x11223344);
    const std::size_t size = gen == kTvb ? 100 : 60;
    ASSERT_EQ(w.size(), size);
    Bytes want(size, 0);
    // Both sizes fit in one byte, so byte 1 stays zero in the expected packet.
    want[0] = static_cast<std::uint8_t>(size);
    want[4] = 3;
    want[12] = 0xEF, want[13] = 0xBE;                        // status word
    want[14] = 15, want[15] = 16;                            // max_users
    want[16] = 17;                                           // firmware_version, first byte
    for (int i = 0; i < 4; ++i) want[17 + i] = 19 + i;       // firmware_date from 18: shifted by one
    for (int i = 0; i < 4; ++i) want[21 + i] = 23 + i;       // post_errcode from 22
    // The date-time word starts at 26, not directly after the error code; byte 25 between them
    // must remain zero.
    want[26] = 0x44, want[27] = 0x33, want[28] = 0x22, want[29] = 0x11;
    for (int i = 0; i < 3; ++i) want[30 + i] = 31 + i;       // hw_revision, three bytes
    for (int i = 0; i < 20; ++i) want[33 + i] = 35 + i;      // serial from 34
    want[54] = 55, want[55] = 56;                            // cable_status
    for (int i = 0; i < 4; ++i) want[56 + i] = 57 + i;       // latest_event_id
    if (gen == kTvb) {
      for (int i = 0; i < 8; ++i) want[60 + i] = 61 + i;     // cfg_writecount, post_errcode_mask
      want[68] = 69;                                         // rjbclass
      // The thirty bytes end at 98, so the last byte of the 100 is expected to be zero.
      for (int i = 0; i < 30; ++i) want[69 + i] = 71 + i;    // bytes 70-99 from 69
    }
    EXPECT_EQ(w, want) << "generation " << gen;
  }
  // A short reply: what it lacks is written as zero.
  const Reply cut(st.data(), 20);
  // The generation still asks for 100 bytes. firmware_date is read from 18, so its first two
  // bytes, 19 and 20, arrive and the other two become zero.
  const auto w = status_write_back(cut, kTvb, 1, 0);
  EXPECT_EQ(w[17], 19);
  EXPECT_EQ(w[20], 0) << "firmware_date's last byte lies beyond the reply";
  EXPECT_EQ(w[33], 0);
}

TEST(Sm2Layout, DateTimeWordAndTexts) {
  // 2003-05-06 07:08:09 packed with each class's year base.
  const DateTime t{2003, 5, 6, 7, 8, 9};
  // Spelling out every shift pins the position of each field, which the round trip below could not
  // do: a matching mistake in pack and unpack would cancel out there.
  EXPECT_EQ(pack_datetime(t, year_base(4)), (3u << 26) | (5u << 22) | (6u << 17) | (7u << 12) | (8u << 6) | 9u);
  // 2003 - 1990 is 13; the classes other than 4 share this base.
  EXPECT_EQ(pack_datetime(t, year_base(3)) >> 26, 13u);
  EXPECT_EQ(pack_datetime(t, year_base(5)) >> 26, 13u);
  EXPECT_EQ(pack_datetime(t, year_base(0)) >> 26, 13u);
  // Starts from a year within 63 of the base, the range in which packing loses nothing.
  const DateTime back = unpack_datetime(pack_datetime(t, 1990), 1990);
  EXPECT_EQ(std::vector<int>({back.year, back.month, back.day, back.hour, back.minute, back.second}),
            std::vector<int>({2003, 5, 6, 7, 8, 9}));

  // The year bits hold 10, so the same word reads 2000 or 2010 depending on the class.
  const std::uint32_t july4 = (7u << 22) | (4u << 17) | (10u << 26);
  struct {
    std::uint32_t word;
    int board_class;
    const char* text;
  } dates[] = {{july4, 3, "07/04/2000"}, {july4, 4, "07/04/2010"}, {july4, 5, "07/04/2000"},
               {0xFFFFFFFF, 4, "15/31/2063"}};
  // The all-ones word shows that impossible dates are printed as they stand; 63 years on base 2000
  // give 2063, and the text still has ten characters.
  for (const auto& d : dates) EXPECT_EQ(rom_date_text(d.word, d.board_class), d.text) << d.board_class;

  struct {
    std::uint16_t version;
    const char* text;
  } revisions[] = {{0x0105, "1.05"}, {0x010A, "1.10"}, {0x0209, "2.09"}, {0x0000, "0.00"}, {0xFFFF, "255.2"}};
  // The cases lie on either side of the padding limit, 9 and 10, and 0xFFFF gives the longest
  // text, of which five characters remain.
  for (const auto& r : revisions) EXPECT_EQ(rom_revision_text(r.version), r.text) << r.version;

  // Last-data-update: year bits as they stand, high byte first.
  const auto raw = raw_datetime((45u << 26) | (12u << 22) | (31u << 17) | (23u << 12) | (59u << 6) | 58u);
  // The year is the bare 45 with no base added, and its high byte is zero.
  EXPECT_EQ(std::vector<std::uint8_t>(raw.begin(), raw.end()), (std::vector<std::uint8_t>{0, 45, 12, 31, 23, 59, 58}));
  const auto date = raw_date(1998, 1, 23);
  EXPECT_EQ(std::vector<std::uint8_t>(date.begin(), date.end()), (std::vector<std::uint8_t>{7, 0xCE, 1, 23, 0, 0, 0}));
}

TEST(Sm2Layout, GenerationAndModel) {
  struct {
    std::uint32_t flags;
    std::optional<int> generation;
  } flags[] = {{SMIF_FW_TVB, kTvb}, {SMIF_FW_PZK, kPzk}, {SMIF_FW_TVB | SMIF_FW_PZK, kTvb}, {0, std::nullopt},
               {0x40000, std::nullopt}};
  // With both flags set tvb must win, and a word with neither bit, such as 0x40000, must give no
  // generation instead of a default.
  for (const auto& f : flags) EXPECT_EQ(generation_from_flags(f.flags), f.generation) << f.flags;

  struct {
    int generation, board_class, rjbclass, subclass, model;
    bool extended, complaint;
  } models[] = {
      {kPzk, 3, 1, 0, 2, false, false}, {kPzk, 5, 0, 0, 2, false, false}, {kTvb, 5, 0, 0, 5, true, false},
      {kTvb, 3, 1, 0, 4, true, false},  {kTvb, 4, 2, 0, 6, true, false},  {kTvb, 0, 1, 1, 4, true, false},
      {kTvb, 0, 1, 0, 3, false, false}, {kTvb, 0, 1, 7, 0, false, false}, {kTvb, 0, 2, 0, 0, false, true},
  };
  // The first two rows give a pzk board classes that would decide the model on tvb, and model 2
  // must still come out. The last two both yield model 0, but only the unknown rjbclass raises the
  // complaint; an unknown subclass does not.
  for (const auto& m : models) {
    const ModelDecision d = decide_model(m.generation, m.board_class, m.rjbclass, m.subclass);
    EXPECT_EQ(d.model, m.model) << m.generation << "/" << m.board_class << "/" << m.rjbclass << "/" << m.subclass;
    EXPECT_EQ(d.extended, m.extended) << m.model;
    EXPECT_EQ(d.logged_bad_class, m.complaint) << m.model;
  }
}

TEST(Sm2Layout, ControllerValuesArePackedInItemOrder) {
  // Literal offsets guard the layout: an item inserted, resized or moved in the table shifts the
  // ones after it. The items chosen sit at or just after the sizes that are not 4, for instance 17
  // = 11 + 6 and 68 = 49 + 7 + 3 * 4.
  EXPECT_EQ(ctlr_offset(kRomRevision), 11u);
  EXPECT_EQ(ctlr_offset(kVideoStatus), 17u);
  EXPECT_EQ(ctlr_offset(kLastDataUpdate), 49u);
  EXPECT_EQ(ctlr_offset(kBoardSerialNumber), 68u);
  EXPECT_EQ(ctlr_offset(kSystemId), 117u);
  EXPECT_EQ(ctlr_offset(kHostGuid), 160u);
  EXPECT_EQ(ctlr_offset(kAction), 184u);
  // One past the last item gives the total, which ties the table to the kCtlrSize constant.
  EXPECT_EQ(ctlr_offset(kCtlrItems), kCtlrSize);

  CtlrValues v;
  // Four different bytes show both the place and the order of the value; the result 1, 2, 3, 4
  // holds on a little-endian host, since set copies host bytes.
  v.set(kVideoStatus, 0x04030201);
  v.set_text(kRomRevision, "1.05xx-too-long");
  v.set(kAction, -1);
  const auto& b = v.bytes();
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + 17, b.begin() + 21), (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(v.text(kRomRevision), "1.05x") << "cut to the item, its last byte zero";
  // Byte 16 is the last of the revision item, just before the video status, so this also shows
  // that the long text did not spill over.
  EXPECT_EQ(b[16], 0);
  EXPECT_EQ(v.get(kAction), -1);
  // Byte 183 is the last one before the action item; it shows that writing -1 touched only the
  // four bytes from 184.
  EXPECT_EQ(b[183], 0);
}

// One status reply as the board sends it, with a status word and cable status.
Bytes status_with(std::uint16_t sw, std::uint16_t cs, std::uint32_t post = 0, std::uint32_t hw = 0x1234) {
  // Fields not given stay zero. The default hardware word is nonzero so that a case expecting 0
  // proves the word was ignored, not merely absent.
  Bytes r(100, 0);
  put16(r.data() + 12, sw);
  put32(r.data() + 22, post);
  put32(r.data() + 30, hw);
  put16(r.data() + 54, cs);
  return r;
}

TEST(Sm2Layout, StatusItemsByClassAndExtendedBoard) {
  struct Case {
    const char* name;
    int generation, board_class;
    bool extended;
    std::uint16_t sw, cs;
    // video, battery enabled, battery status, charge, alert, pending, session,
    // keyboard, mouse, virtual power, external power, hardware
    std::vector<std::int32_t> want;
  } cases[] = {
      {"pzk healthy", kPzk, 3, false, 0x00B9, 0x0064, {2, 2, 2, 0x64, 3, 2, 2, 2, 1, 1, 1, 0}},
      {"pzk everything off", kPzk, 3, false, 0x0046, 0x8000, {3, 3, 3, 0, 2, 3, 3, 3, 1, 1, 1, 0}},
      {"pzk battery disconnected", kPzk, 0, false, 0, 0xC000, {3, 3, 4, 0, 3, 2, 3, 3, 1, 1, 1, 0}},
      {"class 5 extended", kTvb, 5, true, 0x00FF, 0x8064, {1, 4, 1, 0, 1, 1, 2, 2, 2, 4, 6, 0x1234}},
      {"class 4 cables a and b", kTvb, 4, true, 0x0000, 0x0034, {1, 4, 1, 0, 3, 2, 3, 3, 3, 2, 5, 0x1234}},
      {"class 4 cable a only", kTvb, 4, true, 0x0080, 0x0010, {1, 4, 1, 0, 3, 2, 3, 3, 2, 2, 4, 0x1234}},
      {"class 4 cable b only", kTvb, 4, true, 0x0000, 0x0004, {1, 4, 1, 0, 3, 2, 3, 3, 3, 3, 2, 0x1234}},
      {"class 4 no cables", kTvb, 4, true, 0x0000, 0x0000, {1, 4, 1, 0, 3, 2, 3, 3, 3, 3, 3, 0x1234}},
      {"class 3 extended", kTvb, 3, true, 0x0008, 0x4000, {1, 4, 1, 0, 3, 2, 3, 3, 3, 2, 3, 0x1234}},
      {"tvb not extended", kTvb, 0, false, 0x0008, 0x0000, {2, 3, 2, 0, 3, 2, 3, 3, 1, 1, 1, 0}},
  };
  // The order must match the columns of want in the cases above, because the results are compared
  // by position.
  const int items[] = {kVideoStatus,        kBatteryEnabled,      kBatteryStatus,   kBatteryPercentCharged,
                       kAlertStatus,        kPendingAlerts,       kRemoteSessionStatus, kKeyboardCableStatus,
                       kMouseCableStatus,   kVirtualPowerCableStatus, kExternalPowerCableStatus, kHardwareVer};
  for (const auto& c : cases) {
    // A fixed error code is sent in every case, as the self-test errors are copied alike for all
    // classes and boards.
    const Bytes st = status_with(c.sw, c.cs, 0x55);
    // A fresh value area for each case keeps one case's results from hiding an item that the next
    // fails to set.
    CtlrValues v;
    apply_status(v, Reply(st.data(), st.size()), c.generation, c.board_class, c.extended);
    std::vector<std::int32_t> got;
    for (int i : items) got.push_back(v.get(i));
    // The class 5 case sends nearly every bit, yet battery, alert and power items must come out as
    // fixed values. The class 4 cases walk through the four combinations of the two cable
    // conditions: 0x0034 has both and gives 5, 0x0010 gives 4, 0x0004 gives 2 and none gives 3.
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(v.get(kSelfTestErrors), 0x55) << c.name;
  }
  // The pzk last-data-update comes from the hardware-revision word; tvb is zero.
  const Bytes st = status_with(0, 0, 0, (3u << 26) | (2u << 22) | (1u << 17));
  // This area is deliberately reused by both calls below: the second must wipe the date that the
  // first one stored.
  CtlrValues v;
  apply_status(v, Reply(st.data(), st.size()), kPzk, 3, false);
  // The item begins with the high byte of the year, so the 3 from the year bits is found one byte
  // further on.
  EXPECT_EQ(v.bytes()[ctlr_offset(kLastDataUpdate) + 1], 3);
  apply_status(v, Reply(st.data(), st.size()), kTvb, 0, false);
  EXPECT_EQ(v.bytes()[ctlr_offset(kLastDataUpdate) + 1], 0);
}

TEST(Sm2Layout, ConditionRollUp) {
  struct {
    int interface_status, battery, self_test, nic;
    std::optional<int> condition;
  } cases[] = {
      {2, 2, 0, 0, 2},              // a pzk board without NIC condition counts as NIC ok
      {2, 2, 0, 2, 2},  {2, 4, 0, 2, 3}, {2, 3, 0, 2, 3}, {3, 3, 0, 2, 3}, {2, 2, 7, 0, 3},
      {2, 2, 0, 3, 3},  {3, 2, 0, 0, 4}, {2, 2, 0, 4, 4}, {3, 1, 0, 0, 4},
      {2, 1, 0, 2, 2},              // an extended board (battery 1) with its NIC ok
      {2, 1, 0, 3, 3},  {2, 1, 5, 2, 3}, {2, 1, 0, 4, 4},
      {1, 2, 0, 0, std::nullopt},   // interface status 1 (error reply)
  };
  // The rows with two conditions at once fix the precedence: 3/3/0/2 gives 3 and not 4, while
  // 3/1/0/0 gives 4 because battery status 1 is treated as 2. Interface status 1 matches no rule
  // and must yield no value.
  for (const auto& c : cases)
    EXPECT_EQ(rollup_condition(c.interface_status, c.battery, c.self_test, c.nic), c.condition)
        << c.interface_status << "/" << c.battery << "/" << c.self_test << "/" << c.nic;
}

TEST(Sm2Layout, SetValueRules) {
  struct {
    const char* text;
    std::size_t length;
    bool valid;
  } ids[] = {{"123456789", 9, true}, {"12345678901", 11, true}, {"1234567890a", 11, true},
             {"12a", 3, false},      {"", 0, true},             {"123456789a", 10, false}};
  // The limit is tested on both sides: a letter in tenth place is refused, one in eleventh place
  // is not looked at. The length is passed on its own, so the text's ending zero plays no part.
  for (const auto& i : ids) EXPECT_EQ(valid_system_id(i.text, i.length), i.valid) << i.text;

  struct {
    std::uint32_t value;
    ActionKind kind;
  } kinds[] = {{1, ActionKind::kReset},           {0x80000003, ActionKind::kReset},
               {0x80000002, ActionKind::kFlags},  {0x80000010, ActionKind::kFlags},
               {0x10, ActionKind::kFlags},        {0x80000006, ActionKind::kRefuse},
               {0x80000018, ActionKind::kRefuse}, {0x80000007, ActionKind::kRefuse},
               {0, ActionKind::kRefuse},          {0x80000000, ActionKind::kRefuse},
               {0x20, ActionKind::kRefuse}};
  // 0x80000003 asks for a reset and a flag at once and counts as a reset, but 0x80000007 is
  // refused because its flag bits contradict each other. 0x20 lies outside the five action bits,
  // and bit 31 alone asks for nothing.
  for (const auto& k : kinds) EXPECT_EQ(classify_action(k.value), k.kind) << std::hex << k.value;

  struct {
    std::uint32_t flags, value, want_flags;
    std::int32_t want_item;
  } changes[] = {
      {0, 0x80000002, 1, action_from_flags(1)}, {1, 0x80000002, 1, action_from_flags(1)},
      {1, 0x80000004, 0, action_from_flags(0)}, {0, 0x80000004, 0, action_from_flags(0)},
      {0, 0x80000008, 2, action_from_flags(2)}, {3, 0x80000010, 1, action_from_flags(1)},
      {0, 0x80000008 | 0x80000002, 3, action_from_flags(3)}, {0, 0x02, 0, action_from_flags(0)},
  };
  for (const auto& c : changes) {
    // The item is first derived from the same flags, since the function swaps bits and relies on
    // the two agreeing. Expecting action_from_flags of the new flags checks that swapping gives
    // the same item as working it out afresh.
    const FlagChange f = apply_action_flags(c.flags, action_from_flags(c.flags), c.value);
    EXPECT_EQ(f.flags, c.want_flags) << std::hex << c.flags << " " << c.value;
    EXPECT_EQ(f.item, c.want_item) << std::hex << c.flags << " " << c.value;
  }
  // Both flags off and both on are pinned as plain numbers, because the cases above use
  // action_from_flags itself for the expected item and would not notice an error in it.
  EXPECT_EQ(action_from_flags(0), 0x15);
  EXPECT_EQ(action_from_flags(3), 0x0B);
}

TEST(Sm2Layout, RequestsBuiltFromReplies) {
  // Filling the reply with 0xAA makes visible which bytes were carried over and which were
  // overwritten or zeroed.
  Bytes info(386, 0xAA);
  const Reply reply(info.data(), info.size());
  const auto id = set_server_info_system_id(reply, 386, std::string("12345", 5));
  ASSERT_EQ(id.size(), 386u);
  // 386 is 0x182, so both length bytes have to be right.
  EXPECT_EQ(id[0] | (id[1] << 8), 386);
  EXPECT_EQ(id[4], 5);
  EXPECT_EQ(id[2] | id[3] | id[6] | id[7], 0) << "sequence and reserved are zero";
  // The length is given explicitly because the expected text contains zeroes, at which a plain C
  // string would end.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(id.data() + 62), 10), std::string("12345\0\0\0\0\0", 10));
  // Bytes 61 and 72 border the id field; unchanged, they show that clearing and copying stayed
  // within 62-71.
  EXPECT_EQ(id[61], 0xAA);
  EXPECT_EQ(id[72], 0xAA);

  // The reply is longer than the size asked for, so the packet must be cut to 362. The name has 61
  // characters, of which the first 49 are kept and the trailing newline is lost.
  const auto name = set_server_info_name(reply, 362, std::string(60, 'n') + "\n");
  ASSERT_EQ(name.size(), 362u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(name.data() + 12), 49), std::string(49, 'n'));
  EXPECT_EQ(name[61], 0) << "the 50-byte name keeps a zero";
  // Byte 62 is the first after the name field and must keep what the reply held.
  EXPECT_EQ(name[62], 0xAA);

  const auto snmp = set_snmp_config(Reply(info.data(), 382), 0x01020304);
  ASSERT_EQ(snmp.size(), 384u);
  EXPECT_EQ(snmp[4], 0x62);
  // The flag word is stored low byte first: 0x01020304 puts 4 at byte 12 and 1 at byte 15.
  EXPECT_EQ(snmp[12], 4);
  EXPECT_EQ(snmp[15], 1);
  // Byte 381 is the last one taken from the reply; the two after it exist only in the request and
  // must be zero.
  EXPECT_EQ(snmp[381], 0xAA);
  EXPECT_EQ(snmp[382] | snmp[383], 0);

  const auto reset = reset_request();
  EXPECT_EQ(reset[0], 16);
  EXPECT_EQ(reset[4], SMIF_CMD_RESET);
  EXPECT_EQ(std::memcmp(reset.data() + 8, SMIF_RESET_CONFIRM, 8), 0);
}

TEST(Sm2Layout, DriverInfoIsReadWithinItsFields) {
  Bytes r(316, 0);
  std::memcpy(r.data(), "vqxrid", 6);
  // The six bytes hold 1.2.34 and the date word follows at once with a nonzero byte, so a read
  // that ran past the field would show up in the version.
  std::memcpy(r.data() + 50, "1.2.3456", 6);  // fills its 6 bytes, no zero
  // Day in the low 5 bits, month in the next 4 and the full year above them, mirroring what
  // decode_driver_info takes apart.
  put32(r.data() + 56, 13u | (12u << 5) | (2026u << 9));
  // Fills all 256 bytes up to the end of the reply, while the reader is limited to 255.
  std::memset(r.data() + 60, 'p', 256);        // no zero at all
  const DriverInfo d = decode_driver_info(Reply(r.data(), r.size()));
  EXPECT_EQ(d.name, "vqxrid");
  EXPECT_EQ(d.version, "1.2.34");
  EXPECT_EQ(d.year, 2026);
  EXPECT_EQ(d.month, 12);
  EXPECT_EQ(d.day, 13);
  EXPECT_EQ(d.purpose, std::string(255, 'p'));
  // At 53 bytes only three of the version's six bytes have arrived, and the date word lies wholly
  // beyond the end, so the year reads as zero.
  const DriverInfo cut = decode_driver_info(Reply(r.data(), 53));
  EXPECT_EQ(cut.version, "1.2") << "a reply cut inside the version";
  EXPECT_EQ(cut.year, 0);
}

TEST(Sm2Layout, Options) {
  struct Case {
    std::vector<const char*> args;
    bool run, help;
    std::optional<unsigned> poll;
    std::optional<int> set_state, trap_state;
    std::optional<bool> verbose;
    std::vector<std::string> messages;
  } cases[] = {
      {{}, false, true, {}, {}, {}, {}, {"zagsm2d: Insufficient parameters  (PEER3001)\n"}},
      {{"-d", "OK"}, true, false, {}, {}, {}, true, {}},
      {{"-p", "0"}, true, false, 1u, {}, {}, {}, {}},
      {{"-p", "600"}, true, false, 60u, {}, {}, {}, {}},
      {{"-p", "-5"},
       false,
       false,
       {},
       {},
       {},
       {},
       {"zagsm2d: Invalid polling rate  (PEER3002)\n", "vqxsm2d : init_agent : poll time -5\n"}},
      {{"-s", "NOT_OK", "-t", "OK", "-i"}, true, false, {}, -1, 0, {}, {}},
      {{"-s", "maybe"}, false, false, {}, {}, {}, {}, {"zagsm2d: Bad set argument: maybe  (PEER3005)\n"}},
      {{"-t", "no"}, false, false, {}, {}, {}, {}, {"zagsm2d: Bad trap argument: no  (PEER3005)\n"}},
      {{"-d", "perhaps", "-p", "5"}, true, false, 5u, {}, {}, false, {"vqxsm2d : Invalid Debug Flag Setting\n"}},
      {{"-x"}, false, true, {}, {}, {}, {}, {"zagsm2d: Unknown command line option: x  (PEER3022)\n"}},
      {{"-h"}, false, true, {}, {}, {}, {}, {}},
  };
  // The cases separate three outcomes: running, stopping with help and stopping without it. A
  // period of 0 is raised to 1 and 600 lowered to 60, but -5 stops the run. A bad -d value only
  // adds a message and turns verbose off, whereas a bad -s or -t value stops the run.
  for (const auto& c : cases) {
    // The parser takes char**, hence the casts on string literals; they hold only as long as the
    // parser does not write to its arguments.
    std::vector<char*> argv{const_cast<char*>("/usr/sbin/zagsm2d")};
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    // The list ends with a null pointer as a real argv does, and the count passed below leaves it
    // out.
    argv.push_back(nullptr);
    const Options o = parse_options(static_cast<int>(argv.size() - 1), argv.data());
    // Only the first argument labels a failure, so the cases starting with -p share one label and
    // must be told apart by the values printed.
    const std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(o.run, c.run) << name;
    EXPECT_EQ(o.help, c.help) << name;
    EXPECT_EQ(o.poll, c.poll) << name;
    EXPECT_EQ(o.set_state, c.set_state) << name;
    EXPECT_EQ(o.trap_state, c.trap_state) << name;
    EXPECT_EQ(o.verbose, c.verbose) << name;
    // Comparing the whole list checks the order of the messages and that no extra one was added.
    EXPECT_EQ(o.messages, c.messages) << name;
  }
}

}  // namespace
}  // namespace zagsm2d
