// IPMB transactions: request slots, framing, sending with retries, the
// server's receive dispatcher and its secondary dispatch loop.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/process.h"
#include "vqxchif/ipmb/ipmb_internal.h"

namespace ipmb {

std::mutex& channel_mutex() {
  static std::mutex mu;
  return mu;
}

namespace {

constexpr int kBackoffs = 3000;

IpmiDispatchShm* shm() { return local().shm; }

bool slot_index_ok(int i) { return i >= 0 && i < kSlots; }

int request_timeout() {
  const int t = local().timeout_ms;
  return t > 0 ? t : timeout_default_ms();
}

void sleep_ms(int ms) {
  if (ms > 0) usleep(static_cast<useconds_t>(ms) * 1000);
}

// The dead-dispatcher rule: true when the segment is (now) marked dead.
bool dispatcher_dead(bool* just_marked = nullptr) {
  IpmiDispatchShm* s = shm();
  if (s->state == 0xFF) {
    msg(2, "*** Service appears dead\n");
    return true;
  }
  const int quiet = quiet_seconds(s);
  if (static_cast<long long>(quiet) * 1000 >= dead_after_ms()) {
    msg(2, "*** Service appears dead, have not heard from him in a while (%d seconds)\n", quiet);
    __atomic_store_n(&s->state, static_cast<std::uint8_t>(0xFF), __ATOMIC_SEQ_CST);
    dead_service_notice();
    if (just_marked) *just_marked = true;
    return true;
  }
  return false;
}

// Sends a slot's request on this process's channel; a client reopens a
// channel that an adapter reset disconnected. True when sent.
bool send_slot(ipmb_slot_t& slot) {
  Local& l = local();
  std::lock_guard<std::mutex> lk(channel_mutex());
  if (!l.channel) return false;
  VQXCISTATUS st = VqxCiSuccess;
  const int n = slot.request.length;
  if (n < kHeader || n > kPacketMax) return false;
  VqxCiSend(l.channel, slot.request.data, static_cast<VQXCILENGTH>(n), &st, nullptr);
  for (int tries = 0; st == VqxCiErrChannelDisconnected && !l.server_mode && tries < slot.attempts; ++tries) {
    VqxCiClose(l.channel);
    l.channel = nullptr;
    sleep_ms(reopen_pause_ms());
    VQXCIKEY key;
    std::memcpy(&key, shm()->key, sizeof key);
    VqxCiInitialize(0);
    if (VqxCiOpen(&key, &l.channel) != VqxCiSuccess) {
      l.channel = nullptr;
      continue;
    }
    VqxCiSend(l.channel, slot.request.data, static_cast<VQXCILENGTH>(n), &st, nullptr);
  }
  return st == VqxCiSuccess;
}

// Frames a request message (direct, or inside Send Message when the first
// hop is a controller behind the board) into the slot. `build` writes the
// message for a requester LUN. 0 or -IPMB_OVERLOAD.
template <typename Build>
int frame(ipmb_slot_t& slot, int slot_index, int rs_sa, bool want_response, Build build) {
  IpmiDispatchShm* s = shm();
  std::uint8_t* packet = slot.request.data;
  const int own = s->own_address;
  int total;
  std::uint32_t flags;
  if (rs_sa != 0 && rs_sa != own) {
    std::uint8_t inner[1 + kPacketMax];
    inner[0] = 0;  // channel
    const int n = build(inner + 1, kPacketMax - kHeader, 2, slot_index);
    if (n < 0) return n;
    const int m = build_ipmb_request(packet + kHeader, kPacketMax - kHeader, 0, 6, 0, own, slot_index,
                                     s->requester_lun, 0x34, inner, 1 + n);
    if (m < 0) return m;
    total = kHeader + m;
    flags = kAwaitReply | kAwaitBridged;
  } else {
    const int m = build(packet + kHeader, kPacketMax - kHeader, s->requester_lun, slot_index);
    if (m < 0) return m;
    total = kHeader + m;
    flags = kAwaitReply;
  }
  if (!want_response) flags &= ~kAwaitBridged;
  put_header(packet, total);
  slot.request.length = total;
  slot.flags = flags;
  return 0;
}

// The request API's common part: slot, framing, transaction, response.
template <typename Build>
int run_request(std::uint8_t* response, int rs_sa, Build build) {
  IpmiDispatchShm* s = shm();
  if (!s) return -IPMB_TRANSACTION_TIMEOUT;
  // A dispatcher marked dead (or found dead) fails at once, before any lock.
  if (dispatcher_dead()) return -IPMB_TRANSACTION_TIMEOUT;
  const int index = mk_ipmb_buffers();
  if (index < 0) return index;
  ipmb_slot_t& slot = s->slots[index];
  int r = frame(slot, index, rs_sa, response != nullptr, build);
  if (r == 0) {
    slot.timeout = request_timeout();
    slot.attempts = local().attempts;
    r = transaction_helper(index);
    if (r == 0) r = copy_ipmb_response(response, slot.response);
  }
  mk_ipmb_unused_ex(index);
  return r;
}

}  // namespace

void stat_add(std::uint32_t dispatch_stats_t::*counter) {
  IpmiDispatchShm* s = shm();
  if (sem_down(s->stats.sem, true) != 0) return;
  __atomic_add_fetch(&(s->stats.*counter), 1u, __ATOMIC_SEQ_CST);
  sem_up(s->stats.sem, true);
}

void flags_clear(ipmb_slot_t& slot, std::uint32_t bits) {
  IpmiDispatchShm* s = shm();
  const bool locked = sem_down(s->flag_lock, true) == 0;
  __atomic_and_fetch(&slot.flags, ~bits, __ATOMIC_SEQ_CST);
  if (locked) sem_up(s->flag_lock, true);
}

std::uint32_t own_stamp() {
  // Read once per process (a child of a fork reads its own).
  static std::atomic<pid_t> pid{0};
  static std::atomic<std::uint32_t> stamp{0};
  const pid_t me = getpid();
  if (pid.load() != me) {
    stamp = torvex::process_start_stamp(me);
    pid = me;
  }
  return stamp;
}

int mk_ipmb_buffers() {
  IpmiDispatchShm* s = shm();
  if (sem_down(s->sem_lock, true) != 0) {
    msg(2, "Semaphore sem_lock interrupted in mk_ipmb_buffers\n");
    return -IPMB_SEMAPHORE;
  }
  int rover = s->slot_rover;
  if (!slot_index_ok(rover)) rover = 0;
  int taken = -IPMB_NO_SEQUENCE_NUMBER;
  for (int k = 1; k < kSlots; ++k) {
    const int i = (rover + k) % kSlots;
    ipmb_slot_t& slot = s->slots[i];
    // Free: no owner, an owner signalled at a server shutdown, or an owner
    // that is gone (killed in the middle of its request; its id may be
    // another process's by now).
    if (slot.owner > 0 && torvex::process_alive(slot.owner, slot.owner_stamp)) continue;
    slot.request.length = 0;
    slot.response.length = 0;
    slot.owner_stamp = own_stamp();
    slot.owner = local().runner_pid ? local().runner_pid.load() : getpid();
    slot.flags = 0;
    slot.status = 0;
    sem_set(slot.sem, 0);
    s->slot_rover = i;
    taken = i;
    break;
  }
  sem_up(s->sem_lock, true);
  return taken;
}

int mk_ipmb_unused_ex(int index) {
  IpmiDispatchShm* s = shm();
  if (!s || !slot_index_ok(index)) return 0;
  if (sem_down(s->sem_lock, true) != 0) {
    msg(2, "Semaphore sem_lock interrupted in mk_ipmb_unused_ex\n");
    return -IPMB_SEMAPHORE;
  }
  s->slots[index].owner = 0;
  sem_up(s->sem_lock, true);
  return 0;
}

int transaction_helper(int index) {
  IpmiDispatchShm* s = shm();
  ipmb_slot_t& slot = s->slots[index];
  slot.status = kStatusPending;
  slot.response.length = 0;
  int backoffs = kBackoffs;
  for (int attempt = 0; attempt < slot.attempts;) {
    if (s->state == 0xFF) {
      msg(2, "*** Service appears dead\n");
      return -IPMB_TRANSACTION_TIMEOUT;
    }
    bool marked = false;
    if (dispatcher_dead(&marked)) break;
    const bool sent = send_slot(slot);
    stat_add(&dispatch_stats_t::sent);
    if (!sent) break;
    const int timeout = slot.timeout;
    int w;
    if (timeout >= 0x7FFFFFFF || timeout <= 0)
      w = sem_down(slot.sem);
    else
      w = sem_down_timed(slot.sem, static_cast<int>(std::min<long long>(
                                       0x7FFFFFFE, static_cast<long long>(std::rand() % timeout) + timeout / 2)));
    if (w < 0) {
      msg(2, "Semaphore sem interrupted in transaction_helper\n");
      break;
    }
    const int status = __atomic_load_n(&slot.status, __ATOMIC_SEQ_CST);
    if (status == kStatusPending) {
      ++attempt;
      continue;
    }
    if (status == 0xC4) {
      if (backoffs > 0) {
        --backoffs;
        slot.status = kStatusPending;
        continue;
      }
      msg(2, "***LMX exceeded the number of alloted back offs, is it stuck ?\n");
    }
    if (__atomic_load_n(&slot.flags, __ATOMIC_SEQ_CST) != 0) {
      ++attempt;
      continue;
    }
    break;
  }
  const int status = slot.status;
  const std::uint32_t flags = slot.flags;
  // No reply at all is a time-out; a reply whose bridged answer is missing,
  // or whose data were cut off, is "no data".
  if (status == kStatusPending) return -IPMB_TRANSACTION_TIMEOUT;
  if (flags != 0 || status == kStatusCut) return -IPMB_TRANSACTION_NODATA;
  return status == 0 ? 0 : -(status & 0xFF);
}

int copy_ipmb_response(std::uint8_t* out, const ipmb_buffer_t& response) {
  if (!out) return 0;
  int n = response.length;
  if (n < 0) {
    msg(2, "Error: copy ipmb response with negative length %d\n", n);
    n = 0;
  }
  if (n > kPacketMax) {
    msg(2, "Error: copy ipmb response with excessive length %d\n", n);
    n = kPacketMax;
  }
  std::memcpy(out, response.data, static_cast<std::size_t>(n));
  return n;
}

namespace {
RequestHook g_hook = nullptr;
}

void set_request_hook(RequestHook hook) { g_hook = hook; }

int send_request(std::uint8_t* response, int kind, const ipmb_addr_t& addr, int net_fn, int command, int length,
                 const std::uint8_t* data) {
  if (g_hook) return g_hook(response, kind, addr, net_fn, command, length, data);
  const int lun = (addr.first >> 8) & 3, sa = addr.first & 0xFF;
  switch (kind) {
    case 1:
      return send_ipmb_request(response, lun, sa, net_fn, command, length, data);
    case 2:
      return send_icmb_request(response, lun, sa, addr.bridge, command, length, data);
    case 3:
      return send_icmb2_request(response, lun, sa, addr.bridge, (addr.final >> 8) & 3, addr.final & 0xFF, net_fn,
                                command, length, data);
    default:
      return 0;
  }
}

namespace {

// Whether reply message `r` (its first six bytes: net function, responder
// address, sequence, command) answers request message `q` of `length` bytes:
// the same command, the request's net function + 1 and, where `responder`
// is asked for, the same responder address (a controller on the board may
// answer a request to address 0 under an address of its own).
bool answers(const std::uint8_t* q, int length, const std::uint8_t* r, bool responder) {
  return length >= 7 && (r[1] >> 2) == ((q[1] >> 2) | 1) && r[5] == q[5] && (!responder || r[3] == q[0]);
}

// The request bridged inside a slot's Send Message (its length in *length),
// or null for a request sent directly.
const std::uint8_t* bridged_request(const ipmb_slot_t& slot, int* length) {
  const std::uint8_t* q = slot.request.data + kHeader;
  const int n = std::min(slot.request.length, kPacketMax) - kHeader;
  if (n < 7 + 1 + 7 || q[0] != 0 || (q[1] >> 2) != 6 || q[5] != 0x34) return nullptr;
  *length = n - 7 - 1;  // after the channel byte, without the outer checksum
  return q + 7;
}

// A slot is named by the sequence number alone, and is taken again by the
// next request once its owner gave up: a reply that came late (a paused or
// starved server, a resend answered twice) may name the slot of a newer
// request. It answers that request only when it matches what the slot
// sends, either the request itself or, for Send Message, the request it
// bridges (with `direct` false only the bridged one: a reply fetched with
// Get Message).
bool answers_slot(const ipmb_slot_t& slot, const std::uint8_t* reply, bool direct) {
  int inner_length = 0;
  const std::uint8_t* inner = bridged_request(slot, &inner_length);
  if (inner && answers(inner, inner_length, reply, true)) return true;
  return direct && answers(slot.request.data + kHeader, std::min(slot.request.length, kPacketMax) - kHeader, reply, false);
}

}  // namespace

void dispatch_packet(const std::uint8_t* packet, int received) {
  IpmiDispatchShm* s = shm();
  stat_add(&dispatch_stats_t::received);
  int len = received;
  if (received >= 2) {
    const int own = packet[0] | (packet[1] << 8);
    if (own < len) len = own;
  }
  if (len <= 7) {
    msg(2, "**Data returned is too short for any transaction\n");
    return;
  }
  if (len == kHeader) {
    sem_up(s->sem_secondary);
    stat_add(&dispatch_stats_t::unsolicited);
    return;
  }
  if (len < 14) {
    msg(2, "**Data returned is too short for regular transaction\n");
    return;
  }
  const std::uint8_t* reply = packet + kHeader;
  int n = len - kHeader;
  if (n > kPacketMax) n = kPacketMax;
  const int seq = reply[4] >> 2;
  ipmb_slot_t& slot = s->slots[seq];
  if (slot.owner == 0 || (seq != 0 && !answers_slot(slot, reply, true))) {
    stat_add(&dispatch_stats_t::discarded);
    return;
  }
  std::memcpy(slot.response.data, reply, static_cast<std::size_t>(n));
  slot.response.length = n;
  const int cc = reply[6];
  __atomic_store_n(&slot.status, cc, __ATOMIC_SEQ_CST);
  flags_clear(slot, kAwaitReply);
  if (seq == 0) {
    // One that carries a message is handed on whichever fetch takes it, as
    // the packet holds it: slot 0 is the next fetch's as soon as its own
    // ended (a late reply), and that fetch clears the response when it
    // begins, perhaps while this one was written there.
    if (cc == 0 && n > 12) {
      ipmb_buffer_t kept{};
      kept.length = n;
      std::memcpy(kept.data, reply, static_cast<std::size_t>(n));
      keep_fetched_reply(kept);
    }
    sem_up(slot.sem);
    stat_add(&dispatch_stats_t::getmsg);
    if (cc == 0x80) stat_add(&dispatch_stats_t::getmsg_nodata);
    if (cc == 0xC4) stat_add(&dispatch_stats_t::getmsg_backoff);
  } else if (!(__atomic_load_n(&slot.flags, __ATOMIC_SEQ_CST) & kAwaitBridged)) {
    sem_up(slot.sem);
    stat_add(&dispatch_stats_t::answered);
    if (cc == 0xC4) stat_add(&dispatch_stats_t::answered_backoff);
  } else if (reply[3] != 0 && reply[3] != s->own_address) {
    // The bridged reply itself, arriving directly: the transaction is done.
    flags_clear(slot, kAwaitReply | kAwaitBridged);
    sem_up(slot.sem);
  } else {
    sem_up(s->sem_secondary);
    stat_add(&dispatch_stats_t::acked);
    if (cc == 0xC4) {
      stat_add(&dispatch_stats_t::acked_backoff);
      sem_up(slot.sem);
    }
  }
}

void dispatch_cut_packet(const std::uint8_t* packet, int received) {
  IpmiDispatchShm* s = shm();
  stat_add(&dispatch_stats_t::received);
  stat_add(&dispatch_stats_t::discarded);
  // The reply's header up to its completion code names the slot.
  if (received < kHeader + 7) return;
  const std::uint8_t* reply = packet + kHeader;
  const int seq = reply[4] >> 2;
  ipmb_slot_t& slot = s->slots[seq];
  if (slot.owner == 0 || (seq != 0 && !answers_slot(slot, reply, true))) return;
  // A reply without data: a Get Message goes on to the next message; any
  // other request fails (its answer is lost, it must not read as one without
  // data).
  slot.response.length = 0;
  __atomic_store_n(&slot.status, seq == 0 ? static_cast<int>(reply[6]) : kStatusCut, __ATOMIC_SEQ_CST);
  flags_clear(slot, kAwaitReply | kAwaitBridged);
  sem_up(slot.sem);
}

void secondary_reply(const ipmb_buffer_t& reply) {
  IpmiDispatchShm* s = shm();
  const int n = reply.length > kPacketMax ? kPacketMax : reply.length;
  if (n <= 12) return;
  const std::uint8_t* r = reply.data;
  if ((r[8] >> 2) & 1) {
    if (n < 14) return;
    const int seq = r[11] >> 2;
    if (seq == 0) return;
    ipmb_slot_t& slot = s->slots[seq];
    if (slot.owner == 0 || !answers_slot(slot, r + 7, false)) {
      stat_add(&dispatch_stats_t::discarded);
      return;
    }
    std::memcpy(slot.response.data, r + 7, static_cast<std::size_t>(n - 7));
    slot.response.length = n - 7;
    __atomic_store_n(&slot.status, static_cast<int>(r[13]), __ATOMIC_SEQ_CST);
    flags_clear(slot, kAwaitBridged);
    sem_up(slot.sem);
  } else {
    hand_over_alert(n, r);
  }
}

}  // namespace ipmb

