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
//   healthctl dt TYPE INDEX SIZE [INDEX2 [INDEX3 INDEX4]]  a kdt 69 query
//   healthctl dtraw TYPE ID SUBID         kdt 70 with an internal request
//   healthctl dtx OPERATION SENSOR VALUE  kdt 71 (threshold exchange)
//   healthctl romlib NAME                 a ROM variable as the agents' ROM
//                                         library reads it (get_ev)
//   healthctl other                       KROM_CALL_OTHER with two buffers
//   healthctl evt present|jalog           kevt 80 and 83
//   healthctl evt add CLASS CODE [SEVERITY [HEX...]]
//   healthctl evt read N | modify N SEVERITY | mark N SEVERITY CLASS CODE
//   healthctl evt clear [A] | all         kevt 81 (all: the whole log with
//                                         a growing buffer, 64 bytes first)
//   healthctl evt block OP A B TOTAL LENGTH  a raw pass-through block
//
// HEALTHCTL_KROM names another ROM node (the installation's /dev/krom).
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
#include "server/rom/rom.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: healthctl NODE COMMAND [u32|none]\n"
               "       healthctl ev NAME [HEX...]\n"
               "       healthctl rom AX [BX CX DX]\n"
               "       healthctl asr\n"
               "       healthctl dt TYPE INDEX SIZE [INDEX2 [INDEX3 INDEX4]]\n"
               "       healthctl dtraw TYPE ID SUBID | dtx OPERATION SENSOR VALUE\n"
               "       healthctl romlib NAME | other\n"
               "       healthctl evt present|jalog|add|read|modify|mark|clear|all|block ...\n");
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

std::string krom_path() {
  const char* other = std::getenv("HEALTHCTL_KROM");
  return other != nullptr && *other != '\0' ? other : VQXHEALTH_KROM;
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
  const int fd = open_node(krom_path());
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
  const int fd = open_node(krom_path());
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
  unsigned long type, index, size, index2 = 0, index3 = 0, index4 = 0;
  if (a.size() < 3 || a.size() == 5 || a.size() > 6 || !number(a[0].c_str(), type) || !number(a[1].c_str(), index) ||
      !number(a[2].c_str(), size) || (a.size() >= 4 && !number(a[3].c_str(), index2)) ||
      (a.size() == 6 && (!number(a[4].c_str(), index3) || !number(a[5].c_str(), index4))) || size > 65536)
    return usage();
  const int fd = open_node(VQXHEALTH_KDT);
  if (fd < 0) return 1;
  std::vector<unsigned char> data(size);
  // The memory-board and DIMM queries take their numbers from the caller's
  // record: INDEX at byte 0, INDEX2 at byte 4.
  if (type >= 1702 && type <= 1707) {
    if (size > 0) data[0] = static_cast<unsigned char>(index);
    if (size > 4) data[4] = static_cast<unsigned char>(index2);
  }
  DT_IOCTL q{};
  q.hdr = {static_cast<std::uint32_t>(size), static_cast<std::uint16_t>(type), static_cast<std::uint8_t>(index),
           static_cast<std::uint8_t>(index2)};
  q.Index3 = static_cast<std::uint8_t>(index3);
  q.Index4 = static_cast<std::uint8_t>(index4);
  q.pData = reinterpret_cast<std::uint64_t>(data.data());
  const int r = torvex::dev_ioctl(fd, DT_QUERY, &q);
  const int status = report(r);
  if (r == 0) std::printf("dt %lu %s\n", type, hex(data.data(), data.size()).c_str());
  torvex::dev_close(fd);
  return status;
}

int dtraw(const std::vector<std::string>& a) {
  unsigned long type, id, sub;
  if (a.size() != 3 || !number(a[0].c_str(), type) || !number(a[1].c_str(), id) || !number(a[2].c_str(), sub))
    return usage();
  const int fd = open_node(VQXHEALTH_KDT);
  if (fd < 0) return 1;
  dt_raw_t raw{};
  raw.request[0] = static_cast<std::uint8_t>(type);
  raw.request[1] = static_cast<std::uint8_t>(type >> 8);
  raw.request[2] = 0x01;  // as much as the reply area holds
  raw.request[3] = 0x04;
  raw.request[8] = static_cast<std::uint8_t>(id);
  raw.request[9] = static_cast<std::uint8_t>(sub);
  const int r = torvex::dev_ioctl(fd, DT_RAW, &raw);
  const int status = report(r);
  if (r == 0) {
    const unsigned natural = raw.reply[0] | raw.reply[1] << 8;
    std::printf("natural %u reply %s\n", natural, hex(raw.reply + 2, std::min(natural, 1025u)).c_str());
  }
  torvex::dev_close(fd);
  return status;
}

