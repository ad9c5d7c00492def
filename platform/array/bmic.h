// Array-controller (BMIC) commands and the layout of their replies, as the
// controllers answer them whichever driver carries the command. Shared by the
// agents that read the replies and the simulated controllers that build them.
// Offsets are byte offsets in the reply; multi-byte values are little-endian
// unless noted.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bmic {

// ------------------------------------------------------------- commands
inline constexpr std::uint8_t kIdentifyLogicalDrive = 0x10;
inline constexpr std::uint8_t kIdentifyController = 0x11;
inline constexpr std::uint8_t kSenseLogicalDriveStatus = 0x12;
inline constexpr std::uint8_t kIdentifyPhysicalDrive = 0x15;
inline constexpr std::uint8_t kBlinkDriveLeds = 0x16;
inline constexpr std::uint8_t kSenseBlinkStatus = 0x17;
inline constexpr std::uint8_t kSenseConfiguration = 0x50;
inline constexpr std::uint8_t kSenseControllerParams = 0x64;
inline constexpr std::uint8_t kSenseBusParameters = 0x65;
inline constexpr std::uint8_t kSenseSubsystemInfo = 0x66;
inline constexpr std::uint8_t kSurfaceStatus = 0x70;
inline constexpr std::uint8_t kSenseRedundantParams = 0x82;
inline constexpr std::uint8_t kScsiPassThrough = 0x91;
inline constexpr std::uint8_t kNonDiskInfo = 0x92;
inline constexpr std::uint8_t kDriveMonitorData = 0xA0;
inline constexpr std::uint8_t kDriveThresholds = 0xA2;
inline constexpr std::uint8_t kThresholdViolation = 0xA3;
inline constexpr std::uint8_t kMonitoredFlags = 0xA4;
inline constexpr std::uint8_t kReturnErrorLog = 0xA6;
inline constexpr std::uint8_t kStartPerfMonitor = 0xA7;
inline constexpr std::uint8_t kReadPerf = 0xA8;
inline constexpr std::uint8_t kStopPerfMonitor = 0xA9;
inline constexpr std::uint8_t kPostedWriteStatus = 0xC1;
inline constexpr std::uint8_t kNotifyOnEvent = 0xD0;

// Transfer length of each command (0 for a code that is not one of them).
constexpr std::size_t transfer_length(std::uint8_t command) {
  switch (command) {
    case kIdentifyLogicalDrive: case kIdentifyController: case kBlinkDriveLeds:
    case kSenseBlinkStatus: case kSenseConfiguration: case kSenseSubsystemInfo:
    case kSenseRedundantParams: case kPostedWriteStatus: case kNotifyOnEvent:
    case kSenseControllerParams:
      return 512;
    case kSurfaceStatus:
      return 1536;
    case kSenseLogicalDriveStatus: case kReturnErrorLog:
      return 1024;
    case kIdentifyPhysicalDrive: case kMonitoredFlags:
      return 128;
    case kSenseBusParameters:
      return 536;
    case kNonDiskInfo:
      return 802;
    case kDriveMonitorData: case kThresholdViolation:
      return 256;
    case kDriveThresholds:
      return 160;
    case kStartPerfMonitor: case kReadPerf: case kStopPerfMonitor:
      return 8792;
    default:
      return 0;
  }
}

// Commands whose kdxis command block carries the unit (byte 1).
constexpr bool carries_unit(std::uint8_t c) {
  return c == kIdentifyLogicalDrive || c == kSenseLogicalDriveStatus || c == kSenseConfiguration;
}
// Commands whose kdxis command block carries the block number, high byte first.
constexpr bool carries_block_be(std::uint8_t c) {
  return c == kIdentifyPhysicalDrive || c == kSenseBusParameters || c == kDriveMonitorData ||
         c == kDriveThresholds || c == kThresholdViolation || c == kMonitoredFlags ||
         c == kReturnErrorLog || c == kNotifyOnEvent;
}
// 0x92 carries its block low byte first.
constexpr bool carries_block_le(std::uint8_t c) { return c == kNonDiskInfo; }

