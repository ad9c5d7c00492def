// What the deployment link receives: a block of NUL-ended messages dispatched
// one by one (DecodeEvent and every handler, time sync on, the connection and
// the machine recorded: nothing runs; a clock setting only ever in date's
// MMDDhhmmYYYY form), a server path through DecodePath, a task-result
// file through ReadCfg, or the file channel's bytes (plain or through a keyed
// session) into a file. The first byte picks.
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "deploy/clientss.h"
#include "deploy/event.h"
#include "deploy/fileio.h"
#include "deploy/serverss.h"
#include "deploy/syscfg.h"
#include "deploy/tcpprocessor.h"
#include "deploy/testing/recording_link.h"
#include "fuzz/deploy_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace torvex::deploy;
  if (size == 0 || size > 1 << 16) return 0;
  const std::string& root = torvex::fuzz::deploy_root();
  static const bool set = SetInstallDir(root + "/opt/tellano/deployment/rivagent/");
  (void)set;
  // TimeSync acts: the clock is set only from a checked New-Time.
  g_bSyncTimeWithServer = true;
  torvex::fuzz::FixedTools fixed;
  set_tools(&fixed);
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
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
      for (const auto& c : host.calls)
        if (c.rfind("run:date ", 0) == 0)
          FUZZ_CHECK(c.size() == 21 && c.find_first_not_of("0123456789", 9) == std::string::npos);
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
    case 3: {
      // The second byte: bit 0 enciphered, bits 1-2 how far the Size falls
      // short of what arrives (so one byte over is met).
      if (text.empty()) break;
      const bool enciphered = (text[0] & 1) != 0;
      const long over = (text[0] >> 1) & 3;
      const std::string wire = text.substr(1);
      int sv[2];
      FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
      FUZZ_CHECK(write(sv[1], wire.data(), wire.size()) == static_cast<ssize_t>(wire.size()));
      shutdown(sv[1], SHUT_WR);
      const int out = memfd_create("file", MFD_CLOEXEC);
      FUZZ_CHECK(out >= 0);
      std::unique_ptr<CClientSecureSession> sender;
      std::unique_ptr<CServerSecureSession> agent;
      if (enciphered) {
        sender = std::make_unique<CClientSecureSession>(false, SS_RC4);
        agent = std::make_unique<CServerSecureSession>(false, SS_RC4);
        CString key;
        FUZZ_CHECK(sender->GetSessionMessage(key) && agent->VerifySessionMessage(key));
      }
      const long size = static_cast<long>(wire.size()) - over;
      const long got = ReceiveFileData(sv[0], out, agent.get(), size);
      struct stat st {};
      FUZZ_CHECK(fstat(out, &st) == 0);
      FUZZ_CHECK(got == st.st_size);
      // In clear every byte lands; enciphered one byte at most is dropped,
      // and the one over the Size always.
      const long all = static_cast<long>(wire.size());
      if (!enciphered) FUZZ_CHECK(got == all);
      if (enciphered) FUZZ_CHECK(got == all || got == all - 1);
      if (enciphered && over == 1 && all > 0) FUZZ_CHECK(got == all - 1);
      close(out);
      close(sv[0]);
      close(sv[1]);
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
