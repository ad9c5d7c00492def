// The rack agent's registry objects: the asset object and one table per
// group, each row a verbatim copy of one element of the enclosure records;
// the shared table refresh; the trap senders.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "framework/agent.h"
#include "framework/obj.h"
#include "server/agents/zagrackd/rack_records.h"

namespace zagrackd {

// One table group's memory between refreshes.
struct TableGroup {
  explicit TableGroup(const ObjectLayout* l) : layout(l) {}
  const ObjectLayout* layout;
  std::vector<std::vector<int>> written;  // index tuples of the rows the table holds
};

class RackObjects {
 public:
  // dir: the agent's registry directory (its last component names objects,
  // "rack/<file>").
  RackObjects(Q_NODE** list, std::string dir, TrapSender trap);

  int refresh_asset(const RackRecords& r);
  int refresh_enclosures(const RackRecords& r);
  int refresh_server_enclosure(const RackRecords& r);
  int refresh_power_enclosures(const RackRecords& r);
  int refresh_blade(const RackRecords& r);
  int refresh_fuses(const RackRecords& r);
  int refresh_connectors(const RackRecords& r);
  int refresh_supplies(const RackRecords& r);
  // All of them in the fixed order, stopping at the first failure.
  int refresh_rack_groups(const RackRecords& r);

  // Trap senders: 0 handed to the sender, -1 when the object is missing.
  int trap_asset(int id, const RackRecords& r);
  int trap_enclosure(int id, const Bytes<enclosure::kSize>& row);
  // The second form for an enclosure without a row object (trap_<id>.1.I).
  int trap_enclosure_object(int id, const Bytes<enclosure::kSize>& row);
  int trap_supply(int id, const Bytes<supply::kSize>& row);
  int trap_fuse(int id, const Bytes<fuse::kSize>& row);
  int trap_blade(int id, const Bytes<blade::kSize>& row);
  int trap_blade_object(int id, const Bytes<blade::kSize>& row);

  static const char* trap_text(int id);

 private:
  struct Row {
    std::vector<int> tuple;
    const std::uint8_t* data;
  };
  int refresh_table(TableGroup& g, const std::vector<Row>& rows);
  std::string file_name(const ObjectLayout& l, const std::vector<int>& tuple) const;
  obj_t* make(const ObjectLayout& l, const std::string& file, Q_NODE** list);
  obj_t* find(const std::string& file);
  int send(obj_t* obj, const std::vector<int>& items, int id);

  Q_NODE** list_;
  std::string dir_, word_;
  TrapSender trap_;
  obj_t* asset_ = nullptr;
  TableGroup enclosures_{&kEnclosureLayout}, servers_{&kServerEnclosureLayout}, powers_{&kPowerEnclosureLayout},
      blades_{&kBladeLayout}, fuses_{&kFuseLayout}, connectors_{&kConnectorLayout}, supplies_{&kSupplyLayout};
};

}  // namespace zagrackd
