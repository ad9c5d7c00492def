// The kernel layer against the simulated machine in process.
#include "platform/kernel/kernel.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/clock.h"
#include "platform/kernel/proc_watcher.h"
#include "platform/devseam/devseam.h"
#include "platform/testing/temp_root.h"
#include "sim/local_machine.h"
#include "sim/simulator.h"

namespace {

using namespace torvex;
using namespace std::chrono_literals;

const char* kProfile = R"(
[system]
devmem_size = 0x1000000
cpus = 2
irq_refused = 9

[pci 00:04.0]
vendor = 0x0e11
device = 0xa0f0
subvendor = 0x0e11
subdevice = 0xb0f3
irq_line = 11

[pci 01:01.0]
vendor = 0x8086
device = 0xb154
class = 0x060400
secondary = 2
slot = 4

[pci 02:04.0]
vendor = 0x0e11
device = 0xb060
class = 0x010400

[memory 0xF0000]
text = ROM bytes
)";

// A simulator in process with one device window and one port device, and the
// kernel running on it.
class KernelTest : public ::testing::Test {
 protected:
  // The window and the ports are registered before the simulator starts, and the kernel comes up
  // last because it needs the machine, which in turn holds a reference to the simulator.
  void SetUp() override {
    sim_ = std::make_unique<sim::Simulator>(sim::Profile::parse(kProfile), std::vector<std::string>{"pci"});
    sim_->layout();
    // Each byte offset has a 32-bit element of its own and the access width is ignored, so a
    // 32-bit write at 0x44 lands whole in regs_[0x44] and leaves 0x45 to 0x47 alone. The mask
    // keeps the index inside the 256 elements.
    sim_->hw().add_window(0xFEB00000, 0x100,
                          sim::WindowDevice{[this](std::uint64_t off, int) { return regs_[off & 0xFF]; },
                                            [this](std::uint64_t off, int, std::uint32_t v) { regs_[off & 0xFF] = v; }},
                          "test window");
    // A read answers 0x40 plus the offset from 0x300, which tells the test which port was reached.
    // A write keeps just the value, not the port or the width.
    sim_->hw().add_ports(0x300, 4,
                         sim::PortDevice{[](std::uint16_t p, int) { return 0x40u + (p - 0x300); },
                                         [this](std::uint16_t, int, std::uint32_t v) { last_out_ = v; }},
                         "test ports");
    sim_->start();
    machine_ = std::make_unique<sim::LocalMachine>(*sim_);
    kernel::start(*machine_);
  }
  // Takes things down in the reverse order of SetUp: the kernel stops while its machine still
  // exists, and the machine goes before the simulator it refers to.
  void TearDown() override {
    kernel::stop();
    machine_.reset();
    sim_->stop();
  }
  std::string kern_log() { return root_.read_file(kernel::kKernLog); }

  // A test's own clock: it outlives the kernel, which TearDown stops.
  clock::ManualClock clock_;
  // Declared ahead of sim_ and machine_, so it is destroyed after both of them.
  torvex::testing::TempRoot root_;
  std::unique_ptr<sim::Simulator> sim_;
  std::unique_ptr<sim::LocalMachine> machine_;
  std::uint32_t regs_[256] = {};
  std::atomic<std::uint32_t> last_out_{0};
};

// A module whose ioctl stays inside it until the unload, and whose file
// operations count every call that comes after its cleanup.
namespace held_module {
// The handshake with the test: inside says the ioctl was entered, left that it is about to return,
// and the cleanup clears alive so that a later call shows up in after_cleanup.
std::atomic<bool> alive{false}, inside{false}, left{false};
std::atomic<int> after_cleanup{0};
kernel::WaitQueue queue;
kernel::SpinLock lock;
// The condition is never true, so an ordinary wakeup cannot end this sleep. The lock is held on
// entry to sleep() and again when it returns, hence the unlock after it.
int ioctl(kernel::inode*, kernel::file*, unsigned, unsigned long) {
  if (!alive) ++after_cleanup;
  inside = true;
  lock.lock();
  queue.sleep(lock, [] { return false; });  // until the unload
  lock.unlock();
  left = true;
  return 0;
}
int release(kernel::inode*, kernel::file*) {
  if (!alive) ++after_cleanup;
  return 0;
}
const kernel::file_operations fops = {nullptr, release, ioctl};
}  // namespace held_module

