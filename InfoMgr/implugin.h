// What crosses between the information manager and its hardware plug-ins: the
// one request record IM_REQUEST (device path + command buffer), the request
// codes, their reply records and the pass-through records, and the plug-in's
// entry point IM_service_request. A plug-in includes this header and links
// nothing of the library.
//
// The records never leave the process: pointer slots are native pointers, so
// the records that hold one (IM_DEVICEPATH, IM_CMDBUF, IM_REQUEST,
// IM_PASSTHRU_BUF, IM_SCSI_RETURN_DATA, IM_EV_DATA) are as long as the machine
// makes them; every pointer-free record keeps its stated size and offsets.
#pragma once

#include <cstddef>

#include "InfoMgr/infomgr.h"

// --- request codes (IM_CMDBUF.wCommand) ------------------------------------------
inline constexpr IM_WORD IM_CMD_DETECT_HOST_CONTROLLER = 1;
inline constexpr IM_WORD IM_CMD_DETECT_REMOTE_CONTROLLER = 2;
inline constexpr IM_WORD IM_CMD_DETECT_CHASSIS = 3;
inline constexpr IM_WORD IM_CMD_DETECT_PHYSICAL_DRIVE = 4;
inline constexpr IM_WORD IM_CMD_DETECT_LOGICAL_DRIVE = 5;
inline constexpr IM_WORD IM_CMD_GET_HOST_DEVICE_INFO = 6;
inline constexpr IM_WORD IM_CMD_GET_HOST_FIBRE_INFO = 7;
inline constexpr IM_WORD IM_CMD_GET_REMOTE_FIBRE_INFO = 8;
inline constexpr IM_WORD IM_CMD_GET_PRESENCE = 9;
inline constexpr IM_WORD IM_CMD_GET_PHYSICAL_DRIVE_ADDRESS = 10;
inline constexpr IM_WORD IM_CMD_GET_LOGICAL_DRIVE_ADDRESS = 11;
inline constexpr IM_WORD IM_CMD_HOST_BMIC_PASSTHRU = 12;
inline constexpr IM_WORD IM_CMD_REMOTE_BMIC_PASSTHRU = 13;
inline constexpr IM_WORD IM_CMD_REMOTE_SCSI_PASSTHRU = 14;
inline constexpr IM_WORD IM_CMD_PHYSICAL_DRIVE_SCSI_PASSTHRU = 15;
inline constexpr IM_WORD IM_CMD_LOGICAL_DRIVE_SCSI_PASSTHRU = 16;
inline constexpr IM_WORD IM_CMD_GET_HOST_VERSION = 17;
inline constexpr IM_WORD IM_CMD_GET_REMOTE_CONTROLLER_VERSION = 18;
inline constexpr IM_WORD IM_CMD_GET_CHASSIS_VERSION = 19;
inline constexpr IM_WORD IM_CMD_GET_PHYSICAL_DRIVE_VERSION = 20;
inline constexpr IM_WORD IM_CMD_GET_LOGICAL_DRIVE_VERSION = 21;
inline constexpr IM_WORD IM_CMD_GET_SYSTEM_VERSION = 22;
inline constexpr IM_WORD IM_CMD_GET_ENV_VARIABLE_VERSION = 23;
inline constexpr IM_WORD IM_CMD_ENV_VARIABLE_CONTROL_1 = 24;
inline constexpr IM_WORD IM_CMD_ENV_VARIABLE_CONTROL_2 = 25;
inline constexpr IM_WORD IM_CMD_ENV_VARIABLE_CONTROL_3 = 26;
inline constexpr IM_WORD IM_CMD_DETECT_REMOTE_DEVICE = 27;
inline constexpr IM_WORD IM_CMD_GET_REMOTE_DEVICE_INFO = 28;
inline constexpr IM_WORD IM_CMD_GET_DRIVE_INFO = 29;
inline constexpr IM_WORD IM_CMD_HOST_SCSI_PASSTHRU = 30;

// --- device path and request ---------------------------------------------------------

struct IM_SHAREDLIBRARYINDEX {
  IM_DWORD dwDriverIndex;
  IM_PVOID pIM_SOIndex;  // service entry of the plug-in that found the device
};

