// Service control of the deployment agent: the run level and the run level's
// init scripts. Starting, stopping and restarting one named service does
// nothing.
#pragma once

namespace torvex::deploy {

class CServices {
 public:
  static void Start(const char* name = nullptr) { (void)name; }
  static void Stop(const char* name = nullptr) { (void)name; }
  static void Restart(const char* name = nullptr) {
    Stop(name);
    Start(name);
  }
};

}  // namespace torvex::deploy
