// The management-board agent's communication, event-log and board NIC
// records: the item layouts (values packed in item order) and the decoders
// of the board's replies, read by offset within what arrived.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/agents/zagsm2d/sm2_layout.h"

namespace zagsm2d {

// ---------------------------------------------------------- communication

// Line settings of a port, as the items publish them.
struct LineSettings {
  int baud = 0, parity = 0, data_bits = 0, stop_bits = 0;
  bool operator==(const LineSettings&) const = default;
};
// Serial port, modem and tvb card: baud bits 4-7 x 300; parity bits 2-3
// (0: 2, 1: 3, 2: 4, 3: 1); data bits bit 1 (2 set, 3 clear); stop bits bit 0
// (3 set, 2 clear).
LineSettings line_settings(std::uint16_t word);
// Pager: baud bits 4-11 x 300; parity bits 2-3 (1: 3, 2: 4, 0 and 3: 2);
// data and stop bits as above.
LineSettings pager_settings(std::uint16_t word);
// Item 1 of the rows: serial port mode (0: 2, 1: 3, other 1), modem type
// (0: 2, 1: 3, 2: 4, 3: 5, other 1), tvb card type (0: 2, 1: 3, 2: 4, 4: 5,
// other 1 and *unknown set).
int serial_type(std::uint16_t mode);
int modem_type(std::uint16_t type);
int tvb_card_type(std::uint16_t type, bool* unknown);

enum CommItem {
  kCommPort = 0, kCommType, kCommBaudRate, kCommParity, kCommDataBits, kCommStopBits, kCommModemReset,
  kCommModemInit, kCommModemDialPrefix, kCommPortInit, kCommDialin, kCommDialbackRequired,
  kCommNonPppConnections, kCommSnmpTrapDelivery, kCommPageDelivery, kCommPagerBaudRate, kCommPagerParity,
  kCommPagerDataBits, kCommPagerStopBits, kCommPcmciaModel, kCommItems
};
extern const ItemDef kCommDefs[kCommItems];
inline constexpr std::size_t kCommSize = 313;
inline constexpr std::size_t kPcmciaReplySize = 104;  // instance at 12, 80-character model from 20

// Row 1 (serial port) or row 2 (modem) from the command 6 reply.
void decode_comm_pzk(PackedValues& v, const Reply& r, int row);
// The tvb row (item 0 = row) from the command 0x37 reply; item 19 is left
// alone. *unknown_type is set for a card type without a value.
void decode_comm_tvb(PackedValues& v, const Reply& r, int row, bool* unknown_type);

// -------------------------------------------------------------- event log

inline constexpr std::size_t kEventEntrySize = 108;
inline constexpr std::size_t kEventHeaderSize = 16;
// One read holds at most this many entries (the reply length is a u16).
inline constexpr std::size_t kMaxEvents = 606;
inline constexpr std::size_t event_reply_size(std::size_t count) {
  return kEventEntrySize * count + kEventHeaderSize;
}
// The 14-byte request: command 0x0F, u32 0xFFFFFFFF at 8, count at 12.
std::array<std::uint8_t, 14> event_request(std::uint16_t count);
// The whole log's entry count (u16 at 12) and the first entry's date-time word (u32 at 20).
inline std::uint16_t event_count(const Reply& r) { return r.u16(12); }
inline std::uint32_t event_first_datetime(const Reply& r) { return r.u32(20); }
// Entries the reply carries whole (at most `asked`).
std::size_t event_entries_in(const Reply& r, std::size_t asked);

enum EventItem { kEventIndex = 0, kEventNumber, kEventDate, kEventMessage, kEventItems };
extern const ItemDef kEventDefs[kEventItems];
inline constexpr std::size_t kEventSize = 115;
// Row `index` from entry i of the reply: number, date (year from 1990 on
// every board class), message (at most 99 characters).
void decode_event(PackedValues& v, const Reply& r, std::size_t i, int index);

// ---------------------------------------------------------------- board NIC

enum NicCfgItem {
  kNicLocation = 0, kNicModel, kNicType, kNicMacAddress, kNicIpAddress, kNicIpSubnetMask, kNicEnabledStatus,
  kNicDuplexState, kNicSpeed, kNicDhcpUse, kNicCondition, kNicMtu, kNicGatewayIpAddress, kNicDnsName,
  kNicCfgItems
};
extern const ItemDef kNicCfgDefs[kNicCfgItems];
inline constexpr std::size_t kNicCfgSize = 312;
inline constexpr std::size_t kNicSettingsSize = 276;  // command 0x32 (pkt_8032)
inline constexpr std::size_t kNicStatsSize = 156;     // command 0x34
inline constexpr std::size_t kDnsReplySize = 348;     // command 0x3D

// Items 0-6 and 9-13 from the settings reply R (and on an extended board the
// DNS reply D); the board NIC condition (R's nic_condition) is returned.
int decode_niccfg(PackedValues& v, const Reply& settings, const Reply* dns, int row);
// Items 7 (duplex) and 8 (speed) of niccfg from the statistics reply.
void nicstat_into_cfg(PackedValues& cfg, const Reply& stats);

inline constexpr int kNicStatItems = 15;
extern const ItemDef kNicStatDefs[kNicStatItems];
inline constexpr std::size_t kNicStatSize = 60;
void decode_nicstat(PackedValues& v, const Reply& stats, int row);

}  // namespace zagsm2d
