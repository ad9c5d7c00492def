// The shared system segment: a 179-byte SysV shared-memory segment through
// which the standard-equipment agent hands the health agent the PCI bus list,
// and the two exchange per-processor corrected-error state. The
// standard-equipment agent creates it and counts its own attachments; the
// health agent only attaches it, for each use.
//
// Two bytes carry the hand-over between the processes, without a lock:
//   bus list valid (2)        set after the bus list is written (release);
//                             the list is read only after seeing it set (acquire)
//   processor flags consumed  1: the flags were evaluated; the health agent
//     (36)                    writes the threshold flags only while it is 1,
//                             then stores 0 (release); the standard-equipment
//                             agent reads them only after seeing 0 (acquire),
//                             then stores 1 (release)
// Counts read back are clamped to their arrays (16 processors, 32 buses).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace seheshm {

inline constexpr std::size_t kMaxBuses = 32;
inline constexpr std::size_t kMaxCpus = 16;
inline constexpr int kProjectId = 249;
inline constexpr const char* kKeyPath = "/opt/torvex/server";

struct Segment {
  std::uint8_t user_count;          // standard-equipment agents attached
  std::uint8_t bus_count;
  std::uint8_t bus_list_valid;
  std::int8_t bus_list[kMaxBuses];  // ascending, compared as signed bytes
  std::uint8_t cpu_count;
  std::uint8_t cpu_flags_consumed;
  std::uint8_t unit[kMaxCpus];
  std::uint8_t slot[kMaxCpus];
  std::uint8_t socket[kMaxCpus];
  std::uint8_t reported_status[kMaxCpus];
  std::uint8_t last_status[kMaxCpus];
  std::uint8_t last_flag[kMaxCpus];
  std::uint8_t evaluated_status[kMaxCpus];
  std::uint8_t threshold_passed[kMaxCpus];
  std::uint8_t header_valid;
  std::uint8_t not_eisa[4];         // little-endian 32-bit, unaligned
  std::uint8_t sysid_status[4];
  std::uint8_t sysid[4];
  std::uint8_t sysid_byte4;
};
static_assert(sizeof(Segment) == 179);
static_assert(offsetof(Segment, bus_list) == 3);
static_assert(offsetof(Segment, cpu_count) == 35);
static_assert(offsetof(Segment, cpu_flags_consumed) == 36);
static_assert(offsetof(Segment, unit) == 37);
static_assert(offsetof(Segment, slot) == 53);
static_assert(offsetof(Segment, socket) == 69);
static_assert(offsetof(Segment, reported_status) == 85);
static_assert(offsetof(Segment, last_status) == 101);
static_assert(offsetof(Segment, last_flag) == 117);
static_assert(offsetof(Segment, evaluated_status) == 133);
static_assert(offsetof(Segment, threshold_passed) == 149);
static_assert(offsetof(Segment, header_valid) == 165);
static_assert(offsetof(Segment, not_eisa) == 166);
static_assert(offsetof(Segment, sysid_status) == 170);
static_assert(offsetof(Segment, sysid) == 174);
static_assert(offsetof(Segment, sysid_byte4) == 178);

inline constexpr std::size_t kSize = sizeof(Segment);

// ftok of /opt/torvex/server under the system root with id 249; -1 (never
// used as a key) when the path cannot be reached.
key_t segment_key();

// Hand-over bytes.
inline std::uint8_t load_acquire(std::uint8_t& b) {
  return std::atomic_ref<std::uint8_t>(b).load(std::memory_order_acquire);
}
inline void store_release(std::uint8_t& b, std::uint8_t v) {
  std::atomic_ref<std::uint8_t>(b).store(v, std::memory_order_release);
}

using LogFn = std::function<void(const std::string&)>;

// The standard-equipment agent's side: creates or attaches, counts users,
// writes the header, the bus list and the processor registrations.
class Owner {
 public:
  explicit Owner(LogFn log = {}) : log_(std::move(log)) {}
  ~Owner() = default;
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  // At most five tries; 0 / -1 (logged "shmget failed, key = %d\n" or
  // "shmat failed, shmid = %d\n"). A segment under the key that is not
  // trusted (torvex::sysv_trusted: another user's, writable by others, or
  // not 179 bytes) is removed (logged) and made anew.
  int attach(int not_eisa, int sysid_status, const std::uint8_t sysid[5]);
  bool attached() const { return seg_ != nullptr; }
  Segment* segment() { return seg_; }
  int id() const { return id_; }

  // Inserts a bus number at its sorted place (distinct, at most 32).
  void add_bus(int bus);
  void mark_bus_list_valid();
  // Registers a processor (or updates the status of a registered one).
  // -1 for a 17th processor, which stays unregistered.
  int register_cpu(int unit, int slot, int socket, int status);
  // True when the health agent has posted flags not yet evaluated.
  bool flags_posted();
  void set_flags_consumed();
  // Decrements the user count and detaches; the last user removes it.
  void detach();

 private:
  LogFn log_;
  Segment* seg_ = nullptr;
  int id_ = -1;
};

// The health agent's side: attaches an existing segment for one use. A
// segment that is not trusted is not attached (as when there is none); it is
// logged once through log (standard error when none is given).
class Client {
 public:
  explicit Client(const LogFn& log = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool attached() const { return seg_ != nullptr; }
  // Buses in the list when it is marked valid (count clamped), else 0.
  std::size_t buses(std::int8_t out[kMaxBuses]);
  // Processor count, clamped to 16.
  std::size_t cpu_count();
  Segment* segment() { return seg_; }

 private:
  Segment* seg_ = nullptr;
};

}  // namespace seheshm
