// Communication, event-log and board NIC records, without a board.
#include "server/agents/zagsm2d/sm2_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace zagsm2d {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the characters without a terminating zero and without a bounds check: the caller sizes
// the buffer, and the zeros the buffer was filled with end any text shorter than its field.
void text_at(Bytes& b, std::size_t at, const std::string& t) { std::memcpy(b.data() + at, t.data(), t.size()); }

// Decodes each word both ways. 0x0086 on a line: bits 4-7 are 8, so 8 x 300 = 2400 baud; the low
// bits 0110 give parity field 1 (value 3), data bit set (2) and stop bit clear (2).
TEST(Sm2Records, SettingsWordsAndTypes) {
  struct {
    std::uint16_t word;
    LineSettings line, pager;
  } words[] = {
      {0x0086, {2400, 3, 2, 2}, {2400, 3, 2, 2}},
      {0x0000, {0, 2, 3, 2}, {0, 2, 3, 2}},
      {0x000F, {0, 1, 2, 3}, {0, 2, 2, 3}},   // parity bits 3: 1 on a line, 2 on a pager
      {0x0038, {900, 4, 3, 2}, {900, 4, 3, 2}},
      {0x0FF0, {4500, 2, 3, 2}, {76500, 2, 3, 2}},  // the pager's baud field is 8 bits wide
  };
  for (const auto& w : words) {
    EXPECT_EQ(line_settings(w.word), w.line) << std::hex << w.word;
    EXPECT_EQ(pager_settings(w.word), w.pager) << std::hex << w.word;
  }
  // The index is the raw mode or type, and the entries past the known codes check the fallback
  // value 1.
  const int serial[] = {2, 3, 1, 1};
  const int modem[] = {2, 3, 4, 5, 1, 1};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(serial_type(i), serial[i]) << i;
  for (int i = 0; i < 6; ++i) EXPECT_EQ(modem_type(i), modem[i]) << i;
  // Type 3 is a gap inside the known range and 9 lies beyond it; both must give 1 and raise the
  // flag.
  struct {
    std::uint16_t type;
    int value;
    bool unknown;
  } cards[] = {{0, 2, false}, {1, 3, false}, {2, 4, false}, {3, 1, true}, {4, 5, false}, {9, 1, true}};
  for (const auto& c : cards) {
    // Reset for every card, so that a flag raised by type 3 cannot carry over to type 4.
    bool unknown = false;
    EXPECT_EQ(tvb_card_type(c.type, &unknown), c.value) << c.type;
    EXPECT_EQ(unknown, c.unknown) << c.type;
  }
}

// A command 6 reply: serial port mode 1 at 0x0086, modem type 1 at 0x00B3,
// texts, dial flags 0b1011, trap flags 1, paging flags p, pager word 0x0205.
Bytes comm_reply(std::uint16_t modem, std::uint16_t paging) {
  Bytes r(366, 0);
  put16(r.data() + 12, 1);
  put16(r.data() + 14, 0x0086);
  text_at(r, 16, "ATZ");
  text_at(r, 58, std::string(42, 'i'));  // fills its field: no zero
  text_at(r, 100, "ATDT");
  put16(r.data() + 142, modem);
  // 0x00B3 decodes to 11 x 300 = 3300 baud, parity 2, data bits 2 and stop bits 3, which tells the
  // modem row apart from the serial row's 2400.
  put16(r.data() + 144, 0x00B3);
  for (int i = 0; i < 4; ++i) text_at(r, 146 + 42 * i, "M" + std::to_string(i));
  put16(r.data() + 316, 0x000B);
  put16(r.data() + 318, 1);
  put16(r.data() + 320, paging);
  // Baud bits 4-11 are 0x20, so 32 x 300 = 9600; the low bits 0101 give 3 for parity, data and
  // stop bits alike.
  put16(r.data() + 322, 0x0205);
  return r;
}

