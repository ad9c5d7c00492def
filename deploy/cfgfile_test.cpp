#include "deploy/cfgfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "deploy/hostsfile.h"
#include "platform/testing/temp_root.h"

namespace torvex::deploy {
namespace {

class SystemFiles : public ::testing::Test {
 protected:
  std::string path(const std::string& abs) const { return root.path(abs); }
  torvex::testing::TempRoot root;
};

TEST_F(SystemFiles, NameValueFileChangesOnlyItsValues) {
  const std::string long_value(3000, 'v');
  const std::string original = "# Interface\nDEVICE=eth0\n\nIPADDR=1.2.3.4\nIPADDR=5.6.7.8\nLONG=" + long_value +
                               "\nQUOTED=\"a b\"\nno value here\n";
  root.write_file("/etc/ifcfg", original, 0600);
  CUnixCfgFile f;
  ASSERT_TRUE(f.Load(path("/etc/ifcfg")));
  EXPECT_FALSE(f.WasModified());
  ASSERT_NE(f.GetValue("IPADDR"), nullptr);
  EXPECT_EQ(*f.GetValue("IPADDR"), "5.6.7.8");  // the last of two, as the shell reads it
  EXPECT_EQ(*f.GetValue("LONG"), long_value);   // a long line is one line
  EXPECT_EQ(*f.GetValue("QUOTED"), "a b");
  EXPECT_EQ(f.GetValue("ipaddr"), nullptr);     // names keep their case
  EXPECT_EQ(f.GetValue("no value here"), nullptr);

  f.SetValue("IPADDR", "9.9.9.9");
  f.SetValue("GATEWAY", "9.9.9.1");
  EXPECT_TRUE(f.WasModified());
  f.DeleteValue("DEVICE");
  f.DeleteValue("absent");
  ASSERT_TRUE(f.Write(path("/etc/ifcfg")));
  EXPECT_EQ(root.read_file("/etc/ifcfg"), "# Interface\n\nIPADDR=1.2.3.4\nIPADDR=9.9.9.9\nLONG=" + long_value +
                                              "\nQUOTED=\"a b\"\nno value here\nGATEWAY=9.9.9.1\n");
  struct stat st {};
  ASSERT_EQ(stat(path("/etc/ifcfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Deleting alone does not mark the file changed.
  CUnixCfgFile g;
  g.Load(path("/etc/ifcfg"));
  g.DeleteValue("GATEWAY");
  EXPECT_FALSE(g.WasModified());

  // A missing file: nothing read; a new file is written from the values set.
  CUnixCfgFile h;
  EXPECT_FALSE(h.Load(path("/etc/none")));
  EXPECT_FALSE(h.Unreadable());
  h.SetValue("HOSTNAME", "x");
  EXPECT_TRUE(h.Write(path("/etc/none")));
  EXPECT_EQ(root.read_file("/etc/none"), "HOSTNAME=x\n");
}

// A line is read as the shell that sources the file reads it: the value
// without its quoting and without the comment after it; a value the shell
// would make from something else (an expansion, a command after it, an open
// quote) is not known. A new value keeps the line's comment.
TEST(NameValueLine, ReadAsTheShellReadsIt) {
  struct Case {
    const char* text;
    const char* name;   // nullptr: not an assignment
    const char* value;  // nullptr: not known
    const char* set;    // the text after SetValue(name, "10.0.0.2")
  } const cases[] = {
      {"IPADDR=10.0.0.1", "IPADDR", "10.0.0.1", "IPADDR=10.0.0.2"},
      {"IPADDR=10.0.0.1 # office", "IPADDR", "10.0.0.1", "IPADDR=10.0.0.2 # office"},
      {"IPADDR=10.0.0.1\t#office", "IPADDR", "10.0.0.1", "IPADDR=10.0.0.2\t#office"},
      {"IPADDR=10.0.0.1#1", "IPADDR", "10.0.0.1#1", "IPADDR=10.0.0.2"},  // "#" inside a word is the word's
      {"  IPADDR=10.0.0.1  ", "IPADDR", "10.0.0.1", "IPADDR=10.0.0.2  "},
      {"IPADDR=\"10.0.0.1\"", "IPADDR", "10.0.0.1", "IPADDR=10.0.0.2"},
      {"IPADDR='10.0.0.1' # q", "IPADDR", "10.0.0.1", "IPADDR=10.0.0.2 # q"},
      {"NAME=\"a b\"'c d'e\\ f", "NAME", "a bc de f", nullptr},
      {"NAME=\"a\\\"b\\x\"", "NAME", "a\"b\\x", nullptr},
      {"NAME=", "NAME", "", nullptr},
      {"NAME= # empty", "NAME", "", nullptr},
      {"IPADDR=$ADDR", "IPADDR", nullptr, "IPADDR=10.0.0.2"},
      {"IPADDR=\"10.0.0.$N\"", "IPADDR", nullptr, "IPADDR=10.0.0.2"},
      {"IPADDR=`cat /x`", "IPADDR", nullptr, nullptr},
      {"IPADDR=10.0.0.1; reboot", "IPADDR", nullptr, "IPADDR=10.0.0.2"},
      {"IPADDR=10.0.0.1 GATEWAY=10.0.0.9", "IPADDR", nullptr, nullptr},
      {"IPADDR=10.0.0.1 reboot", "IPADDR", nullptr, nullptr},
      {"IPADDR='10.0.0.1", "IPADDR", nullptr, nullptr},
      {"IPADDR=10.0.0.1\\", "IPADDR", nullptr, nullptr},
      {"# IPADDR=10.0.0.1", nullptr, nullptr, nullptr},
      {"IP ADDR=10.0.0.1", nullptr, nullptr, nullptr},
      {"1P=10.0.0.1", nullptr, nullptr, nullptr},
      {"export IPADDR=10.0.0.1", "IPADDR", "10.0.0.1", "export IPADDR=10.0.0.2"},
      {"export  IPADDR='10.0.0.1' # q", "IPADDR", "10.0.0.1", "export  IPADDR=10.0.0.2 # q"},
      {"export IPADDR", nullptr, nullptr, nullptr},
      {"exportIPADDR=10.0.0.1", "exportIPADDR", "10.0.0.1", nullptr},
      {"", nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    CCfgFileLine line;
    line.Parse(c.text);
    if (c.name == nullptr) {
      EXPECT_EQ(line.GetName(), nullptr);
      continue;
    }
    ASSERT_NE(line.GetName(), nullptr);
    EXPECT_EQ(*line.GetName(), c.name);
    if (c.value == nullptr) {
      EXPECT_EQ(line.ShellValue(), nullptr);
    } else {
      ASSERT_NE(line.ShellValue(), nullptr);
      EXPECT_EQ(*line.ShellValue(), c.value);
    }
    if (c.set != nullptr) {
      line.SetValue(c.name, "10.0.0.2");
      EXPECT_EQ(line.GetText(), c.set);
    }
  }

  // A name given twice: the last line is in force, a new value goes there,
  // and a deletion takes every line of it.
  CUnixCfgFile f;
  torvex::testing::TempRoot root;
  root.write_file("/etc/ifcfg", "IPADDR=10.0.0.1\nBOOTPROTO=static\nIPADDR=10.0.0.9 # moved\n");
  ASSERT_TRUE(f.Load(root.path("/etc/ifcfg")));
  EXPECT_TRUE(f.Says("IPADDR", "10.0.0.9"));
  EXPECT_FALSE(f.Says("IPADDR", "10.0.0.1"));
  f.SetValue("IPADDR", "10.0.0.2");
  EXPECT_EQ(f.Text(), "IPADDR=10.0.0.1\nBOOTPROTO=static\nIPADDR=10.0.0.2 # moved\n");
  f.DeleteValue("IPADDR");
  EXPECT_EQ(f.Text(), "BOOTPROTO=static\n");
  EXPECT_EQ(f.GetValue("IPADDR"), nullptr);
}

// The shell reads a line that ends in a backslash, or leaves a quote open,
// on into the next: such lines are one assignment, read, changed and removed
// whole, so a new value never leaves the rest of one behind as a command or
// an open quote. A comment ends at its line, whatever quote it holds.
TEST(NameValueFile, LinesTheShellJoinsAreOneAssignment) {
  struct Case {
    const char* text;
    const char* value;  // what the shell gives IPADDR; nullptr: not known
    const char* set;    // the text after SetValue("IPADDR", "10.0.0.2")
  } const cases[] = {
      {"IPADDR=10.0.0.\\\n1\nNETMASK=255.0.0.0\n", "10.0.0.1", "IPADDR=10.0.0.2\nNETMASK=255.0.0.0\n"},
      {"IPADDR=\"10.0.\\\n0.1\" # lab\n", "10.0.0.1", "IPADDR=10.0.0.2 # lab\n"},
      {"IPADDR=10.0.0.1\nNOTE='moved to\nIPADDR=10.0.0.9'\n", "10.0.0.1",
       "IPADDR=10.0.0.2\nNOTE='moved to\nIPADDR=10.0.0.9'\n"},
      {"IPADDR=10.0.0.1\nexport IPADDR=10.0.0.9\n", "10.0.0.9", "IPADDR=10.0.0.1\nexport IPADDR=10.0.0.2\n"},
      {"# don't change by hand \\\nIPADDR=10.0.0.1\n", "10.0.0.1", "# don't change by hand \\\nIPADDR=10.0.0.2\n"},
      {"IPADDR='10.0.0.1\n", nullptr, "IPADDR=10.0.0.2\n"},
      // A file whose end the shell reads inside a quote or a continued line:
      // what follows the line that opens it is read inside it, and a new
      // assignment goes before that line, where the shell reads it.
      {"NAME=a\\\n", nullptr, "IPADDR=10.0.0.2\nNAME=a\\\n"},
      {"NAME=a\\\nIPADDR=10.0.0.1\\\n", nullptr, "IPADDR=10.0.0.2\nNAME=a\\\nIPADDR=10.0.0.1\\\n"},
      {"DEVICE=eth0\nNAME=\"office\nIPADDR=10.0.0.1\n", nullptr,
       "DEVICE=eth0\nIPADDR=10.0.0.2\nNAME=\"office\nIPADDR=10.0.0.1\n"},
      {"IPADDR=10.0.0.5\nNAME='office\nIPADDR=10.0.0.1\n", "10.0.0.5",
       "IPADDR=10.0.0.2\nNAME='office\nIPADDR=10.0.0.1\n"},
  };
  torvex::testing::TempRoot root;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    root.write_file("/etc/ifcfg", c.text);
    CUnixCfgFile f;
    ASSERT_TRUE(f.Load(root.path("/etc/ifcfg")));
    EXPECT_EQ(f.Text(), c.text) << "written back as it was";
    if (c.value == nullptr) {
      EXPECT_EQ(f.GetValue("IPADDR"), nullptr);
    } else {
      ASSERT_NE(f.GetValue("IPADDR"), nullptr);
      EXPECT_EQ(*f.GetValue("IPADDR"), c.value);
    }
    f.SetValue("IPADDR", "10.0.0.2");
    EXPECT_EQ(f.Text(), c.set);
  }
  // A deletion takes the joined lines and the exported assignment too.
  root.write_file("/etc/ifcfg", "IPADDR=10.0.0.\\\n1\nDEVICE=eth0\nexport IPADDR=10.0.0.9\n");
  CUnixCfgFile f;
  ASSERT_TRUE(f.Load(root.path("/etc/ifcfg")));
  f.DeleteValue("IPADDR");
  EXPECT_EQ(f.Text(), "DEVICE=eth0\n");
}

// A change to the line that opens a file's open end closes it: the lines it
// held are the shell's assignments again, found, changed and removed as such.
TEST(NameValueFile, AChangedOpenLineLetsTheShellReadTheLinesItHeld) {
  struct Case {
    const char* text;
    const char* name;   // set to "dhcp", or removed when value is null
    const char* value;
    const char* after;  // the text once IPADDR and NETMASK are removed too
  } const cases[] = {
      // An interface turned to DHCP keeps no address the shell reads.
      {"DEVICE=eth0\nBOOTPROTO='static\nIPADDR=10.0.0.1\nNETMASK=255.0.0.0\n", "BOOTPROTO", "dhcp",
       "DEVICE=eth0\nBOOTPROTO=dhcp\n"},
      // The held lines assign the name again: the last one takes the value.
      {"BOOTPROTO='static\nBOOTPROTO=none\nIPADDR=10.0.0.1\n", "BOOTPROTO", "dhcp",
       "BOOTPROTO=dhcp\nBOOTPROTO=dhcp\n"},
      // A removed open line takes the held assignments of its name with it.
      {"NOTE='lab\nNOTE=x\nIPADDR=10.0.0.1\nDEVICE=eth0\n", "NOTE", nullptr, "DEVICE=eth0\n"},
      // A line still held stays held, kept as it stands.
      {"DEVICE=eth0\nNOTE='a\nIPADDR=10.0.0.1\n", "BOOTPROTO", "dhcp",
       "DEVICE=eth0\nBOOTPROTO=dhcp\nNOTE='a\nIPADDR=10.0.0.1\n"},
  };
  torvex::testing::TempRoot root;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    root.write_file("/etc/ifcfg", c.text);
    CUnixCfgFile f;
    ASSERT_TRUE(f.Load(root.path("/etc/ifcfg")));
    if (c.value != nullptr) {
      f.SetValue(c.name, c.value);
      EXPECT_TRUE(f.Says(c.name, c.value));
    } else {
      f.DeleteValue(c.name);
      EXPECT_EQ(f.FindLine(c.name), nullptr);
    }
    f.DeleteValue("IPADDR");
    f.DeleteValue("NETMASK");
    EXPECT_EQ(f.Text(), c.after);
    // Read again, the file says what the object said.
    ASSERT_TRUE(f.Write(root.path("/etc/ifcfg")));
    CUnixCfgFile again;
    ASSERT_TRUE(again.Load(root.path("/etc/ifcfg")));
    EXPECT_EQ(again.Text(), c.after);
    if (c.value != nullptr) {
      EXPECT_TRUE(again.Says(c.name, c.value));
    }
  }
}

TEST_F(SystemFiles, UnreadableFilesAreNeverRewritten) {
  // A directory opens but cannot be read: the files stay as they are.
  root.write_file("/etc/resolv.conf/keep", "x");
  CResolveConf r;
  r.Load(path("/etc/resolv.conf"));
  EXPECT_TRUE(r.Unreadable());
  r.AddNameServer("1.1.1.1");
  EXPECT_FALSE(r.Write(path("/etc/resolv.conf")));
  CUnixCfgFile n;
  n.Load(path("/etc/resolv.conf"));
  EXPECT_TRUE(n.Unreadable());
  n.SetValue("A", "1");
  EXPECT_FALSE(n.Write(path("/etc/resolv.conf")));
  CHostsFile h;
  h.Load(path("/etc/resolv.conf"));
  EXPECT_TRUE(h.Unreadable());
  EXPECT_FALSE(h.Write(path("/etc/resolv.conf")));
  EXPECT_EQ(root.read_file("/etc/resolv.conf/keep"), "x");
}

TEST_F(SystemFiles, ResolverLists) {
  struct {
    const char* name;
    const char* in;
    int domains, servers, search;
    const char* first_search;
  } const cases[] = {
      {"one blank", "search a.example b.example\n", 0, 0, 2, "a.example"},
      {"runs of white space", "search a.example  \t b.example\n", 0, 0, 2, "a.example"},
      {"short member skipped, the rest read", "search x a.example\n", 0, 0, 1, "a.example"},
      {"keyword without members", "search\n", 0, 0, 0, nullptr},
      {"several lines add up", "nameserver 10.0.0.1\nnameserver 10.0.0.2 10.0.0.3\ndomain d.example\n", 1, 3, 0,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root.write_file("/etc/resolv.conf", c.in);
    CResolveConf r;
    r.Load(path("/etc/resolv.conf"));
    EXPECT_EQ(r.GetCountDomains(), c.domains);
    EXPECT_EQ(r.GetCountServers(), c.servers);
    EXPECT_EQ(r.GetCountSearch(), c.search);
    if (c.first_search != nullptr) {
      ASSERT_NE(r.GetIndexedSearchDomain(0), nullptr);
      EXPECT_EQ(*r.GetIndexedSearchDomain(0), c.first_search);
    }
    EXPECT_FALSE(r.WasModified());
  }
}

TEST_F(SystemFiles, ResolverKeepsWhatItDoesNotManage) {
  root.write_file("/etc/resolv.conf",
                  "# by hand\noptions timeout:2\nsearch a.example b.example c.example\nnameserver 10.0.0.1\n"
                  "sortlist 10.0.0.0/255.0.0.0\ndomain a.example\n",
                  0640);
  CResolveConf r;
  r.Load(path("/etc/resolv.conf"));
  EXPECT_TRUE(r.DeleteIndexedSearch(1));
  EXPECT_FALSE(r.DeleteIndexedSearch(5));
  EXPECT_FALSE(r.RemoveNamedServer("10.9.9.9"));
  EXPECT_TRUE(r.RemoveNamedServer("10.0.0.1"));
  r.AddNameServer("10.0.0.7");
  ASSERT_TRUE(r.Write(path("/etc/resolv.conf")));
  EXPECT_EQ(root.read_file("/etc/resolv.conf"),
            "domain a.example\nnameserver 10.0.0.7\nsearch a.example c.example\n"
            "# by hand\noptions timeout:2\nsortlist 10.0.0.0/255.0.0.0\n");
  struct stat st {};
  ASSERT_EQ(stat(path("/etc/resolv.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  CResolveConf empty;
  ASSERT_TRUE(empty.Write(path("/etc/empty.conf")));
  EXPECT_EQ(root.read_file("/etc/empty.conf"), "domain\nsearch\n");
}

TEST_F(SystemFiles, HostsFileComposesIPv4LinesOnly) {
  const std::string long_name(3000, 'h');
  root.write_file("/etc/hosts",
                  "# loopback\n127.0.0.1   localhost  oldname\n::1\tlocalhost6\n2001:db8::1 v6name\n"
                  "10.0.0.5\n127.0.0.1 second\n1.2.3.4x not-an-address\n\n10.0.0.6 " +
                      long_name + "\n");
  CHostsFile h;
  ASSERT_TRUE(h.Load(path("/etc/hosts")));
  EXPECT_EQ(h.GetNumLines(), 9);
  CHostsFileLine* loop = h.FindLineByAddress("127.0.0.1", nullptr);
  ASSERT_NE(loop, nullptr);
  EXPECT_EQ(loop->GetNumAliases(), 2);
  CHostsFileLine* second = h.FindLineByAddress("127.0.0.1", loop);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(*second->GetIndexedAlias(0), "second");
  EXPECT_EQ(h.FindLineByAddress("127.0.0.1", second), nullptr);
  EXPECT_EQ(h.FindLineByAddress("2001", nullptr), nullptr);  // an IPv6 line has no address
  EXPECT_EQ(h.GetIndexedLine(2)->GetAddress(), nullptr);
  EXPECT_EQ(h.GetNextLine(nullptr), h.GetIndexedLine(0));
  EXPECT_EQ(h.GetNextLine(h.GetIndexedLine(8)), nullptr);

  loop->RemoveNamedAlias("absent");
  EXPECT_EQ(loop->GetNumAliases(), 2);
  loop->RemoveNamedAlias("oldname");
  loop->AddAlias("newname");
  loop->AddAlias("trimmed-part", 7);
  EXPECT_EQ(loop->GetIndexedAlias(5), nullptr);
  ASSERT_TRUE(h.Write(path("/etc/hosts")));
  EXPECT_EQ(root.read_file("/etc/hosts"),
            "# loopback\n127.0.0.1\tlocalhost newname trimmed \n::1\tlocalhost6\n2001:db8::1 v6name\n"
            "10.0.0.5\t\n127.0.0.1\tsecond \n1.2.3.4x not-an-address\n\n10.0.0.6\t" +
                long_name + " \n");

  CHostsFile none;
  EXPECT_TRUE(none.Load(path("/etc/absent")));
  EXPECT_EQ(none.GetNumLines(), 0);
  EXPECT_FALSE(none.Write(path("/etc/absent")));  // nothing written: false, an empty file
  EXPECT_EQ(root.read_file("/etc/absent"), "");
}

}  // namespace
}  // namespace torvex::deploy
