// zagarrayd_bench: time of the drive-array agent's refresh pass over a large
// simulated server (two controllers of 8 buses x 16 drives, a box on every
// bus, tapes) and of a BlinkTime SET that arrives during a pass, against the
// peer's wait for each SET phase (900 ms): a SET that reaches the agent while
// it refreshes is served once the pass ends, so the pass time plus the SET's
// own time must stay well inside that wait.
//
//   zagarrayd_bench [passes]        (run under a private system root; see run_bench.sh)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "framework/lib.h"
#include "framework/obj.h"
#include "sim/simulator.h"
#include "storage/agents/zagarrayd/array_agent.h"

namespace {

std::string large_profile() {
  std::string p = R"(
[system]
devmem_size = 0x1000000
bios32 = 0xFD6A0
proc_vqxpci = yes
)";
  for (int c = 0; c < 2; ++c) {
    const std::string name = c == 0 ? "a" : "b";
    const std::string dev = std::to_string(6 + c);
    p += "[pci 00:0" + dev + ".0]\nvendor = 0x0e11\ndevice = 0xb178\nclass = 0x010400\nsubvendor = 0x0e11\n"
         "subdevice = 0x4080\nslot = " + std::to_string(5 + c) + "\n";
    p += "[array " + name + "]\ndriver = kdxis\npci = 00:0" + dev + ".0\nlarge_map = yes\nbuses = 8\n"
         "drives_per_bus = 16\n";
    for (int u = 0; u < 8; ++u) {
      p += "[array-unit " + name + "." + std::to_string(u + 1) + "]\nfault_tolerance = raid5\ndrives =";
      for (int pos = 0; pos < 15; ++pos) p += " " + std::to_string(u) + "." + std::to_string(pos);
      p += "\nspares = " + std::to_string(u) + ".15\n";
    }
    for (int b = 0; b < 8; ++b) p += "[array-box " + name + "." + std::to_string(b) + "]\nhot_plug = 0xFFFF\n";
    for (int b = 0; b < 2; ++b) p += "[array-tape " + name + "." + std::to_string(b) + ".8]\n";
    p += "[array-accel " + name + "]\n";
  }
  return p;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int passes = argc > 1 ? std::atoi(argv[1]) : 10;
  if (std::getenv("TORVEX_ROOT") == nullptr) {
    std::fprintf(stderr, "zagarrayd_bench: set TORVEX_ROOT to a scratch directory\n");
    return 2;
  }
  torvex::sim::Simulator sim(torvex::sim::Profile::parse(large_profile()), {"array", "pci"});
  sim.start();
  std::filesystem::create_directories(registry_root_path());
  if (chdir(registry_root_path()) != 0) return 1;
  auto io = zagarrayd::system_io();
  Q_NODE* objects = nullptr;
  int traps = 0;
  zagarrayd::ArrayAgent agent(*io, &objects, [&](obj_t*, const int*, int, const char*, int) { return ++traps, 0; });
  // Up to the first update: every object made and filled.
  for (int i = 0; i < 5; ++i)
    if (agent.do_qdx() != 0 || agent.do_misc() != 0) return 1;
  std::chrono::steady_clock::duration total{}, worst{};
  for (int i = 0; i < passes; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (agent.do_qdx() != 0 || agent.do_misc() != 0) return 1;
    const auto d = std::chrono::steady_clock::now() - t0;
    total += d;
    worst = std::max(worst, d);
  }
  // A BlinkTime SET (both phases) on a drive of the first controller.
  obj_t* o = find_obj(&objects, 0, "qdx/phys.5.17");
  if (o == nullptr) return 1;
  info_t* info = &o->info()[get_item_num("vqxDaPhyDrvBlinkTime", o)];
  std::uint32_t v = 600;
  const auto s0 = std::chrono::steady_clock::now();
  item_action(info)(SET_PHASE_CHECK, o, info, &v, 4);
  item_action(info)(SET_PHASE_APPLY, o, info, &v, 4);
  const double set = seconds(std::chrono::steady_clock::now() - s0);
  const double mean = seconds(total) / passes, wait = 0.9;
  int count = 0;
  for (Q_NODE* c = objects; c != nullptr;) {
    peek_Q(&objects, &c, PEEK_NEXT);
    ++count;
  }
  std::printf("objects: %d, passes timed: %d\n", count, passes);
  std::printf("full pass: mean %.1f ms, worst %.1f ms  (%.3f / %.3f of the peer's SET phase wait)\n", mean * 1e3,
              seconds(worst) * 1e3, mean / wait, seconds(worst) / wait);
  std::printf("BlinkTime SET: %.2f ms; arriving during a pass: at most %.1f ms  (%.3f of the wait)\n", set * 1e3,
              (seconds(worst) + set) * 1e3, (seconds(worst) + set) / wait);
  delete_obj(&objects, nullptr, 0);
  sim.stop();
  return 0;
}
