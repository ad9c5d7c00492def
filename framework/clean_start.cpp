/*
 * Clears what an agent's earlier run left on disk, in two steps: its own directory goes whole,
 * then a shared directory is scanned for entries whose names own_file accepts. Both steps remove
 * through remove_logged, and so through remove_all_dir's check that a path lies inside the
 * registry. A failed removal is logged and turns the result to -1 but does not stop the rest.
 */
#include "framework/clean_start.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "framework/lib.h"

namespace {

// One of the agent's files: a name matching a pattern, or the hidden
// temporary ".<name>.XXXXXX" an interrupted write of such a file leaves.
bool own_file(const std::string& name, std::span<const char* const> own_files) {
  for (const char* pattern : own_files) {
    if (pattern == nullptr || *pattern == '\0') continue;
    if (match_pattern(name.c_str(), pattern) == 0) return true;
    // With the pattern "mib", ".mib.q1w2e3" matches because six characters follow the second dot,
    // while ".mib" does not.
    if (name.size() > 1 && name[0] == '.' &&
        match_pattern(name.c_str() + 1, (std::string(pattern) + ".??????").c_str()) == 0)
      return true;
  }
  return false;
}

int remove_logged(const std::string& path) {
  if (remove_all_dir(path.c_str()) == 0) return 0;
  agentlog_fprintf(stderr, "clean start: cannot remove %s\n", path.c_str());
  return -1;
}

}  // namespace

int clean_start(const char* agent_dir, const char* storage_dir, std::span<const char* const> own_files) {
  int r = 0;
  if (agent_dir != nullptr && *agent_dir != '\0' && remove_logged(agent_dir) != 0) r = -1;
  if (storage_dir == nullptr || *storage_dir == '\0' || own_files.empty()) return r;
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::directory_iterator it(storage_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (own_file(name, own_files) && remove_logged(std::string(storage_dir) + "/" + name) != 0) r = -1;
  }
  // A shared directory that does not exist yet is normal on a first start and is no failure.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    agentlog_fprintf(stderr, "clean start: cannot read %s\n", storage_dir);
    r = -1;
  }
  return r;
}
