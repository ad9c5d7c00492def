// ROM environment variables and the maker check. ROM code is never run: the
// call to the ROM's environment-variable entry, and to the BIOS32 directory
// and its "$EVS" service, goes through the BIOS node (platform/devseam/bios.h);
// the BIOS area is read from the /dev/mem image under the root.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "framework/lib.h"
#include "framework/pcislot/pcislot.h"
#include "platform/devseam/bios.h"
#include "platform/root.h"
#include "storage/agents/zagfcad/fca_access.h"

namespace {

constexpr uint64_t kEvEntry = 0xFF859;      // the ROM's environment-variable entry
constexpr uint64_t kSignatureAt = 0xFFFEA;  // "TORVEX"
constexpr uint32_t kReadEv = 0xD8A4;

// Reads [from, from + n) of the /dev/mem image; the bytes read (0 on failure).
std::size_t read_mem(uint64_t from, uint8_t* out, std::size_t n) {
  const int fd = ::open(torvex::root_path("/dev/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(from));
  ::close(fd);
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

// The environment-variable read through the entry: AH, or -1 when the call
// could not be made (errno ENOENT: nothing answers at that entry).
int ev_call(uint64_t entry, const char* name, void* buffer, uint32_t* size) {
  torvex::bios::Regs regs{};
  regs.eax = kReadEv;
  regs.esi = reinterpret_cast<uint64_t>(name);
  regs.edi = reinterpret_cast<uint64_t>(buffer);
  regs.ecx = *size;
  if (torvex::bios::call(entry, regs, *size, static_cast<uint32_t>(std::strlen(name) + 1)) != 0) return -1;
  const int ah = torvex::bios::ah(regs);
  if (ah == 0) *size = regs.ecx;
  return ah;
}

}  // namespace

long scan_for_bios32_sd(const uint8_t* bytes, std::size_t length) {
  for (std::size_t off = 0; off + 16 <= length; off += 16) {
    if (std::memcmp(bytes + off, "_32_", 4) != 0) continue;
    uint8_t sum = 0;
    for (int i = 0; i < 16; ++i) sum = static_cast<uint8_t>(sum + bytes[off + i]);
    if (sum == 0) return static_cast<long>(off);
  }
  return -1;
}

uint64_t find_bios32_entry(const char* name) {
  if (name == nullptr || std::strlen(name) != 4) return 0;
  uint32_t id;
  std::memcpy(&id, name, 4);
  static const uint64_t ranges[][2] = {{0xE0000, 0xFFFF0}, {0xC0000, 0xE0000}};
  for (const auto& range : ranges) {
    std::vector<uint8_t> area(range[1] - range[0]);
    const std::size_t got = read_mem(range[0], area.data(), area.size());
    std::size_t off = 0;
    while (off < got) {
      const long at = scan_for_bios32_sd(area.data() + off, got - off);
      if (at < 0) break;
      const std::size_t hdr = off + static_cast<std::size_t>(at);
      torvex::bios::Bios32Header h;
      std::memcpy(&h, area.data() + hdr, sizeof h);
      PciBiosRegs regs{};
      regs.eax = id;
      regs.ebx = 0;
      if (pci_bios_call(&regs, h.entry) >= 0 && torvex::bios::al(regs) == 0) return static_cast<uint64_t>(regs.ebx) + regs.edx;
      off = hdr + 16;
    }
  }
  return 0;
}

int readev(const char* name, void* buffer, uint32_t* size) {
  if (name == nullptr || buffer == nullptr || size == nullptr) return -1;
  const uint32_t asked = *size;
  const int ah = ev_call(kEvEntry, name, buffer, size);
  if (ah == 0) return 0;
  if (ah < 0 && errno != ENOENT) {
    // The ROM cannot be reached: the caller goes on without the value.
    agentlog_fprintf(stderr, "readev: the ROM cannot be reached: %s\n", std::strerror(errno));
    return -1;
  }
  const uint64_t entry = find_bios32_entry("$EVS");
  if (entry == 0) return -1;
  *size = asked;
  if (ev_call(entry, name, buffer, size) != 0) {
    *size = asked;
    std::printf("Cant get JXHORD EV for Bios32 SD \n");
    return -1;
  }
  return 0;
}

int isTorvex() {
  uint8_t sig[6] = {};
  if (read_mem(kSignatureAt, sig, sizeof sig) != sizeof sig) {
    agentlog_fprintf(stderr, "Unable to open /dev/mem \n");
    return 0;
  }
  return std::memcmp(sig, "TORVEX", 6) == 0 ? 1 : 0;
}
