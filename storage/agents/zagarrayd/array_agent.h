// The drive-array agent's work: one refresh pass over every array controller
// (do_qdx): discovery at the first pass, controller identification, drive
// maps and per-drive data, then the object families of each controller and
// their traps; and the agent-wide group objects (do_misc).
//
// The agent works in the package's registry root and names its objects
// "qdx/<file>" and "stsys/<file>", so that an object's name is its registry
// path (the peer reads a trap's object by that name).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "framework/agent.h"
#include "framework/obj.h"
#include "framework/queue.h"
#include "storage/agents/zagarrayd/array_access.h"
#include "storage/agents/zagarrayd/array_decode.h"

namespace zagarrayd {

inline constexpr const char* kAgentDir = "qdx";
inline constexpr const char* kStorageDir = "stsys";
// The agent's own files in the storage-system directory (match_pattern
// patterns): its boxes and the storage-system group.
inline constexpr const char* kStorageFiles[] = {"ss.*", "mib"};
inline constexpr int kDefaultRefreshPeriod = 8;

// One item of an object kind: name, size, type, access (state: enabled).
struct ItemDef {
  const char* name;
  unsigned short size;
  unsigned char type;
  unsigned char access;
};

// Data size of an object of these items: the values, then 4 bytes that carry
// no item.
template <std::size_t N>
constexpr unsigned item_data_size(const ItemDef (&items)[N]) {
  unsigned s = 4;
  for (const auto& d : items) s += d.size;
  return s;
}

class ArrayAgent {
 public:
  // objects: the list the agent keeps its objects on (the skeleton's obj_Q,
  // which its SET handling searches).
  ArrayAgent(Io& io, Q_NODE** objects, TrapSender trap);
  ~ArrayAgent();
  ArrayAgent(const ArrayAgent&) = delete;
  ArrayAgent& operator=(const ArrayAgent&) = delete;

  // Results of do_qdx.
  static constexpr int kPassDone = 0, kPassFailed = 1, kNoDriver = 2;
  // One refresh pass; kNoDriver when neither array driver is loaded (the
  // message is printed: the program exits with status 0).
  int do_qdx();
  // The group objects; 0, or 1 when an object is missing or cannot be made.
  int do_misc();

  void set_release(const std::string& release) { release_ = release; }
  void set_poll_time(unsigned seconds) { poll_time_ = seconds; }
  int refresh_period() const { return refresh_period_; }
  void set_refresh_period(int period) { refresh_period_ = period; }
  // The refresh period the agent returns to when a blink has run down.
  void set_default_refresh_period(int period) { default_period_ = period; }

  // ---- for tests ----
  const Stages& stages() const { return stages_; }
  const PairTable& pairs() const { return pairs_; }
  std::size_t device_count() const { return devices_.size(); }
  std::string device_name(std::size_t i) const { return devices_[i].name; }
  int device_slot(std::size_t i) const { return devices_[i].slot; }
  int controller_condition(int slot) const { return slot >= 0 && slot < kSlots ? slots_[slot].ctlr_cond : 0; }

 private:
  struct Device {
    std::string name;
    int fd = -1;
    Gen gen = Gen::kQdx;
    std::uint8_t slot = 0;
    bool in_use = false;
    int tape = -1;
  };

  // Per drive of a slot.
  struct DriveBuffers {
    std::array<std::uint8_t, 128> id{};
    std::array<std::uint8_t, 256> page{}, page_alt{};
    std::array<std::uint8_t, 160> thresholds{};
    std::array<std::uint8_t, 128> flags{};
  };
  struct DriveState {
    std::unique_ptr<DriveBuffers> buf;
    bool has_record = false;
    int funct[3] = {0, 0, 0};
    std::uint8_t condition = 0;
    int prefail = 0;
    std::uint8_t prev_thresh = 1, prev_status = 2;
    bool has_prev = false;
    bool seen = false, id_failed = false;
    std::uint8_t violation[5] = {1, 1, 1, 1, 1};
    std::uint8_t blink_ended = 0;  // 1 ended by another blink, 2 cleared
  };

