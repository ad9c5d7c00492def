// The Linux layer's services to the common layer.
#include "driver/linux/kasmw.h"

#include <fcntl.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/clock.h"
#include "platform/devseam/devseam.h"
#include "vqxci/linux/board_abi.h"

namespace vqxasm {

namespace k = torvex::kernel;

InstanceData* gpInstanceData = nullptr;

namespace {

bool debug_on() { return gpInstanceData != nullptr && (gpInstanceData->options & kOptDebug) != 0; }

OsData* os() { return gpInstanceData != nullptr ? gpInstanceData->os_data : nullptr; }

// Timer slots call their function with its data pointer.
void timer_trampoline(unsigned long slot) {
  OsData* o = os();
  if (o == nullptr || slot >= kTimerSlots) return;
  TimerSlot& t = o->timers[slot];
  if (t.function != nullptr) t.function(t.data);
}

}  // namespace

void* kasmw_malloc(std::size_t size) {
  if (debug_on()) k::printk("<7>kasmw_malloc:  Asking for %d bytes\n", static_cast<int>(size));
  void* p = k::kmalloc(size);
  if (debug_on()) k::printk("<7>kasmw_malloc:  %p (size %d)\n", p, static_cast<int>(size));
  return p;
}

void kasmw_free(void* block, std::size_t size) {
  if (block == nullptr) return;
  if (debug_on()) k::printk("<7>kasmw_free:  %p (size %d)\n", block, static_cast<int>(size));
  k::kfree(block, size);
}

// The mapping table: the same physical address with a length that covers the
// request reuses its entry; otherwise a free entry is taken. An entry whose
// use count fell to 0 counts as free (its old mapping is removed first), so
// the sixteen entries limit the live mappings, not all that were ever made.
void* kasmw_map32_bit_phys(std::uint32_t phys, std::uint32_t length) {
  OsData* o = os();
  if (o == nullptr || length == 0) return nullptr;
  for (auto& e : o->mappings) {
    if (e.phys != phys || e.length < length || e.phys == 0) continue;
    if (e.mapped == nullptr) e.mapped = k::ioremap(phys, e.length);
    if (e.mapped == nullptr) return nullptr;
    ++e.use_count;
    return e.mapped;
  }
  MappingEntry* slot = nullptr;
  for (auto& e : o->mappings)
    if (e.phys == 0) {
      slot = &e;
      break;
    }
  if (slot == nullptr)
    for (auto& e : o->mappings)
      if (e.use_count == 0 && &e != &o->mappings[0]) {
        slot = &e;
        break;
      }
  if (slot == nullptr) return nullptr;
  void* mapped = k::ioremap(phys, length);
  if (mapped == nullptr) return nullptr;
  if (slot->mapped != nullptr) k::iounmap(slot->mapped);
  slot->phys = phys;
  slot->length = length;
  slot->mapped = mapped;
  slot->slot = static_cast<std::uint32_t>(slot - o->mappings);
  slot->use_count = 1;
  return mapped;
}

void kasmw_unmap32_bit_phys(void* mapped) {
  OsData* o = os();
  if (o == nullptr || mapped == nullptr) return;
  for (auto& e : o->mappings)
    if (e.mapped == mapped && e.use_count > 0) {
      --e.use_count;
      return;
    }
}

void kasmw_lock_rom() { os()->rom_lock.lock(); }
void kasmw_unlock_rom() { os()->rom_lock.unlock(); }
void kasmw_lock_queue() { os()->queue_lock.lock(); }
void kasmw_unlock_queue() { os()->queue_lock.unlock(); }
void kasmw_raise_priority() { k::raise_thread_priority(); }
void kasmw_lock_shutdown() { os()->shutdown_lock.lock(); }
void kasmw_unlock_shutdown() { os()->shutdown_lock.unlock(); }

void kasmw_wait_for_event(std::uint32_t loan) {
  InstanceData* inst = gpInstanceData;
  os()->event_wait.sleep(os()->queue_lock, [inst, loan] {
    return inst->request != 0 || inst->deferred_request != 0 || inst->has(kFlagTerminating) || inst->loan != loan;
  });
}

void kasmw_event_notify() { os()->event_wait.wake_up(); }

void kasmw_mca_thread_wait(std::uint32_t loan) {
  InstanceData* inst = gpInstanceData;
  os()->mca_wait.sleep(os()->queue_lock, [inst, loan] { return inst->has(kFlagTerminating) || inst->loan != loan; });
}

void kasmw_wakeup_mca_threads() { os()->mca_wait.wake_up(); }

void kasmw_microdelay(std::uint32_t microseconds) {
  if (microseconds < 1000)
    k::udelay(microseconds);
  else if (microseconds < 15000)
    k::mdelay(microseconds / 1000);
  else
    k::schedule_timeout(static_cast<long>(microseconds / 10000));
}

unsigned long kasmw_timeout_ticks(std::uint32_t microseconds) {
  const unsigned long ticks = static_cast<unsigned long>(microseconds / 1000000) * k::HZ;
  return ticks == 0 ? 1 : ticks;  // a shorter delay fires at the next tick
}

void kasmw_timeout(void (*function)(void*), void* data, std::uint32_t microseconds, int slot) {
  if (function == nullptr) {
    kasmw_microdelay(microseconds);
    return;
  }
  OsData* o = os();
  if (o == nullptr || slot < 0 || slot >= kTimerSlots) return;
  TimerSlot& t = o->timers[slot];
  t.function = function;
  t.data = data;
  t.timer.function = timer_trampoline;
  t.timer.data = static_cast<unsigned long>(slot);
  k::mod_timer(&t.timer, k::jiffies() + kasmw_timeout_ticks(microseconds));
}

void kasmw_cancel_timeout(int slot) {
  OsData* o = os();
  if (o == nullptr || slot < 0 || slot >= kTimerSlots) return;
  k::del_timer_sync(&o->timers[slot].timer);
}

std::uint8_t kasmw_read_byte(std::uint16_t port) { return k::inb(port); }
std::uint16_t kasmw_read_word(std::uint16_t port) { return k::inw(port); }
std::uint32_t kasmw_read_dword(std::uint16_t port) { return k::inl(port); }
void kasmw_write_byte(std::uint16_t port, std::uint8_t value) { k::outb(value, port); }
void kasmw_write_word(std::uint16_t port, std::uint16_t value) { k::outw(value, port); }
void kasmw_write_dword(std::uint16_t port, std::uint32_t value) { k::outl(value, port); }
std::uint8_t kasmw_in_byte_mem(const void* addr) { return k::readb(addr); }
std::uint16_t kasmw_in_word_mem(const void* addr) { return k::readw(addr); }
std::uint32_t kasmw_in_dword_mem(const void* addr) { return k::readl(addr); }
void kasmw_out_byte_mem(void* addr, std::uint8_t value) { k::writeb(value, addr); }
void kasmw_out_word_mem(void* addr, std::uint16_t value) { k::writew(value, addr); }
void kasmw_out_dword_mem(void* addr, std::uint32_t value) { k::writel(value, addr); }

void kasmw_memcpy(void* to, const void* from, std::size_t n) {
  if (n > 0) std::memcpy(to, from, n);
}
void kasmw_memset(void* to, int value, std::size_t n) {
  if (n > 0) std::memset(to, value, n);
}
void kasmw_memzero(void* to, std::size_t n) { kasmw_memset(to, 0, n); }
char* kasmw_strcpy(char* to, const char* from) { return std::strcpy(to, from); }
char* kasmw_strcat(char* to, const char* from) { return std::strcat(to, from); }
std::size_t kasmw_strlen(const char* s) { return std::strlen(s); }

int kasmw_strncmp(const char* a, const char* b, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i)
    if (a[i] != b[i]) return static_cast<signed char>(a[i]) - static_cast<signed char>(b[i]);
  return 0;
}

