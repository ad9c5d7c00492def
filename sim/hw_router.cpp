/*
 * Routes a driver's hardware requests to simulated devices and carries interrupts back. Port and
 * register accesses go to whichever device claimed the range, processor queries go to a
 * replaceable model, and asserted lines become events in one queue. Callers enter through
 * handle(), which decodes a command; the single subscriber then drains the queue with next_event()
 * until release() drops its claims. One mutex guards all shared state, but device, processor model
 * and report callbacks run with it released, so they may call back into the router.
 */
#include "sim/hw_router.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace torvex::sim {

namespace {
constexpr std::size_t kKeptWrites = 64;
constexpr std::size_t kKeptReports = 64;
constexpr std::size_t kMaxQueuedEvents = 256;

// Width is in bytes: 1 gives 0xFF, 2 gives 0xFFFF. Width 4 is handled apart because shifting a
// 32-bit value by 32 is undefined.
std::uint32_t width_mask(int width) { return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }

std::string hex(std::uint64_t v) {
  std::ostringstream o;
  o << "0x" << std::hex << v;
  return o.str();
}
}  // namespace

// Leaves other than 0 and 1 succeed with all registers zero, while every MSR access is refused,
// which handle() reports as -EIO.
CpuModel default_cpu_model() {
  CpuModel m;
  m.cpuid = [](unsigned cpu, std::uint32_t leaf, std::uint32_t, hw::CpuidQuery& q) {
    q.eax = q.ebx = q.ecx = q.edx = 0;
    if (leaf == 0) {
      q.eax = 2;
      // The vendor string is read in the order ebx, edx, ecx, hence the odd order of the pieces.
      std::memcpy(&q.ebx, "Genu", 4);
      std::memcpy(&q.edx, "ineI", 4);
      std::memcpy(&q.ecx, "ntel", 4);
    } else if (leaf == 1) {
      q.eax = 0x683;
      // The top byte of ebx is the initial APIC id, so processor 2 gives 0x02000000.
      q.ebx = (cpu & 0xFF) << 24;
      q.edx = 0x0383FBFF;
    }
    return true;
  };
  m.rdmsr = [](unsigned, std::uint32_t, std::uint64_t&) { return false; };
  m.wrmsr = [](unsigned, std::uint32_t, std::uint64_t) { return false; };
  return m;
}

HwRouter::HwRouter() : cpu_model_(default_cpu_model()) {}

void HwRouter::add_ports(std::uint16_t first, std::uint32_t count, PortDevice dev, const std::string& owner) {
  std::lock_guard<std::mutex> g(mu_);
  // The end is exclusive: first 0xFFF8 with count 8 sums to 0x10000 and is accepted, count 9 is
  // not.
  if (count == 0 || first + count > 0x10000) throw std::runtime_error("bad port range of " + owner);
  for (auto& r : ports_)
    if (first < r->first + r->count && r->first < first + count)
      throw std::runtime_error("ports " + hex(first) + "+" + std::to_string(count) + " of " + owner +
                               " overlap those of " + r->owner);
  // Ranges are shared and immutable so that port_in and port_out can go on using one after
  // dropping the lock, even if the vector grows meanwhile.
  ports_.push_back(std::make_shared<const PortRange>(PortRange{first, count, std::move(dev), owner}));
}

void HwRouter::add_window(std::uint64_t phys, std::uint64_t size, WindowDevice dev, const std::string& owner) {
  std::lock_guard<std::mutex> g(mu_);
  if (size == 0) throw std::runtime_error("empty device window of " + owner);
  for (auto& w : windows_)
    if (phys < w->phys + w->size && w->phys < phys + size)
      throw std::runtime_error("device window " + hex(phys) + " of " + owner + " overlaps that of " + w->owner);
  windows_.push_back(std::make_shared<const Window>(Window{phys, size, std::move(dev), owner}));
}

void HwRouter::set_memory_size(std::uint64_t bytes) {
  std::lock_guard<std::mutex> g(mu_);
  memory_size_ = bytes;
}

void HwRouter::set_cpus(unsigned n) {
  std::lock_guard<std::mutex> g(mu_);
  // At least one processor always exists, so queries for processor 0 pass the range check in
  // handle().
  cpus_ = n == 0 ? 1 : n;
}

unsigned HwRouter::cpus() const {
  std::lock_guard<std::mutex> g(mu_);
  return cpus_;
}

void HwRouter::set_cpu_model(CpuModel model) {
  std::lock_guard<std::mutex> g(mu_);
  cpu_model_ = std::move(model);
}

