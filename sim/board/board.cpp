// The simulated remote management board.
#include "sim/board/board.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "platform/root.h"
#include "vqxci/linux/board_abi.h"
#include "vqxci/linux/smif.h"
#include "vqxci/linux/vqxci.h"

namespace torvex::sim::board {
namespace {

using Clock = std::chrono::steady_clock;
// How often an idle wait looks again at what signals nothing: the host's
// rings in shared memory, a caller gone or interrupted.
constexpr auto kIdleLook = std::chrono::milliseconds(20);

// Reads the lower byte first, so 34 12 gives 0x1234. Like get32 and the two writers it checks no
// bounds: the caller must know that the bytes exist.
uint16_t get16(const Bytes& b, size_t at) { return b[at] | (b[at + 1] << 8); }
uint32_t get32(const Bytes& b, size_t at) {
  // The top byte is widened to unsigned before the shift; as an int, a byte of 0x80 or more would
  // be shifted into the sign bit.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24);
}
void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = v & 0xFF;
  b[at + 1] = v >> 8;
}
void put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
}

// The command sits in bytes 4 and 5. A packet too short to hold it counts as command 0, so callers
// may pass packets of whatever length.
uint16_t command_of(const Bytes& p) { return p.size() >= 6 ? get16(p, 4) : 0; }

// Joins n 32-bit words with dots, so the words 1, 3, 6 give "1.3.6". The caller must have checked
// that 4 * n bytes are there.
std::string oid_text(const Bytes& b, size_t at, uint32_t n) {
  std::string s;
  for (uint32_t i = 0; i < n; ++i) {
    if (i) s += '.';
    s += std::to_string(get32(b, at + 4 * i));
  }
  return s;
}

// "generic=6 specific=N varbinds=K: oid=TYPE:value ..." or a complaint.
std::string decode_trap(const Bytes& p) {
  std::ostringstream o;
  // The fixed part ends at byte 52: an 8-byte packet header, four words from offset 8 to 23, and
  // seven enterprise words from 24 to 51. The records start after it, even when the stated
  // enterprise length is not 7 and the enterprise is left out of the text.
  if (p.size() < 52) return "trap (malformed: " + std::to_string(p.size()) + " bytes)";
  const uint32_t count = get32(p, 16);
  const uint32_t elen = get32(p, 20);
  o << "trap generic=" << get32(p, 8) << " specific=" << get32(p, 12) << " varbinds=" << count;
  if (elen == 7) o << " enterprise=" << oid_text(p, 24, 7);
  size_t at = 52;
  for (uint32_t i = 0; i < count; ++i) {
    if (p.size() - at < 12) return o.str() + " (malformed: record " + std::to_string(i + 1) + " cut)";
    const uint32_t type = get32(p, at), n = get32(p, at + 4), v = get32(p, at + 8);
    // Computed in 64 bits because n and v come from the packet: an n of 0x40000000 times 4 would
    // wrap to 0 in 32 bits and pass the check below. A record with two OID words and a 4-byte
    // value takes 12 + 8 + 4 = 24 bytes.
    const uint64_t size = 12 + 4ull * n + v;
    if (size > p.size() - at) return o.str() + " (malformed: record " + std::to_string(i + 1) + " cut)";
    o << (i ? " " : ": ") << oid_text(p, at + 12, n) << '=';
    const size_t val = at + 12 + 4 * n;
    // The cases are SNMP type tags. Numbers shorter than four bytes print as 0 instead of reading
    // past the value, and an unlisted type shows only its tag and size.
    switch (type) {
      case 2:
        o << "INTEGER:" << static_cast<int32_t>(v >= 4 ? get32(p, val) : 0);
        break;
      case 67:
        o << "TIMETICKS:" << (v >= 4 ? get32(p, val) : 0);
        break;
      case 4: {
        o << "STRING:\"";
        for (uint32_t k = 0; k < v; ++k) {
          const unsigned char c = p[val + k];
          // Quotes, backslashes and unprintable bytes are written as hex escapes, so a value stays
          // on one log line and its end is clear: a newline becomes \x0A.
          if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\')
            o << c;
          else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            o << hex;
          }
        }
        o << '"';
        break;
      }
      case 6:
        o << "OID:" << oid_text(p, val, v / 4);
        break;
      default:
        o << "TYPE" << type << ':' << v << "bytes";
    }
    at += size;
  }
  // Extra bytes are noted but not called malformed. The trap command looks for that word in this
  // text, so such a trap is still accepted.
  if (at != p.size()) o << " (" << (p.size() - at) << " bytes after the records)";
  return o.str();
}

// Upper-case hex without a prefix, padded with zeros up to width: hex(0x1A, 8) gives "0000001A",
// while the default width gives "1A".
std::string hex(uint64_t v, int width = 0) {
  char b[24];
  std::snprintf(b, sizeof b, "%0*llX", width, static_cast<unsigned long long>(v));
  return b;
}

Bytes from_pod(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  return Bytes(b, b + n);
}

}  // namespace

const char* path_name(Path path) { return path == Path::kChannel ? "channel" : "krid"; }

// Builds the 12-byte header and appends the body: total length, bytes 2 and 3 echoed from the
// request so the answer can be matched to it, the command, and the error code at offset 8. The
// length field has 16 bits, so header and body together must stay within 65535 bytes.
Bytes make_reply(const Bytes& request, uint16_t command, uint32_t errcode, const Bytes& body) {
  Bytes r(12 + body.size(), 0);
  put16(r, 0, static_cast<uint16_t>(r.size()));
  put16(r, 2, request.size() >= 4 ? get16(request, 2) : 0);
  put16(r, 4, command);
  put32(r, 8, errcode);
  std::copy(body.begin(), body.end(), r.begin() + 12);
  return r;
}

std::string decode_packet(const Bytes& p) {
  std::ostringstream o;
  if (p.size() < 8) {
    o << "packet of " << p.size() << " bytes (no header)";
    return o.str();
  }
  const uint16_t cmd = command_of(p);
  // Prints the length that the packet claims next to the number of bytes received, so a mismatch
  // shows in the log.
  o << "cmd " << cmd << " len " << get16(p, 0) << " (" << p.size() << " bytes)";
  if (cmd == SMIF_CMD_TRAP) o << ' ' << decode_trap(p);
  return o.str();
}

// ---------------------------------------------------------------- channels

struct Board::SemSet {
  uid_t owner = 0;  // mode 0600: only its owner (and root) uses a set
  std::vector<int> values;
  // Number of downs currently blocked on this set, shown by show().
  int waiters = 0;
};

// One shared-memory channel between a host process and the board. The users count decides when it
// leaves the board's list; the counted references decide when the mapping goes, so the worker or a
// waiting caller can finish with a channel that has already been closed.
struct Board::Channel {
  uint64_t number = 0;
  uint64_t nonce = 0;
  int shmid = -1;
  uint8_t* base = nullptr;
  uint64_t size = 0;
  VQXCICCB ccb{};      // addresses of the board's mapping
  VQXCICCB user{};     // the same with segment offsets, as handed to callers
  uint64_t sq_pos = 0; // next send-ring position the board looks at
  uint64_t rq_pos = 0; // next receive-ring position the board fills
  uint32_t send_packet_size = 0;  // as the creator asked
  int users = 0;
  std::deque<Bytes> answers;  // waiting for a free receive buffer (worker only)
  std::deque<Bytes> posted;   // board-originated packets (under the board's lock)
  std::atomic<bool> reset{false};

