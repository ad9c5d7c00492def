// The /proc/vqxpci text as the agents read it.
#include <string>

#include "framework/pcislot/vqxpci.h"
#include "fuzz/fuzz_common.h"

// Parses the input as text, then looks up the slot of each parsed row against the whole row list.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto rows = torvex::pcislot::parse_vqxpci(text);
  for (const auto& r : rows) {
    FUZZ_CHECK(r.device <= 0x1F && r.function <= 7);
    const int slot = torvex::pcislot::vqxpci_slot(rows, r.bus, r.device);
    FUZZ_CHECK(slot >= 0 && slot <= 255);
  }
  // Bounds the rows by the input length: 7 bytes allow at most 4.
  FUZZ_CHECK(rows.size() <= size / 2 + 1);
  return 0;
}