// Affects later requests only: a caller that already holds the line keeps it.
void HwRouter::refuse_line(unsigned line, bool refused) {
  std::lock_guard<std::mutex> g(mu_);
  lines_[line].refused = refused;
}

// Lowering a line does not withdraw an event already queued, nor end its service; it only prevents
// the next delivery.
void HwRouter::set_line(unsigned line, bool asserted) {
  std::lock_guard<std::mutex> g(mu_);
  lines_[line].asserted = asserted;
  if (asserted) deliver_line_locked(line);
}

// The caller must hold mu_. Events are dropped while nobody subscribes, and a full queue loses its
// oldest entry to make room.
void HwRouter::queue_locked(const hw::Event& e) {
  if (subscriber_ == 0) return;
  if (events_.size() >= kMaxQueuedEvents) events_.pop_front();
  events_.push_back(e);
  cv_.notify_all();
}

// An asserted line raises one event; the next comes after its end of
// interrupt, while it is still asserted (level-triggered).
void HwRouter::deliver_line_locked(unsigned line) {
  Line& l = lines_[line];
  // in_service holds back a second event until the first is ended. With no subscriber the line is
  // left out of service, so that kSubscribe can still deliver it.
  if (!l.asserted || l.in_service || subscriber_ == 0) return;
  if (l.owner != 0) {
    l.in_service = true;
    queue_locked({hw::kLine, 0, line, 0});
  } else if (line == 13) {
    // Nobody holds the line: the processor takes it as interrupt vector 45.
    l.in_service = true;
    queue_locked({hw::kVector45, 0, line, 0});
  }
}

void HwRouter::post_event(hw::EventKind kind, unsigned cpu, unsigned line) {
  std::lock_guard<std::mutex> g(mu_);
  queue_locked({kind, cpu, line, 0});
}

void HwRouter::on_report(std::function<void(const HwReport&)> fn) {
  std::lock_guard<std::mutex> g(mu_);
  report_fns_.push_back(std::move(fn));
}

std::vector<PortWrite> HwRouter::port_writes() const {
  std::lock_guard<std::mutex> g(mu_);
  return {writes_.begin(), writes_.end()};
}

std::vector<HwReport> HwRouter::reports() const {
  std::lock_guard<std::mutex> g(mu_);
  return reports_;
}

bool HwRouter::subscribed() const {
  std::lock_guard<std::mutex> g(mu_);
  return subscriber_ != 0;
}

std::string HwRouter::describe() const {
  std::lock_guard<std::mutex> g(mu_);
  std::ostringstream o;
  o << "processors " << cpus_ << "\n";
  o << "driver " << (subscriber_ != 0 ? "attached" : "none") << "\n";
  for (auto& r : ports_) o << "ports " << hex(r->first) << "-" << hex(r->first + r->count - 1) << " " << r->owner << "\n";
  for (auto& w : windows_) o << "window " << hex(w->phys) << "+" << hex(w->size) << " " << w->owner << "\n";
  for (auto& [n, l] : lines_) {
    // Entries stay in the map once a line has been touched, so those back in their idle state are
    // skipped.
    if (!l.asserted && l.owner == 0 && !l.refused) continue;
    o << "line " << n << (l.asserted ? " asserted" : " idle") << (l.owner != 0 ? " requested" : "")
      << (l.in_service ? " in-service" : "") << (l.refused ? " refused" : "") << "\n";
  }
  return o.str();
}

// The caller must hold mu_. Only the first port of an access is matched, so a 4-byte access at the
// last port of a range still goes to that range's device.
std::shared_ptr<const HwRouter::PortRange> HwRouter::find_port(std::uint16_t port) const {
  for (auto& r : ports_)
    if (port >= r->first && port < r->first + r->count) return r;
  return nullptr;
}

std::shared_ptr<const HwRouter::Window> HwRouter::find_window(std::uint64_t phys, std::uint64_t length) const {
  // The whole access must fit. Subtracting avoids overflow near the top of the address space: in a
  // window of 0x100 bytes, 4 bytes at offset 0xFC pass and at 0xFE fail. Testing length first
  // keeps size - length from wrapping.
  for (auto& w : windows_)
    if (phys >= w->phys && length <= w->size && phys - w->phys <= w->size - length) return w;
  return nullptr;
}

// Windows are checked before memory, so a window lying below the memory size counts as a device.
hw::RegionKind HwRouter::region(std::uint64_t phys, std::uint64_t length) const {
  std::lock_guard<std::mutex> g(mu_);
  if (length == 0 || phys + length < phys) return hw::kNoRegion;
  if (find_window(phys, length) != nullptr) return hw::kDevice;
  for (auto& w : windows_)
    if (phys < w->phys + w->size && w->phys < phys + length) return hw::kNoRegion;  // straddles a window
  if (phys + length <= memory_size_) return hw::kMemory;
  return hw::kNoRegion;
}

