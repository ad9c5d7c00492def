// A simulated array controller: its identity, the storage it manages (logical
// drives, physical drives, spares, accelerator, storage boxes and tapes on its
// buses) and its answers to array commands (BMIC) and to SCSI commands for the
// devices behind it. The model knows no driver: the simulated drivers (and any
// other road to the same controller) decode their own request records and call
// bmic() / scsi() with the command's parameters.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/profile.h"

namespace torvex::sim::array {

struct Drive {
  int bus = 0, pos = 0;
  bool present = true;
  bool external = false;
  std::string model, serial, firmware;
  std::uint32_t blocks = 0;
  std::uint16_t block_size = 512;
  std::uint8_t transfer = 0x0C, transfer2 = 0x00, monitoring = 0x05;
  bool predictive = false;  // reports a predicted failure (identify byte 0x68 bit 1)
  bool threshold = false;   // reported in the threshold violation status
  std::array<std::uint16_t, 6> funct{};  // functional tests: b1 a1 b2 a2 b3 a3
  std::array<std::uint16_t, 3> funct_thresholds{146, 148, 150};  // threshold page, tests 1-3
  std::set<int> exceeded;  // offsets of the flag words (0xA4) whose threshold is exceeded
};

// A storage box on one bus.
struct Box {
  std::string vendor = "TORVEX", model = "TORVEX BX", id = "1XEE DT", firmware = "2.00", serial;
  std::int8_t board_revision = 1;
  std::string fan = "ok", temperature = "ok", panel = "in", power = "ok";  // states
  std::uint16_t hot_plug = 0;  // SCSI ids of hot-pluggable bays
  bool new_style = false;      // a new-style backplane (bus parameters byte 0x109 bit 2)
  std::array<std::string, 2> supplies{"ok", "ok"};  // power supplies: ok failed absent
  std::array<std::uint8_t, 3> temperatures{30, 31, 32};  // sensors, degrees
  std::uint8_t temp_limit = 55, temp_hysteresis = 50;
};

// A tape drive behind the controller.
struct Tape {
  int bus = 0, target = 0;
  bool present = true;
  std::string vendor = "TORVEX", product = "AIT 50", serial, revision = "4.1B";
  std::uint8_t subtype = 0;
  std::uint32_t rewrites = 0, rereads = 0, errors = 0, bytes = 0;  // log pages 2 and 3
  std::uint32_t cleaning = 0;  // log page 0x3E parameter 1
  int cleaning_length = 4;     // its length (1 or 4)
  // The maker's inquiry page CCh (standard layout) when a product is named.
  std::string page_cc_product, page_cc_revision = "0100";
  // SCSI commands behind a box: unit attentions still to report, and a
  // lasting sense ("not-ready" 2/04/01, "gone" 5/25, "no-answer" 4/05).
  int unit_attentions = 0;
  std::string sense;
  std::uint32_t clean_count = 0;
};

struct Unit {
  int mode = 3;                     // fault-tolerance mode of the configuration
  std::vector<int> drives, spares;  // drive indexes
  std::uint8_t status = 0;
  std::uint32_t size_mb = 0, blocks_per_drive = 0, blocks_left = 0;
  std::uint16_t stripe_kb = 16;
  bool accelerated = true;
  std::uint8_t spare_status = 0;     // 0x01 spares configured, 0x11 building, 0x15 active
  std::map<int, int> replacing;      // spare drive -> the drive it replaces
  std::set<int> failed;              // failed member drives
  std::array<std::uint32_t, 8> perf{};  // writes reads depth hits misses read-ahead sectors-read -written
  std::uint32_t signature = 0;          // configuration signature (sense configuration)
  bool deleted = false;                 // its configuration deleted: a gap in the unit numbers
};

struct Accelerator {
  std::uint32_t flags = 0x1;  // bit 0 enabled, 1 temporarily / 2 permanently disabled, 3 bad data
  std::uint8_t disabled = 0;
  std::uint16_t memory = 0, read_memory = 0, total_memory = 0;
  std::uint8_t memory_unit = 0;
  std::uint16_t batteries = 0, battery_failed = 0, recharging = 0;  // bits 0-3
  std::uint16_t error_code = 0, read_errors = 0, write_errors = 0;
};

// What the controllers of a redundant pair share.
struct Storage {
  std::mutex mu;  // guards the storage and both controllers' state
  std::vector<Unit> units;
  std::map<int, Drive> drives;  // by drive index
  std::map<int, Box> boxes;     // by bus index
  std::vector<Tape> tapes;
};

struct Identity {
  std::string name;            // profile name of the controller
  std::uint8_t pci_bus = 0, pci_devfn = 0;
  std::uint32_t board = 0;     // board id word (identify reply, PCI information)
  std::uint32_t adapter_board = 0;  // the PCI function's board word (a host adapter's, when it differs)
  bool pci_info = true;        // the PCI-information request answers
  std::string firmware = "1.00";
  char marketing = 'A';
  bool large_map = false;
  int buses = 2, drives_per_bus = 7;
  int redundancy = 0;          // 0 none, 1 active, 2 standby
  std::uint8_t red_mode = 1, failure = 0;
  std::uint8_t pair_p = 0, pair_q = 0;
  std::uint8_t access_module[2] = {0x07, 0x40};
  std::uint8_t daughter = 1;
  std::uint16_t compat_port = 1;
  std::string serial, accel_serial;
  std::string chassis_serial;  // of the storage enclosure the controller sits in
  std::array<std::uint8_t, 8> wwnn{}, wwpn{};  // world-wide names (inquiry page 0xC0)
  std::array<std::uint32_t, 5> perf{100, 1, 12, 4000, 5};  // ticks version busy commands latency
  std::uint32_t blink_rate = 150;  // how fast a blink's time runs out, per second
  std::string box_name;            // the controller parameters' hardware name
  std::array<std::uint8_t, 3> temp_levels{60, 70, 55};  // warning, shutdown, condition reset
  std::uint16_t surface_delay = 150;  // surface analysis delay, tenths of a second
  std::uint32_t clock = 0;            // the controller's clock (identify reply), seconds
};

class Controller {
 public:
  Controller(Identity id, std::shared_ptr<Storage> storage, std::optional<Accelerator> accel);