  ~Channel() {
    // The segment was marked for removal when it was created, so the system frees it once the last
    // process has detached.
    if (base) shmdt(base);
  }
  VQXCIFIFOBAR sq() const { return reinterpret_cast<VQXCIFIFOBAR>(ccb.SqFifo); }
  VQXCIFIFOBAR rq() const { return reinterpret_cast<VQXCIFIFOBAR>(ccb.RqFifo); }
  void set_reset() {
    // The atomic flag stops the board's own threads, while the flags in the two ring headers tell
    // processes that see only the shared memory.
    reset = true;
    __atomic_store_n(&VqxCiFifoHeader(sq())->reset, 1, __ATOMIC_RELEASE);
    __atomic_store_n(&VqxCiFifoHeader(rq())->reset, 1, __ATOMIC_RELEASE);
  }
};

namespace {

// One open of "/dev/vqxci": at most one channel, and the semaphore state of
// the descriptor (sets it created, downs it holds as locks).
struct ChannelOpen {
  std::mutex mu;
  std::shared_ptr<void> channel;  // Board::Channel
  std::vector<int> created_sets;
  std::map<std::pair<int, int>, int> held;  // (set, index) -> lock downs not given back
};

// Rounds v up to a multiple of a: round_up(4100, 128) is 4224, and an exact multiple stays as it
// is.
uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

}  // namespace

// Serves the channel device. Its locks nest in a fixed order: the semaphore lock is taken before a
// descriptor's own lock, and the descriptor's lock before the board's main lock. New code must
// keep this order, or two requests can block each other for good.
class Board::ChannelNode : public devserve::NodeHandler {
 public:
  explicit ChannelNode(Board& b) : b_(b) {}

  int open(devserve::File& file) override {
    file.private_data = std::make_shared<ChannelOpen>();
    return 0;
  }

  void release(devserve::File& file) override {
    auto* st = static_cast<ChannelOpen*>(file.private_data.get());
    if (!st) return;
    // Semaphores are given back even when the descriptor never had a channel, so this comes before
    // the early return.
    release_semaphores(*st);
    if (!st->channel) return;
    auto ch = std::static_pointer_cast<Channel>(st->channel);
    std::lock_guard<std::mutex> lk(b_.mu_);
    if (--ch->users <= 0) {
      auto& v = b_.channels_;
      v.erase(std::remove(v.begin(), v.end(), ch), v.end());
      // Clears the pass-through setting along with its channel, so that later packets for the host
      // go to the event device's queue.
      if (b_.fw_.pass_through_channel == ch->number) b_.fw_.pass_through_channel = 0;
    }
  }

  long ioctl(devserve::File& file, unsigned long cmd, uint64_t arg) override {
    if (cmd == VQXCI_IOCTL_WAIT) return wait(file, arg);
    // The range test relies on the semaphore request codes being consecutive from CREATE to SET.
    if (cmd >= VQXCI_SEM_CREATE && cmd <= VQXCI_SEM_SET) return semaphore(file, cmd, arg);
    if (cmd != VQXCI_IOCTL_CREATE && cmd != VQXCI_IOCTL_OPEN) return -ENOTTY;
    auto* st = static_cast<ChannelOpen*>(file.private_data.get());
    if (!st) return -EINVAL;
    // Held until the channel is stored, so two threads using the same descriptor cannot both get
    // past the busy test.
    std::lock_guard<std::mutex> own(st->mu);
    if (st->channel) return -EBUSY;  // one channel per open of the device
    VQXCIDRVHANDLEPARMS parms;
    if (file.copy_from_user(&parms, arg, sizeof parms) != 0) return -EFAULT;
    std::shared_ptr<Channel> ch;
    // A refused channel is not an ioctl failure: the reason travels in parms.Error and the call
    // returns 0. Callers must check both.
    parms.Error = cmd == VQXCI_IOCTL_CREATE ? create(parms, ch) : open(parms, ch);
    if (parms.Error == VqxCiSuccess) {
      // Callers get the variant with segment offsets, since each process attaches the memory at an
      // address of its own. The creator also gets it as Key, which another process passes to open
      // to join the channel.
      parms.Ccb = ch->user;
      if (cmd == VQXCI_IOCTL_CREATE) parms.Key = ch->user;
      st->channel = ch;
    }
    if (file.copy_to_user(arg, &parms, sizeof parms) != 0) {
      if (ch) {
        // The caller never learned of the channel, so the join is undone; otherwise the count
        // would stay one too high and the channel would never leave the list.
        st->channel.reset();
        std::lock_guard<std::mutex> lk(b_.mu_);
        if (--ch->users <= 0) {
          auto& v = b_.channels_;
          v.erase(std::remove(v.begin(), v.end(), ch), v.end());
        }
      }
      return -EFAULT;
    }
    return 0;
  }

