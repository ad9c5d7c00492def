// User interface of the fibre-channel adapter drivers (qla2x00, qla2200,
// qla2300): their node, the extended ioctl commands and the records that pass
// through them. The adapter plug-in and the simulated adapters include this
// one header, as a kernel driver's user-API header.
//
// One node per driver, /proc/scsi/<driver>/HbaApiNode, serves every adapter
// instance of that driver; an instance is selected on an open descriptor
// before it is queried. Every command takes an EXT_IOCTL envelope. The
// envelope's address fields are widened to 64 bits so that they hold a native
// pointer (the serving side follows them with copy_from_user/copy_to_user);
// every other record keeps its byte layout.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qlfc {

inline constexpr const char* kDriverNames[] = {"qla2x00", "qla2200", "qla2300"};
// "/proc/scsi/<driver>/HbaApiNode"
inline constexpr const char* kNodePathFormat = "/proc/scsi/%s/HbaApiNode";

// ---------------------------------------------------------------- commands

inline constexpr unsigned long EXT_CC_STARTIOCTL = 0xC00479FF;   // instance count in Instance
inline constexpr unsigned long EXT_CC_SETINSTANCE = 0xC00479FE;  // select Instance on this descriptor
inline constexpr unsigned long EXT_CC_QUERY = 0xC0047900;        // SubCode below
inline constexpr unsigned long EXT_CC_REG_AEN = 0xC0047902;      // request EXT_REG_AEN
inline constexpr unsigned long EXT_CC_GET_AEN = 0xC0047903;      // response: events
inline constexpr unsigned long EXT_CC_SEND_FCP_PASSTHRU = 0xC0047905;  // SubCode 2, request EXT_FC_SCSI_PASSTHRU
inline constexpr unsigned long EXT_CC_GET_STATISTICS = 0xC0047906;
inline constexpr unsigned long EXT_CC_GET_NVRAM = 0xC004790C;    // response: NVRAM image

// Query sub-codes.
inline constexpr std::uint16_t EXT_SC_QUERY_HBA_NODE = 1;
inline constexpr std::uint16_t EXT_SC_QUERY_HBA_PORT = 2;
inline constexpr std::uint16_t EXT_SC_QUERY_DISC_PORT = 3;   // Instance = discovered-port index
inline constexpr std::uint16_t EXT_SC_QUERY_DISC_TGT = 4;    // Instance = discovered-target index
inline constexpr std::uint16_t EXT_SC_QUERY_CHIP = 8;
// Pass-through sub-code.
inline constexpr std::uint16_t EXT_SC_SEND_FC_SCSI_PASSTHRU = 2;

// Driver statuses (EXT_IOCTL.Status).
inline constexpr std::uint32_t EXT_STATUS_OK = 0;
inline constexpr std::uint32_t EXT_STATUS_ERR = 1;
inline constexpr std::uint32_t EXT_STATUS_INVALID_PARAM = 6;
inline constexpr std::uint32_t EXT_STATUS_DATA_OVERRUN = 7;   // a query: accepted
inline constexpr std::uint32_t EXT_STATUS_DATA_UNDERRUN = 8;  // a query: accepted
inline constexpr std::uint32_t EXT_STATUS_DEV_NOT_FOUND = 9;
inline constexpr std::uint32_t EXT_STATUS_SCSI_STATUS = 15;   // DetailStatus holds the SCSI status
// DetailStatus with EXT_STATUS_SCSI_STATUS: low byte the SCSI status; this bit
// marks valid sense data.
inline constexpr std::uint32_t EXT_DETAIL_SENSE_VALID = 0x02;

inline constexpr std::uint16_t EXT_DEF_ADDR_MODE = 1;
inline constexpr std::uint16_t EXT_VERSION = 5;
inline constexpr char EXT_SIGNATURE[4] = {'Q', 'L', 'O', 'G'};

// ---------------------------------------------------------------- records

