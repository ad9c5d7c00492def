// The two roles: attaching the segment, the client's start and stop with its
// alert thread, the server's start and stop with its threads (receive
// dispatcher, secondary loop, channel watchdog), the alert hand-over and the
// service runner.
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/devseam/devseam.h"
#include "platform/process.h"
#include "platform/trust.h"
#include "vqxchif/ipmb/ipmb_internal.h"
#include "vqxci/linux/board_abi.h"

namespace ipmb {

std::mutex& channel_mutex();

namespace {

// Threads of this process's role, each with its own stop request.
// A program that gives up on a start still running (the runner's wait ran
// out) exits with these threads alive: the exit ends them, it must not abort.
struct Worker {
  std::thread thread;
  std::atomic<bool> stop{false};
  int fd = -1;  // its own semaphore descriptor (-1: none)
  ~Worker() {
    if (thread.joinable()) thread.detach();
  }
};

struct Threads {
  Worker dispatcher, secondary, alert;
  std::thread watchdog;
  std::mutex watchdog_mu;
  std::condition_variable watchdog_cv;
  bool watchdog_stop = false;
  ~Threads() {
    if (watchdog.joinable()) watchdog.detach();
  }
};

Threads& threads() {
  static Threads t;
  return t;
}

void sleep_ms(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int open_semaphores() { return torvex::dev_open(kVqxciDevice, O_RDWR); }

// Wakes a worker blocked on its own descriptor and waits for it to end.
void end_worker(Worker& w, int channel_fd = -1) {
  w.stop = true;
  if (w.fd >= 0) shutdown(w.fd, SHUT_RDWR);
  if (channel_fd >= 0) shutdown(channel_fd, SHUT_RDWR);
  if (w.thread.joinable()) w.thread.join();
  if (w.fd >= 0) torvex::dev_close(w.fd);
  w.fd = -1;
  w.stop = false;
}

pid_t role_pid() {
  const pid_t p = local().runner_pid;
  return p ? p : getpid();
}

// ---- the segment ----

int attach(bool server) {
  Local& l = local();
  l.shm = nullptr;
  // Only a segment root (or this process's user) made, that others cannot
  // write, of the segment's size: a client takes another as no server
  // (logged once). The server always makes its own, even over a trusted one:
  // the clients of an earlier server (killed) may still have that segment
  // attached and be in the middle of a start, having read its state and lock
  // index; rewriting it under them would have such a client count itself in
  // before the new server's set-up clears the client table, so that no alert
  // ever reached it. Left as it was, their segment names the dead server's
  // semaphores, whose waits fail, and they start again on the new one.
  const auto said = [](const std::string& line) { std::fprintf(stderr, "ipmb: %s", line.c_str()); };
  const int id = server ? torvex::sysv_claim(torvex::SysvKind::segment, kShmKey, kShmSize, 0600, true, said).id
                        : torvex::sysv_find(torvex::SysvKind::segment, kShmKey, kShmSize, said);
  if (id < 0) {
    msg(2, "Setup Shared Memory failed!");
    return -1;
  }
  void* p = shmat(id, nullptr, 0);
  if (p == reinterpret_cast<void*>(-1)) return -1;
  auto* shm = static_cast<IpmiDispatchShm*>(p);
  if (server) {
    std::memset(shm, 0, kShmSize);
    shm->attach_count = 1;
    // Not serving until the semaphores, the pool and the hash are set up: a
    // client that attaches meanwhile must not take semaphore indexes or a
    // channel key that are not there yet.
    __atomic_store_n(&shm->state, static_cast<std::uint8_t>(0xFF), __ATOMIC_RELEASE);
  } else {
    __atomic_add_fetch(&shm->attach_count, 1, __ATOMIC_SEQ_CST);
  }
  l.shm = shm;
  l.shmid = id;
  return 0;
}

// Lowers the attach count and detaches; the segment is removed when no other
// process has it attached (the kernel's count: a crashed process or a new
// server leaves the stored count wrong) and its maker is this process or has
// ended. A server attaches the segment it makes a moment after making it; a
// client that found it meanwhile (and was refused, the server not set up)
// would otherwise remove it under the starting server, whose attach fails.
// The maker's start stamp is the one its secondary loop gave slot 0 (none
// before: the id alone tells).
void detach() {
  Local& l = local();
  if (!l.shm) return;
  const pid_t server = l.shm->slots[0].owner;
  const std::uint32_t server_stamp = l.shm->slots[0].owner_stamp;
  __atomic_sub_fetch(&l.shm->attach_count, 1, __ATOMIC_SEQ_CST);
  shmdt(l.shm);
  l.shm = nullptr;
  struct shmid_ds ds;
  if (shmctl(l.shmid, IPC_STAT, &ds) == 0 && ds.shm_nattch == 0 &&
      (ds.shm_cpid == getpid() ||
       !torvex::process_alive(ds.shm_cpid, ds.shm_cpid == server ? server_stamp : 0)))
    shmctl(l.shmid, IPC_RMID, nullptr);
  l.shmid = -1;
}

}  // namespace

pid_t serving_server() {
  const int id = torvex::sysv_find(torvex::SysvKind::segment, kShmKey, kShmSize, [](const std::string&) {});
  struct shmid_ds ds;
  if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0) return 0;
  const pid_t maker = ds.shm_cpid;
  if (maker == getpid()) return 0;
  void* p = shmat(id, nullptr, SHM_RDONLY);
  if (p == reinterpret_cast<void*>(-1)) return 0;
  const auto* shm = static_cast<const IpmiDispatchShm*>(p);
  // The maker is known by its start stamp once its secondary loop gave slot 0
  // one (as detach judges it): an id given to a later process is no server.
  const pid_t owner = shm->slots[0].owner;
  const std::uint32_t stamp = shm->slots[0].owner_stamp;
  shmdt(p);
  // A live maker serves whatever the state byte says: starting, stopping
  // (it ends within seconds), or marked dead by a client that heard nothing
  // for a while (it clears the mark once it hears the channel again).
  return torvex::process_alive(maker, maker == owner ? stamp : 0) ? maker : 0;
}

namespace {

void init_alert_lock() {
  Local& l = local();
  if (!l.sem_alert_ready) {
    sem_init(&l.sem_alert, 0, 1);
    l.sem_alert_ready = true;
  }
}

// The client count is the number of client-table entries: a client the
// table cannot list is refused, so the count never names a client that
// could not be dropped once it is gone. The caller holds sem_lock.
void recount_clients(IpmiDispatchShm* s) {
  int n = 0;
  for (std::int32_t c : s->clients) n += c != 0;
  s->client_count = n;
}

// Clears client-table entry i; the caller holds sem_lock. A client that took a
// share and ended before taking its release (killed, or stopped while it
// waited) owes one: it is taken back, or the next quicker client would take
// it and then another client's share of the next alert as a second share of
// its own, at every alert from then on. Every release of an alert is out once
// its hand-over has ended, and the hand-over holds sem_lock, so the owed one
// is there to take. `own_set`: the segment's semaphores are the ones the
// release was raised on.
void forget_client(IpmiDispatchShm* s, int i, bool own_set) {
  s->clients[i] = 0;
  s->slots[i].listed_stamp = 0;
  const auto bit = static_cast<std::uint16_t>(1u << i);
  if (!(__atomic_fetch_and(&s->owing_release, static_cast<std::uint16_t>(~bit), __ATOMIC_SEQ_CST) & bit)) return;
  if (own_set && sem_down_timed(s->alert_released, 0) != 0)
    msg(2, "The release owed by a client that ended was not there to take back\n");
}

// This client's table entry, or -1.
int own_entry(const IpmiDispatchShm* s) {
  const pid_t me = getpid();
  for (int i = 0; i < kMaxClients; ++i)
    if (__atomic_load_n(&s->clients[i], __ATOMIC_ACQUIRE) == me) return i;
  return -1;
}

// Takes this process off the client list. Only the server that counted the
// client counts it down: a segment whose semaphore set is no longer the one
// that counted the client (a server stopped, or a segment made under an
// earlier layout) must not be counted down, or a later client's alerts would
// be hidden.
void unregister_client(IpmiDispatchShm* s) {
  const bool own_set = local().counted_by == s->semset && s->semset != 0;
  const int entry = own_entry(s);
  if (entry >= 0) forget_client(s, entry, own_set);
  if (own_set) recount_clients(s);
  local().counted_by = 0;
}

// Drops the client-table entries of processes that are gone (killed without
// a stop, their ids perhaps given to other processes since) and counts the
// clients again; the caller holds sem_lock. A killed client left in the count
// would make every alert wait for its acknowledgement and hand its share to a
// live client, which would take the same alert twice.
void drop_dead_clients(IpmiDispatchShm* s) {
  for (int i = 0; i < kMaxClients; ++i) {
    const std::int32_t c = s->clients[i];
    if (c == 0 || torvex::process_alive(c, s->slots[i].listed_stamp)) continue;
    forget_client(s, i, true);
  }
  recount_clients(s);
}

// Whether the segment still belongs to the server that counted this client:
// a server that stopped cleared its set; one that took the segment over
// would have made another. Either never sends this client an alert nor
// reads the channel it opened, so the client is no longer running and must
// start again.
bool counted_here(const IpmiDispatchShm* s) {
  const int set = __atomic_load_n(&s->semset, __ATOMIC_ACQUIRE);
  return set != 0 && set == local().counted_by;
}

// ---- the client's alert thread ----

// Copies the published alert (a seqlock on slot 0's alert number: the server
// writes an odd number, the alert, then the next even number). False when the
// thread is to end first.
bool read_alert(const IpmiDispatchShm* s, const Worker* w, std::uint8_t* data, int& n, std::uint32_t& number) {
  const std::uint32_t* seq = &s->slots[0].alert_number;
  for (;;) {
    if (w->stop || !counted_here(s)) return false;
    const std::uint32_t before = __atomic_load_n(seq, __ATOMIC_ACQUIRE);
    if (before & 1u) {  // being written (a server stopped in the middle waits here)
      sleep_ms(1);
      continue;
    }
    n = __atomic_load_n(&s->alert_length, __ATOMIC_RELAXED);
    if (n < 0) n = 0;
    if (n > 64) n = 64;
    for (int i = 0; i < n; ++i) data[i] = __atomic_load_n(&s->alert_data[i], __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if (__atomic_load_n(seq, __ATOMIC_RELAXED) == before) {
      number = before;
      return true;
    }
  }
}

void alert_loop(Worker* w) {
  Local& l = local();
  set_thread_semaphore_fd(w->fd);
  while (!w->stop) {
    IpmiDispatchShm* s = l.shm;
    // Waits only on the semaphores of the server that counted this client
    // (it would otherwise wait on another server's, which never counts it,
    // for ever).
    if (!s || !counted_here(s) || sem_down(s->alert_ready) != 0) break;
    // It owes its release from now on (told in its entry's bit, for the one
    // that takes the entry off the table should this client end first).
    const int entry = own_entry(s);
    const auto bit = static_cast<std::uint16_t>(entry >= 0 ? 1u << entry : 0u);
    __atomic_fetch_or(&s->owing_release, bit, __ATOMIC_SEQ_CST);
    std::uint8_t data[64];
    int n = 0;
    std::uint32_t number = 0;
    if (!read_alert(s, w, data, n, number)) break;
    // A second share of an alert this client took already (another client's,
    // left when that one did not take it in time) is acknowledged without
    // handing the alert to the callbacks again.
    if (number != l.alert_taken_number) {
      l.alert_taken_number = number;
      master_alert_handler_client(n, data);
    }
    if (!counted_here(s)) break;
    sem_up(s->alert_taken);
    if (sem_down(s->alert_released) != 0) break;
    __atomic_fetch_and(&s->owing_release, static_cast<std::uint16_t>(~bit), __ATOMIC_SEQ_CST);
  }
  l.alert_running = false;
}

int start_alert_thread() {
  Local& l = local();
  Worker& w = threads().alert;
  w.fd = open_semaphores();
  if (w.fd < 0) return -1;
  l.alert_running = true;
  try {
    w.thread = std::thread(alert_loop, &w);
  } catch (...) {
    l.alert_running = false;
    torvex::dev_close(w.fd);
    w.fd = -1;
    return -1;
  }
  return 0;
}

// ---- the server's threads ----

// A transaction that heard nothing from the dispatcher for a while marks the
// segment dead (the server stopped or starved, the machine paused). A server
// that serves and hears its channel again clears the mark: it is alive, and
// left marked, it would serve nobody for the rest of its life while its
// one-instance lock kept out the new start that would replace it. What the
// controller queued meanwhile (alerts, bridged replies) is fetched at once.
// Clients see the mark until then: their requests fail with a time-out and
// their starts with -255, and they start again.
void hear_again(IpmiDispatchShm* s) {
  std::uint8_t dead = 0xFF;
  if (!local().serving) return;
  if (!__atomic_compare_exchange_n(&s->state, &dead, static_cast<std::uint8_t>(0), false, __ATOMIC_SEQ_CST,
                                   __ATOMIC_SEQ_CST))
    return;
  // A stop that began meanwhile marks the segment again itself.
  if (!local().serving) __atomic_store_n(&s->state, static_cast<std::uint8_t>(0xFF), __ATOMIC_SEQ_CST);
  msg(2, "*** Service heard again: the dead mark is cleared\n");
  sem_up(s->sem_secondary);
}

// Writes the alert for the clients under slot 0's alert number (odd while
// it is written).
void publish_alert(IpmiDispatchShm* s, const std::uint8_t* alert, int length) {
  std::uint32_t* seq = &s->slots[0].alert_number;
  const std::uint32_t number = __atomic_load_n(seq, __ATOMIC_RELAXED) & ~1u;
  __atomic_store_n(seq, number + 1, __ATOMIC_RELAXED);
  __atomic_thread_fence(__ATOMIC_RELEASE);
  __atomic_store_n(&s->alert_length, length, __ATOMIC_RELAXED);
  for (int i = 0; i < length; ++i) __atomic_store_n(&s->alert_data[i], alert[i], __ATOMIC_RELAXED);
  __atomic_store_n(seq, number + 2, __ATOMIC_RELEASE);
}

// The start hold. A server that begins to serve fetches at once what the
// controller queued while no server took its alerts, and then alerts come
// before its clients are listed again: the clients of a server that was
// killed or restarted start again on this one only within a second or two
// (they find out that theirs has gone, then try again at their own pace).
// An alert published before a client is listed never reaches it. So for
// its first seconds (start_hold_ms) the server keeps the alerts it fetches,
// in order, and publishes them when that time has passed, to every client
// listed by then, each once, as any other alert; from then on each alert is
// published as it comes. Keeping them for no client in particular serves
// every kind alike: an agent that comes back, a tool that listens, two of
// them at different paces. A server that stops meanwhile publishes what it
// kept before its clients are told to end.
struct StartHold {
  std::mutex mu;
  bool on = false;
  std::chrono::steady_clock::time_point until;
  std::vector<std::vector<std::uint8_t>> alerts;
};

StartHold& start_hold() {
  static StartHold h;
  return h;
}

void begin_start_hold() {
  StartHold& h = start_hold();
  std::lock_guard<std::mutex> lk(h.mu);
  h.alerts.clear();
  h.on = start_hold_ms() > 0;
  h.until = std::chrono::steady_clock::now() + std::chrono::milliseconds(start_hold_ms());
}

// Ends the hold and publishes what it kept, in order.
void end_start_hold() {
  StartHold& h = start_hold();
  std::vector<std::vector<std::uint8_t>> kept;
  {
    std::lock_guard<std::mutex> lk(h.mu);
    h.on = false;
    kept.swap(h.alerts);
  }
  for (const auto& a : kept) master_alert_handler_server(static_cast<int>(a.size()), a.data());
}

// Milliseconds until the hold ends (0: due now); -1 when there is none.
int start_hold_left() {
  StartHold& h = start_hold();
  std::lock_guard<std::mutex> lk(h.mu);
  if (!h.on) return -1;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(h.until - std::chrono::steady_clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

void dispatcher_loop(Worker* w) {
  Local& l = local();
  std::uint8_t buf[kPacketMax];
  while (!w->stop) {
    VQXCIHANDLE ch = l.channel;
    if (!ch) break;
    VQXCISTATUS st = VqxCiSuccess;
    VQXCITIMEOUT wait = static_cast<VQXCITIMEOUT>(receive_wait_ms());
    const VQXCILENGTH n = VqxCiRecv(ch, buf, sizeof buf, &st, &wait);
    if (!l.shm || w->stop) break;
    __atomic_store_n(&l.shm->last_heard, heard_clock(), __ATOMIC_RELEASE);
    hear_again(l.shm);
    if (st == VqxCiErrFifoEmpty) continue;
    if (st == VqxCiErrPartialTransfer) {
      // Longer than a packet of this channel: dropped, but the transaction it
      // answered ends at once.
      dispatch_cut_packet(buf, static_cast<int>(n));
      continue;
    }
    if (st != VqxCiSuccess) break;  // the watchdog restarts the channel
    dispatch_packet(buf, static_cast<int>(n));
  }
}

// Get Message replies that carry a message. A fetch and its reply are told
// apart only by their order (every fetch is slot 0's): a reply that comes
// after its fetch gave up (a paused or starved server) is taken by the next
// fetch, whose own reply then comes when no fetch waits for it, or just as
// the next wake clears the slot. A message in such a reply was taken off the
// controller's queue and is in no other: so the receive dispatcher keeps
// every reply that carries one, and the secondary loop hands each on, in
// order, whichever fetch it came to.
struct Fetched {
  std::mutex mu;
  std::deque<ipmb_buffer_t> replies;
  std::atomic<bool> waiting{false};  // a fetch waits for its reply
};
// At most one reply comes for each fetch; a bound all the same.
constexpr std::size_t kFetchedMax = 256;

Fetched& fetched() {
  static Fetched f;
  return f;
}

}  // namespace

void keep_fetched_reply(const ipmb_buffer_t& reply) {
  Fetched& f = fetched();
  {
    std::lock_guard<std::mutex> lk(f.mu);
    if (f.replies.size() >= kFetchedMax) {
      msg(2, "Too many fetched messages waiting: the oldest is dropped\n");
      f.replies.pop_front();
    }
    f.replies.push_back(reply);
  }
  // A fetch that waits hands it on when it ends (the flag is cleared before
  // that look); otherwise the loop is woken for it.
  if (!f.waiting.load() && local().shm) sem_up(local().shm->sem_secondary);
}

int hand_on_fetched() {
  Fetched& f = fetched();
  int n = 0;
  for (;;) {
    ipmb_buffer_t reply;
    {
      std::lock_guard<std::mutex> lk(f.mu);
      if (f.replies.empty()) return n;
      reply = f.replies.front();
      f.replies.pop_front();
    }
    secondary_reply(reply);
    ++n;
  }
}

namespace {

void secondary_loop(Worker* w) {
  Local& l = local();
  set_thread_semaphore_fd(w->fd);
  IpmiDispatchShm* s = l.shm;
  ipmb_slot_t& slot = s->slots[0];
  slot.owner_stamp = own_stamp();
  slot.owner = role_pid();
  // A lost Get Message reply must not stop the loop for ever: it waits at
  // most the request time-out.
  slot.timeout = l.timeout_ms > 0 ? l.timeout_ms : timeout_default_ms();
  slot.attempts = 1;
  const int n = build_ipmb_request(slot.request.data + kHeader, kPacketMax - kHeader, 0, 6, 0, s->own_address, 0,
                                   s->requester_lun, 0x33, nullptr, 0);
  put_header(slot.request.data, kHeader + n);
  slot.request.length = kHeader + n;
  slot.flags = kAwaitReply;
  flags_clear(slot, kAwaitReply);
  while (!w->stop) {
    // During the start hold the wait ends when the hold does, which then
    // publishes what it kept.
    const int hold = start_hold_left();
    if (hold == 0) {
      end_start_hold();
      continue;
    }
    const int woken = hold > 0 ? sem_down_timed(s->sem_secondary, hold) : sem_down(s->sem_secondary);
    if (woken == 1) continue;
    if (woken != 0) {
      msg(2, "Semaphore sem_secondary was interrupted in secondary_dispatch_loop\n");
      break;
    }
    hand_on_fetched();
    while (!w->stop) {
      // A reply that came after an earlier fetch gave up on it (a paused or
      // starved server, a channel restarted under the fetch) raised the
      // slot's semaphore for nobody: left so, every later fetch would take
      // it for its own reply, give up before that came, and leave the same
      // again, so that no alert or bridged reply was ever handed on.
      sem_set(slot.sem, 0);
      flags_clear(slot, kAwaitReply);
      // The own address may have been learnt since the request was framed.
      slot.request.data[kHeader + 3] = s->own_address;
      slot.request.data[kHeader + 6] = ipmb_checksum(slot.request.data + kHeader + 3, 3);
      fetched().waiting = true;
      const int r = transaction_helper(0);
      fetched().waiting = false;
      hand_on_fetched();
      if (r != 0) break;
    }
  }
}

void watchdog_loop() {
  Threads& t = threads();
  Local& l = local();
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(t.watchdog_mu);
      if (t.watchdog_cv.wait_for(lk, std::chrono::milliseconds(watchdog_period_ms()), [&] { return t.watchdog_stop; }))
        return;
    }
    IpmiDispatchShm* s = l.shm;
    if (!s) return;
    if (static_cast<long long>(quiet_seconds(s)) * 1000 <= watchdog_quiet_ms()) continue;
    msg(2, "watchdog sees no dispatch threads\n");
    ++s->watchdog_restarts;
    msg(2, "vqxci watchdog: close channel!\n");
    bring_channel_down();
    {
      std::unique_lock<std::mutex> lk(t.watchdog_mu);
      if (t.watchdog_cv.wait_for(lk, std::chrono::milliseconds(reopen_pause_ms()), [&] { return t.watchdog_stop; }))
        return;
    }
    msg(2, "vqxci watchdog: reopen channel!\n");
    bring_channel_up();
  }
}

int start_dispatch_client() {
  Local& l = local();
  if (l.shm) {
    msg(2, "start_dispatch_client: Already started!\n");
    return 0;
  }
  l.client_starting = true;
  struct Started {
    ~Started() { local().client_starting = false; }
  } started;
  l.server_mode = false;
  const auto failed = [&l](StartFailure why, int result, int detail = 0) {
    l.start_detail = detail;
    l.start_failure = why;
    return result;
  };
  if (attach(false) != 0) {
    msg(2, "start_dispatch_client: Problems setting up shared memory\n");
    // A segment under the key that was not taken is one not to trust.
    return failed(shmget(kShmKey, 0, 0) >= 0 ? StartFailure::untrusted_segment : StartFailure::no_segment, -1);
  }
  IpmiDispatchShm* s = l.shm;
  // Served only once the server has set the segment up. A segment it has only
  // just made reads 0 throughout, its state included (running) until the
  // server marks it as starting; the lock index is published after that mark
  // (index 0 is never handed out). So the lock index is read first and the
  // state after it: read the other way round, a state read before the mark
  // and a lock index read after the set-up had begun would let this client
  // count itself in before the server's set-up clears the count, and no alert
  // would ever reach it.
  const int lock = __atomic_load_n(&s->sem_lock, __ATOMIC_ACQUIRE);
  if (lock <= 0 || __atomic_load_n(&s->state, __ATOMIC_ACQUIRE) != 0) {
    msg(2, "start_dispatch_client: Server is starting or in the process of shutting down\n");
    detach();
    return failed(StartFailure::not_serving, -255);
  }
  l.semfd = open_semaphores();
  if (l.semfd < 0) {
    const int error = errno;
    msg(2, "start_dispatch_client: Problems setting up global semaphores\n");
    detach();
    return failed(StartFailure::no_device, -1, error);
  }
  init_alert_lock();
  auto undo = [&] {
    torvex::dev_close(l.semfd);
    l.semfd = -1;
    detach();
  };
  if (sem_down(s->sem_lock, true) != 0) {
    undo();
    return failed(StartFailure::semaphore, -IPMB_SEMAPHORE);
  }
  drop_dead_clients(s);
  // A client the table cannot list is refused: unlisted, it could never be
  // dropped once gone, and every later alert would wait for it.
  int entry = 0;
  while (entry < kMaxClients && s->clients[entry] != 0) ++entry;
  if (entry == kMaxClients) {
    msg(2, "start_dispatch_client: Client table is full\n");
    sem_up(s->sem_lock, true);
    undo();
    return failed(StartFailure::table_full, -IPMB_CLIENT_TABLE_FULL);
  }
  s->slots[entry].listed_stamp = own_stamp();
  s->clients[entry] = getpid();
  // Alerts published before it are none of this client's.
  l.alert_taken_number = s->slots[0].alert_number;
  recount_clients(s);
  l.counted_by = s->semset;
  std::srand(s->own_address);
  VqxCiInitialize(0);
  VQXCIKEY key;
  std::memcpy(&key, s->key, sizeof key);
  VQXCIHANDLE ch = nullptr;
  const VQXCISTATUS st = VqxCiOpen(&key, &ch);
  if (st != VqxCiSuccess) {
    msg(2, "start_dispatch_client: Problems setting up channel\n");
    unregister_client(s);
    sem_up(s->sem_lock, true);
    undo();
    return failed(StartFailure::channel, static_cast<int>(st), static_cast<int>(st));
  }
  {
    std::lock_guard<std::mutex> lk(channel_mutex());
    l.channel = ch;
  }
  if (start_alert_thread() != 0) {
    msg(2, "start_dispatch_client: Problems starting the alert thread\n");
    {
      std::lock_guard<std::mutex> lk(channel_mutex());
      VqxCiClose(l.channel);
      l.channel = nullptr;
    }
    unregister_client(s);
    sem_up(s->sem_lock, true);
    undo();
    return failed(StartFailure::alert_thread, -1);
  }
  sem_up(s->sem_lock, true);
  return 0;
}

int stop_dispatch_client() {
  Local& l = local();
  IpmiDispatchShm* s = l.shm;
  if (!s) {
    msg(2, "stop_dispatch_client: Already stopped!\n");
    return 0;
  }
  // The alert thread ends first: still running once unlisted, it could take a
  // share meant for a listed client, or take a release while its entry's owed
  // one is taken back.
  end_worker(threads().alert);
  const int taken = sem_down(s->sem_lock, true);
  if (taken == -2) return -IPMB_SEMAPHORE;
  unregister_client(s);
  const pid_t me = getpid();
  for (int i = 1; i < kSlots; ++i) {
    ipmb_slot_t& slot = s->slots[i];
    if (slot.owner == me || slot.owner == -me) slot.owner = 0;
  }
  if (taken == 0) sem_up(s->sem_lock, true);
  {
    std::lock_guard<std::mutex> lk(channel_mutex());
    VqxCiClose(l.channel);
    l.channel = nullptr;
  }
  torvex::dev_close(l.semfd);
  l.semfd = -1;
  detach();
  return 0;
}

int setup_dispatch_data(IpmiDispatchShm* s) {
  std::memset(reinterpret_cast<std::uint8_t*>(s) + 64, 0, 11360 - 64);
  for (auto& slot : s->slots)
    if ((slot.sem = sem_alloc_index()) < 0) return -1;
  // The lock index is published last, after the segment's starting mark (a
  // client reads it before the state).
  const int lock = sem_alloc_index();
  if (lock < 0) return -1;
  int* shared[] = {&s->flag_lock, &s->alert_ready, &s->alert_taken, &s->alert_released, &s->sem_secondary};
  for (int* p : shared)
    if ((*p = sem_alloc_index()) < 0) return -1;
  if (sem_set(lock, 1) != 0 || sem_set(s->flag_lock, 1) != 0) return -1;
  __atomic_store_n(&s->sem_lock, lock, __ATOMIC_RELEASE);
  return 0;
}

int start_dispatch_server() {
  Local& l = local();
  if (const pid_t serving = serving_server(); serving != 0) {
    msg(2, "The dispatch server %d serves already\n", static_cast<int>(serving));
    return -1;
  }
  l.server_mode = true;
  if (attach(true) != 0) {
    msg(2, "Problems setting up shared memory\n");
    return -1;
  }
  IpmiDispatchShm* s = l.shm;
  l.semfd = open_semaphores();
  if (l.semfd < 0 || sem_create_set() != 0) {
    msg(2, "Problems setting up semaphores\n");
    if (l.semfd >= 0) torvex::dev_close(l.semfd);
    l.semfd = -1;
    detach();
    return -1;
  }
  init_alert_lock();
  auto fail = [&](const char* text) {
    msg(2, "%s", text);
    sem_destroy_set();
    torvex::dev_close(l.semfd);
    l.semfd = -1;
    detach();
    return -1;
  };
  if (setup_dispatch_data(s) != 0) return fail("Problems setting up dispatch data\n");
  if ((s->stats.sem = sem_alloc_index()) < 0 || sem_set(s->stats.sem, 1) != 0)
    return fail("Problems setting up stats data\n");
  pool_layout(s);
  if ((s->pool.sem = sem_alloc_index()) < 0 || sem_set(s->pool.sem, 1) != 0)
    return fail("Problems setting up dynamic mem allocator!\n");
  if ((s->hash.sem = sem_alloc_index()) < 0 || sem_set(s->hash.sem, 1) != 0 || hash_setup(s) != 0)
    return fail("Problems setting up hash table!\n");
  s->client_count = 0;
  s->last_heard = heard_clock();
  {
    std::lock_guard<std::mutex> lk(fetched().mu);
    fetched().replies.clear();
  }
  begin_start_hold();
  // Clients may attach from here on (the channel's key follows: until then
  // their open fails and they try again).
  __atomic_store_n(&s->state, static_cast<std::uint8_t>(0), __ATOMIC_RELEASE);
  l.serving = true;
  const int up = bring_channel_up();
  if (up != 0) {
    l.serving = false;
    fail("Problems setting up communication with channel!\n");
    return up;
  }
  Threads& t = threads();
  t.watchdog_stop = false;
  try {
    t.watchdog = std::thread(watchdog_loop);
  } catch (...) {
    l.serving = false;
    bring_channel_down();
    return fail("Problems setting up watchdog thread!\n");
  }
  return 0;
}

int stop_dispatch_server() {
  Local& l = local();
  IpmiDispatchShm* s = l.shm;
  if (!s) return 0;
  // What the start hold kept goes to the clients listed now, before they
  // are told to end.
  end_start_hold();
  l.serving = false;
  // Clients end at once on this mark (not only when signalled): a client
  // still listed holds the stop up to five seconds below.
  __atomic_store_n(&s->stopping, static_cast<std::uint8_t>(1), __ATOMIC_SEQ_CST);
  l.timeout_ms = 200;
  l.attempts = 2;
  const pid_t me = getpid(), runner = l.runner_pid;
  // Only the live processes the ids were recorded for are signalled: a gone
  // client's id may belong to another process by now.
  auto is_client = [&](int pid, std::uint32_t stamp) {
    return pid > 0 && pid != me && pid != runner && torvex::process_alive(pid, stamp);
  };
  bool any = false;
  for (int i = 0; i < kMaxClients; ++i) {
    const int c = s->clients[i];
    if (!is_client(c, s->slots[i].listed_stamp)) continue;
    s->state = 0xFF;
    kill(c, SIGWINCH);
    any = true;
  }
  if (any) sleep_ms(1000);
  for (int i = 1; i < kSlots; ++i) {
    ipmb_slot_t& slot = s->slots[i];
    if (!is_client(slot.owner, slot.owner_stamp)) continue;
    s->state = 0xFF;
    kill(slot.owner, SIGWINCH);
    slot.owner = -slot.owner;
  }
  // Clients that are gone are not waited for.
  auto clients_left = [s] {
    if (sem_down(s->sem_lock, true) != 0) return s->client_count;
    drop_dead_clients(s);
    const int n = s->client_count;
    sem_up(s->sem_lock, true);
    return n;
  };
  for (int i = 0, n; i < 100 && (n = clients_left()) > 0; ++i) {
    msg(2, "Dispatcher still sees %d clients...\n", n);
    sleep_ms(50);
  }
  const std::uint8_t disable[2] = {0, 0};
  send_ipmb_request(nullptr, 0, 0, 6, 0x32, 2, disable);
  Threads& t = threads();
  {
    std::lock_guard<std::mutex> lk(t.watchdog_mu);
    t.watchdog_stop = true;
  }
  t.watchdog_cv.notify_all();
  if (t.watchdog.joinable()) t.watchdog.join();
  bring_channel_down();
  sem_destroy_set();
  torvex::dev_close(l.semfd);
  l.semfd = -1;
  detach();
  l.server_mode = false;
  l.timeout_ms = 0;
  return 0;
}

// ---- the service runner ----

struct Service {
  int (*start)() = nullptr;
  int (*stop)() = nullptr;
  unsigned mode = 0;
  std::mutex mu;
  std::condition_variable cv;
  int state = 0;  // 0 starting, 1 running (thread mode), -1 finished
  int result = 0;
  std::thread thread;
  pthread_t thread_handle{};
  sigset_t saved{};
  bool stop_requested = false;
};

Service& client_service() {
  static Service s;
  return s;
}
Service& server_service() {
  static Service s;
  return s;
}

void service_thread(Service* sv) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  local().runner_pid = getpid();
  const int result = sv->start();
  if (sv->mode == IPMB_MODE_INLINE) {
    std::lock_guard<std::mutex> lk(sv->mu);
    sv->result = result;
    sv->state = -1;
    sv->cv.notify_all();
    return;
  }
  {
    std::lock_guard<std::mutex> lk(sv->mu);
    sv->result = result;
    sv->state = 1;
    sv->cv.notify_all();
  }
  if (result == 0) {
    for (;;) {
      int sig = 0;
      if (sigwait(&all, &sig) != 0) continue;
      if (sig == SIGINT || sig == SIGQUIT || sig == SIGTERM) break;
      if (sig == SIGWINCH) {
        const int code = local().pending_code ? local().pending_code.load()
                         : local().shm        ? local().shm->state
                                              : 0;
        local().pending_code = 0;
        if (code == 255) break;
      }
    }
    sv->stop();
  }
  std::lock_guard<std::mutex> lk(sv->mu);
  sv->state = -1;
  sv->cv.notify_all();
}

int start_service(Service& sv) {
  if (sv.mode != IPMB_MODE_INLINE) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &sv.saved);
  }
  {
    std::lock_guard<std::mutex> lk(sv.mu);
    sv.state = 0;
    sv.result = 0;
  }
  local().runner_pid = 0;
  if (sv.thread.joinable()) sv.thread.join();
  try {
    sv.thread = std::thread(service_thread, &sv);
  } catch (...) {
    return -1;
  }
  sv.thread_handle = sv.thread.native_handle();
  {
    std::unique_lock<std::mutex> lk(sv.mu);
    if (!sv.cv.wait_for(lk, std::chrono::milliseconds(runner_wait_ms()), [&] { return sv.state != 0; })) {
      lk.unlock();
      msg(2, "start failed.\n");
      sv.thread.detach();
      return -1;
    }
  }
  if (sv.state < 0) {
    sv.thread.join();
    if (sv.mode == IPMB_MODE_INLINE) {
      local().runner_pid = getpid();
    } else {
      local().runner_pid = 0;
      msg(2, "started and stopped.\n");
      return -1;
    }
  }
  if (sv.result != 0) {
    msg(2, "failed.\n");
    // A start that failed ends its runner at once: wait for it, so no
    // running thread is left behind for the program's exit.
    if (sv.mode != IPMB_MODE_INLINE && sv.thread.joinable()) {
      sv.thread.join();
      pthread_sigmask(SIG_SETMASK, &sv.saved, nullptr);
      local().runner_pid = 0;
    }
  }
  return sv.result;
}

