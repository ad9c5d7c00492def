// Simulated fibre-channel adapters (drivers qla2x00, qla2200, qla2300), the
// fabric ports they discover and the array controllers behind them.
//
// Each driver with at least one adapter serves /proc/scsi/<driver>/HbaApiNode
// (platform/fc/ql_ioctl.h): start, select an instance on the descriptor, the
// node, port, discovered-port, discovered-target and chip queries, event
// registration, NVRAM and the FCP SCSI pass-through. A pass-through to an
// array port reaches the array controller model (sim/array) of the profile's
// [array NAME] section: BMIC commands (SCSI op 0x26/0x27) at LUN 0, SCSI
// commands for a drive at LUN {bus + 1, target} and for a logical drive at
// LUN {0x40, n}. Every pass-through is logged decoded in
// /var/log/torvexsim/fc.log under the root.
//
// Profile sections:
//
//   [fc-adapter NAME]          one adapter; instances of a driver are numbered
//                              in profile order
//   driver = qla2300           qla2x00, qla2200 or qla2300
//   pci = 03:02.0              its [pci] section (chip query: ids, bus, devfn)
//   wwnn = 20:00:00:e0:8b:01:02:03    wwpn = 21:00:00:e0:8b:01:02:03
//   port_id = 0x0a0b0c         fabric address: domain, area, loop address
//   state = online             online, offline, diagnostics or a driver number
//   mode = 1                   port mode (1: PortType 5, else 6)
//   fc4 = 0x1   active_fc4 = 0x1   (bit 0 FCP, bit 1 IP)
//   supported_speed = 2   speed = 2   (1, 2, 4 Gbit/s)
//   serial = 21 34 12 00       the node's four serial bytes ("A70196")
//   model = QLA2340   manufacturer = QLogic Corporation
//   driver_version = 6.04.02   firmware = 3.01.18   optrom = 1.34
//   hardware = REV-B           NVRAM hardware version text (16 bytes at 112)
//   host = 2                   SCSI host number
//   ports = ctl-a switch-1     the ports it discovers, in order ([fc-port NAME])
//
//   [fc-port NAME]             a port on the fabric
//   kind = array               array, switch, device or silent (never answers)
//   array = NAME               the [array NAME] controller behind it (kind array)
//   wwnn = ...   wwpn = ...   port_id = 0x021300
//   loop = 5                   a loop device with this loop id (else fabric)
//   type = 0x0D   vendor = TORVEX   product = FC SWITCH   (INQUIRY; arrays: 0x0C)
//   ip = 192.168.1.10   gateway = 192.168.1.1   netmask = 255.255.255.0
//   name = fabric-a   link = up|down   (a switch's information buffer: READ
//                              BUFFER mode 1 buffer 1, 352 bytes)
//
// Control commands ("torvexsim ctl fc ..."):
//   fc port ADAPTER online|offline|diagnostics   the adapter port's state
//   fc disc ADAPTER PORT ok|unreadable|gone      a discovered port can be read,
//                                                cannot be read, or is gone
//   fc add ADAPTER PORT                          ADAPTER discovers PORT (last)
//   fc query ADAPTER node|port|disc|target|chip|nvram|fcp ok|STATUS
//                                                that query answers the driver
//                                                status (7 and 8 still answer)
//   fc roles PORT                                the array behind PORT and its
//                                                partner swap active and standby
//   fc switch PORT ip|gateway|netmask A.B.C.D    a switch's information
//   fc switch PORT name TEXT | link up|down
//   fc switch PORT unreachable|reachable         its information read is not
//                                                answered (its inquiry still is)
//   fc log                                       the pass-through log's last lines
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/array/bmic.h"
#include "platform/devseam/devserve.h"
#include "platform/fc/ql_ioctl.h"
#include "platform/root.h"
#include "sim/array/box.h"
#include "sim/array/drivers.h"
#include "sim/module.h"
#include "sim/pci.h"
#include "sim/simulator.h"

namespace torvex::sim {
namespace {

inline constexpr const char* kFcLog = "/var/log/torvexsim/fc.log";

using array::Wwn;
using array::parse_wwn;

// One fabric port, filled by read_profile and linked to its controller in start. After that just
// the switch fields, ip to unreachable, are changed by control commands, under mu_; kind, name and
// the WWNs stay fixed, which is why run can read them without the lock.
struct FcPort {
  std::string name;
  std::string kind = "device";  // array, switch, device, silent
  std::string array;            // controller name
  // Set for array ports in start and null for the other kinds. The roles command tests it to
  // refuse a port without a controller.
  std::shared_ptr<array::Controller> controller;
  Wwn wwnn{}, wwpn{};
  std::uint32_t port_id = 0;
  // A value of 0 or more makes the driver records show a loop device: the low address byte is 0
  // and the loop id goes in LoopID. With -1 the type is marked as fabric and LoopID is 0x81.
  int loop = -1;  // loop id, -1: fabric device
  std::uint8_t type = 0;
  std::string vendor, product;
  // A switch's information buffer.
  std::array<std::uint8_t, 4> ip{}, gateway{}, netmask{};
  std::string switch_name;
  bool link = true;
  bool unreachable = false;
};

// Turns dotted text into four bytes, or nothing if it is malformed. Both the profile and the
// switch command use it, so they accept the same forms.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(const std::string& text) {
  std::array<std::uint8_t, 4> a{};
  unsigned v[4];
  char tail = 0;
  if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &v[0], &v[1], &v[2], &v[3], &tail) != 4) return std::nullopt;
  for (int i = 0; i < 4; ++i) {
    if (v[i] > 255) return std::nullopt;
    a[i] = static_cast<std::uint8_t>(v[i]);
  }
  return a;
}