struct IM_DEVICEPATH {
  IM_SHAREDLIBRARYINDEX stSharedLibraryIndex;
  IM_DWORD dwSubSystemID;
  IM_WORD wSlot;
  IM_WORD wFunctionNumber;
  IM_WORD wNodeNumber;
  IM_WORD wHostCtlrIndex;  // library-wide in objects, plug-in relative in requests
  IM_WORD wHostAdapterObjectId;
  IM_BYTE abWorldWideName[8];
  IM_DWORD dwRemoteCtlrIndex;
  IM_WORD wRemoteAdapterObjectId;
  IM_BYTE abChassisSerialNumber[32];
  IM_DWORD dwChassisIndex;
  IM_BYTE abPDSerialNumber[251];
  IM_BYTE bScsiId;
  IM_BYTE bBusNumber;
  IM_BYTE bLun;
  IM_DWORD dwPhyDrvIndex;
  IM_DWORD dwLogicalVolumeNumber;
  IM_DWORD dwLogDrvIndex;
  IM_BYTE abControllerSerialNumber[32];
  IM_BYTE abControllerLUNAddr[8];
  IM_BYTE abLogicalVolLUNAddr[8];
  IM_DWORD dwRemoteDeviceIndex;
  IM_DWORD dwParentType;  // 0x8000 or 0x8007: where an array disk is sought
};

struct IM_CMDBUF {
  IM_WORD wCommand;
  IM_PVOID pBuffer;  // reply record, or an IM_PASSTHRU_BUF
  IM_DWORD dwBufferLength;
  IM_DWORD dwDriverIndex;  // always 0
};

struct IM_REQUEST {
  IM_DEVICEPATH stDevPath;
  IM_CMDBUF stCmdBuf;
};

// --- reply records -----------------------------------------------------------------

struct IM_HC_DETAILS {
  IM_DWORD dwBusType;  // 2 = PCI
  IM_WORD wSlotNumber;
  IM_WORD wReserved;
  IM_DWORD dwID;
  IM_WORD wFunctionNumber;
  IM_WORD wState;  // 1 = present
  IM_WORD wNSCNodeNumber;
  IM_WORD wAdapterObjectId;
  IM_BYTE abControllerLUNAddr[8];
};

// IM_RD_DETAILS (request 27) has the same layout.
struct IM_RC_DETAILS {
  IM_BYTE abWorldWideName[8];
  IM_BYTE bNodeState;  // 1 = present
  IM_BYTE bReserved;
  IM_WORD wDeviceObjectId;
  IM_BYTE abControllerSerialNumber[32];
  IM_BYTE abControllerLUNAddr[8];
};
typedef IM_RC_DETAILS IM_RD_DETAILS;

struct IM_CH_DETAILS {
  IM_BYTE abChassisSerialNumber[32];
};

struct IM_SCSI_ADDR_INFO {
  IM_BYTE bBusNumber;
  IM_BYTE bTargetId;
  IM_BYTE bLun;
};

struct IM_PHY_DRV_DETAILS {
  IM_BYTE abPDSerialNumber[251];
  IM_BYTE abCtlrLunInfo[8];
  IM_SCSI_ADDR_INFO stScsiAddrInfo;
};

struct IM_LOG_DRV_DETAILS {
  IM_DWORD dwLogicalVolumeNumber;
  IM_BYTE abLogicalVolLUNAddr[8];
  IM_BYTE abControllerLUNAddr[8];
};

struct IM_PCI_DEV_INFO {
  IM_WORD wPciVendorID;
  IM_WORD wPciDeviceID;
  IM_DWORD dwPciClassCode;
  IM_DWORD dwPciSubsystemID;
};
struct IM_EISA_DEV_INFO {
  IM_DWORD dwEisaId;
};

struct IM_HOST_DEVICE_INFO {
  IM_DWORD dwBusType;
  IM_WORD wSlotNumber;
  IM_WORD wReserved;
  union {
    IM_EISA_DEV_INFO stEisaDevInfo;
    IM_PCI_DEV_INFO stPciDevInfo;
  } type;
  IM_BYTE abSerialNumber[64];
};

struct IM_FIBRE_DEVICE_INFO {
  IM_BYTE abNodeName[8];
  IM_BYTE abPortName[8];
  IM_BYTE bRole;
  IM_BYTE bDomain;
  IM_BYTE bArea;
  IM_BYTE bPort;
};

struct IM_PRESENCE_INFO {
  IM_BYTE bPresence;
};

struct IM_SCSI_BUS_DEVICE_INFO {
  IM_BYTE bPort;
  IM_BYTE bScsiID;
  IM_BYTE abSerialNumber[32];
};

struct IM_REMOTE_DEVICE_INFO {
  IM_WORD wDeviceType;
  IM_BYTE bBusType;
  IM_BYTE abVendorID[8];
  IM_BYTE abProductID[16];
  IM_SCSI_ADDR_INFO stScsiAddrInfo;
  union {
    IM_SCSI_BUS_DEVICE_INFO sScsiDev;
    IM_FIBRE_DEVICE_INFO sFibreDev;
  } info;
};

