// The texts of the driver's /proc files: vqxtemp, vqxfan, vqxpwr (from the
// health data table), vqxpci (the PCI BIOS interrupt-routing table) and
// kasmdbug (ASIC interrupt registers and counters).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "driver/common/instance.h"

namespace vqxasm {

inline constexpr int kProcTemp = 1;
inline constexpr int kProcFan = 2;
inline constexpr int kProcPower = 3;
inline constexpr int kProcPci = 5;
inline constexpr int kProcDebug = 6;

// The whole text of one file, built afresh.
std::string kasmproc_get_data(int kind, InstanceData* instance);
// The 16-character location column.
std::string kasmproc_get_location(unsigned zone_kind, unsigned zone_number);

// Interrupts seen by the handler, machine-check polls per processor.
extern std::atomic<std::uint32_t> gulInterruptCounter;
extern std::atomic<std::uint32_t> gulMCACounter[8];

}  // namespace vqxasm
