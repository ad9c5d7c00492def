// Adapter programming interface of the fibre-channel plug-in: load the
// adapter layer, count, name and open adapters, read adapter, port and
// discovered-port attributes in the common HBA record layouts, and send one
// SCSI command to a remote port.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qlsdm {

typedef std::uint32_t HBA_STATUS;
inline constexpr HBA_STATUS HBA_STATUS_OK = 0;
inline constexpr HBA_STATUS HBA_STATUS_ERROR = 1;
inline constexpr HBA_STATUS HBA_STATUS_ERROR_INVALID_HANDLE = 3;
inline constexpr HBA_STATUS HBA_STATUS_ERROR_ARG = 4;
inline constexpr HBA_STATUS HBA_STATUS_ERROR_ILLEGAL_INDEX = 6;

// An adapter handle: 0 = no adapter. (The descriptor of the open plus one,
// since 0 is a valid descriptor.)
typedef std::uint32_t HBA_HANDLE;

struct HBA_WWN {
  std::uint8_t wwn[8];
};

struct VQXFC_ADAPTERATTRIBUTES {
  char Manufacturer[64];
  char SerialNumber[64];
  char Model[256];
  char ModelDescription[256];
  HBA_WWN NodeWWN;
  char NodeSymbolicName[256];
  char HardwareVersion[256];
  char DriverVersion[256];
  char OptionROMVersion[256];
  char FirmwareVersion[256];
  std::uint32_t VendorSpecificID;
  std::uint32_t NumberOfPorts;
  char DriverName[256];
  std::uint32_t SubsystemID;  // subsystem device id << 16 | subsystem vendor id
  std::uint8_t BusID;
  std::uint8_t DevFuncID;
  std::uint8_t Reserved[2];
};
static_assert(offsetof(VQXFC_ADAPTERATTRIBUTES, NodeWWN) == 640 &&
              offsetof(VQXFC_ADAPTERATTRIBUTES, HardwareVersion) == 904 &&
              offsetof(VQXFC_ADAPTERATTRIBUTES, VendorSpecificID) == 1928 &&
              offsetof(VQXFC_ADAPTERATTRIBUTES, DriverName) == 1936 &&
              offsetof(VQXFC_ADAPTERATTRIBUTES, SubsystemID) == 2192 &&
              offsetof(VQXFC_ADAPTERATTRIBUTES, BusID) == 2196 && sizeof(VQXFC_ADAPTERATTRIBUTES) == 2200);

struct VQXFC_PORTATTRIBUTES {
  HBA_WWN NodeWWN;
  HBA_WWN PortWWN;
  std::uint32_t PortFcId;  // the port's four identifier bytes, read as a little-endian word
  std::uint32_t PortType;
  std::uint32_t PortState;  // 2 online
  std::uint32_t PortSupportedClassofService;
  std::uint8_t PortSupportedFc4Types[32];
  std::uint8_t PortActiveFc4Types[32];
  char PortSymbolicName[256];
  char OSDeviceName[256];
  std::uint32_t PortSupportedSpeed;
  std::uint32_t PortSpeed;
  std::uint32_t PortMaxFrameSize;
  HBA_WWN FabricName;
  std::uint32_t NumberofDiscoveredPorts;
};
static_assert(offsetof(VQXFC_PORTATTRIBUTES, PortSupportedFc4Types) == 32 &&
              offsetof(VQXFC_PORTATTRIBUTES, OSDeviceName) == 352 &&
              offsetof(VQXFC_PORTATTRIBUTES, PortSupportedSpeed) == 608 &&
              offsetof(VQXFC_PORTATTRIBUTES, FabricName) == 620 &&
              offsetof(VQXFC_PORTATTRIBUTES, NumberofDiscoveredPorts) == 628 && sizeof(VQXFC_PORTATTRIBUTES) == 632);

// FCP command and response of VQXFC_SendScsiCommand.
struct FCP_CMD {
  std::uint32_t FcpLunHigh;  // bits 24-31 first LUN byte, 16-23 second
  std::uint32_t FcpLunLow;
  std::uint8_t FcpCntl[4];  // byte 3: 2 read, 1 write
  std::uint8_t FcpCdb[16];
  std::uint32_t fcpDl;  // data length
};
static_assert(sizeof(FCP_CMD) == 32 && offsetof(FCP_CMD, FcpCdb) == 12 && offsetof(FCP_CMD, fcpDl) == 28);

struct FCP_RSP {
  std::uint8_t rspReserved[8];
  std::uint8_t rspStatus[4];  // byte 2 bit 1: sense length valid; byte 3: SCSI status
  std::uint32_t rspResid;
  std::uint32_t rspSenseLen;
  std::uint32_t rspResponseLen;
  std::uint8_t rspInfo[8];
  std::uint8_t snsInfo[128];
};
static_assert(sizeof(FCP_RSP) == 160 && offsetof(FCP_RSP, snsInfo) == 32);

