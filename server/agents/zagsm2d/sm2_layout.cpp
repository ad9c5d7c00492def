// The management-board agent's records and rules that need no board.
#include "server/agents/zagsm2d/sm2_layout.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/obj.h"
#include "vqxci/linux/smif.h"

namespace zagsm2d {

// ------------------------------------------------------------------ replies

std::uint16_t Reply::u16(std::size_t at) const {
  // Each byte goes through u8, so a field that straddles the end of the reply keeps the bytes that
  // arrived and gets zero for the rest. The bytes are combined by shifts, which gives the same
  // number on a host of either byte order and needs no alignment.
  return static_cast<std::uint16_t>(u8(at) | (u8(at + 1) << 8));
}
std::uint32_t Reply::u32(std::size_t at) const {
  // The top byte is widened to unsigned before the shift, because a value of 0x80 or more shifted
  // by 24 would not fit a signed int.
  return u8(at) | (u8(at + 1) << 8) | (u8(at + 2) << 16) | (static_cast<std::uint32_t>(u8(at + 3)) << 24);
}
std::string Reply::text(std::size_t at, std::size_t room) const {
  // This check has to come first: with at beyond n_ the subtraction below would wrap to a huge
  // size and the read would leave the reply.
  if (at >= n_) return {};
  room = std::min(room, n_ - at);
  const auto* s = reinterpret_cast<const char*>(p_ + at);
  // The field need not hold a zero byte; strnlen stops at room, so a completely filled field comes
  // back whole.
  return std::string(s, strnlen(s, room));
}
std::vector<std::uint8_t> Reply::bytes(std::size_t at, std::size_t count) const {
  // The result has count bytes even when the reply is shorter, so request builders can write at
  // fixed offsets into it without checking what arrived.
  std::vector<std::uint8_t> out(count, 0);
  for (std::size_t i = 0; i < count; ++i) out[i] = u8(at + i);
  return out;
}

void put16(std::uint8_t* at, std::uint16_t v) {
  at[0] = v & 0xFF;
  at[1] = v >> 8;
}
void put32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = (v >> (8 * i)) & 0xFF;
}

// ------------------------------------------------------------ board packets

std::array<std::uint8_t, 8> header_request(std::uint16_t command) {
  // Value initialisation leaves bytes 2-3 and 6-7 zero; only the length and the command are filled
  // in.
  std::array<std::uint8_t, 8> r{};
  put16(r.data(), 8);
  put16(r.data() + 4, command);
  return r;
}

// Builds the packet from zeroes and copies field by field, since source and target offsets differ:
// firmware_date is read at 18 but written at 17, and the serial number is read at 34 but written
// at 33. Bytes no line writes, such as 25 and 53, go out as zero. Fields missing from a short
// reply also become zero through Reply.
std::vector<std::uint8_t> status_write_back(const Reply& st, int generation, std::uint16_t status_word,
                                            std::uint32_t datetime) {
  const std::size_t size = status_size(generation);
  std::vector<std::uint8_t> w(size, 0);
  std::uint8_t* p = w.data();
  put16(p, static_cast<std::uint16_t>(size));
  put16(p + 4, SMIF_CMD_WRITEBACK);
  put16(p + 12, status_word);
  put16(p + 14, st.u16(14));          // max_users
  p[16] = st.u8(16);                  // first byte of firmware_version
  put32(p + 17, st.u32(18));          // firmware_date
  put32(p + 21, st.u32(22));          // post_errcode
  put32(p + 26, datetime);
  for (int i = 0; i < 3; ++i) p[30 + i] = st.u8(30 + i);    // hw_revision, three bytes
  for (int i = 0; i < 20; ++i) p[33 + i] = st.u8(34 + i);   // board_serial_number
  put16(p + 54, st.u16(54));          // cable_status
  put32(p + 56, st.u32(56));          // latest_event_id
  // These fields lie beyond the 60 bytes of a pzk packet, so writing them for that generation
  // would run past the buffer.
  if (generation == kTvb) {
    put32(p + 60, st.u32(60));        // cfg_writecount
    put32(p + 64, st.u32(64));        // post_errcode_mask
    p[68] = st.u8(68);                // rjbclass
    // Reply bytes 70-99 land on 69-98, one lower than they were read, which leaves byte 99 of the
    // packet zero.
    for (int i = 0; i < 30; ++i) p[69 + i] = st.u8(70 + i);
  }
  return w;
}