// Drive number in a block parameter: drive << 24 (bit 7 of the drive byte
// marks the large drive map). The monitor command adds the page below it.
inline constexpr std::uint32_t kMonitorPage = 0x200;
inline constexpr std::uint32_t kMonitorPageAlt = 0x10200;
inline constexpr std::uint8_t kLargeMapDrive = 0x80;
// 0xA8 on the older driver.
inline constexpr std::uint32_t kReadPerfBlock = 0x100;

// ------------------------------------------------- identify controller
namespace idc {
inline constexpr std::size_t kLogicalDrives = 0x00;    // u8
inline constexpr std::size_t kFirmware = 0x05;         // 4 characters
inline constexpr std::size_t kDrivePresent = 0x12;     // u32
inline constexpr std::size_t kExternalDrives = 0x16;   // u32
inline constexpr std::size_t kBoardId = 0x1A;          // u32
inline constexpr std::size_t kNonDisk = 0x1F;          // u32
inline constexpr std::size_t kMarketingRev = 0x28;     // character
inline constexpr std::size_t kClock = 0x31;            // u32 controller clock, seconds
inline constexpr std::size_t kFlags = 0x29;            // bit 7 large drive map
inline constexpr std::size_t kBuses = 0x2C;            // u8
inline constexpr std::size_t kDrivesPerBus = 0x35;     // u8
inline constexpr std::size_t kLargePresent = 0x36;     // 8 x u16
inline constexpr std::size_t kLargeNonDisk = 0x56;     // 8 x u16
inline constexpr std::size_t kRedModes = 0x69;         // bits 0-1
inline constexpr std::size_t kRedCurrentMode = 0x6A;
inline constexpr std::size_t kRedStatus = 0x6B;        // bit 2 active
inline constexpr std::size_t kRedFailure = 0x6C;
inline constexpr std::size_t kDaughterBoard = 0x71;
inline constexpr std::size_t kAccessModule = 0x74;
inline constexpr std::size_t kAccessModule2 = 0x75;
inline constexpr std::uint8_t kFlagLargeMap = 0x80;
inline constexpr std::uint8_t kFlagPerBusMaps = 0x08;  // the per-bus maps at kLargePresent are valid
inline constexpr std::uint8_t kRedActive = 0x04;
}  // namespace idc

// ------------------------------------------------- sense configuration
namespace cfg {
inline constexpr std::size_t kSignature = 0x00;       // u32 configuration signature
inline constexpr std::size_t kCompatPort = 0x04;      // u16
inline constexpr std::size_t kDriveCount = 0x0A;      // u16 data drives of the logical drive
inline constexpr std::size_t kFaultTolerance = 0x0C;  // u16
inline constexpr std::size_t kCylinders = 0x1E;       // u16
inline constexpr std::size_t kHeads = 0x20;           // u8
inline constexpr std::size_t kSectors = 0x2C;         // u8
inline constexpr std::size_t kDriveMap = 0x2E;        // u32 (low 16 bits)
inline constexpr std::size_t kDistribution = 0x32;    // u16
inline constexpr std::size_t kSpareMap = 0x34;        // u32 (low 16 bits)
inline constexpr std::size_t kBlocksPerDrive = 0x4E;  // u32
inline constexpr std::size_t kLargeDriveMap = 0x62;   // 8 x u16
inline constexpr std::size_t kLargeSpareMap = 0x72;   // 8 x u16
}  // namespace cfg

