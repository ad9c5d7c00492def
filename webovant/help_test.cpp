/*
 * Checks how help templates are parsed, joined and written out. The first tests read one template
 * into a HelpFile, whose Entries are the items of the outermost list, with the surrounding text in
 * Head and Tail. Later ones join entry lists and compare a record file, and the last runs
 * LoadComponents on two components and reads the merged pages under sysgen. Test files live in
 * temporary roots, but TMPDIR and the component list belong to the whole process.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/testing/temp_root.h"
#include "webovant/DataGroup.h"
#include "webovant/HelpFile.h"

namespace webovant {
namespace {

// Three named items but only two at the top level: "Inner" sits in a nested list and has no link.
const char* kContents =
    "<html><body>\n"
    "<h1>Help</h1><ul>\n"
    "<li><object><param name=\"Name\" value=\"Disks\"><param name=\"Local\" value=\"disks.htm\"></object>\n"
    "<ul>\n"
    "<li><object><param name=\"Name\" value=\"Inner\"></object>\n"
    "</ul>\n"
    "<li><object><param name=\"Name\" value=\"Alpha\"><param name=\"Local\" value=\"alpha.htm\"></object>\n"
    "</ul>\n"
    "</body></html>\n";

TEST(HelpPages, SplitIntoTopLevelItems) {
  torvex::testing::TempRoot root;
  root.write_file("/opt/torvex/webovant/ide/eng/contents.tpl", kContents);
  HelpFile f(root.path("/opt/torvex/webovant/ide/eng/contents.tpl"));
  ASSERT_EQ(f.Entries.size(), 2u);
  EXPECT_EQ(f.Entries[0].Key, "Disks");
  EXPECT_NE(f.Entries[0].Text.find("Inner"), std::string::npos);   // a nested list stays in its item
  EXPECT_EQ(f.Entries[1].Key, "Alpha");
  // Local links gain the component's help directory.
  EXPECT_NE(f.Entries[1].Text.find("value=\"/webovant/ide/eng/alpha.htm\""), std::string::npos);
  EXPECT_NE(f.Head.find("<h1>Help</h1><ul>"), std::string::npos);
  // rfind with position 0 is a prefix test: Tail has to begin with the closing tag of the outer
  // list.
  EXPECT_EQ(f.Tail.rfind("</ul>", 0), 0u);
  EXPECT_EQ(f.SubPath, "ide");
}

// "/webovant/" occurs twice in this path. Taking the first one would put the temporary root's own
// directories into the links and SubPath.
TEST(HelpPages, LocalLinksUnderARootWhosePathHoldsTheAgentsDirectoryName) {
  torvex::testing::TempRoot outer;
  outer.write_file("/webovant/x", "");
  const char* saved = getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer from getenv; afterwards "saved" only tells
  // whether the variable was set.
  const std::string keep = saved ? saved : "";
  setenv("TMPDIR", outer.path("/webovant").c_str(), 1);
  {
    torvex::testing::TempRoot root;   // .../webovant/torvex-root-...
    root.write_file("/opt/torvex/webovant/ide/eng/contents.tpl", kContents);
    HelpFile f(root.path("/opt/torvex/webovant/ide/eng/contents.tpl"));
    ASSERT_EQ(f.Entries.size(), 2u);
    EXPECT_NE(f.Entries[1].Text.find("value=\"/webovant/ide/eng/alpha.htm\""), std::string::npos) << f.Entries[1].Text;
    EXPECT_EQ(f.SubPath, "ide");
  }
  if (saved) setenv("TMPDIR", keep.c_str(), 1); else unsetenv("TMPDIR");
}

// The third item has no name. Only A is expected to remain: B is not kept although it has a name,
// nor is C after the list.
TEST(HelpPages, ParseErrorKeepsWhatWasRead) {
  torvex::testing::TempRoot root;
  root.write_file("/opt/torvex/webovant/h/eng/index.tpl",
                  "<ul>\n<li><param name=\"Name\" value=\"A\">\n<li><param name=\"Name\" value=\"B\">\n"
                  "<li>x</ul>\n<li><param name=\"Name\" value=\"C\">\n");
  HelpFile f(root.path("/opt/torvex/webovant/h/eng/index.tpl"));
  ASSERT_EQ(f.Entries.size(), 1u);
  EXPECT_EQ(f.Entries[0].Key, "A");
  EXPECT_TRUE(f.Tail.empty());
}

TEST(HelpPages, MergeInKeyOrderAndAppend) {
  auto file = [](std::initializer_list<const char*> keys) {
    HelpFile f;
    for (const char* k : keys) f.Entries.push_back({k, k});
    return f;
  };
  // Both lists are already in key order and interleave, so joining them end to end would give
  // "bdace".
  HelpFile a = file({"b", "d"}), b = file({"a", "c", "e"});
  a.MergeEntries(b);
  std::string keys;
  for (const HelpEntry& e : a.Entries) keys += e.Key;
  EXPECT_EQ(keys, "abcde");
  HelpFile c = file({"z"}), d = file({"a"});
  c.AppendEntries(d);
  EXPECT_EQ(c.Entries.back().Key, "a");
}

TEST(HelpPages, RecordFileMatches) {
  torvex::testing::TempRoot root;
  const std::string log = root.path("/helpfile.log");
  std::vector<HelpRecord> records = {{"/a", "1", "10"}, {"/b", "2", "20"}};
  HelpRecordList(log).Replace(records);
  EXPECT_EQ(root.read_file("/helpfile.log"), "/a\t1\t10\t\n/b\t2\t20\t\n");
  // The order of the records does not matter, but a missing, extra or changed one breaks the
  // match.
  EXPECT_TRUE(HelpRecordList(log).Matches({records[1], records[0]}));
  EXPECT_FALSE(HelpRecordList(log).Matches({records[0]}));
  EXPECT_FALSE(HelpRecordList(log).Matches({records[0], records[1], {"/c", "3", "30"}}));
  EXPECT_FALSE(HelpRecordList(log).Matches({records[0], {"/b", "3", "20"}}));   // a changed file
}

TEST(HelpPages, MergedHelpOfTheComponentsSurvivesARestart) {
  torvex::testing::TempRoot root;
  const std::string dir = "/opt/torvex/webovant/";
  // The paths name no language: a/contents.tpl stands for a/eng/contents.tpl or
  // a/fre/contents.tpl. The backslash has to work as a separator too.
  root.write_file(dir + "a.ini",
                  "[AgentConfiguration]\nName=A\nHelpContents=a\\contents.tpl\nHelpIndex=a/index.tpl\nHelpMap=a/map.js\n");
  root.write_file(dir + "b.ini", "[AgentConfiguration]\nName=B\nHelpContents=b/contents.tpl\nHelpIndex=b/index.tpl\n");
  auto page = [](const char* k1, const char* k2) {
    return std::string("<ul>\n<li><param name=\"Name\" value=\"") + k1 + "\">\n<li><param name=\"Name\" value=\"" + k2 +
           "\">\n</ul>\n";
  };
  // The contents keys run backwards, so sorting them by mistake would show.
  root.write_file(dir + "a/eng/contents.tpl", page("A2", "A1"));
  root.write_file(dir + "a/eng/index.tpl", page("d", "m"));
  root.write_file(dir + "a/fre/contents.tpl", page("FA2", "FA1"));
  root.write_file(dir + "b/eng/contents.tpl", page("B2", "B1"));
  root.write_file(dir + "b/eng/index.tpl", page("a", "k"));
  root.write_file(dir + "a/map.js", "var map = 1;\n");
  // The second pass finds the sysgen files of the first and must give the same result, with
  // nothing added twice.
  for (int start = 0; start < 2; start++) {
    LoadComponents(root.path(dir));
    const std::string eng = root.read_file(dir + "sysgen/eng/contents.tpl");
    EXPECT_LT(eng.find("A2"), eng.find("A1")) << start;   // contents: appended in component order
    EXPECT_LT(eng.find("A1"), eng.find("B2")) << start;
    // Equal first and last positions rule out a second list head from b's page.
    EXPECT_EQ(eng.find("<ul>"), eng.rfind("<ul>")) << start;   // one list
    const std::string index = root.read_file(dir + "sysgen/eng/index.tpl");
    EXPECT_LT(index.find("\"a\""), index.find("\"d\"")) << start;   // index: merged by key
    EXPECT_LT(index.find("\"k\""), index.find("\"m\"")) << start;
    // French: a's own file, b's English one.
    const std::string fre = root.read_file(dir + "sysgen/fre/contents.tpl");
    EXPECT_NE(fre.find("FA1"), std::string::npos) << start;
    EXPECT_NE(fre.find("B1"), std::string::npos) << start;
    EXPECT_EQ(root.read_file(dir + "sysgen/helpmap.js"), "var map = 1;\n") << start;
  }
  struct stat st {};
  ASSERT_EQ(stat(root.path(dir + "sysgen").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The list outlives the test, so it is emptied for those that follow.
  Components().clear();
}

}  // namespace
}  // namespace webovant
