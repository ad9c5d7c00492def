// The kernel layer: the services of the Linux 2.4 kernel that a loadable
// module of this suite (the health driver) uses, carried by a user-space
// process on a machine reached through the hardware seam.
//
//   module load / unload   process start / SIGTERM or SIGINT (run_module); a
//                          failed load ends the process with the negated error
//   character device       register_chrdev: the installation's nodes of that
//                          device (install_nodes) become device-seam nodes whose
//                          handlers run on the caller's connection thread
//   user copies            copy_from_user / copy_to_user on the caller's memory
//   /proc entries          files published under the root, rewritten whenever
//                          their text changes (looked at least each machine
//                          second), never cut at a page
//   printk                 lines with their "<n>" level prefix in
//                          /var/log/kern.log under the root
//   spinlocks, wait queues mutexes, condition variables
//   timers (HZ 100)        one timer thread on the machine clock
//   interrupts, gates      handler slots fed by the event thread: requested
//                          lines, and the NMI (2), machine-check (18) and
//                          vector-45 gates; the kernel's own handlers only count
//   mappings               read-only views of /dev/mem, or handles of device
//                          windows whose accesses travel through the seam
//   processors             a current processor per thread; cross-processor
//                          calls run once per processor in the caller
//   panic                  logged, reported to the machine, process ends
//   SIGINT to process 1    reported to the machine as an orderly shutdown
//   allocations            tracked with their size; a free of the wrong size
//                          is reported
//
// Exit statuses of run_module: 0 unloaded; 1-199 load failed (the negated
// error of init_module); 200 kernel panic; 201 the machine stopped under the
// driver; 202 the hardware seam could not be reached at load.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/devseam/bios.h"
#include "platform/devseam/devserve.h"
#include "platform/kernel/machine.h"

