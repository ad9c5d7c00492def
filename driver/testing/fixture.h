// Test fixtures of the health driver: the kernel layer on a memory image
// (unit tests of the common layer), and the driver loaded in process on the
// simulated machine.
#pragma once

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/common/asic.h"
#include "driver/common/asmdata.h"
#include "driver/common/features.h"
#include "driver/common/ftr.h"
#include "driver/common/iic.h"
#include "driver/common/instance.h"
#include "driver/common/osc.h"
#include "driver/common/shaft.h"
#include "driver/common/rom.h"
#include "driver/include/vqxhealth_ioctl.h"
#include "driver/linux/kasm.h"
#include "driver/linux/kasmw.h"
#include "platform/clock.h"
#include "platform/kernel/image_machine.h"
#include "platform/kernel/kernel.h"
#include "platform/testing/temp_root.h"
#include "sim/health/asic_model.h"
#include "sim/health/shaft_image.h"
#include "sim/local_machine.h"
#include "sim/simulator.h"

namespace vqxasm::testing {

// The caller's memory of a device request made by a test is the test
// process's own (set with a torvex::kernel::UserScope on the asking thread).
struct SelfMemory : torvex::devserve::UserMemory {
  size_t copy_from_user(void* to, std::uint64_t from, size_t n) const override {
    std::memcpy(to, reinterpret_cast<const void*>(from), n);
    return 0;
  }
  size_t copy_to_user(std::uint64_t to, const void* from, size_t n) const override {
    std::memcpy(reinterpret_cast<void*>(to), from, n);
    return 0;
  }
};

// The access descriptor of a general-purpose input line of the health ASIC.
inline AccessDescriptor gpi(std::uint8_t line, std::uint8_t config = 0) {
  AccessDescriptor d;
  d.b[0] = kKindAsic;
  d.b[1] = 2;
  d.b[2] = line;
  d.b[3] = config;
  return d;
}

// The health ASIC's I/O window of the unit tests: on an image machine its
// ports reach a simulated ASIC; `written` (when given) sees every write as
// (offset in the window, value).
inline constexpr std::uint16_t kAsicIoBase = 0x1800;
inline void attach_asic(torvex::kernel::ImageMachine& machine, torvex::sim::health::AsicModel& model,
                        std::function<void(std::uint32_t, std::uint32_t)> written = {}) {
  machine.in = [&model](std::uint16_t port, int width) -> std::uint32_t {
    return port >= kAsicIoBase && port < kAsicIoBase + 256 ? model.read(port - kAsicIoBase, width) : 0xFFFFFFFFu;
  };
  machine.out = [&model, written](std::uint16_t port, int width, std::uint32_t v) {
    if (port < kAsicIoBase || port >= kAsicIoBase + 256) return;
    if (written) written(static_cast<std::uint32_t>(port - kAsicIoBase), v);
    model.write(port - kAsicIoBase, width, v);
  };
}
// A fresh AsmData as the load leaves it on that window.
inline void reset_on_asic_window(AsmData& a) {
  a.~AsmData();
  new (&a) AsmData();
  a.asic.io_present = 1;
  a.asic.io_base = kAsicIoBase;
  OsasmCalcWindow(&a.asic);
  a.asic.pOSadvsm = OsasmSyncHardwareAccess;
}
// One dispatch pass of an entry, the work buffer fresh.
inline FtrDispatchRecord run_pass(AsmData& a, FtrEntry& e) {
  FtrDispatchRecord r;
  r.entry = &e;
  r.data = &a;
  a.work = FtrWorkBuffer();
  r.work = &a.work;
  FtrRunPass(&r, NEW_FTR_STATE);
  return r;
}

// A shipped profile's text (TORVEX_SIM_PROFILES names their directory).
inline std::string profile_text(const std::string& name) {
  std::ifstream in(std::string(TORVEX_SIM_PROFILES) + "/" + name + ".profile");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A machine clock 5000 times faster than real time.
class FastClock : public torvex::clock::Clock {
 public:
  torvex::clock::Duration now() override { return (std::chrono::steady_clock::now() - start_) * 5000; }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, torvex::clock::Duration deadline,
                  const std::function<bool()>& pred) override {
    return cv.wait_until(lock, start_ + deadline / 5000, pred);
  }
  torvex::clock::Duration real(torvex::clock::Duration machine) override { return machine / 5000; }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// The kernel running on an ImageMachine, with an instance, its OsData, an
// empty RomInterfaces and an AsmData, as the driver's state is after load.
class ImageKernel {
 public:
  ImageKernel() {
    torvex::kernel::start(machine);
    instance = new (torvex::kernel::kmalloc(sizeof(InstanceData))) InstanceData();
    instance->os_data = new (torvex::kernel::kmalloc(sizeof(OsData))) OsData();
    instance->rom = new (torvex::kernel::kmalloc(sizeof(RomInterfaces))) RomInterfaces();
    instance->asm_data = new (torvex::kernel::kmalloc(sizeof(AsmData))) AsmData();
    gpInstanceData = pInstanceData = instance;
  }
  ~ImageKernel() {
    for (int slot = 0; slot < kTimerSlots; ++slot) kasmw_cancel_timeout(slot);
    torvex::kernel::stop();
    instance->asm_data->~AsmData();
    torvex::kernel::kfree(instance->asm_data, sizeof(AsmData));
    instance->rom->~RomInterfaces();
    torvex::kernel::kfree(instance->rom, sizeof(RomInterfaces));
    instance->os_data->~OsData();
    torvex::kernel::kfree(instance->os_data, sizeof(OsData));
    instance->~InstanceData();
    torvex::kernel::kfree(instance, sizeof(InstanceData));
    gpInstanceData = pInstanceData = nullptr;
  }
  std::string kern_log() const { return root.read_file(torvex::kernel::kKernLog); }

  torvex::testing::TempRoot root;
  torvex::kernel::ImageMachine machine;
  InstanceData* instance = nullptr;
};

// A manual clock that moves itself to the deadline of a wait on the thread
// that made it (the IIC engine's pauses, a countdown); other threads wait.
class StepClock : public torvex::clock::ManualClock {
 public:
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, torvex::clock::Duration deadline,
                  const std::function<bool()>& pred) override {
    if (std::this_thread::get_id() != owner_) return ManualClock::wait_until(lock, cv, deadline, pred);
    if (pred()) return true;
    if (now() < deadline) set(deadline);
    return pred();
  }

 private:
  const std::thread::id owner_ = std::this_thread::get_id();
};

// The kernel on an image machine whose ports reach a simulated ASIC with its
// IIC bus, on a step clock at 1000 s: the driver's OS functions set, the
// AsmData fresh on the ASIC's window and IIC master 0 started.
class BusKernel {
 public:
  explicit BusKernel(int generation = 1) : model(generation) {
    clock.set(std::chrono::seconds(1000));
    torvex::clock::set_clock(&clock);
    attach_asic(k.machine, model);
    OSC_AbstractOSFuncs();
    k.instance->io_base = kAsicIoBase;
    reset();
  }
  ~BusKernel() { torvex::clock::set_clock(nullptr); }
  // A fresh AsmData on the window, its IIC master started.
  void reset() {
    reset_on_asic_window(a);
    InitIICMaster(&a.iic[0], &a.asic, 1, 0);
  }

