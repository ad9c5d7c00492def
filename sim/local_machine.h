// The simulated machine reached in process: the same device models the
// simulator serves on "/dev/vqxhw" and "/dev/vqxbios", called directly (unit
// tests of the driver and the kernel layer, benchmarks against the seam).
#pragma once

#include "platform/devseam/devserve.h"
#include "platform/kernel/machine.h"
#include "sim/simulator.h"

namespace torvex::sim {

// Holds a reference to the simulator, which must outlive it because the destructor still calls
// into the hardware model. Each object has its own id, under which its operations, subscription
// and events are handled.
class LocalMachine : public kernel::Machine {
 public:
  explicit LocalMachine(Simulator& sim);
  // Releases the id in the model while mem_ and views_ still exist, since members are destroyed
  // after the destructor's body.
  ~LocalMachine() override;

  std::uint32_t port_in(unsigned cpu, std::uint16_t port, int width) override;
  void port_out(unsigned cpu, std::uint16_t port, int width, std::uint32_t value) override;
  bool reg_read(unsigned cpu, std::uint64_t phys, int width, std::uint32_t& value) override;
  bool reg_write(unsigned cpu, std::uint64_t phys, int width, std::uint32_t value) override;
  hw::RegionKind region(std::uint64_t phys, std::uint64_t length) override;
  const std::uint8_t* map_memory(std::uint64_t phys, std::size_t length) override;
  void unmap_memory(const std::uint8_t* view, std::size_t length) override;
  unsigned cpu_count() override;
  bool cpuid(unsigned cpu, std::uint32_t leaf, std::uint32_t subleaf, kernel::CpuidRegs& out) override;
  bool rdmsr(unsigned cpu, std::uint32_t msr, std::uint64_t& value) override;
  bool wrmsr(unsigned cpu, std::uint32_t msr, std::uint64_t value) override;
  int irq_request(unsigned line) override;
  void irq_free(unsigned line) override;
  void irq_eoi(unsigned line) override;
  void report(hw::ReportKind kind, unsigned cpu, const std::string& text) override;
  bool subscribe() override;
  // Waits under the same id that subscribe() registers.
  bool next_event(hw::Event& event) override;
  int rom_call(std::uint64_t entry, bios::Regs& regs, std::uint32_t edi_size, std::uint32_t esi_size) override;

 private:
  // Returns the model's result unchanged; callers test it for negative or for zero.
  long op(hw::Op op, unsigned cpu, std::uint64_t arg);
  Simulator& sim_;
  std::uint64_t id_;
  // Handed to the model and to BIOS calls along with arguments that are plain pointers into this
  // process.
  devserve::LocalMemory mem_;
  // Serves both map_memory() and unmap_memory(), without going through sim_.
  kernel::DevMemViews views_;
};

}  // namespace torvex::sim
