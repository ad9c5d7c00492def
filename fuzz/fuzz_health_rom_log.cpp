// The ROM's memory error logs as D8A2h returns them: byte 0 the memory type,
// byte 1 the start index DL, byte 2 the threshold, the rest the entries (8
// bytes each, N of them). The walk visits every index once and stays inside
// the N entries whatever DL says; every critical and correctable description
// is built (the critical one with its error text from character 20 on).
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "server/agents/zaghealthd/health_logs.h"
#include "server/agents/zaghealthd/health_memtext.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const int type = data[0], start = data[1], threshold = data[2] ? data[2] : 5;
  const int n = static_cast<int>((size - 3) / 8);
  const std::vector<int> order = zaghealthd::romlog::walk_order(start, n);
  FUZZ_CHECK(static_cast<int>(order.size()) == n);
  FUZZ_CHECK(std::set<int>(order.begin(), order.end()).size() == order.size());
  bool cause = false;
  for (int index : order) {
    FUZZ_CHECK(index >= 0 && index < n);
    std::uint8_t e[8];
    std::memcpy(e, data + 3 + static_cast<std::size_t>(index) * 8, 8);
    bool replace = false;
    const std::string corr = zaghealthd::memtext::corr_description(e, type, threshold, &replace);
    FUZZ_CHECK(corr.size() < 80);
    if (replace) FUZZ_CHECK(!corr.empty() && corr[0] == '!');
    const std::string crit = zaghealthd::memtext::crit_description(e, type, &cause);
    FUZZ_CHECK(crit.size() >= 20 && crit.size() < 256);
  }
  return 0;
}
