/*
 * Checks the package tables and the look-ups over them, then some text and buffer helpers from
 * lib.h. The expected tables are written out a second time here, so a change to a package's
 * branches or revisions has to be made in both places. Most look-ups are given their package
 * explicitly and can cover all four in one program; the short overloads depend on the linked
 * package library, which must be the storage one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/lib.h"
#include "framework/package.h"

namespace {

struct PkgCase {
  const package_t* pkg;
  // Must be in ascending order: the test takes front() as the smallest, back() as the largest and
  // the following entry as the next branch.
  std::vector<int> branches;
  std::vector<int> minor;
  int proj_id;
  std::string registry_root;
  std::string peer;
};

TEST(Package, EveryPackageTable) {
  const PkgCase cases[] = {
      {&package_storage, {3, 5, 7, 8, 14, 16}, {17, 18, 1, 11, 4, 7}, 37,
       "/var/spool/torvex/storage/registry", "Storage_Peer"},
      {&package_server, {1, 2, 6, 9, 22}, {12, 19, 15, 6, 2}, 36, "/var/spool/torvex/server/registry",
       "Server_Peer"},
      {&package_foundation, {10, 11, 21}, {3, 18, 0}, 35, "/var/spool/torvex/foundation/registry",
       "Foundation_Peer"},
      {&package_nic, {}, {}, 38, "/var/spool/torvex/NIC/registry", "NIC_Peer"},
  };
  for (const PkgCase& c : cases) {
    const package_t& p = *c.pkg;
    SCOPED_TRACE(p.word);
    EXPECT_EQ(p.proj_id, c.proj_id);
    EXPECT_EQ(p.registry_root, c.registry_root);
    EXPECT_EQ(p.peer_name, c.peer);
    EXPECT_EQ(std::string(p.key_path), "/opt/torvex/" + std::string(p.word));
    for (size_t i = 0; i < c.branches.size(); ++i) {
      const int b = c.branches[i];
      EXPECT_EQ(get_mib_major_revision(p, b), 1) << b;
      EXPECT_EQ(get_mib_minor_revision(p, b), c.minor[i]) << b;
      EXPECT_EQ(get_mib_condition(p, b), 1) << b;
      EXPECT_EQ(get_next_mib_branch(p, b), i + 1 < c.branches.size() ? c.branches[i + 1] : -1) << b;
      // Places b as the eighth sub-id, with two more after it that must not matter.
      EXPECT_EQ(is_dot_in_package(p, ("1.3.6.1.4.1.232." + std::to_string(b) + ".2.1").c_str()), 1);
    }
    // None of these is a branch of any of the four packages. 0 is also the lists' end mark, which
    // must not be found as an entry.
    for (int b : {0, 4, 12, 23, -1}) {
      EXPECT_EQ(get_mib_major_revision(p, b), -1) << b;
      EXPECT_EQ(get_mib_minor_revision(p, b), -1) << b;
      EXPECT_EQ(get_mib_condition(p, b), -1) << b;
      EXPECT_EQ(get_mib_branch(p, b), -1) << b;
      EXPECT_EQ(is_dot_in_package(p, ("enterprises.232." + std::to_string(b)).c_str()), 0) << b;
    }
    EXPECT_EQ(get_smallest_mib_branch(p), c.branches.empty() ? -1 : c.branches.front());
    EXPECT_EQ(get_largest_mib_branch(p), c.branches.empty() ? -1 : c.branches.back());
    // Branches are positive, so the next one after 0 is the smallest.
    EXPECT_EQ(get_next_mib_branch(p, 0), c.branches.empty() ? -1 : c.branches.front());
    EXPECT_EQ(is_dot_in_package(p, "1.3.6.1.4.1.232"), 0) << "no 8th sub-id";
    EXPECT_EQ(is_dot_in_package(p, "not an oid"), 0);
  }
}

TEST(Package, PerBuildLookups) {
  // Compares addresses, so it has to be the very same descriptor, not an equal copy.
  EXPECT_EQ(&current_package(), &package_storage) << "this test links torvex_pkg_storage";
  EXPECT_EQ(get_mib_minor_revision(8), 11);
  EXPECT_EQ(get_mib_major_revision(9), -1);
  EXPECT_EQ(get_next_mib_branch(8), 14);
  EXPECT_EQ(get_next_mib_branch(16), -1);
  EXPECT_EQ(get_smallest_mib_branch(), 3);
  EXPECT_EQ(get_largest_mib_branch(), 16);
  EXPECT_EQ(is_dot_in_current_package("1.3.6.1.4.1.232.5.2.1"), 1);
  EXPECT_EQ(get_mib_branch(3), -1) << "only the server build answers";
  // Branch 5 belongs to storage, so the same OID that is accepted above is refused for server.
  EXPECT_EQ(is_dot_in_package(package_server, "1.3.6.1.4.1.232.5.2.1"), 0);
  EXPECT_EQ(get_mib_branch(package_server, 22), 22);
  EXPECT_EQ(get_mib_branch(package_server, 3), -1);
}

TEST(Helpers, MatchPattern) {
  struct Case {
    const char* text;
    const char* pattern;
    int want;
  };
  const Case cases[] = {
      {"array.o", "*.o", 0},
      {"array.o", "?rr*", 0},
      {"array.o", "*x", -1},
      {"", "", 0},
      {"a", "", -1},
      {"", "*", 0},
      {"", "?", -1},
      {"abc", "a?c", 0},
      {"abc", "a??c", -1},
      {"fca/stsys.1", "*stsys*", 0},
      {"fca/ctrl.1", "*stsys*", -1},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*a*a*a*a*a*c", -1},
      {"abcabd", "*abd", 0},
      {"mississippi", "m*iss*ppi", 0},
      {"mississippi", "m*iss*ppix", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(match_pattern(c.text, c.pattern), c.want) << c.text << " ~ " << c.pattern;
}

TEST(Helpers, TextAndBuffers) {
  char out[64];
  const int oid[] = {1, 3, 6, 1, 4, 1, 232, 2};
  // The last argument is the size in bytes, not the number of sub-ids. The leading 1.3.6.1.4.1 is
  // written as the word enterprises.
  EXPECT_EQ(convert_intoid_to_str(out, sizeof out, oid, sizeof oid), 0);
  EXPECT_STREQ(out, "enterprises.232.2");
  EXPECT_EQ(convert_intoid_to_str(out, 10, oid, sizeof oid), -1);
  EXPECT_EQ(convert_intoid_to_str(out, 18, oid, sizeof oid), 0) << "17 characters and the NUL";
  const int other[] = {1, 3, -1};
  EXPECT_EQ(convert_intoid_to_str(out, sizeof out, other, sizeof other), 0);
  EXPECT_STREQ(out, "1.3.-1");

  unsigned char bcd[] = {59, 102, 7};
  // Converts in place, with the tens in the high half of the byte: 59 becomes 0x59. Above 99 the
  // tens no longer fit a decimal digit, so 102 gives 10 and 2, or 0xA2.
  EXPECT_EQ(ctobcd(bcd, 3), 3);
  EXPECT_EQ(bcd[0], 0x59);
  EXPECT_EQ(bcd[1], 0xA2);
  EXPECT_EQ(bcd[2], 0x07);

  char buf[16] = {};
  // This call sets the target buffer; later calls pass null and continue where the last one ended.
  // The lengths run 5, 11, then 16, which leaves no room for the NUL. After that refusal even an
  // empty text fails, and the buffer keeps what it had.
  EXPECT_EQ(append_buf(buf, nullptr, 0), 0);
  EXPECT_EQ(append_buf(nullptr, "hello", sizeof buf), 0);
  EXPECT_EQ(append_buf(nullptr, " world", sizeof buf), 0);
  EXPECT_EQ(append_buf(nullptr, "!!!!!", sizeof buf), -1) << "would reach the limit";
  EXPECT_EQ(append_buf(nullptr, "", sizeof buf), -1);
  EXPECT_STREQ(buf, "hello world");

  char* s = newstr("abc");
  EXPECT_STREQ(s, "abc");
  free(s);
  char* m = format_unix_mail("text");
  EXPECT_STREQ(m, "text\n");
  free(m);

  unsigned char when[6];
  // A time of 0 stands for now, not for 1970: the year byte must be at least 120, which is 2020.
  unix_time_date(when, 0, 6);
  EXPECT_GE(when[0], 1);
  EXPECT_LE(when[0], 12);
  EXPECT_GE(when[2], 120) << "years since 1900";
  EXPECT_EQ(std::string(asciitime()).find('\n'), std::string::npos);
}

}  // namespace
