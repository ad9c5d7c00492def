/*
 * Reaches drive-array controllers through either of two driver generations and hides the
 * difference from the caller. bmic_command builds a request with make_qdx_request or
 * make_kdxis_command, hands it to the Io object and reduces the driver's answer to one result;
 * tape_log_sense does the same for a SCSI LOG SENSE. The generation in Controller picks the ioctl
 * and the record layout, and its descriptor must already be open, because nothing here opens one
 * on demand. Slot lookup stands apart: parse_slot_rows turns the text into rows and slot_from_rows
 * searches them.
 */
#include "storage/agents/zagarrayd/array_access.h"

#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "framework/pcislot/pcislot.h"
#include "platform/array/bmic.h"
#include "platform/devseam/devseam.h"
#include "platform/root.h"
#include "storage/agents/zagfcad/fca_shared.h"

namespace zagarrayd {

namespace {

class SystemIo : public Io {
 public:
  int open_node(const std::string& path) override { return torvex::dev_open(path.c_str(), O_RDONLY); }
  int ioctl(int fd, unsigned long request, void* arg) override { return torvex::dev_ioctl(fd, request, arg); }
  // IsDriverLoaded has to return exactly 1; any other value counts as not loaded.
  bool driver_loaded(const char* name) override { return IsDriverLoaded(name) == 1; }
  int bios_slot(int bus, int devfn) override { return GetPciSlotNumber(bus, devfn); }
  std::optional<std::string> read_vqxpci() override {
    std::ifstream in(torvex::root_path("/proc/vqxpci"), std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

}  // namespace

std::unique_ptr<Io> system_io() { return std::make_unique<SystemIo>(); }

// ------------------------------------------------------------ request blocks

std::vector<std::uint8_t> make_qdx_request(std::uint8_t command, int unit, std::uint32_t block,
                                           const void* data, std::size_t length) {
  // Zero-filled, so header fields not set below, such as the block count, go out as 0.
  std::vector<std::uint8_t> req(sizeof(qdx_request_t) + length, 0);
  auto* r = reinterpret_cast<qdx_request_t*>(req.data());
  r->cmd = command;
  // Bit 7 is set on every unit number: unit 3 goes out as 0x83.
  r->unit = static_cast<std::uint8_t>(unit | 0x80);
  r->blk = block;
  if (data != nullptr && length > 0) std::memcpy(req.data() + offsetof(qdx_request_t, cmd_data), data, length);
  return req;
}

IOCTL_Command_struct make_kdxis_command(std::uint8_t command, int unit, std::uint32_t block, void* buffer,
                                       std::size_t length) {
  IOCTL_Command_struct c;
  std::memset(&c, 0, sizeof c);
  c.cdb_len = command == bmic::kNonDiskInfo ? 16 : 10;
  // Only the blink command sends its buffer to the controller. Starting and stopping the
  // performance monitor take the write opcode too but keep the read transfer type, so type and
  // opcode are chosen separately.
  const bool write = command == bmic::kBlinkDriveLeds;
  c.type = write ? KDXIS_TYPE_WRITE : KDXIS_TYPE_READ;
  const bool to_controller =
      write || command == bmic::kStartPerfMonitor || command == bmic::kStopPerfMonitor;
  c.cdb[0] = to_controller ? KDXIS_ARRAY_WRITE : KDXIS_ARRAY_READ;
  if (bmic::carries_unit(command)) c.cdb[1] = static_cast<std::uint8_t>(unit);
  if (bmic::carries_block_be(command)) {
    // Most significant byte first: 0x04010200 becomes 04 01 02 00 in bytes 2 to 5.
    for (int i = 0; i < 4; ++i) c.cdb[2 + i] = static_cast<std::uint8_t>(block >> (24 - 8 * i));
  } else if (bmic::carries_block_le(command)) {
    // Least significant byte first: block 5 becomes 05 00 00 00.
    for (int i = 0; i < 4; ++i) c.cdb[2 + i] = static_cast<std::uint8_t>(block >> (8 * i));
  }
  c.cdb[6] = command;
  // High byte first: 8792 (0x2258) becomes 22 58. These bytes and buf_size hold 16 bits, so length
  // must not exceed 65535.
  c.cdb[7] = static_cast<std::uint8_t>(length >> 8);
  c.cdb[8] = static_cast<std::uint8_t>(length);
  c.buf_size = static_cast<std::uint16_t>(length);
  c.buf = reinterpret_cast<std::uint64_t>(buffer);
  return c;
}

std::array<std::uint8_t, 10> log_sense_cdb(int page, int lun, int length) {
  std::array<std::uint8_t, 10> cdb{};
  cdb[0] = 0x4D;
  cdb[1] = static_cast<std::uint8_t>(lun << 5);
  // The page sits in the low six bits under the 0x40 flag, so page 0x3E becomes 0x7E.
  cdb[2] = static_cast<std::uint8_t>(0x40 | (page & 0x3F));
  cdb[7] = static_cast<std::uint8_t>(length >> 8);
  cdb[8] = static_cast<std::uint8_t>(length);
  return cdb;
}

// ------------------------------------------------------------ the operations

int bmic_command(Io& io, const Controller& c, std::uint8_t command, void* buffer, int length, int unit,
                 std::uint32_t block) {
  // Must come before the cast, which would turn a negative length into a huge size.
  if (length < 0) return -1;
  const auto n = static_cast<std::size_t>(length);
  if (c.gen == Gen::kQdx) {
    auto req = make_qdx_request(command, unit, block, buffer, n);
    const int r = io.ioctl(c.fd, QDXPASSTHRU, req.data());
    // Checked apart from the ioctl's own return: a command can be refused although the ioctl gave
    // 0. Leaving here keeps the caller's buffer as it was.
    if (req[offsetof(qdx_request_t, result)] != 0) return -1;
    if (r == 0 && n > 0) std::memcpy(buffer, req.data() + offsetof(qdx_request_t, cmd_data), n);
    return r;
  }
  IOCTL_Command_struct cmd = make_kdxis_command(command, unit, block, buffer, n);
  const int r = io.ioctl(c.fd, KDXIS_PASSTHRU, &cmd);
  const auto* b = static_cast<const std::uint8_t*>(buffer);
  // The kdxis driver filled the caller's buffer directly, so nothing is copied back. What counts
  // as failure depends on the command: some look at the reply's block size, others also at
  // cmd_status.
  switch (command) {
    case bmic::kIdentifyLogicalDrive:
      if (r != 0) {
        std::fprintf(stderr, "status = %d\n", r);
        return r;
      }
      // Block size 0 gives 99, which scan_logical_drives takes as a unit to pass over without a
      // message.
      return n >= 2 && bmic::get16(b, bmic::idl::kBlockSize) == 0 ? 99 : 0;
    case bmic::kSenseLogicalDriveStatus:
      if (r != 0) std::fprintf(stderr, "status = %d\n", r);
      return r;
    case bmic::kIdentifyPhysicalDrive:
      return r == 0 && n >= 4 && bmic::get16(b, bmic::idp::kBlockSize) != 0 ? 0 : -1;
    case bmic::kBlinkDriveLeds:  // a blink the controller refused blinks nothing
    case bmic::kSenseBlinkStatus:  // a refused sense leaves no time left to read
    case bmic::kDriveMonitorData:
    case bmic::kDriveThresholds:
    case bmic::kThresholdViolation:
    case bmic::kMonitoredFlags:
    case bmic::kReturnErrorLog:
    case bmic::kStartPerfMonitor:
    case bmic::kReadPerf:
    case bmic::kStopPerfMonitor:
      return r == 0 && cmd.cmd_status == 0 ? 0 : -1;
    default:
      return r;
  }
}

int tape_log_sense(Io& io, const Controller& c, int page, int lun, int target, int bus, void* buffer,
                   int length) {
  const auto cdb = log_sense_cdb(page, lun, length);
  int r;
  if (c.gen == Gen::kKdxis) {
    IOCTL_Command_struct cmd;
    std::memset(&cmd, 0, sizeof cmd);
    cmd.lun_addr[6] = static_cast<std::uint8_t>(target);
    cmd.lun_addr[7] = static_cast<std::uint8_t>(bus & 0x3F);
    cmd.cdb_len = 10;
    cmd.type = KDXIS_TYPE_READ;
    std::memcpy(cmd.cdb, cdb.data(), cdb.size());
    cmd.buf_size = static_cast<std::uint16_t>(length);
    cmd.buf = reinterpret_cast<std::uint64_t>(buffer);
    r = io.ioctl(c.fd, KDXIS_PASSTHRU, &cmd);
  } else {
    qdx_request_t req;
    std::memset(&req, 0, sizeof req);
    req.cmd = bmic::kScsiPassThrough;
    req.cmd_data[QDX_SCSI_TARGET] = static_cast<std::uint8_t>(target);
    // Callers count buses from 1, while this request counts them from 0: bus 2 goes out as 1.
    req.cmd_data[QDX_SCSI_BUS] = static_cast<std::uint8_t>(bus - 1);
    req.cmd_data[QDX_SCSI_CDB_LEN] = 10;
    std::memcpy(req.cmd_data + QDX_SCSI_CDB, cdb.data(), cdb.size());
    // The reply goes straight to the caller's buffer through this one scatter entry, so the
    // fixed-size request is enough.
    req.sg_cnt = 1;
    req.sg[0].addr = reinterpret_cast<std::uint64_t>(buffer);
    req.sg[0].size = static_cast<std::uint32_t>(length);
    r = io.ioctl(c.fd, QDXPASSTHRU, &req);
  }
  if (r < 0) {
    std::fprintf(stderr, "Unable to read log sense page 0x%x for device at \t\t\tSCSI ID:%d, bus:%d\n", page,
                 target, bus);
    return -1;
  }
  return 0;
}

bool pci_info(Io& io, const Controller& c, array_pci_info_t* out, int* result) {
  // Cleared first, so a failed request does not leave stack bytes in the caller's record.
  std::memset(out, 0, sizeof *out);
  const int r = io.ioctl(c.fd, c.gen == Gen::kKdxis ? KDXIS_GETPCIINFO : QDXGETPCIINFO, out);
  if (result != nullptr) *result = r;
  return r == 0;
}

std::optional<std::uint32_t> driver_version(Io& io, const Controller& c, int* result) {
  std::uint32_t v = 0;
  const int r = io.ioctl(c.fd, c.gen == Gen::kKdxis ? KDXIS_GETDRIVVER : QDXDRIVERVERSION, &v);
  if (result != nullptr) *result = r;
  if (r != 0) return std::nullopt;
  return v;
}

// ------------------------------------------------------------ slot rows

std::vector<SlotRow> parse_slot_rows(const std::string& text) {
  std::vector<SlotRow> rows;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Lines of up to 80 bytes, as the agent reads them.
    std::size_t end = text.find('\n', pos);
    // A newline counts only within the first 79 bytes. A line of 100 bytes is taken as 79 without
    // an end, and the remaining 21 are then parsed as a line of their own.
    const bool ended = end != std::string::npos && end - pos < 79;
    const std::size_t len = ended ? end - pos : std::min<std::size_t>(79, text.size() - pos);
    const std::string line = text.substr(pos, len);
    pos += len + (ended ? 1 : 0);
    if (line.find_first_of("()") != std::string::npos || line.find("Bus") != std::string::npos) continue;
    unsigned bus, dev, fn, link, bitmap;
    int slot;
    // Three fields are enough. The later ones may run together, as in "deb812", so the slot is not
    // taken from this scan.
    if (std::sscanf(line.c_str(), "%x %x %x %x %x %d", &bus, &dev, &fn, &link, &bitmap, &slot) < 3) continue;
    SlotRow row;
    row.bus = static_cast<std::uint8_t>(bus);
    row.device = static_cast<std::uint8_t>(dev);
    row.function = static_cast<std::uint8_t>(fn);
    if (ended && line.size() >= 2) {
      int s = 0;
      // The last two characters hold the slot: "deb812" gives 12 and "deb8 3" gives 3. If they are
      // no number, the slot stays 0.
      if (std::sscanf(line.c_str() + line.size() - 2, "%d", &s) == 1) row.slot = static_cast<std::uint8_t>(s);
    } else if (!ended) {
      std::printf("line not ended with a CR\n");
    }
    // Rows after the sixteenth are still read, but dropped.
    if (rows.size() < 16) rows.push_back(row);
  }
  return rows;
}

int slot_from_rows(const std::vector<SlotRow>& rows, int bus, int device) {
  for (const auto& r : rows)
    if (r.bus == bus && r.device == device) return r.slot;
  return 0;
}

}  // namespace zagarrayd
