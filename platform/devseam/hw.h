// The hardware seam: the node through which a driver process reaches the
// machine's hardware, and the records both ends speak.
//
// A user-space driver (the health driver vqxasm, through its kernel layer in
// platform/kernel) cannot execute IN/OUT, touch device memory, read MSRs or
// take interrupts. The machine that serves it (the simulated server) offers a
// root-only node, "/dev/vqxhw", with the kernel's primitives instead:
//
//   ioctl(command(op, cpu), arg)   one primitive; cpu names the processor the
//                                  calling thread runs on (0-255)
//   read(Event, 16 bytes)          the next machine event, or 0 bytes when
//                                  none came within about a quarter second
//
// Port and register accesses carry their operands in the argument itself (no
// memory is copied); the other primitives point at a record below. The result
// of an ioctl is the value read (>= 0) or -errno, as for any device node.
//
// Physical memory that is RAM or ROM stays in the /dev/mem image; a driver
// maps it as a read-only view of that file. Only device windows (a region
// query answers kDevice) are reached through register accesses. ROM and BIOS
// code is called through the BIOS node (bios.h), by physical entry.
//
// This header is our own ABI, used by both ends.
#pragma once

#include <cstddef>
#include <cstdint>

namespace torvex::hw {

inline constexpr const char* kHwNode = "/dev/vqxhw";

enum Op : std::uint8_t {
  kInB = 1,         // arg: port                         result: value
  kInW = 2,
  kInL = 3,
  kOutB = 4,        // arg: value << 16 | port           result: 0
  kOutW = 5,
  kOutL = 6,
  kRegRead8 = 7,    // arg: physical address             result: value
  kRegRead16 = 8,
  kRegRead32 = 9,
  kRegWrite8 = 10,  // arg: value << 32 | physical address (below 4 GiB)
  kRegWrite16 = 11,
  kRegWrite32 = 12,
  kRegion = 13,     // arg: RegionQuery*
  kCpuCount = 14,   // result: processors of the machine
  kCpuid = 15,      // arg: CpuidQuery*
  kRdmsr = 16,      // arg: MsrAccess*; -EIO for a model-specific register the processor lacks
  kWrmsr = 17,      // arg: MsrAccess*
  kIrqRequest = 18, // arg: line; 0, or -EBUSY when the machine refuses the line
  kIrqFree = 19,    // arg: line
  kIrqEoi = 20,     // arg: line (also after a kVector45 event: line 13)
  kReport = 21,     // arg: Report*
  kSubscribe = 22,  // this open file receives the machine's events; -EBUSY when another does
};

// The ioctl command of a primitive: 'V' 'H', the op, the calling processor.
constexpr unsigned long command(Op op, unsigned cpu) {
  return 0x56480000UL | static_cast<unsigned long>(op) << 8 | (cpu & 0xFFu);
}
constexpr bool is_command(unsigned long cmd) { return (cmd & 0xFFFF0000UL) == 0x56480000UL; }
constexpr unsigned op_of(unsigned long cmd) { return static_cast<unsigned>((cmd >> 8) & 0xFF); }
constexpr unsigned cpu_of(unsigned long cmd) { return static_cast<unsigned>(cmd & 0xFF); }

constexpr std::uint64_t port_out_arg(std::uint16_t port, std::uint32_t value) {
  return static_cast<std::uint64_t>(value) << 16 | port;
}
constexpr std::uint64_t reg_write_arg(std::uint32_t phys, std::uint32_t value) {
  return static_cast<std::uint64_t>(value) << 32 | phys;
}

enum RegionKind : std::uint32_t {
  kNoRegion = 0,  // nothing there (beyond memory, or straddling a window)
  kMemory = 1,    // RAM or ROM in the /dev/mem image
  kDevice = 2,    // a device window: register accesses only
};

struct RegionQuery {
  std::uint64_t phys;
  std::uint64_t length;
  std::uint32_t kind;  // out: RegionKind
  std::uint32_t reserved;
};
static_assert(sizeof(RegionQuery) == 24 && offsetof(RegionQuery, kind) == 16);

struct CpuidQuery {
  std::uint32_t leaf;
  std::uint32_t subleaf;
  std::uint32_t eax, ebx, ecx, edx;  // out
};
static_assert(sizeof(CpuidQuery) == 24);

struct MsrAccess {
  std::uint32_t msr;
  std::uint32_t reserved;
  std::uint64_t value;  // read: out; write: in
};
static_assert(sizeof(MsrAccess) == 16 && offsetof(MsrAccess, value) == 8);

// What a driver tells the machine.
enum ReportKind : std::uint32_t {
  kPanic = 1,            // the kernel panicked (text: the panic message)
  kCpuHalted = 2,        // a processor was stopped for good (cpu)
  kOrderlyShutdown = 3,  // the operating system is asked to shut down (SIGINT to process 1)
};

struct Report {
  std::uint32_t kind;    // ReportKind
  std::uint32_t cpu;
  std::uint64_t text;    // caller address of the text, or 0
  std::uint32_t length;  // its length (at most kMaxReportText is taken)
  std::uint32_t reserved;
};
static_assert(sizeof(Report) == 24 && offsetof(Report, text) == 8);
inline constexpr std::uint32_t kMaxReportText = 1024;

// What the machine tells the driver (read by the subscribed open file).
enum EventKind : std::uint32_t {
  kLine = 1,            // an interrupt line the driver requested is asserted (line); again
                        // after each end of interrupt while it stays asserted
  kVector45 = 2,        // interrupt line 13 asserted while no driver holds it (vector 45)
  kNmi = 3,             // a non-maskable interrupt on a processor (cpu)
  kMachineCheck = 4,    // a machine-check exception on a processor (cpu)
  kReboot = 5,          // the operating system reboots
  kHalt = 6,            // ... halts
  kPowerOff = 7,        // ... powers off
  kMachineStopped = 8,  // the machine is gone; nothing will answer any more
};

struct Event {
  std::uint32_t kind;  // EventKind
  std::uint32_t cpu;
  std::uint32_t line;
  std::uint32_t reserved;
};
static_assert(sizeof(Event) == 16);

}  // namespace torvex::hw
