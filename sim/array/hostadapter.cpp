// The simulated fibre-channel host-adapter driver vqxfc: a node
// /dev/sd<letter> per array box (platform/fc/vqxfc_ioctl.h), plain disks that
// are no box, and /proc/scsi/vqxfcTS while the driver is loaded. Requests are
// logged decoded in /var/log/torvexsim/array.log.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "platform/array/bmic.h"
#include "platform/fc/vqxfc_ioctl.h"
#include "sim/array/box.h"
#include "sim/array/drivers.h"

namespace torvex::sim::array {

namespace {

// Carries the drive letter of one node into the shared driver. It keeps a plain reference, so the
// driver must outlive the node.
class SdNode : public devserve::NodeHandler {
 public:
  SdNode(HostAdapterDriver& d, char letter) : d_(d), letter_(letter) {}
  long ioctl(devserve::File& f, unsigned long cmd, std::uint64_t arg) override { return d_.ioctl(f, letter_, cmd, arg); }

 private:
  HostAdapterDriver& d_;
  char letter_;
};

std::string node_path(char letter) {
  char p[16];
  std::snprintf(p, sizeof p, kVqxfcNodeFormat, letter);
  return p;
}

std::string hex_bytes(const std::uint8_t* b, std::size_t n) {
  std::string s;
  char buf[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02x" : "%02x", b[i]);
    s += buf;
  }
  return s;
}

}  // namespace

HostAdapterDriver::HostAdapterDriver(Simulator& sim, std::uint32_t version, RequestLog& log)
    : sim_(sim), version_(version), log_(log) {}

void HostAdapterDriver::add_box(BoxNode box) {
  std::lock_guard<std::mutex> g(mu_);
  // Boxes and plain disks share one set of letters, so both tables are checked. Adding only
  // records the device; its node appears when set_loaded(true) next publishes the letters.
  if (boxes_.count(box.letter) || plain_.count(box.letter))
    throw CommandError(std::string("vqxfc: /dev/sd") + box.letter + " named twice");
  boxes_[box.letter] = std::move(box);
}

void HostAdapterDriver::add_plain(char letter) {
  std::lock_guard<std::mutex> g(mu_);
  if (boxes_.count(letter) || plain_.count(letter)) throw CommandError(std::string("vqxfc: /dev/sd") + letter + " named twice");
  plain_.insert(letter);
}

// Disk nodes are root's alone, as on a real machine.
void HostAdapterDriver::publish_node(char letter) {
  sim_.nodes().add_node(node_path(letter), std::make_shared<SdNode>(*this, letter), devserve::NodeOptions{.root_only = true});
}

// Builds the list of letters under the lock and changes the nodes after releasing it. Repeating
// the current state does nothing. The proc file follows the driver's state even when there are no
// letters at all.
void HostAdapterDriver::set_loaded(bool loaded) {
  std::set<char> letters;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (loaded_ == loaded) return;
    loaded_ = loaded;
    for (const auto& [l, b] : boxes_) letters.insert(l);
    letters.insert(plain_.begin(), plain_.end());
    // Nodes removed by set_node stay away across an unload and reload until they are given back.
    for (char l : absent_) letters.erase(l);
  }
  for (char l : letters) {
    if (loaded)
      publish_node(l);
    else
      sim_.nodes().remove_node(node_path(l));
  }
  if (loaded)
    sim_.nodes().publish_file(kVqxfcProcFile, "Torvex FCP-SCSI host adapter driver\n");
  else
    sim_.nodes().unpublish_file(kVqxfcProcFile);
  log_.add(std::string("vqxfc: ") + (loaded ? "loaded" : "unloaded"));
}

bool HostAdapterDriver::loaded() const {
  std::lock_guard<std::mutex> g(mu_);
  return loaded_;
}

