// The request interface of the fibre-channel host-adapter driver vqxfc, as its
// user programs see it: vendor ioctls of group 'Z' on the SCSI disk node of an
// array box (/dev/sd<letter>), and the node-information requests of its
// KASA interface. The driver publishes /proc/scsi/vqxfcTS while loaded.
//
// Shared by the callers (the fibre-channel array agent) and the simulated
// driver, like a kernel's user-API header. Fields that carry a caller's
// buffer address hold a native pointer (64-bit ABI); the ioctl numbers are the
// driver's own; every other field keeps its order.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Argument of every host-adapter ioctl that carries a request: the box
// (lc = port, node = box on it, as the caller last selected them) and the
// request record at argp.
typedef struct VENDOR_IOCTL_REQ {
  int32_t lc;
  int32_t node;
  int32_t ld;      // 0
  uint32_t nexus;  // 0
  uint64_t argp;   // caller address of the request record
} VENDOR_IOCTL_REQ;
static_assert(sizeof(VENDOR_IOCTL_REQ) == 24 && offsetof(VENDOR_IOCTL_REQ, argp) == 16);

// One SCSI command to the box (array command blocks 0x26 read / 0x27 write
// carry a BMIC command) or to the device (bus, pdrive) behind it. The driver
// moves len bytes between the box and bufp in the direction of rw_flag (0x26
// from the box, 0x27 to it); a failed command returns -1 with the sense data.
typedef struct vqxfc_passthru_t {
  uint8_t cdb[16];
  uint16_t bus;
  uint16_t pdrive;
  int32_t len;
  int32_t sense_len;       // out
  uint8_t sense_data[40];  // out
  uint32_t pad0;
  uint64_t bufp;           // caller's transfer buffer
  uint8_t rw_flag;
  uint8_t pad1[7];
} vqxfc_passthru_t;
static_assert(sizeof(vqxfc_passthru_t) == 88);
static_assert(offsetof(vqxfc_passthru_t, bus) == 16 && offsetof(vqxfc_passthru_t, len) == 20);
static_assert(offsetof(vqxfc_passthru_t, sense_data) == 28 && offsetof(vqxfc_passthru_t, bufp) == 72);
static_assert(offsetof(vqxfc_passthru_t, rw_flag) == 80);

// Answer of the PCI-information request: the host adapter's function.
typedef struct vqxfc_pci_info_struct {
  uint8_t bus;
  uint8_t dev_fn;
  uint8_t pad[2];
  uint32_t board_id;  // PCI subsystem dword (subsystem id << 16 | subsystem vendor)
} vqxfc_pci_info_struct;
static_assert(sizeof(vqxfc_pci_info_struct) == 8 && offsetof(vqxfc_pci_info_struct, board_id) == 4);

// Answer of the target-address request (12 bytes): where the node's box sits.
typedef struct vqxfc_target_addr_t {
  uint32_t host;    // SCSI host number of the adapter
  uint32_t target;  // target id of the box
  uint32_t lun;
} vqxfc_target_addr_t;
static_assert(sizeof(vqxfc_target_addr_t) == 12);

// Answer of the node-information request of the KASA interface (ours): the
// box's drive positions and identity.
typedef struct vqxfc_node_info_t {
  uint32_t drive_map;  // bit n: drive position n (0-13) present
  uint32_t board_id;
  uint8_t firmware[4];
  uint8_t drives;      // drive positions
  uint8_t logical_drives;
  uint8_t pad[2];
} vqxfc_node_info_t;
static_assert(sizeof(vqxfc_node_info_t) == 16);

inline constexpr unsigned long VQXFC_GET_PCI_INFO = 0x80085A01;    // vqxfc_pci_info_struct
inline constexpr unsigned long VQXFC_GET_DRIVER_VER = 0x80045A09;  // u32: major << 16 | minor << 8 | patch
inline constexpr unsigned long VQXFC_PASSTHRU = 0xC0145A0B;        // VENDOR_IOCTL_REQ -> vqxfc_passthru_t
inline constexpr unsigned long VQXFC_GET_TARGET_ADDR = 0x800C5A0D; // vqxfc_target_addr_t
inline constexpr unsigned long VQXFC_GET_NODE_INFO = 0x53444906;   // VENDOR_IOCTL_REQ -> vqxfc_node_info_t
inline constexpr unsigned long VQXFC_DRIVE_PASSTHRU = 0x53444907;  // VENDOR_IOCTL_REQ -> vqxfc_passthru_t

inline constexpr uint8_t VQXFC_READ = 0x26;   // rw_flag / array command block: from the box
inline constexpr uint8_t VQXFC_WRITE = 0x27;  // to the box

}  // extern "C"

// Node names of the boxes ("%c" = 'a' .. 'z') and the driver's /proc file.
inline constexpr const char* kVqxfcNodeFormat = "/dev/sd%c";
inline constexpr const char* kVqxfcProcFile = "/proc/scsi/vqxfcTS";
