// ROM/BIOS calls through the device seam.
//
// ROM and BIOS code is never executed. A program that would far-call a BIOS
// entry (the BIOS32 service directory, the PCI BIOS, later the ROM services of
// the health hardware) instead issues VQXBIOS_CALL on the node "/dev/vqxbios"
// with the physical address of the entry and the register block; the serving
// process answers with the service registered at that address and writes the
// register block back. Pointers the service must follow (e.g. the routing
// buffer descriptor of PCI BIOS function B10Eh) travel in the widened EDI/ESI
// fields as native addresses of the calling process.
//
// This header is our own 64-bit ABI, used by both ends.
#pragma once

#include <cstddef>
#include <cstdint>

namespace torvex::bios {

inline constexpr const char* kBiosNode = "/dev/vqxbios";

// Register block of a BIOS call: EAX, EBX, ECX, EDX, EDI, ESI, ES in this
// order. EDI and ESI are widened to 64 bits so that they can carry a pointer of
// the caller; a service that takes a plain number uses their low 32 bits.
// eflags carries the carry flag (bit 0) of services that report by it.
struct Regs {
  std::uint32_t eax;
  std::uint32_t ebx;
  std::uint32_t ecx;
  std::uint32_t edx;
  std::uint64_t edi;
  std::uint64_t esi;
  std::uint16_t es;
  std::uint16_t reserved;
  std::uint32_t eflags;
};
static_assert(sizeof(Regs) == 40);
static_assert(offsetof(Regs, edi) == 16 && offsetof(Regs, es) == 32);

inline std::uint8_t al(const Regs& r) { return r.eax & 0xFF; }
inline std::uint8_t ah(const Regs& r) { return (r.eax >> 8) & 0xFF; }
inline std::uint8_t bl(const Regs& r) { return r.ebx & 0xFF; }
inline std::uint8_t bh(const Regs& r) { return (r.ebx >> 8) & 0xFF; }
inline std::uint8_t cl(const Regs& r) { return r.ecx & 0xFF; }
inline void set_ah(Regs& r, std::uint8_t v) { r.eax = (r.eax & ~0xFF00u) | (std::uint32_t(v) << 8); }
inline void set_al(Regs& r, std::uint8_t v) { r.eax = (r.eax & ~0xFFu) | v; }

// Argument of VQXBIOS_CALL. The call carries the sizes of the caller buffers
// that EDI and ESI point to (0: the register carries no buffer, or a service
// whose buffer describes its own size, as the routing descriptor does). A
// service never reads or writes outside them: a function that would fails
// instead, with the carry set and AH = kBufferBounds.
struct Call {
  std::uint64_t entry;  // physical address of the called entry point
  Regs regs;            // in: registers at the call; out: at the return
  std::uint32_t edi_size;
  std::uint32_t esi_size;
};
static_assert(sizeof(Call) == 56 && offsetof(Call, edi_size) == 48);

// ioctl command ('V' 'B' 0x01); any failure of the call itself (no service at
// that address, bad pointer) fails the ioctl: -1 with errno ENOENT / EFAULT.
inline constexpr unsigned long VQXBIOS_CALL = 0x56420001UL;

// AH of a function refused because a buffer it needs lies outside the size
// the call declared for EDI or ESI.
inline constexpr std::uint8_t kBufferBounds = 0x8A;

// PCI BIOS (revision 2.1) interrupt-routing buffer descriptor, widened: the
// 32-bit buffer offset of the standard is a native pointer here.
struct RouteBufferDesc {
  std::uint16_t size;     // in: buffer size; out: size of the table
  std::uint16_t reserved0;
  std::uint32_t reserved1;
  std::uint64_t buffer;   // caller address of the buffer
  std::uint16_t segment;  // kept for the standard's ES:buffer form; unused
  std::uint16_t reserved2[3];
};
static_assert(sizeof(RouteBufferDesc) == 24 && offsetof(RouteBufferDesc, buffer) == 8);

// One entry of the PCI interrupt routing table (the standard's 16 bytes).
struct RouteEntry {
  std::uint8_t bus;
  std::uint8_t devfn;  // device << 3
  struct {
    std::uint8_t link;
    std::uint16_t bitmap;
  } __attribute__((packed)) inta, intb, intc, intd;
  std::uint8_t slot;
  std::uint8_t reserved;
} __attribute__((packed));
static_assert(sizeof(RouteEntry) == 16 && offsetof(RouteEntry, slot) == 14);

// BIOS32 service directory header ("_32_"), the standard's 16 bytes.
struct Bios32Header {
  char signature[4];
  std::uint32_t entry;
  std::uint8_t revision;
  std::uint8_t length;  // in 16-byte units
  std::uint8_t checksum;
  std::uint8_t reserved[5];
} __attribute__((packed));
static_assert(sizeof(Bios32Header) == 16);

// PCI BIOS function numbers (AX) and return codes (AH).
inline constexpr std::uint16_t kPciBiosPresent = 0xB101;
inline constexpr std::uint16_t kFindPciDevice = 0xB102;
inline constexpr std::uint16_t kFindPciClassCode = 0xB103;
inline constexpr std::uint16_t kReadConfigByte = 0xB108;
inline constexpr std::uint16_t kReadConfigWord = 0xB109;
inline constexpr std::uint16_t kReadConfigDword = 0xB10A;
inline constexpr std::uint16_t kWriteConfigByte = 0xB10B;
inline constexpr std::uint16_t kWriteConfigWord = 0xB10C;
inline constexpr std::uint16_t kWriteConfigDword = 0xB10D;
inline constexpr std::uint16_t kGetIrqRoutingOptions = 0xB10E;
inline constexpr std::uint8_t kSuccessful = 0x00;
inline constexpr std::uint8_t kFuncNotSupported = 0x81;
inline constexpr std::uint8_t kBadVendorId = 0x83;
inline constexpr std::uint8_t kDeviceNotFound = 0x86;
inline constexpr std::uint8_t kBadRegisterNumber = 0x87;
inline constexpr std::uint8_t kBufferTooSmall = 0x89;
inline constexpr std::uint32_t kPciServiceId = 0x49435024;  // "$PCI"

// Caller side: one BIOS call. Keeps one connection to the node per process
// (made again when the server was restarted). 0 when the call was made (the
// BIOS's own status is in regs), -1 with errno when it could not be.
// edi_size and esi_size: sizes of the buffers EDI and ESI point to.
int call(std::uint64_t entry, Regs& regs, std::uint32_t edi_size = 0, std::uint32_t esi_size = 0);

}  // namespace torvex::bios
