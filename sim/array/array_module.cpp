// Simulated array controllers behind the older drive-array driver (qdx) and
// the command-interface driver (kdxis): a torvexsim module.
//
// Profile sections:
//
//   [array NAME]               one controller
//   driver = kdxis             qdx, kdxis, vqxfc (an array box on the fibre-channel
//                              host-adapter driver) or none (reached by other modules)
//   boxes = NAME NAME          kdxis: storage boxes behind the controller ([array
//                              NAME] with driver none), at level-1 bus 0 and
//                              targets 1, 2, ... (mode 3)
//   sd = a                     vqxfc: the box's node /dev/sd<letter>; pci then
//                              names the host adapter's function (boxes on one
//                              function share a port)
//   wwnn = ...   wwpn = ...    world-wide names (inquiry page 0xC0; the node
//                              name also in the storage-system information)
//   node = 0                   controller number on the driver (default: next)
//   pci = 05:00.0              its [pci] section: bus and device/function of
//                              the PCI information; the board id is that
//                              function's subsystem dword
//   board = 0x40800E11         board id word (default: from pci)
//   pci_info = fail            the PCI-information request fails
//   driver_version = 2.4.6     the driver's version (first controller of a driver)
//   firmware = 2.50            marketing = B
//   large_map = yes            the large drive map (buses x drives_per_bus)
//   buses = 2                  drives_per_bus = 16 (large map; the small map has 2 x 7)
//   redundancy = active        none, active or standby
//   pair = 5 6                 the two slots the controller reports for its pair
//   partner = NAME             a standby controller shares NAME's storage
//   redundant_mode = 1   failure = 0   (redundancy mode, failure reason)
//   serial = ...   accel_serial = ...
//   chassis_serial = ...       the enclosure's serial number (sense subsystem information)
//   access_module = 0x07 0x40  daughter = 1   compat_port = 1
//   perf = 100 1 12 4000 5     ticks version busy commands latency
//   blink_rate = 150           how fast a blink's time left falls, per second
//   box_name = ...             the controller parameters' hardware name (0x64)
//   temp_levels = 60 70 55     its warning, shutdown and condition-reset degrees
//   surface_delay = 150        surface analysis delay, tenths of a second (0x70)
//
//   [array-unit NAME.U]        logical drive U (1, 2, ... in order)
//   fault_tolerance = raid5    none raid4 raid1 raid5 adg
//   drives = 0.0 0.1 0.2       members as BUS.POSITION
//   spares = 1.0
//   status = ok                ok failed unconfigured recovering ready rebuilding
//                              wrong-drive bad-connect overheating shutdown
//                              expanding not-available queued, or a number
//   size_mb = 8678   stripe = 16 (KB)   blocks_per_drive   blocks_left
//   accelerated = yes          spare_status = 0x01
//   failed = 1.0               members the logical drive reports failed
//   perf = W R Q H M RA SR SW  per-unit performance counters
//   signature = 0x12345601     configuration signature (default: from the controller name and U)
//
//   [array-drive NAME.B.P]     a physical drive (members and spares without a
//   model, serial, firmware    section get default values)
//   blocks = 71132960   block_size = 512   present = yes   external = no
//   transfer = 0x0C   transfer2 = 0   monitoring = 0x05
//   predictive = no            a predicted failure (identify byte 0x68 bit 1)
//   threshold = no             reported in the threshold violation status
//   funct_thresholds = 146 148 150  threshold page words of tests 1-3 (0xFFFF: none)
//   exceeded = 28 40           flag words (0xA4, byte offsets) marked exceeded
//   funct = 60 70 40 20 0 0    functional tests: page 0x200 and 0x10200 values
//                              of tests 1, 2, 3. Other monitor counters read
//                              offset x 100 + drive (32-bit) or offset + drive
//                              (16-bit); thresholds 1000 + offset / 100 + offset.
//
//   [array-box NAME.B]         a storage box on bus B (from 0)
//   vendor, model (9 characters; the reply's model text goes on with the id),
//   id = 1XEE DT               box id text: backplane version, total bays (hex,
//                              third), placement (fourth: E external, I internal),
//                              duplex option (sixth and seventh: DT, DB)
//   firmware, serial
//   board_revision = 1   hot_plug = 0x0007 (SCSI ids of hot-plug bays)
//   fan = ok                   ok failed degraded absent
//   temperature = ok           ok degraded failed absent
//   panel = in                 in removed absent
//   power = ok                 ok degraded absent
//   new_style = no             a new-style backplane (bus parameters byte 0x109 bit 2);
//                              its drives' identify replies name box 1 on the
//                              bus and their bay, position + 1
//   supplies = ok ok           power supplies 1 and 2: ok failed absent
//   temperatures = 30 31 32    sensors 1-3 in degrees; temp_limit = 55, temp_hysteresis = 50
//                              (with power, fan and temperature: the enclosure pages
//                              131-133 and 135 read at target 7 of the bus)
//
//   [array-tape NAME.B.T]      a tape drive on bus B (from 0), SCSI id T
//   vendor = TORVEX   product = AIT 50   serial   revision = 4.1B   subtype = 0
//   rewrites, rereads, errors, bytes   log page 2/3 counters
//   cleaning = 0x05000000      log page 0x3E parameter 1 (cleaning_length 1 or 4)
//   clean_count = 0
//   page_cc_product            the maker's inquiry page CCh (product; page_cc_revision)
//
//   [array-accel NAME]         the controller's accelerator board
//   status = enabled           enabled temporary permanent disabled
//   memory = 48  read_memory = 16  total_memory = 64  memory_unit = 0
//   batteries = 2  battery_failed = 0  recharging = 0  (bits 0-3)
//   bad_data = no  error_code = 0  read_errors = 0  write_errors = 0
//
//   [vqxfc]                    the host-adapter driver
//   plain = b                  letters of plain disks (not boxes) it serves
//   driver_version = 2.1.3     loaded = yes
//
// Control commands ("torvexsim ctl array ..."):
//   array NAME unit U status S [left N]     logical-drive status, blocks left
//   array NAME unit U spare building|active|inactive [replacing B.P]
//   array NAME unit U delete                its configuration deleted: not counted,
//                                           no configuration, status unconfigured;
//                                           the other units keep their numbers
//   array NAME accel status enabled|temporary|permanent|disabled
//   array NAME accel bad-data on|off
//   array NAME accel battery FAILED RECHARGING   battery bits (0-0xF each)
//   array NAME failure N                    redundancy failure reason
//   array NAME fail CMD|all|off             BMIC commands that fail
//   array NAME drive B.P pull|insert | predict on|off | threshold on|off
//   array NAME box B fan|temperature|panel|power STATE
//   array NAME box B supply 1|2 ok|failed|absent | box B temp 1|2|3 DEGREES
//   array NAME drive B.P exceeded OFFSET...|none
//   array NAME box-name [TEXT]              the controller parameters' hardware name
//   array NAME clock SECONDS                the controller clock of the identify reply
//   array NAME tape B.T remove|insert | clean required|replace|both|off
//     | sense ua N|not-ready|gone|no-answer|off (SCSI commands behind a box)
//     | log rewrites|rereads|errors|bytes|clean_count N
//   array NAME event CLASS SUB DETAIL [TEXT] a controller event (notify-on-event)
//   array NAME not-ready on|off             BMIC commands answer 2/04/01
//   array NAME reset                        the next BMIC command answers 6/29
//   array failover NAME                     NAME and its partner swap roles
//   array vqxfc|kdxis|qdx load|unload       a driver (its nodes and /proc lines)
//   array vqxfc remove|add LETTER           one of its nodes goes or comes back
//   array kdxis|qdx remove|add N            node c<N>d0 goes or comes back
//   array log                               the request log's last lines
#include <algorithm>
#include <map>
#include <sstream>

