/*
 * Answers EISA configuration calls and emulates a set of I/O ports from data read once out of a
 * profile. load builds the tables for slots, function records, serial number and port contents; it
 * must finish before the rest is used, because it takes no lock. ROM calls go through answers and
 * then answer, which only read those tables. Port traffic arrives through the handlers that
 * add_ports registers, and port_in and port_out share selectors and a scan position under mu_,
 * since a write to one port decides what another returns.
 */
#include "sim/health/eisa_rom.h"

#include <cerrno>
#include <cstring>
#include <sstream>

#include "sim/health/rom_image.h"
#include "sim/hw_router.h"
#include "sim/simulator.h"

namespace torvex::sim::health {
namespace {

constexpr std::uint16_t kSlot = 0xD880, kFunction = 0xD881, kSerial = 0xD8A0;
constexpr std::uint8_t kInvalidSlot = 0x80, kInvalidFunction = 0x81, kNotSupported = 0x86;
// The fields adjoin: the type text starts at 35 and takes 80 bytes, so the area begins at 115 and
// has 320 - 115 = 205 bytes up to the end of the record.
constexpr std::size_t kInfoAt = 34, kTypeAt = 35, kTypeSize = 80, kAreaAt = 115;

// "HEX:HEX" -> the two bytes.
std::pair<int, std::uint8_t> hex_pair(const Section& s, const std::string& key, const std::string& word) {
  const auto colon = word.find(':');
  auto a = colon == std::string::npos ? std::nullopt : parse_uint("0x" + word.substr(0, colon), 0xFF);
  auto b = colon == std::string::npos ? std::nullopt : parse_uint("0x" + word.substr(colon + 1), 0xFF);
  // The dereferences below rely on s.fail not returning.
  if (!a || !b) s.fail(key, "expected HEX:HEX, not \"" + word + "\"");
  return {static_cast<int>(*a), static_cast<std::uint8_t>(*b)};
}

// "N: hex bytes" -> N and the bytes.
std::pair<int, std::vector<std::uint8_t>> numbered(const Section& s, const std::string& key, const std::string& v,
                                                   std::uint64_t max) {
  const auto colon = v.find(':');
  auto n = colon == std::string::npos ? std::nullopt : parse_uint(v.substr(0, colon), max);
  if (!n) s.fail(key, "expected N: hex bytes");
  return {static_cast<int>(*n), hex_bytes(s, key, v.substr(colon + 1))};
}

}  // namespace

// Packs three letters at five bits each and four hex digits into the DI and SI values, or gives
// nullopt for a malformed id. For VQX0501 the letters are 22, 17 and 24, which make 0x5A38 and so
// DI 0x385A; the product 0x0501 becomes SI 0x0105.
std::optional<std::pair<std::uint16_t, std::uint16_t>> eisa_compressed_id(const std::string& id) {
  if (id.size() != 7) return std::nullopt;
  std::uint16_t letters = 0;
  for (int i = 0; i < 3; ++i) {
    const char c = id[static_cast<std::size_t>(i)];
    if (c < '@' || c > 'Z') return std::nullopt;  // '@': letter code 0
    letters = static_cast<std::uint16_t>(letters << 5 | (c - 'A' + 1));
  }
  auto product = parse_uint("0x" + id.substr(3), 0xFFFF);
  // The digit check makes sure that all four characters are hex digits, whatever other spellings
  // parse_uint may accept.
  if (!product || id.find_first_not_of("0123456789ABCDEFabcdef", 3) != std::string::npos) return std::nullopt;
  // Byte order as the ROM stores them: the letters' word big-endian, then the
  // product's four digits in reading order.
  const auto di = static_cast<std::uint16_t>(letters >> 8 | (letters & 0xFF) << 8);
  const auto si = static_cast<std::uint16_t>(*product >> 8 | (*product & 0xFF) << 8);
  return std::make_pair(di, si);
}

// Function records are read before slots because a slot's default function count comes from them.
// Without an [eisa] section it stops early with ports_ unset, yet the slot and function tables
// stay usable.
void EisaRom::load(const Profile& p) {
  for (const Section* s : p.of_type("eisa-function")) {
    int slot = -1, function = -1;
    const auto dot = s->arg.find('.');
    auto a = dot == std::string::npos ? std::nullopt : parse_uint(s->arg.substr(0, dot), 255);
    auto b = dot == std::string::npos ? std::nullopt : parse_uint(s->arg.substr(dot + 1), 255);
    if (!a || !b) throw ProfileError(s->where + ": [eisa-function " + s->arg + "]: expected SLOT.FUNCTION");
    slot = static_cast<int>(*a);
    function = static_cast<int>(*b);
    auto record = section_data(*s);
    if (record.size() > kEisaFunctionRecord) s->fail("data", "a function record holds 320 bytes");
    // Zero-filling to full size lets the keys below write at fixed offsets however short the data
    // was. They overlay the raw data, so a key wins over the same bytes given there.
    record.resize(kEisaFunctionRecord, 0);
    if (s->has("info")) record[kInfoAt] = static_cast<std::uint8_t>(s->get_uint("info", 0xFF));
    if (s->has("type")) {
      const std::string t = s->get("type");
      if (t.size() > kTypeSize) s->fail("type", "a type text holds at most 80 characters");
      // Clears the whole field first, so that no tail of a longer text from the raw data survives
      // behind a shorter one.
      std::memset(record.data() + kTypeAt, 0, kTypeSize);
      std::memcpy(record.data() + kTypeAt, t.data(), t.size());
    }
    if (s->has("revision")) {
      const std::string v = s->get("revision");
      const auto d = v.find('.');
      auto major = parse_uint(v.substr(0, d), 0xFF);
      auto minor = d == std::string::npos ? std::nullopt : parse_uint(v.substr(d + 1), 0xFF);
      if (!major || !minor) s->fail("revision", "expected MAJOR.MINOR");
      // Minor goes before major: revision 2.13 stores 13 in byte 6 and 2 in byte 7.
      record[6] = static_cast<std::uint8_t>(*minor);
      record[7] = static_cast<std::uint8_t>(*major);
    }
    for (const auto& line : s->all("area")) {
      auto bytes = hex_bytes(*s, "area", line);
      if (bytes.size() > kEisaFunctionRecord - kAreaAt) s->fail("area", "the area holds 205 bytes");
      std::memcpy(record.data() + kAreaAt, bytes.data(), bytes.size());
    }
    functions_[{slot, function}] = std::move(record);
  }
  for (const Section* s : p.of_type("eisa-slot")) {
    auto n = parse_uint(s->arg, 255);
    if (!n) throw ProfileError(s->where + ": [eisa-slot " + s->arg + "]: the slot must be a number 0-255");
    Slot slot;
    // The status becomes AH, which answer later tests to set the carry flag; the flags become AL.
    slot.ax = static_cast<std::uint16_t>(s->get_uint("status", 0, 0xFF) << 8 | s->get_uint("flags", 0, 0xFF));
    slot.bx = static_cast<std::uint16_t>(s->get_uint("revision", 0, 0xFFFF));
    slot.cx = static_cast<std::uint16_t>(s->get_uint("checksum", 0, 0xFFFF));
    // The default is the highest function number plus one, not the number of records: functions 0
    // and 3 give 4. It takes the last matching key, so it depends on functions_ being walked in
    // ascending order.
    int count = 0;
    for (const auto& [key, record] : functions_)
      if (key.first == static_cast<int>(*n)) count = key.second + 1;
    slot.dx = static_cast<std::uint16_t>(s->get_uint("functions", static_cast<std::uint64_t>(count), 0xFF) << 8 |
                                         s->get_uint("info", 0, 0xFF));
    if (s->has("id")) {
      auto id = eisa_compressed_id(s->get("id"));
      if (!id) s->fail("id", "expected three letters and four hex digits (VQX0501)");
      slot.di = id->first;
      slot.si = id->second;
    }
    slots_[static_cast<int>(*n)] = slot;
  }
  const Section* e = p.first("eisa");
  if (e == nullptr) return;
  ports_ = true;
  if (e->has("serial")) {
    serial_ = e->get("serial");
    if (serial_->size() > 16) e->fail("serial", "the serial number holds at most 16 characters");
  }
  // Successive scan lines are joined into one byte stream, in profile order.
  for (const auto& line : e->all("scan")) {
    auto b = hex_bytes(*e, "scan", line);
    scan_.insert(scan_.end(), b.begin(), b.end());
  }
  scan_control_ = static_cast<std::uint8_t>(e->get_uint("scan_control", 0x40, 0xFF));
  c94_ = static_cast<std::uint8_t>(e->get_uint("c94", 0xFF, 0xFF));
  dc94_ = static_cast<std::uint8_t>(e->get_uint("dc94", 0xFF, 0xFF));
  for (const auto& line : e->all("bank")) {
    auto [n, bytes] = numbered(*e, "bank", line, 15);
    if (bytes.size() != 4) e->fail("bank", "a bank holds the four bytes of ports C98h-C9Bh");
    std::memcpy(banks_[n].data(), bytes.data(), 4);
  }
  for (const auto& line : e->all("dc9b")) {
    auto [n, bytes] = numbered(*e, "dc9b", line, 15);
    if (bytes.size() != 1) e->fail("dc9b", "expected N: one byte");
    dc9b_[n] = bytes[0];
  }
  for (const auto& line : e->all("sio")) {
    std::istringstream in(line);
    std::string device, word;
    in >> device;
    auto d = parse_uint(device, 0xFF);
    if (!d) e->fail("sio", "expected a logical device number first");
    while (in >> word) {
      auto [reg, value] = hex_pair(*e, "sio", word);
      sio_[{static_cast<int>(*d), reg}] = value;
    }
  }
  for (const auto& line : e->all("p398")) {
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
      auto [reg, value] = hex_pair(*e, "p398", word);
      // Masked to seven bits just as the port handlers do, so a register written as 85 in the
      // profile is found under 05.
      p398_[reg & 0x7F] = value;
    }
  }
}

