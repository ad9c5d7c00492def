// An agent's clean start: what an earlier run left goes, other agents' files stay.
#include "framework/clean_start.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "framework/registry_fixture.h"

namespace {

namespace fs = std::filesystem;

class CleanStart : public RegistryTest {};

constexpr const char* kOwn[] = {"ss.*", "mib"};

TEST_F(CleanStart, RemovesTheAgentsDirectoryAndOnlyItsOwnSharedFiles) {
  const std::string outside = root_->path("/outside.txt");
  touch(outside);
  struct Entry {
    const char* path;
    bool stays;
  } entries[] = {
      {"qdx/ctlr.5", false},
      {"qdx/log.2.2", false},
      {"qdx/sub/deeper", false},
      {"qdx/.phys.5.3.Ab12Cd", false},
      {"stsys/ss.5.1", false},
      {"stsys/mib", false},
      {"stsys/.ss.5.2.Xy34Zw", false},  // an interrupted write of one of its files
      {"stsys/.mib.q1w2e3", false},
      {"stsys/ss.9.1.old", false},      // "ss.*" is the agent's whole table
      {"stsys/box.1", true},            // another agent's
      {"stsys/mib.bak", true},
      {"stsys/ssx.1", true},
      {"stsys/.box.1.Ab12Cd", true},
      {"stsys/.mib", true},             // not a temporary of this agent's file
      {"fca/array.1", true},            // another agent's directory
  };
  for (const Entry& e : entries) touch(reg(e.path));
  fs::create_symlink(outside, reg("stsys/ss.7.1"));

  EXPECT_EQ(clean_start("qdx", reg("stsys").c_str(), kOwn), 0);
  for (const Entry& e : entries) EXPECT_EQ(exists(reg(e.path)), e.stays) << e.path;
  EXPECT_FALSE(exists(reg("qdx")));
  EXPECT_FALSE(exists(reg("stsys/ss.7.1"))) << "a link is removed";
  EXPECT_TRUE(exists(outside)) << "not followed";
  EXPECT_TRUE(fs::is_directory(reg("stsys")));
}

TEST_F(CleanStart, FirstStartAndAnAgentWithoutSharedFiles) {
  // Nothing left behind: nothing to do, nothing created.
  EXPECT_EQ(clean_start("scsi", "stsys", kOwn), 0);
  EXPECT_FALSE(exists(reg("scsi")));
  EXPECT_FALSE(exists(reg("stsys")));
  // Without own shared files the storage-system directory is not touched.
  touch(reg("scsi/hd.3.1.1"));
  touch(reg("stsys/ss.5.1"));
  EXPECT_EQ(clean_start("scsi"), 0);
  EXPECT_FALSE(exists(reg("scsi")));
  EXPECT_TRUE(exists(reg("stsys/ss.5.1")));
}

TEST_F(CleanStart, PathsOutsideTheRegistryAreRefused) {
  const std::string outside = root_->path("/elsewhere");
  touch(outside + "/ss.1.1");
  touch(outside + "/agent/file");
  testing::internal::CaptureStderr();
  EXPECT_EQ(clean_start((outside + "/agent").c_str(), outside.c_str(), kOwn), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("clean start: cannot remove"), std::string::npos) << err;
  EXPECT_TRUE(exists(outside + "/ss.1.1"));
  EXPECT_TRUE(exists(outside + "/agent/file"));
}

}  // namespace
