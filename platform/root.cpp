/*
 * Maps absolute paths into the directory TORVEX_ROOT names, and builds file reading and tool
 * running on that mapping. The variable is read anew on each call, so a change takes effect at
 * once. tool_output finds the tool with find_tool, quotes every word and collects what the shell's
 * pipe delivers.
 */
#include "platform/root.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/shell_quote.h"

namespace torvex {

std::string system_root() {
  const char* env = std::getenv("TORVEX_ROOT");
  if (env == nullptr || *env == '\0') return {};
  std::string root(env);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // A root of "/" or "///" ends up here and counts as unset; kept, it would turn /dev into //dev.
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
  // A slash in the name could lead out of the listed directories, as ../bin/sh would.
  if (name.empty() || name.find('/') != std::string_view::npos) return {};
  const std::string root = system_root();
  for (const char* dir : kDirs) {
    std::string candidate = root + dir + "/" + std::string(name);
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

std::optional<std::string> read_system_file(std::string_view path, std::size_t max) {
  const int fd = ::open(root_path(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  while (out.size() < max) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, max - out.size()));
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the loop as end of file does: the bytes so far are returned, and only a
    // failed open gives nullopt.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string tool_output(std::string_view name, const std::vector<std::string>& args) {
  const std::string tool = find_tool(name);
  if (tool.empty()) return {};
  std::string cmd = shell_quote(tool);
  for (const std::string& a : args) cmd += " " + shell_quote(a);
  cmd += " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace torvex
