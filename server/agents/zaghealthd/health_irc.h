// The IRC status object's value, worked out once at start-up from the ROM's
// system-information record 15 and a ROM call on the agent's krom node.
#pragma once

#include "server/agents/zaghealthd/health_agent.h"

namespace zaghealthd {

// 1 the record or the call failed (or the call left AH set), 2 the feature is
// not announced or the answer is not the feature's (EBX other than 2643h),
// 4 ECX bit 0 set, else 3.
int irc_status(const KromCall& krom);

}  // namespace zaghealthd
