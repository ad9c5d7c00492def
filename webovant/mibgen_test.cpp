#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "webovant/MIBNode.h"
#include "webovant/tools/MibGen.h"

namespace webovant::gen {
namespace {

const MIBNode* Find(const MIBNode* n, const std::vector<uint32_t>& oid) {
  if (NodeOid(n) == oid) return n;
  for (auto& c : n->children) {
    std::vector<uint32_t> own = NodeOid(c.get());
    if (own.size() <= oid.size() && std::equal(own.begin(), own.end(), oid.begin())) return Find(c.get(), oid);
  }
  return nullptr;
}

TEST(MibGenerator, InteriorNamesFollowOneRule) {
  std::vector<Object> objects = {
      {"vqxFooMibRevMajor", {1, 3, 9, 1, 1}, false, "p"},
      {"vqxFooMibRevMinor", {1, 3, 9, 1, 2}, false, "p"},
      {"vqxFooCntlrIndex", {1, 3, 9, 2, 1, 1, 1}, true, "p"},
      {"vqxFooCntlrState", {1, 3, 9, 2, 2}, false, "p"},
      {"vqxFooCntlrModel", {1, 3, 9, 2, 1, 1, 2}, true, "p"},
      // A second table whose columns share the same prefix: its names stay unique.
      {"vqxFooCntlrSlot", {1, 3, 9, 3, 1, 1, 1}, true, "p"},
      {"vqxFooCntlrSpeed", {1, 3, 9, 3, 1, 1, 2}, true, "p"},
      {"other", {1, 3, 9, 1, 1}, false, "p"},   // same OID: the first name stays
      {"zzz", {1, 4}, false, "q"},
  };
  auto tree = ReadMibTree(WriteMibFile(BuildTree(objects)));
  EXPECT_EQ(tree->name, "mib1");   // nothing in common below the root
  EXPECT_EQ(Find(tree.get(), {1, 3, 9, 1})->name, "vqxFooMibRevGroup");
  EXPECT_EQ(Find(tree.get(), {1, 3, 9, 1})->kind, kGroup);
  EXPECT_EQ(Find(tree.get(), {1, 3, 9, 1, 1})->name, "vqxFooMibRevMajor");
  EXPECT_EQ(Find(tree.get(), {1, 3, 9, 2})->name, "vqxFooCntlrGroup");
  EXPECT_EQ(Find(tree.get(), {1, 3, 9, 2, 1})->name, "vqxFooCntlrTable");
  EXPECT_EQ(Find(tree.get(), {1, 3, 9, 2, 1})->kind, kTable);
  EXPECT_EQ(Find(tree.get(), {1, 3, 9, 2, 1, 1})->name, "vqxFooCntlrEntry");
  EXPECT_EQ(Find(tree.get(), {1, 3, 9, 2, 1, 1})->kind, kEntry);
  EXPECT_EQ(Find(tree.get(), {1, 3, 9, 3, 1})->name, "vqxFooCntlrTable1");
  EXPECT_EQ(Find(tree.get(), {1, 3, 9, 3, 1, 1})->name, "vqxFooCntlrEntry1");
  EXPECT_EQ(Find(tree.get(), {1, 3, 9, 3})->name, "vqxFooCntlrGroup3");
  EXPECT_EQ(Find(tree.get(), {1, 3, 9})->name, "vqxFooGroup");
  EXPECT_EQ(Find(tree.get(), {1, 3})->name, "vqxFooGroup3");
}

TEST(MibGenerator, SuiteFileHoldsEveryObjectAndEachHasAPage) {
  std::vector<Object> objects = SuiteObjects();
  std::string bytes = WriteMibFile(BuildTree(objects));
  auto tree = ReadMibTree(bytes);
  std::map<std::string, int> names;
  std::function<void(const MIBNode*)> count = [&](const MIBNode* n) {
    names[n->name]++;
    for (auto& c : n->children) count(c.get());
  };
  count(tree.get());
  for (const auto& [name, n] : names) EXPECT_EQ(n, 1) << name << " is not unique";
  std::map<std::vector<uint32_t>, bool> seen;
  for (const Object& o : objects) {
    if (seen[o.oid]) continue;
    seen[o.oid] = true;
    const MIBNode* n = Find(tree.get(), o.oid);
    ASSERT_NE(n, nullptr) << o.name;
    EXPECT_EQ(n->name, o.name);
    // A scalar that is the only object below its grandparent has the shape
    // of a one-column table, and the reader takes it so (one row, ".0").
    const bool tableShaped = n->parent->parent->children.size() == 1;
    EXPECT_TRUE(n->kind == (o.column ? kColumn : kScalar) || (!o.column && tableShaped && n->kind == kColumn))
        << o.name;
  }
  EXPECT_EQ(Find(tree.get(), {1, 3, 6, 1, 2, 1, 1})->name, "sysGroup");
  EXPECT_EQ(Find(tree.get(), {1, 3, 6, 1, 2, 1, 1, 9, 1})->name, "sysOREntry");
  EXPECT_EQ(Find(tree.get(), {1, 3, 6, 1, 4, 1, 232, 14, 2, 4, 1, 1})->name, "vqxIdeAtaDiskEntry");

  auto pages = BrowseTemplates(bytes, objects);
  for (const char* p : {"foundation", "server", "storage", "nic", "system"}) EXPECT_TRUE(pages.count(p)) << p;
  const std::string& storage = pages["storage"];
  EXPECT_NE(storage.find("<!vqxIdeAtaDiskEntry>\nshowTable(\"vqxIdeAtaDiskEntry\");"), std::string::npos);
  EXPECT_NE(pages["system"].find("<!sysGroup>\nshowGroup(\"sysGroup\");"), std::string::npos);
  // Every object is shown by some page: through its group, its table or alone.
  std::string all;
  for (const auto& [p, page] : pages) all += page;
  std::function<void(const MIBNode*)> shown = [&](const MIBNode* n) {
    if (n->kind == kScalar && n->parent && n->parent->kind == kGroup) {
      EXPECT_NE(all.find("<!" + n->parent->name + ">"), std::string::npos) << n->name;
    } else if (n->kind == kColumn) {
      EXPECT_NE(all.find("<!" + n->parent->name + ">"), std::string::npos) << n->name;
    } else if (n->kind == kScalar) {
      EXPECT_NE(all.find("<!" + n->name + ">"), std::string::npos) << n->name;
    }
    for (auto& c : n->children) shown(c.get());
  };
  shown(tree.get());
  EXPECT_NE(Listing(bytes).find("vqxIdeAtaDiskModel 1.3.6.1.4.1.232.14.2.4.1.1.3 column\n"), std::string::npos);
}

}  // namespace
}  // namespace webovant::gen
