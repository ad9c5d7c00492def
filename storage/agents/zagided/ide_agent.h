// The IDE agent's work: discovery of IDE controllers, ATA disks, IDE RAID
// logical drives and ATAPI devices on the first poll, the status pass on every
// later poll, the registry objects and the traps 14004 (disk) and 14005
// (logical drive).
//
// The agent works in the package's registry root (the skeleton's working
// directory) and names its objects "ide/<file>", so that an object's name is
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
#include "storage/agents/zagided/ide_decode.h"

namespace zagided {

inline constexpr const char* kRegistryDir = "ide";
inline constexpr int kDiskTrap = 14004;
inline constexpr int kLogDrvTrap = 14005;
inline constexpr std::size_t kDiskTableSize = 8;

class Agent {
 public:
  explicit Agent(TrapSender trap);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Creates the registry directory and the "mib" object. 0 / -1.
  int init();
  // One poll: controller table, then discovery (first poll) or status pass.
  int poll();
  // Removes every object file, and the directory when nothing else is left.
  int cleanup();

  Q_NODE** objects() { return &obj_q_; }
  int raid_driver() const { return ami_; }
  bool raid_controller_present() const { return beast_; }

 private:
  struct DiskNode {
    int controller = 0, disk = 0, status = 0, condition = 0, smart = 0;
    bool raid = false;
    std::string device;  // "/dev/hdX" of a plain disk
  };
  struct ControllerNode {
    int index = 0, condition = 2;
    std::vector<DiskNode> disks;
  };
  struct DiskTableEntry {
    int controller = 0, disk = 0, ld = -1, member = -1;
    std::string serial;
  };
  struct RaidRecord {
    int index = 0;
    std::string model = "AMI Controller", revision;
    int slot = 0;
  };
  struct PlainDisk {
    char letter;
  };

  obj_t* obj_init(unsigned data_size, unsigned item_count, unsigned index_count,
                  const std::string& file, const MIB_INFO* table);
  obj_t* find(const std::string& file);
  ControllerNode* node(int controller);

  void refresh_controllers();
  const PciController* entry_for(int controller) const;
  void discover();
  bool discover_raid();
  void scan_proc_ide();
  void init_controller(int controller);
  void init_plain_disk(int controller, int channel, int disk, int unit, char letter);
  void init_raid_disk(int controller, int channel, int disk, int unit);
  void finish_disk(obj_t* obj, DiskNode n);
  void init_logdrv(int controller, int logdrv);
  void init_atapi(int controller, int channel, int device, int unit, char letter, int type);
  std::optional<std::string> rom_revision(std::uint32_t subsystem_id) const;

  bool read_raid(int fd);
  void scan_drives();
  void status_check();
  void update_controller_status(int controller, int condition);
  int update_disk_status(int controller, int disk, int status, bool from_raid_driver);
  int update_logdrv_status(int controller, int logdrv, std::uint32_t status, int rebuilding_disk);

  TrapSender trap_;
  Q_NODE* obj_q_ = nullptr;
  bool first_ = true;
  int ami_ = 0;
  bool beast_ = false;
  std::vector<PciController> ctrls_;
  std::vector<ControllerNode> nodes_;
  std::vector<DiskTableEntry> disk_table_;
  RaidRecord raid_record_;
  std::optional<ControllerData> controller_data_;
  std::optional<RaidInfo> raid_, prev_raid_;
  std::optional<SparePool> spare_, prev_spare_;
  std::uint16_t trap_seq_ = 0;
};

}  // namespace zagided
