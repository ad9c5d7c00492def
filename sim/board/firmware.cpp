// The board firmware's configuration commands: status (2) and its
// write-back (3), server information (4, 5), communication parameters (6,
// 0x37: the bad-login threshold), the SNMP configuration (0x61, 0x62), the
// security override switch (0x6B) and the reset (0x17).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "sim/board/board.h"
#include "sim/board/board_snmp.h"
#include "vqxci/linux/smif.h"

namespace torvex::sim::board {
namespace {

// Little-endian read: bytes 34 12 give 0x1234. A field that does not fit wholly in the packet
// reads as 0 rather than failing, so handlers can read optional words of a short request without
// checking its size first.
uint16_t get16(const Bytes& b, size_t at) { return at + 2 <= b.size() ? b[at] | (b[at + 1] << 8) : 0; }
uint32_t get32(const Bytes& b, size_t at) {
  // Too short for all four bytes gives 0, which the write-back relies on: a request that ends
  // before offset 30 leaves the clock as it is.
  if (at + 4 > b.size()) return 0;
  // The top byte is widened before the shift, because a byte of 0x80 or more moved up 24 places
  // would reach the sign bit of an int.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24);
}
// Neither this nor put32 checks the offset, so the caller must have sized the buffer to hold the
// whole field.
void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = v & 0xFF;
  b[at + 1] = v >> 8;
}
// Low byte first, the mirror of get32: 0x12345678 is stored as 78 56 34 12.
void put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
}
// Longer text is cut to the room, and no terminator or padding is written. The rest of the field
// is zero only because the buffers come zeroed from answer(), so this must not be used to
// overwrite an older text.
void put_text(Bytes& b, size_t at, size_t room, const std::string& text) {
  std::memcpy(b.data() + at, text.data(), std::min(room, text.size()));
}
// The text of a zero-padded field (at most room bytes).
std::string field_text(const Bytes& b, size_t at, size_t room) {
  // A field that begins beyond the packet is an empty text. The check must come first, since the
  // subtraction on the next line would wrap around otherwise.
  if (at >= b.size()) return {};
  room = std::min(room, b.size() - at);
  const auto* p = reinterpret_cast<const char*>(b.data() + at);
  // The length stops at the first zero byte or at the end of the room, so a text that fills its
  // field without a terminator is still read within bounds.
  return std::string(p, strnlen(p, room));
}

// A zeroed answer of `size` bytes: header {size, request's sequence,
// command | 0x8000, 0}, error code 0.
Bytes answer(const Bytes& req, uint16_t command, size_t size) {
  // Whatever a handler does not fill in goes out as zero. The size must cover the highest offset
  // the handler writes, and must fit in 16 bits because the header's size word is cut to that.
  Bytes r(size, 0);
  put16(r, 0, static_cast<uint16_t>(size));
  // The request's sequence is echoed; a request too short to carry one is answered with 0.
  put16(r, 2, get16(req, 2));
  put16(r, 4, command | SMIF_REPLY_BIT);
  return r;
}

// Status bits a write-back may change; 0x0200 clears the event log.
constexpr uint16_t kWriteBackBits = 0x0001 | 0x0002 | 0x0004 | 0x0040;
// Kept out of kWriteBackBits on purpose of its use: it asks for an action once, and a write-back
// never stores it in the status word.
constexpr uint16_t kClearEventLog = 0x0200;

// The width is a minimum that pads with zeros: hex(0x40, 4) gives 0x0040, and a larger value
// simply takes more digits. Sixteen digits with the prefix still fit the buffer.
std::string hex(uint64_t v, int width) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%0*llX", width, static_cast<unsigned long long>(v));
  return b;
}