  const Identity& identity() const { return id_; }
  const std::string& name() const { return id_.name; }
  std::shared_ptr<Storage> storage() const { return storage_; }

  // One BMIC command. `block` is the command's block number; for 0x92 the
  // SCSI target id. `data` holds `length` bytes: what the caller sent (0x16)
  // and, on success, the reply. 0 success, else the controller's error.
  int bmic(std::uint8_t command, std::uint8_t unit, std::uint32_t block, std::uint8_t* data, std::size_t length);
  // An enclosure page (131 fan, 132 power supplies, 133 temperatures, 135
  // backplane; 252 bytes) of the box on bus (from 0). The storage lock is held
  // by the caller. False when there is no such box or page.
  bool enclosure_page(int bus, std::uint8_t page, std::uint8_t* data, std::size_t length) const;
  // One SCSI command to the device at (bus from 1, target) behind the
  // controller: 0 success, else a check condition.
  int scsi(int bus, int target, const std::uint8_t* cdb, std::size_t cdb_len, std::uint8_t* data,
           std::size_t length);

  // Decoded text of a BMIC command and its parameters ("0x11 identify
  // controller", "0x15 identify physical drive drive 0x85" ...).
  static std::string describe(std::uint8_t command, std::uint8_t unit, std::uint32_t block);

  // Control ("torvexsim ctl array ... NAME ..."); throws CommandError.
  std::string control(const std::vector<std::string>& args);
  std::string show() const;

  // A controller event for notify-on-event (0xD0, the oldest first): class,
  // sub-class, detail, up to 64 data bytes and a text.
  void push_event(std::uint16_t cls, std::uint16_t subclass, std::uint16_t detail,
                  const std::vector<std::uint8_t>& data, const std::string& text);
  std::size_t pending_events() const;
  // A condition the next BMIC command reports instead of its answer: not
  // ready (2/04/01, until cleared) or a reset (6/29, once). True when one is due.
  bool pending_sense(std::uint8_t& key, std::uint8_t& asc, std::uint8_t& ascq);

  // The controller's redundancy state (for a pair's failover).
  int redundancy() const;
  void set_redundancy(int r);

  // Drive index of bus.position ("1.3").
  int drive_index(int bus, int pos) const;
  std::optional<int> parse_drive(const std::string& text) const;

 private:
  void identify(std::uint8_t* d) const;
  void sense_config(int u, std::uint8_t* d) const;
  void sense_status(int u, std::uint8_t* d) const;
  bool identify_drive(int drive, std::uint8_t* d) const;
  void posted_write(std::uint8_t* d) const;
  void performance(std::uint8_t* d) const;
  bool bus_parameters(int bus, std::uint8_t* d) const;
  bool non_disk(int target, std::uint8_t* d) const;
  void monitor_page(const Drive& dr, int d, bool alternate, std::uint8_t* out) const;
  std::string drive_control(const std::vector<std::string>& a);
  std::string box_control(const std::vector<std::string>& a);
  std::string tape_control(const std::vector<std::string>& a);
  void set_map(std::uint8_t* d, std::size_t small_off, std::size_t large_off, const std::vector<int>& drives) const;

  Identity id_;
  std::shared_ptr<Storage> storage_;
  std::optional<Accelerator> accel_;
  bool perf_running_ = false;
  std::uint32_t blink_duration_ = 0;
  std::int64_t blink_start_ms_ = 0;
  std::deque<std::array<std::uint8_t, 512>> events_;
  std::array<std::uint8_t, 512> blink_{};  // the blink record as last sent
  bool not_ready_ = false, reset_ = false;
  std::set<std::uint8_t> failing_;  // commands that fail (0: every one)
};

// Reads the controllers of a profile: sections [array NAME], [array-unit
// NAME.U], [array-drive NAME.B.P], [array-accel NAME] (see array_module.cpp).
// Throws ProfileError.
struct ControllerConfig {
  std::shared_ptr<Controller> controller;
  std::string driver;  // "qdx", "kdxis", "vqxfc" or "none"
  std::vector<std::string> boxes;  // kdxis: the boxes behind it ([array NAME] with driver none)
  char sd = 0;                     // vqxfc: the node's letter
  int node = -1;       // controller number on its driver (-1: next)
  std::string driver_version;
};
std::vector<ControllerConfig> controllers_from_profile(const Profile& profile);

}  // namespace torvex::sim::array