struct EXT_IOCTL {
  std::uint8_t Signature[4];  // "QLOG"
  std::uint16_t AddrMode;     // 1
  std::uint16_t Version;      // 5
  std::uint16_t SubCode;
  std::uint16_t Instance;     // in: instance / index; out of the start command: instance count
  std::uint32_t Status;
  std::uint32_t DetailStatus;
  std::uint32_t Reserved1;
  std::uint32_t RequestLen;
  std::uint32_t ResponseLen;  // in: response buffer size; out: bytes returned
  std::uint64_t RequestAdr;   // caller address
  std::uint64_t ResponseAdr;  // caller address
  std::uint16_t HbaSelect;    // out of the select command: the SCSI host number
  std::uint16_t VendorSpecificStatus[11];
  std::uint64_t VendorSpecificData;
};
static_assert(offsetof(EXT_IOCTL, SubCode) == 8 && offsetof(EXT_IOCTL, Status) == 12 &&
              offsetof(EXT_IOCTL, RequestLen) == 24 && offsetof(EXT_IOCTL, ResponseLen) == 28 &&
              offsetof(EXT_IOCTL, RequestAdr) == 32 && offsetof(EXT_IOCTL, ResponseAdr) == 40 &&
              offsetof(EXT_IOCTL, HbaSelect) == 48 && offsetof(EXT_IOCTL, VendorSpecificData) == 72 &&
              sizeof(EXT_IOCTL) == 80);

struct EXT_HBA_NODE {
  std::uint8_t WWNN[8];
  std::uint8_t Manufacturer[128];
  std::uint8_t Model[128];
  std::uint8_t SerialNum[4];
  std::uint8_t DriverVersion[128];
  std::uint8_t FWVersion[128];
  std::uint8_t OptRomVersion[128];
  std::uint16_t PortCount;
  std::uint16_t InterfaceType;
  std::uint32_t DriverAttr;
  std::uint32_t FWAttr;
  std::uint8_t Reserved[32];
};
static_assert(offsetof(EXT_HBA_NODE, Model) == 136 && offsetof(EXT_HBA_NODE, SerialNum) == 264 &&
              offsetof(EXT_HBA_NODE, DriverVersion) == 268 && offsetof(EXT_HBA_NODE, FWVersion) == 396 &&
              offsetof(EXT_HBA_NODE, OptRomVersion) == 524 && offsetof(EXT_HBA_NODE, PortCount) == 652 &&
              sizeof(EXT_HBA_NODE) == 696);

struct EXT_HBA_PORT {
  std::uint8_t WWPN[8];
  std::uint8_t Id[4];  // the port's fibre-channel address bytes
  std::uint16_t Type;
  std::uint16_t State;  // 0 online, 1 offline, 2 in diagnostics ...
  std::uint16_t Mode;
  std::uint16_t DiscPortCount;
  std::uint16_t DiscPortNameType;
  std::uint16_t DiscTargetCount;
  std::uint16_t Bus;
  std::uint16_t Target;
  std::uint16_t Lun;
  std::uint8_t PortSupportedFC4Types;  // bit 0 FCP, bit 1 IP
  std::uint8_t PortActiveFC4Types;
  std::uint8_t FabricName[8];
  std::uint8_t PortSupportedSpeed;  // 1, 2 or 4 (Gbit/s)
  std::uint8_t PortSpeed;
  std::uint8_t Reserved[14];
};
static_assert(offsetof(EXT_HBA_PORT, Id) == 8 && offsetof(EXT_HBA_PORT, State) == 14 &&
              offsetof(EXT_HBA_PORT, DiscPortCount) == 18 && offsetof(EXT_HBA_PORT, PortSupportedFC4Types) == 30 &&
              offsetof(EXT_HBA_PORT, PortSupportedSpeed) == 40 && offsetof(EXT_HBA_PORT, PortSpeed) == 41 &&
              sizeof(EXT_HBA_PORT) == 56);

inline constexpr std::uint16_t EXT_DEF_FABRIC_DEV = 0x0008;  // Type bit 3: a fabric device (else loop)

