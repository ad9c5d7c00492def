// Test fixture: a private system root whose package registry root exists and
// is the working directory for the length of the test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "framework/lib.h"
#include "platform/testing/temp_root.h"

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<torvex::testing::TempRoot>();
    reg_ = root_->path(current_package().registry_root);
    std::filesystem::create_directories(reg_);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    saved_cwd_ = cwd;
    ASSERT_EQ(chdir(reg_.c_str()), 0);
  }
  void TearDown() override {
    EXPECT_EQ(chdir(saved_cwd_.c_str()), 0);
    root_.reset();
  }

  // Absolute path of a registry-relative name.
  std::string reg(const std::string& rel) const { return reg_ + "/" + rel; }
  static bool exists(const std::string& p) { return std::filesystem::exists(std::filesystem::symlink_status(p)); }
  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void touch(const std::string& p, const std::string& content = "x") {
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

  std::unique_ptr<torvex::testing::TempRoot> root_;
  std::string reg_;
  std::string saved_cwd_;
};