// One adapter and the state the control commands can change: the port state, the discovered list
// and the forced query statuses. Everything else is what the profile gave and is copied into the
// driver's answers.
struct Adapter {
  std::string name, driver;
  int instance = 0;  // within its driver
  std::uint8_t bus = 0, devfn = 0;
  std::uint16_t vendor = 0, device = 0, subvendor = 0, subdevice = 0;
  Wwn wwnn{}, wwpn{};
  std::uint32_t port_id = 0;
  std::uint16_t state = 0, mode = 1;
  std::uint8_t fc4 = 1, active_fc4 = 1, supported_speed = 2, speed = 2;
  std::uint8_t serial[4] = {};
  std::string model, manufacturer, driver_version, firmware, optrom, hardware;
  std::uint8_t host = 0;
  struct Discovered {
    // Points into the module's ports_ map, whose nodes do not move, so several adapters can share
    // one port and a control change to it shows through all of them.
    FcPort* port;
    // When false the port keeps its place and still counts, but the disc and target queries answer
    // DEV_NOT_FOUND. A pass-through does not look at this flag.
    bool readable = true;
  };
  // The position is the Instance number a discovery query asks for, so order matters and removing
  // an entry renumbers those after it.
  std::vector<Discovered> ports;
  // Holds just the queries forced to a status; a missing key means a normal answer. The keys are
  // the words accepted by "fc query" and must match those given to answer_fails.
  std::map<std::string, std::uint32_t> query_status;  // query -> driver status
  bool events = false;
};

std::string wwn_text(const std::uint8_t* w) {
  char b[32];
  std::snprintf(b, sizeof b, "%02x%02x%02x%02x%02x%02x%02x%02x", w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]);
  return b;
}

// Copies at most n bytes and writes no terminator or padding. Callers pass zeroed fields, so a
// shorter text ends in zeros, while one that fills the field has no terminator.
void put_text(std::uint8_t* out, std::size_t n, const std::string& s) {
  std::memcpy(out, s.data(), std::min(n, s.size()));
}

// Fibre-channel address bytes as the driver reports them: {0, domain, area,
// loop address}; a loop device's loop address is left for the reader to fix.
void id_bytes(std::uint32_t port_id, bool loop, std::uint8_t out[4]) {
  // Port id 0x0a0b0c becomes {0, 0x0a, 0x0b, 0x0c}; with loop set the last byte becomes 0 instead
  // of 0x0c.
  out[0] = 0;
  out[1] = static_cast<std::uint8_t>(port_id >> 16);
  out[2] = static_cast<std::uint8_t>(port_id >> 8);
  out[3] = loop ? 0 : static_cast<std::uint8_t>(port_id);
}

class FcModule;

// Serves the node of one driver. It holds no adapter state of its own: the selection lives on the
// open descriptor, and the rest is in the module, which it refers to and does not own.
class HbaNode : public devserve::NodeHandler {
 public:
  HbaNode(FcModule& m, std::string driver) : m_(m), driver_(std::move(driver)) {}
  int open(devserve::File& f) override {
    // Each open gets its own int, so two descriptors on one node can have different adapters
    // selected. It starts at 0, so a query sent without SETINSTANCE goes to the driver's first
    // adapter.
    f.private_data = std::make_shared<int>(0);  // the selected instance
    return 0;
  }
  long ioctl(devserve::File& f, unsigned long cmd, std::uint64_t arg) override;

 private:
  FcModule& m_;
  std::string driver_;
};

// Holds the adapters and ports and answers both the driver nodes and the control commands. layout
// must run before start, since start links controllers and creates nodes from what the profile
// reading stored. A request goes from ioctl to request, then to query or pass_through; a
// pass-through continues through command and run to the port's model.
class FcModule : public Module {
 public:
  void layout(Simulator& sim) override { read_profile(sim.profile()); }

  void start(Simulator& sim) override {
    sim_ = &sim;
    // Without any adapter or port in the profile there are no nodes, no "fc" command and no "fc"
    // show entry.
    if (adapters_.empty() && ports_.empty()) return;
    array::ArrayDrivers* arrays = array::array_drivers(sim);
    // Controllers are looked up here, not while reading the profile. A missing array module and an
    // unknown controller name give the same profile error, so past this loop an array port has a
    // controller and run can dereference it.
    for (auto& [name, p] : ports_) {
      if (p.kind != "array") continue;
      p.controller = arrays != nullptr ? arrays->find(p.array) : nullptr;
      if (!p.controller) throw ProfileError("[fc-port " + name + "]: no [array " + p.array + "] controller");
    }
    // The map reduces the adapters to distinct driver names: two qla2300 and one qla2200 give two
    // nodes, not three.
    std::map<std::string, bool> drivers;
    for (const Adapter& a : adapters_) drivers[a.driver] = true;
    for (const auto& [driver, _] : drivers) {
      char path[256];
      std::snprintf(path, sizeof path, qlfc::kNodePathFormat, driver.c_str());
      sim.nodes().add_node(path, std::make_shared<HbaNode>(*this, driver), devserve::NodeOptions{true, 0600});
    }
    sim.add_command("fc", "fc port|disc|add|query|roles|switch|log ...: fibre-channel adapters and ports",
                    [this](const std::vector<std::string>& a) { return command(a); });
    sim.add_show("fc", [this] { return show(); });
  }

