// The board firmware's configuration commands: status (2) and its
// write-back (3), server information (4, 5), communication parameters (6,
// 0x37: the bad-login threshold), the SNMP configuration (0x61, 0x62), the
// security override switch (0x6B) and the reset (0x17).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "sim/board/board.h"
#include "vqxci/linux/smif.h"

namespace torvex::sim::board {
namespace {

uint16_t get16(const Bytes& b, size_t at) { return at + 2 <= b.size() ? b[at] | (b[at + 1] << 8) : 0; }
uint32_t get32(const Bytes& b, size_t at) {
  if (at + 4 > b.size()) return 0;
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24);
}
void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = v & 0xFF;
  b[at + 1] = v >> 8;
}
void put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
}
void put_text(Bytes& b, size_t at, size_t room, const std::string& text) {
  std::memcpy(b.data() + at, text.data(), std::min(room, text.size()));
}
// The text of a zero-padded field (at most room bytes).
std::string field_text(const Bytes& b, size_t at, size_t room) {
  if (at >= b.size()) return {};
  room = std::min(room, b.size() - at);
  const auto* p = reinterpret_cast<const char*>(b.data() + at);
  return std::string(p, strnlen(p, room));
}

// A zeroed answer of `size` bytes: header {size, request's sequence,
// command | 0x8000, 0}, error code 0.
Bytes answer(const Bytes& req, uint16_t command, size_t size) {
  Bytes r(size, 0);
  put16(r, 0, static_cast<uint16_t>(size));
  put16(r, 2, get16(req, 2));
  put16(r, 4, command | SMIF_REPLY_BIT);
  return r;
}

// Status bits a write-back may change.
constexpr uint16_t kWriteBackBits = 0x0001 | 0x0002 | 0x0004 | 0x0040;

std::string hex(uint64_t v, int width) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%0*llX", width, static_cast<unsigned long long>(v));
  return b;
}

// A decimal or 0x-hexadecimal number up to max.
uint64_t parse_number(const std::string& v, uint64_t max) {
  errno = 0;
  char* end = nullptr;
  const unsigned long long n = v.empty() || v[0] == '-' ? 0 : std::strtoull(v.c_str(), &end, 0);
  if (v.empty() || v[0] == '-' || end == nullptr || *end != '\0' || errno != 0 || n > max)
    throw std::invalid_argument("bad number \"" + v + "\"");
  return n;
}

}  // namespace

std::string format_board_clock(uint32_t word, int year_base) {
  char b[64];
  std::snprintf(b, sizeof b, "%04u-%02u-%02u %02u:%02u:%02u", year_base + (word >> 26), (word >> 22) & 0xF,
                (word >> 17) & 0x1F, (word >> 12) & 0x1F, (word >> 6) & 0x3F, word & 0x3F);
  return b;
}

