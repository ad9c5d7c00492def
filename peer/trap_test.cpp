// Trap messages from the agents: validation, varbinds, trapemail lines.
#include "peer/trap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "peer/test_registry.h"
#include "platform/testing/temp_root.h"
#include "xsocket/xsock_msg.h"

namespace torvex::peer {
namespace {

using testing::num;
using testing::text;
using testing::write_object;

// Tests the trap path one stage at a time, each with input of its own. Packets built in memory go
// through parse_trap, hand-made trap_msg values go through build_trap_varbinds against objects
// written to a temporary registry, and plain text goes through a trap_sender to small shell
// scripts whose output files are read back. Tests that need commands from a zag.conf are skipped
// unless run as root. O turns a dotted literal into an oid_t to compare with; it dereferences the
// parse result directly, so it must be given a valid OID.
oid_t O(const char* dot) { return *xsock::parse_oid(dot); }

// A C_TRAP packet as an agent sends it; returns its length.
int make_trap(packet_t* p, const char* name, std::uint32_t id, std::vector<std::int32_t> items,
              const std::string& msg) {
  std::memset(p, 0, sizeof *p);
  p->opcode = C_TRAP;
  auto* t = reinterpret_cast<trap_t*>(p->msg);
  std::snprintf(t->name, OBJ_NAME_LEN, "%s", name);
  t->id = id;
  // Set before the items and text are written, because trap_items and trap_text get nothing but
  // the trap_t to find their places from.
  t->item_count = static_cast<std::uint32_t>(items.size());
  // An empty vector may have a null data(), which memcpy must not be given even for a length of 0.
  if (!items.empty()) std::memcpy(trap_items(t), items.data(), 4 * items.size());
  // Copies size() + 1 bytes so that the terminating NUL parse_trap insists on is in the packet.
  std::memcpy(trap_text(t), msg.c_str(), msg.size() + 1);
  t->nbytes = trap_packet_len(static_cast<int>(items.size()), static_cast<int>(msg.size()));
  return static_cast<int>(t->nbytes);
}

TEST(TrapParseTest, AcceptsWhatAnAgentSends) {
  packet_t p;
  int len = make_trap(&p, "ide/disk.1.2", 3002, {2, 6}, "Trap-ID=3002\n\ndisk failed");
  std::string why;
  auto t = parse_trap(p, len, &why);
  ASSERT_TRUE(t) << why;
  EXPECT_EQ(t->name, "ide/disk.1.2");
  EXPECT_EQ(t->id, 3002u);
  EXPECT_EQ(t->items, (std::vector<std::int32_t>{2, 6}));
  EXPECT_EQ(t->text, "Trap-ID=3002\n\ndisk failed");
}

TEST(TrapParseTest, RefusesWhatDoesNotFitTheReceivedLength) {
  struct bad {
    const char* what;
    std::function<int(packet_t*)> make;
  };
  const bad cases[] = {
      {"short", [](packet_t* p) { return make_trap(p, "ide/disk.1", 1, {}, "x") - 10; }},
      {"item count too large",
       [](packet_t* p) {
         int l = make_trap(p, "ide/disk.1", 1, {1}, "x");
         // Raised after the packet is built, so the length returned is still the one for a single
         // item and the count points far outside it.
         reinterpret_cast<trap_t*>(p->msg)->item_count = 1000;
         return l;
       }},
      {"text without NUL",
       [](packet_t* p) {
         int l = make_trap(p, "ide/disk.1", 1, {}, "abc");
         // Overwrites the terminator and a long stretch behind it, so that zeros left by make_trap
         // cannot end the text by chance.
         std::memset(trap_text(reinterpret_cast<trap_t*>(p->msg)), 'z', sizeof p->msg - 300);
         return l;
       }},
      {"absolute name", [](packet_t* p) { return make_trap(p, "/etc/shadow", 1, {1}, "x"); }},
      {"dot-dot name", [](packet_t* p) { return make_trap(p, "ide/../../x", 1, {1}, "x"); }},
      {"name without NUL",
       [](packet_t* p) {
         int l = make_trap(p, "a", 1, {}, "x");
         // Fills the whole name field, leaving no terminator within OBJ_NAME_LEN.
         std::memset(reinterpret_cast<trap_t*>(p->msg)->name, 'n', OBJ_NAME_LEN);
         return l;
       }},
      {"negative item", [](packet_t* p) { return make_trap(p, "ide/disk.1", 1, {-3}, "x"); }},
  };
  for (const auto& c : cases) {
    packet_t p;
    int len = c.make(&p);
    std::string why;
    EXPECT_FALSE(parse_trap(p, len, &why)) << c.what;
  }
}

class TrapVarbindTest : public ::testing::Test {
 protected:
  // The order of these members matters: they are initialised as declared, reg is made from root,
  // and db from reg.
  torvex::testing::TempRoot root;
  std::string reg = root.path("/var/spool/torvex/storage/registry");
  mib_db db{tables_storage(), reg, {}};
};

TEST_F(TrapVarbindTest, NoItemsGiveExactlySysNameAndTrapFlags) {
  trap_msg t{"NOOBJNEEDED", 7, {}, "x"};
  auto v = build_trap_varbinds(t, db, "host1", 12);
  ASSERT_TRUE(v);
  // Asserted, not expected, because the lines below index into the vector.
  ASSERT_EQ(v->size(), 2u);
  EXPECT_EQ((*v)[0].oid, O("1.3.6.1.2.1.1.5"));
  EXPECT_EQ((*v)[0].octets, "host1");
  EXPECT_EQ((*v)[1].oid, O("1.3.6.1.4.1.232.11.2.11.1"));
  EXPECT_EQ((*v)[1].ival, 12);
}

TEST_F(TrapVarbindTest, ItemsOfATableRowCarryTheRowIndex) {
  testing::item raw;
  raw.name = "vqxIdeAtaDiskFwRev";
  raw.type = ITEM_RAW;
  // A raw value is expected as hex digits in an octet string: bytes 0x01 and 0xAB become the four
  // characters "01AB".
  raw.value = {0x01, 0xAB};
  testing::item oidi = text("vqxIdeAtaDiskSerialNumber", "enterprises.232.1", 32);
  // Built as a text item, then retyped: its symbolic value "enterprises.232.1" must come out as
  // the numeric OID 1.3.6.1.4.1.232.1.
  oidi.type = ITEM_OID;
  ASSERT_TRUE(write_object(reg + "/ide/disk.1.2", {num("vqxIdeAtaDiskControllerIndex", 1),
                                                   text("vqxIdeAtaDiskModel", "M1"), raw, oidi,
                                                   num("vqxIdeAtaDiskCondition", 4)}));
  ASSERT_TRUE(write_object(reg + "/ide/mib", {num("vqxIdeMibCondition", 3)}));
  // Item numbers count from 0, so {1, 2, 3, 4} leaves out the controller index and starts at the
  // model. With sysName and the trap flags in front, that makes 2 + 4 = 6 varbinds, and item n
  // lands at position n + 1.
  auto v = build_trap_varbinds({"ide/disk.1.2", 1, {1, 2, 3, 4}, ""}, db, "h", 0);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 6u);
  // The last two sub-ids, 1.2, come from the object name "ide/disk.1.2".
  EXPECT_EQ((*v)[2].oid, O("1.3.6.1.4.1.232.14.2.4.1.1.3.1.2"));
  EXPECT_EQ((*v)[2].octets, "M1");
  EXPECT_EQ((*v)[3].octets, "01AB");
  EXPECT_EQ((*v)[3].type, 4);
  EXPECT_EQ((*v)[4].type, 6);
  EXPECT_EQ((*v)[4].oidval, O("1.3.6.1.4.1.232.1"));
  EXPECT_EQ((*v)[5].ival, 4);
  // A scalar object's items get no instance sub-id.
  v = build_trap_varbinds({"ide/mib", 1, {0}, ""}, db, "h", 0);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)[2].oid, O("1.3.6.1.4.1.232.14.1.3"));
  // Missing object, item beyond the object: the trap is dropped.
  EXPECT_FALSE(build_trap_varbinds({"ide/disk.9.9", 1, {0}, ""}, db, "h", 0));
  // The object exists but holds one item, so 0 is its only valid number.
  EXPECT_FALSE(build_trap_varbinds({"ide/mib", 1, {5}, ""}, db, "h", 0));
}