  // Common entry for all nodes. Errors of the call itself, such as unreadable memory, a wrong
  // signature or an unknown command, return a negative errno and leave the caller's block
  // unwritten. Driver-level failures return 0 and are told in ext.Status.
  long ioctl(devserve::File& f, const std::string& driver, unsigned long cmd, std::uint64_t arg) {
    qlfc::EXT_IOCTL ext;
    if (f.get_user(ext, arg) != 0) return -EFAULT;
    if (std::memcmp(ext.Signature, qlfc::EXT_SIGNATURE, 4) != 0) return -EINVAL;
    int& selected = *static_cast<int*>(f.private_data.get());
    // A unique_lock rather than a lock_guard, because pass_through has to release it while the
    // port's model works.
    std::unique_lock<std::mutex> g(mu_);
    ext.Status = qlfc::EXT_STATUS_OK;
    ext.DetailStatus = 0;
    // Rebuilt on each call in profile order, the order in which read_profile numbers instances, so
    // the index here equals Adapter::instance. Profile order qla2300, qla2200, qla2300 gives the
    // qla2300 node indexes 0 and 1.
    std::vector<Adapter*> mine;
    for (Adapter& a : adapters_) {
      if (a.driver == driver) mine.push_back(&a);
    }
    switch (cmd) {
      case qlfc::EXT_CC_STARTIOCTL:
        // The number of adapters of this driver is returned in the Instance field.
        ext.Instance = static_cast<std::uint16_t>(mine.size());
        break;
      case qlfc::EXT_CC_SETINSTANCE:
        // An instance out of range leaves the earlier selection in force.
        if (ext.Instance < mine.size()) {
          selected = ext.Instance;
          ext.HbaSelect = mine[ext.Instance]->host;
        } else {
          ext.Status = qlfc::EXT_STATUS_INVALID_PARAM;
        }
        break;
      default: {
        if (selected < 0 || static_cast<std::size_t>(selected) >= mine.size()) {
          ext.Status = qlfc::EXT_STATUS_DEV_NOT_FOUND;
          break;
        }
        Adapter& a = *mine[static_cast<std::size_t>(selected)];
        const long r = request(f, a, cmd, ext, g);
        if (r != 0) return r;
      }
    }
    // The block is written back even when a query failed at driver level, since Status,
    // DetailStatus and ResponseLen reach the caller through it alone.
    return f.put_user(arg, ext) == 0 ? 0 : -EFAULT;
  }

 private:
  friend class HbaNode;

  // A failing query answers its status; 7 and 8 still answer the data.
  bool answer_fails(Adapter& a, const std::string& query, qlfc::EXT_IOCTL& ext) {
    // Sets ext.Status to the forced status even when it returns false. The caller then fills in
    // its data and leaves Status alone unless it meets a failure of its own, so an overrun or
    // underrun arrives together with the record.
    auto it = a.query_status.find(query);
    if (it == a.query_status.end()) return false;
    ext.Status = it->second;
    return it->second != qlfc::EXT_STATUS_DATA_OVERRUN && it->second != qlfc::EXT_STATUS_DATA_UNDERRUN;
  }

  template <typename T>
  long respond(devserve::File& f, qlfc::EXT_IOCTL& ext, const T& record) {
    const std::uint32_t n = std::min<std::uint32_t>(ext.ResponseLen, sizeof record);
    if (n != 0 && f.copy_to_user(ext.ResponseAdr, &record, n) != 0) return -EFAULT;
    ext.ResponseLen = n;
    return 0;
  }

  // Handles the commands that need a selected adapter. A return of 0 makes ioctl write ext back;
  // anything else is passed on as an errno. The lock is handed in for pass_through alone.
  long request(devserve::File& f, Adapter& a, unsigned long cmd, qlfc::EXT_IOCTL& ext,
               std::unique_lock<std::mutex>& g) {
    switch (cmd) {
      case qlfc::EXT_CC_QUERY: return query(f, a, ext);
      case qlfc::EXT_CC_REG_AEN: {
        qlfc::EXT_REG_AEN reg{};
        if (ext.RequestLen < sizeof reg || f.get_user(reg, ext.RequestAdr) != 0) return -EFAULT;
        // The flag is just remembered and printed by show; GET_AEN answers with an empty list
        // either way.
        a.events = reg.Enable != 0;
        return 0;
      }
      case qlfc::EXT_CC_GET_AEN: ext.ResponseLen = 0; return 0;
      case qlfc::EXT_CC_GET_NVRAM: {
        if (answer_fails(a, "nvram", ext)) return 0;
        std::uint8_t nvram[qlfc::kNvramSize] = {};
        // The rest of the image stays zero. A hardware text longer than 16 bytes is cut, so it
        // cannot run into the bytes after the field.
        put_text(nvram + qlfc::kNvramHardwareVersion, 16, a.hardware);
        const std::uint32_t n = std::min<std::uint32_t>(ext.ResponseLen, sizeof nvram);
        if (n != 0 && f.copy_to_user(ext.ResponseAdr, nvram, n) != 0) return -EFAULT;
        ext.ResponseLen = n;
        return 0;
      }
      case qlfc::EXT_CC_SEND_FCP_PASSTHRU: return pass_through(f, a, ext, g);
      default: return -EINVAL;
    }
  }