typedef std::uint32_t (*VQXFC_GetVersionFunc)();
typedef HBA_STATUS (*VQXFC_LoadLibraryFunc)();
typedef HBA_STATUS (*VQXFC_FreeLibraryFunc)();
typedef std::uint32_t (*VQXFC_GetNumberOfAdaptersFunc)();
typedef HBA_STATUS (*VQXFC_GetAdapterNameFunc)(std::uint32_t, char*);
typedef HBA_HANDLE (*VQXFC_OpenAdapterFunc)(const char*);
typedef void (*VQXFC_CloseAdapterFunc)(HBA_HANDLE);
typedef HBA_STATUS (*VQXFC_GetAdapterAttributesFunc)(HBA_HANDLE, VQXFC_ADAPTERATTRIBUTES*);
typedef HBA_STATUS (*VQXFC_GetAdapterPortAttributesFunc)(HBA_HANDLE, std::uint32_t, VQXFC_PORTATTRIBUTES*);
typedef HBA_STATUS (*VQXFC_GetDiscoveredPortAttributesFunc)(HBA_HANDLE, std::uint32_t, std::uint32_t,
                                                            VQXFC_PORTATTRIBUTES*);

struct VQXFC_ENTRYPOINTS {
  VQXFC_GetVersionFunc GetVersionHandler;
  VQXFC_LoadLibraryFunc LoadLibraryHandler;
  VQXFC_FreeLibraryFunc FreeLibraryHandler;
  VQXFC_GetNumberOfAdaptersFunc GetNumberOfAdaptersHandler;
  VQXFC_GetAdapterNameFunc GetAdapterNameHandler;
  VQXFC_OpenAdapterFunc OpenAdapterHandler;
  VQXFC_CloseAdapterFunc CloseAdapterHandler;
  VQXFC_GetAdapterAttributesFunc GetAdapterAttributesHandler;
  VQXFC_GetAdapterPortAttributesFunc GetAdapterPortAttributesHandler;
  VQXFC_GetDiscoveredPortAttributesFunc GetDiscoveredPortAttributesHandler;
};

}  // namespace qlsdm

#define VQXFC_API extern "C" __attribute__((visibility("default")))

VQXFC_API qlsdm::HBA_STATUS VQXFC_RegisterLibrary(qlsdm::VQXFC_ENTRYPOINTS* entries);
VQXFC_API std::uint32_t VQXFC_GetVersion();
VQXFC_API qlsdm::HBA_STATUS VQXFC_LoadLibrary();
VQXFC_API qlsdm::HBA_STATUS VQXFC_FreeLibrary();
VQXFC_API std::uint32_t VQXFC_GetNumberOfAdapters();
VQXFC_API qlsdm::HBA_STATUS VQXFC_GetAdapterName(std::uint32_t index, char* name);
VQXFC_API qlsdm::HBA_HANDLE VQXFC_OpenAdapter(const char* name);
VQXFC_API void VQXFC_CloseAdapter(qlsdm::HBA_HANDLE handle);
VQXFC_API qlsdm::HBA_STATUS VQXFC_GetAdapterAttributes(qlsdm::HBA_HANDLE handle,
                                                      qlsdm::VQXFC_ADAPTERATTRIBUTES* attributes);
VQXFC_API qlsdm::HBA_STATUS VQXFC_GetAdapterPortAttributes(qlsdm::HBA_HANDLE handle, std::uint32_t port,
                                                          qlsdm::VQXFC_PORTATTRIBUTES* attributes);
VQXFC_API qlsdm::HBA_STATUS VQXFC_GetDiscoveredPortAttributes(qlsdm::HBA_HANDLE handle, std::uint32_t port,
                                                             std::uint32_t index,
                                                             qlsdm::VQXFC_PORTATTRIBUTES* attributes);
VQXFC_API qlsdm::HBA_STATUS VQXFC_SendScsiCommand(qlsdm::HBA_HANDLE handle, qlsdm::HBA_WWN port,
                                                 qlsdm::FCP_CMD* command, void* data, std::uint32_t* length,
                                                 qlsdm::FCP_RSP* response);

namespace qlsdm {
// The adapter name of an instance ("qlogic-<driver>-<index>").
void AdapterNameOf(std::uint32_t index, char* name, std::size_t size);
// The serial-number text of a node's four serial bytes ("A70196").
void SerialNumberText(const std::uint8_t serial[4], char out[64]);
// The programming interface's PortState of a driver port state.
std::uint32_t PortStateOf(std::uint16_t driver_state);
}  // namespace qlsdm
