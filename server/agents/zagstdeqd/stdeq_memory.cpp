// Memory size and memory modules: SMBIOS, the ROM's records, and the EISA
// system boards' own maps.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "driver/include/vqxhealth_ioctl.h"
#include "framework/lib.h"
#include "framework/pcislot/pcislot.h"
#include "platform/devseam/devseam.h"
#include "platform/root.h"
#include "server/agents/zagstdeqd/stdeq_agent.h"
#include "server/agents/zagstdeqd/stdeq_inventory_internal.h"
#include "server/agents/zagstdeqd/stdeq_objects.h"
#include "server/rom/rom.h"

namespace zagstdeqd {
using namespace objects;
using namespace inventory;

// ------------------------------------------------------------ memory

int Agent::memory_step() {
  // misc's memory sizes: configuration memory's base size, /proc/meminfo's total.
  if (obj_t* m = misc_made_ ? find("misc") : nullptr) {
    std::uint8_t lo, hi;
    // Indexes 15h and 16h hold the low and high byte of the base memory in KB: 80h and 02h give
    // 0x0280, or 640. If either read fails, 0 is stored.
    const int base = env_.read_cmos(0x15, &lo) == 0 && env_.read_cmos(0x16, &hi) == 0 ? lo | (hi << 8) : 0;
    if (const auto text = torvex::read_system_file("/proc/meminfo", 1 << 16))
      if (const auto kb = meminfo_total_kb(*text)) total_memory_kb_ = *kb;
    put_int(m->data(), misc::kBaseMem, base);
    // The total is kept in a wider type than the 32-bit field, so it is capped instead of wrapping
    // to a negative size.
    put_int(m->data(), misc::kTotalMem, static_cast<std::int32_t>(std::min<long long>(total_memory_kb_, INT32_MAX)));
    log_data(m);
  }
  if (smbios_.present()) {
    std::vector<SmbiosModule> modules;
    // The first source that answers ends the search, which keeps modules from being listed twice.
    // If SMBIOS can't supply them, the ROM records and then the EISA board map are tried.
    if (smbios_.memory_modules(modules)) {
      for (const auto& mod : modules) add_module(mod);
      return 0;
    }
  }
  // The ROM's memory records.
  if (rom_memory_modules()) return 0;
  // EISA machines: the system board's own memory map.
  if (not_eisa_ == 0) board_memory_modules();
  return 0;
}

// Returns true once a usable record type was found, even if decoding it yields no modules; false
// lets memory_step go on to the board's map.
bool Agent::rom_memory_modules() {
  std::uint8_t type6[21];
  unsigned size6 = sizeof type6;
  const bool have6 = rom_record_first(6, type6, &size6) == 0 && size6 != 0;
  if (rom_table_absent() != 0) return false;
  // The little-endian word at offset 6 is used if the record is long enough to hold it, and is 0
  // otherwise.
  const int fixed_mb = have6 && size6 >= 8 ? le16(type6 + 6) : 0;
  obj_t* cpu0 = find("cpu.0");
  // Relies on cpu.0 having been created earlier in the walk. Without that row the slot is 0, and
  // the type 8 records below are not tried.
  const int processor_slot = cpu0 != nullptr ? get_int(cpu0->data(), kCpuSlot) : 0;
  if (have6) {
    std::vector<std::vector<std::uint8_t>> records;
    for (int n = 0;; ++n) {
      std::vector<std::uint8_t> r(224);
      unsigned size = static_cast<unsigned>(r.size());
      if (rom_record(129, n, r.data(), &size) != 0) break;
      // Trims the buffer to the record's length so that the decoder sees no padding; the minimum
      // covers a reported size above 224. The loop ends at the first index that can't be read.
      r.resize(std::min<std::size_t>(size, r.size()));
      records.push_back(std::move(r));
    }
    if (!records.empty()) {
      for (const auto& mod : modules_type129(records, processor_slot, fixed_mb)) add_module(mod);
      return true;
    }
    std::uint8_t type8[144];
    unsigned size8 = sizeof type8;
    if (cpu0 != nullptr && rom_record_first(8, type8, &size8) == 0 && size8 != 0) {
      for (const auto& mod : modules_type8(type8, std::min<unsigned>(size8, sizeof type8), processor_slot, fixed_mb))
        add_module(mod);
      return true;
    }
  }
  return false;
}

int Agent::request_slot_scan_chain() {
  std::uint8_t v;
  // Sets bit 0 of C64h and writes the other bits back as read. from_chain and expansion call this
  // before taking bytes from C63h.
  if (env_.port_in(0xC64, &v) != 0 || env_.port_out(0xC64, static_cast<std::uint8_t>(v | 1)) != 0) {
    log("request_slot_scan_chain: failed\n");
    return -1;
  }
  return 0;
}

std::optional<std::uint32_t> Agent::ebda_map(unsigned offset) {
  std::uint8_t seg[2], d[4];
  if (get_mem(0x40E, 2, seg) != 0) return std::nullopt;
  // The word at 40Eh is the segment of the extended BIOS data area, and shifting it by 4 makes the
  // physical address: segment 9FC0h with offset 9Ch reads at 9FC9Ch.
  if (get_mem((static_cast<unsigned long>(le16(seg)) << 4) + offset, 4, d) != 0) return std::nullopt;
  // The top byte is widened before its shift so that a set high bit doesn't overflow a signed int.
  return static_cast<std::uint32_t>(d[0] | d[1] << 8 | d[2] << 16) | static_cast<std::uint32_t>(d[3]) << 24;
}

std::optional<int> Agent::slot_board_product(int slot) {
  // Needs the slot rows to exist already. The id field may fill its eight characters without a
  // terminator, hence the bounded length.
  obj_t* s = find("slot." + std::to_string(slot));
  if (s == nullptr) return std::nullopt;
  const char* id = s->data() + 16;
  return eisa_id_product(std::string_view(id, strnlen(id, 8)));
}

// Picks a decoder by the system id that identity_step stored. Decoders draw on the scan chain, the
// extended BIOS data area or both, and collect into found.
int Agent::board_memory_modules() {
  const int system_id = sinfo_values_ != nullptr ? get_int(sinfo_values_, sinfo::kSystemId) : 0;
  const ChainByte chain = [this]() -> std::optional<std::uint8_t> {
    std::uint8_t b;
    if (env_.port_in(0xC63, &b) != 0) return std::nullopt;
    return b;
  };
  BoardModules found;
  int r = 0;
  auto from_chain = [&](auto&& decode) {
    if (request_slot_scan_chain() != 0) return -1;
    std::string message;
    const int rc = decode(message);
    // The message is logged even when decoding fails, and passes through "%s" so that a percent
    // sign in it isn't read as a format.
    if (!message.empty()) log("%s", message.c_str());
    return rc;
  };
  auto from_ebda = [&](unsigned offset, auto&& decode) {
    const auto d = ebda_map(offset);
    if (!d) return -1;
    found.modules = decode(*d);
    return 0;
  };
  auto expansion = [&](int physical) {
    const int slot = eisa_position(physical);
    // A missing slot row gives an empty optional, which compares unequal, so four is false then.
    const bool four = slot_board_product(slot) == 0xFA1D;
    const auto d = ebda_map(0x9C);
    if (!d || request_slot_scan_chain() != 0) return -1;
    std::uint8_t bytes[6];
    // Six bytes are taken in sequence although just the second and sixth are used, because
    // reaching the later ones means reading through the others.
    for (auto& b : bytes) {
      const auto v = chain();
      if (!v) return -1;
      b = *v;
    }
    found.modules = modules_ebda_expansion(slot, four, *d, bytes[1], bytes[5]);
    return 0;
  };
  switch (board_memory_decoder(system_id)) {
    case BoardMemory::none: break;
    case BoardMemory::vantrel:
      r = from_chain([&](std::string& m) { return GetVantrelMemoryModules(chain, found, m); });
      break;
    case BoardMemory::ostrak_l:
      r = from_chain([&](std::string& m) { return GetOstrakLMemoryModules(chain, found, m); });
      break;
    case BoardMemory::board9_scan:
      r = from_chain([&](std::string&) { return modules_board9_scan(chain, found); });
      break;
    case BoardMemory::slot9_board: {
      // Without a known, nonzero product in slot 9 the map isn't read and the result is -1.
      const auto product = slot_board_product(9);
      r = product && *product != 0 ? from_ebda(0x9C, [](std::uint32_t d) { return modules_ebda_banks(9, 8, true, d); })
                                   : -1;
      break;
    }
    case BoardMemory::ebda_pairs: r = from_ebda(0x9C, modules_ebda_pairs); break;
    case BoardMemory::ebda_uniform:
      r = from_ebda(0xA4, [](std::uint32_t d) { return modules_ebda_uniform(0, d); });
      break;
    case BoardMemory::ebda_banks:
      r = from_ebda(0x9C, [](std::uint32_t d) { return modules_ebda_banks(0, 4, false, d); });
      break;
    case BoardMemory::expansion_slot9: r = expansion(9); break;
    case BoardMemory::expansion_slot13: r = expansion(13); break;
  }
  // Whatever a decoder found before it failed stays.
  for (const auto& mod : found.modules) add_module(mod);
  return r;
}

}  // namespace zagstdeqd
