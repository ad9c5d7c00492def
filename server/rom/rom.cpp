#include "server/rom/rom.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/devseam/devseam.h"
#include "platform/override.h"

namespace {

int krom_fd = -1;

constexpr int kOpenTries = 6;
constexpr long kDefaultRetryMs = 5000;

long retry_pause_ms() {
  return static_cast<long>(torvex::env_override("TORVEX_ROM_RETRY_MS", kDefaultRetryMs, 600000));
}

void pause_ms(long ms) {
  while (ms > 0) {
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

}  // namespace

int open_krom() {
  if (krom_fd >= 0) return 0;
  for (int attempt = 1; attempt <= kOpenTries; ++attempt) {
    krom_fd = torvex::dev_open(VQXHEALTH_KROM, O_RDWR);
    if (krom_fd >= 0) return 0;
    if (attempt < kOpenTries) pause_ms(retry_pause_ms());
  }
  return -1;
}

void close_krom() {
  if (krom_fd >= 0) torvex::dev_close(krom_fd);
  krom_fd = -1;
}

void clear_all_regs(all_reg_t* regs) { std::memset(regs, 0, sizeof *regs); }

int get_ev(const char* name, void* buffer, int* length) {
  if (name == nullptr || buffer == nullptr || length == nullptr || *length < 0) {
    errno = EINVAL;
    return -1;
  }
  if (krom_fd < 0 && open_krom() != 0) return -1;

  all_reg_t regs;
  clear_all_regs(&regs);
  regs.eax.data = ROM_READ_EV;
  regs.ecx.data = static_cast<std::uint32_t>(*length) & 0xFFFF;
  set_pointer(regs.esi, name, static_cast<std::uint32_t>(std::strlen(name) + 1));
  set_pointer(regs.edi, buffer, static_cast<std::uint32_t>(*length));
  if (torvex::dev_ioctl(krom_fd, KROM_CALL_INT15, &regs) < 0) return -1;
  *length = static_cast<int>(regs.ecx.data & 0xFFFF);
  return (regs.eflags.data & 1) ? -1 : 0;
}