int stop_service(Service& sv) {
  int result;
  if (sv.mode == IPMB_MODE_INLINE) {
    result = sv.stop();
  } else {
    local().runner_pid = 0;
    if (sv.thread.joinable()) {
      pthread_kill(sv.thread_handle, SIGTERM);
      sv.thread.join();
    }
    pthread_sigmask(SIG_SETMASK, &sv.saved, nullptr);
    result = 0;
  }
  std::lock_guard<std::mutex> lk(sv.mu);
  sv.state = 0;
  local().runner_pid = 0;
  return result;
}

}  // namespace

int bring_channel_up() {
  Local& l = local();
  IpmiDispatchShm* s = l.shm;
  VqxCiInitialize(0);
  VQXCIHANDLE ch = nullptr;
  if (VqxCiCreate(reinterpret_cast<VQXCIKEY*>(s->key), &ch, 256, kPacketMax, 256, kPacketMax, VqxCiPriorityNormal,
                  nullptr) != VqxCiSuccess) {
    msg(2, "Problems setting up IPMI channel\n");
    return -1;
  }
  {
    std::lock_guard<std::mutex> lk(channel_mutex());
    l.channel = ch;
  }
  Threads& t = threads();
  t.secondary.fd = open_semaphores();
  try {
    t.dispatcher.thread = std::thread(dispatcher_loop, &t.dispatcher);
    t.secondary.thread = std::thread(secondary_loop, &t.secondary);
  } catch (...) {
    msg(2, "Problems setting up dispatch threads\n");
    bring_channel_down();
    return -1;
  }
  // A channel just (re)made is heard from now on: a server whose watchdog
  // restarts the channel after the process was stopped clears the dead mark a
  // client set meanwhile, or its handshake would fail on that mark and take
  // the new channel down again, for ever.
  __atomic_store_n(&s->last_heard, heard_clock(), __ATOMIC_RELEASE);
  hear_again(s);
  std::uint8_t resp[kPacketMax];
  const std::uint8_t enable[2] = {0, 1};
  const int r = send_ipmb_request(resp, 0, 0, 6, 0x32, 2, enable);
  if (r < 0) {
    msg(2, "Did not receive initial handshake\n");
    msg(2, "Problems pushing IPMI traffic over channel!\n");
    bring_channel_down();
    return -((-r) | IPMB_SERVICE_NO_HANDSHAKE);
  }
  if (r > 7 && resp[6] == 0) s->own_address = resp[7];
  // The rack component list, read afresh. Its requests go out as Send
  // Message, and each acknowledgement wakes the secondary loop: what the
  // controller queued while no channel took its messages (no server, or this
  // one's channel down) is fetched now (and kept by the start hold), not when
  // the next alert's notice comes.
  alignas(8) std::uint8_t buffer[272];
  auto* item = reinterpret_cast<data_item_t*>(buffer);
  item->type = 1;
  item->size = item_size(1);
  item->stamp = static_cast<int>(std::time(nullptr));
  if (fill_item("D", 0, item) == 0) {
    item->stamp = static_cast<int>(std::time(nullptr));
    if (str2void_set(s, "D", item) != 0) msg(2, "set_data_item failed\n");
  }
  return 0;
}