void HostAdapterDriver::set_node(char letter, bool present) {
  bool publish;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!boxes_.count(letter) && !plain_.count(letter)) throw CommandError(std::string("vqxfc: no /dev/sd") + letter);
    const bool was = !absent_.count(letter);
    if (was == present) return;
    if (present)
      absent_.erase(letter);
    else
      absent_.insert(letter);
    // Read under the same lock as the change. In an unloaded driver the change is only remembered,
    // and set_loaded applies it later.
    publish = loaded_;
  }
  if (!publish) return;
  if (present)
    publish_node(letter);
  else
    sim_.nodes().remove_node(node_path(letter));
}

std::string HostAdapterDriver::show() const {
  std::lock_guard<std::mutex> g(mu_);
  std::ostringstream o;
  o << "vqxfc " << (loaded_ ? "loaded" : "unloaded") << "\n";
  for (const auto& [l, b] : boxes_)
    o << "  /dev/sd" << l << " box " << b.controller->name() << (absent_.count(l) ? " (removed)" : "") << "\n";
  for (char l : plain_) o << "  /dev/sd" << l << " plain disk" << (absent_.count(l) ? " (removed)" : "") << "\n";
  return o.str();
}

// Copies the box entry under the lock, including its counted controller reference, and serves the
// request without the lock. A letter that is not a box ends with -ENOTTY whatever the request,
// which is how a caller tells a plain disk from an array box.
long HostAdapterDriver::ioctl(devserve::File& f, char letter, unsigned long cmd, std::uint64_t arg) {
  BoxNode b;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = boxes_.find(letter);
    if (it == boxes_.end()) {
      log_.add(std::string("sd") + letter + ": plain disk: request " + std::to_string(cmd) + " -> not a box");
      return -ENOTTY;
    }
    b = it->second;
  }
  const std::string node = std::string("sd") + letter;
  switch (cmd) {
    case VQXFC_GET_TARGET_ADDR: {
      vqxfc_target_addr_t t{b.host, b.target, 0};
      log_.add(node + ": target address");
      return f.put_user(arg, t);
    }
    case VQXFC_GET_PCI_INFO: {
      if (!b.pci_info) {
        log_.add(node + ": pci information -> fails");
        return -EIO;
      }
      vqxfc_pci_info_struct p{};
      p.bus = b.bus;
      p.dev_fn = b.devfn;
      p.board_id = b.board;
      log_.add(node + ": pci information");
      return f.put_user(arg, p);
    }
    case VQXFC_GET_DRIVER_VER:
      log_.add(node + ": driver version");
      return f.put_user(arg, version_);
    // Has two levels of addressing: arg points to the request record, and the answer goes to the
    // address in its argp field. Firmware, drive map and logical drive count come from the
    // controller's identify data, while the board number comes from the node's own entry.
    case VQXFC_GET_NODE_INFO: {
      VENDOR_IOCTL_REQ req;
      if (f.get_user(req, arg) != 0) return -EFAULT;
      std::uint8_t id[512] = {};
      b.controller->bmic(bmic::kIdentifyController, 0, 0, id, sizeof id);
      vqxfc_node_info_t ni{};
      // Keeps the low 14 bits, one for each of the 14 drives reported below.
      ni.drive_map = bmic::get32(id, bmic::idc::kDrivePresent) & 0x3FFF;
      ni.board_id = b.board;
      std::memcpy(ni.firmware, id + bmic::idc::kFirmware, 4);
      ni.drives = 14;
      ni.logical_drives = id[bmic::idc::kLogicalDrives];
      log_.add(node + ": node information lc " + std::to_string(req.lc) + " node " + std::to_string(req.node));
      return f.put_user(req.argp, ni);
    }
    case VQXFC_PASSTHRU:
    case VQXFC_DRIVE_PASSTHRU:
      return passthru(f, b, cmd, arg);
    default:
      log_.add(node + ": unknown request " + std::to_string(cmd));
      return -ENOTTY;
  }
}

