#include "server/agents/zaghealthd/health_agent.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "driver/include/vqxhealth_ioctl.h"
#include "framework/agent.h"
#include "framework/lib.h"
#include "platform/devseam/devseam.h"
#include "platform/override.h"
#include "platform/root.h"
#include "server/agents/zaghealthd/health_asr.h"
#include "server/agents/zaghealthd/health_env.h"
#include "server/agents/zaghealthd/health_util.h"
#include "server/agents/zaghealthd/health_evtlog.h"
#include "server/agents/zaghealthd/health_irc.h"
#include "server/agents/zaghealthd/health_logs.h"
#include "server/agents/zaghealthd/health_post.h"
#include "server/rom/rom.h"
#include "server/seheshm/seheshm.h"

namespace zaghealthd {
namespace {

HealthAgent* g_agent = nullptr;

int poll_freq_action(int phase, obj_t* obj, info_t* info, void* value, unsigned) {
  return g_agent ? g_agent->set_poll_freq(phase, obj, info, value) : -1;
}

constexpr int kMibBranch = 6;
constexpr const char* kModuleName = "Torvex Health Agent for RedHat Linux";
constexpr const char* kModulePurpose = "To collect server Health data.";

// The command of kcsm that answers the fan configuration record.
constexpr unsigned long kCsmFanConfig = 49;

}  // namespace

int rollup(const std::array<int, kSlots>& slots) {
  int value = 1;
  for (int s : slots) {
    if (s == 2 && value == 1) value = 2;
    if (s == 3) value = 3;
    if (s == 4) return 4;
  }
  return value;
}

std::string health_dir() { return "health"; }

HealthAgent::HealthAgent(Q_NODE** objects, std::string dir, Env env)
    : objects_(objects), dir_(std::move(dir)), env_(std::move(env)) {
  g_agent = this;
  if (!env_.sleep_ms) env_.sleep_ms = [](int ms) { usleep(static_cast<useconds_t>(ms) * 1000); };
  if (!env_.log) env_.log = [](const char* line) { agentlog_fprintf(stderr, "%s", line); };
  if (!env_.trap) env_.trap = [](obj_t*, const int*, int, const char*, int) { return 0; };
  asr_ = std::make_unique<AsrModule>(*this);
  post_ = std::make_unique<PostModule>(*this);
  crit_ = std::make_unique<CritLogModule>(*this);
  corr_ = std::make_unique<CorrLogModule>(*this);
  events_ = std::make_unique<EventLogModule>(*this);
  envmod_ = std::make_unique<EnvModule>(*this);
  util_ = std::make_unique<UtilModule>(*this);
}

HealthAgent::~HealthAgent() {
  close_nodes();
  if (g_agent == this) g_agent = nullptr;
}

void HealthAgent::log(const char* line) const { env_.log(line); }

void HealthAgent::trace(const char* line) const {
  if (!env_.debug || !env_.debug()) return;
  std::fputs(line, stdout);
  std::fflush(stdout);
}

obj_t* HealthAgent::find(const std::string& leaf) const { return find_obj(objects_, 0, ("health/" + leaf).c_str()); }

int HealthAgent::open_nodes(int attempts, bool log_absence) {
  const long pause = static_cast<long>(torvex::env_override("TORVEX_ROM_RETRY_MS", 5000, 600000));
  // krom up to `attempts` times (the driver may be starting), the others once each.
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    nodes_.krom = torvex::dev_open(VQXHEALTH_KROM, O_RDONLY);
    if (nodes_.krom >= 0) break;
    if (stopping()) return -1;
    if (attempt < attempts) env_.sleep_ms(static_cast<int>(pause));
  }
  if (nodes_.krom < 0) {
    if (log_absence) log("ERROR: Failed to open /dev/vqxhealth/krom.\n");
    return -1;
  }
  struct {
    int* fd;
    const char* path;
  } others[] = {{&nodes_.kcsm, VQXHEALTH_KCSM}, {&nodes_.kecc, VQXHEALTH_KECC}, {&nodes_.kasr, VQXHEALTH_KASR},
                {&nodes_.kevt, VQXHEALTH_KEVT}, {&nodes_.kdt, VQXHEALTH_KDT}};
  for (auto& n : others) {
    *n.fd = torvex::dev_open(n.path, O_RDONLY);
    if (*n.fd < 0) {
      char line[128];
      std::snprintf(line, sizeof line, "WARNING: Cannot open %s.\n", n.path);
      log(line);
    }
  }
  return 0;
}

