// The health agent's environment readers and bus figures over arbitrary
// driver answers: every data-table query takes its record from the input
// (a leading byte of 0xFF makes it fail), the sensors, fans (with the grouping
// pass) and supplies are read as a poll reads them, and the rest of the input
// is taken as an EISA block and a PCI block. Values stay in their ranges,
// group members' partners name fans of the table, and no sample is read outside the block.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "server/agents/zaghealthd/health_env_readers.h"
#include "server/agents/zaghealthd/health_util.h"

namespace {

struct Input {
  const std::uint8_t* data;
  std::size_t size, at = 0;
  std::uint8_t byte() { return at < size ? data[at++] : 0; }
  bool take(std::size_t n, std::vector<std::uint8_t>& out) {
    out.assign(n, 0);
    if (byte() == 0xFF) return false;
    for (std::size_t i = 0; i < n && at < size; ++i) out[i] = data[at++];
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zaghealthd;
  Input in{data, size};
  const env::DtQuery query = [&](std::uint16_t, std::uint8_t, std::size_t n, std::vector<std::uint8_t>& out) {
    return in.take(n, out);
  };
  const int sensors = in.byte() % 24, fans = in.byte() % 24, bays = in.byte() % 8;
  for (int s = 1; s <= sensors; ++s) {
    env::Sensor r;
    const int got = env::read_temperature_sensor(query, s, &r);
    FUZZ_CHECK(got >= -1 && got <= 1);
    if (got != 0) continue;
    FUZZ_CHECK(r.index == s && r.condition >= 1 && r.condition <= 4);
    FUZZ_CHECK(r.locale >= 1 && r.locale <= 258);
  }
  std::vector<env::Fan> fan(static_cast<std::size_t>(fans));
  std::vector<env::FanGroup> group(static_cast<std::size_t>(fans));
  bool newer = false, complete = true;
  for (int n = 0; n < fans; ++n) {
    if (env::read_redundant_fan(query, n, &fan[static_cast<std::size_t>(n)], &group[static_cast<std::size_t>(n)],
                                &newer) != 0) {
      complete = false;
      break;
    }
  }
  if (complete && newer) {
    env::group_fans(fan, group);
    for (std::size_t n = 0; n < fan.size(); ++n) {
      // Group members are partnered inside the table; the older form's
      // partner byte is published as read.
      if (group[n].member) FUZZ_CHECK(fan[n].partner >= 1 && fan[n].partner <= fans);
      FUZZ_CHECK(fan[n].condition >= 0 && fan[n].condition <= 4);
    }
  }
  for (int n = 0; n < bays; ++n) {
    env::Supply r;
    if (env::read_power_supply(query, n, n % 2 == 0, &r) != 0) break;
    FUZZ_CHECK(r.bay == n + 1 && r.condition >= 1 && r.condition <= 4);
    FUZZ_CHECK(r.model.size() <= 32 && r.serial.size() <= 32 && r.firmware.size() <= 7);
  }
  std::vector<std::uint8_t> eisa;
  in.take(util::kEisaBlock, eisa);
  int minute = 0;
  util::eisa_minute(eisa.data(), eisa.size(), &minute);
  // The PCI block as the driver copies it: at most its announced size.
  std::vector<std::uint8_t> pci(data + in.at, data + size);
  if (pci.size() > util::kPciMaxBlock) pci.resize(util::kPciMaxBlock);
  const util::PciHeader h = util::pci_header(pci);
  if (h.interval != 0 && h.samples >= 60 / h.interval && util::pci_length(h) <= pci.size()) {
    for (std::uint32_t a = 0; a < h.buses && a < 32; ++a) {
      const double u = util::pci_bus_util(pci, a, [](const char*) {});
      FUZZ_CHECK(u >= 0 && u <= 1);
      FUZZ_CHECK(util::percent(u) <= 100);
    }
  }
  return 0;
}