std::array<std::uint8_t, 16> reset_request() {
  std::array<std::uint8_t, 16> r{};
  put16(r.data(), 16);
  put16(r.data() + 4, SMIF_CMD_RESET);
  // The copy takes the whole constant, so it must fit in the 8 bytes that remain after the header.
  std::memcpy(r.data() + 8, SMIF_RESET_CONFIRM, sizeof SMIF_RESET_CONFIRM);
  return r;
}

namespace {
// Starts from the board's own reply so that a set request carries the current value of every field
// the caller does not change. Only the first 8 bytes are rewritten here. The size must be at least
// 8, and large enough for the field the caller then overwrites.
std::vector<std::uint8_t> server_info_request(const Reply& info, std::size_t size) {
  std::vector<std::uint8_t> r = info.bytes(0, size);
  put16(r.data(), static_cast<std::uint16_t>(size));
  put16(r.data() + 2, 0);
  put16(r.data() + 4, SMIF_CMD_SET_SERVER_INFO);
  put16(r.data() + 6, 0);
  return r;
}
}  // namespace

std::vector<std::uint8_t> set_server_info_system_id(const Reply& info, std::size_t size, const std::string& id) {
  std::vector<std::uint8_t> r = server_info_request(info, size);
  // The old id is cleared first; otherwise a shorter new one would keep the tail of the old. An id
  // of 10 characters fills the field and leaves no zero at its end.
  std::memset(r.data() + 62, 0, 10);
  std::memcpy(r.data() + 62, id.data(), std::min<std::size_t>(id.size(), 10));
  return r;
}

std::vector<std::uint8_t> set_server_info_name(const Reply& info, std::size_t size, const std::string& name) {
  std::vector<std::uint8_t> r = server_info_request(info, size);
  std::memset(r.data() + 12, 0, 50);
  // Copying at most 49 of the 50 bytes keeps byte 61 zero, so the stored name stays terminated
  // however long the input is.
  std::memcpy(r.data() + 12, name.data(), std::min<std::size_t>(name.size(), 49));
  return r;
}

std::vector<std::uint8_t> set_snmp_config(const Reply& config, std::uint32_t flags) {
  std::vector<std::uint8_t> r = config.bytes(0, kSnmpConfigSize);
  // The request is two bytes longer than the reply it is built from; bytes 382-383 are added as
  // zero.
  r.resize(kSetSnmpConfigSize, 0);
  put16(r.data() + 2, 0);
  put16(r.data() + 4, SMIF_CMD_SET_SNMP_CONFIG);
  put16(r.data() + 6, 0);
  put32(r.data() + 12, flags);
  return r;
}

// ------------------------------------------------------------ date and time

std::uint32_t pack_datetime(const DateTime& t, int base) {
  // The year offset is cut to 6 bits, so only base to base + 63 survives a round trip. With base
  // 1990, 2003 is stored as 13; with base 2000 it is stored as 3. Pack and unpack must therefore
  // use the same base.
  const std::uint32_t year = static_cast<std::uint32_t>(t.year - base) & 0x3F;
  return (static_cast<std::uint32_t>(t.second) & 0x3F) | ((static_cast<std::uint32_t>(t.minute) & 0x3F) << 6) |
         ((static_cast<std::uint32_t>(t.hour) & 0x1F) << 12) | ((static_cast<std::uint32_t>(t.day) & 0x1F) << 17) |
         ((static_cast<std::uint32_t>(t.month) & 0xF) << 22) | (year << 26);
}

DateTime unpack_datetime(std::uint32_t w, int base) {
  DateTime t;
  t.second = w & 0x3F;
  t.minute = (w >> 6) & 0x3F;
  t.hour = (w >> 12) & 0x1F;
  t.day = (w >> 17) & 0x1F;
  t.month = (w >> 22) & 0xF;
  // The year occupies the top six bits, so the shift alone isolates it and no mask is needed. No
  // field is range-checked: a word of all ones gives month 15 and day 31.
  t.year = base + static_cast<int>(w >> 26);
  return t;
}

