// GET and GETNEXT over registry fixtures, through the storage and server tables.
#include "peer/mibdb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "framework/package.h"
#include "peer/test_registry.h"
#include "platform/testing/temp_root.h"
#include "xsocket/xsock_msg.h"

namespace torvex::peer {
namespace {

using testing::num;
using testing::text;
using testing::write_object;

oid_t O(const char* dot) { return *xsock::parse_oid(dot); }
std::string D(const oid_t& o) { return xsock::format_oid(o); }

revision_table revs_of(const package_t& p) {
  revision_table r;
  for (int i = 0; p.branches[i]; ++i) {
    r.branches.push_back(p.branches[i]);
    r.major.push_back(p.major_rev[i]);
    r.minor.push_back(p.minor_rev[i]);
  }
  return r;
}

class MibDbTest : public ::testing::Test {
 protected:
  torvex::testing::TempRoot root;
  std::string reg = root.path("/var/spool/torvex/storage/registry");
  mib_db db{tables_storage(), reg, revs_of(package_storage)};

  void disk(int c, int d, const std::string& model) {
    ASSERT_TRUE(write_object(reg + "/ide/disk." + std::to_string(c) + "." + std::to_string(d),
                             {num("vqxIdeAtaDiskControllerIndex", c), num("vqxIdeAtaDiskIndex", d),
                              text("vqxIdeAtaDiskModel", model, 40)}));
  }
  std::vector<std::string> walk(oid_t from, int limit = 100) {
    std::vector<std::string> seen;
    for (int i = 0; i < limit; ++i) {
      auto r = db.mib_getnext_value(from);
      if (!r) break;
      seen.push_back(D(r->first));
      EXPECT_GT(xsock::compare_oid(r->first, from), 0) << D(r->first);
      from = r->first;
    }
    return seen;
  }
};

TEST_F(MibDbTest, GetAnswersTheItemOfTheFileTheOidNames) {
  ASSERT_TRUE(write_object(reg + "/ide/mib", {num("vqxIdeMibRevMajor", 7), num("vqxIdeMibRevMinor", 9),
                                              num("vqxIdeMibCondition", 2)}));
  disk(1, 2, "ATA DISK ONE");
  struct gcase {
    const char* oid;
    std::optional<mib_value> want;
  };
  mib_value seven{MIBV_INTEGER, 7, 0, ""}, cond{MIBV_INTEGER, 2, 0, ""};
  mib_value model{MIBV_OCTETS, 0, 0, "ATA DISK ONE"};
  const gcase cases[] = {
      {"1.3.6.1.4.1.232.14.1.1.0", seven},
      {"1.3.6.1.4.1.232.14.1.1.5", seven},  // any instance sub-id selects the scalar
      {"1.3.6.1.4.1.232.14.1.3.0", cond},
      {"1.3.6.1.4.1.232.14.2.4.1.1.3.1.2", model},
      {"1.3.6.1.4.1.232.14.2.4.1.1.3.1", std::nullopt},      // too few index sub-ids
      {"1.3.6.1.4.1.232.14.2.4.1.1.3.1.2.0", std::nullopt},  // too many
      {"1.3.6.1.4.1.232.14.2.4.1.1.3.1.3", std::nullopt},    // no such row
      {"1.3.6.1.4.1.232.14.9.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(db.mib_get_value(O(c.oid)), c.want) << c.oid;
}

TEST_F(MibDbTest, EveryItemTypeConverts) {
  testing::item raw;
  raw.name = "vqxIdeAtaDiskFwRev";
  raw.type = ITEM_RAW;
  raw.value = {0x01, 0xAB};
  raw.size = 8;
  testing::item oidi = text("vqxIdeAtaDiskSerialNumber", "1.3.6.1.4.1.232.1", 32);
  oidi.type = ITEM_OID;
  testing::item ip;
  ip.name = "vqxIdeAtaDiskStatus";
  ip.type = ITEM_IPADDR;
  ip.value = {127, 0, 0, 1};
  ASSERT_TRUE(write_object(reg + "/ide/disk.0.0",
                           {num("vqxIdeAtaDiskControllerIndex", 4000000000u, ITEM_UNSIGNED),
                            num("vqxIdeAtaDiskIndex", 0xFFFFFFFFu, ITEM_SIGNED), raw, oidi, ip,
                            num("vqxIdeAtaDiskCondition", 77, ITEM_GAUGE)}));
  auto get = [&](int col) { return db.mib_get_value(O(("1.3.6.1.4.1.232.14.2.4.1.1." + std::to_string(col) + ".0.0").c_str())); };
  EXPECT_EQ(get(1), (mib_value{MIBV_COUNTER, 0, 4000000000u, ""}));
  EXPECT_EQ(get(2), (mib_value{MIBV_INTEGER, -1, 0, ""}));
  EXPECT_EQ(get(4), (mib_value{MIBV_OCTETS, 0, 0, std::string("\x01\xAB", 2)}));
  EXPECT_EQ(get(5), (mib_value{MIBV_OID, 0, 0, "1.3.6.1.4.1.232.1"}));
  EXPECT_EQ(get(6), (mib_value{MIBV_IPADDR, 0, 0, std::string("\x7f\0\0\x01", 4)}));
  EXPECT_EQ(get(7), (mib_value{MIBV_GAUGE, 0, 77, ""}));
}

TEST_F(MibDbTest, GetnextWalksEachColumnOverAllRowsInIndexOrder) {
  disk(1, 0, "C");
  disk(0, 2, "B");
  disk(0, 1, "A");
  disk(0, 10, "D");  // 10 sorts after 2 as a number
  const char* col1 = "1.3.6.1.4.1.232.14.2.4.1.1.1";
  auto seen = walk(O(col1), 8);
  const std::vector<std::string> want = {
      "1.3.6.1.4.1.232.14.2.4.1.1.1.0.1", "1.3.6.1.4.1.232.14.2.4.1.1.1.0.2",
      "1.3.6.1.4.1.232.14.2.4.1.1.1.0.10", "1.3.6.1.4.1.232.14.2.4.1.1.1.1.0",
      // last row of a column -> first row of the next column
      "1.3.6.1.4.1.232.14.2.4.1.1.2.0.1", "1.3.6.1.4.1.232.14.2.4.1.1.2.0.2",
      "1.3.6.1.4.1.232.14.2.4.1.1.2.0.10", "1.3.6.1.4.1.232.14.2.4.1.1.2.1.0"};
  EXPECT_EQ(seen, want);
  // A request with a partial index starts inside that part of the column.
  auto r = db.mib_getnext_value(O("1.3.6.1.4.1.232.14.2.4.1.1.3.0"));
  ASSERT_TRUE(r);
  EXPECT_EQ(D(r->first), "1.3.6.1.4.1.232.14.2.4.1.1.3.0.1");
  EXPECT_EQ(r->second.octets, "A");
}

// An agent that ended without its clean-up leaves its files: once its owner
// is known gone they answer as after its clean stop, rows of another owner in
// the same table and other agents' objects still do, and they are answered
// again when the owner's id serves again.
TEST_F(MibDbTest, ObjectsOfAGoneOwnerAnswerAsAfterItsCleanStop) {
  ASSERT_TRUE(write_object(reg + "/ide/mib", {num("vqxIdeMibRevMajor", 7), num("vqxIdeMibRevMinor", 9),
                                              num("vqxIdeMibCondition", 2)}));
  disk(0, 1, "A");
  disk(0, 2, "B");
  ASSERT_TRUE(write_object(reg + "/ide/disk.0.3", {num("vqxIdeAtaDiskControllerIndex", 0),
                                                  num("vqxIdeAtaDiskIndex", 3), text("vqxIdeAtaDiskModel", "C", 40)},
                           5151));
  ASSERT_TRUE(write_object(reg + "/scsi/ha.1.0", {num("vqxScsiCntlrIndex", 1)}, 6161));
  const char* model1 = "1.3.6.1.4.1.232.14.2.4.1.1.3.0.1";
  const char* scsi = "1.3.6.1.4.1.232.5.2.2.1.1.1.1.0";
  const oid_t col1 = O("1.3.6.1.4.1.232.14.2.4.1.1.1");
  const int table_major = revs_of(package_storage).major_of(14);
  ASSERT_NE(table_major, 7);
  auto first_in_col1 = [&] {
    auto r = db.mib_getnext_value(col1);
    return r ? D(r->first) : std::string("none");
  };
  EXPECT_EQ(db.registry_owners(), (std::set<std::int32_t>{4242, 5151, 6161}));
  // Asked twice: the second answer is the one kept for a repeat, which the
  // owner's end must not give again.
  EXPECT_EQ(first_in_col1(), "1.3.6.1.4.1.232.14.2.4.1.1.1.0.1");
  EXPECT_EQ(first_in_col1(), "1.3.6.1.4.1.232.14.2.4.1.1.1.0.1");

  db.owner_gone(4242);
  EXPECT_EQ(first_in_col1(), "1.3.6.1.4.1.232.14.2.4.1.1.1.0.3");  // the kept answer is not given
  EXPECT_TRUE(db.owner_is_gone(4242));
  EXPECT_EQ(db.mib_get_value(O(model1)), std::nullopt);
  // The package table answers the revision again, as with no file.
  EXPECT_EQ(db.mib_get_value(O("1.3.6.1.4.1.232.14.1.1.0")), (mib_value{MIBV_INTEGER, table_major, 0, ""}));
  EXPECT_EQ(walk(O("1.3.6.1.4.1.232.14.2"), 5),
            (std::vector<std::string>{"1.3.6.1.4.1.232.14.2.4.1.1.1.0.3", "1.3.6.1.4.1.232.14.2.4.1.1.2.0.3",
                                      "1.3.6.1.4.1.232.14.2.4.1.1.3.0.3", "1.3.6.1.4.1.232.16.1.1.0",
                                      "1.3.6.1.4.1.232.16.1.2.0"}));
  EXPECT_EQ(db.mib_get_value(O(scsi)), (mib_value{MIBV_INTEGER, 1, 0, ""}));

  db.owner_gone(5151);
  EXPECT_EQ(D(db.mib_getnext_value(O("1.3.6.1.4.1.232.14.1.3.0"))->first), "1.3.6.1.4.1.232.16.1.1.0");
  EXPECT_EQ(db.mib_get_value(O(scsi)), (mib_value{MIBV_INTEGER, 1, 0, ""}));

  // The same twice over the owner's return.
  const std::string past_both = first_in_col1();
  EXPECT_EQ(first_in_col1(), past_both);
  EXPECT_NE(past_both.rfind("1.3.6.1.4.1.232.14.2.4.1.1.1.", 0), 0u) << past_both;
  db.owner_back(4242);
  EXPECT_EQ(first_in_col1(), "1.3.6.1.4.1.232.14.2.4.1.1.1.0.1");  // not the kept answer
  EXPECT_FALSE(db.owner_is_gone(4242));
  EXPECT_EQ(db.mib_get_value(O(model1)), (mib_value{MIBV_OCTETS, 0, 0, "A"}));
}

// However many owners end after it, a gone owner whose files are still there
// stays gone: owners none of whose files are left give way first.
TEST_F(MibDbTest, AGoneOwnerWithFilesLeftStaysGonePastTheListsSize) {
  disk(0, 1, "A");  // owner 4242
  const oid_t model = O("1.3.6.1.4.1.232.14.2.4.1.1.3.0.1");
  db.owner_gone(4242);
  for (std::int32_t pid = 10000; pid < 10000 + 300; ++pid) db.owner_gone(pid);
  EXPECT_TRUE(db.owner_is_gone(4242));
  EXPECT_EQ(db.mib_get_value(model), std::nullopt);
  EXPECT_TRUE(db.owner_is_gone(10299));
}

TEST_F(MibDbTest, GetnextFromAScalarInstanceGoesToTheNextObjectWithAFile) {
  ASSERT_TRUE(write_object(reg + "/ide/mib", {num("vqxIdeMibRevMajor", 7), num("vqxIdeMibRevMinor", 9),
                                              num("vqxIdeMibCondition", 2)}));
  disk(3, 4, "X");
  auto r = db.mib_getnext_value(O("1.3.6.1.4.1.232.14.1.3.0"));
  ASSERT_TRUE(r);
  EXPECT_EQ(D(r->first), "1.3.6.1.4.1.232.14.2.4.1.1.1.3.4");
  r = db.mib_getnext_value(O("1.3.6.1.4.1.232.14.1.1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(D(r->first), "1.3.6.1.4.1.232.14.1.1.0");
  EXPECT_EQ(r->second.lval, 7);
}

TEST_F(MibDbTest, EmptyRegistryAnswersExactlyTheRevisionAndConditionObjects) {
  auto seen = walk(O("1.3.6.1.4.1.232"));
  std::vector<std::string> want;
  for (int b : {3, 5, 7, 8, 14, 16})
    for (int k : {1, 2, 3}) want.push_back("1.3.6.1.4.1.232." + std::to_string(b) + ".1." + std::to_string(k) + ".0");
  EXPECT_EQ(seen, want);
  // Values from the package table: storage branch 8 is revision 1.11.
  EXPECT_EQ(db.mib_get_value(O("1.3.6.1.4.1.232.8.1.2.0"))->lval, 11);
  EXPECT_EQ(db.mib_get_value(O("1.3.6.1.4.1.232.8.1.1.0"))->lval, 1);
  EXPECT_FALSE(db.mib_get_value(O("1.3.6.1.4.1.232.8.1.4.0")));
  EXPECT_FALSE(db.mib_get_value(O("1.3.6.1.4.1.232.8.1.2.1")));
}

TEST_F(MibDbTest, RevisionObjectsKeepTheirPlaceBesideObjectsWithFiles) {
  disk(0, 1, "A");  // branch 14 has a file, but no ide/mib
  auto seen = walk(O("1.3.6.1.4.1.232.14"), 5);
  const std::vector<std::string> want = {
      "1.3.6.1.4.1.232.14.1.1.0", "1.3.6.1.4.1.232.14.1.2.0", "1.3.6.1.4.1.232.14.1.3.0",
      "1.3.6.1.4.1.232.14.2.4.1.1.1.0.1", "1.3.6.1.4.1.232.14.2.4.1.1.2.0.1"};
  EXPECT_EQ(seen, want);
  // With the file, the file's value answers for the same object.
  ASSERT_TRUE(write_object(reg + "/ide/mib", {num("vqxIdeMibRevMajor", 9)}));
  auto r = db.mib_getnext_value(O("1.3.6.1.4.1.232.14.1.1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->second.lval, 9);
}

TEST_F(MibDbTest, ServerBranchNineHasNoRevisionObjectsAndTheWalkGoesPastIt) {
  mib_db server(tables_server(), root.path("/var/spool/torvex/server/registry"), revs_of(package_server));
  EXPECT_FALSE(server.mib_get_value(O("1.3.6.1.4.1.232.9.1.1.0")));
  EXPECT_EQ(server.mib_get_value(O("1.3.6.1.4.1.232.6.1.2.0"))->lval, 15);
  auto r = server.mib_getnext_value(O("1.3.6.1.4.1.232.6.1.3.0"));
  ASSERT_TRUE(r);
  EXPECT_EQ(D(r->first), "1.3.6.1.4.1.232.22.1.1.0");
}

TEST_F(MibDbTest, CachedItemNumberIsCheckedAgainstTheItemName) {
  ASSERT_TRUE(write_object(reg + "/ide/mib", {num("vqxIdeMibRevMajor", 7), num("vqxIdeMibCondition", 2)}));
  const oid_t cond = O("1.3.6.1.4.1.232.14.1.3.0");
  EXPECT_EQ(db.mib_get_value(cond)->lval, 2);
  // The agent now writes the object with another item layout.
  ASSERT_TRUE(write_object(reg + "/ide/mib", {num("vqxIdeMibCondition", 4), num("vqxIdeMibRevMajor", 7)}));
  EXPECT_EQ(db.mib_get_value(cond)->lval, 4);
  // Without the item the file does not answer: the package table does.
  ASSERT_TRUE(write_object(reg + "/ide/mib", {num("vqxIdeMibRevMajor", 7)}));
  EXPECT_EQ(db.mib_get_value(cond)->lval, 1);
}

// One database across the agents' changes: the listings it keeps follow
// rows created, replaced and removed, a directory removed and made again, and
// a directory reached through a link that appears before its target.
TEST_F(MibDbTest, GetnextFollowsTheRegistryAsAgentsChangeIt) {
  auto column = [&](const char* col) {
    std::vector<std::string> rows;
    oid_t from = O(col);
    for (auto r = db.mib_getnext_value(from); r && xsock::oid_starts_with(r->first, O(col));
         r = db.mib_getnext_value(r->first))
      rows.push_back(D(r->first).substr(std::strlen(col) + 1));
    return rows;
  };
  using V = std::vector<std::string>;
  const char* model = "1.3.6.1.4.1.232.14.2.4.1.1.3";
  EXPECT_EQ(column(model), V{});
  disk(0, 1, "A");
  disk(0, 2, "B");
  EXPECT_EQ(column(model), (V{"0.1", "0.2"}));
  ASSERT_EQ(unlink((reg + "/ide/disk.0.1").c_str()), 0);
  disk(0, 3, "C");
  disk(0, 2, "B2");  // replaced in place (a rename over the old file)
  EXPECT_EQ(column(model), (V{"0.2", "0.3"}));
  EXPECT_EQ(db.mib_get_value(O("1.3.6.1.4.1.232.14.2.4.1.1.3.0.2"))->octets, "B2");
  ASSERT_EQ(std::system(("rm -rf " + reg + "/ide").c_str()), 0);
  EXPECT_EQ(column(model), V{});
  disk(5, 5, "E");
  EXPECT_EQ(column(model), V{"5.5"});

  // A column the agent does not fill is passed over until its files change.
  ASSERT_TRUE(write_object(reg + "/ide/disk.5.5",
                           {num("vqxIdeAtaDiskControllerIndex", 5), num("vqxIdeAtaDiskIndex", 5)}));
  EXPECT_EQ(column(model), V{});
  EXPECT_EQ(column(model), V{});
  disk(5, 5, "E2");
  EXPECT_EQ(column(model), V{"5.5"});

  // Rows with two index sub-ids, in a directory reached through a link made
  // before the directory itself.
  ASSERT_EQ(symlink("test", (reg + "/scsi").c_str()), 0);
  const char* cindex = "1.3.6.1.4.1.232.5.2.2.1.1.1";
  EXPECT_EQ(column(cindex), V{});
  for (int r : {10, 2, 1})
    ASSERT_TRUE(write_object(reg + "/test/ha." + std::to_string(r) + ".0",
                             {num("vqxScsiCntlrIndex", static_cast<std::uint32_t>(r))}));
  EXPECT_EQ(column(cindex), (V{"1.0", "2.0", "10.0"}));
  ASSERT_TRUE(write_object(reg + "/test/ha.2.1", {num("vqxScsiCntlrIndex", 21)}));
  EXPECT_EQ(column(cindex), (V{"1.0", "2.0", "2.1", "10.0"}));
}

// The last answer is kept while the registry stands still: a repeated
// GETNEXT after any change answers what a database that never asked before
// answers.
TEST_F(MibDbTest, KeptAnswerFollowsEveryChangeOfTheRegistry) {
  auto fresh = [&](const oid_t& q) {
    mib_db other(tables_storage(), reg, revs_of(package_storage));
    return other.mib_getnext_value(q);
  };
  auto same_as_fresh = [&](const oid_t& q) {
    auto kept = db.mib_getnext_value(q);
    auto want = fresh(q);
    EXPECT_EQ(kept.has_value(), want.has_value()) << D(q);
    if (kept && want) {
      EXPECT_EQ(D(kept->first), D(want->first));
      EXPECT_EQ(kept->second, want->second) << D(kept->first);
    }
    return kept;
  };
  const oid_t model = O("1.3.6.1.4.1.232.14.2.4.1.1.3");
  disk(0, 1, "A");
  disk(0, 3, "C");
  const oid_t first = O("1.3.6.1.4.1.232.14.2.4.1.1.3.0.1");
  auto a = same_as_fresh(first);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->second.octets, "C");
  EXPECT_EQ(db.mib_getnext_value(first), a);  // nothing changed: the kept answer
  disk(0, 3, "C2");                            // the answer's file rewritten
  EXPECT_EQ(same_as_fresh(first)->second.octets, "C2");
  disk(0, 2, "B");  // a row between the request and the answer
  EXPECT_EQ(D(same_as_fresh(first)->first), D(model) + ".0.2");
  ASSERT_EQ(unlink((reg + "/ide/disk.0.2").c_str()), 0);
  ASSERT_EQ(unlink((reg + "/ide/disk.0.3").c_str()), 0);
  same_as_fresh(first);  // the answer's file removed
  same_as_fresh(first);

  // An agent directory that appears between the request and the answer.
  const oid_t scsi_cond = O("1.3.6.1.4.1.232.5.1.3.0");
  auto before = same_as_fresh(scsi_cond);
  ASSERT_EQ(symlink("test", (reg + "/scsi").c_str()), 0);
  ASSERT_EQ(::mkdir((reg + "/test").c_str(), 0755), 0);
  ASSERT_TRUE(write_object(reg + "/test/ha.1.0", {num("vqxScsiCntlrIndex", 1)}));
  auto after = same_as_fresh(scsi_cond);
  ASSERT_TRUE(after);
  EXPECT_TRUE(!before || D(before->first) != D(after->first));
  EXPECT_EQ(D(after->first), "1.3.6.1.4.1.232.5.2.2.1.1.1.1.0");

  // The agent's directory link pointed elsewhere: what is written there
  // afterwards is seen too.
  ASSERT_EQ(::mkdir((reg + "/test2").c_str(), 0755), 0);
  ASSERT_TRUE(write_object(reg + "/test2/ha.1.0", {num("vqxScsiCntlrIndex", 7)}));
  ASSERT_EQ(symlink("test2", (reg + "/scsi.new").c_str()), 0);
  ASSERT_EQ(rename((reg + "/scsi.new").c_str(), (reg + "/scsi").c_str()), 0);
  EXPECT_EQ(same_as_fresh(scsi_cond)->second.lval, 7);
  ASSERT_TRUE(write_object(reg + "/test2/ha.1.0", {num("vqxScsiCntlrIndex", 8)}));
  EXPECT_EQ(same_as_fresh(scsi_cond)->second.lval, 8);
  ASSERT_TRUE(write_object(reg + "/test2/ha.0.5", {num("vqxScsiCntlrIndex", 5)}));
  EXPECT_EQ(D(same_as_fresh(scsi_cond)->first), "1.3.6.1.4.1.232.5.2.2.1.1.1.0.5");
}

TEST(RegistryIndex, RowNames) {
  registry_index::row_index idx;
  EXPECT_TRUE(registry_index::parse_row_name("ha.1.0", "ha", &idx));
  EXPECT_EQ(idx, (registry_index::row_index{1, 0}));
  EXPECT_TRUE(registry_index::parse_row_name("disk.1.-2", "disk", &idx));
  EXPECT_EQ(idx, (registry_index::row_index{1, 0xFFFFFFFEu}));
  for (const char* bad : {"ha", "ha.", "ha.x", "ha.1.", "hab.1", "h.1", "ha..1", "ha.1+2", "ha.99999999999"})
    EXPECT_FALSE(registry_index::parse_row_name(bad, "ha", &idx)) << bad;
}

TEST_F(MibDbTest, MibDotOfANameAndItsKind) {
  row_kind k = SCALAR;
  EXPECT_EQ(db.get_mib_dot("vqxIdeAtaDiskModel", &k), "1.3.6.1.4.1.232.14.2.4.1.1.3");
  EXPECT_EQ(k, TABLE);
  EXPECT_FALSE(db.get_mib_dot("noSuchName"));
}

}  // namespace
}  // namespace torvex::peer