// The serial call depends on the [eisa] section, the other two on at least one [eisa-slot];
// function records alone do not make them answered.
bool EisaRom::answers(std::uint16_t ax) const {
  if (ax == kSerial) return ports_;
  return (ax == kSlot || ax == kFunction) && !slots_.empty();
}

// Failures the caller should see are reported in the registers with a return of 0; -EFAULT is
// returned only when writing the caller's buffer fails. No lock is needed, as the port handlers
// never change the tables read here.
int EisaRom::answer(bios::Regs& r, const RomBuffers& bufs) {
  const std::uint16_t ax = static_cast<std::uint16_t>(r.eax);
  auto low16 = [](std::uint32_t& reg, std::uint16_t v) { reg = (reg & 0xFFFF0000u) | v; };
  if (ax == kSerial) {
    if (!serial_) {
      rom_status(r, kNotSupported);
      return 0;
    }
    // One length byte, then the text padded with zeros: a serial of 5 characters gives 5, the text
    // and 11 zeros. load's limit of 16 characters keeps the copy inside the array.
    std::uint8_t out[17] = {};
    out[0] = static_cast<std::uint8_t>(serial_->size());
    std::memcpy(out + 1, serial_->data(), serial_->size());
    if (!bufs.esi_fits(sizeof out)) {
      rom_status(r, bios::kBufferBounds);
      return 0;
    }
    if (!bufs.write_esi(out, sizeof out)) return -EFAULT;
    rom_status(r, 0);
    return 0;
  }
  const int slot = static_cast<int>(r.ecx & 0xFF);
  if (ax == kSlot) {
    auto it = slots_.find(slot);
    if (it == slots_.end()) {
      rom_status(r, kInvalidSlot);
      return 0;
    }
    const Slot& s = it->second;
    low16(r.eax, s.ax);
    low16(r.ebx, s.bx);
    low16(r.ecx, s.cx);
    low16(r.edx, s.dx);
    r.edi = (r.edi & ~0xFFFFull) | s.di;
    r.esi = (r.esi & ~0xFFFFull) | s.si;
    // Bit 0 of EFLAGS is the carry flag. It follows the profile's status byte, so a slot can
    // report an error while its other registers are still filled in.
    if ((s.ax >> 8) == 0)
      r.eflags &= ~1u;
    else
      r.eflags |= 1u;
    return 0;
  }
  // CL holds the slot and CH the function. The record is looked up directly, so it is found even
  // if its slot has no entry in slots_; that table only decides which error an absent record gets.
  auto it = functions_.find({slot, static_cast<int>((r.ecx >> 8) & 0xFF)});
  if (it == functions_.end()) {
    rom_status(r, slots_.count(slot) != 0 ? kInvalidFunction : kInvalidSlot);
    return 0;
  }
  if (!bufs.esi_fits(kEisaFunctionRecord)) {
    rom_status(r, bios::kBufferBounds);
    return 0;
  }
  if (!bufs.write_esi(it->second.data(), it->second.size())) return -EFAULT;
  low16(r.eax, 0);
  r.eflags &= ~1u;
  return 0;
}

