/*
 * Emulates the request side of two array-controller drivers, one class serving both record layouts
 * according to its kind. A request enters at a DriverNode and reaches ArrayDriver::ioctl, which
 * looks the controller up by number and sends passthrough records to the decoder of its kind; the
 * decoder checks the layout, runs the command on the controller model, logs a line and copies the
 * outcome back. One mutex guards the controller, box and absent-node tables and the loaded flag,
 * and it is released before nodes are published or removed. A process-wide registry maps a
 * simulator to its drivers, which must be registered before array_drivers() can return them.
 */
#include "sim/array/drivers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/array/array_ioctl.h"
#include "platform/array/bmic.h"
#include "platform/root.h"
#include "sim/array/box.h"

namespace torvex::sim::array {

namespace {

std::string bytes_hex(const std::uint8_t* b, std::size_t n) {
  std::string s;
  // Four chars hold the longest piece, a space, two hex digits and the terminator. The first byte
  // gets no leading space, so {0x26, 0x00} becomes "26 00"; n = 0 gives an empty string.
  char buf[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02x" : "%02x", b[i]);
    s += buf;
  }
  return s;
}

std::string hex32(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

// Ties one published node to its driver and controller number. It holds a plain reference, so the
// driver must outlive its nodes. The controller is looked up again for each request rather than
// kept here.
class DriverNode : public devserve::NodeHandler {
 public:
  DriverNode(ArrayDriver& d, int n) : d_(d), n_(n) {}
  long ioctl(devserve::File& f, unsigned long cmd, std::uint64_t arg) override { return d_.ioctl(f, n_, cmd, arg); }

 private:
  ArrayDriver& d_;
  int n_;
};

std::mutex registry_mu;
std::map<Simulator*, ArrayDrivers*>& registry() {
  // Allocated once and never deleted, so lookups made while static objects are being destroyed
  // still find a valid map. Callers hold registry_mu while they use the returned reference.
  static auto* r = new std::map<Simulator*, ArrayDrivers*>;
  return *r;
}

}  // namespace

// ------------------------------------------------------------ log

void RequestLog::add(const std::string& line) {
  std::lock_guard<std::mutex> g(mu_);
  lines_.push_back(line);
  if (lines_.size() > 20000) lines_.erase(lines_.begin(), lines_.begin() + 10000);
  devserve::append_line(root_path(kArrayLog), line);
}

std::vector<std::string> RequestLog::lines() const {
  std::lock_guard<std::mutex> g(mu_);
  return lines_;
}

void RequestLog::clear() {
  std::lock_guard<std::mutex> g(mu_);
  // Empties the copy in memory only; the log file stays as it is.
  lines_.clear();
}

// ------------------------------------------------------------ driver

ArrayDriver::ArrayDriver(Simulator& sim, Kind kind, std::uint32_t version, RequestLog& log)
    : sim_(sim), kind_(kind), version_(version), log_(log) {}

// Registers the controller under the lock, then publishes its node after the lock is released. The
// table entry must come first: a request arriving on the new node looks the controller up and
// would get -ENODEV without it.
int ArrayDriver::attach(std::shared_ptr<Controller> c, int n) {
  bool first;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Picks the lowest free number, so with 0 and 2 taken the new controller becomes 1. An
    // explicit number that is already in use throws and leaves the table unchanged.
    if (n < 0) {
      n = 0;
      while (controllers_.count(n)) ++n;
    }
    if (controllers_.count(n)) throw CommandError(std::string(word()) + " controller " + std::to_string(n) + " exists");
    // Read before the insertion, since afterwards the map is never empty. Only the first
    // controller adds the /proc/devices line; set_loaded adds the same line again with the same
    // flag and number, so the two places must agree.
    first = controllers_.empty();
    controllers_[n] = std::move(c);
  }
  show_node(n, true);
  if (first) {
    if (kind_ == Kind::kQdx)
      sim_.add_proc_device(true, 72, "qdx");
    else
      sim_.add_proc_device(false, 254, "kdxis");
  }
  return n;
}

// Returns a counted reference, so a request can go on using the controller without holding mu_. An
// unknown number gives null, which ioctl turns into -ENODEV.
std::shared_ptr<Controller> ArrayDriver::controller(int n) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = controllers_.find(n);
  return it == controllers_.end() ? nullptr : it->second;
}