std::string rom_date_text(std::uint32_t firmware_date, int board_class) {
  const DateTime t = unpack_datetime(firmware_date, year_base(board_class));
  char b[16];
  std::snprintf(b, sizeof b, "%02d/%02d/%04d", t.month, t.day, t.year);
  return b;
}

std::string rom_revision_text(std::uint16_t version) {
  const int hi = version >> 8, lo = version & 0xFF;
  char b[6];  // the item's size
  // A low byte up to 9 gets a leading zero, so 0x0105 reads 1.05 and 0x010A reads 1.10. snprintf
  // cuts at five characters plus the zero, which turns 0xFFFF into 255.2.
  std::snprintf(b, sizeof b, lo <= 9 ? "%d.0%d" : "%d.%d", hi, lo);
  return b;
}

std::array<std::uint8_t, 7> raw_datetime(std::uint32_t w) {
  // With base 0 the year is just the 6 stored bits, 0 to 63, so the first byte of the result is
  // always zero.
  const DateTime t = unpack_datetime(w, 0);
  return {static_cast<std::uint8_t>(t.year >> 8), static_cast<std::uint8_t>(t.year), static_cast<std::uint8_t>(t.month),
          static_cast<std::uint8_t>(t.day),       static_cast<std::uint8_t>(t.hour), static_cast<std::uint8_t>(t.minute),
          static_cast<std::uint8_t>(t.second)};
}

std::array<std::uint8_t, 7> raw_date(int year, int month, int day) {
  // The year is split high byte first, unlike the little-endian board packets: 1998 is 0x7CE and
  // becomes 7, 0xCE.
  return {static_cast<std::uint8_t>(year >> 8), static_cast<std::uint8_t>(year), static_cast<std::uint8_t>(month),
          static_cast<std::uint8_t>(day), 0, 0, 0};
}

// ------------------------------------------------------- generation, model

std::optional<int> generation_from_flags(std::uint32_t flags) {
  if (flags & SMIF_FW_TVB) return kTvb;
  if (flags & SMIF_FW_PZK) return kPzk;
  return std::nullopt;
}

// The tests run in order of precedence: a pzk board is model 2 whatever its class, then board
// classes 5, 3 and 4 decide, and only then the rjbclass and subclass. The complaint is raised only
// when none of these match; rjbclass 1 with a subclass other than 0 or 1 yields model 0 without
// it.
ModelDecision decide_model(int generation, int board_class, int rjbclass, int subclass) {
  ModelDecision d;
  if (generation == kPzk) {
    d.model = 2;
  } else if (board_class == 5) {
    d.model = 5;
  } else if (board_class == 3) {
    d.model = 4;
  } else if (board_class == 4) {
    d.model = 6;
  } else if (rjbclass == 1) {
    d.model = subclass == 1 ? 4 : subclass == 0 ? 3 : 0;
  } else {
    d.logged_bad_class = true;
  }
  // Extended follows from the model alone, so it must be worked out after the chain above. Model 4
  // can be reached by class 3 or by rjbclass 1 with subclass 1.
  d.extended = d.model == 4 || d.model == 5 || d.model == 6;
  return d;
}

// ------------------------------------------------------- controller object

