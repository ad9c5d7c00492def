// The dispatch library against the simulated board and rack: the board and
// the rack serve from this process, the dispatch server runs as a child
// process and this process is a client. Runs in private IPC and network
// namespaces (the segment's key is fixed).
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/testing/as_user.h"
#include "platform/testing/wait.h"
#include "sim/board/board_fixture.h"
#include "sim/rack/rack.h"
#include "vqxchif/ipmb/ipmb_internal.h"

namespace ipmb {
namespace {

using torvex::sim::board::testing::BoardTest;
using torvex::sim::rack::Rack;
using Clock = std::chrono::steady_clock;

using Bytes = std::vector<std::uint8_t>;

// A reply message to the server's own address (0xB4) as the channel brings
// it: from `rs`, with the reply's net function `net_fn`, sequence `seq`,
// `command` and completion code `cc`, then `data`; both checksums.
Bytes reply_message(int rs, int net_fn, int seq, std::uint8_t command, std::uint8_t cc, const Bytes& data = {}) {
  using torvex::sim::rack::checksum;
  Bytes m = {0xB4, static_cast<std::uint8_t>(net_fn << 2), 0, static_cast<std::uint8_t>(rs),
             static_cast<std::uint8_t>(seq << 2), command, cc};
  m[2] = checksum(m.data(), 2);
  m.insert(m.end(), data.begin(), data.end());
  m.push_back(checksum(m.data() + 3, m.size() - 3));
  return m;
}

// A Get Message reply (slot 0, channel 0) that carries `message` as the
// controller queues it (from its net function on); with none, the reply of
// an empty queue.
Bytes get_message_reply(const Bytes& message) {
  if (message.empty()) return reply_message(0, 0x07, 0, 0x33, 0x80);
  Bytes body = {0x00};
  body.insert(body.end(), message.begin(), message.end());
  return reply_message(0, 0x07, 0, 0x33, 0x00, body);
}

// An alert as the controller queues it: net function 0x30, checksum, the
// controller's address, sequence, command, data, checksum.
Bytes queued_alert(int seq, std::uint8_t command, const Bytes& data) {
  using torvex::sim::rack::checksum;
  Bytes a = {0x30 << 2, 0, 0x20, static_cast<std::uint8_t>(seq << 2), command};
  a[1] = checksum(a.data(), 1);
  a.insert(a.end(), data.begin(), data.end());
  a.push_back(checksum(a.data() + 2, a.size() - 2));
  return a;
}

// Waits for the event itself, with a ceiling of minutes.
template <typename F>
bool eventually(F f) {
  return torvex::testing::wait_until(f);
}

struct Idle;
struct Handler;

class Dispatch : public BoardTest {
 protected:
  void SetUp() override {
    setenv("TORVEX_IPMB_TIMEOUT_MS", "3000", 1);
    setenv("TORVEX_IPMB_RECV_MS", "200", 1);
    setenv("TORVEX_IPMB_WATCHDOG_MS", "300", 1);
    setenv("TORVEX_IPMB_QUIET_MS", "1500", 1);
    setenv("TORVEX_IPMB_REOPEN_MS", "300", 1);
    setenv("TORVEX_IPMB_DEAD_MS", "80000", 1);
    // Alerts published as they come (the start hold has tests of its own).
    setenv("TORVEX_IPMB_HOLD_MS", "0", 1);
    // This process's alert thread, starved by a busy machine, takes an alert
    // within 3 s (the shipped wait is 200 ms).
    setenv("TORVEX_IPMB_ACK_MS", "3000", 1);
    BoardTest::SetUp();
    rack_ = std::make_unique<Rack>(board());
    // Read in this order; the chain is 0x0101 -> 0x0102 -> 0x0103.
    set(0x0101, {{"record_id", "1"}, {"manufacturer", "0x11"}, {"product", "0x0201"}, {"next", "0x0102"},
                 {"firmware", "1.20"}, {"zone", "1"}, {"serial", "SRV0101"}, {"bay", "0x11 0x0301"},
                 {"bay", "0x11 0x0302"}, {"health", "30 120 121 0xFF 0xFB 3 3 1"}, {"memory", "2: Rack One"}});
    set(0x0103, {{"record_id", "3"}, {"previous", "0x0102"}, {"zone", "4"}, {"serial", "PWR0103"},
                 {"power", "35 36 37 1 0x03 0x00"},
                 {"supply", "1: 1 0x10 0 0 0x20 0 0 0 0 0 0xE6 0 30 60 70 45 60 70 3 2 5"}});
    set(0x0102, {{"record_id", "2"}, {"previous", "0x0101"}, {"next", "0x0103"}, {"zone", "2"},
                 {"serial", "PWR0102"}, {"bay", "0x22 0x0401"}});
    start_server();
    ASSERT_TRUE(eventually([] { return run_dispatch_client(static_cast<int>(IPMB_MODE_INLINE)) == 0; }));
    ASSERT_NE(local().shm, nullptr);
    // The server has read the rack list once its address is known.
    ASSERT_TRUE(eventually([] { return local().shm->rack_address != 0; }));
    set_request_settings(0, 0);
  }
  void TearDown() override {
    end_dispatch_client();
    stop_server();
    rack_.reset();
    BoardTest::TearDown();
  }
  void set(std::uint16_t address, const std::vector<std::pair<std::string, std::string>>& fields) {
    for (const auto& [k, v] : fields) rack_->set(address, k, v);
  }
  void start_server() {
    server_ = fork();
    if (server_ == 0) {
      // A test's short runner wait is for the clients it starts; the server's
      // own start (handshake and rack list, resends included) may take as long
      // as any awaited event on a loaded machine (past the shipped 40 s it
      // would end with "did not start (-1)"). -v: its messages in the output.
      setenv("TORVEX_IPMB_RUNNER_MS", std::to_string(torvex::testing::kWaitCeiling.count()).c_str(), 1);
      execl(IPMBDISPATCHD, IPMBDISPATCHD, "-v", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  // Stops the server, then waits until the board has released what it held
  // (its channel and its semaphore set: the board lets them go a moment after
  // the process ended), so that the next server starts on a board as the
  // first one found it.
  void stop_server(int sig = SIGTERM) {
    if (server_ <= 0) return;
    torvex::testing::stop_child(server_, sig);
    server_ = -1;
    wait_server_released();
  }
  void wait_server_released() {
    const auto released = [&] {
      return board().open_channels() == (local().channel ? 1u : 0u) && board().semaphore_sets() == 0;
    };
    ASSERT_TRUE(eventually(released)) << board().show();
  }
  IpmiDispatchShm& shm() { return *local().shm; }
  // Posts a message on the server's channel as the controller would send it.
  bool post(const Bytes& message) {
    return board().post_to_channel(rack_->receive_channel(), torvex::sim::rack::packet_of(message));
  }
  // Waits until the start's traffic has ended (no packet for half a second);
  // the count of packets received then.
  static std::uint32_t wait_for_quiet_channel() {
    std::uint32_t received = stats().received;
    auto last_change = Clock::now();
    EXPECT_TRUE(eventually([&] {
      if (stats().received != received) {
        received = stats().received;
        last_change = Clock::now();
      }
      return Clock::now() - last_change > std::chrono::milliseconds(500);
    }));
    return received;
  }
  // Lists a live process that is no client of this server in the client
  // table, as a client that never takes an alert, or whose part a test plays
  // by hand. Its entry (-1: none was free).
  int list_client(pid_t pid) {
    EXPECT_EQ(sem_down(shm().sem_lock, true), 0);
    int entry = -1;
    for (int i = 0; i < kMaxClients && entry < 0; ++i) {
      if (shm().clients[i] != 0) continue;
      shm().slots[i].listed_stamp = torvex::process_start_stamp(pid);
      shm().clients[i] = pid;
      ++shm().client_count;
      entry = i;
    }
    sem_up(shm().sem_lock, true);
    return entry;
  }
  // A hand-listed client's part, step by step: its share of the alert handed
  // over (the message names it), its acknowledgement, its release.
  bool take_share_by_hand(const std::string& what) {
    const int r = sem_down_timed(shm().alert_ready, kCeilingMs);
    EXPECT_EQ(r, 0) << what;
    return r == 0;
  }
  void acknowledge_by_hand() { EXPECT_EQ(sem_up(shm().alert_taken), 0); }
  void take_release_by_hand() {
    EXPECT_EQ(sem_down_timed(shm().alert_released, kCeilingMs), 0) << "the release";
  }
  // All three for one alert.
  void take_alert_by_hand(const std::string& what) {
    if (!take_share_by_hand(what)) return;
    acknowledge_by_hand();
    take_release_by_hand();
  }
  // Lists `slow` by hand beside this process's own (quick) client, whose
  // callbacks count in g_seen from 0, raises a first alert and takes the
  // slow client's share of it. False when a step failed.
  bool slow_client_takes_a_first_alert(const Idle& slow, const Handler& h);
  // Alert `k`, raised while the slow client has not taken its last release,
  // is not handed over before it takes it (the quick client's callbacks do not
  // see it within a second); once it has, it takes its share of that
  // alert, and the quick client is handed it too.
  void next_alert_waits_for_the_release(int k);
  static constexpr int kCeilingMs = static_cast<int>(torvex::testing::kWaitCeiling.count());
  // What a failed wait on the alert path is told with: the segment's state,
  // its semaphores, the traffic counts, the rack's queue and, where gdb is
  // installed, where each of the server's threads waits.
  std::string show_dispatch() {
    IpmiDispatchShm& d = shm();
    const auto value = [&](int index) { return board().semaphore_value(d.semset, index); };
    const Stats st = stats();
    std::string o = "state " + std::to_string(d.state) + ", clients " + std::to_string(d.client_count) + " [";
    for (std::int32_t c : d.clients)
      if (c != 0) o += " " + std::to_string(c);
    o += " ], owing " + std::to_string(d.owing_release) + ", alert number " +
         std::to_string(d.slots[0].alert_number) + "\nsemaphores: lock " + std::to_string(value(d.sem_lock)) +
         ", secondary " + std::to_string(value(d.sem_secondary)) + ", ready " + std::to_string(value(d.alert_ready)) +
         ", taken " + std::to_string(value(d.alert_taken)) + ", released " + std::to_string(value(d.alert_released)) +
         ", slot 0 " + std::to_string(value(d.slots[0].sem)) + "\ntraffic: sent " + std::to_string(st.sent) +
         ", received " + std::to_string(st.received) + ", notices " + std::to_string(st.unsolicited) + ", discarded " +
         std::to_string(st.discarded) + ", fetches answered " + std::to_string(st.getmsg) + " (no data " +
         std::to_string(st.getmsg_nodata) + "), acknowledged " + std::to_string(st.acked) + "\nrack:\n" +
         rack_->show();
    if (server_ > 0 && std::system("command -v gdb >/dev/null 2>&1") == 0) {
      const std::string cmd = "gdb -p " + std::to_string(server_) +
                              " -batch -ex 'thread apply all bt 12' 2>/dev/null | grep -E '^(Thread|#)'";
      if (FILE* f = popen(cmd.c_str(), "r")) {
        char line[512];
        o += "server threads:\n";
        while (std::fgets(line, sizeof line, f)) o += line;
        pclose(f);
      }
    }
    return o;
  }
  // Starts the server again with an environment setting of its own (the
  // fixture's comes back for later servers), and this process's client on it.
  void restart_server_with(const char* name, const char* value) {
    ASSERT_EQ(end_dispatch_client(), 0);
    stop_server();
    const char* before = std::getenv(name);
    const std::string kept = before ? before : "";
    setenv(name, value, 1);
    start_server();
    if (before)
      setenv(name, kept.c_str(), 1);
    else
      unsetenv(name);
    ASSERT_TRUE(eventually([] { return run_dispatch_client(static_cast<int>(IPMB_MODE_INLINE)) == 0; }));
    ASSERT_TRUE(eventually([] { return local().shm->rack_address != 0; }));
  }
  static bool segment_exists(int id) {
    shmid_ds ds{};
    return shmctl(id, IPC_STAT, &ds) == 0;
  }
  // Whether a server other than the one of semaphore set old_set serves
  // under the key: set up, with the rack's addresses learnt.
  static bool new_server_serves(int old_set) {
    const int id = shmget(kShmKey, 0, 0);
    if (id < 0) return false;
    void* p = shmat(id, nullptr, SHM_RDONLY);
    if (p == reinterpret_cast<void*>(-1)) return false;
    const auto* s = static_cast<const IpmiDispatchShm*>(p);
    const bool serves = __atomic_load_n(&s->state, __ATOMIC_ACQUIRE) == 0 && s->semset != 0 &&
                        s->semset != old_set && s->rack_address != 0 && s->own_address == 0xB4;
    shmdt(p);
    return serves;
  }
  // Requests that reached the controllers (Get Message of the server aside).
  unsigned traffic() const { return rack_->count("send message") + rack_->count("direct"); }

  std::unique_ptr<Rack> rack_;
  pid_t server_ = -1;
};

struct Item {
  alignas(8) std::uint8_t bytes[512] = {};
  data_item_t* get() { return reinterpret_cast<data_item_t*>(bytes); }
  std::uint8_t* payload() { return bytes + 12; }
  int word(int at) const { return bytes[12 + at] | (bytes[13 + at] << 8); }
};

TEST_F(Dispatch, RecordsThroughSendAndGetMessage) {
  std::uint16_t rack = 0;
  std::uint8_t own = 0;
  get_local_addresses(&rack, &own);
  EXPECT_EQ(rack, 0x0101);
  EXPECT_EQ(own, 0xB4);

  Item list;
  ASSERT_EQ(get_data_item('D', 0, 0, 1, list.get(), 0), 0);
  EXPECT_EQ(list.get()->size, 272);
  EXPECT_EQ(list.word(0), 3);
  const int order[] = {0x0101, 0x0102, 0x0103};  // chain order, not the order read
  for (int i = 0; i < 3; ++i) {
    const int e = 4 + 32 * i;
    EXPECT_EQ(list.word(e + 7), order[i]);
    EXPECT_EQ(list.word(e), order[i] & 0xFF);  // record id
  }
  EXPECT_EQ(list.word(4 + 11), 0x0102);  // next, host order
  EXPECT_EQ(list.payload()[4 + 13], 1);
  EXPECT_EQ(list.payload()[4 + 14], 0x20);  // minor 20: one decimal digit in each nibble
  // The simulated rack takes no other minor than two decimal digits.
  for (const char* bad : {"1.2", "1.200", "1.2A", "1.", "1.-5"})
    EXPECT_THROW(rack_->set(0x0101, "firmware", bad), std::invalid_argument) << bad;
  EXPECT_EQ(std::string(reinterpret_cast<char*>(list.payload() + 4 + 32 + 16)), "PWR0102");

  Item chassis;
  ASSERT_EQ(get_data_item('D', 0x0102, 0, 2, chassis.get(), 30), 0);  // another chassis: command 6
  EXPECT_EQ(chassis.word(0), 1);
  EXPECT_EQ(chassis.payload()[4], 0x22);
  EXPECT_EQ(chassis.word(4 + 3), 0x0401);

  Item supply;
  ASSERT_EQ(get_data_item('H', 0x0103, 1, 3, supply.get(), 30), 0);
  EXPECT_EQ(supply.payload()[0], 1);
  EXPECT_EQ(supply.payload()[1], 0x10);
  EXPECT_EQ(supply.payload()[10], 0xE6);
  EXPECT_EQ(supply.payload()[18], 3);  // from the second read (sub-index | 0x80)
  EXPECT_EQ(supply.payload()[20], 5);

  Item health;
  ASSERT_EQ(get_data_item('H', 0x0101, 0, 5, health.get(), 30), 0);  // the local chassis: command 4
  EXPECT_EQ(health.payload()[0], 30);
  EXPECT_EQ(health.payload()[4], 0xFB);
  Item power;
  ASSERT_EQ(get_data_item('H', 0x0103, 0, 4, power.get(), 30), 0);
  EXPECT_EQ(power.payload()[3], 1);

  // A supply that does not exist: the completion code with health_data.
  Item none;
  EXPECT_EQ(get_data_item('H', 0x0103, 9, 3, none.get(), 30), -(0xCB | IPMB_HEALTH_DATA));
  EXPECT_EQ(get_data_item('H', 0x0104, 0, 5, none.get(), 30), -(0xCB | IPMB_HEALTH_DATA));
}

TEST_F(Dispatch, CacheAgesTypesAndWrites) {
  Item a;
  ASSERT_EQ(get_data_item('H', 0x0103, 0, 4, a.get(), 30), 0);
  const auto sent = traffic();
  ASSERT_EQ(get_data_item('H', 0x0103, 0, 4, a.get(), 30), 0);
  EXPECT_EQ(traffic(), sent);  // from the cache
  // Another type under the same key: refused, the payload untouched.
  Item other;
  std::memset(other.payload(), 0x5A, 8);
  EXPECT_EQ(static_cast<unsigned>(get_data_item('H', 0x0103, 0, 5, other.get(), 30)), 0xC0000000u);
  EXPECT_EQ(other.payload()[0], 0x5A);
  EXPECT_EQ(traffic(), sent);
  // FRU areas: no traffic.
  EXPECT_EQ(static_cast<unsigned>(get_data_item('P', 0x0101, 1, 7, other.get(), 30)), 0xF8000000u);
  EXPECT_EQ(get_data_item('B', 0x0101, 0, 9, other.get(), 30), -IPMB_KEY);
  EXPECT_EQ(get_data_item('M', 0x0101, 20, 10, other.get(), 30), -IPMB_KEY);
  EXPECT_EQ(traffic(), sent);
  // put of another type sends nothing.
  EXPECT_EQ(put_data_item('H', 0x0103, 0, 4, other.get()), 0);
  EXPECT_EQ(traffic(), sent);

  // A memory block: written in 8-byte chunks, then read from the cache.
  Item block;
  std::memcpy(block.payload(), "Renamed rack one, thirty-two by", 32);
  ASSERT_EQ(put_data_item('S', 0x0101, 2, 11, block.get()), 0);
  EXPECT_EQ(traffic(), sent + 4);
  Item back;
  ASSERT_EQ(get_data_item('S', 0x0101, 2, 11, back.get(), 30), 0);
  EXPECT_EQ(traffic(), sent + 4);
  EXPECT_EQ(std::memcmp(back.payload(), "Renamed rack one", 16), 0);
  // Max age 0 reads the controller again (unless stamped this very second:
  // the next second is waited for).
  const std::time_t stamped = std::time(nullptr);
  ASSERT_TRUE(eventually([&] { return std::time(nullptr) > stamped; }));
  rack_->set(0x0101, "memory", "2: Changed");
  ASSERT_EQ(get_data_item('S', 0x0101, 2, 11, back.get(), 0), 0);
  EXPECT_EQ(traffic(), sent + 8);
  EXPECT_STREQ(reinterpret_cast<char*>(back.payload()), "Changed");
  // Key "S" with sub-index 6: one 8-byte chunk; another chassis's block reads
  // as zeros without traffic.
  ASSERT_EQ(get_data_item('S', 0, 6, 11, back.get(), 0), 0);
  EXPECT_EQ(traffic(), sent + 9);
  ASSERT_EQ(get_data_item('S', 0x0102, 3, 11, back.get(), 0), 0);
  EXPECT_EQ(traffic(), sent + 9);
  EXPECT_EQ(back.payload()[0], 0);
}

TEST_F(Dispatch, BackOffsDropsAndSilence) {
  std::uint8_t resp[64];
  const std::uint8_t read_rack[3] = {1, 0, 0};
  // Five busy answers are resent without using up the one attempt.
  set_request_settings(0, 1);
  rack_->set_busy(5);
  ASSERT_GT(send_ipmb_request(resp, 0, 0x20, 0x30, 4, 3, read_rack), 7);
  EXPECT_EQ(resp[6], 0);
  EXPECT_EQ(stats().acked_backoff, 5u);
  // The controller acknowledges but the bridged reply never comes.
  set_request_settings(300, 2);
  rack_->set_drop_bridged(true);
  EXPECT_EQ(send_ipmb_request(resp, 0, 0x20, 0x30, 4, 3, read_rack), -IPMB_TRANSACTION_NODATA);
  rack_->set_drop_bridged(false);
  // A silent controller: a time-out.
  rack_->set_silent(true);
  EXPECT_EQ(send_ipmb_request(resp, 0, 0x20, 0x30, 4, 3, read_rack), -IPMB_TRANSACTION_TIMEOUT);
  Item item;
  EXPECT_EQ(get_data_item('H', 0x0101, 0, 5, item.get(), 0), -(IPMB_TRANSACTION_TIMEOUT | IPMB_HEALTH_DATA));
  rack_->set_silent(false);
  set_request_settings(0, 0);
  EXPECT_GT(send_ipmb_request(resp, 0, 0x20, 0x30, 4, 3, read_rack), 7);
  // A request too long for a packet is refused unsent.
  std::uint8_t big[50] = {};
  const auto sent = traffic();
  EXPECT_EQ(send_ipmb_request(resp, 0, 0x20, 0x30, 4, 42, big), -IPMB_OVERLOAD);
  EXPECT_EQ(traffic(), sent);
}

TEST_F(Dispatch, SlotsRunOutAndStrayRepliesAreDiscarded) {
  rack_->set_silent(true);
  set_request_settings(60000, 1);
  std::atomic<int> started{0};
  std::vector<std::thread> waiting;
  for (int i = 0; i < 63; ++i) {
    waiting.emplace_back([&] {
      std::uint8_t resp[64];
      const std::uint8_t read_rack[3] = {1, 0, 0};
      ++started;
      send_ipmb_request(resp, 0, 0x20, 0x30, 4, 3, read_rack);
    });
  }
  ASSERT_TRUE(eventually([&] {
    int owned = 0;
    for (int i = 1; i < kSlots; ++i) owned += shm().slots[i].owner > 0;
    return owned == 63;
  }));
  std::uint8_t resp[64];
  EXPECT_EQ(send_ipmb_request(resp, 0, 0, 6, 0x33, 0, nullptr), -IPMB_NO_SEQUENCE_NUMBER);
  EXPECT_EQ(shm().slots[0].owner, server_);
  // The waiting requests end at once: their semaphores are raised without a reply.
  for (int i = 1; i < kSlots; ++i) sem_up(shm().slots[i].sem);
  for (auto& t : waiting) t.join();
  rack_->set_silent(false);

  // A reply for a slot nobody owns is counted and changes nothing.
  const auto discarded = stats().discarded;
  const int status = shm().slots[7].status, length = shm().slots[7].response.length;
  ASSERT_TRUE(post(reply_message(0, 0x07, 7, 0x33, 0x00)));
  ASSERT_TRUE(eventually([&] { return stats().discarded == discarded + 1; }));
  EXPECT_EQ(shm().slots[7].status, status);
  EXPECT_EQ(shm().slots[7].response.length, length);
}

// An alert callback registered for one test, removed at its end also when
// the test stops early (a callback left registered would count a later
// test's alerts twice).
struct Handler {
  alert_handler_t* h;
  explicit Handler(alert_callback_t callback) : h(setup_alert_handler(callback)) {}
  ~Handler() {
    if (h) remove_alert_handler(h);
  }
};

int g_seen = 0;
std::uint8_t g_alert[64];
int g_length = 0;
int on_alert(int length, const unsigned char* data) {
  g_length = length;
  std::memcpy(g_alert, data, static_cast<std::size_t>(length));
  ++g_seen;
  return 0;
}

TEST_F(Dispatch, AlertsReachTheCallbacks) {
  alert_handler_t* h = setup_alert_handler(on_alert);
  ASSERT_NE(h, nullptr);
  g_seen = 0;
  ASSERT_TRUE(rack_->alert(0x0B, {0x11, 0x22, 0x33}));
  ASSERT_TRUE(eventually([] { return g_seen == 1; }));
  // Channel, then the request from its net-function byte: net function 0x30,
  // checksum, the controller's address, sequence, command, data, checksums.
  ASSERT_EQ(g_length, 11);
  EXPECT_EQ(g_alert[0], 0);
  EXPECT_EQ(g_alert[1], 0x30 << 2);
  EXPECT_EQ(g_alert[3], 0x20);
  EXPECT_EQ(g_alert[5], 0x0B);
  EXPECT_EQ(g_alert[6], 0x11);
  EXPECT_EQ(g_alert[8], 0x33);
  EXPECT_EQ(remove_alert_handler(h), 0);
  EXPECT_EQ(remove_alert_handler(h), -IPMB_ALERT_REMOVAL);
  ASSERT_TRUE(rack_->alert(0x0E, {1}));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(g_seen, 1);
}

// The id of a process that has ended and been reaped.
pid_t gone_pid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status;
  waitpid(pid, &status, 0);
  return pid;
}

// Processes that only wait to be killed (they make no call of their own: this
// process runs the board's threads), killed and reaped with the object.
struct Idle {
  std::vector<pid_t> pids;
  explicit Idle(int n) {
    for (int i = 0; i < n; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        for (;;) pause();
      }
      pids.push_back(pid);
    }
  }
  void end(std::size_t i) {
    kill(pids[i], SIGKILL);
    waitpid(pids[i], nullptr, 0);
  }
  ~Idle() {
    for (pid_t p : pids) kill(p, SIGKILL);
    for (pid_t p : pids) waitpid(p, nullptr, 0);
  }
};

bool Dispatch::slow_client_takes_a_first_alert(const Idle& slow, const Handler& h) {
  if (list_client(slow.pids[0]) < 0 || h.h == nullptr) return false;
  g_seen = 0;
  return rack_->alert(0x22, {1}) && take_share_by_hand("the slow client's share of the first alert");
}

void Dispatch::next_alert_waits_for_the_release(int k) {
  ASSERT_TRUE(rack_->alert(0x22, {static_cast<std::uint8_t>(k)}));
  EXPECT_FALSE(torvex::testing::wait_until([k] { return g_seen == k; }, std::chrono::milliseconds(1000)))
      << "alert " << k << " was handed over before the slow client took its release";
  take_release_by_hand();
  take_alert_by_hand("the slow client's share of alert " + std::to_string(k));
  EXPECT_TRUE(eventually([k] { return g_seen == k; }));
}

// A start stamp that is not the live process's own: what was recorded for
// another process that had its id before.
std::uint32_t another_stamp(pid_t pid) {
  const std::uint32_t s = torvex::process_start_stamp(pid) + 1;
  return s != 0 ? s : 1;
}

std::mutex g_mu;
std::vector<std::vector<std::uint8_t>> g_alerts;
int record_alert(int length, const unsigned char* data) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_alerts.emplace_back(data, data + length);
  return 0;
}
// The alerts recorded so far, each by its command and first data bytes.
std::vector<std::string> alerts_seen() {
  std::lock_guard<std::mutex> lk(g_mu);
  std::vector<std::string> out;
  for (const auto& a : g_alerts) {
    char text[16];
    std::snprintf(text, sizeof text, "%02x %02x %02x", a.size() > 5 ? a[5] : 0, a.size() > 6 ? a[6] : 0,
                  a.size() > 7 ? a[7] : 0);
    out.emplace_back(text);
  }
  return out;
}

// Clients killed without a stop stay in the table and the count: each alert
// would wait for their acknowledgement and hand their share to a live client,
// which would take the alert twice. They are dropped when an alert is
// published and when a client registers; so are entries whose ids another
// process has been given since (the start stamp recorded with the id is not
// that process's).
TEST_F(Dispatch, KilledClientsAreDroppedFromTheTable) {
  Idle later(1);
  auto plant_dead = [&](int n) {
    const pid_t dead = gone_pid();
    ASSERT_EQ(sem_down(shm().sem_lock, true), 0);
    for (int i = 0; i < kMaxClients && n > 0; ++i) {
      if (shm().clients[i] != 0) continue;
      // The last one's id now belongs to a live process.
      const bool reused = n == 1;
      shm().clients[i] = reused ? later.pids[0] : dead;
      shm().slots[i].listed_stamp = reused ? another_stamp(later.pids[0]) : 0;
      --n;
      ++shm().client_count;
    }
    sem_up(shm().sem_lock, true);
  };
  auto listed = [&] {
    int n = 0;
    for (int c : shm().clients) n += c != 0;
    return n;
  };
  plant_dead(2);
  ASSERT_EQ(shm().client_count, 3);
  {
    std::lock_guard<std::mutex> lk(g_mu);
    g_alerts.clear();
  }
  alert_handler_t* h = setup_alert_handler(record_alert);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(rack_->alert(0x22, {1, 0xAA}));
  ASSERT_TRUE(eventually([] { return !alerts_seen().empty(); }));
  ASSERT_TRUE(rack_->alert(0x22, {2, 0xBB}));
  ASSERT_TRUE(eventually([] { return alerts_seen().size() >= 2; }));
  EXPECT_EQ(alerts_seen(), (std::vector<std::string>{"22 01 aa", "22 02 bb"}));
  EXPECT_EQ(shm().client_count, 1);
  EXPECT_EQ(listed(), 1);
  EXPECT_EQ(remove_alert_handler(h), 0);

  // A client that registers drops them as well.
  plant_dead(3);
  ASSERT_EQ(end_dispatch_client(), 0);
  ASSERT_TRUE(eventually([] { return run_dispatch_client(static_cast<int>(IPMB_MODE_INLINE)) == 0; }));
  EXPECT_EQ(shm().client_count, 1);
  EXPECT_EQ(listed(), 1);
}

// A slot whose owner was killed in the middle of its request is taken like a
// free one; otherwise every client would be refused once such slots run out.
// So is one whose owner's id another process has been given since; a live
// owner's slot is not.
TEST_F(Dispatch, SlotsOfKilledOwnersAreTakenAgain) {
  const pid_t dead = gone_pid();
  Idle live(1);
  const pid_t other = live.pids[0];
  struct Case {
    const char* what;
    pid_t owner;
    std::uint32_t stamp;
    bool taken;
  } cases[] = {
      {"killed owner", dead, 0, true},
      {"the owner's id given to another process", other, another_stamp(other), true},
      {"a live owner", other, torvex::process_start_stamp(other), false},
  };
  std::uint8_t resp[64];
  const std::uint8_t read_rack[3] = {1, 0, 0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(sem_down(shm().sem_lock, true), 0);
    for (int i = 1; i < kSlots; ++i) {
      shm().slots[i].owner_stamp = c.stamp;
      shm().slots[i].owner = c.owner;
    }
    sem_up(shm().sem_lock, true);
    const int r = send_ipmb_request(resp, 0, 0x20, 0x30, 4, 3, read_rack);
    if (c.taken)
      EXPECT_GT(r, 7);
    else
      EXPECT_EQ(r, -IPMB_NO_SEQUENCE_NUMBER);
    EXPECT_EQ(shm().slots[0].owner, server_);
    // The server's shutdown must not signal ids that are not its clients'.
    ASSERT_EQ(sem_down(shm().sem_lock, true), 0);
    for (int i = 1; i < kSlots; ++i)
      if (shm().slots[i].owner == c.owner) shm().slots[i].owner = 0;
    sem_up(shm().sem_lock, true);
  }
}

// The client table lists 10 clients. An eleventh is refused: unlisted, it
// could not be dropped once gone, and every later alert would wait for it.
// Entries of killed clients, or of ids given to other processes since, make
// room for it.
TEST_F(Dispatch, AClientTheTableCannotListIsRefused) {
  // The segment as this process sees it, beside its client's own mapping.
  void* mapped = shmat(local().shmid, nullptr, 0);
  ASSERT_NE(mapped, reinterpret_cast<void*>(-1));
  struct Unmap {
    void* p;
    ~Unmap() { shmdt(p); }
  } unmap{mapped};
  auto& seg = *static_cast<IpmiDispatchShm*>(mapped);
  ASSERT_EQ(end_dispatch_client(), 0);
  ASSERT_EQ(seg.client_count, 0);
  // Ten live clients, as far as the table tells (no other process registers
  // meanwhile: written without the lock).
  Idle clients(kMaxClients);
  for (int i = 0; i < kMaxClients; ++i) {
    seg.slots[i].listed_stamp = torvex::process_start_stamp(clients.pids[i]);
    seg.clients[i] = clients.pids[i];
  }
  seg.client_count = kMaxClients;
  const auto listed_at = [&](pid_t pid) {
    return static_cast<int>(std::find(std::begin(seg.clients), std::end(seg.clients), pid) - seg.clients);
  };

  EXPECT_EQ(run_dispatch_client(static_cast<int>(IPMB_MODE_INLINE)), -IPMB_CLIENT_TABLE_FULL);
  EXPECT_EQ(start_failure_text(-IPMB_CLIENT_TABLE_FULL), "the dispatch server's client table is full (10 clients)");
  EXPECT_EQ(local().shm, nullptr);
  EXPECT_EQ(seg.client_count, kMaxClients);
  EXPECT_EQ(listed_at(getpid()), kMaxClients) << "listed";

  // A killed client's entry is taken.
  clients.end(3);
  ASSERT_EQ(run_dispatch_client(static_cast<int>(IPMB_MODE_INLINE)), 0);
  EXPECT_EQ(seg.client_count, kMaxClients);
  EXPECT_EQ(listed_at(getpid()), 3);
  EXPECT_EQ(seg.slots[3].listed_stamp, torvex::process_start_stamp(getpid()));
  ASSERT_EQ(end_dispatch_client(), 0);
  EXPECT_EQ(seg.client_count, kMaxClients - 1);
  EXPECT_EQ(seg.clients[3], 0);

  // So is the entry of an id another process has been given since.
  Idle third(1);
  seg.slots[3].listed_stamp = torvex::process_start_stamp(third.pids[0]);
  seg.clients[3] = third.pids[0];
  seg.client_count = kMaxClients;
  seg.slots[6].listed_stamp = another_stamp(clients.pids[6]);
  ASSERT_EQ(run_dispatch_client(static_cast<int>(IPMB_MODE_INLINE)), 0);
  EXPECT_EQ(seg.client_count, kMaxClients);
  EXPECT_EQ(listed_at(getpid()), 6);
  EXPECT_EQ(listed_at(clients.pids[6]), kMaxClients);
}

// A live client listed in the table that never takes an alert (stopped,
// starved) leaves its share each time: the shares are taken back, and no
// client hands the same alert to its callbacks twice. Counted once every
// alert has settled: a last alert's arrival shows the ones before it are
// done.
TEST_F(Dispatch, AListedClientThatNeverTakesAnAlertMakesNoOtherTakeItTwice) {
  Idle stuck(1);
  list_client(stuck.pids[0]);
  {
    std::lock_guard<std::mutex> lk(g_mu);
    g_alerts.clear();
  }
  Handler h(record_alert);
  ASSERT_NE(h.h, nullptr);
  const std::vector<std::string> sent = {"22 01 aa", "22 02 bb", "22 03 cc", "22 04 dd"};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    ASSERT_TRUE(rack_->alert(0x22, {static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(0xAA + 0x11 * i)}));
    ASSERT_TRUE(eventually([&] { return alerts_seen().size() > i; }));
  }
  EXPECT_EQ(shm().client_count, 2) << "the stuck client is alive and stays listed";
  ASSERT_TRUE(rack_->alert(0x22, {9, 0x99}));
  ASSERT_TRUE(eventually([&] {
    const auto seen = alerts_seen();
    return std::find(seen.begin(), seen.end(), "22 09 99") != seen.end();
  }));
  std::vector<std::string> expected = sent;
  expected.push_back("22 09 99");
  EXPECT_EQ(alerts_seen(), expected);
}

// Two listed clients and alerts back to back: a client slow to take its
// release (starved between its acknowledgement and its release) still takes
// the next alert. Were the next alert handed over before it took it, the
// quicker client would take the release left for it and then its share of
// that alert, as a second share of its own. The slow client is this test,
// taking its shares by hand under a live process's entry; the quick one is
// this process's alert thread.
TEST_F(Dispatch, AClientSlowToTakeItsReleaseStillTakesTheNextAlert) {
  // A server that waits 20 s for each acknowledgement and release: this test's
  // own waits stay well inside it on a busy machine.
  restart_server_with("TORVEX_IPMB_ACK_MS", "20000");
  Idle slow(1);
  list_client(slow.pids[0]);
  Handler h(on_alert);
  ASSERT_NE(h.h, nullptr);
  g_seen = 0;
  const auto number = [&] { return __atomic_load_n(&shm().slots[0].alert_number, __ATOMIC_ACQUIRE); };

  ASSERT_TRUE(rack_->alert(0x22, {1}));
  ASSERT_TRUE(take_share_by_hand("the slow client's share of the first alert"));
  const auto first = number();
  acknowledge_by_hand();
  ASSERT_TRUE(eventually([] { return g_seen == 1; }));
  // The second alert comes while the slow client has not taken its release:
  // it is not handed over meanwhile (the server waits for that).
  next_alert_waits_for_the_release(2);
  EXPECT_NE(number(), first);
}

// A client killed between its acknowledgement and its release leaves that
// release behind. Left there, the quicker of two clients would take it at
// every later alert and then the slower one's share as a second share of its
// own, so that the slower one missed every alert from then on. The killed
// client and the slower one are this test, taking their shares by hand under
// live processes' entries (and telling that they owe a release, as a client
// does); the quick one is this process's alert thread.
TEST_F(Dispatch, AClientKilledBeforeItsReleaseLeavesNoneForTheOthers) {
  Idle others(2);
  Handler h(on_alert);
  ASSERT_NE(h.h, nullptr);
  g_seen = 0;

  const int killed = list_client(others.pids[0]);
  ASSERT_GE(killed, 0);
  ASSERT_TRUE(rack_->alert(0x22, {1}));
  ASSERT_TRUE(take_share_by_hand("the killed client's share"));
  __atomic_fetch_or(&shm().owing_release, static_cast<std::uint16_t>(1u << killed), __ATOMIC_SEQ_CST);
  acknowledge_by_hand();
  others.end(0);
  ASSERT_TRUE(eventually([] { return g_seen == 1; }));

  // Listed once the first hand-over has ended (it holds the lock).
  ASSERT_GE(list_client(others.pids[1]), 0);
  for (int k = 2; k <= 3; ++k) {
    ASSERT_TRUE(rack_->alert(0x22, {static_cast<std::uint8_t>(k)}));
    ASSERT_TRUE(eventually([&] { return g_seen == k; }));
    // The quick client has handed the alert on; its share only is gone.
    take_alert_by_hand("the slower client's share of alert " + std::to_string(k));
  }
  EXPECT_EQ(shm().client_count, 2);
}

// A client that takes its share in time but acknowledges it only after the
// server's wait for it has run out still takes the next alert: the next alert
// waits until it has taken its release, so no quicker client takes that
// release and then its share.
TEST_F(Dispatch, AClientThatAcknowledgesLateStillTakesTheNextAlert) {
  Idle slow(1);
  Handler h(on_alert);
  ASSERT_TRUE(slow_client_takes_a_first_alert(slow, h));
  ASSERT_TRUE(eventually([] { return g_seen == 1; }));
  // Past the server's 3 s wait for the acknowledgement (a server slower than
  // that takes it as one in time, and the test shows nothing).
  std::this_thread::sleep_for(std::chrono::seconds(4));
  acknowledge_by_hand();
  next_alert_waits_for_the_release(2);
}

// A client starved past the server's wait for its release takes it only once
// the next alert is out, and an acknowledgement that came after that alert's
// drain (an earlier one, late) counts for it, so the count runs one ahead. A
// hand-over that ended on that count would hand over a third alert with the
// slow client's release still waiting, for a quicker client to take it and
// then its share of the third alert: it ends only once the release was taken.
// The slow client is this test, by hand under a live process's entry; the
// quick one is this process's alert thread.
TEST_F(Dispatch, AnAcknowledgementCountedAheadLeavesNoReleaseForAQuickerClient) {
  Idle slow(1);
  Handler h(on_alert);
  ASSERT_TRUE(slow_client_takes_a_first_alert(slow, h));
  acknowledge_by_hand();
  ASSERT_TRUE(eventually([] { return g_seen == 1; }));
  // The first hand-over ends (its waits run out, the lock is free) before the
  // slow client takes its release.
  ASSERT_EQ(sem_down(shm().sem_lock, true), 0);
  sem_up(shm().sem_lock, true);
  ASSERT_EQ(sem_down_timed(shm().alert_released, kCeilingMs), 0);
  ASSERT_TRUE(rack_->alert(0x22, {2}));
  ASSERT_TRUE(take_share_by_hand("the slow client's share of the second alert"));
  acknowledge_by_hand();  // a late one, after this alert's drain
  ASSERT_TRUE(eventually([] { return g_seen == 2; }));
  acknowledge_by_hand();
  next_alert_waits_for_the_release(3);
}

// A transaction that hears nothing from the dispatcher for the dead time (its
// server stopped) marks the segment dead. The server lives on: once it runs
// again and its receive dispatcher hears the channel, it clears the mark and
// serves requests, new clients and alerts again. While marked, a second
// server is still refused, and the client reads as kept, not lost: an owner
// that ended it would miss what the server fetches once the mark is cleared
// (an alert raised while it was stopped, one right after). (The watchdog
// stays out of it here: the next test has it restart the channel.)
TEST_F(Dispatch, ASegmentMarkedDeadUnderALiveServerServesAgain) {
  restart_server_with("TORVEX_IPMB_QUIET_MS", "600000");
  setenv("TORVEX_IPMB_DEAD_MS", "3000", 1);

  ASSERT_EQ(kill(server_, SIGSTOP), 0);
  struct Continue {
    pid_t pid;
    ~Continue() { kill(pid, SIGCONT); }
  } resume{server_};
  ASSERT_TRUE(eventually([&] { return quiet_seconds(&shm()) >= 3; }));
  std::uint8_t resp[64];
  const std::uint8_t read_rack[3] = {1, 0, 0};
  EXPECT_EQ(send_ipmb_request(resp, 0, 0x20, 0x30, 4, 3, read_rack), -IPMB_TRANSACTION_TIMEOUT);
  EXPECT_EQ(shm().state, 0xFF);
  EXPECT_EQ(dispatch_client_state(), -3);
  EXPECT_EQ(serving_server(), server_) << "a stopped server is no dead one";
  Handler h(on_alert);
  ASSERT_NE(h.h, nullptr);
  g_seen = 0;
  ASSERT_TRUE(rack_->alert(0x22, {3, 8, 0}));

  ASSERT_EQ(kill(server_, SIGCONT), 0);
  EXPECT_TRUE(eventually([&] { return shm().state == 0; }));
  EXPECT_EQ(dispatch_client_state(), 0);
  EXPECT_TRUE(eventually([] { return g_seen == 1; }))
      << "the alert raised while the server was stopped (seen " << g_seen << ")\n" << show_dispatch();
  ASSERT_TRUE(rack_->alert(0x22, {3, 9, 0}));
  EXPECT_TRUE(eventually([] { return g_seen == 2; }))
      << "the alert right after the mark was cleared (seen " << g_seen << ")\n" << show_dispatch();
  EXPECT_GT(send_ipmb_request(resp, 0, 0x20, 0x30, 4, 3, read_rack), 7);
}

// A server that was stopped may find, once it runs again, that its watchdog
// restarts the channel before the receive dispatcher heard anything. The
// channel it makes is heard from: a dead mark set meanwhile is cleared, or the
// handshake would fail on the mark and take the channel down again, at every
// restart.
TEST_F(Dispatch, AMarkSetWhileTheWatchdogRestartsTheChannelIsCleared) {
  const auto restarts = stats().watchdog_restarts;
  board().reset_adapter();  // the receive dispatcher ends
  ASSERT_TRUE(eventually([&] { return stats().watchdog_restarts > restarts; }));
  __atomic_store_n(&shm().state, static_cast<std::uint8_t>(0xFF), __ATOMIC_SEQ_CST);
  EXPECT_TRUE(eventually([&] { return shm().state == 0; }));
  std::uint8_t resp[64];
  const std::uint8_t read_rack[3] = {1, 0, 0};
  EXPECT_TRUE(eventually([&] { return send_ipmb_request(resp, 0, 0x20, 0x30, 4, 3, read_rack) > 7; }));
}

// A Get Message reply that comes after its fetch gave up on it (late, on a
// paused or starved server) raises the secondary loop's semaphore for nobody.
// The next fetches must not take it for their own reply: each would give up
// before its reply came and leave the same behind, and no alert would ever
// be handed on again.
TEST_F(Dispatch, AGetMessageReplyThatCameLateLeavesTheFetchesInStep) {
  Handler h(on_alert);
  ASSERT_NE(h.h, nullptr);
  g_seen = 0;
  // Once the start's traffic has ended (no packet for half a second), the
  // reply comes when no fetch waits for it.
  std::uint32_t received = wait_for_quiet_channel();
  ASSERT_TRUE(post(get_message_reply({})));
  ASSERT_TRUE(eventually([&] { return stats().received > received; }));
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(rack_->alert(0x22, {static_cast<std::uint8_t>(i)}));
    EXPECT_TRUE(eventually([&] { return g_seen == i; })) << "alert " << i;
  }
  std::uint8_t resp[64];
  const std::uint8_t read_rack[3] = {1, 0, 0};
  EXPECT_GT(send_ipmb_request(resp, 0, 0x20, 0x30, 4, 3, read_rack), 7) << "a bridged reply is fetched";
}

