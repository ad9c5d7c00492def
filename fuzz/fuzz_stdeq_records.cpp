// The standard-equipment agent's inventory decoders: /proc/meminfo, the ROM's
// memory-module, processor and micro-patch records, ROM dates and the EISA
// processor type texts, the EISA system boards' memory maps (the input as a
// scan chain and as the data area's memory dword). The input is each of them
// in turn.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "server/agents/zagstdeqd/stdeq_tables.h"

using namespace zagstdeqd;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto kb = meminfo_total_kb(text)) FUZZ_CHECK(*kb >= 0);

  // Records of at most their ROM sizes, cut from the input.
  std::vector<std::vector<std::uint8_t>> records;
  for (std::size_t at = 0; at < size && records.size() < 8; at += 224)
    records.emplace_back(data + at, data + std::min(size, at + 224));
  const auto m129 = modules_type129(records, 2, size > 0 ? data[0] : 0);
  std::size_t entries = 0;
  for (const auto& r : records) entries += r.empty() ? 0 : std::min<std::size_t>(r[0], (r.size() - 1) / 9);
  FUZZ_CHECK(m129.size() <= entries + 1);
  const auto m8 = modules_type8(data, std::min<std::size_t>(size, 144), 1, 4);
  FUZZ_CHECK(m8.size() <= 36 && (size == 0 || !m8.empty()));  // the last is the fixed-memory module
  for (std::size_t i = 0; i + 1 < m8.size(); ++i) FUZZ_CHECK(m8[i].module >= 1 && m8[i].module <= 16);

  FUZZ_CHECK(micro_patches(data, size).size() == size / 12);
  const auto cpus = rom_cpu_records(data, std::min<std::size_t>(size, 104));
  FUZZ_CHECK(cpus.size() <= 8);
  for (const auto& c : cpus) FUZZ_CHECK(c.slot < 16 && c.socket < 16 && c.family < 16);

  if (const auto d = parse_rom_date(text.substr(0, 16))) {
    const auto bytes = quick_test_rom_date(full_year(d->year), d->month, d->day);
    FUZZ_CHECK(bytes[4] == 0 && bytes[5] == 0 && bytes[6] == 0);
    date_before(*d, 5, 15, 90);
  }
  date_from_jxhcsm(data, static_cast<int>(std::min<std::size_t>(size, 256)));
  // The input as a scan chain: every module lies inside its board's positions.
  std::size_t at = 0;
  const ChainByte chain = [&]() -> std::optional<std::uint8_t> {
    if (at >= size) return std::nullopt;
    return data[at++];
  };
  BoardModules board;
  std::string message;
  GetVantrelMemoryModules(chain, board, message);
  FUZZ_CHECK(board.modules.size() <= 16 && at <= 11);
  for (const auto& m : board.modules) {
    FUZZ_CHECK((m.board == 8 && m.module < 4) || ((m.board == 11 || m.board == 15) && m.module < 6));
    FUZZ_CHECK(m.size_kb >= 0 && m.size_kb <= 128 * 1024);
  }
  std::uint32_t d = 0;
  for (std::size_t i = 0; i < 4 && i < size; ++i) d |= static_cast<std::uint32_t>(data[i]) << (8 * i);
  FUZZ_CHECK(modules_ebda_pairs(d).size() == 4);
  FUZZ_CHECK(modules_ebda_banks(9, size % 10, (d & 1) != 0, d).size() == std::min<std::size_t>(size % 10, 8));
  const auto expansion = modules_ebda_expansion(size % 16, (d & 2) != 0, d, size > 4 ? data[4] : 0, size > 5 ? data[5] : 0);
  FUZZ_CHECK(expansion.size() == ((d & 2) != 0 ? 16u : 8u));
  for (const auto& m : expansion) FUZZ_CHECK(m.size_kb >= 0 && m.module < 8);

  const CpuText cpu = parse_cpu_text(text);
  FUZZ_CHECK(cpu.name.size() <= 80);
  if (const auto fpu = parse_fpu_text(text)) FUZZ_CHECK(fpu->name.empty() || fpu->name == "80387");
  return 0;
}
