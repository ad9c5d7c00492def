// Group objects, the table refresh and the trap senders.
#include "server/agents/zagrackd/rack_objects.h"

#include <algorithm>
#include <cstring>

namespace zagrackd {
namespace {

// The items are zero-based positions in one item table of rack_layout.cpp. Nothing here records
// which table, so an id must go to the trap_ method whose layout its list was written for.
struct TrapDef {
  int id;
  const char* text;
  std::vector<int> items;
};

// The peer drops a whole trap over an item it has no row for: the trap
// sequence items of fuse, blade and supply rows are left out of the lists.
const std::vector<TrapDef>& traps() {
  // Built once, on first use, and never changed afterwards, so the pointers trap_def returns into
  // it stay valid.
  static const std::vector<TrapDef> t = {
      {22001, "The Rack Name has changed\n", {1, 2, 3, 4}},
      {22002, "The Enclosure Name has changed\n", {26, 27, 8, 6, 2, 5, 14}},
      {22003, "Enclosure removed\n", {26, 27, 8, 2, 6, 5, 14}},
      {22004, "Enclosure inserted\n", {26, 27, 8, 2, 6, 5, 14}},
      {22013, "Rack power supply failed\n", {18, 19, 3, 4, 10, 7, 6, 17}},
      {22016, "Rack power supply removed\n", {18, 19, 3, 4, 10, 7, 6, 17}},
      {22017, "Rack power supply inserted\n", {18, 19, 3, 4, 10, 7, 6, 17}},
      {22019, "Rack power supply detected an input voltage problem\n", {18, 19, 3, 10, 7, 14, 6, 17}},
      {22020, "Rack power subsystem overload condition\n", {18, 19, 3, 6, 17}},
      {22022, "Server power on prevented to preserve redundancy\n", {15, 16, 4, 7, 6, 13}},
      {22023, "Server power on prevented inadwquate power to power on\n", {15, 16, 4, 7, 6, 13}},
      {22024, "Server power on prevented server enclosure micro-controller not found\n", {15, 16, 4, 7, 6, 13}},
      {22025, "Server power on prevented power enclosure micro-controller not found\n", {15, 16, 4, 7, 6, 13}},
      {22026, "Server power on via manual override\n", {15, 16, 4, 7, 6, 13}},
      {22027, "Rack enclosure fuse open\n", {9, 10, 3, 4, 7, 8}},
      {22028, "Server blade removed\n", {15, 16, 4, 3, 7, 6, 13}},
      {22029, "Server blade inserted\n", {15, 16, 4, 3, 7, 6, 13}},
      {22030, "Power subsystem not load balanced\n", {26, 27, 8, 6, 5, 14}},
      {22031, "Power subsystem DC power problem\n", {26, 27, 8, 6, 5, 14}},
      {22032, "Power subsystem AC facility input power exceeded\n", {26, 27, 8, 6, 5, 14}},
      {22033, "Unknown power consumption\n", {26, 27, 6, 14}},
      {22034, "Power subsystem load balancing wire missing\n", {26, 27, 6, 14}},
      {22035, "Power subsystem has too many power enclosures\n", {26, 27, 6, 14}},
      {22036, "Power subsystem has been improperly configured\n", {26, 27, 6, 14}},
  };
  return t;
}

// Null for an id not in the table. trap_text passes that null on, while the trap_ methods read the
// items at once and so need a listed id.
const TrapDef* trap_def(int id) {
  for (const auto& t : traps())
    if (t.id == id) return &t;
  return nullptr;
}

// The key of a row that sits in a chassis. Offsets 4 and 8 are kChassis and kIndex in the fuse,
// blade, supply and connector layouts alike; the leading 1 is fixed and not read from the
// element's rack field. Chassis 2, index 5 gives 1, 2, 5.
template <std::size_t N>
std::vector<int> tuple3(const Bytes<N>& e) {
  return {1, get_int(e, 4), get_int(e, 8)};
}
// The shorter key of the enclosure, server enclosure and power enclosure rows, whose own index
// lies at offset 4.
template <std::size_t N>
std::vector<int> tuple2(const Bytes<N>& e) {
  return {1, get_int(e, 4)};
}

}  // namespace

// Files are created under the full directory, but objects are looked up by its last component
// only, so "/a/b/rack" leaves "rack" in word_. A trailing slash would leave it empty.
RackObjects::RackObjects(Q_NODE** list, std::string dir, TrapSender trap)
    : list_(list), dir_(std::move(dir)), trap_(std::move(trap)) {
  const auto slash = dir_.find_last_of('/');
  word_ = slash == std::string::npos ? dir_ : dir_.substr(slash + 1);
}

const char* RackObjects::trap_text(int id) {
  const TrapDef* t = trap_def(id);
  return t ? t->text : nullptr;
}

// The same tuple must always give the same name, as the name is how a later refresh or trap finds
// the row again: the fuse tuple 1, 2, 5 gives "fuse.1.2.5".
std::string RackObjects::file_name(const ObjectLayout& l, const std::vector<int>& tuple) const {
  std::string f = l.group;
  for (int v : tuple) f += "." + std::to_string(v);
  return f;
}

// Creates the object with its items but no row contents; the caller copies the element in. Returns
// null when create_obj does. The list is a parameter because the trap objects are made with none.
obj_t* RackObjects::make(const ObjectLayout& l, const std::string& file, Q_NODE** list) {
  const std::string path = dir_ + "/" + file;
  obj_t* obj = create_obj(list, get_id(), path.c_str(), 1, static_cast<unsigned>(l.size),
                          static_cast<unsigned>(l.item_count));
  if (!obj) return nullptr;
  for (int i = 0; i < l.item_count; ++i) {
    const ItemLayout& it = l.items[i];
    // Each item points into the object's own data, so copying a new element over data() changes
    // all values with no further setup. Enclosure item 15, for example, is the signed 4 bytes at
    // data() + 24.
    init_info(static_cast<unsigned short>(i), &obj->info()[i], it.name, it.size,
              it.type == kInteger ? ITEM_SIGNED : ITEM_STRING, ACCESS_RD, STATE_ENABLED, obj->data() + it.offset,
              nullptr);
  }
  return obj;
}

obj_t* RackObjects::find(const std::string& file) {
  const std::string name = word_ + "/" + file;
  return find_obj(list_, 0, name.c_str());
}

int RackObjects::refresh_asset(const RackRecords& r) {
  // Without valid asset data an object made earlier keeps its contents, and the 0 lets
  // refresh_rack_groups go on to the tables.
  if (!r.asset_valid) return 0;
  if (!asset_) asset_ = make(kAssetLayout, "asset.1", list_);
  if (!asset_) return -1;
  std::memcpy(asset_->data(), r.asset.data(), asset::kSize);
  log_data(asset_);
  return 0;
}

// g.written holds the tuples of the rows this group owns between calls. The Row entries point into
// the caller's records, which must outlive the call.
int RackObjects::refresh_table(TableGroup& g, const std::vector<Row>& rows) {
  // Every row is written first (a row that stays is rewritten in place), and
  // only then are the rows that went removed: a walk meanwhile meets each row
  // that stays, old or new, never a table emptied for the rewrite or a row
  // taken away because another took its place in the list.
  const ObjectLayout& l = *g.layout;
  std::vector<std::vector<int>> now;
  int result = 0;
  for (const Row& row : rows) {
    const std::string file = file_name(l, row.tuple);
    obj_t* obj = find(file);
    if (!obj) obj = make(l, file, list_);
    if (!obj) {
      result = -1;
      break;
    }
    std::memcpy(obj->data(), row.data, l.size);
    log_data(obj);
    // Two rows with the same tuple share one object: the later one overwrites the data, and the
    // tuple is listed once.
    if (std::find(now.begin(), now.end(), row.tuple) == now.end()) now.push_back(row.tuple);
  }
  if (result != 0) {
    // The rows written so far join those the table had; the next refresh
    // removes whichever it does not write.
    for (const auto& t : g.written)
      if (std::find(now.begin(), now.end(), t) == now.end()) now.push_back(t);
    g.written = std::move(now);
    return result;
  }
  // With 1.1, 1.2 and 1.3 written last time and 1.1 and 1.3 now, only 1.2 is deleted.
  for (const auto& t : g.written) {
    if (std::find(now.begin(), now.end(), t) != now.end()) continue;
    if (obj_t* old = find(file_name(l, t))) delete_obj(list_, old, 0);
  }
  g.written = std::move(now);
  return 0;
}

// The loop variable has to be a reference: the row keeps a pointer to the element, and a copy
// would be gone before refresh_table reads it. With no records, the rows written earlier are
// removed.
int RackObjects::refresh_enclosures(const RackRecords& r) {
  std::vector<Row> rows;
  for (const auto& e : r.records) rows.push_back({tuple2(e.enclosure), e.enclosure.data()});
  return refresh_table(enclosures_, rows);
}

// Only the first server record gives a row. When there is none, the empty list makes refresh_table
// remove the old one.
int RackObjects::refresh_server_enclosure(const RackRecords& r) {
  std::vector<Row> rows;
  for (const auto& e : r.records) {
    if (!e.server) continue;
    rows.push_back({tuple2(e.server_row), e.server_row.data()});
    break;
  }
  return refresh_table(servers_, rows);
}

int RackObjects::refresh_power_enclosures(const RackRecords& r) {
  std::vector<Row> rows;
  for (const auto& e : r.records)
    if (e.power) rows.push_back({tuple2(e.power_row), e.power_row.data()});
  return refresh_table(powers_, rows);
}

// Stops at the first server record, as refresh_server_enclosure does, so both rows describe the
// same enclosure.
int RackObjects::refresh_blade(const RackRecords& r) {
  std::vector<Row> rows;
  for (const auto& e : r.records) {
    if (!e.server) continue;
    rows.push_back({tuple3(e.blade), e.blade.data()});
    break;
  }
  return refresh_table(blades_, rows);
}

// Fuses are taken from every record, whereas connectors need a server record and supplies a power
// one.
int RackObjects::refresh_fuses(const RackRecords& r) {
  std::vector<Row> rows;
  for (const auto& e : r.records)
    for (const auto& f : e.fuses) rows.push_back({tuple3(f), f.data()});
  return refresh_table(fuses_, rows);
}

int RackObjects::refresh_connectors(const RackRecords& r) {
  std::vector<Row> rows;
  for (const auto& e : r.records)
    if (e.server)
      for (const auto& c : e.connectors) rows.push_back({tuple3(c), c.data()});
  return refresh_table(connectors_, rows);
}

int RackObjects::refresh_supplies(const RackRecords& r) {
  std::vector<Row> rows;
  for (const auto& e : r.records)
    if (e.power)
      for (const auto& s : e.supplies) rows.push_back({tuple3(s), s.data()});
  return refresh_table(supplies_, rows);
}

// The first failure ends the chain, and the groups after it keep the rows of their last refresh.
int RackObjects::refresh_rack_groups(const RackRecords& r) {
  // Temperature, fan and FRU tables never hold a row: nothing to write.
  if (refresh_asset(r) || refresh_enclosures(r) || refresh_server_enclosure(r) || refresh_power_enclosures(r) ||
      refresh_blade(r) || refresh_fuses(r) || refresh_connectors(r) || refresh_supplies(r))
    return -1;
  return 0;
}

// Returns -1 only for a missing object. Without a trap sender it still returns 0, so 0 does not
// prove that a trap went out.
int RackObjects::send(obj_t* obj, const std::vector<int>& items, int id) {
  if (!obj) return -1;
  if (trap_) trap_(obj, items.data(), static_cast<int>(items.size()), trap_text(id), id);
  return 0;
}

// The asset is copied in just before sending, so the trap carries the values of r even if no
// refresh has run since they changed.
int RackObjects::trap_asset(int id, const RackRecords& r) {
  obj_t* obj = find("asset.1");
  if (obj) std::memcpy(obj->data(), r.asset.data(), asset::kSize);
  return send(obj, trap_def(id)->items, id);
}

// The row serves only as the key; the values sent are those the object holds. A change must
// therefore be refreshed before its trap, and once a refresh has dropped the row the result is -1.
int RackObjects::trap_enclosure(int id, const Bytes<enclosure::kSize>& row) {
  return send(find(file_name(kEnclosureLayout, tuple2(row))), trap_def(id)->items, id);
}

int RackObjects::trap_supply(int id, const Bytes<supply::kSize>& row) {
  return send(find(file_name(kSupplyLayout, tuple3(row))), trap_def(id)->items, id);
}

int RackObjects::trap_fuse(int id, const Bytes<fuse::kSize>& row) {
  return send(find(file_name(kFuseLayout, tuple3(row))), trap_def(id)->items, id);
}

int RackObjects::trap_blade(int id, const Bytes<blade::kSize>& row) {
  return send(find(file_name(kBladeLayout, tuple3(row))), trap_def(id)->items, id);
}

namespace {

// A trap object of its own: written, the trap sent, the record released; its
// file stays until the directory goes.
template <std::size_t N>
int send_on_trap_object(RackObjects& self, obj_t* obj, const Bytes<N>& row, const std::vector<int>& items, int id,
                        const TrapSender& trap) {
  if (!obj) return -1;
  // Copies N bytes, so obj must have been made with the layout whose size is N. The object is
  // released only after the sender has returned, since the sender is given the pointer.
  std::memcpy(obj->data(), row.data(), N);
  log_data(obj);
  if (trap) trap(obj, items.data(), static_cast<int>(items.size()), RackObjects::trap_text(id), id);
  free_obj(obj);
  (void)self;
  return 0;
}

}  // namespace

// Works without a row in the enclosure table, because the values come from the row passed in. The
// trap id in the name, as in "trap_22003.1.4", keeps the file apart from "table.1.4" and from
// other traps of the same enclosure.
int RackObjects::trap_enclosure_object(int id, const Bytes<enclosure::kSize>& row) {
  const std::string file = "trap_" + std::to_string(id) + ".1." + std::to_string(get_int(row, enclosure::kIndex));
  return send_on_trap_object(*this, make(kEnclosureLayout, file, nullptr), row, trap_def(id)->items, id, trap_);
}

// The name carries chassis and index, as a blade row's own name does: "trap_22028.1.2.1" is blade
// 1 of chassis 2.
int RackObjects::trap_blade_object(int id, const Bytes<blade::kSize>& row) {
  const std::string file = "trap_" + std::to_string(id) + ".1." + std::to_string(get_int(row, blade::kChassis)) + "." +
                           std::to_string(get_int(row, blade::kIndex));
  return send_on_trap_object(*this, make(kBladeLayout, file, nullptr), row, trap_def(id)->items, id, trap_);
}

}  // namespace zagrackd