void Board::add_firmware_commands() {
  add_command(SMIF_CMD_STATUS, "board status", [this](const Bytes& req, Path) -> std::optional<Bytes> {
    std::lock_guard<std::mutex> lk(mu_);
    Bytes r = answer(req, SMIF_CMD_STATUS, s_.tvb ? 100 : 60);
    put16(r, 12, fw_.status_word);
    put16(r, 14, fw_.max_users);
    put16(r, 16, fw_.firmware_version);
    put32(r, 18, fw_.firmware_date);
    put32(r, 22, fw_.post_errcode);
    put32(r, 26, fw_.clock);
    put32(r, 30, fw_.hw_revision);
    put_text(r, 34, 20, fw_.serial);
    put16(r, 54, fw_.cable_status);
    put32(r, 56, fw_.latest_event_id);
    if (s_.tvb) {
      put32(r, 60, fw_.cfg_writecount);
      put32(r, 64, fw_.post_errcode_mask);
      r[68] = static_cast<uint8_t>(s_.rjbclass);
      r[69] = fw_.subclass;
    }
    return r;
  });

  add_command(SMIF_CMD_WRITEBACK, "status write-back", [this](const Bytes& req, Path path) -> std::optional<Bytes> {
    const uint16_t want = get16(req, 12);
    const uint32_t clock = get32(req, 26);
    std::ostringstream o;
    {
      std::lock_guard<std::mutex> lk(mu_);
      const uint16_t before = fw_.status_word;
      fw_.status_word = static_cast<uint16_t>((before & ~kWriteBackBits) | (want & kWriteBackBits));
      if (clock != 0) fw_.clock = clock;
      o << path_name(path) << ": write-back " << req.size() << " bytes: status " << hex(want, 4) << " (board "
        << hex(before, 4) << " -> " << hex(fw_.status_word, 4) << ")";
      if (clock != 0) o << " clock " << hex(clock, 8) << " (" << format_board_clock(clock, class_ == 4 ? 2000 : 1990) << ")";
      else o << " clock not set";
    }
    log(o.str());
    return make_reply(req, SMIF_CMD_WRITEBACK | SMIF_REPLY_BIT, 0);
  });

  add_command(SMIF_CMD_SERVER_INFO, "server information", [this](const Bytes& req, Path) -> std::optional<Bytes> {
    std::lock_guard<std::mutex> lk(mu_);
    Bytes r = answer(req, SMIF_CMD_SERVER_INFO, s_.tvb ? 386 : 362);
    put_text(r, 12, 50, fw_.server_name);
    put_text(r, 62, 10, fw_.system_id);
    return r;
  });

  add_command(SMIF_CMD_SET_SERVER_INFO, "set server information",
              [this](const Bytes& req, Path path) -> std::optional<Bytes> {
                if (req.size() < 72) return make_reply(req, SMIF_ERROR_REPLY, 2);
                std::string name = field_text(req, 12, 50), id = field_text(req, 62, 10);
                {
                  std::lock_guard<std::mutex> lk(mu_);
                  fw_.server_name = name;
                  fw_.system_id = id;
                }
                log(std::string(path_name(path)) + ": server information " + std::to_string(req.size()) +
                    " bytes: name \"" + name + "\" system id \"" + id + "\"");
                return make_reply(req, SMIF_CMD_SET_SERVER_INFO | SMIF_REPLY_BIT, 0);
              });

  add_command(SMIF_CMD_COMM, "communication parameters", [this](const Bytes& req, Path) -> std::optional<Bytes> {
    std::lock_guard<std::mutex> lk(mu_);
    Bytes r = answer(req, SMIF_CMD_COMM, 366);
    put16(r, 314, fw_.badlogin_thresh);
    return r;
  });
  add_command(SMIF_CMD_COMM_TVB, "communication parameters (tvb)",
              [this](const Bytes& req, Path) -> std::optional<Bytes> {
                std::lock_guard<std::mutex> lk(mu_);
                Bytes r = answer(req, SMIF_CMD_COMM_TVB, 268);
                put16(r, 204, fw_.badlogin_thresh);
                return r;
              });

  add_command(SMIF_CMD_SNMP_CONFIG, "SNMP configuration", [this](const Bytes& req, Path) -> std::optional<Bytes> {
    std::lock_guard<std::mutex> lk(mu_);
    Bytes r = answer(req, SMIF_CMD_SNMP_CONFIG, 382);
    put32(r, 12, fw_.snmp_flags);
    return r;
  });
  add_command(SMIF_CMD_SET_SNMP_CONFIG, "set SNMP configuration",
              [this](const Bytes& req, Path path) -> std::optional<Bytes> {
                if (req.size() < 16) return make_reply(req, SMIF_ERROR_REPLY, 2);
                const uint32_t flags = get32(req, 12);
                uint32_t before;
                {
                  std::lock_guard<std::mutex> lk(mu_);
                  before = fw_.snmp_flags;
                  fw_.snmp_flags = flags;
                }
                log(std::string(path_name(path)) + ": SNMP configuration " + std::to_string(req.size()) +
                    " bytes: flags " + hex(before, 8) + " -> " + hex(flags, 8));
                return make_reply(req, SMIF_CMD_SET_SNMP_CONFIG | SMIF_REPLY_BIT, 0);
              });

  // The switch state travels in the answer's error-code word.
  add_command(SMIF_CMD_SECURITY_SWITCH, "security override switch",
              [this](const Bytes& req, Path) -> std::optional<Bytes> {
                std::lock_guard<std::mutex> lk(mu_);
                return make_reply(req, SMIF_CMD_SECURITY_SWITCH | SMIF_REPLY_BIT, fw_.security_switch);
              });

  add_command(SMIF_CMD_RESET, "reset", [this](const Bytes& req, Path path) -> std::optional<Bytes> {
    const bool confirmed =
        req.size() >= 16 && std::memcmp(req.data() + 8, SMIF_RESET_CONFIRM, sizeof SMIF_RESET_CONFIRM) == 0;
    if (!confirmed) {
      log(std::string(path_name(path)) + ": reset refused (no confirmation text)");
      return make_reply(req, SMIF_ERROR_REPLY, 3);
    }
    int n;
    {
      std::lock_guard<std::mutex> lk(mu_);
      n = ++fw_.command_resets;
    }
    log(std::string(path_name(path)) + ": board reset by command 0x17 (" + std::to_string(n) + ")");
    return make_reply(req, SMIF_CMD_RESET | SMIF_REPLY_BIT, 0);
  });
}