const ItemDef kCtlrDefs[kCtlrItems] = {
    {"vqxSm2CntlrRomDate", 11, ITEM_STRING, ACCESS_RD},
    {"vqxSm2CntlrRomRevision", 6, ITEM_STRING, ACCESS_RD},
    {"vqxSm2CntlrVideoStatus", 4, ITEM_SIGNED, ACCESS_RD},
    {"vqxSm2CntlrBatteryEnabled", 4, ITEM_SIGNED, ACCESS_RDWR},
    {"vqxSm2CntlrBatteryStatus", 4, ITEM_SIGNED, ACCESS_RD},
    {"vqxSm2CntlrBatteryPercentCharged", 4, ITEM_SIGNED, ACCESS_RD},
    {"vqxSm2CntlrAlertStatus", 4, ITEM_SIGNED, ACCESS_RDWR},
    {"vqxSm2CntlrPendingAlerts", 4, ITEM_SIGNED, ACCESS_RDWR},
    {"vqxSm2CntlrSelfTestErrors", 4, ITEM_SIGNED, ACCESS_RD},
    {"vqxSm2CntlrAgentLocation", 4, ITEM_SIGNED, ACCESS_RD},
    {"vqxSm2CntlrLastDataUpdate", 7, ITEM_RAW, ACCESS_RD},
    {"vqxSm2CntlrDataStatus", 4, ITEM_SIGNED, ACCESS_RD},
    {"vqxSm2CntlrColdReboot", 4, ITEM_SIGNED, ACCESS_RDWR},
    {"vqxSm2CntlrBadLoginAttemptsThresh", 4, ITEM_SIGNED, ACCESS_RD},
    {"vqxSm2CntlrBoardSerialNumber", 41, ITEM_STRING, ACCESS_RD},
    {"vqxSm2CntlrRemoteSessionStatus", 4, ITEM_SIGNED, ACCESS_RD},
    {"vqxSm2CntlrInterfaceStatus", 4, ITEM_SIGNED, ACCESS_RD},
    {"vqxSm2CntlrSystemId", 15, ITEM_STRING, ACCESS_RDWR},
    {"vqxSm2CntlrKeyboardCableStatus", 4, ITEM_SIGNED, ACCESS_RD},
    {"vqxSm2ServerIpAddress", 4, ITEM_IPADDR, ACCESS_RD},
    {"vqxSm2CntlrModel", 4, ITEM_SIGNED, ACCESS_RD},
    {"vqxSm2CntlrSelfTestErrorMask", 4, ITEM_SIGNED, ACCESS_RD},
    {"vqxSm2CntlrMouseCableStatus", 4, ITEM_SIGNED, ACCESS_RD},
    {"vqxSm2CntlrVirtualPowerCableStatus", 4, ITEM_SIGNED, ACCESS_RD},
    {"vqxSm2CntlrExternalPowerCableStatus", 4, ITEM_SIGNED, ACCESS_RD},
    {"vqxSm2CntlrHostGUID", 16, ITEM_RAW, ACCESS_RD},
    {"vqxSm2CntlrlMXSecurityOverrideSwitchState", 4, ITEM_SIGNED, ACCESS_RD},
    {"vqxSm2CntlrHardwareVer", 4, ITEM_SIGNED, ACCESS_RD},
    {"vqxSm2CntlrAction", 4, ITEM_SIGNED, ACCESS_RDWR},
};

// Builds a temporary value area for each call just to add up the sizes. Passing kCtlrItems gives
// the total size.
std::size_t ctlr_offset(int item) { return CtlrValues().offset(item); }

// Keeps the pointer to the definitions rather than a copy, so the table must outlive this object.
PackedValues::PackedValues(const ItemDef* defs, int count) : defs_(defs), count_(count) {
  std::size_t size = 0;
  for (int i = 0; i < count; ++i) size += defs[i].size;
  bytes_.assign(size, 0);
}

// Items are packed without padding, so an offset is the sum of the sizes before it. Changing a
// size or the order in the table moves every later item.
std::size_t PackedValues::offset(int item) const {
  std::size_t at = 0;
  for (int i = 0; i < item && i < count_; ++i) at += defs_[i].size;
  return at;
}

