// The health driver's ROM interface discovery over a memory image made of the
// input: tables, signatures and BIOS32 directory answers. Every window the
// discovery maps is a separate block of exactly the length asked for, so a
// read outside a window is caught; afterwards everything must be released.
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

#include "driver/common/asmdata.h"
#include "driver/common/rom.h"
#include "driver/linux/kasmw.h"
#include "fuzz/fuzz_common.h"
#include "fuzz/hw_fuzz.h"
#include "platform/kernel/image_machine.h"
#include "platform/kernel/kernel.h"

namespace {

namespace k = torvex::kernel;

// Splits each input into records that fill low memory, list BIOS32 services, and set the PCI
// answer and one port value. Discovery then runs against that machine through its in and rom
// callbacks, its results are range-checked, and everything is torn down from the inside out.
// Machine and kernel outlive a run, so memory and callbacks are set anew for each input.
struct Svc {
  std::uint32_t base, length, offset;
};

class WindowMachine : public k::ImageMachine {
 public:
  const std::uint8_t* map_memory(std::uint64_t phys, std::size_t length) override {
    // The copy below does no bounds check of its own and relies on this test to refuse a window
    // outside memory.
    if (region(phys, length) != torvex::hw::kMemory) return nullptr;
    auto* copy = static_cast<std::uint8_t*>(std::malloc(length));
    std::memcpy(copy, memory.data() + phys, length);
    return copy;
  }
  void unmap_memory(const std::uint8_t* view, std::size_t) override { std::free(const_cast<std::uint8_t*>(view)); }
};

WindowMachine& machine() {
  static WindowMachine* m = [] {
    setenv("TORVEX_ROOT", torvex::fuzz::scratch_dir().c_str(), 1);
    auto* w = new WindowMachine;
    k::start(*w);
    return w;
  }();
  return *m;
}

std::uint32_t u32(const std::uint8_t* p) {
  // memcpy because p may be unaligned inside the input.
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  WindowMachine& m = machine();
  std::fill(m.memory.begin(), m.memory.end(), 0);
  std::map<std::uint32_t, Svc> services;
  bool pci_present = false;
  std::uint32_t port_c80 = 0xFFFFFFFF;
  for (std::size_t at = 0; at + 3 <= size;) {
    const char kind = static_cast<char>(data[at]);
    const std::size_t n = data[at + 1] | data[at + 2] << 8;
    at += 3;
    // A record whose length runs past the input ends the parse; the records before it still count.
    if (at + n > size) break;
    const std::uint8_t* p = data + at;
    at += n;
    if (kind == 'M' && n >= 4) {
      // The start stays in C8000h-FFFFFh and the copy is cut at 1 MB: an offset of 0x37FFF gives
      // 0xFFFFF, which leaves room for one byte.
      const std::uint32_t phys = 0xC8000 + u32(p) % 0x38000;
      const std::size_t len = std::min<std::size_t>(n - 4, 0x100000 - phys);
      std::memcpy(m.memory.data() + phys, p + 4, len);
    } else if (kind == 'S' && n >= 16) {
      // A repeated signature replaces the earlier answer.
      services[u32(p)] = {u32(p + 4), u32(p + 8), u32(p + 12)};
    } else if (kind == 'P' && n >= 1) {
      pci_present = p[0] != 0;
    } else if (kind == 'I' && n >= 4) {
      port_c80 = u32(p);
    }
  }
  m.in = [port_c80](std::uint16_t port, int) { return port == 0xC80 ? port_c80 : 0xFFFFFFFFu; };
  m.rom = [&](std::uint64_t entry, torvex::bios::Regs& r, std::uint32_t, std::uint32_t) -> int {
    if (entry == torvex::fuzz::kFuzzPciEntry) {
      r.eax = pci_present ? 1 : 0x8100;
      return 0;
    }
    // Any mapped entry serves as a directory.
    auto it = services.find(r.eax);
    if (it == services.end()) {
      // Only AL carries the status, so the upper bits survive: 0x12345678 becomes 0x12345680. A
      // found service clears AL instead.
      r.eax = (r.eax & ~0xFFu) | 0x80;
      return 0;
    }
    r.eax &= ~0xFFu;
    r.ebx = it->second.base;
    r.ecx = it->second.length;
    r.edx = it->second.offset;
    return 0;
  };

  using namespace vqxasm;
  // Taken after machine() has started the kernel, so that start-up allocations do not count as
  // leaks.
  const std::size_t before = k::allocated_bytes();
  auto* inst = new (k::kmalloc(sizeof(InstanceData))) InstanceData();
  inst->os_data = new (k::kmalloc(sizeof(OsData))) OsData();
  gpInstanceData = pInstanceData = inst;
  kasmrom_init_interfaces(inst);
  if (RomInterfaces* r = inst->rom; r != nullptr) {
    // The lengths are only bound when a copy exists; a null copy means the table was not taken.
    FUZZ_CHECK(r->evt_copy == nullptr || (r->evt_length >= 8192 && r->evt_length <= 65535));
    FUZZ_CHECK(r->cru_copy == nullptr || r->cru_length <= 65535);
    FUZZ_CHECK(r->shaft_copy == nullptr || r->shaft_size >= 2048);
    FUZZ_CHECK(gulTotalBIOS32SDsFound <= 2);
    kasmrom_release_interfaces(inst);
    r->~RomInterfaces();
    k::kfree(r, sizeof(RomInterfaces));
  }
  // Mappings may stay cached after their last user, so a zero use count is required here and the
  // view is unmapped by hand, before OsData goes.
  for (auto& e : inst->os_data->mappings) {
    FUZZ_CHECK(e.use_count == 0);
    if (e.mapped != nullptr) k::iounmap(e.mapped);
  }
  inst->os_data->~OsData();
  k::kfree(inst->os_data, sizeof(OsData));
  inst->~InstanceData();
  k::kfree(inst, sizeof(InstanceData));
  gpInstanceData = pInstanceData = nullptr;
  FUZZ_CHECK(k::allocated_bytes() == before);
  return 0;
}
