// Test support: a tool runner that answers from fixed texts, keyed by the
// tool's name and arguments ("route -n"); unknown calls cannot be started.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "deploy/runner.h"

namespace torvex::deploy::testing {

struct FixedTools : ToolRunner {
  std::map<std::string, std::string> out;
  std::vector<std::string> calls;
  ToolOutput run(const std::string& tool, const std::vector<std::string>& args, std::size_t line_max) override {
    std::string key = tool;
    for (const auto& a : args) key += " " + a;
    calls.push_back(key);
    ToolOutput o;
    auto it = out.find(key);
    if (it == out.end()) return o;
    o.started = true;
    o.status = 0;
    o.lines = split_lines(it->second, line_max);
    return o;
  }
};

}  // namespace torvex::deploy::testing