void bring_channel_down() {
  Local& l = local();
  Threads& t = threads();
  end_worker(t.dispatcher, l.channel ? l.channel->Oshandle : -1);
  end_worker(t.secondary);
  std::lock_guard<std::mutex> lk(channel_mutex());
  VqxCiClose(l.channel);
  l.channel = nullptr;
}

void hand_over_alert(int length, const std::uint8_t* message) {
  {
    StartHold& h = start_hold();
    std::lock_guard<std::mutex> lk(h.mu);
    if (h.on && std::chrono::steady_clock::now() < h.until) {
      h.alerts.emplace_back(message, message + length);
      return;
    }
  }
  // Those kept first: the order the controller raised them in.
  end_start_hold();
  master_alert_handler_server(length, message);
}

void master_alert_handler_server(int length, const std::uint8_t* message) {
  IpmiDispatchShm* s = local().shm;
  if (sem_down(s->sem_lock, true) != 0) {
    msg(2, "Semaphore sem_lock interrupted in master_alert_handler_server\n");
    return;
  }
  drop_dead_clients(s);
  int n = s->client_count;
  if (n < 0) n = 0;
  if (n > kSlots) n = kSlots;
  int len = length - 7;
  if (len < 0) len = 0;
  if (len > 64) len = 64;
  // An acknowledgement that came after its alert's wait ended must not count
  // for this one.
  for (int i = 0; i < kSlots && sem_down_timed(s->alert_taken, 0) == 0; ++i) {
  }
  publish_alert(s, message + 7, len);
  master_alert_handler_client(len, s->alert_data);
  for (int i = 0; i < n; ++i) sem_up(s->alert_ready);
  int acked = 0;
  const int ack_ms = alert_ack_ms();
  for (int i = 0; i < n; ++i) {
    const int r = sem_down_timed(s->alert_taken, ack_ms);
    if (r < 0) {
      msg(2, "Semaphore sem_2 interrupted in master_alert_handler_server\n");
      break;
    }
    if (r == 0) ++acked;  // an expired wait is no acknowledgement
  }
  if (acked < n) msg(2, "Alert only seems to reach %d out of %d client applications\n", acked, n);
  // The shares of clients that did not take the alert in time are taken back:
  // left in alert_ready, a live client would take a second share of this
  // alert once released. Every client that took a share is released (also one
  // that acknowledges late: it passes at once when it comes to its release,
  // instead of taking one meant for a later alert).
  int back = 0;
  while (back < n && sem_down_timed(s->alert_ready, 0) == 0) ++back;
  for (int i = back; i < n; ++i) sem_up(s->alert_released);
  // The next alert is handed over only once every release was taken: one
  // still waiting then would be taken by a quicker client, which would then
  // take the slower one's share as a second share of its own, and the slower
  // one would never see that alert. A client that does not take its release
  // in time (stopped, starved) is not waited for longer; one that ended owing
  // it has it taken back when its entry is dropped.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ack_ms);
  while (sem_get(s->alert_released) > 0 && std::chrono::steady_clock::now() < until) sleep_ms(1);
  sem_up(s->sem_lock, true);
}

