// The management-board agent's communication, event-log and board NIC records.
#include "server/agents/zagsm2d/sm2_records.h"

#include <cstdio>
#include <cstring>

#include "framework/obj.h"
#include "vqxci/linux/smif.h"

namespace zagsm2d {

// ---------------------------------------------------------- communication

namespace {

// Bit 1 of a line word chooses the data bits value and bit 0 the stop bits value. Both helpers
// return item values, not the number of bits, and line and pager words share them.
int data_bits(std::uint16_t w) { return (w & 0x2) ? 2 : 3; }
int stop_bits(std::uint16_t w) { return (w & 0x1) ? 3 : 2; }
int flag(std::uint16_t word, std::uint16_t bit, int set, int clear) { return (word & bit) ? set : clear; }

// Writes four neighbouring items from first on, so the baud rate, parity, data bits and stop bits
// items must stay adjacent and in this order, for the line and the pager alike.
void set_line(PackedValues& v, int first, const LineSettings& s) {
  v.set(first, s.baud);
  v.set(first + 1, s.parity);
  v.set(first + 2, s.data_bits);
  v.set(first + 3, s.stop_bits);
}

// Baud rate 0 and the value 1 for the rest; it also fills the line items of a port without a
// modem.
constexpr LineSettings kNoPager{0, 1, 1, 1};
// One less than the 43 bytes of the text items in kCommDefs. Row 1's texts at 16, 58 and 100 are
// packed at this distance.
constexpr std::size_t kCommText = 42;

}  // namespace

// Bits 4 to 7 count steps of 300 baud and bits 2 to 3 index the parity table. Example: 0x83 gives
// 8 * 300 = 2400 baud, parity 2, data bits 2 and stop bits 3.
LineSettings line_settings(std::uint16_t w) {
  static const int parity[4] = {2, 3, 4, 1};
  return {((w >> 4) & 0xF) * 300, parity[(w >> 2) & 3], data_bits(w), stop_bits(w)};
}

// Differs from line_settings in two ways: the rate field is eight bits wide, and parity code 3
// maps to 2 instead of 1. Example: 0x203 gives 32 * 300 = 9600 baud.
LineSettings pager_settings(std::uint16_t w) {
  static const int parity[4] = {2, 3, 4, 2};
  return {((w >> 4) & 0xFF) * 300, parity[(w >> 2) & 3], data_bits(w), stop_bits(w)};
}

int serial_type(std::uint16_t mode) { return mode == 0 ? 2 : mode == 1 ? 3 : 1; }
// Types 0 to 3 become 2 to 5, anything higher 1. Type 0 thus yields the 2 that decode_comm_pzk
// takes as no modem.
int modem_type(std::uint16_t type) { return type <= 3 ? type + 2 : 1; }
// Type 3 has no mapping and counts as unknown like any value above 4. The flag is written on every
// call, so the pointer must not be null; an unknown type still returns a usable 1.
int tvb_card_type(std::uint16_t type, bool* unknown) {
  *unknown = false;
  switch (type) {
    case 0: return 2;
    case 1: return 3;
    case 2: return 4;
    case 4: return 5;
    default: *unknown = true; return 1;
  }
}

const ItemDef kCommDefs[kCommItems] = {
    {"vqxSm2CommPort", 4, ITEM_SIGNED, ACCESS_RD},
    {"vqxSm2CommType", 4, ITEM_SIGNED, ACCESS_RD},
    {"vqxSm2CommBaudRate", 4, ITEM_SIGNED, ACCESS_RD},
    {"vqxSm2CommParity", 4, ITEM_SIGNED, ACCESS_RD},
    {"vqxSm2CommDataBits", 4, ITEM_SIGNED, ACCESS_RD},
    {"vqxSm2CommStopBits", 4, ITEM_SIGNED, ACCESS_RD},
    {"vqxSm2CommModemReset", 43, ITEM_STRING, ACCESS_RD},
    {"vqxSm2CommModemInit", 43, ITEM_STRING, ACCESS_RD},
    {"vqxSm2CommModemDialPrefix", 43, ITEM_STRING, ACCESS_RD},
    {"vqxSm2CommPortInit", 43, ITEM_STRING, ACCESS_RD},
    {"vqxSm2CommDialin", 4, ITEM_SIGNED, ACCESS_RD},
    {"vqxSm2CommDialbackRequired", 4, ITEM_SIGNED, ACCESS_RD},
    {"vqxSm2CommNonPppConnections", 4, ITEM_SIGNED, ACCESS_RD},
    {"vqxSm2CommSnmpTrapDelivery", 4, ITEM_SIGNED, ACCESS_RD},
    {"vqxSm2CommPageDelivery", 4, ITEM_SIGNED, ACCESS_RD},
    {"vqxSm2CommPagerBaudRate", 4, ITEM_SIGNED, ACCESS_RD},
    {"vqxSm2CommPagerParity", 4, ITEM_SIGNED, ACCESS_RD},
    {"vqxSm2CommPagerDataBits", 4, ITEM_SIGNED, ACCESS_RD},
    {"vqxSm2CommPagerStopBits", 4, ITEM_SIGNED, ACCESS_RD},
    {"vqxSm2CommPcmciaModel", 81, ITEM_STRING, ACCESS_RD},
};

// Row 1 takes its own fields from offsets 12 to 141, any other row from 142 to 313. The four words
// read first are shared by both rows, which interpret some of their bits differently.
void decode_comm_pzk(PackedValues& v, const Reply& r, int row) {
  const std::uint16_t dial = r.u16(316), trap = r.u16(318), paging = r.u16(320), pager = r.u16(322);
  v.set(kCommPort, row);
  if (row == 1) {
    v.set(kCommType, serial_type(r.u16(12)));
    set_line(v, kCommBaudRate, line_settings(r.u16(14)));
    v.set_text(kCommModemReset, r.text(16, kCommText));
    v.set_text(kCommModemInit, r.text(58, kCommText));
    v.set_text(kCommModemDialPrefix, r.text(100, kCommText));
    // Row 1's block has only three texts: the third ends at 142, where the other row's type word
    // begins. The item therefore gets this literal word.
    v.set_text(kCommPortInit, "NULL");
    // A set bit 0 of the dial, trap and paging words gives 3 here but 2 in the other row. The
    // dialback bit reads the same way in both, and the non-PPP bit is 0x8 here but 0x4 there.
    v.set(kCommDialin, flag(dial, 0x1, 3, 2));
    v.set(kCommDialbackRequired, flag(dial, 0x2, 2, 3));
    v.set(kCommNonPppConnections, flag(dial, 0x8, 2, 3));
    v.set(kCommSnmpTrapDelivery, flag(trap, 0x1, 3, 2));
    v.set(kCommPageDelivery, flag(paging, 0x1, 3, 2));
  } else {
    v.set(kCommType, modem_type(r.u16(142)));
    if (v.get(kCommType) == 2) {
      // No modem: fixed values.
      set_line(v, kCommBaudRate, kNoPager);
      // Both loops run over item numbers, so the four texts and the five flags must each stay
      // contiguous. Together with the two set_line calls they fill the whole row before the early
      // return.
      for (int i = kCommModemReset; i <= kCommPortInit; ++i) v.set_text(i, "");
      for (int i = kCommDialin; i <= kCommPageDelivery; ++i) v.set(i, 1);
      set_line(v, kCommPagerBaudRate, kNoPager);
      return;
    }
    set_line(v, kCommBaudRate, line_settings(r.u16(144)));
    v.set_text(kCommModemReset, r.text(146, kCommText));
    v.set_text(kCommModemInit, r.text(188, kCommText));
    v.set_text(kCommModemDialPrefix, r.text(230, kCommText));
    v.set_text(kCommPortInit, r.text(272, kCommText));
    v.set(kCommDialin, flag(dial, 0x1, 2, 3));
    v.set(kCommDialbackRequired, flag(dial, 0x2, 2, 3));
    v.set(kCommNonPppConnections, flag(dial, 0x4, 2, 3));
    v.set(kCommSnmpTrapDelivery, flag(trap, 0x1, 2, 3));
    v.set(kCommPageDelivery, flag(paging, 0x1, 2, 3));
  }
  // Reads back the page delivery item, so it must follow both branches. With paging bit 0 set, row
  // 1 holds 3 and gets kNoPager, while the modem row holds 2 and decodes the pager word.
  set_line(v, kCommPagerBaudRate, v.get(kCommPageDelivery) == 3 ? kNoPager : pager_settings(pager));
}

void decode_comm_tvb(PackedValues& v, const Reply& r, int row, bool* unknown_type) {
  v.set(kCommPort, row);
  v.set(kCommType, tvb_card_type(r.u16(12), unknown_type));
  set_line(v, kCommBaudRate, line_settings(r.u16(14)));
  v.set_text(kCommModemReset, r.text(16, kCommText));
  v.set_text(kCommModemInit, r.text(58, kCommText));
  // From here on the offsets differ from row 1 of decode_comm_pzk, which has this text at 100.
  v.set_text(kCommModemDialPrefix, r.text(120, kCommText));
  v.set_text(kCommPortInit, r.text(162, kCommText));
  v.set(kCommDialin, 2);
  v.set(kCommDialbackRequired, flag(r.u16(206), 0x2, 2, 3));
  v.set(kCommNonPppConnections, 1);
  v.set(kCommSnmpTrapDelivery, 1);
  v.set(kCommPageDelivery, 1);
  set_line(v, kCommPagerBaudRate, pager_settings(r.u16(208)));
}

// -------------------------------------------------------------- event log

std::array<std::uint8_t, 14> event_request(std::uint16_t count) {
  // Zero initialisation leaves the words at 2 and 6 at 0, the same values channel_ioctl writes
  // there before sending.
  std::array<std::uint8_t, 14> r{};
  put16(r.data(), 14);
  put16(r.data() + 4, SMIF_CMD_EVENT_LOG);
  put32(r.data() + 8, 0xFFFFFFFF);
  put16(r.data() + 12, count);
  return r;
}

std::size_t event_entries_in(const Reply& r, std::size_t asked) {
  // Without this check the unsigned subtraction below would wrap for a short reply and yield a
  // huge count.
  if (r.size() < kEventHeaderSize) return 0;
  // The division drops an entry cut off at the end of the reply, so two and a half entries count
  // as two.
  const std::size_t whole = (r.size() - kEventHeaderSize) / kEventEntrySize;
  return whole < asked ? whole : asked;
}

const ItemDef kEventDefs[kEventItems] = {
    {"vqxSm2EventLogIndex", 4, ITEM_SIGNED, ACCESS_RD},
    {"vqxSm2EventLogNumber", 4, ITEM_SIGNED, ACCESS_RD},
    {"vqxSm2EventLogDate", 7, ITEM_RAW, ACCESS_RD},
    {"vqxSm2EventLogMessage", 100, ITEM_STRING, ACCESS_RD},
};

// i is the zero-based place in this reply and should stay below event_entries_in; index is stored
// unchanged as the row's number.
void decode_event(PackedValues& v, const Reply& r, std::size_t i, int index) {
  const std::size_t at = kEventHeaderSize + kEventEntrySize * i;
  v.set(kEventIndex, index);
  v.set(kEventNumber, static_cast<std::int32_t>(r.u32(at)));
  const DateTime t = unpack_datetime(r.u32(at + 4), 1990);
  // The year goes high byte first: 1999 is 0x07CF and becomes 0x07, 0xCF. The seven bytes fill the
  // date item exactly.
  const std::uint8_t date[7] = {static_cast<std::uint8_t>(t.year >> 8), static_cast<std::uint8_t>(t.year),
                                static_cast<std::uint8_t>(t.month),     static_cast<std::uint8_t>(t.day),
                                static_cast<std::uint8_t>(t.hour),      static_cast<std::uint8_t>(t.minute),
                                static_cast<std::uint8_t>(t.second)};
  v.set_bytes(kEventDate, date, sizeof date);
  v.set_text(kEventMessage, r.text(at + 8, 100));
}

// ---------------------------------------------------------------- board NIC

const ItemDef kNicCfgDefs[kNicCfgItems] = {
    {"vqxSm2NicLocation", 4, ITEM_SIGNED, ACCESS_RD},
    {"vqxSm2NicModel", 81, ITEM_STRING, ACCESS_RD},
    {"vqxSm2NicType", 4, ITEM_SIGNED, ACCESS_RD},
    {"vqxSm2NicMacAddress", 6, ITEM_RAW, ACCESS_RD},
    {"vqxSm2NicIpAddress", 4, ITEM_IPADDR, ACCESS_RD},
    {"vqxSm2NicIpSubnetMask", 4, ITEM_IPADDR, ACCESS_RD},
    {"vqxSm2NicEnabledStatus", 4, ITEM_SIGNED, ACCESS_RD},
    {"vqxSm2NicDuplexState", 4, ITEM_SIGNED, ACCESS_RD},
    {"vqxSm2NicSpeed", 4, ITEM_SIGNED, ACCESS_RD},
    {"vqxSm2NicDhcpUse", 4, ITEM_SIGNED, ACCESS_RD},
    {"vqxSm2NicCondition", 4, ITEM_SIGNED, ACCESS_RD},
    {"vqxSm2NicMtu", 4, ITEM_SIGNED, ACCESS_RD},
    {"vqxSm2NicGatewayIpAddress", 4, ITEM_IPADDR, ACCESS_RD},
    {"vqxSm2NicRjbFullQualDnsName", 181, ITEM_STRING, ACCESS_RD},
};

namespace {
// An address word of the reply with its four bytes in reverse order.
void set_reversed(PackedValues& v, int item, const Reply& r, std::size_t at) {
  const std::uint8_t b[4] = {r.u8(at + 3), r.u8(at + 2), r.u8(at + 1), r.u8(at)};
  v.set_bytes(item, b, 4);
}
}  // namespace

// dns may be null. Duplex state and speed are not set here; nicstat_into_cfg supplies them from
// the statistics reply.
int decode_niccfg(PackedValues& v, const Reply& r, const Reply* dns, int row) {
  const std::uint32_t settings = r.u32(16);
  v.set(kNicLocation, row);
  v.set_text(kNicModel, r.text(98, 50));
  v.set(kNicType, 2);
  const auto mac = r.bytes(26, 6);
  v.set_bytes(kNicMacAddress, mac.data(), mac.size());
  set_reversed(v, kNicIpAddress, r, 32);
  set_reversed(v, kNicIpSubnetMask, r, 36);
  v.set(kNicEnabledStatus, (settings & 1) ? 2 : 3);
  // When a DNS reply is present, its bit 0 at offset 12 decides and bit 1 of the settings word is
  // ignored.
  if (dns != nullptr)
    v.set(kNicDhcpUse, (dns->u32(12) & 1) ? 2 : 3);
  else
    v.set(kNicDhcpUse, (settings & 2) ? 2 : 3);
  const int condition = r.u8(23);
  v.set(kNicCondition, condition);
  v.set(kNicMtu, r.u16(24));
  set_reversed(v, kNicGatewayIpAddress, r, 40);
  // Stays empty without a DNS reply; otherwise the host part comes from r and the domain from dns.
  v.set_text(kNicDnsName, "");
  if (dns != nullptr) {
    const std::string name = r.text(48, 50), domain = dns->text(92, 256);
    v.set_text(kNicDnsName, name + "." + domain);
  }
  return condition;
}

void nicstat_into_cfg(PackedValues& cfg, const Reply& s) {
  cfg.set(kNicDuplexState, s.u8(19) != 0 ? 3 : 2);
  cfg.set(kNicSpeed, static_cast<std::int32_t>(s.u32(12)));
}

const ItemDef kNicStatDefs[kNicStatItems] = {
    {"vqxSm2NicStatsLocation", 4, ITEM_SIGNED, ACCESS_RD},
    {"vqxSm2NicXmitBytes", 4, ITEM_UNSIGNED, ACCESS_RD},
    {"vqxSm2NicXmitTotalPackets", 4, ITEM_UNSIGNED, ACCESS_RD},
    {"vqxSm2NicXmitUnicastPackets", 4, ITEM_UNSIGNED, ACCESS_RD},
    {"vqxSm2NicXmitNonUniPackets", 4, ITEM_UNSIGNED, ACCESS_RD},
    {"vqxSm2NicXmitDiscardPackets", 4, ITEM_UNSIGNED, ACCESS_RD},
    {"vqxSm2NicXmitErrorPackets", 4, ITEM_UNSIGNED, ACCESS_RD},
    {"vqxSm2NicXmitQueueLength", 4, ITEM_UNSIGNED, ACCESS_RD},
    {"vqxSm2NicRecvBytes", 4, ITEM_UNSIGNED, ACCESS_RD},
    {"vqxSm2NicRecvTotalPackets", 4, ITEM_UNSIGNED, ACCESS_RD},
    {"vqxSm2NicRecvUnicastPackets", 4, ITEM_UNSIGNED, ACCESS_RD},
    {"vqxSm2NicRecvNonUniPackets", 4, ITEM_UNSIGNED, ACCESS_RD},
    {"vqxSm2NicRecvDiscardPackets", 4, ITEM_UNSIGNED, ACCESS_RD},
    {"vqxSm2NicRecvErrorPackets", 4, ITEM_UNSIGNED, ACCESS_RD},
    {"vqxSm2NicRecvUnknownPackets", 4, ITEM_UNSIGNED, ACCESS_RD},
};

void decode_nicstat(PackedValues& v, const Reply& s, int row) {
  // Entry i - 1 belongs to item i of kNicStatDefs, so both lists must change together. Example:
  // item 8, the received bytes, is read at 100.
  static const std::size_t at[kNicStatItems - 1] = {44, 52, 56, 60, 64, 68, 72, 100, 108, 112, 116, 120, 124, 128};
  v.set(0, row);
  // The cast keeps all 32 bits of the counter: 0xFFFFFFFF is handed over as -1, though the item is
  // declared unsigned.
  for (int i = 1; i < kNicStatItems; ++i) v.set(i, static_cast<std::int32_t>(s.u32(at[i - 1])));
}

}  // namespace zagsm2d