// Common entry for both kinds: each comparison picks the request code by kind, so a code of the
// other driver ends as unknown with -ENOTTY. The result is 0 or a negative errno, in the manner of
// a kernel driver.
long ArrayDriver::ioctl(devserve::File& f, int n, unsigned long cmd, std::uint64_t arg) {
  auto c = controller(n);
  if (!c) return -ENODEV;
  const std::string node = "c" + std::to_string(n) + " " + word();
  const bool qdx = kind_ == Kind::kQdx;
  if (cmd == (qdx ? QDXPASSTHRU : KDXIS_PASSTHRU))
    return qdx ? qdx_passthru(f, node, *c, arg) : kdxis_passthru(f, node, n, *c, arg);
  if (cmd == (qdx ? QDXGETPCIINFO : KDXIS_GETPCIINFO)) {
    // A controller can be configured to refuse this query; the caller then gets -EIO and its
    // record is left unwritten.
    if (!c->identity().pci_info) {
      log_.add(node + ": pci information -> fails");
      return -EIO;
    }
    array_pci_info_t info{};
    info.bus = c->identity().pci_bus;
    info.dev_fn = c->identity().pci_devfn;
    info.board_id = c->identity().board;
    log_.add(node + ": pci information -> bus " + std::to_string(info.bus) + " devfn " +
             std::to_string(info.dev_fn) + " board " + hex32(info.board_id));
    return f.put_user(arg, info);
  }
  if (cmd == (qdx ? QDXDRIVERVERSION : KDXIS_GETDRIVVER)) {
    log_.add(node + ": driver version");
    return f.put_user(arg, version_);
  }
  log_.add(node + ": unknown request " + hex32(static_cast<std::uint32_t>(cmd)));
  return -ENOTTY;
}

