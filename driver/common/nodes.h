// The node command sets: results are 0 for success, 1 for a failure that the
// program sees as EPERM, or a negative errno (kevt EVT_PASSTHROUGH: the
// negated result code of the failed log operation).
#pragma once

#include <cstdint>

#include "driver/common/instance.h"
#include "driver/include/vqxhealth_ioctl.h"

namespace vqxasm {

// The largest sum of the buffers one krom call may carry.
inline constexpr std::uint64_t kKromMaxBuffer = 64 * 1024;
// The error-rate byte of memory error correction (the ECC header's last byte).
inline constexpr std::size_t kDtEccRateByte = 3210;

// One ROM call of krom on a block already copied in (0x4502, 0x4506, 0x4507):
// the caller's buffers travel in one kernel buffer of slices, each slice's
// size with the call; the block comes back as the caller gets it.
int kasmc_krom_call(unsigned command, all_reg_t* block, InstanceData* instance);
int kasmc_evt_ioctl(unsigned command, unsigned long argument, InstanceData* instance);
int kasmc_dt_ioctl(unsigned command, unsigned long argument, InstanceData* instance);

// The recovery timer re-reads its ROM variables at its next poll.
void HandlerSetCheckEVFlg(AsmData* asm_data);

}  // namespace vqxasm
