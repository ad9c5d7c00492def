// The health driver's interface to programs: its device nodes, the numbers of
// every node command and kernel-thread command, and every record they pass.
//
// One header for the driver (vqxasm) and all its callers (the health and
// standard-equipment agents, the SCSI agent's ROM variable read, the
// deployment agent, the thread lender, test clients), as a kernel's user-API
// header would be. Records keep their byte layout, except that pointers are
// widened to 64 bits for the 64-bit callers of this system:
//   registers_t  {u64 data, u8 opcode, 3 reserved, u32 length}   16 bytes
//   all_reg_t    seven registers_t                                112 bytes
//   DT_IOCTL     8-byte header, u8, u8, u16, u32 pad, u64 pData   24 bytes
//   kdt 71       {u16 operation, u16, u32 pad, u64 item}          16 bytes
// Every failed command answers -1; errno is EPERM (kevt EVT_PASSTHROUGH: the
// operation's result code).
#pragma once

#include <cstddef>
#include <cstdint>

// ---- nodes ----

inline constexpr const char* VQXHEALTH_DIR = "/dev/vqxhealth";
inline constexpr const char* VQXHEALTH_KASR = "/dev/vqxhealth/kasr";  // recovery timer
inline constexpr const char* VQXHEALTH_KECC = "/dev/vqxhealth/kecc";  // memory error correction
inline constexpr const char* VQXHEALTH_KCSM = "/dev/vqxhealth/kcsm";  // management-controller status
inline constexpr const char* VQXHEALTH_KMCA = "/dev/vqxhealth/kmca";  // machine check
inline constexpr const char* VQXHEALTH_KEVT = "/dev/vqxhealth/kevt";  // integrated management log
inline constexpr const char* VQXHEALTH_KDT = "/dev/vqxhealth/kdt";    // health data table
inline constexpr const char* VQXHEALTH_KROM = "/dev/vqxhealth/krom";  // ROM calls
inline constexpr const char* VQXHEALTH_KROM_LINK = "/dev/krom";       // the ROM node's other name

inline constexpr const char* VQXHEALTH_DEVICE = "vqxasm";  // character device name
inline constexpr unsigned VQXHEALTH_MINOR_KASR = 1;
inline constexpr unsigned VQXHEALTH_MINOR_KECC = 2;
inline constexpr unsigned VQXHEALTH_MINOR_KCSM = 3;
inline constexpr unsigned VQXHEALTH_MINOR_KMCA = 4;
inline constexpr unsigned VQXHEALTH_MINOR_KEVT = 6;
inline constexpr unsigned VQXHEALTH_MINOR_KDT = 8;
inline constexpr unsigned VQXHEALTH_MINOR_KROM = 10;

// /proc files of the driver.
inline constexpr const char* VQXHEALTH_PROC_TEMP = "/proc/vqxtemp";
inline constexpr const char* VQXHEALTH_PROC_FAN = "/proc/vqxfan";
inline constexpr const char* VQXHEALTH_PROC_PWR = "/proc/vqxpwr";
inline constexpr const char* VQXHEALTH_PROC_PCI = "/proc/vqxpci";
inline constexpr const char* VQXHEALTH_PROC_DEBUG = "/proc/kasmdbug";

// ---- kernel-thread commands (any node, before the driver runs) ----

inline constexpr unsigned long VQX_KTHREAD_INFO = 0x56515801;  // kthread_info_t in and out
inline constexpr unsigned long VQX_KTHREAD_INIT = 0x56515802;  // kthread_info_t in and out
inline constexpr unsigned long VQX_KTHREAD_RUN = 0x56515803;   // returns when the driver terminates
inline constexpr unsigned long VQX_KTHREAD_TERM = 0x56515804;
inline constexpr unsigned long VQX_MCA_INIT = 0x56515805;
inline constexpr unsigned long VQX_MCA_RUN = 0x56515806;  // u32 processor number

// Kernel-thread information record, 84 bytes.
struct kthread_info_t {
  std::int32_t local_offset;  // in: seconds added to the kernel clock; out: u32 processor count
  std::uint32_t options;      // in: option bits ORed into the driver's options
  char asset_text1[30];       // written to ROM variable JXHLS1
  char asset_text2[45];       // written to ROM variable JXHLS3
  std::uint8_t reserved;
} __attribute__((packed));
static_assert(sizeof(kthread_info_t) == 84 && offsetof(kthread_info_t, asset_text2) == 38);

inline constexpr std::uint32_t VQXHEALTH_OPT_DEBUG = 0x2;       // Linux-layer debug lines
inline constexpr std::uint32_t VQXHEALTH_OPT_TRACE = 0x10000;   // trace messages of the common layer
inline constexpr std::uint32_t VQXHEALTH_OPT_MCA_IPI = 0x40000; // machine-check polling by cross-processor calls