int master_alert_handler_client(int length, const std::uint8_t* data) {
  Local& l = local();
  init_alert_lock();
  while (sem_wait(&l.sem_alert) != 0) {
  }
  int r = 0;
  for (alert_handler_t* h = l.handlers; h; h = h->next) {
    r = h->callback(length, data);
    if (r != 0) break;
  }
  sem_post(&l.sem_alert);
  return r;
}

void dead_service_notice() {
  Local& l = local();
  l.pending_code = 255;
  Service& sv = l.server_mode ? server_service() : client_service();
  if (sv.mode != IPMB_MODE_INLINE && sv.state == 1) pthread_kill(sv.thread_handle, SIGWINCH);
}

Stats stats() {
  Stats out{};
  IpmiDispatchShm* s = local().shm;
  if (!s) return out;
  const dispatch_stats_t& d = s->stats;
  out = Stats{d.sent,     d.received,         d.unsolicited, d.discarded, d.getmsg,        d.getmsg_nodata,
              d.getmsg_backoff, d.answered,   d.answered_backoff, d.acked, d.acked_backoff, s->watchdog_restarts,
              s->client_count, s->state};
  return out;
}

bool alert_thread_running() { return local().alert_running; }

}  // namespace ipmb

using namespace ipmb;

extern "C" void get_local_addresses(uint16_t* rack_address, uint8_t* own_address) {
  IpmiDispatchShm* s = local().shm;
  if (rack_address) *rack_address = s ? s->rack_address : 0;
  if (own_address) *own_address = s ? s->own_address : 0;
}