int kasmw_sprintf(char* out, std::size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(out, size, format, args);
  va_end(args);
  return n;
}

void kasmw_vprintf(int code, const char* format, va_list args) {
  const char* level;
  const char* label;
  switch (code) {
    case kPrintNotice:
      level = "<5>";
      label = "NOTICE: kasm: ";
      break;
    case kPrintWarning:
      level = "<1>";
      label = "WARNING: kasm: ";
      break;
    case kPrintCritical:
      level = "<1>";
      label = "CRITICAL: kasm: ";
      break;
    case kPrintEmergency:
      level = "<0>";
      label = "EMERGENCY! kasm: ";
      break;
    case kPrintDebug:
      level = "<7>";
      label = "DEBUG: kasm: ";
      break;
    default:
      k::printk("<4>ERROR! kasm:  Invalid Error Level from Common Code:  %d\n", code);
      level = "<4>";
      label = "ERROR: kasm: ";
  }
  // One line in a 256-byte buffer: level, label, the message (cut when too
  // long) and the newline, unless the message brings its own.
  char line[256];
  const int head = std::snprintf(line, sizeof line, "%s%s", level, label);
  const std::size_t room = sizeof line - static_cast<std::size_t>(head) - 1;  // keep one byte for the newline
  const int n = std::vsnprintf(line + head, room, format, args);
  const std::size_t end = static_cast<std::size_t>(head) + (n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), room - 1));
  // No line of the log without text: the newlines a message starts with, or
  // repeats, are left out (the label goes on its first line of text), and a
  // message of nothing else writes nothing.
  std::size_t len = static_cast<std::size_t>(head);
  for (std::size_t i = len; i < end; ++i)
    if (line[i] != '\n' || (len > static_cast<std::size_t>(head) && line[len - 1] != '\n')) line[len++] = line[i];
  if (len == static_cast<std::size_t>(head)) return;
  if (line[len - 1] != '\n') line[len++] = '\n';
  line[len] = '\0';
  k::printk("%s", line);
}