int dtx(const std::vector<std::string>& a) {
  unsigned long op, sensor, value;
  if (a.size() != 3 || !number(a[0].c_str(), op) || !number(a[1].c_str(), sensor) || !number(a[2].c_str(), value))
    return usage();
  const int fd = open_node(VQXHEALTH_KDT);
  if (fd < 0) return 1;
  dt_exchange_item_t item{static_cast<std::uint16_t>(sensor), static_cast<std::uint8_t>(value), 0};
  dt_exchange_t x{static_cast<std::uint16_t>(op), 0, 0, reinterpret_cast<std::uint64_t>(&item)};
  const int r = torvex::dev_ioctl(fd, DT_EXCHANGE, &x);
  const int status = report(r);
  if (r == 0) std::printf("item %s record %s\n", hex(&item, sizeof item).c_str(), hex(&x, 4).c_str());
  torvex::dev_close(fd);
  return status;
}

int romlib(const std::vector<std::string>& a) {
  if (a.size() != 1) return usage();
  unsigned char value[512] = {};
  int length = sizeof value;
  const int r = get_ev(a[0].c_str(), value, &length);
  std::printf("get_ev %d length %d\n", r, length);
  if (r == 0) std::printf("%s %s\n", a[0].c_str(), hex(value, std::min<std::size_t>(length, sizeof value)).c_str());
  return r == 0 ? 0 : 1;
}

// KROM_CALL_OTHER: both buffers travel in and out, no ROM call is made.
int other() {
  const int fd = open_node(krom_path());
  if (fd < 0) return 1;
  char name[] = "JXHSTS";
  unsigned char value[16];
  for (unsigned i = 0; i < sizeof value; ++i) value[i] = static_cast<unsigned char>(0xA0 + i);
  all_reg_t regs{};
  regs.eax.data = 0x1234;
  regs.ecx.data = sizeof value;
  regs.eflags.data = 0x202;
  regs.esi = {reinterpret_cast<std::uint64_t>(name), REG_OPCODE_POINTER, {}, sizeof name};
  regs.edi = {reinterpret_cast<std::uint64_t>(value), REG_OPCODE_POINTER, {}, sizeof value};
  const all_reg_t before = regs;
  const int r = torvex::dev_ioctl(fd, KROM_CALL_OTHER, &regs);
  const int status = report(r);
  if (r == 0) {
    print_regs(regs);
    std::printf("block %s\n", std::memcmp(&before, &regs, sizeof regs) == 0 ? "unchanged" : "changed");
    std::printf("buffers %s %s\n", name, hex(value, sizeof value).c_str());
  }
  torvex::dev_close(fd);
  return status;
}

void print_entry(const unsigned char* e, std::size_t room) {
  if (room < EVT_ENTRY_HEAD) return;
  auto u16 = [&](int at) { return static_cast<unsigned>(e[at] | e[at + 1] << 8); };
  auto u32 = [&](int at) { return u16(at) | u16(at + 2) << 16; };
  const unsigned length = u16(0);
  std::printf("entry %u length %u flag %u severity %u class %u code %u initial %s update %s count %u", u32(2), length,
              e[6], e[7], u16(8), u16(10), hex(e + 12, 6).c_str(), hex(e + 18, 6).c_str(), u32(24));
  if (length > EVT_ENTRY_HEAD && length <= room) std::printf(" data %s", hex(e + 28, length - 28).c_str());
  std::printf("\n");
}

// One pass-through block: total bytes, the operation and its arguments, the
// entry area's length word; the entry area otherwise from `entry`.
struct Block {
  std::vector<unsigned char> bytes;
  explicit Block(std::size_t total) : bytes(std::max<std::size_t>(total, 16), 0) { put32(0, static_cast<std::uint32_t>(total)); }
  void put32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<unsigned char>(v >> (8 * i));
  }
  std::uint32_t get32(std::size_t at) const {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
  }
  unsigned char* entry() { return bytes.data() + 16; }
};

int evt_call(int fd, Block& b, bool quiet = false) {
  const int r = torvex::dev_ioctl(fd, EVT_PASSTHROUGH, b.bytes.data());
  if (!quiet) report(r);
  return r;
}

