/*
 * Gives a driver module, inside an ordinary process, the kernel services it calls: log, memory,
 * timers, interrupts, mappings, PCI lookup, device nodes and /proc files. run_module() starts
 * them, runs the module's init and waits for a signal or a stopped machine before it shuts them
 * down. Shared state sits in one Kernel object reached through k(), with separate mutexes for its
 * parts; per-thread state is in tls. Timers, machine events and /proc text have a thread each, and
 * device calls come in through ChrNode. Hardware access goes to the Machine given to start().
 */
#include "platform/kernel/kernel.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include "platform/clock.h"
#include "platform/kernel/proc_watcher.h"
#include "platform/root.h"

namespace torvex::kernel {

// Settles for the first setting the system grants: top SCHED_FIFO priority, then the priority
// RLIMIT_RTPRIO allows (a limit of 50 under a top of 99 asks for 50), then a nice value from -20
// up to -1. If all are refused, the thread silently keeps its priority.
void raise_thread_priority() {
  const int top = sched_get_priority_max(SCHED_FIFO);
  sched_param param{};
  param.sched_priority = top;
  if (top > 0 && pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) return;
  rlimit limit{};
  if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0) {
    param.sched_priority = limit.rlim_cur < static_cast<rlim_t>(top) ? static_cast<int>(limit.rlim_cur) : top;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) return;
  }
  const auto tid = static_cast<id_t>(syscall(SYS_gettid));
  for (int nice = -20; nice < 0; ++nice)
    if (setpriority(PRIO_PROCESS, tid, nice) == 0) return;
}

namespace {

// What the kernel knows about each thread.
struct ThreadState {
  // Set by SpinLock::lock() before it blocks. Atomic because del_timer_sync() reads the timer
  // thread's value from another thread.
  std::atomic<SpinLock*> waiting_for{nullptr};
  // The processor number that running code is told it is on, set by CpuScope; the thread is not
  // bound to that processor.
  unsigned cpu = 0;
  const devserve::UserMemory* user = nullptr;
  devserve::File* caller = nullptr;  // the open file of the device call served
};
thread_local ThreadState tls;

struct Mapping {
  std::uint8_t* addr;
  std::size_t length;
  std::uint64_t phys;
  // True for a reserved address range whose accesses become register calls, false for a read-only
  // memory view from the Machine. Also decides how the range is unmapped.
  bool device;
};

struct RomCopy {
  const std::uint8_t* addr;
  std::size_t length;
  std::uint64_t phys;
};

struct IrqAction {
  irq_handler_t handler;
  void* dev_id;
  std::string name;
};

struct ProcEntry {
  proc_read_t read;
  std::string text;
};

struct ChrDev {
  unsigned major;
  std::string name;
  const file_operations* fops;
};

// Where two locks are held, proc_run_mu comes before proc_mu or alloc_mu, and dispatch_mu before
// irq_mu when a handler registers or frees a line. log_mu comes last, since messages are logged
// with other locks held.
struct Kernel {
  Machine* machine = nullptr;
  std::atomic<bool> running{false};
  std::atomic<bool> unloading{false};
  std::atomic<bool> machine_stopped{false};
  std::function<void(const std::string&)> panic_handler;

  std::mutex log_mu;

  std::mutex alloc_mu;
  std::unordered_map<const void*, std::size_t> blocks;
  std::size_t bytes = 0;

  std::mutex sleep_mu;  // unload wakes every sleeper
  std::condition_variable sleep_cv;

  std::mutex timer_mu;
  std::condition_variable timer_cv;
  std::vector<timer_list*> timers;  // pending
  std::thread timer_thread;
  bool timer_stop = false;
  ThreadState* timer_tls = nullptr;

  std::mutex irq_mu;
  std::map<unsigned, std::vector<IrqAction>> irqs;
  std::mutex dispatch_mu;  // held while an interrupt or gate handler runs
  std::array<std::atomic<gate_handler_t>, 256> gates{};
  std::array<std::atomic<unsigned long>, 256> gate_counts{};
  std::vector<notifier_block*> notifiers;
  std::thread event_thread;
  std::atomic<bool> event_stop{false};

  std::mutex map_mu;
  std::vector<Mapping> mappings;
  std::vector<RomCopy> rom_copies;

  std::vector<pci_dev> pci;

  std::mutex dev_mu;
  std::condition_variable dev_cv;
  std::map<std::string, std::vector<DeviceNode>> installs;
  std::vector<ChrDev> chrdevs;
  int calls_in_flight = 0;
  std::unique_ptr<devserve::NodeServer> nodes;

  std::mutex proc_mu;
  std::mutex proc_run_mu;
  std::condition_variable proc_cv;
  std::map<std::string, ProcEntry> procs;
  std::thread proc_thread;
  bool proc_stop = false;
};

// Made on first use and never deleted, so threads and static destructors still running at process
// exit find it intact.
Kernel& k() {
  static Kernel* kernel = new Kernel;
  return *kernel;
}

void own_nmi(unsigned cpu) { kernel_gate(kNmiGate, cpu); }
void own_mce(unsigned cpu) { kernel_gate(kMachineCheckGate, cpu); }
void own_irq13(unsigned cpu) { kernel_gate(kIrq13Gate, cpu); }

void reset_gates() {
  for (auto& g : k().gates) g = nullptr;
  for (auto& c : k().gate_counts) c = 0;
  k().gates[kNmiGate] = own_nmi;
  k().gates[kMachineCheckGate] = own_mce;
  k().gates[kIrq13Gate] = own_irq13;
}

// Appends each message with a single write, or sends it to stderr when the log cannot be opened.
// Callers such as kfree() and iounmap() log while holding their own mutex, so nothing here may
// call kmalloc() or take a kernel lock other than log_mu.
void write_log(const std::string& text) {
  const std::string path = root_path(kKernLog);
  std::lock_guard<std::mutex> g(k().log_mu);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0 && errno == ENOENT) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  }
  if (fd < 0) {
    [[maybe_unused]] ssize_t w = ::write(2, text.data(), text.size());
    return;
  }
  [[maybe_unused]] ssize_t w = ::write(fd, text.data(), text.size());
  close(fd);
}

// ---- threads ----