TEST(TrapInstanceTest, TrailingDigitsAndDotsOfTheObjectName) {
  struct Case {
    const char* name;
    oid_t want;
  };
  // The run is taken from the end of the name, so "trap_6041.1.3" goes back to the underscore and
  // gives 6041, 1, 3. A number too big for 32 bits stops at 4294967295 instead of wrapping.
  const Case cases[] = {
      {"ide/disk.1.2", {1, 2}},
      {"ide/trap14005.3", {14005, 3}},
      {"trap_6041.1.3", {6041, 1, 3}},
      {"ide/mib", {}},
      {"NOOBJNEEDED", {}},
      {"a/x.1.2.3.4.5.6.7", {1, 2, 3, 4, 5, 6}},  // at most six numbers
      {"disk.1.-2", {2}},                          // the run ends at the sign
      {"t.99999999999", {4294967295u}},
  };
  for (const auto& c : cases) EXPECT_EQ(trap_instance(c.name), c.want) << c.name;
}

// The trapemail commands run behind the SNMP delivery: a slow command holds
// nothing up, and every mail is sent, in trap order.
TEST(TrapMailTest, SlowMailCommandsRunInOrderBehindTheTraps) {
  if (geteuid() != 0) GTEST_SKIP() << "zag.conf must belong to root";
  torvex::testing::TempRoot root;
  // The script appends its input to one file, so the order of the lines there is the order in
  // which the mails ran.
  root.write_file("/opt/torvex/mail.sh", "#!/bin/sh\nsleep 0.05\ncat >> " + root.path("/out") + "\n", 0755);
  root.write_file("/opt/torvex/zag.conf", "trapemail " + root.path("/opt/torvex/mail.sh") + "\n");
  mib_db db{tables_storage(), root.path("/reg"), {}};
  trap_sender sender(db, root.path("/opt/torvex/zag.conf"));
  for (int i = 1; i <= 5; ++i) sender.send_trap_email("trap " + std::to_string(i) + "\n");
  // Five mails sleep at least 5 x 50 ms = 250 ms in all, far longer than the loop takes to queue
  // them.
  EXPECT_GT(sender.mail_backlog(), 0u);  // queued, not run in the caller
  ASSERT_TRUE(sender.flush_mail(std::chrono::seconds(30)));
  EXPECT_EQ(root.read_file("/out"), "trap 1\ntrap 2\ntrap 3\ntrap 4\ntrap 5\n");
  EXPECT_EQ(sender.mail_backlog(), 0u);
}