// Copies through memcpy because packed items need not be aligned; the video status, for one,
// starts at byte 17. Four bytes are moved in host order whatever the table says, so get and set
// suit only the 4-byte items.
std::int32_t PackedValues::get(int item) const {
  std::int32_t v;
  std::memcpy(&v, bytes_.data() + offset(item), 4);
  return v;
}
void PackedValues::set(int item, std::int32_t v) { std::memcpy(bytes_.data() + offset(item), &v, 4); }
void PackedValues::set_text(int item, const std::string& text) {
  const std::size_t size = defs_[item].size;
  std::uint8_t* p = bytes_.data() + offset(item);
  std::memset(p, 0, size);
  std::memcpy(p, text.data(), std::min(text.size(), size - 1));
}
std::string PackedValues::text(int item) const {
  const auto* p = reinterpret_cast<const char*>(bytes_.data() + offset(item));
  return std::string(p, strnlen(p, defs_[item].size));
}
void PackedValues::set_bytes(int item, const std::uint8_t* data, std::size_t n) {
  const std::size_t size = defs_[item].size;
  std::uint8_t* p = bytes_.data() + offset(item);
  std::memset(p, 0, size);
  // A null pointer with zero length is how apply_status clears a raw item; memcpy must not be
  // handed the null pointer even for zero bytes.
  if (data != nullptr && n != 0) std::memcpy(p, data, std::min(n, size));
}
// The length comes from this object, not from the caller, so the area passed to load or store must
// hold at least size() bytes.
void PackedValues::load(const void* values) { std::memcpy(bytes_.data(), values, bytes_.size()); }
void PackedValues::store(void* values) const { std::memcpy(values, bytes_.data(), bytes_.size()); }

void apply_status(CtlrValues& v, const Reply& st, int generation, int board_class, bool ext) {
  const std::uint16_t sw = st.u16(12), cs = st.u16(54);
  auto bit = [](bool on, int yes, int no) { return on ? yes : no; };
  // On an extended board bit 0x08 of the status word does not feed this item; for the remaining
  // extended classes it decides the virtual power cable further down.
  v.set(kVideoStatus, ext ? 1 : bit(sw & 0x08, 2, 3));
  v.set(kBatteryEnabled, ext ? 4 : bit(sw & 0x01, 2, 3));
  // Bit 0x4000 is tested before 0x8000, so a cable status of 0xC000 gives 4, not 3.
  v.set(kBatteryStatus, ext ? 1 : (cs & 0x4000) ? 4 : (cs & 0x8000) ? 3 : 2);
  v.set(kBatteryPercentCharged, ext ? 0 : cs & 0xFF);
  v.set(kAlertStatus, board_class == 5 ? 1 : bit(sw & 0x02, 2, 3));
  // The polarity is the reverse of the alert status: a set bit gives 3 here and 2 there.
  v.set(kPendingAlerts, board_class == 5 ? 1 : bit(sw & 0x04, 3, 2));
  v.set(kSelfTestErrors, static_cast<std::int32_t>(st.u32(22)));
  // The reply word at byte 30 serves two items: on a pzk board it is a date-time word, while on an
  // extended tvb board it goes to the hardware version as a plain number.
  if (generation == kPzk) {
    const auto d = raw_datetime(st.u32(30));
    v.set_bytes(kLastDataUpdate, d.data(), d.size());
  } else {
    // The item is cleared explicitly, so a date left from an earlier call does not survive in v.
    v.set_bytes(kLastDataUpdate, nullptr, 0);
  }
  v.set(kRemoteSessionStatus, bit(sw & 0x10, 2, 3));
  v.set(kKeyboardCableStatus, bit(sw & 0x20, 2, 3));
  v.set(kMouseCableStatus, ext ? bit(sw & 0x80, 2, 3) : 1);
  // Both power items stay 1 on a board that is not extended.
  int vpower = 1, epower = 1;
  if (ext) {
    if (board_class == 5) {
      vpower = 4;
      epower = 6;
    } else if (board_class == 4) {
      // Bit 0x08 counts for virtual power but not for the external power below: a cable status of
      // 0x08 alone gives 2 and 3.
      vpower = (cs & (0x08 | 0x10 | 0x20)) ? 2 : 3;
      const bool a = cs & (0x10 | 0x20), b = cs & 0x04;
      epower = a && b ? 5 : a ? 4 : b ? 2 : 3;
    } else {
      vpower = bit(sw & 0x08, 2, 3);
      epower = (cs & 0x4000) ? 3 : 2;
    }
  }
  v.set(kVirtualPowerCableStatus, vpower);
  v.set(kExternalPowerCableStatus, epower);
  v.set(kHardwareVer, generation == kTvb && ext ? static_cast<std::int32_t>(st.u32(30)) : 0);
}