void run_timers() {
  Kernel& kk = k();
  kk.timer_tls = &tls;
  raise_thread_priority();
  std::unique_lock<std::mutex> lock(kk.timer_mu);
  while (!kk.timer_stop) {
    // The signed difference keeps the order right when the tick counter wraps: an expiry of 5
    // counts as later than one of ULONG_MAX - 4, because the subtraction gives 10.
    timer_list* next = nullptr;
    for (timer_list* t : kk.timers)
      if (next == nullptr || static_cast<long>(t->expires - next->expires) < 0) next = t;
    if (next == nullptr) {
      kk.timer_cv.wait_for(lock, std::chrono::milliseconds(100));
      continue;
    }
    const unsigned long now = jiffies();
    if (static_cast<long>(next->expires - now) > 0) {
      // Expiry is in 10 ms ticks of the clock that jiffies() reads: tick 123 is due at 1230 ms.
      const auto deadline = clock::Duration(std::chrono::milliseconds(10) * next->expires);
      const std::size_t count = kk.timers.size();
      clock::current().wait_until(lock, kk.timer_cv, deadline, [&] {
        return kk.timer_stop || kk.timers.size() != count || !next->pending ||
               std::find(kk.timers.begin(), kk.timers.end(), next) == kk.timers.end();
      });
      continue;
    }
    // Taken off the list before the call, so that the function can arm the same timer again. It
    // runs without timer_mu, which add_timer() and mod_timer() need.
    kk.timers.erase(std::find(kk.timers.begin(), kk.timers.end(), next));
    next->pending = false;
    next->running = true;
    next->cancelled_in_run = false;
    lock.unlock();
    next->function(next->data);
    lock.lock();
    // The timer is written after its function returns, so the function must not free its own
    // timer_list.
    next->running = false;
    next->cancelled_in_run = false;
    kk.timer_cv.notify_all();
  }
  kk.timer_tls = nullptr;
}

void run_events() {
  Kernel& kk = k();
  if (!kk.machine->subscribe()) {
    printk("<3>kernel: another driver receives the machine's events; interrupts are not delivered\n");
    return;
  }
  while (!kk.event_stop) {
    hw::Event e{};
    if (!kk.machine->next_event(e)) continue;
    switch (e.kind) {
      case hw::kLine: {
        // Copied out and called without irq_mu, since a handler may itself call request_irq() or
        // free_irq(), which take that mutex.
        std::vector<IrqAction> actions;
        {
          std::lock_guard<std::mutex> g(kk.irq_mu);
          auto it = kk.irqs.find(e.line);
          if (it != kk.irqs.end()) actions = it->second;
        }
        {
          std::lock_guard<std::mutex> g(kk.dispatch_mu);
          CpuScope cpu(0);
          for (auto& a : actions) a.handler(static_cast<int>(e.line), a.dev_id);
        }
        kk.machine->irq_eoi(e.line);
        break;
      }
      case hw::kVector45:
      case hw::kNmi:
      case hw::kMachineCheck: {
        const int gate = e.kind == hw::kNmi ? kNmiGate : e.kind == hw::kMachineCheck ? kMachineCheckGate : kIrq13Gate;
        {
          std::lock_guard<std::mutex> g(kk.dispatch_mu);
          CpuScope cpu(e.cpu);
          gate_handler_t h = kk.gates[gate].load();
          if (h != nullptr) h(e.cpu);
        }
        if (e.kind == hw::kVector45) kk.machine->irq_eoi(13);
        break;
      }
      case hw::kReboot:
      case hw::kHalt:
      case hw::kPowerOff: {
        const unsigned long ev = e.kind == hw::kReboot ? SYS_RESTART : e.kind == hw::kHalt ? SYS_HALT : SYS_POWER_OFF;
        std::vector<notifier_block*> chain;
        {
          std::lock_guard<std::mutex> g(kk.irq_mu);
          chain = kk.notifiers;
        }
        std::lock_guard<std::mutex> g(kk.dispatch_mu);
        for (notifier_block* nb : chain) nb->notifier_call(nb, ev, nullptr);
        break;
      }
      case hw::kMachineStopped:
        printk("<1>kernel: the machine stopped\n");
        kk.machine_stopped = true;
        {
          std::lock_guard<std::mutex> g(kk.sleep_mu);
          kk.sleep_cv.notify_all();
        }
        return;
      default:
        break;
    }
  }
}

void run_proc() {
  Kernel& kk = k();
  std::unique_lock<std::mutex> lock(kk.proc_mu);
  while (!kk.proc_stop) {
    // At least each machine second, but never more often than every 50 ms.
    const auto real = std::max<std::chrono::nanoseconds>(clock::current().real(std::chrono::seconds(1)),
                                                          std::chrono::milliseconds(50));
    kk.proc_cv.wait_for(lock, real);
    if (kk.proc_stop) break;
    lock.unlock();
    refresh_proc();
    lock.lock();
  }
}

// PCI configuration mechanism 1: the dword's address goes to port 0xCF8, and the data is read at
// 0xCFC plus the offset within the dword. Byte 0x0E of bus 0, device 31, function 0 (devfn 0xF8)
// writes 0x8000F80C and reads port 0xCFE.
std::uint32_t config_read(std::uint8_t bus, std::uint8_t devfn, int reg, int width) {
  outl(0x80000000u | static_cast<std::uint32_t>(bus) << 16 | static_cast<std::uint32_t>(devfn) << 8 |
           static_cast<std::uint32_t>(reg & 0xFC),
       0xCF8);
  const std::uint16_t port = static_cast<std::uint16_t>(0xCFC + (reg & 3));
  return width == 1 ? inb(port) : width == 2 ? inw(port) : inl(port);
}

// Lists the functions found on a bus, then descends into the buses behind its bridges. The seen
// table and the depth limit end the walk even if bridge registers point back to a visited bus.
void scan_bus(std::uint8_t bus, int depth, std::vector<bool>& seen) {
  if (seen[bus] || depth > 8) return;
  seen[bus] = true;
  std::vector<std::uint8_t> secondaries;
  for (unsigned dev = 0; dev < 32; ++dev) {
    for (unsigned fn = 0; fn < 8; ++fn) {
      const auto devfn = static_cast<std::uint8_t>(dev << 3 | fn);
      const std::uint32_t id = config_read(bus, devfn, 0, 4);
      // Vendor 0xFFFF means nothing answered. Without function 0 the whole device counts as
      // absent, but a gap at a higher function does not rule out those after it.
      if ((id & 0xFFFF) == 0xFFFF || id == 0) {
        if (fn == 0) break;
        continue;
      }
      pci_dev d;
      d.bus = bus;
      d.devfn = devfn;
      d.vendor = static_cast<std::uint16_t>(id);
      d.device = static_cast<std::uint16_t>(id >> 16);
      const std::uint32_t sub = config_read(bus, devfn, 0x2C, 4);
      d.subsystem_vendor = static_cast<std::uint16_t>(sub);
      d.subsystem_device = static_cast<std::uint16_t>(sub >> 16);
      d.irq = config_read(bus, devfn, 0x3C, 1);
      k().pci.push_back(d);
      // The upper half of this register holds class and subclass; 0x0604 is a PCI-to-PCI bridge,
      // with its secondary bus number at 0x19.
      const std::uint32_t cls = config_read(bus, devfn, 0x08, 4) >> 16;
      if (cls == 0x0604) secondaries.push_back(static_cast<std::uint8_t>(config_read(bus, devfn, 0x19, 1)));
      const std::uint32_t header = config_read(bus, devfn, 0x0E, 1);
      // Bit 7 of the header type marks a multi-function device. Without it the other function
      // numbers are not probed, as some devices answer to all of them.
      if (fn == 0 && !(header & 0x80)) break;
    }
  }
  for (std::uint8_t s : secondaries) scan_bus(s, depth + 1, seen);
}

