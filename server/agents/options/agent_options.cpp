/*
 * Turns an agent's argument vector into a record of settings, then writes the queued messages and
 * the usage text to standard error. The rules passed in pick the accepted letters, the poll
 * ceiling and some of the wording. Parsing notes where the usage belongs instead of printing it,
 * so the report step needs that same record and the same rules to reproduce the order.
 */
#include "server/agents/options/agent_options.h"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/lib.h"

namespace torvex::server {

AgentOptions parse_agent_options(int argc, char** argv, const OptionRules& rules) {
  AgentOptions o;
  const char* prog = argc > 0 && argv[0] ? argv[0] : rules.name;
  if (const char* slash = std::strrchr(prog, '/')) prog = slash + 1;
  auto say = [&](const char* fmt, auto... args) {
    char b[512];
    std::snprintf(b, sizeof b, fmt, args...);
    o.messages.push_back(b);
  };
  auto help = [&] {
    o.help = true;
    o.run = false;
    o.usage_at = o.messages.size();
    return o;
  };
  if (argc <= 1) {
    say("%s: Insufficient parameters  (PEER3001)\n", prog);
    // The returned copy is dropped here because the call matters for its effect on o: usage_at
    // becomes 1, so the message pushed next lands after the usage.
    help();
    if (rules.arguments_are_less) o.messages.push_back(" Arguments are less \n");
    return o;
  }
  // Zero makes glibc's getopt start over, so a second parse in the same process does not resume
  // where the last one stopped.
  optind = 0;
  opterr = 0;
  int c;
  while ((c = getopt(argc, argv, rules.debug_option ? "hp:s:t:d:i" : "hp:s:t:ix:")) != -1) {
    switch (c) {
      case 'h':
        return help();
      case 'p': {
        const long n = std::strtol(optarg, nullptr, 10);
        if (n < 0) {
          say("%s: Invalid polling rate  (PEER3002)\n", prog);
          // The rule's text is itself the format and receives one int, so it must hold exactly one
          // %d.
          if (rules.bad_poll_trace) say(rules.bad_poll_trace, static_cast<int>(n));
          o.run = false;
          return o;
        }
        // With max_poll 60, 0 becomes 1 and 600 becomes 60; with max_poll 0, 600 stays.
        unsigned long p = n == 0 ? 1 : static_cast<unsigned long>(n);
        if (rules.max_poll != 0 && p > rules.max_poll) p = rules.max_poll;
        o.poll = static_cast<unsigned>(p);
        break;
      }
      case 's':
      case 't': {
        const bool ok = std::strcmp(optarg, "OK") == 0, not_ok = std::strcmp(optarg, "NOT_OK") == 0;
        if (!ok && !not_ok) {
          say("%s: Bad %s argument: %s  (PEER3005)\n", prog, c == 's' ? "set" : "trap", optarg);
          o.run = false;
          return o;
        }
        (c == 's' ? o.set_state : o.trap_state) = ok ? 0 : -1;
        break;
      }
      case 'd':
        o.verbose = std::strcmp(optarg, "OK") == 0;
        // A bad value leaves verbose false and parsing goes on, unlike -s and -t, which stop at
        // once.
        if (!*o.verbose && std::strcmp(optarg, "NOT_OK") != 0)
          o.messages.push_back("vqxsm2d : Invalid Debug Flag Setting\n");
        break;
      case 'i':
        o.ignore_peer_stop = true;
        break;
      case 'x':
        o.trace = std::atoi(optarg);
        break;
      default:
        // getopt also lands here when an option lacks its argument; optopt then holds that
        // option's letter.
        say("%s: Unknown command line option: %c  (PEER3022)\n", prog, optopt ? optopt : c);
        return help();
    }
  }
  return o;
}

void print_agent_usage(const char* prog, const OptionRules& rules) {
  agentlog_fprintf(stderr, "USAGE %s: \n", prog);
  const char* lines[] = {"  -p arg : Poll frequency (in seconds)\n", rules.ignore_line,
                         "  -s arg : Configure MIB item 'sets':\n", "             OK     - enable sets\n",
                         "             NOT_OK - disable sets\n", "  -t arg : Configure traps:\n",
                         "             OK     - enable traps\n", "             NOT_OK - disable traps\n"};
  for (const char* l : lines) agentlog_fprintf(stderr, "%s", l);
  if (rules.debug_option) {
    for (const char* l : {"  -d arg : Configure debug:\n", "             OK     - enable debug\n",
                          "             NOT_OK - disable debug\n"})
      agentlog_fprintf(stderr, "%s", l);
  }
}

bool report_agent_options(const AgentOptions& o, const char* prog, const OptionRules& rules) {
  // Runs one step past the last message, since usage_at equals the message count when the usage
  // comes last, as with -h alone (0 messages, usage_at 0).
  for (std::size_t i = 0; i <= o.messages.size(); ++i) {
    if (o.help && i == o.usage_at) print_agent_usage(prog, rules);
    if (i < o.messages.size()) agentlog_fprintf(stderr, "%s", o.messages[i].c_str());
  }
  return o.run;
}

}  // namespace torvex::server