std::int32_t action_from_flags(std::uint32_t flags) {
  // Bit 0 is always set, and each flag sets exactly one bit of its pair: 0x02 or 0x04 for the
  // first, 0x08 or 0x10 for the second. Flags 0 give 0x15 and flags 3 give 0x0B.
  return 1 | ((flags & 1) ? 0x02 : 0x04) | ((flags & 2) ? 0x08 : 0x10);
}

std::optional<int> rollup_condition(std::int32_t is, std::int32_t battery, std::int32_t errors, int nic) {
  const int n = nic == 0 ? 2 : nic;
  // An extended board has no battery of its own and always reports 1.
  const int bs = battery == 1 ? 2 : battery;
  // The order settles overlaps: an interface status of 3 together with a battery status of 3 gives
  // 3, because that rule is tried before the one for 4. A battery status of 4 counts only while
  // the interface status is 2.
  if (is == 2 && bs == 2 && errors == 0 && n == 2) return 2;
  if ((is == 2 && bs == 4) || bs == 3 || errors != 0 || n == 3) return 3;
  if (is == 3 || n == 4) return 4;
  return std::nullopt;
}

// ------------------------------------------------------------- SET values

bool valid_system_id(const char* value, std::size_t length) {
  // Only the first 10 characters are looked at, the same number set_server_info_system_id copies,
  // so a letter in eleventh place does not matter. An empty value passes.
  const std::size_t n = std::min<std::size_t>(length, 10);
  for (std::size_t i = 0; i < n; ++i)
    if (value[i] < '0' || value[i] > '9') return false;
  return true;
}

namespace {
constexpr std::uint32_t kFlag0On = 0x80000002, kFlag0Off = 0x80000004, kFlag1On = 0x80000008,
                        kFlag1Off = 0x80000010;
// Demands every bit of the mask. The masks include bit 31, so 0x02 alone does not match kFlag0On.
bool has(std::uint32_t v, std::uint32_t bits) { return (v & bits) == bits; }
}  // namespace

ActionKind classify_action(std::uint32_t v) {
  // Setting and clearing the same flag is refused before the reset test, so 0x80000007 is refused
  // although its lowest bit is set.
  if ((has(v, kFlag0On) && has(v, kFlag0Off)) || (has(v, kFlag1On) && has(v, kFlag1Off))) return ActionKind::kRefuse;
  if (v & 1) return ActionKind::kReset;
  // Bit 31 is not required here: 0x10 is classed as a flags action, yet apply_action_flags then
  // leaves flags and item as they were.
  if (v & 0x1E) return ActionKind::kFlags;
  return ActionKind::kRefuse;
}

FlagChange apply_action_flags(std::uint32_t f, std::int32_t item, std::uint32_t v) {
  // The exclusive or swaps the pair 0x02 and 0x04, which works only if the item holds exactly one
  // of them and agrees with the flag, as action_from_flags ensures. Doing it only when the flag
  // changes keeps the two in step. From flags 0 and item 0x15, value 0x80000002 gives flags 1 and
  // item 0x13.
  if (has(v, kFlag0On) && !(f & 1)) f |= 1, item ^= 0x06;
  else if (has(v, kFlag0Off) && (f & 1)) f &= ~1u, item ^= 0x06;
  if (has(v, kFlag1On) && !(f & 2)) f |= 2, item ^= 0x18;
  else if (has(v, kFlag1Off) && (f & 2)) f &= ~2u, item ^= 0x18;
  return {f, item};
}

// ------------------------------------------------------------- common rows

DriverInfo decode_driver_info(const Reply& r) {
  DriverInfo d;
  d.name = r.text(0, 50);
  d.version = r.text(50, 6);
  const std::uint32_t w = r.u32(56);
  // The year is stored in full above 4 month bits and 5 day bits, so no year base is added, unlike
  // the firmware date word.
  d.year = static_cast<int>(w >> 9);
  d.month = (w >> 5) & 0xF;
  d.day = w & 0x1F;
  // Reads at most 255 characters, one short of the 256 bytes between offset 60 and the end of a
  // full reply.
  d.purpose = r.text(60, 255);
  return d;
}

// ---------------------------------------------------------------- options

Options parse_options(int argc, char** argv) { return torvex::server::parse_agent_options(argc, argv, kOptionRules); }

}  // namespace zagsm2d
