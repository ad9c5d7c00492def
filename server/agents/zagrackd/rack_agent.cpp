// The rack agent's start-up, poll and clean-up, its `rev` and `stat` objects
// and the poll-frequency SET (the alert dispatcher is in rack_alerts.cpp).
#include "server/agents/zagrackd/rack_agent.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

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

// The seconds the poll after alerts is put off: the given pause (a random
// wait, the alerts' delay and a second), or TORVEX_RACK_ALERT_PAUSE_MS in tests.
unsigned alert_pause_s(unsigned shipped_ms) {
  constexpr unsigned long kUnset = ~0ul;
  const unsigned long ms = torvex::env_override("TORVEX_RACK_ALERT_PAUSE_MS", kUnset, 600000);
  return static_cast<unsigned>((ms == kUnset ? shipped_ms : ms) / 1000u);
}

// "5", "0.2": a pause in seconds for a log line.
std::string seconds_text(int ms) {
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", ms / 1000.0);
  return text;
}

}  // namespace

int wait_ms(const char* name, int shipped) {
  return static_cast<int>(torvex::env_override(name, static_cast<unsigned long>(shipped), 600000));
}

int start_pause_ms() { return wait_ms("TORVEX_RACK_START_PAUSE_MS", 5000); }
int restart_pause_ms() { return wait_ms("TORVEX_RACK_RESTART_PAUSE_MS", 1000); }

Options parse_options(int argc, char** argv) { return torvex::server::parse_agent_options(argc, argv, kOptionRules); }

RackAgent::RackAgent(Q_NODE** objects, std::string dir, Env env)
    : objects_(objects), dir_(std::move(dir)), env_(std::move(env)), view_(std::make_unique<RackView>()),
      groups_(objects, dir_, env_.trap) {
  g_agent = this;
  if (!env_.sleep_ms) env_.sleep_ms = [](int m) { usleep(static_cast<useconds_t>(m) * 1000); };
  if (!env_.random) env_.random = [] { return std::rand(); };
}

RackAgent::~RackAgent() {
  stop_watch();
  if (g_agent == this) g_agent = nullptr;
}

void RackAgent::pause(int ms) {
  // Short steps: a stop asked for just before a step begins ends the wait
  // within one step.
  constexpr int kStep = 100;
  while (ms > 0 && !rack_stopping()) {
    const int step = std::min(ms, kStep);
    env_.sleep_ms(step);
    ms -= step;
  }
}

void RackAgent::log(const std::string& text) const {
  if (!env_.log) return;
  std::string line = kOptionRules.name;
  line += ": ";
  line += text;
  line += '\n';
  env_.log(line.c_str());
}

int RackAgent::start_client(Retry retry) {
  const int r = rb_run_dispatch_client(static_cast<int>(IPMB_MODE_INLINE));
  if (r != 0) {
    // Said once for as long as the same refusal lasts. A full client table is
    // said at start-up too: the start-up waits for a place (any client's end
    // frees one) instead of giving up, and without a word it would look hung.
    const bool full = r == -IPMB_CLIENT_TABLE_FULL;
    if (r != said_refusal_ && (full || retry == Retry::again)) {
      std::string line = "the IPMB dispatch client did not start: ";
      line += rb_start_failure_text(r);
      line += "; trying again every ";
      line += seconds_text(retry == Retry::again ? restart_pause_ms() : start_pause_ms()) + " s";
      if (full) line += " until a place frees";
      log(line);
      said_refusal_ = r;
    }
    return r;
  }
  if (said_refusal_ != 0) log("the IPMB dispatch client started");
  said_refusal_ = 0;
  client_started_ = true;
  return 0;
}

int RackAgent::stop_client(bool final) {
  int r = 0;
  if (client_started_) {
    client_started_ = false;
    r = rb_end_dispatch_client();
  }
  // The handler and the alerts a lost client queued stay for the client
  // started next and for the poll.
  if (!final) return r;
  if (alert_handle_) {
    r = rb_remove_alert_handler(alert_handle_);
    alert_handle_ = nullptr;
  }
  alert_queue_destroy();
  return r;
}

bool RackAgent::end_lost_client() {
  if (!client_started_) return false;
  const int state = rb_dispatch_client_state();
  if (state == -3) {
    if (!said_marked_)
      log("the IPMB dispatch server has heard nothing from the board for a while; its client is kept for the "
          "alerts it fetches once it hears it again");
    said_marked_ = true;
    return false;
  }
  if (state == 0) {
    if (said_marked_) log("the IPMB dispatch server hears the board again");
    said_marked_ = false;
    return false;
  }
  // The server stopped, restarted or stopping: its alerts would reach
  // nobody. Started again, the client is counted by the server that serves
  // and the rack is read again from it.
  said_marked_ = false;
  stop_client();
  topology_stale_ = true;
  return true;
}

