// ROM services through the health driver's ROM node: the register block of a
// ROM call and the ROM environment variables kept in NVRAM.
//
// One process-wide descriptor of /dev/vqxhealth/krom, opened read-write on the
// first use and kept open while the driver serves it: a request that fails
// because the node went away (the driver stopped, died or was restarted)
// closes it, opens the node again and is made once more, so the first call
// after a driver restart succeeds. Opening tries up to six times with a pause
// after each failure but the last (5 seconds; TORVEX_ROM_RETRY_MS sets another
// pause in milliseconds, for tests), for a driver that loads after its
// caller; once a whole round has found the node absent, each later call
// tries it once (the first to find it there opens it), so a machine without
// the driver costs its callers those pauses once, not at every call.
//
// Under an answer deadline (platform/deadline.h: an agent applying a SET)
// the retries end at the first pause that would end past it, and no request
// starts once it has passed (ETIMEDOUT): the SET fails while its answer is
// still awaited.
#pragma once

#include <cstddef>
#include <string>

#include "driver/include/vqxhealth_ioctl.h"

// Opens the ROM node into the process-wide descriptor (at most six tries,
// one once the node was found absent). Logs nothing. 0 / -1.
int open_krom();
// Closes the process-wide descriptor and forgets which nodes the retries
// found absent (the next call opens the node as the first one did).
void close_krom();
// Sets every byte of the block to zero.
void clear_all_regs(all_reg_t* regs);
// Reads the environment variable `name` into buffer. *length: in, the buffer's
// size; out, the length the ROM returned (its low 16 bits of ECX), even when
// the ROM refused. -1 when the node cannot be opened or the request fails
// (*length unchanged then), or when the ROM sets the carry flag; else 0.
int get_ev(const char* name, void* buffer, int* length);
// Writes length bytes of buffer as the value of `name` (D8A5h); *length is not
// changed. -1 when the node cannot be opened, the request fails or the ROM
// sets the carry flag; else 0.
int set_ev(const char* name, const void* buffer, const int* length);
// The variable `name` as text for an item of `room` characters: read with a
// buffer of that size, cut at the length the ROM returned (never beyond the
// room) and at the first NUL. 0 with *out set; -1 (out emptied) when get_ev
// fails.
int get_ev_text(const char* name, std::size_t room, std::string* out);

// Where the ROM routines' diagnostics go (standard error until set).
void rom_set_log(void (*log)(const char* line));
// A question the open retries (open_krom, open_file) ask before each pause:
// once it answers true (the agent was asked to stop), they give up at once,
// so a start without the health driver does not hold a stop for the 25 s of
// its retries. Null (the start value): never.
void rom_set_stopping(bool (*asked)());
// What that question answers now (false while unset).
bool rom_stop_asked();
// Sleeps ms in steps of at most a second, ending early once the question
// answers true: the agents' own start-up retries wait with it.
void rom_pause_ms(long ms);

// ------------------------------------------------------ files and physical memory

// Opens path (under the system root) with the tries and pauses of open_krom
// (one try once a round found that path absent); after the last failure logs
// "ERROR: Failed to open /dev/vqxhealth/krom.\n" whatever the path. 0 / -1.
int open_file(const char* path, int flags, int* fd);
// 0 when the seek lands on offset and exactly length bytes are read.
int read_buf(int fd, long offset, int length, void* buffer);
// Opens path read-only with open_file, reads, closes; 0 / -1 (logs
// "get_buffer: open_file: can't open %s\n" when the open fails).
int get_buffer(const char* path, long offset, int length, void* buffer);
// Physical memory through /dev/mem: clears the buffer first; 0 / -1.
int get_mem(unsigned long address, int length, void* buffer);
// The same without clearing: 1 read, 0 not (printing "open_file FAILED\n" or
// "read_buf FAILED\n" on standard output).
int read_mem(unsigned long address, int length, void* buffer);

// ------------------------------------------------------ the ROM record table

// The occurrence-th (from 0) record of `type` in the ROM's "!SIT" table (the
// 16-bit pointer at F8026h, the table at F0000h plus it, below 100000h):
// clears *size bytes of buffer, copies min(record length, *size) data bytes
// and sets *size to the record's length. At most 16 records are examined; a
// record of type 0 ends the table. 0 / -1.
int rom_record(int type, int occurrence, void* buffer, unsigned* size);
int rom_record_first(int type, void* buffer, unsigned* size);
// The first record of `type` (the health agent's name for it).
inline int find_rom_record(int type, void* buffer, unsigned* length) { return rom_record_first(type, buffer, length); }
// 255 until the table's signature has been found once, then 0.
int rom_table_absent();

// ------------------------------------------------------ ROM calls (KROM_CALL_INT15)

// EISA slot configuration (D880h, CL = slot) on the caller's descriptor; the
// block holds the ROM's answer. Only on an EISA machine (eisa true); else logs
// "read_slot_config FAILED: eisa_ok = NOT_OK" and makes no call. 0 / -1.
int read_slot_config(int slot, all_reg_t* regs, int fd, bool eisa);
// EISA function configuration (D881h, CL = slot, CH = function, ESI = the
// 320-byte buffer). 0 / -1, without a message.
int read_function_config(int slot, int function, void* buffer, all_reg_t* regs, int fd, bool eisa);
// The system serial number (D8A0h, ESI = a 17-byte buffer: a count and up to
// 16 characters) into out (17 bytes, NUL-ended). Opens krom itself. 0 / -1.
int get_system_serial(char out[17]);
// The ISA system id (E800h): BX and CX of the answer. Only when not an EISA
// machine; opens krom itself. 0 / -1.
int get_isa_system_id(int* bx, int* cx, bool eisa);
// JXHWQM bit 0 of byte 0: set when state is 7, else cleared; both bytes
// written back. The write's result; -1 without a write when the read fails
// (the other bits are the ROM's and must not be lost).
int set_wqm_flag(int state);