// The handlers of one minor of a registered device.
class ChrNode : public devserve::NodeHandler {
 public:
  ChrNode(std::string device, unsigned minor) : device_(std::move(device)), minor_(minor) {}

  int open(devserve::File& f) override {
    auto kf = std::make_shared<file>();
    kf->minor = minor_;
    kf->flags = f.flags();
    kf->euid = f.uid();
    f.private_data = kf;
    return call(f, [&](const file_operations* fops, inode* in) { return fops->open ? fops->open(in, kf.get()) : 0; });
  }
  void release(devserve::File& f) override {
    auto kf = std::static_pointer_cast<file>(f.private_data);
    if (!kf) return;
    call(f, [&](const file_operations* fops, inode* in) { return fops->release ? fops->release(in, kf.get()) : 0; });
  }
  long ioctl(devserve::File& f, unsigned long cmd, std::uint64_t arg) override {
    auto kf = std::static_pointer_cast<file>(f.private_data);
    // Refused rather than cut to 32 bits, where it could match a different valid command:
    // 0x100000001 would turn into 1.
    if (cmd > 0xFFFFFFFFUL) return -ENOTTY;
    return call(f, [&](const file_operations* fops, inode* in) {
      return fops->ioctl ? fops->ioctl(in, kf.get(), static_cast<unsigned>(cmd), static_cast<unsigned long>(arg))
                         : -ENOTTY;
    });
  }

 private:
  // Surrounds a driver call with the state that other services look up: user memory for
  // copy_from_user(), processor 0 for smp_processor_id() and the caller for signal_pending(). The
  // previous values are put back afterwards.
  template <typename Fn>
  int call(devserve::File& f, Fn fn) {
    Kernel& kk = k();
    const file_operations* fops = nullptr;
    {
      // The unloading check and the count share one hold of dev_mu. A call either sees the flag
      // and is turned away, or is counted before unload_module() can look at the counter.
      std::lock_guard<std::mutex> g(kk.dev_mu);
      if (kk.unloading) return -ENODEV;
      for (auto& c : kk.chrdevs)
        if (c.name == device_) fops = c.fops;
      if (fops == nullptr) return -ENODEV;
      ++kk.calls_in_flight;
    }
    int r;
    {
      UserScope user(&f);
      CpuScope cpu(0);
      devserve::File* const saved = tls.caller;
      tls.caller = &f;
      inode in;
      in.minor = minor_;
      r = fn(fops, &in);
      tls.caller = saved;
    }
    {
      std::lock_guard<std::mutex> g(kk.dev_mu);
      --kk.calls_in_flight;
      kk.dev_cv.notify_all();
    }
    return r;
  }

  std::string device_;
  unsigned minor_;
};

// The caller must hold map_mu, and may use the pointer only while it does: adding or erasing a
// mapping can move the entries.
Mapping* find_mapping_locked(const void* addr) {
  auto p = reinterpret_cast<const std::uint8_t*>(addr);
  for (auto& m : k().mappings)
    if (p >= m.addr && p < m.addr + m.length) return &m;
  return nullptr;
}

// An address in a device window becomes a register read at the matching physical address; others
// are read as plain memory. With a window at physical 0xFED00000, an address 0x10 into it reads
// 0xFED00010. map_mu is released before the register access.
template <typename T>
T mapped_read(const volatile void* addr) {
  std::uint64_t phys = 0;
  bool device = false;
  {
    std::lock_guard<std::mutex> g(k().map_mu);
    if (Mapping* m = find_mapping_locked(const_cast<const void*>(addr)); m != nullptr && m->device) {
      device = true;
      phys = m->phys + static_cast<std::uint64_t>(reinterpret_cast<const volatile std::uint8_t*>(addr) - m->addr);
    }
  }
  if (!device) {
    T v;
    std::memcpy(&v, const_cast<const void*>(addr), sizeof v);
    return v;
  }
  std::uint32_t v = 0;
  // A failed register read gives all ones, as absent hardware does.
  if (!machine().reg_read(smp_processor_id(), phys, sizeof(T), v)) return static_cast<T>(~T{0});
  return static_cast<T>(v);
}

// Like mapped_read(), but a write into a memory view from ioremap() is logged and dropped, since
// that view is read-only.
template <typename T>
void mapped_write(T value, volatile void* addr) {
  std::uint64_t phys = 0;
  int kind = 0;  // 0 plain memory, 1 device, 2 read-only view
  {
    std::lock_guard<std::mutex> g(k().map_mu);
    if (Mapping* m = find_mapping_locked(const_cast<const void*>(addr)); m != nullptr) {
      kind = m->device ? 1 : 2;
      phys = m->phys + static_cast<std::uint64_t>(reinterpret_cast<volatile std::uint8_t*>(addr) - m->addr);
    }
  }
  if (kind == 0) {
    std::memcpy(const_cast<void*>(addr), &value, sizeof value);
  } else if (kind == 1) {
    machine().reg_write(smp_processor_id(), phys, sizeof(T), value);
  } else {
    printk("<4>kernel: write of %u bytes to read-only memory at 0x%llx ignored\n", static_cast<unsigned>(sizeof(T)),
           static_cast<unsigned long long>(phys));
  }
}

}  // namespace

// ---- the kernel ----

