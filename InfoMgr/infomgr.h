// The information manager's function interface (libvqximgr): the types,
// statuses, object types, info types, control codes and records its callers
// use, and the eleven exported functions.
//
// The records never leave the process, so this is the library's own ABI:
// pointer slots are native pointers; every record without a pointer keeps its
// stated size and offsets (checked below). Callers must run as root.
#pragma once

#include <cstddef>
#include <cstdint>

typedef std::uint8_t IM_BYTE;
typedef std::uint16_t IM_WORD;
typedef std::uint32_t IM_DWORD;
typedef std::int32_t IM_LONG;
typedef void* IM_PVOID;
typedef IM_WORD* IM_PWORD;
typedef IM_DWORD* IM_PDWORD;

typedef IM_LONG INFOMGR_STATUS;
typedef IM_DWORD INFOMGR_OBJECT_TYPE;
typedef IM_PVOID INFOMGR_HANDLE;
typedef INFOMGR_HANDLE* PINFOMGR_HANDLE;

// --- statuses --------------------------------------------------------------------
inline constexpr INFOMGR_STATUS kInfoMgrStatusSuccess = 0;
inline constexpr INFOMGR_STATUS kInfoMgrStatusBufferTooSmall = 1;
inline constexpr INFOMGR_STATUS kInfoMgrStatusBufferTooBig = 2;
inline constexpr INFOMGR_STATUS kInfoMgrStatusNoMoreObjects = 3;
inline constexpr INFOMGR_STATUS kInfoMgrStatusNotImplemented = static_cast<INFOMGR_STATUS>(0x80000000u);
inline constexpr INFOMGR_STATUS kInfoMgrStatusObjectInUse = static_cast<INFOMGR_STATUS>(0x80000001u);
inline constexpr INFOMGR_STATUS kInfoMgrStatusResourceAlloc = static_cast<INFOMGR_STATUS>(0x80000002u);
inline constexpr INFOMGR_STATUS kInfoMgrStatusInternal = static_cast<INFOMGR_STATUS>(0x80000003u);
inline constexpr INFOMGR_STATUS kInfoMgrStatusUnsupported = static_cast<INFOMGR_STATUS>(0x80000004u);
inline constexpr INFOMGR_STATUS kInfoMgrStatusInvalidParameter = static_cast<INFOMGR_STATUS>(0x80000005u);
inline constexpr INFOMGR_STATUS kInfoMgrStatusTimeout = static_cast<INFOMGR_STATUS>(0x80000006u);
inline constexpr INFOMGR_STATUS kInfoMgrStatusNotPresent = static_cast<INFOMGR_STATUS>(0x80000007u);
inline constexpr INFOMGR_STATUS kInfoMgrStatusInvalidHandle = static_cast<INFOMGR_STATUS>(0x80000008u);
inline constexpr INFOMGR_STATUS kInfoMgrStatusDriverError = static_cast<INFOMGR_STATUS>(0x80000009u);
inline constexpr INFOMGR_STATUS kInfoMgrStatusInsufficientRights = static_cast<INFOMGR_STATUS>(0x8000000au);
// The library's own "not yet initialised" mark; no function returns it.
inline constexpr INFOMGR_STATUS kInfoMgrStatusNotInitialised = 0xABCD;

// --- object types (types 1 to 4 also name the sections of vqximcfg.fil) ----------
inline constexpr INFOMGR_OBJECT_TYPE kInfoMgrObjectFibreChannel = 1;
inline constexpr INFOMGR_OBJECT_TYPE kInfoMgrObjectHostArray = 2;
inline constexpr INFOMGR_OBJECT_TYPE kInfoMgrObjectHostSCSI = 3;
inline constexpr INFOMGR_OBJECT_TYPE kInfoMgrObjectSystem = 4;
inline constexpr INFOMGR_OBJECT_TYPE kInfoMgrRediscoverFibreChannel = 0x4001;
inline constexpr INFOMGR_OBJECT_TYPE kInfoMgrRediscoverHostArray = 0x4002;
inline constexpr INFOMGR_OBJECT_TYPE kInfoMgrObjectHostController = 0x8000;
inline constexpr INFOMGR_OBJECT_TYPE kInfoMgrObjectRemoteController = 0x8001;  // read as 0x8007
inline constexpr INFOMGR_OBJECT_TYPE kInfoMgrObjectChassis = 0x8002;
inline constexpr INFOMGR_OBJECT_TYPE kInfoMgrObjectLogicalDisk = 0x8003;
inline constexpr INFOMGR_OBJECT_TYPE kInfoMgrObjectPhysicalDisk = 0x8005;
inline constexpr INFOMGR_OBJECT_TYPE kInfoMgrObjectRemoteDevice = 0x8007;

