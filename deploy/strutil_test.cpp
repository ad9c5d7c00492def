/*
 * These tests pin down the edge behaviour of the string, buffer, parser and text helpers: empty
 * input, exact bounds, cut output and repeated calls. Within a test the steps build on each other,
 * since the cursor, the window and the string contents carry over from one check to the next.
 * Inserting or reordering a call therefore changes the numbers expected after it.
 */
#include "deploy/strutil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace torvex::deploy {
namespace {

TEST(CString, EmptinessAssignAndConcat) {
  CString a;
  EXPECT_TRUE(a.IsEmpty());
  EXPECT_EQ(a.GetSize(), 0);
  // An empty text still allocates one byte for its NUL, so the size is 1 while the string counts
  // as empty.
  a.Assign("");
  EXPECT_TRUE(a.IsEmpty());
  EXPECT_EQ(a.GetSize(), 1);

  CString other("tail");
  CString fresh;
  fresh.Concat(other);
  EXPECT_STREQ(fresh, "tail");
  fresh += CString("!");
  EXPECT_STREQ(fresh, "tail!");
  EXPECT_EQ(fresh.GetLength(), 5);
  fresh.Empty();
  EXPECT_TRUE(fresh.IsEmpty());
  EXPECT_EQ(fresh.c_str(), nullptr);

  // Bytes with a NUL added; assigning from its own buffer is safe.
  CString bytes;
  bytes.Assign("abcdef", 3);
  EXPECT_STREQ(bytes, "abc");
  EXPECT_EQ(bytes.GetSize(), 4);
  bytes.Assign(bytes.c_str() + 1, 2);
  EXPECT_STREQ(bytes, "bc");

  // GetBuffer keeps the text; ReleaseBuffer(n) ends it at n + 1.
  CString g("hello");
  char* p = g.GetBuffer(32);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(g.GetSize(), 32);
  EXPECT_STREQ(p, "hello");
  g.ReleaseBuffer(1);
  EXPECT_STREQ(g, "he");
  g.ReleaseBuffer(-1);
  EXPECT_STREQ(g, "he");

  CString copy = g;
  // Self-assignment must return early, because emptying the target first would free the very text
  // to be copied.
  copy = copy;
  EXPECT_STREQ(copy, "he");
}

TEST(CBuffer, BoundsAndLengthsToDelimiter) {
  std::uint8_t mem[5] = {'a', 'b', '\n', 'c', 'd'};
  CBuffer b(mem, sizeof mem);
  // The delimiter itself is counted: indexes 0, 1 and 2 make 3.
  EXPECT_EQ(b.GetNextLength('\n'), 3u);
  std::uint8_t out[3];
  ASSERT_EQ(b.GetFromBuffer(out, 3), 0);
  EXPECT_EQ(b.Length(), 3u);
  EXPECT_EQ(b.GetNextLength('\n'), 2u);  // to the end, no delimiter
  EXPECT_EQ(b.GetFromBuffer(out, 3), 1);  // past the end: nothing
  EXPECT_EQ(b.Length(), 3u);
  ASSERT_EQ(b.GetFromBuffer(out, 2), 0);
  EXPECT_EQ(b.GetNextLength('\n'), 0u);

  b.Reset();
  // Reset moved the cursor back to 0, so these writes replace the original bytes. The second "xyz"
  // is refused at position 3, yet "xy" still fits exactly.
  EXPECT_EQ(b.AddToBuffer("xyz", 3), 0);
  EXPECT_EQ(b.AddToBuffer("xyz", 3), 1);
  EXPECT_EQ(b.AddToBuffer("xy", 2), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(mem), 5), "xyzxy");
  // Zero bytes fit even with the cursor at the end.
  EXPECT_EQ(b.AddToBuffer("", 0), 0);
}

TEST(TextParser, WindowFromTheFirstMatch) {
  const char text[] = "Request=Copy\nFile=a\nFile=b\n";
  TextParser p(text, sizeof text);
  EXPECT_EQ(p.StopExtractionAt("\n", nullptr, 0), 12);  // the window starts at the copy
  // "File=" first occurs at offset 13 and is 5 characters long, which gives 18.
  EXPECT_EQ(p.StartExtractionAfter("File="), 18);
  char out[16];
  EXPECT_EQ(p.StopExtractionAt("\n", out, sizeof out), 1);
  EXPECT_STREQ(out, "a");
  // The search starts from the copy's start again, not from the window.
  EXPECT_EQ(p.StartExtractionAfter("File="), 18);
  EXPECT_EQ(p.StartExtractionAfter("Absent="), -1);
  EXPECT_EQ(p.StopExtractionAt("missing", out, sizeof out), -1);
  // A window longer than the output is cut to it.
  char small[3];
  EXPECT_EQ(p.StartExtractionAfter("Request="), 8);
  // The result is the whole length of "Copy", although only two characters and a NUL fit the
  // output.
  EXPECT_EQ(p.StopExtractionAt("\n", small, sizeof small), 4);
  EXPECT_STREQ(small, "Co");

  // A text without its NUL inside the given length is still terminated.
  const char raw[4] = {'a', 'b', 'c', 'd'};
  TextParser q(raw, 4);
  EXPECT_EQ(q.StartExtractionAfter("b"), 2);
  EXPECT_EQ(q.StopExtractionAt("d", out, sizeof out), 1);
}