// Devices are called without the router's lock (they may set lines); their
// claims never change once the machine serves.
std::uint32_t HwRouter::port_in(std::uint16_t port, int width) {
  std::shared_ptr<const PortRange> r;
  {
    std::lock_guard<std::mutex> g(mu_);
    r = find_port(port);
  }
  if (r == nullptr || !r->dev.in) return width_mask(width);  // nothing answers: the bus floats high
  return r->dev.in(port, width) & width_mask(width);
}

void HwRouter::port_out(std::uint16_t port, int width, std::uint32_t value, unsigned cpu) {
  // Masked first, so the recorded write and the device see the same value. The write is recorded
  // even when no device claims the port.
  value &= width_mask(width);
  std::shared_ptr<const PortRange> r;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (writes_.size() >= kKeptWrites) writes_.pop_front();
    writes_.push_back({port, width, value, cpu});
    r = find_port(port);
  }
  if (r != nullptr && r->dev.out) r->dev.out(port, width, value);
}

long HwRouter::reg_access(unsigned op, std::uint64_t arg) {
  const bool write = op >= hw::kRegWrite8;
  // The distance from the group's first command is the log2 of the width: 0, 1, 2 give 1, 2, 4
  // bytes. This needs the three commands of each group to be numbered consecutively.
  const int width = 1 << ((op - (write ? hw::kRegWrite8 : hw::kRegRead8)) & 3);
  // A write packs the address in the low 32 bits and the value in the high 32, so it reaches only
  // the first 4 GB; a read uses the whole argument as address.
  const std::uint64_t phys = write ? (arg & 0xFFFFFFFFu) : arg;
  std::shared_ptr<const Window> w;
  {
    std::lock_guard<std::mutex> g(mu_);
    w = find_window(phys, static_cast<std::uint64_t>(width));
  }
  // Unlike an unclaimed port, which reads as all ones, an unclaimed register address is an error.
  if (w == nullptr) return -ENXIO;
  const std::uint64_t offset = phys - w->phys;
  if (write) {
    if (w->dev.write) w->dev.write(offset, width, static_cast<std::uint32_t>(arg >> 32) & width_mask(width));
    return 0;
  }
  return w->dev.read ? static_cast<long>(w->dev.read(offset, width) & width_mask(width))
                     : static_cast<long>(width_mask(width));
}