// A Get Message reply that carries a message and comes when no fetch waits
// for it (its fetch gave up on a paused or starved server, or took an
// earlier late reply for its own): the controller took the message off its
// queue, so it is handed on all the same, in order, and the fetches go on in
// step.
TEST_F(Dispatch, ALateGetMessageReplyWithAMessageIsHandedOn) {
  Handler h(on_alert);
  ASSERT_NE(h.h, nullptr);
  g_seen = 0;
  wait_for_quiet_channel();
  ASSERT_TRUE(post(get_message_reply(queued_alert(5, 0x22, {0x07, 0x70}))));
  ASSERT_TRUE(eventually([] { return g_seen == 1; })) << "the message of the late reply";
  EXPECT_EQ(g_alert[5], 0x22);
  EXPECT_EQ(g_alert[6], 0x07);
  for (int i = 2; i <= 3; ++i) {
    ASSERT_TRUE(rack_->alert(0x22, {static_cast<std::uint8_t>(i)}));
    EXPECT_TRUE(eventually([&] { return g_seen == i; })) << "alert " << i;
    EXPECT_EQ(g_alert[6], i);
  }
}

// A late reply with a message is kept while the next fetch may already have
// begun: that fetch clears slot 0's response for its own reply the moment it
// starts. What is kept is the packet's own message, never the slot as it
// reads a moment later: here the receive dispatcher is held after writing the
// slot (the flag lock is taken), the slot is cleared as a new fetch clears it,
// and only then does the dispatcher go on to keep the reply.
TEST_F(Dispatch, ALateReplyKeptAsTheNextFetchBeginsIsHandedOnWhole) {
  Handler h(on_alert);
  ASSERT_NE(h.h, nullptr);
  g_seen = 0;
  wait_for_quiet_channel();
  const Bytes late = get_message_reply(queued_alert(6, 0x22, {0x09, 0x90}));
  ipmb_slot_t& fetch = shm().slots[0];
  ASSERT_NE(__atomic_load_n(&fetch.status, __ATOMIC_SEQ_CST), 0) << "the last fetch found no message";
  ASSERT_EQ(sem_down(shm().flag_lock, true), 0);
  ASSERT_TRUE(post(late));
  // Written the slot, the dispatcher waits for the flag lock.
  const bool written = eventually([&] {
    return __atomic_load_n(&fetch.status, __ATOMIC_SEQ_CST) == 0 &&
           __atomic_load_n(&fetch.response.length, __ATOMIC_SEQ_CST) == static_cast<int>(late.size());
  });
  __atomic_store_n(&fetch.response.length, 0, __ATOMIC_SEQ_CST);  // the next fetch begins
  ASSERT_EQ(sem_up(shm().flag_lock, true), 0);
  ASSERT_TRUE(written);
  ASSERT_TRUE(eventually([] { return g_seen == 1; })) << "the message of the late reply";
  EXPECT_EQ(g_alert[5], 0x22);
  EXPECT_EQ(g_alert[6], 0x09);
}

