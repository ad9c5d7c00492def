/*
 * Turns small texts into MIB file bytes, node trees and tags, renders templates into pages under
 * html_data, and maps request paths, headers and .ini files to file names, languages, components
 * and data groups. Tags, groups, components, the template reader's script state and TORVEX_ROOT
 * belong to the whole process, so tests that change them clear or restore them. Order matters: a
 * group is added before BuildTags runs, and tags exist before LoadDataGroups gives their items a
 * group.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "platform/testing/temp_root.h"
#include "webovant/Agent.h"
#include "webovant/DataGroup.h"
#include "webovant/Errors.h"
#include "webovant/IniReader.h"
#include "webovant/MIBNode.h"
#include "webovant/MibWriter.h"
#include "webovant/PageRequest.h"
#include "webovant/Render.h"
#include "webovant/Tags.h"

namespace webovant {
namespace {

// ASSERT cannot be used in a function that returns a value, so after a failed parse the bytes are
// still written and the test goes on. Indentation sets a node's parent, and the number after its
// name is its last OID part.
std::string Mib(const std::string& text) {
  MibTextNode root;
  EXPECT_TRUE(ParseMibText(text, &root)) << text;
  return WriteMibFile(root);
}

// The text has no word for a node's kind; it follows from the shape below the node. tbl has a
// single child with leaves, so that child is an entry. in1 holds leaves and is a group, which
// makes mixed interior.
TEST(MibFiles, Classification) {
  auto tree = ReadMibTree(Mib("root 1\n"
                              "  a 1\n"
                              "  b 2\n"
                              "  tbl 3\n"
                              "    entry 1\n"
                              "      c1 1\n"
                              "      c2 2\n"
                              "  mixed 4\n"
                              "    leaf 1\n"
                              "    in1 2\n"
                              "      x 1\n"
                              "      y 2\n"
                              "    in2 3\n"
                              "      z 1\n"
                              "      w 2\n"));
  EXPECT_EQ(tree->kind, kInterior);   // "mixed" is interior
  EXPECT_EQ(tree->children[2]->kind, kTable);
  EXPECT_EQ(tree->children[2]->children[0]->kind, kEntry);
  EXPECT_EQ(tree->children[2]->children[0]->children[1]->kind, kColumn);
  EXPECT_EQ(tree->children[3]->kind, kInterior);
  EXPECT_EQ(tree->children[3]->children[1]->kind, kGroup);
  // children counts from 0, but the OID takes the numbers in the text: root 1, mixed 4, in1 2, y
  // 2.
  EXPECT_EQ(NodeOid(tree->children[3]->children[1]->children[1].get()), (std::vector<uint32_t>{1, 4, 2, 2}));
  auto group = ReadMibTree(Mib("g 1\n  a 1\n  b 2\n  t 3\n    e 1\n      c 1\n"));
  EXPECT_EQ(group->kind, kGroup);
}

TEST(MibFiles, DamagedFilesAreRefused) {
  std::string good = Mib("root 1\n  a 1\n  b 2\n");
  auto bad = [](std::string bytes) {
    try {
      ReadMibTree(bytes);
    } catch (const file_error&) {
      return true;
    }
    return false;
  };
  EXPECT_FALSE(bad(good));
  EXPECT_TRUE(bad(""));                                 // empty: fails at the root
  // A node is a 20-byte header followed by its name. root takes 24 bytes, so byte 30 falls 6 bytes
  // into the header of a.
  EXPECT_TRUE(bad(good.substr(0, 30)));                 // ends inside a header
  EXPECT_TRUE(bad(good.substr(0, good.size() - 1)));    // ends inside the last name
  std::string many = good;
  // Low byte first this is 2147483647 children, far more than the 66 bytes of the file can hold.
  many[4] = '\xff'; many[5] = '\xff'; many[6] = '\xff'; many[7] = '\x7f';   // child count
  EXPECT_TRUE(bad(many));
  std::string longName = good;
  longName[8] = '\xff'; longName[9] = '\xff';   // name length
  EXPECT_TRUE(bad(longName));
  std::string deep;
  // Level i is indented by 2 * i spaces, giving one chain of kMaxMibDepth + 5 nodes. The text
  // parser takes it, as Mib expects, so the refusal must come from the file reader's depth bound.
  for (int i = 0; i < kMaxMibDepth + 5; i++) deep += std::string(2 * static_cast<size_t>(i), ' ') + "n 1\n";
  EXPECT_TRUE(bad(Mib(deep)));
  // The child counts tell where the tree ends, so bytes after the last node are no error.
  EXPECT_FALSE(bad(good + "trailing bytes"));
}

// Follows a leaf's optional third word from the text through the file into the tag built for it. A
// leaf without the word comes out as kSyntaxUnknown.
TEST(MibFiles, SyntaxWordsGoThroughTheFileToTheTags) {
  AddGroup("Default", 2, 0);
  auto tree = ReadMibTree(Mib("g 1\n  bin 1 binary\n  ticks 2 time\n  other 3\n  t 4\n    e 1\n      col 1 plain\n"));
  EXPECT_EQ(tree->children[0]->syntax, kSyntaxBinary);
  EXPECT_EQ(tree->children[1]->syntax, kSyntaxTime);
  EXPECT_EQ(tree->children[2]->syntax, kSyntaxUnknown);
  BuildTags(tree.get());
  EXPECT_EQ(dynamic_cast<VqxLeafTag*>(FindTag("bin"))->syntax, kSyntaxBinary);
  EXPECT_EQ(dynamic_cast<VqxTableLeafTag*>(FindTag("col"))->syntax, kSyntaxPlain);
  DeleteAllTagsAndGroups();
  // A word the reader does not know is refused by the text form and read as
  // unknown from a file.
  MibTextNode root;
  EXPECT_FALSE(ParseMibText("g 1\n  a 1 hexadecimal\n", &root));
  EXPECT_FALSE(ParseMibText("g 1\n  a 1 binary extra\n", &root));
  std::string bytes = Mib("g 1\n  a 1 binary\n  b 2\n");
  // Byte 33: the root's 20-byte header, its one-byte name g, then offset 12 in the next header.
  bytes[20 + 1 + 12] = 9;   // the first leaf's syntax word
  EXPECT_EQ(ReadMibTree(bytes)->children[0]->syntax, kSyntaxUnknown);
}

class MibTags : public ::testing::Test {
 protected:
  void SetUp() override { AddGroup("Default", 2, 0); }
  // Runs after a failed ASSERT too, so a leftover tag cannot win the first-name rule in the next
  // test.
  void TearDown() override { DeleteAllTagsAndGroups(); }
};

// The files are built in turn and their order matters: the first scalar of a name stays, while a
// group or entry met again takes in the members it lacks.
TEST_F(MibTags, FirstNameWinsAndGroupsGainNewMembers) {
  auto first = ReadMibTree(Mib("grp 1\n  a 1\n  b 2\n  t 3\n    ent 1\n      c1 1\n"));
  BuildTags(first.get());
  auto second = ReadMibTree(Mib("top 9\n  grp 1\n    a 5\n    n 6\n  x 2\n    ent 1\n      c2 2\n  a 3\n  y 4\n"));
  BuildTags(second.get());
  auto* grp = dynamic_cast<VqxStructTag*>(FindTag("grp"));
  ASSERT_NE(grp, nullptr);
  ASSERT_EQ(grp->members.size(), 3u);
  EXPECT_EQ(grp->members[2]->name, "n");
  auto* a = dynamic_cast<VqxLeafTag*>(FindTag("a"));
  ASSERT_NE(a, nullptr);
  // grp 1, a 1 and the scalar's instance 0; the later a nodes, at 9.1.5 and 9.3, did not replace
  // it.
  EXPECT_EQ(static_cast<MIBMgmtDataItem*>(a->item)->oid, (std::vector<uint32_t>{1, 1, 0}));
  auto* ent = dynamic_cast<VqxTableTag*>(FindTag("ent"));
  ASSERT_NE(ent, nullptr);
  EXPECT_EQ(ent->columns.size(), 2u);
  EXPECT_FALSE(HasTag("t"));   // a table node gets no tag
  // A group whose name is a scalar tag of an earlier file gets no members.
  auto third = ReadMibTree(Mib("y 7\n  m1 1\n  m2 2\n"));
  BuildTags(third.get());
  EXPECT_NE(dynamic_cast<VqxLeafTag*>(FindTag("y")), nullptr);
  std::ostringstream out;
  FindTag("y")->WriteJavaScript(out, 0);
  // A member named like its own group or entry, and the unknown tag's name,
  // get no tag of their own: the group keeps its name.
  auto own = ReadMibTree(Mib("g2 1\n  g2 1\n  m3 2\n  UnknownTag 3\n  t 4\n    e2 1\n      e2 1\n      c3 2\n"));
  BuildTags(own.get());
  auto* g2 = dynamic_cast<VqxStructTag*>(FindTag("g2"));
  ASSERT_NE(g2, nullptr);
  ASSERT_EQ(g2->members.size(), 1u);
  EXPECT_EQ(g2->members[0]->name, "m3");
  auto* e2 = dynamic_cast<VqxTableTag*>(FindTag("e2"));
  ASSERT_NE(e2, nullptr);
  EXPECT_EQ(e2->columns.size(), 1u);
}

TEST(Templates, ReaderTable) {
  // tags holds the names in reading order with Mode() for each: no suffix gives 0, raw 1 and
  // ACCESS 2. An unknown suffix stays in the name and gives 1, as b.other does. copied is the text
  // that must reach the page once the returned tags are taken out.
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::pair<std::string, int>> tags;
    std::string copied;
  } cases[] = {
      {"ordinary markup", "<b>word</b> and <!name>.", {{"name", 0}}, "<b>word</b> and ."},
      {"raw and other suffixes", "<!a.raw><!b.other><!c>", {{"a", 1}, {"b.other", 1}, {"c", 0}}, ""},
      {"access", "<!a.ACCESS>", {{"a", 2}}, ""},
      {"comment outside a script", "x<!-- <!tag> -->y<!t>", {{"t", 0}}, "x<!-- <!tag> -->y"},
      {"doctype", "<!DOCTYPE html><p>", {}, "<!DOCTYPE html><p>"},
      {"script line comment", "<script>\n// <!tag>\nv=1;</script>", {}, "<script>\n// <!tag>\nv=1;</script>"},
      {"script string with a comment opener", "<script>\ns=\"<!--<!tag>\";</script>", {{"tag", 0}},
       "<script>\ns=\"<!--\";</script>"},
      {"directive", "<!#/head.tpl>", {{"#/head.tpl", 0}}, ""},
  };
  torvex::testing::TempRoot root;
  for (const Case& c : cases) {
    // Script state lives outside TemplateFile, so without this a case could start in the state the
    // one before it left.
    ResetScriptState();
    root.write_file("/t.tpl", c.text);
    TemplateFile t(root.path("/t.tpl"));
    std::ostringstream page;
    std::vector<std::pair<std::string, int>> got;
    // NextTag copies the text before a tag to page and returns the tag's name; an empty name means
    // the template is used up. Mode() speaks of the tag just returned, so it is read before the
    // next call.
    for (std::string tag = t.NextTag(page); !tag.empty(); tag = t.NextTag(page)) got.emplace_back(tag, t.Mode());
    EXPECT_EQ(got, c.tags) << c.what;
    EXPECT_EQ(page.str(), c.copied) << c.what;
  }
  ResetScriptState();
}

TEST(Templates, IncludesAndCircularReferences) {
  torvex::testing::TempRoot root;
  AddGroup("Default", 2, 0);
  root.write_file("/opt/torvex/webovant/head.tpl", "H");
  root.write_file("/opt/torvex/webovant/eng/foot.htm", "F1\nF2\n");
  root.write_file("/opt/torvex/webovant/eng/self.tpl", "S<!#self.tpl>");
  // A name that starts with a slash is looked up in the agent's directory, the others beside the
  // including template.
  root.write_file("/opt/torvex/webovant/eng/page.tpl", "[<!#/head.tpl>|<!#foot.htm>|<!#self.tpl>]");
  mkdir(root.path("/opt/torvex/webovant/html_data").c_str(), 0700);
  Render r(root.path("/opt/torvex/webovant/eng/page.tpl"));
  std::string name = r.op();
  EXPECT_EQ(name, root.path("/opt/torvex/webovant/html_data/page.htm"));
  // foot.htm comes out with one newline more than the file holds. self.tpl is read once; its
  // include of itself becomes the error text with the full path, and the rest of the page still
  // follows.
  EXPECT_EQ(root.read_file("/opt/torvex/webovant/html_data/page.htm"),
            "[H|F1\nF2\n\n|S<B>ERROR - Include file contain a circular reference : </B>" +
                root.path("/opt/torvex/webovant/eng/self.tpl") + "]");
  DeleteAllTagsAndGroups();
}

TEST(Pages, FileNames) {
  // The directories between the agent's own and the file are dropped, so eng/storage/disk.tpl and
  // a disk.tpl elsewhere below it share one page name.
  EXPECT_EQ(PageFileName("/opt/torvex/webovant/eng/storage/disk.tpl"), "/opt/torvex/webovant/html_data/disk.htm");
  EXPECT_EQ(PageFileName("/r/opt/torvex/webovant/jpn/set.tpf"), "/r/opt/torvex/webovant/html_data/set.frm");
  EXPECT_THROW(PageFileName("/opt/other/eng/disk.tpl"), file_error);
  EXPECT_THROW(PageFileName("/opt/torvex/webovant"), file_error);
  // A system root whose own path holds the agent's directory name.
  const char* saved = getenv("TORVEX_ROOT");
  // A copy, because setenv may invalidate the string getenv returned. saved is used later just to
  // tell unset from empty.
  const std::string keep = saved ? saved : "";
  setenv("TORVEX_ROOT", "/tmp/webovant-run.1", 1);
  // webovant occurs twice here; cutting at the first, inside webovant-run.1, would put html_data
  // in the wrong place.
  EXPECT_EQ(PageFileName("/tmp/webovant-run.1/opt/torvex/webovant/eng/index.tpl"),
            "/tmp/webovant-run.1/opt/torvex/webovant/html_data/index.htm");
  if (saved) setenv("TORVEX_ROOT", keep.c_str(), 1); else unsetenv("TORVEX_ROOT");
}

TEST(Pages, LanguagesAndRemoteParameters) {
  torvex::testing::TempRoot root;
  const std::string base = root.path("/opt/torvex/webovant");
  mkdir(root.path("/opt").c_str(), 0755);
  root.write_file("/opt/torvex/webovant/jpn/x", "");
  auto lang = [&](const std::string& header) {
    return LanguageDirectory(base + "/index.tpl", "HTTP_HOST:h\nHTTP_ACCEPT_LANGUAGE:" + header + "\n");
  };
  // fr is preferred, but its directory does not exist yet; once fre is made, the same header gives
  // /fre.
  EXPECT_EQ(lang("fr, ja"), "/jpn");
  root.write_file("/opt/torvex/webovant/fre/x", "");
  EXPECT_EQ(lang("fr, ja"), "/fre");
  EXPECT_EQ(lang("de;q=0, ja"), "/jpn");
  // English is answered although this test makes no eng directory. It is also the fallback when no
  // listed language fits or no header came.
  EXPECT_EQ(lang("en, fr"), "/eng");
  EXPECT_EQ(lang("ja;q=0.5, fr;q=0.9"), "/fre");
  EXPECT_EQ(lang("it, es"), "/eng");
  EXPECT_EQ(LanguageDirectory(base + "/index.tpl", ""), "/eng");

  std::string path = base + "/remote/index.tpl";
  // path is changed in place and loses its /remote part. The numbers are bounded too: a time-out
  // of 30 comes back as 12, and 2 retries as 3.
  RemoteRequest r = ReadRemoteParameters(
      path, "HTTP_X: VISTREL_MACHINE=10.0.0.1 VISTREL_COMMUNITY=c VISTREL_TIMEOUT=30 VISTREL_RETRIES=2\n");
  EXPECT_TRUE(r.remote);
  EXPECT_EQ(path, base + "/index.tpl");
  EXPECT_EQ(r.timeout, 12);
  EXPECT_EQ(r.retries, 3);
  // Reading the parameters switches nothing: only a request that passed the
  // access check turns the data cache off.
  EXPECT_TRUE(DataCacheOn());
  std::string front = "REMOTE/x.tpl";
  // With empty headers the request is not remote, yet the marker is still cut from the path.
  EXPECT_FALSE(ReadRemoteParameters(front, "").remote);
  EXPECT_EQ(front, "/x.tpl");   // only what exists is removed
}

// A system root whose own path holds a word the request's path is searched
// for (the remote marker in any case, ".frm", the agent's directory, a
// template's extension, "?", a backslash): every search looks below the root.
TEST(Pages, MarkersAreLookedForBelowTheSystemRootOnly) {
  const char* saved = getenv("TORVEX_ROOT");
  const std::string keep = saved ? saved : "";
  const std::string headers = "HTTP_X: VISTREL_MACHINE=10.0.0.1 VISTREL_COMMUNITY=c\n";
  for (const std::string root : {"/tmp/Run.remote", "/tmp/REMOTE", "/tmp/x.frm", "/tmp/webovant.1",
                                 "/tmp/a.tpl.tpf", "/tmp/q?x", "/tmp/back\\slash"}) {
    setenv("TORVEX_ROOT", root.c_str(), 1);
    const std::string dir = root + "/opt/torvex/webovant";
    // Lower-casing, turning backslashes and cutting at the question mark stop at the root:
    // /tmp/REMOTE keeps its capitals and /tmp/q?x its tail.
    EXPECT_EQ(NormalisePath(root + "/OPT\\torvex/WEBOVANT/Index.TPL?x=1"), dir + "/index.tpl") << root;
    std::string path = dir + "/index.tpl";
    // The headers name a machine, so false here shows that the marker in the path is needed as
    // well.
    EXPECT_FALSE(ReadRemoteParameters(path, headers).remote) << root;
    EXPECT_EQ(path, dir + "/index.tpl") << root;
    path = dir + "/REMOTE/index.tpl";
    EXPECT_TRUE(ReadRemoteParameters(path, headers).remote) << root;
    EXPECT_EQ(path, dir + "/index.tpl") << root;
    uint32_t type = 0;
    EXPECT_EQ(ReplyPath(dir + "/html_data/index.htm", &type), dir + "/html_data/index.htm") << root;
    EXPECT_EQ(type, 2000u) << root;
    // A .frm file is answered under an .htm name, with type 2001 keeping the difference;
    // BypassCandidate below leaves .frm in the name.
    EXPECT_EQ(ReplyPath(dir + "/html_data/set.frm", &type), dir + "/html_data/set.htm") << root;
    EXPECT_EQ(type, 2001u) << root;
    EXPECT_EQ(PostErrorPath(dir + "/settings.tpf"), dir + "/posterr.tpl") << root;
    // A template whose own name holds the agent's directory name.
    EXPECT_EQ(PostErrorPath(dir + "/webovant_set.tpf"), dir + "/posterr.tpl") << root;
    EXPECT_EQ(BypassCandidate(dir + "/eng/index.tpl", &type), dir + "/html_data/index.htm") << root;
    EXPECT_EQ(type, 2000u) << root;
    EXPECT_EQ(BypassCandidate(dir + "/eng/set.tpf", &type), dir + "/html_data/set.frm") << root;
    EXPECT_EQ(type, 2001u) << root;
  }
  if (saved) setenv("TORVEX_ROOT", keep.c_str(), 1); else unsetenv("TORVEX_ROOT");
}

TEST(Pages, NormalisedPathsAndBypassNames) {
  EXPECT_EQ(NormalisePath("/OPT\\TORVEX/WEBOVANT/ENG/Index.TPL?x=1"), "/opt/torvex/webovant/eng/index.tpl");
  uint32_t type = 0;
  EXPECT_EQ(BypassCandidate("/opt/torvex/webovant/eng/index.tpl", &type), "/opt/torvex/webovant/html_data/index.htm");
  EXPECT_EQ(type, 2000u);
  EXPECT_EQ(BypassCandidate("/opt/torvex/webovant/eng/set.tpf", &type), "/opt/torvex/webovant/html_data/set.frm");
  EXPECT_EQ(type, 2001u);
}

TEST(Configuration, IniReaderAndDataGroups) {
  torvex::testing::TempRoot root;
  // read=7 is not taken and Default ends with read 2, while write=4 stands. Disks=x names the
  // group Disks, the part before the equals sign.
  root.write_file("/w/webovant.ini",
                  "[default]\nread=7\nwrite=4\n[Groups]\nAlarms\nDisks=x\n[Alarms]\nread=3\nwrite=3\nleafA\nleafB=1\n");
  root.write_file("/w/a.ini", "[AgentConfiguration]\nName=A\nCompiledMib=a\\mib.bin\n[Groups]\nAlarms\n[Alarms]\nread=1\n");
  root.write_file("/w/vqxhost.ini", "[AgentConfiguration]\nName=Host\n");
  root.write_file("/w/b.ini", "[AgentConfiguration]\nName=B=extra\n");
  // Has the section and a name, yet must not be listed as a component.
  root.write_file("/w/VQXVEZD.INI", "[AgentConfiguration]\nName=server\n");
  root.write_file("/w/empty.ini", "[Other]\nName=x\n");
  IniReader ini(root.path("/w/b.ini"));
  // Section and key match in any case, and the value ends at the second equals sign, so B=extra
  // gives B.
  EXPECT_EQ(ini.Find("agentconfiguration", "name"), "B");
  // Constructing a tag registers it, and DeleteAllTagsAndGroups disposes of it. The items start
  // with no group, so one found after LoadDataGroups came from the .ini files.
  new VqxLeafTag("leafA", new MIBMgmtDataItem(1, {1}, nullptr));
  new VqxLeafTag("leafB", new MIBMgmtDataItem(2, {1}, nullptr));
  LoadComponents(root.path("/w/"));
  std::vector<std::string> files;
  for (const InstalledComponent* c = FirstComponent(); c != nullptr; c = NextComponent()) files.push_back(c->file);
  EXPECT_EQ(files, (std::vector<std::string>{"a.ini", "b.ini", "vqxhost.ini"}));
  EXPECT_EQ(Components()[0].CompiledMib, "a/mib.bin");
  DataGroupConfig(root.path("/w/"));
  LoadDataGroups();
  ASSERT_NE(FindGroup("Default"), nullptr);
  EXPECT_EQ(FindGroup("Default")->read, 2);
  EXPECT_EQ(FindGroup("Default")->write, 4);
  ASSERT_NE(FindGroup("Alarms"), nullptr);
  EXPECT_EQ(FindGroup("Alarms")->read, 3);   // the first file holds the group
  EXPECT_EQ(dynamic_cast<VqxLeafTag*>(FindTag("leafA"))->item->dataGroup, FindGroup("Alarms"));
  EXPECT_EQ(dynamic_cast<VqxLeafTag*>(FindTag("leafB"))->item->dataGroup, nullptr);   // "leafB=1" is no member
  EXPECT_TRUE(HasGroup("Disks"));
  Components().clear();
  DeleteAllTagsAndGroups();
}

}  // namespace
}  // namespace webovant