// Collects the values in the order asked for, so that one comparison covers a whole row and a
// failure prints all of it.
std::vector<std::int32_t> ints(const PackedValues& v, std::vector<int> items) {
  std::vector<std::int32_t> out;
  for (int i : items) out.push_back(v.get(i));
  return out;
}

// The paging flag decides which row owns the pager: with 0 the serial row shows delivery 2 and
// 9600 baud, with 1 the modem row does, and the other row gets delivery 3 and 0, 1, 1, 1. Without
// a modem, row 2 keeps its port number, reads type 2, baud 0 and 1 in the other numbers, and has
// empty texts.
TEST(Sm2Records, CommunicationRowsOfAPzkBoard) {
  const std::vector<int> numbers = {kCommPort,       kCommType,          kCommBaudRate,         kCommParity,
                                    kCommDataBits,   kCommStopBits,      kCommDialin,           kCommDialbackRequired,
                                    kCommNonPppConnections, kCommSnmpTrapDelivery, kCommPageDelivery,
                                    kCommPagerBaudRate, kCommPagerParity, kCommPagerDataBits, kCommPagerStopBits};
  struct Case {
    const char* name;
    std::uint16_t modem, paging;
    int row;
    std::vector<std::int32_t> want;
    std::vector<std::string> texts;
  } cases[] = {
      {"serial port", 1, 0, 1, {1, 3, 2400, 3, 2, 2, 3, 2, 2, 3, 2, 9600, 3, 3, 3},
       {"ATZ", std::string(42, 'i'), "ATDT", "NULL"}},
      {"serial port pages", 1, 1, 1, {1, 3, 2400, 3, 2, 2, 3, 2, 2, 3, 3, 0, 1, 1, 1},
       {"ATZ", std::string(42, 'i'), "ATDT", "NULL"}},
      {"modem", 1, 0, 2, {2, 3, 3300, 2, 2, 3, 2, 2, 3, 2, 3, 0, 1, 1, 1}, {"M0", "M1", "M2", "M3"}},
      {"modem pages", 1, 1, 2, {2, 3, 3300, 2, 2, 3, 2, 2, 3, 2, 2, 9600, 3, 3, 3}, {"M0", "M1", "M2", "M3"}},
      {"no modem", 0, 0, 2, {2, 2, 0, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1}, {"", "", "", ""}},
  };
  for (const auto& c : cases) {
    const Bytes r = comm_reply(c.modem, c.paging);
    PackedValues v(kCommDefs, kCommItems);
    decode_comm_pzk(v, Reply(r.data(), r.size()), c.row);
    EXPECT_EQ(ints(v, numbers), c.want) << c.name;
    // Relies on the four text items having consecutive numbers from kCommModemReset on. The 42 'i'
    // characters run right up to the next field at 100, so the decoder must stop at the field's
    // end and not pick up "ATDT".
    for (int i = 0; i < 4; ++i) EXPECT_EQ(v.text(kCommModemReset + i), c.texts[i]) << c.name << " text " << i;
  }
  EXPECT_EQ(PackedValues(kCommDefs, kCommItems).size(), kCommSize);
  // The model is the last item: 313 - 232 leaves 81 bytes, its 80 characters and a zero.
  EXPECT_EQ(PackedValues(kCommDefs, kCommItems).offset(kCommPcmciaModel), 232u);
}

