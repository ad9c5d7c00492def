// Input formats of the fuzz targets of the health driver's ROM discovery and
// of the simulator's hardware seam, with the writers of their seeds.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace torvex::fuzz {

// ROM discovery: a series of chunks over an empty memory image.
//   'M' u32 phys, bytes          memory contents (kept inside C8000h-FFFFFh)
//   'S' 4-char id, u32 base, u32 length, u32 offset   a service of the directory
//   'P' u8                       the PCI BIOS answers "present" when non-zero
//   'I' u32                      value of port 0xC80
// Each chunk is {u8 kind, u16 length, payload}.
struct RomChunks {
  std::vector<std::uint8_t> bytes;
  void chunk(char kind, const void* payload, std::size_t n) {
    bytes.push_back(static_cast<std::uint8_t>(kind));
    bytes.push_back(static_cast<std::uint8_t>(n));
    bytes.push_back(static_cast<std::uint8_t>(n >> 8));
    const auto* p = static_cast<const std::uint8_t*>(payload);
    bytes.insert(bytes.end(), p, p + n);
  }
  void memory(std::uint32_t phys, const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> p(4);
    std::memcpy(p.data(), &phys, 4);
    p.insert(p.end(), data.begin(), data.end());
    chunk('M', p.data(), p.size());
  }
  void memory(std::uint32_t phys, const std::string& text) { memory(phys, std::vector<std::uint8_t>(text.begin(), text.end())); }
  void service(const char* id, std::uint32_t base, std::uint32_t length, std::uint32_t offset) {
    std::uint8_t p[16];
    std::memcpy(p, id, 4);
    std::memcpy(p + 4, &base, 4);
    std::memcpy(p + 8, &length, 4);
    std::memcpy(p + 12, &offset, 4);
    chunk('S', p, sizeof p);
  }
};

inline constexpr std::uint32_t kFuzzDirectoryHeader = 0xFD6A0;
inline constexpr std::uint32_t kFuzzDirectoryEntry = 0xFD6B0;
inline constexpr std::uint32_t kFuzzPciEntry = 0xFE1A0;

// A first-generation ROM with every table discovery looks for.
inline RomChunks rom_seed(bool evs) {
  RomChunks c;
  std::vector<std::uint8_t> h(16, 0);
  std::memcpy(h.data(), "_32_", 4);
  const std::uint32_t entry = kFuzzDirectoryEntry;
  std::memcpy(h.data() + 4, &entry, 4);
  h[9] = 1;
  std::uint8_t sum = 0;
  for (auto b : h) sum = static_cast<std::uint8_t>(sum + b);
  h[10] = static_cast<std::uint8_t>(-sum);
  c.memory(kFuzzDirectoryHeader, h);
  c.memory(0xFFFEA, "TORVEX");
  c.memory(0xE4000, std::vector<std::uint8_t>{'$', 'S', 'H', 'F', 0, 1, 9, 0, 0, '$', 'E', 'N', 'D', 'S', 'H', 'F'});
  c.service("$SHF", 0xE4000, 16, 0);
  c.memory(0xE4100, std::vector<std::uint8_t>{'$', 'S', 'H', 'P', 0, 1, 9, 0, 0, '$', 'E', 'N', 'D', 'S', 'H', 'P'});
  c.service("$SHP", 0xE4100, 16, 0);
  c.service("$PCI", 0xF0000, 0x10000, 0xE1A0);
  c.service("$EVT", 0xE6000, 0x2000, 0);
  c.service("$CRU", 0xE8000, 0x800, 0);
  if (evs) {
    c.service("$EVS", 0xEA000, 16, 0);
    c.memory(0xEB000, std::vector<std::uint8_t>{'$', 0x0E, 0x11, 0x4B, 0x02});
  } else {
    c.service("$CLM", 0xEA000, 16, 0);
  }
  c.memory(0xF2000, "_SM_");
  c.memory(0xF2100, std::vector<std::uint8_t>{'3', '2', 'O', 'S', 2, '$', 'S', 'I', 'T', 0x00, 0x81, 0x0F, 0, 0x20, 0,
                                              '$', 'D', 'D', 'C', 0, 0x90, 0x0F, 0, 0x10, 0});
  c.memory(0xF8100, "!SIT");
  c.memory(0xF8026, std::vector<std::uint8_t>{0x00, 0x81});
  const std::uint8_t present = 1;
  c.chunk('P', &present, 1);
  return c;
}

// Hardware seam: a series of requests.
//   'H' u8 op, u8 cpu, u64 arg, 24 record bytes   one seam primitive (pointer
//                                                  arguments point at the record)
//   'B' u8 entry, 40 register bytes, u16 edi size, u16 esi size
//                                                  one ROM call to a known entry;
//                                                  EDI and ESI point at buffers of
//                                                  exactly those sizes
struct SeamChunks {
  std::vector<std::uint8_t> bytes;
  void primitive(std::uint8_t op, std::uint8_t cpu, std::uint64_t arg, const void* record = nullptr,
                 std::size_t n = 0) {
    bytes.push_back('H');
    bytes.push_back(op);
    bytes.push_back(cpu);
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(arg >> (8 * i)));
    std::uint8_t rec[24] = {};
    if (record != nullptr) std::memcpy(rec, record, n < 24 ? n : 24);
    bytes.insert(bytes.end(), rec, rec + 24);
  }
  void rom(std::uint8_t entry, std::uint32_t eax, std::uint32_t ecx, const std::vector<std::uint8_t>& edi_bytes,
           std::uint16_t edi_size, std::uint16_t esi_size, const std::string& esi_text = {}) {
    bytes.push_back('B');
    bytes.push_back(entry);
    std::uint8_t regs[40] = {};
    std::memcpy(regs, &eax, 4);
    std::memcpy(regs + 8, &ecx, 4);
    bytes.insert(bytes.end(), regs, regs + 40);
    bytes.push_back(static_cast<std::uint8_t>(edi_size));
    bytes.push_back(static_cast<std::uint8_t>(edi_size >> 8));
    bytes.push_back(static_cast<std::uint8_t>(esi_size));
    bytes.push_back(static_cast<std::uint8_t>(esi_size >> 8));
    // The buffers' first bytes follow (the rest of each buffer is zero).
    std::vector<std::uint8_t> fill(edi_bytes);
    fill.resize(64, 0);
    bytes.insert(bytes.end(), fill.begin(), fill.end());
    std::vector<std::uint8_t> text(esi_text.begin(), esi_text.end());
    text.resize(64, 0);
    bytes.insert(bytes.end(), text.begin(), text.end());
  }
};

}  // namespace torvex::fuzz