// Reads can change state, since the scan port advances its position, so they need the lock too.
// Whatever the profile does not define reads as 0xFF.
std::uint8_t EisaRom::port_in(std::uint16_t port) {
  std::lock_guard<std::mutex> g(mu_);
  switch (port) {
    // Each read hands out the next byte; past the end the position stays put and 0xFF repeats
    // until a write to C64h rewinds it.
    case 0xC63: return scan_at_ < scan_.size() ? scan_[scan_at_++] : 0xFF;
    case 0xC64: return scan_control_;
    case 0xC94: return c94_;
    case 0xDC94: return dc94_;
    case 0xDC9B: {
      // Only the low four bits select, so the default dc94 of 0xFF picks entry 15.
      auto it = dc9b_.find(dc94_ & 0x0F);
      return it == dc9b_.end() ? 0xFF : it->second;
    }
    case 0x15C: return sio_index_;
    case 0x15D: {
      // Index 7 is the device selector itself; every other index is looked up under the selected
      // device, so one register number can hold a different value per device.
      if (sio_index_ == 0x07) return sio_device_;
      auto it = sio_.find({sio_device_, sio_index_});
      return it == sio_.end() ? 0xFF : it->second;
    }
    case 0x398: return p398_index_;
    case 0x399: {
      auto it = p398_.find(p398_index_ & 0x7F);
      return it == p398_.end() ? 0xFF : it->second;
    }
    default: {
      auto it = banks_.find(c94_ & 0x0F);  // C98h-C9Bh
      // The subtraction is in range only because add_ports claims no ports beyond the cases above
      // and C98h-C9Bh. A newly claimed port needs its own case, or it would index outside the
      // four-byte bank.
      return it == banks_.end() ? 0xFF : it->second[static_cast<std::size_t>(port - 0xC98)];
    }
  }
}