TEST(Sm2Records, CommunicationRowOfATvbCard) {
  Bytes r(268, 0);
  put16(r.data() + 12, 4);
  put16(r.data() + 14, 0x0086);
  text_at(r, 16, "A"), text_at(r, 58, "B"), text_at(r, 120, "C"), text_at(r, 162, "D");
  put16(r.data() + 206, 0x0002);
  put16(r.data() + 208, 0x0086);
  PackedValues v(kCommDefs, kCommItems);
  v.set_text(kCommPcmciaModel, "card");
  // Starts true, so the check below passes only if the decoder clears the flag for a known card
  // type.
  bool unknown = true;
  decode_comm_tvb(v, Reply(r.data(), r.size()), 2, &unknown);
  EXPECT_FALSE(unknown);
  // Card type 4 reads as 5, and the pager word 0x0086 gives 8 x 300 = 2400 baud with parity 3.
  EXPECT_EQ(ints(v, {kCommPort, kCommType, kCommBaudRate, kCommDialin, kCommDialbackRequired, kCommPageDelivery,
                     kCommPagerBaudRate, kCommPagerParity}),
            (std::vector<std::int32_t>{2, 5, 2400, 2, 2, 1, 2400, 3}));
  EXPECT_EQ(v.text(kCommModemDialPrefix) + v.text(kCommPortInit), "CD");
  EXPECT_EQ(v.text(kCommPcmciaModel), "card") << "kept from the first read";
}

TEST(Sm2Records, EventEntriesAndDates) {
  // 606 is 0x025E, sent low byte first as 5E 02.
  const auto req = event_request(606);
  EXPECT_EQ(Bytes(req.begin(), req.end()),
            (Bytes{14, 0, 0, 0, 0x0F, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x5E, 0x02}));
  // 108 x 606 + 16 = 65464 still fits a 16-bit length; one entry more would make 65572.
  EXPECT_EQ(event_reply_size(606), 65464u);

  // Two entries; the second one's date has year bits 12.
  Bytes r(16 + 2 * 108, 0);
  // The header counts 9 entries in the log although this reply carries only two, which keeps the
  // two counts apart.
  put16(r.data() + 12, 9);
  put32(r.data() + 16, 41);
  // Packed from the top: year 5, month 3, day 7, hour 8, minute 9, second 10. The year counts from
  // 1990, so it decodes to 1995, 0x07CB.
  put32(r.data() + 20, (5u << 26) | (3u << 22) | (7u << 17) | (8u << 12) | (9u << 6) | 10u);
  text_at(r, 24, "login");
  put32(r.data() + 124, 40);
  put32(r.data() + 128, (12u << 26) | (1u << 22) | (2u << 17));
  std::memset(r.data() + 132, 'x', 100);  // no zero within the text
  const Reply reply(r.data(), r.size());
  EXPECT_EQ(event_count(reply), 9);
  EXPECT_EQ(event_first_datetime(reply) >> 26, 5u);
  EXPECT_EQ(event_entries_in(reply, 9), 2u) << "only what arrived whole";
  // 50 bytes of a second entry do not count, and a reply shorter than the header gives 0 instead
  // of wrapping around.
  EXPECT_EQ(event_entries_in(Reply(r.data(), 16 + 108 + 50), 2), 1u);
  EXPECT_EQ(event_entries_in(Reply(r.data(), 10), 2), 0u);

  PackedValues v(kEventDefs, kEventItems);
  decode_event(v, reply, 0, 0);
  EXPECT_EQ(v.get(kEventNumber), 41);
  EXPECT_EQ(v.text(kEventMessage), "login");
  const auto& b = v.bytes();
  const std::size_t date = v.offset(kEventDate);
  EXPECT_EQ(Bytes(b.begin() + date, b.begin() + date + 7), (Bytes{0x07, 0xCB, 3, 7, 8, 9, 10})) << "1995";
  decode_event(v, reply, 1, 1);
  EXPECT_EQ(v.get(kEventIndex), 1);
  EXPECT_EQ(Bytes(b.begin() + date, b.begin() + date + 2), (Bytes{0x07, 0xD2})) << "year bits 12: 2002";
  // The entry holds 100 characters without a zero; the item takes 99 of them.
  EXPECT_EQ(v.text(kEventMessage), std::string(99, 'x'));
  EXPECT_EQ(v.size(), kEventSize);
}

