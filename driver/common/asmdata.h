// The driver's feature-data block AsmData: the health data table (the fixed,
// user-visible layout read through kdt and the /proc tables), the CRU state
// and the management ASIC's record.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "driver/common/evtlog.h"
#include "driver/common/ftr.h"
#include "driver/common/iic.h"
#include "driver/common/lunv.h"

namespace vqxasm {

// Section offsets of the health data table (from the start of AsmData).
inline constexpr std::size_t kDtHead = 0;
inline constexpr std::size_t kDtPowerHeader = 14;
inline constexpr std::size_t kDtPowerRecords = 19;
inline constexpr std::size_t kDtPowerRecordSize = 395;
inline constexpr std::size_t kDtPowerCount = 4;
inline constexpr std::size_t kDtTempHeader = 1599;
inline constexpr std::size_t kDtTempRecords = 1602;
inline constexpr std::size_t kDtTempRecordSize = 23;
inline constexpr std::size_t kDtTempCount = 20;
inline constexpr std::size_t kDtFanHeader = 2062;
inline constexpr std::size_t kDtFanRecords = 2066;
inline constexpr std::size_t kDtFanRecordSize = 28;
inline constexpr std::size_t kDtFanCount = 10;
inline constexpr std::size_t kDtIndcHeader = 2346;
inline constexpr std::size_t kDtIndcRecords = 2349;
inline constexpr std::size_t kDtIndcRecordSize = 18;
inline constexpr std::size_t kDtIndcCount = 4;
inline constexpr std::size_t kDtVrmHeader = 2421;
inline constexpr std::size_t kDtVrmRecords = 2424;
inline constexpr std::size_t kDtVrmRecordSize = 23;
inline constexpr std::size_t kDtVrmCount = 32;
inline constexpr std::size_t kDtPowerSwitchHeader = 3184;
inline constexpr std::size_t kDtPowerSwitchEntry = 3186;
inline constexpr std::size_t kDtFurtherHeader = 3196;
inline constexpr std::size_t kDtFurtherEntry = 3198;
inline constexpr std::size_t kDtEccHeader = 3207;
inline constexpr std::size_t kDtEccRecord = 3211;
inline constexpr std::size_t kDtResMemHeader = 3227;
inline constexpr std::size_t kDtResMemRecord = 3229;
inline constexpr std::size_t kDtAsrHeader = 3243;
inline constexpr std::size_t kDtAsrRecord = 3246;
inline constexpr std::size_t kDtNvramHeader = 3261;
inline constexpr std::size_t kDtNvramRecords = 3264;
inline constexpr std::size_t kDtNvramRecordSize = 277;
inline constexpr std::size_t kDtShaftRevision = 3818;
inline constexpr std::size_t kDtPowerMgmtHeader = 3864;
inline constexpr std::size_t kDtPowerMgmtRecords = 3868;
inline constexpr std::size_t kDtSysFeatHeader = 3881;
inline constexpr std::size_t kDtSysFeatEntries = 3885;
inline constexpr std::size_t kDtShutdownHeader = 3889;
inline constexpr std::size_t kDtShutdownRecord = 3892;
inline constexpr std::size_t kDtPowerStateHeader = 3908;
inline constexpr std::size_t kDtPowerStateRecord = 3911;
inline constexpr std::size_t kDtHealthReqHeader = 3924;
inline constexpr std::size_t kDtHealthReqRecord = 3927;
inline constexpr std::size_t kDtCrashCartHeader = 3940;
inline constexpr std::size_t kDtCrashCartRecord = 3943;
inline constexpr std::size_t kDtSize = 3956;
static_assert(kDtPowerRecords + kDtPowerCount * kDtPowerRecordSize == 1599);
static_assert(kDtTempRecords + kDtTempCount * kDtTempRecordSize == 2062);
static_assert(kDtFanRecords + kDtFanCount * kDtFanRecordSize == 2346);
static_assert(kDtVrmRecords + kDtVrmCount * kDtVrmRecordSize <= kDtPowerSwitchHeader);
static_assert(kDtNvramRecords + 2 * kDtNvramRecordSize == kDtShaftRevision);
static_assert(kDtCrashCartRecord + 13 == kDtSize);

// The table as bytes that readers in other threads may look at while the
// event thread changes them: each byte is a relaxed atomic, multi-byte
// fields are little-endian.
class DataTable {
 public:
  std::uint8_t u8(std::size_t at) const { return at < kDtSize ? b_[at].load(std::memory_order_relaxed) : 0; }
  void set_u8(std::size_t at, std::uint8_t v) {
    if (at < kDtSize) b_[at].store(v, std::memory_order_relaxed);
  }
  std::uint16_t u16(std::size_t at) const { return static_cast<std::uint16_t>(u8(at) | u8(at + 1) << 8); }
  void set_u16(std::size_t at, std::uint16_t v) {
    set_u8(at, static_cast<std::uint8_t>(v));
    set_u8(at + 1, static_cast<std::uint8_t>(v >> 8));
  }
  std::uint32_t u32(std::size_t at) const { return static_cast<std::uint32_t>(u16(at)) | static_cast<std::uint32_t>(u16(at + 2)) << 16; }
  void set_u32(std::size_t at, std::uint32_t v) {
    set_u16(at, static_cast<std::uint16_t>(v));
    set_u16(at + 2, static_cast<std::uint16_t>(v >> 16));
  }
  void read(std::size_t at, std::uint8_t* out, std::size_t n) const {
    for (std::size_t i = 0; i < n; ++i) out[i] = u8(at + i);
  }
  void write(std::size_t at, const std::uint8_t* in, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) set_u8(at + i, in[i]);
  }
  void clear() {
    for (auto& b : b_) b.store(0, std::memory_order_relaxed);
  }