// A decimal or 0x-hexadecimal number up to max.
uint64_t parse_number(const std::string& v, uint64_t max) {
  // strtoull reports overflow only by setting errno and never clears it, so an old error would
  // make a good number look bad.
  errno = 0;
  char* end = nullptr;
  // Empty text and a leading minus are kept away from strtoull, which would take the first as 0
  // and wrap the second into a huge value. Base 0 lets the prefix choose the radix.
  const unsigned long long n = v.empty() || v[0] == '-' ? 0 : std::strtoull(v.c_str(), &end, 0);
  // The end pointer must have reached the terminator, so "12x" is refused, as is a value over max:
  // 65536 fails for a 16-bit field instead of being cut to 0.
  if (v.empty() || v[0] == '-' || end == nullptr || *end != '\0' || errno != 0 || n > max)
    throw std::invalid_argument("bad number \"" + v + "\"");
  // Callers narrow the result with a cast, which loses nothing because n is at most the max they
  // passed.
  return n;
}

// "a.b.c.d" as the board keeps an address: a.b.c.d is the word's high byte first.
uint32_t parse_dotted(const std::string& v) {
  unsigned a, b, c, d;
  char tail;
  if (std::sscanf(v.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 || b > 255 || c > 255 || d > 255)
    throw std::invalid_argument("bad address \"" + v + "\"");
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// Takes six hexadecimal parts separated by colons and writes them to out in the order given; out
// must have room for 6 bytes.
void parse_mac(const std::string& v, uint8_t* out) {
  unsigned m[6];
  char tail;
  // As in parse_dotted, a seventh converted item means that something follows the address.
  if (std::sscanf(v.c_str(), "%x:%x:%x:%x:%x:%x%c", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5], &tail) != 6)
    throw std::invalid_argument("bad MAC address \"" + v + "\"");
  for (int i = 0; i < 6; ++i) {
    // %x accepts more than two digits, so a part such as 1FF has to be refused here before it is
    // narrowed to a byte.
    if (m[i] > 255) throw std::invalid_argument("bad MAC address \"" + v + "\"");
    out[i] = static_cast<uint8_t>(m[i]);
  }
}

}  // namespace

// Unpacks the date-time word, from the low end: 6 bits seconds, 6 minutes, 5 hours, 5 day, 4
// month, 6 years since year_base. 0x38CA61C8 holds year 14, month 3, day 5, 06:07:08, so base 1990
// prints 2004-03-05 06:07:08 and base 2000 prints 2014-03-05 06:07:08. The parts are not checked,
// so an odd word can print month 13.
std::string format_board_clock(uint32_t word, int year_base) {
  char b[64];
  std::snprintf(b, sizeof b, "%04u-%02u-%02u %02u:%02u:%02u", year_base + (word >> 26), (word >> 22) & 0xF,
                (word >> 17) & 0x1F, (word >> 12) & 0x1F, (word >> 6) & 0x3F, word & 0x3F);
  return b;
}