// Handles one request record of the older driver. A command that the model refuses still returns 0
// from the call: the failure shows only in the record's result byte, 1 instead of 0. Negative
// returns are kept for memory faults and for command codes without a known transfer length.
long ArrayDriver::qdx_passthru(devserve::File& f, const std::string& node, Controller& c, std::uint64_t arg) {
  qdx_request_t req;
  if (f.copy_from_user(&req, arg, sizeof req) != 0) return -EFAULT;
  const std::uint8_t result_fail = 1;
  if (req.cmd == bmic::kScsiPassThrough) {
    const std::uint8_t target = req.cmd_data[QDX_SCSI_TARGET];
    // The record counts buses from 0 while the model is addressed from 1, so a bus field of 0
    // reaches scsi() as bus 1.
    const int bus = req.cmd_data[QDX_SCSI_BUS] + 1;
    // Lengths from the record are bounded before use: at most 12 command bytes and 65536 data
    // bytes. A request for 100000 bytes is served, and logged, as 65536.
    const std::size_t cdb_len = std::min<std::size_t>(req.cmd_data[QDX_SCSI_CDB_LEN], 12);
    const std::uint8_t* cdb = req.cmd_data + QDX_SCSI_CDB;
    const std::size_t len = std::min<std::uint32_t>(req.sg[0].size, 65536);
    std::vector<std::uint8_t> data(len, 0);
    int st = c.scsi(bus, target, cdb, cdb_len, data.data(), len);
    if (st == 0 && len > 0 && f.copy_to_user(req.sg[0].addr, data.data(), len) != 0) return -EFAULT;
    log_.add(node + ": scsi bus " + std::to_string(bus) + " target " + std::to_string(target) + " cdb " +
             bytes_hex(cdb, cdb_len) + " len " + std::to_string(len) + " -> " + (st == 0 ? "ok" : "check condition"));
    const std::uint8_t result = st == 0 ? 0 : result_fail;
    // Only the result byte is written back, at its offset inside the caller's record; the other
    // fields keep what the caller put there.
    return f.put_user(arg + offsetof(qdx_request_t, result), result);
  }
  const std::size_t len = bmic::transfer_length(req.cmd);
  std::string line = node + ": cmd " + bytes_hex(&req.cmd, 1) + " unit " + bytes_hex(&req.unit, 1) + " block " +
                     hex32(req.blk);
  // The command code alone decides how much data moves, so a code with no transfer length cannot
  // be carried out and is refused before any data is copied.
  if (len == 0) {
    log_.add(line + " -> unknown command");
    return -EINVAL;
  }
  std::vector<std::uint8_t> data(len, 0);
  // Data is copied in for commands of either direction, because the record has a single data area
  // that serves as both input and output.
  if (f.copy_from_user(data.data(), arg + offsetof(qdx_request_t, cmd_data), len) != 0) return -EFAULT;
  std::uint32_t block = req.blk;
  if (req.cmd == bmic::kNonDiskInfo) block = req.blk >> 24;  // the target rides in the top byte here
  // Bit 7 must be set in the unit byte and the low seven bits carry the number: 0x81 means unit 1.
  // A plain 0x01 is logged as a layout error, never reaches the model and ends with result 1.
  const std::uint8_t unit = req.unit & 0x7F;
  int st;
  if (!(req.unit & 0x80)) {
    st = -1;  // the driver would take the unit from elsewhere
    line += " -> layout error: unit without bit 7";
  } else {
    st = c.bmic(req.cmd, unit, block, data.data(), len);
    line += " -> " + Controller::describe(req.cmd, unit, block) + ": " +
            (st == 0 ? "ok" : "fails (" + std::to_string(st) + ")");
  }
  // The drive map has one byte per drive, and a nonzero byte selects that drive. Nonzero bytes at
  // 0 and 3 are logged as "0,3". The loop stops at 128 drives or at the end of the data, whichever
  // comes first.
  if (req.cmd == bmic::kBlinkDriveLeds && st == 0) {
    std::string drives;
    for (int d = 0; d < 256 - 128 && bmic::blink::kDrives + d < len; ++d)
      if (data[bmic::blink::kDrives + d]) drives += (drives.empty() ? "" : ",") + std::to_string(d);
    line += " duration " + std::to_string(bmic::get32(data.data(), bmic::blink::kDuration)) + " drives " +
            (drives.empty() ? "none" : drives);
  }
  log_.add(line);
  // Data goes back only after success, so a failed command leaves the caller's data area
  // untouched. The result byte is written last.
  if (st == 0 && f.copy_to_user(arg + offsetof(qdx_request_t, cmd_data), data.data(), len) != 0) return -EFAULT;
  const std::uint8_t result = st == 0 ? 0 : result_fail;
  return f.put_user(arg + offsetof(qdx_request_t, result), result);
}

// Collects the node numbers under the lock and touches the node server after releasing it. Asking
// for the current state is a no-op, so nothing is published twice. Nodes taken away by set_node
// are skipped, so a reload does not bring them back.
void ArrayDriver::set_loaded(bool loaded) {
  std::vector<int> nodes;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (loaded_ == loaded) return;
    loaded_ = loaded;
    for (const auto& [n, c] : controllers_)
      if (!absent_.count(n)) nodes.push_back(n);
  }
  for (int n : nodes) show_node(n, loaded);
  if (loaded && !nodes.empty())
    kind_ == Kind::kQdx ? sim_.add_proc_device(true, 72, "qdx") : sim_.add_proc_device(false, 254, "kdxis");
  else if (!loaded)
    sim_.remove_proc_device(word());
  log_.add(std::string(word()) + (loaded ? ": loaded" : ": unloaded"));
}

