// The SMBIOS structure table as the standard-equipment agent walks it: the
// input is the table copy; every look-up and list builder runs over it.
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "server/agents/zagstdeqd/stdeq_smbios.h"

using namespace zagstdeqd;

// Loads a copy of the input as the table, walks it structure by structure, then runs the look-ups
// and list builders on the same object, checking the sizes and ranges they return.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Smbios s;
  s.load_table(std::vector<std::uint8_t>(data, data + size));
  std::size_t walked = 0;
  for (auto st = s.next(std::nullopt); st; st = s.next(st)) {
    FUZZ_CHECK(st->offset + st->length <= size);
    // String number 0 means "no string" in SMBIOS, so the loop covers that case along with three
    // real numbers.
    for (int n = 0; n < 4; ++n)
      if (auto text = s.string(*st, n)) FUZZ_CHECK(text->size() < size);
    // A structure must account for at least 4 bytes, so 10 bytes allow two; a walk that stopped
    // advancing fails here instead of looping forever.
    FUZZ_CHECK(++walked <= size / 4);
  }
  s.find_handle(0x1234);
  s.pci_slot(1);
  s.oem_slot(1);
  if (auto ids = s.chassis_ids()) FUZZ_CHECK(ids->first.size() <= 255 && ids->second.size() <= 255);
  std::vector<SmbiosProcessor> cpus;
  std::vector<SmbiosCoprocessor> fpus;
  std::vector<SmbiosCache> caches;
  s.processors(cpus, fpus, caches);
  FUZZ_CHECK(cpus.size() <= Smbios::kMaxProcessors && caches.size() <= Smbios::kMaxCaches);
  for (const auto& c : caches) FUZZ_CHECK(c.level >= 1 && c.level <= 8 && c.size_kb >= 0);
  std::vector<SmbiosModule> modules;
  s.memory_modules(modules);
  FUZZ_CHECK(modules.size() <= Smbios::kMaxModules);
  for (const auto& m : modules) FUZZ_CHECK(m.size_kb >= 0);
  return 0;
}
