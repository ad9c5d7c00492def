// The integrated management log kept in a byte store: the five log functions
// (E800h log, E801h read next, E802h modify, E803h clear, E804h read entire)
// with their register conventions and statuses. The simulated ROM keeps its
// event log this way, and the health driver runs the same functions on a log
// kept in the management ASIC's memory.
//
// Layout (16-bit log addresses, from the base):
//   +0 u16 write position   +2 u16 oldest entry   +4 u16 newest entry
//   +6 u16 lowest-numbered entry   +8 u32 next entry number
//   +12 u16 read cursor   +14 "LE"   +16 u16 version 0x3131
//   +19 .. end: entries back to back, wrapping from end to base + 19.
// An entry is {u16 length, u32 number, u8 flag, u8 severity, u16 class,
// u16 code, 6 bytes initial time, 6 bytes update time, u32 count, data}: 28
// to 256 bytes (shorter ones are refused, and stored ones never match).
#pragma once

#include <cstdint>
#include <vector>

namespace torvex::iml {

inline constexpr std::uint8_t kDone = 0;
inline constexpr std::uint8_t kNotFound = 0x87;     // no such entry, log full, not found
inline constexpr std::uint8_t kBadLength = 0x88;    // length mismatch, buffer too small
inline constexpr std::uint8_t kNotOffered = 0x89;   // function not offered
inline constexpr std::uint16_t kVersion = 0x3131;
inline constexpr std::uint32_t kMaxEntry = 256;
inline constexpr std::uint32_t kEntryHead = 28;
inline constexpr std::uint32_t kHeaderSize = 19;
// The smallest area that always holds the largest entry beside another.
inline constexpr std::uint32_t kMinArea = 2 * kMaxEntry + 64;

// Match flags of the log and read-next functions (EBX).
inline constexpr std::uint32_t kMatchClass = 0x01, kMatchCode = 0x02, kMatchYear = 0x04, kMatchMonth = 0x08,
                               kMatchDay = 0x10, kMatchHour = 0x20, kMatchMinute = 0x40, kMatchSeverity = 0x80,
                               kMatchData = 0x100;

// Byte access to the log memory.
class Memory {
 public:
  virtual ~Memory() = default;
  virtual std::uint8_t get(std::uint16_t address) = 0;
  virtual void put(std::uint16_t address, std::uint8_t value) = 0;
};

// One call: EAX function (AX), EBX match flags or clear mode (out: the
// nearly-full flag of the log function), ECX length or buffer size, EDX entry
// number; the buffer is what ESI points to, buffer_size its real size (no
// function goes outside it). status is AH after the call.
struct Regs {
  std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
  std::uint8_t* buffer = nullptr;
  std::uint32_t buffer_size = 0;
  std::uint8_t status = 0;
};

class Store {
 public:
  // base and end are log addresses; the entries lie in [base + 19, end).
  Store(Memory& memory, std::uint16_t base, std::uint16_t end);

  // A layout the functions can work in.
  static bool layout_ok(std::uint32_t base, std::uint32_t end) {
    return end <= 0x10000 && end > base && end - base >= kHeaderSize + kMinArea;
  }
  bool usable() const { return usable_; }

  // The check before every function: the log is cleared (numbering restarts)
  // unless the pointers lie in the data area and signature and version are
  // right. True when it cleared.
  bool validate();
  // The check at start: validate, then walk every entry from the oldest to
  // the write position; a length of 0 or above 256, or a walk that misses the
  // write position, clears the log. True when it cleared.
  bool full_validate();
  // One function (validate first); unknown functions answer kNotOffered.
  void call(Regs& regs);

  // Empties the log; restart_numbers sets the next number to 0.
  void clear(bool restart_numbers);
  // Every entry, oldest first (for control and tests).
  std::vector<std::vector<std::uint8_t>> entries();
  std::uint32_t next_number();
  std::uint32_t threshold() const { return threshold_; }

 private:
  struct Header {
    std::uint32_t write = 0, oldest = 0, newest = 0, lowest = 0, cursor = 0;
    std::uint32_t next = 0;
  };

  std::uint8_t get(std::uint32_t a) { return memory_.get(static_cast<std::uint16_t>(a)); }
  void put(std::uint32_t a, std::uint8_t v) { memory_.put(static_cast<std::uint16_t>(a), v); }
  std::uint16_t get16(std::uint32_t a) { return static_cast<std::uint16_t>(get(a) | get(a + 1) << 8); }
  void put16(std::uint32_t a, std::uint16_t v) {
    put(a, static_cast<std::uint8_t>(v));
    put(a + 1, static_cast<std::uint8_t>(v >> 8));
  }
  Header load();
  void store(const Header& h);
  // Address k bytes after a in the data area (k below the area's size).
  std::uint32_t step(std::uint32_t a, std::uint32_t k) const;
  std::uint32_t used(std::uint32_t from, std::uint32_t to) const;
  std::uint8_t byte_of(std::uint32_t entry, std::uint32_t k) { return get(step(entry, k)); }
  std::uint32_t length_of(std::uint32_t entry);
  std::uint32_t number_of(std::uint32_t entry);
  // The entry after e, or the write position when e's length is broken.
  std::uint32_t after(const Header& h, std::uint32_t e);
  bool in_area(std::uint32_t a) const { return a >= data_ && a < end_; }
  // e is the caller's template of e_size bytes (at least an entry's head).
  bool matches(std::uint32_t entry, const std::uint8_t* e, std::uint32_t e_size, std::uint32_t flags);
  void drop_oldest(Header& h);

  void log(Regs& r);
  void read_next(Regs& r);
  void modify(Regs& r);
  void read_entire(Regs& r);

  Memory& memory_;
  std::uint32_t base_, end_, data_, area_, threshold_;
  bool usable_;
};

}  // namespace torvex::iml
