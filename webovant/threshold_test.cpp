/*
 * Checks DiskSpaceThreshold against an alarm table held in memory, with no agent or network. The
 * session gets its engine from AlarmTable::Engine(): SETs go through Set(), which keeps the row
 * life cycle, and other commands are answered from the values map. The tests call the threshold
 * object and then read the rows back from that map. The fixture prepares the tags, groups and
 * claimed row index first, since these are not members of the fixture and would carry over from
 * one test to the next.
 */
#include <gtest/gtest.h>

#include <map>

#include "webovant/DataGroup.h"
#include "webovant/Tags.h"
#include "webovant/Threshold.h"
#include "webovant/testing/map_agent.h"

namespace webovant {
namespace {

using Oid = std::vector<uint32_t>;
const Oid kEntry = {1, 3, 6, 1, 4, 1, 232, 10, 2, 2, 2, 1};
// A scalar, so its name ends in instance 0. It holds the one index that the next claim may use.
const Oid kNext = {1, 3, 6, 1, 4, 1, 232, 10, 2, 2, 1, 0};
const Oid kFs = {1, 3, 6, 1, 4, 1, 232, 11, 2, 4, 1, 1};

// Column first, then row: Cell(kEntry, 11, 1) is the 12 numbers of kEntry followed by 11 and 1, 14
// in all, which is the length Set() and Rows() test for.
Oid Cell(const Oid& e, uint32_t c, uint32_t r) {
  Oid o = e;
  o.push_back(c);
  o.push_back(r);
  return o;
}

// The alarm table's row life cycle: status 2 at the next index claims a row
// (the next index moves on); columns take SETs while a row is claimed or
// under change (5); 1 makes it valid; 4 removes it.
struct AlarmTable {
  testing::ObjectMap values;
  int next = 1;
  std::vector<std::string> log;