  struct SlotState {
    std::array<std::uint16_t, kMaxBuses> spare_map{};
    std::array<std::array<std::uint16_t, kMaxBuses>, kUnits> unit_spare{};
    std::array<int, kUnits> stripe{};
    std::array<std::uint32_t, kUnits> unit_blocks{}, per_drive{};
    std::string ctlr_serial, accel_serial;
    bool perf_started = false, perf_read_failed = false, accel_unusable = false, no_monitor = false;
    bool first_ident = true;
    // controller and accelerator
    int prev_board_status = 2, prev_role = 0, prev_accel_status = 3, prev_bad = 2, prev_battery = 2;
    int accel_cond = 0, ctlr_cond = 0;
    // logical drives and spares
    std::array<int, kUnits> prev_ld_status{}, ld_cond{}, pct{};
    std::array<std::vector<int>, kUnits> spare_list{};
    std::int32_t rebuilding_spare_map = -1;
    std::array<int, kMaxDrives> prev_spare_status{};
    int spare_cond = 0;
    // storage systems (per bus index)
    std::array<int, kMaxBuses> ss_fan{}, ss_temp{}, ss_panel{}, ss_power{}, ss_cond{};
    std::string box_id;
    // tapes: the non-disk map(s) last seen (one word, or one per bus)
    bool tape_layout_set = false, tape_large = false;
    std::array<std::uint16_t, kMaxBuses> prev_tape_words{};
    std::uint32_t prev_tape_map = 0;
    // controller list (blink)
    bool has_node = false;
    std::vector<int> node_drives;
    std::array<DriveState, kMaxDrives> drive{};
  };

  // Per controller: the last replies read from it and what the pass derives
  // from them (a failed read leaves the controller's previous reply).
  struct Current {
    std::size_t dev = 0;
    Controller ctl;
    std::uint8_t slot = 0;
    std::uint32_t board = 0;
    bool known = false, monitor = false, large = false;
    int buses = 0, dpb = kSmallMapPerBus, drive_count = kSmallMapDrives;
    std::uint32_t units_map = 0;
    std::array<std::uint16_t, kMaxBuses> configured{}, failed{};
    int red_type = 0, red_err = -1;
    int tape = -1;
    std::array<std::uint8_t, 512> ident{};
    std::array<std::array<std::uint8_t, 512>, kUnits> config{};
    std::array<std::uint8_t, 1024> status{};
    std::array<std::uint8_t, 512> pws{}, redundant{};
    std::array<std::uint8_t, 256> violation{};
    std::array<std::array<std::uint8_t, 536>, kMaxBuses> bus{};
    std::vector<std::uint8_t> perf = std::vector<std::uint8_t>(8792, 0);
  };

  struct SpareEntry {
    std::uint8_t slot, unit, drive, status;
  };

  // ---- access ----
  int bmic(std::uint8_t command, void* buffer, int length, int unit = 0, std::uint32_t block = 0);
  void discover();
  void reset_tables();
  int identify_controller();
  void driver_info_and_slot();
  void redundancy();
  void scan_logical_drives(bool* failed);
  void collect_drive_data();

  // ---- drive tests of the current controller ----
  std::uint8_t low() const { return board_low_byte(cur_->board); }
  int logical_drives() const { return cur_->ident[0]; }
  bool present(int d) const;
  bool spare_somewhere(int d) const;
  bool bit_in(const std::array<std::uint16_t, kMaxBuses>& map, int d) const;
  bool standby() const { return pairs_.is_standby(cur_->slot); }
  std::uint8_t canonical() const { return pairs_.canonical(cur_->slot); }
  int drive_number(int d) const { return d + ((low() == 1 || low() == 2) ? 1 : 0); }
  int bus_of(int d) const;
  bool has_drives() const;
  SlotState& slot() { return slots_[cur_->slot]; }

  // ---- object families ----
  int refresh_controller(std::uint8_t stage);
  int refresh_controller_perf(std::uint8_t stage);
  int refresh_accelerator(std::uint8_t stage);
  int walk_logical_drives(std::uint8_t stage);
  int refresh_logical_drive(std::uint8_t stage, int unit);
  int refresh_logical_drive_perf(std::uint8_t stage, int unit);
  int walk_spares(std::uint8_t stage);
  int refresh_spare(std::uint8_t stage, int d, int n, int unit);
  int walk_physical_drives(std::uint8_t stage);
  int refresh_physical_drive(std::uint8_t stage, int d, int n);
  int mark_drive_failed(std::uint8_t stage, int d);
  int publish_failed_drive(std::uint8_t stage, int d);
  int walk_thresholds(std::uint8_t stage);
  int refresh_threshold(std::uint8_t stage, int d, int n);
  int refresh_storage_box(std::uint8_t stage, int bus);
  int walk_tapes(std::uint8_t stage);
  int refresh_tapes(std::uint8_t stage, int bus, std::uint32_t map);
  void refresh_tape_counters(std::uint8_t stage, int bus, std::uint32_t map);
  void tape_removed(int target, int bus);
  bool read_non_disk(int target, std::vector<std::uint8_t>* reply);
  // The drive blink's time left as the blink controller reports it (a
  // monitor-capable controller, while it is active); else step_drive_blink
  // runs it down by the agent's own step at the end of the pass.
  void blink_countdown();
  void step_drive_blink();
  void end_drive_blink_if_over(std::uint32_t remaining);
  // The refresh period: 1 while some BlinkTime counts down, else the default.
  void update_refresh_period();
  // The controller a blink SET on an object of this slot goes to: the pair's
  // active one for a redundant pair, else the slot's own (none: fd -1).
  Controller blink_target(int slot) const;
  void add_drive_node(int n);

