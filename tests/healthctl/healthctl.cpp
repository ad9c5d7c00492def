// healthctl: a test client of the health driver's nodes. Issues one command
// and prints what came back.
//
//   healthctl NODE COMMAND [u32|none]     any command of a node (kasr kecc kcsm
//                                         kmca kevt kdt krom, or a path); with
//                                         "u32" the command gets a u32 to fill
//   healthctl ev NAME [HEX...]            reads (D8A4) or writes (D8A5) a ROM
//                                         environment variable through krom
//   healthctl rom AX [BX CX DX]           KROM_CALL_INT15 with plain registers
//   healthctl asr                         the kasr status record
//   healthctl dt TYPE INDEX SIZE [INDEX2] a kdt data-table query
//
// With HEALTHCTL_TIME set, a NODE COMMAND also prints "time N ms" (the
// command alone) on stderr.
// Output: "result 0" or "result -1 errno N (text)", then the record. Exit
// status 0 when the command succeeded, 1 when it failed, 2 for a usage error.
#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/include/vqxhealth_ioctl.h"
#include "platform/devseam/devseam.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: healthctl NODE COMMAND [u32|none]\n"
               "       healthctl ev NAME [HEX...]\n"
               "       healthctl rom AX [BX CX DX]\n"
               "       healthctl asr\n"
               "       healthctl dt TYPE INDEX SIZE [INDEX2]\n");
  return 2;
}

bool number(const char* s, unsigned long& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtoul(s, &end, 0);
  return errno == 0 && end != s && *end == '\0';
}

std::string node_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  return std::string(VQXHEALTH_DIR) + "/" + name;
}

std::string hex(const void* p, std::size_t n) {
  std::string out;
  char b[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i == 0 ? "%02x" : " %02x", static_cast<const unsigned char*>(p)[i]);
    out += b;
  }
  return out;
}

int open_node(const std::string& path) {
  const int fd = torvex::dev_open(path.c_str(), O_RDWR);
  if (fd < 0) std::printf("open %s: errno %d (%s)\n", path.c_str(), errno, std::strerror(errno));
  return fd;
}

int report(int r) {
  if (r == 0)
    std::printf("result 0\n");
  else
    std::printf("result -1 errno %d (%s)\n", errno, std::strerror(errno));
  return r == 0 ? 0 : 1;
}

void print_regs(const all_reg_t& regs) {
  std::printf("eax 0x%08llx ebx 0x%08llx ecx 0x%08llx edx 0x%08llx eflags 0x%llx carry %d ah 0x%02x\n",
              static_cast<unsigned long long>(regs.eax.data), static_cast<unsigned long long>(regs.ebx.data),
              static_cast<unsigned long long>(regs.ecx.data), static_cast<unsigned long long>(regs.edx.data),
              static_cast<unsigned long long>(regs.eflags.data), static_cast<int>(regs.eflags.data & 1),
              static_cast<unsigned>((regs.eax.data >> 8) & 0xFF));
}

int ev(const std::vector<std::string>& a) {
  if (a.empty()) return usage();
  const std::string name = a[0];
  std::vector<unsigned char> value;
  for (std::size_t i = 1; i < a.size(); ++i) {
    unsigned long b;
    if (!number(("0x" + a[i]).c_str(), b) || b > 0xFF) return usage();
    value.push_back(static_cast<unsigned char>(b));
  }
  const bool write = !value.empty();
  if (!write) value.resize(512);
  const int fd = open_node(VQXHEALTH_KROM);
  if (fd < 0) return 1;
  all_reg_t regs{};
  regs.eax.data = write ? ROM_WRITE_EV : ROM_READ_EV;
  regs.ecx.data = value.size();
  regs.esi = {reinterpret_cast<std::uint64_t>(name.c_str()), REG_OPCODE_POINTER, {}, static_cast<std::uint32_t>(name.size() + 1)};
  regs.edi = {reinterpret_cast<std::uint64_t>(value.data()), REG_OPCODE_POINTER, {}, static_cast<std::uint32_t>(value.size())};
  const int r = torvex::dev_ioctl(fd, KROM_CALL_INT15, &regs);
  const int status = report(r);
  if (r == 0) {
    print_regs(regs);
    if (!write && (regs.eflags.data & 1) == 0)
      std::printf("%s %s\n", name.c_str(), hex(value.data(), std::min<std::size_t>(regs.ecx.data & 0xFFFF, value.size())).c_str());
  }
  torvex::dev_close(fd);
  return status;
}

