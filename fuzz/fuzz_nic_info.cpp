// A network driver's information file and /proc/net/dev as the NIC agent
// reads them.
#include <string>

#include "fuzz/fuzz_common.h"
#include "nic/nic_data.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto lines = nic::info_lines(text);
  for (const auto& l : lines) FUZZ_CHECK(l.size() <= 255 && l.find('\n') == std::string::npos);
  nic::Adapter a;
  // A name of at most 15 characters fits Linux's 16-byte interface name with its NUL.
  if (nic::parse_adapter(lines, 7, a)) FUZZ_CHECK(!a.name.empty() && a.name.size() < 16);
  // Checked even when parse_adapter refuses the text, so a partly filled adapter must keep these
  // limits too.
  FUZZ_CHECK(a.part_number.size() <= 255 && a.description.size() <= 255);
  nic::driver_field(lines, "Driver_Name");
  std::string why;
  FUZZ_CHECK(nic::proc_net_dev_index(text, "eth0", &why) >= 0);
  if (const auto n = nic::info_file_number(text)) FUZZ_CHECK(*n >= 0);
  return 0;
}
