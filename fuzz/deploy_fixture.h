// Shared by the deployment agent's fuzz targets: a scratch system root and a
// tool runner answering from fixed texts.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "deploy/runner.h"
#include "deploy/testing/fixed_tools.h"
#include "fuzz/fuzz_common.h"

namespace torvex::fuzz {

// TORVEX_ROOT points at <scratch>/root for the whole run; answers the root.
inline const std::string& deploy_root() {
  static const std::string root = [] {
    const std::string r = scratch_dir() + "/root";
    for (const char* d : {"", "/dev", "/proc", "/etc", "/etc/sysconfig", "/etc/sysconfig/network-scripts", "/var", "/var/log",
                          "/var/run", "/opt", "/opt/tellano", "/opt/tellano/deployment",
                          "/opt/tellano/deployment/rivagent", "/opt/tellano/deployment/rivagent/tmp"})
      mkdir((r + d).c_str(), 0755);
    setenv("TORVEX_ROOT", r.c_str(), 1);
    return r;
  }();
  return root;
}

using FixedTools = torvex::deploy::testing::FixedTools;

// Splits the input at "\n====\n" markers into at most n parts.
inline std::vector<std::string> split_parts(const std::uint8_t* data, std::size_t size, std::size_t n) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (parts.size() + 1 < n) {
    const auto at = text.find("\n====\n", pos);
    if (at == std::string::npos) break;
    parts.push_back(text.substr(pos, at - pos + 1));
    pos = at + 6;
  }
  parts.push_back(text.substr(pos));
  parts.resize(n);
  return parts;
}

}  // namespace torvex::fuzz
