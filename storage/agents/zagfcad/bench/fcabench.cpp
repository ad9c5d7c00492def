// fcabench: the fibre-channel array agent's polls over 8 storage boxes, each
// with a redundant pair of controllers and 56 drives, behind one
// command-interface controller of the simulated server served in this process.
//
//   fcabench [polls]             first poll (list build) and later polls, in ms
//   fcabench --profile FILE      writes the machine's profile (for the walk)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "framework/lib.h"
#include "sim/simulator.h"
#include "storage/agents/zagfcad/fca_agent.h"

namespace {

// Four buses of 14 slots give the 56 drives a box holds. The unit loop's literal 18s and the
// spares 3.12 and 3.13 are worked out from these values, so a change here has to be carried there
// too.
constexpr int kBoxes = 8, kBuses = 4, kDrivesPerBus = 14;

std::string machine() {
  std::string p =
      "[system]\nname = fc bench\ndevmem_size = 0x1000000\nbios32 = 0xFD6A0\npcibios_base = 0xF0000\n"
      "pcibios_length = 0x10000\npcibios_offset = 0xE1A0\n\n"
      "[pci 00:0c.0]\nvendor = 0x0e11\ndevice = 0x0046\nclass = 0x010400\nsubvendor = 0x7200\nsubdevice = 0x0e11\n"
      "slot = 6\nlink = 0x63\n\n[array cmd0]\ndriver = kdxis\npci = 00:0c.0\nboxes =";
  // Each name listed here needs an [array ...] section of the same name, which the loop below
  // writes: a1 and s1 up to a8 and s8.
  for (int b = 1; b <= kBoxes; ++b) p += " a" + std::to_string(b) + " s" + std::to_string(b);
  p += "\n";
  char buf[512];
  for (int b = 1; b <= kBoxes; ++b) {
    for (const char* role : {"a", "s"}) {
      // Both controllers of a box get the same chassis_serial but their own serial: box 3 has
      // BENCH-BOX-03 with Pa03 and Ps03. Only the standby names a partner, and that temporary
      // string lives until snprintf returns.
      std::snprintf(buf, sizeof buf,
                    "\n[array %s%d]\ndriver = none\nboard = 0xE0100E11\nchassis_serial = BENCH-BOX-%02d\nserial = P%s%02d\n"
                    "large_map = yes\nbuses = %d\ndrives_per_bus = %d\nredundancy = %s\n%s",
                    role, b, b, role, b, kBuses, kDrivesPerBus, role[0] == 'a' ? "active" : "standby",
                    role[0] == 's' ? ("partner = a" + std::to_string(b) + "\n").c_str() : "");
      p += buf;
    }
    // 56 drives: three logical drives of 18 and two spares.
    for (int u = 0; u < 3; ++u) {
      std::snprintf(buf, sizeof buf, "\n[array-unit a%d.%d]\nsize_mb = 100000\ndrives =", b, u + 1);
      p += buf;
      // A running drive number becomes bus.slot, so a unit may cross buses: the second takes 18 to
      // 35, which is 1.4 to 2.7. The third ends at 53, or 3.11, leaving 3.12 and 3.13 as the
      // spares.
      for (int d = u * 18; d < u * 18 + 18; ++d) p += " " + std::to_string(d / kDrivesPerBus) + "." + std::to_string(d % kDrivesPerBus);
      p += u == 0 ? "\nspares = 3.12 3.13\n" : "\n";
    }
    std::snprintf(buf, sizeof buf, "\n[array-accel a%d]\nbatteries = 2\nrecharging = 3\n", b);
    p += buf;
    for (int bus = 0; bus < kBuses; ++bus) {
      std::snprintf(buf, sizeof buf, "\n[array-box a%d.%d]\nmodel = VBX1000\nid = 1XEE DT\nnew_style = yes\nserial = BP%02d%d\n",
                    b, bus, b, bus);
      p += buf;
    }
  }
  return p;
}

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--profile") == 0) {
    // The temporary stream is closed at the end of this statement, so the file is written out
    // before the return. This path needs no TORVEX_ROOT.
    std::ofstream(argv[2]) << machine();
    return 0;
  }
  // Text that is not a number reads as 0 and is raised to 1, which keeps the division by polls
  // valid.
  const int polls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const char* root = std::getenv("TORVEX_ROOT");
  if (root == nullptr) {
    std::fprintf(stderr, "TORVEX_ROOT must name a scratch directory\n");
    return 2;
  }
  torvex::sim::Simulator sim(torvex::sim::Profile::parse(machine()), {"array", "pci"});
  sim.start();
  std::filesystem::create_directories(registry_root_path());
  // The object count below opens "fca" relative to this directory.
  if (chdir(registry_root_path()) != 0) return 1;
  GetDxisSlotInfo();
  Q_NODE* queue = nullptr;
  FcaAgent agent(&queue, std::string(registry_root_path()) + "/fca");
  auto t = std::chrono::steady_clock::now();
  if (agent.do_fca() != 0) return 1;
  const double first = ms_since(t);
  unsigned long rows = 0;
  for (LL_SS2_BOX* b = LlGetSs2Head(1); b != nullptr; b = b->pNextSsBox) ++rows;
  // Restarting the clock here keeps the walk over the boxes out of the later polls' time.
  t = std::chrono::steady_clock::now();
  for (int i = 0; i < polls; ++i) agent.do_fca();
  const double later = ms_since(t) / polls;
  std::size_t objects = 0;
  // Adds 1 for a regular file and 0 for anything else, without entering subdirectories.
  for (const auto& e : std::filesystem::directory_iterator("fca")) objects += e.is_regular_file();
  std::printf("boxes %lu, object files %zu\n", rows, objects);
  std::printf("first poll (list build and every object written): %.1f ms\n", first);
  std::printf("later poll (refresh, nothing changed, no file written): %.1f ms\n", later);
  std::printf("ratio first / later: %.2f\n", later > 0 ? first / later : 0.0);
  delete_obj(&queue, nullptr, 0);
  return 0;
}