#include "sim/array/drivers.h"
#include "sim/module.h"
#include "sim/simulator.h"

namespace torvex::sim::array {

void register_drivers(Simulator& sim, ArrayDrivers* d);

namespace {

class ArrayModule : public Module {
 public:
  void layout(Simulator& sim) override { configs_ = controllers_from_profile(sim.profile()); }

  void start(Simulator& sim) override {
    sim_ = &sim;
    std::uint32_t qdx_version = 0x020406, kdxis_version = 0x010002;
    bool qdx_set = false, kdxis_set = false;
    for (const auto& c : configs_) {
      if (c.driver_version.empty()) continue;
      if (c.driver == "qdx" && !qdx_set) qdx_version = version_word(c.driver_version), qdx_set = true;
      if (c.driver == "kdxis" && !kdxis_set) kdxis_version = version_word(c.driver_version), kdxis_set = true;
    }
    for (const auto& c : configs_) {
      d_.controllers.push_back(c.controller);
      if (c.driver == "vqxfc") {
        vqxfc(sim).add_box(host_box(c));
        continue;
      }
      std::unique_ptr<ArrayDriver>* drv = c.driver == "qdx" ? &d_.qdx : c.driver == "kdxis" ? &d_.kdxis : nullptr;
      if (drv == nullptr) continue;
      if (!*drv)
        *drv = std::make_unique<ArrayDriver>(sim, c.driver == "qdx" ? ArrayDriver::Kind::kQdx : ArrayDriver::Kind::kKdxis,
                                             c.driver == "qdx" ? qdx_version : kdxis_version, d_.log);
      const int n = (*drv)->attach(c.controller, c.node);
      if (!c.boxes.empty()) {
        std::vector<ArrayDriver::Box> boxes;
        for (const auto& name : c.boxes) {
          ArrayDriver::Box b;
          b.target = static_cast<std::uint32_t>(boxes.size() + 1);
          for (const auto& other : configs_)
            if (other.controller->name() == name && other.driver == "none") b.controller = other.controller;
          if (!b.controller) throw ProfileError("[array " + c.controller->name() + "] boxes: no [array " + name + "] with driver none");
          boxes.push_back(b);
        }
        (*drv)->set_boxes(n, std::move(boxes));
      }
    }
    if (const Section* v = sim.profile().first("vqxfc")) {
      std::istringstream in(v->get("plain", ""));
      std::string w;
      while (in >> w) {
        if (w.size() != 1 || w[0] < 'a' || w[0] > 'z') v->fail("plain", "letters a-z");
        vqxfc(sim).add_plain(w[0]);
      }
    }
    if (d_.vqxfc) {
      const Section* v = sim.profile().first("vqxfc");
      if (v == nullptr || v->get_bool("loaded", true)) d_.vqxfc->set_loaded(true);
    }
    register_drivers(sim, &d_);
    sim.add_command("array", "array NAME unit|accel|failure|fail ... | array failover NAME | array log: array controllers",
                    [this](const std::vector<std::string>& a) { return command(a); });
    sim.add_show("array", [this] { return show(); });
  }

