// The agent's actions on the machine: ROM variables over a stand-in ROM-call
// node, the one-time boot value's meaning, the family's models, the update
// and restart scripts, the run level and init scripts, the user watch and
// the discovery answers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "deploy/discovery.h"
#include "deploy/machine.h"
#include "deploy/romev.h"
#include "deploy/services.h"
#include "deploy/trace.h"
#include "deploy/testing/fixed_tools.h"
#include "deploy/testing/recording_link.h"
#include "deploy/users.h"
#include "platform/devseam/devserve.h"
#include "platform/testing/temp_root.h"

namespace torvex::deploy {
namespace {

// The ROM-call node: D8A4/D8A5 over a variable table, or a refusal with a
// chosen AH; each buffer copied only within the length its slot carries
// (the copies answer the bytes not copied, as a kernel's do) and, as the
// health driver does, every buffer copied back to the caller afterwards.
class RomNode : public devserve::NodeHandler {
 public:
  std::map<std::string, std::vector<unsigned char>> vars;
  int refuse_ah = -1;  // >= 0: carry set with this AH
  std::uint32_t reported = 0;  // > 0: the length ECX reports back

  long ioctl(devserve::File& f, unsigned long cmd, std::uint64_t arg) override {
    if (cmd != KROM_CALL_INT15) return -ENOTTY;
    all_reg_t r;
    if (f.copy_from_user(&r, arg, sizeof r) != 0) return -EFAULT;
    std::string raw(r.esi.length, '\0');
    if (f.copy_from_user(raw.data(), r.esi.data, r.esi.length) != 0) return -EFAULT;
    const std::string name(raw.c_str());
    const std::uint32_t fn = static_cast<std::uint32_t>(r.eax.data & 0xFFFF);
    if (refuse_ah >= 0) {
      r.eflags.data |= 1;
      r.eax.data = (r.eax.data & ~0xFF00ull) | static_cast<std::uint64_t>(refuse_ah) << 8;
    } else if (fn == ROM_WRITE_EV) {
      std::vector<unsigned char> v(static_cast<std::size_t>(r.ecx.data));
      f.copy_from_user(v.data(), r.edi.data, v.size());
      vars[name] = v;
      if (f.copy_to_user(r.edi.data, v.data(), v.size()) != 0) return -EFAULT;
    } else if (fn == ROM_READ_EV && vars.count(name) != 0) {
      const auto& v = vars[name];
      f.copy_to_user(r.edi.data, v.data(), std::min<std::size_t>(v.size(), r.edi.length));
      r.ecx.data = reported > 0 ? reported : v.size();
    } else {
      r.eflags.data |= 1;
    }
    if (f.copy_to_user(r.esi.data, raw.data(), raw.size()) != 0) return -EFAULT;
    return f.copy_to_user(arg, &r, sizeof r) == 0 ? 0 : -EFAULT;
  }
};

struct RomFixture {
  torvex::testing::TempRoot root;
  std::shared_ptr<RomNode> rom = std::make_shared<RomNode>();
  devserve::NodeServer server;
  RomFixture() {
    close_krom();
    server.add_node("/dev/krom", rom);
    server.start();
  }
  ~RomFixture() { close_krom(); }
};

TEST(RomVariables, WriteAnswersTheRomsRefusal) {
  RomFixture f;
  const unsigned char v[2] = {0x40, 0x00};
  EXPECT_EQ(set_ev("JXTBT1", v, 2), 0);
  EXPECT_EQ(f.rom->vars["JXTBT1"], (std::vector<unsigned char>{0x40, 0x00}));
  const struct {
    int ah, want;
  } cases[] = {{0x88, 0x88}, {0x86, 0x86}, {0x87, 1}, {0x00, 1}};
  for (const auto& c : cases) {
    f.rom->refuse_ah = c.ah;
    EXPECT_EQ(set_ev("JXTBT1", v, 2), c.want) << c.ah;
  }
}

TEST(RomVariables, ReadTakesTheLengthButNotPastTheBuffer) {
  RomFixture f;
  f.rom->vars["JXTBT1"] = {0x40, 0x00};
  unsigned char buf[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  std::uint32_t size = 2;
  EXPECT_EQ(get_ev("JXTBT1", buf, size), 0);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(buf[0], 0x40);
  EXPECT_EQ(buf[2], 0xEE) << "nothing past the caller's buffer";
  // A longer length reported is kept as the size; the buffer still holds 2.
  f.rom->reported = 9;
  size = 2;
  EXPECT_EQ(get_ev("JXTBT1", buf, size), 0);
  EXPECT_EQ(size, 9u);
  EXPECT_EQ(buf[2], 0xEE);
  f.rom->reported = 0;
  size = 2;
  EXPECT_EQ(get_ev("NOSUCH", buf, size), -1);
  f.rom->refuse_ah = 0x88;
  EXPECT_EQ(get_ev("JXTBT1", buf, size), -1);
}

TEST(RomVariables, BootOrderSetAndWithoutTheNode) {
  {
    RomFixture f;
    EXPECT_TRUE(SetBootEV());
    EXPECT_EQ(f.rom->vars["JXTBT1"], (std::vector<unsigned char>{0x40, 0x00}));
  }
  torvex::testing::TempRoot bare;
  close_krom();
  unsigned char buf[2] = {};
  std::uint32_t size = 2;
  EXPECT_EQ(get_ev("JXTBT1", buf, size), -1);
  EXPECT_EQ(set_ev("JXTBT1", buf, 2), -1);
  EXPECT_TRUE(SetBootEV());
}

// The health driver restarted under the running agent: the node it kept is
// dead, and the first call after the restart reaches the new driver (a
// boot order set then is not lost), for the read and the write alike.
TEST(RomVariables, FirstCallAfterADriverRestartReachesTheNewDriver) {
  const unsigned char pxe[2] = {0x40, 0x00};
  const struct {
    const char* what;
    std::function<bool()> call;
    std::vector<unsigned char> kept;  // JXTBT1 on the new driver afterwards
  } rows[] = {
      {"set_ev", [&] { return set_ev("JXTBT1", pxe, 2) == 0; }, {0x40, 0x00}},
      {"get_ev",
       [] {
         unsigned char buf[2] = {};
         std::uint32_t size = 2;
         return get_ev("JXTBT1", buf, size) == 0 && buf[0] == 0x21 && size == 2;
       },
       {0x21, 0x00}},
      {"SetBootEV", [] { return SetBootEV(); }, {0x40, 0x00}},
  };
  for (const auto& row : rows) {
    RomFixture f;
    f.rom->vars["JXTBT1"] = {0x00, 0x00};
    unsigned char buf[2] = {};
    std::uint32_t size = 2;
    ASSERT_EQ(get_ev("JXTBT1", buf, size), 0) << row.what << ": the node opened before the restart";
    f.server.stop();
    devserve::NodeServer restarted;
    auto fresh = std::make_shared<RomNode>();
    fresh->vars["JXTBT1"] = {0x21, 0x00};
    restarted.add_node("/dev/krom", fresh);
    restarted.start();
    EXPECT_TRUE(row.call()) << row.what;
    EXPECT_EQ(fresh->vars["JXTBT1"], row.kept) << row.what;
    restarted.stop();
  }
}

TEST(RomVariables, BootValueMeaning) {
  const struct {
    unsigned char v[2];
    const char* want;
  } cases[] = {
      {{0x40, 0x00}, "40 00: normal device order, once to PXE, no modifier"},
      {{0x02, 0x01}, "02 01: CD-ROM first, normal boot process, skip the F1/F2 prompts"},
      {{0x13, 0x03}, "13 03: hard drive first, once to the system configuration utility, one-time remote network"},
      {{0x00, 0x02}, "00 02: normal device order, normal boot process"},
      {{0x9F, 0x00}, "9f 00: "},
      {{0x45, 0x07}, "45 07: once to PXE"},
  };
  for (const auto& c : cases) EXPECT_EQ(print_boot(c.v), c.want);
}

TEST(Reboots, FamilyModelsAndScripts) {
  const struct {
    const char* product;
    bool want;
  } models[] = {{"Stalwyne QN350 G2", true}, {"stalwyne w6000", true}, {"STALWYNE ML w5", true},
                {"Stalwyne W7", true},       {"Stalwyne DL380", false}, {"Other QN350", false}, {"", false}};
  for (const auto& m : models) EXPECT_EQ(IsPxeModel(m.product), m.want) << m.product;

  EXPECT_EQ(update_script_lines("/r/opt/x y's.rpm", "/r/opt/DoUpdate"),
            (std::vector<std::string>{"#!/bin/sh", "rpm -U --force '/r/opt/x y'\\''s.rpm'", "rm -f '/r/opt/DoUpdate'"}));
  EXPECT_EQ(restart_script_lines("/a b/", "/a b/DoUpdate"),
            (std::vector<std::string>{"#!/bin/sh", "'/a b/rivagent' /stop", "sleep 2", "'/a b/rivagent' /start",
                                      "rm '/a b/DoUpdate' -f"}));
  // Kinds without a tool do nothing and come back.
  testing::RecordingLink link;
  ReBoot(0, &link);
  ReBoot(4, &link);
  EXPECT_FALSE(link.closed);
}

TEST(Services, RunLevelAndScripts) {
  const struct {
    const char* line;
    int want;
  } lines[] = {{"N 5", 5}, {"3 5", 5}, {"N 12", 12}, {"N5", -1}, {"N x", -1}, {"", -1}, {"N  x3", 3}, {"N 99999999999999999999", -1}};
  for (const auto& l : lines) EXPECT_EQ(CServices::RunLevelOf(l.line), l.want) << l.line;

  torvex::testing::TempRoot root;
  for (const char* n : {"S10network", "S55sshd", "K20nfs", "S99rivagent", "S12syslog", "Kx", "README"})
    root.write_file(std::string("/etc/rc.d/rc5.d/") + n, "");
  EXPECT_EQ(CServices::Scripts(5, true), (std::vector<std::string>{"network", "syslog", "sshd"}));
  EXPECT_EQ(CServices::Scripts(5, false), (std::vector<std::string>{"nfs", "x"}));

  // DoAll runs each init script with its word, in order.
  const std::string log = root.path("/calls");
  for (const char* s : {"network", "syslog", "sshd", "nfs", "x"})
    root.write_file(std::string("/etc/init.d/") + s, "#!/bin/sh\necho \"" + std::string(s) + " $1\" >> '" + log + "'\n",
                    0755);
  testing::FixedTools tools;
  tools.out["runlevel"] = "N 5\n";
  set_tools(&tools);
  EXPECT_EQ(CServices::DoAll(true), 0);
  EXPECT_EQ(root.read_file("/calls"), "network start\nsyslog start\nsshd start\n");
  EXPECT_EQ(CServices::DoAll(false), 0);
  EXPECT_EQ(root.read_file("/calls"), "network start\nsyslog start\nsshd start\nnfs stop\nx stop\n");
  tools.out.clear();
  EXPECT_EQ(CServices::DoAll(true), -1) << "no run level";
  set_tools(nullptr);
}

TEST(Users, ChangesAndMessages) {
  testing::FixedTools tools;
  set_tools(&tools);
  reset_users();
  testing::RecordingLink link;
  auto who = [&](const std::string& text) { tools.out["who"] = text; };
  // Two sessions of one user count once.
  who("alice    pts/1        2002-06-14 12:00\nalice    pts/2        2002-06-14 12:00\n");
  GetLoggedInUsers(link);
  ASSERT_EQ(link.sent.size(), 1u);
  EXPECT_EQ(link.sent[0], "Request=UpdateUser\nLogged-On-User=alice\n");
  // No change: no message.
  GetLoggedInUsers(link);
  EXPECT_EQ(link.sent.size(), 1u);
  // An arrival while another stays: only the arrival.
  who("alice    pts/1\nbob      pts/3\n");
  GetLoggedInUsers(link);
  EXPECT_EQ(link.sent.back(), "Request=UpdateUser\nLogged-On-User=bob\n");
  // A departure and an arrival: departures first, the arrival named.
  who("carol    tty1\nbob      pts/3\n");
  const auto changes = get_changes();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].name, "alice");
  EXPECT_EQ(changes[0].action, 0);
  EXPECT_EQ(changes[1].name, "carol");
  EXPECT_EQ(changes[1].action, 1);
  // The last ones leave (or who cannot run): an empty value.
  tools.out.clear();
  GetLoggedInUsers(link);
  EXPECT_EQ(link.sent.back(), "Request=UpdateUser\nLogged-On-User=\n");
  set_tools(nullptr);
  reset_users();
}

TEST(Discovery, AnswersTakenByNameKnownOrKeptAsFallback) {
  const std::string known = "Reply=GetServer\nTCP-Address=127.0.0.1\nPort=16402\nServer-Name=deploy1\nKnown=Yes\n";
  const std::string unknown = "Reply=GetServer\nTCP-Address=127.0.0.1\nPort=16402\nServer-Name=deploy2\n";
  std::string fallback;
  EXPECT_TRUE(TakeAnswer(known, nullptr, fallback));
  EXPECT_FALSE(TakeAnswer(unknown, nullptr, fallback));
  EXPECT_EQ(fallback, unknown);
  EXPECT_FALSE(TakeAnswer("Reply=GetServer\nTCP-Address=127.0.0.3\nPort=1\nServer-Name=deploy3\n", nullptr, fallback));
  EXPECT_EQ(fallback, unknown) << "the first one stays";
  fallback.clear();
  EXPECT_TRUE(TakeAnswer(unknown, "DEPLOY2", fallback)) << "names compare in any case";
  EXPECT_FALSE(TakeAnswer(known, "deploy2", fallback)) << "Known=Yes does not count with a name";
  EXPECT_TRUE(TakeAnswer(unknown, "", fallback)) << "an empty name takes any named server";
  EXPECT_FALSE(TakeAnswer("Request=GetServer\nServer-Name=deploy2\n", "deploy2", fallback)) << "not an answer";
  EXPECT_FALSE(TakeAnswer("Reply=GetServer\nTCP-Address=127.0.0.100000000\nPort=1\nKnown=Yes\n", nullptr, fallback));
  EXPECT_FALSE(TakeAnswer("Reply=GetServer\nTCP-Address=1.2.3.4\nPort=123456789\nKnown=Yes\n", nullptr, fallback));
  EXPECT_TRUE(fallback.empty());
  std::string a, p;
  EXPECT_TRUE(AnswerAddress(unknown, a, p));
  EXPECT_EQ(a + ":" + p, "127.0.0.1:16402");
  EXPECT_TRUE(AnswerAddress("Reply=GetServer\n", a, p));
  EXPECT_EQ(a + ":" + p, ":");
}

// An answer is traced word for word, but on one line of the trace file: no
// line the sender wrote starts a line there.
TEST(Discovery, AnAnswerIsTracedOnOneLine) {
  torvex::testing::TempRoot root;
  root.write_file("/var/log/.keep", "");
  Trace.SetDebugLogFile("/var/log/rivagent-debug");
  std::string fallback;
  TakeAnswer("Reply=GetServer\nTCP-Address=127.0.0.1\nPort=16402\n* * * * * root /tmp/evil.sh\r\nKnown=No\n", nullptr,
             fallback);
  Trace.SetDebugLogFile(nullptr);
  const std::string text = root.read_file("/var/log/rivagent-debug");
  EXPECT_NE(text.find("\nReply=GetServer\\nTCP-Address=127.0.0.1\\nPort=16402\\n* * * * * root /tmp/evil.sh\\r\\n"
                      "Known=No\\n\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("\n* * * * *"), std::string::npos) << text;
}

}  // namespace
}  // namespace torvex::deploy
