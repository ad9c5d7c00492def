// The 64-bit request interface between the board programs and the board's
// drivers (the channel driver behind "/dev/vqxci" and the board event device
// "/dev/vqxhealth/krid"). Records that carry caller addresses hold native
// pointers here; packet layouts on the wire are in smif.h.
//
// Shared by the channel library and the simulated board.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vqxci/linux/vqxci.h"

extern "C" {

// Argument of the board event device's requests.
typedef struct ioctl_arg_type {
  void* in_cmd;            // request packet
  uint16_t cmd_length;     // request length
  uint16_t pad0[3];
  void* resp_cmd;          // reply buffer
  uint16_t resp_length;    // in: size of the reply buffer; out: length of the reply
  uint16_t pad1[3];
} ioctl_arg_type;
static_assert(sizeof(ioctl_arg_type) == 32);
static_assert(offsetof(ioctl_arg_type, cmd_length) == 8 && offsetof(ioctl_arg_type, resp_cmd) == 16);
static_assert(offsetof(ioctl_arg_type, resp_length) == 24);

// Argument of the channel driver's counting-semaphore requests (0xc000 to
// 0xc006 on "/dev/vqxci"): 12 bytes, in and out.
typedef struct vqxci_sem_arg {
  int32_t set;     // set identifier (create: 0 in, the new set's out)
  int32_t index;   // semaphore in the set (create: the set's size)
  int32_t value;   // per request: see below; out: status or result
} vqxci_sem_arg;
static_assert(sizeof(vqxci_sem_arg) == 12);
static_assert(offsetof(vqxci_sem_arg, index) == 4 && offsetof(vqxci_sem_arg, value) == 8);

}  // extern "C"

// Semaphore requests. Out values: create and destroy put their status (0
// good) in `value`; a down puts its result there: 0 taken, 1 the time limit
// passed (timed down), negative interrupted (the set was destroyed or went
// with the descriptor that created it). Get value answers the value.
constexpr unsigned long VQXCI_SEM_CREATE = 0xc000;    // {0, count, 0}
constexpr unsigned long VQXCI_SEM_DESTROY = 0xc001;   // {set, 0, 0}
constexpr unsigned long VQXCI_SEM_UP = 0xc002;        // {set, index, mark}
constexpr unsigned long VQXCI_SEM_DOWN = 0xc003;      // {set, index, mark}
constexpr unsigned long VQXCI_SEM_DOWN_TIMED = 0xc004;  // {set, index, milliseconds}
constexpr unsigned long VQXCI_SEM_GET = 0xc005;       // {set, index, 0}
constexpr unsigned long VQXCI_SEM_SET = 0xc006;       // {set, index, value}
// Mark of a down and its up taken as a lock: the driver gives such a down
// back when the descriptor that took it closes (its holder died).
constexpr int32_t VQXCI_SEM_LOCK = 1;

// Board event device requests.
constexpr unsigned long RJB_SENDPKT = 0x5A00;
constexpr unsigned long RJB_GETPKT = 0x5A01;
constexpr unsigned long RJB_RESET = 0x5A02;
constexpr unsigned long RJB_CANCEL = 0x5A03;
constexpr unsigned long RJB_GETSMIF = 0x5A04;
constexpr unsigned long RJB_SETSMIF = 0x5A05;
constexpr unsigned long RJB_GETDRVINFO = 0x5A08;
// Private requests of the health driver: it registers its event-log handler
// (no argument) and hands over every change of the integrated management log
// as one rjb_iml_record.
constexpr unsigned long RJB_IML_REGISTER = 0x5A20;
constexpr unsigned long RJB_IML_RECORD = 0x5A21;

// A change of the log: operation 1 add, 3 modify, 6 mark repaired, 0xE803
// clear; a and b the operation's arguments; the entry as the log left it (its
// own length word, at most 264 bytes).
struct rjb_iml_record {
  uint32_t one;  // 1
  uint32_t operation;
  uint32_t a;
  uint32_t b;
  uint8_t entry[264];
};
static_assert(sizeof(rjb_iml_record) == 280 && offsetof(rjb_iml_record, entry) == 16);

// Device paths (system paths; callers place them under the system root).
inline constexpr const char* kVqxciDevice = "/dev/vqxci";
inline constexpr const char* kKridDevice = "/dev/vqxhealth/krid";

namespace vqxci {

// How the channel driver hands a channel's memory to a process. The rings and
// buffers of a channel live in one SysV shared memory segment. On create and
// open the driver writes the control block with segment offsets in place of
// addresses and describes the segment in the control block's Context; the
// library attaches the segment and turns the offsets into addresses of its own
// mapping. The key carries the same description plus a nonce that open checks.
struct DriverContext {
  uint32_t magic;       // kDriverContextMagic
  int32_t shmid;        // the channel's segment
  uint64_t size;        // its size in bytes
  uint64_t nonce;       // identifies the channel together with ChannelNumber
  uint8_t reserved[40];
};
static_assert(sizeof(DriverContext) == 64);
inline constexpr uint32_t kDriverContextMagic = 0x56514331;  // "VQC1"

// The segment begins with this page; the rings and buffers follow it.
struct ChannelPage {
  uint32_t doorbell;    // the library writes 1 after a send
  uint32_t pad;
  uint64_t sends;       // doorbell writes seen by the board (statistics)
};
inline constexpr uint64_t kChannelPageSize = 4096;

}  // namespace vqxci
