/*
 * Learns the current run level, turns that level's S or K scripts into service names and runs the
 * script of each name in /etc/init.d. DoAll chains these steps, and a level of -1 ends the chain
 * before any script runs. Script paths go through root_path, so the work follows the system root.
 */
#include "deploy/services.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "deploy/machine.h"
#include "deploy/runner.h"
#include "deploy/trace.h"
#include "platform/root.h"

namespace torvex::deploy {

// What stands before the blank is ignored: "3 5" gives 5.
int CServices::RunLevelOf(const std::string& line) {
  const std::size_t blank = line.find(' ');
  if (blank == std::string::npos) return -1;
  const std::size_t digit = line.find_first_of("0123456789", blank + 1);
  if (digit == std::string::npos) return -1;
  // A run level is a small number: a run of digits too long for an int
  // names none.
  int level = 0;
  for (std::size_t i = digit; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
    // Tested before multiplying, so level cannot overflow: "12345" gives 12345, a sixth digit
    // gives -1.
    if (level > 9999) return -1;
    level = level * 10 + (line[i] - '0');
  }
  return level;
}

int CServices::GetRunLevel() {
  const ToolOutput out = tools().run("runlevel", {}, 127);
  if (!out.started || out.lines.empty()) return -1;
  return RunLevelOf(out.lines[0]);
}

std::vector<std::string> CServices::Scripts(int level, bool start) {
  std::vector<std::string> names;
  DIR* d = opendir(torvex::root_path("/etc/rc.d/rc" + std::to_string(level) + ".d").c_str());
  if (d == nullptr) return names;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.empty() || name[0] != (start ? 'S' : 'K') || name.find("rivagent") != std::string::npos) continue;
    names.push_back(name);
  }
  closedir(d);
  // readdir promises no order, and the number in the name sets it: S10network comes before
  // S55sshd.
  std::sort(names.begin(), names.end());
  std::vector<std::string> services;
  for (const auto& n : names) {
    // Skips the S or K and the digits: "S55sshd" gives "sshd", "S55" gives nothing.
    std::size_t at = 1;
    while (at < n.size() && std::isdigit(static_cast<unsigned char>(n[at]))) ++at;
    const std::string service = n.substr(at);
    if (service.empty() || service.find('/') != std::string::npos || service == "." || service == "..") {
      Trace.Out(17, "Init script %s names no service: skipped.\n", n.c_str());
      continue;
    }
    services.push_back(service);
  }
  return services;
}

int CServices::DoAll(bool start) {
  const int level = GetRunLevel();
  if (level < 0) return level;
  for (const auto& service : Scripts(level, start)) {
    const std::string script = torvex::root_path("/etc/init.d/" + service);
    // The result is not looked at, so a failing script does not stop the ones after it.
    run_program(script, {script, start ? "start" : "stop"}, false, 2047, program_env(), {});
  }
  return 0;
}

}  // namespace torvex::deploy