using namespace ipmb;

extern "C" int send_ipmb_request(unsigned char* response, int lun, int rs_sa, int net_fn, int command, int length,
                                 const unsigned char* data) {
  if (length > 0 && !data) return IPMB_GENERAL_ERROR;
  return run_request(response, rs_sa, [&](std::uint8_t* out, int room, int rq_lun, int seq) {
    IpmiDispatchShm* s = local().shm;
    return build_ipmb_request(out, room, rs_sa, net_fn, lun, s->own_address, seq, rq_lun, command, data,
                              length);
  });
}

extern "C" int send_icmb_request(unsigned char* response, int lun, int rs_sa, int icmb_address, int command,
                                 int length, const unsigned char* data) {
  if (length > 0 && !data) return IPMB_GENERAL_ERROR;
  return run_request(response, rs_sa, [&](std::uint8_t* out, int room, int rq_lun, int seq) {
    IpmiDispatchShm* s = local().shm;
    return build_icmb_request(out, room, rs_sa, lun, s->own_address, seq, rq_lun, icmb_address, command,
                              data, length);
  });
}

extern "C" int send_icmb2_request(unsigned char* response, int lun, int rs_sa, int icmb_address, int remote_lun,
                                  int remote_sa, int remote_net_fn, int remote_command, int length,
                                  const unsigned char* data) {
  if (length > 0 && !data) return IPMB_GENERAL_ERROR;
  return run_request(response, rs_sa, [&](std::uint8_t* out, int room, int rq_lun, int seq) {
    IpmiDispatchShm* s = local().shm;
    return build_icmb2_request(out, room, rs_sa, lun, s->own_address, seq, rq_lun, icmb_address,
                               remote_sa, remote_net_fn, remote_lun, remote_command, data, length);
  });
}