// A reply longer than the channel's packets is dropped; the request it
// answered fails at once with a transport error instead of succeeding with no
// bytes (a bridged reply that arrives directly likewise).
TEST_F(Dispatch, AReplyCutToThePacketSizeFailsItsRequest) {
  rack_->set_silent(true);
  set_request_settings(60000, 1);
  struct Case {
    const char* what;
    int rs_sa;  // 0: the controller directly; 0x20: through Send Message
  } cases[] = {{"direct", 0}, {"bridged", 0x20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> result{1};
    std::thread request([&] {
      std::uint8_t resp[64];
      const std::uint8_t read_rack[3] = {1, 0, 0};
      result = send_ipmb_request(resp, 0, c.rs_sa, 0x30, 4, 3, read_rack);
    });
    int seq = 0;
    ASSERT_TRUE(eventually([&] {
      for (int i = 1; i < kSlots; ++i)
        if (shm().slots[i].owner == getpid() && shm().slots[i].status == kStatusPending) seq = i;
      return seq != 0;
    }));
    const auto discarded = stats().discarded;
    // The reply: 72 bytes of message, 80 with the header (the packets hold 64).
    ASSERT_TRUE(post(reply_message(0x20, 0x31, seq, 4, 0x00, Bytes(64, 0x5A))));
    request.join();
    EXPECT_EQ(result, -IPMB_TRANSACTION_NODATA);
    EXPECT_EQ(stats().discarded, discarded + 1);
  }
  rack_->set_silent(false);
  set_request_settings(0, 0);
  std::uint8_t resp[64];
  const std::uint8_t read_rack[3] = {1, 0, 0};
  EXPECT_GT(send_ipmb_request(resp, 0, 0x20, 0x30, 4, 3, read_rack), 7) << "the next request is answered";
}

// A slot is named by its sequence number alone and is the next request's
// once its owner gave up: a reply that came late (the server paused while
// the controller answered, a resend answered twice) names the slot of a
// newer request. Such a reply answers another command, and must neither
// complete nor fail the request that holds the slot now, whichever way it
// comes: directly, as a bridged reply, fetched with Get Message, or cut to
// the packet size. The request's own reply still completes it.
TEST_F(Dispatch, ALateReplyForAnEarlierOwnerOfTheSlotIsNotTakenForTheNewRequest) {
  rack_->set_silent(true);
  set_request_settings(60000, 1);
  wait_for_quiet_channel();
  enum class Way { direct, bridged_direct, fetched, cut };
  // The request is command 4 of net function 0x30 (a reply's: 0x31), to the
  // controller directly (rs_sa 0) or through Send Message to 0x20; the late
  // reply differs in one field (the responder counts for a bridged request
  // only: a controller on the board may answer under an address of its own).
  struct Case {
    const char* what;
    int rs_sa;
    Way way;
    int late_rs, late_net_fn;
    std::uint8_t late_command;
  } cases[] = {
      {"a direct reply for another command", 0, Way::direct, 0, 0x31, 5},
      {"a direct reply of another net function", 0, Way::direct, 0, 0x07, 4},
      {"a bridged reply arriving directly, for another command", 0x20, Way::bridged_direct, 0x20, 0x31, 5},
      {"a bridged reply arriving directly, from another responder", 0x20, Way::bridged_direct, 0x22, 0x31, 4},
      {"a bridged reply fetched with Get Message, for another command", 0x20, Way::fetched, 0x20, 0x31, 5},
      {"a bridged reply fetched with Get Message, from another responder", 0x20, Way::fetched, 0x22, 0x31, 4},
      {"a direct reply cut to the packet size, for another command", 0, Way::cut, 0, 0x31, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> result{1};
    std::uint8_t resp[64] = {};
    std::thread request([&] {
      const std::uint8_t read_rack[3] = {1, 0, 0};
      result = send_ipmb_request(resp, 0, c.rs_sa, 0x30, 4, 3, read_rack);
    });
    int seq = 0;
    ASSERT_TRUE(eventually([&] {
      for (int i = 1; i < kSlots; ++i)
        if (shm().slots[i].owner == getpid() && shm().slots[i].status == kStatusPending) seq = i;
      return seq != 0;
    }));
    const Bytes late = reply_message(c.late_rs, c.late_net_fn, seq, c.late_command, 0x00,
                                     Bytes(c.way == Way::cut ? 64 : 3, 0xEE));
    const Bytes own = reply_message(c.rs_sa, 0x31, seq, 4, 0x00, Bytes(3, 0x44));
    const auto discarded = stats().discarded;
    if (c.way == Way::fetched) {
      // The controller's acknowledgement of Send Message, then both replies
      // as the secondary loop fetches them.
      ASSERT_TRUE(post(reply_message(0, 0x07, seq, 0x34, 0x00)));
      ASSERT_TRUE(post(get_message_reply(Bytes(late.begin() + 1, late.end()))));
      ASSERT_TRUE(post(get_message_reply(Bytes(own.begin() + 1, own.end()))));
    } else {
      ASSERT_TRUE(post(late));
      ASSERT_TRUE(eventually([&] { return stats().discarded > discarded || result != 1; }));
      ASSERT_TRUE(post(own));
    }
    request.join();
    EXPECT_GT(result, 7);
    EXPECT_EQ(resp[5], 4) << "the command answered";
    EXPECT_EQ(resp[7], 0x44) << "the data of the own reply";
    EXPECT_GT(stats().discarded, discarded);
  }
  rack_->set_silent(false);
  set_request_settings(0, 0);
}

// A Get Message reply longer than the channel's packets is dropped, but the
// fetch it answered ends at once and the next alert is fetched: with a
// time-out far beyond this test's wait the next alert still arrives.
TEST_F(Dispatch, AnOversizedAlertEndsItsFetchAtOnce) {
  ASSERT_EQ(end_dispatch_client(), 0);
  stop_server();
  setenv("TORVEX_IPMB_TIMEOUT_MS", "600000", 1);
  start_server();
  setenv("TORVEX_IPMB_TIMEOUT_MS", "3000", 1);
  ASSERT_TRUE(eventually([] { return run_dispatch_client(static_cast<int>(IPMB_MODE_INLINE)) == 0; }));
  ASSERT_TRUE(eventually([] { return local().shm->rack_address != 0; }));
  {
    std::lock_guard<std::mutex> lk(g_mu);
    g_alerts.clear();
  }
  alert_handler_t* h = setup_alert_handler(record_alert);
  ASSERT_NE(h, nullptr);
  const auto discarded = stats().discarded;
  std::vector<std::uint8_t> big;
  for (int i = 1; i <= 52; ++i) big.push_back(static_cast<std::uint8_t>(i));
  ASSERT_TRUE(rack_->alert(0x22, big));
  ASSERT_TRUE(rack_->alert(0x22, {2, 0xBB}));
  EXPECT_TRUE(eventually([] { return !alerts_seen().empty(); }));
  EXPECT_EQ(alerts_seen(), std::vector<std::string>{"22 02 bb"});
  EXPECT_EQ(stats().discarded, discarded + 1);
  EXPECT_EQ(remove_alert_handler(h), 0);
}

TEST_F(Dispatch, WatchdogRestartsAResetChannelOnly) {
  // A quiet healthy channel is left alone.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(stats().watchdog_restarts, 0u);
  const std::uint64_t before = rack_->receive_channel();
  board().reset_adapter();
  ASSERT_TRUE(eventually([&] { return stats().watchdog_restarts >= 1; }));
  ASSERT_TRUE(eventually([&] { return rack_->receive_channel() != before && rack_->receive_channel() != 0; }));
  // The client finds its channel disconnected and reopens it by the new key.
  std::uint8_t resp[64];
  const std::uint8_t read_rack[3] = {1, 0, 0};
  EXPECT_TRUE(eventually([&] { return send_ipmb_request(resp, 0, 0x20, 0x30, 4, 3, read_rack) > 7; }));
}

// A second dispatch server while one serves: under the same system root its
// one-instance lock refuses it; under another root (its own lock free) the
// segment of the serving one does, since the segment's key is the machine's.
// Either says which server runs and changes nothing.
TEST_F(Dispatch, ASecondServerBesideOneThatServesIsRefused) {
  const int id = shmget(kShmKey, 0, 0);
  ASSERT_GE(id, 0);
  char other_root[] = "/tmp/ipmb-other-root.XXXXXX";
  ASSERT_NE(mkdtemp(other_root), nullptr);
  const std::string out = std::string(other_root) + ".out";
  const std::string said = "ipmbdispatchd is already running (pid " + std::to_string(server_) + ")\n";
  for (const std::vector<std::string>& env : {std::vector<std::string>{}, {"TORVEX_ROOT=" + std::string(other_root)}}) {
    SCOPED_TRACE(env.empty() ? "the same root" : "another root");
    std::remove(out.c_str());
    torvex::testing::Child second({IPMBDISPATCHD}, out, env);
    EXPECT_EQ(second.wait(), 1);
    std::string text;
    if (FILE* f = std::fopen(out.c_str(), "r")) {
      char buf[512];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
      std::fclose(f);
    }
    EXPECT_EQ(text, said);
    EXPECT_EQ(shmget(kShmKey, 0, 0), id) << "the serving server's segment was replaced";
    EXPECT_EQ(shm().state, 0);
    std::uint8_t resp[64];
    const std::uint8_t read_rack[3] = {1, 0, 0};
    EXPECT_GT(send_ipmb_request(resp, 0, 0x20, 0x30, 4, 3, read_rack), 7) << "the client is served no more";
  }
  std::remove(out.c_str());
  std::filesystem::remove_all(other_root);
}

TEST_F(Dispatch, ShutdownAndDeadServer) {
  // Stopping the server marks the segment; a client start meanwhile gets -255
  // and leaves nothing attached.
  kill(server_, SIGTERM);
  ASSERT_TRUE(eventually([&] { return shm().state == 0xFF; }));
  // Lost at once, not kept as under a dead mark: a client still listed holds
  // the stop up.
  EXPECT_EQ(dispatch_client_state(), -1);
  EXPECT_EQ(end_dispatch_client(), 0);
  EXPECT_EQ(run_dispatch_client(static_cast<int>(IPMB_MODE_INLINE)), -255);
  EXPECT_EQ(local().shm, nullptr);
  ASSERT_EQ(torvex::testing::wait_exit(server_), 0);
  server_ = -1;
  wait_server_released();

  // A killed server: past the dead rule the next request marks the segment.
  // The segment stamps what the dispatcher last heard in whole seconds, so a
  // one-second rule could mark the starting server dead by its own handshake
  // whenever its start crosses a second; three seconds leave it room.
  setenv("TORVEX_IPMB_DEAD_MS", "3000", 1);
  start_server();
  ASSERT_TRUE(eventually([] { return run_dispatch_client(static_cast<int>(IPMB_MODE_INLINE)) == 0; }));
  ASSERT_TRUE(eventually([] { return local().shm->own_address == 0xB4; }));
  stop_server(SIGKILL);
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  std::uint8_t resp[64];
  EXPECT_EQ(send_ipmb_request(resp, 0, 0, 6, 0x32, 0, nullptr), -IPMB_TRANSACTION_TIMEOUT);
  EXPECT_EQ(shm().state, 0xFF);
  EXPECT_FALSE(alert_thread_running());  // its semaphore set went with the server
}

// A server that begins to serve fetches what the controller queued while no
// server ran, without waiting for a later notice (on a quiet rack none may
// come; here not even the bridged replies to its own rack-list read come),
// and keeps what it fetches in its first seconds
// for the clients listed once they have passed: a client listed a moment
// after the server serves (as a lost client comes back) gets those alerts,
// each once, in order. Raised while no server ran alone, and with one more
// raised once the new server serves, all fetched before the client is listed.
TEST_F(Dispatch, AlertsFetchedBeforeAClientIsListedReachItOnce) {
  for (const bool quiet : {true, false}) {
    SCOPED_TRACE(quiet ? "a quiet rack" : "one more once the server serves");
    ASSERT_EQ(end_dispatch_client(), 0);
    stop_server();
    {
      std::lock_guard<std::mutex> lk(g_mu);
      g_alerts.clear();
    }
    Handler h(record_alert);
    EXPECT_FALSE(rack_->alert(0x22, {1, 0xAA})) << "no server took the controller's messages";
    rack_->set_drop_bridged(quiet);
    setenv("TORVEX_IPMB_HOLD_MS", "2000", 1);
    start_server();
    setenv("TORVEX_IPMB_HOLD_MS", "0", 1);
    const auto handshaken = [] {
      const int id = shmget(kShmKey, 0, 0);
      void* p = id < 0 ? reinterpret_cast<void*>(-1) : shmat(id, nullptr, SHM_RDONLY);
      if (p == reinterpret_cast<void*>(-1)) return false;
      const auto* seg = static_cast<const IpmiDispatchShm*>(p);
      const bool done = __atomic_load_n(&seg->state, __ATOMIC_ACQUIRE) == 0 && seg->own_address == 0xB4;
      shmdt(p);
      return done;
    };
    ASSERT_TRUE(eventually(handshaken));
    std::vector<std::string> want = {"22 01 aa"};
    if (!quiet) {
      ASSERT_TRUE(rack_->alert(0x22, {2, 0xBB}));
      want.push_back("22 02 bb");
    }
    ASSERT_TRUE(eventually([&] { return rack_->show().find("queued 0\n") != std::string::npos; }))
        << "the server did not fetch what the controller queued";
    rack_->set_drop_bridged(false);
    ASSERT_TRUE(eventually([] { return run_dispatch_client(static_cast<int>(IPMB_MODE_INLINE)) == 0; }));
    ASSERT_TRUE(rack_->alert(0x22, {3, 0xCC}));
    want.push_back("22 03 cc");
    EXPECT_TRUE(eventually([&] { return alerts_seen().size() >= want.size(); }));
    EXPECT_EQ(alerts_seen(), want);
  }
}

// A server stopped during its start hold hands what it kept to the clients
// listed then, before they are told to end.
TEST_F(Dispatch, AServerStoppedInItsStartHoldPublishesWhatItKept) {
  ASSERT_EQ(end_dispatch_client(), 0);
  stop_server();
  setenv("TORVEX_IPMB_HOLD_MS", "600000", 1);
  start_server();
  setenv("TORVEX_IPMB_HOLD_MS", "0", 1);
  ASSERT_TRUE(eventually([] { return run_dispatch_client(static_cast<int>(IPMB_MODE_INLINE)) == 0; }));
  ASSERT_TRUE(eventually([] { return local().shm->rack_address != 0; }));
  Handler h(on_alert);
  g_seen = 0;
  ASSERT_TRUE(rack_->alert(0x22, {4, 0xDD}));
  ASSERT_TRUE(eventually([&] { return rack_->show().find("queued 0\n") != std::string::npos; }));
  EXPECT_EQ(g_seen, 0) << "kept for the hold";
  kill(server_, SIGTERM);
  EXPECT_TRUE(eventually([] { return g_seen == 1; }));
  EXPECT_TRUE(eventually([] { return dispatch_client_state() == -1; }));
  EXPECT_EQ(g_seen, 1);
}

TEST_F(Dispatch, AClientThatOutlivesAKilledServerCountsInTheNewOneOnce) {
  // The client stays attached while a new server starts. The new server makes
  // a segment of its own and leaves the one the client holds byte for byte as
  // the killed server left it: a client in the middle of a start has read its
  // state and lock index, and a server that set that segment up again under
  // it would clear the client table after the client counted itself in, so
  // that no alert ever reached it. The client's alert thread ends with the old
  // server's semaphores; stopping it and starting it again (as an agent's
  // recovery does) leaves it counted once, so alerts reach it again.
  alert_handler_t* h = setup_alert_handler(on_alert);
  ASSERT_NE(h, nullptr);
  const int old_set = shm().semset;
  stop_server(SIGKILL);
  std::vector<std::uint8_t> left(kShmSize);
  std::memcpy(left.data(), &shm(), kShmSize);
  start_server();
  ASSERT_TRUE(eventually([&] { return new_server_serves(old_set); }));
  EXPECT_NE(shmget(kShmKey, 0, 0), local().shmid) << "the new server serves from the client's segment";
  EXPECT_EQ(std::memcmp(left.data(), &shm(), kShmSize), 0) << "the segment the client holds was rewritten";
  ASSERT_TRUE(eventually([] { return !alert_thread_running(); }));
  EXPECT_EQ(dispatch_client_state(), -1);
  EXPECT_EQ(end_dispatch_client(), 0);
  ASSERT_TRUE(eventually([] { return run_dispatch_client(static_cast<int>(IPMB_MODE_INLINE)) == 0; }));
  EXPECT_EQ(shm().client_count, 1);
  g_seen = 0;
  ASSERT_TRUE(rack_->alert(0x22, {3, 7, 0}));
  EXPECT_TRUE(eventually([] { return g_seen == 1; }));
  EXPECT_EQ(remove_alert_handler(h), 0);
}

std::atomic<bool> g_hold{false}, g_held{false};

// An alert callback that keeps the alert thread until g_hold is cleared.
int on_alert_held(int, const unsigned char*) {
  g_held = true;
  torvex::testing::wait_until([] { return !g_hold.load(); });
  return 0;
}

TEST_F(Dispatch, AClientBusyWhileANewServerRemakesTheSegmentIsNotTakenForRunning) {
  // The alert thread is inside a callback (not waiting on the old server's
  // semaphores) while the server is killed and a new one starts; the client
  // must then read as not running (no alert would reach it and its requests
  // would go out on the old server's channel), so that its owner stops and
  // starts it again.
  alert_handler_t* h = setup_alert_handler(on_alert_held);
  ASSERT_NE(h, nullptr);
  g_hold = true;
  g_held = false;
  ASSERT_TRUE(rack_->alert(0x22, {3, 7, 0}));
  ASSERT_TRUE(eventually([] { return g_held.load(); }));
  const int old_set = shm().semset;
  stop_server(SIGKILL);
  start_server();
  ASSERT_TRUE(eventually([&] { return new_server_serves(old_set); }));
  g_hold = false;
  EXPECT_TRUE(eventually([] { return dispatch_client_state() == -1; }));
  EXPECT_EQ(end_dispatch_client(), 0);
  EXPECT_EQ(remove_alert_handler(h), 0);
  h = setup_alert_handler(on_alert);
  ASSERT_TRUE(eventually([] { return run_dispatch_client(static_cast<int>(IPMB_MODE_INLINE)) == 0; }));
  EXPECT_EQ(dispatch_client_state(), 0);
  EXPECT_EQ(shm().client_count, 1);
  g_seen = 0;
  ASSERT_TRUE(rack_->alert(0x22, {3, 7, 0}));
  EXPECT_TRUE(eventually([] { return g_seen == 1; }));
  EXPECT_EQ(remove_alert_handler(h), 0);
}

TEST_F(Dispatch, ClientStartsBesideAStartingServerAreRefusedOrWhole) {
  // Client starts tried back to back while a server sets its segment up: each
  // is refused at once or starts whole (its channel open, and counted by the
  // server, so that alerts reach it: a client that counted itself in before
  // the server's set-up cleared the count would get none); none waits on a
  // semaphore the server has not made yet.
  // The runner's wait stays short so a start that hangs is seen, yet long enough
  // for a whole start on a heavily loaded machine.
  setenv("TORVEX_IPMB_RUNNER_MS", "8000", 1);
  struct Restore {
    ~Restore() { unsetenv("TORVEX_IPMB_RUNNER_MS"); }
  } restore;
  std::uint8_t resp[64];
  const std::uint8_t read_rack[3] = {1, 0, 0};
  for (int round = 0; round < 4; ++round) {
    ASSERT_EQ(end_dispatch_client(), 0);
    stop_server();
    start_server();
    const auto until = Clock::now() + std::chrono::seconds(90);
    int r;
    while ((r = run_dispatch_client(static_cast<int>(IPMB_MODE_INLINE))) != 0 && Clock::now() < until) {
    }
    ASSERT_EQ(r, 0) << "round " << round;
    ASSERT_NE(local().channel, nullptr) << "round " << round;
    EXPECT_EQ(shm().client_count, 1) << "round " << round;
    EXPECT_NE(std::find(std::begin(shm().clients), std::end(shm().clients), getpid()), std::end(shm().clients))
        << "round " << round;
    ASSERT_TRUE(eventually([] { return local().shm->rack_address != 0; }));
    EXPECT_GT(send_ipmb_request(resp, 0, 0x20, 0x30, 4, 3, read_rack), 7) << "round " << round;
  }
}

// A server attaches the segment it makes a moment after making it. A client
// that finds the segment in that moment is refused (nothing is set up) and
// must leave it in place for the server; once its maker has ended, the last
// process to let go of it removes it.
TEST_F(Dispatch, AClientRefusedByAStartingServerLeavesItsSegment) {
  EXPECT_EQ(end_dispatch_client(), 0);
  stop_server();
  ASSERT_TRUE(eventually([] { return shmget(kShmKey, 0, 0) < 0; })) << "the server's segment went with it";
  int made[2], hold[2];
  ASSERT_EQ(pipe(made), 0);
  ASSERT_EQ(pipe(hold), 0);
  // A starting server, between making the segment and attaching it (the
  // child makes system calls only: this process runs the board's threads).
  const pid_t maker = fork();
  if (maker == 0) {
    close(hold[1]);
    const int id = shmget(kShmKey, kShmSize, IPC_CREAT | IPC_EXCL | 0600);
    char c = id >= 0 ? 1 : 0;
    if (write(made[1], &c, 1) != 1) _exit(1);
    (void)!read(hold[0], &c, 1);
    _exit(0);
  }
  close(made[1]);
  close(hold[0]);
  char c = 0;
  ASSERT_EQ(read(made[0], &c, 1), 1);
  ASSERT_EQ(c, 1) << "the segment could not be made";
  const int id = shmget(kShmKey, 0, 0);
  ASSERT_GE(id, 0);
  EXPECT_EQ(run_dispatch_client(static_cast<int>(IPMB_MODE_INLINE)), -255);
  EXPECT_EQ(local().shm, nullptr);
  EXPECT_TRUE(segment_exists(id)) << "the starting server's segment was removed";
  close(hold[1]);
  close(made[0]);
  ASSERT_EQ(torvex::testing::wait_exit(maker), 0);
  EXPECT_EQ(run_dispatch_client(static_cast<int>(IPMB_MODE_INLINE)), -255);
  EXPECT_FALSE(segment_exists(id)) << "a segment whose maker ended is left behind";
}

// A segment another user made under the key while no server runs (anyone
// may write it): a client does not take it, and the server removes it and
// makes its own, which that user cannot attach.
TEST_F(Dispatch, ASegmentAnotherUserMadeFirstIsNeitherUsedNorKept) {
  using torvex::testing::kNobody;
  if (!torvex::testing::can_switch_user()) GTEST_SKIP() << "needs root to act as another user";
  EXPECT_EQ(end_dispatch_client(), 0);
  stop_server();
  ASSERT_TRUE(eventually([] { return shmget(kShmKey, 0, 0) < 0; })) << "the server's segment went with it";
  const int hostile = torvex::testing::make_segment_as(kNobody, kShmKey, kShmSize, 0666);
  ASSERT_GE(hostile, 0);
  EXPECT_EQ(run_dispatch_client(static_cast<int>(IPMB_MODE_INLINE)), -1) << "as when no server runs";
  EXPECT_EQ(local().shm, nullptr);

  start_server();
  ASSERT_TRUE(eventually([] { return run_dispatch_client(static_cast<int>(IPMB_MODE_INLINE)) == 0; }));
  const int id = local().shmid;
  EXPECT_NE(id, hostile);
  EXPECT_FALSE(segment_exists(hostile)) << "the other user's segment is gone";
  shmid_ds ds{};
  ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_perm.cuid, 0u);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
  const auto attach_fails = [id] { return shmat(id, nullptr, 0) == reinterpret_cast<void*>(-1) ? 0 : 1; };
  EXPECT_EQ(torvex::testing::as_user(kNobody, attach_fails), 0) << "the other user cannot attach it";
  ASSERT_TRUE(eventually([] { return local().shm->rack_address != 0; })) << "the server serves";
}

}  // namespace
}  // namespace ipmb
