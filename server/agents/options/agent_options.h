// Command-line options of the server package's collector agents that need
// at least one argument (rack, health and management-board agents):
//   [-h] [-p seconds] [-s OK|NOT_OK] [-t OK|NOT_OK] [-i] and -x arg, or -d OK|NOT_OK
// Parsing prints nothing: the messages come back in order, with the place
// where the usage goes among them, for the agent's log stream.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace torvex::server {

// What sets one agent's command line apart from the others'.
struct OptionRules {
  const char* name = "agent";        // the program name when argv[0] is missing
  bool debug_option = false;         // -d OK|NOT_OK instead of -x arg
  unsigned max_poll = 0;             // a larger -p value becomes this (0: no bound)
  const char* bad_poll_trace = nullptr;  // printf line with the value, after an invalid poll rate
  bool arguments_are_less = true;    // " Arguments are less " after the usage when no argument was given
  const char* ignore_line = "  -i     : Ignore SMUX Peer stop message\n";  // the usage's -i line
};

struct AgentOptions {
  bool run = true;               // false: start-up fails
  bool help = false;             // print the usage
  bool ignore_peer_stop = false; // -i
  std::optional<unsigned> poll;  // -p (0 becomes 1, bounded by max_poll)
  std::optional<int> set_state, trap_state;  // -s, -t: 0 enabled, -1 disabled
  std::optional<bool> verbose;   // -d: OK true, anything else false
  int trace = 0;                 // -x
  std::vector<std::string> messages;
  std::size_t usage_at = 0;      // the usage is printed before messages[usage_at]
};

AgentOptions parse_agent_options(int argc, char** argv, const OptionRules& rules = {});

// Writes the usage lines to the log stream (standard error).
void print_agent_usage(const char* prog, const OptionRules& rules);

// Writes the messages with the usage in its place; true when start-up goes on.
bool report_agent_options(const AgentOptions& o, const char* prog, const OptionRules& rules);

}  // namespace torvex::server