void ArrayDriver::set_node(int n, bool present) {
  bool publish;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!controllers_.count(n)) throw CommandError(std::string(word()) + ": no controller " + std::to_string(n));
    // count() is 0 or 1, so the comparison holds exactly when something changes: present with the
    // node listed as absent (1 == 1), or not present with it unlisted (0 == 0). Other calls return
    // without a log line.
    if (absent_.count(n) == (present ? 1u : 0u)) {
      if (present)
        absent_.erase(n);
      else
        absent_.insert(n);
    } else {
      return;
    }
    // While the driver is unloaded only absent_ is updated; the next set_loaded(true) reads it
    // when choosing which nodes to publish.
    publish = loaded_;
  }
  if (!publish) return;
  log_.add(show_node(n, present) + (present ? ": added" : ": removed"));
}

// Takes no lock itself and is called without mu_. The returned path lets set_node name the node in
// its log line.
std::string ArrayDriver::show_node(int n, bool present) {
  char path[40];
  std::snprintf(path, sizeof path, kind_ == Kind::kQdx ? kQdxNodeFormat : kKdxisNodeFormat, n);
  if (present)  // controller nodes are root's alone, as on a real machine
    sim_.nodes().add_node(path, std::make_shared<DriverNode>(*this, n), devserve::NodeOptions{.root_only = true});
  else
    sim_.nodes().remove_node(path);
  return path;
}

void ArrayDriver::set_boxes(int n, std::vector<Box> boxes) {
  std::lock_guard<std::mutex> g(mu_);
  // Replaces the whole list for that controller. Requests already running work on their own copy
  // and are not disturbed.
  boxes_[n] = std::move(boxes);
}

