// The common layer's core: initialisation and shutdown of the driver's
// state, open and close counting, and the ioctl dispatch by node.
#pragma once

#include <cstdint>

#include "driver/common/instance.h"

namespace vqxasm {

// 0 success, non-zero failure.
int kasmc_common_init(InstanceData* instance);
int kasmc_asic_init(InstanceData* instance);
int kasmc_common_shutdown(InstanceData* instance);
int kasmc_common_open(InstanceData* instance);
// file: the open file being closed, or the one the command came through
// (the thread lender is known by its file); null when not known.
int kasmc_common_close(InstanceData* instance, const void* file = nullptr);
int kasmc_common_ioctl(unsigned command, unsigned minor, unsigned long argument, InstanceData* instance,
                       const void* file = nullptr);
int kasmc_health_ioctl(unsigned command, unsigned minor, unsigned long argument, InstanceData* instance);
// The ASIC interrupt handler: 1 when the interrupt was the driver's.
int kasmc_common_intr(InstanceData* instance);
// Waits for the running state as an ordinary ioctl does (at most 140 s):
// 0 once the driver runs (waits up to 140 s), 1 when it still does not,
// -EINTR when the caller took a signal meanwhile.
int kasmc_wait_running(InstanceData* instance);

// Paths of the shutdown that belong to features not present on every machine.
int kasmc_common_poweroff(InstanceData* instance);
std::uint8_t kasmc_asr_timer_killed(InstanceData* instance);
void kasm_nmi(std::uint8_t status, InstanceData* instance);
void kasmw_mca_handler(unsigned cpu);

}  // namespace vqxasm
