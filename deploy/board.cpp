/*
 * Queries the management board and turns its binary replies into NAME=value lines. The loaded
 * kernel modules decide the transport, which get_vqx_info remembers in g_transport and uses to
 * pass a query to the ioctl or the channel path. Both paths build the same request packet and
 * return an empty reply on failure. board_lines runs the status, user and network queries in that
 * order and joins what the line makers produce, so one failed query costs only its own block.
 */
#include "deploy/board.h"

#include <fcntl.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "deploy/fileio.h"
#include "deploy/runner.h"
#include "deploy/strutil.h"
#include "deploy/trace.h"
#include "platform/devseam/devseam.h"
#include "platform/root.h"
#include "vqxci/linux/board_abi.h"
#include "vqxci/linux/vqxci.h"

namespace torvex::deploy {
namespace {

constexpr std::size_t kPacket = 4096;
// Set by the first get_vqx_info call that finds a module; while it is 0, each such call looks
// again.
int g_transport = 0;  // 0 not chosen, 1 /dev/krid, 2 channel

// The first /proc/modules line naming a board module decides.
int modules_kind() {
  std::vector<std::string> whole;
  if (read_lines(torvex::root_path("/proc/modules"), whole) != ReadStatus::kOk) return 0;
  for (const auto& w : whole)
    for (const auto& line : split_lines(w + "\n", 63)) {
      if (line.find("vqxrid") != std::string::npos) return 1;
      if (line.find("vqxci") != std::string::npos) return 2;
    }
  return 0;
}

// Clears the whole packet, so buf must have room for kPacket bytes even though only the first 8
// are sent.
void request(std::uint8_t* buf, int command) {
  std::memset(buf, 0, kPacket);
  buf[0] = 8;  // length (little-endian u16), sequence 0
  buf[4] = static_cast<std::uint8_t>(command);
  buf[5] = static_cast<std::uint8_t>(command >> 8);
}

// Neither number reader checks the reply's size; the line makers do that before calling.
std::uint16_t u16(const Reply& r, std::size_t at) { return static_cast<std::uint16_t>(r[at] | r[at + 1] << 8); }
std::uint32_t u32(const Reply& r, std::size_t at) {
  return static_cast<std::uint32_t>(r[at]) | static_cast<std::uint32_t>(r[at + 1]) << 8 |
         static_cast<std::uint32_t>(r[at + 2]) << 16 | static_cast<std::uint32_t>(r[at + 3]) << 24;
}
// A text field: up to its NUL, never beyond the field or the reply.
std::string text(const Reply& r, std::size_t at, std::size_t size) {
  if (at >= r.size()) return "";
  const std::size_t n = std::min(size, r.size() - at);
  const auto* p = reinterpret_cast<const char*>(r.data() + at);
  return std::string(p, strnlen(p, n));
}
// The highest byte is printed first: 0xC0A80001 gives 192.168.0.1.
std::string dotted(std::uint32_t v) {
  return format("%u.%u.%u.%u", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
}

}  // namespace

int get_vqx_board_type() { return modules_kind(); }

void board_reset() { g_transport = 0; }

Reply get_rjb_info(int command, int parameter) {
  (void)parameter;
  if (command != 2 && command != 0x32 && command != 8) return {};
  const int fd = torvex::dev_open("/dev/krid", O_RDWR);
  if (fd < 0) return {};
  std::vector<std::uint8_t> req(kPacket), resp(kPacket, 0);
  request(req.data(), command);
  ioctl_arg_type arg{};
  arg.in_cmd = req.data();
  arg.cmd_length = 8;
  arg.resp_cmd = resp.data();
  arg.resp_length = static_cast<std::uint16_t>(kPacket);
  const int r = torvex::dev_ioctl(fd, RJB_SENDPKT, &arg);
  torvex::dev_close(fd);  // closed on every path
  if (r != 0) return {};
  // resp_length went in as the room and is read back as the reply's size; the cap keeps the resize
  // within the buffer.
  resp.resize(std::min<std::size_t>(arg.resp_length, kPacket));
  return resp;
}

Reply get_lmx_info(int command, int parameter) {
  (void)parameter;
  if (command != 2 && command != 0x32 && command != 0x0C) return {};
  VQXCIHANDLE h = nullptr;
  if (VqxCiCreate(nullptr, &h, 3, kPacket, 3, kPacket, VqxCiPriorityNormal, nullptr) != 0) return {};
  std::vector<std::uint8_t> req(kPacket);
  request(req.data(), command);
  bool sent = false;
  // Counts creations across all attempts: if recovering from the first failed send takes all
  // three, the next failure finds none left and the query returns empty.
  int recreated = 0;
  for (int attempt = 0; attempt < 3 && !sent; ++attempt) {
    VQXCISTATUS st = 0;
    VqxCiSend(h, req.data(), 8, &st, nullptr);
    if (st == 0) {
      sent = true;
    } else if (st == 20) {  // send ring full: give up
      break;
    } else {
      // Create the channel again, a bounded number of times.
      VqxCiClose(h);
      h = nullptr;
      VQXCITIMEOUT wait = 10000;
      while (recreated < 3 && h == nullptr) {
        ++recreated;
        if (VqxCiCreate(nullptr, &h, 3, kPacket, 3, kPacket, VqxCiPriorityNormal, &wait) != 0) h = nullptr;
      }
      if (h == nullptr) return {};
    }
  }
  if (!sent) {
    VqxCiClose(h);
    return {};
  }
  std::vector<std::uint8_t> resp(kPacket, 0);
  VQXCISTATUS st = 0;
  VQXCITIMEOUT wait = 5000;
  const VQXCILENGTH got = VqxCiRecv(h, resp.data(), static_cast<VQXCILENGTH>(kPacket), &st, &wait);
  // Closed before the status is looked at, so a failed receive leaves no channel open.
  VqxCiClose(h);
  if (st != 0) return {};
  resp.resize(std::min<std::size_t>(got, kPacket));
  return resp;
}

Reply get_vqx_info(int command, int parameter) {
  if (g_transport == 0) g_transport = modules_kind();
  if (g_transport == 1) return get_rjb_info(command, parameter);
  if (g_transport == 2) return get_lmx_info(command, parameter);
  return {};
}

std::string board_firmware_lines(const Reply& r) {
  if (r.size() < 22) return "";
  // The date is packed from the low end: 6 bits of seconds, 6 of minutes, 5 of hours, 5 of day, 4
  // of month and 6 of years since 1990, so a year field of 15 prints 2005. The size check covers
  // bytes 18 to 21; the serial number at 34 may lie past a short reply and then comes out empty.
  const std::uint32_t d = u32(r, 18);
  std::string out = format("OEM-RJBFirmwareVersion=%d.%02d\n", r[17], r[16]);
  out += format("OEM-RJBFirmwareDate=%02u:%02u:%02u %02u/%02u/%04u\n", (d >> 12) & 0x1F, (d >> 6) & 0x3F, d & 0x3F,
             (d >> 22) & 0x0F, (d >> 17) & 0x1F, (d >> 26) + 1990);
  out += "OEM-RJBSerialNumber=" + text(r, 34, 20) + "\n";
  return out;
}

std::string board_login_line(int board_type, const Reply& r) {
  // The name sits at a different offset in each board's reply. One byte of it is enough to make a
  // line, since text() stops at the reply's end.
  if (board_type == 1) return r.size() > 66 ? "OEM-RJBLoginName=" + text(r, 66, 50) + "\n" : "";
  if (board_type == 2) return r.size() > 8 ? "OEM-RJBLoginName=" + text(r, 8, 50) + "\n" : "";
  return "";
}

std::string board_network_lines(const Reply& r) {
  // The last field read is the port at 152, which ends at 154, so this one check covers all the
  // fixed offsets below.
  if (r.size() < 154) return "";
  std::string out = format("OEM-RJBMACAddr=%02X:%02X:%02X:%02X:%02X:%02X\n", r[26], r[27], r[28], r[29], r[30], r[31]);
  out += "OEM-RJBIPAddr=" + dotted(u32(r, 32)) + "\nOEM-RJBSubnetMask=" + dotted(u32(r, 36)) +
         "\nOEM-RJBGatewayIP=" + dotted(u32(r, 40)) + "\nOEM-RJBDNSIP=" + dotted(u32(r, 44)) + "\n";
  out += "OEM-RJBDNSName=" + text(r, 48, 50) + "\n";
  out += format("OEM-RJBHTTPPort=%d\nOEM-RJBTelnetPort=%d\nOEM-RJBHTTPSPort=%d\n", u16(r, 148), u16(r, 150), u16(r, 152));
  return out;
}

std::string board_lines() {
  std::string out;
  const Reply status = get_vqx_info(2, 0);
  if (!status.empty()) {
    const std::string l = board_firmware_lines(status);
    Trace.Out(17, "%s", l.c_str());
    out += l;
  }
  const int kind = get_vqx_board_type();
  if (kind != 0) {
    // The user command must match the transport: get_rjb_info refuses 0x0C and get_lmx_info
    // refuses 8, each with an empty reply.
    const Reply user = get_vqx_info(kind == 1 ? 8 : 0x0C, 0);
    if (!user.empty()) {
      const std::string l = board_login_line(kind, user);
      Trace.Out(17, "%s", l.c_str());
      out += l;
    }
  }
  const Reply net = get_vqx_info(0x32, 0);
  if (!net.empty()) {
    const std::string l = board_network_lines(net);
    Trace.Out(17, "%s", l.c_str());
    out += l;
  }
  return out;
}

}  // namespace torvex::deploy