 private:
  // Checks the parameters, lays out and maps one shared segment, fills both rings and only then
  // adds the channel to the board's list. A refusal returns before the list is touched.
  VQXCISTATUS create(const VQXCIDRVHANDLEPARMS& p, std::shared_ptr<Channel>& out) {
    if (p.SendPackets == 0 || p.SendPackets > 4096 || p.RecvPackets == 0 || p.RecvPackets > 4096)
      return VqxCiErrBadDescriptorCount;
    if (p.SendPacketSize == 0 || p.SendPacketSize > 4096 || p.RecvPacketSize == 0 ||
        p.RecvPacketSize > 4096)
      return VqxCiErrBadDescriptorSize;
    // Accepts priorities 0 and 1 and the range 24 to 31; 2 to 23 and everything above 31 are
    // refused.
    if (p.Priority > 1 && (p.Priority < 24 || p.Priority > 31)) return VqxCiErrBadPriority;

    const uint32_t sq_shift = vqxci::desc_size_log2(p.SendPacketSize);
    const uint32_t rq_shift = vqxci::desc_size_log2(p.RecvPacketSize);
    // Order inside the segment: the channel page, the send ring, the receive ring, the send
    // buffers, the receive buffers. The receive ring starts on a multiple of 128 and the send
    // buffers on a multiple of 4096.
    const uint64_t sq_off = vqxci::kChannelPageSize;
    const uint64_t rq_off = round_up(sq_off + VqxCiFifoSize(p.SendPackets, nullptr), 128);
    const uint64_t sqd_off = round_up(rq_off + VqxCiFifoSize(p.RecvPackets, nullptr), 4096);
    // Each buffer takes a power of two, so buffer id starts at id shifted left by the size
    // exponent. With an exponent of 9, 64 send buffers fill 64 << 9 = 32768 bytes.
    const uint64_t rqd_off = sqd_off + (uint64_t(p.SendPackets) << sq_shift);
    const uint64_t size = rqd_off + (uint64_t(p.RecvPackets) << rq_shift);

    auto ch = std::make_shared<Channel>();
    ch->shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (ch->shmid < 0) return VqxCiErrNoMoreChannelMemory;
    void* base = shmat(ch->shmid, nullptr, 0);
    // Marked for removal at once: the segment goes away with its last user
    // (processes still attach it by its id until then).
    shmctl(ch->shmid, IPC_RMID, nullptr);
    // Tested after the removal mark, so a segment that could not be attached does not linger in
    // the system.
    if (base == reinterpret_cast<void*>(-1)) return VqxCiErrNoMoreChannelMemory;
    ch->base = static_cast<uint8_t*>(base);
    ch->size = size;

    VQXCIFIFOBAR sq = VqxCiFifoSetup(ch->base + sq_off, p.SendPackets, VqxCiFalse);
    VQXCIFIFOBAR rq = VqxCiFifoSetup(ch->base + rq_off, p.RecvPackets, VqxCiFalse);
    const auto at = reinterpret_cast<uint64_t>(ch->base);
    // Offsets are taken from the pointers that the setup calls returned, not from sq_off and
    // rq_off, so they hold wherever the setup places the ring inside its area.
    const auto sq_rel = reinterpret_cast<uint64_t>(sq) - at;
    const auto rq_rel = reinterpret_cast<uint64_t>(rq) - at;

    std::lock_guard<std::mutex> lk(b_.mu_);
    ch->number = b_.next_channel_++;
    static std::mt19937_64 rng{std::random_device{}()};
    // The low bit is forced on so the value is never 0. A key whose context was left zeroed
    // therefore cannot match a channel in open.
    ch->nonce = rng() | 1;
    VqxCiCcbSetup(&ch->ccb, static_cast<uint32_t>(ch->number), at, at + sq_rel, at + sqd_off,
                  p.SendPackets, p.SendPacketSize, 1, at + rq_rel, at + rqd_off, p.RecvPackets,
                  p.RecvPacketSize, 1);
    VqxCiCcbSetup(&ch->user, static_cast<uint32_t>(ch->number), 0, sq_rel, sqd_off, p.SendPackets,
                  p.SendPacketSize, 1, rq_rel, rqd_off, p.RecvPackets, p.RecvPacketSize, 1);
    vqxci::DriverContext ctx{};
    ctx.magic = vqxci::kDriverContextMagic;
    ctx.shmid = ch->shmid;
    ctx.size = size;
    ctx.nonce = ch->nonce;
    std::memcpy(ch->user.Context, &ctx, sizeof ctx);

    // The send ring starts with every descriptor free (ready, whole size);
    // the receive ring with every buffer offered to the board (not ready).
    const uint32_t sq_units = (1u << sq_shift) / 8, rq_units = (1u << rq_shift) / 8;
    // A ring word carries the buffer number from bit 10 up and the size in units of 8 bytes in the
    // low ten bits. Buffer 3 with 512 bytes is 3 << 10 | 64 = 3136. The size is clamped to 0x3FF
    // so that it cannot spill into the number.
    for (uint32_t id = 0; id < p.SendPackets; ++id)
      vqxci::fifo_enqueue_merge(sq, (id << 10) | (sq_units > 0x3FF ? 0x3FF : sq_units), VQXCI_MERGE_NORMAL);
    for (uint32_t id = 0; id < p.RecvPackets; ++id)
      VqxCiFifoEnqueue(rq, (id << 10) | (rq_units > 0x3FF ? 0x3FF : rq_units));
    // The first SendPackets positions hold the free descriptors queued above, so the host's first
    // packet lands right after them and the board starts looking there. The receive ring is read
    // from 0, where the first offered buffer lies.
    ch->sq_pos = p.SendPackets;
    ch->rq_pos = 0;
    ch->send_packet_size = p.SendPacketSize;
    ch->users = 1;
    // Added last and under the lock, so the worker never sees a channel whose rings are half
    // filled.
    b_.channels_.push_back(ch);
    out = ch;
    b_.log("channel " + std::to_string(ch->number) + " created: " + std::to_string(p.SendPackets) + "x" +
           std::to_string(p.SendPacketSize) + " send, " + std::to_string(p.RecvPackets) + "x" +
           std::to_string(p.RecvPacketSize) + " receive");
    return VqxCiSuccess;
  }

  // Joins an existing channel whose number and nonce both match the key; the number alone is not
  // enough. A channel that was reset reports a disconnect, while an unknown key reports a bad
  // connection.
  VQXCISTATUS open(const VQXCIDRVHANDLEPARMS& p, std::shared_ptr<Channel>& out) {
    if (p.KeyPresent != VqxCiTrue) return VqxCiErrNoKeySpecified;
    vqxci::DriverContext ctx;
    std::memcpy(&ctx, p.Key.Context, sizeof ctx);
    std::lock_guard<std::mutex> lk(b_.mu_);
    for (auto& ch : b_.channels_) {
      if (ch->number == p.Key.ChannelNumber && ch->nonce == ctx.nonce) {
        if (ch->reset) return VqxCiErrChannelDisconnected;
        ++ch->users;
        out = ch;
        return VqxCiSuccess;
      }
    }
    return VqxCiErrBadConnection;
  }

  // Waits until the file's receive ring holds a packet or the time is up
  // (0 either way); fails after an adapter reset.
  long wait(devserve::File& file, uint64_t ms) {
    auto* st = static_cast<ChannelOpen*>(file.private_data.get());
    if (!st) return -EINVAL;
    std::shared_ptr<Channel> ch;
    {
      std::lock_guard<std::mutex> own(st->mu);
      // The copied reference keeps the rings mapped while this call sleeps, even if the descriptor
      // is released meanwhile.
      ch = std::static_pointer_cast<Channel>(st->channel);
    }
    if (!ch) return -EINVAL;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> lk(b_.mu_);
    b_.wake_locked();  // the worker looks at the rings now: the caller has sent its request
    for (;;) {
      // The reset test comes first, so after a reset the wait fails even if a packet is still in
      // the ring. The packet test comes before the deadline, so a limit of 0 works as a single
      // look.
      if (ch->reset) return -EIO;
      if (!VqxCiFifoEmpty(ch->rq())) return 0;
      if (file.closing()) return -EINTR;
      const auto now = Clock::now();
      // Running out of time returns 0 just as a packet does, so the caller must look at the ring
      // to tell the two apart.
      if (now >= deadline) return 0;
      b_.events_.wait_for(lk, std::min<Clock::duration>(deadline - now, kIdleLook));
    }
  }

