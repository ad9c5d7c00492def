// The request interface of the two array-controller drivers, as their user
// programs see it: the older drive-array driver (nodes /dev/qdx/c<n>d0) and
// the command-interface driver kdxis (nodes /dev/kdxis/c<n>d0).
//
// Shared by the callers (the drive-array agent, the fibre-channel array
// agent) and the simulated drivers, like a kernel's user-API header. Records
// that carry a caller's buffer address hold a native pointer (64-bit ABI);
// every other field keeps its offset. The request codes are the drivers' own.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// ------------------------------------------------------ older driver (qdx)

// One scatter entry of a pass-through request: the caller's buffer.
typedef struct qdx_sg_t {
  uint64_t addr;  // caller address
  uint32_t size;  // bytes
  uint32_t pad;
} qdx_sg_t;
static_assert(sizeof(qdx_sg_t) == 16);

inline constexpr unsigned QDX_SG_ENTRIES = 16;
inline constexpr unsigned QDX_CMD_DATA = 1024;  // command data area (at least)

// Request block of QDXPASSTHRU. A caller allocates sizeof(qdx_request_t) plus
// the transfer length: the BMIC data of a command lies at cmd_data and runs on
// past the record's end when the transfer is longer than 1024 bytes.
typedef struct qdx_request_t {
  uint8_t cmd;      // BMIC command; 0x91 = SCSI pass-through
  uint8_t result;   // driver: non-zero = the command failed
  uint8_t unit;     // logical-drive unit | 0x80 (the driver takes the unit from here)
  uint8_t pad0;
  uint32_t blk;     // block number (command parameter), little-endian
  uint16_t blk_cnt;
  uint8_t sg_cnt;
  uint8_t pad1;
  uint32_t pad2;
  qdx_sg_t sg[QDX_SG_ENTRIES];     // SCSI pass-through: entry 0 = the data buffer
  uint8_t cmd_data[QDX_CMD_DATA];  // BMIC data, or the SCSI parameter block
} qdx_request_t;
static_assert(sizeof(qdx_request_t) == 1296);
static_assert(offsetof(qdx_request_t, result) == 1 && offsetof(qdx_request_t, unit) == 2);
static_assert(offsetof(qdx_request_t, blk) == 4 && offsetof(qdx_request_t, blk_cnt) == 8);
static_assert(offsetof(qdx_request_t, sg) == 16 && offsetof(qdx_request_t, cmd_data) == 272);

// SCSI parameter block of a pass-through request (in cmd_data).
inline constexpr unsigned QDX_SCSI_TARGET = 0;   // target id
inline constexpr unsigned QDX_SCSI_BUS = 1;      // bus number - 1
inline constexpr unsigned QDX_SCSI_CDB_LEN = 13; // command block length
inline constexpr unsigned QDX_SCSI_CDB = 30;     // command block (up to 10 bytes)
inline constexpr unsigned QDX_SCSI_PARAM_SIZE = 42;

// Answer of the PCI-information request of both drivers.
typedef struct array_pci_info_t {
  uint8_t bus;
  uint8_t dev_fn;
  uint8_t pad[2];
  uint32_t board_id;  // PCI subsystem dword (subsystem id << 16 | subsystem vendor)
} array_pci_info_t;
static_assert(sizeof(array_pci_info_t) == 8 && offsetof(array_pci_info_t, board_id) == 4);

// Driver version word: bits 16-31 major, 8-15 minor, 0-7 patch.

inline constexpr unsigned long QDXPASSTHRU = 0x28282929;
inline constexpr unsigned long QDXGETPCIINFO = 0x32323333;
inline constexpr unsigned long QDXDRIVERVERSION = 0x31313232;

// ------------------------------------------------- command interface (kdxis)

// Pass-through record of KDXIS_PASSTHRU: one SCSI command block to the
// controller (LUN address all zero) or to a device behind it.
typedef struct IOCTL_Command_struct {
  uint8_t lun_addr[8];  // controller: zero; a device: byte 6 target, byte 7 bus & 0x3F
  uint8_t cdb_len;      // command block length
  uint8_t type;         // bits 0-2 type, 3-5 attribute, 6-7 direction (2 read, 1 write)
  uint16_t timeout;
  uint8_t cdb[16];
  uint8_t scsi_status;  // out
  uint8_t sense_len;    // out
  uint16_t cmd_status;  // out: 0 = success
  uint32_t residual;    // out
  uint8_t more_err[8];  // out
  uint8_t sense[32];    // out
  uint16_t buf_size;    // transfer length
  uint16_t pad;
  uint64_t buf;         // caller's buffer (the driver moves the data directly)
} IOCTL_Command_struct;
static_assert(sizeof(IOCTL_Command_struct) == 88);
static_assert(offsetof(IOCTL_Command_struct, cdb_len) == 8 && offsetof(IOCTL_Command_struct, type) == 9);
static_assert(offsetof(IOCTL_Command_struct, cdb) == 12 && offsetof(IOCTL_Command_struct, scsi_status) == 28);
static_assert(offsetof(IOCTL_Command_struct, cmd_status) == 30 && offsetof(IOCTL_Command_struct, sense) == 44);
static_assert(offsetof(IOCTL_Command_struct, buf_size) == 76 && offsetof(IOCTL_Command_struct, buf) == 80);

// Type byte values.
inline constexpr uint8_t KDXIS_TYPE_READ = 0xA0;   // read, simple, command
inline constexpr uint8_t KDXIS_TYPE_WRITE = 0x60;  // write, simple, command

// Array command blocks (10 bytes): byte 0 opcode, 1 unit, 2..5 block, 6 BMIC
// command, 7..8 transfer length (high byte first).
inline constexpr uint8_t KDXIS_ARRAY_READ = 0x26;   // data from the controller
inline constexpr uint8_t KDXIS_ARRAY_WRITE = 0x27;  // data to the controller

inline constexpr unsigned long KDXIS_PASSTHRU = 0xC054420B;
inline constexpr unsigned long KDXIS_GETPCIINFO = 0x80084201;
inline constexpr unsigned long KDXIS_GETDRIVVER = 0x80044209;

}  // extern "C"

// Node names ("%d" = controller number).
inline constexpr const char* kQdxNodeFormat = "/dev/qdx/c%dd0";
inline constexpr const char* kKdxisNodeFormat = "/dev/kdxis/c%dd0";