 private:
  std::array<std::atomic<std::uint8_t>, kDtSize> b_{};
};

// The management ASIC's register window, accessors, feature lists and saved
// state. A register handle is the mapped address of the register (memory
// mode) or its port number (I/O mode).
struct AsicRecord {
  std::uint8_t config0 = 0;
  std::uint8_t irq_routing_present = 0;
  std::uint8_t vbus_features = 0;
  std::uint8_t io_present = 0;
  std::uint8_t mem_present = 0;
  std::uint32_t io_base = 0;
  std::uint32_t io_size = 0;
  std::uint32_t mem_base = 0;
  std::uint32_t mem_size = 0;
  std::uint8_t vbus_slot = 0;
  void* window = nullptr;  // mapped memory window
  std::uint32_t pending_low = 0, pending_high = 0;
  std::uint8_t pending32 = 0, pending33 = 0;  // the special lines' latches
  std::uint8_t (*ReadByte)(std::uintptr_t handle) = nullptr;
  void (*WriteByte)(std::uintptr_t handle, std::uint8_t value) = nullptr;
  std::uint16_t (*ReadWord)(std::uintptr_t handle) = nullptr;
  void (*WriteWord)(std::uintptr_t handle, std::uint16_t value) = nullptr;
  std::uint32_t (*ReadDword)(std::uintptr_t handle) = nullptr;
  void (*WriteDword)(std::uintptr_t handle, std::uint32_t value) = nullptr;
  std::uint8_t io_mode = 0;
  FtrEntry* interrupt_lists[48] = {};
  FtrEntry* ecc_list = nullptr;
  FtrEntry* event_group_list = nullptr;
  FtrEntry* polling_list = nullptr;
  FtrEntry* blowout_list = nullptr;
  std::uint8_t (*pOSadvsm)(struct HwAccessRequest* request) = nullptr;
  std::uint8_t flags = 0;  // bit 0: do not use the memory window
  std::uint16_t routing_select = 0;
  std::uint8_t routing_bit = 0;     // high nibble: a bit position
  std::uint8_t routing_enable = 0;  // bit 3
  std::uint8_t log_config = 0;
  std::uint8_t started = 0;
  std::uint16_t interrupt_mask = 0;  // from the ROM table (0: 0x2000)
  std::uint8_t saved_config[32] = {};
  std::uint8_t saved_mapping[48] = {};
  std::uint32_t saved_enable_low = 0, saved_enable_high = 0;
  std::uint8_t second_generation = 0;
  std::uint8_t filled = 0;          // the ROM table's ASIC information was read
  std::uint8_t config[6] = {};      // further configuration values of the ROM table
  std::uint8_t vbus_bytes[2] = {};
  std::uint16_t log_start = 0, log_end = 0;
  std::uint8_t (*sync_call)(void* request) = nullptr;  // the synchronous hardware access hook

