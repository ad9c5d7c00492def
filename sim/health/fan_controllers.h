// The simulated fan controllers on the ASIC's IIC bus: the Ruxt controller's
// power-on registers and fan data block, the changes `health ruxt` makes to
// its fans, and its line of `show health`; the same for the Pemu chip.
#pragma once

#include <string>
#include <vector>

#include "sim/health/asic_model.h"

namespace torvex::sim::health {

// A Ruxt controller with `fans` fan records (1-4), each present, working,
// at duty 0x80; records 0/1 and 2/3 are each other's buddies. Its block
// starts at register 0x40.
IicDevice make_ruxt(unsigned fans);
// "SLOT insert|remove|fail|repair|duty VALUE|raw STATUS KIND": a change to
// one fan record; an error text, or empty when done.
std::string ruxt_change(IicDevice& d, const std::vector<std::string>& words);
// " ruxt speeds 0xAA 0xBB slot 0 present ..." for `show health`.
std::string ruxt_text(const IicDevice& d);
// The last speed pairs written ("0xfe 0xfe" a line, oldest first), for
// `health ruxt ADDR speeds`.
std::string ruxt_speed_writes(const IicDevice& d);

// A Pemu chip at power-on: readings 25 degrees, limits 127/-55, interrupts
// off, everything masked but the local reading, fan speed 0; `line` is the GPI
// line of its alert output (-1: none).
IicDevice make_pemu(int line);
// "local|remote1|remote2 TEMP" or "diode1|diode2 on|off": an error text, or
// empty when done.
std::string pemu_change(IicDevice& d, const std::vector<std::string>& words);
// " pemu local 40C window 38..42 ... speed 0x.. status ..." for `show health`.
std::string pemu_text(const IicDevice& d);

// An ADM1029 with fans on channels 0 to fans-1 (present, turning: tachometer
// 0x40 against a limit of 0x80) and the thermal channels of `thermal` (a
// bit per channel) at 30 degrees.
IicDevice make_adm1029(unsigned fans, std::uint8_t thermal);
// "fan CH insert|remove|fail|repair|tach VALUE" or "temp CH TEMP": an error
// text, or empty when done. A change latches the channel's status bits as the
// chip does.
std::string adm1029_change(IicDevice& d, const std::vector<std::string>& words);
std::string adm1029_text(const IicDevice& d);

}  // namespace torvex::sim::health