// A command to a box behind the controller (a level-1 address) or a SCSI
// command for the controller itself that is not an array command: report
// LUNs, inquiry, the vendor commands.
long ArrayDriver::kdxis_scsi(devserve::File& f, const std::string& node, int n, Controller& c, IOCTL_Command_struct& rec,
                             std::uint64_t arg) {
  // Joins the first four address bytes with the lowest first. Bytes 05 00 00 C1 give 0xC1000005:
  // mode 3 in the top two bits, bus 1 in the next six, target 5 in the low 24.
  const std::uint32_t word0 = static_cast<std::uint32_t>(rec.lun_addr[0]) | rec.lun_addr[1] << 8 |
                              rec.lun_addr[2] << 16 | static_cast<std::uint32_t>(rec.lun_addr[3]) << 24;
  const std::size_t len = rec.buf_size;
  std::vector<std::uint8_t> data(len, 0);
  // The top two bits of the type byte hold the direction, and the value 1 there means that data
  // goes to the device. Only then is the caller's buffer read.
  const bool write = (rec.type >> 6) == 1;
  if (write && len > 0 && f.copy_from_user(data.data(), rec.buf, len) != 0) return -EFAULT;
  std::vector<Box> boxes;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Copied under the lock so that set_boxes can swap the list while this command runs. The box
    // pointer chosen further down points into this copy, and the copy's counted references keep
    // the box controllers alive.
    if (boxes_.count(n)) boxes = boxes_[n];
  }
  BoxOutcome o;
  std::string where = node + ": ";
  if (word0 == 0 && (rec.cdb[0] == 0xC2 || rec.cdb[0] == 0xC3)) {
    // Report LUNs: physical (the boxes in mode 3 and one device that is no
    // box) or logical (the controller's logical drives).
    std::vector<std::uint32_t> words;
    if (rec.cdb[0] == 0xC3) {
      for (const auto& b : boxes) words.push_back(0xC0000000u | static_cast<std::uint32_t>(b.bus & 0x3F) << 24 | (b.target & 0xFFFFFF));
      words.push_back(0x0000003Fu);
    } else {
      // The storage lock keeps the unit list steady while it is walked. Deleted units are skipped
      // without renumbering the rest: with unit 1 of 0, 1 and 2 deleted, the entries are
      // 0x40000000 and 0x40000002.
      std::lock_guard<std::mutex> g(c.storage()->mu);
      for (std::size_t u = 0; u < c.storage()->units.size(); ++u)
        if (!c.storage()->units[u].deleted) words.push_back(0x40000000u | static_cast<std::uint32_t>(u));
    }
    // An 8-byte header and 8 bytes per entry. The first four bytes give the size of the entries
    // alone, highest byte first: three entries make 24, stored as 00 00 00 18, in a list of 32
    // bytes.
    std::vector<std::uint8_t> list(8 + 8 * words.size(), 0);
    const std::uint32_t bytes = static_cast<std::uint32_t>(8 * words.size());
    for (int i = 0; i < 4; ++i) list[i] = static_cast<std::uint8_t>(bytes >> (24 - 8 * i));
    for (std::size_t i = 0; i < words.size(); ++i) bmic::put32(list.data(), 8 + 8 * i, words[i]);
    // A short buffer gets the front part of the list, while the header still gives the full size.
    // From the difference the caller can tell that it needs a larger buffer.
    o.moved = static_cast<std::uint32_t>(std::min(len, list.size()));
    if (o.moved > 0) std::memcpy(data.data(), list.data(), o.moved);
    o.what = std::string(rec.cdb[0] == 0xC3 ? "report physical luns" : "report logical luns") + " -> " +
             std::to_string(words.size()) + " entries";
  } else if (word0 == 0) {
    BoxFace face;
    o = box_command(c, face, 0, 0, rec.cdb, data.data(), static_cast<std::uint32_t>(len));
  } else {
    const Box* box = nullptr;
    // The two mode bits are masked off, so only bus and target must match. The loop does not stop
    // at a match, so of two boxes with the same address the later one is used.
    for (const auto& b : boxes)
      if ((word0 & 0x3FFFFFFF) == (static_cast<std::uint32_t>(b.bus & 0x3F) << 24 | (b.target & 0xFFFFFF))) box = &b;
    where += "box " + std::to_string(word0 >> 24 & 0x3F) + "." + std::to_string(word0 & 0xFFFFFF) + " ";
    if (box == nullptr) {
      // Sense key 5 with code 0x25 is the standard SCSI answer for a logical unit that is not
      // supported, here used for an address with no box behind it.
      check_condition(o, 0x05, 0x25);
      o.what = "no such box";
    } else {
      BoxFace face;
      o = box_command(*box->controller, face, rec.lun_addr[7], rec.lun_addr[6], rec.cdb, data.data(),
                      static_cast<std::uint32_t>(len));
      if (rec.cdb[0] == 0x27 && rec.cdb[6] == bmic::kBlinkDriveLeds && o.status == 0)
        o.what += " duration " + std::to_string(bmic::get32(data.data(), 0));
    }
  }
  log_.add(where + "cdb " + bytes_hex(rec.cdb, std::min<std::size_t>(rec.cdb_len, 16)) + " type " +
           bytes_hex(&rec.type, 1) + " len " + std::to_string(len) + " -> " + o.what);
  if (o.status == 0 && !write && o.moved > 0 && f.copy_to_user(rec.buf, data.data(), o.moved) != 0) return -EFAULT;
  // The record goes back on failure too, because the caller finds the status and sense bytes there
  // while the call itself returns -EIO. Sense data longer than the record's field is cut to fit.
  rec.scsi_status = o.status;
  rec.cmd_status = o.status == 0 ? 0 : 1;
  rec.sense_len = static_cast<std::uint8_t>(std::min<std::size_t>(o.sense.size(), sizeof rec.sense));
  if (rec.sense_len > 0) std::memcpy(rec.sense, o.sense.data(), rec.sense_len);
  if (f.put_user(arg, rec) != 0) return -EFAULT;
  return o.status == 0 ? 0 : -EIO;
}

