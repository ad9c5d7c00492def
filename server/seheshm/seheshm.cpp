/*
 * Sets up and serves a System V shared-memory segment with an Owner side that writes it and a
 * Client side that reads it. Owner::attach claims the segment, raises its user count and rewrites
 * the header, after which the caller adds buses, marks the list valid and registers processors.
 * Client maps an existing segment for its own lifetime and leaves the user count alone. Both sides
 * find the segment through segment_key, and no lock guards it: the bus list and the processor
 * flags are handed over by release stores and acquire loads of single bytes.
 */
#include "server/seheshm/seheshm.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/root.h"
#include "platform/trust.h"

namespace seheshm {
namespace {

constexpr int kTries = 5;

// Writes byte by byte because the header fields are unaligned; -1 becomes FF FF FF FF and 258
// becomes 02 01 00 00.
void put_le32(std::uint8_t* p, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(u >> (8 * i));
}

std::string format(const char* fmt, int v) {
  char text[64];
  std::snprintf(text, sizeof text, fmt, v);
  return text;
}

}  // namespace

// ftok derives the key from the file itself, so the path must exist, and both processes must
// resolve it to the same file to meet at one segment.
key_t segment_key() { return ftok(torvex::root_path(kKeyPath).c_str(), kProjectId); }

int Owner::attach(int not_eisa, int sysid_status, const std::uint8_t sysid[5]) {
  const key_t key = segment_key();
  if (key == -1) {
    if (log_) log_(format("shmget failed, key = %d\n", -1));
    return -1;
  }
  bool created = false, shmat_failed = false;
  int id = -1;
  void* at = nullptr;
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    // Once mapped, later tries repeat only the lookup below, so one call never raises the user
    // count twice.
    if (at == nullptr) {
      // An earlier agent's segment is taken over; one another user made, or
      // of another size, is removed and this agent makes its own.
      const torvex::SysvClaim c = torvex::sysv_claim(torvex::SysvKind::segment, key, kSize, 0600, false, log_);
      if (c.id < 0) {
        if (errno == EEXIST) continue;
        if (log_) log_(format("shmget failed, key = %d\n", static_cast<int>(key)));
        return -1;
      }
      id = c.id;
      created = c.created;
      at = shmat(id, nullptr, 0);
      shmat_failed = at == reinterpret_cast<void*>(-1);
      if (shmat_failed) {
        at = nullptr;
        if (attempt == kTries && log_) log_(format("shmat failed, shmid = %d\n", id));
        continue;
      }
      auto* s = static_cast<Segment*>(at);
      // A new segment starts at 1; one taken over keeps its earlier count plus one, even if an
      // earlier user never detached.
      s->user_count = created ? 1 : static_cast<std::uint8_t>(s->user_count + 1);
      s->bus_count = 0;
      store_release(s->bus_list_valid, 0);
      s->cpu_count = 0;
      store_release(s->cpu_flags_consumed, 1);
      s->header_valid = 0;
      put_le32(s->not_eisa, not_eisa);
      put_le32(s->sysid_status, sysid_status);
      // Without a good status and a pointer the id bytes are left as they were, so sysid_status
      // has to be checked before they are used.
      if (sysid_status == 0 && sysid != nullptr) {
        std::memcpy(s->sysid, sysid, 4);
        s->sysid_byte4 = sysid[4];
      }
      s->header_valid = 1;
    }
    // Look the segment up again: it is still the one under the key.
    if (shmget(key, kSize, 0) == id) {
      seg_ = static_cast<Segment*>(at);
      id_ = id;
      return 0;
    }
  }
  if (at != nullptr) shmdt(at);
  if (!shmat_failed && log_) log_(format("shmget failed, key = %d\n", static_cast<int>(key)));
  return -1;
}