  // The counting semaphores. A down blocks in the caller's connection until
  // the semaphore is positive, its time limit passes (timed down: result 1)
  // or its set goes away (result -EINTR).
  long semaphore(devserve::File& file, unsigned long cmd, uint64_t arg) {
    auto* st = static_cast<ChannelOpen*>(file.private_data.get());
    if (!st) return -EINVAL;
    vqxci_sem_arg a;
    if (file.get_user(a, arg) != 0) return -EFAULT;
    std::unique_lock<std::mutex> lk(b_.sem_mu_);
    if (cmd == VQXCI_SEM_CREATE) {
      // For a create, index carries the number of semaphores wanted, 1 to 1024. A bad count is
      // reported in the value field while the call itself succeeds; new semaphores start at 0.
      if (a.index <= 0 || a.index > 1024) {
        a.value = EINVAL;
      } else {
        auto set = std::make_shared<SemSet>();
        set->values.assign(static_cast<size_t>(a.index), 0);
        set->owner = file.uid();
        a.set = b_.next_sem_set_++;
        b_.sem_sets_[a.set] = set;
        a.value = 0;
        std::lock_guard<std::mutex> own(st->mu);
        st->created_sets.push_back(a.set);
      }
      lk.unlock();
      return file.put_user(arg, a);
    }
    auto it = b_.sem_sets_.find(a.set);
    if (it == b_.sem_sets_.end()) return -EINVAL;
    std::shared_ptr<SemSet> set = it->second;
    // Root may use all sets, another user only those it created, like the access mode 0600.
    if (file.uid() != 0 && file.uid() != set->owner) return -EACCES;
    if (cmd == VQXCI_SEM_DESTROY) {
      destroy_locked(a.set);
      {
        std::lock_guard<std::mutex> own(st->mu);
        auto& v = st->created_sets;
        v.erase(std::remove(v.begin(), v.end(), a.set), v.end());
      }
      lk.unlock();
      a.value = 0;
      return file.put_user(arg, a);
    }
    if (a.index < 0 || static_cast<size_t>(a.index) >= set->values.size()) return -EINVAL;
    // The reference stays valid while a down sleeps: the local shared pointer keeps the set alive
    // even after it is destroyed, and the vector is not resized after creation.
    int& value = set->values[static_cast<size_t>(a.index)];
    switch (cmd) {
      case VQXCI_SEM_UP:
        ++value;
        // An up marked as a lock also takes one off the descriptor's tally, so closing does not
        // give the same lock back twice. After two lock downs and one such up, closing adds just
        // 1.
        if (a.value == VQXCI_SEM_LOCK) {
          std::lock_guard<std::mutex> own(st->mu);
          auto h = st->held.find({a.set, a.index});
          if (h != st->held.end() && --h->second <= 0) st->held.erase(h);
        }
        b_.sem_cv_.notify_all();
        return 0;
      case VQXCI_SEM_SET:
        value = a.value;
        b_.sem_cv_.notify_all();
        return 0;
      case VQXCI_SEM_GET:
        a.value = value;
        lk.unlock();
        return file.put_user(arg, a);
      default:
        break;
    }
    // A down, plain or timed.
    const bool timed = cmd == VQXCI_SEM_DOWN_TIMED;
    // A timed down with a limit of 0 or less has already expired here, so it becomes a try: it
    // takes a positive semaphore at once or returns result 1 without sleeping.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timed && a.value > 0 ? a.value : 0);
    int result = 0;
    ++set->waiters;
    for (;;) {
      // Checked after each wake-up, before the value. The set may have been destroyed during the
      // sleep, and comparing the pointer as well confirms that the id still names the same set.
      if (b_.sem_sets_.count(a.set) == 0 || b_.sem_sets_[a.set] != set) {
        result = -EINTR;
        break;
      }
      // Comes before the deadline test, so a semaphore that is free just as the time runs out is
      // still taken.
      if (value > 0) {
        --value;
        // Only a plain down can be marked as a lock, because in a timed down the same field holds
        // the time limit.
        if (!timed && a.value == VQXCI_SEM_LOCK) {
          std::lock_guard<std::mutex> own(st->mu);
          ++st->held[{a.set, a.index}];
        }
        break;
      }
      if (timed && Clock::now() >= deadline) {
        result = 1;
        break;
      }
      // The caller is going away, so the result is not copied out; the waiter count must still be
      // put right on this path.
      if (file.closing()) {
        --set->waiters;
        return -EINTR;
      }
      // Ups and destroyed sets notify; a caller gone is looked for now and then.
      const auto look = timed ? std::min<Clock::duration>(deadline - Clock::now(), kIdleLook) : kIdleLook;
      b_.sem_cv_.wait_for(lk, look);
    }
    --set->waiters;
    lk.unlock();
    a.value = result;
    return file.put_user(arg, a);
  }

  // Gives back the locks a closing descriptor held and destroys the sets it
  // created.
  void release_semaphores(ChannelOpen& st) {
    std::lock_guard<std::mutex> lk(b_.sem_mu_);
    std::lock_guard<std::mutex> own(st.mu);
    for (const auto& [key, count] : st.held) {
      auto it = b_.sem_sets_.find(key.first);
      // Gives back what the closing descriptor still held, so a process that died inside a lock
      // does not block the others. Sets that are already gone are skipped. This runs before the
      // descriptor's own sets are destroyed.
      if (it != b_.sem_sets_.end() && count > 0) it->second->values[static_cast<size_t>(key.second)] += count;
    }
    st.held.clear();
    for (int id : st.created_sets) destroy_locked(id);
    st.created_sets.clear();
    b_.sem_cv_.notify_all();
  }

  void destroy_locked(int id) {
    // The caller holds the semaphore lock. The notification makes blocked downs look again, find
    // their set missing and end with -EINTR.
    if (b_.sem_sets_.erase(id)) b_.sem_cv_.notify_all();
  }

  Board& b_;
};

// ---------------------------------------------------------------- event device

// One change of the health driver's event log, decoded for board.log.
static std::string describe_iml(const rjb_iml_record& r) {
  const uint8_t* e = r.entry;
  // Entry fields are read with the lowest byte first: bytes 10 and 27 give 0x2710, which is 10000.
  const auto u16 = [&](int at) { return static_cast<unsigned>(e[at] | e[at + 1] << 8); };
  const auto u32 = [&](int at) { return u16(at) | u16(at + 2) << 16; };
  const char* op = r.operation == 1 ? "add" : r.operation == 3 ? "modify" : r.operation == 6 ? "mark" : r.operation == 0xE803 ? "clear" : nullptr;
  std::string out = "krid iml " + (op != nullptr ? std::string(op) : "operation 0x" + hex(r.operation)) +
                    " a " + std::to_string(r.a) + " b " + std::to_string(r.b);
  // A clear has no entry worth decoding, and a record whose marker field is not 1 is only flagged
  // as bad, so neither has its entry bytes interpreted.
  if (r.operation == 0xE803 || r.one != 1) return out + (r.one != 1 ? " (bad record)" : "");
  const unsigned length = u16(0);
  out += " entry " + std::to_string(u32(2)) + " length " + std::to_string(length) + " class " + std::to_string(u16(8)) +
         " code " + std::to_string(u16(10)) + " severity " + std::to_string(e[7]) + " count " + std::to_string(u32(24));
  return out;
}


class Board::KridNode : public devserve::NodeHandler {
 public:
  explicit KridNode(Board& b) : b_(b) {}

