// The standard-equipment agent's PCI scan and function descriptions over a
// configuration space made of the input: routing entries first, then 64-byte
// headers handed out to the positions the scan reads, in the order it reads
// them.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "server/agents/zagstdeqd/stdeq_pci.h"

using namespace zagstdeqd;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const BoardIdDb db("zagstdeqd", [](const std::string&) {});
  if (size < 1) return 0;
  const std::size_t routes = std::min<std::size_t>(data[0] % 8, (size - 1) / 16);
  const auto slots = routing_slots(data + 1, routes);
  std::size_t at = 1 + routes * 16;
  int reads = 0;
  PciConfigRead read = [&](int bus, int device, int function, PciHeader& out) {
    // Buses above 31 are not walked, but a bridge's subordinate bus (up to
    // 255) is searched for the controllers folded into it.
    FUZZ_CHECK(bus >= 0 && bus < 256 && device >= 0 && device < 32 && function >= 0 && function < 8);
    ++reads;
    if (at + 64 > size) return 1;
    std::memcpy(out.data(), data + at, 64);
    at += 64;
    return 0;
  };
  std::vector<PciRecord> records;
  const int r = scan_pci_functions(slots, read, &records);
  FUZZ_CHECK(r == 0 || (r == 2 && slots.empty()));
  FUZZ_CHECK(reads <= 32 * 32 * 8);
  for (const auto& rec : records) {
    const PciDescription d = describe_pci(rec, db);
    FUZZ_CHECK(d.name.size() < 80 && d.class_description.size() <= 80 && d.ranges.size() <= 7);
  }
  return 0;
}