// Unloading as the module process does: the call inside leaves before the
// cleanup runs, and nothing enters after it -- neither a new call nor the
// release of a file closed just before the unload, still on its way through
// the seam (the driver's test fixture once freed the driver's data under
// such a release).
TEST_F(KernelTest, UnloadWaitsForTheCallsInsideAndLetsNoneInAfterwards) {
  held_module::alive = true;
  kernel::install_nodes("heldmod", {{"/dev/heldmod", 0}});
  const int major = kernel::register_chrdev(0, "heldmod", &held_module::fops);
  ASSERT_GT(major, 0);
  const int fd = dev_open("/dev/heldmod", O_RDWR);
  const int closed = dev_open("/dev/heldmod", O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_GE(closed, 0);
  // The ioctl blocks its caller, so it gets its own thread. The test goes on only once inside is
  // set, since an unload begun earlier would not have a call to wait for.
  std::thread caller([fd] { dev_ioctl(fd, 1, 0ul); });
  while (!held_module::inside) std::this_thread::sleep_for(1ms);
  dev_close(closed);
  bool left_first = false;
  // The cleanup samples left before anything else. Reading it after unload_module returned would
  // not show whether the call had ended before the cleanup or merely at some time during the
  // unload.
  kernel::unload_module({"heldmod", nullptr, [&] {
                           left_first = held_module::left;
                           held_module::alive = false;
                           kernel::unregister_chrdev(static_cast<unsigned>(major), "heldmod");
                         }});
  caller.join();
  EXPECT_TRUE(left_first) << "the call inside left before the cleanup";
  // Cleared so that the ENODEV below has to come from this call. The descriptor is still open
  // here, but its driver is gone.
  errno = 0;
  EXPECT_EQ(dev_ioctl(fd, 1, 0ul), -1);
  EXPECT_EQ(errno, ENODEV);
  dev_close(fd);
  // The count is read after this so that a late release is included. TearDown calls stop() again,
  // so stopping twice has to be harmless.
  kernel::stop();  // every connection's last work done
  EXPECT_EQ(held_module::after_cleanup, 0);
}

TEST_F(KernelTest, PortsWindowsAndMemoryViewsReachTheirDevices) {
  // Port 0x302 is offset 2 in the test device, which gives 0x40 + 2 = 0x42.
  EXPECT_EQ(kernel::inb(0x302), 0x42);
  kernel::outw(0x1234, 0x301);
  EXPECT_EQ(last_out_.load(), 0x1234u);
  EXPECT_EQ(kernel::inb(0x500), 0xFF) << "a port nobody claims floats high";

  auto* win = static_cast<std::uint8_t*>(kernel::ioremap(0xFEB00000, 0x100));
  ASSERT_NE(win, nullptr);
  kernel::writel(0xCAFE, win + 0x44);
  EXPECT_EQ(regs_[0x44], 0xCAFEu);
  EXPECT_EQ(kernel::readl(win + 0x44), 0xCAFEu);
  // The pointer is translated back by its offset in the window: 0xFEB00000 + 0x10.
  EXPECT_EQ(kernel::virt_to_phys_mapped(win + 0x10), 0xFEB00010u);
  kernel::iounmap(win);

  auto* rom = static_cast<const char*>(kernel::ioremap(0xF0000, 0x10000));
  ASSERT_NE(rom, nullptr);
  EXPECT_EQ(std::string(rom, 9), "ROM bytes");
  EXPECT_EQ(kernel::readb(rom + 4), 'b');
  kernel::iounmap(const_cast<char*>(rom));

  // The range would run to 0xFEB00180, while the window ends at 0xFEB00100. The mapping is refused
  // as a whole, not shortened.
  EXPECT_EQ(kernel::ioremap(0xFEB00080, 0x100), nullptr) << "straddles the window's end";
  EXPECT_EQ(kernel::ioremap(0x2000000, 0x10), nullptr) << "beyond memory";
}

TEST_F(KernelTest, PciScanFollowsBridgesAndFindsBySubsequentSearch) {
  const kernel::pci_dev* asic = kernel::pci_find_device(0x0e11, 0xa0f0, nullptr);
  ASSERT_NE(asic, nullptr);
  EXPECT_EQ(asic->subsystem_device, 0xb0f3);
  EXPECT_EQ(asic->irq, 11u);
  // Passing the previous hit resumes the search behind it. The profile has one device with this
  // pair of ids, so the second search comes back empty.
  EXPECT_EQ(kernel::pci_find_device(0x0e11, 0xa0f0, asic), nullptr);
  const kernel::pci_dev* behind = kernel::pci_find_device(0x0e11, 0xb060, nullptr);
  ASSERT_NE(behind, nullptr) << "device on the bridge's secondary bus";
  EXPECT_EQ(behind->bus, 2);
  std::uint32_t id = 0;
  kernel::pci_read_config_dword(behind, 0, &id);
  // The first dword of PCI configuration space has the device id in its upper half and the vendor
  // id in the lower: 0xb060 above 0x0e11.
  EXPECT_EQ(id, 0xb0600e11u);
}

TEST_F(KernelTest, PrintkKeepsTheLevelOnEveryLine) {
  // The second line has no newline at its end, yet the next printk must start a line of its own.
  // Text without a prefix gets level 4, not the level 1 of the call before.
  kernel::printk("<1>first line\nsecond line");
  kernel::printk("no level\n");
  EXPECT_EQ(kern_log(), "<1>first line\n<1>second line\n<4>no level\n");
}

std::atomic<int> g_fired{0};
// Adds the timer's data, so with data = 1 the sum is the number of runs, and a wrong argument
// would show as well.
void count_timer(unsigned long data) { g_fired += static_cast<int>(data); }

TEST_F(KernelTest, TimersFireOnTheMachineClock) {
  clock::ManualClock& clock = clock_;
  clock.set(std::chrono::seconds(100));
  clock::set_clock(&clock);
  g_fired = 0;
  kernel::timer_list t;
  kernel::init_timer(&t);
  t.function = count_timer;
  t.data = 1;
  // The 200 jiffies are 2000 ms at 10 ms each: after 1990 ms the timer must still wait, and the
  // last 10 ms make it due.
  kernel::mod_timer(&t, kernel::jiffies() + 200);
  std::this_thread::sleep_for(20ms);
  clock.advance(std::chrono::milliseconds(1990));
  // Real time has to pass here, because the callback runs on another thread and a run that came
  // too early would otherwise go unseen.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(g_fired.load(), 0);
  clock.advance(std::chrono::milliseconds(10));
  for (int i = 0; i < 200 && g_fired == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(g_fired.load(), 1);
  EXPECT_FALSE(kernel::timer_pending(&t));
  // Detaches the clock while clock_ still exists, so that later tests don't read a destroyed
  // object.
  clock::set_clock(nullptr);
}

kernel::SpinLock g_lock;
std::atomic<bool> g_in_callback{false};
kernel::timer_list* g_rearming = nullptr;
// Takes the lock, then arms itself again (as the driver's ticks do).
void locking_timer(unsigned long) {
  // Set before the lock is tried, so the test can see that the callback has started although it
  // cannot get any further.
  g_in_callback = true;
  g_lock.lock();
  g_lock.unlock();
  kernel::mod_timer(g_rearming, kernel::jiffies() + 1);
}

// The test holds g_lock before it arms the timer, so the callback is certain to block on it. The
// first cancel has to return in that state, or neither side could move. Once the lock is released
// the callback goes on to mod_timer, which must not take effect because its run was cancelled.
TEST_F(KernelTest, CancellingUnderALockTheCallbackWaitsForNeverDeadlocks) {
  g_in_callback = false;
  kernel::timer_list t;
  kernel::init_timer(&t);
  t.function = locking_timer;
  g_rearming = &t;
  g_lock.lock();
  kernel::mod_timer(&t, kernel::jiffies());
  for (int i = 0; i < 400 && !g_in_callback; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(g_in_callback.load());
  kernel::del_timer_sync(&t);  // returns although the callback still waits for g_lock
  g_lock.unlock();
  kernel::del_timer_sync(&t);  // now the run ends before t goes away
  EXPECT_FALSE(kernel::timer_pending(&t)) << "the cancelled run could not arm its timer again";
}

std::atomic<int> g_irqs{0};
void count_irq(int, void*) { ++g_irqs; }
std::atomic<int> g_gate45{0};
// Counts the interrupt, then passes it on to the kernel's own handler, whose count the test checks
// too.
void hook45(unsigned cpu) {
  ++g_gate45;
  kernel::kernel_gate(kernel::kIrq13Gate, cpu);
}

TEST_F(KernelTest, LinesAndGatesAreDeliveredLevelTriggered) {
  g_irqs = 0;
  EXPECT_EQ(kernel::request_irq(9, count_irq, kernel::kIrqShared, "t", this), -EBUSY) << "refused by the machine";
  ASSERT_EQ(kernel::request_irq(11, count_irq, kernel::kIrqShared, "t", this), 0);
  // The handler never lowers the line, so it stays asserted over each end of interrupt.
  // Edge-triggered delivery would give one interrupt here; reaching three shows that the level
  // counts.
  sim_->hw().set_line(11, true);
  for (int i = 0; i < 400 && g_irqs < 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GE(g_irqs.load(), 3) << "an asserted line comes again after each end of interrupt";
  sim_->hw().set_line(11, false);
  kernel::free_irq(11, this);

  g_gate45 = 0;
  kernel::set_gate(kernel::kIrq13Gate, hook45);
  sim_->hw().set_line(13, true);
  for (int i = 0; i < 400 && g_gate45 == 0; ++i) std::this_thread::sleep_for(5ms);
  sim_->hw().set_line(13, false);
  EXPECT_GE(g_gate45.load(), 1);
  EXPECT_GE(kernel::kernel_gate_count(kernel::kIrq13Gate), 1u) << "the hook chained to the kernel's handler";
}

TEST_F(KernelTest, ProcEntriesAreRewrittenWhenTheirTextChanges) {
  std::atomic<int> n{1};
  // The function reads n by reference, so the entry has to be removed before n goes out of scope.
  // Creating the entry already writes the file; a later change of n shows after refresh_proc().
  ASSERT_TRUE(kernel::create_proc_read_entry("vqxtest", [&] { return "value " + std::to_string(n.load()) + "\n"; }));
  EXPECT_EQ(root_.read_file("/proc/vqxtest"), "value 1\n");
  n = 2;
  kernel::refresh_proc();
  EXPECT_EQ(root_.read_file("/proc/vqxtest"), "value 2\n");
  EXPECT_FALSE(kernel::create_proc_read_entry("vqxtest", [] { return std::string(); })) << "a second entry of the name";
  kernel::remove_proc_entry("vqxtest");
  EXPECT_FALSE(std::ifstream(root_.path("/proc/vqxtest")).good());
}

TEST_F(KernelTest, AllocationsAreTrackedWithTheirSize) {
  const std::size_t before = kernel::allocated_bytes();
  void* a = kernel::kmalloc(100);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(kernel::allocated_bytes(), before + 100);
  // The block was allocated with 100 bytes. The total drops by those 100, not by the 60 given
  // here, and the mismatch goes to the kernel log.
  kernel::kfree(a, 60);
  EXPECT_EQ(kernel::allocated_bytes(), before);
  EXPECT_NE(kern_log().find("freed as 60 bytes"), std::string::npos);
}

// A /proc read function's work buffer lives only while the rewrite runs: a
// reading of the counts taken meanwhile waits for the rewrite, so that a leak
// check around other work never counts it (nor misses it from its base).
TEST_F(KernelTest, AllocationCountsLeaveOutARewriteInProgress) {
  const std::size_t bytes = kernel::allocated_bytes(), blocks = kernel::allocated_blocks();
  std::atomic<bool> holding{false};
  ASSERT_TRUE(kernel::create_proc_read_entry("vqxbuffer", [&] {
    void* work = kernel::kmalloc(4096);
    holding = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kernel::kfree(work, 4096);
    return std::string("text\n");
  }));
  // Creating the entry has already run the function once and left holding set. Without this reset
  // the loop below would not wait for the rewrite thread to have its buffer.
  holding = false;
  std::thread rewrite([] { kernel::refresh_proc(); });
  while (!holding) std::this_thread::yield();
  EXPECT_EQ(kernel::allocated_bytes(), bytes);
  EXPECT_EQ(kernel::allocated_blocks(), blocks);
  rewrite.join();
  kernel::remove_proc_entry("vqxbuffer");
}

TEST_F(KernelTest, OrderlyShutdownAndPanicAreReportedToTheMachine) {
  EXPECT_EQ(kernel::kill_proc(1, 2 /*SIGINT*/), 0);
  EXPECT_EQ(kernel::kill_proc(2, 2), -ESRCH);
  std::string seen;
  // The handler throws to get control out of panic() and back into the test. It refers to the
  // local variable seen, so it is taken out again right after use.
  kernel::set_panic_handler([&](const std::string& text) {
    seen = text;
    throw std::runtime_error("panicked");
  });
  EXPECT_THROW(kernel::panic("Fatal %s", "thing"), std::runtime_error);
  kernel::set_panic_handler(nullptr);
  EXPECT_EQ(seen, "Fatal thing");
  auto reports = sim_->hw().reports();
  // One report in all: the signal to process 1 made it, while the failed kill_proc and the panic
  // caught by the handler added none.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].kind, hw::kOrderlyShutdown);
  EXPECT_NE(kern_log().find("<0>Kernel panic: Fatal thing\n"), std::string::npos);
}

// The /proc watcher: what the module published and did not remove again goes
// once the module's end closes the pipe, nothing else; the watcher waits at
// the ordinary priority (its scheduling read while it is a zombie, after all
// its work).
TEST(ProcWatcher, RemovesWhatTheModuleLeftAtTheOrdinaryPriority) {
  torvex::testing::TempRoot root;
  std::filesystem::create_directories(root.path("/proc"));
  // One file for each case: told and left, told and then withdrawn, and never told. Just the first
  // may be gone at the end.
  for (const char* f : {"/proc/left", "/proc/removed", "/proc/never_told"}) std::ofstream(root.path(f)) << "x\n";
  pid_t pid = 0;
  const int fd = kernel::start_proc_watcher("kasmtest", &pid);
  ASSERT_GE(fd, 0);
  ASSERT_GT(pid, 0);
  kernel::tell_proc_watcher(fd, '+', root.path("/proc/left"));
  kernel::tell_proc_watcher(fd, '+', root.path("/proc/removed"));
  kernel::tell_proc_watcher(fd, '-', root.path("/proc/removed"));
  ::close(fd);
  siginfo_t info{};
  // WNOWAIT leaves the ended watcher unreaped, so its pid stays valid for the two scheduling
  // queries. The waitpid below then collects it.
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(sched_getscheduler(pid), SCHED_OTHER);
  errno = 0;
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(pid)), getpriority(PRIO_PROCESS, 0));
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(std::filesystem::exists(root.path("/proc/left")));
  // The test withdrew this path without deleting the file, so its survival shows that the watcher
  // dropped it from its list.
  EXPECT_TRUE(std::filesystem::exists(root.path("/proc/removed")));
  EXPECT_TRUE(std::filesystem::exists(root.path("/proc/never_told")));
}

}  // namespace
