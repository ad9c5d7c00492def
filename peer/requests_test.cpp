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
  xsock::Message answer(const xsock::Message& r) {
    auto d = handle_request(r, db, sets);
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
  // Past the last object of branch 14 the next one lies in branch 16: refused.
  a = answer(req(xsock::XSOCK_GETNEXT, "1.3.6.1.4.1.232.14.2.3.1.1.5.0"));
  EXPECT_TRUE(a.is_error_reply());
}

TEST_F(RequestsTest, SetPhasesOtherThanCommitAndUndoAreAcknowledgedWithoutTheAgent) {
  for (int code : {xsock::XSOCK_RESERVE1, xsock::XSOCK_RESERVE2, xsock::XSOCK_ACTION, xsock::XSOCK_FREE, 3}) {
    auto a = answer(req(code, kSlot, 9));
    EXPECT_EQ(a.value_type, xsock::XSOCK_VT_INTEGER) << code;
    EXPECT_EQ(a.int_value, 0);
    EXPECT_EQ(a.oid, O(kSlot));
  }
  EXPECT_TRUE(sent.empty());
}

TEST_F(RequestsTest, CommitSendsCheckThenApplyAndEchoesTheValue) {
  auto a = answer(req(xsock::XSOCK_COMMIT, kSlot, 300));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].phase, 1u);
  EXPECT_EQ(sent[1].phase, 2u);
  EXPECT_EQ(sent[0].dest, 777);
  EXPECT_EQ(sent[0].name, "ide/cntrl.0");
  EXPECT_EQ(sent[0].item, 4u);
  EXPECT_EQ(sent[0].data_size, 4u);
  EXPECT_EQ(sent[0].size, 276);
  std::int32_t v;
  std::memcpy(&v, sent[0].value.data(), 4);
  EXPECT_EQ(v, 300);
  EXPECT_EQ(a.value_type, xsock::XSOCK_VT_INTEGER);
  EXPECT_EQ(a.int_value, 300);
  EXPECT_EQ(sets.pending(), 0u);
}

TEST_F(RequestsTest, LongTextIsCutToTheItemSizeWithATerminatingNul) {
  std::string forty(40, 'x');
  answer(req(xsock::XSOCK_COMMIT, kModel, 0, std::vector<std::uint8_t>(forty.begin(), forty.end())));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].data_size, 32u);
  EXPECT_EQ(sent[0].size, 272 + 32);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sent[0].value.data())), std::string(31, 'x'));
}

TEST_F(RequestsTest, RefusedSetsFailTheCommit) {
  // Refused by the agent in phase 1: no phase 2, error reply, nothing pending.
  answers = {-1};
  auto a = answer(req(xsock::XSOCK_COMMIT, kSlot, 5));
  EXPECT_TRUE(a.is_error_reply());
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(sets.pending(), 0u);
  // The UNDO that follows finds nothing to drop and is acknowledged.
  a = answer(req(xsock::XSOCK_UNDO, kSlot, 5));
  EXPECT_EQ(a.value_type, xsock::XSOCK_VT_INTEGER);
  sent.clear();
  // Disabled and read-only items, and objects that do not exist, never reach an agent.
  for (const char* oid : {"1.3.6.1.4.1.232.14.2.3.1.1.4.0", "1.3.6.1.4.1.232.14.2.3.1.1.2.0",
                          "1.3.6.1.4.1.232.14.2.3.1.1.5.7"}) {
    a = answer(req(xsock::XSOCK_COMMIT, oid, 1));
    EXPECT_TRUE(a.is_error_reply()) << oid;
  }
  EXPECT_TRUE(sent.empty());
}

TEST_F(RequestsTest, ValuesThatDoNotFitTheDatagramGetTheErrorReply) {
  ASSERT_TRUE(write_object(reg + "/ide/cntrl.1",
                           {num("vqxIdeControllerIndex", 1), text("vqxIdeControllerModel", std::string(300, 'm'))}));
  auto a = answer(req(xsock::XSOCK_GET, "1.3.6.1.4.1.232.14.2.3.1.1.3.1"));
  EXPECT_TRUE(a.is_error_reply());
}

}  // namespace
}  // namespace torvex::peer
