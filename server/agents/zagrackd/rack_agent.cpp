// The rack agent's start-up, poll, clean-up and alert decoding.
#include "server/agents/zagrackd/rack_agent.h"

#include <unistd.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/lib.h"
#include "platform/override.h"
#include "server/agents/zagrackd/rack_bind.h"

namespace zagrackd {
namespace {

RackAgent* g_agent = nullptr;

int poll_freq_cb(int phase, obj_t* obj, info_t* info, void* value, unsigned) {
  return g_agent ? g_agent->set_poll_freq(phase, obj, info, value) : -1;
}

int ms(const char* name, int def) { return static_cast<int>(torvex::env_override(name, static_cast<unsigned long>(def), 600000)); }

// The seconds the poll after alerts is put off: the given pause (a random
// wait, the alerts' delay and a second), or TORVEX_RACK_ALERT_PAUSE_MS in tests.
unsigned alert_pause_s(unsigned shipped_ms) {
  constexpr unsigned long kUnset = ~0ul;
  const unsigned long ms = torvex::env_override("TORVEX_RACK_ALERT_PAUSE_MS", kUnset, 600000);
  return static_cast<unsigned>((ms == kUnset ? shipped_ms : ms) / 1000u);
}

std::uint16_t address_of(const std::uint8_t* c) { return static_cast<std::uint16_t>((c[6] << 8) | c[7]); }

// The condition an alert's severity byte gives.
int severity_condition(int severity) { return severity == 15 ? 4 : severity == 9 ? 3 : 2; }

}  // namespace

Options parse_options(int argc, char** argv) { return torvex::server::parse_agent_options(argc, argv, kOptionRules); }

RackAgent::RackAgent(Q_NODE** objects, std::string dir, Env env)
    : objects_(objects), dir_(std::move(dir)), env_(std::move(env)), view_(std::make_unique<RackView>()),
      groups_(objects, dir_, env_.trap) {
  g_agent = this;
  if (!env_.sleep_ms) env_.sleep_ms = [](int m) { usleep(static_cast<useconds_t>(m) * 1000); };
  if (!env_.random) env_.random = [] { return std::rand(); };
}

RackAgent::~RackAgent() {
  if (g_agent == this) g_agent = nullptr;
}

int RackAgent::start_client() {
  const int r = rb_run_dispatch_client(static_cast<int>(IPMB_MODE_INLINE));
  if (r != 0) return r;
  client_started_ = true;
  if (alert_queue_init() != 0) return -1;
  alert_handle_ = rb_setup_alert_handler(alert_callback);
  if (!alert_handle_) {
    alert_queue_destroy();
    return -1;
  }
  return 0;
}

int RackAgent::stop_client() {
  int r = 0;
  if (client_started_) {
    client_started_ = false;
    r = rb_end_dispatch_client();
  }
  if (alert_handle_) {
    r = rb_remove_alert_handler(alert_handle_);
    alert_queue_destroy();
    alert_handle_ = nullptr;
  }
  return r;
}

int RackAgent::do_misc() {
  if (!rev_) {
    rev_ = create_obj(objects_, get_id(), (dir_ + "/rev").c_str(), 0, 8, 2);
    if (!rev_) return -1;
    char* d = rev_->data();
    init_info(0, &rev_->info()[0], "vqxRackMibRevMajor", 4, ITEM_SIGNED, ACCESS_RD, STATE_ENABLED, d, nullptr);
    init_info(1, &rev_->info()[1], "vqxRackMibRevMinor", 4, ITEM_SIGNED, ACCESS_RD, STATE_ENABLED, d + 4, nullptr);
    obj_set_int(rev_, 0, get_mib_major_revision(22));
    obj_set_int(rev_, 1, get_mib_minor_revision(22));
  }
  log_data(rev_);
  return 0;
}

int RackAgent::do_status() {
  if (!stat_) {
    stat_ = create_obj(objects_, get_id(), (dir_ + "/stat").c_str(), 0, 12, 2);
    if (!stat_) return -1;
    char* d = stat_->data();
    std::int32_t branch = get_mib_branch(22);
    std::memcpy(d, &branch, 4);
    init_info(0, &stat_->info()[0], "vqxRackMibCondition", 4, ITEM_SIGNED, ACCESS_RD, STATE_ENABLED, d + 4, nullptr);
    init_info(1, &stat_->info()[1], "vqxRackOsCommonPollFreq", 4, ITEM_SIGNED, ACCESS_RDWR, STATE_ENABLED, d + 8,
              poll_freq_cb);
    poll_freq_ = env_.poll_time ? env_.poll_time() : 30;
  }
  obj_set_int(stat_, 0, condition_);
  obj_set_int(stat_, 1, static_cast<std::int32_t>(poll_freq_));
  log_data(stat_);
  return 0;
}

int RackAgent::set_poll_freq(int phase, obj_t* obj, info_t* info, void* value) {
  std::fputs("set_action()\n", stdout);
  if (!obj || !info || !value || info != &obj->info()[1]) return -1;
  std::int32_t v;
  std::memcpy(&v, value, 4);
  if (v <= 0) return -1;
  if (phase == 2) {
    obj_set_int(obj, 1, v);
    poll_freq_ = static_cast<unsigned>(v);
    if (env_.set_poll) env_.set_poll(poll_freq_);
  }
  return 0;
}

int RackAgent::init() {
  remove_all_dir(dir_.c_str());
  if (create_dir(dir_.c_str(), 1) != 0) return -1;
  if (!client_started_) {
    int r = -1;
    for (int attempt = 0; attempt < 7; ++attempt) {
      if (attempt) env_.sleep_ms(ms("TORVEX_RACK_START_PAUSE_MS", 5000));
      if ((r = start_client()) == 0 || client_started_) break;
    }
    if (!client_started_) return -1;
  }
  if (do_misc() != 0 || do_status() != 0) return -1;
  poll();
  return 0;
}

void RackAgent::reload() {
  refresh_topology(*view_, 0);
  if (view_->rack_list.valid() && view_->rack_list.count() >= 1) {
    build_records(*view_, records_);
    groups_.refresh_rack_groups(records_);
  } else {
    view_->rack_list.status = 0;
  }
  topology_stale_ = false;
}

int RackAgent::rollup() {
  condition_ = rollup_condition(records_, records_.degraded_seen, records_.failed_seen);
  return do_status();
}

unsigned RackAgent::poll() {
  unsigned next = env_.poll_time ? env_.poll_time() : 30;
  records_.degraded_seen = records_.failed_seen = false;
  // A dead dispatcher or a client whose alert thread ended (the server
  // stopped or restarted): start again and reload everything.
  if (client_started_ && rb_dispatch_client_state() != 0) {
    stop_client();
    topology_stale_ = true;
  }
  if (!client_started_) start_client();
  if (client_started_ && topology_stale_) reload();
  rollup();
  if (alert_pending) {
    int delay = 1000;
    bool took = false;
    AlertRecord a;
    while (take_alert(&a) == 0) {
      dispatch(a, delay);
      took = true;
    }
    if (took) next += alert_pause_s(static_cast<unsigned>(env_.random() % 150 * 100 + delay + 1000));
    alert_pending = 0;
    topology_stale_ = true;
  }
  return next;
}

int RackAgent::cleanup() {
  poll();
  remove_all_dir(dir_.c_str());
  stop_client();
  return 0;
}

EnclosureRecord* RackAgent::record_by_address(std::uint16_t address) {
  for (auto& r : records_.records)
    if (get_int(r.enclosure, enclosure::kAddress) == address) return &r;
  return nullptr;
}

Bytes<supply::kSize>* RackAgent::supply_by(std::uint16_t address, int bay, EnclosureRecord** owner) {
  EnclosureRecord* r = record_by_address(address);
  if (!r || !r->power || bay < 1 || bay > static_cast<int>(r->supplies.size())) return nullptr;
  if (owner) *owner = r;
  return &r->supplies[static_cast<std::size_t>(bay - 1)];
}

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
  auto set_condition = [&](Bytes<supply::kSize>& s, int condition) {
    put_int(s, supply::kCondition, condition);
    owner->second_condition[static_cast<std::size_t>(bay - 1)] = condition;
  };
  switch (c[1]) {
    case 1: {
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
      for (int i = 0; i < 30; ++i) {
        env_.sleep_ms(ms("TORVEX_RACK_SUPPLY_WAIT_MS", 2000));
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
  if (c[1] != 5 || c[9] != 14) return;
  EnclosureRecord* r = record_by_address(address_of(c));
  if (!r || !r->server) return;
  if (c[8] == get_int(r->blade, blade::kPosition)) put_int(r->blade, blade::kTrapSeq, c[2]);
  groups_.refresh_blade(records_);
  rollup();
}

void RackAgent::enclosure_change(const std::uint8_t* c, int, bool inserted) {
  const std::uint16_t address = address_of(c);
  env_.sleep_ms(env_.random() % 150 * ms("TORVEX_RACK_REMOVAL_STEP_MS", 100));
  invalidate_component(address);
  view_->rack_list.status &= ~2u;
  view_->local.info[5].status &= ~2u;
  const int id = inserted ? 22004 : 22003;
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
      if (c[9] <= 3) groups_.trap_blade(traps[c[9]], r->blade);
      put_int(r->blade, blade::kTrapSeq, c[2]);
      groups_.refresh_blade(records_);
      rollup();
      break;
    }
    case 2: {  // powered on by manual override
      if (!r || !r->server || c[8] != get_int(r->blade, blade::kPosition)) return;
      Bytes<blade::kSize> copy = r->blade;
      put_int(copy, blade::kIndex, c[8]);
      put_int(copy, blade::kPosition, c[8]);
      put_text(copy, blade::kName, 32, "");
      put_int(copy, blade::kTrapSeq, c[2]);
      groups_.trap_blade_object(22026, copy);
      break;
    }
    case 3: {  // a fuse
      for (int k = 0; k < view_->component_count; ++k)
        if (view_->components[k].address == address) return;
      if (!r) return;
      const int index = fuse_element(c[9], c[8]);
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
      if (c[8] == 2 && (!r || address != view_->rack_address)) return;
      env_.sleep_ms(ms("TORVEX_RACK_NAME_WAIT_MS", 2000) + env_.random() % 2000 / 1000);
      RackObject& block = view_->local.info[c[8] == 2 ? 3 : 2];
      if (fetch_rack_object('S', view_->rack_address, c[8] == 2 ? 3 : 2, 11, block, 0) != 0) return;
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
        auto& conn = r->connectors[c[8] == 1 ? 0 : std::min<std::size_t>(1, r->connectors.size() - 1)];
        put_int(conn, connector::kPresent, c[1] == 19 ? 2 : 3);
        groups_.refresh_connectors(records_);
        rollup();
        return;
      }
      if (!r->server) return;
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