// While traps keep coming the mails wait (a mail command's processes would
// take the processor from the trap delivery); a flush, as at the stop, sends
// them at once, in order, and the hold ends by itself when the traps stop.
TEST(TrapMailTest, MailsWaitForTheEndOfABurstAndNoneIsLost) {
  if (geteuid() != 0) GTEST_SKIP() << "zag.conf must belong to root";
  torvex::testing::TempRoot root;
  // Each sender gets its own script and output file, so that what one has sent cannot be mistaken
  // for the other's.
  for (const char* n : {"held", "free"}) {
    root.write_file(std::string("/opt/torvex/") + n + ".sh",
                    std::string("#!/bin/sh\ncat >> ") + root.path(std::string("/") + n) + "\n", 0755);
    root.write_file(std::string("/opt/torvex/") + n + ".conf",
                    std::string("trapemail ") + root.path(std::string("/opt/torvex/") + n + ".sh") + "\n");
  }
  mib_db db{tables_storage(), root.path("/reg"), {}};
  using std::chrono::milliseconds;
  // With an hour of quiet required, nothing but a flush can release these mails during the test.
  trap_sender held(db, root.path("/opt/torvex/held.conf"), std::chrono::hours(1));
  trap_sender unheld(db, root.path("/opt/torvex/free.conf"), milliseconds(0));
  for (int i = 1; i <= 3; ++i) {
    held.send_trap_email("trap " + std::to_string(i) + "\n");
    unheld.send_trap_email("trap " + std::to_string(i) + "\n");
  }
  // The sender that does not hold back has sent its mails: the held one none.
  ASSERT_TRUE(unheld.flush_mail(std::chrono::seconds(30)));
  // The shell creates this file when the script starts, so its absence shows that no held mail was
  // even begun.
  EXPECT_FALSE(std::filesystem::exists(root.path("/held")));
  EXPECT_EQ(held.mail_backlog(), 3u);
  ASSERT_TRUE(held.flush_mail(std::chrono::seconds(30)));
  EXPECT_EQ(root.read_file("/held"), "trap 1\ntrap 2\ntrap 3\n");

  // With a short quiet time the mails go out without a flush once the traps stop.
  trap_sender quick(db, root.path("/opt/torvex/held.conf"), milliseconds(10));
  // This sender uses held.conf again, so its mails are appended after the first three.
  quick.send_trap_email("trap 4\n");
  quick.send_trap_email("trap 5\n");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls instead of calling flush_mail, which would lift the very hold being tested; the deadline
  // keeps a stuck worker from hanging the test.
  while (quick.mail_backlog() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(quick.mail_backlog(), 0u);
  // Read as soon as the backlog is 0, which relies on mail_backlog still counting a mail whose
  // command is running.
  EXPECT_EQ(root.read_file("/held"), "trap 1\ntrap 2\ntrap 3\ntrap 4\ntrap 5\n");
}

TEST(ZagConfTest, TrapemailCommandsInFileOrder) {
  if (geteuid() != 0) GTEST_SKIP() << "zag.conf is read only when it belongs to root";
  torvex::testing::TempRoot root;
  root.write_file("/opt/torvex/zag.conf",
                  "# comment\n"
                  "  TrapEmail   /bin/mail -s trap ops\n"
                  "trapemailx ignored\n"
                  "trapemail\n"
                  "zagXSocketBase 26000\n"
                  "trapemail second\n");
  // The keyword matches in any case and after leading blanks, but only as a whole word, and a line
  // without a command adds nothing. Blanks inside the command are kept.
  EXPECT_EQ(read_zag_conf(root.path("/opt/torvex/zag.conf")),
            (std::vector<std::string>{"/bin/mail -s trap ops", "second"}));
  EXPECT_TRUE(read_zag_conf(root.path("/opt/torvex/none")).empty());
}

}  // namespace
}  // namespace torvex::peer