struct IM_DRIVE_DETAILS {
  IM_BYTE abDriveAccessName[24];
  IM_WORD wDriveStatus;
};

struct IM_VER_INFO {
  IM_DWORD dwSOVersion;
  IM_DWORD dwDrvInterfaceVersion;
};

struct IM_EV_DATA {
  IM_PVOID pEvName;
  IM_DWORD dwEvLength;
  IM_PVOID pEvValue;
};

// --- pass-through (requests 12 to 16 and 30) -----------------------------------------

struct IM_SCSI_RETURN_DATA {
  IM_BYTE abSenseInfo[40];
  IM_WORD wSenseInfoLength;
  IM_PVOID pBuf;  // the data
  IM_WORD wBufferLength;
  IM_BYTE bDeviceStatus;
  IM_WORD wCommandStatus;
};

struct IM_ADDL_DATA {
  IM_DWORD dwTimeout;
  IM_BYTE bReadWriteFlag;  // 1 read, 2 write
  IM_DWORD dwFlags;
};

// What pBuffer points to for a pass-through request (dwBufferLength is its size).
struct IM_PASSTHRU_BUF {
  IM_PVOID pCDB;
  IM_BYTE bCdbSize;
  IM_PVOID pIoBuffer;  // IM_SCSI_RETURN_DATA
  IM_BYTE bIoBufferSize;
  IM_PVOID pAddlIoBuffer;  // IM_ADDL_DATA
  IM_BYTE bAddlIoBufferSize;
};

// Most sense bytes a pass-through returns.
inline constexpr IM_DWORD kImSenseBytes = sizeof(IM_SCSI_RETURN_DATA::abSenseInfo);

// --- layouts ---------------------------------------------------------------------------

// The device path's fields after the plug-in index keep their order; the
// widened pointer (and the padding before it) moves them all by the same amount.
inline constexpr std::size_t kImPathShift = sizeof(IM_SHAREDLIBRARYINDEX) - 8;
static_assert(offsetof(IM_SHAREDLIBRARYINDEX, pIM_SOIndex) == 4 + kImPathShift / 2);
static_assert(offsetof(IM_DEVICEPATH, dwSubSystemID) == 8 + kImPathShift &&
              offsetof(IM_DEVICEPATH, wSlot) == 12 + kImPathShift &&
              offsetof(IM_DEVICEPATH, wFunctionNumber) == 14 + kImPathShift &&
              offsetof(IM_DEVICEPATH, wNodeNumber) == 16 + kImPathShift &&
              offsetof(IM_DEVICEPATH, wHostCtlrIndex) == 18 + kImPathShift &&
              offsetof(IM_DEVICEPATH, wHostAdapterObjectId) == 20 + kImPathShift &&
              offsetof(IM_DEVICEPATH, abWorldWideName) == 22 + kImPathShift &&
              offsetof(IM_DEVICEPATH, dwRemoteCtlrIndex) == 32 + kImPathShift &&
              offsetof(IM_DEVICEPATH, wRemoteAdapterObjectId) == 36 + kImPathShift &&
              offsetof(IM_DEVICEPATH, abChassisSerialNumber) == 38 + kImPathShift &&
              offsetof(IM_DEVICEPATH, dwChassisIndex) == 72 + kImPathShift &&
              offsetof(IM_DEVICEPATH, abPDSerialNumber) == 76 + kImPathShift &&
              offsetof(IM_DEVICEPATH, bScsiId) == 327 + kImPathShift &&
              offsetof(IM_DEVICEPATH, bBusNumber) == 328 + kImPathShift &&
              offsetof(IM_DEVICEPATH, bLun) == 329 + kImPathShift &&
              offsetof(IM_DEVICEPATH, dwPhyDrvIndex) == 332 + kImPathShift &&
              offsetof(IM_DEVICEPATH, dwLogicalVolumeNumber) == 336 + kImPathShift &&
              offsetof(IM_DEVICEPATH, dwLogDrvIndex) == 340 + kImPathShift &&
              offsetof(IM_DEVICEPATH, abControllerSerialNumber) == 344 + kImPathShift &&
              offsetof(IM_DEVICEPATH, abControllerLUNAddr) == 376 + kImPathShift &&
              offsetof(IM_DEVICEPATH, abLogicalVolLUNAddr) == 384 + kImPathShift &&
              offsetof(IM_DEVICEPATH, dwRemoteDeviceIndex) == 392 + kImPathShift &&
              offsetof(IM_DEVICEPATH, dwParentType) == 396 + kImPathShift);