void start(Machine& machine) {
  Kernel& kk = k();
  if (kk.running.exchange(true)) throw std::logic_error("kernel started twice");
  kk.machine = &machine;
  kk.unloading = false;
  kk.machine_stopped = false;
  kk.event_stop = false;
  kk.timer_stop = false;
  kk.proc_stop = false;
  reset_gates();
  kk.pci.clear();
  // Bus 0 and what its bridges lead to, then the buses of peer host bridges
  // (which no bridge register names) up to 31.
  std::vector<bool> seen(256, false);
  scan_bus(0, 0, seen);
  for (unsigned bus = 1; bus < 32; ++bus)
    if (!seen[bus]) scan_bus(static_cast<std::uint8_t>(bus), 0, seen);
  kk.nodes = std::make_unique<devserve::NodeServer>();
  kk.nodes->start();
  kk.timer_thread = std::thread(run_timers);
  kk.event_thread = std::thread(run_events);
  kk.proc_thread = std::thread(run_proc);
}

// Joins the three threads before clearing the tables they use, and lets go of the Machine late
// because unmapping still needs it. Does not call the module's cleanup_module() or free leftover
// kmalloc blocks. Must not run on one of those threads, which cannot join itself.
void stop() {
  Kernel& kk = k();
  if (!kk.running) return;
  // Comes first so that sleeping code returns early and the joins below do not wait out its
  // timeouts.
  set_unloading(true);
  {
    std::lock_guard<std::mutex> g(kk.proc_mu);
    kk.proc_stop = true;
    kk.proc_cv.notify_all();
  }
  if (kk.proc_thread.joinable()) kk.proc_thread.join();
  {
    std::lock_guard<std::mutex> g(kk.timer_mu);
    kk.timer_stop = true;
    kk.timer_cv.notify_all();
  }
  if (kk.timer_thread.joinable()) kk.timer_thread.join();
  kk.event_stop = true;
  if (kk.event_thread.joinable()) kk.event_thread.join();
  if (kk.nodes) kk.nodes->stop();
  kk.nodes.reset();
  {
    std::lock_guard<std::mutex> g(kk.timer_mu);
    for (timer_list* t : kk.timers) t->pending = false;
    kk.timers.clear();
  }
  {
    std::lock_guard<std::mutex> g(kk.irq_mu);
    kk.irqs.clear();
    kk.notifiers.clear();
  }
  {
    std::lock_guard<std::mutex> g(kk.map_mu);
    for (auto& m : kk.mappings) {
      if (m.device)
        munmap(m.addr, m.length);
      else
        kk.machine->unmap_memory(m.addr, m.length);
    }
    kk.mappings.clear();
    kk.rom_copies.clear();
  }
  {
    std::lock_guard<std::mutex> g(kk.dev_mu);
    kk.chrdevs.clear();
    kk.installs.clear();
  }
  {
    std::lock_guard<std::mutex> g(kk.proc_mu);
    kk.procs.clear();
  }
  kk.machine = nullptr;
  kk.running = false;
}

Machine& machine() {
  Machine* m = k().machine;
  if (m == nullptr) throw std::logic_error("kernel not started");
  return *m;
}

bool running() { return k().running; }
bool unloading() { return k().unloading; }

void set_unloading(bool on) {
  Kernel& kk = k();
  // Set before sleep_mu is taken: a sleeper then either sees the flag in its check or is already
  // waiting when the notification comes.
  kk.unloading = on;
  std::lock_guard<std::mutex> g(kk.sleep_mu);
  kk.sleep_cv.notify_all();
}

namespace {

// The write end of this module's /proc watcher's pipe (proc_watcher.h).
int watcher_fd = -1;

void tell_watcher(char op, const std::string& path) { tell_proc_watcher(watcher_fd, op, path); }

}  // namespace

// Returns the exit status: 0 after a signal and unload, kNoMachineStatus, kMachineStoppedStatus,
// or the init error brought into 1 to 199. An init result of -16 gives 16, and -500 gives 199.
int run_module(const ModuleInfo& module) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Done before the kernel threads exist, since they inherit the mask; otherwise one of them could
  // receive the signal instead of sigtimedwait().
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the watcher too keeps them blocked
  signal(SIGPIPE, SIG_IGN);
  watcher_fd = start_proc_watcher(module.name);

  SeamMachine seam;
  if (int r = seam.open(); r < 0) {
    std::fprintf(stderr, "%s: cannot reach the machine's hardware (%s): %s\n", module.name, hw::kHwNode,
                 std::strerror(-r));
    return kNoMachineStatus;
  }
  start(seam);
  const int r = module.init_module();
  if (r < 0) {
    stop();
    return std::clamp(-r, 1, 199);
  }
  Kernel& kk = k();
  // The 200 ms timeout is how machine_stopped gets noticed: the event thread sets the flag but
  // sends no signal.
  timespec wait{0, 200 * 1000 * 1000};
  for (;;) {
    int sig = sigtimedwait(&set, nullptr, &wait);
    if (sig == SIGINT || sig == SIGTERM) break;
    if (kk.machine_stopped) {
      stop();
      return kMachineStoppedStatus;
    }
  }
  unload_module(module);
  stop();
  return 0;
}

void unload_module(const ModuleInfo& module) {
  Kernel& kk = k();
  // New device calls are refused and sleepers woken before the wait for calls already inside.
  // Cleanup runs after ten seconds even if some remain.
  set_unloading(true);
  {
    std::unique_lock<std::mutex> g(kk.dev_mu);
    if (!kk.dev_cv.wait_for(g, std::chrono::seconds(10), [&] { return kk.calls_in_flight == 0; }))
      printk("<4>kernel: %d calls still inside %s at unload\n", kk.calls_in_flight, module.name);
  }
  module.cleanup_module();
}

// ---- log ----

void vprintk(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n < 0) return;
  std::string text(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<std::size_t>(n));
  if (text.empty()) return;
  if (text.back() != '\n') text += '\n';
  // Each line carries a level: its own, or the one the message began with.
  std::string level = "<4>";
  // A message of two lines, "<3>one" and "two", is logged as "<3>one" and "<3>two"; without any
  // level both lines get <4>.
  if (text.size() >= 3 && text[0] == '<' && text[1] >= '0' && text[1] <= '7' && text[2] == '>') level = text.substr(0, 3);
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (!(line.size() >= 3 && line[0] == '<' && line[1] >= '0' && line[1] <= '7' && line[2] == '>')) line = level + line;
    out += line + "\n";
  }
  write_log(out);
}

void printk(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprintk(format, args);
  va_end(args);
}

void set_panic_handler(std::function<void(const std::string&)> fn) { k().panic_handler = std::move(fn); }

