// The management-board agent's records and rules that need no board: reply
// fields read by offset within what arrived, the status write-back, the
// date-time word, the controller and common value layouts, the controller
// model, the condition roll-up, the SET value rules and the options.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/agents/options/agent_options.h"

namespace zagsm2d {

// ------------------------------------------------------------------ replies

// A reply as it arrived: fields are read only within its length; what lies
// beyond reads as zero.
class Reply {
 public:
  Reply(const void* data, std::size_t length) : p_(static_cast<const std::uint8_t*>(data)), n_(length) {}
  std::size_t size() const { return n_; }
  bool has(std::size_t at, std::size_t count) const { return at <= n_ && count <= n_ - at; }
  std::uint8_t u8(std::size_t at) const { return has(at, 1) ? p_[at] : 0; }
  std::uint16_t u16(std::size_t at) const;
  std::uint32_t u32(std::size_t at) const;
  // The text of a field of `room` bytes: up to its first zero byte, never
  // past the field or the reply.
  std::string text(std::size_t at, std::size_t room) const;
  // `count` bytes of a field, zero where the reply ends.
  std::vector<std::uint8_t> bytes(std::size_t at, std::size_t count) const;
  // Reply command and error code (header).
  std::uint16_t command() const { return u16(4); }
  std::uint32_t error_code() const { return u32(8); }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
};

// Little-endian stores into a byte buffer.
void put16(std::uint8_t* at, std::uint16_t v);
void put32(std::uint8_t* at, std::uint32_t v);

// ------------------------------------------------------------ board packets

// Board generations (Link::generation).
enum Generation { kPzk = 0, kTvb = 1 };

// Reply sizes of the board commands by generation.
inline constexpr std::size_t status_size(int generation) { return generation == kTvb ? 100 : 60; }
inline constexpr std::size_t server_info_size(int generation) { return generation == kTvb ? 386 : 362; }
inline constexpr std::size_t kDriverInfoSize = 316;
inline constexpr std::size_t kCommReplySize = 366;      // command 6 (pzk)
inline constexpr std::size_t kTvbCommReplySize = 268;   // command 0x37
inline constexpr std::size_t kSnmpConfigSize = 382;     // command 0x61
inline constexpr std::size_t kSetSnmpConfigSize = 384;  // command 0x62 as sent
inline constexpr std::size_t kShortReplySize = 12;

// A header-only request of `command` (8 bytes, length 8).
std::array<std::uint8_t, 8> header_request(std::uint16_t command);

// The status write-back (command 3) built from a status reply of the same
// generation with a new status word and date-time word (0: clock not set).
std::vector<std::uint8_t> status_write_back(const Reply& status, int generation, std::uint16_t status_word,
                                            std::uint32_t datetime);

// The reset request (command 0x17): 16 bytes with the confirmation text.
std::array<std::uint8_t, 16> reset_request();

// Set server information (command 5) from a server information reply of
// `size` bytes: system id (bytes 62-71: zeroed, then at most 10 bytes of
// id, never past its end) or server name (bytes 12-61: zeroed, then the first
// 49 bytes of name).
std::vector<std::uint8_t> set_server_info_system_id(const Reply& info, std::size_t size, const std::string& id);
std::vector<std::uint8_t> set_server_info_name(const Reply& info, std::size_t size, const std::string& name);

// Set SNMP configuration (command 0x62): the 0x61 reply with command 0x62,
// reserved 0 and the flag word at byte 12, 384 bytes.
std::vector<std::uint8_t> set_snmp_config(const Reply& config, std::uint32_t flags);

// ------------------------------------------------------------ date and time

// Year base of the firmware date and the board clock: 2000 on a class 4
// board, 1990 on every other class.
inline constexpr int year_base(int board_class) { return board_class == 4 ? 2000 : 1990; }

struct DateTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
// Packs a date-time word: seconds bits 0-5, minutes 6-11, hours 12-16, day
// 17-21, month 22-25, year - base kept to 6 bits in 26-31.
std::uint32_t pack_datetime(const DateTime& t, int base);
// Unpacks one; the year is base + the year bits.
DateTime unpack_datetime(std::uint32_t word, int base);

// "%02d/%02d/%04d" (month, day, year) of the firmware date word.
std::string rom_date_text(std::uint32_t firmware_date, int board_class);
// "%d.0%d" / "%d.%d" of the firmware version's high and low byte, cut to
// what the 6-byte item holds.
std::string rom_revision_text(std::uint16_t firmware_version);
// The 7-byte raw date of the last-data-update item: year (high byte first),
// month, day, hour, minute, second, from a date-time word whose year bits are
// taken as they stand.
std::array<std::uint8_t, 7> raw_datetime(std::uint32_t word);
// The 7-byte raw date of a common row: year (high byte first), month, day,
// then three zero bytes.
std::array<std::uint8_t, 7> raw_date(int year, int month, int day);

// ------------------------------------------------------- generation, model

// Board generation from RJB_GETSMIF's firmware flags: 0x20000 tvb, else
// 0x10000 pzk; nullopt when neither.
std::optional<int> generation_from_flags(std::uint32_t flags);

// Controller model on the first poll (0: not decided).
struct ModelDecision {
  int model = 0;
  bool extended = false;
  bool logged_bad_class = false;  // "ctlr_model is not OK"
};
ModelDecision decide_model(int generation, int board_class, int rjbclass, int subclass);

// ------------------------------------------------------- controller object

// Controller items.
enum CtlrItem {
  kRomDate = 0, kRomRevision, kVideoStatus, kBatteryEnabled, kBatteryStatus, kBatteryPercentCharged,
  kAlertStatus, kPendingAlerts, kSelfTestErrors, kAgentLocation, kLastDataUpdate, kDataStatus,
  kColdReboot, kBadLoginThresh, kBoardSerialNumber, kRemoteSessionStatus, kInterfaceStatus, kSystemId,
  kKeyboardCableStatus, kServerIpAddress, kModel, kSelfTestErrorMask, kMouseCableStatus,
  kVirtualPowerCableStatus, kExternalPowerCableStatus, kHostGuid, kSecurityOverrideSwitch,
  kHardwareVer, kAction, kCtlrItems
};

struct ItemDef {
  const char* name;
  std::uint16_t size;
  std::uint8_t type;    // ITEM_*
  std::uint8_t access;  // ACCESS_*
};
extern const ItemDef kCtlrDefs[kCtlrItems];
inline constexpr std::size_t kCtlrSize = 188;
// Byte offset of a controller item in the packed value area.
std::size_t ctlr_offset(int item);

// The values of an object packed in item order, read and written by item.
class PackedValues {
 public:
  PackedValues(const ItemDef* defs, int count);
  std::size_t offset(int item) const;
  std::size_t size() const { return bytes_.size(); }
  std::int32_t get(int item) const;
  void set(int item, std::int32_t v);
  // A text item: copied, cut to size - 1, zero-filled.
  void set_text(int item, const std::string& text);
  std::string text(int item) const;
  // A raw item: n bytes (at most its size), the rest zero.
  void set_bytes(int item, const std::uint8_t* data, std::size_t n);
  std::vector<std::uint8_t>& bytes() { return bytes_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  // From and into an object's value area of size() bytes.
  void load(const void* values);
  void store(void* values) const;

 private:
  const ItemDef* defs_;
  int count_;
  std::vector<std::uint8_t> bytes_;
};

// The controller's 188 value bytes.
class CtlrValues : public PackedValues {
 public:
  CtlrValues() : PackedValues(kCtlrDefs, kCtlrItems) {}
};

// Items 2-8, 10, 15, 18, 22-24 and 27 from a status reply (the table of the
// controller group): sw the status word, cs the cable status.
void apply_status(CtlrValues& v, const Reply& status, int generation, int board_class, bool extended);
// Item 28 from the SNMP configuration's flag word (class 5).
std::int32_t action_from_flags(std::uint32_t flags);

// Condition roll-up: nullopt when no rule applies (the last value stays).
// nic 0 (no NIC condition: a pzk board) counts as ok, and so does battery
// status 1 (an extended board, which has no battery of its own).
std::optional<int> rollup_condition(std::int32_t interface_status, std::int32_t battery_status,
                                    std::int32_t self_test_errors, int nic_condition);

// ------------------------------------------------------------- SET values

// The system id: at most 10 characters, each of min(length, 10) a digit.
bool valid_system_id(const char* value, std::size_t length);

// What an action value (item 28) asks for.
enum class ActionKind { kRefuse, kReset, kFlags };
ActionKind classify_action(std::uint32_t value);
// The new flag word and item value for a flags action (class 5): the
// action's set/clear bits applied where they change the flag.
struct FlagChange {
  std::uint32_t flags;
  std::int32_t item;
};
FlagChange apply_action_flags(std::uint32_t flags, std::int32_t item, std::uint32_t value);

// ------------------------------------------------------------- common rows

inline constexpr std::size_t kCommonSize = 530;
inline constexpr std::size_t kCommonNameAt = 4, kCommonVersionAt = 260, kCommonDateAt = 267,
                             kCommonPurposeAt = 274;

// Row 2's driver description from a RJB_GETDRVINFO reply: name (byte 0),
// version (50, at most 6 characters), date word (56), purpose (60).
struct DriverInfo {
  std::string name, version, purpose;
  int year = 0, month = 0, day = 0;
};
DriverInfo decode_driver_info(const Reply& r);

// ---------------------------------------------------------------- options

// The options shared with the rack and health agents, with -d in place of -x
// and the period bounded to 60 seconds.
using Options = torvex::server::AgentOptions;
inline constexpr torvex::server::OptionRules kOptionRules{.name = "zagsm2d",
                                                          .debug_option = true,
                                                          .max_poll = 60,
                                                          .bad_poll_trace = "vqxsm2d : init_agent : poll time %d\n",
                                                          .arguments_are_less = false};
Options parse_options(int argc, char** argv);

}  // namespace zagsm2d
