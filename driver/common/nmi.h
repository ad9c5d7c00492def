// Non-maskable interrupts: the ROM's source record and its decoding.
#pragma once

#include <cstdint>

#include "driver/common/instance.h"

namespace vqxasm {

// The date of an NMI source record (bytes 1-3).
struct NmiDate {
  unsigned hour, day, month, year;
};
NmiDate nmi_date(const std::uint8_t* record);

int kasmc_get_nmi_source(std::uint8_t* record, InstanceData* instance);
// Verdict: 1 continue, 2 fatal, anything else unknown.
int kasmc_log_nmi_error(const std::uint8_t* record, InstanceData* instance);
int kasmc_common_nmi_hndlr(InstanceData* instance);
// True on the thread that runs the NMI handler, while it runs: its ROM calls
// skip the ROM lock (the code it interrupted may hold it); every other ROM
// call takes the lock, also after an NMI that let the system continue.
bool kasmc_in_nmi_handler();
void kasmc_ACPI_poweroff();

}  // namespace vqxasm
