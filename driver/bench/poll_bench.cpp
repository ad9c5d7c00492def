// health_poll_bench: the cost of one polling pass of the health driver.
//
//   health_poll_bench seam PASSES           the machine served under
//                                           TORVEX_ROOT (torvexsim running)
//   health_poll_bench local PROFILE PASSES  the same models in this process
//
// The driver is loaded and initialised as the thread lender's INIT does it
// (init_module, then the kernel thread's start-up), no event loop running;
// then every pass makes each polling-list and blowout-list entry due and runs
// the polling work (kasmc_poll_pass), timed alone. Through the seam every
// register access of the pass is a request to the simulator's node; in
// process it is a call into the same device models (LocalMachine). Prints one
// line: "MODE passes N median_us M mean_us A longest_us L".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "driver/common/instance.h"
#include "driver/common/kthread.h"
#include "driver/include/vqxhealth_ioctl.h"
#include "driver/linux/kasm.h"
#include "driver/linux/kasmw.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/machine.h"
#include "platform/testing/temp_root.h"
#include "sim/local_machine.h"
#include "sim/simulator.h"

namespace {

constexpr int kWarmUp = 3;

int usage() {
  std::fprintf(stderr, "usage: health_poll_bench seam PASSES | local PROFILE PASSES\n");
  return 2;
}

// Loads the driver on the machine the kernel runs on, times `passes` passes
// and prints the line; 1 when the driver does not start.
int measure(const char* mode, long passes) {
  torvex::kernel::install_nodes(VQXHEALTH_DEVICE, vqxasm::kasm_device_nodes());
  if (vqxasm::init_module() != 0) {
    std::fprintf(stderr, "health_poll_bench: the driver does not load\n");
    return 1;
  }
  vqxasm::InstanceData* inst = vqxasm::gpInstanceData;
  int status = 0;
  if (vqxasm::kasmc_kthread_init(inst) != 0) {
    std::fprintf(stderr, "health_poll_bench: the driver's start-up failed\n");
    status = 1;
  } else {
    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(passes));
    for (long i = 0; i < kWarmUp + passes; ++i) {
      const auto start = std::chrono::steady_clock::now();
      vqxasm::kasmc_poll_pass(inst);
      const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
      if (i >= kWarmUp) us.push_back(took.count());
    }
    std::vector<double> sorted = us;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2];
    const double mean = std::accumulate(us.begin(), us.end(), 0.0) / static_cast<double>(us.size());
    std::printf("%s passes %ld median_us %.1f mean_us %.1f longest_us %.1f\n", mode, passes, median, mean,
                sorted.back());
    vqxasm::kasmc_kthread_term(inst);
  }
  torvex::kernel::unload_module(vqxasm::kasm_module());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string mode = argv[1];
  if (mode == "seam" && argc == 3) {
    const long passes = std::atol(argv[2]);
    if (passes < 1) return usage();
    torvex::kernel::SeamMachine seam;
    if (int r = seam.open(); r < 0) {
      std::fprintf(stderr, "health_poll_bench: no machine serves the seam under TORVEX_ROOT\n");
      return 1;
    }
    torvex::kernel::start(seam);
    const int status = measure("seam", passes);
    torvex::kernel::stop();
    return status;
  }
  if (mode == "local" && argc == 4) {
    const long passes = std::atol(argv[3]);
    if (passes < 1) return usage();
    std::ifstream in(argv[2]);
    if (!in) {
      std::fprintf(stderr, "health_poll_bench: cannot read %s\n", argv[2]);
      return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    torvex::testing::TempRoot root;
    auto sim = std::make_unique<torvex::sim::Simulator>(torvex::sim::Profile::parse(text.str(), argv[2]));
    sim->start();
    int status;
    {
      torvex::sim::LocalMachine machine(*sim);
      torvex::kernel::start(machine);
      status = measure("local", passes);
      torvex::kernel::stop();
    }
    sim->stop();
    return status;
  }
  return usage();
}