void RackAgent::start_watch() {
  if (watch_.joinable()) return;
  {
    std::lock_guard<std::mutex> lk(watch_mu_);
    watch_stop_ = false;
  }
  // The watch takes no signal: the agent's own thread serves them all.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &saved);
  watch_ = std::thread([this] { watch(); });
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

void RackAgent::stop_watch() {
  if (!watch_.joinable()) return;
  {
    std::lock_guard<std::mutex> lk(watch_mu_);
    watch_stop_ = true;
  }
  watch_cv_.notify_all();
  watch_.join();
}

void RackAgent::watch() {
  using Clock = std::chrono::steady_clock;
  auto next_try = Clock::now();
  std::unique_lock<std::mutex> lk(watch_mu_);
  for (;;) {
    if (watch_cv_.wait_for(lk, std::chrono::milliseconds(kWatchStepMs), [this] { return watch_stop_; })) return;
    // A stop is the framework's to serve: its clean-up ends the client.
    if (rack_stopping()) continue;
    lk.unlock();
    {
      std::lock_guard<std::mutex> client(client_mu_);
      const bool lost = end_lost_client();
      const auto now = Clock::now();
      // At once when just lost; while refused, at the restart pace (a server
      // that stays away costs one quick refusal a second and one log line).
      if (!client_started_ && (lost || now >= next_try) && !rack_stopping()) {
        start_client(Retry::again);
        next_try = now + std::chrono::milliseconds(restart_pause_ms());
      }
    }
    lk.lock();
  }
}

void RackAgent::trace(const char* line) const {
  if (env_.trace > 8 && env_.log) env_.log(line);
}

int RackAgent::do_misc() {
  trace("do_misc()\n");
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
  trace("do_status()\n");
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
  trace("set_action()\n");
  if (!obj || !info || !value || info != &obj->info()[1]) return -1;
  std::int32_t v;
  std::memcpy(&v, value, 4);
  // 0 would mean no poll; above the bound the agent would fall silent.
  if (v <= 0 || static_cast<unsigned>(v) > kMaxSetPollTime) return -1;
  if (phase == 2) {
    obj_set_int(obj, 1, v);
    poll_freq_ = static_cast<unsigned>(v);
    if (env_.set_poll) env_.set_poll(poll_freq_);
  }
  return 0;
}

int RackAgent::init() {
  ending_ = false;
  remove_all_dir(dir_.c_str());
  if (create_dir(dir_.c_str(), 1) != 0) return -1;
  // The alert queue and the handler last as long as the agent: a client
  // lost and started again keeps what it queued for the next poll, and its
  // alert thread finds the handler from its first alert on.
  if (alert_queue_init() != 0) return -1;
  if (!alert_handle_ && !(alert_handle_ = rb_setup_alert_handler(alert_callback))) return -1;
  // No watch runs yet: the start-up's attempts are this thread's alone.
  if (!client_started_) {
    int r = -1;
    // Seven attempts, unless the dispatch server refuses for a full client
    // table: a server that serves frees a place when any client ends, so
    // such refusals are not counted and the start-up waits for the place.
    for (int attempt = 0, tried = 0; attempt < 7 && !rack_stopping(); ++tried) {
      if (tried) pause(start_pause_ms());
      if (rack_stopping()) break;
      if ((r = start_client(Retry::start_up)) == 0 || client_started_) break;
      if (r != -IPMB_CLIENT_TABLE_FULL) ++attempt;
    }
    // A stop asked for meanwhile ends the start-up: the framework serves it
    // once init returns, and the clean-up removes what was made.
    if (rack_stopping()) return -1;
    if (!client_started_) {
      log("the IPMB dispatch client did not start (7 attempts): " + rb_start_failure_text(r));
      return -1;
    }
  }
  if (do_misc() != 0 || do_status() != 0) return -1;
  poll();
  return 0;
}

void RackAgent::reload() {
  refresh_topology(*view_, 0);
  // A walk a stop cut short is not built on: the clean-up follows.
  if (rack_stopping()) return;
  // What went unread for want of an answer (a dispatch server that has just
  // restarted, a transaction lost on a busy machine) is read again on the
  // next poll: left at that, it would stay unread until the next alert. A
  // list read with no entry, or an object the rack says it does not have,
  // is an answer, not a failure.
  if (view_->rack_list.valid() && view_->rack_list.count() >= 1) {
    build_records(*view_, records_);
    groups_.refresh_rack_groups(records_);
  } else {
    view_->rack_list.status = 0;
  }
  topology_stale_ = view_->incomplete;
}

int RackAgent::rollup() {
  condition_ = rollup_condition(records_, records_.degraded_seen, records_.failed_seen);
  return do_status();
}

unsigned RackAgent::poll() {
  unsigned next = env_.poll_time ? env_.poll_time() : 30;
  records_.degraded_seen = records_.failed_seen = false;
  // A lost client (the server stopped, restarted or stopping) is ended and
  // started again, and everything reloaded (the client watch does the same
  // between polls).
  const bool stopping = rack_stopping() || ending_;
  {
    std::lock_guard<std::mutex> client(client_mu_);
    end_lost_client();
    if (!client_started_ && !stopping) start_client(Retry::again);
  }
  if (client_started_ && topology_stale_ && !stopping) reload();
  rollup();
  if (alert_pending) {
    // Cleared before the queue is drained: an alert queued after the last
    // take found the queue empty sets it again and is taken by the next poll.
    alert_pending = 0;
    int delay = 1000;
    bool took = false;
    AlertRecord a;
    while (take_alert(&a) == 0) {
      dispatch(a, delay);
      took = true;
    }
    if (took) next += alert_pause_s(static_cast<unsigned>(env_.random() % 150 * 100 + delay + 1000));
    topology_stale_ = true;
  }
  return next;
}

int RackAgent::cleanup() {
  stop_watch();
  // Also after a failed start-up (no stop asked for): the clean-up's poll
  // starts no client and reads nothing.
  ending_ = true;
  poll();
  remove_all_dir(dir_.c_str());
  stop_client(true);
  return 0;
}

}  // namespace zagrackd