  // Each case first asks answer_fails, then builds a zeroed record and sends it with respond.
  // Unlike an unknown command, an unknown SubCode is a driver status and not an errno.
  long query(devserve::File& f, Adapter& a, qlfc::EXT_IOCTL& ext) {
    switch (ext.SubCode) {
      case qlfc::EXT_SC_QUERY_HBA_NODE: {
        if (answer_fails(a, "node", ext)) return 0;
        qlfc::EXT_HBA_NODE n{};
        std::memcpy(n.WWNN, a.wwnn.data(), 8);
        put_text(n.Manufacturer, sizeof n.Manufacturer, a.manufacturer);
        put_text(n.Model, sizeof n.Model, a.model);
        std::memcpy(n.SerialNum, a.serial, 4);
        put_text(n.DriverVersion, sizeof n.DriverVersion, a.driver_version);
        put_text(n.FWVersion, sizeof n.FWVersion, a.firmware);
        put_text(n.OptRomVersion, sizeof n.OptRomVersion, a.optrom);
        n.PortCount = 1;
        return respond(f, ext, n);
      }
      case qlfc::EXT_SC_QUERY_HBA_PORT: {
        if (answer_fails(a, "port", ext)) return 0;
        qlfc::EXT_HBA_PORT p{};
        std::memcpy(p.WWPN, a.wwpn.data(), 8);
        // The adapter's own address keeps its low byte, hence false for loop.
        id_bytes(a.port_id, false, p.Id);
        p.State = a.state;
        p.Mode = a.mode;
        // Unreadable ports are counted as well, so a reader walking Instance from 0 to the count
        // meets DEV_NOT_FOUND at their places instead of a shorter list.
        p.DiscPortCount = static_cast<std::uint16_t>(a.ports.size());
        p.DiscTargetCount = p.DiscPortCount;
        p.PortSupportedFC4Types = a.fc4;
        p.PortActiveFC4Types = a.active_fc4;
        p.PortSupportedSpeed = a.supported_speed;
        p.PortSpeed = a.speed;
        return respond(f, ext, p);
      }
      case qlfc::EXT_SC_QUERY_DISC_PORT:
      case qlfc::EXT_SC_QUERY_DISC_TGT: {
        const bool target = ext.SubCode == qlfc::EXT_SC_QUERY_DISC_TGT;
        if (answer_fails(a, target ? "target" : "disc", ext)) return 0;
        // The bound is tested first, so the readable flag is not read past the end of the list.
        if (ext.Instance >= a.ports.size() || !a.ports[ext.Instance].readable) {
          ext.Status = qlfc::EXT_STATUS_DEV_NOT_FOUND;
          return 0;
        }
        const FcPort& port = *a.ports[ext.Instance].port;
        qlfc::EXT_DISC_PORT d{};
        std::memcpy(d.WWNN, port.wwnn.data(), 8);
        std::memcpy(d.WWPN, port.wwpn.data(), 8);
        id_bytes(port.port_id, port.loop >= 0, d.Id);
        d.Type = port.loop >= 0 ? 0 : qlfc::EXT_DEF_FABRIC_DEV;
        // The target id is simply the position in the list, so it changes when an earlier port is
        // removed.
        d.TargetId = ext.Instance;
        if (!target) {
          // 0x81 is 129, above the highest loop id of 126 that the profile accepts, so a fabric
          // port cannot be mistaken for a loop device.
          d.LoopID = static_cast<std::uint16_t>(port.loop >= 0 ? port.loop : 0x81);
          return respond(f, ext, d);
        }
        qlfc::EXT_DISC_TARGET t{};
        // Copies the fields ahead of LunCount in one go, which needs both records to have the same
        // layout up to there. LoopID is set separately below because d.LoopID is filled on the
        // port path alone.
        std::memcpy(&t, &d, offsetof(qlfc::EXT_DISC_TARGET, LunCount));
        t.LoopID = static_cast<std::uint16_t>(port.loop >= 0 ? port.loop : 0x81);
        return respond(f, ext, t);
      }
      case qlfc::EXT_SC_QUERY_CHIP: {
        if (answer_fails(a, "chip", ext)) return 0;
        qlfc::EXT_CHIP c{};
        c.VendorId = a.vendor;
        c.DeviceId = a.device;
        c.SubVendorId = a.subvendor;
        c.SubSystemId = a.subdevice;
        c.PciBusNumber = a.bus;
        // A devfn holds the slot above three function bits: 02.0 is 0x10, and 0x10 >> 3 gives slot
        // 2. PciDevFunc gets the whole byte.
        c.PciSlotNumber = static_cast<std::uint16_t>(a.devfn >> 3);
        c.PciDevFunc = a.devfn;
        return respond(f, ext, c);
      }
      default:
        ext.Status = qlfc::EXT_STATUS_INVALID_PARAM;
        return 0;
    }
  }

  // A command for one port: 0 and the data, or a SCSI status with sense.
  struct Outcome : array::BoxOutcome {
    // False means that nothing came back at all, which pass_through reports as EXT_STATUS_ERR. A
    // command the port refuses is still answered, with a SCSI status and sense.
    bool answered = true;
  };

  // Runs the command and builds the text for the log. It must be called without mu_ held, since
  // run can take that lock for a switch.
  Outcome command(FcPort& port, std::uint16_t lun, const std::uint8_t* cdb, std::uint8_t* data, std::uint32_t length,
                  std::string& what) {
    Outcome o = run(port, lun, cdb, data, length);
    what = o.what;
    if (cdb[0] != 0x26 && cdb[0] != 0x27) {
      char hex[40];
      // Each step writes two digits and a terminator that the next step overwrites, so 16 bytes
      // need 33 of the 40 characters.
      for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", cdb[i]);
      what += std::string(" cdb ") + hex;
    }
    return o;
  }

