// The machine under the kernel layer: what a driver process can ask of the
// hardware (see platform/devseam/hw.h for the seam it normally goes through).
//
// SeamMachine speaks to the simulated server over "/dev/vqxhw" and
// "/dev/vqxbios"; the simulator offers the same models in process (tests and
// benchmarks), and a fuzz target can stand a memory image in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/devseam/bios.h"
#include "platform/devseam/hw.h"

namespace torvex::kernel {

struct CpuidRegs {
  std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

class Machine {
 public:
  virtual ~Machine() = default;

  virtual std::uint32_t port_in(unsigned cpu, std::uint16_t port, int width) = 0;
  virtual void port_out(unsigned cpu, std::uint16_t port, int width, std::uint32_t value) = 0;
  // Registers of a device window; false when nothing answers there.
  virtual bool reg_read(unsigned cpu, std::uint64_t phys, int width, std::uint32_t& value) = 0;
  virtual bool reg_write(unsigned cpu, std::uint64_t phys, int width, std::uint32_t value) = 0;
  virtual hw::RegionKind region(std::uint64_t phys, std::uint64_t length) = 0;
  // A read-only view of [phys, phys + length) of the memory image, or null.
  virtual const std::uint8_t* map_memory(std::uint64_t phys, std::size_t length) = 0;
  virtual void unmap_memory(const std::uint8_t* view, std::size_t length) = 0;

  virtual unsigned cpu_count() = 0;
  virtual bool cpuid(unsigned cpu, std::uint32_t leaf, std::uint32_t subleaf, CpuidRegs& out) = 0;
  virtual bool rdmsr(unsigned cpu, std::uint32_t msr, std::uint64_t& value) = 0;
  virtual bool wrmsr(unsigned cpu, std::uint32_t msr, std::uint64_t value) = 0;

  // 0, or -errno (-EBUSY: the machine refuses the line).
  virtual int irq_request(unsigned line) = 0;
  virtual void irq_free(unsigned line) = 0;
  virtual void irq_eoi(unsigned line) = 0;
  virtual void report(hw::ReportKind kind, unsigned cpu, const std::string& text) = 0;
  // Starts event delivery (once); false when another driver receives them.
  virtual bool subscribe() = 0;
  // The next event; false when none came within about a quarter second.
  // A machine that went away answers kMachineStopped.
  virtual bool next_event(hw::Event& event) = 0;

  // One ROM/BIOS call by physical entry: 0 when made, -errno otherwise.
  virtual int rom_call(std::uint64_t entry, bios::Regs& regs, std::uint32_t edi_size, std::uint32_t esi_size) = 0;
};

// Read-only views of the /dev/mem image under the system root.
class DevMemViews {
 public:
  const std::uint8_t* map(std::uint64_t phys, std::size_t length);
  void unmap(const std::uint8_t* view, std::size_t length);
};

// The machine behind the hardware seam. open() connects to both nodes; it
// fails (-errno) when no machine serves them.
class SeamMachine : public Machine {
 public:
  SeamMachine() = default;
  ~SeamMachine() override;
  int open();

  std::uint32_t port_in(unsigned cpu, std::uint16_t port, int width) override;
  void port_out(unsigned cpu, std::uint16_t port, int width, std::uint32_t value) override;
  bool reg_read(unsigned cpu, std::uint64_t phys, int width, std::uint32_t& value) override;
  bool reg_write(unsigned cpu, std::uint64_t phys, int width, std::uint32_t value) override;
  hw::RegionKind region(std::uint64_t phys, std::uint64_t length) override;
  const std::uint8_t* map_memory(std::uint64_t phys, std::size_t length) override;
  void unmap_memory(const std::uint8_t* view, std::size_t length) override;
  unsigned cpu_count() override;
  bool cpuid(unsigned cpu, std::uint32_t leaf, std::uint32_t subleaf, CpuidRegs& out) override;
  bool rdmsr(unsigned cpu, std::uint32_t msr, std::uint64_t& value) override;
  bool wrmsr(unsigned cpu, std::uint32_t msr, std::uint64_t value) override;
  int irq_request(unsigned line) override;
  void irq_free(unsigned line) override;
  void irq_eoi(unsigned line) override;
  void report(hw::ReportKind kind, unsigned cpu, const std::string& text) override;
  bool subscribe() override;
  bool next_event(hw::Event& event) override;
  int rom_call(std::uint64_t entry, bios::Regs& regs, std::uint32_t edi_size, std::uint32_t esi_size) override;

 private:
  long op(hw::Op op, unsigned cpu, std::uint64_t arg);
  int hw_fd_ = -1;
  int bios_fd_ = -1;
  DevMemViews views_;
};

}  // namespace torvex::kernel