namespace torvex::kernel {

inline constexpr int HZ = 100;
inline constexpr int kPanicStatus = 200;
inline constexpr int kMachineStoppedStatus = 201;
inline constexpr int kNoMachineStatus = 202;
inline constexpr const char* kKernLog = "/var/log/kern.log";

// ---- the kernel itself (module runner and tests) ----

// Starts the kernel's threads (events, timers, /proc) on a machine and scans
// its PCI bus. A second start without stop() is refused.
void start(Machine& machine);
// Stops the threads, removes nodes and /proc files. Idempotent.
void stop();
Machine& machine();
bool running();
// True once the module is being unloaded: sleeps return at once.
bool unloading();
void set_unloading(bool on);

struct ModuleInfo {
  const char* name;
  std::function<int()> init_module;       // 0 or -errno
  std::function<void()> cleanup_module;
};
// The module process: connects to the machine, loads the module, waits for
// SIGTERM or SIGINT, unloads. Returns the exit status (see above).
int run_module(const ModuleInfo& module);
// Unloads a loaded module as rmmod would: from now on no call enters its file
// operations (each fails with ENODEV: a file closed just before still has its
// release on its way through the seam), the calls inside it see the unload in
// their sleeps and leave (10 s at most, else a warning in the kernel log),
// then its cleanup runs. The kernel stays unloading until stop() or until
// set_unloading(false) readies it for another load.
void unload_module(const ModuleInfo& module);

// ---- log ----

// One kernel message; "<n>" at the start of a line gives its level (default
// 4); every line of the message is written with the level it began with.
void printk(const char* format, ...) __attribute__((format(printf, 1, 2)));
void vprintk(const char* format, va_list args);
[[noreturn]] void panic(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Tests: where panic ends instead of the process (throws to the test).
void set_panic_handler(std::function<void(const std::string&)> fn);

// ---- memory ----

void* kmalloc(std::size_t size);
void kfree(const void* block, std::size_t size);
// Bytes and number of live kmalloc blocks, read between /proc rewrites (not
// to be called from a /proc read function).
std::size_t allocated_bytes();
std::size_t allocated_blocks();

// Caller memory of the current request (set by the node dispatch; tests set
// it with a UserScope). Both answer the bytes NOT copied.
std::size_t copy_from_user(void* to, std::uint64_t from_user, std::size_t n);
std::size_t copy_to_user(std::uint64_t to_user, const void* from, std::size_t n);
class UserScope {
 public:
  explicit UserScope(const devserve::UserMemory* mem);
  ~UserScope();
  UserScope(const UserScope&) = delete;
  UserScope& operator=(const UserScope&) = delete;

 private:
  const devserve::UserMemory* saved_;
};

// True when the program whose device call is being served was interrupted by
// a signal its handler does not restart calls after, as a driver's
// interruptible sleep sees a pending signal: the call should end with
// -EINTR. Asking makes the current call's wait interruptible for its caller.
// False outside a device call.
bool signal_pending();

// ---- processors ----

unsigned num_online_cpus();
unsigned smp_processor_id();
class CpuScope {  // the calling thread runs on processor cpu for a while
 public:
  explicit CpuScope(unsigned cpu);
  ~CpuScope();

 private:
  unsigned saved_;
};
// Runs fn once per online processor, in the caller, as that processor.
void on_each_cpu(const std::function<void()>& fn);
bool cpuid(std::uint32_t leaf, std::uint32_t subleaf, CpuidRegs& out);
bool rdmsr(std::uint32_t msr, std::uint64_t& value);
bool wrmsr(std::uint32_t msr, std::uint64_t value);

// ---- locks and waits ----

// A spinlock as a mutex. Not re-entrant: a second lock by its holder is a
// kernel bug and panics.
class SpinLock {
 public:
  void lock();
  void unlock();
  bool try_lock();
  bool held_by_me() const;

 private:
  std::mutex mu_;
  std::atomic<std::thread::id> owner_{};
};

// A wait queue. sleep() is entered with lock held, drops it while waiting and
// holds it again on return; it returns when pred() holds, when woken, or when
// the module is unloading (pred is tested under the lock).
class WaitQueue {
 public:
  void sleep(SpinLock& lock, const std::function<bool()>& pred);
  // Sleeps at most ticks (machine time) without a lock; true when woken.
  bool sleep_timeout(long ticks);
  void wake_up();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::uint64_t wakes_ = 0;
};

// Raises the calling thread to the highest scheduling priority this process
// may take: real-time (first in, first out) at the top of its range or at the
// ceiling the process's limit allows, else the lowest nice value allowed;
// where neither is permitted the thread stays as it is. The timer thread
// runs so, as a kernel's timers run before any process.
void raise_thread_priority();

// Machine ticks since start (HZ per second).
unsigned long jiffies();
// Sleeps ticks of machine time; returns early (with the rest) when unloading.
long schedule_timeout(long ticks);
// Busy waits as delays of machine time.
void udelay(unsigned long microseconds);
void mdelay(unsigned long milliseconds);

// ---- timers ----

struct timer_list {
  void (*function)(unsigned long) = nullptr;
  unsigned long data = 0;
  unsigned long expires = 0;
  // kernel's own
  bool pending = false;
  bool running = false;
  bool cancelled_in_run = false;
};
void init_timer(timer_list* t);
void add_timer(timer_list* t);
int mod_timer(timer_list* t, unsigned long expires);
int del_timer(timer_list* t);
// Deletes the timer and waits for a running call to end, unless that call
// waits for a spinlock the caller holds (then it is left to finish and may
// not re-arm the timer): cancelling under a lock never deadlocks.
int del_timer_sync(timer_list* t);
bool timer_pending(const timer_list* t);

// ---- interrupts and gates ----

using irq_handler_t = void (*)(int irq, void* dev_id);
inline constexpr unsigned long kIrqNoInterrupts = 0x20000000;
inline constexpr unsigned long kIrqShared = 0x04000000;
int request_irq(unsigned irq, irq_handler_t handler, unsigned long flags, const char* name, void* dev_id);
void free_irq(unsigned irq, void* dev_id);

// Gates of the interrupt descriptor table that a driver may hook. A handler
// receives the processor it runs on; the kernel's own handlers only count.
using gate_handler_t = void (*)(unsigned cpu);
inline constexpr int kNmiGate = 2;
inline constexpr int kMachineCheckGate = 18;
inline constexpr int kIrq13Gate = 45;
struct IdtDescriptor {
  std::uint16_t limit;
  std::uint64_t base;
};
void store_idt(IdtDescriptor& out);
gate_handler_t get_gate(int gate);
void set_gate(int gate, gate_handler_t handler);
// The kernel's own handling of a gate (what a hooked handler chains to).
void kernel_gate(int gate, unsigned cpu);
unsigned long kernel_gate_count(int gate);

// Reboot notifier: (event, data) -> NOTIFY_*; events SYS_RESTART, SYS_HALT,
// SYS_POWER_OFF.
inline constexpr unsigned long SYS_RESTART = 1;
inline constexpr unsigned long SYS_HALT = 2;
inline constexpr unsigned long SYS_POWER_OFF = 3;
inline constexpr int NOTIFY_DONE = 0;
struct notifier_block {
  int (*notifier_call)(notifier_block* self, unsigned long event, void* data) = nullptr;
  int priority = 0;
};
int register_reboot_notifier(notifier_block* nb);
int unregister_reboot_notifier(notifier_block* nb);

// Signals to processes: only SIGINT to process 1 (the init process's orderly
// shutdown) is carried; it becomes a report to the machine.
int kill_proc(int pid, int sig);

// ---- I/O ----

std::uint8_t inb(std::uint16_t port);
std::uint16_t inw(std::uint16_t port);
std::uint32_t inl(std::uint16_t port);
void outb(std::uint8_t value, std::uint16_t port);
void outw(std::uint16_t value, std::uint16_t port);
void outl(std::uint32_t value, std::uint16_t port);

// Maps physical memory: a read-only view of RAM/ROM, or a handle of a device
// window (its accesses go through readb ... writel). Null when nothing is
// there. iounmap takes the address ioremap gave.
void* ioremap(std::uint64_t phys, std::size_t length);
void iounmap(void* addr);
std::uint8_t readb(const volatile void* addr);
std::uint16_t readw(const volatile void* addr);
std::uint32_t readl(const volatile void* addr);
void writeb(std::uint8_t value, volatile void* addr);
void writew(std::uint16_t value, volatile void* addr);
void writel(std::uint32_t value, volatile void* addr);
// Physical address behind a mapped address (view or window), or 0.
std::uint64_t virt_to_phys_mapped(const void* addr);

// ROM calls. A driver calls ROM code at a mapped address, or inside a heap
// copy of a ROM region it registered; the call goes to the machine by the
// physical address it stands for. 0 when made, -errno when not (-EFAULT: the
// entry is neither mapped nor a registered copy).
int rom_call(const void* entry, bios::Regs& regs, std::uint32_t edi_size, std::uint32_t esi_size);
void note_rom_copy(const void* copy, std::size_t length, std::uint64_t phys);
void forget_rom_copy(const void* copy);

// ---- PCI ----

struct pci_dev {
  std::uint8_t bus = 0;
  std::uint8_t devfn = 0;
  std::uint16_t vendor = 0;
  std::uint16_t device = 0;
  std::uint16_t subsystem_vendor = 0;
  std::uint16_t subsystem_device = 0;
  unsigned irq = 0;  // interrupt line register
};
// The next device with that vendor and device after from (null: the first).
const pci_dev* pci_find_device(std::uint16_t vendor, std::uint16_t device, const pci_dev* from);
int pci_read_config_byte(const pci_dev* dev, int where, std::uint8_t* value);
int pci_read_config_word(const pci_dev* dev, int where, std::uint16_t* value);
int pci_read_config_dword(const pci_dev* dev, int where, std::uint32_t* value);
const std::vector<pci_dev>& pci_devices();

// ---- character devices and /proc ----

struct inode {
  unsigned minor = 0;
};
struct file {
  unsigned minor = 0;
  int flags = 0;
  uid_t euid = 0;
  void* private_data = nullptr;
};
struct file_operations {
  int (*open)(inode*, file*) = nullptr;
  int (*release)(inode*, file*) = nullptr;
  int (*ioctl)(inode*, file*, unsigned int cmd, unsigned long arg) = nullptr;
};
// The nodes that installation made for a device name: path and minor.
struct DeviceNode {
  std::string path;
  unsigned minor;
};
void install_nodes(const std::string& device, std::vector<DeviceNode> nodes);
// 0 asks for a free major (returned); negative: -errno.
int register_chrdev(unsigned major, const char* name, const file_operations* fops);
int unregister_chrdev(unsigned major, const char* name);

// A /proc entry's text (built afresh at every look).
using proc_read_t = std::function<std::string()>;
// False when the entry cannot be created.
bool create_proc_read_entry(const std::string& name, proc_read_t read);
void remove_proc_entry(const std::string& name);
// Looks at every entry now (tests, and after a known change).
void refresh_proc();

}  // namespace torvex::kernel