int HealthAgent::reopen_nodes() {
  // The driver makes krom last: a driver whose krom does not open is not
  // (yet) back, and none of its nodes is used. A poll (or the start) waits
  // for it as the start does, once per poll; any other request (a SET, whose
  // answer is awaited) tries once.
  close_nodes();
  const int attempts = (polling_ && !poll_waited_) || !started_ ? 6 : 1;
  if (open_nodes(attempts, !driver_away_) != 0) {
    close_nodes();
    driver_away_ = true;
    if (polling_) poll_waited_ = true;
    return -1;
  }
  driver_away_ = false;
  ++driver_restarts_;
  return nodes_.krom;
}

long long HealthAgent::node_request(int Nodes::*node, const std::function<long long(int)>& request) {
  if (nodes_.*node < 0) {
    // Closed for a driver that did not answer: opened again now, on every
    // route (a poll, a SET, a trap's data), once the driver is back.
    if (driver_away_) {
      if (reopen_nodes() < 0) {
        errno = ENODEV;
        return -1;
      }
    }
    // A node that did not open with the others is not asked (nor opened
    // again): its module reports its data as not available.
    if (nodes_.*node < 0) {
      errno = EBADF;
      return -1;
    }
  }
  return torvex::dev_request_reopening(
      &(nodes_.*node), [this, node] { return reopen_nodes() < 0 ? -1 : nodes_.*node; }, request);
}

int HealthAgent::ioctl(int Nodes::*node, unsigned long cmd, void* arg) {
  return static_cast<int>(node_request(node, [&](int fd) -> long long { return torvex::dev_ioctl(fd, cmd, arg); }));
}

int HealthAgent::ioctl(int Nodes::*node, unsigned long cmd, unsigned long arg) {
  return static_cast<int>(node_request(node, [&](int fd) -> long long { return torvex::dev_ioctl(fd, cmd, arg); }));
}

void HealthAgent::after_driver_restart() {
  if (restarts_seen_ == driver_restarts_) return;
  restarts_seen_ = driver_restarts_;
  get_driver_variables();
}

void HealthAgent::close_nodes() {
  for (int* fd : {&nodes_.krom, &nodes_.kcsm, &nodes_.kecc, &nodes_.kasr, &nodes_.kevt, &nodes_.kdt}) {
    if (*fd >= 0) torvex::dev_close(*fd);
    *fd = -1;
  }
}

void HealthAgent::get_driver_variables() {
  // The record is up to 16 bytes; a failed command leaves it zero.
  std::uint8_t fans[16] = {};
  if (ioctl(&Nodes::kcsm, kCsmFanConfig, fans) < 0) std::memset(fans, 0, sizeof fans);
  std::memcpy(driver_.fan_config.data(), fans, sizeof fans);

  std::uint32_t status = 0;
  const int r = ioctl(&Nodes::kcsm, CSM_GET_CSM_STATUS, &status);
  if (r < 0) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "##### get_driver_variables: ioctl dev_csm CSM_GET_CSM_STATUS failed. return code = %d, errno = %d\n",
                  r, errno);
    log(line);
    std::fputs(line, stdout);
  } else {
    driver_.controller_status = status;
  }
  std::uint32_t state = 0;
  if (ioctl(&Nodes::kcsm, CSM_GET_STATE, &state) < 0) state = 0;
  driver_.controller_state = state;
  if (driver_.controller_status & 1) driver_.controller_present = 1;

  if (nodes_.kevt >= 0) {
    std::uint32_t present = 0;
    if (ioctl(&Nodes::kevt, EVT_PRESENT, &present) < 0) {
      log("ERROR: ioctl dev_kevt EVT_PRESENT failed!\n");
      present = 0;
    }
    driver_.event_log_present = present;
  }
  // The data-table probes of temperature sensors, fans and power supplies.
  driver_.temperature_probe = envmod_->temperature_probe();
  driver_.fan_probe = envmod_->fan_probe();
  driver_.power_supply_probe = envmod_->power_supply_probe();
}