struct EXT_DISC_PORT {
  std::uint8_t WWNN[8];
  std::uint8_t WWPN[8];
  std::uint8_t Id[4];
  std::uint16_t Type;
  std::uint16_t Status;
  std::uint16_t Bus;
  std::uint16_t TargetId;
  std::uint16_t Local;
  std::uint16_t LoopID;
  std::uint8_t Reserved[28];
};
static_assert(offsetof(EXT_DISC_PORT, Id) == 16 && offsetof(EXT_DISC_PORT, Type) == 20 &&
              offsetof(EXT_DISC_PORT, LoopID) == 30 && sizeof(EXT_DISC_PORT) == 60);

struct EXT_DISC_TARGET {
  std::uint8_t WWNN[8];
  std::uint8_t WWPN[8];
  std::uint8_t Id[4];
  std::uint16_t Type;
  std::uint16_t Status;
  std::uint16_t Bus;
  std::uint16_t TargetId;
  std::uint16_t LunCount;
  std::uint16_t Local;
  std::uint16_t LoopID;
  std::uint8_t Reserved[26];
};
static_assert(offsetof(EXT_DISC_TARGET, LoopID) == 32 && sizeof(EXT_DISC_TARGET) == 60);

struct EXT_CHIP {
  std::uint16_t VendorId;
  std::uint16_t DeviceId;
  std::uint16_t SubVendorId;
  std::uint16_t SubSystemId;
  std::uint16_t PciBusNumber;
  std::uint16_t PciSlotNumber;
  std::uint32_t IoAddr;
  std::uint32_t IoAddrLen;
  std::uint32_t MemAddr;
  std::uint32_t MemAddrLen;
  std::uint16_t ChipType;
  std::uint16_t InterruptLevel;
  std::uint16_t OutMbx[8];
  std::uint16_t PciDevFunc;
  std::uint8_t Reserved[30];
};
static_assert(offsetof(EXT_CHIP, PciBusNumber) == 8 && offsetof(EXT_CHIP, PciDevFunc) == 48 &&
              sizeof(EXT_CHIP) == 80);

struct EXT_REG_AEN {
  std::uint32_t Enable;  // 1 on, 0 off
  std::uint32_t Reserved;
};
static_assert(sizeof(EXT_REG_AEN) == 8);

inline constexpr std::uint16_t EXT_DEF_DESTTYPE_WWPN = 2;
inline constexpr std::uint8_t EXT_DEF_SCSI_PASSTHRU_DATA_IN = 1;
inline constexpr std::uint8_t EXT_DEF_SCSI_PASSTHRU_DATA_OUT = 2;

struct EXT_FC_SCSI_PASSTHRU {
  struct {
    std::uint8_t DestAddr[8];  // port name with DestType 2
    std::uint16_t DestType;
    std::uint16_t Lun;         // first level of the LUN address, first byte high
    std::uint8_t Reserved[4];
  } FCScsiAddr;
  std::uint8_t Direction;  // 1 data in, 2 data out
  std::uint8_t CdbLength;
  std::uint8_t Cdb[16];
  std::uint8_t Reserved[60];
  std::uint16_t SenseLength;
  std::uint8_t SenseData[256];
};
static_assert(offsetof(EXT_FC_SCSI_PASSTHRU, Direction) == 16 && offsetof(EXT_FC_SCSI_PASSTHRU, Cdb) == 18 &&
              offsetof(EXT_FC_SCSI_PASSTHRU, SenseLength) == 94 && offsetof(EXT_FC_SCSI_PASSTHRU, SenseData) == 96 &&
              sizeof(EXT_FC_SCSI_PASSTHRU) == 352);

// NVRAM image read by EXT_CC_GET_NVRAM; the hardware version text is 16 bytes
// at this offset.
inline constexpr std::size_t kNvramSize = 256;
inline constexpr std::size_t kNvramHardwareVersion = 112;

}  // namespace qlfc