  std::uintptr_t handle(std::uint32_t offset) const {
    return io_mode ? static_cast<std::uintptr_t>((io_base + offset) & 0xFFFF)
                   : reinterpret_cast<std::uintptr_t>(window) + offset;
  }
  bool accessible() const { return ReadDword != nullptr && (io_mode || window != nullptr); }
  std::uint8_t rb(std::uint32_t off) const { return ReadByte(handle(off)); }
  std::uint16_t rw(std::uint32_t off) const { return ReadWord(handle(off)); }
  std::uint32_t rd(std::uint32_t off) const { return ReadDword(handle(off)); }
  void wb(std::uint32_t off, std::uint8_t v) const { WriteByte(handle(off), v); }
  void ww(std::uint32_t off, std::uint16_t v) const { WriteWord(handle(off), v); }
  void wd(std::uint32_t off, std::uint32_t v) const { WriteDword(handle(off), v); }
};

// What the synchronous hardware access executes.
struct HwAccessRequest {
  std::uint8_t type = 0;  // 1 interrupt enable, 2 scan-chain in, 3 scan-chain out, 4 ASR reload, 5 ASR status
  std::uint8_t bEnable = 0;
  std::uint8_t ucIntIndx = 0;
  std::uint8_t length = 0;
  std::uint8_t* data = nullptr;
  std::uint8_t reg_index = 0;
  std::uint8_t and_mask = 0, or_mask = 0;
  std::uint8_t apply_and = 0, apply_or = 0;
  std::uint8_t keep_timer = 0;
  std::uint8_t asr_index = 0;
  std::uint8_t status_selector = 0;
  std::uint16_t reload = 0;
  AsicRecord* asic = nullptr;
  AsmData* data_block = nullptr;
};

struct BlowoutState {
  std::uint32_t count = 0;
  std::uint8_t active = 0;
  std::uint8_t state = 0;
  std::uint32_t last = 0;
  std::uint32_t accumulated = 0;
  std::uint8_t restore = 0;  // ScaledCount; 0 means 0x7C
  // In the every-pass modes (3, 4): no sensor is past its threshold any
  // more, the restore interval runs (last, accumulated) before full speed ends.
  std::uint8_t restoring = 0;
  // The fan-controller action table of one blowout pass: one entry per zone
  // kind (5 bits of a location, so 32).
  struct FanCtlAction {
    std::uint8_t action = 0, computed = 0, sensor = 0, key = 0;
  };
  FanCtlAction actions[32] = {};
};

// Feature classes: capacity and the family's data-table section.
enum FeatureClass : int {
  kClassSensor,
  kClassFan,
  kClassFanController,
  kClassPowerSupply,
  kClassPowerSwitch,
  kClassVrm,
  kClassAsr,
  kClassEcc,
  kClassResMem,
  kClassIndicator,
  kClassShutdown,
  kClassPowerState,
  kClassHealthRequest,
  kClassCrashCart,
  kClassCount
};
inline constexpr int kClassCapacity[kClassCount] = {20, 10, 5, 4, 1, 32, 1, 1, 1, 4, 1, 1, 1, 1};

// What the ROM table's system records gave.
struct ShaftInfo {
  std::uint8_t present = 0;
  std::uint8_t nmi_subtype_byte = 0;
  std::uint8_t nmi_valid = 0;
  std::uint8_t nmi_count = 0;
  std::uint8_t nmi_table[64][4] = {};
  std::uint8_t mca_present = 0;
  std::uint8_t mca_data[108] = {};
  std::size_t mca_length = 0;
  std::uint8_t blowout_setting = 0;
  std::uint8_t seen[6] = {};  // SSR record types parsed once
  std::uint8_t seen_ids[kClassCount][32] = {};  // IDs read per class, for the duplicate check
};

// State of the one-of-a-kind feature families (recovery timer, memory-error
// correction, resilient memory, indicators).
inline constexpr std::uint32_t kAsrMaxTicks = 0xFFFF;
inline constexpr int kResMemBoards = 5;
inline constexpr int kResMemSockets = 8;
struct AsrFeature {
  std::uint8_t check_variables = 0;
  std::uint8_t variable_enabled = 0;
  std::uint8_t nmi_control = 0;
  std::uint32_t ticks = 0;
  std::uint8_t recovery[8] = {};
  std::uint8_t clamp_warned = 0;
  // The machine time (ms) of the last reload, -1 while none since the timer
  // was started; the recovery entry's poll interval (ms, 0 until its first
  // poll): a reload later than that interval, one polling period and a second is
  // reported with how late it came.
  std::int64_t last_reload_ms = -1;
  std::uint32_t poll_ms = 0;
};

