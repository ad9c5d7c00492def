// The texts the SCSI agent reads to find its controllers and their hosts:
// "lspci -x", /proc/ioports, an aic7xxx host's /proc text, /proc/scsi/scsi,
// the names in a driver's /proc/scsi directory and the ROM's slot map. The
// input holds them in this order, separated by NUL bytes.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "storage/agents/zagscsid/scsi_decode.h"

using namespace zagscsid;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> part(6);
  std::size_t k = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0 && k + 1 < part.size())
      ++k;
    else
      part[k].push_back(static_cast<char>(data[i]));
  }
  std::size_t more = 0;
  auto table = parse_lspci(part[0], [](int bus, int device) { return (bus + device) % 300; }, &more);
  FUZZ_CHECK(table.size() <= kMaxPciControllers);
  for (const auto& c : table) {
    FUZZ_CHECK(c.slot >= 0 && c.slot <= 255);
    FUZZ_CHECK(c.io_base >= 0 && c.io_base <= 0xFFFE);
  }
  FUZZ_CHECK(ioport_bases(part[1], "sym53c8xx").size() <= kMaxIoBases);
  if (const auto key = aic_pci_location(part[2])) FUZZ_CHECK(*key >= 0 && *key <= 0xFFFFFF);
  FUZZ_CHECK(attached_devices(part[3]) >= 0);

  std::vector<std::string> names;
  std::string_view rest = part[4];
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    names.emplace_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  const auto hosts = host_numbers(names);
  map_hosts(table, {{"sym53c8xx", hosts}, {"aic7xxx", hosts}, {"ncr53c8xx", hosts}}, part[1],
            [&](int) { return part[2]; });
  for (const auto& c : table) FUZZ_CHECK(c.host.empty() || c.host.rfind("scsi", 0) == 0);

  const Bytes map(reinterpret_cast<const std::uint8_t*>(part[5].data()), part[5].size());
  for (const auto& c : table) {
    const int bus = bus_index(map, c.slot, c.device, c.function);
    FUZZ_CHECK(bus >= -128 && bus <= 127);
  }
  skip_leading_blanks(part[3]);
  tape_type_by_name(part[2]);
  tape_type_by_product(part[2]);
  magazine_size(part[2]);
  return 0;
}
