// Log text as the NIC agent's trap thread reads it, in chunks: the line
// splitter with its carry, the link-line parser and the trap's varbinds.
#include <string>

#include "fuzz/fuzz_common.h"
#include "nic/nic_trap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nic::LineSplitter splitter;
  nic::NicData d;
  nic::Adapter a;
  a.name = "eth1";
  a.index = 2;
  d.adapters.push_back(a);
  // The first byte sets the chunk size, as reads of the FIFO would cut the text.
  const std::size_t step = size ? (data[0] % 64) + 1 : 1;
  for (std::size_t at = size ? 1 : 0; at < size; at += step) {
    const std::string_view chunk(reinterpret_cast<const char*>(data) + at, std::min(step, size - at));
    for (const std::string& line : splitter.feed(chunk)) {
      FUZZ_CHECK(line.find('\n') == std::string::npos && line.size() <= nic::LineSplitter::kMaxCarry + 64);
      const auto link = nic::parse_link_line(line);
      if (!link || link->trap == 0) continue;
      FUZZ_CHECK(link->trap == nic::kLinkUpTrap || link->trap == nic::kLinkDownTrap);
      const auto vbs = nic::link_varbinds("host", *link, nic::trap_facts(*link, d));
      FUZZ_CHECK(vbs.size() == 9);
    }
  }
  return 0;
}