  // ---- the BlinkTime SETs (item actions; one agent per process) ----
  enum class BlinkKind { kController, kLogical, kPhysical };
  static int blink_controller(int phase, obj_t* obj, info_t* info, void* value, unsigned int length);
  static int blink_logical_drive(int phase, obj_t* obj, info_t* info, void* value, unsigned int length);
  static int blink_physical_drive(int phase, obj_t* obj, info_t* info, void* value, unsigned int length);
  int blink(BlinkKind kind, int phase, obj_t* obj, info_t* info, const void* value);
  // A controller holds one blink: after one was sent to the controller fd,
  // every other blink followed there (controller, logical drive or drive;
  // not the object name's own) is over and its BlinkTime reads 0 now.
  void end_blinks_replaced(int fd, const std::string& name);
  // The followed drive blink is over: its BlinkTime reads 0 now, and its
  // drive's next refresh keeps it at 0.
  void end_drive_blink();
  // A drive object's ended mark (by its slot and drive index); null out of range.
  std::uint8_t* blink_ended_mark(const obj_t* o);
  static ArrayAgent* current_;  // the agent the item actions work for

  // ---- objects ----
  obj_t* create(const std::string& path, int index_count, unsigned data_size, const ItemDef* items, unsigned n);
  obj_t* find(const std::string& path);
  // Writes the file when the record differs from what was last written (or
  // always); then sends the traps queued for it. 0 / -1.
  int write(obj_t* obj, bool always = false);
  void forget_written(obj_t* obj);
  // A trap about obj, sent after obj's file is next written.
  void queue_trap(obj_t* obj, TrapKind kind, const TrapArgs& args);
  TrapArgs trap_args() const;
  // One refresh of a controller or logical-drive BlinkTime: down by 150 while
  // it counts (a time below the step reaches 0), and over at 0.
  void countdown_blink(obj_t* obj, int item, bool* changed);
  // A controller or logical-drive BlinkTime no longer counts down.
  void blink_over(const obj_t* obj);
  // End of a pass that refreshed every family: a countdown whose object the
  // pass did not refresh (a logical drive deleted meanwhile) is over; its
  // BlinkTime reads 0.
  void end_blinks_not_refreshed();

  Io& io_;
  Q_NODE** objects_;
  TrapSender trap_;
  std::string release_;
  unsigned poll_time_ = 30;
  int refresh_period_ = kDefaultRefreshPeriod;
  int default_period_ = kDefaultRefreshPeriod;
  bool blink_check_ = false;

  Stages stages_;
  PairTable pairs_;
  std::vector<Device> devices_;
  std::array<SlotState, kSlots> slots_;
  std::vector<std::unique_ptr<Current>> state_;  // per device
  Current* cur_ = nullptr;                       // the controller being processed
  std::vector<SpareEntry> spare_table_;
  int fallback_slot_ = 0;
  bool qdx_version_done_ = false, kdxis_version_done_ = false, qdx_pci_msg_done_ = false;
  std::map<const obj_t*, std::vector<char>> written_;
  struct PendingTrap {
    obj_t* obj;
    TrapMessage msg;
  };
  std::vector<PendingTrap> pending_;
  bool misc_created_ = false;
  // Tape states per (slot, bus, SCSI id): status, clean required, clean-tape replace.
  struct TapeState {
    int status = 0, clean_req = 0, clean_replace = 0;
  };
  std::map<std::array<int, 3>, TapeState> tapes_;
  // The running physical-drive blink (only one is followed): whether there is
  // one, its controller's descriptor (-1: none), the drive number and the
  // blinked object's name.
  bool drive_blink_ = false;
  int blink_fd_ = -1;
  int blink_drive_ = 0;
  std::string blink_object_;
  // Controller and logical-drive objects whose BlinkTime counts down (name ->
  // the BlinkTime item), and those of them the current pass counted down.
  std::map<std::string, int> blinking_;
  // The controller descriptor each of those blinks was sent to.
  std::map<std::string, int> blink_fds_;
  std::set<std::string> counted_;
};

}  // namespace zagarrayd
