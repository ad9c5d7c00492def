// The feature framework: access descriptors, feature records, the list
// entries (FtrEntry) with their handler slots, the dispatch state machine,
// the generic handlers, event-rate windows, poll intervals and the blowout
// decision.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vqxasm {

struct AsmData;
struct FtrDispatchRecord;

// One signal description of a feature (31 bytes, by position).
struct AccessDescriptor {
  std::uint8_t b[31] = {};
  std::uint8_t kind() const { return b[0]; }
  std::uint8_t subtype() const { return b[1]; }
  std::uint16_t u16(int at) const { return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8); }
  std::uint32_t u32(int at) const { return static_cast<std::uint32_t>(u16(at)) | static_cast<std::uint32_t>(u16(at + 2)) << 16; }
};
static_assert(sizeof(AccessDescriptor) == 31);

inline constexpr std::uint8_t kKindAsic = 0x20;
inline constexpr std::uint8_t kKindIic = 0x22;
inline constexpr std::uint8_t kKindEventGroup = 0x24;
inline constexpr std::uint8_t kKindFanController = 0x27;

// Slots of a HealthItem.
inline constexpr int kSlotMonitor = 0;
inline constexpr int kSlotEnable = 1;
inline constexpr int kSlotDetect = 2;
inline constexpr int kSlotInterrupt = 3;
inline constexpr int kSlotPolling = 6;
inline constexpr int kSlotBlowout = 7;

struct HealthItem {
  AccessDescriptor slot[8];
};

// A count in one byte: bits 7-6 the multiplier (1, 10, 100, 1000), 5-0 the value.
std::uint32_t ConvertMultiplyerToUlong(std::uint8_t code);

struct EventWindow {
  std::uint32_t last = 0;  // seconds
  std::uint8_t limit = 0;  // ScaledCount
  std::uint32_t count = 0;
  std::uint32_t accumulated = 0;
  std::uint8_t window = 0;  // ScaledCount of seconds
};

// The entry number a feature keeps when it logged none (entry 0 is a real one).
inline constexpr std::uint32_t kNoEntry = 0xFFFFFFFFu;
// The most leading free-data bytes that name the part an entry is about
// (OsimlPartDataLength gives them by class and code).
inline constexpr std::size_t kPartDataMax = 6;

// An entry the event records keep for a later repair: its number, class and
// code, and the leading free data that name its part as the entry carries
// them (a group's loss entry names the member that reported it, whichever
// member reports the regain).
struct KeptEntry {
  std::uint32_t number = kNoEntry;
  std::uint16_t event_class = 0, code = 0;
  std::uint8_t part[kPartDataMax] = {};
};

// A feature of any class as the table parser leaves it.
struct FeatureRecord {
  EventWindow events;
  std::uint16_t base_reaction = 0;
  std::uint16_t redundant_reaction = 0;
  std::uint8_t family[64] = {};  // the family's own fields
  std::uint8_t chassis[16] = {};  // event-log chassis data
  HealthItem item;
  std::uint8_t status_bits = 0;  // the family's status bits (fans: bit 2 redundant)
  // Event bits of the event records: failures of a kind logged since start,
  // and whether the last event of a kind was a repair (bits by kind).
  std::uint8_t logged = 0, repaired = 0;
  KeptEntry last_entry;  // its last failure entry
  // A power supply's own fan and own sensor report under the supply, each as
  // a kind of its own (kEvtSupplyFan, kEvtSupplySensor): their last failure
  // entries, which only their own repairs mark.
  KeptEntry fan_entry, sensor_entry;
  // Its last redundancy-loss entries (redundancy, shared redundancy): the
  // repair of each kind marks its own. No number until one is logged (or
  // learned at start), and again once the log was cleared.
  KeptEntry redundancy_entry, shared_entry;
  // Kinds whose entry was learned from the log at start (OsimlLearnOpenEntries),
  // to be decided once every part its data can name has been read; whether
  // this part has been read since the start.
  std::uint8_t learned = 0, evaluated = 0;
  std::uint8_t event_severity = 0;  // temperature kinds: the last event's severity
  std::uint8_t event_data[7] = {};  // and its first free-data bytes
};

using FtrInitFn = std::uint8_t (*)(AsmData*, std::uint8_t index);
using FtrPostInitFn = void (*)(AsmData*, std::uint8_t index);
using FtrEnableFn = std::uint8_t (*)(AsmData*, std::uint8_t index, std::uint8_t a, std::uint8_t b, std::uint8_t act);
using FtrStepFn = void (*)(FtrDispatchRecord*);
using FtrTestFn = std::uint8_t (*)(FtrDispatchRecord*);
using FtrIndexFn = void (*)(AsmData*, std::uint8_t index);

// One node of a feature list.
struct FtrEntry {
  FtrEntry* next = nullptr;
  FtrInitFn Init = nullptr;
  FtrPostInitFn PostInit = nullptr;
  FtrEnableFn Enable = nullptr;
  FtrEnableFn Disable = nullptr;
  FtrStepFn Setup = nullptr;
  FtrIndexFn FillDT = nullptr;
  FtrStepFn ReadStatus = nullptr;
  FtrTestFn VerifyStatus = nullptr;
  FtrStepFn Process = nullptr;
  FtrStepFn Set = nullptr;
  FtrStepFn DataInit = nullptr;
  FtrStepFn Blowout = nullptr;
  FtrIndexFn ResetController = nullptr;
  FtrTestFn ThresholdCheck = nullptr;
  std::uint8_t index = 0;
  std::uint32_t read_delay = 0;    // microseconds
  std::uint32_t verify_delay = 0;
  std::uint32_t set_delay = 0;
  std::uint8_t flags = 0;          // bits 0-2 read-and-verify count, bit 6 keep-armed
  std::uint8_t run_state = 0;      // bit 0 due, bit 1 monitoring off
  std::uint8_t asic_byte = 0;
  std::uint32_t poll_last = 0;
  std::uint32_t poll_accumulated = 0;
  std::uint8_t poll_interval = 0;  // ScaledCount of seconds
  std::uint8_t valid = 0;
};

