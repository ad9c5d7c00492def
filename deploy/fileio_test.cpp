/*
 * Runs take_trusted_file against a table of source files in a temporary root and checks both the
 * status and what reached the target. A case is built by make, may be disturbed by between through
 * the trust hook, and is judged by its status: kOk must leave "[Global]" in the target, anything
 * else must leave no target.
 */
#include "deploy/fileio.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/testing/temp_root.h"
#include "platform/trust.h"

namespace torvex::deploy {
namespace {

// The server's vclient.cfg is taken only from a file of root's that nobody
// else could have put there or changed, and what is moved is what was read.
TEST(ServerFiles, OnlyATrustedFileIsTaken) {
  torvex::testing::TempRoot root;
  root.write_file("/etc/secret", "keep", 0600);
  // replace_file makes its temporary file beside the target, so that directory has to exist first.
  root.write_file("/install/tmp/.keep", "");
  const std::string from = root.path("/mnt/vclient.cfg"), to = root.path("/install/tmp/vclient.cfg");
  struct Case {
    const char* what;
    std::function<void()> make;
    ReadStatus status;
    std::function<void(const std::string&)> between = {};
  };
  const bool is_root = geteuid() == 0;
  std::vector<Case> cases = {
      {"root's file", [&] { root.write_file("/mnt/vclient.cfg", "[Global]\n", 0644); }, ReadStatus::kOk},
      {"no file", [] {}, ReadStatus::kAbsent},
      {"a link", [&] { ASSERT_EQ(symlink(root.path("/etc/secret").c_str(), from.c_str()), 0); },
       ReadStatus::kUnreadable},
      {"writable by the group", [&] { root.write_file("/mnt/vclient.cfg", "x", 0664); }, ReadStatus::kUnreadable},
      {"swapped after the check", [&] { root.write_file("/mnt/vclient.cfg", "[Global]\n", 0644); }, ReadStatus::kOk,
       [&](const std::string&) {
         // The rename puts another file under the same name while the descriptor is still open on
         // the first one; the target must still get "[Global]", not "forged".
         root.write_file("/mnt/other", "forged", 0644);
         std::rename(root.path("/mnt/other").c_str(), from.c_str());
       }},
  };
  // Giving a file to another owner with chown needs root, so the case is added only then.
  if (is_root)
    cases.push_back({"another user's file",
                     [&] {
                       root.write_file("/mnt/vclient.cfg", "x", 0644);
                       ASSERT_EQ(chown(from.c_str(), 65534, 65534), 0);
                     },
                     ReadStatus::kUnreadable});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(from.c_str());
    unlink(to.c_str());
    c.make();
    torvex::set_trust_checked_hook(c.between);
    std::string why;
    EXPECT_EQ(take_trusted_file(from, to, 0644, &why), c.status) << why;
    torvex::set_trust_checked_hook({});
    if (c.status == ReadStatus::kOk) {
      EXPECT_EQ(root.read_file("/install/tmp/vclient.cfg"), "[Global]\n");
    } else {
      EXPECT_NE(access(to.c_str(), F_OK), 0) << "nothing taken";
    }
  }
  // The link's target must be neither moved nor changed.
  EXPECT_EQ(root.read_file("/etc/secret"), "keep");
}

}  // namespace
}  // namespace torvex::deploy
