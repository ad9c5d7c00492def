// hw_bench [N]: cost of the hardware seam. The same device models (the
// simulated ASIC's registers, the PCI configuration ports, the ROM's
// environment-variable function) are reached N times through the seam's nodes
// (SeamMachine: a socket round trip per access, as the driver process does)
// and in process (LocalMachine), and the ratio is printed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "platform/kernel/machine.h"
#include "platform/testing/temp_root.h"
#include "sim/local_machine.h"
#include "sim/simulator.h"

namespace {

const char* kProfile = R"(
[system]
cpus = 2
[pci 00:04.0]
vendor = 0x0e11
device = 0xa0f0
subdevice = 0xb0f3
cfg = 10: 01 18 00 00 00 00 bf fe
[rom]
shaft = 24 53 48 46 00 01 09 00 00 24 45 4e 44 53 48 46
[nvram]
ev = JXPHOB 01 00 00 00
)";

double per_second(long n, const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < n; ++i) fn();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return static_cast<double>(n) / took.count();
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 20000;
  torvex::testing::TempRoot root;
  torvex::sim::Simulator sim(torvex::sim::Profile::parse(kProfile));
  sim.start();
  torvex::sim::LocalMachine local(sim);
  torvex::kernel::SeamMachine seam;
  if (seam.open() != 0) {
    std::fprintf(stderr, "hw_bench: the seam's nodes do not answer\n");
    return 1;
  }
  char name[] = "JXPHOB";
  std::uint8_t value[4];
  auto rom = [&](torvex::kernel::Machine& m) {
    torvex::bios::Regs r{};
    r.eax = 0xD8A4;
    r.ecx = sizeof value;
    r.esi = reinterpret_cast<std::uint64_t>(name);
    r.edi = reinterpret_cast<std::uint64_t>(value);
    m.rom_call(0xFF859, r, sizeof value, sizeof name);
  };
  struct Row {
    const char* what;
    std::function<void(torvex::kernel::Machine&)> op;
  } rows[] = {
      {"ASIC register read (port, 32 bits)", [](torvex::kernel::Machine& m) { m.port_in(0, 0x1840, 4); }},
      {"ASIC register write (port, 8 bits)", [](torvex::kernel::Machine& m) { m.port_out(0, 0x18E3, 1, 0); }},
      {"ASIC register read (memory window)",
       [](torvex::kernel::Machine& m) {
         std::uint32_t v;
         m.reg_read(0, 0xFEBF0044, 4, v);
       }},
      {"PCI configuration read (0xCF8/0xCFC)",
       [](torvex::kernel::Machine& m) {
         m.port_out(0, 0xCF8, 4, 0x80002000);
         m.port_in(0, 0xCFC, 4);
       }},
      {"ROM call D8A4 (environment variable)", rom},
  };
  std::printf("%-40s %14s %14s %8s\n", "operation", "seam /s", "in process /s", "ratio");
  for (auto& r : rows) {
    const double s = per_second(n, [&] { r.op(seam); });
    const double l = per_second(n, [&] { r.op(local); });
    std::printf("%-40s %14.0f %14.0f %8.1f\n", r.what, s, l, l / s);
  }
  sim.stop();
  return 0;
}