  // Chooses the model by port kind. The order matters: a silent port is handled before any command
  // is looked at, and a switch's READ BUFFER at LUN 0 is taken out before the branch that knows
  // nothing but INQUIRY.
  Outcome run(FcPort& port, std::uint16_t lun, const std::uint8_t* cdb, std::uint8_t* data, std::uint32_t length) {
    Outcome o;
    if (port.kind == "silent") {
      o.answered = false;
      o.what = "no answer";
      return o;
    }
    if (port.kind == "switch" && cdb[0] == 0x3C && lun == 0) return read_buffer(port, cdb, data, length);
    if (port.kind != "array") {
      if (cdb[0] == 0x12 && lun == 0) {
        array::put_inquiry(o, data, length, port.type, port.vendor, port.product);
        o.what = "inquiry";
      } else {
        // Sense key 5 with code 0x20 is illegal request, invalid operation code. An INQUIRY to a
        // LUN other than 0 ends here too.
        array::check_condition(o, 0x05, 0x20);
        o.what = "unsupported";
      }
      return o;
    }
    array::BoxFace face;
    // The defaults for arrays are applied here because read_profile leaves the vendor and product
    // of an array port empty when they are not given.
    face.vendor = port.vendor.empty() ? "TORVEX" : port.vendor;
    face.product = port.product.empty() ? "FC ARRAY" : port.product;
    // The high byte and the low byte of the LUN go in separately: 0x4002 becomes 0x40 and 2,
    // logical drive 2, and 0x0103 becomes 1 and 3, bus 0 target 3. The cast assigns the base part
    // alone, so answered stays true.
    static_cast<array::BoxOutcome&>(o) = array::box_command(*port.controller, face, lun >> 8, lun & 0xFF, cdb, data, length);
    return o;
  }

  // READ BUFFER of a switch: mode 1 buffer 1 is its information.
  Outcome read_buffer(FcPort& port, const std::uint8_t* cdb, std::uint8_t* data, std::uint32_t length) {
    Outcome o;
    // std::mutex is not recursive, so this would deadlock if pass_through had not released the
    // lock first.
    std::lock_guard<std::mutex> g(mu_);  // the port's fields change under control commands
    if (port.unreachable) {
      o.answered = false;
      o.what = "read buffer: no answer";
      return o;
    }
    // The mode is in the low five bits of byte 1, so the upper three are ignored. Code 0x24 below
    // is an invalid field in the command, as opposed to an unknown command.
    if ((cdb[1] & 0x1F) != 1 || cdb[2] != 1) {
      array::check_condition(o, 0x05, 0x24);
      o.what = "read buffer: mode or buffer not supported";
      return o;
    }
    std::uint8_t info[352] = {};
    info[2] = port.link ? 0x80 : 0;
    std::memcpy(info + 4, port.ip.data(), 4);
    std::memcpy(info + 8, port.gateway.data(), 4);
    std::memcpy(info + 12, port.netmask.data(), 4);
    // From offset 32 there is room for 320 bytes. Names are held to 255 characters where they are
    // set, so at least one zero follows the name.
    std::memcpy(info + 32, port.switch_name.data(), std::min<std::size_t>(port.switch_name.size(), sizeof info - 32));
    // Bytes 6 to 8 are a big-endian 24-bit length: 00 01 60 asks for 352 bytes.
    const std::uint32_t asked = static_cast<std::uint32_t>(cdb[6]) << 16 | static_cast<std::uint32_t>(cdb[7]) << 8 | cdb[8];
    // The smallest of what the command asks, what the buffer holds and what exists: asking for 512
    // with a 256-byte buffer moves 256.
    o.moved = std::min<std::uint32_t>({asked, length, static_cast<std::uint32_t>(sizeof info)});
    std::memcpy(data, info, o.moved);
    o.what = "read buffer";
    return o;
  }