  long ioctl(devserve::File& file, unsigned long cmd, uint64_t arg) override {
    // Only these four requests are failed here. Sending a packet makes its own check, and the
    // remaining requests go on working while the board is set to fail.
    if (cmd == RJB_RESET || cmd == RJB_CANCEL || cmd == RJB_GETSMIF || cmd == RJB_SETSMIF) {
      // A failing board interface fails these too.
      std::lock_guard<std::mutex> lk(b_.mu_);
      if (b_.s_.fail) {
        b_.log("krid failed: request 0x" + hex(cmd));
        return -EIO;
      }
    }
    switch (cmd) {
      case RJB_SENDPKT:
        return sendpkt(file, arg);
      case RJB_GETPKT:
        return getpkt(file, arg);
      case RJB_RESET: {
        std::lock_guard<std::mutex> lk(b_.mu_);
        ++b_.fw_.krid_resets;
        b_.log("krid reset (" + std::to_string(b_.fw_.krid_resets) + ")");
        return 0;
      }
      case RJB_CANCEL: {
        std::lock_guard<std::mutex> lk(b_.mu_);
        ++b_.fw_.krid_cancels;
        b_.log("krid cancel (" + std::to_string(b_.fw_.krid_cancels) + ")");
        return 0;
      }
      case RJB_GETSMIF: {
        std::lock_guard<std::mutex> lk(b_.mu_);
        // An explicit firmware value of 0 or more wins; a negative one means that the flag follows
        // the board generation chosen with set_tvb.
        const uint32_t flags = b_.fw_.fwflags >= 0 ? static_cast<uint32_t>(b_.fw_.fwflags)
                               : b_.s_.tvb         ? SMIF_FW_TVB
                                                   : SMIF_FW_PZK;
        uint32_t words[3] = {b_.fw_.interface_word, 0, flags};
        return answer(file, arg, from_pod(words, sizeof words));
      }
      case RJB_SETSMIF: {
        ioctl_arg_type a;
        uint32_t word = 0;
        if (file.get_user(a, arg) != 0) return -EFAULT;
        // At least four bytes are required, and only the first four are used.
        if (a.cmd_length < sizeof word) return -EINVAL;
        if (file.get_user(word, reinterpret_cast<uint64_t>(a.in_cmd)) != 0) return -EFAULT;
        std::lock_guard<std::mutex> lk(b_.mu_);
        b_.fw_.interface_word = word;
        b_.log("krid interface word 0x" + hex(word, 8));
        return 0;
      }
      case RJB_IML_REGISTER: {
        std::lock_guard<std::mutex> lk(b_.mu_);
        b_.log("krid event-log handler registered");
        return 0;
      }
      case RJB_IML_RECORD: {
        rjb_iml_record rec;
        if (file.get_user(rec, arg) != 0) return -EFAULT;
        std::lock_guard<std::mutex> lk(b_.mu_);
        b_.log(describe_iml(rec));
        return 0;
      }
      case RJB_GETDRVINFO: {
        // Fixed layout of 316 bytes: 50 for the name, 6 for the version, a packed word at offset
        // 56 and 256 for the description from offset 60. "1.0.0" and its terminator fill the
        // version field exactly.
        Bytes info(316, 0);
        std::snprintf(reinterpret_cast<char*>(info.data()), 50, "vqxrid");
        std::snprintf(reinterpret_cast<char*>(info.data() + 50), 6, "1.0.0");
        put32(info, 56, (13u) | (12u << 5) | (2026u << 9));
        std::snprintf(reinterpret_cast<char*>(info.data() + 60), 256, "Torvex Vistrel Board driver (simulated)");
        return answer(file, arg, info);
      }
      default:
        return -ENOTTY;
    }
  }

 private:
  // Copies an answer into the argument's reply buffer and sets its length.
  long answer(devserve::File& file, uint64_t arg, const Bytes& reply) {
    ioctl_arg_type a;
    if (file.get_user(a, arg) != 0) return -EFAULT;
    // A reply longer than the caller's buffer is cut without an error, and resp_length comes back
    // as the number of bytes copied. A caller offering 100 bytes for a 316-byte answer gets 100.
    const size_t n = std::min<size_t>(a.resp_length, reply.size());
    if (n && file.copy_to_user(reinterpret_cast<uint64_t>(a.resp_cmd), reply.data(), n) != 0)
      return -EFAULT;
    a.resp_length = static_cast<uint16_t>(n);
    if (file.put_user(arg, a) != 0) return -EFAULT;
    return 0;
  }

  long sendpkt(devserve::File& file, uint64_t arg) {
    ioctl_arg_type a;
    if (file.get_user(a, arg) != 0) return -EFAULT;
    Bytes request(a.cmd_length);
    if (!request.empty() &&
        file.copy_from_user(request.data(), reinterpret_cast<uint64_t>(a.in_cmd), request.size()) != 0)
      return -EFAULT;
    int timeout_ms;
    {
      std::lock_guard<std::mutex> lk(b_.mu_);
      // Each refused packet uses up one busy count, so a count of 2 refuses two sends and lets the
      // third through. A refused packet never reaches handle(), so it does not advance the
      // countdown kept there. Busy is tested before fail.
      if (b_.s_.busy > 0) {
        --b_.s_.busy;
        b_.log("krid busy: cmd " + std::to_string(command_of(request)));
        return -EBUSY;
      }
      if (b_.s_.fail) {
        b_.log("krid failed: cmd " + std::to_string(command_of(request)));
        return -EIO;
      }
      timeout_ms = b_.s_.krid_timeout_ms;
    }
    auto reply = b_.handle(request, Path::kEventDevice);
    if (!reply && b_.settings().fail) return -EIO;  // the board turned failing with this packet
    if (a.resp_length == 0) return 0;               // only sent: no answer awaited
    if (!reply) {
      // The board does not answer: the driver gives up after its own wait.
      const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
      // Sleeps in 5 ms steps so that a closing file is noticed soon; the result is -ETIMEDOUT
      // either way.
      while (Clock::now() < deadline && !file.closing())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return -ETIMEDOUT;
    }
    return answer(file, arg, *reply);
  }

  // Waits for a packet the board hands to the host; a caught signal ends the
  // wait as a driver's interruptible sleep would.
  long getpkt(devserve::File& file, uint64_t arg) {
    b_.log("krid getpkt: waiting");
    file.interruptible();
    for (;;) {
      {
        std::unique_lock<std::mutex> lk(b_.mu_);
        if (!b_.to_host_.empty()) {
          // Takes the packet off the queue under the lock and copies it out after releasing it, so
          // a slow copy does not hold up the board.
          Bytes p = std::move(b_.to_host_.front());
          b_.to_host_.pop_front();
          lk.unlock();
          return answer(file, arg, p);
        }
      }
      if (file.cancelled()) {
        b_.log("krid getpkt: interrupted");
        return -EINTR;
      }
      if (file.closing()) return -EINTR;
      std::unique_lock<std::mutex> lk(b_.mu_);
      // The queue is tested again because the lock was free since the first look. A packet that
      // arrived in between would otherwise wait out the full sleep.
      if (b_.to_host_.empty()) b_.events_.wait_for(lk, kIdleLook);
    }
  }

