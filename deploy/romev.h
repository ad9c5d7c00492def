// ROM environment variables of the deployment agent: read and write one
// through the health driver's ROM-call node (/dev/krom), and the one-time
// boot order JXTBT1 set to boot once from PXE before a network-boot reboot.
#pragma once

#include <cstdint>
#include <string>

#include "driver/include/vqxhealth_ioctl.h"

namespace torvex::deploy {

// The ROM's refusal codes (AH with the carry set) that set_ev passes on.
inline constexpr int kRomNotSupported = 0x86;
inline constexpr int kRomBufferTooSmall = 0x88;

// 0, or -1 when "/dev/krom" does not open read-write; opened once for the
// process (one attempt per call while it is closed) and kept while the driver
// serves it: a call that finds the driver gone (stopped or restarted since)
// opens the node again and is made once more.
int open_krom();
// Forgets the node (tests start each case with a fresh one).
void close_krom();
void clear_all_regs(all_reg_t& regs);

// 0 and size = the variable's length as the ROM reports it (nothing is read
// past the buffer whatever it says); -1 when the node is missing, the call
// fails or the ROM refuses.
int get_ev(const char* name, void* buffer, std::uint32_t& size);
// 0; -1 when the node is missing or the call fails; 0x86 or 0x88 when the
// ROM refuses with that code, 1 for any other refusal.
int set_ev(const char* name, const void* value, std::uint32_t size);
// Writes JXTBT1 = 40 00 (boot once from PXE) and reads it back into the
// trace; true whatever happened.
bool SetBootEV();
// The meaning of a JXTBT1 value, as traced.
std::string print_boot(const unsigned char value[2]);

}  // namespace torvex::deploy