// Ends the process without unloading the module. The message is cut to 511 characters; if a
// handler is set, it gets the text, and abort() follows should it return.
void panic(const char* format, ...) {
  char buf[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  std::string text = buf;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  printk("<0>Kernel panic: %s\n", text.c_str());
  Kernel& kk = k();
  if (kk.panic_handler) {
    kk.panic_handler(text);
    std::abort();
  }
  if (kk.machine != nullptr) kk.machine->report(hw::kPanic, smp_processor_id(), text);
  // The module is gone: its /proc files with it (the watcher removes any the
  // /proc thread writes again meanwhile).
  if (kk.proc_mu.try_lock()) {
    // Done only if proc_mu was free, since waiting for it could hang the panic on another thread
    // that holds it.
    for (const auto& entry : kk.procs) ::unlink(root_path("/proc/" + entry.first).c_str());
    kk.proc_mu.unlock();
  }
  _exit(kPanicStatus);
}

// ---- memory ----

void* kmalloc(std::size_t size) {
  if (size == 0) return nullptr;
  void* p = std::malloc(size);
  if (p == nullptr) return nullptr;
  Kernel& kk = k();
  std::lock_guard<std::mutex> g(kk.alloc_mu);
  kk.blocks[p] = size;
  kk.bytes += size;
  return p;
}

// size is a check on the caller: a mismatch is logged, but the recorded size is what counts, so a
// 64-byte block freed as 32 lowers bytes by 64. A pointer with no record is logged and left alone.
void kfree(const void* block, std::size_t size) {
  if (block == nullptr) return;
  Kernel& kk = k();
  {
    std::lock_guard<std::mutex> g(kk.alloc_mu);
    auto it = kk.blocks.find(block);
    if (it == kk.blocks.end()) {
      printk("<3>kfree: %p was not allocated\n", block);
      return;
    }
    if (it->second != size)
      printk("<3>kfree: block %p of %zu bytes freed as %zu bytes\n", block, it->second, size);
    kk.bytes -= it->second;
    kk.blocks.erase(it);
  }
  // Freed only after its record is gone; the other way round, another thread could be given the
  // same address and have its new record erased.
  std::free(const_cast<void*>(block));
}

// The counts leave out the blocks a /proc rewrite holds for the moment it
// runs (a read function's work buffer): a reading waits until the rewrite in
// progress is done, so that two readings around some work differ by what that
// work kept, whenever the /proc thread happens to run.
std::size_t allocated_bytes() {
  // A /proc read function must not ask for the counts: it runs with proc_run_mu held and would
  // deadlock on itself.
  std::lock_guard<std::mutex> run(k().proc_run_mu);
  std::lock_guard<std::mutex> g(k().alloc_mu);
  return k().bytes;
}

std::size_t allocated_blocks() {
  std::lock_guard<std::mutex> run(k().proc_run_mu);
  std::lock_guard<std::mutex> g(k().alloc_mu);
  return k().blocks.size();
}

std::size_t copy_from_user(void* to, std::uint64_t from_user, std::size_t n) {
  // With no user memory set for this thread, returning n says that none of the bytes were copied.
  if (tls.user == nullptr) return n;
  return tls.user->copy_from_user(to, from_user, n);
}

std::size_t copy_to_user(std::uint64_t to_user, const void* from, std::size_t n) {
  if (tls.user == nullptr) return n;
  return tls.user->copy_to_user(to_user, from, n);
}

bool signal_pending() {
  if (tls.caller == nullptr) return false;
  tls.caller->interruptible();
  return tls.caller->cancelled();
}

UserScope::UserScope(const devserve::UserMemory* mem) : saved_(tls.user) { tls.user = mem; }
UserScope::~UserScope() { tls.user = saved_; }

// ---- processors ----

unsigned num_online_cpus() { return machine().cpu_count(); }
unsigned smp_processor_id() { return tls.cpu; }
CpuScope::CpuScope(unsigned cpu) : saved_(tls.cpu) { tls.cpu = cpu; }
CpuScope::~CpuScope() { tls.cpu = saved_; }

// Runs fn for one processor after another on the calling thread, changing what smp_processor_id()
// returns. The runs do not overlap, so fn must not wait for another processor's run.
void on_each_cpu(const std::function<void()>& fn) {
  const unsigned n = num_online_cpus();
  for (unsigned cpu = 0; cpu < n; ++cpu) {
    CpuScope scope(cpu);
    fn();
  }
}

bool cpuid(std::uint32_t leaf, std::uint32_t subleaf, CpuidRegs& out) {
  return machine().cpuid(smp_processor_id(), leaf, subleaf, out);
}
bool rdmsr(std::uint32_t msr, std::uint64_t& value) { return machine().rdmsr(smp_processor_id(), msr, value); }
bool wrmsr(std::uint32_t msr, std::uint64_t value) { return machine().wrmsr(smp_processor_id(), msr, value); }

// ---- locks and waits ----

void SpinLock::lock() {
  if (owner_.load() == std::this_thread::get_id()) panic("spinlock recursion");
  // Made visible before blocking so that del_timer_sync(), if its caller holds this lock, can tell
  // that the timer function cannot finish.
  tls.waiting_for = this;
  mu_.lock();
  tls.waiting_for = nullptr;
  owner_ = std::this_thread::get_id();
}

bool SpinLock::try_lock() {
  if (!mu_.try_lock()) return false;
  owner_ = std::this_thread::get_id();
  return true;
}

void SpinLock::unlock() {
  // Cleared while the mutex is still held; afterwards it could wipe out the id of the next owner.
  owner_ = std::thread::id{};
  mu_.unlock();
}

bool SpinLock::held_by_me() const { return owner_.load() == std::this_thread::get_id(); }

// The caller holds lock, and holds it again on return. A return does not mean that pred is true: a
// wake-up or unloading also ends the sleep, so the caller must check for itself.
void WaitQueue::sleep(SpinLock& lock, const std::function<bool()>& pred) {
  std::uint64_t gen;
  {
    std::lock_guard<std::mutex> g(mu_);
    gen = wakes_;
  }
  // Bounded waits: a wake-up given without the caller's lock is never lost.
  while (!pred() && !unloading()) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (wakes_ != gen) return;
    }
    cv_.wait_for(lock, std::chrono::milliseconds(10));
  }
}

// Returns true only for a wake-up, false on timeout or unload. It sleeps in slices of at most 10
// ms and looks at wakes_ after each, so a wait of 5 ticks (50 ms) notices wake_up() at the end of
// the current slice.
bool WaitQueue::sleep_timeout(long ticks) {
  std::unique_lock<std::mutex> g(mu_);
  const std::uint64_t gen = wakes_;
  std::condition_variable cv;
  const auto deadline = clock::now() + std::chrono::milliseconds(10) * ticks;
  for (;;) {
    if (wakes_ != gen) return true;
    if (unloading() || clock::now() >= deadline) return false;
    g.unlock();
    {
      std::unique_lock<std::mutex> s(k().sleep_mu);
      clock::current().wait_until(s, k().sleep_cv, std::min(deadline, clock::now() + std::chrono::milliseconds(10)),
                                 [] { return unloading(); });
    }
    g.lock();
  }
}