  StepClock clock;  // before the kernel that reads it
  ImageKernel k;
  AsmData& a = *k.instance->asm_data;
  torvex::sim::health::AsicModel model;
};

// Parses a health table made of profile sections (the [shaft] header added)
// with every family registered, and starts the polled entries whose reading
// handler is `read_status` as the driver starts them (Init, PostInit,
// Enable); those entries, or none when the parse failed (`parsed` tells).
inline std::vector<FtrEntry*> start_polled(AsmData& a, const std::string& sections, FtrStepFn read_status,
                                           bool* parsed = nullptr) {
  RegisterHealthFamilies();
  auto table =
      torvex::sim::health::shaft_from_profile(torvex::sim::Profile::parse("[shaft]\nversion = 1.0\n" + sections));
  const bool ok = ParseSHAFT(table.data(), table.size(), &a) == 1;
  ClearFamilyHandlers();
  if (parsed != nullptr) *parsed = ok;
  std::vector<FtrEntry*> polled;
  if (!ok) return polled;
  for (FtrEntry* e = a.asic.polling_list; e != nullptr; e = e->next)
    if (e->ReadStatus == read_status) polled.push_back(e);
  for (FtrEntry* e : polled) e->Init(&a, e->index);
  for (FtrEntry* e : polled) e->PostInit(&a, e->index);
  for (FtrEntry* e : polled) e->Enable(&a, e->index, 1, 1, 1);
  return polled;
}

// The simulated machine of a profile in process, the kernel on it, and the
// driver loaded by load().
class SimKernel {
 public:
  explicit SimKernel(const std::string& profile, const std::string& name = "test") {
    sim = std::make_unique<torvex::sim::Simulator>(torvex::sim::Profile::parse(profile, name));
    sim->start();
    machine = std::make_unique<torvex::sim::LocalMachine>(*sim);
    torvex::kernel::start(*machine);
    torvex::kernel::install_nodes(VQXHEALTH_DEVICE, kasm_device_nodes());
  }
  ~SimKernel() {
    if (loaded) torvex::kernel::unload_module(kasm_module());
    torvex::kernel::stop();
    machine.reset();
    sim->stop();
  }
  int load() {
    const int r = init_module();
    loaded = r == 0;
    return r;
  }
  // As the module process unloads (a file the test closed may still have its
  // release on the way through the seam); then ready for another load().
  void unload() {
    if (loaded) {
      torvex::kernel::unload_module(kasm_module());
      torvex::kernel::set_unloading(false);
    }
    loaded = false;
  }
  std::string kern_log() const { return root.read_file(torvex::kernel::kKernLog); }

  torvex::testing::TempRoot root;
  std::unique_ptr<torvex::sim::Simulator> sim;
  std::unique_ptr<torvex::sim::LocalMachine> machine;
  bool loaded = false;
};

}  // namespace vqxasm::testing
