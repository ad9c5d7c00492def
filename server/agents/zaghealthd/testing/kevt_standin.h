// A stand-in of the health driver's kevt node for tests and benchmarks: an
// integrated management log of entries with EVT_PRESENT, EVT_JALOG and the
// pass-through reads (2, 7) and modify (3) as the driver answers them (too
// small: errno 3, for a read the length needed in the length word).
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "driver/include/vqxhealth_ioctl.h"
#include "platform/devseam/devserve.h"

namespace zaghealthd::testing {

// Keeps a management log in memory and answers ioctl calls from it. Tests fill it through add and
// clear, which also move the last number and counter that EVT_JALOG reports, while ioctl counts
// the reads and records the modifies. A pass-through request is one block that is copied in,
// changed in place and copied back. The mutex guards all state but the atomic present; the methods
// take it themselves, so a thread already holding it must not call them.
struct KevtStandin : torvex::devserve::NodeHandler {
  std::atomic<std::uint32_t> present{0};
  std::mutex mu;
  std::map<std::uint32_t, std::vector<std::uint8_t>> log;
  std::uint32_t last_number = 0, counter = 0, next = 1;
  int reads_one = 0, reads_all = 0, small_first = 0;  // small_first: that many reads answer 3
  std::vector<std::uint32_t> modified;

  // An entry of class and code with severity and free data; the counter moves.
  std::uint32_t add(int cls, int code, int severity, std::vector<std::uint8_t> data = {}) {
    std::lock_guard g(mu);
    std::vector<std::uint8_t> e(28, 0);
    e.insert(e.end(), data.begin(), data.end());
    // The length includes the 28 fixed bytes, so 4 data bytes give 32. It has one byte here, which
    // limits data to 227 bytes.
    e[0] = static_cast<std::uint8_t>(e.size());
    const std::uint32_t n = next++;
    std::memcpy(&e[2], &n, 4);
    e[6] = 1;
    e[7] = static_cast<std::uint8_t>(severity);
    e[8] = static_cast<std::uint8_t>(cls);
    e[10] = static_cast<std::uint8_t>(code);
    const std::uint8_t when[6] = {20, 1, 3, 5, 14, 30};
    std::memcpy(&e[12], when, 6);
    std::memcpy(&e[18], when, 6);
    e[24] = 1;
    log[n] = e;
    last_number = n;
    ++counter;
    return n;
  }
  void clear() {
    std::lock_guard g(mu);
    log.clear();
    // next is kept, so entries added after a clear get fresh numbers and never reuse an old one.
    last_number = 0xFFFFFFFF;
    counter = 0;
  }
  long ioctl(torvex::devserve::File& f, unsigned long cmd, std::uint64_t arg) override {
    if (cmd == EVT_PRESENT) return f.put_user(arg, present.load());
    std::lock_guard g(mu);
    if (cmd == EVT_JALOG) {
      evt_jalog_t j{};
      j.last_number = last_number;
      j.count = counter;
      j.flags = 5;
      return f.copy_to_user(arg, &j, sizeof j) ? -EFAULT : 0;
    }
    if (cmd != EVT_PASSTHROUGH) return -EPERM;
    evt_passthrough_t head;
    if (f.copy_from_user(&head, arg, sizeof head)) return -EFAULT;
    std::vector<std::uint8_t> block(head.total_length);
    if (block.size() < 18 || f.copy_from_user(block.data(), arg, block.size())) return -EFAULT;
    // Low byte first: 0x20, 0x01 gives 288. Read before any answer is written, because the area
    // starts at this same word and a copied entry overwrites it.
    const std::size_t room = block[16] | block[17] << 8;
    std::uint8_t* area = &block[16];
    long result = 0;
    if (head.operation == EVT_OP_READ) {
      ++reads_one;
      auto it = log.find(head.b);
      if (it == log.end()) return -7;
      if (small_first > 0 || it->second.size() > room) {
        if (small_first > 0) --small_first;
        area[0] = static_cast<std::uint8_t>(it->second.size());
        area[1] = 0;
        // Set rather than returned, so the block still goes back to the caller with the needed
        // length in it; an unknown number returns -7 with nothing copied back.
        result = -3;
      } else {
        std::memcpy(area, it->second.data(), it->second.size());
      }
    } else if (head.operation == EVT_OP_READ_ALL) {
      ++reads_all;
      std::vector<std::uint8_t> all;
      // The map yields ascending numbers; entries lie back to back without padding.
      for (auto& [n, e] : log) all.insert(all.end(), e.begin(), e.end());
      if (small_first > 0 || all.size() > room) {
        if (small_first > 0) --small_first;
        result = -3;
      } else {
        // An empty log copies nothing but still succeeds, with a byte count of 0.
        if (!all.empty()) std::memcpy(area, all.data(), all.size());
        const std::uint32_t b = static_cast<std::uint32_t>(all.size());
        std::memcpy(&block[12], &b, 4);
      }
    } else if (head.operation == EVT_OP_MODIFY) {
      auto it = log.find(head.b);
      if (it == log.end()) return -7;
      it->second[7] = area[7];
      // The log's size stays the same, so only these two values show an EVT_JALOG reader that
      // something changed.
      last_number = head.b;
      ++counter;
      modified.push_back(head.b);
    } else {
      return -7;
    }
    if (f.copy_to_user(arg, block.data(), block.size())) return -EFAULT;
    return result;
  }
};

}  // namespace zaghealthd::testing
