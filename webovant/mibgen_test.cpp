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
      // A lone scalar two levels below anything else, and two scalars whose
      // parent is an only child: both have the shape of a table.
      {"vqxFooPollFreq", {1, 3, 9, 4, 1, 4, 1}, false, "p"},
      {"vqxFooBarLow", {1, 3, 9, 5, 1, 1}, false, "p"},
      {"vqxFooBarHigh", {1, 3, 9, 5, 1, 2}, false, "p"},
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
  // ... they read as scalars all the same, and the lone one as a tag of its own.
  EXPECT_EQ(Find(tree.get(), {1, 3, 9, 4, 1})->kind, kInterior);
  EXPECT_EQ(Find(tree.get(), {1, 3, 9, 4, 1, 4, 1})->kind, kScalar);
  EXPECT_EQ(Find(tree.get(), {1, 3, 9, 5, 1})->kind, kGroup);
  EXPECT_EQ(Find(tree.get(), {1, 3, 9, 5, 1, 2})->kind, kScalar);
  EXPECT_NE(Listing(WriteMibFile(BuildTree(objects))).find("vqxFooPollFreq 1.3.9.4.1.4.1 scalar\n"),
            std::string::npos);
}

TEST(MibGenerator, SuiteFileHoldsEveryObjectAndEachHasAPage) {
  std::vector<Object> objects = SuiteObjects();
  std::string bytes = WriteMibFile(BuildTree(objects));
  auto tree = ReadMibTree(bytes);
  // A name stands for one OID (a subtree written twice repeats its names).
  std::map<std::string, std::vector<uint32_t>> names;
  std::function<void(const MIBNode*)> count = [&](const MIBNode* n) {
    auto [at, added] = names.emplace(n->name, NodeOid(n));
    EXPECT_TRUE(added || at->second == NodeOid(n)) << n->name << " is not unique";
    for (auto& c : n->children) count(c.get());
  };
  count(tree.get());
  std::map<std::vector<uint32_t>, bool> seen;
  for (const Object& o : objects) {
    if (seen[o.oid]) continue;
    seen[o.oid] = true;
    const MIBNode* n = Find(tree.get(), o.oid);
    ASSERT_NE(n, nullptr) << o.name;
    EXPECT_EQ(n->name, o.name);
    EXPECT_EQ(n->kind, o.column ? kColumn : kScalar) << o.name;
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

// What the file says of a value: addresses and binary fields are binary,
// the system group's times are times, everything else plain; a lone
// scalar's page passes its syntax.
TEST(MibGenerator, SuiteFileSaysWhichValuesAreBinaryOrTimes) {
  std::vector<Object> objects = SuiteObjects();
  std::string bytes = WriteMibFile(BuildTree(objects));
  auto tree = ReadMibTree(bytes);
  std::map<std::string, uint32_t> syntax;
  std::function<void(const MIBNode*)> read = [&](const MIBNode* n) {
    if (n->children.empty()) syntax.emplace(n->name, n->syntax);
    for (auto& c : n->children) read(c.get());
  };
  read(tree.get());
  for (const std::string& name : BinaryObjects()) EXPECT_EQ(syntax.count(name) ? syntax[name] : 99, kSyntaxBinary) << name;
  for (const char* name : {"vqxSePciSlotSubSystemID", "vqxNicIfPhysAdapterMACAddress", "vqxSm2NicMacAddress"})
    EXPECT_EQ(syntax[name], kSyntaxBinary) << name;
  for (const char* name : {"sysUpTime", "sysORLastChange", "sysORUpTime"}) EXPECT_EQ(syntax[name], kSyntaxTime) << name;
  for (const char* name : {"sysName", "vqxSePciSlotBoardName", "vqxNicIfPhysAdapterSlot", "vqxMeAlarmOwner"})
    EXPECT_EQ(syntax[name], kSyntaxPlain) << name;
  for (const auto& [name, s] : syntax) EXPECT_NE(s, kSyntaxUnknown) << name;
  auto pages = BrowseTemplates(bytes, objects);
  EXPECT_NE(pages["server"].find("showLeaf(\"vqxSeIsaCmosRaw\", \"<!vqxSeIsaCmosRaw>\", \"binary\");"),
            std::string::npos);
}

}  // namespace
}  // namespace webovant::gen