void WaitQueue::wake_up() {
  {
    std::lock_guard<std::mutex> g(mu_);
    ++wakes_;
  }
  cv_.notify_all();
}

unsigned long jiffies() {
  // Whole 10 ms ticks, rounded down: 1234 ms is tick 123.
  return static_cast<unsigned long>(clock::now() / std::chrono::milliseconds(10));
}

// Only unloading cuts the sleep short; the result is the whole ticks left. Of 10 ticks, an unload
// after 34 ms leaves 66 ms and returns 6, while a full sleep returns 0.
long schedule_timeout(long ticks) {
  if (ticks <= 0) return 0;
  std::unique_lock<std::mutex> g(k().sleep_mu);
  const auto deadline = clock::now() + std::chrono::milliseconds(10) * ticks;
  clock::current().wait_until(g, k().sleep_cv, deadline, [] { return unloading(); });
  const auto left = deadline - clock::now();
  return left.count() > 0 ? static_cast<long>(left / std::chrono::milliseconds(10)) : 0;
}

void udelay(unsigned long microseconds) { clock::sleep_for(std::chrono::microseconds(static_cast<std::int64_t>(microseconds))); }
void mdelay(unsigned long milliseconds) { clock::sleep_for(std::chrono::milliseconds(static_cast<std::int64_t>(milliseconds))); }

// ---- timers ----

void init_timer(timer_list* t) {
  // Not for a timer that is already armed: the flag would no longer match the list, and
  // add_timer() would insert it twice.
  t->pending = false;
  t->running = false;
  t->cancelled_in_run = false;
}

void add_timer(timer_list* t) {
  Kernel& kk = k();
  std::lock_guard<std::mutex> g(kk.timer_mu);
  // A call that was cancelled while it ran may not arm its timer again.
  if (t->running && t->cancelled_in_run && std::this_thread::get_id() == kk.timer_thread.get_id()) return;
  if (!t->pending) {
    t->pending = true;
    kk.timers.push_back(t);
  }
  kk.timer_cv.notify_all();
}

int mod_timer(timer_list* t, unsigned long expires) {
  Kernel& kk = k();
  bool was;
  {
    std::lock_guard<std::mutex> g(kk.timer_mu);
    was = t->pending;
    t->expires = expires;
  }
  add_timer(t);
  return was ? 1 : 0;
}

// Does not wait for a function that is running now, which may still arm the timer again;
// del_timer_sync() deals with both.
int del_timer(timer_list* t) {
  Kernel& kk = k();
  std::lock_guard<std::mutex> g(kk.timer_mu);
  const bool was = t->pending;
  t->pending = false;
  kk.timers.erase(std::remove(kk.timers.begin(), kk.timers.end(), t), kk.timers.end());
  kk.timer_cv.notify_all();
  return was ? 1 : 0;
}

// Takes the timer off the list, then waits for a running call to end. cancelled_in_run makes
// add_timer() ignore an attempt by timer functions to arm it again meanwhile.
int del_timer_sync(timer_list* t) {
  Kernel& kk = k();
  std::unique_lock<std::mutex> g(kk.timer_mu);
  const bool was = t->pending;
  t->pending = false;
  kk.timers.erase(std::remove(kk.timers.begin(), kk.timers.end(), t), kk.timers.end());
  if (t->running) t->cancelled_in_run = true;
  while (t->running) {
    // A timer function blocked on a SpinLock this caller holds cannot finish until the caller goes
    // on. The wait is then given up, and the function may still run after the return.
    ThreadState* ts = kk.timer_tls;
    SpinLock* wanted = ts != nullptr ? ts->waiting_for.load() : nullptr;
    // The call waits for a lock we hold: waiting for it would never end.
    if (wanted != nullptr && wanted->held_by_me()) break;
    // The 1 ms bound matters because a timer thread that begins to block on a lock signals
    // nothing, so the check above has to be repeated.
    kk.timer_cv.wait_for(g, std::chrono::milliseconds(1));
  }
  kk.timer_cv.notify_all();
  return was ? 1 : 0;
}

bool timer_pending(const timer_list* t) {
  std::lock_guard<std::mutex> g(k().timer_mu);
  return t->pending;
}

// ---- interrupts and gates ----

int request_irq(unsigned irq, irq_handler_t handler, unsigned long flags, const char* name, void* dev_id) {
  Kernel& kk = k();
  if (handler == nullptr) return -EINVAL;
  std::lock_guard<std::mutex> g(kk.irq_mu);
  // Creates an empty entry for a new line, which is why a refused irq_request() erases it again.
  // The machine is asked only for the first handler; later ones need kIrqShared.
  auto& actions = kk.irqs[irq];
  if (actions.empty()) {
    if (int r = machine().irq_request(irq); r < 0) {
      kk.irqs.erase(irq);
      return r;
    }
  } else if (!(flags & kIrqShared)) {
    return -EBUSY;
  }
  actions.push_back({handler, dev_id, name != nullptr ? name : ""});
  return 0;
}

void free_irq(unsigned irq, void* dev_id) {
  Kernel& kk = k();
  {
    std::lock_guard<std::mutex> g(kk.irq_mu);
    auto it = kk.irqs.find(irq);
    if (it == kk.irqs.end()) return;
    auto& v = it->second;
    v.erase(std::remove_if(v.begin(), v.end(), [&](const IrqAction& a) { return a.dev_id == dev_id; }), v.end());
    if (v.empty()) {
      kk.irqs.erase(it);
      machine().irq_free(irq);
    }
  }
  // A handler that runs right now ends before the caller goes on (unless
  // the caller is that handler's own thread).
  if (std::this_thread::get_id() != kk.event_thread.get_id()) std::lock_guard<std::mutex> wait(kk.dispatch_mu);
}

void store_idt(IdtDescriptor& out) {
  // The limit is the table's size less one: 256 gates of 8 bytes give 2047.
  out.limit = 256 * 8 - 1;
  out.base = 0xC0280000;
}

gate_handler_t get_gate(int gate) {
  if (gate < 0 || gate > 255) return nullptr;
  return k().gates[static_cast<std::size_t>(gate)].load();
}