int rom(const std::vector<std::string>& a) {
  if (a.empty() || a.size() > 4) return usage();
  unsigned long v[4] = {};
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!number(a[i].c_str(), v[i])) return usage();
  const int fd = open_node(VQXHEALTH_KROM);
  if (fd < 0) return 1;
  all_reg_t regs{};
  regs.eax.data = v[0];
  regs.ebx.data = v[1];
  regs.ecx.data = v[2];
  regs.edx.data = v[3];
  const int r = torvex::dev_ioctl(fd, KROM_CALL_INT15, &regs);
  const int status = report(r);
  if (r == 0) print_regs(regs);
  torvex::dev_close(fd);
  return status;
}

int asr() {
  const int fd = open_node(VQXHEALTH_KASR);
  if (fd < 0) return 1;
  asr_status_t st{};
  const int r = torvex::dev_ioctl(fd, ASR_STATUS, &st);
  const int status = report(r);
  if (r == 0) std::printf("asr %s\n", hex(&st, sizeof st).c_str());
  torvex::dev_close(fd);
  return status;
}

int dt(const std::vector<std::string>& a) {
  unsigned long type, index, size, index2 = 0;
  if (a.size() < 3 || a.size() > 4 || !number(a[0].c_str(), type) || !number(a[1].c_str(), index) ||
      !number(a[2].c_str(), size) || (a.size() == 4 && !number(a[3].c_str(), index2)) || size > 65536)
    return usage();
  const int fd = open_node(VQXHEALTH_KDT);
  if (fd < 0) return 1;
  std::vector<unsigned char> data(size);
  DT_IOCTL q{};
  q.hdr = {static_cast<std::uint32_t>(size), static_cast<std::uint16_t>(type), static_cast<std::uint8_t>(index),
           static_cast<std::uint8_t>(index2)};
  q.pData = reinterpret_cast<std::uint64_t>(data.data());
  const int r = torvex::dev_ioctl(fd, DT_QUERY, &q);
  const int status = report(r);
  if (r == 0) std::printf("dt %lu %s\n", type, hex(data.data(), data.size()).c_str());
  torvex::dev_close(fd);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string verb = argv[1];
  std::vector<std::string> rest(argv + 2, argv + argc);
  if (verb == "ev") return ev(rest);
  if (verb == "rom") return rom(rest);
  if (verb == "asr") return asr();
  if (verb == "dt") return dt(rest);
  if (rest.empty() || rest.size() > 2) return usage();
  unsigned long cmd;
  if (!number(rest[0].c_str(), cmd)) return usage();
  const bool u32 = rest.size() == 2 && rest[1] == "u32";
  if (rest.size() == 2 && !u32 && rest[1] != "none") return usage();
  const int fd = open_node(node_path(verb));
  if (fd < 0) return 1;
  std::uint32_t value = 0;
  const auto start = std::chrono::steady_clock::now();
  const int r = u32 ? torvex::dev_ioctl(fd, cmd, &value) : torvex::dev_ioctl(fd, cmd, 0UL);
  // HEALTHCTL_TIME set: how long the command itself took, on stderr.
  if (std::getenv("HEALTHCTL_TIME") != nullptr)
    std::fprintf(stderr, "time %lld ms\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - start)
                                            .count()));
  const int status = report(r);
  if (r == 0 && u32) std::printf("u32 %u\n", value);
  torvex::dev_close(fd);
  return status;
}
