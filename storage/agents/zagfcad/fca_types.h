// Records of the fibre-channel array code: the agent's device handle, the
// BMIC request and its command block, the command-interface addresses and
// pass-through records, the controller event record and the drive maps.
// Records that travel to a driver or a controller keep their byte layouts
// (packed, little-endian, static_asserts); the handle and the address cache
// stay in the process and hold native pointers.
#pragma once

#include <cstddef>
#include <cstdint>

// The controller event record (ID_NOTIFY_EVENT_DATA), shared with the
// controllers and the event daemon.
#include "platform/array/notify_event.h"

extern "C" {

#pragma pack(push, 1)

// SCSI fixed-format sense data (18 bytes).
typedef struct SENSE_DATA {
  uint8_t ErrorCodeValid;     // bits 0-6 ErrorCode, bit 7 Valid
  uint8_t SegmentNumber;
  uint8_t SenseKeyFlags;      // bits 0-3 SenseKey, 5 IncorrectLength, 6 EndOfMedia, 7 FileMark
  uint8_t Information[4];
  uint8_t AdditionalSenseLength;
  uint8_t CommandSpecificInformation[4];
  uint8_t AdditionalSenseCode;
  uint8_t AdditionalSenseCodeQualifier;
  uint8_t FieldReplaceableUnitCode;
  uint8_t SenseKeySpecific[3];
} SENSE_DATA;
static_assert(sizeof(SENSE_DATA) == 18 && offsetof(SENSE_DATA, AdditionalSenseCode) == 12);

// A controller that says it is not ready (2/04/01: becoming ready) or has just
// been reset (6/29): it answers later, so what it refused is asked again then.
inline bool FcaSenseIsNotReady(const SENSE_DATA& s) {
  const uint8_t key = s.SenseKeyFlags & 0x0F;
  return (key == 2 && s.AdditionalSenseCode == 4 && s.AdditionalSenseCodeQualifier == 1) ||
         (key == 6 && s.AdditionalSenseCode == 0x29);
}

// The BMIC request of the agent (30 bytes).
typedef struct FCA_PARAMS {
  uint8_t bCommand;
  uint8_t bLogDrv;
  uint8_t bWriteData;
  uint8_t bDetail2;  // most significant byte of the block number
  uint8_t bDetail3;
  uint8_t bDetail4;
  uint8_t bDetail5;  // least significant
  uint32_t ulBuffSize;
  uint8_t bIsSenseDataValid;
  SENSE_DATA SenseData;
} FCA_PARAMS;
static_assert(sizeof(FCA_PARAMS) == 30 && offsetof(FCA_PARAMS, ulBuffSize) == 7 &&
              offsetof(FCA_PARAMS, SenseData) == 12);

// The SCSI command block that carries one BMIC command (10 bytes).
typedef struct FCA_BMIC_CDB {
  uint8_t bOpCode;  // 0x27 data to the controller, else 0x26
  uint8_t bLogDrv;
  uint8_t BmicDetail2;
  uint8_t BmicDetail3;
  uint8_t BmicDetail4;
  uint8_t BmicDetail5;
  uint8_t BmicCommand;
  uint8_t TransferBlocksMsb;  // bits 8-15 of the byte count
  uint8_t TransferBlocksLsb;  // bits 0-7
  uint8_t Reserved;
} FCA_BMIC_CDB;
static_assert(sizeof(FCA_BMIC_CDB) == 10 && offsetof(FCA_BMIC_CDB, BmicCommand) == 6);

// A command-interface address (8 bytes). First little-endian word: bits 0-23
// level-1 target, 24-29 level-1 bus, 30-31 mode (3 = a storage box); then the
// level-3 LUN (u16), the level-2 target and the level-2 bus.
typedef union DXIS_LUN_ADDR {
  uint8_t bAddressBytes[8];
  struct {
    uint32_t ulHigh;
    uint32_t ulLow;
  } halves;
} DXIS_LUN_ADDR;
static_assert(sizeof(DXIS_LUN_ADDR) == 8);

typedef struct DXIS_SCSI_STATUS {
  uint32_t ulRequestStatus;
  uint32_t ulResidualCount;
  uint8_t bIsSenseDataValid;
  uint8_t bScsiStatus;
  uint8_t bMachineError;
  uint8_t bSenseErrorCode;
  uint8_t bSenseKey;
  uint8_t bSenseCode;
  uint8_t bSenseQualifier;
  uint8_t bReserved;
} DXIS_SCSI_STATUS;
static_assert(sizeof(DXIS_SCSI_STATUS) == 16);

typedef struct DXIS_SCSI_PASS {
  DXIS_SCSI_STATUS Status;
  DXIS_LUN_ADDR DxisAddr;
  uint8_t bCdb[24];
  uint8_t bCdbLength;
  uint8_t bWriteData;
  uint8_t bReserved[6];
} DXIS_SCSI_PASS;
static_assert(sizeof(DXIS_SCSI_PASS) == 56 && offsetof(DXIS_SCSI_PASS, DxisAddr) == 16 &&
              offsetof(DXIS_SCSI_PASS, bCdb) == 24 && offsetof(DXIS_SCSI_PASS, bCdbLength) == 48);

inline constexpr unsigned kReportLunsEntries = 1000;
typedef struct DXIS_REPORT_LUNS_DATA {
  uint8_t bListLength[4];  // byte count of the list, most significant first
  uint8_t bReserved[4];
  DXIS_LUN_ADDR DxisAddr[kReportLunsEntries];
} DXIS_REPORT_LUNS_DATA;
static_assert(sizeof(DXIS_REPORT_LUNS_DATA) == 8008);

// A caller-built SCSI command to a device behind a box (ours, 20 bytes).
typedef struct SCSI_PASS {
  uint8_t bCdb[16];
  uint8_t bCdbLength;
  uint8_t bScsiBus;
  uint8_t bScsiTarget;
  uint8_t bWriteData;
} SCSI_PASS;
static_assert(sizeof(SCSI_PASS) == 20);

typedef struct FC_TAPE_PASS {
  uint8_t bCdb[16];
  SENSE_DATA SenseData;
  uint8_t bCdbLength;
  uint8_t bIsSenseDataValid;
  uint8_t bReserved;
  uint8_t bWriteData;
} FC_TAPE_PASS;
static_assert(sizeof(FC_TAPE_PASS) == 38 && offsetof(FC_TAPE_PASS, bCdbLength) == 34);

// Drive sets: one 32-bit map or eight 16-bit per-bus words (19 bytes).
typedef struct BIG_MAP {
  uint16_t usDrvMap[8];
} BIG_MAP;
typedef struct BOTH_MAPS {
  union {
    BIG_MAP bigMap;
    uint32_t ulSmallMap;
  } Map;
  uint8_t bIsBigMap;
  uint8_t bMaxBuses;
  uint8_t bMaxDrives;
} BOTH_MAPS;
static_assert(sizeof(BOTH_MAPS) == 19);

#pragma pack(pop)

// Cursor over a controller's physical LUN list (the box walk).
typedef struct DXIS_ADDRESS_CACHE {
  uint32_t ulCount;
  uint32_t ulNextIndex;
  DXIS_REPORT_LUNS_DATA* pReportLunsData;  // owned by the cache
} DXIS_ADDRESS_CACHE;

// Routes of a handle.
enum { FCA_ROUTE_HOST_ADAPTER = 1, FCA_ROUTE_DXIS = 2, FCA_ROUTE_IM = 3 };

// The agent's device handle of a host controller, array box or box tape.
typedef struct UW_FCA_HANDLE {
  int fd;            // descriptor of the route's node (0 on the information-manager route)
  int type;          // FCA_ROUTE_*
  uint32_t ulPort;   // host port number in the agent's one sequence
  uint32_t ulBox;    // box on the port; a command-interface host: its table's third byte
  uint32_t ulSlot;   // PCI slot of the host controller
  uint32_t ulCntlr;
  uint32_t ulMaxEvent;
  uint32_t ulLastEvent;
  char szEventName[28];
  DXIS_LUN_ADDR Scsi3Lun;  // command-interface address of the box; zero: the controller
  uint32_t FcAddress;
  DXIS_ADDRESS_CACHE ReportLunsCache;
  uint8_t bHbaIsHidden;
  uint32_t ulImHcIndex;
  uint32_t ulImRdIndex;
} UW_FCA_HANDLE;

}  // extern "C"

