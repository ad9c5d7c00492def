// The SCSI generic driver's requests as the agents issue them and the
// simulated devices answer them: SG_GET_SCSI_ID and SCSI_IOCTL_SEND_COMMAND on
// a /dev/sgN node. The request numbers and the identity record are the
// system's own (<scsi/sg.h>, <scsi/scsi_ioctl.h>); the command block layout
// is declared here once for both ends.
#pragma once

#include <scsi/scsi_ioctl.h>
#include <scsi/sg.h>

#include <cstddef>
#include <cstdint>

namespace torvex::scsi {

inline constexpr unsigned long kGetScsiId = SG_GET_SCSI_ID;             // 0x2276
inline constexpr unsigned long kSendCommand = SCSI_IOCTL_SEND_COMMAND;  // 1

// SG_GET_SCSI_ID answer: host number, channel, target id, LUN, peripheral
// device type, then fields the callers here do not use.
using ScsiId = sg_scsi_id;
static_assert(sizeof(ScsiId) == 32);

// SCSI_IOCTL_SEND_COMMAND argument: two 32-bit lengths, then the data area.
// The caller puts the command descriptor block at the start of the data area,
// followed by `inlen` bytes to send; the device writes at most `outlen` answer
// bytes from the start of the data area. The call returns 0 when the command
// completed with GOOD status, otherwise the driver's non-zero result.
struct CommandHeader {
  std::uint32_t inlen;
  std::uint32_t outlen;
};
static_assert(sizeof(CommandHeader) == 8);
inline constexpr std::size_t kCommandDataOffset = sizeof(CommandHeader);

// The result a simulated device answers for a command it refuses (CHECK
// CONDITION with sense data available).
inline constexpr long kCheckConditionResult = 0x08000002;

// Length of a command descriptor block by its operation code's group.
inline std::size_t cdb_length(std::uint8_t opcode) {
  switch (opcode >> 5) {
    case 0: return 6;
    case 1:
    case 2: return 10;
    case 4: return 16;
    case 5: return 12;
    default: return 6;
  }
}

// Peripheral device types used here.
inline constexpr int kTypeDisk = 0;
inline constexpr int kTypeTape = 1;
inline constexpr int kTypeCdrom = 5;
inline constexpr int kTypeChanger = 8;

}  // namespace torvex::scsi
