// The enclosure records rebuilt from the rack view after each full reload:
// every row the group objects publish, already in object layout, with the
// conditions the roll-up reads.
#pragma once

#include <vector>

#include "server/agents/zagrackd/rack_layout.h"
#include "server/agents/zagrackd/rack_view.h"

namespace zagrackd {

struct EnclosureRecord {
  Bytes<enclosure::kSize> enclosure{};
  std::vector<Bytes<fuse::kSize>> fuses;  // at most 20
  bool server = false;
  Bytes<server_enclosure::kSize> server_row{};
  Bytes<blade::kSize> blade{};
  std::vector<Bytes<connector::kSize>> connectors;  // 2 on a server enclosure
  bool power = false;
  Bytes<power_enclosure::kSize> power_row{};
  std::vector<Bytes<supply::kSize>> supplies;  // 6 on a power enclosure
  std::vector<int> second_condition;           // one per supply, 0 after a rebuild
  int chassis() const { return get_int(enclosure, enclosure::kIndex); }
};

struct RackRecords {
  Bytes<asset::kSize> asset{};
  bool asset_valid = false;
  std::vector<EnclosureRecord> records;  // the server enclosure first
  bool degraded_seen = false, failed_seen = false;
};

// Chassis numbers of the power-enclosure components in the order taken.
std::vector<int> chassis_numbers(const RackView& view);
// "%d.%d%d": the major (bit 7 cleared) and the minor byte's two nibbles.
std::string firmware_text(int major, int minor);
// Rebuilds every record from the view.
void build_records(const RackView& view, RackRecords& out);
// 2, 3 or 4 from an intake/exhaust reading of a supply's health payload, and
// whether it is failed (status 2).
int supply_condition(const std::uint8_t* h);

}  // namespace zagrackd
