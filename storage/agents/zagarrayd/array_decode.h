// The drive-array agent's rules that need no controller: board ids and the
// model tables, the value mappings of the controller, accelerator, logical
// drive and spare objects, redundant pairs, the pass schedule and stage
// counters, and the text and item list of every trap. Pure functions with
// table tests beside them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace zagarrayd {

inline constexpr int kSlots = 14;       // per-slot tables: slots 0 .. 13
inline constexpr int kUnits = 32;       // logical-drive units per controller
inline constexpr int kMaxBuses = 8;
inline constexpr int kMaxDrivesPerBus = 16;
inline constexpr int kMaxDrives = kMaxBuses * kMaxDrivesPerBus;
inline constexpr int kSmallMapDrives = 14;
inline constexpr int kSmallMapPerBus = 7;
inline constexpr int kMaxPairs = 7;

// ------------------------------------------------------------- board ids

// The board id as the agent compares it: from the 32-bit word W of the
// identify reply or the PCI information (the PCI subsystem dword), bytes
// (W >> 8) & 0xFF, W & 0xFF, W >> 24, (W >> 16) & 0xFF from the most
// significant down. A board of vendor 0x0E11 and subsystem 0x4070 is
// 0x0E114070.
std::uint32_t board_id_number(std::uint32_t word);
// The board id's low byte.
inline std::uint8_t board_low_byte(std::uint32_t number) { return number & 0xFF; }

bool is_known_model(std::uint32_t board);
bool is_monitor_capable(std::uint32_t board);
bool has_subsystem_info(std::uint32_t board);   // answers 0x66
bool has_controller_serial(std::uint32_t board);
bool has_accel_serial(std::uint32_t board);

// vqxDaCntlrModel: marketing = identify byte 0x28, product_rev_first = the
// first character of the published ProductRev (board 0x40300E11).
int controller_model(std::uint32_t board, char marketing, char product_rev_first);
// vqxDaCntlrStndIntr from the compatibility port of unit 0, then 5 for the
// boards of the model table other than 0x0E114001 and 0x0E114002.
int standard_interface(std::uint32_t board, int compat_port);

// ------------------------------------------------------------- redundancy

// vqxDaCntlrRedundancyType from the redundancy type (-1, 0 none).
int redundancy_type_value(int type);
// vqxDaCntlrRedundancyError from the failure reason; 3 whenever the type
// value is 2.
int redundancy_error_value(int error, int type_value);
// Model 17's access-module status (identify bytes 0x74, 0x75) and daughter
// board type (0x71).
int access_module_status(std::uint8_t b74, std::uint8_t b75);
int daughter_board_type(std::uint8_t b71);
// Trap 3015's words: 2 "OK", 3 "having general failure", 4 "having cable
// problem", 5 "powered off", other "unknown".
const char* board_status_text(int status);

// Redundant pairs: {active slot A, standby slot B, the two slots p, q the
// controllers report}. The table keeps its entries across passes; the count
// is cleared at the start of each pass.
struct Pair {
  std::uint8_t slot_a = 0, a_status = 0, a_condition = 0;
  std::uint8_t slot_b = 0, b_status = 0, b_condition = 0;
  std::uint8_t first = 0, second = 0;
};
class PairTable {
 public:
  void reset_count() { count_ = 0; }
  void clear() { pairs_ = {}, count_ = 0; }
  // A redundant controller in slot *own reporting slots p and q; *own may
  // become p or q (a controller that finds its partner's entry takes the
  // other slot of it). Slots beyond the per-slot tables are ignored (false).
  bool add(std::uint8_t* own, bool active, std::uint8_t p, std::uint8_t q);
  // The pair holding the slot (as A or B), or null.
  Pair* find(std::uint8_t slot);
  const Pair* find(std::uint8_t slot) const;
  bool is_standby(std::uint8_t slot) const;
  // The smaller slot of a pair whose two slots are set; else the slot.
  std::uint8_t canonical(std::uint8_t slot) const;
  int count() const { return count_; }
  const std::array<Pair, kMaxPairs>& entries() const { return pairs_; }

 private:
  std::array<Pair, kMaxPairs> pairs_{};
  int count_ = 0;
};

// ------------------------------------------------------------- accelerator

struct Coded {
  int value;
  const char* text;
};
// vqxDaAccelStatus from the status flags and the disabled marker.
Coded accel_status(std::uint32_t flags, std::uint8_t disabled);
// Memory sizes as published: as they are with unit 0, << 10 with unit 10, else 0.
int accel_memory(std::uint16_t value, std::uint8_t unit);
int accel_error_code(std::uint32_t flags, std::uint16_t code);
// vqxDaAccelBattery: n batteries, problem and recharging bits (0-3).
Coded accel_battery(unsigned batteries, std::uint16_t problem, std::uint16_t recharging);
int accel_condition(int status, int battery, int bad_data);

