// What the machine tells the deployment agent: a discovery datagram through
// the answer handling (with and without a wanted name), `who` output, or a
// `runlevel` line. The first byte picks.
#include <string>

#include "deploy/discovery.h"
#include "deploy/runner.h"
#include "deploy/services.h"
#include "deploy/users.h"
#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace torvex::deploy;
  if (size == 0 || size > 4096) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      // As a datagram: at most 512 bytes, up to its first NUL.
      const std::string d = text.substr(0, 512).c_str();
      std::string fallback;
      const bool any = TakeAnswer(d, nullptr, fallback);
      FUZZ_CHECK(!any || d.find("Known=Yes") != std::string::npos);
      FUZZ_CHECK(fallback.empty() || fallback == d);
      std::string none;
      const bool named = TakeAnswer(d, "deploy1", none);
      FUZZ_CHECK(none.empty());
      std::string a, p;
      if (any || named || !fallback.empty()) FUZZ_CHECK(AnswerAddress(d, a, p) && a.size() < 16 && p.size() < 8);
      break;
    }
    case 1: {
      const auto users = parse_who(split_lines(text, 4095));
      for (std::size_t i = 0; i < users.size(); ++i) {
        FUZZ_CHECK(!users[i].empty() && users[i].size() <= 30);
        for (std::size_t j = 0; j < i; ++j) FUZZ_CHECK(users[i] != users[j]);
      }
      break;
    }
    default: {
      const int level = CServices::RunLevelOf(text.substr(0, 127));
      FUZZ_CHECK(level >= -1);
      break;
    }
  }
  return 0;
}
