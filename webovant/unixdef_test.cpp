/*
 * Tests the resource texts, number conversions, directory search, error reports and path
 * lower-casing declared in UnixDef.h and Errors.h. Most checks compare exact text, often from a
 * table of cases. Several of the functions depend on state of the whole process: the held refresh
 * timeout, the location switch, the report sink with its page, and TORVEX_ROOT. Tests that touch
 * such state reset it first or put it back at the end, so that their order does not matter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "platform/testing/temp_root.h"
#include "webovant/Errors.h"
#include "webovant/UnixDef.h"

namespace webovant {
namespace {

TEST(Resources, LookupOrderAndUniqueIdentifiers) {
  struct Case {
    int id;
    const char* text;
  } cases[] = {
      {IDS_TIMEOUT, "1"},                                                     // settings
      {250, "Default"},                                                       // settings
      {212, "Cannot connect to computer/community string:"},                  // messages
      {219, ""},                                                              // neither
      {IDS_USAGE, "Usage: webovant"},
      {IDS_WEBHELP_NAME_EQ_NAME, "name=\"Name\""},
      {IDS_HTTP_PORT_KEY, "System\\CurrentControlSet\\Services\\VqxWebMgmt\\Parameters"},
  };
  // The identifier is added to the failure message, as the loop would otherwise not show which
  // case failed.
  for (const Case& c : cases) EXPECT_EQ(ResourceText(c.id), c.text) << c.id;
  EXPECT_EQ(MessageText(IDS_TIMEOUT), "");   // a setting is not a message
  EXPECT_EQ(kMessageCount, 89);
  EXPECT_EQ(kSettingsCount, 22);
  std::set<int> ids;
  // insert() reports false for a value already present. Both loops fill the same set, so an
  // identifier used in both tables fails as well as one repeated within a table.
  for (int i = 0; i < kMessageCount; i++) EXPECT_TRUE(ids.insert(kMessageTable[i].id).second);
  for (int i = 0; i < kSettingsCount; i++) EXPECT_TRUE(ids.insert(kSettingsTable[i].id).second);
  EXPECT_EQ(ResourceInt(IDS_TIMEOUT), 1);
  EXPECT_EQ(ResourceInt(IDS_ENGLISH), 0);
}

TEST(Resources, RefreshTimeoutIsComputedOnceAndHeld) {
  // Drops a value that earlier code in this process may have made the function hold.
  ResetHeldSettings();
  // The setting is in milliseconds and the result in whole seconds, so 1 / 1000 gives 0.
  EXPECT_EQ(RefreshTimeoutSeconds(), 0);   // "1" ms
  EXPECT_EQ(RefreshTimeoutSeconds(), 0);
}

// Each case converts one number and says whether a complaint on stderr is expected. Negative
// numbers get a minus sign before their magnitude in any radix, so -255 in hex is "-FF", with
// upper-case digits. Radix 0, 1 and 17 are refused with an empty result.
TEST(Conversions, RadixTable) {
  struct Case {
    const char* what;
    std::string (*convert)(char*);
    const char* text;
    bool logs;
  } cases[] = {
      {"0 in hex", [](char* b) { return std::string(ultoa(0, b, 16)); }, "0", false},
      {"-255 in hex", [](char* b) { return std::string(itoa(-255, b, 16)); }, "-FF", false},
      {"4294967295", [](char* b) { return std::string(ultoa(4294967295UL, b, 10)); }, "4294967295", false},
      {"utoa max", [](char* b) { return std::string(utoa(0xFFFFFFFFu, b, 16)); }, "FFFFFFFF", false},
      {"most negative int", [](char* b) { return std::string(itoa(-2147483647 - 1, b, 10)); }, "-2147483648", false},
      {"ltoa -1", [](char* b) { return std::string(ltoa(-1, b, 10)); }, "-1", false},
      {"binary", [](char* b) { return std::string(itoa(5, b, 2)); }, "101", false},
      {"radix 17", [](char* b) { return std::string(ultoa(5, b, 17)); }, "", true},
      {"radix 1", [](char* b) { return std::string(itoa(5, b, 1)); }, "", true},
      {"radix 0", [](char* b) { return std::string(ltoa(5, b, 0)); }, "", true},
  };
  for (const Case& c : cases) {
    char buffer[80];
    // Fills the buffer with a visible character, so that a conversion that writes nothing or
    // leaves out the closing NUL can't pass by finding zeros there.
    std::memset(buffer, 'x', sizeof buffer);
    testing::internal::CaptureStderr();
    std::string got = c.convert(buffer);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.text) << c.what;
    if (c.logs) {
      // The text names ultoa for the refused itoa and ltoa cases too.
      EXPECT_NE(err.find("UnixDef::ultoa: Only base 1 to 16 is supported, input base = "), std::string::npos)
          << c.what;
      // One newline means that a refused radix is reported once, not again at each level of the
      // conversion.
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.what;
    } else {
      EXPECT_EQ(err, "") << c.what;
    }
  }
  // An array, because strupr() changes the text in place and a literal must not be written to.
  char t[] = "aBc1";
  EXPECT_STREQ(strupr(t), "ABC1");
}

TEST(DirectorySearch, MatchesWithOwnSizesAndNestedSearches) {
  torvex::testing::TempRoot root;
  // The five files have different lengths, so a size taken from the wrong file shows up.
  root.write_file("/d/a.ini", "12345");
  root.write_file("/d/b.txt", "1");
  root.write_file("/d/c.ini", "12");
  root.write_file("/d/sub/x.dgp", "abc");
  root.write_file("/d/sub/y.dgp", "abcd");
  std::map<std::string, uint32_t> found;
  _finddata_t f{};
  intptr_t h = _findfirst(root.path("/d/*.ini").c_str(), &f);
  ASSERT_NE(h, -1);
  int rc = 0;
  // _findfirst() has already filled f with the first match, so the body runs before the first
  // _findnext().
  for (; rc == 0; rc = _findnext(h, &f)) {
    found[f.name] = f.size;
    EXPECT_NE(f.time_write, 0);
    // A search inside the loop keeps its own pattern, and the outer one its own.
    _finddata_t g{};
    intptr_t inner = _findfirst(root.path("/d/sub/*.dgp").c_str(), &g);
    ASSERT_NE(inner, -1);
    // Starts at 1 for the match that _findfirst() delivered; the loop adds the second one, y.dgp.
    int n = 1;
    while (_findnext(inner, &g) == 0) n++;
    EXPECT_EQ(n, 2);
    EXPECT_EQ(_findclose(inner), 0);
  }
  EXPECT_EQ(_findclose(h), 0);
  // A map, because the order in which a directory lists its files is not fixed. b.txt must be
  // missing.
  EXPECT_EQ(found, (std::map<std::string, uint32_t>{{"a.ini", 5}, {"c.ini", 2}}));
  _finddata_t d{};
  intptr_t dirs = _findfirst(root.path("/d/s*").c_str(), &d);
  ASSERT_NE(dirs, -1);
  // The pattern matches nothing but the directory sub, so this is the attribute bit expected on a
  // directory.
  EXPECT_TRUE(d.attrib & 0x4000);
  _findclose(dirs);
  // No match and a missing directory both give -1, so there is no handle to close.
  EXPECT_EQ(_findfirst(root.path("/d/*.none").c_str(), &f), -1);
  EXPECT_EQ(_findfirst(root.path("/missing/*.ini").c_str(), &f), -1);
  EXPECT_EQ(_findclose(-1), -1);
}

TEST(Errors, LocationsTracesAndTheSink) {
  SetLocationSwitch(false);
  EXPECT_EQ(Location("a\\b\\File.cpp", 12), "");
  SetLocationSwitch(true);
  // Only the part after the last backslash is kept, and the text starts with a newline so that it
  // can be appended to a message.
  EXPECT_EQ(Location("a\\b\\File.cpp", 12), "\nLocation: File.cpp<12>");
  try {
    RaiseOutOfMemory(IDS_OUT_OF_MEMORY, 1, "x");
  } catch (const std::bad_alloc& e) {
    EXPECT_EQ(std::string(e.what()).find("Unable"), std::string::npos);
  }
  try {
    RaiseDirectoryError(IDS_TEMP_DIR_ERROR, 7, "Dir.cpp");
  } catch (const directory_error& e) {
    EXPECT_STREQ(e.what(), "Unable to create temporary files directory.\nLocation: Dir.cpp<7>");
  }
  // Reports reach the installed sink's page; a second installation is ignored.
  ExceptionReportHTML other;
  // The first installation counts. The null Page of other, checked near the end, shows that the
  // page went to the process sink instead.
  InstallReportSink(&ProcessReportSink());
  InstallReportSink(&other);
  std::ostringstream page;
  SetReportPage(&page);
  file_error cause("no file");
  // The trace adds its own text and place to the cause; Report() then adds where it was caught.
  // The page shows them in that order, from the cause outward, between two rows of 68 stars.
  ExceptionTrace trace(cause, "Render::op() ", "R.cpp", 3);
  trace.Report(MessageText(IDS_ERROR_REPORTED) + "main()", "W.cpp", 9);
  const std::string stars(68, '*');
  EXPECT_EQ(page.str(), "\n EXCEPTION HANDLING \n" + stars + "\nno file\n\nRender::op() \nLocation: R.cpp<3>\n\n" +
                            "Error reported in: main()\nLocation: W.cpp<9>\n" + stars);
  // The sink holds the address of a local stream, so it must be cleared before the stream goes out
  // of scope.
  SetReportPage(nullptr);
  trace.Report("nothing", "W.cpp", 10);   // no page: nothing written, no failure
  EXPECT_EQ(other.Page, nullptr);
  SetLocationSwitch(false);
}

}  // namespace
}  // namespace webovant

namespace webovant {
namespace {

TEST(Paths, LowerCasedBelowTheSystemRootOnly) {
  const char* saved = getenv("TORVEX_ROOT");
  // Copies the value now, since the pointer from getenv() may not survive the setenv() that
  // follows.
  std::string keep = saved ? saved : "";
  setenv("TORVEX_ROOT", "/tmp/Run.AbC", 1);
  // The root itself keeps its case, as it is a real directory with mixed case; only what follows
  // it is lowered. A path outside the root, as in the next check, is lowered whole.
  EXPECT_EQ(LowerSystemPath("/tmp/Run.AbC/OPT/Torvex/WEBOVANT/Index.TPL"), "/tmp/Run.AbC/opt/torvex/webovant/index.tpl");
  EXPECT_EQ(LowerSystemPath("/Elsewhere/A.GIF"), "/elsewhere/a.gif");
  // A variable that was not set is removed again, as an empty value would not be the same thing.
  if (saved) setenv("TORVEX_ROOT", keep.c_str(), 1); else unsetenv("TORVEX_ROOT");
}

}  // namespace
}  // namespace webovant