void kasmw_printf(int code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  kasmw_vprintf(code, format, args);
  va_end(args);
}

void kasmw_graceful_shutdown() { k::kill_proc(1, SIGINT); }

// Seconds since 1970 that advance with the machine clock (the real date at
// start; time windows and time stamps measured in them follow a sped-up clock).
std::uint32_t kasmw_get_seconds_from_jan11970() { return static_cast<std::uint32_t>(torvex::clock::seconds()); }

int kasmw_get_ubuff(std::uint64_t user, void* kernel, std::size_t length) {
  return k::copy_from_user(kernel, user, length) == 0 ? 0 : 1;
}

int kasmw_put_ubuff(std::uint64_t user, const void* kernel, std::size_t length) {
  return k::copy_to_user(user, kernel, length) == 0 ? 0 : 1;
}

int kasmw_pci_hotplug_nmi() { return 0; }
void kasmw_hook_mca_vector() {}

// The management board's module is reached through its event device: the
// driver registers its log handler there and hands it every log change. A
// board without the device (or none) leaves the copy out silently.
namespace {
std::mutex krid_mutex;
int krid_fd = -1;
}  // namespace

int kasmw_register_IML() {
  std::lock_guard<std::mutex> g(krid_mutex);
  if (krid_fd >= 0) return 0;
  const int fd = torvex::dev_open(kKridDevice, O_RDWR);
  if (fd < 0) return 0;
  if (torvex::dev_ioctl(fd, RJB_IML_REGISTER, 0ul) != 0) {
    torvex::dev_close(fd);
    return 0;
  }
  krid_fd = fd;
  return 0;
}

int kasmw_deregister_IML() {
  std::lock_guard<std::mutex> g(krid_mutex);
  if (krid_fd >= 0) torvex::dev_close(krid_fd);
  krid_fd = -1;
  return 0;
}

std::uint8_t kasmw_log_to_RJB(const void* record) {
  std::lock_guard<std::mutex> g(krid_mutex);
  if (krid_fd < 0 || record == nullptr) return 0;
  return torvex::dev_ioctl(krid_fd, RJB_IML_RECORD, const_cast<void*>(record)) == 0 ? 1 : 0;
}

int kasmw_rom_call(const void* entry, torvex::bios::Regs& regs, std::uint32_t edi_size, std::uint32_t esi_size) {
  return k::rom_call(entry, regs, edi_size, esi_size);
}

}  // namespace vqxasm
