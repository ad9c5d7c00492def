#include "platform/root.h"

#include <cstdlib>
#include <unistd.h>

namespace torvex {

std::string system_root() {
  const char* env = std::getenv("TORVEX_ROOT");
  if (env == nullptr || *env == '\0') return {};
  std::string root(env);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root == "/") return {};
  return root;
}

std::string root_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::string(path);
  return system_root() + std::string(path);
}

std::string find_tool(std::string_view name) {
  static constexpr const char* kDirs[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
                                          "/usr/bin",        "/sbin",          "/bin"};
  if (name.empty() || name.find('/') != std::string_view::npos) return {};
  const std::string root = system_root();
  for (const char* dir : kDirs) {
    std::string candidate = root + dir + "/" + std::string(name);
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

}  // namespace torvex