static_assert(sizeof(IM_DEVICEPATH) == 400 + kImPathShift);
static_assert(offsetof(IM_REQUEST, stCmdBuf) == sizeof(IM_DEVICEPATH));

static_assert(sizeof(IM_HC_DETAILS) == 28 && offsetof(IM_HC_DETAILS, dwID) == 8 &&
              offsetof(IM_HC_DETAILS, wFunctionNumber) == 12 && offsetof(IM_HC_DETAILS, wState) == 14 &&
              offsetof(IM_HC_DETAILS, wNSCNodeNumber) == 16 && offsetof(IM_HC_DETAILS, wAdapterObjectId) == 18 &&
              offsetof(IM_HC_DETAILS, abControllerLUNAddr) == 20);
static_assert(sizeof(IM_RC_DETAILS) == 52 && offsetof(IM_RC_DETAILS, bNodeState) == 8 &&
              offsetof(IM_RC_DETAILS, wDeviceObjectId) == 10 &&
              offsetof(IM_RC_DETAILS, abControllerSerialNumber) == 12 &&
              offsetof(IM_RC_DETAILS, abControllerLUNAddr) == 44);
static_assert(sizeof(IM_CH_DETAILS) == 32);
static_assert(sizeof(IM_SCSI_ADDR_INFO) == 3);
static_assert(sizeof(IM_PHY_DRV_DETAILS) == 262 && offsetof(IM_PHY_DRV_DETAILS, abCtlrLunInfo) == 251 &&
              offsetof(IM_PHY_DRV_DETAILS, stScsiAddrInfo) == 259);
static_assert(sizeof(IM_LOG_DRV_DETAILS) == 20 && offsetof(IM_LOG_DRV_DETAILS, abLogicalVolLUNAddr) == 4 &&
              offsetof(IM_LOG_DRV_DETAILS, abControllerLUNAddr) == 12);
static_assert(sizeof(IM_PCI_DEV_INFO) == 12 && sizeof(IM_EISA_DEV_INFO) == 4);
static_assert(sizeof(IM_HOST_DEVICE_INFO) == 84 && offsetof(IM_HOST_DEVICE_INFO, type) == 8 &&
              offsetof(IM_HOST_DEVICE_INFO, abSerialNumber) == 20);
static_assert(sizeof(IM_FIBRE_DEVICE_INFO) == 20 && sizeof(IM_PRESENCE_INFO) == 1 &&
              sizeof(IM_SCSI_BUS_DEVICE_INFO) == 34);
static_assert(sizeof(IM_REMOTE_DEVICE_INFO) == 64 && offsetof(IM_REMOTE_DEVICE_INFO, stScsiAddrInfo) == 27 &&
              offsetof(IM_REMOTE_DEVICE_INFO, info) == 30);
static_assert(sizeof(IM_DRIVE_DETAILS) == 26 && sizeof(IM_VER_INFO) == 8);
static_assert(sizeof(IM_ADDL_DATA) == 12 && offsetof(IM_ADDL_DATA, bReadWriteFlag) == 4 &&
              offsetof(IM_ADDL_DATA, dwFlags) == 8);
static_assert(offsetof(IM_SCSI_RETURN_DATA, wSenseInfoLength) == 40 && kImSenseBytes == 40);

// The caller's records are byte-identical twins of the plug-in's replies.
static_assert(sizeof(INFOMGR_HOST_DEVICE_INFO) == sizeof(IM_HOST_DEVICE_INFO) &&
              sizeof(INFOMGR_FIBRE_DEVICE_INFO) == sizeof(IM_FIBRE_DEVICE_INFO) &&
              sizeof(INFOMGR_SCSI_ADDRESSING_INFO) == sizeof(IM_SCSI_ADDR_INFO) &&
              sizeof(INFOMGR_PRESENCE_INFO) == sizeof(IM_PRESENCE_INFO) &&
              sizeof(INFOMGR_REMOTE_DEVICE_INFO) == sizeof(IM_REMOTE_DEVICE_INFO) &&
              sizeof(INFOMGR_DRIVE_INFO) == sizeof(IM_DRIVE_DETAILS));

// --- the plug-in entry -----------------------------------------------------------------

// Answers one request into stCmdBuf.pBuffer (dwBufferLength bytes). 0: answered
// (for a detection request an all-zero reply means "no such device"); -1
// internal failure, -2 and -3 invalid parameter, 1 and 2 dwBufferLength is
// smaller / larger than the reply record, or an INFOMGR_STATUS.
extern "C" int IM_service_request(IM_REQUEST* request);
typedef int (*IM_SERVICE_ENTRY)(IM_REQUEST* request);
inline constexpr const char* kImServiceEntryName = "IM_service_request";