  void stop(Simulator& sim) override { register_drivers(sim, nullptr); }

 private:
  std::string command(const std::vector<std::string>& a) {
    if (a.empty()) throw CommandError("array NAME ... | array failover NAME | array log");
    if (a[0] == "log") {
      const auto lines = d_.log.lines();
      std::string out;
      for (std::size_t i = lines.size() > 50 ? lines.size() - 50 : 0; i < lines.size(); ++i) out += lines[i] + "\n";
      return out;
    }
    if ((a[0] == "kdxis" || a[0] == "qdx") && a.size() == 2 && (a[1] == "load" || a[1] == "unload")) {
      auto& drv = a[0] == "kdxis" ? d_.kdxis : d_.qdx;
      if (!drv) throw CommandError("no " + a[0] + " controllers in the profile");
      drv->set_loaded(a[1] == "load");
      return a[0] + " " + a[1] + "ed\n";
    }
    if ((a[0] == "kdxis" || a[0] == "qdx") && a.size() == 3 && (a[1] == "remove" || a[1] == "add")) {
      auto& drv = a[0] == "kdxis" ? d_.kdxis : d_.qdx;
      if (!drv) throw CommandError("no " + a[0] + " controllers in the profile");
      int n = -1;
      try {
        std::size_t used = 0;
        n = std::stoi(a[2], &used);
        if (used != a[2].size()) n = -1;
      } catch (const std::exception&) {
      }
      if (n < 0) throw CommandError("array " + a[0] + " remove|add N: N is a controller number");
      drv->set_node(n, a[1] == "add");
      return a[0] + " c" + a[2] + "d0 " + (a[1] == "add" ? "added\n" : "removed\n");
    }
    if (a[0] == "vqxfc") {
      if (!d_.vqxfc) throw CommandError("no vqxfc boxes in the profile");
      if (a.size() == 2 && (a[1] == "load" || a[1] == "unload")) {
        d_.vqxfc->set_loaded(a[1] == "load");
        return "vqxfc " + a[1] + "ed\n";
      }
      if (a.size() == 3 && (a[1] == "remove" || a[1] == "add") && a[2].size() == 1) {
        d_.vqxfc->set_node(a[2][0], a[1] == "add");
        return "/dev/sd" + a[2] + (a[1] == "add" ? " added\n" : " removed\n");
      }
      throw CommandError("array vqxfc load|unload | array vqxfc remove|add LETTER");
    }
    if (a[0] == "failover") {
      if (a.size() != 2) throw CommandError("array failover NAME");
      auto c = d_.find(a[1]);
      if (!c || c->redundancy() == 0) throw CommandError("no redundant controller " + a[1]);
      std::string out;
      for (const auto& other : d_.controllers)
        if (other->storage() == c->storage() && other->redundancy() != 0) {
          other->set_redundancy(other->redundancy() == 1 ? 2 : 1);
          out += other->name() + (other->redundancy() == 1 ? " active\n" : " standby\n");
        }
      return out;
    }
    auto c = d_.find(a[0]);
    if (!c) throw CommandError("no array controller " + a[0]);
    return c->control(std::vector<std::string>(a.begin() + 1, a.end()));
  }

