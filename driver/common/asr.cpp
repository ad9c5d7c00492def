// The automatic server recovery timer as the shutdown paths use it.
#include "driver/common/kasmc.h"
#include "driver/common/nodes.h"
#include "driver/common/osc.h"

namespace vqxasm {

// Without a recovery-timer feature there is no timer to reload or stop.
void HandlerAsrAccelerate(AsmData*, std::uint32_t) {}
void AsrNmiCntrl(AsmData*, std::uint8_t) {}
void AsrSetPrivNmiCntrlFlg(AsmData*, std::uint8_t, std::uint8_t) {}
void kasmc_asr_timer_killed(InstanceData*) {}
void HandlerSetCheckEVFlg(AsmData*) {}

}  // namespace vqxasm