void EisaRom::port_out(std::uint16_t port, std::uint8_t v) {
  std::lock_guard<std::mutex> g(mu_);
  switch (port) {
    case 0xC64:
      // Bit 0 rewinds the scan stream, unless the profile set scan_control to FF. The written
      // value is not kept, so C64h goes on reading as the profile gave it.
      if (scan_control_ != 0xFF && (v & 1)) scan_at_ = 0;
      break;
    case 0xC94: c94_ = v; break;
    case 0xDC94: dc94_ = v; break;
    case 0x15C: sio_index_ = v; break;
    case 0x15D:
      if (sio_index_ == 0x07) sio_device_ = v;
      else sio_[{sio_device_, sio_index_}] = v;
      break;
    case 0x398: p398_index_ = v; break;
    case 0x399: p398_[p398_index_ & 0x7F] = v; break;
    // Writes to the scan data, DC9Bh and the bank ports are dropped; their contents come from the
    // profile alone.
    default: break;
  }
}

// Call after load, which sets ports_; without an [eisa] section no port is claimed. The handlers
// hold a raw this, so the object must stay in place for as long as the router can call them. They
// ignore the access width and pass on only the low byte of a write.
void EisaRom::add_ports(HwRouter& hw) {
  if (!ports_) return;
  auto claim = [&](std::uint16_t first, std::uint32_t count, const char* owner) {
    hw.add_ports(first, count,
                 PortDevice{[this](std::uint16_t port, int) -> std::uint32_t { return port_in(port); },
                            [this](std::uint16_t port, int, std::uint32_t v) {
                              port_out(port, static_cast<std::uint8_t>(v));
                            }},
                 owner);
  };
  claim(0xC63, 2, "EISA scan chain");
  claim(0xC94, 1, "EISA peripheral bank select");
  claim(0xC98, 4, "EISA peripheral bank");
  claim(0xDC94, 1, "EISA second serial port select");
  claim(0xDC9B, 1, "EISA second serial port state");
  claim(0x15C, 2, "super-I/O configuration (15Ch)");
  claim(0x398, 2, "peripheral controller (398h)");
}

}  // namespace torvex::sim::health
