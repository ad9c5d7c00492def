// An array controller as a storage box on a fibre channel: the SCSI face it
// shows to every road that reaches it (the fibre-channel adapters' FCP
// pass-through, the command-interface driver's box addresses, the
// host-adapter driver's box nodes). BMIC commands travel in array command
// blocks (0x26 from the controller, 0x27 to it) to the controller itself;
// SCSI commands go to the controller, to a logical drive {0x40, n} or to a
// device {bus + 1, target} on its buses.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/array/controller.h"

namespace torvex::sim::array {

using Wwn = std::array<std::uint8_t, 8>;
// "50:00:1f:e1:50:00:c0:00" (colons or blanks between bytes optional).
std::optional<Wwn> parse_wwn(const std::string& text);

// How the box names itself in INQUIRY data.
struct BoxFace {
  std::uint8_t type = 0x0C;
  std::string vendor = "TORVEX", product = "ARRAY CONTROLLER";
};

struct BoxOutcome {
  std::uint8_t status = 0;            // SCSI status (2: check condition)
  std::vector<std::uint8_t> sense;    // fixed-format sense of a check condition
  std::uint32_t moved = 0;            // bytes moved
  std::string what;                   // decoded text for the request logs
};

void check_condition(BoxOutcome& o, std::uint8_t key, std::uint8_t asc, std::uint8_t ascq = 0);
// Standard INQUIRY data (96 bytes) into data, at most length bytes.
void put_inquiry(BoxOutcome& o, std::uint8_t* data, std::uint32_t length, std::uint8_t type,
                 const std::string& vendor, const std::string& product);

// One command to the box at (first, second): (0, 0) the controller, (0x40, n)
// logical drive n, (bus + 1, target) a device. data holds what the caller
// sent (writes) and receives the answer; length is the caller's transfer.
BoxOutcome box_command(Controller& c, const BoxFace& face, int first, int second, const std::uint8_t* cdb,
                       std::uint8_t* data, std::uint32_t length);

}  // namespace torvex::sim::array
