// The compiled MIB tables of the three peer builds.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "peer/mibdb.h"
#include "peer/tables.h"
#include "xsocket/xsock_msg.h"

namespace torvex::peer {
namespace {

struct table_case {
  const char* word;
  std::size_t rows;
  std::size_t objects;
  std::set<std::uint32_t> branches;
};

class TablesTest : public ::testing::TestWithParam<table_case> {};

TEST_P(TablesTest, RowsNamesAndOrder) {
  const auto& c = GetParam();
  const package_tables* t = tables_for(c.word);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->count, c.rows);

  std::set<std::string> names, paths;
  for (std::size_t i = 0; i < t->count; ++i) {
    const pair_row& r = t->rows[i];
    EXPECT_TRUE(names.insert(r.name).second) << "duplicate name " << r.name;
    paths.insert(r.path);
    EXPECT_NE(std::string(r.path).find('/'), std::string::npos) << r.path;
    if (r.kind == SCALAR) EXPECT_EQ(r.nindex, 0) << r.name;
    else EXPECT_TRUE(r.kind == TABLE && r.nindex >= 1 && r.nindex <= 4) << r.name;
  }
  EXPECT_EQ(paths.size(), c.objects);

  // Every definition parses, lies in one of the package's branches, and the
  // sorted array has strictly increasing OIDs (no two rows share one).
  mib_db db(*t, "/nonexistent", {});
  ASSERT_EQ(db.entries().size(), c.rows);
  for (std::size_t i = 0; i < db.entries().size(); ++i) {
    const auto& e = db.entries()[i];
    ASSERT_GT(e.oid.size(), 8u);
    EXPECT_EQ(oid_t(e.oid.begin(), e.oid.begin() + 7), (oid_t{1, 3, 6, 1, 4, 1, 232})) << e.dot;
    EXPECT_TRUE(c.branches.count(e.oid[7])) << e.dot;
    if (i > 0) {
      EXPECT_LT(xsock::compare_oid(db.entries()[i - 1].oid, e.oid), 0) << e.dot;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Packages, TablesTest,
    ::testing::Values(table_case{"foundation", 70, 9, {10, 11, 21}},
                      table_case{"server", 561, 73, {1, 2, 6, 9, 22}},
                      table_case{"storage", 671, 48, {3, 5, 7, 8, 14, 16}}),
    [](const auto& info) { return std::string(info.param.word); });

TEST(TablesTest, RowsOfOneObjectFollowEachOtherInItemOrder) {
  // The foundation filesys table: its seven columns in item order.
  const package_tables& t = tables_foundation();
  EXPECT_STREQ(t.rows[0].name, "vqxHoFileSysIndex");
  EXPECT_STREQ(t.rows[1].dot, "1.3.6.1.4.1.232.11.2.4.1.1.2");
  EXPECT_STREQ(t.rows[1].path, "host/filesys");
  EXPECT_EQ(t.rows[1].kind, TABLE);
  EXPECT_EQ(tables_for("NIC"), nullptr);
}

}  // namespace
}  // namespace torvex::peer
