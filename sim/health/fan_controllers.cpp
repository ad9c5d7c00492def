#include "sim/health/fan_controllers.h"

#include <cstdio>

#include "driver/include/vqxfanctl_regs.h"

namespace torvex::sim::health {

namespace rx = vqxfanctl;

namespace {
constexpr std::uint8_t kBlock = 0x40;

// Register of fan record k's first byte.
std::size_t record_reg(const IicDevice& d, unsigned k) {
  return kBlock + d.reg[rx::kRuxtHeaderSize] + static_cast<std::size_t>(k) * d.reg[rx::kRuxtRecordSize];
}

bool byte_of(const std::string& w, unsigned& out) {
  try {
    std::size_t used = 0;
    const unsigned long v = std::stoul(w, &used, 0);
    if (used != w.size() || v > 0xFF) return false;
    out = static_cast<unsigned>(v);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}
}  // namespace

IicDevice make_ruxt(unsigned fans) {
  if (fans < 1) fans = 1;
  if (fans > 4) fans = 4;
  IicDevice d;
  d.chip = IicChip::kRuxt;
  d.reg[rx::kRuxtFirmware] = 1;
  d.reg[rx::kRuxtFirmware + 1] = 0x05;
  d.reg[rx::kRuxtDataOffset] = kBlock;
  d.reg[rx::kRuxtHeaderSize] = sizeof(rx::RuxtHeader);
  d.reg[rx::kRuxtDeviceCount] = static_cast<std::uint8_t>(fans);
  d.reg[rx::kRuxtRecordSize] = sizeof(rx::RuxtRecord);
  d.reg[kBlock] = sizeof(rx::RuxtHeader);
  d.reg[kBlock + 1] = static_cast<std::uint8_t>(fans);
  d.reg[kBlock + 2] = sizeof(rx::RuxtRecord);
  for (unsigned k = 0; k < fans; ++k) {
    const std::size_t at = record_reg(d, k);
    d.reg[at] = rx::kRuxtPresent;
    d.reg[at + 1] = k % 2 == 0 ? rx::kRuxtBuddyNext : 0;
    d.reg[at + 2] = 0x80;
  }
  d.reg[rx::kRuxtSpeed] = d.reg[rx::kRuxtSpeed + 1] = rx::kRuxtDefaultSpeed;
  return d;
}

std::string ruxt_change(IicDevice& d, const std::vector<std::string>& w) {
  const char* usage = "usage: health ruxt ADDR SLOT insert|remove|fail|repair|duty VALUE|raw STATUS KIND";
  unsigned slot = 0;
  if (w.size() < 2 || !byte_of(w[0], slot) || slot >= d.reg[kBlock + 1]) return usage;
  const std::size_t at = record_reg(d, slot);
  if (at + 2 > 0xFF) return usage;
  std::uint8_t& status = d.reg[at];
  const std::string& what = w[1];
  unsigned v = 0, k = 0;
  if (what == "insert" && w.size() == 2)
    status = static_cast<std::uint8_t>((status & ~0x3C) | rx::kRuxtPresent);
  else if (what == "remove" && w.size() == 2)
    status = static_cast<std::uint8_t>(status & ~0x3C);
  else if (what == "fail" && w.size() == 2)
    status = static_cast<std::uint8_t>(status | rx::kRuxtFault3);
  else if (what == "repair" && w.size() == 2)
    status = static_cast<std::uint8_t>(status & ~rx::kRuxtFaults);
  else if (what == "duty" && w.size() == 3 && byte_of(w[2], v))
    d.reg[at + 2] = static_cast<std::uint8_t>(v);
  else if (what == "raw" && w.size() == 4 && byte_of(w[2], v) && byte_of(w[3], k)) {
    status = static_cast<std::uint8_t>(v);
    d.reg[at + 1] = static_cast<std::uint8_t>(k);
  } else
    return usage;
  return "";
}

std::string ruxt_text(const IicDevice& d) {
  char b[96];
  std::snprintf(b, sizeof b, " ruxt speeds 0x%02x 0x%02x", d.reg[rx::kRuxtSpeed], d.reg[rx::kRuxtSpeed + 1]);
  std::string out = b;
  for (unsigned k = 0; k < d.reg[kBlock + 1] && k < 4; ++k) {
    const std::size_t at = record_reg(d, k);
    if (at + 2 > 0xFF) break;
    const std::uint8_t s = d.reg[at];
    std::snprintf(b, sizeof b, " slot %u %s%s duty 0x%02x", k, (s & rx::kRuxtPresent) ? "present" : "absent",
                  rx::ruxt_faulty(s) ? " failed" : "", d.reg[at + 2]);
    out += b;
  }
  return out;
}

}  // namespace torvex::sim::health
