#include "server/rom/rom.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/deadline.h"
#include "platform/devseam/devseam.h"
#include "platform/override.h"
#include "platform/root.h"

namespace {

int krom_fd = -1;
int table_absent = 255;

void default_log(const char* line) { std::fputs(line, stderr); }
void (*rom_log)(const char*) = default_log;
bool (*rom_stopping)() = nullptr;

bool stopping() { return rom_stopping != nullptr && rom_stopping(); }

void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logf(const char* format, ...) {
  char line[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  rom_log(line);
}

// The system error after a prefix, as perror would word it.
void log_error(const std::string& prefix, int error) {
  logf("%s: %s\n", prefix.c_str(), std::strerror(error));
}

constexpr int kOpenTries = 6;
constexpr long kDefaultRetryMs = 5000;

long retry_pause_ms() {
  return static_cast<long>(torvex::env_override("TORVEX_ROM_RETRY_MS", kDefaultRetryMs, 600000));
}

// Nodes whose last round of tries found them absent: tried once a call
// from then on, until one opens again.
std::set<std::string>& absent_nodes() {
  static std::set<std::string> nodes;
  return nodes;
}

void pause_ms(long ms) {
  while (ms > 0 && !stopping()) {
    long step = ms > 1000 ? 1000 : ms;
    usleep(static_cast<useconds_t>(step) * 1000);
    ms -= step;
  }
}

void set_pointer(registers_t& reg, const void* address, std::uint32_t length) {
  reg.data = reinterpret_cast<std::uintptr_t>(address);
  reg.opcode = REG_OPCODE_POINTER;
  reg.length = length;
}

// Opens path with the retries: up to six tries with a pause after each
// failure but the last, for a driver that loads after its caller. A node
// that a whole round found absent is tried once a call from then on (a
// driver that comes later is found by the next call), so that a machine
// without it costs no caller the pauses again. A stop ends the retries, and
// so does a pause that would end past the answer's deadline (the round is
// then cut short, and nothing learnt). The descriptor, or -1.
int open_retrying(const char* path, int flags) {
  const std::string where = torvex::root_path(path);
  const bool absent = absent_nodes().count(where) != 0;
  const int tries = absent ? 1 : kOpenTries;
  for (int attempt = 1; attempt <= tries; ++attempt) {
    const int fd = torvex::dev_open(path, flags);
    if (fd >= 0) {
      if (absent) absent_nodes().erase(where);
      return fd;
    }
    if (stopping()) return -1;
    if (attempt == tries) break;
    const long pause = retry_pause_ms();
    if (!torvex::answer_wait_fits(pause)) return -1;
    pause_ms(pause);
  }
  if (!absent && !stopping()) absent_nodes().insert(where);
  return -1;
}

// A ROM request starts only while its answer is still awaited.
bool too_late() {
  if (!torvex::answer_deadline_passed()) return false;
  errno = ETIMEDOUT;
  return true;
}

}  // namespace

int open_krom() {
  if (krom_fd >= 0) return 0;
  krom_fd = open_retrying(VQXHEALTH_KROM, O_RDWR);
  return krom_fd >= 0 ? 0 : -1;
}

void close_krom() {
  if (krom_fd >= 0) torvex::dev_close(krom_fd);
  krom_fd = -1;
  absent_nodes().clear();
}

void clear_all_regs(all_reg_t* regs) { std::memset(regs, 0, sizeof *regs); }

namespace {

// One environment-variable call (D8A4h read, D8A5h write): the ROM's length
// into *returned when given. -1 when the node or the request fails or the ROM
// sets the carry.
int ev_call(std::uint32_t function, const char* name, const void* buffer, int length, int* returned) {
  if (name == nullptr || buffer == nullptr || length < 0) {
    errno = EINVAL;
    return -1;
  }
  // The driver copies every buffer of the call back when it ends, the name and
  // a written value too: they go in writable copies (a caller's literal is
  // read-only).
  const std::string name_copy(name);
  std::vector<unsigned char> value_copy;
  if (function == ROM_WRITE_EV) {
    value_copy.assign(static_cast<const unsigned char*>(buffer), static_cast<const unsigned char*>(buffer) + length);
    buffer = value_copy.data();
  }
  if (too_late()) return -1;
  all_reg_t regs;
  const auto request = [&](int fd) -> long long {
    clear_all_regs(&regs);
    regs.eax.data = function;
    regs.ecx.data = static_cast<std::uint32_t>(length) & 0xFFFF;
    set_pointer(regs.esi, name_copy.data(), static_cast<std::uint32_t>(name_copy.size() + 1));
    set_pointer(regs.edi, buffer, static_cast<std::uint32_t>(length));
    return torvex::dev_ioctl(fd, KROM_CALL_INT15, &regs);
  };
  // A driver restarted since the node was opened is reached by this call.
  if (torvex::dev_request_reopening(&krom_fd, [] { return open_krom() == 0 ? krom_fd : -1; }, request) < 0) return -1;
  if (returned != nullptr) *returned = static_cast<int>(regs.ecx.data & 0xFFFF);
  return (regs.eflags.data & 1) ? -1 : 0;
}

}  // namespace

int get_ev(const char* name, void* buffer, int* length) {
  if (length == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return ev_call(ROM_READ_EV, name, buffer, *length, length);
}

int set_ev(const char* name, const void* buffer, const int* length) {
  if (length == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return ev_call(ROM_WRITE_EV, name, buffer, *length, nullptr);
}

int get_ev_text(const char* name, std::size_t room, std::string* out) {
  out->clear();
  std::vector<char> value(room + 1, '\0');
  int length = static_cast<int>(room);
  if (get_ev(name, value.data(), &length) != 0) return -1;
  const std::size_t n = length < 0 ? 0 : std::min(static_cast<std::size_t>(length), room);
  out->assign(value.data(), strnlen(value.data(), n));
  return 0;
}

void rom_set_log(void (*log)(const char* line)) { rom_log = log != nullptr ? log : default_log; }

void rom_set_stopping(bool (*asked)()) { rom_stopping = asked; }
bool rom_stop_asked() { return stopping(); }
void rom_pause_ms(long ms) { pause_ms(ms); }

int open_file(const char* path, int flags, int* fd) {
  *fd = open_retrying(path, flags);
  if (*fd >= 0) return 0;
  logf("ERROR: Failed to open /dev/vqxhealth/krom.\n");
  return -1;
}

int read_buf(int fd, long offset, int length, void* buffer) {
  if (length < 0 || offset < 0) return -1;
  if (::lseek(fd, offset, SEEK_SET) != offset) return -1;
  auto* p = static_cast<unsigned char*>(buffer);
  int got = 0;
  while (got < length) {
    const ssize_t n = torvex::dev_read(fd, p + got, static_cast<std::size_t>(length - got));
    if (n <= 0) return -1;
    got += static_cast<int>(n);
  }
  return 0;
}

int get_buffer(const char* path, long offset, int length, void* buffer) {
  int fd = -1;
  if (open_file(path, O_RDONLY, &fd) != 0) {
    logf("get_buffer: open_file: can't open %s\n", path);
    return -1;
  }
  const int result = read_buf(fd, offset, length, buffer);
  torvex::dev_close(fd);
  return result;
}

int get_mem(unsigned long address, int length, void* buffer) {
  if (length > 0) std::memset(buffer, 0, static_cast<std::size_t>(length));
  return get_buffer("/dev/mem", static_cast<long>(address), length, buffer);
}

int read_mem(unsigned long address, int length, void* buffer) {
  int fd = -1;
  if (open_file("/dev/mem", O_RDONLY, &fd) != 0) {
    std::fputs("open_file FAILED\n", stdout);
    return 0;
  }
  const int result = read_buf(fd, static_cast<long>(address), length, buffer);
  torvex::dev_close(fd);
  if (result != 0) {
    std::fputs("read_buf FAILED\n", stdout);
    return 0;
  }
  return 1;
}

int rom_record(int type, int occurrence, void* buffer, unsigned* size) {
  constexpr unsigned long kPointer = 0xF8026, kSegment = 0xF0000, kLimit = 0x100000;
  constexpr int kRecords = 16, kScratch = 255;
  if (buffer == nullptr || size == nullptr) return -1;
  std::memset(buffer, 0, *size);
  unsigned char word[2];
  if (get_mem(kPointer, 2, word) != 0) return -1;
  const unsigned long table = kSegment + (word[0] | (word[1] << 8));
  if (table > kLimit) return -1;
  char signature[4];
  if (get_mem(table, 4, signature) != 0 || std::memcmp(signature, "!SIT", 4) != 0) return -1;
  table_absent = 0;
  std::vector<unsigned char> record(kScratch);
  unsigned long at = table + 4;
  int seen = 0;
  for (int n = 0; n < kRecords; ++n) {
    // A record near the end of the ROM area is read only up to the area's end.
    const int room = at + kScratch <= kLimit ? kScratch : static_cast<int>(kLimit - at);
    if (room < 2 || get_mem(at, room, record.data()) != 0) return -1;
    const int rtype = record[0];
    const unsigned length = record[1];
    if (rtype == 0) return -1;
    if (rtype == type && seen++ == occurrence) {
      unsigned copy = length < *size ? length : *size;
      if (copy > static_cast<unsigned>(room - 2)) copy = static_cast<unsigned>(room - 2);
      std::memcpy(buffer, record.data() + 2, copy);
      *size = length;
      return 0;
    }
    at += length + 2;
  }
  return -1;
}

int rom_record_first(int type, void* buffer, unsigned* size) { return rom_record(type, 0, buffer, size); }

int rom_table_absent() { return table_absent; }

int read_slot_config(int slot, all_reg_t* regs, int fd, bool eisa) {
  if (!eisa) {
    logf("read_slot_config FAILED: eisa_ok = NOT_OK");
    return -1;
  }
  regs->eax.data = ROM_EISA_SLOT;
  regs->ecx.data = (regs->ecx.data & ~0xFFull) | (static_cast<unsigned>(slot) & 0xFF);
  if (torvex::dev_ioctl(fd, KROM_CALL_INT15, regs) < 0) {
    const int e = errno;
    char prefix[128];
    std::snprintf(prefix, sizeof prefix, "zagstdeqd read_slot_config FAILED: errno = %d, fd = %d - ", e, fd);
    log_error(prefix, e);
    return -1;
  }
  return 0;
}

int read_function_config(int slot, int function, void* buffer, all_reg_t* regs, int fd, bool eisa) {
  constexpr std::uint32_t kFunctionRecord = 320;
  if (!eisa) return -1;
  regs->eax.data = (regs->eax.data & ~0xFFFFull) | ROM_EISA_FUNCTION;
  regs->ecx.data = (regs->ecx.data & ~0xFFFFull) | (static_cast<unsigned>(slot) & 0xFF) |
                   ((static_cast<unsigned>(function) & 0xFF) << 8);
  set_pointer(regs->esi, buffer, kFunctionRecord);
  return torvex::dev_ioctl(fd, KROM_CALL_INT15, regs) < 0 ? -1 : 0;
}

int get_system_serial(char out[17]) {
  const int fd = torvex::dev_open(VQXHEALTH_KROM, O_RDWR);
  if (fd < 0) {
    logf("System Identification Number - cannot open device %s\n", VQXHEALTH_KROM);
    return -1;
  }
  unsigned char answer[17] = {};
  all_reg_t regs;
  clear_all_regs(&regs);
  regs.eax.data = ROM_SERIAL_NUMBER;
  set_pointer(regs.esi, answer, sizeof answer);
  if (torvex::dev_ioctl(fd, KROM_CALL_INT15, &regs) < 0) {
    const int e = errno;
    logf("ERRNO = %d - ", e);
    log_error("System Identification Number - INT 15 command failed", e);
    torvex::dev_close(fd);
    return -1;
  }
  torvex::dev_close(fd);
  if ((regs.eax.data & 0xFF) == 0x86 && (regs.eflags.data & 1)) {
    logf("Read Serial Number - INT 15 command not supported on this machine\n");
    return -1;
  }
  const std::size_t count = answer[0] < 16 ? answer[0] : 16;
  std::memcpy(out, answer + 1, count);
  out[count] = '\0';
  return 0;
}

int get_isa_system_id(int* bx, int* cx, bool eisa) {
  constexpr std::uint32_t kIsaSystemId = 0xE800;
  if (eisa) return -1;
  const int fd = torvex::dev_open(VQXHEALTH_KROM, O_RDWR);
  if (fd < 0) {
    logf("ISA System ID - cannot open device %s\n", VQXHEALTH_KROM);
    return -1;
  }
  all_reg_t regs;
  clear_all_regs(&regs);
  regs.eax.data = kIsaSystemId;
  const int result = torvex::dev_ioctl(fd, KROM_CALL_INT15, &regs);
  torvex::dev_close(fd);
  if (result < 0) {
    logf("ISA System ID - INT 15 command failed\n");
    return -1;
  }
  *bx = static_cast<int>(regs.ebx.data & 0xFFFF);
  *cx = static_cast<int>(regs.ecx.data & 0xFFFF);
  return 0;
}

int set_wqm_flag(int state) {
  unsigned char value[2] = {0, 0};
  int length = 2;
  // The other bits are the ROM's: without them nothing is written.
  if (get_ev("JXHWQM", value, &length) != 0) return -1;
  if (state == 7)
    value[0] |= 1;
  else
    value[0] &= static_cast<unsigned char>(~1u);
  const int size = 2;
  return set_ev("JXHWQM", value, &size);
}