void set_gate(int gate, gate_handler_t handler) {
  if (gate < 0 || gate > 255) return;
  Kernel& kk = k();
  // A handler of the gate that runs right now ends first (unless the caller
  // is that handler's own thread).
  std::unique_lock<std::mutex> wait(kk.dispatch_mu, std::defer_lock);
  if (std::this_thread::get_id() != kk.event_thread.get_id()) wait.lock();
  kk.gates[static_cast<std::size_t>(gate)] = handler;
}

void kernel_gate(int gate, unsigned) {
  if (gate >= 0 && gate < 256) ++k().gate_counts[static_cast<std::size_t>(gate)];
}

unsigned long kernel_gate_count(int gate) {
  return gate >= 0 && gate < 256 ? k().gate_counts[static_cast<std::size_t>(gate)].load() : 0;
}

int register_reboot_notifier(notifier_block* nb) {
  Kernel& kk = k();
  std::lock_guard<std::mutex> g(kk.irq_mu);
  // Inserting before the first entry of lower priority keeps the list in falling order and equal
  // priorities in order of registration: a new 5 in 10, 5, 1 goes between 5 and 1.
  auto it = std::find_if(kk.notifiers.begin(), kk.notifiers.end(),
                         [&](notifier_block* o) { return o->priority < nb->priority; });
  kk.notifiers.insert(it, nb);
  return 0;
}

int unregister_reboot_notifier(notifier_block* nb) {
  Kernel& kk = k();
  std::lock_guard<std::mutex> g(kk.irq_mu);
  auto it = std::find(kk.notifiers.begin(), kk.notifiers.end(), nb);
  if (it == kk.notifiers.end()) return -ENOENT;
  kk.notifiers.erase(it);
  return 0;
}

// No process is signalled. SIGINT to pid 1 is reported to the machine as an orderly shutdown, and
// other requests get -ESRCH.
int kill_proc(int pid, int sig) {
  if (pid != 1 || sig != SIGINT) return -ESRCH;
  machine().report(hw::kOrderlyShutdown, smp_processor_id(), "SIGINT to init");
  return 0;
}

// ---- I/O ----

std::uint8_t inb(std::uint16_t port) { return static_cast<std::uint8_t>(machine().port_in(smp_processor_id(), port, 1)); }
std::uint16_t inw(std::uint16_t port) {
  return static_cast<std::uint16_t>(machine().port_in(smp_processor_id(), port, 2));
}
std::uint32_t inl(std::uint16_t port) { return machine().port_in(smp_processor_id(), port, 4); }
void outb(std::uint8_t value, std::uint16_t port) { machine().port_out(smp_processor_id(), port, 1, value); }
void outw(std::uint16_t value, std::uint16_t port) { machine().port_out(smp_processor_id(), port, 2, value); }
void outl(std::uint32_t value, std::uint16_t port) { machine().port_out(smp_processor_id(), port, 4, value); }

// Memory gets a pointer from the Machine, a device window only a reserved address range; both are
// recorded for readb() and its kin. Null means a zero length, a region of neither kind or a failed
// mapping.
void* ioremap(std::uint64_t phys, std::size_t length) {
  if (length == 0) return nullptr;
  Machine& m = machine();
  const hw::RegionKind kind = m.region(phys, length);
  std::uint8_t* addr = nullptr;
  if (kind == hw::kMemory) {
    addr = const_cast<std::uint8_t*>(m.map_memory(phys, length));
  } else if (kind == hw::kDevice) {
    // An address range of our own that names the window; touching it
    // directly faults, so every access goes through readb ... writel.
    void* p = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p != MAP_FAILED) addr = static_cast<std::uint8_t*>(p);
  }
  if (addr == nullptr) return nullptr;
  std::lock_guard<std::mutex> g(k().map_mu);
  k().mappings.push_back({addr, length, phys, kind == hw::kDevice});
  return addr;
}

void iounmap(void* addr) {
  Kernel& kk = k();
  Mapping m{};
  {
    std::lock_guard<std::mutex> g(kk.map_mu);
    auto it = std::find_if(kk.mappings.begin(), kk.mappings.end(), [&](const Mapping& x) { return x.addr == addr; });
    if (it == kk.mappings.end()) {
      printk("<3>iounmap: %p was not mapped\n", addr);
      return;
    }
    m = *it;
    // Removed before the range is unmapped, so that a concurrent ioremap() given the same address
    // does not meet the old entry.
    kk.mappings.erase(it);
  }
  if (m.device)
    munmap(m.addr, m.length);
  else
    machine().unmap_memory(m.addr, m.length);
}

std::uint8_t readb(const volatile void* addr) { return mapped_read<std::uint8_t>(addr); }
std::uint16_t readw(const volatile void* addr) { return mapped_read<std::uint16_t>(addr); }
std::uint32_t readl(const volatile void* addr) { return mapped_read<std::uint32_t>(addr); }
void writeb(std::uint8_t value, volatile void* addr) { mapped_write(value, addr); }
void writew(std::uint16_t value, volatile void* addr) { mapped_write(value, addr); }
void writel(std::uint32_t value, volatile void* addr) { mapped_write(value, addr); }

// Searches live mappings first, then noted ROM copies: 0x1234 into a copy noted at 0xF0000 gives
// 0xF1234. Since 0 means unknown, physical address 0 looks like a miss.
std::uint64_t virt_to_phys_mapped(const void* addr) {
  Kernel& kk = k();
  std::lock_guard<std::mutex> g(kk.map_mu);
  auto p = static_cast<const std::uint8_t*>(addr);
  if (Mapping* m = find_mapping_locked(addr); m != nullptr) return m->phys + static_cast<std::uint64_t>(p - m->addr);
  for (auto& c : kk.rom_copies)
    if (p >= c.addr && p < c.addr + c.length) return c.phys + static_cast<std::uint64_t>(p - c.addr);
  return 0;
}

int rom_call(const void* entry, bios::Regs& regs, std::uint32_t edi_size, std::uint32_t esi_size) {
  const std::uint64_t phys = entry != nullptr ? virt_to_phys_mapped(entry) : 0;
  if (phys == 0) return -EFAULT;
  return machine().rom_call(phys, regs, edi_size, esi_size);
}

void note_rom_copy(const void* copy, std::size_t length, std::uint64_t phys) {
  // Only the address is kept, not the bytes. forget_rom_copy() must come before the buffer is
  // freed, or later data at that address would be taken for ROM.
  std::lock_guard<std::mutex> g(k().map_mu);
  k().rom_copies.push_back({static_cast<const std::uint8_t*>(copy), length, phys});
}

