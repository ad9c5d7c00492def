// The simulated machine's decoding of hardware-seam requests and ROM calls:
// any primitive with any operands, and calls to its ROM entries with EDI and
// ESI buffers of exactly the declared sizes (a service that went outside them
// is caught).
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "fuzz/hw_fuzz.h"
#include "platform/devseam/devserve.h"
#include "platform/devseam/hw.h"
#include "sim/simulator.h"

namespace {

const char* kProfile = R"(
[system]
cpus = 2
[pci 00:04.0]
vendor = 0x0e11
device = 0xb203
subdevice = 0xb206
irq_line = 10
cfg = 10: 01 20 00 00 00 00 cf fe
slot = 1
[pci 01:01.0]
vendor = 0x8086
device = 0xb154
class = 0x060400
secondary = 2
slot = 4
[rom]
evs = yes
clm = yes
shaft = 24 53 48 46 00 01 09 00 00 24 45 4e 44 53 48 46
[nvram]
ev = JXHSTS 31
ev = JXHLS1 41 42 43
[smbios 1]
data = 01 02
string = Torvex
[romtable 12]
data = 04 06
)";

struct World {
  torvex::sim::Simulator* sim;
  std::vector<std::uint64_t> entries;
};

// Built on the first call and kept for the life of the process, so all inputs run against one
// started machine. TORVEX_ROOT is set before the simulator is constructed, so a lookup made from
// then on finds the scratch directory.
World& world() {
  static World* w = [] {
    setenv("TORVEX_ROOT", torvex::fuzz::scratch_dir().c_str(), 1);
    auto* x = new World;
    x->sim = new torvex::sim::Simulator(torvex::sim::Profile::parse(kProfile), {"health", "pci"});
    x->sim->start();
    torvex::devserve::LocalMemory mem;
    x->entries = {0xFF859, torvex::fuzz::kFuzzDirectoryEntry, torvex::fuzz::kFuzzPciEntry};
    for (const char* id : {"$EVS", "$CLM", "$EVT", "$CRU"}) {
      torvex::bios::Call c{};
      c.entry = torvex::fuzz::kFuzzDirectoryEntry;
      std::memcpy(&c.regs.eax, id, 4);
      // The identifier's four letters sit in EAX as raw bytes. An entry is kept only if the call
      // returns 0 and the low byte of EAX is 0; its address is EBX plus EDX. A refused identifier
      // adds nothing, so the list holds three to seven entries.
      if (x->sim->bios_call(mem, c) == 0 && (c.regs.eax & 0xFF) == 0) x->entries.push_back(c.regs.ebx + c.regs.edx);
    }
    return x;
  }();
  return *w;
}

std::uint64_t u64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  torvex::sim::HwRouter& hw = w.sim->hw();
  torvex::devserve::LocalMemory mem;
  const std::uint64_t caller = 7;
  std::vector<char> text(torvex::hw::kMaxReportText);
  for (std::size_t at = 0; at < size;) {
    const std::uint8_t kind = data[at++];
    if (kind == 'H' && at + 34 <= size) {
      const std::uint8_t op = data[at], cpu = data[at + 1];
      std::uint64_t arg = u64(data + at + 2);
      alignas(8) std::uint8_t record[24];
      std::memcpy(record, data + at + 10, 24);
      at += 34;
      // For these five operations the argument is the address of a record, so the input's value
      // gives way to the address of the local copy; other operations get the eight input bytes
      // unchanged.
      const bool pointer = op == torvex::hw::kRegion || op == torvex::hw::kCpuid || op == torvex::hw::kRdmsr ||
                           op == torvex::hw::kWrmsr || op == torvex::hw::kReport;
      if (pointer) {
        arg = reinterpret_cast<std::uint64_t>(record);
        if (op == torvex::hw::kReport) {
          const auto t = reinterpret_cast<std::uint64_t>(text.data());
          std::memcpy(record + 8, &t, 8);  // the text pointer of a Report
        }
      }
      const long r = hw.handle(caller, torvex::hw::command(static_cast<torvex::hw::Op>(op), cpu), arg, mem);
      FUZZ_CHECK(r >= -133);
      // The limit follows from the distance to kInB: 0 allows results below 1 << 8 = 256, 1 below
      // 65536, 2 below 1 << 32. This needs consecutive operation numbers and a 64-bit unsigned
      // long.
      if (op >= torvex::hw::kInB && op <= torvex::hw::kInL && r >= 0)
        FUZZ_CHECK(static_cast<unsigned long>(r) < (1UL << (8 << (op - torvex::hw::kInB))));
    } else if (kind == 'B' && at + 1 + 40 + 4 + 128 <= size) {
      const std::uint64_t entry = w.entries[data[at] % w.entries.size()];
      torvex::bios::Call c{};
      c.entry = entry;
      std::memcpy(&c.regs, data + at + 1, sizeof c.regs);
      const std::uint32_t edi_size = (data[at + 41] | data[at + 42] << 8) % 1200;
      const std::uint32_t esi_size = (data[at + 43] | data[at + 44] << 8) % 1200;
      // A size of 0 still gets one byte of storage, so there is a real address to pass while the
      // declared size stays 0.
      std::vector<std::uint8_t> edi_buf(edi_size == 0 ? 1 : edi_size, 0), esi_buf(esi_size == 0 ? 1 : esi_size, 0);
      std::memcpy(edi_buf.data(), data + at + 45, std::min<std::size_t>(64, edi_size));
      std::memcpy(esi_buf.data(), data + at + 109, std::min<std::size_t>(64, esi_size));
      at += 173;
      // The routing descriptor names its own buffer: keep it one of ours.
      std::vector<std::uint8_t> route(4096);
      if (entry == torvex::fuzz::kFuzzPciEntry && edi_size >= 24) {
        const auto b = reinterpret_cast<std::uint64_t>(route.data());
        std::memcpy(edi_buf.data() + 8, &b, 8);
        std::uint16_t sz;
        std::memcpy(&sz, edi_buf.data(), 2);
        // The remainder never exceeds the 4096 bytes of route: 5000 becomes 903, 4096 stays.
        sz = static_cast<std::uint16_t>(sz % 4097);
        std::memcpy(edi_buf.data(), &sz, 2);
      }
      c.regs.edi = reinterpret_cast<std::uint64_t>(edi_buf.data());
      c.regs.esi = reinterpret_cast<std::uint64_t>(esi_buf.data());
      c.edi_size = edi_size;
      c.esi_size = esi_size;
      const int r = w.sim->bios_call(mem, c);
      FUZZ_CHECK(r == 0 || r == -14);
    } else {
      break;
    }
  }
  // The machine outlives this input, so the caller is released here before the next input uses the
  // same number.
  hw.release(caller);
  return 0;
}
