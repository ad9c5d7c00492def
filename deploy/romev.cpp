#include "deploy/romev.h"

#include <fcntl.h>

#include <cstring>
#include <string>
#include <vector>

#include "deploy/trace.h"
#include "platform/devseam/devseam.h"

namespace torvex::deploy {

namespace {

int fd_krom = -1;

void buffer_reg(registers_t& r, const void* p, std::uint32_t length) {
  r.data = reinterpret_cast<std::uintptr_t>(p);
  r.opcode = 1;
  r.length = length;
}

bool carry(const all_reg_t& r) { return (r.eflags.data & 1) != 0; }
int ah(const all_reg_t& r) { return static_cast<int>((r.eax.data >> 8) & 0xFF); }

// One ROM call on a variable: EAX = function, ECX = size, ESI the name, EDI
// the value buffer. False when the node is missing or the call fails. The
// driver copies every buffer back after the call, so the name travels in a
// writable copy (a literal's page would fail the call). A driver restarted
// since the node was opened is reached by this call: the node is opened
// again and the call made once more.
bool call(std::uint32_t function, const char* name, void* value, std::uint32_t size, all_reg_t& regs) {
  std::string writable_name(name);
  const auto request = [&](int fd) -> long long {
    clear_all_regs(regs);
    regs.eax.data = function;
    regs.ecx.data = size;
    buffer_reg(regs.esi, writable_name.data(), static_cast<std::uint32_t>(writable_name.size() + 1));
    buffer_reg(regs.edi, value, size);
    return torvex::dev_ioctl(fd, KROM_CALL_INT15, &regs);
  };
  const auto open_node = [] { return open_krom() == 0 ? fd_krom : -1; };
  if (torvex::dev_request_reopening(&fd_krom, open_node, request) == 0) return true;
  if (fd_krom == -1) Trace.Out(9, "Torvex Health driver is NOT loaded!\n");
  return false;
}

}  // namespace

int open_krom() {
  fd_krom = torvex::dev_open("/dev/krom", O_RDWR);
  return fd_krom < 0 ? (fd_krom = -1) : 0;
}

void close_krom() {
  if (fd_krom >= 0) torvex::dev_close(fd_krom);
  fd_krom = -1;
}

void clear_all_regs(all_reg_t& regs) { std::memset(&regs, 0, sizeof regs); }

int get_ev(const char* name, void* buffer, std::uint32_t& size) {
  all_reg_t regs;
  if (!call(ROM_READ_EV, name, buffer, size, regs)) return -1;
  size = static_cast<std::uint32_t>(regs.ecx.data);
  return carry(regs) ? -1 : 0;
}

int set_ev(const char* name, const void* value, std::uint32_t size) {
  all_reg_t regs;
  // A writable copy of the value, for the same reason as the name's.
  std::vector<unsigned char> copy(static_cast<const unsigned char*>(value),
                                  static_cast<const unsigned char*>(value) + size);
  if (!call(ROM_WRITE_EV, name, copy.data(), size, regs)) return -1;
  if (!carry(regs)) return 0;
  const int code = ah(regs);
  return code == kRomNotSupported || code == kRomBufferTooSmall ? code : 1;
}

bool SetBootEV() {
  unsigned char value[2] = {0x40, 0x00};
  const int w = set_ev("JXTBT1", value, sizeof value);
  if (w != 0) Trace.Out(17, "Error %d in setting boot order\n", w);
  std::uint32_t size = sizeof value;
  const int r = get_ev("JXTBT1", value, size);
  if (r != 0) {
    Trace.Out(17, "Error %d in getting boot order\n", r);
  } else {
    Trace.Out(17, "%s\n", print_boot(value).c_str());
  }
  return true;
}

std::string print_boot(const unsigned char value[2]) {
  static const char* const kOrder[] = {"normal device order", "floppy first", "CD-ROM first", "hard drive first",
                                       "tape first"};
  static const char* const kTarget[] = {"normal boot process", "once to the system configuration utility",
                                        "once to the quick configuration utility", "once to the ROM-based setup utility",
                                        "once to PXE"};
  static const char* const kOnce[] = {"no modifier", "one-time remote", "one-time remote dial out",
                                      "one-time remote network"};
  static const char* const kNormal[] = {"no modifier", "skip the F1/F2 prompts"};
  char head[16];
  std::snprintf(head, sizeof head, "%2.2x %2.2x: ", value[0], value[1]);
  std::string out = head;
  const int order = value[0] & 0x0F, target = value[0] >> 4, modifier = value[1];
  if (order <= 4) out += kOrder[order];
  if (target <= 4) {
    out += std::string(order <= 4 ? ", " : "") + kTarget[target];
    if (target == 0 && modifier <= 1) out += std::string(", ") + kNormal[modifier];
    if (target > 0 && modifier <= 3) out += std::string(", ") + kOnce[modifier];
  }
  return out;
}

}  // namespace torvex::deploy