  // Starts with two file systems, 1 named "/" and 2 named "/home", and no alarm row.
  AlarmTable() {
    for (uint32_t f : {1u, 2u}) {
      Put(Cell(kFs, 1, f), kAsnInteger, f);
      SNMPVarBind d;
      d.name = Cell(kFs, 2, f);
      d.type = kAsnOctetString;
      d.octets = f == 1 ? "/" : "/home";
      values[d.name] = d;
    }
    Publish();
  }
  void Put(const Oid& name, uint8_t type, int64_t v) {
    SNMPVarBind b;
    b.name = name;
    b.type = type;
    b.integer = v;
    values[name] = b;
  }
  // The session sees only the map, so a test that changes next must call this before the change
  // counts.
  void Publish() { Put(kNext, kAsnInteger, next); }
  // 0 stands for a row that does not exist.
  int Status(uint32_t r) {
    auto it = values.find(Cell(kEntry, 11, r));
    return it == values.end() ? 0 : static_cast<int>(it->second.integer);
  }
  bool Set(const SNMPVarBind& b) {
    if (b.name.size() != kEntry.size() + 2 || !std::equal(kEntry.begin(), kEntry.end(), b.name.begin())) return false;
    uint32_t col = b.name[kEntry.size()], r = b.name.back();
    if (col == 11) {
      if (b.integer == 2) {
        // With next at 1, a claim of row 1 succeeds and moves next to 2; a second claim of row 1,
        // or one of row 3, is refused.
        if (static_cast<int>(r) != next || Status(r) != 0) return false;
        Put(Cell(kEntry, 1, r), kAsnInteger, r);
        Put(b.name, kAsnInteger, 2);
        next++;
        Publish();
        return true;
      }
      if (Status(r) == 0) return false;
      if (b.integer == 4) {
        // The column sorts before the row, so the cells of one row lie scattered and the whole map
        // is walked. erase() returns the iterator to go on from, as the erased one is no longer
        // valid. next stays as it is, so a removed index is not offered again.
        for (auto it = values.begin(); it != values.end();)
          it = it->first.size() == b.name.size() && it->first.back() == r &&
                       std::equal(kEntry.begin(), kEntry.end(), it->first.begin())
                   ? values.erase(it)
                   : std::next(it);
        return true;
      }
      Put(b.name, kAsnInteger, b.integer);
      return b.integer == 1 || b.integer == 5;
    }
    // A valid row (1) refuses column writes until its status is set to 5.
    if (Status(r) != 2 && Status(r) != 5) return false;
    values[b.name] = b;
    return true;
  }
  // The closure keeps a pointer to this table, so the table must outlive the session and must not
  // move.
  SNMPSession::Engine Engine() {
    return [this](int command, SNMPVarList& list, int* status, int* index) {
      for (SNMPVarBind& b : list) {
        if (command == kSnmpSet) {
          log.push_back("set " + std::to_string(b.name[kEntry.size()]));
          if (!Set(b)) {
            *status = 3;
            *index = 1;
            return false;
          }
        } else if (!testing::AnswerFromMap(values, command, b, status)) {
          return false;
        }
      }
      *status = 0;
      return true;
    };
  }
  // Row r of this table with the columns a test looks at.
  std::map<int, int64_t> Row(int r) {
    // Missing columns are left out, so a removed row gives an empty map.
    std::map<int, int64_t> row;
    for (int c : {2, 4, 6, 7, 8, 9, 11, 12}) {
      auto it = values.find(Cell(kEntry, static_cast<uint32_t>(c), static_cast<uint32_t>(r)));
      if (it != values.end()) row[c] = it->second.integer;
    }
    return row;
  }
  // Counts status cells, one for each row, so a row that is claimed but not yet valid counts too.
  int Rows() {
    int n = 0;
    for (auto& [name, v] : values)
      if (name.size() == kEntry.size() + 2 && name[kEntry.size()] == 11) n++;
    return n;
  }
};

class Thresholds : public ::testing::Test {
 protected:
  void SetUp() override {
    AddGroup("Default", 2, 0);
    group = AddGroup("Alarms", 1, 1);
    auto* status = new VqxTableLeafTag("vqxMeAlarmStatus", new MIBMgmtDataTable(11, kEntry, group));
    (void)status;
    // The last claimed index is held for the process, while each test's table starts again at 1.
    // Without the reset, a 1 claimed by an earlier test would look like an index that has not
    // moved on.
    ResetClaimedRow();
    SetClaimPauseMs(1);
  }
  void TearDown() override { DeleteAllTagsAndGroups(); }
  DataGroup* group = nullptr;
  AlarmTable table;
  // Declared after table, because its initializer calls table.Engine().
  SNMPSession session{table.Engine()};
};

TEST_F(Thresholds, CreateChangeAndRemove) {
  DiskSpaceThreshold t(&session);
  ASSERT_TRUE(t.valid);
  ASSERT_TRUE(t.SetDiskThresholds(1, 80, 90, 0, 0, 0));
  ASSERT_EQ(table.Rows(), 2);
  // Warning row 1, critical row 2: levels, resets (level - 2), interval 300.
  EXPECT_EQ(table.Row(1), (std::map<int, int64_t>{{2, 300}, {4, 4}, {6, 1}, {7, 80}, {8, 78}, {9, 2}, {11, 1}, {12, 4}}));
  // Indexing the returned map gives 0 for a missing column, so a column that was not written fails
  // here as 0 against 90.
  EXPECT_EQ(table.Row(2)[7], 90);
  EXPECT_EQ(table.Row(2)[8], 88);
  EXPECT_EQ(table.Row(2)[12], 6);
  // The stored octets include the closing NUL, which a comparison with a plain literal would not
  // expect.
  EXPECT_EQ(table.values[Cell(kEntry, 10, 1)].octets, std::string("Vistrel Web Agent") + '\0');
  EXPECT_EQ(table.values[Cell(kEntry, 13, 1)].octets, std::string("/ disk space") + '\0');
  // Column 3 names the watched variable: column 5 of file system 1. This ties the alarm row to its
  // file system.
  EXPECT_EQ(table.values[Cell(kEntry, 3, 1)].oid, Cell(kFs, 5, 1));
  // Again with other levels: the same rows change.
  ASSERT_TRUE(t.SetDiskThresholds(1, 70, 85, 0, 0, 604800));
  EXPECT_EQ(table.Rows(), 2);
  EXPECT_EQ(table.Row(1)[7], 70);
  EXPECT_EQ(table.Row(1)[2], 604800);
  EXPECT_EQ(table.Row(2)[8], 83);
  // 604800 was kept as the interval above; one more falls back to 300, the value that 0 gives too.
  ASSERT_TRUE(t.SetDiskThresholds(1, 70, 85, 0, 0, 604801));
  EXPECT_EQ(table.Row(1)[2], 300);
  // Warning 5 removes the warning row.
  ASSERT_TRUE(t.SetDiskThresholds(1, 5, 85, 0, 0, 0));
  EXPECT_EQ(table.Rows(), 1);
  EXPECT_TRUE(table.Row(1).empty());
  ASSERT_TRUE(t.RemoveDiskThresholds(1));
  EXPECT_EQ(table.Rows(), 0);
}

TEST_F(Thresholds, RulesAndOwners) {
  DiskSpaceThreshold t(&session);
  EXPECT_FALSE(t.SetDiskThresholds(1, 93, 95, 0, 0, 0));   // warning above critical - 3
  EXPECT_FALSE(t.SetDiskThresholds(1, 1, 2, 0, 0, 0));     // critical below 3
  EXPECT_FALSE(t.SetDiskThresholds(1, 80, 100, 0, 0, 0));  // critical above 99
  // A file system the host table does not hold.
  EXPECT_FALSE(t.SetDiskThresholds(77, 80, 90, 0, 0, 0));
  // Only -1 stands for every file system; another negative number is refused like an unknown
  // index.
  EXPECT_FALSE(t.SetDiskThresholds(-5, 80, 90, 0, 0, 0));
  EXPECT_FALSE(t.RemoveDiskThresholds(77));
  // The refused calls must not leave even a claimed row behind.
  EXPECT_EQ(table.Rows(), 0);
  // A row of another owner for the same file system is never touched.
  table.Put(Cell(kEntry, 1, 1), kAsnInteger, 1);
  table.Put(Cell(kEntry, 11, 1), kAsnInteger, 1);
  table.Put(Cell(kEntry, 4, 1), kAsnInteger, 4);
  table.Put(Cell(kEntry, 12, 1), kAsnInteger, 4);
  table.Put(Cell(kEntry, 7, 1), kAsnInteger, 60);
  SNMPVarBind owner;
  owner.name = Cell(kEntry, 10, 1);
  owner.type = kAsnOctetString;
  owner.octets = "Someone Else";
  table.values[owner.name] = owner;
  SNMPVarBind var;
  var.name = Cell(kEntry, 3, 1);
  var.type = kAsnObjectId;
  var.oid = Cell(kFs, 5, 2);
  table.values[var.name] = var;
  // Row 1 is in use now, so the published index has to move past it or Set() would refuse the next
  // claim.
  table.next = 2;
  table.Publish();
  ASSERT_TRUE(t.SetDiskThresholds(-1, 80, 90, 0, 0, 0));   // every file system
  // The foreign row plus a warning and a critical row for each of the two file systems: 1 + 2 * 2
  // = 5.
  EXPECT_EQ(table.Rows(), 5);
  EXPECT_EQ(table.Row(1)[7], 60);
  ASSERT_TRUE(t.RemoveDiskThresholds(2));
  // Both own rows of file system 2 go; the foreign row, which watches the same file system, stays
  // with the two rows of file system 1.
  EXPECT_EQ(table.Rows(), 3);
  EXPECT_EQ(table.Row(1)[7], 60);
  // Without the write right on the alarm group nothing runs.
  group->write = 0;
  DiskSpaceThreshold readOnly(&session);
  EXPECT_FALSE(readOnly.valid);
  EXPECT_FALSE(readOnly.RemoveDiskThresholds(1));
  EXPECT_EQ(table.Rows(), 3);
}

TEST_F(Thresholds, ClaimingARowIsBounded) {
  DiskSpaceThreshold t(&session);
  EXPECT_EQ(t.ClaimRowIndex(), 1);
  // The next index stays where this process claimed last: a bounded wait, then -1.
  table.next = 1;
  table.Publish();
  EXPECT_EQ(t.ClaimRowIndex(), -1);
  // Index 2 is skipped: a claim follows the published index and does not count up from the last
  // one.
  table.next = 3;
  table.Publish();
  EXPECT_EQ(t.ClaimRowIndex(), 3);
}

}  // namespace
}  // namespace webovant
