// Test support: an agent program's refused command lines. Every option the
// skeleton refuses ends the start-up with its message, exit status 1 (the
// skeleton's clean-up ends the process of a failed start), and nothing
// created in the registry.
#pragma once

#include <string>

namespace torvex::testing {

struct AgentProgram {
  std::string binary;     // the built program
  std::string name;       // its name in the messages ("zagided")
  std::string package;    // its package ("storage")
  std::string directory;  // its registry directory ("ide")
  std::string env;        // "NAME=value ..." put before the command, or empty
};

// Runs the program with "-f" and each refused command line under a fresh
// system root and checks message, status and registry (gtest expectations).
void ExpectRefusedCommandLines(const AgentProgram& program);

}  // namespace torvex::testing