// ---------------------------------------- sense logical drive status
namespace lds {
inline constexpr std::size_t kStatus = 0x00;            // u8
inline constexpr std::size_t kFailedMap = 0x01;         // u32
inline constexpr std::size_t kBlocksLeft = 0x1A5;       // u32
inline constexpr std::size_t kActiveSpareMap = 0x1EE;   // u32: spares in use (building or active)
inline constexpr std::size_t kSpareStatus = 0x1F2;      // u8
inline constexpr std::size_t kSpareReplace = 0x1F3;     // 32 bytes, one per drive
inline constexpr std::size_t kLargeFailedMap = 0x21B;   // 8 x u16
inline constexpr std::size_t kLargeActiveSpareMap = 0x33B;  // 8 x u16
inline constexpr std::size_t kLargeSpareReplace = 0x34B;  // 128 bytes, bit 7 = set
inline constexpr std::size_t kRebuildingDrive = 0x3DB;  // u8, bit 7 = set
// Logical-drive status values.
inline constexpr std::uint8_t kOk = 0, kFailed = 1, kUnconfigured = 2, kRecovering = 3,
                              kReadyForRebuild = 4, kRebuilding = 5, kExpanding = 10;
// Spare status byte: 0x11 / 0x13 building, 0x15 active (bit 0: spares configured).
}  // namespace lds

// -------------------------------------------- identify logical drive
namespace idl {
inline constexpr std::size_t kBlockSize = 0x00;  // u16
inline constexpr std::size_t kBlocks = 0x02;     // u32
}  // namespace idl

// ------------------------------------------- identify physical drive
namespace idp {
inline constexpr std::size_t kBus = 0x00;        // u8
inline constexpr std::size_t kTarget = 0x01;     // u8
inline constexpr std::size_t kBlockSize = 0x02;  // u16
inline constexpr std::size_t kBlocks = 0x04;     // u32
inline constexpr std::size_t kModel = 0x0C;      // 40 characters
inline constexpr std::size_t kSerial = 0x34;     // 40 characters
inline constexpr std::size_t kFirmware = 0x5C;   // 8 characters
inline constexpr std::size_t kTransfer = 0x67;   // bit 2 wide, 3 fast, 6 ultra, 7 ultra2
inline constexpr std::size_t kMonitoring = 0x68; // bit 0 and 2 pre-failure monitoring, bit 1 predicted failure
inline constexpr std::size_t kTransfer2 = 0x6A;  // bit 0 ultra3
inline constexpr std::size_t kLun = 0x69;        // u8
// On a bus with a new-style backplane, which numbers its boxes and bays
// itself: the drive's box on the bus and its bay in that box (from 1).
inline constexpr std::size_t kBoxOnBus = 0x72;   // u8
inline constexpr std::size_t kBayInBox = 0x73;   // u8
}  // namespace idp
static_assert(idp::kBayInBox < transfer_length(kIdentifyPhysicalDrive), "the bay is part of every identify reply");

// ------------------------------------------- posted-write (accelerator) status
namespace pws {
inline constexpr std::size_t kUnitMap = 0x00;      // u32, bit u = unit uses the accelerator
inline constexpr std::size_t kReadMemory = 0x04;   // u16
inline constexpr std::size_t kMemory = 0x06;       // u16
inline constexpr std::size_t kDisabled = 0x08;     // u8
inline constexpr std::size_t kFlags = 0x20;        // u32: bit 0 enabled, 1 temporarily disabled,
                                                   // 2 permanently disabled, 3 bad data
inline constexpr std::size_t kErrorCode = 0x24;    // u16
inline constexpr std::size_t kTotalMemory = 0x26;  // u16
inline constexpr std::size_t kBatteries = 0x28;    // u16
inline constexpr std::size_t kRecharging = 0x2A;   // u16, bits 0-3
inline constexpr std::size_t kReadErrors = 0x2C;   // u16
inline constexpr std::size_t kWriteErrors = 0x2E;  // u16
inline constexpr std::size_t kBatteryFail = 0xD0;  // u16, bits 0-3
inline constexpr std::size_t kMemoryUnit = 0xD9;   // u8
}  // namespace pws

// ------------------------------------------------- performance
namespace perf {
inline constexpr std::size_t kTicks = 0x00;
inline constexpr std::size_t kVersion = 0x04;
inline constexpr std::size_t kBusy = 0x0C;
inline constexpr std::size_t kCommands = 0x10;
inline constexpr std::size_t kLatency = 0x14;
inline constexpr std::size_t kUnits = 0x58;     // per unit a 64-byte block
inline constexpr std::size_t kUnitSize = 64;
inline constexpr std::size_t kWrites = 0x00, kReads = 0x04, kQueueDepth = 0x08, kCacheHits = 0x0C,
                             kCacheMisses = 0x10, kReadAhead = 0x14, kSectorsRead = 0x18,
                             kSectorsWritten = 0x1C;
}  // namespace perf