// Command-interface address fields.
inline uint32_t dxis_word0(const DXIS_LUN_ADDR& a) {
  return static_cast<uint32_t>(a.bAddressBytes[0]) | static_cast<uint32_t>(a.bAddressBytes[1]) << 8 |
         static_cast<uint32_t>(a.bAddressBytes[2]) << 16 | static_cast<uint32_t>(a.bAddressBytes[3]) << 24;
}
inline void dxis_set_word0(DXIS_LUN_ADDR& a, uint32_t w) {
  for (int i = 0; i < 4; ++i) a.bAddressBytes[i] = static_cast<uint8_t>(w >> (8 * i));
}
inline uint32_t dxis_word1(const DXIS_LUN_ADDR& a) {
  return static_cast<uint32_t>(a.bAddressBytes[4]) | static_cast<uint32_t>(a.bAddressBytes[5]) << 8 |
         static_cast<uint32_t>(a.bAddressBytes[6]) << 16 | static_cast<uint32_t>(a.bAddressBytes[7]) << 24;
}
inline unsigned dxis_mode(const DXIS_LUN_ADDR& a) { return a.bAddressBytes[3] >> 6; }
inline unsigned dxis_l1_bus(const DXIS_LUN_ADDR& a) { return a.bAddressBytes[3] & 0x3F; }
inline uint32_t dxis_l1_target(const DXIS_LUN_ADDR& a) { return dxis_word0(a) & 0xFFFFFF; }
inline bool dxis_is_zero(const DXIS_LUN_ADDR& a) { return dxis_word0(a) == 0 && dxis_word1(a) == 0; }
