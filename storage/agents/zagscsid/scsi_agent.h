// The SCSI agent's work: at start the PCI SCSI controllers, their kernel hosts
// and the disks, tape drives and tape libraries behind them, with every
// registry object; at each poll the state of every known device, the
// condition roll-up and the traps 5008, 5009, 5013, 5014, 5017, 5018, 5019.
//
// The agent works in the package's registry root (the skeleton's working
// directory) and names its objects "scsi/<file>", so that an object's name is
// its registry path, which the peer needs to find a trap's object.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/agent.h"
#include "framework/obj.h"
#include "framework/queue.h"
#include "storage/agents/zagscsid/scsi_decode.h"

namespace zagscsid {

inline constexpr const char* kRegistryDir = "scsi";
// Highest generic node number the device probe tries (/dev/sg0 .. sg255).
inline constexpr int kMaxSgNode = 255;

class Agent {
 public:
  explicit Agent(TrapSender trap);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  enum class Start { kReady, kNoController };
  // The start-up: controllers, hosts, devices, identification, every object.
  // kNoController (nothing created) when the machine has no SCSI controller.
  Start init();
  // One poll: every device's state, the roll-up, traps. Always 0.
  int poll();
  // Removes every object file and the agent's directory (and an empty
  // "stsys" directory). Always 0.
  int cleanup();

  Q_NODE** objects() { return &obj_q_; }

  struct Disk {
    int controller = 0, bus = 0, target = 0;
    std::string product, revision, vendor, serial, path;
    int size = 0, condition = 2, prefail = 0;
    int prev_status = 2, cur_status = 2;
  };
  struct Tape {
    int controller = 0, bus = 0, target = 0, lun = 0;
    std::string path, product, name, serial, firmware, vendor;
    int type = 1, condition = 2, magazine = 1, library_drive = 3;
    int prev_status = 0, cur_status = 0, prev_clean_req = 0, cur_clean_req = 0;
    int prev_clean_repl = 0, cur_clean_repl = 0;
  };
  struct Library {
    int controller = 0, bus = 0, target = 0, lun = 0;
    std::string path, name, serial, firmware, vendor;
    bool autoloader = false;
    std::vector<std::uint8_t> drives;  // 4-byte entries, at most two
    int prev_state = 0, cur_state = 0, prev_door = 0, cur_door = 0;
  };
  struct Controller {
    int index = 0, bus = 0, model = 1, slot = 0, io_base = 0;
    int condition = 2, prev_condition = 2;
    std::string host;
    std::vector<Disk> disks;
    std::vector<Tape> tapes;
    std::vector<Library> libraries;
  };
  const std::vector<Controller>& controllers() const { return ctrls_; }

 private:
  struct Node {
    std::string host, path;
    int channel = 0, id = 0, lun = 0, type = 0;
  };

  obj_t* make(const std::string& file, int index_count, std::size_t first_row, std::size_t rows);
  obj_t* find(const std::string& file);
  Controller* controller_of(const std::string& host);

  void discover_devices(std::vector<Node>& disks, std::vector<Node>& tapes, std::vector<Node>& changers);
  int get_bus_index(const PciController& entry);
  void init_disk(const Node& n);
  void init_tape(const Node& n);
  void init_changer(const Node& n, const std::string& serial);
  void build_library_drive_lists();

  void create_mib();
  void create_controller_objects(const Controller& c);
  void create_disk_objects(Disk& d);
  void create_tape_objects(Tape& t);
  void create_library_objects(Library& l);
  void create_id(int controller, int bus, int target, int type, int type_ext, int location,
                 const std::string& model, const std::string& firmware, const std::string& vendor);

  int update_disk(Disk& d);
  int update_tape(Tape& t);
  int update_library(Library& l);
  int update_controller_status();
  void send_scsi_trap(int trap_id, obj_t* obj);

  TrapSender trap_;
  Q_NODE* obj_q_ = nullptr;
  obj_t* mib_ = nullptr;
  std::vector<PciController> table_;
  std::vector<Controller> ctrls_;
  bool slot_map_read_ = false;
  std::vector<std::uint8_t> slot_map_;
};

}  // namespace zagscsid
