// The dispatch library's shared segment, its records and process-local state.
// Every integer in the segment is 32-bit little-endian; references inside it
// are segment-relative offsets (address - base + 0x10000000, 0 for none).
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vqxchif/ipmb/ipmb.h"
#include "vqxci/linux/vqxci.h"

namespace ipmb {

constexpr int kShmKey = 0xBBBD;
constexpr std::size_t kShmSize = 126324;
constexpr int kSlots = 64;
constexpr int kMaxClients = 10;
constexpr int kPacketMax = 64;
constexpr int kSetSize = 100;
constexpr std::uint32_t kOffsetBias = 0x10000000;
constexpr int kBuckets = 51;
constexpr int kPoolClasses = 7;
constexpr std::size_t kPoolAreaSize = 114828;

struct ipmb_buffer_t {
  std::int32_t length;
  std::uint8_t data[kPacketMax];
};
static_assert(sizeof(ipmb_buffer_t) == 68);

// Slot flags.
constexpr std::uint32_t kAwaitReply = 1;    // the controller's reply
constexpr std::uint32_t kAwaitBridged = 2;  // the bridged reply
constexpr std::int32_t kStatusPending = 256;
// A reply that came cut to the channel's packet size: its data are lost.
constexpr std::int32_t kStatusCut = 257;

struct ipmb_slot_t {
  std::int32_t status;
  std::int32_t sem;
  // Slot 0's: the number of the alert published last (odd while the server
  // writes it), by which a client tells an alert it has taken already; 0 in
  // the other slots.
  std::uint32_t alert_number;
  std::int32_t timeout;   // milliseconds; 0x7FFFFFFF or more: no limit
  std::int32_t attempts;
  std::uint32_t flags;
  ipmb_buffer_t request;
  ipmb_buffer_t response;
  // Start stamps (torvex::process_start_stamp) of the processes whose ids are
  // recorded: an id alone may have been given to a later process. The client
  // table has no room of its own for them: entry i's is kept in slot i.
  std::uint32_t listed_stamp;  // slots 0-9: the process of client-table entry i
  std::uint32_t owner_stamp;   // the owner's
  std::int32_t owner;     // pid; 0 free; negative: signalled at server shutdown
};
static_assert(sizeof(ipmb_slot_t) == 172);
static_assert(offsetof(ipmb_slot_t, alert_number) == 8);
static_assert(offsetof(ipmb_slot_t, flags) == 20 && offsetof(ipmb_slot_t, request) == 24);
static_assert(offsetof(ipmb_slot_t, response) == 92 && offsetof(ipmb_slot_t, owner) == 168);
static_assert(offsetof(ipmb_slot_t, listed_stamp) == 160 && offsetof(ipmb_slot_t, owner_stamp) == 164);

struct dispatch_stats_t {
  std::int32_t sem;
  std::uint32_t sent, received, unsolicited, discarded, getmsg, getmsg_nodata, getmsg_backoff, answered,
      answered_backoff, acked, acked_backoff;
};
static_assert(sizeof(dispatch_stats_t) == 48);

struct hash_header_t {
  std::uint32_t pool;     // reference of the pool header
  std::uint32_t buckets;  // reference of the bucket array
  std::int32_t bucket_count;
  std::int32_t entries;
  std::int32_t sem;       // sem_hash
};
static_assert(sizeof(hash_header_t) == 20);

struct pool_class_t {
  std::uint32_t block_size, count, bitmap, area;  // bitmap and area are references
};
struct pool_header_t {
  std::int32_t sem;  // sem_alloc
  pool_class_t cls[kPoolClasses];
};
static_assert(sizeof(pool_header_t) == 116);

struct hash_node_t {
  std::uint32_t next, key, value;  // references
};
static_assert(sizeof(hash_node_t) == 12);

struct IpmiDispatchShm {
  std::int32_t attach_count;
  std::int32_t semset;
  std::uint8_t state;          // 0 running; 0xFF dead or shutting down
  std::uint8_t requester_lun;
  std::uint8_t own_address;
  // 1 once the server has begun to stop: its clients are to end now (a
  // dead mark alone, which the state byte also shows, the server clears).
  std::uint8_t stopping;
  std::uint16_t rack_address;
  // Client-table entries (bit i: entry i) whose client took a share of the
  // alert handed over last and has not taken its release yet. A client that
  // ends owing one (killed, or stopped while it waited) would leave that
  // release for ever: the next quicker client would take it and then another
  // client's share as a second share of its own, at every alert. Dropping or
  // unlisting such an entry takes its release back.
  std::uint16_t owing_release;
  dispatch_stats_t stats;
  std::uint8_t key[128];
  std::uint32_t watchdog_restarts;
  std::uint32_t last_heard;  // seconds of the monotonic clock (heard_clock)
  std::int32_t slot_rover;
  ipmb_slot_t slots[kSlots];
  std::int32_t clients[kMaxClients];
  std::int32_t sem_lock;
  std::int32_t flag_lock;
  std::int32_t client_count;
  std::uint32_t dispatcher_thread, secondary_thread, watchdog_thread;  // 0: handles stay process-local
  std::int32_t alert_ready, alert_taken, alert_released, sem_secondary;
  std::int32_t alert_length;
  std::uint8_t alert_data[64];
  hash_header_t hash;
  pool_header_t pool;
  std::uint8_t pool_area[kPoolAreaSize];
};
static_assert(sizeof(IpmiDispatchShm) == kShmSize);
static_assert(kMaxClients <= kSlots, "each client-table entry keeps its stamp in a slot");
static_assert(kMaxClients <= 16, "each client-table entry has a bit in owing_release");
static_assert(offsetof(IpmiDispatchShm, semset) == 4 && offsetof(IpmiDispatchShm, state) == 8);
static_assert(offsetof(IpmiDispatchShm, requester_lun) == 9 && offsetof(IpmiDispatchShm, own_address) == 10);
static_assert(offsetof(IpmiDispatchShm, rack_address) == 12 && offsetof(IpmiDispatchShm, stats) == 16);
static_assert(offsetof(IpmiDispatchShm, key) == 64 && offsetof(IpmiDispatchShm, watchdog_restarts) == 192);
static_assert(offsetof(IpmiDispatchShm, last_heard) == 196 && offsetof(IpmiDispatchShm, slot_rover) == 200);
static_assert(offsetof(IpmiDispatchShm, slots) == 204 && offsetof(IpmiDispatchShm, clients) == 11212);
static_assert(offsetof(IpmiDispatchShm, sem_lock) == 11252 && offsetof(IpmiDispatchShm, flag_lock) == 11256);
static_assert(offsetof(IpmiDispatchShm, client_count) == 11260);
static_assert(offsetof(IpmiDispatchShm, dispatcher_thread) == 11264);
static_assert(offsetof(IpmiDispatchShm, watchdog_thread) == 11272);
static_assert(offsetof(IpmiDispatchShm, alert_ready) == 11276 && offsetof(IpmiDispatchShm, alert_taken) == 11280);
static_assert(offsetof(IpmiDispatchShm, alert_released) == 11284);
static_assert(offsetof(IpmiDispatchShm, sem_secondary) == 11288);
static_assert(offsetof(IpmiDispatchShm, alert_length) == 11292 && offsetof(IpmiDispatchShm, alert_data) == 11296);
static_assert(offsetof(IpmiDispatchShm, hash) == 11360 && offsetof(IpmiDispatchShm, pool) == 11380);
static_assert(offsetof(IpmiDispatchShm, pool_area) == 11496);

// The pool's size classes: block size and count, laid out in this order.
struct PoolClassSpec {
  std::uint32_t size, count;
};
inline constexpr PoolClassSpec kPoolSpec[kPoolClasses] = {{16, 512}, {32, 256}, {64, 128}, {128, 64},
                                                          {256, 64}, {512, 64}, {1024, 32}};
constexpr std::size_t pool_bytes() {
  std::size_t n = 0;
  for (const auto& c : kPoolSpec) n += (c.count + 31) / 32 * 4 + std::size_t{c.size} * c.count;
  return n;
}
static_assert(pool_bytes() == kPoolAreaSize, "the classes fill the pool area exactly");

// ---- segment-relative references ----
void* offset_to_pointer(std::uint32_t offset, const void* base);
std::uint32_t pointer_to_offset(const void* address, const void* base);
// A reference to `length` bytes that lie wholly inside the segment, else null.
void* checked_pointer(const IpmiDispatchShm* shm, std::uint32_t offset, std::size_t length);

// ---- framing (ipmb_frame.cpp; pure) ----
std::uint8_t ipmb_checksum(const std::uint8_t* bytes, std::size_t n);
// The IPMB request message into out (at most `room` bytes): its length, or
// -IPMB_OVERLOAD when it does not fit.
int build_ipmb_request(std::uint8_t* out, int room, int rs_sa, int net_fn, int rs_lun, int rq_sa, int seq,
                       int rq_lun, int command, const std::uint8_t* data, int length);
int build_icmb_request(std::uint8_t* out, int room, int rs_sa, int rs_lun, int rq_sa, int seq, int rq_lun,
                       int icmb_address, int command, const std::uint8_t* data, int length);
int build_icmb2_request(std::uint8_t* out, int room, int rs_sa, int rs_lun, int rq_sa, int seq, int rq_lun,
                        int icmb_address, int remote_sa, int remote_net_fn, int remote_lun, int remote_command,
                        const std::uint8_t* data, int length);

// Packet of the channel: the 8-byte header {length, 0, 0, 1} then a message.
constexpr int kHeader = 8;
void put_header(std::uint8_t* packet, int total_length);

// ---- keys ----
std::string make_key(char letter, std::uint16_t address, std::uint8_t sub_index);
struct ipmb_addr_t {
  std::uint16_t first;   // LUN in bits 8-9, slave address in bits 0-7
  std::uint16_t bridge;  // ICMB address of the enclosure to reach
  std::uint16_t final;   // LUN and slave address behind the bridge
};
struct ParsedKey {
  char letter = 0;
  std::uint16_t address = 0;
  std::uint8_t sub_index = 0;
  int kind = 0;  // 1 direct, 3 through another chassis's ICMB bridge
  ipmb_addr_t addr{};
};
// 0 or -IPMB_KEY; rack_address is the segment's.
int parse_key(const std::string& key, std::uint16_t rack_address, ParsedKey& out);
std::uint32_t str2void_hash(const std::string& key, std::uint32_t buckets);

// ---- records ----
constexpr int kRackEntry = 32;
// Orders the rack component list's entries (count of them at `entries`) as a
// chain by their previous-component addresses (host order at entry bytes 9-10).
void order_rack_list(std::uint8_t* entries, int count);
std::uint16_t rack_entry_word(const std::uint8_t* entry, int at);
// Length of a controller memory block's payload.
int memory_block_length(int block);

// ---- semaphores (ipmb_sem.cpp) ----
// Results as the library reports them: sem_down 0 taken, 1 time limit passed
// (timed), -1 the call failed, -2 interrupted.
int sem_up(int index, bool lock = false);
int sem_down(int index, bool lock = false);
int sem_down_timed(int index, int ms);
int sem_set(int index, int value);
// The semaphore's value (-1: failed).
int sem_get(int index);
int sem_create_set();
int sem_destroy_set();
// A descriptor of the semaphore device for the calling thread alone (-1:
// the process's). A thread that blocks on its own descriptor is woken by
// shutting that descriptor down.
void set_thread_semaphore_fd(int fd);
// Hands out the next index of the server's set (-1 when none is left).
int sem_alloc_index();
// Test hook: semaphores become no-ops that always succeed (pure tests of the
// pool and the hash without a driver).
void use_null_semaphores(bool on);

// ---- cache and pool (ipmb_cache.cpp) ----
void pool_layout(IpmiDispatchShm* shm);
void* shmalloc(IpmiDispatchShm* shm, std::size_t size);
void shmfree(IpmiDispatchShm* shm, void* block);
int hash_setup(IpmiDispatchShm* shm);
int str2void_set(IpmiDispatchShm* shm, const std::string& key, const data_item_t* record);
int str2void_find(IpmiDispatchShm* shm, const std::string& key, data_item_t* record, int room);

// ---- transactions (ipmb_txn.cpp) ----
int mk_ipmb_buffers();
int mk_ipmb_unused_ex(int slot);
int transaction_helper(int slot);
int copy_ipmb_response(std::uint8_t* out, const ipmb_buffer_t& response);
int send_request(std::uint8_t* response, int kind, const ipmb_addr_t& addr, int net_fn, int command, int length,
                 const std::uint8_t* data);
// Test seam: when set, send_request answers through it instead of the
// channel (fuzzing the fill handlers with controller responses).
using RequestHook = int (*)(std::uint8_t* response, int kind, const ipmb_addr_t& addr, int net_fn, int command,
                            int length, const std::uint8_t* data);
void set_request_hook(RequestHook hook);
void stat_add(std::uint32_t dispatch_stats_t::*counter);
void flags_clear(ipmb_slot_t& slot, std::uint32_t bits);
// Handles one packet received on the dispatch channel (the receive
// dispatcher's body; fuzzed).
void dispatch_packet(const std::uint8_t* packet, int received);
// Handles a packet cut to the channel's packet size (the reply is dropped;
// the transaction it answers ends at once: a Get Message with no message, any
// other request with -IPMB_TRANSACTION_NODATA).
void dispatch_cut_packet(const std::uint8_t* packet, int received);
// Handles one Get Message reply of the secondary loop (slot 0's response).
void secondary_reply(const ipmb_buffer_t& reply);

// The start stamp of this process (recorded with its id as a slot's owner
// and in the client table).
std::uint32_t own_stamp();

// ---- the dispatcher's heartbeat ----
// Seconds of the machine's monotonic clock, the clock of `last_heard`: a step
// of the wall clock, or a suspended machine, is no silence of the dispatcher.
std::uint32_t heard_clock();
// Whole seconds since the dispatcher last heard the channel (0 when the stamp
// is newer than this process's reading of the clock).
int quiet_seconds(const IpmiDispatchShm* shm);

// ---- roles (ipmb_roles.cpp) ----
void master_alert_handler_server(int length, const std::uint8_t* message);
// An alert the secondary loop fetched (a Get Message reply): published at
// once, or, during a server's start hold, kept and published when it ends.
void hand_over_alert(int length, const std::uint8_t* message);
// A Get Message reply that carries a message (an alert, a bridged reply),
// kept by the receive dispatcher in the order it came; the secondary loop
// hands each on (secondary_reply) after every fetch, so that none is lost to
// a fetch that took another's reply. One that comes while no fetch waits
// wakes the loop.
void keep_fetched_reply(const ipmb_buffer_t& reply);
// Hands on the kept replies, in order; how many there were.
int hand_on_fetched();
int master_alert_handler_client(int length, const std::uint8_t* data);
void dead_service_notice();
int bring_channel_up();
void bring_channel_down();

// ---- fill and write handlers (ipmb_cache.cpp) ----
// The caller's sub-index counts where the key (of the local controller
// alone) carries none.
int fill_item(const std::string& key, std::uint8_t sub_index, data_item_t* item);
int write_item(const std::string& key, std::uint8_t sub_index, data_item_t* item);

// Why the last client start of this process failed (start_failure_text).
enum class StartFailure {
  none,
  no_segment,         // no segment under the key
  untrusted_segment,  // one that another user made or others may write
  not_serving,        // starting, stopping or marked dead (-255)
  no_device,          // the semaphore device under the system root (errno kept)
  semaphore,          // sem_lock could not be taken
  table_full,         // the client table lists kMaxClients live clients
  channel,            // the board channel did not open (the channel status kept)
  alert_thread,       // the alert thread did not start
  timeout,            // the start routine did not report within the runner's wait
};

// Process-local state of the library.
struct Local {
  IpmiDispatchShm* shm = nullptr;
  int shmid = -1;
  int semfd = -1;
  int next_index = 1;        // server: next free semaphore index
  int set_size = 0;
  VQXCIHANDLE channel = nullptr;
  bool server_mode = false;
  bool null_sems = false;
  // Alert callbacks (newest first) under sem_alert.
  sem_t sem_alert;
  bool sem_alert_ready = false;
  alert_handler_t* handlers = nullptr;
  pthread_t alert_thread{};
  std::atomic<bool> alert_running{false};
  // Server threads.
  pthread_t dispatcher{}, secondary{}, watchdog{};
  bool dispatcher_running = false, secondary_running = false, watchdog_running = false;
  // Request settings.
  int timeout_ms = 0, attempts = 2;
  std::atomic<int> pending_code{0};
  // Runner: thread and pid of the running role.
  pthread_t runner{};
  std::atomic<pid_t> runner_pid{0};
  bool runner_thread_valid = false;
  // Client: the semaphore set of the server that counted this client in
  // (0: none). Read by the alert thread while a stop may clear it.
  std::atomic<std::int32_t> counted_by{0};
  // A client start under way (the segment may be attached before it ends).
  std::atomic<bool> client_starting{false};
  // Client: the number of the last alert its alert thread took (slot 0's
  // alert_number); a share of the same alert is not handed to the callbacks
  // again.
  std::uint32_t alert_taken_number = 0;
  std::atomic<StartFailure> start_failure{StartFailure::none};
  std::atomic<int> start_detail{0};  // errno or channel status of the failure
  // Server: set up and not stopping (its dispatcher then clears a dead mark
  // once it hears the channel again).
  std::atomic<bool> serving{false};
  std::uint32_t verbosity = 0x20000000;
};
Local& local();

// Messages (only with the message bit set): level 2 to standard error, 1 to
// standard output.
void msg(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Test-only overrides (milliseconds).
int timeout_default_ms();
int dead_after_ms();
int watchdog_period_ms();
int watchdog_quiet_ms();
int reopen_pause_ms();
int runner_wait_ms();
int receive_wait_ms();
int start_hold_ms();
// The alert hand-over's wait for each client to take an alert.
int alert_ack_ms();

}  // namespace ipmb
