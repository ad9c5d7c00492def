// Test support: a private system root for the life of one test.
#pragma once

#include <string>

namespace torvex::testing {

// Creates an empty directory under $TMPDIR (or /tmp), points TORVEX_ROOT at it
// and removes it with everything in it when destroyed (restoring the previous
// TORVEX_ROOT).
class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& dir() const { return dir_; }
  // <root>/<absolute path>
  std::string path(const std::string& abs) const { return dir_ + abs; }
  // Creates the parent directories and writes a file under the root.
  void write_file(const std::string& abs, const std::string& content, unsigned mode = 0644) const;
  std::string read_file(const std::string& abs) const;

 private:
  std::string dir_;
  std::string saved_;
  bool had_saved_ = false;
};

}  // namespace torvex::testing
