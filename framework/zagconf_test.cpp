// zag.conf: its lines, and the trust rule (settings only from a file owned by
// root that no one else can write).
#include "framework/zagconf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/testing/temp_root.h"

namespace torvex {
namespace {

TEST(ZagConf, LinesKeysAndValues) {
  const ZagConf c = parse_zag_conf(
      "# comment\n"
      "  TrapEmail   /bin/mail -s trap ops  \n"
      "\n"
      "zagXSocketBase\t26000\n"
      "trapemail\n"
      "trapemailx other\n"
      "trapemail second\n"
      "zagxsocketbase 1");
  EXPECT_EQ(c.value("zagXSocketBase"), "26000");  // the first line of a key
  EXPECT_EQ(c.values("TRAPEMAIL"), (std::vector<std::string>{"/bin/mail -s trap ops", "", "second"}));
  EXPECT_EQ(c.value("trapemailx"), "other");
  EXPECT_FALSE(c.value("zagSnmpdUser"));
  EXPECT_FALSE(c.value("#"));
}

TEST(ZagConf, SettingsOnlyFromAFileOfRootThatNoOneElseCanWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file other owners";
  testing::TempRoot root;
  const std::string path = zag_conf_path();
  struct Case {
    const char* what;
    uid_t owner;
    mode_t mode;
    bool trusted;
  };
  const Case cases[] = {
      {"root, 0644", 0, 0644, true},
      {"root, 0600", 0, 0600, true},
      {"root, group may write", 0, 0664, false},
      {"root, others may write", 0, 0646, false},
      {"another user's", 65534, 0644, false},
  };
  for (const auto& c : cases) {
    root.write_file("/opt/torvex/zag.conf", "zagSnmpdUser nobody\nzagXSocketBase 30000\n", c.mode);
    ASSERT_EQ(chown(path.c_str(), c.owner, 0), 0);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    const ZagConf conf = read_zag_conf_file();
    EXPECT_TRUE(conf.found) << c.what;
    EXPECT_EQ(conf.trusted, c.trusted) << c.what;
    EXPECT_EQ(zag_conf_trusted(path), c.trusted) << c.what;
    // An untrusted file is ignored as a whole: no setting comes from it.
    EXPECT_EQ(zag_conf_setting("zagSnmpdUser").has_value(), c.trusted) << c.what;
    EXPECT_EQ(conf.value("zagXSocketBase").has_value(), c.trusted) << c.what;
  }
  // A link is not followed, even to a file of root's.
  root.write_file("/opt/torvex/root.conf", "zagSnmpdUser nobody\n", 0644);
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(symlink(root.path("/opt/torvex/root.conf").c_str(), path.c_str()), 0);
  EXPECT_FALSE(zag_conf_setting("zagSnmpdUser"));
  EXPECT_TRUE(read_zag_conf_file().found);
  EXPECT_FALSE(zag_conf_trusted(path));
  // No file: nothing found, the defaults hold.
  ASSERT_EQ(unlink(path.c_str()), 0);
  EXPECT_FALSE(read_zag_conf_file().found);
  // A directory in its place is no configuration.
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  EXPECT_FALSE(read_zag_conf_file().trusted);
}

}  // namespace
}  // namespace torvex