void Owner::add_bus(int bus) {
  if (seg_ == nullptr) return;
  // Narrowing makes 200 into -56, which sorts before bus 0.
  const auto b = static_cast<std::int8_t>(bus);
  std::size_t n = seg_->bus_count < kMaxBuses ? seg_->bus_count : kMaxBuses;
  std::size_t at = 0;
  while (at < n && seg_->bus_list[at] < b) ++at;
  if (at < n && seg_->bus_list[at] == b) return;
  if (n == kMaxBuses) return;
  // Shifts from the end so that no entry is overwritten before it is moved: adding 2 to {-56, 0,
  // 5} moves 5 to index 3, then puts 2 at index 2.
  for (std::size_t i = n; i > at; --i) seg_->bus_list[i] = seg_->bus_list[i - 1];
  seg_->bus_list[at] = b;
  seg_->bus_count = static_cast<std::uint8_t>(n + 1);
}

void Owner::mark_bus_list_valid() {
  if (seg_ != nullptr) store_release(seg_->bus_list_valid, 1);
}

int Owner::register_cpu(int unit, int slot, int socket, int status) {
  if (seg_ == nullptr) return -1;
  const std::size_t n = seg_->cpu_count < kMaxCpus ? seg_->cpu_count : kMaxCpus;
  const auto u8 = [](int v) { return static_cast<std::uint8_t>(v); };
  for (std::size_t i = 0; i < n; ++i) {
    if (seg_->unit[i] == u8(unit) && seg_->slot[i] == u8(slot) && seg_->socket[i] == u8(socket)) {
      // Only the reported status follows a repeated registration; the last and evaluated statuses
      // keep their values.
      seg_->reported_status[i] = u8(status);
      return 0;
    }
  }
  if (n == kMaxCpus) return -1;
  seg_->unit[n] = u8(unit);
  seg_->slot[n] = u8(slot);
  seg_->socket[n] = u8(socket);
  seg_->reported_status[n] = seg_->last_status[n] = seg_->evaluated_status[n] = u8(status);
  seg_->last_flag[n] = 0;
  seg_->threshold_passed[n] = 0;
  seg_->cpu_count = static_cast<std::uint8_t>(n + 1);
  return 0;
}

bool Owner::flags_posted() { return seg_ != nullptr && load_acquire(seg_->cpu_flags_consumed) == 0; }

void Owner::set_flags_consumed() {
  if (seg_ != nullptr) store_release(seg_->cpu_flags_consumed, 1);
}

void Owner::detach() {
  if (seg_ == nullptr) return;
  // Computed before shmdt, since the count lives in the mapping. A count of 1 gives 0, and a count
  // already 0 gives -1; both remove the segment.
  const auto left = static_cast<std::int8_t>(seg_->user_count - 1);
  seg_->user_count = static_cast<std::uint8_t>(left);
  shmdt(seg_);
  seg_ = nullptr;
  if (left <= 0) shmctl(id_, IPC_RMID, nullptr);
  id_ = -1;
}

Client::Client(const LogFn& log) {
  const key_t key = segment_key();
  if (key == -1) return;
  // Only the standard-equipment agent's segment: another is as none.
  const int id = torvex::sysv_find(torvex::SysvKind::segment, key, kSize,
                                   log ? log : [](const std::string& line) { std::fputs(line.c_str(), stderr); });
  if (id < 0) return;
  void* at = shmat(id, nullptr, 0);
  // shmat reports failure as -1, not null, so seg_ stays null and the other methods answer as if
  // there were no segment.
  if (at != reinterpret_cast<void*>(-1)) seg_ = static_cast<Segment*>(at);
}

Client::~Client() {
  if (seg_ != nullptr) shmdt(seg_);
}

std::size_t Client::buses(std::int8_t out[kMaxBuses]) {
  if (seg_ == nullptr || load_acquire(seg_->bus_list_valid) != 1) return 0;
  // The count comes from shared memory, so it is clamped before it sizes the copy; out needs room
  // for 32 entries.
  const std::size_t n = seg_->bus_count < kMaxBuses ? seg_->bus_count : kMaxBuses;
  std::memcpy(out, seg_->bus_list, n);
  return n;
}

std::size_t Client::cpu_count() {
  if (seg_ == nullptr) return 0;
  return seg_->cpu_count < kMaxCpus ? seg_->cpu_count : kMaxCpus;
}

}  // namespace seheshm