// -------------------------------------------- sense subsystem information
namespace ssi {
inline constexpr std::size_t kSlot = 0;             // the controller's slot in its box (0 or 1)
inline constexpr std::size_t kChassisSerial = 4;      // 32 characters
inline constexpr std::size_t kControllerSerial = 44;  // text
inline constexpr std::size_t kAccelSerial = 76;       // text
inline constexpr std::size_t kNodeName = 420;        // 8 bytes: the box's world-wide node name
}  // namespace ssi

// ------------------------------------------- sense controller parameters
namespace cp {
inline constexpr std::size_t kHardwareName = 82;   // 32 characters (the box's name)
inline constexpr std::size_t kTempWarning = 128;   // u8 each, degrees
inline constexpr std::size_t kTempShutdown = 129;
inline constexpr std::size_t kTempReset = 130;
}  // namespace cp

// ------------------------------------------------- surface analysis status
namespace surf {
inline constexpr std::size_t kSurfaceDelay = 100;  // u16, tenths of a second
}  // namespace surf

// ----------------------------------- sense redundant controller parameters
namespace rcp {
inline constexpr std::size_t kModesSupported = 0;
inline constexpr std::size_t kCurrentMode = 1;
inline constexpr std::size_t kStatus = 2;             // bit 2: this controller is the active one
inline constexpr std::size_t kSlotP = 120;
inline constexpr std::size_t kSlotQ = 121;
}  // namespace rcp

// ------------------------------------------------- sense bus parameters
namespace bus {
inline constexpr std::size_t kVendor = 0x08;      // 8 characters
inline constexpr std::size_t kModel = 0x10;       // 16 characters
inline constexpr std::size_t kBoxId = 0x19;       // 7 characters
inline constexpr std::size_t kPlacement = 0x1C;   // 'E' external, 'I' internal
inline constexpr std::size_t kFirmware = 0x20;    // 4 characters
inline constexpr std::size_t kBoxPresent = 0x24;  // 1 = a storage box
inline constexpr std::size_t kStatus = 0x6B;      // bit 0 fan failed, 2 panel removed, 3 power degraded
inline constexpr std::size_t kTemperature = 0x6C; // bit 0 degraded, bit 1 failed
inline constexpr std::size_t kPresence = 0x6D;    // bit 0 fan, 1 temperature, 2 panel, 3 redundant power
inline constexpr std::size_t kFanDegraded = 0x83;  // bit 0
inline constexpr std::size_t kBoardRevision = 0x85;  // signed byte
inline constexpr std::size_t kHotPlug = 0xD8;     // 8 x u16, bit = SCSI id
inline constexpr std::size_t kSerial = 0x10C;     // 24 characters
inline constexpr std::size_t kMoreConnection = 0x109;  // bit 2: a new-style backplane
}  // namespace bus

// ------------------------------- enclosure pages (SCSI 0x08 to target 7 of a bus)
namespace ses {
inline constexpr std::uint8_t kTarget = 7;
inline constexpr std::uint8_t kFanPage = 131;        // element byte at 4
inline constexpr std::uint8_t kPowerPage = 132;      // supply i: element byte at 2 + 2i
inline constexpr std::uint8_t kTemperaturePage = 133;  // sensor i: flags, current, limit, hysteresis at 2 + 4i
inline constexpr std::uint8_t kBackplanePage = 135;  // bays at 4, duplex flags at 6
inline constexpr std::size_t kPageSize = 252;
// Element bits: 6 installed, 7 failed (fan: 3 with 7 = failed, else degraded).
inline constexpr std::uint8_t kInstalled = 0x40, kFault = 0x80, kFanFailed = 0x08;
// Backplane duplex flags: 6 duplex, 2 top half, 3 bottom half.
inline constexpr std::uint8_t kDuplex = 0x40, kDuplexTop = 0x04, kDuplexBottom = 0x08;
}  // namespace ses

