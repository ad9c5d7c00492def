// Page files, form arguments, the form processor's pieces, options, the
// home-page list and the debug module.
#include <sys/resource.h>
#include <unistd.h>

#include <fcntl.h>

#include <fstream>
#include <functional>
#include <gtest/gtest.h>

#include "httpserver/pagefile.h"
#include "httpserver/test_instance.h"
#include "platform/testing/temp_root.h"

namespace vezo {
namespace {

// Binary mode keeps "\r\n" as written, which the tests on exact bytes depend on. A file that
// cannot be opened gives an empty string, the same as an empty file.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
// Creates the file or truncates an old one, so the loops below can reuse one name for each row.
// The parent directory must already exist.
void Spit(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

class Forms : public ::testing::Test {
 protected:
  // Declared before ext so that it is constructed before ext calls root_path, and destroyed after
  // it.
  torvex::testing::TempRoot root;
  std::string ext = torvex::root_path("/opt/ext");
  testing::TestInstance* inst = nullptr;
  void SetUp() override {
    mkdir(torvex::root_path("/opt").c_str(), 0700);
    mkdir(ext.c_str(), 0700);
    inst = new testing::TestInstance("forms", 2301);
    // The configuration gets the plain path, while the tests create their files under ext, the
    // root_path form of the same directory.
    CopyText(inst->cfg.ExtensionBase, sizeof inst->cfg.ExtensionBase, "/opt/ext");
    RegisterBuiltinExtension(inst->ws);
  }
  // Runs before the members are destroyed, so the instance goes away while root still exists.
  void TearDown() override { delete inst; }
  // Continues from wherever the page file stands, so it also collects the rest of one that was
  // partly read. Any negative value ends it, an error as much as the end of the file.
  std::string ReadAll(PageFile* f) {
    std::string out;
    for (int c; (c = ReadPageByte(f)) >= 0;) out += static_cast<char>(c);
    return out;
  }
};

TEST_F(Forms, PageFilesShareFewDescriptorsAndResumeWhereTheyStopped) {
  std::string a(20000, 'a'), b(12000, 'b');
  // A digit at every 97th byte makes position matter: offset 0 holds '0', 97 holds '7', 194 holds
  // '4'. With plain 'a's, a file resumed at a wrong offset could go unnoticed.
  for (size_t i = 0; i < a.size(); i += 97) a[i] = static_cast<char>('0' + i % 10);
  Spit(ext + "/a.txt", a);
  Spit(ext + "/b.txt", b);
  testing::TestRequest r(inst->ws, "/a.htm");
  PageFile* fa = OpenPageFile(r.b, (ext + "/a.txt").c_str(), "rb");
  ASSERT_NE(fa, nullptr);
  std::string gotA;
  // Leaves the file 100 bytes in, so its later reads have a position to come back to.
  for (int i = 0; i < 100; i++) gotA += static_cast<char>(ReadPageByte(fa));
  // No descriptor left beyond the one the first file holds.
  int lowest = dup(0);
  close(lowest);
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  rlimit tight = saved;
  // The limit is one above the highest number a descriptor may have, and dup returned the lowest
  // free one. If that was 5, then 0 to 4 are taken and 5 is now refused, so a new open works only
  // after another descriptor is closed.
  tight.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  // Can succeed only by taking over the descriptor fa holds; reading fa afterwards then needs the
  // reverse.
  PageFile* fb = OpenPageFile(r.b, (ext + "/b.txt").c_str(), "rb");
  std::string gotB = ReadAll(fb);
  gotA += ReadAll(fa);
  // The limit holds for the whole process, so it is put back before the checks. Only the soft
  // limit was lowered, which may be raised again without privileges.
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(fa->error, -1);
  EXPECT_EQ(gotB, b);
  EXPECT_EQ(gotA, a);
  ClosePageFile(&fa);
  ClosePageFile(&fb);
  // ClosePageFile takes the address of the pointer because it also clears it.
  EXPECT_EQ(fa, nullptr);
}

TEST_F(Forms, TokensOfAPage) {
  // CR, LF and a backslash are tokens of their own, a run of blanks is one token, and a '<' starts
  // a new token even inside an unfinished tag. The 0xFF rows guard against a byte being read as a
  // signed char: it would become -1 and look like the end of the page.
  struct Row {
    std::string page;
    std::vector<std::string> tokens;
  } rows[] = {
      {"<a\r\nb>", {"<a", "\r", "\n", "b>"}},
      {"ab  <!.X=1> c\\d", {"ab", "  ", "<!.X=1>", " ", "c", "\\", "d"}},
      {"<a<b>", {"<a", "<b>"}},
      {"x\xff", {"x\xff"}},
      {"\xff", {"\xff"}},
  };
  testing::TestRequest r(inst->ws, "/a.htm");
  for (const Row& row : rows) {
    Spit(ext + "/t.frm", row.page);
    PageFile* f = OpenPageFile(r.b, (ext + "/t.frm").c_str(), "rb");
    std::vector<std::string> got;
    char token[64];
    while (ReadPageToken(f, token, sizeof token) > 0) got.emplace_back(token);
    EXPECT_EQ(got, row.tokens) << row.page;
    ClosePageFile(&f);
  }
}

TEST_F(Forms, ArgumentsDecodedFromACopy) {
  // Covers an escaped '=' and '&', a plus sign, a name repeated in other case, and an escape cut
  // short: "%4" lacks its second digit and has to stay as it is.
  testing::TestRequest r(inst->ws, "/a.htm", "Page=7&a=x%3Dy+z&PAGE=8&c=%26&bad=%4");
  // An extension that parsed the arguments keeping "+" (the built-in one
  // does) leaves the parameters of the form tags decoded as a form sends them.
  EXPECT_STREQ(GetRequestArguments(r.b, nullptr), "Page=7&a=x=y+z&PAGE=8&c=&&bad=%4");
  // Naming "+" in the second argument turns plus signs into blanks; with null, as above, they
  // stay.
  EXPECT_STREQ(GetRequestArguments(r.b, "+"), "Page=7&a=x=y z&PAGE=8&c=&&bad=%4");
  GetRequestArguments(r.b, nullptr);
  // The raw query string must survive the three decoding calls, since later calls decode from it
  // again.
  EXPECT_STREQ(GetVariable(r.b, "QUERY_STRING"), "Page=7&a=x%3Dy+z&PAGE=8&c=%26&bad=%4");
  // A value runs to the end of the decoded text, not to the next '&', so callers must cut it
  // themselves. "Page=" yields the text after "PAGE=8"'s equals sign: case is ignored and the last
  // match wins over Page=7.
  struct {
    const char* key;
    const char* value;   // null: none
  } rows[] = {{"Page=", "8&c=&&bad=%4"}, {"a=", "x=y z&PAGE=8&c=&&bad=%4"}, {"none=", nullptr}, {"bad=", "%4"}};
  for (const auto& row : rows) {
    const char* v = LookupParameter(r.b, row.key);
    if (row.value == nullptr) EXPECT_EQ(v, nullptr) << row.key;
    else EXPECT_STREQ(v, row.value) << row.key;
  }
  std::string plain = "a+b%41";
  // Decodes in place. With no characters named in the second argument the plus stays, while "%41"
  // becomes 'A'.
  DecodeFormText(plain, "");
  EXPECT_EQ(plain, "a+bA");
}

TEST_F(Forms, ArchiveMembersStoredOnly) {
  // Builds one ZIP local entry: a 30-byte header, then the name and the data. Fields not set here,
  // such as the checksum and the extra length, stay zero.
  auto entry = [](const std::string& name, const std::string& data, uint16_t method, bool descriptor) {
    std::string h(30, '\0');
    // ZIP numbers are stored low byte first, so put32 writes the low half before the high half.
    auto put16 = [&](size_t at, uint32_t v) { h[at] = static_cast<char>(v); h[at + 1] = static_cast<char>(v >> 8); };
    auto put32 = [&](size_t at, uint32_t v) { put16(at, v & 0xFFFF); put16(at + 2, v >> 16); };
    put32(0, 0x04034B50);
    // Bit 3 of the flags says that the sizes follow the data, which is why both size fields below
    // are then zero.
    put16(6, descriptor ? 8 : 0);
    put16(8, method);
    put32(18, descriptor ? 0 : static_cast<uint32_t>(data.size()));
    put32(22, descriptor ? 0 : static_cast<uint32_t>(data.size()));
    put16(26, static_cast<uint32_t>(name.size()));
    // With a data descriptor the data still follows the header.
    return h + name + data;
  };
  // The first row needs the size of x.htm (2 bytes) to step to the next header, and accepts a.frm
  // for a.htm. A compressed entry (method 8) or one with a data descriptor ends the search, even
  // with a matching stored entry behind it. The last archive is cut to 20 bytes, less than one
  // header.
  struct Row {
    std::string archive;
    const char* member;
    int found;
    const char* entryName;
  } rows[] = {
      {entry("x.htm", "xx", 0, false) + entry("a.frm", "form", 0, false), "/a.htm", 1, "a.frm"},
      {entry("A.HTM", "page", 0, false), "a.htm", 1, "A.HTM"},
      {entry("d.htm", "zz", 8, false) + entry("a.htm", "p", 0, false), "a.htm", 0, ""},
      {entry("s.htm", "abc", 0, true) + entry("a.htm", "p", 0, false), "a.htm", 0, ""},
      {entry("a.htm", "pp", 0, false).substr(0, 20), "a.htm", 0, ""},
  };
  for (const Row& row : rows) {
    Spit(ext + "/z.zip", row.archive);
    int fd = open((ext + "/z.zip").c_str(), O_RDONLY);
    std::string name;
    uint32_t size = 0;
    EXPECT_EQ(FindArchiveMember(fd, row.member, &name, &size), row.found) << row.member;
    if (row.found) {
      EXPECT_EQ(name, row.entryName);
    }
    close(fd);
  }
  // Extraction into the request's cache, deleted with the request.
  Spit(ext + "/z.zip", entry("m.htm", "member text", 0, false));
  // Lives outside the block because the path is checked again once the request is gone.
  std::string out;
  {
    testing::TestRequest r(inst->ws, "/m.htm");
    ASSERT_EQ(ExtractArchiveMember(r.b, ext + "/z.zip", "/m.htm", "/", &out), 1);
    EXPECT_EQ(Slurp(out), "member text");
  }
  EXPECT_NE(access(out.c_str(), F_OK), 0);
}

// The file a URL maps to: the request's language first, then ENG, then the
// directories themselves; the home page before the extension's directory; a
// ".frm" stands in for a missing ".htm". Language directories that are absent
// (or are not directories) hold nothing, but a name that merely begins with
// the language's letters is still found.
TEST_F(Forms, SearchOrderOfLanguagesAndDirectories) {
  std::string home = inst->ws->Wbem() + "/homepage";
  // Two rows fix how language and place combine. In the fourth, the ENG copy under home beats the
  // GER copy under ext; in the fifth, a ".frm" in ext/ENG beats a ".htm" lying directly in home.
  struct Case {
    const char* language;
    const char* url;   // under the extension's directory
    std::vector<const char*> files;   // "ext..." or "home/..."; a trailing '/' makes a directory
    const char* chosen;
  } cases[] = {
      {"ENG", "/page.htm", {"ext/page.htm"}, "ext/page.htm"},
      {"ENG", "/page.htm", {"ext/page.htm", "ext/ENG/page.htm"}, "ext/ENG/page.htm"},
      {"GER", "/page.htm", {"ext/page.htm", "ext/ENG/page.htm", "ext/GER/"}, "ext/ENG/page.htm"},
      {"GER", "/page.htm", {"ext/page.htm", "ext/GER/page.htm", "home/ENG/page.htm"}, "home/ENG/page.htm"},
      {"ENG", "/page.htm", {"ext/page.frm", "ext/ENG/page.frm", "home/page.htm"}, "ext/ENG/page.frm"},
      {"ENG", "/page.htm", {"ext/ENG", "ext/page.htm"}, "ext/page.htm"},
      {"ENG", "page.htm", {"ext/ENGpage.htm", "extpage.htm"}, "ext/ENGpage.htm"},
      {"ENG", "/sub/page.htm", {"ext/sub/page.htm", "home/ENG/"}, "ext/sub/page.htm"},
      {"ENG", "/none.htm", {"ext/page.htm"}, nullptr},
  };
  for (const Case& c : cases) {
    // Both trees start empty for each case, or files of an earlier case could be chosen.
    DeleteTree(ext);
    DeleteTree(home);
    mkdir(ext.c_str(), 0700);
    mkdir(home.c_str(), 0700);
    // Only the prefix is replaced, so "extpage.htm" lands beside the extension directory, not in
    // it: ext + "page.htm". The row whose URL has no leading slash needs that.
    auto place = [&](const std::string& name) {
      return name.rfind("home/", 0) == 0 ? home + name.substr(4) : ext + name.substr(3);
    };
    for (const char* f : c.files) {
      std::string path = place(f);
      BuildDirectory(path);
      // A name without the trailing slash becomes a regular file, which is how "ext/ENG" puts a
      // file where a language directory is expected.
      if (path.back() != '/') Spit(path, "x");
    }
    testing::TestRequest r(inst->ws, c.url);
    r.b->Language.assign(c.language);
    // Goes in as the plain mapping of the URL and comes out as the file found; when nothing is
    // found it must come back unchanged.
    std::string path = ext + c.url, relative, alias;
    bool htm = false, cache = false;
    VqxVEZOSearchHtmlForm(r.b, nullptr, &path, &relative, &alias, &htm, &cache, nullptr, 0);
    std::string label = std::string(c.language) + " " + c.url + " " + c.files[0];
    if (c.chosen == nullptr) {
      EXPECT_EQ(path, ext + c.url) << label;
    } else {
      EXPECT_EQ(path, place(c.chosen)) << label;
    }
  }
}

TEST_F(Forms, OptionRows) {
  WorkingSet* ws = inst->ws;
  // The options are saved into this directory at the end of the test.
  mkdir((ws->Wbem() + "/homepage").c_str(), 0700);
  ResetOptions(ws);
  // The rows share one working set and run in order, so each effect builds on the rows before. A
  // refused value must leave the setting alone: "0" keeps the expiration at 30, and "sometimes"
  // keeps discovery enabled from the row before.
  struct Row {
    const char* key;
    const char* value;
    bool accepted;
    std::function<bool(WorkingSet*)> effect;
  } rows[] = {
      {"UserExpirationDays", "0", false, [](WorkingSet* w) { return w->UserExpirationDays == 30; }},
      {"UserExpirationDays", "365", true, [](WorkingSet* w) { return w->UserExpirationDays == 365; }},
      {"DiscoveryInterval", "61", false, [](WorkingSet* w) { return w->DefaultDiscoveryInterval == 15; }},
      {"ReleaseFreeMemoryMinutes", "0", true, [](WorkingSet* w) { return w->ReleaseFreeMemoryMinutes == 0; }},
      {"ActiveDiscovery", "enabled", true, [](WorkingSet* w) { return !w->HasFlag(WS_NO_ACTIVE_DISCOVERY); }},
      {"ActiveDiscovery", "sometimes", false, [](WorkingSet* w) { return !w->HasFlag(WS_NO_ACTIVE_DISCOVERY); }},
      {"anonymousaccess", "no", true, [](WorkingSet* w) { return w->HasFlag(WS_NO_ANONYMOUS); }},
      {"UserExpirationDaysX", "5", false, [](WorkingSet*) { return true; }},
  };
  for (const Row& row : rows) {
    // A copy, because the call may change OptionString itself.
    std::string before(ws->OptionString);
    EXPECT_EQ(VqxVEZOConfigureUserOptions(ws, row.key, row.value), row.accepted) << row.key << "=" << row.value;
    EXPECT_TRUE(row.effect(ws)) << row.key << "=" << row.value;
    if (!row.accepted) {
      EXPECT_EQ(std::string(ws->OptionString), before) << row.key;
    }
  }
  // Accepted options appear in the order given and with the caller's spelling, as the lower-case
  // anonymousaccess shows.
  EXPECT_EQ(std::string(ws->OptionString),
            "UserExpirationDays=365;ReleaseFreeMemoryMinutes=0;ActiveDiscovery=enabled;anonymousaccess=no");
  // Saved: the generated copy holds the header and the options only.
  VqxVEZOSaveVqxvezdIniFile(ws);
  std::string saved = Slurp(ws->Wbem() + "/homepage/vqxvezd.ini");
  EXPECT_EQ(saved.rfind("; This is a generated file.", 0), 0u);
  // In memory the options are joined by ';', in the file each has its own CRLF line under the
  // section header.
  EXPECT_NE(saved.find("\r\n\r\n[VEZDConfiguration]\r\nUserExpirationDays=365\r\nReleaseFreeMemoryMinutes=0\r\n"),
            std::string::npos);
}

TEST_F(Forms, HomePageListAndVersions) {
  // "Fi" is accepted as a short form of File. The unknown key Other ends the list, so d.htm after
  // it is left out and three entries remain.
  auto files = HomePageFiles("[HomePageFiles]\nFile=index.htm ; UseNewer & CopyVersion\nFile=a.htm;CopyAlways\n"
                             "Fi=b.htm\nOther=c.htm\nFile=d.htm\n");
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].name, "index.htm");
  // Modes are bits that add up: the two options of index.htm give 6, CopyAlways alone gives 1.
  EXPECT_EQ(files[0].mode, 6u);
  EXPECT_EQ(files[1].mode, 1u);
  EXPECT_EQ(files[2].name, "b.htm");
  std::string src = ext + "/v1.htm", dst = ext + "/v2.htm";
  // Without the newer flag only a higher source version is copied; with it an equal version is
  // copied too, but 1.9 over 2.0 is not. A source without a version does not replace a target that
  // has one.
  struct {
    const char* source;
    const char* target;
    bool newer;
    int copy;
  } rows[] = {{"Version=2.1", "Version=2.0", false, 1}, {"Version=1.9", "x Version=2.0", true, 0},
              {"Version=2.0", "Version=2.0", true, 1},  {"Version=2.0", "Version=2.0", false, 0},
              {"no pair", "Version=1.0", true, 0}};
  for (const auto& row : rows) {
    Spit(src, row.source);
    Spit(dst, row.target);
    EXPECT_EQ(CheckHomePageVersion(src, dst, row.newer), row.copy) << row.source << " vs " << row.target;
  }
  // With no target the source is copied whatever its version; here it still holds "no pair" from
  // the last row.
  unlink(dst.c_str());
  EXPECT_EQ(CheckHomePageVersion(src, dst, false), 1);
}

TEST_F(Forms, ComponentIniKeys) {
  // Only keys of [AgentConfiguration] count, until the next section starts. Short forms come back
  // as full names ("Na" as Name, "Vers" as Version), blanks around '=' are dropped, and empty
  // values and unknown keys are skipped.
  ComponentIni c = ParseComponentIni("a.ini", "[Other]\nName=no\n[AgentConfiguration]\nNa=Agent\nDescription=\n"
                                              "Vers = 1.2\nUnknown=x\n[Next]\nHelpMap=m\n");
  std::vector<std::pair<std::string, std::string>> want = {{"Name", "Agent"}, {"Version", "1.2"}};
  EXPECT_EQ(c.keys, want);
  EXPECT_TRUE(ParseComponentIni("b.ini", "[Other]\nName=x\n").keys.empty());
}

TEST_F(Forms, ExportedTablesReplaceAndSkipEntriesWithoutCallback) {
  auto tag = [](IsapiECB*, VEZOTagWriter, int) { return 1; };
  // An entry with a null name ends a table, so every table needs one.
  VEZOExportedTag good[] = {{"One", tag}, {"Two", tag}, {nullptr, nullptr}};
  VEZOExportedTag bad[] = {{"Three", nullptr}, {"Four", tag}, {nullptr, nullptr}};
  VEZOExportedTag empty[] = {{nullptr, nullptr}};
  EXPECT_EQ(VEZOExportHtmlTags(inst->ws, "/agent", good), 0u);
  // The path is compared without case, so this replaces the table of "/agent". The result 10
  // reports the entry without a callback, but does not keep Four from being registered.
  EXPECT_EQ(VEZOExportHtmlTags(inst->ws, "/AGENT", bad), 10u);
  // An empty table is accepted and leaves the registered one in place, as the checks below show.
  EXPECT_EQ(VEZOExportHtmlTags(inst->ws, "/agent", empty), 0u);
  ASSERT_EQ(inst->ws->ExportedTags.size(), 1u);
  ASSERT_EQ(inst->ws->ExportedTags[0].tags.size(), 2u);
  EXPECT_STREQ(inst->ws->ExportedTags[0].tags[0].Name, "Four");
}

TEST_F(Forms, JavaScriptAndHtmlEscapes) {
  // '<' and '>' are written as hex escapes so that "</script>" inside a string cannot end the
  // script element in the browser.
  EXPECT_EQ(JsEscaped("a\"b'c\\d</script>\n"), "a\\\"b\\'c\\\\d\\x3C/script\\x3E\\x0A");
  EXPECT_EQ(Escaped("<a href='x'>&\"</a>"), "&lt;a href=&#39;x&#39;&gt;&amp;&quot;&lt;/a&gt;");
}

// ------------------------------------------------------------------ debug

class DebugModule : public ::testing::Test {
 protected:
  torvex::testing::TempRoot root;
  // The debug settings are shared by the whole process. They are read as the fixture is
  // constructed, before the test changes them, and TearDown restores them even after a failed
  // check.
  uint32_t mask = Debug().mask.load();
  uint32_t limit = Debug().byteLimit.load();
  void TearDown() override {
    Debug().mask.store(mask);
    Debug().byteLimit.store(limit);
  }
};

TEST_F(DebugModule, RingFileRestartsAtNineFromABadPosition) {
  std::string path = torvex::root_path("/ring.bug");
  // The first 9 bytes are the write position as 8 hex digits and a newline, so data starts at
  // offset 9. From each of these heads the write starts there: 9 + 3 = 12, written as 0000000C,
  // and "new" replaces only "old".
  for (const char* head : {"00000000\n", "007A1201\n", "zzzzzzzz\n"}) {
    Spit(path, std::string(head) + "old text");
    DebugFileWrite(path.c_str(), "new", 3, kDebugFileLimit);
    EXPECT_EQ(Slurp(path), "0000000C\nnew text") << head;
  }
  // A good position is continued: offset 12 is just past "new", so "more" covers "text" and the
  // position becomes 12 + 4 = 16, or 00000010.
  Spit(path, "0000000C\nnewtext");
  DebugFileWrite(path.c_str(), "more", 4, kDebugFileLimit);
  EXPECT_EQ(Slurp(path), "00000010\nnewmore");
  // The reader starts past the write position's line and wraps at 9.
  Spit(path, "0000000E\nabc\nsecond\nthird\n");
  // Offset 0x0E falls on the 'e' of "second". The rest of that cut line is skipped, "third" is
  // read as the older text, then bytes 9 to 13 follow.
  EXPECT_EQ(DebugFileText(path), "third\nabc\ns");
}

TEST_F(DebugModule, HexDumpByteLimit) {
  std::string data(64, 'x');
  // The 64 bytes make four lines of 16. A limit of 32 keeps the first line and the last two, 16
  // keeps only the last line, and 0 means no limit.
  struct {
    uint32_t limit;
    std::vector<std::string> starts;
  } rows[] = {{32, {"00000000", "...", "00000020", "00000030"}},
              {16, {"...", "00000030"}},
              {0, {"00000000", "00000010", "00000020", "00000030"}}};
  for (const auto& row : rows) {
    Debug().byteLimit.store(row.limit);
    std::string out;
    DebugHexDump(&out, nullptr, data.data(), data.size());
    std::vector<std::string> starts;
    // Reduces each line to its 8-digit offset or to "...". Each line has to end in a newline:
    // without one, end + 1 would wrap to 0 and the loop would start over.
    for (size_t at = 0; at < out.size();) {
      size_t end = out.find('\n', at);
      starts.push_back(out.substr(at, out.compare(at, 3, "...") == 0 ? 3 : 8));
      at = end + 1;
    }
    EXPECT_EQ(starts, row.starts) << row.limit;
  }
}

TEST_F(DebugModule, CategoryFormAndToggles) {
  Debug().mask.store(0x200);
  // The categories sent replace the mask, so the old 0x200 is gone afterwards.
  DebugCategoryFormInput("DebugByteLimit=48&category=2");
  EXPECT_EQ(Debug().mask.load(), 2u);
  EXPECT_EQ(Debug().byteLimit.load(), 48u);
  std::string list = DebugCategoryList();
  EXPECT_NE(list.find("http          is ENABLED\n"), std::string::npos);
  // First and last occurrence being the same means exactly one category is enabled.
  EXPECT_EQ(list.find("ENABLED"), list.rfind("ENABLED"));
  EXPECT_NE(DebugCategoryForm().find("value=2 checked>http"), std::string::npos);
  DebugCategoryFormInput("DebugByteLimit=1");   // no category item: the mask stays
  EXPECT_EQ(Debug().mask.load(), 2u);
  // The beginning of a name is enough: "sec" flips the security bit 0x10000, next to the 2 already
  // set. An unknown name and an empty line must change nothing.
  DebugToggleCategory("sec\n");
  DebugToggleCategory("nosuchname\n");
  DebugToggleCategory("\n");
  EXPECT_EQ(Debug().mask.load(), 0x10002u);
}

TEST_F(DebugModule, ConsoleTogglesACategoryByItsBeginning) {
  Debug().mask.store(0x200);
  // The 9 bytes leave out the string's closing NUL, which would otherwise be read as input. The
  // stream is only read, so the literal behind the cast is not written.
  FILE* in = fmemopen(const_cast<char*>("c\nsec\nx\n\n"), 9, "r");
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  Debug().console.store(true);
  DebugSetConsoleStreams(in, out);
  DebugConsole();
  // Takes the streams away from the module before they are closed below.
  DebugSetConsoleStreams(nullptr, nullptr);
  Debug().console.store(false);
  fclose(in);
  fclose(out);
  // The memory stream settles text and size only on a flush or close, so they are read after
  // fclose. The buffer then belongs to the caller, hence the free.
  std::string said(text, size);
  free(text);
  EXPECT_NE(said.find("select category = \nsecurity      is ENABLED\n"), std::string::npos) << said;
  EXPECT_NE(said.find("Debug: x\n"), std::string::npos);
  EXPECT_EQ(Debug().mask.load(), 0x10200u);
}

}  // namespace
}  // namespace vezo
