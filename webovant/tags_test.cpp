/*
 * Checks the text that tags write into a page, from the escaping of single characters to whole
 * JavaScript objects and tables, and the record the agent registers with. Tags hold data items
 * that read through the current session, here answered from a map, and ask their data group for
 * access rights. Tags, groups and components are kept for the whole process, so they are cleared
 * when a test ends.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "webovant/Agent.h"
#include "webovant/HTTPServer.h"
#include "webovant/Tags.h"

namespace webovant {
namespace {

TEST(Escape, PageRules) {
  // An escape is the character's decimal code in at least three digits with no closing semicolon:
  // a newline is 10, giving &#010. In a Japanese page a lead byte and its trail byte pass as a
  // pair, even when the trail is 0x5c, the code of a backslash; a lead byte without a valid trail
  // is dropped.
  struct Case {
    const char* what;
    std::string in;
    bool japanese;
    std::string out;
  } cases[] = {
      {"newline", "a\nb", false, "a&#010b"},
      {"quotes, brackets, backslash", "\"'<>\\", false, "&#034&#039&#060&#062&#092"},
      // "&" itself: a value's own "&#060" is not read back as "<".
      {"an ampersand", "&#060img&", false, "&#038#060img&#038"},
      {"an ampersand in a Japanese page", "R&D", true, "R&#038D"},
      {"DEL and high bytes", "\x7f\xc8", false, "&#127&#200"},
      {"Shift_JIS pair kept in a Japanese page", "\x82\xa0", true, "\x82\xa0"},
      {"a trail backslash kept in a Japanese page", "\x82\x5c", true, "\x82\x5c"},
      {"lead byte at the end dropped", "x\x82", true, "x"},
      {"lead byte before a low byte dropped", "\x82\x31", true, "1"},
      {"the pair escaped in an English page", "a\x82\x5c", false, "a&#130&#092"},
      {"plain text", "Model 1-2", false, "Model 1-2"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeForPage(c.in, c.japanese), c.out) << c.what;
}

// Tags over a stand-in agent that answers from a map.
class TagOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two scalars, then an entry at 2.1 with columns 1 and 2 and rows 1.0 and 2.0. A walk of
    // column 1 ends when it meets 2.1.2.1.0.
    objects = {{{1, 1, 0}, "abc"}, {{1, 2, 0}, "x\"y"}, {{2, 1, 1, 1, 0}, "m1"}, {{2, 1, 1, 2, 0}, "m2"},
               {{2, 1, 2, 1, 0}, "s1"}, {{2, 1, 2, 2, 0}, "s2"}};
    // Reads the map at each request, so a test can change an object while the session is in use.
    session = std::make_unique<SNMPSession>([this](int command, SNMPVarList& list, int* st, int* ix) {
      for (SNMPVarBind& rec : list) {
        *st = *ix = 0;
        auto it = command == kSnmpGet ? objects.find(rec.name) : objects.upper_bound(rec.name);
        if (it == objects.end() || (command == kSnmpGet && it->first != rec.name)) {
          *st = 2;
          continue;
        }
        // GETNEXT has to hand back the name it found; the column walk takes the instance from it.
        rec.name = it->first;
        rec.type = kAsnOctetString;
        rec.octets = it->second;
      }
      return true;
    });
    SetCurrentSession(session.get());
    group = AddGroup("Default", 1, 0);
  }
  void TearDown() override {
    // Cleared before the fixture's members go, so the shared pointer does not point at a destroyed
    // session.
    SetCurrentSession(nullptr);
    DeleteAllTagsAndGroups();
  }
  std::string Write(const std::string& name, int mode) {
    std::ostringstream out;
    // An unknown name needs no null check: FindTag gives a tag that writes the unknown-tag
    // message.
    FindTag(name)->WriteJavaScript(out, mode);
    return out.str();
  }
  std::map<std::vector<uint32_t>, std::string> objects;
  std::unique_ptr<SNMPSession> session;
  DataGroup* group = nullptr;
};

TEST_F(TagOutput, EveryClassAndMode) {
  // Constructing a tag registers it under its name, which is how Write finds it.
  auto* a = new VqxLeafTag("leafA", new MIBMgmtDataItem(1, {1}, group));
  auto* b = new VqxLeafTag("leafB", new MIBMgmtDataItem(2, {1}, group), kSyntaxBinary);
  auto* s = new VqxStructTag("grp");
  s->AddMember(a);
  s->AddMember(b);
  auto* c1 = new VqxTableLeafTag("colModel", new MIBMgmtDataTable(1, {2, 1}, group));
  auto* c2 = new VqxTableLeafTag("colSerial", new MIBMgmtDataTable(2, {2, 1}, group), kSyntaxPlain);
  auto* t = new VqxTableTag("tbl");
  t->AddColumn(c1);
  t->AddColumn(c2);
  // Needed for its registration alone; with no columns it must write nothing.
  auto* empty = new VqxTableTag("emptyTbl");
  (void)empty;
  // No object exists under column 9, so the array is declared and stays empty.
  auto* none = new VqxTableLeafTag("colNone", new MIBMgmtDataTable(9, {2, 1}, group));
  (void)none;

  // Raw mode writes character codes, so abc becomes 97, 98, 99. Access mode writes a number, 1 for
  // read and 2 for write. A group or table gets a constructor named c plus its name, and its
  // syntax line lists just the members that have a syntax word.
  struct Case {
    const char* tag;
    int mode;
    std::string out;
  } cases[] = {
      {"leafA", kModeDefault, "abc"},
      {"leafA", kModeRaw, "leafA = new Array();\nleafA[0] = 97;\nleafA[1] = 98;\nleafA[2] = 99;\n"},
      {"leafA", kModeAccess, "1"},
      {"leafB", kModeDefault, "x&#034y"},
      {"grp", kModeDefault,
       "\nfunction cgrp(leafA, leafB) {\n\tthis.leafA = leafA;\n\tthis.leafB = leafB;\n   }\n\n"
       "cgrp.syntax = {leafB: \"binary\"};\ngrp = new cgrp(\"abc\", \"x&#034y\");\n"},
      {"grp", kModeAccess, "1"},
      {"colModel", kModeDefault, "\ncolModel = new Array();\ncolModel[0] = \"m1\";\ncolModel[1] = \"m2\";\n"},
      {"colModel", kModeRaw,
       "\ncolModel = new Array();\ncolModel[0] = new Array();\ncolModel[0][0] = 109;\ncolModel[0][1] = 49;\n"
       "colModel[1] = new Array();\ncolModel[1][0] = 109;\ncolModel[1][1] = 50;\n"},
      {"tbl", kModeDefault,
       "\nfunction ctbl(tableRowIndex, colModel, colSerial) {\n\tthis.tableRowIndex = tableRowIndex;\n"
       "\tthis.colModel = colModel;\n\tthis.colSerial = colSerial;\n   }\n\n"
       "ctbl.syntax = {colSerial: \"plain\"};\ntbl = new Array();\n"
       "tbl[0] = new ctbl(\"1.0\", \"m1\", \"s1\");\ntbl[1] = new ctbl(\"2.0\", \"m2\", \"s2\");\n"},
      {"colNone", kModeDefault, "\ncolNone = new Array();\n"},
      {"colSerial", kModeDefault, "\ncolSerial = new Array();\ncolSerial.syntax = \"plain\";\n"
                                  "colSerial[0] = \"s1\";\ncolSerial[1] = \"s2\";\n"},
      {"emptyTbl", kModeDefault, ""},
      {"noSuchName", kModeDefault, "<B>Unknown Torvex Tag: noSuchName</B>"},
      {"noSuchName", kModeAccess, "1"},
  };
  for (const Case& c : cases) EXPECT_EQ(Write(c.tag, c.mode), c.out) << c.tag << " mode " << c.mode;

  objects[{1, 1, 0}] = "new";
  EXPECT_EQ(Write("leafA", kModeDefault), "abc");   // held by the data cache
  // Without this the value read in the table above would still be shown.
  InvalidateAllTags();
  EXPECT_EQ(Write("leafA", kModeDefault), "new");
  group->write = 1;
  // Read 1 plus write 2. Rights are looked up in the group at each call, so changing it takes
  // effect with no invalidation.
  EXPECT_EQ(Write("leafA", kModeAccess), "3");
  group->read = 0;
  EXPECT_EQ(Write("grp", kModeAccess), "2");
  EXPECT_EQ(Write("leafA", kModeDefault), "");      // no read right: nothing
  EXPECT_TRUE(HasTag("tbl"));
  EXPECT_FALSE(HasTag("noSuchName"));
}

TEST(Registration, OnePropertyPerGroupAndHiddenWithoutNavigation) {
  // Components left by another test could carry a navigation page and clear the hidden flag.
  Components().clear();
  auto empty = BuildRegistration();
  // With no groups there is still one property, the closing entry of Size 0, and it is included in
  // the count.
  EXPECT_EQ(empty->record.PropertiesCount, 1u);
  EXPECT_EQ(empty->record.Properties[0].Size, 0u);
  EXPECT_EQ(empty->record.Flags, VEZO_EXT_HIDDEN);
  EXPECT_STREQ(empty->record.Name, "/webovant");
  EXPECT_EQ(empty->record.DescriptionCount, 2u);

  AddGroup("Default", 2, 3);
  AddGroup("Alarms", 1, 4);
  Components().push_back({"a.ini", "A", "", "", "", "", "", "", "", "", ""});
  auto hidden = BuildRegistration();
  EXPECT_EQ(hidden->record.Flags, VEZO_EXT_HIDDEN);
  // The eighth field is the navigation page. One component that has it is enough to clear the
  // hidden flag, although a.ini has none.
  Components().push_back({"b.ini", "B", "", "", "", "", "", "nav.htm", "", "", ""});
  auto reg = BuildRegistration();
  EXPECT_EQ(reg->record.Flags, 0u);
  // Two groups and the closing entry. Alarms comes before Default although it was added later, as
  // the properties go by name.
  ASSERT_EQ(reg->record.PropertiesCount, 3u);
  EXPECT_STREQ(reg->record.Properties[0].Name, "Alarms");
  EXPECT_EQ(reg->record.Properties[0].ReadAccess, 1u);
  EXPECT_EQ(reg->record.Properties[0].WriteAccess, 4u);
  EXPECT_STREQ(reg->record.Properties[1].Name, "Default");
  EXPECT_EQ(reg->record.Properties[1].DescriptionCount, 2u);
  EXPECT_STREQ(reg->record.Properties[1].Description[0].Content, "SNMP Web Agent Data Group");
  EXPECT_EQ(reg->record.Properties[2].Size, 0u);
  Components().clear();
  DeleteAllTagsAndGroups();
}

}  // namespace
}  // namespace webovant