extern "C" int dispatch_client_state(void) {
  Local& l = local();
  if (!l.shm || l.server_mode || l.client_starting) return -2;
  if (!l.alert_running || !counted_here(l.shm) || __atomic_load_n(&l.shm->stopping, __ATOMIC_ACQUIRE) != 0)
    return -1;
  return __atomic_load_n(&l.shm->state, __ATOMIC_ACQUIRE) == 0xFF ? -3 : 0;
}

extern "C" int run_dispatch_client(int mode) {
  Local& l = local();
  // A start that outlived the runner's wait is still under way: not started.
  if (l.client_starting) {
    l.start_failure = StartFailure::timeout;
    return -1;
  }
  if (l.shm) return 0;
  l.start_failure = StartFailure::none;
  Service& sv = client_service();
  sv.start = start_dispatch_client;
  sv.stop = stop_dispatch_client;
  sv.mode = static_cast<unsigned>(mode);
  const int r = start_service(sv);
  // No reason given: the start routine did not report in time.
  if (r != 0 && l.start_failure == StartFailure::none) l.start_failure = StartFailure::timeout;
  return r;
}

extern "C" int end_dispatch_client(void) {
  Service& sv = client_service();
  if (!sv.stop) sv.stop = stop_dispatch_client;
  const int r = stop_service(sv);
  sv.start = nullptr;
  return r;
}

