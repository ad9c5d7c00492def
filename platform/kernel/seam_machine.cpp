/*
 * Carries the kernel layer's requests to the machine through two device nodes, one for hardware
 * and one for ROM calls. Most hardware requests go through op(), which packs the operation and the
 * CPU into an ioctl command and turns a failure into a negative errno; larger requests pass the
 * address of a local struct. Events are read from the hardware node instead, and memory views map
 * the /dev/mem image directly. open() has to succeed before the nodes are used.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "platform/devseam/devseam.h"
#include "platform/kernel/machine.h"
#include "platform/root.h"

namespace torvex::kernel {

// mmap needs an offset on a page boundary, so the mapping starts at the page below phys and the
// result points into it. With 4096-byte pages, phys 0xF0010 and length 0x20 give base 0xF0000, a
// span of 0x30 and a pointer 0x10 into the mapping.
const std::uint8_t* DevMemViews::map(std::uint64_t phys, std::size_t length) {
  if (length == 0) return nullptr;
  const std::string path = root_path("/dev/mem");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  const long page = sysconf(_SC_PAGESIZE);
  const std::uint64_t base = phys & ~static_cast<std::uint64_t>(page - 1);
  const std::size_t span = static_cast<std::size_t>(phys - base) + length;
  void* p = mmap(nullptr, span, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(base));
  // The mapping stays valid after its descriptor is closed.
  close(fd);
  if (p == MAP_FAILED) return nullptr;
  return static_cast<const std::uint8_t*>(p) + (phys - base);
}

// The view has the same offset in its page as phys had, so rounding it down finds the start of the
// mapping. The length must be the one given to map().
void DevMemViews::unmap(const std::uint8_t* view, std::size_t length) {
  if (view == nullptr) return;
  const long page = sysconf(_SC_PAGESIZE);
  const auto addr = reinterpret_cast<std::uintptr_t>(view);
  const std::uintptr_t base = addr & ~static_cast<std::uintptr_t>(page - 1);
  munmap(reinterpret_cast<void*>(base), static_cast<std::size_t>(addr - base) + length);
}

SeamMachine::~SeamMachine() {
  if (hw_fd_ >= 0) dev_close(hw_fd_);
  if (bios_fd_ >= 0) dev_close(bios_fd_);
}

int SeamMachine::open() {
  hw_fd_ = dev_open(hw::kHwNode, O_RDWR);
  if (hw_fd_ < 0) return -errno;
  bios_fd_ = dev_open(bios::kBiosNode, O_RDWR);
  if (bios_fd_ < 0) {
    // Saved first because dev_close may change errno. Setting hw_fd_ back to -1 keeps the
    // destructor from closing it a second time.
    int e = errno;
    dev_close(hw_fd_);
    hw_fd_ = -1;
    return -e;
  }
  return 0;
}

long SeamMachine::op(hw::Op o, unsigned cpu, std::uint64_t arg) {
  long long r = dev_ioctl_value(hw_fd_, hw::command(o, cpu), static_cast<unsigned long>(arg));
  return r < 0 ? -errno : static_cast<long>(r);
}

std::uint32_t SeamMachine::port_in(unsigned cpu, std::uint16_t port, int width) {
  const hw::Op o = width == 1 ? hw::kInB : width == 2 ? hw::kInW : hw::kInL;
  long r = op(o, cpu, port);
  // A failed read gives all ones in the width asked for, as from a port where nothing answers.
  if (r < 0) return width == 1 ? 0xFF : width == 2 ? 0xFFFF : 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(r);
}

void SeamMachine::port_out(unsigned cpu, std::uint16_t port, int width, std::uint32_t value) {
  const hw::Op o = width == 1 ? hw::kOutB : width == 2 ? hw::kOutW : hw::kOutL;
  op(o, cpu, hw::port_out_arg(port, value));
}

bool SeamMachine::reg_read(unsigned cpu, std::uint64_t phys, int width, std::uint32_t& value) {
  const hw::Op o = width == 1 ? hw::kRegRead8 : width == 2 ? hw::kRegRead16 : hw::kRegRead32;
  long r = op(o, cpu, phys);
  if (r < 0) return false;
  value = static_cast<std::uint32_t>(r);
  return true;
}

bool SeamMachine::reg_write(unsigned cpu, std::uint64_t phys, int width, std::uint32_t value) {
  // The address shares one ioctl argument with the value and has just 32 bits there, so a higher
  // one is refused rather than cut off.
  if (phys > 0xFFFFFFFFu) return false;
  const hw::Op o = width == 1 ? hw::kRegWrite8 : width == 2 ? hw::kRegWrite16 : hw::kRegWrite32;
  return op(o, cpu, hw::reg_write_arg(static_cast<std::uint32_t>(phys), value)) == 0;
}

hw::RegionKind SeamMachine::region(std::uint64_t phys, std::uint64_t length) {
  hw::RegionQuery q{phys, length, 0, 0};
  if (op(hw::kRegion, 0, reinterpret_cast<std::uint64_t>(&q)) < 0) return hw::kNoRegion;
  return static_cast<hw::RegionKind>(q.kind);
}

const std::uint8_t* SeamMachine::map_memory(std::uint64_t phys, std::size_t length) {
  return views_.map(phys, length);
}

void SeamMachine::unmap_memory(const std::uint8_t* view, std::size_t length) { views_.unmap(view, length); }

unsigned SeamMachine::cpu_count() {
  long r = op(hw::kCpuCount, 0, 0);
  // Callers get at least one CPU, even when the query fails.
  return r > 0 ? static_cast<unsigned>(r) : 1;
}

bool SeamMachine::cpuid(unsigned cpu, std::uint32_t leaf, std::uint32_t subleaf, CpuidRegs& out) {
  hw::CpuidQuery q{leaf, subleaf, 0, 0, 0, 0};
  if (op(hw::kCpuid, cpu, reinterpret_cast<std::uint64_t>(&q)) < 0) return false;
  out = {q.eax, q.ebx, q.ecx, q.edx};
  return true;
}

bool SeamMachine::rdmsr(unsigned cpu, std::uint32_t msr, std::uint64_t& value) {
  hw::MsrAccess a{msr, 0, 0};
  if (op(hw::kRdmsr, cpu, reinterpret_cast<std::uint64_t>(&a)) < 0) return false;
  value = a.value;
  return true;
}

bool SeamMachine::wrmsr(unsigned cpu, std::uint32_t msr, std::uint64_t value) {
  hw::MsrAccess a{msr, 0, value};
  return op(hw::kWrmsr, cpu, reinterpret_cast<std::uint64_t>(&a)) == 0;
}

int SeamMachine::irq_request(unsigned line) { return static_cast<int>(op(hw::kIrqRequest, 0, line)); }
void SeamMachine::irq_free(unsigned line) { op(hw::kIrqFree, 0, line); }
void SeamMachine::irq_eoi(unsigned line) { op(hw::kIrqEoi, 0, line); }

void SeamMachine::report(hw::ReportKind kind, unsigned cpu, const std::string& text) {
  // The report carries the address and size of the text, not a copy, so text has to stay alive
  // until the ioctl returns.
  hw::Report r{kind, cpu, reinterpret_cast<std::uint64_t>(text.data()), static_cast<std::uint32_t>(text.size()), 0};
  op(hw::kReport, cpu, reinterpret_cast<std::uint64_t>(&r));
}

bool SeamMachine::subscribe() { return op(hw::kSubscribe, 0, 0) == 0; }

// A whole event answers true. An interrupted, empty or short read answers false, and the caller
// may simply ask again. Any other error becomes a stop event, so that the loop reading events
// learns of the end.
bool SeamMachine::next_event(hw::Event& event) {
  ssize_t n = dev_read(hw_fd_, &event, sizeof event);
  if (n == static_cast<ssize_t>(sizeof event)) return true;
  if (n < 0 && errno != EINTR) {
    // The machine's server went away: nothing will answer any more.
    event = {hw::kMachineStopped, 0, 0, 0};
    return true;
  }
  return false;
}

int SeamMachine::rom_call(std::uint64_t entry, bios::Regs& regs, std::uint32_t edi_size, std::uint32_t esi_size) {
  bios::Call c{entry, regs, edi_size, esi_size};
  // The call works on a copy of the registers, so regs keeps its old contents when it fails.
  if (dev_ioctl(bios_fd_, bios::VQXBIOS_CALL, &c) != 0) return -errno;
  regs = c.regs;
  return 0;
}

}  // namespace torvex::kernel