  std::string show() const {
    std::string out;
    for (const auto& c : d_.controllers) out += c->show();
    if (d_.vqxfc) out += d_.vqxfc->show();
    return out.empty() ? "no array controllers\n" : out;
  }

  HostAdapterDriver& vqxfc(Simulator& sim) {
    if (!d_.vqxfc) {
      const Section* v = sim.profile().first("vqxfc");
      d_.vqxfc = std::make_unique<HostAdapterDriver>(
          sim, v != nullptr && v->has("driver_version") ? version_word(v->get("driver_version")) : 0x020103, d_.log);
    }
    return *d_.vqxfc;
  }

  // A box on the host-adapter driver: the adapters' functions in profile
  // order are its hosts, boxes on one function its targets.
  HostAdapterDriver::BoxNode host_box(const ControllerConfig& c) {
    HostAdapterDriver::BoxNode b;
    const Identity& id = c.controller->identity();
    b.letter = c.sd;
    b.controller = c.controller;
    b.bus = id.pci_bus;
    b.devfn = id.pci_devfn;
    // The host adapter answers with its own board word; the box's identify
    // reply carries the controller's.
    b.board = id.adapter_board != 0 ? id.adapter_board : id.board;
    b.pci_info = id.pci_info;
    const int key = id.pci_bus << 8 | id.pci_devfn;
    auto it = std::find(host_keys_.begin(), host_keys_.end(), key);
    if (it == host_keys_.end()) it = host_keys_.insert(host_keys_.end(), key);
    b.host = static_cast<std::uint32_t>(it - host_keys_.begin());
    b.target = static_cast<std::uint32_t>(targets_[key]++);
    return b;
  }

  Simulator* sim_ = nullptr;
  std::vector<int> host_keys_;
  std::map<int, int> targets_;
  std::vector<ControllerConfig> configs_;
  ArrayDrivers d_;
};

}  // namespace

TORVEX_SIM_MODULE("array", ArrayModule);

}  // namespace torvex::sim::array
