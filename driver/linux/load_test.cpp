// The driver loaded in process on the simulated machine: load, nodes, /proc
// files, unload, and every way a load fails.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "driver/common/osc.h"
#include "driver/common/proc.h"
#include "driver/testing/fixture.h"
#include "platform/testing/child.h"
#include "platform/devseam/devseam.h"
#include "platform/clock.h"

#ifndef TORVEX_SIM_PROFILES
#define TORVEX_SIM_PROFILES "sim/profiles"
#endif

namespace vqxasm {
namespace {

namespace fs = std::filesystem;
namespace k = torvex::kernel;

using testing::profile_text;

// The shipped profile with one line replaced (or appended when from is "").
std::string shipped_with(const std::string& from, const std::string& to) {
  std::string p = profile_text("default");
  if (from.empty()) return p + "\n" + to + "\n";
  const auto at = p.find(from);
  // A pattern the profile no longer contains throws, so a failure case can never run on an
  // unchanged machine and mislead.
  if (at == std::string::npos) throw std::runtime_error("no \"" + from + "\" in the shipped profile");
  // Only the first match is replaced, by plain text and without regard to sections, so the pattern
  // must first occur at the line meant.
  return p.replace(at, from.size(), to);
}

const char* const kNodes[] = {"kasr", "kecc", "kcsm", "kmca", "kevt", "kdt", "krom"};
const char* const kProcs[] = {"vqxtemp", "vqxfan", "vqxpwr", "vqxpci", "kasmdbug"};

TEST(DriverLoad, ShippedMachineLoadsServesAndUnloads) {
  // Taken before the load and compared after the unload: a difference is measured, so blocks held
  // from earlier in the process do not count.
  const std::size_t base = k::allocated_bytes();
  testing::SimKernel s(profile_text("default"), "default");
  ASSERT_EQ(s.load(), 0);
  const std::string log = s.kern_log();
  EXPECT_NE(log.find("<4>kasm:   Torvex Advanced Server Management Driver (rev 3.1.0-16)\n"), std::string::npos);
  for (auto n : kNodes) {
    // Zeroed, so that after a failed stat the mode reads as no socket instead of as stack garbage.
    struct stat st{};
    EXPECT_EQ(stat(s.root.path(std::string("/dev/vqxhealth/") + n).c_str(), &st), 0) << n;
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << n;
  }
  for (auto p : kProcs) EXPECT_TRUE(fs::exists(s.root.path(std::string("/proc/") + p))) << p;
  // The driver's routing table is the simulator's, byte for byte.
  const std::string vqxpci = s.root.read_file("/proc/vqxpci");
  EXPECT_EQ(vqxpci, s.sim->run_command({"vqxpci", "text"}));
  EXPECT_NE(vqxpci.find(" 2\t 4\t 0\t61\tdeb8 4\n"), std::string::npos) << "the device behind the bridge";
  // The whole file is compared, not searched: the heading must stand alone, and one sensor row
  // would fail this.
  EXPECT_EQ(s.root.read_file("/proc/vqxtemp"), "ID     TYPE        LOCATION      STATUS    CURRENT  THRESHOLD \n");
  EXPECT_NE(s.sim->hw().describe().find("line 11 idle requested"), std::string::npos);
  EXPECT_EQ(k::get_gate(k::kMachineCheckGate) != nullptr, true);

  // An open by a user other than root is refused (by the driver: the node
  // itself can be reached).
  chmod(s.root.dir().c_str(), 0755);
  // The driver's threads run here: the caller is a new program (child.h).
  const auto child = torvex::testing::start_case("DriverLoadChild.UnprivilegedOpenIsRefused");
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->wait(), 0);