// Fills the command table with one handler per command. The handlers lock mu_ themselves when they
// touch fw_ or s_, and the mutex is not recursive, so it must not be held by whoever runs them.
// They also capture this, so the table must not be used after the Board is gone.
void Board::add_firmware_commands() {
  add_command(SMIF_CMD_STATUS, "board status", [this](const Bytes& req, Path) -> std::optional<Bytes> {
    std::lock_guard<std::mutex> lk(mu_);
    // The two sizes are tied to the branch below: the common fields end exactly at byte 60 (56
    // plus 4), and the longer form adds the fields from 60 on.
    Bytes r = answer(req, SMIF_CMD_STATUS, s_.tvb ? 100 : 60);
    put16(r, 12, fw_.status_word);
    put16(r, 14, fw_.max_users);
    put16(r, 16, fw_.firmware_version);
    put32(r, 18, fw_.firmware_date);
    put32(r, 22, fw_.post_errcode);
    put32(r, 26, fw_.clock);
    put32(r, 30, fw_.hw_revision);
    // A serial of the full 20 characters runs right up to the cable status at 54 with no zero
    // between them, so a reader has to go by the field's length.
    put_text(r, 34, 20, fw_.serial);
    put16(r, 54, fw_.cable_status);
    put32(r, 56, fw_.latest_event_id);
    // These offsets lie past the end of the 60-byte answer, so they may be written only when the
    // 100-byte one was made.
    if (s_.tvb) {
      put32(r, 60, fw_.cfg_writecount);
      put32(r, 64, fw_.post_errcode_mask);
      r[68] = static_cast<uint8_t>(s_.rjbclass);
      r[69] = fw_.subclass;
    }
    return r;
  });

  add_command(SMIF_CMD_WRITEBACK, "status write-back", [this](const Bytes& req, Path path) -> std::optional<Bytes> {
    // Both words are taken from the request alone, before the lock; a zero clock here means that
    // the host sets none.
    const uint16_t want = get16(req, 12);
    const uint32_t clock = get32(req, 26);
    std::ostringstream o;
    {
      std::lock_guard<std::mutex> lk(mu_);
      const uint16_t before = fw_.status_word;
      // Bits outside the mask 0x0047 keep the board's value and bits inside it take the host's,
      // cleared ones included. With 0x00B9 on the board and 0xFF40 asked, 0x00B8 is kept, 0x0040
      // is added, and the result is 0x00F8.
      fw_.status_word = static_cast<uint16_t>((before & ~kWriteBackBits) | (want & kWriteBackBits));
      if (clock != 0) fw_.clock = clock;
      // Tested on the host's word, not on the new status word, since the mask above has already
      // dropped this bit.
      if (want & kClearEventLog) {
        fw_.events.clear();
        o << path_name(path) << ": event log cleared; ";
      }
      o << path_name(path) << ": write-back " << req.size() << " bytes: status " << hex(want, 4) << " (board "
        << hex(before, 4) << " -> " << hex(fw_.status_word, 4) << ")";
      // The same word means a different year depending on the class, so the log has to use the
      // matching base.
      if (clock != 0) o << " clock " << hex(clock, 8) << " (" << format_board_clock(clock, class_ == 4 ? 2000 : 1990) << ")";
      else o << " clock not set";
    }
    // The line is built under the lock, so that the before and after values belong together, but
    // logged once the lock is released.
    log(o.str());
    return make_reply(req, SMIF_CMD_WRITEBACK | SMIF_REPLY_BIT, 0);
  });

  add_command(SMIF_CMD_SERVER_INFO, "server information", [this](const Bytes& req, Path) -> std::optional<Bytes> {
    std::lock_guard<std::mutex> lk(mu_);
    Bytes r = answer(req, SMIF_CMD_SERVER_INFO, s_.tvb ? 386 : 362);
    // The name fills 12 to 61 and the system id 62 to 71; the set command reads the same two
    // offsets, so they have to change together.
    put_text(r, 12, 50, fw_.server_name);
    put_text(r, 62, 10, fw_.system_id);
    return r;
  });

  add_command(SMIF_CMD_SET_SERVER_INFO, "set server information",
              [this](const Bytes& req, Path path) -> std::optional<Bytes> {
                // 72 is the end of the system id (62 plus 10). Anything shorter would quietly
                // store empty or cut texts, so it is answered with error code 2 and nothing is
                // changed.
                if (req.size() < 72) return make_reply(req, SMIF_ERROR_REPLY, 2);
                std::string name = field_text(req, 12, 50), id = field_text(req, 62, 10);
                {
                  // Both texts change under one lock, so a reader never sees a new name with an
                  // old system id.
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
    put16(r, 12, fw_.serial_mode);
    put16(r, 14, fw_.serial_settings);
    // Three texts of 42 bytes from 16 end at 142, where the modem type begins; likewise the four
    // from 146 end at 314, where the bad-login threshold begins.
    for (int i = 0; i < 3; ++i) put_text(r, 16 + 42 * i, 42, fw_.serial_text[i]);
    put16(r, 142, fw_.modem_type);
    put16(r, 144, fw_.modem_settings);
    for (int i = 0; i < 4; ++i) put_text(r, 146 + 42 * i, 42, fw_.modem_text[i]);
    put16(r, 314, fw_.badlogin_thresh);
    put16(r, 316, fw_.dial_flags);
    put16(r, 318, fw_.trap_flags);
    put16(r, 320, fw_.paging_flags);
    put16(r, 322, fw_.pager_settings);
    return r;
  });
  add_command(SMIF_CMD_PCMCIA, "PCMCIA information", [this](const Bytes& req, Path) -> std::optional<Bytes> {
    std::lock_guard<std::mutex> lk(mu_);
    Bytes r = answer(req, SMIF_CMD_PCMCIA, 104);  // instance at 12, an 80-character model from 20
    put16(r, 12, fw_.pcmcia_instance);
    put_text(r, 20, 80, fw_.pcmcia_model);
    return r;
  });
  add_command(SMIF_CMD_COMM_TVB, "communication parameters (tvb)",
              [this](const Bytes& req, Path) -> std::optional<Bytes> {
                std::lock_guard<std::mutex> lk(mu_);
                Bytes r = answer(req, SMIF_CMD_COMM_TVB, 268);
                put16(r, 12, fw_.card_type);
                put16(r, 14, fw_.modem_settings);
                // The offsets are listed because the spacing is uneven: the second text ends at
                // 100 and the third starts at 120, leaving 20 bytes zero. The fourth ends at 204,
                // where the threshold follows.
                const size_t at[4] = {16, 58, 120, 162};
                for (int i = 0; i < 4; ++i) put_text(r, at[i], 42, fw_.modem_text[i]);
                put16(r, 204, fw_.badlogin_thresh);
                put16(r, 206, fw_.dial_flags);
                put16(r, 208, fw_.pager_settings);
                return r;
              });

  // The event log: the whole log's count at 12, then the newest entries.
  add_command(SMIF_CMD_EVENT_LOG, "event log", [this](const Bytes& req, Path) -> std::optional<Bytes> {
    std::lock_guard<std::mutex> lk(mu_);
    // The host's number is a limit, not a demand: asking for 5 with 2 in the log gives 2 records
    // and 232 bytes, and asking for 0 gives just the 16 bytes with the count.
    const size_t want = std::min<size_t>(get16(req, 12), fw_.events.size());
    // The answer's size has to fit the header's 16-bit word. (65535 - 16) / 108 allows 606
    // records, which makes 65464 bytes.
    const size_t n = std::min<size_t>(want, (0xFFFF - 16) / 108);
    Bytes r = answer(req, SMIF_CMD_EVENT_LOG, 16 + 108 * n);
    put16(r, 12, static_cast<uint16_t>(fw_.events.size()));
    // add_event puts new entries at the front, so counting up from index 0 yields the newest
    // first.
    for (size_t i = 0; i < n; ++i) {
      const auto& e = fw_.events[i];
      put32(r, 16 + 108 * i, e.number);
      put32(r, 20 + 108 * i, e.datetime);
      // A record is 108 bytes: number at 0, date-time at 4, text from 8. The 99 characters end at
      // byte 106, so the last byte stays zero and terminates even the longest text.
      put_text(r, 24 + 108 * i, 99, e.text);
    }
    return r;
  });

  // The users: the record of the logged-in user (pkt_8008: user name at 16,
  // login name at 66) and the user list (pkt_800C: first name at 8, count at 58).
  add_command(SMIF_CMD_USER_RECORD, "user record", [this](const Bytes& req, Path) -> std::optional<Bytes> {
    std::lock_guard<std::mutex> lk(mu_);
    Bytes r = answer(req, SMIF_CMD_USER_RECORD, 512);
    // Both names in this record come from login_name; setting user_name changes the user list
    // only.
    put_text(r, 16, 49, fw_.login_name);
    put_text(r, 66, 49, fw_.login_name);
    return r;
  });
  add_command(SMIF_CMD_USER_LIST, "user list", [this](const Bytes& req, Path) -> std::optional<Bytes> {
    std::lock_guard<std::mutex> lk(mu_);
    Bytes r = answer(req, SMIF_CMD_USER_LIST, 656);
    put_text(r, 8, 49, fw_.user_name);
    // The count is fixed at 1, because the board model keeps a single name for the list.
    put32(r, 58, 1);
    return r;
  });

  add_command(SMIF_CMD_NIC_SETTINGS, "board NIC settings", [this](const Bytes& req, Path) -> std::optional<Bytes> {
    std::lock_guard<std::mutex> lk(mu_);
    Bytes r = answer(req, SMIF_CMD_NIC_SETTINGS, 276);
    put32(r, 16, fw_.nic_settings);
    r[23] = fw_.nic_condition;
    put16(r, 24, fw_.nic_mtu);
    // The address is copied as six bytes in written order, filling 26 to 31 just before the IP
    // address, unlike the words around it that go low byte first.
    std::memcpy(r.data() + 26, fw_.nic_mac, 6);
    put32(r, 32, fw_.nic_ip);
    put32(r, 36, fw_.nic_mask);
    put32(r, 40, fw_.nic_gateway);
    put32(r, 44, fw_.nic_dns);
    put_text(r, 48, 50, fw_.nic_name);
    put_text(r, 98, 50, fw_.nic_model);
    put16(r, 148, fw_.http_port);
    put16(r, 150, fw_.telnet_port);
    put16(r, 152, fw_.https_port);
    return r;
  });
  add_command(SMIF_CMD_NIC_STATS, "board NIC statistics", [this](const Bytes& req, Path) -> std::optional<Bytes> {
    std::lock_guard<std::mutex> lk(mu_);
    Bytes r = answer(req, SMIF_CMD_NIC_STATS, 156);
    put32(r, 12, fw_.nic_speed);
    r[19] = static_cast<uint8_t>(fw_.nic_duplex);
    put32(r, 44, fw_.nic_xmit_bytes);
    put32(r, 100, fw_.nic_recv_bytes);
    // packet counters: transmit 52-72, receive 108-128
    for (int i = 0; i < 6; ++i) put32(r, 52 + 4 * i, 10 * (i + 1));
    // Fixed numbers with no field behind them, so set_field cannot change them: the receive
    // counters read 20, 40 up to 120, and the transmit ones 10, 20 up to 60.
    for (int i = 0; i < 6; ++i) put32(r, 108 + 4 * i, 20 * (i + 1));
    return r;
  });
  add_command(SMIF_CMD_DNS, "DNS settings", [this](const Bytes& req, Path) -> std::optional<Bytes> {
    std::lock_guard<std::mutex> lk(mu_);
    Bytes r = answer(req, SMIF_CMD_DNS, 348);
    put32(r, 12, fw_.dns_dhcp);
    // The domain can take 255 bytes from 92, which leaves the last of the 348 bytes zero as its
    // terminator.
    put_text(r, 92, 255, fw_.dns_domain);
    return r;
  });

  // Pass-through registration: board-originated SNMP goes to this channel.
  add_command(SMIF_CMD_PASS_THROUGH, "pass-through registration",
              [this](const Bytes& req, Path path) -> std::optional<Bytes> {
                uint64_t channel;
                {
                  std::lock_guard<std::mutex> lk(mu_);
                  // Only a request that came over a channel can register one; for any other path
                  // the value is 0.
                  channel = path == Path::kChannel ? serving_channel_ : 0;
                  // A 0 does not undo an earlier registration. The request is still answered with
                  // success, and only the log tells the difference.
                  if (channel) fw_.pass_through_channel = channel;
                }
                log(std::string(path_name(path)) + ": pass-through registered" +
                    (channel ? " on channel " + std::to_string(channel) : " (not a channel)"));
                return make_reply(req, SMIF_CMD_PASS_THROUGH | SMIF_REPLY_BIT, 0);
              });

  // The host's answers to board-originated SNMP: logged, never answered.
  add_command(SMIF_CMD_RELAY_ANSWER, "relay answer", [this](const Bytes& req, Path path) -> std::optional<Bytes> {
    std::ostringstream o;
    o << path_name(path) << ": relay answer sequence " << get16(req, 2);
    const uint32_t status = get32(req, 8);
    const size_t length = get16(req, 0);
    // The header's size is believed only when it is at least 12 and no more than what arrived. In
    // a 30-byte packet, a size of 20 gives 8 message bytes, while a size of 40 falls back to the
    // 18 bytes present. A packet shorter than 12 gives 0.
    const size_t m = length >= 12 && length <= req.size() ? length - 12 : (req.size() >= 12 ? req.size() - 12 : 0);
    o << " status " << hex(status, 8) << " (" << m << " bytes): ";
    // Without this check the pointer passed on would lie beyond the end of a short packet.
    if (req.size() >= 12)
      o << (status == 0 ? "" : "echo ") << describe_snmp(req.data() + 12, m);
    {
      std::lock_guard<std::mutex> lk(mu_);
      ++fw_.relay_answers;
    }
    log(o.str());
    return std::nullopt;
  });

  add_command(SMIF_CMD_SNMP_CONFIG, "SNMP configuration", [this](const Bytes& req, Path) -> std::optional<Bytes> {
    std::lock_guard<std::mutex> lk(mu_);
    Bytes r = answer(req, SMIF_CMD_SNMP_CONFIG, 382);
    // Only the flags are modelled; the rest of the 382 bytes is sent as zeros.
    put32(r, 12, fw_.snmp_flags);
    return r;
  });
  add_command(SMIF_CMD_SET_SNMP_CONFIG, "set SNMP configuration",
              [this](const Bytes& req, Path path) -> std::optional<Bytes> {
                // The flags word ends at 16. get32 would read a shorter request as 0 and so clear
                // all flags, hence the refusal with error code 2.
                if (req.size() < 16) return make_reply(req, SMIF_ERROR_REPLY, 2);
                const uint32_t flags = get32(req, 12);
                uint32_t before;
                {
                  std::lock_guard<std::mutex> lk(mu_);
                  // Read and replaced under the same lock, so the pair in the log line is a true
                  // transition even when two requests arrive together.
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
    // The size is tested first, so the comparison does not read past a short request.
    const bool confirmed =
        req.size() >= 16 && std::memcmp(req.data() + 8, SMIF_RESET_CONFIRM, sizeof SMIF_RESET_CONFIRM) == 0;
    if (!confirmed) {
      log(std::string(path_name(path)) + ": reset refused (no confirmation text)");
      return make_reply(req, SMIF_ERROR_REPLY, 3);
    }
    int n;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // The reset is only counted: this handler leaves settings, clock and event log as they were.
      // The new count is copied out so that it can be logged without the lock.
      n = ++fw_.command_resets;
    }
    log(std::string(path_name(path)) + ": board reset by command 0x17 (" + std::to_string(n) + ")");
    return make_reply(req, SMIF_CMD_RESET | SMIF_REPLY_BIT, 0);
  });
}

// The names set_field accepts. The two lists are kept in step by hand, so a new field needs an
// entry here and a branch there.
std::vector<std::string> Board::firmware_fields() {
  return {"status_word",    "max_users",         "firmware_version", "firmware_date", "post_errcode",
          "clock",          "hw_revision",       "serial",           "cable_status",  "latest_event_id",
          "cfg_writecount", "post_errcode_mask", "subclass",         "server_name",   "system_id",
          "badlogin_thresh", "snmp_flags",       "security_switch",  "fwflags",
          "serial_mode",    "serial_settings",   "serial_text1",     "serial_text2",  "serial_text3",
          "modem_type",     "modem_settings",    "modem_text1",      "modem_text2",   "modem_text3",
          "modem_text4",    "dial_flags",        "trap_flags",       "paging_flags",  "pager_settings",
          "pcmcia_instance", "card_type",        "pcmcia_model",     "nic_settings",  "nic_condition",
          "nic_mtu",        "nic_mac",           "nic_ip",           "nic_mask",      "nic_gateway",
          "nic_dns",        "http_port",         "telnet_port",      "https_port",
          "nic_name",       "nic_model",         "nic_speed",        "nic_duplex",    "nic_xmit_bytes",
          "nic_recv_bytes", "dns_dhcp",          "dns_domain",
          "login_name",     "user_name"};
}

// Sets one firmware field from text, and throws std::invalid_argument for an unknown name or a bad
// value. Texts are cut to the room their field has in the answers, such as 20 characters for the
// serial. For numbered texts the last digit selects the slot: serial_text2 is 12 characters long
// and its '2' gives index 1.
void Board::set_field(const std::string& field, const std::string& value) {
  std::lock_guard<std::mutex> lk(mu_);
  // The parsing is wrapped in lambdas so that it runs only in the branch that matches; done up
  // front, it would throw for every value that is a name or an address.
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
  else if (field == "serial_mode") fw_.serial_mode = u16();
  else if (field == "serial_settings") fw_.serial_settings = u16();
  else if (field == "modem_type") fw_.modem_type = u16();
  else if (field == "modem_settings") fw_.modem_settings = u16();
  else if (field == "dial_flags") fw_.dial_flags = u16();
  else if (field == "trap_flags") fw_.trap_flags = u16();
  else if (field == "paging_flags") fw_.paging_flags = u16();
  else if (field == "pager_settings") fw_.pager_settings = u16();
  else if (field == "pcmcia_instance") fw_.pcmcia_instance = u16();
  else if (field == "card_type") fw_.card_type = u16();
  else if (field == "pcmcia_model") fw_.pcmcia_model = value.substr(0, 80);
  else if (field.rfind("serial_text", 0) == 0 && field.size() == 12 && field[11] >= '1' && field[11] <= '3')
    fw_.serial_text[field[11] - '1'] = value.substr(0, 42);
  else if (field.rfind("modem_text", 0) == 0 && field.size() == 11 && field[10] >= '1' && field[10] <= '4')
    fw_.modem_text[field[10] - '1'] = value.substr(0, 42);
  else if (field == "nic_settings") fw_.nic_settings = u32();
  else if (field == "nic_condition") fw_.nic_condition = static_cast<uint8_t>(parse_number(value, 0xFF));
  else if (field == "nic_mtu") fw_.nic_mtu = u16();
  else if (field == "nic_mac") parse_mac(value, fw_.nic_mac);
  else if (field == "nic_ip") fw_.nic_ip = parse_dotted(value);
  else if (field == "nic_mask") fw_.nic_mask = parse_dotted(value);
  else if (field == "nic_gateway") fw_.nic_gateway = parse_dotted(value);
  else if (field == "nic_dns") fw_.nic_dns = parse_dotted(value);
  else if (field == "http_port") fw_.http_port = u16();
  else if (field == "telnet_port") fw_.telnet_port = u16();
  else if (field == "https_port") fw_.https_port = u16();
  else if (field == "nic_name") fw_.nic_name = value.substr(0, 50);
  else if (field == "nic_model") fw_.nic_model = value.substr(0, 50);
  else if (field == "nic_speed") fw_.nic_speed = u32();
  else if (field == "nic_duplex") fw_.nic_duplex = u32();
  else if (field == "nic_xmit_bytes") fw_.nic_xmit_bytes = u32();
  else if (field == "nic_recv_bytes") fw_.nic_recv_bytes = u32();
  else if (field == "dns_dhcp") fw_.dns_dhcp = u32();
  else if (field == "dns_domain") fw_.dns_domain = value.substr(0, 255);
  else if (field == "login_name") fw_.login_name = value.substr(0, 49);
  else if (field == "user_name") fw_.user_name = value.substr(0, 49);
  else if (field == "fwflags") {
    // "auto" is stored as -1, which has every bit set, so code that reads the field has to tell it
    // apart before testing flag bits; "none" is a plain 0.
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

// Adds an entry with the next number. A date-time of 0 asks for the board's clock, and if that is
// not set either, for the host's local time.
void Board::add_event(const std::string& text, uint32_t datetime) {
  std::lock_guard<std::mutex> lk(mu_);
  if (datetime == 0) {
    datetime = fw_.clock;
    if (datetime == 0) {
      const std::time_t now = std::time(nullptr);
      std::tm t{};
      localtime_r(&now, &t);
      // Packs the time in the layout format_board_clock takes apart. tm_mon counts from 0, hence
      // the plus 1, and the year is counted from 1990 in 6 bits, so 2024 is stored as 34.
      datetime = static_cast<uint32_t>(t.tm_sec) | (uint32_t(t.tm_min) << 6) | (uint32_t(t.tm_hour) << 12) |
                 (uint32_t(t.tm_mday) << 17) | (uint32_t(t.tm_mon + 1) << 22) |
                 (uint32_t((t.tm_year + 1900 - 1990) & 0x3F) << 26);
    }
  }
  // Inserted at the front to keep the newest first, as the event log command expects. The cut to
  // 99 characters matches the text's room in that command's records.
  fw_.events.insert(fw_.events.begin(), Firmware::Event{fw_.next_event++, datetime, text.substr(0, 99)});
}

void Board::clear_events() {
  std::lock_guard<std::mutex> lk(mu_);
  // next_event is left alone, so numbering goes on after a clear instead of starting over.
  fw_.events.clear();
}

// Returns a copy made under the lock, so the caller can read all of it at leisure as one
// consistent state; changing the copy does not change the board.
Firmware Board::firmware() const {
  std::lock_guard<std::mutex> lk(mu_);
  return fw_;
}

void Board::set_command_error(uint16_t command, uint32_t code) {
  std::lock_guard<std::mutex> lk(mu_);
  // Code 0 removes the entry instead of storing a 0, so the map holds only commands with an error
  // set.
  if (code == 0) s_.command_errors.erase(command);
  else s_.command_errors[command] = code;
}

// Limits how many more packets are answered before the mode takes effect: with 2 and "silent", two
// are answered and the third is not. A following command delays the count until that command has
// been seen, and of restricts the count to one command; negative means no such condition. The mode
// is checked first, so a bad one changes nothing.
void Board::set_after(int count, const std::string& mode, int following, int of) {
  if (mode != "fail" && mode != "silent" && mode != "off")
    throw std::invalid_argument("after N fail|silent|off");
  std::lock_guard<std::mutex> lk(mu_);
  if (mode == "off") {
    // -1 marks the countdown as off; the other settings may stay, since the next call that arms it
    // replaces them all.
    s_.after = -1;
    return;
  }
  // A negative count becomes 0, as it could otherwise be taken for the -1 that means off.
  s_.after = count < 0 ? 0 : count;
  s_.after_mode = mode;
  s_.after_following = following < 0 ? -1 : following;
  s_.after_of = of < 0 ? -1 : of;
}

std::string Board::firmware_show() const {
  // Working on a copy means that the whole text describes one moment, and that the lock is not
  // held while it is built.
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
  // A zero word means that the clock was never set, in line with the write-back, which ignores a
  // zero.
  if (f.clock != 0)
    o << "clock " << hex(f.clock, 8) << " year offset " << (f.clock >> 26) << " (" << format_board_clock(f.clock, base)
      << ")\n";
  else
    o << "clock not set\n";
  // The NIC condition is a single byte and is converted to int below, because a stream would print
  // it as a character.
  o << "krid resets " << f.krid_resets << " cancels " << f.krid_cancels << ", command resets " << f.command_resets
    << "\n"
    << "event log " << f.events.size() << " entries\n"
    << "nic condition " << int(f.nic_condition) << "\n"
    << "pass-through " << (f.pass_through_channel ? "channel " + std::to_string(f.pass_through_channel) : std::string("event device"))
    << ", relay answers " << f.relay_answers << "\n";
  return o.str();
}

}  // namespace torvex::sim::board
