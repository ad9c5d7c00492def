/*
 * Pins the exact results of the text utilities with literal inputs, many of them edge cases where
 * a caller could easily guess wrong. Most checks are independent calls, and tables of rows drive
 * the conversions and the field splitting. The file readers are fed from strings in memory through
 * fmemopen, so no test touches the disk. Order matters where a function remembers its position
 * between calls, as in the token loop and the GetParamS sequence.
 */
#include "deploy/mystring.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace torvex::deploy {
namespace {

TEST(MyString, SubstitutionAndEscaping) {
  // With the digit guard on, a match followed by a digit is left alone, so "%1" does not eat the
  // front of "%10". Without it the same text yields "X0".
  EXPECT_EQ(MultiSub("%1 and %10", "%1", "X", true), "X and %10");
  EXPECT_EQ(MultiSub("%1 and %10", "%1", "X", false), "X and X0");
  // An empty search string matches nothing, and the text comes back unchanged.
  EXPECT_EQ(MultiSub("abc", "", "X", true), "abc");
  EXPECT_EQ(stringReplace("aaa", "a", "aa"), "aaaaaa");  // scans on after each insert
  EXPECT_EQ(escapeXmlText(" a<b"), "a&lt;b");
  EXPECT_EQ(escapeXmlText("&\"'>"), "&amp;&quot;&apos;&gt;");
  // Unescaping is a single pass: "&amp;" becomes "&", and the "&lt;" this produces is not decoded
  // again.
  EXPECT_EQ(unescapeXmlText("&amp;lt;"), "&lt;");
  EXPECT_EQ(escapeXmlCDATA("x]]>y"), "x]]&gt;y");
  EXPECT_EQ(unescapeXmlCDATA(escapeXmlCDATA("]]&]]>")), "]]&]]>");
  EXPECT_EQ(URLEncode(" "), "%20");
  // "/", "?" and "=" pass through unencoded, while "&" does not.
  EXPECT_EQ(URLEncode("~a/b?c=d&e"), "~a/b?c=d%26e");
  EXPECT_EQ(URLEscapeChar(0xFF), "%FF");

  StringMap values{{"host", "tx6400"}, {"ip", "10.0.0.1"}};
  // A template is a comma-separated list in which a bare word is looked up in values and "text:"
  // gives a literal. The expected result puts a blank before the second looked-up value but none
  // before the literal "-". "%10" stays because the digit guard applies here too.
  StringMap templates{{"%1", "host,text:-,ip"}, {"%2", "text:fixed"}};
  EXPECT_EQ(StrProcessTemplates("%1 %2 %10", values, templates), "tx6400- 10.0.0.1 fixed %10");
}

TEST(MyString, NumbersAddressesAndDates) {
  // Results are padded to eight digits, so 255 gives 000000ff, while 4294967296 (2 to the 32nd)
  // needs nine. Text already starting with 0x is returned as it is, and other non-decimal text
  // gives an empty string.
  struct {
    const char* in;
    bool prefix;
    const char* out;
  } const hex[] = {{"4294967296", false, "100000000"}, {"4294967296", true, "0x100000000"},
                   {"255", false, "000000ff"},       {"12ab", false, ""},
                   {"0x1F", false, "0x1F"},           {"", false, ""}};
  for (const auto& h : hex) EXPECT_EQ(DecToHex64(h.in, h.prefix), h.out) << h.in;

  // Eight hex digits are read in pairs: C0 is 192, A8 is 168, 01 is 1 and 02 is 2. Text that is
  // already dotted passes through.
  EXPECT_EQ(GenerateDottedAddress("C0A80102"), "192.168.1.2");
  EXPECT_EQ(GenerateDottedAddress(" c0a80102 "), "192.168.1.2");
  EXPECT_EQ(GenerateDottedAddress("10.0.0.1"), "10.0.0.1");
  EXPECT_EQ(IPStringToLong("192.168.1.2"), 0xC0A80102ul);
  EXPECT_EQ(IPStringToLong("none"), 0ul);

  // The order argument says how the date fields are arranged: 1 is month, day, year; 2 is day,
  // month, year; 3 is year, month, day. Numeric fields keep their own width, so day "5" stays one
  // digit. An unknown order, an unknown month name or a time of only two digits gives an empty
  // string.
  struct {
    const char *date, *time;
    int order;
    const char* out;
  } const dates[] = {{"Mar/5/2002", "1230", 1, "2002-3-5T12:30:00"},
                     {"5-03-2002", "12:30:15", 2, "2002-03-5T12:30:15"},
                     {"2002 12 24", "235959", 3, "2002-12-24T23:59:59"},
                     {"Mar/5/2002", "12", 1, ""},
                     {"Foo/5/2002", "1230", 1, ""},
                     {"3/5/2002", "1230", 4, ""}};
  for (const auto& d : dates) EXPECT_EQ(GenXMLDateTimeFromStr(d.date, d.time, d.order), d.out) << d.date;
  // Time zero counts as "no date" and does not become 1970.
  EXPECT_EQ(GenXMLDateTimeFromLong(0), "");

  EXPECT_TRUE(StrArgIs("--Verbose", "verbose", true));
  EXPECT_FALSE(StrArgIs("--Verbose", "verbose", false));
  EXPECT_FALSE(StrArgIs("verbose", "verbose", true));
  EXPECT_EQ(StrHextol("ff zz"), 255);
  // Empty text counts as numeric, so callers that need a digit must test for emptiness themselves.
  EXPECT_TRUE(StrIsNumeric(""));
  EXPECT_EQ(PossAddSep("/tmp  ", '/'), "/tmp/");
  EXPECT_EQ(PossAddSep("/tmp/", '/'), "/tmp/");
}

TEST(MyString, Splitting) {
  // Each delimiter ends a field, so ",," yields an empty one and empty text yields one empty
  // field. Inside quotes delimiters are plain text, and a doubled quote stands for one.
  struct {
    const char* text;
    std::vector<std::string> fields;
  } const cases[] = {
      {"a,b,,c", {"a", "b", "", "c"}},
      {"", {""}},
      {"\"x,y\",z", {"x,y", "z"}},
      {"\"say \"\"hi\"\"\",2", {"say \"hi\"", "2"}},
      {"a;b,c", {"a", "b", "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(LoadDelimVecFromString(c.text, ",;"), c.fields) << c.text;

  std::string line = "  one, two ,three", token;
  // Delimiters are skipped before the token and the run after it is removed too, which is why the
  // rest starts at "two" and not at a comma or blank.
  ExtractToken(line, token, " ,");
  EXPECT_EQ(token, "one");
  EXPECT_EQ(line, "two ,three");
  std::string text = "key = value; rest", key, value;
  // Key and value are trimmed, but the remaining text keeps its leading blank.
  ExtractHeadPair(text, key, value, ";", '=');
  EXPECT_EQ(key, "key");
  EXPECT_EQ(value, "value");
  EXPECT_EQ(text, " rest");
  EXPECT_EQ(BreakStrSecond("a::b", "::"), ":b");  // after the first character of the match
  std::string f, s, t;
  ParseSepString("x|y", f, s, t, '|');
  EXPECT_EQ(f + "/" + s + "/" + t, "x/y/");
  char *p1, *p2, *p3, *p4;
  ParseControlString("a,,b,c,d,e", &p1, &p2, &p3, &p4);
  EXPECT_STREQ(p1, "a");
  EXPECT_STREQ(p2, "b");  // empty fields skipped
  EXPECT_STREQ(p3, "c");
  EXPECT_STREQ(p4, "d,e");
  // The parts are separate new[] arrays owned by the caller.
  for (char* p : {p1, p2, p3, p4}) delete[] p;
  std::string dir = "keep", file = "keep";
  GetDirAndFileNameFromURL("http://host:2301/path/page.htm", dir, file);
  EXPECT_EQ(dir, "host:2301");
  EXPECT_EQ(file, "/path/page.htm");
}

TEST(MyString, TokensFromAFile) {
  std::string text = "// a comment line\nalpha beta\n\ngamma // the rest of this line\n  delta\n";
  std::FILE* f = fmemopen(text.data(), text.size(), "r");
  ASSERT_NE(f, nullptr);
  // The token reader keeps its current line between calls, so leftovers of an earlier reader must
  // be dropped before a new file is read.
  GetParamReset();
  std::vector<std::string> got;
  std::string tok;
  while (GetStrTok(f, tok, " \t", true)) got.push_back(tok);
  std::fclose(f);
  EXPECT_EQ(got, (std::vector<std::string>{"alpha", "beta", "gamma", "delta"}));

  std::string kv = "Name=tx6400\nPort = 2301\n";
  std::FILE* g = fmemopen(kv.data(), kv.size(), "r");
  StringMap map;
  ExtractDelimFileData(g, map, "\n", '=');
  std::fclose(g);
  EXPECT_EQ(map["name"], "tx6400");
  EXPECT_EQ(map["port"], "2301");
  // Lines are also stored whole under numbered RawData keys; here the second line has number 1.
  // Its blanks around "=" survive, unlike in the "port" entry.
  EXPECT_EQ(map["RawData1"], "Port = 2301");

  std::string out;
  EXPECT_TRUE(GetParamS("a b  c", out, " ", true));
  EXPECT_EQ(out, "a");
  // With first set to false the text argument is ignored and scanning goes on in the string given
  // by the first call. The three tokens a, b and c use up three calls, so the fourth fails.
  EXPECT_TRUE(GetParamS("", out, " ", false));
  EXPECT_EQ(out, "b");
  EXPECT_TRUE(GetParamS("", out, " ", false));
  EXPECT_FALSE(GetParamS("", out, " ", false));
}

}  // namespace
}  // namespace torvex::deploy
