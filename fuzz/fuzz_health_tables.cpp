// The health driver's walks over tables and answers it does not control: the
// first byte picks the SMBIOS walk (records, strings and the processor entries
// over the rest as a structure table), the "!SIT" walk (the rest as the ROM's
// table: processor descriptions and the error threshold) or the
// resilient-memory feature over CRU answers taken
// from the rest (initialisation, events, the data-table replies and the spare
// switch-over, each CRU call answered by the next 13 bytes: eax, ebx, ecx and
// a carry byte).
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "driver/common/asmdata.h"
#include "driver/common/dt.h"
#include "driver/common/features.h"
#include "driver/common/mca.h"
#include "driver/common/osc.h"
#include "driver/common/smbios.h"
#include "fuzz/fuzz_common.h"
#include "fuzz/fuzz_driver.h"

namespace {

using namespace vqxasm;

struct Input {
  const std::uint8_t* p;
  std::size_t n;
  std::size_t at = 0;
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(at < n ? p[at++] : 0) << (8 * i);
    return v;
  }
  std::uint8_t u8() { return at < n ? p[at++] : 0; }
};
Input* input = nullptr;

std::uint8_t cru(RomCallRegs* r) {
  if (input->at >= input->n) {
    r->eflags |= 1;
    return 1;
  }
  r->eax = input->u32();
  r->ebx = input->u32();
  r->ecx = input->u32();
  r->eflags = input->u8() & 1;
  return 1;
}

// Two memory arrays of four sockets, eight memory devices.
std::vector<std::uint8_t> memory_table() {
  std::vector<std::uint8_t> t;
  auto add = [&t](std::vector<std::uint8_t> f) {
    f[1] = static_cast<std::uint8_t>(f.size());
    t.insert(t.end(), f.begin(), f.end());
    t.push_back(0);
    t.push_back(0);
  };
  for (int b = 0; b < 2; ++b) {
    std::vector<std::uint8_t> f(15, 0);
    f[0] = 16;
    f[4] = 4;
    f[13] = 4;
    add(f);
  }
  for (int d = 0; d < 8; ++d) {
    std::vector<std::uint8_t> f(23, 0);
    f[0] = 17;
    f[12] = static_cast<std::uint8_t>(0x40 << (d & 1));
    f[21] = 133;
    add(f);
  }
  return t;
}
const std::vector<std::uint8_t>& table() {
  static const std::vector<std::uint8_t> t = memory_table();
  return t;
}
std::uint8_t smb_available() { return 1; }
std::uint8_t smb_count(std::uint8_t type) {
  std::uint8_t n = 0;
  const std::uint8_t* c = nullptr;
  while (n < 9 && SmbiosNext(table().data(), table().size(), &c))
    if (c[0] == type) ++n;
  return n;
}
std::uint8_t smb_get(std::uint8_t type, std::uint16_t n, const std::uint8_t** out) {
  const std::uint8_t* c = nullptr;
  while (SmbiosNext(table().data(), table().size(), &c))
    if (c[0] == type && n-- == 0) {
      *out = c;
      return 1;
    }
  return 0;
}
std::uint32_t all_lines(std::uintptr_t) { return 0xFFFFFFFFu; }

void setup() {
  static bool done = [] {
    torvex::fuzz::start_driver();
    OSPtrs.CRURequest = cru;
    OSPtrs.SMBIOSIsAvailable = smb_available;
    OSPtrs.CountSMBIOSRecordsByType = smb_count;
    OSPtrs.GetSMBIOSRecordByType = smb_get;
    return true;
  }();
  (void)done;
}

void smbios_walk(const std::uint8_t* p, std::size_t n) {
  std::vector<std::uint8_t> copy(p, p + n);  // exactly the input: reads past it are caught
  const std::uint8_t* c = nullptr;
  std::size_t sum = 0;
  while (SmbiosNext(copy.data(), copy.size(), &c)) {
    for (std::uint8_t s = 0; s < 6; ++s) sum += std::strlen(SmbiosString(copy.data(), copy.size(), c, s));
    sum += c[0];
  }
  if (sum == 0x7FFFFFFF) std::abort();  // keeps the reads
  auto* m = new McaMemory();
  SmbiosProcessorInfo(m, copy.data(), copy.size());
  delete m;
}

void sit_walk(const std::uint8_t* p, std::size_t n) {
  std::vector<std::uint8_t> copy(p, p + n);
  auto* m = new McaMemory();
  kasmsit_McaDetectReadSITableBytes(m, copy.data(), copy.size());
  delete m;
}

void resmem(const std::uint8_t* p, std::size_t n) {
  Input in{p, n};
  input = &in;
  auto* a = new AsmData();
  a->table.set_u8(kDtResMemRecord + 3, 1);
  HealthItem& item = a->records[kClassResMem][0].item;
  item.slot[kSlotInterrupt].b[0] = kKindEventGroup;
  item.slot[kSlotInterrupt].b[1] = 1;
  item.slot[kSlotMonitor].b[0] = kKindAsic;
  item.slot[kSlotMonitor].b[1] = 2;
  item.slot[kSlotMonitor].b[2] = 20;
  a->asic.io_mode = 1;
  a->asic.ReadDword = all_lines;
  HandlerInitMem(a, 0);
  FtrEntry e;
  FtrDispatchRecord r;
  r.entry = &e;
  r.data = a;
  r.work = &a->work;
  std::uint8_t reply[400];
  while (in.at < in.n) {
    const std::uint8_t op = in.u8();
    std::memset(reply, 0, sizeof reply);
    reply[0] = in.u8() & 7;
    reply[4] = in.u8() & 15;
    switch (op % 10) {
      case 0: HandlerProcessMemEvent(&r); break;
      case 1: ResMemGetConfig(a, reply); break;
      case 2: ResMemGetStatus(a, reply); break;
      case 3: ResMemGetCartridgeConfig(a, reply); break;
      case 4: ResMemGetCartridgeStatus(a, reply); break;
      case 5: ResMemGetDimmConfig(a, reply); break;
      case 6: ResMemGetDimmStatus(a, reply); break;
      case 7: ResMemOnlineSpareMemorySwitchover(reply[0]); break;
      case 8: ResMemPlainModeConfig(a); break;
      default: HandlerInitMem(a, 0); break;
    }
  }
  delete a;
  input = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  setup();
  if (data[0] & 1)
    resmem(data + 1, size - 1);
  else if (data[0] & 2)
    sit_walk(data + 1, size - 1);
  else
    smbios_walk(data + 1, size - 1);
  return 0;
}