void forget_rom_copy(const void* copy) {
  Kernel& kk = k();
  std::lock_guard<std::mutex> g(kk.map_mu);
  kk.rom_copies.erase(std::remove_if(kk.rom_copies.begin(), kk.rom_copies.end(),
                                     [&](const RomCopy& c) { return c.addr == copy; }),
                      kk.rom_copies.end());
}

// ---- PCI ----

const pci_dev* pci_find_device(std::uint16_t vendor, std::uint16_t device, const pci_dev* from) {
  // The search starts after from, so passing each result back in walks through the matches. A from
  // that is not in the list finds nothing.
  auto& v = k().pci;
  std::size_t i = 0;
  if (from != nullptr) {
    while (i < v.size() && &v[i] != from) ++i;
    ++i;
  }
  for (; i < v.size(); ++i)
    if (v[i].vendor == vendor && v[i].device == device) return &v[i];
  return nullptr;
}

// Asks the hardware on each call, unlike the ids in pci_dev, which date from start(). Returns 0
// whatever the hardware answers.
int pci_read_config_byte(const pci_dev* dev, int where, std::uint8_t* value) {
  *value = static_cast<std::uint8_t>(config_read(dev->bus, dev->devfn, where, 1));
  return 0;
}
int pci_read_config_word(const pci_dev* dev, int where, std::uint16_t* value) {
  *value = static_cast<std::uint16_t>(config_read(dev->bus, dev->devfn, where, 2));
  return 0;
}
int pci_read_config_dword(const pci_dev* dev, int where, std::uint32_t* value) {
  *value = config_read(dev->bus, dev->devfn, where, 4);
  return 0;
}

const std::vector<pci_dev>& pci_devices() { return k().pci; }

// ---- character devices and /proc ----

void install_nodes(const std::string& device, std::vector<DeviceNode> nodes) {
  // register_chrdev() reads this list once, so it must be set before the driver registers; setting
  // it later creates no nodes.
  std::lock_guard<std::mutex> g(k().dev_mu);
  k().installs[device] = std::move(nodes);
}

int register_chrdev(unsigned major, const char* name, const file_operations* fops) {
  Kernel& kk = k();
  std::vector<DeviceNode> nodes;
  {
    std::lock_guard<std::mutex> g(kk.dev_mu);
    for (auto& c : kk.chrdevs)
      if (c.name == name || (major != 0 && c.major == major)) return -EBUSY;
    // Major 0 asks for a free number, searched from 254 down. After a step down the scan is
    // repeated, as an entry already passed may hold the new number: with 253 and 254 taken the
    // result is 252.
    if (major == 0) {
      major = 254;
      for (bool taken = true; taken && major > 0;) {
        taken = false;
        for (auto& c : kk.chrdevs)
          if (c.major == major) {
            taken = true;
            --major;
          }
      }
      if (major == 0) return -EBUSY;
    }
    kk.chrdevs.push_back({major, name, fops});
    auto it = kk.installs.find(name);
    if (it != kk.installs.end()) nodes = it->second;
  }
  try {
    // Added once the driver is listed and dev_mu released, because a program may open the node at
    // once and ChrNode::call() needs both.
    for (auto& n : nodes) kk.nodes->add_node(n.path, std::make_shared<ChrNode>(name, n.minor));
  } catch (const std::system_error& e) {
    // The driver stays registered without this node, and the nodes after it in the list are not
    // tried.
    printk("<3>kernel: node of %s: %s\n", name, e.what());
  }
  return static_cast<int>(major);
}

int unregister_chrdev(unsigned major, const char* name) {
  Kernel& kk = k();
  std::vector<DeviceNode> nodes;
  {
    std::lock_guard<std::mutex> g(kk.dev_mu);
    auto it = std::find_if(kk.chrdevs.begin(), kk.chrdevs.end(),
                           [&](const ChrDev& c) { return c.major == major && c.name == name; });
    if (it == kk.chrdevs.end()) return -EINVAL;
    // From here ChrNode::call() answers -ENODEV. Calls already inside the driver are not waited
    // for.
    kk.chrdevs.erase(it);
    auto in = kk.installs.find(name);
    if (in != kk.installs.end()) nodes = in->second;
  }
  if (kk.nodes)
    for (auto& n : nodes) kk.nodes->remove_node(n.path);
  return 0;
}

bool create_proc_read_entry(const std::string& name, proc_read_t read) {
  Kernel& kk = k();
  if (name.empty() || name.find('/') != std::string::npos || !read || !kk.nodes) return false;
  {
    std::lock_guard<std::mutex> g(kk.proc_mu);
    if (kk.procs.count(name) != 0) return false;
  }
  std::string text;
  {
    std::lock_guard<std::mutex> run(kk.proc_run_mu);
    text = read();
    // Told before the file exists, so that the watcher already knows of it should the process die
    // right after publishing.
    tell_watcher('+', root_path("/proc/" + name));
    try {
      kk.nodes->publish_file("/proc/" + name, text);
    } catch (const std::system_error&) {
      return false;
    }
    std::lock_guard<std::mutex> g(kk.proc_mu);
    kk.procs[name] = {std::move(read), std::move(text)};
  }
  return true;
}

void remove_proc_entry(const std::string& name) {
  Kernel& kk = k();
  // Waits for a read function in progress, so once this returns the removed one is no longer
  // called. A read function must not remove entries itself, for it would deadlock here.
  std::lock_guard<std::mutex> run(kk.proc_run_mu);
  {
    std::lock_guard<std::mutex> g(kk.proc_mu);
    if (kk.procs.erase(name) == 0) return;
  }
  if (kk.nodes) kk.nodes->unpublish_file("/proc/" + name);
  tell_watcher('-', root_path("/proc/" + name));
}

void refresh_proc() {
  Kernel& kk = k();
  // Held throughout to keep removal waiting, while proc_mu is dropped around the read functions,
  // which may take long.
  std::lock_guard<std::mutex> run(kk.proc_run_mu);
  std::vector<std::pair<std::string, proc_read_t>> entries;
  {
    std::lock_guard<std::mutex> g(kk.proc_mu);
    for (auto& [name, e] : kk.procs) entries.emplace_back(name, e.read);
  }
  for (auto& [name, read] : entries) {
    std::string text = read();
    std::lock_guard<std::mutex> g(kk.proc_mu);
    auto it = kk.procs.find(name);
    if (it == kk.procs.end() || it->second.text == text) continue;
    try {
      kk.nodes->publish_file("/proc/" + name, text);
      // Stored only after publishing succeeds, so a file that failed is tried again at the next
      // refresh.
      it->second.text = std::move(text);
    } catch (const std::system_error&) {
    }
  }
}

}  // namespace torvex::kernel
