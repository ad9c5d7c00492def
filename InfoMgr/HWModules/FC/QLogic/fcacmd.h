// Array-controller commands carried to remote controllers as fibre-channel
// SCSI pass-through: one function per BMIC command and a standard INQUIRY,
// the tests built on them, and the four pass-through requests of the
// information manager.
#pragma once

#include <cstddef>
#include <cstdint>

#include "InfoMgr/HWModules/FC/QLogic/vqxfc.h"
#include "InfoMgr/implugin.h"

namespace qlsdm {

// Byte offsets of the controller replies the plug-in reads.
namespace reply {
inline constexpr std::size_t kIdLogDrvCount = 0;      // identify controller: u8
inline constexpr std::size_t kIdDrvBitMap = 18;       // u32
inline constexpr std::size_t kIdCtrlFlags = 41;       // u8; bit 3 per-bus maps valid
inline constexpr std::size_t kIdScsiChipCount = 44;   // u8
inline constexpr std::size_t kIdBigDrvMap = 54;       // 8 x u16
inline constexpr std::size_t kPdBus = 0;              // identify physical drive
inline constexpr std::size_t kPdId = 1;
inline constexpr std::size_t kPdSerial = 52;          // 40 bytes
inline constexpr std::size_t kPdLun = 105;
inline constexpr std::size_t kLdUnitStatus = 0;       // sense logical drive status; 2 = not configured
inline constexpr std::size_t kConfigSignature = 0;    // sense configuration: u32
inline constexpr std::size_t kSubsysChassisSerial = 4;  // sense subsystem information: 32 bytes
inline constexpr std::size_t kRedCurrentMode = 1;     // sense redundant controller parameters
inline constexpr std::size_t kRedStatus = 2;          // bit 2: this controller is the active one
inline constexpr std::uint8_t kPerBusMaps = 0x08;
}  // namespace reply

inline constexpr std::uint8_t kArrayControllerType = 0x0C;

// Each sends one command to LUN 0 of the remote port and reads the reply into
// `buffer`: 0, or -1 when the transport fails or the SCSI status is not 0.
int IdentifyController(HBA_HANDLE h, const std::uint8_t wwn[8], std::uint8_t buffer[512]);
int IdentifyPhysicalDrive(HBA_HANDLE h, const std::uint8_t wwn[8], std::uint8_t drive, std::uint8_t buffer[512]);
int SenseLogicalDriveStatus(HBA_HANDLE h, const std::uint8_t wwn[8], std::uint8_t drive,
                            std::uint8_t buffer[1024]);
int SenseConfiguration(HBA_HANDLE h, const std::uint8_t wwn[8], std::uint8_t drive, std::uint8_t buffer[512]);
int SenseSubsystemInfo(HBA_HANDLE h, const std::uint8_t wwn[8], std::uint8_t buffer[512]);
int SenseRedundantControllerParams(HBA_HANDLE h, const std::uint8_t wwn[8], std::uint8_t buffer[512]);
int GetRemoteDeviceInquiry(HBA_HANDLE h, const std::uint8_t wwn[8], std::uint8_t buffer[96]);

int isActiveController(HBA_HANDLE h, const std::uint8_t wwn[8]);
int GetLogDrvMap(HBA_HANDLE h, const std::uint8_t wwn[8], std::uint8_t count, std::uint32_t* map);
int GetLogDrvNum(HBA_HANDLE h, const std::uint8_t wwn[8], std::uint32_t signature, std::uint8_t* drive);
int CheckPhyDrvPresence(HBA_HANDLE h, const std::uint8_t wwn[8], std::uint8_t bus, std::uint8_t target,
                        std::uint8_t lun, const std::uint8_t serial[40]);
int CheckRCPresence(HBA_HANDLE h, const std::uint8_t wwn[8], std::uint16_t port_index);

// The drive number a controller uses for (bus, target): bus x 16 + target
// with bit 7 set under the per-bus maps, else bus x 7 + target.
std::uint8_t DriveNumber(std::uint8_t flags, std::uint8_t bus, std::uint8_t target);

// Requests 13 to 16 (the target already checked for 14 to 16): `lun` is the
// first level of the LUN address (first byte high).
int PassThrough(IM_REQUEST* request, HBA_HANDLE h, std::uint16_t lun);

}  // namespace qlsdm
