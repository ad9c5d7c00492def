// Puts parsed options into effect on the collector-agent skeleton.
#pragma once

#include "framework/agent.h"
#include "server/agents/options/agent_options.h"

namespace torvex::server {

// Writes the messages (and the usage), then sets the poll period and the SET
// and trap states that were given; false when start-up must fail.
inline bool start_agent_options(const AgentOptions& o, const char* prog, const OptionRules& rules) {
  if (!report_agent_options(o, prog, rules)) return false;
  if (o.poll) set_poll_time(*o.poll);
  if (o.set_state) cfg_set_state(*o.set_state);
  if (o.trap_state) cfg_trap_state(*o.trap_state);
  return true;
}

}  // namespace torvex::server