struct EccSlot {
  std::uint8_t in_use = 0;
  std::uint8_t key[3] = {};
  EventWindow window;
  std::uint8_t tripped = 0;
};

struct EccFeature {
  EccSlot slots[32];
};

struct ResMemDimm {
  std::uint32_t number = 0;
  std::uint32_t size_mb = 0;
  std::uint16_t speed = 0;
  std::uint8_t device_set = 0, form_factor = 0, memory_type = 0, spare = 0, present = 0, error = 0;
};

struct ResMemBoard {
  std::uint32_t number = 0;
  std::uint8_t present = 0;
  std::uint32_t total_mb = 0, active_mb = 0, spare_mb = 0;
  std::uint32_t event_state = 0;
  std::uint32_t max_capacity = 0;
  std::uint32_t socket_count = 0;
  ResMemDimm sockets[kResMemSockets];
  std::uint8_t mirror_lost = 0;
};

struct ResMemEvent {
  std::uint32_t flags = 0;
  std::uint8_t detail[5] = {};
  std::uint32_t ecx = 0, edx = 0;
};

struct ResMemFeature {
  std::uint32_t board_count = 0;
  std::uint32_t largest_sockets = 0;
  ResMemBoard boards[kResMemBoards];
  std::uint8_t protected_mode = 0;
  std::uint8_t capability[4] = {};  // bits 0, 2, 4 and 1 of the capability answer
  std::uint8_t config[4] = {};      // set by the query answers 0 or 2, 4, 3 and 1
  std::uint32_t total_mb = 0, active_mb = 0, spare_mb = 0;
  std::uint16_t speed = 0;
  std::uint8_t bound_warned = 0;
};
struct SensorState {
  std::uint8_t blowout = 0;   // its blowout demand counts in the blowout state
  std::uint8_t reported = 0;  // a trip was reported (LM75, MAX1617)
  std::uint8_t number = 0;
  std::uint8_t last = 0;      // the last temperature read
  std::uint8_t status = 0;    // the MAX1617's status register
  std::uint8_t last_action = 0;  // the temperature at which it last moved its zone's fans
  // A Pemu chip's copies: interrupt mask, status, configuration; an unmask
  // pending since the last processing.
  std::uint8_t mask = 0, config = 0, unmask_pending = 0;
};
// A fan's driver-side state (next to its data-table record).
struct FanState {
  std::uint8_t latch = 0;            // the presence seen at the last processing
  std::uint8_t required = 0, spare = 0;
  std::uint8_t shared_required = 0, shared_spare = 0;
  std::uint8_t post_init_done = 0;
  std::uint8_t speed_level = 0;      // a controller fan's first duty cycle; a speed-controlled fan's level
  std::uint8_t shutdown_latch = 0;   // the fan holds one of the pending shutdown requests
  std::uint8_t ctl_state = 0;        // an ADM1029 fan's state (0 start, 1, 2, 7, 8, 9)
};
// A fan controller's driver-side record (the controller's index 0-4). The
// copy of a Ruxt controller's fan data block has a fixed size: reads are
// bounded by it.
inline constexpr std::size_t kFanBlockCopy = 64;
struct FanControllerState {
  std::uint8_t in_use = 0;
  std::uint16_t status = 0;    // bit 0 present
  std::uint8_t handling = 0;   // bit 0 configured, bit 1 initialised, bit 2 enabled
  std::uint8_t id = 0, type = 0;
  std::uint8_t data_offset = 0, data_length = 0;
  std::uint8_t first_pass_done = 0, data_valid = 0;
  std::uint8_t firmware[2] = {};
  std::uint8_t slot_used[4] = {}, slot_fan[4] = {};
  std::uint8_t block[kFanBlockCopy] = {};
  // An ADM1029's eight fan and eight thermal channels (channels above 7 are
  // never stored).
  std::uint8_t fan_used[8] = {}, fan_index[8] = {}, fan_status[8] = {}, tach_limit[8] = {}, tach[8] = {};
  std::uint8_t therm_used[8] = {}, therm_sensor[8] = {}, therm_status[8] = {};
  std::uint8_t revision = 0, main_status = 0;
};
// A power supply's driver-side state (next to its data-table record).
struct SupplyState {
  std::uint8_t latch = 0;    // the presence seen at the last processing
  std::uint8_t blowout = 0;  // its blowout demand counts in the blowout state
  std::uint8_t shutdown_asked = 0;  // this supply holds one of the pending shutdown requests
};
// An intelligent power supply's driver-side state (beside its data-table
// record): its tracking flags, the configuration image the driver keeps with
// the tables found in it, the last status and interrupt-status bytes, its
// current levels and variant flags, and its saved fan duty cycle. Its status
// code is AsmData::supply_status.
struct LunvSupplyState {
  std::uint8_t tracked = 0, ready = 0, delay_set = 0, reported = 0;
  std::uint8_t present = 0, not_working = 0, restore_pending = 0, last_present = 0;
  std::uint8_t insert_reported = 0, removal_reported = 0;
  std::uint8_t severity = 0;       // of the last event logged for it
  std::uint8_t number = 0;         // 1-based
  std::uint32_t status_before = 0;  // the status code before its input power was lost
  std::uint8_t overtemp = 0;
  lunv::Config config;
  lunv::Image image{};
  std::uint8_t s[8] = {}, irq[2] = {}, levels[4] = {};
  std::uint8_t astec = 0, bad_line_calibration = 0, lucent = 0;
  std::uint8_t saved_duty = 0;
  // The power-switch policy it started requested the shutdown or switched
  // the supplies off, and its switch has not been seen returned since.
  std::uint8_t switch_acted = 0;
};
// What all intelligent supplies share.
struct LunvShared {
  std::uint8_t config_read = 0;     // the configuration of every supply was read once
  std::uint32_t errors[2] = {};     // snapshots of the IIC engine's error count
  std::uint8_t previous_alive = 0;  // alive supplies at the previous redundancy evaluation
  std::uint8_t loss_reported = 0;
  std::uint8_t first_pass_done = 0;
  std::uint8_t load_not_redundant = 0;
  std::uint8_t in_switch_policy = 0;  // the power-switch countdown runs
};
struct IndicatorState {
  std::uint8_t last = 0;     // the last state Process saw
  std::uint8_t current = 0;  // the current state's copy
};