// ------------------------------------------------------------- logical drives

int fault_tolerance_value(int mode);
Coded logdrv_status(int status);
// vqxDaLogDrvCondition from the status value (before the member checks).
int logdrv_condition(int status_value);
// The divisor of the rebuild percentage: blocks per drive for status 5
// (rebuilding), the unit's block count for status 10 (expanding), else 0.
std::uint32_t rebuild_divisor(int status, std::uint32_t blocks_per_drive, std::uint32_t unit_blocks);
// vqxDaLogDrvPercentRebuild: 100 - blocks left x 100 / the divisor; -1
// (unknown) for other states, a zero divisor and more blocks left than it.
int percent_rebuilt(int status, std::uint32_t blocks_left, std::uint32_t blocks_per_drive,
                    std::uint32_t unit_blocks);
// A counter per 10 ticks (counter x 10 / ticks in 64 bits; 0 without ticks).
std::int32_t per_ten_ticks(std::uint32_t counter, std::uint32_t ticks);
// Logical-drive size in MB: heads x cylinders x sectors / 2048.
int logdrv_size_mb(unsigned heads, unsigned cylinders, unsigned sectors);

// ------------------------------------------------------------- spares

// The spare's state from the spare status bytes recorded for its drive: 5
// building (0x11, 0x13), else 6 active (0x15), else 4 inactive.
int spare_state(const std::vector<std::uint8_t>& status_bytes);
const char* spare_status_text(int status);  // 3 Failed. 4 Inactive. 5 Building. 6 Active.

// ------------------------------------------------------------- physical drives

// Drive number of drive index d: d, plus 1 on boards whose low byte is 1 or 2.
inline int drive_number(std::uint8_t low, int d) { return d + ((low == 1 || low == 2) ? 1 : 0); }
// A functional test from its attribute flag word and the values b (page
// 0x200) and a (page 0x10200): -1 when not monitored or b is 0, 100 when a is
// 0, else 20 (b - a) / (80 - b) + 100 in single precision, truncated and held
// within 80 to 100. The scale has no meaning for b of 80 or more: 100 then.
int functional_test(std::uint16_t flags, std::uint16_t b, std::uint16_t a);
// vqxDaPhyDrvStatus texts: 3 "Failed.", 4 "Predictive Failure Occurred.",
// 1 "Unconfigured.", other "OK.".
const char* phys_status_text(int status);
// vqxDaPhyDrvCondition: from the status, then at least 3 when ThreshPassed is 2.
int phys_condition(int status, int thresh_passed);
struct Placement {
  int location = 1, placement = 1, hot_plug = 1;
};
// Location, placement and hot plug of a drive: board low byte, known model,
// the drive's bit in the external-drive map, the fourth character of the
// box id text of its slot and whether its bus reports a box.
Placement drive_placement(std::uint8_t low, bool known, bool external, char box_place, bool box_on_bus);
// Size in MB: ((block size >> 7) x blocks) >> 13, in 64 bits, held within an
// INTEGER.
int drive_size_mb(std::uint16_t block_size, std::uint32_t blocks);
int current_width(std::uint8_t transfer);
int current_speed(std::uint8_t transfer, std::uint8_t transfer2);
int prefail_monitoring(std::uint8_t monitoring);

// ------------------------------------------------------------- storage boxes

struct BoxState {
  int fan = 2, temperature = 2, panel = 2, power = 2;
  const char* fan_text = "OK.";
};
// From the bus-parameter reply's status (0x6B), temperature (0x6C), presence
// (0x6D) and fan-degraded (0x83) bytes.
BoxState box_state(std::uint8_t status, std::uint8_t temperature, std::uint8_t presence, std::uint8_t fan_degraded);
int box_condition(const BoxState& b);
struct BoxId {
  int backplane = 0, bays = 0, placement = 1, duplex = 1;
};
// From the 7-character box id text.
BoxId box_id(const std::string& text);

// ------------------------------------------------------------- tapes

