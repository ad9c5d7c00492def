/*
 * Checks how SNMP values become page text and back, and how data items and table columns read,
 * cache, walk and set objects through a session. The session's engine is a function, here one that
 * answers from a map, so requests can be counted and time-outs or bad answers staged. Items reach
 * the session through SetCurrentSession, and CacheTimeout and the data cache switch are shared by
 * the process, so the fixture sets them before a test. net-snmp-config.h has to come before the
 * other net-snmp headers.
 */
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <gtest/gtest.h>

#include <map>

#include "webovant/Agent.h"
#include "webovant/DataAcquisition.h"
#include "webovant/SNMPSession.h"

namespace webovant {
namespace {

using Oid = std::vector<uint32_t>;

// The name is left empty; callers that need one set it afterwards. Which of integer, octets and
// oid counts depends on type.
SNMPVarBind Value(uint8_t type, int64_t integer = 0, std::string octets = "", Oid oid = {}) {
  SNMPVarBind v;
  v.type = type;
  v.integer = integer;
  v.octets = std::move(octets);
  v.oid = std::move(oid);
  return v;
}

TEST(Values, ShownAndSentTexts) {
  // shown is the page text; letter and sent are the pair for a set, with the type letters of the
  // snmpset command. Time ticks are hundredths of a second: 12345 is 123.45 s, shown as
  // 0:02:03.45, and 8640000 is one day. An OID is sent with a leading dot it does not show, so
  // 0x143 ends both texts as 323.
  struct Case {
    const char* what;
    SNMPVarBind v;
    const char* shown;
    char letter;
    const char* sent;
  } cases[] = {
      {"INTEGER -1", Value(kAsnInteger, -1), "-1", 'i', "-1"},
      {"INTEGER min", Value(kAsnInteger, INT32_MIN), "-2147483648", 'i', "-2147483648"},
      {"OCTET STRING", Value(kAsnOctetString, 0, "ab c"), "ab c", 's', "ab c"},
      {"NULL", Value(kAsnNull), "NULL", 's', "NULL"},
      {"OID", Value(kAsnObjectId, 0, "", {1, 3, 6, 1, 4, 1, 232, 0x143}), "1.3.6.1.4.1.232.323", 'o', ".1.3.6.1.4.1.232.323"},
      {"IpAddress", Value(kAsnIpAddress, 0, std::string("\x7f\x00\x00\x01", 4)), "127.0.0.1", 'a', "127.0.0.1"},
      {"Counter", Value(kAsnCounter, 4294967295LL), "4294967295", 'u', "4294967295"},
      {"Gauge", Value(kAsnGauge, 7), "7", 'u', "7"},
      {"TimeTicks", Value(kAsnTimeTicks, 12345), "(12345) 0:02:03.45", 't', "12345"},
      {"TimeTicks of a day", Value(kAsnTimeTicks, 8640000), "(8640000) 1 day, 0:00:00.00", 't', "8640000"},
      {"TimeTicks max", Value(kAsnTimeTicks, 4294967295LL), "(4294967295) 497 days, 2:27:52.95", 't',
       "4294967295"},
      {"Opaque", Value(kAsnOpaque, 0, "\x0A\xFF"), "<0x0A><0xFF>", 'x', "0AFF"},
      {"BIT STRING", Value(kAsnBitString, 0, "z"), "Invalid Type", 's', "z"},
      {"unknown", Value(0x47), "Invalid Type", '0', "Invalid Type"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValueText(c.v), c.shown) << c.what;
    // Reset for each case, so a letter left from the case before cannot pass.
    char letter = 0;
    std::string text;
    SetText(c.v, &letter, &text);
    EXPECT_EQ(letter, c.letter) << c.what;
    EXPECT_EQ(text, c.sent) << c.what;
  }
}

TEST(Values, PostedTexts) {
  // A text is taken only as a whole number in its type's range (a dotted
  // address for IpAddress); anything else is refused and nothing is sent.
  struct Row {
    uint8_t type;
    const char* text;
    bool taken;
    // Compared for accepted texts only; refused rows carry 0 as a filler.
    int64_t integer;
  } rows[] = {
      {kAsnInteger, "-12", true, -12},           {kAsnInteger, "+7", true, 7},
      {kAsnInteger, "2147483647", true, INT32_MAX}, {kAsnInteger, "-2147483648", true, INT32_MIN},
      {kAsnInteger, "-12x", false, 0},           {kAsnInteger, "1e3", false, 0},
      {kAsnInteger, "", false, 0},               {kAsnInteger, " 5", false, 0},
      {kAsnInteger, "5 ", false, 0},             {kAsnInteger, "-", false, 0},
      {kAsnInteger, "2147483648", false, 0},     {kAsnInteger, "99999999999999999999", false, 0},
      {kAsnInteger, "0x10", false, 0},           {kAsnInteger, "0x31", false, 0},
      {kAsnInteger, "0x310x32", false, 0},       {kAsnGauge, "4294967295", true, 4294967295LL},
      {kAsnGauge, "4294967296", false, 0},       {kAsnCounter, "-1", false, 0},
      {kAsnTimeTicks, "100", true, 100},         {kAsnTimeTicks, "1.5", false, 0},
      // The shown text comes back from a form that carries it; only exactly that.
      {kAsnTimeTicks, "(12345) 0:02:03.45", true, 12345},
      {kAsnTimeTicks, "(8640000) 1 day, 0:00:00.00", true, 8640000},
      {kAsnTimeTicks, "(12345) 0:02:03.46", false, 0},
      {kAsnTimeTicks, "(12345)", false, 0},      {kAsnTimeTicks, "(012345) 0:02:03.45", false, 0},
      {kAsnTimeTicks, "(-1) 0:00:00.00", false, 0},
  };
  for (const Row& r : rows) {
    // Starts at 99, which no row expects, so accepting a text without storing its number would be
    // noticed.
    SNMPVarBind v = Value(r.type, 99);
    EXPECT_EQ(FromPostedText(v, r.text), r.taken) << int(r.type) << " '" << r.text << "'";
    if (r.taken) {
      EXPECT_EQ(v.integer, r.integer) << r.text;
    }
  }
  SNMPVarBind ip = Value(kAsnIpAddress);
  EXPECT_TRUE(FromPostedText(ip, "10.0.0.2"));
  // The length is given because the address holds zero bytes, which would end a plain C string
  // after 0x0a.
  EXPECT_EQ(ip.octets, std::string("\x0a\x00\x00\x02", 4));
  for (const char* bad : {"10.0.0", "10.0.0.256", "host", ""}) EXPECT_FALSE(FromPostedText(ip, bad)) << bad;
  SNMPVarBind s = Value(kAsnOctetString);
  // Hex groups are a text's: they are decoded only for an octet string.
  EXPECT_TRUE(FromPostedText(s, "0x410x42"));
  EXPECT_EQ(s.octets, "AB");
  std::string longText(500, 'q');   // no fixed 127-character buffer
  EXPECT_TRUE(FromPostedText(s, longText));
  char letter;
  std::string sent;
  SetText(s, &letter, &sent);
  EXPECT_EQ(sent, longText);
  for (uint8_t refused : std::vector<uint8_t>{kAsnNull, kAsnObjectId, kAsnBitString, 0x47}) {
    SNMPVarBind r = Value(refused);
    EXPECT_FALSE(FromPostedText(r, "1")) << int(refused);
  }
}

TEST(Values, AnswerCopyBoundsTheOid) {
  // Longer than any length used below, so the call with 129 still points at real elements and the
  // refusal comes from the bound.
  oid name[200];
  for (int i = 0; i < 200; i++) name[i] = static_cast<oid>(i + 1);
  // Where long has 64 bits this is 4294967295, so the copy must take the low 32 bits as a signed
  // number to show -1.
  long value = 0xFFFFFFFFL;   // a 32-bit word holding -1
  netsnmp_variable_list v{};
  v.name = name;
  // 128 parts is the longest name accepted; one more is refused below.
  v.name_length = 128;
  v.type = ASN_INTEGER;
  v.val.integer = &value;
  v.val_len = sizeof value;
  SNMPVarBind rec;
  ASSERT_TRUE(CopyAnswer(&v, rec));
  EXPECT_EQ(rec.name.size(), 128u);
  EXPECT_EQ(ValueText(rec), "-1");
  v.name_length = 129;
  EXPECT_FALSE(CopyAnswer(&v, rec));
  oid sub[3] = {1, 3, 6};
  v.name_length = 3;
  v.type = ASN_OBJECT_ID;
  v.val.objid = sub;
  // val_len counts bytes, not OID parts, so three parts are 3 * sizeof(oid).
  v.val_len = sizeof sub;
  ASSERT_TRUE(CopyAnswer(&v, rec));
  EXPECT_EQ(rec.oid, (Oid{1, 3, 6}));
}

// A stand-in agent: objects by OID, every request counted.
struct FakeAgent {
  // Vectors compare part by part, the order SNMP walks in, so the next key in the map is the
  // GETNEXT answer.
  std::map<Oid, SNMPVarBind> objects;
  // Counts records asked for, including those that time out or find nothing.
  int requests = 0;
  int sets = 0;
  bool silent = false;   // a stopped daemon: every request times out
  // GETNEXT answers of a misbehaving agent, in order, when not empty.
  std::vector<Oid> nextAnswers;
  // The function keeps a pointer to this agent, so the agent has to outlive a session made from
  // it.
  SNMPSession::Engine Engine() {
    return [this](int command, SNMPVarList& list, int* status, int* index) {
      for (SNMPVarBind& rec : list) {
        requests++;
        *status = *index = 0;
        if (silent) {
          *status = SNMPSession::kEngineTimeout;
          // False means the exchange itself failed. A missing object returns true with status 2
          // and index 1 instead, SNMP's noSuchName for the first variable.
          return false;
        }
        if (command == kSnmpGet) {
          auto it = objects.find(rec.name);
          if (it == objects.end()) {
            *status = 2;
            *index = 1;
            continue;
          }
          rec = it->second;
        } else if (command == kSnmpGetNext) {
          if (!nextAnswers.empty()) {
            Oid n = nextAnswers.front();
            nextAnswers.erase(nextAnswers.begin());
            // Replaces the whole record, name included, so the scripted name is set after it.
            rec = Value(kAsnInteger, 1);
            rec.name = n;
            continue;
          }
          // The first key greater than the name asked for, whether or not that name exists.
          auto it = objects.upper_bound(rec.name);
          if (it == objects.end()) {
            *status = 2;
            *index = 1;
            continue;
          }
          rec = it->second;
        } else {
          sets++;
          // A set creates objects that are not there, so a refused set on a missing object must
          // come from the data item.
          objects[rec.name] = rec;
        }
      }
      return true;
    };
  }
  void Put(const Oid& name, SNMPVarBind v) {
    // The name is stored in the record too, because answers are copied whole and a walk reads the
    // OID from them.
    v.name = name;
    objects[name] = v;
  }
};

class DataItems : public ::testing::Test {
 protected:
  void SetUp() override {
    agent.Put({1, 3, 1, 0}, Value(kAsnOctetString, 0, "scalar"));
    agent.Put({1, 3, 2, 1, 2, 1, 0}, Value(kAsnOctetString, 0, "row one"));
    agent.Put({1, 3, 2, 1, 2, 3, 0}, Value(kAsnOctetString, 0, "row three"));
    agent.Put({1, 3, 9, 0}, Value(kAsnInteger, 5));
    SetCurrentSession(&session);
    // With -1 a value is held until it is invalidated; tests that want a fetch on each read set 0.
    CacheTimeout = -1;
    SetDataCache(true);
  }
  void TearDown() override {
    // The session is a member of the fixture, so the shared pointer must not outlast it.
    SetCurrentSession(nullptr);
    CacheTimeout = -1;
  }
  FakeAgent agent;
  // Declared after agent, so it is built later and destroyed first, as the engine's pointer
  // requires.
  SNMPSession session{agent.Engine()};
  // The last two numbers are the read and write rights; hidden has neither.
  DataGroup readable{"Default", "", 1, 1};
  DataGroup hidden{"Hidden", "", 0, 0};
};

TEST_F(DataItems, ScalarReadsByRightAndCache) {
  MIBMgmtDataItem none(1, {1, 3}, &hidden);
  // Without the read right the text is empty and no request goes out.
  EXPECT_EQ(none.GetValue(""), "");
  EXPECT_EQ(agent.requests, 0);

  MIBMgmtDataItem item(1, {1, 3}, &readable);
  EXPECT_EQ(item.GetValue(""), "scalar");
  agent.Put({1, 3, 1, 0}, Value(kAsnOctetString, 0, "changed"));
  EXPECT_EQ(item.GetValue(""), "scalar");   // held while cached
  EXPECT_EQ(agent.requests, 1);
  item.Invalidate();
  EXPECT_EQ(item.GetValue(""), "changed");
  EXPECT_EQ(agent.requests, 2);

  CacheTimeout = 0;   // every read fetches
  // A new item holds no value yet. Its two reads add two requests, which takes the count from 2 to
  // 4.
  MIBMgmtDataItem fresh(1, {1, 3}, &readable);
  fresh.GetValue("");
  fresh.GetValue("");
  EXPECT_EQ(agent.requests, 4);

  // An object the daemon does not have shows no data (not its empty type).
  MIBMgmtDataItem missing(7, {1, 3}, &readable);
  EXPECT_EQ(missing.GetValue(""), "_*NO DATA*");
}

TEST_F(DataItems, AfterAPagesFirstTimeOutItsValuesShowNoData) {
  CacheTimeout = 0;
  agent.silent = true;
  MIBMgmtDataItem scalar(1, {1, 3}, &readable), number(9, {1, 3}, &readable);
  MIBMgmtDataTable column(2, {1, 3, 2, 1}, &readable);
  EXPECT_EQ(scalar.GetValue(""), "_*NO DATA*");
  EXPECT_EQ(number.GetValue(""), "_*NO DATA*");
  EXPECT_EQ(column.GetValue("1.0"), "");
  EXPECT_EQ(agent.requests, 1);   // one time-out for the page, not one per value
  agent.silent = false;
  // The agent answers again, but the session keeps the page's time-out until BeginPage.
  // CacheTimeout is 0, so this is not a held value.
  EXPECT_EQ(number.GetValue(""), "_*NO DATA*");
  session.BeginPage();   // the next page asks again
  EXPECT_EQ(number.GetValue(""), "5");
  EXPECT_EQ(column.GetValue("1.0"), "row one");
}

TEST_F(DataItems, ColumnWalkRowsAndCells) {
  MIBMgmtDataTable column(2, {1, 3, 2, 1}, &readable);
  EXPECT_EQ(column.GetValue("1.0"), "row one");
  EXPECT_EQ(column.GetValue("3.0"), "row three");
  EXPECT_EQ(column.GetValue("2.0"), "");
  // An instance must match whole; 1 is just the start of 1.0.
  EXPECT_EQ(column.GetValue("1"), "");
  EXPECT_EQ(column.RowCount(), 2);
  EXPECT_EQ(column.InstanceAt(0), "1.0");
  EXPECT_EQ(column.InstanceAt(1), "3.0");
  EXPECT_EQ(column.InstanceAt(2), "");
}

TEST_F(DataItems, MisbehavingWalksEnd) {
  // The order check comes after an instance is stored, so the offending answer is still kept: 5
  // then 4 leaves both, and 6 is not reached.
  struct Case {
    const char* what;
    std::vector<Oid> answers;
    std::vector<std::string> instances;
  } cases[] = {
      {"a repeated instance is kept twice and ends the walk",
       {{1, 3, 2, 1, 2, 1}, {1, 3, 2, 1, 2, 1}, {1, 3, 2, 1, 2, 2}},
       {"1", "1"}},
      {"an answer below the previous one ends the walk",
       {{1, 3, 2, 1, 2, 5}, {1, 3, 2, 1, 2, 4}, {1, 3, 2, 1, 2, 6}},
       {"5", "4"}},
  };
  for (const Case& c : cases) {
    // Assigned, not appended, because the walk before leaves its third answer unused.
    agent.nextAnswers = c.answers;
    MIBMgmtDataTable column(2, {1, 3, 2, 1}, &readable);
    column.Acquire();
    EXPECT_EQ(column.instances, c.instances) << c.what;
  }
  // An agent that always answers a greater OID is cut at the row bound.
  agent.nextAnswers.clear();
  // Five answers more than the bound, so the walk is ended by kMaxColumnRows and not by running
  // out of answers.
  for (uint32_t i = 1; i <= kMaxColumnRows + 5; i++) agent.nextAnswers.push_back({1, 3, 2, 1, 2, i});
  MIBMgmtDataTable endless(2, {1, 3, 2, 1}, &readable);
  endless.Acquire();
  EXPECT_EQ(endless.RowCount(), static_cast<int>(kMaxColumnRows));
}

TEST_F(DataItems, SetsSendOnlyChanges) {
  MIBMgmtDataItem item(9, {1, 3}, &readable);
  // The posted text equals the current value, which counts as success with nothing sent.
  EXPECT_TRUE(item.SetValue("5", "", nullptr));
  EXPECT_EQ(agent.sets, 0);
  EXPECT_TRUE(item.SetValue("6", "", nullptr));
  EXPECT_EQ(agent.sets, 1);
  EXPECT_EQ((agent.objects[Oid{1, 3, 9, 0}].integer), 6);
  MIBMgmtDataItem readOnly(9, {1, 3}, &hidden);
  EXPECT_FALSE(readOnly.SetValue("7", "", nullptr));
  // Fails before a set is sent: the count of 2 further down is made up of the 6 and the column's
  // new value.
  MIBMgmtDataItem missing(8, {1, 3}, &readable);
  EXPECT_FALSE(missing.SetValue("1", "", nullptr));
  MIBMgmtDataTable column(2, {1, 3, 2, 1}, &readable);
  EXPECT_TRUE(column.SetValue("new", "3.0", nullptr));
  EXPECT_EQ(column.GetCurrentValue("3.0"), "new");
  EXPECT_EQ(agent.sets, 2);
  // An instance is dotted whole decimal numbers, as posted.
  for (const char* instance : {"3x.0", "0x33.0", "3..0", "-3.0", "+3.0", "3.0.", "4294967296.0", ""}) {
    EXPECT_FALSE(column.CheckValue("other", instance)) << instance;
    EXPECT_FALSE(column.SetValue("other", instance, nullptr)) << instance;
  }
  EXPECT_EQ(agent.sets, 2);
  EXPECT_TRUE(column.CheckValue("other", "3.0"));
  EXPECT_TRUE(item.CheckValue("7", ""));
  EXPECT_FALSE(item.CheckValue("0x37", ""));
  EXPECT_EQ(agent.sets, 2);   // a check sends nothing
  // A form that carries a time's shown text posts it back as it is: the same
  // value, nothing sent.
  agent.Put({1, 3, 4, 0}, Value(kAsnTimeTicks, 12345));
  MIBMgmtDataItem ticks(4, {1, 3}, &readable);
  EXPECT_EQ(ticks.GetValue(""), "(12345) 0:02:03.45");
  EXPECT_TRUE(ticks.SetValue("(12345) 0:02:03.45", "", nullptr));
  EXPECT_EQ(agent.sets, 2);
}

TEST(Session, BoundsAreRaised) {
  // The arguments are time-out and retries. 5 and 0 are raised to the minimums 12 and 3, while 15
  // and 4 below lie above them and stay.
  SNMPSession s(SNMPSession::Engine([](int, SNMPVarList&, int*, int*) { return false; }), 5, 0);
  EXPECT_EQ(s.Timeout(), 12);
  EXPECT_EQ(s.Retries(), 3);
  SNMPSession t(SNMPSession::Engine([](int, SNMPVarList&, int*, int*) { return false; }), 15, 4);
  EXPECT_EQ(t.Timeout(), 15);
  EXPECT_EQ(t.Retries(), 4);
}

}  // namespace
}  // namespace webovant
