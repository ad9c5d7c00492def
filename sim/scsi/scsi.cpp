// Simulated SCSI hardware: PCI SCSI controllers driven by the ncr53c8xx,
// sym53c8xx and aic7xxx host drivers, and the disks, tape drives and medium
// changers on their buses, reached through the SCSI generic driver.
//
// It publishes /proc/scsi/<driver>/<host>, the drivers' /proc/ioports lines
// and one block per device in /proc/scsi/scsi (both files are shared with
// other modules through Simulator::set_proc_part), and serves /dev/sgN per
// device: SG_GET_SCSI_ID and SCSI_IOCTL_SEND_COMMAND with INQUIRY (standard,
// VPD 80h and the vendor page CCh), READ CAPACITY(10), READ DEFECT DATA(10),
// MODE SENSE(6) of pages 1Ch and 1Dh and LOG SENSE of pages 02h, 03h, 2Fh and
// 3Eh.
//
// Profile sections:
//
//   [scsi-host 0]              a host of a driver, by its (whole) host number
//   driver = sym53c8xx         ncr53c8xx, sym53c8xx or aic7xxx
//   pci = 00:0e.0              its controller: a [pci] function of class 0100h
//                              (ncr53c8xx and sym53c8xx: BAR0 an I/O range,
//                              which /proc/ioports lists for the driver)
//   pci_line = yes             (aic7xxx) its /proc text names the PCI location
//
//   [scsi-dev 0:0:3:0]         a device: host, channel, target id, LUN
//   type = disk                disk, tape, changer or cdrom
//   vendor = SEAGATE           8 characters at most
//   product = ST336706LC       16 at most
//   revision = 0108            4 at most
//   serial = 3FA0B2C1          16 at most
//   sg = 0                     its /dev/sgN (default: the next free number)
// and every key of the device's state below, which "torvexsim ctl scsi set"
// changes while the simulator runs:
//   open = yes                 yes, no (the node refuses: ENXIO), busy (EBUSY)
//   answer = yes               no: every command ends in CHECK CONDITION
//   counters = yes             no: the error counter log pages fail
//   corrected_write, hard_write, bytes_written, corrected_read, ecc_read,
//   hard_read, bytes_read, rewrites, rereads
//                              error counter values (pages 02h and 03h)
//   disks:    blocks = 71132960   block_size = 512   (READ CAPACITY answers
//             the last block address, at most FFFFFFFFh)
//             defects = 8   defect_format = 5       (READ DEFECT DATA header)
//             prefail = yes       failure prediction enabled (mode page 1Ch)
//             prediction = none   none, failure, warning or clear (page 2Fh)
//             minutes = 7500      power-on minutes (page 2Fh)
//   tapes and changers:
//             vendor_inquiry = yes   the vendor INQUIRY page CCh answers
//             vendor_page = yes      the vendor log page 3Eh answers
//   tapes:    clean = none        none, required, replace or both
//   changers: elements = 8        storage elements (mode page 1Dh)
//             state = ok          unknown, ok, degraded or failed
//             door = closed       none, open or closed
//             temperature = 0   redundancy = 0   hot_swap = 0   (0-3)
//             moves = 0           move counter
//
// Control commands ("torvexsim ctl scsi ..."):
//   scsi set <h:c:i:l> <key> <value>   changes one key of a device's state
//   scsi show                          the devices and their state
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "platform/devseam/devserve.h"
#include "platform/devseam/scsi_generic.h"
#include "sim/module.h"
#include "sim/pci.h"
#include "sim/simulator.h"

