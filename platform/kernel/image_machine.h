// A machine made of a memory image and a few functions: for unit tests and
// fuzz targets of code that runs on the kernel layer. Every part not given
// answers like absent hardware (ports read all ones, no device windows, ROM
// calls not made).
#pragma once

#include <functional>
#include <vector>

#include "platform/kernel/machine.h"

namespace torvex::kernel {

class ImageMachine : public Machine {
 public:
  explicit ImageMachine(std::size_t memory_size = 0x200000) : memory(memory_size, 0) {}

  std::vector<std::uint8_t> memory;  // physical memory from address 0
  std::function<std::uint32_t(std::uint16_t port, int width)> in;
  std::function<void(std::uint16_t port, int width, std::uint32_t value)> out;
  // ROM calls by physical entry: 0, or -errno when no code sits there.
  std::function<int(std::uint64_t entry, bios::Regs& regs, std::uint32_t edi_size, std::uint32_t esi_size)> rom;
  unsigned cpus = 1;
  // Processor instructions by processor (unset: CPUID answers zeros, no MSR).
  std::function<bool(unsigned cpu, std::uint32_t leaf, CpuidRegs& out)> cpuid_fn;
  std::function<bool(unsigned cpu, std::uint32_t msr, std::uint64_t& value)> rdmsr_fn;
  std::function<bool(unsigned cpu, std::uint32_t msr, std::uint64_t value)> wrmsr_fn;
  std::vector<std::string> reports;

  void put(std::uint64_t phys, const void* bytes, std::size_t n);
  void put(std::uint64_t phys, const std::string& text) { put(phys, text.data(), text.size()); }

  std::uint32_t port_in(unsigned, std::uint16_t port, int width) override;
  void port_out(unsigned, std::uint16_t port, int width, std::uint32_t value) override;
  bool reg_read(unsigned, std::uint64_t, int, std::uint32_t&) override { return false; }
  bool reg_write(unsigned, std::uint64_t, int, std::uint32_t) override { return false; }
  hw::RegionKind region(std::uint64_t phys, std::uint64_t length) override;
  const std::uint8_t* map_memory(std::uint64_t phys, std::size_t length) override;
  void unmap_memory(const std::uint8_t*, std::size_t) override {}
  unsigned cpu_count() override { return cpus; }
  bool cpuid(unsigned cpu, std::uint32_t leaf, std::uint32_t, CpuidRegs& out) override {
    out = {};
    return cpuid_fn ? cpuid_fn(cpu, leaf, out) : true;
  }
  bool rdmsr(unsigned cpu, std::uint32_t msr, std::uint64_t& v) override { return rdmsr_fn && rdmsr_fn(cpu, msr, v); }
  bool wrmsr(unsigned cpu, std::uint32_t msr, std::uint64_t v) override { return wrmsr_fn && wrmsr_fn(cpu, msr, v); }
  int irq_request(unsigned) override { return 0; }
  void irq_free(unsigned) override {}
  void irq_eoi(unsigned) override {}
  void report(hw::ReportKind, unsigned, const std::string& text) override { reports.push_back(text); }
  bool subscribe() override { return true; }
  bool next_event(hw::Event&) override;
  int rom_call(std::uint64_t entry, bios::Regs& regs, std::uint32_t edi_size, std::uint32_t esi_size) override;
};

}  // namespace torvex::kernel
