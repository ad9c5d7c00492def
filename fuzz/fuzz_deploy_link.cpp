// What the deployment link receives: a block of NUL-ended messages dispatched
// one by one (DecodeEvent and every handler, the connection and the machine
// recorded: nothing runs), a server path through DecodePath, or a task-result
// file through ReadCfg. The first byte picks.
#include <cstring>
#include <memory>
#include <string>

#include "deploy/event.h"
#include "deploy/fileio.h"
#include "deploy/syscfg.h"
#include "deploy/testing/recording_link.h"
#include "fuzz/deploy_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace torvex::deploy;
  if (size == 0 || size > 1 << 16) return 0;
  const std::string& root = torvex::fuzz::deploy_root();
  static const bool set = SetInstallDir(root + "/opt/tellano/deployment/rivagent/");
  (void)set;
  torvex::fuzz::FixedTools fixed;
  set_tools(&fixed);
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      testing::RecordingLink link;
      testing::RecordingHost host;
      auto e = std::make_unique<Event>();
      std::size_t offset = 0;
      while (offset < text.size()) {
        const std::size_t n = strnlen(text.c_str() + offset, text.size() - offset);
        if (n == 0) break;
        e->ProcessRequest(text.substr(offset, n).c_str(), link, host);
        offset += n + 1;
      }
      for (const auto& s : link.sent) FUZZ_CHECK(s.size() < Event::kSendSize);
      break;
    }
    case 1: {
      std::string p = text.substr(0, strnlen(text.c_str(), text.size()));
      const std::string before = p;
      const int r = Event::DecodePath(p);
      FUZZ_CHECK(r == 0 || r == 3);
      if (r == 3) FUZZ_CHECK(p == before);
      if (r == 0) FUZZ_CHECK(p.find("/../") == std::string::npos);
      break;
    }
    default: {
      FUZZ_CHECK(replace_file(root + "/opt/tellano/deployment/rivagent/tmp/vclient.cfg", text));
      testing::RecordingLink link;
      auto e = std::make_unique<Event>();
      const bool answered = e->ReadCfg(link);
      FUZZ_CHECK(answered == (link.sent.size() == 1));
      break;
    }
  }
  set_tools(nullptr);
  return 0;
}
