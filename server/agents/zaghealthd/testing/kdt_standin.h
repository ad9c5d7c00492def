// A stand-in of the health driver's kdt node for tests and benchmarks: typed
// data-table queries (command 69) answered from records the test sets, each
// keyed by type, index and the light's two extra index bytes; a type without
// a record, or one the test made fail, fails the query. Records shorter than
// the size asked for give only their own bytes, as the driver does.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "driver/include/vqxhealth_ioctl.h"
#include "platform/devseam/devserve.h"

namespace zaghealthd::testing {

struct KdtStandin : torvex::devserve::NodeHandler {
  using Key = std::tuple<std::uint16_t, std::uint8_t, std::uint8_t, std::uint8_t>;
  std::mutex mu;
  std::map<Key, std::vector<std::uint8_t>> records;
  std::set<std::uint16_t> failing;
  std::vector<Key> asked;  // every query, in order

  void set(std::uint16_t type, std::uint8_t index, std::vector<std::uint8_t> bytes, std::uint8_t i3 = 0,
           std::uint8_t i4 = 0) {
    std::lock_guard g(mu);
    records[{type, index, i3, i4}] = std::move(bytes);
  }
  void fail(std::uint16_t type, bool on = true) {
    std::lock_guard g(mu);
    if (on) failing.insert(type);
    else failing.erase(type);
  }
  std::vector<Key> take_asked() {
    std::lock_guard g(mu);
    return std::exchange(asked, {});
  }

  long ioctl(torvex::devserve::File& f, unsigned long cmd, std::uint64_t arg) override {
    if (cmd != DT_QUERY) return -EPERM;
    DT_IOCTL q;
    if (f.copy_from_user(&q, arg, sizeof q)) return -EFAULT;
    std::lock_guard g(mu);
    const Key key{q.hdr.DT_Type, q.hdr.Index, q.Index3, q.Index4};
    asked.push_back(key);
    if (failing.count(q.hdr.DT_Type)) return -EINVAL;
    auto it = records.find(key);
    if (it == records.end()) return -EINVAL;
    const std::size_t n = std::min<std::size_t>(q.hdr.size, it->second.size());
    if (n > 0 && f.copy_to_user(q.pData, it->second.data(), n)) return -EFAULT;
    return 0;
  }
};

}  // namespace zaghealthd::testing