namespace torvex::sim {
namespace {

namespace scsi = torvex::scsi;

struct Host {
  int number = 0;
  std::string driver;
  std::uint8_t bus = 0, devfn = 0;
  std::string pci_name;
  int io_base = 0;
  bool pci_line = true;
};

struct Device {
  int host = 0, channel = 0, id = 0, lun = 0;
  int type = scsi::kTypeDisk;
  std::string vendor, product, revision, serial;
  int sg = -1;
  // State (keys of "scsi set").
  std::string open = "yes";
  bool answer = true, counters = true;
  std::map<std::string, std::uint64_t> counts;
  std::uint64_t blocks = 0;
  std::uint32_t block_size = 512;
  std::uint32_t defects = 0, defect_format = 5;
  bool prefail = true;
  std::string prediction = "none";
  std::uint32_t minutes = 0;
  bool vendor_inquiry = true, vendor_page = true;
  std::string clean = "none";
  std::uint32_t elements = 1;
  std::string state = "ok", door = "closed";
  std::uint32_t temperature = 0, redundancy = 0, hot_swap = 0, moves = 0;

  std::string address() const {
    return std::to_string(host) + ":" + std::to_string(channel) + ":" + std::to_string(id) + ":" + std::to_string(lun);
  }
};

const std::map<std::string, int> kTypes = {{"disk", scsi::kTypeDisk},
                                           {"tape", scsi::kTypeTape},
                                           {"changer", scsi::kTypeChanger},
                                           {"cdrom", scsi::kTypeCdrom}};
const std::set<std::string> kCounterKeys = {"corrected_write", "hard_write", "bytes_written", "corrected_read",
                                            "ecc_read",        "hard_read",  "bytes_read",    "rewrites",
                                            "rereads"};

std::optional<std::string> one_of(const std::string& v, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (v == w) return std::nullopt;
  std::string all;
  for (const char* w : words) all += std::string(all.empty() ? "" : ", ") + w;
  return "one of " + all;
}

// Applies one state key; the error text, or nullopt.
std::optional<std::string> apply(Device& d, const std::string& key, const std::string& v) {
  auto number = [&](std::uint64_t max, auto& out) -> std::optional<std::string> {
    const auto n = parse_uint(v, max);
    if (!n) return "a number up to " + std::to_string(max);
    out = static_cast<std::remove_reference_t<decltype(out)>>(*n);
    return std::nullopt;
  };
  auto yes_no = [&](bool& out) -> std::optional<std::string> {
    if (v != "yes" && v != "no") return "yes or no";
    out = v == "yes";
    return std::nullopt;
  };
  if (key == "open") {
    if (auto e = one_of(v, {"yes", "no", "busy"})) return e;
    d.open = v;
    return std::nullopt;
  }
  if (key == "answer") return yes_no(d.answer);
  if (key == "counters") return yes_no(d.counters);
  if (kCounterKeys.count(key)) {
    std::uint64_t n = 0;
    if (auto e = number(key.rfind("bytes", 0) == 0 ? 0xFFFFFFFFFFFFFFFFull : 0xFFFFFFFFull, n)) return e;
    d.counts[key] = n;
    return std::nullopt;
  }
  if (key == "blocks") return number(1ull << 48, d.blocks);
  if (key == "block_size") {
    if (auto e = number(1u << 16, d.block_size)) return e;
    return d.block_size == 0 ? std::optional<std::string>("above 0") : std::nullopt;
  }
  if (key == "defects") return number(8191, d.defects);
  if (key == "defect_format") return number(7, d.defect_format);
  if (key == "prefail") return yes_no(d.prefail);
  if (key == "prediction") {
    if (auto e = one_of(v, {"none", "failure", "warning", "clear"})) return e;
    d.prediction = v;
    return std::nullopt;
  }
  if (key == "minutes") return number(0xFFFFFFFF, d.minutes);
  if (key == "vendor_inquiry") return yes_no(d.vendor_inquiry);
  if (key == "vendor_page") return yes_no(d.vendor_page);
  if (key == "clean") {
    if (auto e = one_of(v, {"none", "required", "replace", "both"})) return e;
    d.clean = v;
    return std::nullopt;
  }
  if (key == "elements") return number(0xFFFF, d.elements);
  if (key == "state") {
    if (auto e = one_of(v, {"unknown", "ok", "degraded", "failed"})) return e;
    d.state = v;
    return std::nullopt;
  }
  if (key == "door") {
    if (auto e = one_of(v, {"none", "open", "closed"})) return e;
    d.door = v;
    return std::nullopt;
  }
  if (key == "temperature") return number(3, d.temperature);
  if (key == "redundancy") return number(3, d.redundancy);
  if (key == "hot_swap") return number(3, d.hot_swap);
  if (key == "moves") return number(0xFFFFFFFF, d.moves);
  return "unknown key";
}

void put_be(std::vector<std::uint8_t>& b, std::size_t off, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
}
void put_text(std::vector<std::uint8_t>& b, std::size_t off, std::size_t len, const std::string& s) {
  std::memset(b.data() + off, ' ', len);
  std::memcpy(b.data() + off, s.data(), std::min(len, s.size()));
}

// A LOG SENSE page from its parameters {code, value bytes}.
std::vector<std::uint8_t> log_page(std::uint8_t page, const std::vector<std::pair<int, std::vector<std::uint8_t>>>& params) {
  std::vector<std::uint8_t> out(4, 0);
  out[0] = page;
  for (const auto& [code, value] : params) {
    out.push_back(static_cast<std::uint8_t>(code >> 8));
    out.push_back(static_cast<std::uint8_t>(code));
    out.push_back(0x60);
    out.push_back(static_cast<std::uint8_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
  }
  put_be(out, 2, out.size() - 4, 2);
  return out;
}
std::vector<std::uint8_t> be_bytes(std::uint64_t v, int n) {
  std::vector<std::uint8_t> b(static_cast<std::size_t>(n));
  put_be(b, 0, v, n);
  return b;
}

// The answer to one command, or nullopt for CHECK CONDITION.
std::optional<std::vector<std::uint8_t>> answer(const Device& d, const std::uint8_t* cdb) {
  if (!d.answer) return std::nullopt;
  const bool disk = d.type == scsi::kTypeDisk;
  const bool tape = d.type == scsi::kTypeTape, changer = d.type == scsi::kTypeChanger;
  auto count = [&](const char* key) {
    const auto it = d.counts.find(key);
    return it == d.counts.end() ? 0 : it->second;
  };
  auto standard_inquiry = [&] {
    std::vector<std::uint8_t> b(96, 0);
    b[0] = static_cast<std::uint8_t>(d.type);
    b[1] = disk ? 0 : 0x80;
    b[2] = 3;
    b[3] = 2;
    b[4] = 91;
    put_text(b, 8, 8, d.vendor);
    put_text(b, 16, 16, d.product);
    put_text(b, 32, 4, d.revision);
    return b;
  };
  switch (cdb[0]) {
    case 0x12: {  // INQUIRY
      if ((cdb[1] & 1) == 0) return cdb[2] == 0 ? std::optional(standard_inquiry()) : std::nullopt;
      if (cdb[2] == 0x80) {
        std::vector<std::uint8_t> b(4 + d.serial.size(), 0);
        b[0] = static_cast<std::uint8_t>(d.type);
        b[1] = 0x80;
        b[3] = static_cast<std::uint8_t>(d.serial.size());
        std::memcpy(b.data() + 4, d.serial.data(), d.serial.size());
        return b;
      }
      if (cdb[2] == 0xCC && (tape || changer) && d.vendor_inquiry) return standard_inquiry();
      return std::nullopt;
    }
    case 0x25: {  // READ CAPACITY(10)
      if (!disk) return std::nullopt;
      std::vector<std::uint8_t> b(8, 0);
      const std::uint64_t last = d.blocks == 0 ? 0 : std::min<std::uint64_t>(d.blocks - 1, 0xFFFFFFFF);
      put_be(b, 0, last, 4);
      put_be(b, 4, d.block_size, 4);
      return b;
    }
    case 0x37: {  // READ DEFECT DATA(10)
      if (!disk) return std::nullopt;
      std::vector<std::uint8_t> b(4, 0);
      b[1] = static_cast<std::uint8_t>(0x10 | d.defect_format);
      put_be(b, 2, d.defects * (d.defect_format == 0 ? 4u : 8u), 2);
      return b;
    }
    case 0x1A: {  // MODE SENSE(6)
      const std::uint8_t page = cdb[2] & 0x3F;
      std::vector<std::uint8_t> b(4, 0);
      if (page == 0x1C && disk) {
        const std::uint8_t p[12] = {0x1C, 0x0A, static_cast<std::uint8_t>(d.prefail ? 0 : 0x08), 0x04, 0, 0, 0, 0,
                                    0,    0,    0,    1};
        b.insert(b.end(), p, p + sizeof p);
      } else if (page == 0x1D && changer) {
        std::vector<std::uint8_t> p(20, 0);
        p[0] = 0x1D;
        p[1] = 0x12;
        put_be(p, 4, 1, 2);             // one medium transport element
        put_be(p, 6, 0x0100, 2);        // storage elements from 100h
        put_be(p, 8, d.elements, 2);
        put_be(p, 14, 0x0200, 2);       // data transfer elements from 200h
        put_be(p, 16, 1, 2);
        b.insert(b.end(), p.begin(), p.end());
      } else {
        return std::nullopt;
      }
      b[0] = static_cast<std::uint8_t>(b.size() - 1);
      return b;
    }
    case 0x4D: {  // LOG SENSE
      const std::uint8_t page = cdb[2] & 0x3F;
      if ((page == 0x02 || page == 0x03) && (disk || tape)) {
        if (!d.counters) return std::nullopt;
        const bool w = page == 0x02;
        // Disks give the bytes processed as an 8-byte counter, tapes as 4 bytes.
        return log_page(page, {{0, be_bytes(0, 4)},
                               {1, be_bytes(0, 4)},
                               {2, be_bytes(count(w ? "rewrites" : "rereads"), 4)},
                               {3, be_bytes(count(w ? "corrected_write" : "corrected_read"), 4)},
                               {4, be_bytes(w ? 0 : count("ecc_read"), 4)},
                               {5, be_bytes(count(w ? "bytes_written" : "bytes_read"), disk ? 8 : 4)},
                               {6, be_bytes(count(w ? "hard_write" : "hard_read"), 4)}});
      }
      if (page == 0x2F && disk && d.prefail) {
        std::vector<std::uint8_t> sense = {0x5D, 0xFF, 38, 0};
        if (d.prediction == "failure") sense = {0x5D, 0x10, 38, 0};
        if (d.prediction == "warning") sense = {0x0B, 0x01, 38, 0};
        if (d.prediction == "clear") sense = {0x00, 0x00, 38, 0};
        return log_page(page, {{0, sense}, {3, be_bytes(d.minutes, 4)}});
      }
      if (page == 0x3E && (tape || changer) && d.vendor_page) {
        std::uint8_t b0 = 0, b1 = 0, b2 = 0;
        if (tape) {
          if (d.clean == "replace" || d.clean == "both") b0 |= 0x01;
          if (d.clean == "required" || d.clean == "both") b0 |= 0x04;
          return log_page(page, {{1, {b0, 0, 0, 0}}});
        }
        b0 = static_cast<std::uint8_t>((d.door == "open" ? 1 : d.door == "closed" ? 2 : 0) << 3);
        const int state = d.state == "ok" ? 1 : d.state == "degraded" ? 2 : d.state == "failed" ? 3 : 0;
        b1 = static_cast<std::uint8_t>(state | d.temperature << 2);
        b2 = static_cast<std::uint8_t>(d.redundancy | d.hot_swap << 2);
        return log_page(page, {{1, {b0, b1, b2, 0}}, {2, be_bytes(d.moves, 4)}});
      }
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

// Allocation length a command names.
std::size_t allocation(const std::uint8_t* cdb) {
  switch (cdb[0]) {
    case 0x12:
    case 0x1A: return cdb[4];
    case 0x4D:
    case 0x37: return static_cast<std::size_t>(cdb[7]) << 8 | cdb[8];
    case 0x25: return 8;
    default: return 0;
  }
}

const char* type_text(int type) {
  switch (type) {
    case scsi::kTypeDisk: return "Direct-Access";
    case scsi::kTypeTape: return "Sequential-Access";
    case scsi::kTypeChanger: return "Medium Changer";
    case scsi::kTypeCdrom: return "CD-ROM";
    default: return "Unknown";
  }
}

class ScsiModule;

class SgNode : public devserve::NodeHandler {
 public:
  SgNode(ScsiModule& m, int sg) : m_(m), sg_(sg) {}
  int open(devserve::File& f) override;
  long ioctl(devserve::File& f, unsigned long cmd, std::uint64_t arg) override;

 private:
  ScsiModule& m_;
  int sg_;
};

class ScsiModule : public Module {
 public:
  void layout(Simulator& sim) override { read_profile(sim.profile()); }

  void start(Simulator& sim) override {
    for (const Host& h : hosts_) {
      char text[256];
      if (h.driver == "aic7xxx") {
        std::snprintf(text, sizeof text, "Simulated aic7xxx host adapter, host %d\n%s\n", h.number,
                      h.pci_name.c_str());
        std::string t = text;
        if (h.pci_line) {
          std::snprintf(text, sizeof text, "Channel A, SCSI Id=7, PCI %02x/%02x/%x\n", h.bus, h.devfn >> 3,
                        h.devfn & 7);
          t += text;
        }
        sim.nodes().publish_file("/proc/scsi/aic7xxx/" + std::to_string(h.number), t);
      } else {
        std::snprintf(text, sizeof text,
                      "General information:\n  %s, host %d\n  On PCI bus %d, device %d, function %d, I/O base 0x%x\n",
                      h.pci_name.c_str(), h.number, h.bus, h.devfn >> 3, h.devfn & 7, h.io_base);
        sim.nodes().publish_file("/proc/scsi/" + h.driver + "/" + std::to_string(h.number), text);
        char key[64], line[96];
        std::snprintf(key, sizeof key, "scsi %s %06d", h.driver.c_str(), h.number);
        std::snprintf(line, sizeof line, "%04x-%04x : %s\n", h.io_base, h.io_base + 0xFF, h.driver.c_str());
        sim.set_proc_part("/proc/ioports", "", key, line);
      }
    }
    for (const Device& d : devices_) {
      char key[64], block[256];
      std::snprintf(key, sizeof key, "%06d:%03d:%03d:%03d", d.host, d.channel, d.id, d.lun);
      std::snprintf(block, sizeof block,
                    "Host: scsi%d Channel: %02d Id: %02d Lun: %02d\n  Vendor: %-8s Model: %-16s Rev: %-4s\n"
                    "  Type:   %-17s                ANSI SCSI revision: 03\n",
                    d.host, d.channel, d.id, d.lun, d.vendor.c_str(), d.product.c_str(), d.revision.c_str(),
                    type_text(d.type));
      sim.set_proc_part("/proc/scsi/scsi", "Attached devices:\n", key, block);
      // Disk and tape nodes are root's alone, as on a real machine.
      sim.nodes().add_node("/dev/sg" + std::to_string(d.sg), std::make_shared<SgNode>(*this, d.sg),
                           devserve::NodeOptions{.root_only = true});
    }
    sim.add_command("scsi", "scsi set <h:c:i:l> <key> <value>: SCSI device state",
                    [this](const std::vector<std::string>& a) { return command(a); });
    sim.add_show("scsi", [this] { return show(); });
  }

  // ---- served requests (node threads) ----
  int sg_open(int sg) {
    std::lock_guard<std::mutex> g(mu_);
    const Device* d = by_sg(sg);
    if (d == nullptr) return -ENODEV;
    if (d->open == "no") return -ENXIO;
    if (d->open == "busy") return -EBUSY;
    return 0;
  }

  long sg_ioctl(devserve::File& f, int sg, unsigned long cmd, std::uint64_t arg) {
    std::unique_lock<std::mutex> g(mu_);
    const Device* dev = by_sg(sg);
    if (dev == nullptr) return -ENODEV;
    const Device d = *dev;
    g.unlock();
    if (cmd == scsi::kGetScsiId) {
      scsi::ScsiId id{};
      id.host_no = d.host;
      id.channel = d.channel;
      id.scsi_id = d.id;
      id.lun = d.lun;
      id.scsi_type = d.type;
      return f.copy_to_user(arg, &id, sizeof id) == 0 ? 0 : -EFAULT;
    }
    if (cmd != scsi::kSendCommand) return -ENOTTY;
    std::uint8_t head[scsi::kCommandDataOffset + 16];
    if (f.copy_from_user(head, arg, sizeof head) != 0) return -EFAULT;
    scsi::CommandHeader h;
    std::memcpy(&h, head, sizeof h);
    const std::uint8_t* cdb = head + scsi::kCommandDataOffset;
    if (h.inlen != 0) return scsi::kCheckConditionResult;  // no command here sends data
    const auto a = answer(d, cdb);
    if (!a) return scsi::kCheckConditionResult;
    const std::size_t n = std::min({a->size(), allocation(cdb), static_cast<std::size_t>(h.outlen)});
    if (n > 0 && f.copy_to_user(arg + scsi::kCommandDataOffset, a->data(), n) != 0) return -EFAULT;
    return 0;
  }

 private:
  const Device* by_sg(int sg) const {
    for (const Device& d : devices_)
      if (d.sg == sg) return &d;
    return nullptr;
  }

  void read_profile(const Profile& p) {
    const PciModel pci = PciModel::from_profile(p);
    std::set<int> numbers;
    for (const Section* s : p.of_type("scsi-host")) {
      Host h;
      const auto n = parse_uint(s->arg, 999999);
      if (!n) s->fail("host", "a [scsi-host] section names its host number");
      h.number = static_cast<int>(*n);
      if (!numbers.insert(h.number).second) s->fail("host", "named twice");
      h.driver = s->get("driver");
      if (one_of(h.driver, {"ncr53c8xx", "sym53c8xx", "aic7xxx"})) s->fail("driver", "ncr53c8xx, sym53c8xx or aic7xxx");
      const auto bdf = parse_bdf(s->get("pci"));
      if (!bdf) s->fail("pci", "a PCI function BB:DD.F");
      h.bus = bdf->first;
      h.devfn = bdf->second;
      const PciFunction* fn = nullptr;
      for (const PciFunction& f : pci.functions())
        if (f.bus == h.bus && f.devfn() == h.devfn) fn = &f;
      if (fn == nullptr) s->fail("pci", "no [pci] section for " + s->get("pci"));
      if (fn->cfg[0x0B] != 0x01 || fn->cfg[0x0A] != 0x00) s->fail("pci", "not a SCSI controller (class 0100h)");
      h.pci_name = fn->name;
      const std::uint32_t bar0 = fn->cfg[0x10] | fn->cfg[0x11] << 8 | fn->cfg[0x12] << 16 | fn->cfg[0x13] << 24;
      if (bar0 & 1) h.io_base = static_cast<int>(bar0 & 0xFFFC);
      if (h.driver != "aic7xxx" && h.io_base == 0) s->fail("pci", "BAR0 of the controller is no I/O range");
      h.pci_line = s->get_bool("pci_line", true);
      hosts_.push_back(h);
    }
    std::set<int> used;
    std::set<std::string> addresses;
    for (const Section* s : p.of_type("scsi-dev")) {
      Device d;
      unsigned a[4];
      char extra;
      if (std::sscanf(s->arg.c_str(), "%u:%u:%u:%u%c", &a[0], &a[1], &a[2], &a[3], &extra) != 4 || a[1] > 7 ||
          a[2] > 15 || a[3] > 7)
        s->fail("device", "host:channel:id:lun (channel 0-7, id 0-15, LUN 0-7)");
      d.host = static_cast<int>(a[0]), d.channel = static_cast<int>(a[1]);
      d.id = static_cast<int>(a[2]), d.lun = static_cast<int>(a[3]);
      if (!numbers.count(d.host)) s->fail("device", "no [scsi-host " + std::to_string(d.host) + "]");
      if (!addresses.insert(d.address()).second) s->fail("device", "named twice");
      const auto t = kTypes.find(s->get("type", "disk"));
      if (t == kTypes.end()) s->fail("type", "disk, tape, changer or cdrom");
      d.type = t->second;
      auto text = [&](const char* key, std::size_t max) {
        std::string v = s->get(key, "");
        if (v.size() > max) s->fail(key, "longer than " + std::to_string(max) + " characters");
        return v;
      };
      d.vendor = text("vendor", 8);
      d.product = text("product", 16);
      d.revision = text("revision", 4);
      d.serial = text("serial", 16);
      if (s->has("sg")) {
        d.sg = static_cast<int>(s->get_uint("sg", 255));
        if (used.count(d.sg)) s->fail("sg", "used twice");
      }
      for (std::size_t i = 0; i < s->entries.size(); ++i) {
        const auto& [key, value] = s->entries[i];
        if (key == "type" || key == "vendor" || key == "product" || key == "revision" || key == "serial" || key == "sg")
          continue;
        if (auto e = apply(d, key, value)) s->fail(key, *e);
      }
      if (d.sg >= 0) used.insert(d.sg);
      devices_.push_back(d);
    }
    int next = 0;
    for (Device& d : devices_) {
      if (d.sg >= 0) continue;
      while (used.count(next)) ++next;
      d.sg = next;
      used.insert(next);
    }
  }

  std::string command(const std::vector<std::string>& a) {
    std::lock_guard<std::mutex> g(mu_);
    if (a.size() != 4 || a[0] != "set") throw CommandError("scsi set <h:c:i:l> <key> <value>");
    for (Device& d : devices_) {
      if (d.address() != a[1]) continue;
      Device changed = d;
      if (auto e = apply(changed, a[2], a[3])) throw CommandError(a[2] + ": " + *e);
      d = changed;
      return a[1] + " " + a[2] + " " + a[3] + "\n";
    }
    throw CommandError("no SCSI device " + a[1]);
  }

  std::string show() {
    std::lock_guard<std::mutex> g(mu_);
    std::ostringstream o;
    for (const Host& h : hosts_) o << "host " << h.number << " " << h.driver << " io 0x" << std::hex << h.io_base << std::dec << "\n";
    for (const Device& d : devices_) {
      o << d.address() << " /dev/sg" << d.sg << " " << type_text(d.type) << " \"" << d.vendor << "\" \"" << d.product
        << "\" open " << d.open << " answer " << (d.answer ? "yes" : "no");
      if (d.type == scsi::kTypeDisk) o << " prediction " << d.prediction;
      if (d.type == scsi::kTypeTape) o << " clean " << d.clean;
      if (d.type == scsi::kTypeChanger) o << " state " << d.state << " door " << d.door << " moves " << d.moves;
      o << "\n";
    }
    return o.str();
  }

  std::mutex mu_;
  std::vector<Host> hosts_;
  std::vector<Device> devices_;
};

int SgNode::open(devserve::File&) { return m_.sg_open(sg_); }

long SgNode::ioctl(devserve::File& f, unsigned long cmd, std::uint64_t arg) { return m_.sg_ioctl(f, sg_, cmd, arg); }

}  // namespace

TORVEX_SIM_MODULE("scsi", ScsiModule);

}  // namespace torvex::sim
