// The health driver's table parser, patcher and environment reader over a
// table and a patch table made of the input: a little-endian u16 n, n bytes
// of the health-hardware table, the rest the patch table. Each lies in a heap
// block of exactly its size, so a read outside it is caught; a family handler
// inserts every feature, and afterwards every list entry must be freed.
#include <cstdlib>
#include <cstring>
#include <new>

#include "driver/common/asmdata.h"
#include "driver/common/ftr.h"
#include "driver/common/kthread.h"
#include "driver/common/shaft.h"
#include "fuzz/fuzz_common.h"
#include "fuzz/fuzz_driver.h"
#include "platform/kernel/kernel.h"

namespace {

namespace k = torvex::kernel;

void ensure_kernel() {
  static bool started = [] {
    torvex::fuzz::start_kernel();
    return true;
  }();
  (void)started;
}

// Inserts any feature with the item the parser filled.
std::uint8_t insert(vqxasm::AsmData* data, std::uint8_t index, vqxasm::FtrEntry* entry) {
  static const vqxasm::FtrInsertOps ops;
  for (int cls = 0; cls < vqxasm::kClassCount; ++cls) {
    if (index >= static_cast<unsigned>(vqxasm::kClassCapacity[cls])) continue;
    vqxasm::HealthItem* item = &data->records[cls][index].item;
    if (item->slot[vqxasm::kSlotInterrupt].kind() != 0 || item->slot[vqxasm::kSlotPolling].kind() != 0) {
      vqxasm::FtrEntry copy = *entry;
      vqxasm::OsHndHandlerInsrt(data, item, index, &copy, &ops);
    }
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ensure_kernel();
  using namespace vqxasm;
  static const bool registered = [] {
    for (int type : {0x20, 0x30, 0x40, 0x42, 0x90, 0xA0, 0xA1, 0xB0, 0xD0, 0xE0, 0xE1, 0xE2, 0xE3})
      for (int device = 1; device <= 12; ++device)
        RegisterFamilyHandler(static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(device), insert);
    return true;
  }();
  (void)registered;
  if (size < 2) return 0;
  const std::size_t n = std::min<std::size_t>(data[0] | data[1] << 8, size - 2);
  const std::size_t m = size - 2 - n;
  // Blocks of exactly the parts' sizes (one byte for an empty part).
  auto* s = static_cast<std::uint8_t*>(std::malloc(n > 0 ? n : 1));
  auto* p = static_cast<std::uint8_t*>(std::malloc(m > 0 ? m : 1));
  if (n > 0) std::memcpy(s, data + 2, n);
  if (m > 0) std::memcpy(p, data + 2 + n, m);
  const std::size_t before = k::allocated_bytes();
  // One block for every run (a fresh 168 KB allocation per run is most of
  // a run's time under the sanitizers).
  static AsmData* a = new AsmData();
  a->~AsmData();
  new (a) AsmData();
  if (m > 0) PatchSHAFT(s, n, p, m);
  ParseSHAFT(s, n, a);
  std::uint8_t env[30];
  ParseSHAFTEnv(s, n, env);
  std::uint16_t threshold = 0;
  std::uint8_t mca[200];
  GetMCAInfo(a, &threshold, mca, sizeof mca);
  kasmi_free_linked_list(a);
  FUZZ_CHECK(k::allocated_bytes() == before);
  std::free(s);
  std::free(p);
  return 0;
}
