// The peer's answers to X-socket requests, SET forwarding included, with a
// stand-in for the agent's mailbox.
#include "peer/requests.h"

#include <gtest/gtest.h>

#include "framework/package.h"
#include "peer/test_registry.h"
#include "platform/testing/temp_root.h"

namespace torvex::peer {
namespace {

using testing::num;
using testing::text;
using testing::write_object;

oid_t O(const char* dot) { return *xsock::parse_oid(dot); }

struct sent_set {
  long dest;
  int size;
  std::uint32_t phase, item, data_size;
  std::string name;
  std::vector<std::uint8_t> value;
};

class RequestsTest : public ::testing::Test {
 protected:
  torvex::testing::TempRoot root;
  std::string reg = root.path("/var/spool/torvex/storage/registry");
  revision_table revs{{3, 5, 7, 8, 14, 16}, {1, 1, 1, 1, 1, 1}, {17, 18, 1, 11, 4, 7}};
  mib_db db{tables_storage(), reg, revs};
  std::vector<sent_set> sent;
  std::vector<int> answers;  // what the agent answers, in order (0 ACK, -1 NAK)
  set_forwarder sets{db, [this](long dest, packet_t* pkt, int size) {
                       const auto* s = reinterpret_cast<const set_t*>(pkt->msg);
                       sent_set r{dest, size, s->id, s->item_count, s->data_size,
                                  std::string(s->name), {}};
                       const char* v = set_value(s);
                       r.value.assign(v, v + s->data_size + 1);
                       sent.push_back(r);
                       int a = answers.empty() ? 0 : answers.front();
                       if (!answers.empty()) answers.erase(answers.begin());
                       return a;
                     }};

  void SetUp() override {
    testing::item name = text("vqxIdeControllerModel", "old", 32);
    name.access = ACCESS_RDWR;
    testing::item slot = num("vqxIdeControllerSlot", 3);
    slot.access = ACCESS_RDWR;
    testing::item off = num("vqxIdeControllerFwRev", 1);
    off.access = ACCESS_RDWR;
    off.state = STATE_DISABLED;
    ASSERT_TRUE(write_object(reg + "/ide/cntrl.0",
                             {num("vqxIdeControllerIndex", 0), num("vqxIdeControllerOverallCondition", 2),
                              name, off, slot},
                             777));
  }

  xsock::Message req(std::int32_t code, const char* oid, std::int32_t ival = 0,
                     std::vector<std::uint8_t> bytes = {}) {
    xsock::Message m;
    m.type = xsock::XSOCK_REQUEST;
    m.request = code;
    m.oid = O(oid);
    m.int_value = ival;
    m.bytes = bytes;
    m.value_length = bytes.empty() ? 4 : static_cast<int>(bytes.size());
    return m;
  }
  // The request as the peer receives it: through the datagram.
  xsock::Message answer(const xsock::Message& r) {
    auto wire = xsock::decode(*xsock::encode_message(r));
    EXPECT_TRUE(wire);
    auto d = handle_request(*wire.value->msg, db, sets);
    auto dec = xsock::decode(d);
    EXPECT_TRUE(dec);
    return *dec.value->msg;
  }
};

constexpr const char* kModel = "1.3.6.1.4.1.232.14.2.3.1.1.3.0";
constexpr const char* kSlot = "1.3.6.1.4.1.232.14.2.3.1.1.5.0";

TEST_F(RequestsTest, GetAndGetnextReplies) {
  auto a = answer(req(xsock::XSOCK_GET, kModel));
  EXPECT_EQ(a.value_type, xsock::XSOCK_VT_OCTETSTRING);
  EXPECT_EQ(std::string(a.bytes.begin(), a.bytes.end()), "old");
  EXPECT_EQ(a.oid, O(kModel));

  a = answer(req(xsock::XSOCK_GET, "1.3.6.1.4.1.232.14.1.2.0"));
  EXPECT_EQ(a.value_type, xsock::XSOCK_VT_INTEGER);
  EXPECT_EQ(a.int_value, 4);

  a = answer(req(xsock::XSOCK_GET, "1.3.6.1.4.1.232.14.2.3.1.1.3.9"));
  EXPECT_TRUE(a.is_error_reply());
  EXPECT_EQ(a.oid.size(), 0u);

  // On the subtree's root (8 sub-ids) GETNEXT answers whatever follows.
  a = answer(req(xsock::XSOCK_GETNEXT, "1.3.6.1.4.1.232.14"));
  EXPECT_EQ(a.oid, O("1.3.6.1.4.1.232.14.1.1.0"));
  EXPECT_FALSE(a.last_in_subtree());
  // Past the last object of branch 14 the next one lies in branch 16: refused.
  a = answer(req(xsock::XSOCK_GETNEXT, "1.3.6.1.4.1.232.14.2.3.1.1.5.0"));
  EXPECT_TRUE(a.is_error_reply());
  // The answer before it says so: the master need not ask after it.
  a = answer(req(xsock::XSOCK_GETNEXT, "1.3.6.1.4.1.232.14.2.3.1.1.4.0"));
  EXPECT_EQ(a.oid, O(kSlot));
  EXPECT_TRUE(a.last_in_subtree());
  a = answer(req(xsock::XSOCK_GETNEXT, "1.3.6.1.4.1.232.14.2.3.1.1.3"));
  EXPECT_EQ(a.oid, O(kModel));
  EXPECT_FALSE(a.last_in_subtree());
}

// The station's SET of one varbind, phase by phase as the master forwards it.
TEST_F(RequestsTest, TheAgentChecksAtActionAndAppliesAtCommit) {
  auto a = answer(req(xsock::XSOCK_RESERVE1, kSlot, 300));
  EXPECT_EQ(a.value_type, xsock::XSOCK_VT_INTEGER);
  EXPECT_EQ(a.int_value, 0);
  EXPECT_EQ(a.oid, O(kSlot));
  a = answer(req(xsock::XSOCK_RESERVE2, kSlot, 300));
  EXPECT_EQ(a.value_type, xsock::XSOCK_VT_INTEGER);
  EXPECT_TRUE(sent.empty());  // nothing reaches the agent before ACTION
  a = answer(req(xsock::XSOCK_ACTION, kSlot, 300));
  EXPECT_FALSE(a.is_error_reply());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].phase, 1u);
  EXPECT_EQ(sets.pending(), 1u);
  a = answer(req(xsock::XSOCK_COMMIT, kSlot, 300));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].phase, 2u);
  for (const auto& s : sent) {
    EXPECT_EQ(s.dest, 777);
    EXPECT_EQ(s.name, "ide/cntrl.0");
    EXPECT_EQ(s.item, 4u);
    EXPECT_EQ(s.data_size, 4u);
    EXPECT_EQ(s.size, 276);
    std::int32_t v;
    std::memcpy(&v, s.value.data(), 4);
    EXPECT_EQ(v, 300);
  }
  EXPECT_EQ(a.value_type, xsock::XSOCK_VT_INTEGER);
  EXPECT_EQ(a.int_value, 300);
  EXPECT_EQ(sets.pending(), 0u);
  a = answer(req(xsock::XSOCK_FREE, kSlot, 300));
  EXPECT_EQ(a.value_type, xsock::XSOCK_VT_INTEGER);
  // A COMMIT without its ACTION sends both phases itself.
  sent.clear();
  a = answer(req(xsock::XSOCK_COMMIT, kSlot, 301));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].phase, 1u);
  EXPECT_EQ(sent[1].phase, 2u);
  EXPECT_EQ(a.int_value, 301);
}