int HealthAgent::create_common() {
  obj_t* common = create_obj(objects_, get_id(), (dir_ + "/OsCommon").c_str(), 0, 4, 1);
  if (!common) return -1;
  init_info(0, &common->info()[0], "vqxHeOsCommonPollFreq", 4, ITEM_SIGNED, ACCESS_RDWR, STATE_ENABLED,
            common->data(), poll_freq_action);
  obj_set_int(common, 0, static_cast<std::int32_t>(env_.poll_time ? env_.poll_time() : 30));
  log_data(common);

  obj_t* module = create_obj(objects_, get_id(), (dir_ + "/OsCommonModule.0").c_str(), 1, 532, 5);
  if (!module) return -1;
  char* d = module->data();
  info_t* in = module->info();
  init_info(0, &in[0], "vqxHeOsCommonModuleIndex", 4, ITEM_SIGNED, ACCESS_RD, STATE_ENABLED, d, nullptr);
  init_info(1, &in[1], "vqxHeOsCommonModuleName", 256, ITEM_STRING, ACCESS_RD, STATE_ENABLED, d + 4, nullptr);
  init_info(2, &in[2], "vqxHeOsCommonModuleVersion", 6, ITEM_STRING, ACCESS_RD, STATE_ENABLED, d + 260, nullptr);
  init_info(3, &in[3], "vqxHeOsCommonModuleDate", 7, ITEM_RAW, ACCESS_RD, STATE_ENABLED, d + 266, nullptr);
  init_info(4, &in[4], "vqxHeOsCommonModulePurpose", 256, ITEM_STRING, ACCESS_RD, STATE_ENABLED, d + 273, nullptr);
  obj_set_int(module, 0, 0);
  obj_set_text(module, 1, kModuleName, std::strlen(kModuleName));
  const std::uint8_t date[7] = {};
  obj_set_raw(module, 3, date, sizeof date);
  obj_set_text(module, 4, kModulePurpose, std::strlen(kModulePurpose));
  log_data(module);
  return 0;
}

int HealthAgent::create_health() {
  obj_t* health = create_obj(objects_, get_id(), (dir_ + "/health").c_str(), 0, 4, 1);
  if (!health) return -1;
  init_info(0, &health->info()[0], "vqxHeMibCondition", 4, ITEM_SIGNED, ACCESS_RD, STATE_ENABLED, health->data(),
            nullptr);
  obj_set_int(health, 0, 2);
  log_data(health);
  // The memory configuration: type code (low seven bits of byte 3) and the
  // error-count threshold (bytes 4-5 when not zero, else 5).
  std::uint8_t config[8] = {};
  unsigned length = sizeof config;
  if (find_rom_record(12, config, &length) == 0) {
    memory_type_ = config[3] & 0x7F;
    if (const int t = config[4] | config[5] << 8) memory_threshold_ = t;
  }

  obj_t* rev = create_obj(objects_, get_id(), (dir_ + "/health_rev").c_str(), 0, 8, 2);
  if (!rev) return -1;
  init_info(0, &rev->info()[0], "vqxHeMibRevMajor", 4, ITEM_SIGNED, ACCESS_RD, STATE_ENABLED, rev->data(), nullptr);
  init_info(1, &rev->info()[1], "vqxHeMibRevMinor", 4, ITEM_SIGNED, ACCESS_RD, STATE_ENABLED, rev->data() + 4,
            nullptr);
  obj_set_int(rev, 0, get_mib_major_revision(kMibBranch));
  obj_set_int(rev, 1, get_mib_minor_revision(kMibBranch));
  log_data(rev);
  return 0;
}

int HealthAgent::irc_init() {
  obj_t* irc = create_obj(objects_, get_id(), (dir_ + "/irc").c_str(), 0, 4, 1);
  if (!irc) return -1;
  init_info(0, &irc->info()[0], "vqxHeIRCStatus", 4, ITEM_SIGNED, ACCESS_RD, STATE_ENABLED, irc->data(), nullptr);
  obj_set_int(irc, 0, irc_status(krom()));
  log_data(irc);
  return 0;
}

int HealthAgent::update_health_condition(int condition, int slot) {
  if (slot < 0 || slot >= kSlots) return -1;
  slots_[static_cast<std::size_t>(slot)] = condition;
  obj_t* health = find("health");
  if (!health) return -1;
  obj_set_int(health, 0, rollup(slots_));
  log_data(health);
  return 0;
}

void HealthAgent::report_condition(int condition, int slot, bool* was_ok) {
  if (condition != 2) {
    update_health_condition(condition, slot);
    *was_ok = false;
  } else if (!*was_ok) {
    update_health_condition(condition, slot);
    *was_ok = true;
  }
}