TEST(Sm2Records, BoardNicRows) {
  Bytes r(276, 0);
  put32(r.data() + 16, 0x0002);  // disabled, DHCP bit set
  // The condition byte: it is both the return value of decode_niccfg and the kNicCondition item.
  r[23] = 3;
  put16(r.data() + 24, 1500);
  const std::uint8_t mac[6] = {0, 0x50, 0x8B, 1, 2, 3};
  std::memcpy(r.data() + 26, mac, 6);
  // The reply holds the address in reverse byte order; the item must read C0 A8 02 01.
  const std::uint8_t ip[4] = {0x01, 0x02, 0xA8, 0xC0};
  std::memcpy(r.data() + 32, ip, 4);
  text_at(r, 48, std::string(50, 'n'));  // a name that fills its field
  text_at(r, 98, "Board NIC");
  Bytes d(348, 0);
  // A zero here makes DHCP use 3, while the bit in the settings reply gives 2, so the result shows
  // which reply was used.
  put32(d.data() + 12, 0);
  text_at(d, 92, std::string(200, 'd'));

  PackedValues v(kNicCfgDefs, kNicCfgItems);
  EXPECT_EQ(v.size(), kNicCfgSize);
  const Reply settings(r.data(), r.size()), dns(d.data(), d.size());
  EXPECT_EQ(decode_niccfg(v, settings, nullptr, 2), 3);
  const std::size_t at = v.offset(kNicIpAddress);
  EXPECT_EQ(Bytes(v.bytes().begin() + at, v.bytes().begin() + at + 4), (Bytes{0xC0, 0xA8, 0x02, 0x01}));
  EXPECT_EQ(ints(v, {kNicLocation, kNicType, kNicEnabledStatus, kNicDhcpUse, kNicCondition, kNicMtu}),
            (std::vector<std::int32_t>{2, 2, 3, 2, 3, 1500}));
  EXPECT_EQ(v.text(kNicModel), "Board NIC");
  EXPECT_EQ(v.text(kNicDnsName), "") << "not an extended board";

  decode_niccfg(v, settings, &dns, 2);
  EXPECT_EQ(v.get(kNicDhcpUse), 3) << "the DNS reply's flag on an extended board";
  // 50 name characters, the dot and 129 of the 200 domain characters make 180, all that the item
  // holds.
  EXPECT_EQ(v.text(kNicDnsName), std::string(50, 'n') + "." + std::string(129, 'd')) << "cut to the item";

  Bytes s(156, 0);
  put32(s.data() + 12, 100);
  s[19] = 1;
  for (int i = 0; i < 14; ++i) {
    // The counters are not contiguous in the reply; the distinct values 1000 to 1013 would expose
    // a swapped or shifted offset.
    static const int at_[14] = {44, 52, 56, 60, 64, 68, 72, 100, 108, 112, 116, 120, 124, 128};
    put32(s.data() + at_[i], 1000 + i);
  }
  nicstat_into_cfg(v, Reply(s.data(), s.size()));
  EXPECT_EQ(ints(v, {kNicDuplexState, kNicSpeed}), (std::vector<std::int32_t>{3, 100}));
  PackedValues st(kNicStatDefs, kNicStatItems);
  EXPECT_EQ(st.size(), kNicStatSize);
  decode_nicstat(st, Reply(s.data(), s.size()), 2);
  EXPECT_EQ(st.get(0), 2);
  for (int i = 1; i < kNicStatItems; ++i) EXPECT_EQ(st.get(i), 1000 + i - 1) << i;
  // 60 bytes still cover the counter at 56 (item 3) but not the one at 60. Item 4 held 1003 from
  // the full reply, so it must be overwritten with 0, not left stale.
  decode_nicstat(st, Reply(s.data(), 60), 2);
  EXPECT_EQ(st.get(3), 1002);
  EXPECT_EQ(st.get(4), 0) << "beyond a short reply";
}

}  // namespace
}  // namespace zagsm2d
