// User interface of the health driver: the paths of its nodes, the numbers of
// their requests and the records that pass through them. The driver and every
// caller include this one header, as a kernel module's user-API header.
//
// Records keep fixed-width fields. Fields that carry a caller's address are
// widened to 64 bits so that they hold a native pointer; the serving side
// follows them with copy_from_user/copy_to_user.
#pragma once

#include <cstddef>
#include <cstdint>

// Directory of the driver's nodes (all opened by root only).
inline constexpr const char* VQXHEALTH_DIR = "/dev/vqxhealth";

// ROM node.
inline constexpr const char* VQXHEALTH_KROM = "/dev/vqxhealth/krom";

// krom requests.
// KROM_CALL_INT15: takes and returns an all_reg_t; the driver makes the ROM
// call that EAX names and writes the result registers back (carry = bit 0 of
// EFLAGS set on a ROM error). A register whose opcode is REG_OPCODE_POINTER
// points at a caller buffer of `length` bytes, copied in before the call and
// out after it. Issued on a descriptor opened read-write.
inline constexpr unsigned long KROM_CALL_INT15 = 0x4507;

// One register of a ROM call.
struct registers_t {
  std::uint64_t data;     // value, or the address of a caller buffer
  std::uint8_t opcode;    // REG_OPCODE_POINTER: data is a buffer address
  std::uint8_t reserved[3];
  std::uint32_t length;   // size of that buffer in bytes
};
static_assert(sizeof(registers_t) == 16);
static_assert(offsetof(registers_t, opcode) == 8 && offsetof(registers_t, length) == 12);

inline constexpr std::uint8_t REG_OPCODE_POINTER = 1;

// The register block of one ROM call.
struct all_reg_t {
  registers_t eax;
  registers_t ebx;
  registers_t ecx;
  registers_t edx;
  registers_t edi;
  registers_t esi;
  registers_t eflags;
};
static_assert(sizeof(all_reg_t) == 112);
static_assert(offsetof(all_reg_t, edi) == 64 && offsetof(all_reg_t, eflags) == 96);

// ROM functions (EAX) reached through KROM_CALL_INT15.
inline constexpr std::uint32_t ROM_READ_EV = 0xD8A4;   // read an environment variable
inline constexpr std::uint32_t ROM_WRITE_EV = 0xD8A5;  // write an environment variable