  Board& b_;
};

// ---------------------------------------------------------------- the board

Board::Board(devserve::NodeServer& nodes, std::string log_path)
    : nodes_(nodes), log_path_(std::move(log_path)) {
  channel_node_ = std::make_shared<ChannelNode>(*this);
  krid_node_ = std::make_shared<KridNode>(*this);
  // The default is the channel device alone. Nothing is published yet, because apply_nodes_locked
  // returns early until start() has run.
  set_class(5);
  add_builtin_commands();
}

Board::~Board() {
  // Clears the global pointer first, so attached() stops returning this board, then stops the
  // worker before the members it uses are destroyed.
  if (attached() == this) set_attached(nullptr);
  stop();
}

void Board::add_builtin_commands() {
  add_command(SMIF_CMD_TRAP, "board trap", [](const Bytes& req, Path) -> std::optional<Bytes> {
    // A trap whose records do not add up is refused.
    const std::string text = decode_trap(req);
    // The decoder doubles as the validator: its complaint text selects the refusal with error 2,
    // so its wording must keep this word. An accepted trap is answered with its own command plus
    // the reply bit.
    if (text.find("malformed") != std::string::npos) return make_reply(req, SMIF_ERROR_REPLY, 2);
    return make_reply(req, SMIF_CMD_TRAP | SMIF_REPLY_BIT, 0);
  });
  add_firmware_commands();
}

void Board::add_command(uint16_t command, const std::string& name, CommandFn fn) {
  std::lock_guard<std::mutex> lk(mu_);
  // Registering a command again replaces the earlier handler, so a later caller can override a
  // built-in one.
  commands_[command] = {name, std::move(fn)};
}

// Answers one packet from either path; no value means that the board stays quiet and the caller
// decides what silence looks like. The checks run in a fixed order: quiet board, packet too short,
// board-wide error, error for this command, unknown command, then the handler.
std::optional<Bytes> Board::handle(const Bytes& request, Path path) {
  log(std::string(path_name(path)) + ": " + decode_packet(request));
  CommandFn fn;
  uint32_t error, command_error = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Counted before the quiet test, so the packet that makes the board turn silent or failing
    // already gets no answer.
    count_packet_locked(command_of(request));
    if (s_.silent || s_.fail) return std::nullopt;
    error = s_.error;
    auto it = commands_.find(command_of(request));
    // The handler is copied and runs after the lock is released, so it may call board methods that
    // take the same lock.
    if (it != commands_.end()) fn = it->second.second;
    auto e = s_.command_errors.find(command_of(request));
    if (e != s_.command_errors.end()) command_error = e->second;
  }
  if (request.size() < 8) return make_reply(request, SMIF_ERROR_REPLY, 1);
  if (error) return make_reply(request, SMIF_ERROR_REPLY, error);
  if (command_error) {
    log(std::string(path_name(path)) + ": cmd " + std::to_string(command_of(request)) + " answered with error " +
        std::to_string(command_error));
    // An error for one command comes as that command's normal reply with a code in it, while a
    // board-wide error uses the generic error reply.
    return make_reply(request, command_of(request) | SMIF_REPLY_BIT, command_error);
  }
  if (!fn) {
    log(std::string(path_name(path)) + ": unknown command " + std::to_string(command_of(request)));
    return make_reply(request, SMIF_ERROR_REPLY, 1);
  }
  return fn(request, path);
}

// Runs a delayed change of mode; a negative after means that none is pending. If a command to
// follow is set, packets are ignored until it has passed, and that packet is not counted either.
// With after at 2, two packets lower it to 0 and the third turns the board. after_of limits which
// packets count down. The caller holds the lock.
void Board::count_packet_locked(uint16_t command) {
  if (s_.after < 0) return;
  if (s_.after_following >= 0) {
    if (command == s_.after_following) s_.after_following = -1;
    return;
  }
  if (s_.after > 0) {
    if (s_.after_of < 0 || command == s_.after_of) --s_.after;
    return;
  }
  s_.after = -1;
  if (s_.after_mode == "fail") s_.fail = true;
  if (s_.after_mode == "silent") s_.silent = true;
  log("board turns " + s_.after_mode);
}

void Board::start() {
  std::lock_guard<std::mutex> lk(mu_);
  if (started_) return;
  // Set before the nodes are applied, since apply_nodes_locked does nothing on a board that is not
  // started. Clearing stop_ lets a stopped board be started again.
  started_ = true;
  stop_ = false;
  apply_nodes_locked();
  worker_ = std::thread([this] { worker(); });
}

void Board::stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!started_) return;
    started_ = false;
    stop_ = true;
    wake_locked();
  }
  // Joined without the lock, because the worker needs it to finish its loop. The nodes are removed
  // once the worker has ended.
  if (worker_.joinable()) worker_.join();
  std::lock_guard<std::mutex> lk(mu_);
  if (krid_added_) nodes_.remove_node(kKridDevice);
  if (vqxci_added_) nodes_.remove_node(kVqxciDevice);
  krid_added_ = vqxci_added_ = false;
}

// Compares the nodes wanted with those already published and changes only the difference, so it
// can be called after each change of settings. The caller holds the lock.
void Board::apply_nodes_locked() {
  if (!started_) return;
  // The health driver's nodes are root's alone.
  if (s_.krid && !krid_added_) nodes_.add_node(kKridDevice, krid_node_, devserve::NodeOptions{.root_only = true});
  if (!s_.krid && krid_added_) nodes_.remove_node(kKridDevice);
  if (s_.vqxci && !vqxci_added_) nodes_.add_node(kVqxciDevice, channel_node_);
  if (!s_.vqxci && vqxci_added_) nodes_.remove_node(kVqxciDevice);
  krid_added_ = s_.krid;
  vqxci_added_ = s_.vqxci;
}

// A class is a preset: 0 has no node, 3 and 4 have the event device with rjbclass 1 and 2, and 5
// has the channel device. An invalid class throws before a setting is touched.
void Board::set_class(int board_class) {
  std::lock_guard<std::mutex> lk(mu_);
  switch (board_class) {
    case 0:
      s_.krid = s_.vqxci = false;
      s_.rjbclass = 0;
      break;
    case 3:
    case 4:
      s_.krid = true;
      s_.vqxci = false;
      s_.rjbclass = board_class == 3 ? 1 : 2;
      break;
    case 5:
      s_.krid = false;
      s_.vqxci = true;
      s_.rjbclass = 0;
      break;
    default:
      throw std::invalid_argument("board class must be 0, 3, 4 or 5");
  }
  class_ = board_class;
  apply_nodes_locked();
}

void Board::set_nodes(bool krid, bool vqxci) {
  std::lock_guard<std::mutex> lk(mu_);
  // Overrides the preset without changing the class number, so board_class() may afterwards name a
  // class with other nodes.
  s_.krid = krid;
  s_.vqxci = vqxci;
  apply_nodes_locked();
}

