// The simulated intelligent power supply on the ASIC's IIC bus: its
// configuration memory built from the product data the driver shares
// (driver/include/vqxlunv_regs.h), its raw readings, and the changes
// `health supply` makes to it.
#pragma once

#include <string>
#include <vector>

#include "sim/health/asic_model.h"

namespace torvex::sim::health {

// A working supply (a Tressal model when `tressal`, else a Lunvexador) with `identity` (24 bits) and firmware
// major.minor: line 230 V, no load, 30 degrees, fan duty 0x80.
IicDevice make_lunv(bool tressal, std::uint32_t identity, std::uint8_t major, std::uint8_t minor);
// "insert|remove|fail|repair|ac lose|ac restore|line VOLTS|load WATTS|temp C|
// firmware MAJOR.MINOR|switch on|off|raw status|irq|volts|currents|temps B..."
// an error text, or empty when done.
std::string lunv_change(IicDevice& d, const std::vector<std::string>& words);
// " supply 6.22 identity 0x0a4c31 line 230V load 0W ..." for `show health`.
std::string lunv_text(const IicDevice& d);

}  // namespace torvex::sim::health
