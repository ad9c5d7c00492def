/*
 * Checks the driver test and the clean-up against files laid out in a test registry. The driver
 * cases form a table run through one parameterised test, each writing only the /proc files it
 * needs. The clean-up test runs twice on the same directories, so its second half depends on what
 * the first left behind.
 */
#include "storage/agents/zagfcad/fca_shared.h"

#include <gtest/gtest.h>

#include "framework/obj.h"
#include "framework/registry_fixture.h"

namespace {

struct DriverCase {
  const char* devices;  // /proc/devices, null: absent
  bool vqxfc;           // /proc/scsi/vqxfcTS present
  const char* name;
  int loaded;
};

class DriverLoaded : public RegistryTest, public ::testing::WithParamInterface<DriverCase> {};

TEST_P(DriverLoaded, ReadsTheDriverFiles) {
  const DriverCase& c = GetParam();
  // A null devices text writes no file, which exercises the path where the open fails.
  if (c.devices != nullptr) root_->write_file("/proc/devices", c.devices);
  if (c.vqxfc) root_->write_file("/proc/scsi/vqxfcTS", "");
  EXPECT_EQ(IsDriverLoaded(c.name), c.loaded);
}

const char* const kBoth = "Character devices:\n  1 mem\n 72 qdx\n253 kdxis\n\nBlock devices:\n 72 qdx0\n";
// A line longer than one read piece: the name past the first 127 characters is
// still found in the next piece of the same line.
const std::string kLong = "Character devices:\n" + std::string(200, ' ') + "254 kdxis\n";

// The names "qdx" and "" give 0 although kBoth contains both as text, because the argument is
// compared with the known names and not searched for. The kLong case stores a pointer into that
// string, so kLong must be defined above and outlive the tests.
INSTANTIATE_TEST_SUITE_P(
    Cases, DriverLoaded,
    ::testing::Values(DriverCase{kBoth, false, "vqxarray", 1}, DriverCase{kBoth, false, "kdxis", 1},
                      DriverCase{"Character devices:\n253 kdxis\n", false, "vqxarray", 0},
                      DriverCase{"Character devices:\n 72 qdx\n", false, "kdxis", 0},
                      DriverCase{kLong.c_str(), false, "kdxis", 1},
                      DriverCase{nullptr, false, "kdxis", 0}, DriverCase{nullptr, false, "vqxarray", 0},
                      DriverCase{kBoth, false, "vqxfc", 0}, DriverCase{nullptr, true, "vqxfc", 1},
                      DriverCase{kBoth, true, "qdx", 0}, DriverCase{kBoth, true, "", 0}));

using Cleanup = RegistryTest;

TEST_F(Cleanup, RemovesOwnObjectsAndKeepsOtherAgentsStorageFiles) {
  Q_NODE* list = nullptr;
  // Two objects lie in the agent's own directory and two in the shared one, so both ways of
  // removing a file are covered.
  for (const char* path : {"qdx/ctlr.3", "qdx/log.3.1", "stsys/ss.3.1", "stsys/mib"}) {
    obj_t* o = create_obj(&list, get_id(), path, 0, 8, 0);
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(log_data(o), 0);
  }
  // No object describes this file, so it can only go with the directory as a whole.
  touch(reg("qdx/leftover"));
  touch(reg("stsys/ss.9.1"));  // another agent's box
  const std::string qdx = reg("qdx"), stsys = reg("stsys");
  EXPECT_EQ(cleanup_agent_objects(qdx.c_str(), stsys.c_str(), &list), 0);
  EXPECT_EQ(list, nullptr);
  EXPECT_FALSE(exists(qdx));
  EXPECT_FALSE(exists(reg("stsys/ss.3.1")));
  EXPECT_FALSE(exists(reg("stsys/mib")));
  EXPECT_TRUE(exists(reg("stsys/ss.9.1")));

  // Alone in it, the storage-system directory goes too.
  obj_t* o = create_obj(&list, get_id(), "stsys/ss.3.2", 0, 8, 0);
  ASSERT_NE(o, nullptr);
  ASSERT_EQ(log_data(o), 0);
  // With the other agent's file gone, ss.3.2 is the last one in stsys, and unlinking it leaves the
  // directory empty.
  std::filesystem::remove(reg("stsys/ss.9.1"));
  EXPECT_EQ(cleanup_agent_objects(qdx.c_str(), stsys.c_str(), &list), 0);
  EXPECT_FALSE(exists(stsys));
}

}  // namespace