// What the item cannot hold is refused at RESERVE1 with its SNMP error, before
// any agent sees it.
TEST_F(RequestsTest, ValuesThatDoNotFitTheirItemAreRefusedAtReserve1) {
  auto bytes = [](const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  struct Case {
    const char* what;
    const char* oid;
    xsock::Message m;
    std::int32_t status;
  };
  const Case cases[] = {
      {"31 characters in 32 bytes", kModel, req(0, kModel, 0, bytes(std::string(31, 'x'))), 0},
      {"32 characters: no room for the NUL", kModel, req(0, kModel, 0, bytes(std::string(32, 'x'))), 8},
      {"40 characters", kModel, req(0, kModel, 0, bytes(std::string(40, 'x'))), 8},
      {"256 characters", kModel, req(0, kModel, 0, bytes(std::string(256, 'x'))), 8},
      {"an embedded NUL", kModel, req(0, kModel, 0, {'a', 0, 'b'}), 10},
      {"a text for a number", kSlot, req(0, kSlot, 0, bytes("12345")), 7},
      {"a disabled item", "1.3.6.1.4.1.232.14.2.3.1.1.4.0", req(0, kSlot, 1), 17},
      {"a read-only item", "1.3.6.1.4.1.232.14.2.3.1.1.2.0", req(0, kSlot, 1), 17},
      {"a row that does not exist", "1.3.6.1.4.1.232.14.2.3.1.1.5.7", req(0, kSlot, 1), 11},
      {"no such object at all", "1.3.6.1.4.1.232.14.2.3.1.1.5.0.4", req(0, kSlot, 1), 11},
  };
  for (const auto& c : cases) {
    xsock::Message m = c.m;
    m.request = xsock::XSOCK_RESERVE1;
    m.oid = O(c.oid);
    auto a = answer(m);
    if (c.status == 0) {
      EXPECT_FALSE(a.is_error_reply()) << c.what;
    } else {
      EXPECT_TRUE(a.is_error_reply()) << c.what;
      EXPECT_EQ(xsock::set_error_status(a), c.status) << c.what;
    }
    // ACTION checks the same before it asks the agent.
    m.request = xsock::XSOCK_ACTION;
    a = answer(m);
    EXPECT_EQ(xsock::set_error_status(a), c.status) << c.what;
    answer(req(xsock::XSOCK_UNDO, c.oid));
  }
  // Only the value that fits reached the agent (its check phase).
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data_size, 31u);
  EXPECT_EQ(sets.pending(), 0u);
}

