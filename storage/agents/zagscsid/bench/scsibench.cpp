// scsibench: the SCSI agent's poll over many hosts and devices against a poll
// of a single disk, both on the simulated hardware served in this process.
//
//   scsibench [hosts] [devices per host] [polls]
//
// Prints the start-up and per-poll times of both machines and their ratios.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "framework/lib.h"
#include "sim/simulator.h"
#include "storage/agents/zagscsid/scsi_agent.h"

namespace {

// hosts sym53c8xx hosts on the two functions of hosts/2 controllers; on each
// host disks, and at every eighth target a tape drive and a tape library.
std::string machine(int hosts, int devices) {
  std::string p = "[system]\nname = bench\ndevmem_size = 0x1000000\nbios32 = 0xFD6A0\nproc_vqxpci = yes\n";
  char buf[256];
  for (int h = 0; h < hosts; ++h) {
    const int io = 0x1000 + h * 0x100;
    std::snprintf(buf, sizeof buf,
                  "[pci 00:%02x.%d]\nname = Symbios Logic 53C1010\nvendor = 0x1000\ndevice = 0x0021\n"
                  "class = 0x010000\ncfg = 10: %02x %02x 00 00\n",
                  0x08 + h / 2, h % 2, (io & 0xFF) | 1, io >> 8);
    p += buf;
    if (h % 2 == 0) p += "slot = " + std::to_string(h / 2 + 1) + "\n";
    std::snprintf(buf, sizeof buf, "[scsi-host %d]\ndriver = sym53c8xx\npci = 00:%02x.%d\n", h, 0x08 + h / 2, h % 2);
    p += buf;
    for (int d = 0; d < devices; ++d) {
      const char* type = d % 8 == 6 ? "tape" : d % 8 == 7 ? "changer" : "disk";
      std::snprintf(buf, sizeof buf,
                    "[scsi-dev %d:0:%d:%d]\ntype = %s\nvendor = TORVEX\nproduct = BENCH %s\nserial = S%04d%02d\n"
                    "blocks = 71687372\nminutes = 600\n",
                    h, d % 16, d / 16, type, type, h, d);
      p += buf;
    }
  }
  return p;
}

struct Times {
  double start_ms, poll_ms;
};

Times run(const std::string& profile, int polls) {
  torvex::sim::Simulator sim(torvex::sim::Profile::parse(profile), {"pci", "scsi"});
  sim.start();
  std::filesystem::create_directories(registry_root_path());
  if (chdir(registry_root_path()) != 0) std::exit(1);
  create_dir(zagscsid::kRegistryDir, 1);
  zagscsid::Agent agent([](obj_t*, const int*, int, const char*, int) { return 0; });
  using clock = std::chrono::steady_clock;
  const auto t0 = clock::now();
  agent.init();
  const auto t1 = clock::now();
  for (int i = 0; i < polls; ++i) agent.poll();
  const auto t2 = clock::now();
  agent.cleanup();
  sim.stop();
  return {std::chrono::duration<double, std::milli>(t1 - t0).count(),
          std::chrono::duration<double, std::milli>(t2 - t1).count() / polls};
}

}  // namespace

int main(int argc, char** argv) {
  const int hosts = argc > 1 ? std::atoi(argv[1]) : 8;
  const int devices = argc > 2 ? std::atoi(argv[2]) : 15;
  const int polls = argc > 3 ? std::atoi(argv[3]) : 20;
  if (hosts < 1 || hosts > 40 || devices < 1 || devices > 120 || polls < 1) {
    std::fprintf(stderr, "usage: %s [hosts 1-40] [devices per host 1-120] [polls]\n", argv[0]);
    return 2;
  }
  std::string root = "/tmp/scsibench-XXXXXX";
  if (mkdtemp(root.data()) == nullptr) return 1;
  setenv("TORVEX_ROOT", root.c_str(), 1);
  setenv("TORVEX_ROM_RETRY_MS", "0", 1);
  const Times one = run(machine(1, 1), polls);
  const Times many = run(machine(hosts, devices), polls);
  std::filesystem::remove_all(root);
  const int n = hosts * devices;
  std::printf("one disk:            start-up %8.2f ms, poll %8.3f ms\n", one.start_ms, one.poll_ms);
  std::printf("%3d hosts, %4d devices: start-up %8.2f ms, poll %8.3f ms\n", hosts, n, many.start_ms, many.poll_ms);
  std::printf("poll ratio %.1f for %d times the devices (%.2f per device)\n", many.poll_ms / one.poll_ms, n,
              many.poll_ms / one.poll_ms / n);
  return 0;
}