std::vector<std::string> Board::firmware_fields() {
  return {"status_word",    "max_users",         "firmware_version", "firmware_date", "post_errcode",
          "clock",          "hw_revision",       "serial",           "cable_status",  "latest_event_id",
          "cfg_writecount", "post_errcode_mask", "subclass",         "server_name",   "system_id",
          "badlogin_thresh", "snmp_flags",       "security_switch",  "fwflags"};
}

void Board::set_field(const std::string& field, const std::string& value) {
  std::lock_guard<std::mutex> lk(mu_);
  auto u16 = [&] { return static_cast<uint16_t>(parse_number(value, 0xFFFF)); };
  auto u32 = [&] { return static_cast<uint32_t>(parse_number(value, 0xFFFFFFFF)); };
  if (field == "status_word") fw_.status_word = u16();
  else if (field == "max_users") fw_.max_users = u16();
  else if (field == "firmware_version") fw_.firmware_version = u16();
  else if (field == "firmware_date") fw_.firmware_date = u32();
  else if (field == "post_errcode") fw_.post_errcode = u32();
  else if (field == "clock") fw_.clock = u32();
  else if (field == "hw_revision") fw_.hw_revision = u32();
  else if (field == "serial") fw_.serial = value.substr(0, 20);
  else if (field == "cable_status") fw_.cable_status = u16();
  else if (field == "latest_event_id") fw_.latest_event_id = u32();
  else if (field == "cfg_writecount") fw_.cfg_writecount = u32();
  else if (field == "post_errcode_mask") fw_.post_errcode_mask = u32();
  else if (field == "subclass") fw_.subclass = static_cast<uint8_t>(parse_number(value, 0xFF));
  else if (field == "server_name") fw_.server_name = value.substr(0, 50);
  else if (field == "system_id") fw_.system_id = value.substr(0, 10);
  else if (field == "badlogin_thresh") fw_.badlogin_thresh = u16();
  else if (field == "snmp_flags") fw_.snmp_flags = u32();
  else if (field == "security_switch") fw_.security_switch = u32();
  else if (field == "fwflags") {
    if (value == "tvb") fw_.fwflags = SMIF_FW_TVB;
    else if (value == "pzk") fw_.fwflags = SMIF_FW_PZK;
    else if (value == "both") fw_.fwflags = SMIF_FW_TVB | SMIF_FW_PZK;
    else if (value == "none") fw_.fwflags = 0;
    else if (value == "auto") fw_.fwflags = -1;
    else throw std::invalid_argument("fwflags must be tvb, pzk, both, none or auto");
  } else {
    throw std::invalid_argument("unknown board field \"" + field + "\"");
  }
}

Firmware Board::firmware() const {
  std::lock_guard<std::mutex> lk(mu_);
  return fw_;
}

void Board::set_command_error(uint16_t command, uint32_t code) {
  std::lock_guard<std::mutex> lk(mu_);
  if (code == 0) s_.command_errors.erase(command);
  else s_.command_errors[command] = code;
}

void Board::set_after(int count, const std::string& mode) {
  if (mode != "fail" && mode != "silent" && mode != "off")
    throw std::invalid_argument("after N fail|silent|off");
  std::lock_guard<std::mutex> lk(mu_);
  if (mode == "off") {
    s_.after = -1;
    return;
  }
  s_.after = count < 0 ? 0 : count;
  s_.after_mode = mode;
}

std::string Board::firmware_show() const {
  Firmware f = firmware();
  const int base = board_class() == 4 ? 2000 : 1990;
  std::ostringstream o;
  o << "status word " << hex(f.status_word, 4) << "\n"
    << "firmware " << hex(f.firmware_version, 4) << " date " << hex(f.firmware_date, 8) << "\n"
    << "self-test errors " << hex(f.post_errcode, 8) << " mask " << hex(f.post_errcode_mask, 8) << "\n"
    << "cable status " << hex(f.cable_status, 4) << "\n"
    << "serial \"" << f.serial << "\"\n"
    << "server name \"" << f.server_name << "\" system id \"" << f.system_id << "\"\n"
    << "bad-login threshold " << f.badlogin_thresh << "\n"
    << "snmp flags " << hex(f.snmp_flags, 8) << " security switch " << f.security_switch << "\n"
    << "interface word " << hex(f.interface_word, 8) << "\n";
  if (f.clock != 0)
    o << "clock " << hex(f.clock, 8) << " year offset " << (f.clock >> 26) << " (" << format_board_clock(f.clock, base)
      << ")\n";
  else
    o << "clock not set\n";
  o << "krid resets " << f.krid_resets << " cancels " << f.krid_cancels << ", command resets " << f.command_resets
    << "\n";
  return o.str();
}

}  // namespace torvex::sim::board
