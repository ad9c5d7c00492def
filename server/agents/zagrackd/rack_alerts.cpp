// Alert queue, fuse lookup, roll-up, and the alert dispatcher with its three
// decoders (power enclosure, blade state, rack changes).
#include "server/agents/zagrackd/rack_alerts.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "server/agents/zagrackd/rack_agent.h"

namespace zagrackd {

// Buffers raw alerts in a mutex-guarded first-in, first-out list, and turns an alert handed to the
// agent into record updates and traps. alert_callback appends a copy and raises alert_pending;
// take_alert pops the oldest. RackAgent::dispatch picks a decoder by command byte, and the
// decoders find the enclosure by address, clear the valid bit on stale cached objects, edit rows
// in records_, refresh the matching group, call rollup and usually send a trap. The queue accepts
// nothing until alert_queue_init has succeeded.
std::atomic<int> alert_pending{0};

namespace {

struct Node {
  Node* next;
  int length;
  std::uint8_t bytes[72];
};
// The members add up to 84 bytes with 8-byte pointers, padded to 88, or exactly 80 with 4-byte
// pointers.
static_assert(sizeof(Node) == 88 || sizeof(Node) == 80);

pthread_mutex_t g_mu;
bool g_ready = false;
Node* g_head = nullptr;
Node* g_tail = nullptr;
// Called by take_alert when it finds the queue empty; null means no call.
void (*g_empty_hook)() = nullptr;

}  // namespace

// A repeated call returns 0 without touching the live mutex. g_ready is set only after the mutex
// exists, because the other queue functions test it before locking.
int alert_queue_init() {
  if (g_ready) return 0;
  if (pthread_mutex_init(&g_mu, nullptr) != 0) return -1;
  g_ready = true;
  return 0;
}

void alert_queue_destroy() {
  if (!g_ready) return;
  // Draining must come before g_ready is cleared, since take_alert returns -1 once the queue is
  // not ready and the remaining nodes would stay allocated. The last pass finds the queue empty,
  // so it also runs the empty hook.
  while (take_alert(nullptr) == 0) {
  }
  pthread_mutex_destroy(&g_mu);
  g_ready = false;
}

// Returns 0 even when the alert is dropped: null or empty data, failed allocation, queue not ready
// or failed lock. Input longer than 72 bytes is cut to 72.
int alert_callback(int length, const unsigned char* data) {
  if (!data || length <= 0) return 0;
  // Zeroed memory matters: the decoders read fixed offsets without checking the length, so bytes
  // past a short alert must read as zero.
  auto* node = static_cast<Node*>(std::calloc(1, sizeof(Node)));
  if (!node) return 0;
  node->length = length > 72 ? 72 : length;
  std::memcpy(node->bytes, data, static_cast<std::size_t>(node->length));
  if (!g_ready || pthread_mutex_lock(&g_mu) != 0) {
    std::free(node);
    return 0;
  }
  if (g_tail)
    g_tail->next = node;
  else
    g_head = node;
  g_tail = node;
  pthread_mutex_unlock(&g_mu);
  // Raised after the node is linked, so a reader that sees the flag can already find the alert.
  alert_pending = 1;
  return 0;
}

// Returns 0 when a node was removed, 1 when the queue was empty, -1 when it is not ready or the
// lock fails. A null record discards the alert.
int take_alert(AlertRecord* record) {
  if (!g_ready || pthread_mutex_lock(&g_mu) != 0) return -1;
  Node* node = g_head;
  if (node) {
    g_head = node->next;
    // Removing the last node must clear the tail too, or the next append would write through a
    // freed node.
    if (!g_head) g_tail = nullptr;
  }
  pthread_mutex_unlock(&g_mu);
  if (!node) {
    // Runs after the mutex is released, so the hook may itself use the queue without deadlocking.
    if (g_empty_hook) g_empty_hook();
    return 1;
  }
  if (record) {
    record->length = node->length;
    std::memcpy(record->data, node->bytes, sizeof record->data);
  }
  std::free(node);
  return 0;
}

void set_empty_queue_hook(void (*hook)()) { g_empty_hook = hook; }

// Maps a kind and 1-based bay to a fuse index from 0 to 19, or -1. For kind 14, bays 1 and 9 both
// give 0 and bay 16 gives 7, so two rows of eight share indexes. For kind 13, bay 1 gives 16, bay
// 4 gives 19, and bay 5 falls out of range.
int fuse_element(int kind, int bay) {
  int index = -1;
  if (kind == 14) index = bay <= 8 ? bay - 1 : bay - 9;
  if (kind == 13) index = bay + 15;
  return index >= 0 && index <= 19 ? index : -1;
}

// The worst condition wins: one 4 makes the result 4, otherwise one 3 makes it 3, otherwise 2.
// Values such as 0 or 1 don't count against the rack. The two flags let the caller add trouble
// seen outside these records.
int rollup_condition(const RackRecords& records, bool degraded_seen, bool failed_seen) {
  bool failed = failed_seen, degraded = degraded_seen;
  auto fold = [&](int condition) {
    failed |= condition == 4;
    degraded |= condition == 3;
  };
  for (const EnclosureRecord& r : records.records) {
    fold(get_int(r.enclosure, enclosure::kCondition));
    if (r.power) {
      fold(get_int(r.power_row, power_enclosure::kCondition));
      for (std::size_t i = 0; i < r.supplies.size(); ++i) {
        const int a = get_int(r.supplies[i], supply::kCondition);
        // A supply carries two conditions and the worse one counts, so 2 and 3 give degraded. A
        // missing second entry reads as 0, which has no effect.
        const int b = i < r.second_condition.size() ? r.second_condition[i] : 0;
        if (a == 4 || b == 4)
          failed = true;
        else if (a == 3 || b == 3)
          degraded = true;
      }
    }
    for (const auto& f : r.fuses) fold(get_int(f, fuse::kCondition));
  }
  return failed ? 4 : degraded ? 3 : 2;
}

// ---------------------------------------------------------------- decoders

namespace {

// The address is big-endian: bytes 0x01 and 0x02 give 0x0102.
std::uint16_t address_of(const std::uint8_t* c) { return static_cast<std::uint16_t>((c[6] << 8) | c[7]); }

// The condition an alert's severity byte gives.
int severity_condition(int severity) { return severity == 15 ? 4 : severity == 9 ? 3 : 2; }

}  // namespace

EnclosureRecord* RackAgent::record_by_address(std::uint16_t address) {
  for (auto& r : records_.records)
    if (get_int(r.enclosure, enclosure::kAddress) == address) return &r;
  return nullptr;
}

// Bays count from 1. Owner is written only on success, so callers must check the result before
// using it.
Bytes<supply::kSize>* RackAgent::supply_by(std::uint16_t address, int bay, EnclosureRecord** owner) {
  EnclosureRecord* r = record_by_address(address);
  if (!r || !r->power || bay < 1 || bay > static_cast<int>(r->supplies.size())) return nullptr;
  if (owner) *owner = r;
  return &r->supplies[static_cast<std::size_t>(bay - 1)];
}

// Clears status bit 2, which marks a cached payload as usable. The rack's own address is held in
// view_->local and not looked up among the components.
void RackAgent::invalidate_component(std::uint16_t address) {
  if (address == view_->rack_address) {
    view_->local.health.status &= ~2u;
    view_->local.info[3].status &= ~2u;
    return;
  }
  for (int k = 0; k < view_->component_count; ++k) {
    Component& c = view_->components[k];
    if (c.address != address) continue;
    for (RackObject* o : {&c.health, &c.info6, &c.chassis}) o->status &= ~2u;
    for (auto& b : c.bay_health) b.status &= ~2u;
  }
}

void RackAgent::dispatch(const AlertRecord& alert, int& delay_ms) {
  // The delay is only ever raised, even for short or unknown alerts: 500 becomes 2000, while 30000
  // stays.
  if (delay_ms < 2000) delay_ms = 2000;
  if (alert.length < 6) return;
  const std::uint8_t* c = alert.data + 5;  // c[0] is the command byte
  const int n = alert.length - 5;          // bytes from the command on; zero beyond
  switch (c[0]) {
    case 0x0b:
      power_alert(c, n);
      break;
    case 0x0e:
      blade_alert(c, n);
      break;
    case 0x22:
      rack_alert(c, n, delay_ms);
      break;
    default:
      break;
  }
}

void RackAgent::power_alert(const std::uint8_t* c, int) {
  const std::uint16_t address = address_of(c);
  const int bay = c[8];
  EnclosureRecord* owner = nullptr;
  auto invalidate_bay = [&] {
    for (int k = 0; k < view_->component_count; ++k) {
      Component& comp = view_->components[k];
      if (comp.address != address) continue;
      comp.chassis.status &= ~2u;
      if (bay >= 1 && bay <= kMaxBays) comp.bay_health[bay - 1].status &= ~2u;
    }
  };
  // Writes both copies of the condition because rollup_condition folds both, and an old 4 left in
  // either would keep the rack failed. Needs owner from a successful supply_by.
  auto set_condition = [&](Bytes<supply::kSize>& s, int condition) {
    put_int(s, supply::kCondition, condition);
    owner->second_condition[static_cast<std::size_t>(bay - 1)] = condition;
  };
  switch (c[1]) {
    case 1: {
      // Done before the lookup, so the cached bay is dropped even when no supply record matches.
      invalidate_bay();
      Bytes<supply::kSize>* s = supply_by(address, bay, &owner);
      if (!s) return;
      set_condition(*s, severity_condition(c[4]));
      put_int(*s, supply::kStatus, c[9]);
      put_int(*s, supply::kTrapSeq, c[2]);
      groups_.refresh_supplies(records_);
      rollup();
      groups_.trap_supply(22013, *s);
      break;
    }
    case 4: {
      Bytes<supply::kSize>* s = supply_by(address, bay, &owner);
      // Sends the trap from the row as it stands; no field changes, so nothing is refreshed.
      if (s) groups_.trap_supply(22016, *s);
      break;
    }
    case 5: {
      invalidate_bay();
      Bytes<supply::kSize>* s = supply_by(address, bay, &owner);
      if (!s) return;
      put_int(*s, supply::kPresent, 3);
      set_condition(*s, 2);
      put_int(*s, supply::kStatus, 1);
      put_int(*s, supply::kInputLine, 1);
      // Polls until a fetch succeeds with payload byte 18 no longer 0x80, for at most 30 tries or
      // until shutdown. However the loop ends, the new row is still published. The result goes
      // into a local object, leaving the cache alone.
      for (int i = 0; i < 30 && !rack_stopping(); ++i) {
        pause(wait_ms("TORVEX_RACK_SUPPLY_WAIT_MS", 2000));
        RackObject h;
        if (fetch_rack_object('H', address, static_cast<std::uint8_t>(bay), 3, h, 0) == 0 && h.payload()[18] != 0x80)
          break;
      }
      put_int(*s, supply::kTrapSeq, c[2]);
      groups_.refresh_supplies(records_);
      rollup();
      groups_.trap_supply(22017, *s);
      break;
    }
    case 6: {
      EnclosureRecord* r = record_by_address(address);
      if (!r || !r->power) return;
      put_int(r->power_row, power_enclosure::kRedundant, c[4] < 9 ? 3 : 2);
      groups_.refresh_power_enclosures(records_);
      rollup();
      break;
    }
    case 8: {
      Bytes<supply::kSize>* s = supply_by(address, bay, &owner);
      if (!s) return;
      // Above 6 the alert reports a line problem: c[9] is stored, and severity 9 gives condition
      // 3, 15 gives 4. At 6 or below, line status and condition both return to their normal
      // values, 1 and 2.
      if (c[4] > 6) {
        put_int(*s, supply::kInputLine, c[9]);
        set_condition(*s, severity_condition(c[4]));
      } else {
        put_int(*s, supply::kInputLine, 1);
        set_condition(*s, 2);
      }
      put_int(*s, supply::kTrapSeq, c[2]);
      groups_.refresh_supplies(records_);
      rollup();
      groups_.trap_supply(22019, *s);
      break;
    }
    case 9:
      groups_.refresh_power_enclosures(records_);
      rollup();
      break;
    default:
      break;
  }
}

void RackAgent::blade_alert(const std::uint8_t* c, int) {
  // Only subtype 5 for element kind 14 is handled, the same kind that rack_alert treats as a
  // blade.
  if (c[1] != 5 || c[9] != 14) return;
  EnclosureRecord* r = record_by_address(address_of(c));
  if (!r || !r->server) return;
  // The sequence is stored only if the alert names this blade's own bay; the refresh and roll-up
  // below run either way.
  if (c[8] == get_int(r->blade, blade::kPosition)) put_int(r->blade, blade::kTrapSeq, c[2]);
  groups_.refresh_blade(records_);
  rollup();
}

void RackAgent::enclosure_change(const std::uint8_t* c, int, bool inserted) {
  const std::uint16_t address = address_of(c);
  // Waits a random 0 to 149 steps; a random value of 160 gives 10 steps, or 1000 with a step of
  // 100.
  pause(env_.random() % 150 * wait_ms("TORVEX_RACK_REMOVAL_STEP_MS", 100));
  invalidate_component(address);
  view_->rack_list.status &= ~2u;
  view_->local.info[5].status &= ~2u;
  const int id = inserted ? 22004 : 22003;
  // A known enclosure sends its trap from the live row. An unknown one gets a temporary row below,
  // which is never added to records_.
  if (EnclosureRecord* r = record_by_address(address)) {
    if (!inserted) put_int(r->enclosure, enclosure::kTrapSeq, c[2]);
    groups_.refresh_enclosures(records_);
    rollup();
    groups_.trap_enclosure(id, r->enclosure);
    return;
  }
  Bytes<enclosure::kSize> row{};
  put_int(row, enclosure::kRack, 1);
  put_int(row, enclosure::kIndex, 0);
  put_int(row, enclosure::kCondition, 1);
  put_int(row, enclosure::kAddress, address);
  put_int(row, enclosure::kTrapSeq, c[2]);
  const RackObject& list = view_->rack_list;
  for (int i = 0; i < list.count() && i < 8; ++i)
    if (entry_word(list, i, 7) == address) put_text(row, enclosure::kSerial, 32, entry_serial(list, i));
  auto block = [&](int sub) {
    const RackObject& b = view_->local.info[sub];
    return b.status & 2 ? std::string(reinterpret_cast<const char*>(b.payload()), strnlen(reinterpret_cast<const char*>(b.payload()), 32))
                        : std::string();
  };
  put_text(row, enclosure::kRackName, 32, block(2));
  put_text(row, enclosure::kRackUid, 32, block(5));
  groups_.trap_enclosure_object(id, row);
}

void RackAgent::rack_alert(const std::uint8_t* c, int n, int& delay_ms) {
  const std::uint16_t address = address_of(c);
  EnclosureRecord* r = record_by_address(address);
  switch (c[1]) {
    case 1: {  // a blade refused power
      if (!r || !r->server) return;
      static const int traps[4] = {22022, 22023, 22024, 22025};
      // c[9] is unsigned, so one upper bound protects the table: 2 sends 22024, while 4 sends no
      // trap but still updates the row.
      if (c[9] <= 3) groups_.trap_blade(traps[c[9]], r->blade);
      put_int(r->blade, blade::kTrapSeq, c[2]);
      groups_.refresh_blade(records_);
      rollup();
      break;
    }
    case 2: {  // powered on by manual override
      if (!r || !r->server || c[8] != get_int(r->blade, blade::kPosition)) return;
      // The trap needs a blank name, so it is built on a copy and the stored blade keeps its own.
      Bytes<blade::kSize> copy = r->blade;
      put_int(copy, blade::kIndex, c[8]);
      put_int(copy, blade::kPosition, c[8]);
      put_text(copy, blade::kName, 32, "");
      put_int(copy, blade::kTrapSeq, c[2]);
      groups_.trap_blade_object(22026, copy);
      break;
    }
    case 3: {  // a fuse
      // Fuse alerts are handled only for addresses that are not among the view's components.
      for (int k = 0; k < view_->component_count; ++k)
        if (view_->components[k].address == address) return;
      if (!r) return;
      const int index = fuse_element(c[9], c[8]);
      // fuse_element allows up to 19, but this enclosure may hold fewer fuses, so its own size is
      // checked as well.
      if (index < 0 || index >= static_cast<int>(r->fuses.size())) return;
      auto& f = r->fuses[static_cast<std::size_t>(index)];
      put_int(f, fuse::kCondition, c[4] == 15 ? 4 : c[4] == 9 ? 3 : 2);
      put_int(f, fuse::kTrapSeq, c[2]);
      groups_.refresh_fuses(records_);
      rollup();
      groups_.trap_fuse(22027, f);
      break;
    }
    case 6:
      if (!r) return;
      if (r->power) put_int(r->power_row, power_enclosure::kLoadBalanced, c[4] > 6 ? 2 : 3);
      // Runs for enclosures without power records too; only the load-balance field above depends
      // on them.
      groups_.refresh_power_enclosures(records_);
      rollup();
      groups_.trap_enclosure(22030, r->enclosure);
      break;
    case 7:
    case 8:
    case 12:
      if (!r) return;
      groups_.refresh_power_enclosures(records_);
      rollup();
      groups_.trap_enclosure(c[1] == 7 ? 22031 : c[1] == 8 ? 22032 : 22033, r->enclosure);
      break;
    case 9:
      enclosure_change(c, n, false);
      break;
    case 10:
      enclosure_change(c, n, true);
      if (delay_ms < 30000) delay_ms = 30000;
      break;
    case 11: {  // a name changed
      if (c[8] != 2 && c[8] != 1) return;
      // The fetch below reads from the rack's own address, so an enclosure name is accepted only
      // for that enclosure.
      if (c[8] == 2 && (!r || address != view_->rack_address)) return;
      pause(wait_ms("TORVEX_RACK_NAME_WAIT_MS", 2000) + env_.random() % 2000 / 1000);
      // c[8] of 2 selects the enclosure name in block 3, and 1 the rack name in block 2. The fetch
      // writes straight into the cached block, and a failure leaves the record's name unchanged.
      RackObject& block = view_->local.info[c[8] == 2 ? 3 : 2];
      if (fetch_rack_object('S', view_->rack_address, c[8] == 2 ? 3 : 2, 11, block, 0) != 0) return;
      // The length is capped at 32 because the payload may fill the field without a terminating
      // zero.
      const std::string name(reinterpret_cast<const char*>(block.payload()),
                             strnlen(reinterpret_cast<const char*>(block.payload()), 32));
      if (c[8] == 2) {
        put_text(r->enclosure, enclosure::kName, 32, name);
        groups_.refresh_enclosures(records_);
        rollup();
        groups_.trap_enclosure(22002, r->enclosure);
      } else {
        put_text(records_.asset, asset::kName, 32, name);
        put_int(records_.asset, asset::kTrapSeq, c[2]);
        groups_.refresh_asset(records_);
        rollup();
        groups_.trap_asset(22001, records_);
      }
      break;
    }
    case 13:
      if (!r) return;
      // Values other than 1 and 2 send no trap, but the power data is still refreshed.
      if (c[8] == 1) groups_.trap_enclosure(22034, r->enclosure);
      if (c[8] == 2) groups_.trap_enclosure(22035, r->enclosure);
      groups_.refresh_power_enclosures(records_);
      rollup();
      break;
    case 19:
    case 20: {
      if (!r) return;
      if (c[9] != 14) {
        if (r->connectors.empty()) return;
        // A c[8] of 1 picks the first connector and anything else the second, or the first again
        // if there is only one. The empty check above keeps size() - 1 from wrapping around.
        auto& conn = r->connectors[c[8] == 1 ? 0 : std::min<std::size_t>(1, r->connectors.size() - 1)];
        put_int(conn, connector::kPresent, c[1] == 19 ? 2 : 3);
        groups_.refresh_connectors(records_);
        rollup();
        return;
      }
      if (!r->server) return;
      // Insertion (19) and removal (20) are reported on a copy, so the stored blade row does not
      // change.
      Bytes<blade::kSize> copy = r->blade;
      put_int(copy, blade::kIndex, c[8]);
      put_int(copy, blade::kPosition, c[8]);
      put_int(copy, blade::kPresent, c[1] == 19 ? 2 : 3);
      put_text(copy, blade::kName, 32, "");
      put_int(copy, blade::kTrapSeq, c[2]);
      groups_.trap_blade_object(c[1] == 19 ? 22028 : 22029, copy);
      break;
    }
    case 21:
      view_->local.health.status &= ~2u;
      view_->local.info[3].status &= ~2u;
      // Drops the cached state of every component, even when the alert's address matches no
      // record.
      for (int k = 0; k < view_->component_count; ++k) invalidate_component(view_->components[k].address);
      view_->rack_list.status &= ~2u;
      if (r && r->power) {
        groups_.refresh_power_enclosures(records_);
        rollup();
        groups_.trap_enclosure(22036, r->enclosure);
      }
      if (delay_ms < 30000) delay_ms = 30000;
      break;
    default:
      break;
  }
}

}  // namespace zagrackd