void HealthAgent::post_cpu_marks(const std::vector<std::pair<int, int>>& marks) {
  seheshm::Client shm;
  if (!shm.attached()) return;
  seheshm::Segment* seg = shm.segment();
  // Only while the standard-equipment agent has taken the previous marks.
  if (seheshm::load_acquire(seg->cpu_flags_consumed) == 0) return;
  const std::size_t n = shm.cpu_count();
  for (std::size_t i = 0; i < n; ++i) seg->threshold_passed[i] = 0;
  for (const auto& [slot, socket] : marks) {
    for (std::size_t i = 0; i < n; ++i) {
      if (seg->slot[i] == slot && seg->socket[i] == socket) {
        seg->threshold_passed[i] = 1;
        break;
      }
    }
  }
  seheshm::store_release(seg->cpu_flags_consumed, 0);
}

int HealthAgent::set_poll_freq(int phase, obj_t* obj, info_t* info, void* value) {
  trace("entering: OsCommon's set_action\n");
  if (!obj || !info || !value || info != &obj->info()[0]) return -1;
  std::int32_t v;
  std::memcpy(&v, value, 4);
  // Below 1 would stop polling (a negative period is a huge unsigned one);
  // above the bound the agent would fall silent.
  if (v < 1 || static_cast<unsigned>(v) > kMaxSetPollTime) return -1;
  if (phase == 2) {
    obj_set_int(obj, 0, v);
    if (env_.set_poll) env_.set_poll(static_cast<unsigned>(v));
    log_data(obj);
  }
  return 0;
}

int HealthAgent::init() {
  remove_all_dir(dir_.c_str());
  if (create_dir(dir_.c_str(), 1) != 0) return -1;
  // A stop asked for while the driver does not run yet ends the start: its
  // calls fail at once with EINTR, and each further call would wait again.
  if (open_nodes(6, true) != 0 || stopping()) return -1;
  get_driver_variables();
  if (stopping()) return -1;
  if (create_common() != 0 || create_health() != 0) return -1;
  if (post_->init() != 0) return -1;
  if (irc_init() != 0 || stopping()) return -1;
  if (poll() != 0) return -1;
  started_ = true;
  return 0;
}

int HealthAgent::poll() {
  polling_ = true;
  poll_waited_ = false;
  after_driver_restart();
  const int r = poll_modules();
  // (A driver restarted during this poll is asked again before the next.)
  after_driver_restart();
  polling_ = false;
  if (r != 0 && driver_away_)
    log("ERROR: The health driver is not back (/dev/vqxhealth/krom does not open): the agent ends.\n");
  return r;
}

int HealthAgent::poll_modules() {
  // The modules in their fixed order.
  if (crit_->poll() != 0) return -1;
  if (corr_->poll() != 0) return -1;
  if (driver_.event_log_present != 0 && events_->poll() != 0) return -1;
  if (asr_->poll() != 0) return -1;
  if (envmod_->ftps_poll() != 0) return -1;
  if (envmod_->thermal_poll() != 0) return -1;
  if (envmod_->thermal_fan_poll() != 0) return -1;
  if (envmod_->mgmt_info_poll() != 0) return -1;
  if (envmod_->res_mem_poll() != 0) return -1;
  if (driver_.temperature_probe == 0 && envmod_->temperature_poll() != 0) return -1;
  if (driver_.fan_probe == 0 && envmod_->redundant_fan_poll() != 0) return -1;
  if (driver_.power_supply_probe == 0) {
    if (envmod_->power_supply_poll() != 0) return -1;
  } else if (driver_.power_supply_reprobes < 50) {
    driver_.power_supply_probe = envmod_->power_supply_probe();  // used from the next poll on
    ++driver_.power_supply_reprobes;
  }
  if (util_->eisa_util_poll() != 0) return -1;
  if (util_->pci_util_poll() != 0) return -1;
  envmod_->power_converter_poll();  // its failure does not end the poll
  return 0;
}

int HealthAgent::cleanup() {
  // One last poll, unless the start did not complete.
  if (started_ && nodes_.krom >= 0) poll();
  close_nodes();
  remove_all_dir(dir_.c_str());
  const std::string root = registry_root_path();
  if (is_empty_dir(root.c_str()) == 1) remove_all_dir(root.c_str());
  return 0;
}

}  // namespace zaghealthd