// An OBJECT IDENTIFIER comes as 4-byte sub-identifiers; the agent of an OID
// item gets it as the dotted text the item keeps, and the station gets the OID
// back.
TEST_F(RequestsTest, AnOidSetReachesTheAgentAsDottedText) {
  testing::item var = text("vqxIdeControllerModel", "0.0", 32);
  var.type = ITEM_OID;
  var.access = ACCESS_RDWR;
  ASSERT_TRUE(write_object(reg + "/ide/cntrl.1", {num("vqxIdeControllerIndex", 1), var}, 777));
  const char* model1 = "1.3.6.1.4.1.232.14.2.3.1.1.3.1";
  auto wire = [](std::vector<std::uint32_t> subs) {
    std::vector<std::uint8_t> b(subs.size() * 4);
    std::memcpy(b.data(), subs.data(), b.size());
    return b;
  };
  auto a = answer(req(xsock::XSOCK_COMMIT, model1, 0, wire({1, 3, 6, 1, 4294967295u})));
  ASSERT_FALSE(a.is_error_reply());
  EXPECT_EQ(a.value_type, xsock::XSOCK_VT_OID);
  EXPECT_EQ(a.bytes, wire({1, 3, 6, 1, 4294967295u}));
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& s : sent) {
    EXPECT_EQ(s.data_size, 18u);
    EXPECT_EQ(std::string(s.value.begin(), s.value.end() - 1), "1.3.6.1.4294967295");
    EXPECT_EQ(s.value.back(), 0);
  }
  // No whole sub-identifier, or a text longer than the item: refused at RESERVE1.
  a = answer(req(xsock::XSOCK_RESERVE1, model1, 0, {1, 0, 0}));
  EXPECT_EQ(xsock::set_error_status(a), 7);
  a = answer(req(xsock::XSOCK_RESERVE1, model1, 0, wire(std::vector<std::uint32_t>(16, 1000))));
  EXPECT_EQ(xsock::set_error_status(a), 8);
  EXPECT_EQ(sent.size(), 2u);
}

TEST_F(RequestsTest, RefusedAndSilentAgentsFailThePhaseTheyAreIn) {
  // Refused in phase 1: no phase 2, the station sees inconsistentValue.
  answers = {1};
  auto a = answer(req(xsock::XSOCK_ACTION, kSlot, 5));
  EXPECT_EQ(xsock::set_error_status(a), 12);
  EXPECT_EQ(sets.pending(), 0u);
  // No answer in phase 1: resourceUnavailable.
  answers = {-1};
  a = answer(req(xsock::XSOCK_ACTION, kSlot, 5));
  EXPECT_EQ(xsock::set_error_status(a), 13);
  a = answer(req(xsock::XSOCK_UNDO, kSlot, 5));
  EXPECT_EQ(a.value_type, xsock::XSOCK_VT_INTEGER);
  EXPECT_EQ(sent.size(), 2u);
  // Accepted in phase 1, then refused, never taken or not answered in time
  // in phase 2: the COMMIT fails (never reported as done).
  for (int phase2 : {1, -1}) {
    sent.clear();
    answers = {0, phase2};
    answer(req(xsock::XSOCK_ACTION, kSlot, 6));
    a = answer(req(xsock::XSOCK_COMMIT, kSlot, 6));
    EXPECT_EQ(xsock::set_error_status(a), 14) << phase2;
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].phase, 2u);
    EXPECT_EQ(sets.pending(), 0u);
  }
}

// Two varbinds, the second refused by its agent's check: the master's UNDO
// follows, and neither is applied.
TEST_F(RequestsTest, ARefusedCheckLeavesEveryVarbindUnapplied) {
  answers = {0, 1};
  EXPECT_FALSE(answer(req(xsock::XSOCK_ACTION, kSlot, 7)).is_error_reply());
  EXPECT_TRUE(answer(req(xsock::XSOCK_ACTION, kModel, 0, {'n', 'e', 'w'})).is_error_reply());
  EXPECT_EQ(sets.pending(), 1u);
  answer(req(xsock::XSOCK_UNDO, kSlot, 7));
  answer(req(xsock::XSOCK_UNDO, kModel, 0, {'n', 'e', 'w'}));
  EXPECT_EQ(sets.pending(), 0u);
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& s : sent) EXPECT_EQ(s.phase, 1u);
}

TEST_F(RequestsTest, ValuesThatDoNotFitTheDatagramGetTheErrorReply) {
  ASSERT_TRUE(write_object(reg + "/ide/cntrl.1",
                           {num("vqxIdeControllerIndex", 1), text("vqxIdeControllerModel", std::string(300, 'm'))}));
  auto a = answer(req(xsock::XSOCK_GET, "1.3.6.1.4.1.232.14.2.3.1.1.3.1"));
  EXPECT_TRUE(a.is_error_reply());
}

}  // namespace
}  // namespace torvex::peer