  // Finds the port by its WWPN, runs the command with the lock released, logs it and translates
  // the outcome. ResponseAdr and ResponseLen describe the data buffer in both directions, and the
  // request block at RequestAdr is written back when there is a SCSI status to report. It is
  // entered and left with g locked.
  long pass_through(devserve::File& f, Adapter& a, qlfc::EXT_IOCTL& ext, std::unique_lock<std::mutex>& g) {
    qlfc::EXT_FC_SCSI_PASSTHRU pass;
    if (ext.RequestLen < sizeof pass || f.get_user(pass, ext.RequestAdr) != 0) return -EFAULT;
    if (answer_fails(a, "fcp", ext)) return 0;
    FcPort* port = nullptr;
    for (auto& d : a.ports) {
      // Only ports this adapter discovers can be reached, so one set to "gone" is not found even
      // though it still exists in ports_.
      if (std::memcmp(d.port->wwpn.data(), pass.FCScsiAddr.DestAddr, 8) == 0) port = d.port;
    }
    // Any adapter state other than 0 (online) looks to the caller as if the port were not there.
    if (pass.FCScsiAddr.DestType != qlfc::EXT_DEF_DESTTYPE_WWPN || a.state != 0 || port == nullptr) {
      ext.Status = qlfc::EXT_STATUS_DEV_NOT_FOUND;
      ext.ResponseLen = 0;
      return 0;
    }
    // The length comes from the caller, so the cap limits the allocation. A larger request is
    // served as 65536 bytes.
    const std::uint32_t length = std::min<std::uint32_t>(ext.ResponseLen, 65536);
    std::vector<std::uint8_t> data(length);
    if (pass.Direction == qlfc::EXT_DEF_SCSI_PASSTHRU_DATA_OUT && length != 0 &&
        f.copy_from_user(data.data(), ext.ResponseAdr, length) != 0) {
      return -EFAULT;
    }
    // The reference outlives the unlock because entries of ports_ are not removed, while the
    // adapter's list of discovered ports may change in the meantime.
    FcPort& target = *port;
    g.unlock();  // the controller model has its own lock
    std::string what;
    Outcome o = command(target, pass.FCScsiAddr.Lun, pass.Cdb, data.data(), length, what);
    char line[160];
    std::snprintf(line, sizeof line, "%s -> %s lun %04x: ", a.name.c_str(), target.name.c_str(), pass.FCScsiAddr.Lun);
    // Logging comes before the check for an answer, so commands to silent or unreachable ports are
    // recorded too. Only the prefix goes through the fixed buffer; the description is appended as
    // a string and is not cut by it.
    devserve::append_line(root_path(kFcLog), line + what);
    g.lock();
    if (!o.answered) {
      ext.Status = qlfc::EXT_STATUS_ERR;
      ext.ResponseLen = 0;
      return 0;
    }
    if (pass.Direction == qlfc::EXT_DEF_SCSI_PASSTHRU_DATA_IN && o.moved != 0 &&
        f.copy_to_user(ext.ResponseAdr, data.data(), o.moved) != 0) {
      return -EFAULT;
    }
    // Reports the bytes actually moved, which may be fewer than the buffer holds. This happens
    // before the SCSI status is looked at, so a failed command has its count as well.
    ext.ResponseLen = o.moved;
    if (o.status != 0) {
      ext.Status = qlfc::EXT_STATUS_SCSI_STATUS;
      // The SCSI status and the flag saying that sense data is present share this one word.
      ext.DetailStatus = o.status | (o.sense.empty() ? 0 : qlfc::EXT_DETAIL_SENSE_VALID);
      pass.SenseLength = static_cast<std::uint16_t>(o.sense.size());
      std::memcpy(pass.SenseData, o.sense.data(), o.sense.size());
      // The sense bytes are inside the request structure, so it has to be copied back whole for
      // the caller to see them.
      if (f.put_user(ext.RequestAdr, pass) != 0) return -EFAULT;
    }
    return 0;
  }

  // Reads the ports first, because adapters name them and keep pointers to the map's entries. The
  // checks rely on fail not returning: the code after them dereferences the value just tested.
  void read_profile(const Profile& p) {
    for (const Section* s : p.of_type("fc-port")) {
      FcPort port;
      port.name = s->arg;
      // A repeated name is refused because storing it would overwrite the earlier port.
      if (port.name.empty() || ports_.count(port.name)) s->fail("name", "each [fc-port] needs its own name");
      port.kind = s->get("kind", "device");
      if (port.kind != "array" && port.kind != "switch" && port.kind != "device" && port.kind != "silent")
        s->fail("kind", "array, switch, device or silent");
      port.array = s->get("array", "");
      if (port.kind == "array" && port.array.empty()) s->fail("array", "an array port names its [array] controller");
      auto wwn = [&](const char* key) {
        auto w = parse_wwn(s->get(key));
        if (!w) s->fail(key, "8 bytes in hexadecimal");
        return *w;
      };
      port.wwnn = wwn("wwnn");
      port.wwpn = wwn("wwpn");
      port.port_id = static_cast<std::uint32_t>(s->get_uint("port_id", 0, 0xFFFFFF));
      // Read just when the key is present, so that leaving it out keeps -1 and is distinct from
      // loop = 0.
      if (s->has("loop")) port.loop = static_cast<int>(s->get_uint("loop", 126));
      // The limit 0x1F is the five-bit device type of INQUIRY. run uses this value for switches
      // and devices; an array's inquiry does not take it from here.
      port.type = static_cast<std::uint8_t>(s->get_uint("type", port.kind == "switch" ? 0x0D : 0x00, 0x1F));
      port.vendor = s->get("vendor", port.kind == "switch" ? "TORVEX" : "");
      port.product = s->get("product", port.kind == "switch" ? "FC SWITCH" : "");
      auto ipv4 = [&](const char* key) {
        auto v = parse_ipv4(s->get(key, "0.0.0.0"));
        if (!v) s->fail(key, "an address A.B.C.D");
        return *v;
      };
      port.ip = ipv4("ip");
      port.gateway = ipv4("gateway");
      port.netmask = ipv4("netmask");
      port.switch_name = s->get("name", "");
      if (port.switch_name.size() > 255) s->fail("name", "at most 255 characters");
      const std::string link = s->get("link", "up");
      if (link != "up" && link != "down") s->fail("link", "up or down");
      port.link = link == "up";
      ports_[port.name] = port;
    }
    const PciModel pci = PciModel::from_profile(p);
    std::map<std::string, int> instances;
    for (const Section* s : p.of_type("fc-adapter")) {
      Adapter a;
      a.name = s->arg;
      a.driver = s->get("driver", "qla2300");
      if (a.driver != "qla2x00" && a.driver != "qla2200" && a.driver != "qla2300")
        s->fail("driver", "qla2x00, qla2200 or qla2300");
      // Counts separately for each driver: a qla2200 listed between two qla2300 gets 0, and the
      // qla2300 get 0 and 1.
      a.instance = instances[a.driver]++;
      auto bdf = parse_bdf(s->get("pci"));
      if (!bdf) s->fail("pci", "BB:DD.F of a [pci] section");
      const PciFunction* fn = nullptr;
      for (const PciFunction& x : pci.functions()) {
        // The section is matched by bus and devfn, and the chip ids come from its configuration
        // space, so they are not repeated in the adapter section.
        if (x.bus == bdf->first && x.devfn() == bdf->second) fn = &x;
      }
      if (fn == nullptr) s->fail("pci", "no [pci " + s->get("pci") + "] section");
      a.bus = fn->bus;
      a.devfn = fn->devfn();
      // Configuration space is little-endian: bytes 34 12 give 0x1234. Offsets 0 and 2 hold the
      // vendor and device ids, 0x2C and 0x2E the subsystem ids.
      a.vendor = static_cast<std::uint16_t>(fn->cfg[0] | fn->cfg[1] << 8);
      a.device = static_cast<std::uint16_t>(fn->cfg[2] | fn->cfg[3] << 8);
      a.subvendor = static_cast<std::uint16_t>(fn->cfg[0x2C] | fn->cfg[0x2D] << 8);
      a.subdevice = static_cast<std::uint16_t>(fn->cfg[0x2E] | fn->cfg[0x2F] << 8);
      auto wwn = [&](const char* key) {
        auto w = parse_wwn(s->get(key));
        if (!w) s->fail(key, "8 bytes in hexadecimal");
        return *w;
      };
      a.wwnn = wwn("wwnn");
      a.wwpn = wwn("wwpn");
      a.port_id = static_cast<std::uint32_t>(s->get_uint("port_id", 0, 0xFFFFFF));
      a.state = state_of(s->get("state", "online"), [&] { s->fail("state", "online, offline, diagnostics or 0-65535"); });
      a.mode = static_cast<std::uint16_t>(s->get_uint("mode", 1, 0xFFFF));
      a.fc4 = static_cast<std::uint8_t>(s->get_uint("fc4", 1, 255));
      a.active_fc4 = static_cast<std::uint8_t>(s->get_uint("active_fc4", 1, 255));
      a.supported_speed = static_cast<std::uint8_t>(s->get_uint("supported_speed", 2, 255));
      a.speed = static_cast<std::uint8_t>(s->get_uint("speed", 2, 255));
      std::istringstream serial(s->get("serial", "00 00 00 00"));
      for (int i = 0; i < 4; ++i) {
        std::string b;
        // The 0x prefix makes each word hexadecimal, so "21" is 33. Fewer than four words fails
        // here; words after the fourth are not read.
        auto v = (serial >> b) ? parse_uint("0x" + b, 255) : std::nullopt;
        if (!v) s->fail("serial", "four bytes in hexadecimal");
        a.serial[i] = static_cast<std::uint8_t>(*v);
      }
      a.model = s->get("model", "QLA2340");
      a.manufacturer = s->get("manufacturer", "QLogic Corporation");
      a.driver_version = s->get("driver_version", "6.04.02");
      a.firmware = s->get("firmware", "3.01.18");
      a.optrom = s->get("optrom", "1.34");
      a.hardware = s->get("hardware", "");
      a.host = static_cast<std::uint8_t>(s->get_uint("host", 2, 255));
      std::istringstream names(s->get("ports", ""));
      // The order of the names becomes the Instance order of the discovery queries.
      for (std::string n; names >> n;) {
        auto it = ports_.find(n);
        if (it == ports_.end()) s->fail("ports", "no [fc-port " + n + "]");
        a.ports.push_back({&it->second, true});
      }
      adapters_.push_back(a);
    }
  }

