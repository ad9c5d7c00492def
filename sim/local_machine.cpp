/*
 * Carries out machine operations by calling the simulator's hardware model in the same process.
 * Register, CPUID, MSR, interrupt, report and subscribe calls go through op(), which adds this
 * object's caller id and memory accessor; ports, regions and events go to the model directly, ROM
 * calls to the simulator's BIOS entry, and memory views to views_. Larger requests are local
 * structs passed by address, with results read back after the call.
 */
#include "sim/local_machine.h"

#include <atomic>

namespace torvex::sim {

namespace {
// The atomic increment gives machines built on different threads different ids; the first gets
// 2^62 itself.
std::uint64_t next_id() {
  // Far from the node's own caller ids.
  static std::atomic<std::uint64_t> next{1ULL << 62};
  return next++;
}
}  // namespace

LocalMachine::LocalMachine(Simulator& sim) : sim_(sim), id_(next_id()) {}
LocalMachine::~LocalMachine() { sim_.hw().release(id_); }

long LocalMachine::op(hw::Op o, unsigned cpu, std::uint64_t arg) { return sim_.hw().handle(id_, hw::command(o, cpu), arg, mem_); }

std::uint32_t LocalMachine::port_in(unsigned, std::uint16_t port, int width) { return sim_.hw().port_in(port, width); }

void LocalMachine::port_out(unsigned cpu, std::uint16_t port, int width, std::uint32_t value) {
  sim_.hw().port_out(port, width, value, cpu);
}

bool LocalMachine::reg_read(unsigned cpu, std::uint64_t phys, int width, std::uint32_t& value) {
  // Any width other than 1 or 2 is treated as a 32-bit access.
  const hw::Op o = width == 1 ? hw::kRegRead8 : width == 2 ? hw::kRegRead16 : hw::kRegRead32;
  long r = op(o, cpu, phys);
  // With a 64-bit long, even 0xFFFFFFFF stays positive, so a negative result can only mean
  // failure; value is then left untouched.
  if (r < 0) return false;
  value = static_cast<std::uint32_t>(r);
  return true;
}

bool LocalMachine::reg_write(unsigned cpu, std::uint64_t phys, int width, std::uint32_t value) {
  // Address and value share one 64-bit argument, leaving 32 bits for the address. Without this
  // check 0x100000000 would be cut to 0 and the write would land there.
  if (phys > 0xFFFFFFFFu) return false;
  const hw::Op o = width == 1 ? hw::kRegWrite8 : width == 2 ? hw::kRegWrite16 : hw::kRegWrite32;
  return op(o, cpu, hw::reg_write_arg(static_cast<std::uint32_t>(phys), value)) == 0;
}

hw::RegionKind LocalMachine::region(std::uint64_t phys, std::uint64_t length) { return sim_.hw().region(phys, length); }

const std::uint8_t* LocalMachine::map_memory(std::uint64_t phys, std::size_t length) { return views_.map(phys, length); }
void LocalMachine::unmap_memory(const std::uint8_t* view, std::size_t length) { views_.unmap(view, length); }

unsigned LocalMachine::cpu_count() { return sim_.hw().cpus(); }

bool LocalMachine::cpuid(unsigned cpu, std::uint32_t leaf, std::uint32_t subleaf, kernel::CpuidRegs& out) {
  // Leaf and subleaf go in; the four zeros are the register slots read back below.
  hw::CpuidQuery q{leaf, subleaf, 0, 0, 0, 0};
  if (op(hw::kCpuid, cpu, reinterpret_cast<std::uint64_t>(&q)) < 0) return false;
  out = {q.eax, q.ebx, q.ecx, q.edx};
  return true;
}

bool LocalMachine::rdmsr(unsigned cpu, std::uint32_t msr, std::uint64_t& value) {
  hw::MsrAccess a{msr, 0, 0};
  if (op(hw::kRdmsr, cpu, reinterpret_cast<std::uint64_t>(&a)) < 0) return false;
  value = a.value;
  return true;
}

bool LocalMachine::wrmsr(unsigned cpu, std::uint32_t msr, std::uint64_t value) {
  hw::MsrAccess a{msr, 0, value};
  return op(hw::kWrmsr, cpu, reinterpret_cast<std::uint64_t>(&a)) == 0;
}

int LocalMachine::irq_request(unsigned line) { return static_cast<int>(op(hw::kIrqRequest, 0, line)); }
void LocalMachine::irq_free(unsigned line) { op(hw::kIrqFree, 0, line); }
void LocalMachine::irq_eoi(unsigned line) { op(hw::kIrqEoi, 0, line); }

void LocalMachine::report(hw::ReportKind kind, unsigned cpu, const std::string& text) {
  // The text travels as pointer and length, so it must stay alive until op() returns.
  hw::Report r{kind, cpu, reinterpret_cast<std::uint64_t>(text.data()), static_cast<std::uint32_t>(text.size()), 0};
  op(hw::kReport, cpu, reinterpret_cast<std::uint64_t>(&r));
}

bool LocalMachine::subscribe() { return op(hw::kSubscribe, 0, 0) == 0; }

bool LocalMachine::next_event(hw::Event& event) { return sim_.hw().next_event(id_, event, 250); }

int LocalMachine::rom_call(std::uint64_t entry, bios::Regs& regs, std::uint32_t edi_size, std::uint32_t esi_size) {
  // The call works on a copy of regs, copied back only on success, so a negative result leaves the
  // caller's registers as they were.
  bios::Call c{entry, regs, edi_size, esi_size};
  int r = sim_.bios_call(mem_, c);
  if (r < 0) return r;
  regs = c.regs;
  return 0;
}

}  // namespace torvex::sim
