// Service control of the deployment agent: the run level and the run level's
// init scripts. Starting, stopping and restarting one named service does
// nothing.
#pragma once

#include <string>
#include <vector>

namespace torvex::deploy {

class CServices {
 public:
  static void Start(const char* name = nullptr) { (void)name; }
  static void Stop(const char* name = nullptr) { (void)name; }
  static void Restart(const char* name = nullptr) {
    Stop(name);
    Start(name);
  }
  // The run level of a `runlevel` line ("N 5"): the number after the first
  // blank; -1 without a blank or a digit after it.
  static int RunLevelOf(const std::string& line);
  // `runlevel`'s answer; -1 when it cannot be started or says nothing.
  static int GetRunLevel();
  // The service names of the run level's S (start) or K scripts, sorted by
  // script name, none of the agent's own and none holding "/".
  static std::vector<std::string> Scripts(int level, bool start);
  // Runs each /etc/init.d/NAME with "start" or "stop"; the run level when it
  // is below 0, else 0.
  static int DoAll(bool start);
};

}  // namespace torvex::deploy