void Board::set_rjbclass(int rjbclass) {
  std::lock_guard<std::mutex> lk(mu_);
  s_.rjbclass = rjbclass;
}
void Board::set_busy(int count) {
  std::lock_guard<std::mutex> lk(mu_);
  s_.busy = count < 0 ? 0 : count;
}
void Board::set_error(uint32_t code) {
  std::lock_guard<std::mutex> lk(mu_);
  s_.error = code;
}
void Board::set_fail(bool on) {
  std::lock_guard<std::mutex> lk(mu_);
  s_.fail = on;
}
void Board::set_silent(bool on) {
  std::lock_guard<std::mutex> lk(mu_);
  s_.silent = on;
}
void Board::set_tvb(bool on) {
  std::lock_guard<std::mutex> lk(mu_);
  s_.tvb = on;
}
void Board::set_krid_timeout_ms(int ms) {
  std::lock_guard<std::mutex> lk(mu_);
  s_.krid_timeout_ms = ms < 0 ? 0 : ms;
}

void Board::reset_adapter() {
  std::lock_guard<std::mutex> lk(mu_);
  // Reset channels stay in the list until their users close them. Meanwhile the worker skips them,
  // waiting callers fail with -EIO and new joins are refused.
  for (auto& ch : channels_) ch->set_reset();
  wake_locked();
  log("adapter reset: " + std::to_string(channels_.size()) + " channel(s) disconnected");
}

BoardSettings Board::settings() const {
  std::lock_guard<std::mutex> lk(mu_);
  return s_;
}

int Board::board_class() const {
  std::lock_guard<std::mutex> lk(mu_);
  return class_;
}

void Board::deliver_to_host(const Bytes& packet) {
  std::lock_guard<std::mutex> lk(mu_);
  // A channel set for pass-through receives the packet alone. If its number matches no open
  // channel, the packet falls through to the queue that the event device reads.
  if (fw_.pass_through_channel != 0) {
    for (auto& ch : channels_) {
      if (ch->number == fw_.pass_through_channel) {
        ch->posted.push_back(packet);
        wake_locked();
        return;
      }
    }
  }
  to_host_.push_back(packet);
  wake_locked();
}

void Board::add_channel_command(uint16_t command, uint32_t packet_size, const std::string& name,
                                ChannelCommandFn fn) {
  std::lock_guard<std::mutex> lk(mu_);
  channel_commands_[command] = {packet_size, name, std::move(fn)};
}

bool Board::post_to_channel(uint64_t channel, const Bytes& packet) {
  std::lock_guard<std::mutex> lk(mu_);
  for (auto& ch : channels_) {
    // A channel that was reset counts as missing, so the caller learns from false that the packet
    // was not queued.
    if (ch->number == channel && !ch->reset) {
      ch->posted.push_back(packet);
      wake_locked();
      return true;
    }
  }
  return false;
}

std::size_t Board::semaphore_sets() const {
  std::lock_guard<std::mutex> lk(sem_mu_);
  return sem_sets_.size();
}

int Board::semaphore_value(int set, int index) const {
  std::lock_guard<std::mutex> lk(sem_mu_);
  auto it = sem_sets_.find(set);
  // A missing set or an index out of range gives -1 instead of an exception.
  if (it == sem_sets_.end() || index < 0 || static_cast<size_t>(index) >= it->second->values.size()) return -1;
  return it->second->values[static_cast<size_t>(index)];
}

namespace {
// A plain pointer without ownership; the board's destructor clears it if it still points to that
// board.
std::atomic<Board*> g_attached{nullptr};
}
Board* Board::attached() { return g_attached.load(); }
void Board::set_attached(Board* board) { g_attached.store(board); }

std::size_t Board::open_channels() const {
  std::lock_guard<std::mutex> lk(mu_);
  return channels_.size();
}

void Board::log(const std::string& line) {
  std::lock_guard<std::mutex> lk(log_mu_);
  log_.push_back(line);
  if (log_.size() > 10000) log_.erase(log_.begin(), log_.begin() + 5000);
  devserve::append_line(log_file(), line);
}

std::vector<std::string> Board::log_lines() const {
  std::lock_guard<std::mutex> lk(log_mu_);
  return log_;
}

void Board::clear_log() {
  std::lock_guard<std::mutex> lk(log_mu_);
  log_.clear();
}

std::string Board::log_file() const { return torvex::root_path(log_path_); }

std::string Board::show() const {
  // Works on a snapshot, and each getter below locks for itself, so the main lock must not be held
  // here. Parts of the text may therefore come from slightly different moments.
  BoardSettings s = settings();
  std::ostringstream o;
  o << "class " << board_class() << "\n"
    << "nodes krid=" << (s.krid ? "on" : "off") << " vqxci=" << (s.vqxci ? "on" : "off") << "\n"
    << "rjbclass " << s.rjbclass << "\n"
    << "generation " << (s.tvb ? "tvb" : "pzk") << "\n"
    << "busy " << s.busy << "\n"
    << "error " << s.error << "\n"
    << "fail " << (s.fail ? "on" : "off") << "\n"
    << "silent " << (s.silent ? "on" : "off") << "\n"
    << "channels " << open_channels() << "\n";
  for (const auto& [command, code] : s.command_errors)
    o << "error for cmd " << command << ": " << code << "\n";
  if (s.after >= 0)
    o << "after " << s.after << " more packet(s)"
      << (s.after_of >= 0 ? " of cmd " + std::to_string(s.after_of) : std::string())
      << (s.after_following >= 0 ? " following cmd " + std::to_string(s.after_following) : std::string()) << ": "
      << s.after_mode << "\n";
  o << firmware_show() << "log " << log_file() << "\n";
  {
    // The counting semaphores: each set with its waiters and the values that
    // are not 0 (index=value).
    std::lock_guard<std::mutex> lk(sem_mu_);
    for (const auto& [id, set] : sem_sets_) {
      o << "semaphore set " << id << ": waiters " << set->waiters;
      for (std::size_t i = 0; i < set->values.size(); ++i)
        if (set->values[i] != 0) o << " " << i << "=" << set->values[i];
      o << "\n";
    }
  }
  return o.str();
}

void Board::wake_locked() {
  // The counter lets the worker's wait condition tell a real wake from a spurious one. The caller
  // holds the lock that guards it.
  ++wakes_;
  events_.notify_all();
}