long ArrayDriver::kdxis_passthru(devserve::File& f, const std::string& node, int n, Controller& c, std::uint64_t arg) {
  IOCTL_Command_struct rec;
  if (f.get_user(rec, arg) != 0) return -EFAULT;
  // Sends the record to kdxis_scsi when one of the first four address bytes is set, or when bytes
  // 6 and 7 are zero and the opcode is neither array read nor array write. What stays here is an
  // array command or a SCSI command to a drive.
  if (rec.lun_addr[0] | rec.lun_addr[1] | rec.lun_addr[2] | rec.lun_addr[3] ||
      (!(rec.lun_addr[6] | rec.lun_addr[7]) && rec.cdb[0] != KDXIS_ARRAY_READ && rec.cdb[0] != KDXIS_ARRAY_WRITE))
    return kdxis_scsi(f, node, n, c, rec, arg);
  const bool to_device = std::any_of(std::begin(rec.lun_addr), std::end(rec.lun_addr), [](std::uint8_t b) { return b; });
  const std::size_t len = rec.buf_size;
  std::vector<std::uint8_t> data(len, 0);
  std::string line = node + ": cdb " + bytes_hex(rec.cdb, std::min<std::size_t>(rec.cdb_len, 16)) + " type " +
                     bytes_hex(&rec.type, 1) + " len " + std::to_string(len);
  int st;
  if (to_device) {
    const int target = rec.lun_addr[6], bus = rec.lun_addr[7] & 0x3F;
    line = node + ": scsi bus " + std::to_string(bus) + " target " + std::to_string(target) + " cdb " +
           bytes_hex(rec.cdb, std::min<std::size_t>(rec.cdb_len, 16)) + " len " + std::to_string(len);
    // Only the read type is passed on to the drive; another type fails as a check condition
    // without reaching the model.
    st = rec.type == KDXIS_TYPE_READ ? c.scsi(bus, target, rec.cdb, rec.cdb_len, data.data(), len) : -1;
    line += st == 0 ? " -> ok" : " -> check condition";
  } else {
    const std::uint8_t cmd = rec.cdb[6];
    const bool write = cmd == bmic::kBlinkDriveLeds;
    // The opcode and the type byte are judged separately: starting or stopping the performance
    // monitor needs the write opcode but the read type, since only the blink command carries data
    // to the controller.
    const bool to_controller = write || cmd == bmic::kStartPerfMonitor || cmd == bmic::kStopPerfMonitor;
    std::string fault;
    // The chain keeps the first mismatch it finds. The length in bytes 7 and 8, highest first,
    // must equal both the buffer size and the command's own transfer length: 02 00 stands for 512.
    // A block found in a command without one is checked afterwards and replaces an earlier fault.
    if (rec.cdb_len != (cmd == bmic::kNonDiskInfo ? 16 : 10)) fault = "command block length";
    else if (rec.cdb[0] != (to_controller ? KDXIS_ARRAY_WRITE : KDXIS_ARRAY_READ)) fault = "opcode";
    else if (rec.type != (write ? KDXIS_TYPE_WRITE : KDXIS_TYPE_READ)) fault = "type byte";
    else if ((static_cast<std::size_t>(rec.cdb[7]) << 8 | rec.cdb[8]) != len || len != bmic::transfer_length(cmd))
      fault = "transfer length";
    else if (!bmic::carries_unit(cmd) && rec.cdb[1] != 0) fault = "unit in a command without one";
    std::uint32_t block = 0;
    // The byte order of the block depends on the command. Bytes 00 00 01 00 mean 256 when read
    // highest first and 65536 when read lowest first.
    if (bmic::carries_block_be(cmd))
      block = static_cast<std::uint32_t>(rec.cdb[2]) << 24 | rec.cdb[3] << 16 | rec.cdb[4] << 8 | rec.cdb[5];
    else if (bmic::carries_block_le(cmd))
      block = static_cast<std::uint32_t>(rec.cdb[5]) << 24 | rec.cdb[4] << 16 | rec.cdb[3] << 8 | rec.cdb[2];
    else if (rec.cdb[2] | rec.cdb[3] | rec.cdb[4] | rec.cdb[5])
      fault = "block in a command without one";
    const std::uint8_t unit = bmic::carries_unit(cmd) ? rec.cdb[1] : 0;
    if (!fault.empty()) {
      st = -1;
      // A badly laid out command is only logged; the controller model never sees it, and the
      // caller gets the same -EIO as for a command that failed.
      line += " -> layout error: " + fault;
    } else {
      if (write && len > 0 && f.copy_from_user(data.data(), rec.buf, len) != 0) return -EFAULT;
      st = c.bmic(cmd, unit, block, data.data(), len);
      line += " -> " + Controller::describe(cmd, unit, block) + ": " + (st == 0 ? "ok" : "fails (" + std::to_string(st) + ")");
      if (write && st == 0) {
        std::string drives;
        for (std::size_t d = 0; bmic::blink::kDrives + d < len && d < 128; ++d)
          if (data[bmic::blink::kDrives + d]) drives += (drives.empty() ? "" : ",") + std::to_string(d);
        line += " duration " + std::to_string(bmic::get32(data.data(), bmic::blink::kDuration)) + " drives " +
                (drives.empty() ? "none" : drives);
      }
    }
  }
  log_.add(line);
  // Skips the copy for a blink command, whose data flowed to the controller. The to_device test
  // matters because byte 6 of a drive's SCSI command can happen to hold the same value.
  if (st == 0 && !(!to_device && rec.cdb[6] == bmic::kBlinkDriveLeds) && len > 0 &&
      f.copy_to_user(rec.buf, data.data(), len) != 0)
    return -EFAULT;
  rec.cmd_status = st == 0 ? 0 : 1;
  // Status 2 is the SCSI check condition. Unlike the older driver's handler, this one also fails
  // the call itself with -EIO, after the record has been written back.
  rec.scsi_status = st == 0 ? 0 : 2;
  if (f.put_user(arg, rec) != 0) return -EFAULT;
  return st == 0 ? 0 : -EIO;
}

