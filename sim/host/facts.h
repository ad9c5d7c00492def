// The simulated machine's system facts and the stand-ins that report them
// (part of torvexsim module "host"; the profile sections are listed in
// host.cpp).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim/simulator.h"

namespace torvex::sim {

class HostFacts {
 public:
  void layout(Simulator& sim);
  // "process NAME on|off", "login NAME TTY", "logout NAME TTY"
  std::string command(const std::vector<std::string>& args);
  std::string show();

 private:
  void write_processes();
  void write_logins();
  void layout_services(Simulator& sim, const Profile& p);

  Simulator* sim_ = nullptr;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> processes_;  // name, user
  std::vector<std::pair<std::string, std::string>> logins_;     // name, terminal
};

}  // namespace torvex::sim