// The value of the first parameter with that code in a SCSI log page, of
// which `received` bytes arrived: false (value -1) when it is not there, has
// a length other than 1 to 4 or 8, or does not fit the page or the bytes.
bool log_parameter(const std::uint8_t* page, std::size_t received, int code, int* value);
struct Cleaning {
  int clean_req = 3, clean_replace = 3;
};
// From log page 0x3E parameter 1: its value's most significant byte B.
Cleaning tape_cleaning(int parameter1);
int tape_condition(int status, int clean_req, int clean_replace);
// 2 "OK", 3 "DEGRADED", 4 "FAILED", 5 "OFFLINE", 6 "MISSING WAS OK",
// 7 "MISSING WAS OFFLINE".
const char* tape_status_text(int status);
// Vendor (8) + " " + product (16) of an INQUIRY block, trailing blanks removed.
std::string inquiry_name(const std::uint8_t* inquiry);
int tape_type(const std::string& name);

// ------------------------------------------------------------- blink

// The 512-byte buffer of the blink command: duration at 0, byte 136 + drive
// number set for each drive (numbers beyond the buffer are left out).
std::array<std::uint8_t, 512> blink_buffer(std::uint32_t duration, const std::vector<int>& drives);
// The physical-drive countdown: the time left the controller reports, less
// one period's step (period x 150) when it is at least that.
std::uint32_t blink_countdown_step(std::uint32_t remaining, int period);

// ------------------------------------------------------------- schedule

// The stage counters handed to the object families.
struct Stages {
  std::uint8_t controller = 1, accel = 1, phys = 1, threshold = 1, logical = 1, spare = 1,
               storage = 1, tape = 1;
  std::uint8_t pass = 1;  // 1 = discovery pass
  // End of a pass: the pass number grows (up to 9); from the second pass on
  // the controller counter becomes 0 and the others grow (up to 9, tapes 3).
  void end_pass();
};

// What one poll alarm does (get_data): the poll counter, the refresh period,
// the poll time. `quick_minimum` is the least quick-pass interval.
struct PollStep {
  bool qdx = false, misc = false;
  unsigned alarm = 0;  // seconds until the next alarm
};
PollStep poll_step(unsigned* counter, int refresh_period, unsigned poll_time, unsigned quick_minimum = 1);

// ------------------------------------------------------------- traps

inline constexpr int kTrapLogDrvStatus = 3008;
inline constexpr int kTrapAccelStatus = 3012;
inline constexpr int kTrapAccelBadData = 3013;
inline constexpr int kTrapAccelBattery = 3014;
inline constexpr int kTrapBoardStatus = 3015;
inline constexpr int kTrapRole = 3016;
inline constexpr int kTrapSpareStatus = 3017;
inline constexpr int kTrapPhysStatus = 3018;
inline constexpr int kTrapThreshold = 3019;
inline constexpr int kTrapTapeStatus = 3022;
inline constexpr int kTrapTapeCleaning = 3023;
inline constexpr int kTrapTapeCleanReplace = 3024;
inline constexpr int kTrapBoxFan = 8008;
inline constexpr int kTrapBoxTempFailed = 8009;
inline constexpr int kTrapBoxTempDegraded = 8010;
inline constexpr int kTrapBoxTempOk = 8011;
inline constexpr int kTrapBoxPanelIn = 8012;
inline constexpr int kTrapBoxPanelOut = 8013;
inline constexpr int kTrapBoxPowerDegraded = 8015;

// Every row of the agent's trap table.
enum class TrapKind {
  kLogDrvStatus,        // device, slot, unit + 1, status text
  kAccelStatus,         // device, slot, status text
  kAccelBadData,        // device, slot
  kAccelBattery,        // device, slot, battery text
  kBoardStatus,         // slot, board status
  kRole,                // slot
  kSpareStatus,         // known: device, bus, bay, text; other: device, slot, drive number, text
  kPhysStatus,          // as the spare's
  kPhysFailed,          // known: device, bus, bay; other: device, slot, drive
  kThresholdPassed,     // known: device, slot, bus (1/2), drive mod 7; other: device, slot, d
  kThresholdReset,
  kTapeStatus,          // slot, bus - 1, id, status word
  kTapeCleaning,        // slot, bus - 1, id
  kTapeCleanReplace,
  kBoxFan,              // device, slot, bus, fan text
  kBoxTempFailed,       // device, slot, bus
  kBoxTempDegraded,
  kBoxTempOk,
  kBoxPanelIn,
  kBoxPanelOut,
  kBoxPowerDegraded,
};

// The values a trap text takes (which of them a row uses is in TrapKind).
struct TrapArgs {
  std::string device;
  int slot = 0;
  bool known_model = false;
  int a = 0, b = 0, c = 0;  // row-specific numbers (unit+1 / bus / bay / drive / id ...)
  std::string text;          // status, battery or fan word
};

struct TrapMessage {
  int id = 0;
  std::string text;
  std::vector<int> items;
};
TrapMessage build_trap(TrapKind kind, const TrapArgs& args);

}  // namespace zagarrayd