// ------------------------------------------------------------ registry

std::shared_ptr<Controller> ArrayDrivers::find(const std::string& name) const {
  for (const auto& c : controllers)
    if (c->name() == name) return c;
  return nullptr;
}

// Returns null for a simulator with nothing registered, so callers must test the result. The
// registry holds plain pointers and owns nothing.
ArrayDrivers* array_drivers(Simulator& sim) {
  std::lock_guard<std::mutex> g(registry_mu);
  auto it = registry().find(&sim);
  return it == registry().end() ? nullptr : it->second;
}

void register_drivers(Simulator& sim, ArrayDrivers* d) {
  std::lock_guard<std::mutex> g(registry_mu);
  // A null pointer removes the entry. The owner does this before destroying its ArrayDrivers,
  // since the map would otherwise go on returning a dangling pointer.
  if (d == nullptr)
    registry().erase(&sim);
  else
    registry()[&sim] = d;
}

std::uint32_t version_word(const std::string& text) {
  unsigned a, b, c;
  char extra;
  // The trailing %c catches leftover text: exactly three conversions means that nothing follows
  // the patch number, so "2.6.10x" yields four and is refused. The limits keep each part inside
  // its own bits: "2.6.10" becomes 0x0002060A.
  if (std::sscanf(text.c_str(), "%u.%u.%u%c", &a, &b, &c, &extra) != 3 || a > 0xFFFF || b > 255 || c > 255)
    throw ProfileError("driver_version: major.minor.patch, got \"" + text + "\"");
  return a << 16 | b << 8 | c;
}

}  // namespace torvex::sim::array