// Follows the caller's pointers in three steps: arg leads to the request, its argp to the
// passthrough record, and that record's bufp to the data. An unreadable address at one of these
// steps gives -EFAULT before the command runs.
long HostAdapterDriver::passthru(devserve::File& f, const BoxNode& b, unsigned long cmd, std::uint64_t arg) {
  VENDOR_IOCTL_REQ req;
  if (f.get_user(req, arg) != 0) return -EFAULT;
  vqxfc_passthru_t pt;
  if (f.get_user(pt, req.argp) != 0) return -EFAULT;
  // A negative length counts as 0 and larger ones are capped, so 70000 becomes 65536. The sign is
  // tested first because the cast would turn -1 into a huge value.
  const std::uint32_t len = pt.len < 0 ? 0 : std::min<std::uint32_t>(static_cast<std::uint32_t>(pt.len), 65536);
  std::vector<std::uint8_t> data(len, 0);
  if (pt.rw_flag == VQXFC_WRITE && len > 0 && f.copy_from_user(data.data(), pt.bufp, len) != 0) return -EFAULT;
  // An array command is recognised by its first byte and goes to the box itself at address 0, 0.
  // Other commands go to the bus and drive named in the record. The same test chooses whether 9 or
  // 6 command bytes are logged.
  const bool array_command = pt.cdb[0] == VQXFC_READ || pt.cdb[0] == VQXFC_WRITE;
  BoxFace face;
  BoxOutcome o = array_command ? box_command(*b.controller, face, 0, 0, pt.cdb, data.data(), len)
                               : box_command(*b.controller, face, pt.bus, pt.pdrive, pt.cdb, data.data(), len);
  std::string line = std::string("sd") + b.letter + ": " + (cmd == VQXFC_DRIVE_PASSTHRU ? "drive " : "") + "cdb " +
                     hex_bytes(pt.cdb, array_command ? 9 : 6) + " bus " + std::to_string(pt.bus) + " pdrive " +
                     std::to_string(pt.pdrive) + " len " + std::to_string(len) + " rw " + hex_bytes(&pt.rw_flag, 1) +
                     " lc " + std::to_string(req.lc) + " node " + std::to_string(req.node) + " -> " + o.what;
  if (array_command && pt.cdb[6] == bmic::kBlinkDriveLeds && o.status == 0)
    line += " duration " + std::to_string(bmic::get32(data.data(), 0));
  // A command the box refuses (a page of a backplane it lacks, a drive that
  // is not there) is traced as failed, with its sense key and code.
  if (o.status != 0 && o.what.find("failed") == std::string::npos && o.sense.size() > 12) {
    char sense[32];
    // Bytes 2 and 12 are where fixed-format SCSI sense data keeps its key and additional code,
    // hence the demand for more than 12 bytes. Key 5 with code 0x25 prints as "5/25".
    std::snprintf(sense, sizeof sense, " failed (sense %x/%02x)", o.sense[2], o.sense[12]);
    line += sense;
  }
  log_.add(line);
  if (o.status != 0) {
    // On failure the record is written back with as much sense data as fits, and the call returns
    // -EIO. No data is copied to the caller's buffer in this case.
    pt.sense_len = static_cast<std::int32_t>(std::min<std::size_t>(o.sense.size(), sizeof pt.sense_data));
    if (pt.sense_len > 0) std::memcpy(pt.sense_data, o.sense.data(), static_cast<std::size_t>(pt.sense_len));
    if (f.put_user(req.argp, pt) != 0) return -EFAULT;
    return -EIO;
  }
  // On success only the bytes the command produced are copied, not the full length asked for, and
  // the passthrough record itself is left unwritten.
  if (pt.rw_flag != VQXFC_WRITE && o.moved > 0 && f.copy_to_user(pt.bufp, data.data(), o.moved) != 0) return -EFAULT;
  return 0;
}

}  // namespace torvex::sim::array
