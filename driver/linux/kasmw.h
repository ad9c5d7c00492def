// The Linux layer's services to the common layer (kasmw_), and the Linux
// layer's own records: OsData with its locks, wait queues, timer slots and
// mapping table.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "driver/common/instance.h"
#include "platform/kernel/kernel.h"

namespace vqxasm {

// Codes of kasmw_printf.
inline constexpr int kPrintNotice = 1;
inline constexpr int kPrintWarning = 2;
inline constexpr int kPrintCritical = 3;
inline constexpr int kPrintEmergency = 4;
inline constexpr int kPrintDebug = 5;

inline constexpr int kTimerMinute = 0;    // one-minute tick
inline constexpr int kTimerPolling = 1;   // polling tick
inline constexpr int kTimerShutdown = 3;  // scheduled operating-system shutdown
inline constexpr int kTimerSlots = 6;
inline constexpr int kMappingEntries = 16;

struct MappingEntry {
  std::uint32_t phys = 0;  // 0: free
  std::uint32_t length = 0;
  void* mapped = nullptr;  // null: not yet mapped
  std::uint32_t slot = 0;
  std::uint32_t use_count = 0;
};

struct TimerSlot {
  torvex::kernel::timer_list timer;
  void (*function)(void*) = nullptr;
  void* data = nullptr;
};

struct OsData {
  torvex::kernel::SpinLock rom_lock;
  torvex::kernel::SpinLock queue_lock;
  torvex::kernel::SpinLock shutdown_lock;  // the shutdown scheduler's delay, reason and count
  torvex::kernel::WaitQueue event_wait;
  torvex::kernel::WaitQueue mca_wait;
  torvex::kernel::IdtDescriptor idt_base{};
  std::uint64_t idt_table = 0;
  TimerSlot timers[kTimerSlots];
  MappingEntry mappings[kMappingEntries];
};

extern InstanceData* gpInstanceData;

void* kasmw_malloc(std::size_t size);
void kasmw_free(void* block, std::size_t size);
void* kasmw_map32_bit_phys(std::uint32_t phys, std::uint32_t length);
void kasmw_unmap32_bit_phys(void* mapped);
void kasmw_lock_rom();
void kasmw_unlock_rom();
void kasmw_lock_queue();
void kasmw_unlock_queue();
void kasmw_lock_shutdown();
void kasmw_unlock_shutdown();
// The event loop's and the machine-check threads' sleeps (entered and left
// with the queue lock held), ended by a wake-up, TERM or the end of the
// sleeper's loan (a new lender has come).
void kasmw_wait_for_event(std::uint32_t loan);
void kasmw_event_notify();
void kasmw_mca_thread_wait(std::uint32_t loan);
void kasmw_wakeup_mca_threads();
void kasmw_microdelay(std::uint32_t microseconds);
// The calling thread at the highest scheduling priority the process may take
// (left as it is where none is permitted).
void kasmw_raise_priority();
// Arms timer slot to call function(data) after microseconds/1000000 whole
// seconds; a null function is kasmw_microdelay.
void kasmw_timeout(void (*function)(void*), void* data, std::uint32_t microseconds, int slot);
void kasmw_cancel_timeout(int slot);
// Ticks until a timer of that many microseconds fires (the rounding above).
unsigned long kasmw_timeout_ticks(std::uint32_t microseconds);
std::uint8_t kasmw_read_byte(std::uint16_t port);
std::uint16_t kasmw_read_word(std::uint16_t port);
std::uint32_t kasmw_read_dword(std::uint16_t port);
void kasmw_write_byte(std::uint16_t port, std::uint8_t value);
void kasmw_write_word(std::uint16_t port, std::uint16_t value);
void kasmw_write_dword(std::uint16_t port, std::uint32_t value);
std::uint8_t kasmw_in_byte_mem(const void* addr);
std::uint16_t kasmw_in_word_mem(const void* addr);
std::uint32_t kasmw_in_dword_mem(const void* addr);
void kasmw_out_byte_mem(void* addr, std::uint8_t value);
void kasmw_out_word_mem(void* addr, std::uint16_t value);
void kasmw_out_dword_mem(void* addr, std::uint32_t value);
void kasmw_memcpy(void* to, const void* from, std::size_t n);
void kasmw_memset(void* to, int value, std::size_t n);
void kasmw_memzero(void* to, std::size_t n);
char* kasmw_strcpy(char* to, const char* from);
char* kasmw_strcat(char* to, const char* from);
std::size_t kasmw_strlen(const char* s);
// Exactly length bytes (NUL is not special): the difference of the first
// differing bytes as signed characters, 0 when equal.
int kasmw_strncmp(const char* a, const char* b, std::size_t length);
int kasmw_sprintf(char* out, std::size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
// One kernel log line by code (see the table in kasmw.cpp), composed in a
// 256-byte buffer: longer messages are cut, never overrun.
void kasmw_printf(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));
void kasmw_vprintf(int code, const char* format, va_list args);
void kasmw_graceful_shutdown();
std::uint32_t kasmw_get_seconds_from_jan11970();
// 0 when every byte was copied, 1 otherwise.
int kasmw_get_ubuff(std::uint64_t user, void* kernel, std::size_t length);
int kasmw_put_ubuff(std::uint64_t user, const void* kernel, std::size_t length);
int kasmw_pci_hotplug_nmi();
void kasmw_hook_mca_vector();
int kasmw_register_IML();
int kasmw_deregister_IML();
std::uint8_t kasmw_log_to_RJB(const void* record);
// A ROM call at entry (a mapped ROM address or a registered heap copy).
int kasmw_rom_call(const void* entry, torvex::bios::Regs& regs, std::uint32_t edi_size, std::uint32_t esi_size);

}  // namespace vqxasm
