/*
 * Gives a test its own system root by pointing TORVEX_ROOT at a new directory, and undoes both on
 * destruction.
 */
#include "platform/testing/temp_root.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace torvex::testing {

TempRoot::TempRoot() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/torvex-root-XXXXXX";
  // mkdtemp replaces the X characters in place, so tmpl then holds the real name.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  // The flag tells a variable that was set but empty from one that was unset.
  if (const char* old = std::getenv("TORVEX_ROOT")) {
    saved_ = old;
    had_saved_ = true;
  }
  setenv("TORVEX_ROOT", dir_.c_str(), 1);
}

TempRoot::~TempRoot() {
  if (had_saved_)
    setenv("TORVEX_ROOT", saved_.c_str(), 1);
  else
    unsetenv("TORVEX_ROOT");
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  fs::remove_all(dir_, ec);
}

void TempRoot::write_file(const std::string& abs, const std::string& content, unsigned mode) const {
  const fs::path p = path(abs);
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  // The stream creates files under the umask; chmod sets the exact mode.
  chmod(p.c_str(), mode);
}

std::string TempRoot::read_file(const std::string& abs) const {
  std::ifstream in(path(abs), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace torvex::testing
