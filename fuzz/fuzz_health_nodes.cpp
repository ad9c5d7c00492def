// The health driver's node commands over a caller's memory made of the input:
// the first byte picks krom (a register block whose pointer registers point
// into that memory), kevt's pass-through (the block) or kdt 69, 70 and 71
// (the query record, then data-table bytes). Addresses are offsets from a
// fixed base; a copy outside the memory fails as a bad user pointer does.
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "driver/common/asmdata.h"
#include "driver/common/nodes.h"
#include "driver/common/osc.h"
#include "fuzz/fuzz_common.h"
#include "fuzz/fuzz_driver.h"
#include "platform/devseam/devserve.h"
#include "platform/kernel/kernel.h"

namespace {

namespace k = torvex::kernel;
constexpr std::uint64_t kBase = 0x10000000;

class Memory : public torvex::devserve::UserMemory {
 public:
  explicit Memory(std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  size_t copy_from_user(void* to, std::uint64_t from, size_t n) const override {
    if (!inside(from, n)) return n;
    std::memcpy(to, bytes_.data() + (from - kBase), n);
    return 0;
  }
  size_t copy_to_user(std::uint64_t to, const void* from, size_t n) const override {
    if (!inside(to, n)) return n;
    std::memcpy(bytes_.data() + (to - kBase), from, n);
    return 0;
  }

 private:
  bool inside(std::uint64_t at, size_t n) const {
    return at >= kBase && at - kBase <= bytes_.size() && n <= bytes_.size() - (at - kBase);
  }
  std::vector<std::uint8_t>& bytes_;
};

vqxasm::InstanceData* instance() {
  static vqxasm::InstanceData* inst = [] {
    torvex::fuzz::start_kernel();
    vqxasm::OSC_AbstractOSFuncs();
    auto* i = new vqxasm::InstanceData();
    i->asm_data = new vqxasm::AsmData();
    vqxasm::pInstanceData = i;
    return i;
  }();
  return inst;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vqxasm;
  InstanceData* inst = instance();
  if (size < 2) return 0;
  const std::uint8_t mode = data[0] % 3;
  std::vector<std::uint8_t> user(data + 1, data + size);
  Memory memory(user);
  k::UserScope scope(&memory);
  AsmData* a = inst->asm_data;
  a->table.clear();
  a->table.set_u8(12, 0x05);
  switch (mode) {
    case 0: {
      if (user.size() < sizeof(all_reg_t)) return 0;
      all_reg_t block;
      std::memcpy(&block, user.data(), sizeof block);
      for (registers_t* r : {&block.eax, &block.ebx, &block.ecx, &block.edx, &block.esi, &block.edi})
        if (r->opcode == REG_OPCODE_POINTER) r->data = kBase + (r->data % (user.size() + 64));
      for (unsigned long command : {KROM_CALL_OTHER, KROM_CALL_EVT, KROM_CALL_INT15}) {
        all_reg_t copy = block;
        kasmc_krom_call(static_cast<unsigned>(command), &copy, inst);
      }
      break;
    }
    case 1:
      kasmc_evt_ioctl(EVT_PASSTHROUGH, kBase, inst);
      break;
    default: {
      if (user.size() < 24) return 0;
      // The table bytes after the record; pData points into the memory.
      std::uint8_t tab[kDtSize] = {};
      const std::size_t n = std::min(user.size() - 24, sizeof tab);
      std::memcpy(tab, user.data() + 24, n);
      a->table.write(0, tab, sizeof tab);
      std::uint64_t p;
      std::memcpy(&p, user.data() + 16, 8);
      p = kBase + p % (user.size() + 64);
      std::memcpy(user.data() + 16, &p, 8);
      kasmc_dt_ioctl(DT_QUERY, kBase, inst);
      if (user.size() >= sizeof(dt_raw_t)) kasmc_dt_ioctl(DT_RAW, kBase, inst);
      std::memcpy(user.data() + 8, &p, 8);
      kasmc_dt_ioctl(DT_EXCHANGE, kBase, inst);
      break;
    }
  }
  return 0;
}
