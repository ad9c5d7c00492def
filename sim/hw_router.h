// The simulated machine's side of the hardware seam (platform/devseam/hw.h):
// routes port and device-window accesses to the modules that claimed them,
// answers region, processor and MSR questions, keeps the interrupt lines and
// queues the machine's events for the driver that subscribed.
//
// The simulator serves it on "/dev/vqxhw" (root only); tests and benchmarks
// call handle() directly with their own caller id and LocalMemory.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/devseam/devserve.h"
#include "platform/devseam/hw.h"

namespace torvex::sim {

// A claimed range of I/O ports; in() answers width 1, 2 or 4 bytes.
struct PortDevice {
  std::function<std::uint32_t(std::uint16_t port, int width)> in;
  std::function<void(std::uint16_t port, int width, std::uint32_t value)> out;
};

// A claimed device window of physical addresses; offsets from its start.
struct WindowDevice {
  std::function<std::uint32_t(std::uint64_t offset, int width)> read;
  std::function<void(std::uint64_t offset, int width, std::uint32_t value)> write;
};

// Processors: identification and model-specific registers.
struct CpuModel {
  std::function<bool(unsigned cpu, std::uint32_t leaf, std::uint32_t sub, hw::CpuidQuery& out)> cpuid;
  std::function<bool(unsigned cpu, std::uint32_t msr, std::uint64_t& value)> rdmsr;
  std::function<bool(unsigned cpu, std::uint32_t msr, std::uint64_t value)> wrmsr;
};
// A processor of the Pentium III family with machine-check architecture and
// no model-specific register (what a machine has unless a module sets one).
CpuModel default_cpu_model();

struct PortWrite {
  std::uint16_t port;
  int width;
  std::uint32_t value;
  unsigned cpu;
};

struct HwReport {
  hw::ReportKind kind;
  unsigned cpu;
  std::string text;
};

class HwRouter {
 public:
  HwRouter();

  // ---- for modules ----
  // Throws std::runtime_error when the range overlaps another claim.
  void add_ports(std::uint16_t first, std::uint32_t count, PortDevice dev, const std::string& owner);
  void add_window(std::uint64_t phys, std::uint64_t size, WindowDevice dev, const std::string& owner);
  void set_memory_size(std::uint64_t bytes);
  void set_cpus(unsigned n);
  unsigned cpus() const;
  void set_cpu_model(CpuModel model);
  // Lines the machine refuses to a driver's request (another device owns them).
  void refuse_line(unsigned line, bool refused);
  // Level of an interrupt line (devices call this).
  void set_line(unsigned line, bool asserted);
  // An event for the subscribed driver (NMI, machine check, reboot ...);
  // dropped when no driver has subscribed.
  void post_event(hw::EventKind kind, unsigned cpu = 0, unsigned line = 0);
  // Called for every report, after it is recorded (outside the router's lock).
  void on_report(std::function<void(const HwReport&)> fn);

  std::vector<PortWrite> port_writes() const;  // the last 64 port writes
  std::vector<HwReport> reports() const;
  std::string describe() const;               // for "show hw"
  bool subscribed() const;

  // ---- for the serving node and in-process callers ----
  // A caller is one open file (any id unique among the open ones).
  long handle(std::uint64_t caller, unsigned long cmd, std::uint64_t arg, const devserve::UserMemory& mem);
  // Waits (at most wait_ms of real time) for the next event of the subscribed
  // caller; false when none came or caller is not the subscriber.
  bool next_event(std::uint64_t caller, hw::Event& event, int wait_ms, const std::function<bool()>& stop = {});
  // The caller closed: its lines are freed, its subscription dropped.
  void release(std::uint64_t caller);
  // The machine stops: the subscriber gets kMachineStopped.
  void stop_machine();

  // Single accesses (also used by modules and tests).
  std::uint32_t port_in(std::uint16_t port, int width);
  void port_out(std::uint16_t port, int width, std::uint32_t value, unsigned cpu = 0);
  hw::RegionKind region(std::uint64_t phys, std::uint64_t length) const;

 private:
  struct PortRange {
    std::uint32_t first, count;
    PortDevice dev;
    std::string owner;
  };
  struct Window {
    std::uint64_t phys, size;
    WindowDevice dev;
    std::string owner;
  };
  struct Line {
    std::uint64_t owner = 0;  // requesting caller, 0 = none
    bool asserted = false;
    bool in_service = false;  // an event was queued; waiting for its end of interrupt
    bool refused = false;
  };
  std::shared_ptr<const PortRange> find_port(std::uint16_t port) const;
  std::shared_ptr<const Window> find_window(std::uint64_t phys, std::uint64_t length) const;
  void deliver_line_locked(unsigned line);
  void queue_locked(const hw::Event& e);
  long reg_access(unsigned op, std::uint64_t arg);

  mutable std::mutex mu_;          // everything below but the devices' own state
  std::condition_variable cv_;
  std::vector<std::shared_ptr<const PortRange>> ports_;
  std::vector<std::shared_ptr<const Window>> windows_;
  std::uint64_t memory_size_ = 0;
  unsigned cpus_ = 1;
  CpuModel cpu_model_;
  std::map<unsigned, Line> lines_;
  std::uint64_t subscriber_ = 0;
  std::deque<hw::Event> events_;
  bool stopped_ = false;
  std::deque<PortWrite> writes_;
  std::vector<HwReport> reports_;
  std::vector<std::function<void(const HwReport&)>> report_fns_;
};

}  // namespace torvex::sim