long HwRouter::handle(std::uint64_t caller, unsigned long cmd, std::uint64_t arg, const devserve::UserMemory& mem) {
  // Caller 0 is refused because 0 marks a line without owner and a router without subscriber.
  if (!hw::is_command(cmd) || caller == 0) return -ENOTTY;
  const unsigned op = hw::op_of(cmd);
  const unsigned cpu = hw::cpu_of(cmd);
  switch (op) {
    case hw::kInB:
    case hw::kInW:
    case hw::kInL:
      if (arg > 0xFFFF) return -EINVAL;
      return port_in(static_cast<std::uint16_t>(arg), 1 << (op - hw::kInB));
    case hw::kOutB:
    case hw::kOutW:
    case hw::kOutL:
      // The port takes bits 0-15 and the value bits 16-47: 0x120080 writes 0x12 to port 0x80.
      // Anything above is rejected.
      if (arg >> 48) return -EINVAL;
      port_out(static_cast<std::uint16_t>(arg & 0xFFFF), 1 << (op - hw::kOutB), static_cast<std::uint32_t>(arg >> 16),
               cpu);
      return 0;
    case hw::kRegRead8:
    case hw::kRegRead16:
    case hw::kRegRead32:
    case hw::kRegWrite8:
    case hw::kRegWrite16:
    case hw::kRegWrite32:
      return reg_access(op, arg);
    case hw::kRegion: {
      hw::RegionQuery q;
      if (mem.get_user(q, arg) != 0) return -EFAULT;
      q.kind = region(q.phys, q.length);
      return mem.put_user(arg, q);
    }
    case hw::kCpuCount:
      return cpus();
    case hw::kCpuid:
    case hw::kRdmsr:
    case hw::kWrmsr: {
      CpuModel model;
      {
        std::lock_guard<std::mutex> g(mu_);
        if (cpu >= cpus_) return -EINVAL;
        // Copied so that the model runs unlocked and set_cpu_model() can replace it during the
        // call.
        model = cpu_model_;
      }
      if (op == hw::kCpuid) {
        hw::CpuidQuery q;
        if (mem.get_user(q, arg) != 0) return -EFAULT;
        if (!model.cpuid || !model.cpuid(cpu, q.leaf, q.subleaf, q)) return -EIO;
        return mem.put_user(arg, q);
      }
      hw::MsrAccess a;
      if (mem.get_user(a, arg) != 0) return -EFAULT;
      if (op == hw::kRdmsr) {
        if (!model.rdmsr || !model.rdmsr(cpu, a.msr, a.value)) return -EIO;
        return mem.put_user(arg, a);
      }
      return model.wrmsr && model.wrmsr(cpu, a.msr, a.value) ? 0 : -EIO;
    }
    case hw::kIrqRequest:
    case hw::kIrqFree:
    case hw::kIrqEoi: {
      if (arg > 255) return -EINVAL;
      const auto line = static_cast<unsigned>(arg);
      std::lock_guard<std::mutex> g(mu_);
      Line& l = lines_[line];
      if (op == hw::kIrqRequest) {
        // The owner may request its line again; that also ends any service in progress.
        if (l.refused || (l.owner != 0 && l.owner != caller)) return -EBUSY;
        l.owner = caller;
        l.in_service = false;
      } else if (op == hw::kIrqFree) {
        if (l.owner != caller) return -EINVAL;
        l.owner = 0;
        l.in_service = false;
        return 0;
      } else {
        l.in_service = false;
      }
      // A line still asserted raises its next event here, and one asserted before it was requested
      // raises its first.
      deliver_line_locked(line);
      return 0;
    }
    case hw::kReport: {
      hw::Report r;
      if (mem.get_user(r, arg) != 0) return -EFAULT;
      if (r.kind < hw::kPanic || r.kind > hw::kOrderlyShutdown) return -EINVAL;
      // Longer text is cut to the limit, not refused.
      std::string text(std::min(r.length, hw::kMaxReportText), '\0');
      if (!text.empty() && mem.copy_from_user(text.data(), r.text, text.size()) != 0) return -EFAULT;
      HwReport rep{static_cast<hw::ReportKind>(r.kind), r.cpu, text};
      std::vector<std::function<void(const HwReport&)>> fns;
      {
        std::lock_guard<std::mutex> g(mu_);
        if (reports_.size() >= kKeptReports) reports_.erase(reports_.begin());
        reports_.push_back(rep);
        fns = report_fns_;
      }
      for (auto& f : fns) f(rep);
      return 0;
    }
    case hw::kSubscribe: {
      std::lock_guard<std::mutex> g(mu_);
      if (subscriber_ != 0 && subscriber_ != caller) return -EBUSY;
      // Subscribing again is a no-op that keeps the queued events. A new subscriber starts with an
      // empty queue, learns of an earlier stop first, and then gets the lines still asserted.
      if (subscriber_ != caller) {
        subscriber_ = caller;
        events_.clear();
        if (stopped_) queue_locked({hw::kMachineStopped, 0, 0, 0});
        for (auto& [n, l] : lines_) {
          l.in_service = false;
          deliver_line_locked(n);
        }
      }
      return 0;
    }
    default:
      return -ENOTTY;
  }
}

bool HwRouter::next_event(std::uint64_t caller, hw::Event& event, int wait_ms, const std::function<bool()>& stop) {
  std::unique_lock<std::mutex> lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    // Checked on every pass, because release() may end the subscription while this call waits.
    if (subscriber_ != caller || caller == 0) return false;
    if (!events_.empty()) {
      event = events_.front();
      events_.pop_front();
      return true;
    }
    // Runs with mu_ held, so stop must not call the router's locking methods.
    if (stop && stop()) return false;
    // Sleeps at most 20 ms at a time so that stop is polled: a 50 ms wait wakes at about 20, 40
    // and 50. With wait_ms 0 the queue is looked at and the call returns.
    if (cv_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline)
      return false;
  }
}

void HwRouter::release(std::uint64_t caller) {
  std::lock_guard<std::mutex> g(mu_);
  for (auto& [n, l] : lines_)
    if (l.owner == caller) {
      l.owner = 0;
      l.in_service = false;
    }
  if (subscriber_ == caller) {
    subscriber_ = 0;
    events_.clear();
    // Clears lines of other owners too, since the events they were waiting on are gone. Asserted
    // levels stay for the next subscriber.
    for (auto& [n, l] : lines_) l.in_service = false;
  }
}

void HwRouter::stop_machine() {
  std::lock_guard<std::mutex> g(mu_);
  // Remembered so that a caller subscribing later is told as well.
  stopped_ = true;
  queue_locked({hw::kMachineStopped, 0, 0, 0});
}

}  // namespace torvex::sim