// ---- kasr (recovery timer) ----

inline constexpr unsigned long ASR_RESET_TIMER = 2;  // reload with the timeout, re-read the ROM variable
inline constexpr unsigned long ASR_DISABLE = 3;      // also 8
inline constexpr unsigned long ASR_ENABLE = 4;       // also 7
inline constexpr unsigned long ASR_STATUS = 5;       // asr_status_t out
inline constexpr unsigned long ASR_GET_ENABLE = 6;   // u32 out
inline constexpr unsigned long ASR_ENABLE_2 = 7;
inline constexpr unsigned long ASR_DISABLE_2 = 8;
inline constexpr unsigned long ASR_QUERY_18 = 18;    // u32 out, 0

struct asr_status_t {
  std::uint8_t zero;
  std::uint8_t major;    // byte 0 of the recovery-timer ROM variable
  std::uint8_t minor;    // byte 1
  std::uint8_t timeout;  // minutes
  std::uint8_t reserved[6];
};
static_assert(sizeof(asr_status_t) == 10);

// ---- kecc (memory error correction) ----

inline constexpr unsigned long ECC_PRESENT = 20;  // u32 out: the feature initialised
inline constexpr unsigned long ECC_ACTIVE = 21;   // u32 out: enabled and below its error rate

// ---- kcsm (management-controller status) ----

inline constexpr unsigned long CSM_GET_CSM_STATUS = 51;  // u32 out, 0
inline constexpr unsigned long CSM_GET_STATE = 54;       // u32 out: 1 once the driver's state exists

// ---- kmca (machine check) ----

inline constexpr unsigned long MCA_QUERY = 3;  // u32 out, 0

// ---- kevt (integrated management log) ----

inline constexpr unsigned long EVT_PRESENT = 80;      // u32 out: the log is enabled
inline constexpr unsigned long EVT_PASSTHROUGH = 81;  // evt_passthrough_t block in and out
inline constexpr unsigned long EVT_JALOG = 83;        // evt_jalog_t out

// Event-log operations of EVT_PASSTHROUGH.
inline constexpr std::uint32_t EVT_OP_ADD = 1;
inline constexpr std::uint32_t EVT_OP_READ = 2;
inline constexpr std::uint32_t EVT_OP_MODIFY = 3;
inline constexpr std::uint32_t EVT_OP_CLEAR = 5;
inline constexpr std::uint32_t EVT_OP_MARK = 6;
inline constexpr std::uint32_t EVT_OP_READ_ALL = 7;

// An event-log entry: a 28-byte head, then the event class's free data (the
// whole entry is length bytes; at most 264 travel to the board).
struct EventLogEntry {
  std::uint16_t length;
  std::uint32_t number;
  std::uint8_t logged;  // 1 once the driver has added it
  std::uint8_t severity;
  std::uint16_t event_class;
  std::uint16_t code;
  std::uint8_t initial_time[6];  // century, year, month, day, hour, minute
  std::uint8_t update_time[6];
  std::uint32_t count;
  std::uint8_t data[236];
} __attribute__((packed));
static_assert(sizeof(EventLogEntry) == 264 && offsetof(EventLogEntry, count) == 24 && offsetof(EventLogEntry, data) == 28);
inline constexpr std::size_t EVT_ENTRY_HEAD = 28;
inline constexpr std::size_t EVT_ENTRY_MAX = 264;

// EVT_PASSTHROUGH block: this 16-byte head, then the entry area.
struct evt_passthrough_t {
  std::uint32_t total_length;  // bytes of the whole block, head included
  std::uint32_t operation;
  std::uint32_t a;
  std::uint32_t b;
};
static_assert(sizeof(evt_passthrough_t) == 16);

struct evt_jalog_t {
  std::uint32_t last_number;  // entry last added or modified; all ones after a clear
  std::uint8_t zero1;
  std::uint32_t count;        // adds and modifies since start or the last clear
  std::uint8_t flags;         // bit 0 log present, bit 2 log enabled
  std::uint8_t zero2;
} __attribute__((packed));
static_assert(sizeof(evt_jalog_t) == 11 && offsetof(evt_jalog_t, count) == 5);

// ---- kdt (health data table) ----

inline constexpr unsigned long DT_QUERY = 69;     // DT_IOCTL
inline constexpr unsigned long DT_RAW = 70;       // dt_raw_t in and out
inline constexpr unsigned long DT_EXCHANGE = 71;  // dt_exchange_t

