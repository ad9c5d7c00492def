// The shared option parser under each agent's rules, and where the usage
// falls among the messages it writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "server/agents/options/agent_options.h"

namespace torvex::server {
namespace {

// Relies on the defaults: -x instead of -d, no poll ceiling, and the extra line after the usage.
const OptionRules kHealth{.name = "zaghealthd"};
const OptionRules kBoard{.name = "zagsm2d",
                         .debug_option = true,
                         .max_poll = 60,
                         .bad_poll_trace = "vqxsm2d : init_agent : poll time %d\n",
                         .arguments_are_less = false};

// Builds an argument vector as main would get it, with a path in front that the parser cuts down
// to "agent".
AgentOptions parse(const OptionRules& rules, std::vector<const char*> args) {
  std::vector<char*> argv{const_cast<char*>("/usr/sbin/agent")};
  // The casts serve getopt's signature; it may reorder the pointers in this local vector but
  // leaves the characters alone.
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);
  // The closing null is not counted: for -p 30 the vector holds four pointers and argc is 3.
  return parse_agent_options(static_cast<int>(argv.size() - 1), argv.data(), rules);
}

// Runs the same options under both rule sets, so a letter that one agent accepts is shown to stop
// the other with run false.
TEST(AgentOptions, ValuesUnderEachAgentsRules) {
  struct Case {
    const OptionRules* rules;
    std::vector<const char*> args;
    bool run;
    std::optional<unsigned> poll;
    std::optional<bool> verbose;
    int trace;
  } cases[] = {
      {&kHealth, {"-p", "30"}, true, 30u, {}, 0},
      {&kHealth, {"-p", "0"}, true, 1u, {}, 0},
      {&kHealth, {"-p", "600"}, true, 600u, {}, 0},
      {&kHealth, {"-x", "7"}, true, {}, {}, 7},
      {&kHealth, {"-d", "OK"}, false, {}, {}, 0},  // -d is the board agent's
      {&kBoard, {"-p", "600"}, true, 60u, {}, 0},
      {&kBoard, {"-d", "OK", "-i"}, true, {}, true, 0},
      {&kBoard, {"-x", "7"}, false, {}, {}, 0},    // -x is the rack and health agents'
  };
  for (const auto& c : cases) {
    const AgentOptions o = parse(*c.rules, c.args);
    // Labels a failure with the agent and its first argument, so each case here needs at least
    // one.
    const std::string what = std::string(c.rules->name) + " " + c.args[0];
    EXPECT_EQ(o.run, c.run) << what;
    EXPECT_EQ(o.poll, c.poll) << what;
    EXPECT_EQ(o.verbose, c.verbose) << what;
    EXPECT_EQ(o.trace, c.trace) << what;
  }
  const AgentOptions i = parse(kHealth, {"-i", "-s", "NOT_OK", "-t", "OK"});
  EXPECT_TRUE(i.ignore_peer_stop);
  EXPECT_EQ(i.set_state, -1);
  EXPECT_EQ(i.trap_state, 0);
}

// The report as written to standard error: each message and the usage's
// first line, in order (the time stamps left out).
std::vector<std::string> report(const OptionRules& rules, std::vector<const char*> args, bool* run) {
  const AgentOptions o = parse(rules, args);
  // Capture has to begin after parsing and before the report, the step that writes.
  testing::internal::CaptureStderr();
  *run = report_agent_options(o, rules.name, rules);
  const std::string err = testing::internal::GetCapturedStderr();
  std::vector<std::string> seen;
  // Search keys may stand in any order; the sort below restores the order of the output.
  for (const char* key : {"Insufficient", "USAGE", "Arguments are less", "Invalid polling", "poll time -5",
                          "Invalid Debug", "Unknown command line option: z", "-d arg", "Ignore SMUX"}) {
    // Finds the first occurrence of a key, so a line printed twice would still be listed once.
    const auto at = err.find(key);
    // The offset goes in front of the key to serve as sort key: a match at 48 gives "48 USAGE".
    if (at != std::string::npos) seen.push_back(std::to_string(at) + " " + key);
  }
  // Compares the leading offsets as numbers, because as text "100 USAGE" would sort ahead of "20
  // Insufficient".
  std::sort(seen.begin(), seen.end(), [](const std::string& a, const std::string& b) {
    return std::stoul(a) < std::stoul(b);
  });
  // Cuts at the first space, which ends the offset, so keys that contain spaces stay whole.
  for (auto& s : seen) s = s.substr(s.find(' ') + 1);
  return seen;
}

TEST(AgentOptions, UsageFallsWhereEachFailureAsksForIt) {
  struct Case {
    const OptionRules* rules;
    std::vector<const char*> args;
    std::vector<std::string> lines;
  } cases[] = {
      {&kHealth, {}, {"Insufficient", "USAGE", "Ignore SMUX", "Arguments are less"}},
      {&kBoard, {}, {"Insufficient", "USAGE", "Ignore SMUX", "-d arg"}},
      {&kHealth, {"-z"}, {"Unknown command line option: z", "USAGE", "Ignore SMUX"}},
      {&kBoard, {"-d", "perhaps", "-z"}, {"Invalid Debug", "Unknown command line option: z", "USAGE", "Ignore SMUX", "-d arg"}},
      {&kHealth, {"-h"}, {"USAGE", "Ignore SMUX"}},
      {&kHealth, {"-p", "-5"}, {"Invalid polling"}},
      {&kBoard, {"-p", "-5"}, {"Invalid polling", "poll time -5"}},
  };
  for (const auto& c : cases) {
    // Starts as true so that the check below proves the report cleared it.
    bool run = true;
    EXPECT_EQ(report(*c.rules, c.args, &run), c.lines) << c.rules->name << " " << (c.args.empty() ? "" : c.args[0]);
    EXPECT_FALSE(run);
  }
  // This -i line lacks the word SMUX, so the "Ignore SMUX" key finds nothing and USAGE is left as
  // the sole match.
  const OptionRules rack{.name = "zagrackd", .ignore_line = "  -i     : Ignore Peer stop message\n"};
  bool run = true;
  EXPECT_EQ(report(rack, {"-h"}, &run), std::vector<std::string>{"USAGE"}) << "the rack agent's -i line";
}

}  // namespace
}  // namespace torvex::server
