// snmpd.conf as the peer reads it through net-snmp's configuration reader, and
// the distribution detection that picks the default search path.
#include <gtest/gtest.h>

#include "peer/snmpclient.h"
#include "platform/testing/temp_root.h"

namespace torvex::peer::snmp {
namespace {

// One snmpd.conf text and read-write wish, with the community and kind that must come out; name
// labels a failure.
struct conf_case {
  const char* name;
  const char* text;
  bool want_rw;
  std::string community;
  bool rw;
};

// Covers which community line is kept. The network-restricted line and the one with a view OID are
// passed over in favour of the next, so "pub" is taken as read-only despite the read-write wish.
// The overlong name and the file without a community line both leave the result empty.
TEST(SnmpdConfTest, CommunityTrapCommunityAndSinks) {
  const conf_case cases[] = {
      {"restricted then open", "rocommunity net 10.0.0.0/8\nrocommunity open\n", false, "open", false},
      {"ro then rw, ro wanted", "rocommunity first\nrwcommunity second\n", false, "first", false},
      {"ro then rw, rw wanted", "rocommunity first\nrwcommunity second\n", true, "second", true},
      {"localhost source", "rocommunity loc localhost\n", false, "loc", false},
      {"rw with view OID ignored", "rwcommunity priv 127.0.0.1 .1.3.6\nrocommunity pub\n", true, "pub", false},
      {"none", "syslocation here\n", false, "", false},
      {"too long", "rocommunity aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n", false, "", false},
  };
  for (const auto& c : cases) {
    // A new root for each case keeps one case's file from being read by the next.
    torvex::testing::TempRoot root;
    root.write_file("/etc/snmp/snmpd.conf", c.text);
    conf got = read_snmpd_conf(root.path("/etc/snmp"), c.want_rw);
    EXPECT_EQ(got.community, c.community) << c.name;
    EXPECT_EQ(got.community_rw, c.rw) << c.name;
  }
}

// Only trapsink lines may add hosts, so hostB and hostC must be missing. The second hostA line
// must not add an entry or replace "secret", and hostD has no community of its own.
TEST(SnmpdConfTest, TrapDestinationsAndTrapCommunity) {
  torvex::testing::TempRoot root;
  root.write_file("/etc/snmp/snmpd.conf",
                  "dlmod zagxsock /x.so\n"
                  "trapcommunity   first  \n"
                  "trapsink hostA secret\n"
                  "trap2sink hostB\n"
                  "informsink hostC pub\n"
                  "trapsink hostD\n"
                  "trapsink hostA other\n"
                  "trapcommunity last\n");
  root.write_file("/etc/snmp/snmpd.local.conf", "trapsink hostE\n");
  // The missing directory comes first to show that the search goes on past it. hostE in third
  // place shows that the local file is read after the main one.
  conf got = read_snmpd_conf(root.path("/nonexistent") + ":" + root.path("/etc/snmp"), false);
  EXPECT_EQ(got.trap_community, "last");
  EXPECT_EQ(got.sink_hosts, (std::vector<std::string>{"hostA", "hostD", "hostE"}));
  ASSERT_EQ(got.sink_communities.size(), 3u);
  EXPECT_EQ(got.sink_communities[0], std::optional<std::string>("secret"));
  EXPECT_EQ(got.sink_communities[1], std::nullopt);
}

// Covers the four status values: no file gives 1, a known name with a listed version 0, a known
// name alone 2, and an unlisted system 3.
TEST(DistributionTest, IssueLines) {
  struct dcase {
    const char* issue;  // null: no file
    std::string name, version;
    int status;
  };
  const dcase cases[] = {
      {nullptr, "Unknown", "", 1},
      {"Welcome\nRed Hat Linux release 7.2 (Enigma)\n", "RedHat", "7.2", 0},
      {"Red Hat Linux Advanced Server release 2.1AS (Pensacola)\n", "RedHat", "AS2.1", 0},
      {"Welcome to SuSE Linux 7.0 (i386)\n", "SuSE", "7.0", 0},
      {"Caldera OpenLinux 3.1\n", "Caldera", "3.1", 0},
      {"Red Hat something new\n", "RedHat", "", 2},
      {"Debian GNU/Linux 12\n", "Unknown", "", 3},
  };
  for (const auto& c : cases) {
    torvex::testing::TempRoot root;
    if (c.issue) root.write_file("/etc/issue", c.issue);
    distribution d = detect_distribution(root.path("/etc/issue"));
    EXPECT_EQ(d.name, c.name) << (c.issue ? c.issue : "none");
    EXPECT_EQ(d.version, c.version);
    EXPECT_EQ(d.status, c.status);
  }
  // No TempRoot is alive after the loop, so the expected paths are the plain system ones. The
  // default distribution, named "Unknown", takes the general path, and its null home shows up as
  // "~".
  distribution suse{"SuSE", "7.0", 0};
  distribution caldera{"Caldera", "3.1", 0};
  distribution other{};
  EXPECT_EQ(default_confpath(caldera, "/root"), "/etc/snmp");
  EXPECT_EQ(default_confpath(suse, "/root"), "/usr/share/snmp:/usr/lib/snmp:/root/.snmp:/var/ucd-snmp");
  EXPECT_EQ(default_confpath(other, nullptr),
            "/etc/snmp:/usr/share/snmp:/usr/lib/snmp:~/.snmp:/var/ucd-snmp");
}

}  // namespace
}  // namespace torvex::peer::snmp