struct DT_IOCTL_HEADER {
  std::uint32_t size;     // bytes the caller wants
  std::uint16_t DT_Type;  // data type
  std::uint8_t Index;     // 0-based device number
  std::uint8_t Index2;    // 0-based sub-number
};
static_assert(sizeof(DT_IOCTL_HEADER) == 8);

struct DT_IOCTL {
  DT_IOCTL_HEADER hdr;
  std::uint8_t Index3;  // used only with type 1503
  std::uint8_t Index4;
  std::uint16_t reserved;
  std::uint32_t pad;
  std::uint64_t pData;  // caller buffer of size bytes
};
static_assert(sizeof(DT_IOCTL) == 24 && offsetof(DT_IOCTL, Index3) == 8 && offsetof(DT_IOCTL, pData) == 16);

inline constexpr std::uint16_t DT_POWERSUPPLYPOWERDATA = 156;
inline constexpr std::uint16_t DT_POWERSUPPLYNUMBER = 158;
inline constexpr std::uint16_t DT_TEMPERATURELM75DATA = 252;
inline constexpr std::uint16_t DT_TEMPERATURENUMBERS = 254;

// kdt 70: the 16-byte internal table request, then the reply area.
struct dt_raw_t {
  std::uint8_t request[16];
  std::uint8_t reply[1027];  // u16 natural size, then at most 1025 data bytes
};
static_assert(sizeof(dt_raw_t) == 1043);

// kdt 71: exchange of one temperature sensor's threshold.
struct dt_exchange_item_t {
  std::uint16_t sensor;  // index, below 20
  std::uint8_t value;    // new threshold; the old one comes back in bytes 2-3
  std::uint8_t reserved;
};
static_assert(sizeof(dt_exchange_item_t) == 4);

struct dt_exchange_t {
  std::uint16_t operation;  // 1: exchange
  std::uint16_t reserved;
  std::uint32_t pad;
  std::uint64_t item;  // caller address of a dt_exchange_item_t
};
static_assert(sizeof(dt_exchange_t) == 16 && offsetof(dt_exchange_t, item) == 8);

// ---- krom (ROM calls) ----

inline constexpr unsigned long KROM_PROBE = 0x4501;
inline constexpr unsigned long KROM_CALL_OTHER = 0x4502;      // all_reg_t: copies only, no call
inline constexpr unsigned long KROM_EISA_SUPPORTED = 0x4503;  // u32 out, 1
inline constexpr unsigned long KROM_CALL_EVT = 0x4506;        // all_reg_t: the event-log service
// KROM_CALL_INT15: takes and returns an all_reg_t; the driver makes the ROM
// call that EAX names and writes the result registers back (carry = bit 0 of
// EFLAGS set on a ROM error). Only with bit 7 of AL set; issued on a
// descriptor opened read-write.
inline constexpr unsigned long KROM_CALL_INT15 = 0x4507;

// One register of a ROM call. With opcode REG_OPCODE_POINTER, data is the
// address of a caller buffer of length bytes that the driver copies in before
// the call and out after it, and data comes back unchanged.
struct registers_t {
  std::uint64_t data;   // value, or the address of a caller buffer
  std::uint8_t opcode;  // REG_OPCODE_POINTER: data is a buffer address
  std::uint8_t reserved[3];
  std::uint32_t length;  // size of that buffer in bytes
};
static_assert(sizeof(registers_t) == 16);
static_assert(offsetof(registers_t, opcode) == 8 && offsetof(registers_t, length) == 12);
inline constexpr std::uint8_t REG_OPCODE_POINTER = 1;

// The register block of one ROM call (the order of the registers is that of
// the programs' block: EAX, EBX, ECX, EDX, EDI, ESI, EFLAGS).
struct all_reg_t {
  registers_t eax;
  registers_t ebx;
  registers_t ecx;
  registers_t edx;
  registers_t edi;
  registers_t esi;
  registers_t eflags;  // bit 0 of data: the carry, set when the ROM failed (status in AH)
};
static_assert(sizeof(all_reg_t) == 112 && offsetof(all_reg_t, edi) == 64 && offsetof(all_reg_t, eflags) == 96);

// ROM functions programs call through KROM_CALL_INT15 (AX).
inline constexpr std::uint32_t ROM_EISA_SLOT = 0xD880;
inline constexpr std::uint32_t ROM_EISA_FUNCTION = 0xD881;
inline constexpr std::uint32_t ROM_SERIAL_NUMBER = 0xD8A0;
inline constexpr std::uint32_t ROM_ERROR_LOG = 0xD8A2;
inline constexpr std::uint32_t ROM_NMI_SOURCE = 0xD8A3;
inline constexpr std::uint32_t ROM_READ_EV = 0xD8A4;
inline constexpr std::uint32_t ROM_WRITE_EV = 0xD8A5;