TEST(Texts, CaseItoaAndEdits) {
  EXPECT_EQ(stricmp("General", "general"), 0);
  // Without case folding "B" would sort before "a" in ASCII, so this check fails if the comparison
  // uses raw characters.
  EXPECT_LT(stricmp("a", "B"), 0);
  EXPECT_EQ(strnicmp("SELF:x", "self:y", 5), 0);
  // The first five characters match without case; the sixth compares x with y.
  EXPECT_NE(strnicmp("SELF:x", "self:y", 6), 0);
  const char* hay = "Path=SELF:tellano-Rivagent.rpm";
  EXPECT_EQ(stristr(hay, "self:"), hay + 5);
  // "Path=SELF:" takes 10 characters and "tellano-" 8, so the match lies at 18.
  EXPECT_EQ(stristr(hay, "rivagent"), hay + 18);
  EXPECT_EQ(stristr(hay, "none"), nullptr);
  char low[] = "MiXeD";
  EXPECT_STREQ(strlwr(low), "mixed");

  // The rows cover the sign, zero, letter digits, a negative value in base 16 and the smallest
  // int, written as a subtraction because 2147483648 does not fit an int.
  struct {
    int value, base;
    const char* text;
  } const cases[] = {{-5, 10, "-5"}, {255, 16, "ff"}, {0, 2, "0"}, {5, 2, "101"}, {-1, 16, "ffffffff"},
                     {35, 36, "z"},  {-2147483647 - 1, 10, "-2147483648"}};
  for (const auto& c : cases) {
    char buf[40];
    ASSERT_NE(itoa(c.value, buf, c.base), nullptr);
    EXPECT_STREQ(buf, c.text) << c.value << " base " << c.base;
    // With a null buffer the function allocates one, which the loop must release with delete[].
    char* made = itoa(c.value, nullptr, c.base);
    EXPECT_STREQ(made, c.text);
    delete[] made;
  }
  char buf[40];
  EXPECT_EQ(itoa(7, buf, 1), nullptr);
  EXPECT_EQ(itoa(7, buf, 37), nullptr);

  // The edits happen in place, so the texts are arrays and not pointers to literals.
  char path[] = "\"/tmp/my file\"";
  RemoveChar(path, '"');
  EXPECT_STREQ(path, "/tmp/my file");
  char dos[] = "c:\\dir\\x";
  Replace(dos, '\\', '/');
  EXPECT_STREQ(dos, "c:/dir/x");

  EXPECT_STREQ(FileDate(0), "01-01-1970 00:00a");
  EXPECT_STREQ(FileDate(13 * 3600 + 5 * 60), "01-01-1970 13:05p");
  // The hour must be greater than 12 for 'p', so 12:00 itself still gets 'a'.
  EXPECT_STREQ(FileDate(12 * 3600), "01-01-1970 12:00a");
}

TEST(WhiteSpace, ColumnsAndLineEnds) {
  const char* t = "one  two\t three";
  EXPECT_STREQ(GetNthColumn(t, 1), t);
  EXPECT_STREQ(GetNthColumn(t, 2), "two\t three");
  EXPECT_STREQ(GetNthColumn(t, 3), "three");
  // Once at the NUL both skip functions stay there, so asking for too many columns cannot run past
  // the text.
  EXPECT_STREQ(GetNthColumn(t, 5), "");  // past the last column: the end
  EXPECT_STREQ(GetNthColumn("  lead x", 2), "lead x");  // leading blanks make an empty first column

  EXPECT_STREQ(SkipWhiteSpace(" \t\r\nx"), "x");
  EXPECT_STREQ(SkipWhiteSpace("   "), "");  // stops at the end of the text
  EXPECT_STREQ(SkipNonWhiteSpace("abc def"), " def");
  // The result points at the first character of the CR LF pair.
  EXPECT_STREQ(FindEOL("ab\r\ncd"), "\r\ncd");
  EXPECT_EQ(FindEOL("abc"), nullptr);
  EXPECT_EQ(FindEOL(nullptr), nullptr);
  EXPECT_EQ(SkipEOL(""), nullptr);
  EXPECT_STREQ(SkipEOL("x\ny"), "\ny");
  EXPECT_STREQ(FindDelimiter("a=b", '='), "=b");
  for (char c : {' ', '\t', '\0'}) EXPECT_TRUE(IsLinearWhiteSpace(c));
  for (char c : {'\r', '\n', '\v', '\f', '\0'}) EXPECT_TRUE(IsNonLinearWhiteSpace(c));
  EXPECT_FALSE(IsWhiteSpace('x'));
  EXPECT_TRUE(IsEOL('\r'));
  EXPECT_FALSE(IsEOL(' '));
  char line[] = "text\nmore";
  RemoveEOL(line);
  EXPECT_STREQ(line, "text");

  char small[4];
  // Four bytes hold three characters and the NUL.
  EXPECT_STREQ(copy_text(small, sizeof small, "abcdef"), "abc");
}

}  // namespace
}  // namespace torvex::deploy
