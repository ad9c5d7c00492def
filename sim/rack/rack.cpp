// The simulated rack's chassis controllers.
#include "sim/rack/rack.h"

#include <cctype>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "sim/profile.h"

namespace torvex::sim::rack {
namespace {

// Messages to this address reach controller, and alert uses it as the sender.
constexpr std::uint8_t kController = 0x20;
constexpr std::uint8_t kNotPresent = 0xCB;   // requested data not present
constexpr std::uint8_t kInvalidCommand = 0xC1;
constexpr std::uint8_t kBusy = 0xC4;

// Turns a failed parse into std::invalid_argument, the exception set uses to refuse a value.
std::uint64_t number(const std::string& text, std::uint64_t max) {
  auto n = parse_uint(text, max);
  if (!n) throw std::invalid_argument("bad number \"" + text + "\"");
  return *n;
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Words are decimal unless they start with 0x, unlike in hex_bytes: "10 0x10" gives 10 and 16.
Bytes byte_list(const std::string& text) {
  Bytes out;
  for (const auto& w : words(text)) out.push_back(static_cast<std::uint8_t>(number(w, 255)));
  return out;
}

// "N: REST" -> N and REST.
std::pair<int, std::string> numbered(const std::string& value, int max) {
  // Splits at the first colon, so the text may hold more of them: "3: a: b" gives 3 and "a: b".
  // Exactly one word may stand before it.
  const auto colon = value.find(':');
  if (colon == std::string::npos) throw std::invalid_argument("expected \"N: ...\", not \"" + value + "\"");
  const auto head = words(value.substr(0, colon));
  if (head.size() != 1) throw std::invalid_argument("expected \"N: ...\", not \"" + value + "\"");
  const int n = static_cast<int>(number(head[0], static_cast<std::uint64_t>(max)));
  std::string rest = value.substr(colon + 1);
  while (!rest.empty() && rest.front() == ' ') rest.erase(rest.begin());
  return {n, rest};
}

template <std::size_t N>
void fill(std::array<std::uint8_t, N>& out, const Bytes& in, const std::string& key) {
  // The length is checked before the copy, so a list of the wrong size leaves out untouched.
  if (in.size() != N) throw std::invalid_argument(key + " takes " + std::to_string(N) + " bytes");
  std::copy(in.begin(), in.end(), out.begin());
}

// The reply message to a request.
Bytes response(const Bytes& request, std::uint8_t cc, const Bytes& data) {
  // A message is {receiver, net function << 2 | unit, checksum, sender, sequence << 2 | unit,
  // command, data, checksum}. The reply swaps the two addresses and the two-bit units, keeps
  // sequence and command, and sets the low bit of the net function: a request byte of 0x18
  // (function 6) comes back as 0x1C (function 7). The request must have passed valid, since bytes
  // 0 to 5 are read unchecked.
  Bytes r(6);
  r[0] = request[3];
  r[1] = static_cast<std::uint8_t>((((request[1] >> 2) | 1) << 2) | (request[4] & 3));
  r[2] = checksum(r.data(), 2);
  r[3] = request[0];
  r[4] = static_cast<std::uint8_t>((request[4] & 0xFC) | (request[1] & 3));
  r[5] = request[5];
  r.push_back(cc);
  r.insert(r.end(), data.begin(), data.end());
  // The size is taken before the checksum is appended, so the sum covers everything from the
  // sender's address to the last data byte.
  r.push_back(checksum(r.data() + 3, r.size() - 3));
  return r;
}

// Seven bytes is a message without data: six of header and the closing checksum. Callers rely on
// this minimum when they read byte 5 and cut the data out between byte 6 and the last one.
bool valid(const Bytes& m) {
  if (m.size() < 7) return false;
  if (checksum(m.data(), 2) != m[2]) return false;
  return checksum(m.data() + 3, m.size() - 4) == m.back();
}

// A packet that is only a header, with its own length of 8 and no message. It goes out after
// something has been put in queue_, for the other side to fetch with Get Message.
Bytes notice() {
  Bytes p(8, 0);
  p[0] = 8;
  p[6] = 1;
  return p;
}

}  // namespace

// Returns the byte that brings the sum to zero modulo 256: 0x20 and 0x18 add up to 0x38, so the
// checksum is 0xC8.
std::uint8_t checksum(const std::uint8_t* bytes, std::size_t n) {
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum = static_cast<std::uint8_t>(sum + bytes[i]);
  return static_cast<std::uint8_t>(0 - sum);
}

Bytes packet_of(const Bytes& message) {
  Bytes p(8, 0);
  // The length counts the 8 header bytes too and is stored low byte first: a 7-byte message gives
  // 15, the smallest that handle accepts.
  const std::size_t n = 8 + message.size();
  p[0] = static_cast<std::uint8_t>(n);
  p[1] = static_cast<std::uint8_t>(n >> 8);
  p[6] = 1;
  p.insert(p.end(), message.begin(), message.end());
  return p;
}

// The handler captures this, so the Rack must stay at its address for as long as the handler can
// be called.
Rack::Rack(board::Board& board) : board_(board) {
  board_.add_channel_command(0, 64, "ipmb",
                             [this](const Bytes& packet, std::uint64_t channel) { return handle(packet, channel); });
}

Rack::~Rack() {
  // Registers a handler under the same number and name that captures nothing and answers nothing,
  // so it does not touch the destroyed Rack. The board must still exist at this point.
  board_.add_channel_command(0, 64, "ipmb", [](const Bytes&, std::uint64_t) { return std::vector<Bytes>{}; });
}

void Rack::set_own_address(std::uint8_t address) {
  std::lock_guard<std::mutex> lk(mu_);
  own_address_ = address;
}

// Finds the chassis or creates it, whether or not it is marked present. The first one created
// becomes the local chassis. This takes mu_ itself, so it must not be called with the lock held.
Chassis& Rack::chassis(std::uint16_t address) {
  std::lock_guard<std::mutex> lk(mu_);
  for (auto& c : chassis_)
    if (c.address == address) return c;
  chassis_.emplace_back();
  chassis_.back().address = address;
  return chassis_.back();
}

const char* Rack::keys_help() {
  return "present yes|no, record_id N, manufacturer N, product N, previous ADDR, next ADDR, firmware MAJOR.MINOR,\n"
         "zone N, serial TEXT, bay MFR PRODUCT (repeatable; \"bay clear\" empties the list),\n"
         "health 8 BYTES, power 6 BYTES, supply N: 21 BYTES, memory N: TEXT, memory_hex N: BYTES";
}

void Rack::set(std::uint16_t address, const std::string& key, const std::string& value) {
  // Has to come before the lock: chassis locks the same non-recursive mutex and would deadlock
  // below it.
  Chassis& c = chassis(address);
  std::lock_guard<std::mutex> lk(mu_);
  if (key == "present") {
    if (value != "yes" && value != "no") throw std::invalid_argument("present takes yes or no");
    c.present = value == "yes";
  } else if (key == "record_id") {
    c.record_id = static_cast<std::uint16_t>(number(value, 0xFFFF));
  } else if (key == "manufacturer") {
    c.manufacturer = static_cast<std::uint8_t>(number(value, 0xFF));
  } else if (key == "product") {
    c.product = static_cast<std::uint16_t>(number(value, 0xFFFF));
  } else if (key == "previous") {
    c.previous = static_cast<std::uint16_t>(number(value, 0xFFFF));
  } else if (key == "next") {
    c.next = static_cast<std::uint16_t>(number(value, 0xFFFF));
  } else if (key == "firmware") {
    const auto dot = value.find('.');
    if (dot == std::string::npos) throw std::invalid_argument("firmware takes MAJOR.MINOR");
    // The minor byte holds two decimal digits, one in each nibble: 2.10 is
    // stored as 0x10, 1.04 as 0x04.
    const std::string minor = value.substr(dot + 1);
    if (minor.size() != 2 || !std::isdigit(static_cast<unsigned char>(minor[0])) ||
        !std::isdigit(static_cast<unsigned char>(minor[1])))
      throw std::invalid_argument("firmware takes MAJOR.MINOR with a minor of two decimal digits");
    // Reached only after the minor has passed its check, so a bad minor changes neither field.
    // number throws before the assignment, which covers a bad major too.
    c.fw_major = static_cast<std::uint8_t>(number(value.substr(0, dot), 255));
    c.fw_minor = static_cast<std::uint8_t>(((minor[0] - '0') << 4) | (minor[1] - '0'));
  } else if (key == "zone") {
    c.zone = static_cast<std::uint8_t>(number(value, 255));
  } else if (key == "serial") {
    // Command 4 copies the serial into a 16-byte reply, so a longer one would write past its end.
    if (value.size() > 16) throw std::invalid_argument("serial takes at most 16 characters");
    c.serial = value;
  } else if (key == "bay") {
    if (value == "clear") {
      c.bays.clear();
      return;
    }
    const auto w = words(value);
    if (w.size() != 2) throw std::invalid_argument("bay takes MANUFACTURER PRODUCT");
    if (c.bays.size() >= 8) throw std::invalid_argument("at most 8 bays");
    const auto product = static_cast<std::uint16_t>(number(w[1], 0xFFFF));
    // The product goes in low byte first: "bay 1 0x1234" is stored as {1, 0, 0, 0x34, 0x12}.
    c.bays.push_back({static_cast<std::uint8_t>(number(w[0], 255)), 0, 0, static_cast<std::uint8_t>(product),
                      static_cast<std::uint8_t>(product >> 8)});
  } else if (key == "health") {
    fill(c.health, byte_list(value), key);
  } else if (key == "power") {
    fill(c.power, byte_list(value), key);
  } else if (key == "supply") {
    // record uses the top bit of the sub-index to choose a half of the supply's data, which leaves
    // 7 bits for the number. Number 0 is refused because sub-index 0 selects the power bytes.
    auto [n, rest] = numbered(value, 0x7F);
    if (n == 0) throw std::invalid_argument("supplies are numbered from 1");
    fill(c.supplies[n], byte_list(rest), key);
  } else if (key == "memory" || key == "memory_hex") {
    auto [n, rest] = numbered(value, 255);
    Bytes bytes = key == "memory" ? Bytes(rest.begin(), rest.end()) : byte_list(rest);
    if (bytes.size() > 32) throw std::invalid_argument("a memory block holds at most 32 bytes");
    // Pads with zeros to the four chunks of 8 bytes that commands 2 and 3 address. The whole block
    // is replaced, not merged with what it held.
    bytes.resize(32, 0);
    c.memory[n] = bytes;
  } else {
    throw std::invalid_argument("unknown rack key \"" + key + "\"");
  }
}

// An absent chassis is treated like an unknown address. The caller must hold mu_, as for the other
// lookups that take no lock.
Chassis* Rack::find(std::uint16_t address) {
  for (auto& c : chassis_)
    if (c.address == address && c.present) return &c;
  return nullptr;
}

// The local chassis is the first in the list, whatever its present flag says.
Chassis* Rack::local_chassis() { return chassis_.empty() ? nullptr : &chassis_.front(); }

std::vector<Chassis*> Rack::present() {
  std::vector<Chassis*> out;
  for (auto& c : chassis_)
    if (c.present) out.push_back(&c);
  return out;
}

// Serves bays (kind 2), and health, power and supplies (kind 3, index 2 or 3). A null chassis is
// allowed and answers as not present, so callers can pass on the result of find directly.
Rack::Answer Rack::record(const Chassis* c, int kind, int index, int sub, bool has_sub) {
  if (!c) return {kNotPresent, {}};
  switch (kind) {
    case 2:
      if (index < 0 || static_cast<std::size_t>(index) >= c->bays.size()) return {kNotPresent, {}};
      return {0, Bytes(c->bays[index].begin(), c->bays[index].end())};
    case 3: {
      const int s = has_sub ? sub : 0;
      if (index == 2 && s == 0) return {0, Bytes(c->health.begin(), c->health.end())};
      if (index == 3 && s == 0) return {0, Bytes(c->power.begin(), c->power.end())};
      if (index == 3) {
        auto it = c->supplies.find(s & 0x7F);
        if (it == c->supplies.end()) return {kNotPresent, {}};
        const auto& b = it->second;
        // Supply data is read in two parts, the first 12 bytes and the rest: sub-index 2 gives the
        // start of supply 2, and 0x82 the bytes from 12 on.
        return (s & 0x80) ? Answer{0, Bytes(b.begin() + 12, b.end())} : Answer{0, Bytes(b.begin(), b.begin() + 12)};
      }
      return {kNotPresent, {}};
    }
    default:
      return {kNotPresent, {}};
  }
}

Rack::Answer Rack::controller(std::uint8_t net_fn, std::uint8_t command, const Bytes& data) {
  // Reads two bytes, low byte first. The length checks ahead of both uses guarantee that the bytes
  // are there.
  auto u16 = [&](std::size_t at) { return data.size() > at + 1 ? data[at] | (data[at + 1] << 8) : -1; };
  if (net_fn == 2 && command == 0x20) {
    // ICMB bridge: {address high, low, command, data} or, two hops,
    // {address high, low, 0x20, remote address, net function, command, data}.
    if (data.size() < 3) return {0xC7, {}};
    // Addresses travel high byte first, the reverse of the indexes read by u16.
    const std::uint16_t address = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
    Chassis* target = find(address);
    if (!target) return {kNotPresent, {}};
    std::uint8_t fn = 0x30, cmd;
    Bytes rest;
    // 0x20 in the command position means two hops only when at least six bytes are there. The net
    // function then sits in the upper six bits of its byte: 0xC0 >> 2 is 0x30.
    if (data[2] == 0x20 && data.size() >= 6) {
      fn = static_cast<std::uint8_t>(data[4] >> 2);
      cmd = data[5];
      rest.assign(data.begin() + 6, data.end());
    } else {
      cmd = data[2];
      rest.assign(data.begin() + 3, data.end());
    }
    if (fn != 0x30) return {kInvalidCommand, {}};
    // The bridged chassis answers as if it were local.
    std::swap(*target, chassis_.front());
    Answer a = controller(0x30, cmd, rest);
    std::swap(*target, chassis_.front());
    return a;
  }
  if (net_fn != 0x30) return {kInvalidCommand, {}};
  Chassis* local = local_chassis();
  switch (command) {
    case 2:  // write memory block {block, chunk, 8 bytes}
    case 3: {  // read memory block {block, chunk}
      // A read needs block and chunk, 3 bytes; a write needs 8 more. Command 3 shares the code up
      // to the copy.
      if (data.size() < 3 || (command == 2 && data.size() < 11)) return {0xC7, {}};
      if (!local) return {kNotPresent, {}};
      const int block = data[0], chunk = data[1] | (data[2] << 8);
      // Keeps chunk * 8 + 8 within the 32-byte block: chunk 3 covers bytes 24 to 31.
      if (chunk > 3) return {0xC9, {}};
      Bytes& m = local->memory[block];
      // A block that was not set before grows to 32 zeros, so reading it gives zeros and not an
      // error.
      m.resize(32, 0);
      if (command == 2) {
        std::copy(data.begin() + 3, data.begin() + 11, m.begin() + chunk * 8);
        return {0, {}};
      }
      Bytes out = {static_cast<std::uint8_t>(block), data[1], data[2], 8, 0};
      out.insert(out.end(), m.begin() + chunk * 8, m.begin() + chunk * 8 + 8);
      return {0, out};
    }
    case 4: {  // {kind, index, [sub-index]}
      if (data.size() < 3) return {0xC7, {}};
      const int kind = data[0], index = u16(1);
      // These two kinds count through the present chassis of the rack, in the order they were
      // created, while the others read the local chassis. An index past the last one answers as
      // not present, so a requester can count up until that happens.
      if (kind == 1 || kind == 4) {
        auto list = present();
        if (index >= static_cast<int>(list.size())) return {kNotPresent, {}};
        const Chassis& c = *list[static_cast<std::size_t>(index)];
        // A shorter serial is padded with zeros; one of 16 characters fills the reply and has no
        // terminator.
        Bytes out(16, 0);
        if (kind == 4) {
          std::copy(c.serial.begin(), c.serial.end(), out.begin());
          return {0, out};
        }
        // Byte order is mixed: record_id and product go low byte first, but the three addresses go
        // high byte first. The value 0x0102 is sent as 02 01 for a product and as 01 02 for an
        // address.
        out = {static_cast<std::uint8_t>(c.record_id), static_cast<std::uint8_t>(c.record_id >> 8), c.manufacturer, 0,
               0, static_cast<std::uint8_t>(c.product), static_cast<std::uint8_t>(c.product >> 8),
               static_cast<std::uint8_t>(c.address >> 8), static_cast<std::uint8_t>(c.address),
               static_cast<std::uint8_t>(c.previous >> 8), static_cast<std::uint8_t>(c.previous),
               static_cast<std::uint8_t>(c.next >> 8), static_cast<std::uint8_t>(c.next), c.fw_major, c.fw_minor,
               c.zone};
        return {0, out};
      }
      return record(local, kind, index, data.size() > 3 ? data[3] : 0, data.size() > 3);
    }
    case 6: {  // {kind, address high, low, index, [sub-index]}: another chassis
      if (data.size() < 5) return {0xC7, {}};
      const Chassis* c = find(static_cast<std::uint16_t>((data[1] << 8) | data[2]));
      // Any kind other than 2 is answered as kind 3.
      const int kind = data[0] == 2 ? 2 : 3;
      return record(c, kind, u16(3), data.size() > 5 ? data[5] : 0, data.size() > 5);
    }
    default:
      return {kInvalidCommand, {}};
  }
}

// Checks the framing, then goes by the receiver address: 0 is the message channel itself,
// kController goes straight to controller, and other addresses get no answer. An empty result
// means silence. mu_ is held throughout, so the functions called from here must not lock it again.
std::vector<Bytes> Rack::handle(const Bytes& packet, std::uint64_t channel) {
  std::lock_guard<std::mutex> lk(mu_);
  ++counts_["packets"];
  if (packet.size() < 8) return {};
  std::size_t len = packet[0] | (packet[1] << 8);
  // Cuts the stated length down to what arrived; bytes beyond the stated length are ignored. The
  // 15 below is the 8-byte header plus the shortest message.
  if (len > packet.size()) len = packet.size();
  if (len < 15) return {};
  const Bytes m(packet.begin() + 8, packet.begin() + static_cast<std::ptrdiff_t>(len));
  if (!valid(m)) {
    ++counts_["bad checksum"];
    return {};
  }
  // Comes after the checksum test, so packets and checksum errors are still counted while silent.
  if (silent_) return {};
  const std::uint8_t rs = m[0], net_fn = static_cast<std::uint8_t>(m[1] >> 2), command = m[5];
  const Bytes data(m.begin() + 6, m.end() - 1);
  if (rs == 0) {
    if (net_fn != 6) return {packet_of(response(m, kInvalidCommand, {}))};
    switch (command) {
      case 0x32:  // Enable Message Channel Receive {channel, enable}
        // Remembers the channel the request came in on, not the one named in its data, because
        // alert posts there. Only that same channel can switch it off again; 0 stands for none.
        if (data.size() >= 2 && data[1] == 1) receive_channel_ = channel;
        if (data.size() >= 2 && data[1] == 0 && receive_channel_ == channel) receive_channel_ = 0;
        ++counts_["enable"];
        return {packet_of(response(m, 0, {own_address_}))};
      case 0x33: {  // Get Message
        ++counts_["get message"];
        if (queue_.empty()) return {packet_of(response(m, 0x80, {}))};
        Bytes body = {0};
        // Queued messages lack their first byte, the receiver's address, and go out that way
        // behind a leading zero byte.
        body.insert(body.end(), queue_.front().begin(), queue_.front().end());
        queue_.pop_front();
        return {packet_of(response(m, 0, body))};
      }
      case 0x34: {  // Send Message {channel, message}
        ++counts_["send message"];
        // busy_ is the number of requests still to be turned away. Send Message and direct
        // requests use up the same count.
        if (busy_ > 0) {
          --busy_;
          ++counts_["busy"];
          return {packet_of(response(m, kBusy, {}))};
        }
        // This only acknowledges the sending. The controller's answer goes into queue_ and is
        // announced by a notice placed after the acknowledgement, so the requester has to fetch it
        // with Get Message.
        std::vector<Bytes> out = {packet_of(response(m, 0, {}))};
        const Bytes inner(data.begin() + (data.empty() ? 0 : 1), data.end());
        if (!valid(inner) || inner[0] != kController) return out;
        const Answer a = controller(static_cast<std::uint8_t>(inner[1] >> 2), inner[5],
                                    Bytes(inner.begin() + 6, inner.end() - 1));
        // Tested after controller has run, so a dropped memory write has still taken effect; only
        // its answer is lost.
        if (drop_bridged_) {
          ++counts_["dropped"];
          return out;
        }
        const Bytes reply = response(inner, a.cc, a.data);
        queue_.emplace_back(reply.begin() + 1, reply.end());
        out.push_back(notice());
        return out;
      }
      default:
        return {packet_of(response(m, kInvalidCommand, {}))};
    }
  }
  if (rs != kController) return {};
  ++counts_["direct"];
  if (busy_ > 0) {
    --busy_;
    return {packet_of(response(m, kBusy, {}))};
  }
  const Answer a = controller(net_fn, command, data);
  return {packet_of(response(m, a.cc, a.data))};
}

// Queues a request from the controller to own_address_ and announces it on the receive channel.
// With no channel enabled it returns false, but the message stays queued and can still be fetched.
bool Rack::alert(std::uint8_t command, const Bytes& data) {
  std::uint64_t channel;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The sequence has six bits above the two unit bits and wraps after 64 alerts: number 65
    // becomes 1 and is sent as 0x04.
    Bytes m = {own_address_, 0x30 << 2, 0, kController, static_cast<std::uint8_t>((alert_seq_++ & 0x3F) << 2), command};
    m[2] = checksum(m.data(), 2);
    m.insert(m.end(), data.begin(), data.end());
    m.push_back(checksum(m.data() + 3, m.size() - 3));
    // The address is dropped after the checksums are made, so a reader must put own_address_ back
    // in front to verify the first one.
    queue_.emplace_back(m.begin() + 1, m.end());
    ++counts_["alerts"];
    channel = receive_channel_;
  }
  // Posts after the lock is released, so a call back into handle from there would not deadlock on
  // mu_.
  return channel != 0 && board_.post_to_channel(channel, notice());
}

void Rack::set_busy(int count) {
  std::lock_guard<std::mutex> lk(mu_);
  busy_ = count < 0 ? 0 : count;
}
void Rack::set_silent(bool on) {
  std::lock_guard<std::mutex> lk(mu_);
  silent_ = on;
}
void Rack::set_drop_bridged(bool on) {
  std::lock_guard<std::mutex> lk(mu_);
  drop_bridged_ = on;
}

std::uint64_t Rack::receive_channel() const {
  std::lock_guard<std::mutex> lk(mu_);
  return receive_channel_;
}

unsigned Rack::count(const std::string& what) const {
  std::lock_guard<std::mutex> lk(mu_);
  // Uses find because the method is const and asking must not create a counter; a name not counted
  // yet gives 0.
  auto it = counts_.find(what);
  return it == counts_.end() ? 0 : it->second;
}

std::string Rack::show() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::ostringstream o;
  char own[8];
  std::snprintf(own, sizeof own, "0x%02X", own_address_);
  o << "own address " << own << "\n"
    << "receive channel " << receive_channel_ << "\n"
    << "queued " << queue_.size() << "\n"
    << "busy " << busy_ << "\n"
    << "silent " << (silent_ ? "on" : "off") << "\n"
    << "drop bridged " << (drop_bridged_ ? "on" : "off") << "\n";
  for (const auto& c : chassis_) {
    char line[160];
    // The minor is printed in hex because its nibbles are decimal digits: 0x10 shows as "10".
    // Within the limits set keeps, a line takes about 130 characters; snprintf would cut a longer
    // one.
    std::snprintf(line, sizeof line,
                  "chassis 0x%04X %s id %u zone %u previous 0x%04X next 0x%04X firmware %u.%02X bays %zu supplies "
                  "%zu serial \"%s\"\n",
                  c.address, c.present ? "present" : "absent", c.record_id, c.zone, c.previous, c.next, c.fw_major,
                  c.fw_minor, c.bays.size(), c.supplies.size(), c.serial.c_str());
    o << line;
  }
  for (const auto& [what, n] : counts_) o << what << " " << n << "\n";
  return o.str();
}

}  // namespace torvex::sim::rack