// --- info types of InfoMgrGetObjectInfo --------------------------------------------
inline constexpr IM_LONG kInfoMgrInfoHostDevice = 1;      // INFOMGR_HOST_DEVICE_INFO
inline constexpr IM_LONG kInfoMgrInfoFibreDevice = 2;     // INFOMGR_FIBRE_DEVICE_INFO
inline constexpr IM_LONG kInfoMgrInfoVersion = 3;         // INFOMGR_VERSION_INFO
inline constexpr IM_LONG kInfoMgrInfoScsiAddressing = 4;  // INFOMGR_SCSI_ADDRESSING_INFO
inline constexpr IM_LONG kInfoMgrInfoPresence = 5;        // INFOMGR_PRESENCE_INFO
inline constexpr IM_LONG kInfoMgrInfoRemoteDevice = 6;    // INFOMGR_REMOTE_DEVICE_INFO
inline constexpr IM_LONG kInfoMgrInfoDrive = 7;           // INFOMGR_DRIVE_INFO

// --- control codes of InfoMgrControlObject -------------------------------------------
inline constexpr IM_LONG kInfoMgrControlBmicPassthrough = 0x8001;  // INFOMGR_BMIC_PASSTHRU
inline constexpr IM_LONG kInfoMgrControlScsiPassthrough = 0x8002;  // INFOMGR_SCSI_PASSTHRU

// Read/write flag of a control: 1 from the device, 2 to it.
inline constexpr IM_DWORD kInfoMgrRead = 1;
inline constexpr IM_DWORD kInfoMgrWrite = 2;

// --- records ---------------------------------------------------------------------

struct INFOMGR_VERSION_INFO {
  IM_DWORD dwInfoMgrVersion;  // always 0x01034201
  IM_BYTE bVersionQualifier;  // always 5
  IM_BYTE abReserved[3];
  IM_DWORD dwVersionDetails1;  // build identification (device objects)
  IM_DWORD dwVersionDetails2;  // plug-in's dwSOVersion
  IM_DWORD dwVersionDetails3;  // plug-in's dwDrvInterfaceVersion
};

struct INFOMGR_PCI_BUS {
  IM_WORD wPCIVendorID;
  IM_WORD wPCIDeviceID;
  IM_DWORD dwPCIClassCode;
  IM_DWORD dwPCISubsystemID;
};
struct INFOMGR_EISA_BUS {
  IM_DWORD dwEISAID;
};
struct INFOMGR_HOST_DEVICE_INFO {
  IM_DWORD dwBusType;  // 2 = PCI
  IM_WORD wSlotNumber;
  IM_WORD wReserved;
  union {
    INFOMGR_PCI_BUS pci;
    INFOMGR_EISA_BUS eisa;
  } type;
  IM_BYTE abSerialNumber[64];
};

struct INFOMGR_FIBRE_DEVICE_INFO {
  IM_BYTE abNodeName[8];
  IM_BYTE abPortName[8];
  IM_BYTE bRole;  // 1 discovered port, 2 a host adapter's own port
  IM_BYTE bDomain;
  IM_BYTE bArea;
  IM_BYTE bPort;
};

struct INFOMGR_SCSI_ADDRESSING_INFO {
  IM_BYTE bBus;
  IM_BYTE bTargetID;
  IM_BYTE bLun;
};

struct INFOMGR_PRESENCE_INFO {
  IM_BYTE bPresence;  // 0 answers, 1 does not
};

struct INFOMGR_SCSI_BUS_DEVICE_INFO {
  IM_BYTE bPort;
  IM_BYTE bScsiID;
  IM_BYTE abSerialNumber[32];
};

struct INFOMGR_REMOTE_DEVICE_INFO {
  IM_WORD wDeviceType;
  IM_BYTE bBusType;
  IM_BYTE abVendorID[8];
  IM_BYTE abProductID[16];
  INFOMGR_SCSI_ADDRESSING_INFO sScsiAddrInfo;
  union {
    INFOMGR_SCSI_BUS_DEVICE_INFO sScsiDev;
    INFOMGR_FIBRE_DEVICE_INFO sFibreDev;
  } info;
};

struct INFOMGR_DRIVE_INFO {
  IM_BYTE abDriveAccessName[24];
  IM_WORD wDriveStatus;
};

// Control code 0x8001.
struct INFOMGR_BMIC_PASSTHRU {
  IM_BYTE bCommand;        // BMIC command
  IM_DWORD dwBlockNumber;  // block number
  IM_BYTE bUnit;           // unit (logical drive)
  IM_PVOID pBuffer;        // source for a write, destination for a read
  IM_DWORD dwBufferLength;  // in: data bytes; out: bytes moved
  IM_DWORD dwTimeout;
  IM_PVOID pSenseBuffer;    // or null
  IM_DWORD dwSenseLength;   // in: sense buffer size; out: bytes stored (at most 40)
  IM_BYTE bDeviceStatus;    // SCSI status
  IM_WORD wCommandStatus;
};