int evt(const std::vector<std::string>& a) {
  if (a.empty()) return usage();
  const std::string& what = a[0];
  std::vector<unsigned long> n;
  for (std::size_t i = 1; i < a.size(); ++i) {
    unsigned long v;
    if (!number(a[i].c_str(), v) && !number(("0x" + a[i]).c_str(), v)) return usage();
    n.push_back(v);
  }
  const int fd = open_node(VQXHEALTH_KEVT);
  if (fd < 0) return 1;
  int status = 1;
  if (what == "present") {
    std::uint32_t v = 0;
    const int r = torvex::dev_ioctl(fd, EVT_PRESENT, &v);
    status = report(r);
    if (r == 0) std::printf("u32 %u\n", v);
  } else if (what == "jalog") {
    evt_jalog_t j{};
    const int r = torvex::dev_ioctl(fd, EVT_JALOG, &j);
    status = report(r);
    if (r == 0) std::printf("jalog last 0x%08x count %u flags 0x%02x\n", j.last_number, j.count, j.flags);
  } else if (what == "add" && n.size() >= 2) {
    // add CLASS CODE [SEVERITY [HEX...]]: the data bytes are a[4]... as hex.
    std::vector<unsigned char> data;
    for (std::size_t i = 4; i < a.size(); ++i) {
      unsigned long v;
      if (!number(("0x" + a[i]).c_str(), v) || v > 0xFF) return usage();
      data.push_back(static_cast<unsigned char>(v));
    }
    const std::size_t length = EVT_ENTRY_HEAD + data.size();
    Block b(16 + 264);
    b.put32(4, EVT_OP_ADD);
    unsigned char* e = b.entry();
    e[0] = static_cast<unsigned char>(length);
    e[1] = static_cast<unsigned char>(length >> 8);
    e[7] = static_cast<unsigned char>(n.size() >= 3 ? n[2] : 2);
    e[8] = static_cast<unsigned char>(n[0]);
    e[9] = static_cast<unsigned char>(n[0] >> 8);
    e[10] = static_cast<unsigned char>(n[1]);
    e[11] = static_cast<unsigned char>(n[1] >> 8);
    if (!data.empty()) std::memcpy(e + 28, data.data(), std::min<std::size_t>(data.size(), 236));
    status = evt_call(fd, b) == 0 ? 0 : 1;
    print_entry(b.entry(), 264);
  } else if (what == "read" && n.size() == 1) {
    // Part of the health agent's read: 294 bytes of room, then once the length asked for.
    Block b(312);
    b.put32(4, EVT_OP_READ);
    b.put32(12, static_cast<std::uint32_t>(n[0]));
    b.entry()[0] = 294 & 0xFF;
    b.entry()[1] = 294 >> 8;
    status = evt_call(fd, b) == 0 ? 0 : 1;
    if (status == 0) print_entry(b.entry(), 296);
  } else if ((what == "modify" && n.size() == 2) || (what == "mark" && n.size() == 4)) {
    Block b(312);
    b.put32(4, EVT_OP_READ);
    b.put32(12, static_cast<std::uint32_t>(n[0]));
    b.entry()[0] = 294 & 0xFF;
    b.entry()[1] = 294 >> 8;
    if (evt_call(fd, b, true) != 0) {
      status = report(-1);
    } else {
      unsigned char* e = b.entry();
      if (what == "modify") {
        b.put32(4, EVT_OP_MODIFY);
        e[7] = static_cast<unsigned char>(n[1]);
      } else {
        b.put32(4, EVT_OP_MARK);
        b.put32(8, static_cast<std::uint32_t>(n[1]));
        e[8] = static_cast<unsigned char>(n[2]);
        e[9] = static_cast<unsigned char>(n[2] >> 8);
        e[10] = static_cast<unsigned char>(n[3]);
        e[11] = static_cast<unsigned char>(n[3] >> 8);
      }
      status = evt_call(fd, b) == 0 ? 0 : 1;
      print_entry(b.entry(), 296);
    }
  } else if (what == "clear") {
    Block b(16 + 28);
    b.put32(4, EVT_OP_CLEAR);
    b.put32(8, n.empty() ? 0 : static_cast<std::uint32_t>(n[0]));
    status = evt_call(fd, b) == 0 ? 0 : 1;
  } else if (what == "all") {
    // The whole log, starting small and growing by 64 bytes on result 3.
    for (std::size_t room = 64;; room += 64) {
      Block b(room + 56);
      b.put32(4, EVT_OP_READ_ALL);
      b.entry()[0] = static_cast<unsigned char>((room + 38) & 0xFF);
      b.entry()[1] = static_cast<unsigned char>((room + 38) >> 8);
      const int r = evt_call(fd, b, true);
      if (r != 0 && errno == 3 && room < 1024 * 1024) {
        std::printf("retry after %zu bytes of room\n", room);
        continue;
      }
      status = report(r);
      if (r == 0) {
        const std::uint32_t bytes = b.get32(12);
        std::printf("all %u bytes\n", bytes);
        for (std::size_t at = 0; at + EVT_ENTRY_HEAD <= bytes;) {
          const unsigned char* e = b.entry() + at;
          const unsigned length = e[0] | e[1] << 8;
          if (length < EVT_ENTRY_HEAD) break;
          print_entry(e, bytes - at);
          at += length;
        }
      }
      break;
    }
  } else if (what == "block" && n.size() == 5) {
    Block b(n[3]);
    b.put32(4, static_cast<std::uint32_t>(n[0]));
    b.put32(8, static_cast<std::uint32_t>(n[1]));
    b.put32(12, static_cast<std::uint32_t>(n[2]));
    if (b.bytes.size() >= 18) {
      b.entry()[0] = static_cast<unsigned char>(n[4]);
      b.entry()[1] = static_cast<unsigned char>(n[4] >> 8);
    }
    status = evt_call(fd, b) == 0 ? 0 : 1;
    std::printf("b %u\n", b.get32(12));
  } else {
    torvex::dev_close(fd);
    return usage();
  }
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
  if (verb == "dtraw") return dtraw(rest);
  if (verb == "dtx") return dtx(rest);
  if (verb == "romlib") return romlib(rest);
  if (verb == "other") return other();
  if (verb == "evt") return evt(rest);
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