  // Unloaded by hand while s is still in scope, because the checks below read its root directory
  // and its simulator.
  s.unload();
  for (auto n : kNodes) EXPECT_FALSE(fs::exists(s.root.path(std::string("/dev/vqxhealth/") + n))) << n;
  for (auto p : kProcs) EXPECT_FALSE(fs::exists(s.root.path(std::string("/proc/") + p))) << p;
  EXPECT_EQ(k::allocated_bytes(), base) << "unload frees every block";
  EXPECT_EQ(s.sim->hw().describe().find("requested"), std::string::npos) << "the line is free again";
}

// The caller of the refused open above.
TEST(DriverLoadChild, UnprivilegedOpenIsRefused) {
  if (!torvex::testing::child_case()) GTEST_SKIP() << "started by DriverLoad.ShippedMachineLoadsServesAndUnloads";
  // For root, setuid changes the real, effective and saved ids of the whole process and cannot be
  // taken back; in the main test process every later test would run as uid 65534.
  ASSERT_EQ(setuid(65534), 0);
  const int fd = torvex::dev_open(VQXHEALTH_KROM, O_RDWR);
  // Copied at once, since the library calls behind the next check may overwrite errno.
  const int error = errno;
  EXPECT_LT(fd, 0);
  EXPECT_EQ(error, EPERM);
}

TEST(DriverLoad, SecondGenerationMachineThroughEvs) {
  testing::SimKernel s(profile_text("health-gen2"), "health-gen2");
  ASSERT_EQ(s.load(), 0);
  EXPECT_EQ(gpInstanceData->pci_id, kPciIdGen2);
  EXPECT_EQ(gpInstanceData->rom->system_id, 0x024b110eu) << "behind the $ 0E 11 signature";
  EXPECT_NE(gpInstanceData->rom->evs_entry, nullptr);
  EXPECT_EQ(gpInstanceData->rom->int15_entry, nullptr);
  // Masked before the comparison, so other bits in table_flags may be set or clear.
  EXPECT_EQ(gpInstanceData->rom->table_flags & kTableSmbios, kTableSmbios);
  EXPECT_EQ(gpInstanceData->rom->sit_address, 0u);
  // The environment variables answer through "$EVS".
  std::uint8_t sts = 0;
  EXPECT_EQ(OSC_GetEV("JXHSTS", &sts, 1), 0);
  EXPECT_EQ(sts, '1');
  EXPECT_EQ(OSC_SetEV("JXHSTS", "0", 1), 0);
  // The value is one raw byte without a terminating NUL: the character "0" written above comes
  // back as hex 30.
  EXPECT_EQ(s.sim->run_command({"health", "ev", "JXHSTS"}), "JXHSTS 30\n");
  EXPECT_EQ(OSC_GetEV("NOSUCH", &sts, 1), 1);
  EXPECT_EQ(s.root.read_file("/proc/vqxpci"), s.sim->run_command({"vqxpci", "text"}));
}

// The profile without its health-hardware table (the [shaft ...] sections
// close the shipped profiles).
std::string without_table(const std::string& p) { return p.substr(0, p.find("\n[shaft]")); }

// Each case changes one thing in the shipped profile, loads it on a machine of its own, and
// expects the exact status and nothing left behind.
TEST(DriverLoad, FailuresWithTheirMessagesAndStatuses) {
  struct Case {
    const char* what;
    std::string profile;
    int result;
    // A piece of the log to look for; null where only the status is checked. The search is for a
    // substring, so a case may leave out the level prefix or the newline.
    const char* message;
  } cases[] = {
      {"no ASIC", shipped_with("device = 0xa0f0", "device = 0xa0f1"), -ENODEV,
       "<4>kasm:  This server is not supported by this driver!\n"},
      {"wrong subsystem id", shipped_with("subdevice = 0xb0f3", "subdevice = 0xb0f4"), -ENODEV,
       "This server is not supported by this driver!"},
      {"no maker signature", shipped_with("[rom]\n", "[rom]\nsignature = no\n"), -EOPNOTSUPP, nullptr},
      {"no PCI BIOS", shipped_with("pcibios_base = 0xF0000", "pcibios = no"), -EOPNOTSUPP, nullptr},
      {"no SHAFT table", without_table(profile_text("default")), -EOPNOTSUPP, nullptr},
      {"line refused", shipped_with("cpus = 2", "cpus = 2\nirq_refused = 11"), -EOPNOTSUPP,
       "<4>kasm:  IRQ (11) registration FAILED\n"},
  };
  // One baseline for the whole table: a block leaked by one case also fails the cases after it.
  const std::size_t base = k::allocated_bytes();
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::SimKernel s(c.profile);
    EXPECT_EQ(s.load(), c.result);
    if (c.message != nullptr) {
      EXPECT_NE(s.kern_log().find(c.message), std::string::npos) << s.kern_log();
    }
    EXPECT_EQ(s.kern_log().find("Advanced Server Management Driver"), std::string::npos) << "no banner";
    EXPECT_FALSE(fs::exists(s.root.path("/dev/vqxhealth/krom")));
    EXPECT_FALSE(fs::exists(s.root.path("/proc/vqxtemp")));
    // No unload comes before this check, so the failing load itself must have released what it
    // took.
    EXPECT_EQ(k::allocated_bytes(), base) << "a failed load keeps nothing";
  }
}

