// ROM services through the health driver's ROM node: the register block of a
// ROM call and the ROM environment variables kept in NVRAM.
//
// One process-wide descriptor of /dev/vqxhealth/krom, opened read-write on the
// first use and kept open. Opening tries up to six times with a pause after
// each failure but the last (5 seconds; TORVEX_ROM_RETRY_MS sets another pause
// in milliseconds, for tests).
#pragma once

#include "driver/include/vqxhealth_ioctl.h"

// Opens the ROM node into the process-wide descriptor (at most six tries).
// Logs nothing. 0 / -1.
int open_krom();
// Closes the process-wide descriptor (the next call opens it again).
void close_krom();
// Sets every byte of the block to zero.
void clear_all_regs(all_reg_t* regs);
// Reads the environment variable `name` into buffer. *length: in, the buffer's
// size; out, the length the ROM returned (its low 16 bits of ECX), even when
// the ROM refused. -1 when the node cannot be opened or the request fails
// (*length unchanged then), or when the ROM sets the carry flag; else 0.
int get_ev(const char* name, void* buffer, int* length);