inline constexpr std::uint8_t kFtrKeepArmed = 0x40;
inline constexpr std::uint8_t kRunDue = 0x01;
inline constexpr std::uint8_t kRunMonitoringOff = 0x02;

// The shared work buffer of a pass (275 bytes).
struct FtrWorkBuffer {
  std::uint8_t b[275] = {};
  std::uint8_t& chain_valid() { return b[9]; }
  std::uint8_t* chain() { return b + 10; }
  std::uint8_t& iic_failed() { return b[266]; }
  std::uint32_t first() const;
  std::uint32_t second() const;
  void set_first(std::uint32_t v);
  void set_second(std::uint32_t v);
};
static_assert(sizeof(FtrWorkBuffer) == 275);

// Dispatch states.
enum : std::uint8_t {
  NEW_FTR_STATE = 0,
  SETUP_FTR_STATE = 1,
  CHECK_FTR_STATE = 2,
  DATA_INIT_FTR_STATE = 3,
  READ_DELAY_FTR_STATE = 4,
  READ_FTR_STATE = 5,
  VERIFY_DELAY_FTR_STATE = 6,
  VERIFY_FTR_STATE = 7,
  PROCESS_FTR_STATE = 8,
  SET_DELAY_FTR_STATE = 9,
  SET_FTR_STATE = 10,
  END_FTR_STATE = 11,
  BLOWOUT_NEW_FTR_STATE = 12,
  BLOWOUT_SETUP_FTR_STATE = 13,
  BLOWOUT_FTR_STATE = 14,
  BLOWOUT_END_FTR_STATE = 15,
};

struct FtrDispatchRecord {
  std::uint8_t state = 0;
  FtrEntry* entry = nullptr;
  AsmData* data = nullptr;
  FtrWorkBuffer* work = nullptr;
  std::uint8_t handled = 0;
  std::uint8_t verified = 0;
  std::uint8_t ucCurrReadAndVerify = 0;
  void (*callback)(FtrDispatchRecord*) = nullptr;
  std::uint8_t line = 0;
  std::uint8_t mode[3] = {0, 1, 0};
};

// Runs the record until its pass ends or a pause was taken (the caller calls
// again while the state is not END or BLOWOUT_END). Always 1.
std::uint8_t FtrDispatch(FtrDispatchRecord* record);
// Runs a whole pass from the given start state (NEW or BLOWOUT_NEW).
void FtrRunPass(FtrDispatchRecord* record, std::uint8_t start);

// Lists.
std::uint8_t OsasmInsrtListFtr(FtrEntry** head, const FtrEntry* entry);
void OsasmCollapseFtrTable(FtrEntry** head);
void FreeFtrList(FtrEntry** head);

// The four filler functions a class gives the insertion.
struct FtrInsertOps {
  void (*interrupt)(FtrEntry*) = nullptr;
  void (*interrupt_polling)(FtrEntry*) = nullptr;
  void (*polling_only)(FtrEntry*) = nullptr;
  void (*blowout)(FtrEntry*) = nullptr;
};

std::uint8_t OsHndHandlerInsrt(AsmData* data, HealthItem* item, std::uint8_t index, FtrEntry* templ,
                               const FtrInsertOps* ops);
std::uint8_t OsHndInsrtGPI(AsmData* data, const AccessDescriptor* d, FtrEntry* entry);
std::uint8_t OsHndHandlerInitialize(AsmData* data, HealthItem* item, std::uint8_t index);
std::uint8_t OsHndHandlerEnable(AsmData* data, HealthItem* item, std::uint8_t a, std::uint8_t b, std::uint8_t act,
                                std::uint8_t enable);
std::uint32_t OsHndHandlerRead(FtrDispatchRecord* record, const AccessDescriptor* d);
std::uint8_t OsHndHandlerVerify(FtrDispatchRecord* record);
std::uint8_t OsHndHandlerPresent(const AccessDescriptor* d, FtrWorkBuffer* work);

// Time windows, event rates, poll intervals (seconds from the OS clock).
std::uint8_t CheckTimeWindow(std::uint32_t window, std::uint32_t* last, std::uint32_t* accumulated);
std::uint8_t CheckEventThreshold(std::uint32_t limit, std::uint32_t count, std::uint32_t* last,
                                 std::uint32_t* accumulated, std::uint32_t window);
std::uint8_t ThresholdExceeded(std::uint8_t limit_code, std::uint32_t* count, std::uint32_t* last,
                               std::uint32_t* accumulated, std::uint8_t window_code);
std::uint8_t ThresholdPollingExceeded(std::uint8_t interval_code, std::uint32_t* last, std::uint32_t* accumulated);

// Blowout: 1 when the blowout handlers run in this pass.
std::uint8_t BlowoutCheckState(AsmData* data);

inline std::uint16_t LowWord(std::uint32_t v) { return static_cast<std::uint16_t>(v); }
inline std::uint16_t HighWord(std::uint32_t v) { return static_cast<std::uint16_t>(v >> 16); }
inline std::uint8_t LowByte(std::uint32_t v) { return static_cast<std::uint8_t>(v); }
inline std::uint8_t HighByte(std::uint32_t v) { return static_cast<std::uint8_t>(v >> 8); }

}  // namespace vqxasm
