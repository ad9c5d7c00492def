/*
 * Drives IniFile from text to model and back, comparing whole output texts so that order,
 * duplicates and blank lines are all checked. The helpers parsed and flat form the round trip: one
 * fills a model through Unflatten, the other writes it out through Flatten. Later tests change the
 * model, merge a second text into it, walk it with its cursors, and finally save it to real files
 * under a temporary root.
 */
#include "deploy/inifile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/testing/temp_root.h"

namespace torvex::deploy {
namespace {

// The buffer gets exactly FlattenSize bytes and is compared whole, so that size must not count a
// terminator: an extra NUL would make the comparisons fail.
std::string flat(const IniFile& ini) {
  std::string buf(ini.FlattenSize(), '\0');
  ini.Flatten(buf.data(), buf.size());
  return buf;
}

IniFile parsed(const std::string& text, bool case_sensitive = false) {
  IniFile ini(case_sensitive);
  EXPECT_EQ(ini.Unflatten(text.data(), text.size(), false), kIniOk);
  return ini;
}

// A value with a continuation line is written with a blank line after it, which reading drops
// again. In the case with [B], the stray line copies the last pair k=1 into [B] and extends it
// there, while [A] keeps its own k=1.
TEST(IniText, ParsesAndWritesBack) {
  struct {
    const char* name;
    const char* in;
    const char* out;
  } const cases[] = {
      {"round trip: empty lines go, one separates sections",
       "; leading comment\n\n[General]\nDebugTrace = True\n; inner\n\n\n[Transport]\r\nTCPAddr=10.0.0.1\r\n",
       "; leading comment\n\n[General]\nDebugTrace = True\n; inner\n\n[Transport]\nTCPAddr=10.0.0.1\n"},
      {"continuation line", "[S]\nk=a\nb\nz=1\n", "[S]\nk=a\nb\n\nz=1\n"},
      {"duplicate keys kept", "[S]\nk=1\nk=2\n", "[S]\nk=1\nk=2\n"},
      {"header without ] loses only its [", "[Head\nx=1\n", "[Head]\nx=1\n"},
      {"text after ] stays in the name", "[A] b\nx=1\n", "[A b]\nx=1\n"},
      {"last line without a line end", "[S]\nk=v", "[S]\nk=v\n"},
      {"a line before any key is kept as it stands", "stray words\n[S]\nalso stray\nk=v\n",
       "stray words\n\n[S]\nalso stray\nk=v\n"},
      {"a continuation after a header continues the last key there", "[A]\nk=1\n[B]\nmore\n",
       "[A]\nk=1\n\n[B]\nk=1\nmore\n\n"},
      {"a comment is never replaced by a stray line", "; keep\nstray\n", "; keep\nstray\n"},
      {"an empty key is kept as the whole line", "[S]\n=value\n", "[S]\n=value\n"},
      {"empty section", "[A]\n[B]\nx=1\n", "[A]\n\n[B]\nx=1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IniFile ini = parsed(c.in);
    const std::string out = flat(ini);
    EXPECT_EQ(out, c.out);
    // Both Flatten overloads must give the same bytes.
    EXPECT_EQ(ini.Object().Flatten(), out);
    // What was written reads back to the same text.
    EXPECT_EQ(flat(parsed(out)), out);
  }
}

TEST(IniText, LookupsAndValues) {
  IniFile ini = parsed("[General]\nDebugTrace=tRUE\nN=42\nBad=x\nk=1\nk=2\ncont=a\nb\n");
  std::string v;
  EXPECT_EQ(ini.GetStringValue("general", "K", v), kIniOk);
  EXPECT_EQ(v, "1");
  EXPECT_EQ(ini.GetStringValue("General", "cont", v), kIniOk);
  EXPECT_EQ(v, "a\nb");
  EXPECT_EQ(ini.GetStringValue("General", "absent", v), kIniNoKey);
  EXPECT_EQ(ini.GetStringValue("Nowhere", "k", v), kIniNoSection);
  bool b = false;
  EXPECT_EQ(ini.GetBoolValue("General", "DebugTrace", b), kIniOk);
  EXPECT_TRUE(b);
  // Text that is no boolean, here 42, reads as false with kIniOk; the result code does not report
  // a bad value.
  EXPECT_EQ(ini.GetBoolValue("General", "N", b), kIniOk);
  EXPECT_FALSE(b);
  int n = 7;
  EXPECT_EQ(ini.GetIntegerValue("General", "N", n), kIniOk);
  EXPECT_EQ(n, 42);
  // n still holds 42 here, so the 0 shows that unparsable text overwrites the output.
  EXPECT_EQ(ini.GetIntegerValue("General", "Bad", n), kIniOk);
  EXPECT_EQ(n, 0);

  // Case sensitivity covers section names as well as keys, hence the two different result codes.
  IniFile exact = parsed("[General]\nKey=1\n", true);
  EXPECT_EQ(exact.GetStringValue("general", "Key", v), kIniNoSection);
  EXPECT_EQ(exact.GetStringValue("General", "key", v), kIniNoKey);

  // Without allow_duplicate the first k changes from 1 to 3 and k=2 stays. With it, k=4 goes to
  // the end of the section although k exists.
  ini.SetStringValue("General", "k", "3");
  ini.SetStringValue("General", "k", "4", true);
  ini.SetBoolValue("New", "On", true);
  ini.SetIntegerValue("New", "Port", -402);
  EXPECT_EQ(ini.DeleteKey("General", "Bad"), kIniOk);
  EXPECT_EQ(ini.DeleteKey("General", "Bad"), kIniNoKey);
  EXPECT_EQ(flat(ini),
            "[General]\nDebugTrace=tRUE\nN=42\nk=3\nk=2\ncont=a\nb\n\nk=4\n\n[New]\nOn=True\nPort=-402\n");
  int count = 0;
  EXPECT_EQ(ini.KeysInSection("New", count), kIniOk);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(ini.DeleteSection("new"), kIniOk);
  EXPECT_FALSE(ini.SectionExists("New"));

  // NUL-terminated forms: values cut to the caller's buffer.
  char small[3];
  EXPECT_EQ(ini.GetStringValue("General", "N", small, sizeof small), kIniOk);
  EXPECT_STREQ(small, "42");
  // Three bytes leave room for two characters and the NUL, so tRUE becomes tR and the call still
  // answers kIniOk.
  EXPECT_EQ(ini.GetStringValue("General", "DebugTrace", small, sizeof small), kIniOk);
  EXPECT_STREQ(small, "tR");
  EXPECT_EQ(ini.GetStringValue("General", "absent", static_cast<char*>(nullptr), 0), kIniOk);
}

TEST(IniText, MergeKeepsTheFirstValue) {
  IniFile ini = parsed("[S]\nX=1\nY=same\n");
  const std::string add = "[S]\nX=2\nY=SAME\nZ=new\n[T]\nq=1\n";
  // X=2 conflicts and is put right behind X=1, where lookups still find 1 first. Y differs in case
  // alone and takes the new spelling in place.
  EXPECT_EQ(ini.Unflatten(add.data(), add.size(), true), kIniMergeDiffers);
  EXPECT_EQ(flat(ini), "[S]\nX=1\nX=2\nY=SAME\nZ=new\n\n[T]\nq=1\n");
  std::string v;
  ini.GetStringValue("S", "X", v);
  EXPECT_EQ(v, "1");
  const std::string same = "[S]\nZ=new\n";
  EXPECT_EQ(ini.Unflatten(same.data(), same.size(), true), kIniOk);
}

TEST(IniText, WalksSectionsAndKeys) {
  // top=1 stands before any header, so the walk starts with a section whose name is empty.
  IniFile ini = parsed("top=1\n[A]\n; note\nk=v\n[Empty]\n");
  std::string name, key, value;
  EXPECT_EQ(ini.GetNextSection(name), kIniNotStarted);
  EXPECT_EQ(ini.GetNextKey(key, value), kIniNotStarted);
  ASSERT_EQ(ini.GetFirstSection(name), kIniOk);
  EXPECT_EQ(name, "");
  ASSERT_EQ(ini.GetNextSection(name), kIniOk);
  EXPECT_EQ(name, "A");
  ASSERT_EQ(ini.GetNextSection(name), kIniOk);
  EXPECT_EQ(name, "Empty");
  EXPECT_EQ(ini.GetNextSection(name), kIniNoSection);

  ASSERT_EQ(ini.GetFirstKey("A", key, value), kIniOk);
  EXPECT_EQ(key, "");
  EXPECT_EQ(value, "; note");
  char k[8], v[8];
  // The NUL-terminated form continues the walk that the string form began, as both share one
  // cursor. The null value buffer does not stop it from advancing.
  ASSERT_EQ(ini.GetNextKey(k, sizeof k, nullptr, 0), kIniOk);
  EXPECT_STREQ(k, "k");
  EXPECT_EQ(ini.GetNextKey(k, sizeof k, v, sizeof v), kIniNoKey);
  EXPECT_EQ(ini.GetFirstKey("Empty", key, value), kIniNoKey);
  EXPECT_EQ(ini.GetFirstKey("None", key, value), kIniNoSection);
  // A change ends the walk.
  ini.GetFirstSection(name);
  // The change is made in A while the walk stands on the unnamed section: the cursor is dropped
  // wherever the change falls.
  ini.SetStringValue("A", "x", "1");
  EXPECT_EQ(ini.GetNextSection(name), kIniNotStarted);
}

TEST(IniFiles, OpenCreateSave) {
  torvex::testing::TempRoot root;
  const std::string path = root.path("/conf/rivagent.conf");
  IniFile ini;
  EXPECT_EQ(ini.Open(path), kIniCannotRead);
  root.write_file("/conf/empty.conf", "");
  EXPECT_EQ(ini.Open(root.path("/conf/empty.conf")), kIniCannotRead);
  // A failed Open leaves no file name behind, so Save has no target.
  EXPECT_EQ(ini.Save(), kIniNoFileName);

  root.write_file("/conf/rivagent.conf", "[General]\nDebugTrace=False\n", 0640);
  ASSERT_EQ(ini.Open(path), kIniOk);
  ini.SetBoolValue("General", "DebugTrace", true);
  ASSERT_EQ(ini.Save(), kIniOk);
  EXPECT_EQ(root.read_file("/conf/rivagent.conf"), "[General]\nDebugTrace=True\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the mode is kept

  IniFile made;
  EXPECT_EQ(made.Create(path, false), kIniExists);
  EXPECT_EQ(made.Create(root.path("/conf/new.cfg"), false), kIniOk);
  // Create has set the file name, so the Save below needs no argument.
  made.SetStringValue("Global", "Config", "New");
  EXPECT_EQ(made.Save(), kIniOk);
  EXPECT_EQ(root.read_file("/conf/new.cfg"), "[Global]\nConfig=New\n");
  EXPECT_EQ(made.Save(root.path("/missing-dir/x.cfg")), kIniCannotWrite);

  // A copy is a separate model.
  IniFile copy = ini;
  copy.SetStringValue("General", "DebugTrace", "False");
  std::string v;
  ini.GetStringValue("General", "DebugTrace", v);
  EXPECT_EQ(v, "True");
}

}  // namespace
}  // namespace torvex::deploy