// Control code 0x8002.
struct INFOMGR_SCSI_PASSTHRU {
  IM_PVOID pCdb;
  IM_BYTE bCdbLength;
  IM_PVOID pBuffer;
  IM_DWORD dwBufferLength;  // in: data bytes; out: bytes moved
  IM_DWORD dwFlags;
  IM_DWORD dwTimeout;
  IM_BYTE bDeviceStatus;
  IM_PVOID pSenseBuffer;   // or null
  IM_DWORD dwSenseLength;  // in: sense buffer size; out: bytes stored (at most 40)
};

// Pointer-free records: stated sizes and offsets.
static_assert(sizeof(INFOMGR_VERSION_INFO) == 20 && offsetof(INFOMGR_VERSION_INFO, bVersionQualifier) == 4 &&
              offsetof(INFOMGR_VERSION_INFO, dwVersionDetails1) == 8 &&
              offsetof(INFOMGR_VERSION_INFO, dwVersionDetails3) == 16);
static_assert(sizeof(INFOMGR_HOST_DEVICE_INFO) == 84 && offsetof(INFOMGR_HOST_DEVICE_INFO, wSlotNumber) == 4 &&
              offsetof(INFOMGR_HOST_DEVICE_INFO, type) == 8 &&
              offsetof(INFOMGR_HOST_DEVICE_INFO, abSerialNumber) == 20);
static_assert(sizeof(INFOMGR_PCI_BUS) == 12 && offsetof(INFOMGR_PCI_BUS, dwPCIClassCode) == 4 &&
              offsetof(INFOMGR_PCI_BUS, dwPCISubsystemID) == 8);
static_assert(sizeof(INFOMGR_FIBRE_DEVICE_INFO) == 20 && offsetof(INFOMGR_FIBRE_DEVICE_INFO, bRole) == 16 &&
              offsetof(INFOMGR_FIBRE_DEVICE_INFO, bPort) == 19);
static_assert(sizeof(INFOMGR_SCSI_ADDRESSING_INFO) == 3 && sizeof(INFOMGR_PRESENCE_INFO) == 1);
static_assert(sizeof(INFOMGR_SCSI_BUS_DEVICE_INFO) == 34);
static_assert(sizeof(INFOMGR_REMOTE_DEVICE_INFO) == 64 && offsetof(INFOMGR_REMOTE_DEVICE_INFO, bBusType) == 2 &&
              offsetof(INFOMGR_REMOTE_DEVICE_INFO, abVendorID) == 3 &&
              offsetof(INFOMGR_REMOTE_DEVICE_INFO, abProductID) == 11 &&
              offsetof(INFOMGR_REMOTE_DEVICE_INFO, sScsiAddrInfo) == 27 &&
              offsetof(INFOMGR_REMOTE_DEVICE_INFO, info) == 30);
static_assert(sizeof(INFOMGR_DRIVE_INFO) == 26 && offsetof(INFOMGR_DRIVE_INFO, wDriveStatus) == 24);
// The pass-through records hold native pointers; their other fields keep their order.
static_assert(offsetof(INFOMGR_BMIC_PASSTHRU, dwBlockNumber) == 4 && offsetof(INFOMGR_BMIC_PASSTHRU, bUnit) == 8);

extern "C" {

INFOMGR_STATUS InfoMgrOpenObject(INFOMGR_HANDLE parent, INFOMGR_OBJECT_TYPE type, PINFOMGR_HANDLE out,
                                 IM_PVOID reserved1, IM_PDWORD reserved2);
INFOMGR_STATUS InfoMgrCloseObject(INFOMGR_HANDLE handle);
INFOMGR_STATUS InfoMgrEnumObject(INFOMGR_HANDLE parent, INFOMGR_OBJECT_TYPE childType, IM_LONG index,
                                 PINFOMGR_HANDLE out, IM_PVOID reserved1, IM_PDWORD reserved2);
INFOMGR_STATUS InfoMgrGetObjectInfo(INFOMGR_HANDLE handle, IM_LONG infoType, IM_LONG reserved, IM_PVOID buffer,
                                    IM_PDWORD size);
INFOMGR_STATUS InfoMgrControlObject(INFOMGR_HANDLE handle, IM_LONG code, IM_DWORD readWriteFlag, IM_PVOID record,
                                    IM_PDWORD size, IM_PVOID out, IM_DWORD outSize);
INFOMGR_STATUS InfoMgrSetObjectInfo(INFOMGR_HANDLE handle, IM_LONG infoType, IM_LONG reserved, IM_PVOID buffer,
                                    IM_PWORD size);
INFOMGR_STATUS InfoMgrLockObject(INFOMGR_HANDLE handle, IM_PVOID buffer, IM_PWORD size);
INFOMGR_STATUS InfoMgrUnlockObject(INFOMGR_HANDLE handle, IM_PVOID buffer, IM_PWORD size);
INFOMGR_STATUS InfoMgrRegisterObject(INFOMGR_HANDLE handle, IM_LONG type, IM_PVOID buffer, IM_PDWORD size);
INFOMGR_STATUS InfoMgrUnregisterObject(INFOMGR_HANDLE handle);
INFOMGR_STATUS InfoMgrInitStatus(void);

}  // extern "C"
