/*
 * Checks port selection, request parsing, answer formatting, the list of registered extensions and
 * the pool copy of a host entry. Most tests run a table of inputs and expected results through one
 * function and print the input when a row fails. The tests of the extension list share a fixture
 * that builds a temporary root and an instance on port 2301 anew for each test, and they take the
 * lock around direct lookups and changes. The formatter test reads back real bytes from a socket
 * pair.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include "httpserver/test_instance.h"
#include "httpserver/vezd.h"
#include "platform/testing/temp_root.h"

namespace vezo {
namespace {

// The ports NextPort offers one after another (each taken as failed).
std::vector<uint32_t> PortSequence(uint32_t flags, uint16_t port, uint16_t low, uint16_t high, uint32_t word,
                                   size_t limit = 4) {
  VEZOConfiguration cfg{};
  cfg.Flags = flags;
  cfg.Port = port;
  cfg.PortRangeLow = low;
  cfg.PortRangeHigh = high;
  WorkingSet ws;
  ws.Configuration = &cfg;
  // The starting word holds a port and, in some cases, a flag such as PORT_REBIND. limit bounds
  // the loop; a result shorter than limit means NextPort ran out of ports.
  ws.Port.store(word);
  std::vector<uint32_t> out;
  while (out.size() < limit && NextPort(&ws)) out.push_back(ws.CurrentPort());
  return out;
}

TEST(Ports, NextPortSequences) {
  EXPECT_EQ(PortSequence(0, 0, 0, 0, 0), (std::vector<uint32_t>{2301, 49400, 49401, 49402}));
  EXPECT_EQ(PortSequence(0, 0, 0, 0, 0, 200).back(), 49500u);
  // 2301 and the 101 ports from 49400 to 49500 make 102. The limit of 200 is not reached, so
  // NextPort itself ends the sequence.
  EXPECT_EQ(PortSequence(0, 0, 0, 0, 0, 200).size(), 102u);
  EXPECT_EQ(PortSequence(VEZO_CFG_PRIVATE_RANGE, 0, 0, 0, 0), (std::vector<uint32_t>{49501, 49502, 49503, 49504}));
  EXPECT_EQ(PortSequence(VEZO_CFG_PRIVATE_RANGE | VEZO_CFG_WELL_KNOWN_PORT, 2301, 0, 0, 0, 200).size(), 100u);
  // Both ends of the configured range are offered, and the sequence stops at three although four
  // were allowed. With the flag on the next line, 2301 takes the place of 8080.
  EXPECT_EQ(PortSequence(0, 8080, 9000, 9001, 0), (std::vector<uint32_t>{8080, 9000, 9001}));
  EXPECT_EQ(PortSequence(VEZO_CFG_WELL_KNOWN_PORT, 8080, 9000, 9001, 0), (std::vector<uint32_t>{2301, 9000, 9001}));
  // Re-binding keeps the port once, then moves on.
  EXPECT_EQ(PortSequence(0, 0, 0, 0, PORT_REBIND | 49410, 2), (std::vector<uint32_t>{49410, 49411}));
  // A re-bind of a port outside the range starts over.
  EXPECT_EQ(PortSequence(0, 0, 0, 0, PORT_REBIND | 40000, 2), (std::vector<uint32_t>{2301, 49400}));
  // Back to the well-known port; when that fails the old port comes next.
  EXPECT_EQ(PortSequence(0, 0, 0, 0, PORT_BACK_TO_WELL_KNOWN | 49400, 2), (std::vector<uint32_t>{2301, 49400}));
}

// The three date forms of HTTP all come out in the first one. The two-digit year 94 becomes 1994
// and 04 becomes 2004, and a day written " 6" gains a zero. Text that is no date comes back
// unchanged, at full length.
TEST(Parsing, IfModifiedSinceForms) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT"},
      {"Sunday, 06-Nov-94 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT"},
      {"Sunday, 06-Nov-04 08:49:37 GMT", "Sun, 06 Nov 2004 08:49:37 GMT"},
      {"Sun Nov  6 08:49:37 1994", "Sun, 06 Nov 1994 08:49:37 GMT"},
      {"Sun Nov 16 08:49:37 1994", "Sun, 16 Nov 1994 08:49:37 GMT"},
      {"garbage", "garbage"},
      {"", ""},
  };
  std::pmr::memory_resource* r = std::pmr::get_default_resource();
  for (const Case& c : cases) {
    pstring v(c.in, r);
    NormaliseIfModifiedSince(v);
    EXPECT_EQ(v, c.out) << c.in;
  }
  pstring longer(std::string(250, 'x'), r);
  NormaliseIfModifiedSince(longer);
  EXPECT_EQ(longer.size(), 250u);
}

// The third input has 13 characters, so the last is dropped and the 12 before it are decoded. In
// the fourth, the group after the padding is ignored.
TEST(Parsing, Base64OfCredentials) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"dXNlcjpwYXNz", "user:pass"},
      {"YWJjZA==", "abcd"},
      {"dXNlcjpwYXNzX", "user:pass"},   // cut to a multiple of 4
      {"YQ==YWJj", "a"},                // stops at the group holding "="
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeBase64(c.in), c.out) << c.in;
}

// The first three codes have rows in the phrase table; the others get the class text. 410 has no
// row although 409 and 411 do, and 99 and 650 lie outside the named classes.
TEST(Responses, ReasonPhrases) {
  struct Case {
    uint32_t code;
    const char* text;
  } cases[] = {{200, "Ok"},
               {450, "Vyr Login Required"},
               {510, "Not Extended"},
               {410, "Status Code Class, Client Error, Code 410"},
               {650, "Status Code Class, Reserved, Code 650"},
               {99, "Status Code Class, Reserved, Code 99"},
               {299, "Status Code Class, Success, Code 299"}};
  for (const Case& c : cases) {
    char out[96];
    EXPECT_STREQ(VqxVEZOReasonPhrase(c.code, out, sizeof out), c.text) << c.code;
  }
}

TEST(Responses, HeaderFormatter) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  std::atomic<int> s{pair[0]};
  EXPECT_EQ(VqxVEZOSendHttpString(&s, "X-Bad: %x", 5), 0);
  EXPECT_EQ(VqxVEZOSendHttpString(&s, nullptr), 0);
  EXPECT_EQ(VqxVEZOSendHttpString(&s, "HTTP/%d.%d %3d %s", 1, 0, 42, "Odd"), 1);
  EXPECT_EQ(VqxVEZOSendHttpString(&s, "100%%"), 0);
  EXPECT_EQ(VqxVEZOSendHttpString(&s, ""), 1);
  char buffer[256] = {};
  // No Gathering exists here, so both good lines are already in the stream and one read takes them
  // together. The exact match also shows that the refused formats sent nothing, and 42 fills three
  // places as " 42". MSG_DONTWAIT keeps the test from hanging on an empty socket.
  ssize_t n = recv(pair[1], buffer, sizeof buffer - 1, MSG_DONTWAIT);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "HTTP/1.0  42 Odd\r\n\r\n");
  close(pair[0]);
  close(pair[1]);
}

// The dates of the Date, Last-modified and cookie lines: written digit by
// digit for ordinary fields, and the same text as the general form for odd ones.
TEST(Responses, HttpDates) {
  struct Case {
    struct tm t;
    const char* text;
  };
  auto at = [](int year, int mon, int mday, int hour, int min, int sec, int wday) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = mon;
    t.tm_mday = mday;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    t.tm_wday = wday;
    return t;
  };
  // The first five rows are in the ordinary ranges, including second 60 and year 905, padded to
  // 0905. The other three need the general form: in the last, month 12 folds to Jan, weekday -1 to
  // Sat, and year -5 fills four places with its sign, as -005.
  const Case cases[] = {
      {at(2026, 11, 15, 17, 38, 9, 2), "Tue, 15 Dec 2026 17:38:09 GMT"},
      {at(1970, 0, 1, 0, 0, 0, 4), "Thu, 01 Jan 1970 00:00:00 GMT"},
      {at(2038, 0, 19, 3, 14, 7, 2), "Tue, 19 Jan 2038 03:14:07 GMT"},
      {at(1999, 5, 30, 23, 59, 60, 3), "Wed, 30 Jun 1999 23:59:60 GMT"},
      {at(905, 1, 3, 1, 2, 3, 0), "Sun, 03 Feb 0905 01:02:03 GMT"},
      {at(12026, 0, 1, 0, 0, 0, 1), "Mon, 01 Jan 12026 00:00:00 GMT"},
      {at(2026, -1, 100, 24, 61, -1, 8), "Mon, 100 Dec 2026 24:61:-1 GMT"},
      {at(-5, 12, 1, 0, 0, 0, -1), "Sat, 01 Jan -005 00:00:00 GMT"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatHttpDate(c.t), c.text);
}

// A file name is hidden unless its type is a listed one, so "/README" is hidden too. Directory
// names count only as a whole, in any letter case and with either slash: "/html_datax/a.htm" stays
// visible.
TEST(Requests, PrivateNamesOfTheExtensionBase) {
  struct Case {
    const char* path;
    bool hidden;
  } cases[] = {
      // Settings, editor and backup copies, templates, logs: not listed.
      {"/vqxvezd.ini", true}, {"/VQXVEZD.INI", true}, {"/vqxvezd.ini~", true}, {"/vqxvezd.ini.bak", true},
      {"/.vqxvezd.ini.swp", true}, {"/a/b.tpl", true}, {"/x.bug", true}, {"/x.htm~", true}, {"/x.html.orig", true},
      {"/x.htmx", true}, {"/README", true}, {"/a/b", true}, {"/x.", true}, {"/x.frm", true},
      // Rendered pages and generated help, whatever the name.
      {"/html_data/x.htm", true}, {"/webovant/sysgen/a.htm", true}, {"/a\\HTML_DATA\\x.htm", true},
      {"sysgen/x.js", true},
      // Default documents and the types of the table.
      {"/", false}, {"/dir/", false}, {"/index.htm", false}, {"/INDEX.HTM", false}, {"/a.html", false},
      {"/html_datax/a.htm", false}, {"/images/a.gif", false}, {"/site.css", false}, {"/md5.js", false},
      {"/a.txt", false}, {"/a.pdf", false}, {"/a.b.jpg", false}};
  for (const Case& c : cases) EXPECT_EQ(IsPrivatePath(c.path), c.hidden) << c.path;
}

// The length covers the prefix without the path after it: 6 for "/Proxy", 10 for "/127_0_0_1" and
// 5 for "/2301" make 21. A missing address part, a part of 256, a port of 70000 or a letter stuck
// to the port gives 0.
TEST(Requests, ProxyPrefixes) {
  struct Case {
    const char* text;
    size_t length;
    uint32_t port;
  } cases[] = {{"/Proxy/127_0_0_1/2301/echo", 21, 2301}, {"/proxy/10_1_2_3/49501", 21, 49501},
               {"/Proxy/1_2_3/80/x", 0, 0},             {"/Proxy/1_2_3_256/80", 0, 0},
               {"/Proxy/1_2_3_4/70000", 0, 0},          {"/Proxy/1_2_3_4/80x", 0, 0},
               {"/other", 0, 0}};
  for (const Case& c : cases) {
    uint8_t a[4] = {};
    uint32_t port = 0;
    EXPECT_EQ(ParseProxyPrefix(c.text, a, &port), c.length) << c.text;
    if (c.length) {
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
}

// The marker may stand anywhere and in any letter case. "toolongname" has 11 characters where 8
// are allowed, "../x" has no valid first character, and "a b" stops at a space instead of ">";
// each gives an empty name.
TEST(Responses, NamedForms) {
  struct Case {
    const char* body;
    const char* name;
  } cases[] = {{"<!.DOCFORM=vqxhsrf>\r\n<html>", "vqxhsrf"},
               {"x <!.docform=A_1> y", "A_1"},
               {"<!.DOCFORM=toolongname>", ""},
               {"<!.DOCFORM=../x>", ""},
               {"<!.DOCFORM=>", ""},
               {"<!.DOCFORM=a b>", ""},
               {"<html>", ""}};
  for (const Case& c : cases) EXPECT_EQ(DocFormName(c.body), c.name) << c.body;
}

// The digits are in base 32, padded with 0 to the width asked for: 31 is the last digit, Y, and 32
// carries to 10. 1024 is 32 * 32, so two digits keep only the 18, written J.
TEST(Names, IdCharacters) {
  EXPECT_EQ(IdCharacters(0, 6), "000000");
  EXPECT_EQ(IdCharacters(31, 2), "0Y");
  EXPECT_EQ(IdCharacters(32, 2), "10");
  EXPECT_EQ(IdCharacters(1024 + 18, 2), "0J");   // higher digits dropped
  EXPECT_EQ(UniqueName().size(), 8u);
  EXPECT_NE(UniqueName(), UniqueName());
}

class Extensions : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse, so the root exists before the
  // instance and outlives it.
  torvex::testing::TempRoot root;
  testing::TestInstance inst{"instance", 2301};

  // The URL to look up travels as the name of a reference that serves as the key. The lock covers
  // the search only and is released before the caller uses the result.
  VEZOIsapiReference* Find(const char* name, uint32_t flags, const char* script = "") {
    VEZOIsapiReference key{};
    key.Size = kVEZOIsapiReferenceSize;
    CopyText(key.Name, sizeof key.Name, name);
    CopyText(key.Script, sizeof key.Script, script);
    CriticalSection cs(2, "test", __LINE__);
    return FindIsapi(inst.ws, &key, nullptr, flags);
  }
  // The redirect goes in front of the name, which tells an own entry from one of another instance
  // with the same name.
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (VEZOIsapiReference* r = inst.ws->Extensions; r != nullptr; r = r->Next)
      out.push_back(std::string(r->Redirect) + r->Name);
    return out;
  }
};

TEST_F(Extensions, OriginCheckOfBrowserRequests) {
  struct Row {
    std::vector<std::pair<const char*, const char*>> headers;
    bool other;
  } rows[] = {
      {{}, false},                                                    // a tool: nothing to judge by
      {{{"Host", "127.0.0.1:2301"}}, false},
      {{{"Sec-Fetch-Site", "same-origin"}, {"Host", "127.0.0.1:2301"}}, false},
      {{{"Sec-Fetch-Site", "none"}}, false},                           // typed or bookmarked
      {{{"Sec-Fetch-Site", "same-site"}}, true},                       // another port of the host
      {{{"Sec-Fetch-Site", "cross-site"}}, true},
      {{{"sec-fetch-site", "CROSS-SITE"}}, true},
      {{{"Host", "127.0.0.1:2301"}, {"Origin", "http://127.0.0.1:2301"}}, false},
      {{{"Host", "LOCALHOST:2301"}, {"Origin", "http://localhost:2301"}}, false},
      {{{"Host", "127.0.0.1:2301"}, {"Origin", "http://127.0.0.1:8080"}}, true},
      {{{"Host", "127.0.0.1:2301"}, {"Origin", "http://127.0.0.1"}}, true},
      {{{"Host", "example.org"}, {"Origin", "http://example.org:80"}}, false},
      {{{"Host", "127.0.0.1:2301"}, {"Origin", "https://127.0.0.1:2301"}}, true},
      {{{"Host", "127.0.0.1:2301"}, {"Origin", "null"}}, true},
      {{{"Origin", "http://127.0.0.1:2301"}}, true},                  // nothing to compare with
      {{{"Host", "127.0.0.1:2301"}, {"Referer", "http://127.0.0.1:2301/vqxopts.htm?a=1"}}, false},
      {{{"Host", "127.0.0.1:2301"}, {"Referer", "http://127.0.0.1:2301.evil.example/x"}}, true},
      {{{"Host", "127.0.0.1:2301"}, {"Referer", "http://127.0.0.1:9/x"}}, true},
      {{{"Host", "127.0.0.1:2301"}, {"Origin", "http://127.0.0.1:2301"}, {"Referer", "http://10.0.0.1:2301/"}}, true},
      {{{"Sec-Fetch-Site", "same-origin"}, {"Host", "127.0.0.1:2301"}, {"Origin", "http://127.0.0.1:9"}}, true},
  };
  // Each header present has to agree: an Origin with another host, port or scheme counts as
  // another origin even when Sec-Fetch-Site says same-origin. Hosts compare without regard to
  // case, and for http a missing port equals 80. The collected text names the row that failed.
  for (const Row& r : rows) {
    testing::TestRequest q(inst.ws, "/vqxopts.htm");
    std::string what;
    for (const auto& [name, value] : r.headers) {
      q.b->Headers.emplace_back(name, value, &q.b->resource);
      what += std::string(name) + ": " + value + "; ";
    }
    EXPECT_EQ(FromAnotherOrigin(q.b), r.other) << what;
  }
}

TEST_F(Extensions, FindIsapiKinds) {
  ASSERT_EQ(inst.Register("/"), 0u);
  ASSERT_EQ(inst.Register("echo"), 0u);
  ASSERT_EQ(inst.Register("/script/app"), 0u);
  {
    CriticalSection cs(2, "test", __LINE__);
    for (VEZOIsapiReference* r = inst.ws->Extensions; r; r = r->Next)
      if (strcmp(r->Name, "/script/app") == 0) CopyText(r->Script, sizeof r->Script, "/app.dll");
  }
  // With flags 1 the root serves a URL that has no better match; with 0 nothing does. A name
  // matches whole path parts only, so "/echoes" is not "/echo". The instance's own proxy prefix is
  // skipped before matching, and "echo", registered without a slash, is found as "/echo".
  struct Case {
    const char* url;
    uint32_t flags;
    const char* script;
    const char* found;
  } cases[] = {
      {"/echo/a", 3, "", "/echo"},                    // full name
      {"/echo", 0, "", "/echo"},
      {"/echoes", 3, "", "/"},                        // not a path prefix: host root
      {"/x/y", 1, "", "/"},
      {"/x/y", 0, "", nullptr},
      {"/other", 3, "/app.dll", "/script/app"},       // script first
      {"/Proxy/127_0_0_1/2301/echo/z", 3, "", "/echo"},
      {"/Proxy/127_0_0_1/49501/echo/z", 3, "", nullptr},   // another instance's prefix
  };
  for (const Case& c : cases) {
    VEZOIsapiReference* r = Find(c.url, c.flags, c.script);
    if (c.found == nullptr) {
      EXPECT_EQ(r, nullptr) << c.url;
    } else {
      ASSERT_NE(r, nullptr) << c.url;
      EXPECT_STREQ(r->Name, c.found) << c.url;
    }
  }
  EXPECT_EQ(Find("", 3), nullptr);
}

TEST_F(Extensions, ReRegistrationKeepsTheFirstIdAndTakesTheNewFields) {
  ASSERT_EQ(inst.Register("/tool", 0x4), 0u);
  // Kept as a separate string, because the second registration updates the entry and comparing the
  // entry with itself would prove nothing.
  std::string id = inst.ws->Extensions->ExtensionId;
  EXPECT_EQ(id.rfind("testhost:", 0), 0u);
  VEZOIsapiExtension e{};
  e.Size = kVEZOIsapiExtensionSize;
  CopyText(e.Name, sizeof e.Name, "/tool");
  CopyText(e.UrlBase, sizeof e.UrlBase, "\\opt\\tool\\\\");
  e.Flags = 0x8;
  ASSERT_EQ(VEZORegisterIsapiExtension(inst.ws, &e), 0u);
  ASSERT_EQ(Names().size(), 1u);
  VEZOIsapiReference* r = inst.ws->Extensions;
  EXPECT_EQ(r->ExtensionId, id);
  // The new flags replace the old ones: 0x8, not 0x4 | 0x8 = 0xC.
  EXPECT_EQ(r->Flags, 0x8u);
  // Backslashes become slashes, the trailing ones are dropped, and the temporary root is put in
  // front.
  EXPECT_EQ(std::string(r->UrlBase), root.dir() + "/opt/tool");
  // The lists of the first registration stay when the second brings none.
  EXPECT_EQ(r->DescriptionCount, 2u);
  EXPECT_STREQ(r->Description[0].Content, "an extension");
  // Bad records change nothing.
  e.Size = 1083;
  EXPECT_EQ(VEZORegisterIsapiExtension(inst.ws, &e), 2u);
  // The right size is put back so that the empty name alone causes the refusal.
  e.Size = kVEZOIsapiExtensionSize;
  e.Name[0] = '\0';
  EXPECT_EQ(VEZORegisterIsapiExtension(inst.ws, &e), 2u);
  EXPECT_EQ(Names().size(), 1u);
}

TEST_F(Extensions, DuplicateOfAnotherInstanceIsRemoved) {
  ASSERT_EQ(inst.Register("/"), 0u);
  ASSERT_EQ(inst.Register("/x"), 0u);
  VEZOIsapiReference other{};
  other.Size = kVEZOIsapiReferenceSize;
  CopyText(other.Name, sizeof other.Name, "/x");
  CopyText(other.Redirect, sizeof other.Redirect, "/Proxy/127_0_0_1/49501");
  CopyText(other.HostInetPort, sizeof other.HostInetPort, "49501");
  other.HttpExtensionProc = [](IsapiECB*) -> uint32_t { return 1; };
  {
    CriticalSection cs(2, "test", __LINE__);
    ASSERT_EQ(VqxVEZORegisterIsapiReference(inst.ws, &other, nullptr), 0u);
  }
  EXPECT_EQ(Names().size(), 3u);
  // Another instance's reference serves its name when no own one has it.
  VEZOIsapiReference* byName = Find("/x/y", 2);
  ASSERT_NE(byName, nullptr);
  // Registering the own name again drops the entry that points to port 49501 and adds no second
  // own one, so three entries become two.
  ASSERT_EQ(inst.Register("/x"), 0u);
  EXPECT_EQ(Names(), (std::vector<std::string>{"/Proxy/127_0_0_1/2301/", "/Proxy/127_0_0_1/2301/x"}));
}

}  // namespace
}  // namespace vezo

namespace vezo {
namespace {

// The one-block copy of a host entry holds its aliases and addresses inside
// the block it asked for (an overrun breaks the pool's next allocation).
TEST(HostEntity, CopyFitsItsBlock) {
  char name[] = "machine.example";
  char a1[] = "m", a2[] = "alias.two";
  char* aliases[] = {a1, a2, nullptr};
  uint8_t addr[3][4] = {{10, 0, 0, 1}, {192, 168, 1, 7}, {172, 16, 0, 9}};
  char* addresses[] = {reinterpret_cast<char*>(addr[0]), reinterpret_cast<char*>(addr[1]),
                       reinterpret_cast<char*>(addr[2]), nullptr};
  hostent h{};
  h.h_name = name;
  h.h_aliases = aliases;
  h.h_addrtype = AF_INET;
  h.h_length = 4;
  h.h_addr_list = addresses;
  // Names of 0 to 7 characters change the space needed one byte at a time, so a size counted
  // without alignment padding would show up in some round.
  for (int names = 0; names < 8; names++) {
    uint32_t root = 0;
    uint64_t group = kNoGroup;
    name[names] = '\0';
    hostent* copy = nullptr;
    uint32_t size = 0, aliasCount = 0, addressCount = 0;
    ASSERT_EQ(CopyHostEntity(&root, &group, &h, &copy, &size, &aliasCount, &addressCount), 3u);
    // The literal supplies the character that was cut, so the next round starts from the whole
    // name.
    name[names] = "machine.example"[names];
    const char* end = reinterpret_cast<const char*>(copy) + size;
    // The last address with its 4 bytes, and the last alias with its ending zero, must finish
    // inside the reported size.
    EXPECT_LE(reinterpret_cast<const char*>(copy->h_addr_list[2]) + 4, end);
    EXPECT_LE(copy->h_aliases[1] + strlen(copy->h_aliases[1]) + 1, end);
    EXPECT_EQ(memcmp(copy->h_addr_list[1], addr[1], 4), 0);
    EXPECT_STREQ(copy->h_aliases[1], "alias.two");
    EXPECT_NE(VqxVEZOCallocMemory(&root, &group, 1, 64, "test", __LINE__), nullptr);
    VqxVEZOFreePools(root, "test", __LINE__);
  }
}

}  // namespace
}  // namespace vezo