  // Maps the three words to 0, 1 and 2 and takes other text as a number up to 65535. The error
  // goes through the callback so that the profile and the control command each raise their own
  // kind.
  static std::uint16_t state_of(const std::string& word, const std::function<void()>& fail) {
    if (word == "online") return 0;
    if (word == "offline") return 1;
    if (word == "diagnostics") return 2;
    auto n = parse_uint(word, 0xFFFF);
    if (!n) fail();
    return static_cast<std::uint16_t>(n.value_or(0));
  }

  // Returns the adapter named by argument i. A missing argument matches nothing and gives the same
  // CommandError as an unknown name.
  Adapter& adapter_arg(const std::vector<std::string>& a, std::size_t i) {
    for (Adapter& x : adapters_) {
      if (a.size() > i && x.name == a[i]) return x;
    }
    throw CommandError("no [fc-adapter " + (a.size() > i ? a[i] : std::string()) + "]");
  }

  // Handles the control commands. log and roles come before the lock because neither touches what
  // mu_ guards: one reads a file, the other uses a controller link fixed in start and passes the
  // work to the array command. The remaining commands run under the lock, so a driver request does
  // not see a half-made change.
  std::string command(const std::vector<std::string>& a) {
    const std::string what = a.empty() ? "" : a[0];
    if (what == "log") {
      std::ifstream in(root_path(kFcLog));
      std::vector<std::string> lines;
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      std::string out;
      // Starts 50 lines from the end: with 120 lines it begins at index 70, and with 50 or fewer
      // at 0.
      for (std::size_t i = lines.size() > 50 ? lines.size() - 50 : 0; i < lines.size(); ++i) out += lines[i] + "\n";
      return out;
    }
    if (what == "roles") {
      if (a.size() != 2 || !ports_.count(a[1]) || !ports_[a[1]].controller) throw CommandError("fc roles ARRAY-PORT");
      return sim_->run_command({"array", "failover", ports_[a[1]].controller->name()});
    }
    std::lock_guard<std::mutex> g(mu_);
    if (what == "port") {
      Adapter& ad = adapter_arg(a, 1);
      if (a.size() != 3) throw CommandError("fc port ADAPTER online|offline|diagnostics");
      ad.state = state_of(a[2], [] { throw CommandError("online, offline, diagnostics or a number"); });
      return ad.name + " port " + a[2] + "\n";
    }
    if (what == "disc" || what == "add") {
      Adapter& ad = adapter_arg(a, 1);
      // The existence test must come before ports_[...], which would otherwise create an empty
      // port for an unknown name.
      if (a.size() < 3 || !ports_.count(a[2])) throw CommandError("fc " + what + " ADAPTER PORT ...");
      FcPort* port = &ports_[a[2]];
      auto it = std::find_if(ad.ports.begin(), ad.ports.end(), [&](const Adapter::Discovered& d) { return d.port == port; });
      if (what == "add") {
        if (it != ad.ports.end()) throw CommandError(port->name + " is already discovered by " + ad.name);
        ad.ports.push_back({port, true});
        return ad.name + " discovers " + port->name + "\n";
      }
      if (a.size() != 4 || it == ad.ports.end()) throw CommandError("fc disc ADAPTER PORT ok|unreadable|gone");
      if (a[3] == "gone") {
        // Later ports move down one place: with A, B and C, removing A makes B Instance 0. The
        // port itself stays in ports_, and "fc add" puts it back at the end.
        ad.ports.erase(it);
      } else if (a[3] == "ok" || a[3] == "unreadable") {
        // Unlike "gone", this keeps the entry and so the numbering of the others.
        it->readable = a[3] == "ok";
      } else {
        throw CommandError("fc disc ADAPTER PORT ok|unreadable|gone");
      }
      return ad.name + " " + port->name + " " + a[3] + "\n";
    }
    if (what == "query") {
      Adapter& ad = adapter_arg(a, 1);
      static const char* kQueries[] = {"node", "port", "disc", "target", "chip", "nvram", "fcp"};
      if (a.size() != 4 || std::find(std::begin(kQueries), std::end(kQueries), a[2]) == std::end(kQueries))
        throw CommandError("fc query ADAPTER node|port|disc|target|chip|nvram|fcp ok|STATUS");
      if (a[3] == "ok") {
        ad.query_status.erase(a[2]);
      } else {
        auto n = parse_uint(a[3], 0xFFFFFFFF);
        // Zero is refused as a forced status; "ok" is the way back to a normal answer.
        if (!n || *n == 0) throw CommandError("a driver status: a number above 0, or ok");
        ad.query_status[a[2]] = static_cast<std::uint32_t>(*n);
      }
      return ad.name + " " + a[2] + " " + a[3] + "\n";
    }
    if (what == "switch") {
      const char* usage = "fc switch PORT ip|gateway|netmask A.B.C.D | name TEXT | link up|down | unreachable|reachable";
      if (a.size() < 3 || !ports_.count(a[1]) || ports_[a[1]].kind != "switch") throw CommandError(usage);
      FcPort& p = ports_[a[1]];
      if (a.size() == 3 && (a[2] == "unreachable" || a[2] == "reachable")) {
        p.unreachable = a[2] == "unreachable";
      } else if (a.size() == 4 && (a[2] == "ip" || a[2] == "gateway" || a[2] == "netmask")) {
        auto v = parse_ipv4(a[3]);
        // Checked before the assignment, so a bad address leaves the old one in place.
        if (!v) throw CommandError("an address A.B.C.D");
        (a[2] == "ip" ? p.ip : a[2] == "gateway" ? p.gateway : p.netmask) = *v;
      } else if (a.size() >= 4 && a[2] == "name") {
        std::string name = a[3];
        // The arguments arrive split into words, so a name with spaces is joined again with single
        // spaces before its length is checked.
        for (std::size_t i = 4; i < a.size(); ++i) name += " " + a[i];
        if (name.size() > 255) throw CommandError("a name of at most 255 characters");
        p.switch_name = name;
      } else if (a.size() == 4 && a[2] == "link" && (a[3] == "up" || a[3] == "down")) {
        p.link = a[3] == "up";
      } else {
        throw CommandError(usage);
      }
      return p.name + " " + a[2] + (a.size() > 3 ? " " + a[3] : "") + "\n";
    }
    throw CommandError("fc port|disc|add|query|roles|log|switch ...");
  }