// The host rings the doorbell and offers receive buffers in shared memory,
// which signals nothing: the rings are looked at every millisecond while
// packets flow and for a while after, then every kIdleLook. A caller that
// starts waiting for its answer, a packet posted to a channel and stop wake
// the worker at once; a ring it filled wakes the callers waiting on theirs.
void Board::worker() {
  constexpr auto kBusyLook = std::chrono::milliseconds(1);
  constexpr auto kStayBusy = std::chrono::milliseconds(200);
  auto last_busy = Clock::now();
  std::unique_lock<std::mutex> lk(mu_);
  while (!stop_) {
    // Copies the list under the lock. The counted references keep each channel mapped while it is
    // served without the lock, even if its last user closes it meanwhile.
    std::vector<std::shared_ptr<Channel>> chans = channels_;
    bool busy = false;
    for (auto& ch : chans) {
      busy = busy || !ch->posted.empty();
      // Moves packets from the list guarded by the lock to the one that only the worker touches,
      // so service() can use the answers without locking.
      for (auto& p : ch->posted) ch->answers.push_back(std::move(p));
      ch->posted.clear();
    }
    lk.unlock();
    for (auto& ch : chans) {
      if (ch->reset) continue;
      // Both positions only grow, so a changed sum means that a packet was taken or an answer
      // delivered. That keeps the short interval running for another 200 ms.
      const uint64_t before = ch->sq_pos + ch->rq_pos;
      service(*ch);
      busy = busy || ch->sq_pos + ch->rq_pos != before;
    }
    lk.lock();
    const auto now = Clock::now();
    if (busy) {
      last_busy = now;
      events_.notify_all();
    }
    const uint64_t seen = wakes_;
    events_.wait_for(lk, now - last_busy < kStayBusy ? kBusyLook : kIdleLook,
                     [&] { return stop_ || wakes_ != seen; });
  }
}

// Takes every posted packet off the send ring (the descriptor goes back to
// the host as free), answers it, and posts waiting answers into the receive
// buffers the host has offered.
void Board::service(Channel& ch) {
  auto* page = reinterpret_cast<vqxci::ChannelPage*>(ch.base);
  // Reads and clears the doorbell in one step, so a ring that comes in between is not lost.
  // Several rings between two passes count as one.
  if (__atomic_exchange_n(&page->doorbell, 0u, __ATOMIC_ACQ_REL)) ++page->sends;

  VQXCIFIFOBAR sq = ch.sq();
  const uint64_t sq_mask = VqxCiFifoHeader(sq)->imask;
  const uint32_t sq_size = VqxCiCtrlDescSize(ch.ccb.SqCtrl);
  for (;;) {
    volatile uint64_t* slot = &sq[ch.sq_pos & sq_mask];
    const uint64_t w = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    // Stops at a slot that is empty or already marked ready. In the send ring ready means a free
    // descriptor, so an occupied slot without that mark is a packet for the board.
    if (!(w & VQXCI_SLOT_OCCUPIED) || (w & VQXCI_SLOT_READY)) break;
    // Bits 10 to 21 hold the buffer number and the low ten bits the length in units of 8. A low
    // word of 5123 means buffer 5 and 3 units, 24 bytes; the length is also held to the buffer
    // size.
    const uint32_t id = (w >> 10) & 0xFFF;
    const uint32_t len = std::min<uint32_t>((w & 0x3FF) * 8, sq_size);
    Bytes packet;
    // The number comes from shared memory and must be checked before it becomes an address. With a
    // bad one the packet stays empty and is later answered as too short.
    if (id < VqxCiCtrlDescriptors(ch.ccb.SqCtrl)) {
      const uint8_t* buf = reinterpret_cast<uint8_t*>(ch.ccb.SqDesc) + (uint64_t(id) << (ch.ccb.SqCtrl & 0xF));
      packet.assign(buf, buf + len);
      // A packet's own length word tells its size; the ring counts in 8s.
      if (packet.size() >= 2) {
        const size_t own = get16(packet, 0);
        // Removes the padding: a 20-byte packet arrives as 24 bytes and is cut back to 20. An own
        // length below 8 or beyond the data is ignored.
        if (own >= 8 && own <= packet.size()) packet.resize(own);
      }
    }
    // The descriptor is free again: whole size, ready for the host.
    const uint64_t units = std::min<uint32_t>(sq_size / 8, 0x3FF);
    const uint64_t freed = (w & ~uint64_t{0x3FF}) | units | VQXCI_SLOT_READY;
    // The packet was copied out before this exchange, because the host may reuse the buffer as
    // soon as the slot is marked ready. If the slot changed in the meantime the exchange fails,
    // the position stays, and the next pass looks again.
    if (!VqxCiCasCode(slot, uint32_t(w), uint32_t(w >> 32), uint32_t(freed), uint32_t(freed >> 32))) break;
    ++ch.sq_pos;
    {
      std::lock_guard<std::mutex> lk(mu_);
      serving_channel_ = ch.number;
    }
    ChannelCommandFn multi;
    bool quiet = false;
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = channel_commands_.find(command_of(packet));
      // A channel command applies only when the channel was created with the matching send packet
      // size; otherwise the packet takes the ordinary way through handle(). This branch bypasses
      // handle(), so it has to count the packet itself.
      if (packet.size() >= 8 && it != channel_commands_.end() && it->second.packet_size == ch.send_packet_size)
        multi = it->second.fn;
      quiet = s_.silent || s_.fail;
      if (multi) count_packet_locked(command_of(packet));
    }
    if (multi) {
      // A quiet board drops the packet here; its descriptor has already gone back to the host.
      if (quiet) continue;
      for (auto& reply : multi(packet, ch.number)) ch.answers.push_back(std::move(reply));
      continue;
    }
    if (auto reply = handle(packet, Path::kChannel)) ch.answers.push_back(std::move(*reply));
  }

  VQXCIFIFOBAR rq = ch.rq();
  const uint64_t rq_mask = VqxCiFifoHeader(rq)->imask;
  const uint32_t rq_size = VqxCiCtrlDescSize(ch.ccb.RqCtrl);
  while (!ch.answers.empty()) {
    volatile uint64_t* slot = &rq[ch.rq_pos & rq_mask];
    const uint64_t w = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    // In the receive ring an occupied slot that is not ready is a buffer offered by the host.
    // Without one the answers stay queued in order for a later pass.
    if (!(w & VQXCI_SLOT_OCCUPIED) || (w & VQXCI_SLOT_READY)) break;  // no buffer offered
    const uint32_t id = (w >> 10) & 0xFFF;
    if (id >= VqxCiCtrlDescriptors(ch.ccb.RqCtrl)) break;
    Bytes& a = ch.answers.front();
    // An answer larger than the receive buffer is cut to fit.
    const size_t n = std::min<size_t>(a.size(), rq_size);
    std::memcpy(reinterpret_cast<uint8_t*>(ch.ccb.RqDesc) + (uint64_t(id) << (ch.ccb.RqCtrl & 0xF)), a.data(), n);
    // The length is rounded up to whole units, so 20 bytes are announced as 3 units, or 24. The
    // exact size is in the packet's own length word.
    const uint64_t units = std::min<uint64_t>((n + 7) / 8, 0x3FF);
    const uint64_t filled = (w & ~uint64_t{0x3FF}) | units | VQXCI_SLOT_READY;
    // The data must be in the buffer before this exchange marks it ready, since the host may read
    // it at once. If the exchange fails, the answer is still at the front and is tried again
    // later.
    if (!VqxCiCasCode(slot, uint32_t(w), uint32_t(w >> 32), uint32_t(filled), uint32_t(filled >> 32))) break;
    ++ch.rq_pos;
    ch.answers.pop_front();
  }
}

}  // namespace torvex::sim::board
