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
void kasmc_ACPI_poweroff();

}  // namespace vqxasm