  // Lists each adapter with its ports in discovery order. The state is printed as the driver
  // number, so offline shows as 1.
  std::string show() {
    std::lock_guard<std::mutex> g(mu_);
    std::ostringstream o;
    for (const Adapter& a : adapters_) {
      o << a.name << " " << a.driver << " instance " << a.instance << " wwpn " << wwn_text(a.wwpn.data()) << " state "
        << a.state << (a.events ? " events" : "") << "\n";
      for (const auto& d : a.ports) {
        o << "  " << d.port->name << " " << d.port->kind << " wwpn " << wwn_text(d.port->wwpn.data())
          << (d.readable ? "" : " (unreadable)") << "\n";
      }
    }
    return o.str();
  }

  // Guards the adapters' changeable state, the switch fields and the selections on open
  // descriptors. It is released while a pass-through runs and taken again by read_buffer, so code
  // called from run must not assume it is held.
  std::mutex mu_;
  Simulator* sim_ = nullptr;
  // Filled while reading the profile and not resized afterwards, which keeps the Adapter
  // references in ioctl and pass_through valid, even while the lock is released.
  std::vector<Adapter> adapters_;
  // A map because its entries keep their addresses as others are added; Discovered::port and the
  // reference used during a pass-through depend on that.
  std::map<std::string, FcPort> ports_;
};

// Defined down here because it needs the complete FcModule. Passing the driver name lets one
// module serve all the nodes.
long HbaNode::ioctl(devserve::File& f, unsigned long cmd, std::uint64_t arg) { return m_.ioctl(f, driver_, cmd, arg); }

}  // namespace

TORVEX_SIM_MODULE("fc", FcModule);

}  // namespace torvex::sim