extern "C" int run_dispatch_server(int mode) {
  Service& sv = server_service();
  sv.start = start_dispatch_server;
  sv.stop = stop_dispatch_server;
  sv.mode = static_cast<unsigned>(mode);
  return start_service(sv);
}

extern "C" int end_dispatch_server(void) {
  Service& sv = server_service();
  if (!sv.stop) sv.stop = stop_dispatch_server;
  const int r = stop_service(sv);
  sv.start = nullptr;
  return r;
}

extern "C" alert_handler_t* setup_alert_handler(alert_callback_t callback) {
  Local& l = local();
  auto* h = static_cast<alert_handler_t*>(std::malloc(sizeof(alert_handler_t)));
  if (!h) return nullptr;
  init_alert_lock();
  while (sem_wait(&l.sem_alert) != 0) {
  }
  h->callback = callback;
  h->next = l.handlers;
  l.handlers = h;
  sem_post(&l.sem_alert);
  return h;
}

extern "C" int remove_alert_handler(alert_handler_t* handle) {
  Local& l = local();
  init_alert_lock();
  while (sem_wait(&l.sem_alert) != 0) {
  }
  int r = -IPMB_ALERT_REMOVAL;
  for (alert_handler_t** p = &l.handlers; *p; p = &(*p)->next) {
    if (*p == handle) {
      *p = handle->next;
      std::free(handle);
      r = 0;
      break;
    }
  }
  sem_post(&l.sem_alert);
  return r;
}