struct AsmData {
  DataTable table;
  std::uint32_t cru_support = 0;
  std::uint32_t cru_counts[2] = {};
  BlowoutState blowout;
  std::uint32_t degraded_count = 0;
  std::uint32_t failed_count = 0;
  FeatureRecord records[kClassCount][32];
  std::uint32_t parsed[kClassCount] = {};  // records read per class, failed ones included
  std::uint8_t controller_area[5][872] = {};
  AsicRecord asic;
  IicMaster iic[4];
  std::uint8_t iic_count = 0;
  FtrWorkBuffer work;
  ShaftInfo shaft;
  std::uint8_t csm_state = 0;  // 1 once the driver's state exists (kcsm 54)
  ImlRecord iml[1];            // the ASIC-kept log of VBUS slot 0
  FeatureRecord rtc_record;    // the real-time-clock battery's event bits
  AsrFeature asr;
  EccFeature ecc;
  ResMemFeature resmem;
  IndicatorState indicators[4];
  SensorState sensors[kDtTempCount];
  FanState fans[kDtFanCount];
  SupplyState supplies[kDtPowerCount];
  FanControllerState controllers[5];
  std::uint8_t vrm_latch[kDtVrmCount] = {};  // a module's presence seen at its last processing
  std::uint8_t vrm_shutdown[kDtVrmCount] = {};  // the module holds one of the pending shutdown requests
  std::uint32_t supply_status[kDtPowerCount] = {};  // the intelligent supplies' status code
  LunvSupplyState lunv[kDtPowerCount];
  LunvShared lunv_shared;
  // What a Pemu sensor's start saved: a fan speed per index, the blowout
  // state, each sensor's low and high limits.
  struct PemuSave {
    std::uint8_t speed[kDtFanCount] = {};
    std::uint8_t state = 0;
    std::uint8_t low[kDtTempCount] = {}, high[kDtTempCount] = {};
  } pemu_save;
  std::uint8_t simple_blowout = 0;  // a Pemu sensor's simple blowout is on
  // EVT_JALOG: the entry last added or modified and the count of adds and
  // modifies since start or the last clear.
  std::uint32_t jalog_last = 0;
  std::uint32_t jalog_count = 0;
  // Clears of the log through the driver (counted by whichever thread made
  // one); the event records forget the entry numbers their features keep
  // when the count moved past the one they last saw.
  std::atomic<std::uint32_t> iml_clears{0};
  std::uint32_t iml_clears_seen = 0;
};

}  // namespace vqxasm