TEST(DriverLoad, Irq13SystemHooksVector45) {
  testing::SimKernel s(shipped_with("irq_line = 11", "irq_line = 0") + "\n");
  s.sim->hw().refuse_line(13, true);
  ASSERT_EQ(s.load(), 0);
  EXPECT_EQ(gpInstanceData->irq, 13u) << "the stored line reads 13";
  // Both counters are running totals, so the test looks for growth from here and not for fixed
  // values.
  const unsigned long before = k::kernel_gate_count(k::kIrq13Gate);
  const std::uint32_t interrupts = gulInterruptCounter;
  s.sim->hw().set_line(13, true);
  // Interrupts arrive on their own time: poll for at most 400 x 5 ms = 2 s, and stop at the first
  // one counted.
  for (int n = 0; n < 400 && k::kernel_gate_count(k::kIrq13Gate) == before; ++n)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  s.sim->hw().set_line(13, false);
  EXPECT_GT(k::kernel_gate_count(k::kIrq13Gate), before) << "the kernel's IRQ-13 handling follows";
  EXPECT_GT(gulInterruptCounter.load(), interrupts);
  bool cleared = false;
  for (auto& w : s.sim->hw().port_writes()) cleared |= w.port == 0xF0 && w.value == 0;
  EXPECT_TRUE(cleared) << "each interrupt first writes 0 to port 0xF0";
  s.unload();
  // After the unload the gate must still hold a handler; an empty one fails.
  EXPECT_EQ(k::get_gate(k::kIrq13Gate) == nullptr, false);
}

// The real clock sped up 5000 times: 140 machine seconds in 28 ms.
using testing::FastClock;

TEST(DriverLoad, OrdinaryIoctlsWaitForTheRunningDriverAndFail) {
  FastClock fast;
  // Installed before the machine is built, so the load and the wait in the ioctl both run on the
  // fast clock.
  torvex::clock::set_clock(&fast);
  testing::SimKernel s(profile_text("default"));
  ASSERT_EQ(s.load(), 0);
  const int fd = torvex::dev_open(VQXHEALTH_KCSM, O_RDWR);
  ASSERT_GE(fd, 0);
  std::uint32_t answer = 0;
  const auto start = torvex::clock::now();
  EXPECT_EQ(torvex::dev_ioctl(fd, CSM_GET_CSM_STATUS, &answer), -1);
  EXPECT_EQ(errno, EPERM);
  // Measured on the machine clock, because real time shows only about 140 s / 5000 = 28 ms. The
  // lower bound proves the call waited before it failed.
  EXPECT_GE(torvex::clock::now() - start, std::chrono::seconds(140));
  torvex::dev_close(fd);
  s.unload();
  torvex::clock::set_clock(nullptr);
}

// A program asked to stop while it waits for the driver to run (its signal
// handler does not restart calls) gets EINTR at once, not after 140 s.
TEST(DriverLoad, AWaitForTheRunningDriverEndsWithTheCallersSignal) {
  // No fast clock here: the 140 s must be real, or the wait could run out before a signal reaches
  // it.
  testing::SimKernel s(profile_text("default"));
  ASSERT_EQ(s.load(), 0);
  const int fd = torvex::dev_open(VQXHEALTH_KCSM, O_RDWR);
  ASSERT_GE(fd, 0);
  struct sigaction sa {}, old {};
  // The empty handler is needed, since the default action of SIGUSR2 ends the process and an
  // ignored signal interrupts nothing. The zeroed sa_flags leave out SA_RESTART.
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR2, &sa, &old);
  std::atomic<bool> done{false};
  int result = 0, error = 0;
  std::thread caller([&] {
    std::uint32_t answer = 0;
    result = torvex::dev_ioctl(fd, CSM_GET_CSM_STATUS, &answer);
    // errno belongs to each thread, so the caller must copy its own before it ends.
    error = errno;
    done = true;
  });
  // A signal before the driver's wait began only resumes the call: repeat it.
  const auto start = std::chrono::steady_clock::now();
  // The limit lies well below 140 s: if signals did not end the wait, the loop would give up at 60
  // s, the join would last until the call returned, and the time check below would fail.
  while (!done && std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
    pthread_kill(caller.native_handle(), SIGUSR2);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  caller.join();
  // Restored only after the join; a signal still on its way to the caller would otherwise meet the
  // old action.
  sigaction(SIGUSR2, &old, nullptr);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, EINTR);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  torvex::dev_close(fd);
  s.unload();
}

}  // namespace
}  // namespace vqxasm
