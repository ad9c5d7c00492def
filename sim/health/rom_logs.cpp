/*
 * Keeps the ROM's two memory error logs and serves them both to simulated BIOS calls and to
 * control commands. load fills logs_ from the profile, answer copies a log out through the
 * registers and the caller's buffer, and command prints or edits the same entries. answer and
 * command hold mu_, so a reader does not see a half-made edit; load takes no lock and has to
 * finish before they run on other threads. A table's length is set by load, and commands only
 * overwrite entries in place.
 */
#include "sim/health/rom_logs.h"

#include <cerrno>
#include <cstdio>
#include <sstream>

#include "sim/simulator.h"

namespace torvex::sim::health {
namespace {

constexpr std::uint8_t kNotSupported = 0x86;

// The result is both the key in logs_ and the BL value that answer looks up.
int which(const std::string& name) { return name == "crit" ? 0 : name == "corr" ? 1 : -1; }

// Short input is padded with zeros and bytes past the eighth are ignored. The set command relies
// on the padding.
std::array<std::uint8_t, 8> entry_of(const std::vector<std::uint8_t>& bytes) {
  std::array<std::uint8_t, 8> e{};
  for (std::size_t i = 0; i < bytes.size() && i < e.size(); ++i) e[i] = bytes[i];
  return e;
}

}  // namespace

void RomLogs::load(const Profile& profile) {
  for (const Section* s : profile.of_type("romlog")) {
    const int bl = which(s->arg);
    if (bl < 0) throw ProfileError(s->where + ": [romlog " + s->arg + "]: crit or corr");
    Log log;
    for (const std::string& line : s->all("entry")) {
      const auto bytes = hex_bytes(*s, "entry", line);
      if (bytes.size() != 8) s->fail("entry", "an entry has 8 bytes");
      log.entries.push_back(entry_of(bytes));
    }
    const auto size = s->get_uint("size", log.entries.empty() ? 1 : log.entries.size(), 255);
    if (size < log.entries.size()) s->fail("size", "fewer entries than listed");
    // Fills the unlisted rest with zeroed entries: size 4 with two entries listed leaves indexes 2
    // and 3 zero.
    log.entries.resize(size);
    log.start = static_cast<std::uint8_t>(s->get_uint("start", 0, 255));
    // When a profile repeats a log's section, the later one replaces the earlier.
    logs_[bl] = std::move(log);
  }
}

int RomLogs::answer(bios::Regs& r, const RomBuffers& bufs) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = logs_.find(static_cast<int>(r.ebx & 0xFF));
  if (it == logs_.end()) {
    rom_status(r, kNotSupported);
    return 0;
  }
  const Log& log = it->second;
  const std::size_t bytes = log.entries.size() * 8;
  // Only the low 16 bits of ECX count, and the register updates below keep the bits they do not
  // answer in.
  if ((r.ecx & 0xFFFF) == 0) {
    r.ecx = (r.ecx & 0xFFFF0000u) | static_cast<std::uint32_t>(bytes & 0xFFFF);
    r.edx = (r.edx & 0xFFFF00FFu) | 8u << 8;
    rom_status(r, 0);
    return 0;
  }
  // The smallest limit wins and may cut an entry short: a 32-byte table read with CX 40 into a
  // 12-byte buffer yields one and a half entries.
  std::size_t n = std::min<std::size_t>({bytes, r.ecx & 0xFFFF, bufs.esi_size()});
  std::vector<std::uint8_t> flat;
  for (const auto& e : log.entries) flat.insert(flat.end(), e.begin(), e.end());
  // A failed copy returns before any register is changed.
  if (n > 0 && !bufs.write_esi(flat.data(), n)) return -EFAULT;
  r.edx = (r.edx & 0xFFFFFF00u) | log.start;
  rom_status(r, 0);
  return 0;
}

std::string RomLogs::command(const std::vector<std::string>& a) {
  const char* usage = "usage: health romlog crit|corr show | set INDEX HEX... | clear | start N";
  if (a.size() < 3 || which(a[1]) < 0) throw CommandError(usage);
  std::lock_guard<std::mutex> g(mu_);
  auto it = logs_.find(which(a[1]));
  if (it == logs_.end()) throw CommandError("the profile has no [romlog " + a[1] + "]");
  Log& log = it->second;
  auto num = [&](const std::string& v, unsigned long max) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(v.c_str(), &end, 0);
    if (end == v.c_str() || *end != '\0' || n > max) throw CommandError("bad number " + v);
    return n;
  };
  if (a[2] == "show" && a.size() == 3) {
    std::ostringstream o;
    o << "start " << static_cast<int>(log.start) << "\n";
    for (std::size_t i = 0; i < log.entries.size(); ++i) {
      o << i;
      for (std::uint8_t b : log.entries[i]) {
        char h[4];
        std::snprintf(h, sizeof h, " %02x", b);
        o << h;
      }
      o << "\n";
    }
    return o.str();
  }
  // Twelve words are the four up to the index plus eight bytes. With no bytes given, the entry
  // becomes all zeros.
  if (a[2] == "set" && a.size() >= 4 && a.size() <= 12) {
    const auto index = num(a[3], log.entries.size() - 1);
    std::vector<std::uint8_t> bytes;
    // The prefix makes strtoul read each byte as hex, so "25" means 0x25, while the index is
    // decimal unless it carries its own prefix.
    for (std::size_t i = 4; i < a.size(); ++i) bytes.push_back(static_cast<std::uint8_t>(num("0x" + a[i], 0xFF)));
    log.entries[index] = entry_of(bytes);
    return "ok\n";
  }
  if (a[2] == "clear" && a.size() == 3) {
    for (auto& e : log.entries) e.fill(0);
    return "ok\n";
  }
  if (a[2] == "start" && a.size() == 4) {
    log.start = static_cast<std::uint8_t>(num(a[3], 255));
    return "ok\n";
  }
  throw CommandError(usage);
}

}  // namespace torvex::sim::health