// ------------------------------------------------- non-disk device information
namespace ndi {
inline constexpr std::size_t kInquiry = 14;     // 56 bytes of standard INQUIRY data
inline constexpr std::size_t kSerialPage = 280; // unit serial number page (44 bytes)
inline constexpr std::size_t kSerial = 284;     // its 40 serial characters
inline constexpr std::size_t kInquiry2 = 546;   // second INQUIRY block (36 bytes)
// Inside an INQUIRY block.
inline constexpr std::size_t kType = 0, kVendor = 8, kProduct = 16, kRevision = 32, kSubtype = 43;
}  // namespace ndi

// ------------------------------------------------- monitor and threshold pages
namespace mon {
// page 0x200 (u32 unless noted)
inline constexpr std::size_t kRefMinutes = 0x44, kReads = 0x48, kHReads = 0x4C, kHardReadErrs = 0x50,
                             kRecvReadErrs = 0x54, kWrites = 0x60, kHWrites = 0x64,
                             kHardWriteErrs = 0x68, kRecvWriteErrs = 0x6C, kSeeks = 0x70, kHSeeks = 0x74,
                             kSeekErrs = 0x78, kHSeekErrs = 0x7C, kSpinupTime = 0x84 /* u16, alt page */,
                             kFunctTest1 = 0x88, kFunctTest2 = 0x8A, kFunctTest3 = 0x8C /* u16 */,
                             kFactReallocs = 0x8E, kUsedReallocs = 0x92, kDrqTimeouts = 0x96 /* u16 */,
                             kOtherTimeouts = 0x98 /* u16 */, kSpinupRetries = 0x9C /* u16 */,
                             kBadRecvReads = 0x9E, kBadRecvWrites = 0xA0, kFormatErrs = 0xA2,
                             kPostErrs = 0xA4 /* u16 */, kNotReadyErrs = 0xA6, kReallocAborts = 0xAA,
                             kIrqDeglitches = 0xAE, kBusFaults = 0xB2, kHotPlugs = 0xB6,
                             kMediaErrs = 0xC6, kHardwareErrs = 0xC8, kAbortedCmds = 0xCA,
                             kSpinUpErrs = 0xCC, kBadTargetErrs = 0xCE /* u16 */;
// threshold page (0xA2) words the fibre-channel array agent reads
inline constexpr std::size_t kMaxSpinupTime = 0x2A /* u16 */, kMaxFunctTest1 = 0x2E, kMaxFunctTest2 = 0x30,
                             kMaxFunctTest3 = 0x32 /* u16 */, kMaxUsedReallocs = 0x34 /* u32 */;
// attribute flag words (128 bytes of u16)
inline constexpr std::uint16_t kFlagMonitored = 0x2000;
inline constexpr std::uint16_t kFlagExceeded = 0x1000;
}  // namespace mon

// ------------------------------------------------- blink
namespace blink {
inline constexpr std::size_t kDuration = 0;   // u32 (0x17: time left)
inline constexpr std::size_t kDrives = 136;   // byte 136 + drive number = 1 to blink
}  // namespace blink

// Little-endian access to reply bytes (no bounds beyond what the caller gives).
inline std::uint16_t get16(const std::uint8_t* b, std::size_t off) {
  return static_cast<std::uint16_t>(b[off] | (b[off + 1] << 8));
}
inline std::uint32_t get32(const std::uint8_t* b, std::size_t off) {
  return static_cast<std::uint32_t>(b[off]) | static_cast<std::uint32_t>(b[off + 1]) << 8 |
         static_cast<std::uint32_t>(b[off + 2]) << 16 | static_cast<std::uint32_t>(b[off + 3]) << 24;
}
inline void put16(std::uint8_t* b, std::size_t off, std::uint16_t v) {
  b[off] = static_cast<std::uint8_t>(v);
  b[off + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put32(std::uint8_t* b, std::size_t off, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace bmic
