// Health event records and their kernel-log texts.
#include "driver/common/osiml.h"

#include <cstring>
#include <utility>
#include <vector>

#include "driver/common/asmdata.h"
#include "driver/common/osc.h"

namespace vqxasm {

namespace {

std::uint8_t chassis_name[32] = {};  // the global chassis name (empty unless set)

// What the logger knows of a device type.
struct DeviceType {
  std::uint16_t type;
  int bound;         // highest index logged; -1: any
  std::uint16_t cls;
  FeatureClass feature;  // kClassCount: none of its own
  std::size_t records, record_size;  // its data-table section (0: none)
};

constexpr std::size_t kNoSection = 0;
constexpr DeviceType kTypes[] = {
    {32, 9, 2, kClassFan, kDtFanRecords, kDtFanRecordSize},
    {33, 9, 2, kClassFan, kDtFanRecords, kDtFanRecordSize},
    {48, 19, 2, kClassSensor, kDtTempRecords, kDtTempRecordSize},
    {49, 19, 2, kClassSensor, kDtTempRecords, kDtTempRecordSize},
    {50, 3, 2, kClassPowerSupply, kDtPowerRecords, kDtPowerRecordSize},
    {64, 3, 11, kClassPowerSupply, kDtPowerRecords, kDtPowerRecordSize},
    {65, 3, 11, kClassPowerSupply, kDtPowerRecords, kDtPowerRecordSize},
    {68, 3, 11, kClassPowerSupply, kDtPowerRecords, kDtPowerRecordSize},
    {69, 3, 11, kClassPowerSupply, kDtPowerRecords, kDtPowerRecordSize},
    {67, 31, 11, kClassVrm, kDtVrmRecords, kDtVrmRecordSize},
    {70, -1, 11, kClassCount, kNoSection, 0},
    {96, -1, 3, kClassResMem, kNoSection, 0},
    {160, -1, 3, kClassEcc, kNoSection, 0},
    {226, 0, 34, kClassHealthRequest, kNoSection, 0},
};

const DeviceType* find_type(std::uint16_t type) {
  for (const DeviceType& t : kTypes)
    if (t.type == type) return &t;
  return nullptr;
}

bool is_fan(std::uint16_t t) { return t == 32 || t == 33; }
bool is_temp(std::uint16_t t) { return t == 48 || t == 49 || t == 50; }
bool is_power(std::uint16_t t) { return t == 64 || t == 65 || t == 68 || t == 69; }
bool failure(std::uint32_t a) { return a >= 4 && a <= 9; }

std::uint8_t kind_of(std::uint32_t action) {
  switch (action) {
    case 1: return kEvtHotInsert;
    case 2: return kEvtHotRemove;
    case 3: return kEvtRedundancy;
    case 9: return kEvtTemperature;
    case 20: return kEvtShared;
    default: return kEvtFailure;
  }
}
// After logging an event of a kind (other than an insertion or a removal):
// a repair sets its repaired bit; a failure sets its logged bit and clears
// its repaired bit.
void save_bits(std::uint8_t kind, bool repair, std::uint8_t* repaired, std::uint8_t* logged) {
  if (repair) {
    *repaired |= kind;
  } else {
    *logged |= kind;
    *repaired = static_cast<std::uint8_t>(*repaired & ~kind);
  }
}
// The kind of an event of a device type: a power supply's own fan (device
// 65, action 8) and own sensor (device 50) keep kinds of their own under
// their supply.
std::uint8_t kind_of(std::uint16_t type, std::uint32_t action) {
  if (type == 65 && action == 8) return kEvtSupplyFan;
  if (type == 50 && failure(action)) return kEvtSupplySensor;
  return kind_of(action);
}

// Code, severity and length of an event, false when the type does not log it.
bool code_of(std::uint16_t type, std::uint32_t a, bool modifier, std::uint32_t extra, EventLogEntry& e) {
  auto set = [&](std::uint16_t code, std::uint8_t severity, std::uint16_t length) {
    e.code = code;
    e.severity = severity;
    e.length = length;
    return true;
  };
  if (is_fan(type)) {
    if (a == 1 || a == 2) return set(a == 1 ? 5 : 4, 3, 34);
    if (a == 3) return set(6, 9, 33);
    if (failure(a)) return set(2, modifier || a == 6 || a == 8 ? 9 : 15, 34);
    if (a == 20) return set(7, 9, 33);
    return false;
  }
  if (is_temp(type)) return failure(a) ? set(1, 9, 35) : false;
  if (type == 64 || type == 65) {
    if (a == 1 || a == 2) return set(a == 1 ? 5 : 4, 3, 34);
    if (a == 3) return set(6, 9, 32);
    return failure(a) ? set(1, 9, 34) : false;
  }
  if (type == 68 || type == 69) return failure(a) ? set(type == 68 ? 8 : 9, 9, 34) : false;
  if (type == 67) {
    if (a == 3) return set(7, 9, 35);
    return failure(a) ? set(3, 9, 34) : false;
  }
  if (type == 70) return failure(a) ? set(2, 9, 31) : false;
  if (type == 96) {
    static const std::uint16_t kCodes[20] = {0, 4, 4, 13, 1, 0, 0, 0, 0, 0, 0, 0, 0, 10, 8, 11, 9, 12, 6, 7};
    if (a == 1 || a == 2) return set(4, 2, 31);
    if (a == 3) return set(13, 9, 31);
    if (a == 4 || (a >= 13 && a <= 17)) return set(kCodes[a], 9, 31);
    if (a == 18) return set(6, 15, 31);
    if (a == 19) return set(7, 2, 31);
    return false;
  }
  if (type == 160) {
    if (a == 4) return set((extra & 0x10000) != 0 ? 10 : 1, 9, 31);
    if (a > 9) return set(8, 9, 31);
    return false;
  }
  if (type == 226) return set(14, modifier ? 9 : 15, 32);
  return false;
}

FeatureRecord* feature_of(AsmData* d, const DeviceType& t, std::uint8_t index) {
  if (t.feature == kClassCount) return &d->rtc_record;
  // A type without a bound (memory boards) keeps event bits per number in
  // the class's records.
  const int capacity = t.bound < 0 ? 32 : kClassCapacity[t.feature];
  return index < capacity ? &d->records[t.feature][index] : nullptr;
}

// The free data by device type.
void fill(AsmData* d, const DeviceType& t, std::uint32_t a, std::uint8_t index, std::uint32_t extra, EventLogEntry& e) {
  std::uint8_t* p = e.data;
  const DataTable& tab = d->table;
  const std::size_t rec = t.records != kNoSection ? t.records + index * t.record_size : 0;
  const std::uint8_t id = rec != 0 && tab.u8(rec + 5) != 0 ? tab.u8(rec + 5) : static_cast<std::uint8_t>(index + 1);
  const std::uint8_t location = rec != 0 ? tab.u8(rec + 7) & 0x1F : 0;
  OsimlFillInChassisInfo(p);
  if (is_temp(t.type)) {
    p[3] = id;
    p[4] = location;
    p[5] = (extra & 0x100) != 0 ? static_cast<std::uint8_t>(extra) : 0xFF;
  } else if (is_fan(t.type) || is_power(t.type)) {
    if (a == 3 || a == 20) {
      p[3] = location;
    } else {
      p[3] = id;
      p[4] = location;
      if (is_power(t.type)) p[5] = t.type == 65 && a == 8 ? kSupplyFanReason : static_cast<std::uint8_t>(extra);
    }
  } else if (t.type == 67) {
    // The module's slot, socket and number (record bytes 17, 18 and 16, as
    // the table parser stores them from the ROM's record).
    if (rec != 0) {
      p[3] = tab.u8(rec + 17);
      p[4] = tab.u8(rec + 18);
      p[5] = tab.u8(rec + 16);
    }
  } else if (t.type == 96 || t.type == 160) {
    for (int k = 0; k < 3; ++k) p[k] = static_cast<std::uint8_t>(extra >> (8 * k));
  } else if (t.type == 226) {
    p[3] = static_cast<std::uint8_t>(extra);
  }
}

// The entry a repair of this kind marks.
KeptEntry& entry_of_kind(FeatureRecord& f, std::uint8_t kind) {
  switch (kind) {
    case kEvtRedundancy: return f.redundancy_entry;
    case kEvtShared: return f.shared_entry;
    case kEvtSupplyFan: return f.fan_entry;
    case kEvtSupplySensor: return f.sensor_entry;
    default: return f.last_entry;
  }
}
const KeptEntry& entry_of_kind(const FeatureRecord& f, std::uint8_t kind) {
  return entry_of_kind(const_cast<FeatureRecord&>(f), kind);
}

// The leading free data of an entry that name its part.
std::size_t part_length(const EventLogEntry& e) {
  const std::size_t n = OsimlPartDataLength(e.event_class, e.code);
  return n < kPartDataMax ? n : kPartDataMax;
}
void keep(KeptEntry& k, const EventLogEntry& e) {
  k = KeptEntry();
  k.number = e.number;
  k.event_class = e.event_class;
  k.code = e.code;
  std::memcpy(k.part, e.data, part_length(e));
}

// After a redundancy event, every member of the member's group takes its
// redundancy state, its loss entry's number and its redundancy event bits.
void sync_group(AsmData* d, const DeviceType& t, std::uint8_t index, std::uint8_t kind) {
  if (t.records == kNoSection || t.feature == kClassCount) return;
  DataTable& tab = d->table;
  const int capacity = kClassCapacity[t.feature];
  auto group = [&](int i) { return (tab.u32(t.records + static_cast<std::size_t>(i) * t.record_size + 8) >> 14) & 0x1F; };
  const std::size_t own = t.records + index * t.record_size;
  const std::uint32_t g = group(index);
  FeatureRecord& f = d->records[t.feature][index];
  for (int i = 0; i < capacity; ++i) {
    if (i == index) continue;
    const std::size_t r = t.records + static_cast<std::size_t>(i) * t.record_size;
    if (tab.u8(r) == 0 || group(i) != g) continue;
    tab.set_u8(r + 1, static_cast<std::uint8_t>((tab.u8(r + 1) & ~0x04) | (tab.u8(own + 1) & 0x04)));
    FeatureRecord& m = d->records[t.feature][i];
    entry_of_kind(m, kind) = entry_of_kind(f, kind);
    m.repaired = static_cast<std::uint8_t>((m.repaired & ~kind) | (f.repaired & kind));
    m.logged = static_cast<std::uint8_t>((m.logged & ~kind) | (f.logged & kind));
  }
}

// ---- entries open from before a start ----
//
// The log outlives the driver: a part's failure or a group's loss logged
// before a restart may still be open when the driver starts. The start
// learns the newest entries of each (when not marked repaired) before any
// feature reports, so that an event that still holds is not logged a second
// time and its repair marks that entry; once every part the entry's data can
// name has been read (OsimlPartEvaluated), the learning decides what was
// repaired while the driver was away.
//
// An entry names its part only by its leading free data, and those may name
// more than one part or group: two groups in one place share their loss
// entries' data, and a sensor may carry the number and place of a supply
// whose own sensor reports under the supply. Such an entry is kept by every
// one it may belong to, and is marked repaired only when all of them read
// whole; otherwise those that read whole let it go and those still short
// keep it for their own repair. (A supply's own failure and its own fan's
// name their parts apart: the fan's carries its reason byte. Under the
// supply, its own fan's and own sensor's entries are kept in kinds of their
// own, as the running driver keeps them.)

// The record fields the lookups read: in use (byte 0), status bits (byte 1:
// bit 0 present, 1 failed, 2 its group redundant, 3 a fan's shared group
// redundant; a sensor's bit 0 present), type (byte 6), location (byte 7: the
// zone number in bits 5-9), the redundancy descriptor (byte 9: bit 0 takes
// part, bits 6-10 the group), a fan's capability word (byte 14, bit 4
// shared), a sensor's tripped byte (16) and a fan's shared group's
// descriptor (byte 22).
constexpr int kMaxRecords = 32;
static_assert(kDtVrmCount <= kMaxRecords && kDtFanCount <= kMaxRecords && kDtPowerCount <= kMaxRecords &&
              kDtTempCount <= kMaxRecords);
constexpr std::uint16_t kStatusPresent = 0x01, kStatusFailed = 0x02, kStatusRedundant = 0x04,
                        kStatusSharedRedundant = 0x08;
constexpr std::uint8_t kFanTypeSupplyFan = 7, kSensorTypeSupply = 12;
constexpr std::size_t kSensorTripped = 16;

std::size_t record_at(const DeviceType& t, int i) { return t.records + static_cast<std::size_t>(i) * t.record_size; }
bool in_use_at(const DataTable& tab, const DeviceType& t, int i) { return tab.u8(record_at(t, i)) == 1; }
unsigned group_of(const DataTable& tab, const DeviceType& t, int i) { return tab.u16(record_at(t, i) + 9) >> 6 & 0x1F; }
bool member(const DataTable& tab, const DeviceType& t, int i, unsigned group) {
  return in_use_at(tab, t, i) && (tab.u16(record_at(t, i) + 9) & 1) != 0 && group_of(tab, t, i) == group;
}
bool shared_fan(const DataTable& tab, const DeviceType& t, int i) {
  return is_fan(t.type) && in_use_at(tab, t, i) && (tab.u16(record_at(t, i) + 14) & 0x10) != 0;
}
unsigned shared_group_of(const DataTable& tab, const DeviceType& t, int i) {
  return tab.u16(record_at(t, i) + 22) >> 6 & 0x1F;
}
// An intelligent supply (types 2 and 5) keeps its group's redundancy by its
// load, learns its loss at its own first pass (LunvProcessAllData) and
// starts afresh at its first pass, its failures with it.
bool intelligent(const DataTable& tab, const DeviceType& t, int i) {
  const std::uint8_t type = tab.u8(record_at(t, i) + 6);
  return is_power(t.type) && (type == 2 || type == 5);
}
// The supply a power-supply fan or a power supply's own sensor reports for
// (the zone number of its location; its events are logged under that
// supply), -1 when it reports as itself.
int supply_of(const DataTable& tab, const DeviceType& t, int i) {
  const std::uint8_t type = tab.u8(record_at(t, i) + 6);
  if (!(is_fan(t.type) && type == kFanTypeSupplyFan) && !(is_temp(t.type) && type == kSensorTypeSupply)) return -1;
  const unsigned zone = tab.u16(record_at(t, i) + 7) >> 5 & 0x1F;
  return zone >= 1 && zone <= kDtPowerCount ? static_cast<int>(zone) - 1 : -1;
}

std::uint32_t action_of_kind(std::uint8_t kind) {
  switch (kind) {
    case kEvtRedundancy: return 3;
    case kEvtShared: return 20;
    case kEvtTemperature: return 9;
    case kEvtSupplyFan:
    case kEvtSupplySensor: return 8;
    default: return 4;
  }
}
// A part's own kinds (not a group's): its failures, its trips, and under a
// power supply its own fan's and own sensor's.
bool own_kind(std::uint8_t kind) { return kind != kEvtRedundancy && kind != kEvtShared; }
// The device type a holder's repair of a kind is reported with (`type`: the
// holder's own).
std::uint16_t repair_type(std::uint8_t kind, std::uint16_t type) {
  return kind == kEvtSupplyFan ? 65 : kind == kEvtSupplySensor ? 50 : type;
}

// Whether record i's group (kEvtRedundancy) or shared group (kEvtShared) can
// ever be redundant, so ever log a loss: it needs at least one working
// member and has as many members as it needs (a fan's shared group counts
// the fans it is the secondary group of too). A group of an intelligent
// supply keeps its redundancy by its load.
bool can_be_redundant(const DataTable& tab, const DeviceType& t, std::uint8_t kind, int i) {
  const std::size_t at = kind == kEvtShared ? 22 : 9;
  const std::uint16_t d = tab.u16(record_at(t, i) + at);
  const unsigned group = d >> 6 & 0x1F, need = d >> 1 & 0x1F;
  unsigned members = 0;
  for (int p = 0; p < kClassCapacity[t.feature]; ++p) {
    if (!in_use_at(tab, t, p)) continue;
    if (intelligent(tab, t, p) && member(tab, t, p, group)) return true;
    const bool primary = (tab.u16(record_at(t, p) + 9) & 1) != 0 && group_of(tab, t, p) == group;
    if (primary || (shared_fan(tab, t, p) && shared_group_of(tab, t, p) == group)) ++members;
  }
  return need >= 1 && members >= need;
}

// Whether records i and p share their entries of a kind: a part its own
// failures and trips; the members of a group their group's loss; the shared
// fans of a shared group that group's loss.
bool together(const DataTable& tab, const DeviceType& t, std::uint8_t kind, int i, int p) {
  if (own_kind(kind)) return i == p && in_use_at(tab, t, i);
  if (kind == kEvtShared)
    return shared_fan(tab, t, i) && shared_fan(tab, t, p) && shared_group_of(tab, t, i) == shared_group_of(tab, t, p);
  const unsigned g = group_of(tab, t, i);
  return member(tab, t, i, g) && member(tab, t, p, g);
}

// Whether a part's reading ends the event of a kind: a part present and
// working, a group (or shared group) redundant, a sensor present and below
// its limit.
bool reads_fine(const DataTable& tab, const DeviceType& t, std::uint8_t kind, int i) {
  const std::size_t r = record_at(t, i);
  if (kind == kEvtTemperature) return (tab.u8(r + 1) & kStatusPresent) != 0 && tab.u8(r + kSensorTripped) == 0;
  const std::uint16_t status = tab.u16(r + 1);
  if (kind == kEvtFailure) return (status & (kStatusPresent | kStatusFailed)) == kStatusPresent;
  return (status & (kind == kEvtShared ? kStatusSharedRedundant : kStatusRedundant)) != 0;
}

// A part (or a group, through one of its members) whose events are logged as
// entries of one class and code: the record whose reading tells whether the
// event still holds, and the record that keeps its entry (the holder, under
// whose device type its repair is reported: the supply for its fan and its
// own sensor).
struct Source {
  const DeviceType* reader = nullptr;
  std::uint8_t index = 0;
  std::uint8_t reads = 0;  // the kind its reading is judged by
  // Its entries kept by a holder here; false: a part whose events the
  // learning leaves alone (an intelligent supply's), whose reading never
  // counts as whole for an entry it may name.
  bool held = false;
  const DeviceType* holder = nullptr;
  std::uint8_t holder_index = 0;
  std::uint8_t kind = 0;  // the holder's kind
  std::uint32_t action = 0;
  std::uint8_t part[kPartDataMax] = {};
};
constexpr int kMaxSources = kDtFanCount + kDtTempCount + kDtPowerCount + kDtVrmCount;

// The entries the start learns, by class and code.
struct Lookup {
  std::uint16_t cls, code;
};
constexpr Lookup kLookups[] = {{2, 2}, {2, 6}, {2, 7}, {2, 1}, {11, 1}, {11, 6}, {11, 3}, {11, 7}};

// Every source of entries of a class and code. `at_start`: an intelligent
// supply group's loss is learned at its own first pass, so at start it is
// named but not held.
int sources_of(AsmData* d, std::uint16_t cls, std::uint16_t code, bool at_start, Source* out) {
  const DataTable& tab = d->table;
  const DeviceType &fan = *find_type(32), &temp = *find_type(48), &supply_temp = *find_type(50),
                   &power = *find_type(64), &supply_fan = *find_type(65), &vrm = *find_type(67);
  int n = 0;
  auto add = [&](const DeviceType& reader, int i, std::uint8_t reads, bool held, const DeviceType& as, int as_index,
                 std::uint8_t kind, std::uint32_t action) {
    Source& s = out[n++];
    s = Source();
    s.reader = &reader;
    s.index = static_cast<std::uint8_t>(i);
    s.reads = reads;
    s.held = held;
    s.holder = &as;
    s.holder_index = static_cast<std::uint8_t>(as_index);
    s.kind = kind;
    s.action = action;
    EventLogEntry e{};
    fill(d, as, action, static_cast<std::uint8_t>(as_index), 0, e);
    std::memcpy(s.part, e.data, kPartDataMax);
  };
  if (cls == 2 && (code == 2 || code == 6 || code == 7)) {
    // Fans (basic and controller fans log alike); not a power-supply fan,
    // whose events are its supply's.
    const std::uint8_t kind = code == 2 ? kEvtFailure : code == 6 ? kEvtRedundancy : kEvtShared;
    for (int i = 0; i < static_cast<int>(kDtFanCount); ++i)
      if (supply_of(tab, fan, i) < 0 && together(tab, fan, kind, i, i) &&
          (kind == kEvtFailure || can_be_redundant(tab, fan, kind, i)))
        add(fan, i, kind, true, fan, i, kind, action_of_kind(kind));
  } else if (cls == 2 && code == 1) {
    // Temperature sensors of every family; a power supply's own sensor
    // reports under its supply, in the supply's failure kind.
    for (int i = 0; i < static_cast<int>(kDtTempCount); ++i) {
      if (!in_use_at(tab, temp, i)) continue;
      const int z = supply_of(tab, temp, i);
      if (z >= 0 && in_use_at(tab, power, z))
        add(temp, i, kEvtTemperature, !intelligent(tab, power, z), supply_temp, z, kEvtSupplySensor, 8);
      else if (z < 0)
        add(temp, i, kEvtTemperature, true, temp, i, kEvtTemperature, 9);
    }
  } else if (cls == 11 && code == 1) {
    // Standard supplies, and the power-supply fans that report for them in
    // a kind of their own (their entries carry the fan's reason byte).
    for (int i = 0; i < static_cast<int>(kDtPowerCount); ++i)
      if (in_use_at(tab, power, i)) add(power, i, kEvtFailure, !intelligent(tab, power, i), power, i, kEvtFailure, 4);
    for (int f = 0; f < static_cast<int>(kDtFanCount); ++f) {
      const int z = supply_of(tab, fan, f);
      if (z >= 0 && in_use_at(tab, fan, f) && in_use_at(tab, power, z))
        add(fan, f, kEvtFailure, !intelligent(tab, power, z), supply_fan, z, kEvtSupplyFan, 8);
    }
  } else if (cls == 11 && code == 6) {
    for (int i = 0; i < static_cast<int>(kDtPowerCount); ++i) {
      if (!together(tab, power, kEvtRedundancy, i, i) || !can_be_redundant(tab, power, kEvtRedundancy, i)) continue;
      bool smart = false;
      for (int p = 0; p < static_cast<int>(kDtPowerCount); ++p)
        smart = smart || (together(tab, power, kEvtRedundancy, i, p) && intelligent(tab, power, p));
      add(power, i, kEvtRedundancy, !(at_start && smart), power, i, kEvtRedundancy, 3);
    }
  } else if (cls == 11 && (code == 3 || code == 7)) {
    const std::uint8_t kind = code == 3 ? kEvtFailure : kEvtRedundancy;
    for (int i = 0; i < static_cast<int>(kDtVrmCount); ++i)
      if (together(tab, vrm, kind, i, i) && (kind == kEvtFailure || can_be_redundant(tab, vrm, kind, i)))
        add(vrm, i, kind, true, vrm, i, kind, action_of_kind(kind));
  }
  return n;
}

std::size_t part_length_of(std::uint16_t cls, std::uint16_t code) {
  const std::size_t n = OsimlPartDataLength(cls, code);
  return n < kPartDataMax ? n : kPartDataMax;
}
bool names(const Source& s, const std::uint8_t* part, std::size_t length) {
  return std::memcmp(s.part, part, length) == 0;
}
// The holder's record, and the first member of its group (a group's entries
// are kept by every member alike).
FeatureRecord& holder_record(AsmData* d, const Source& s, int i) { return d->records[s.holder->feature][i]; }
int holder_first(const DataTable& tab, const Source& s) {
  for (int p = 0; p < kClassCapacity[s.holder->feature]; ++p)
    if (together(tab, *s.holder, s.kind, s.holder_index, p)) return p;
  return s.holder_index;
}
bool same_holder(const DataTable& tab, const Source& a, const Source& b) {
  return a.holder->feature == b.holder->feature && a.kind == b.kind && holder_first(tab, a) == holder_first(tab, b);
}
template <class F>
void each_member(const DataTable& tab, const Source& s, F f) {
  for (int p = 0; p < kClassCapacity[s.holder->feature]; ++p)
    if (together(tab, *s.holder, s.kind, s.holder_index, p)) f(p);
}

// Whether a source's reading has been taken since the start (a group's: every
// member's) and whether it reads whole.
bool evaluated(const AsmData* d, const Source& s) {
  const DataTable& tab = d->table;
  if (s.reads == kEvtRedundancy || s.reads == kEvtShared) {
    for (int p = 0; p < kClassCapacity[s.reader->feature]; ++p)
      if (together(tab, *s.reader, s.reads, s.index, p) && d->records[s.reader->feature][p].evaluated == 0) return false;
    return true;
  }
  return d->records[s.reader->feature][s.index].evaluated != 0;
}
bool whole(const AsmData* d, const Source& s) { return s.held && reads_fine(d->table, *s.reader, s.reads, s.index); }

// The entries of one class and code in the log read at start, by walking its
// bytes (entries back to back).
struct LogEntry {
  std::uint32_t number;
  std::uint8_t severity;
  const std::uint8_t* data;
  std::size_t data_length;
};
template <class F>
void each_entry(const std::vector<std::uint8_t>& log, std::uint16_t cls, std::uint16_t code, F f) {
  for (std::size_t at = 0; at + EVT_ENTRY_HEAD <= log.size();) {
    const std::uint8_t* e = log.data() + at;
    const std::size_t length = static_cast<std::size_t>(e[0] | e[1] << 8);
    if (length < EVT_ENTRY_HEAD || length > log.size() - at) break;
    if ((e[8] | e[9] << 8) == cls && (e[10] | e[11] << 8) == code) {
      const std::uint32_t number =
          static_cast<std::uint32_t>(e[2] | e[3] << 8 | e[4] << 16) | static_cast<std::uint32_t>(e[5]) << 24;
      f(LogEntry{number, e[7], e + EVT_ENTRY_HEAD, length - EVT_ENTRY_HEAD});
    }
    at += length;
  }
}

// Learns the open entries of a class and code. The holders whose sources
// name the same data are rivals: with k of them, the k newest entries naming
// any of their data are looked at, and the open ones among them are kept,
// newest first, one by each (the last shared by the rest), with the kind
// outstanding (`at_start`: and to be decided once every part the entry can
// name has been read). A holder that keeps an entry of the kind already
// (other than an older learned one) keeps it. `only` (a source index):
// learns only for that source's holder, and only when it has no rival.
// True when something was learned.
bool learn(AsmData* d, const std::vector<std::uint8_t>& log, std::uint16_t cls, std::uint16_t code, bool at_start,
           const Source* src, int n, int only) {
  const DataTable& tab = d->table;
  const std::size_t length = part_length_of(cls, code);
  // The holders (by their first source) and their rivalry, by shared data.
  int holder[kMaxSources], rivals[kMaxSources];
  for (int i = 0; i < n; ++i) {
    holder[i] = -1;
    for (int j = 0; j < i && holder[i] < 0; ++j)
      if (src[j].held && src[i].held && same_holder(tab, src[i], src[j])) holder[i] = holder[j];
    if (holder[i] < 0) holder[i] = i;
    rivals[i] = i;
  }
  auto root = [&](int i) {
    while (rivals[i] != i) i = rivals[i];
    return i;
  };
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < i; ++j)
      if (src[i].held && src[j].held && names(src[j], src[i].part, length)) rivals[root(holder[i])] = root(holder[j]);
  bool learned = false, done[kMaxSources] = {};
  for (int c = 0; c < n; ++c) {
    if (!src[c].held || done[root(holder[c])]) continue;
    const int rivalry = root(holder[c]);
    done[rivalry] = true;
    int sets[kMaxSources], k = 0;
    bool ours = only < 0;
    for (int i = 0; i < n; ++i) {
      if (!src[i].held || holder[i] != i || root(i) != rivalry) continue;
      sets[k++] = i;
      ours = ours || (only >= 0 && holder[only] == i);
    }
    if (!ours || (only >= 0 && k > 1)) continue;
    // The k newest entries naming any of the rivals' data, newest first.
    LogEntry newest[kMaxSources];
    int found = 0;
    each_entry(log, cls, code, [&](const LogEntry& e) {
      if (e.data_length < length) return;
      bool named = false;
      for (int i = 0; i < n && !named; ++i) named = src[i].held && root(holder[i]) == rivalry && names(src[i], e.data, length);
      if (!named) return;
      if (found < k)
        newest[found++] = e;
      else if (e.number > newest[k - 1].number)
        newest[k - 1] = e;
      else
        return;
      for (int at = found - 1; at > 0 && newest[at - 1].number < newest[at].number; --at)
        std::swap(newest[at - 1], newest[at]);
    });
    LogEntry open[kMaxSources];
    int opened = 0;
    for (int i = 0; i < found; ++i)
      if (newest[i].severity != 6) open[opened++] = newest[i];
    if (opened == 0) continue;
    for (int j = 0; j < k; ++j) {
      const Source& s = src[sets[j]];
      const LogEntry& e = open[j < opened ? j : opened - 1];
      const FeatureRecord& first = holder_record(d, s, holder_first(tab, s));
      const KeptEntry& has = entry_of_kind(first, s.kind);
      if (has.number != kNoEntry && !((first.learned & s.kind) != 0 && has.number < e.number)) continue;
      KeptEntry kept;
      kept.number = e.number;
      kept.event_class = cls;
      kept.code = code;
      std::memcpy(kept.part, e.data, length);
      OSC_OutErr(kMsgTrace, "IML open entry %xh of class %xh code %xh learned\n", e.number, cls, code);
      each_member(tab, s, [&](int p) {
        FeatureRecord& f = holder_record(d, s, p);
        entry_of_kind(f, s.kind) = kept;
        f.logged |= s.kind;
        f.repaired = static_cast<std::uint8_t>(f.repaired & ~s.kind);
        if (at_start) f.learned |= s.kind;
      });
      learned = true;
    }
  }
  return learned;
}

// The learned entry a holder keeps is decided.
void settle(AsmData* d, const Source& s) {
  each_member(d->table, s, [&](int p) {
    FeatureRecord& f = holder_record(d, s, p);
    f.learned = static_cast<std::uint8_t>(f.learned & ~s.kind);
  });
}
// Lets go of an entry a holder keeps: its event has ended (it read whole),
// or another holder reported its end.
void release(AsmData* d, const Source& s, std::uint32_t number) {
  settle(d, s);
  each_member(d->table, s, [&](int p) {
    FeatureRecord& f = holder_record(d, s, p);
    if (entry_of_kind(f, s.kind).number != number) return;
    entry_of_kind(f, s.kind) = KeptEntry();
    f.logged = static_cast<std::uint8_t>(f.logged & ~s.kind);
  });
}

// Reports the end of an event that ended while the driver was away as its
// repair, which marks the entry its holder keeps.
void report_repair(AsmData* d, std::uint16_t type, std::uint32_t action, std::uint8_t kind, std::uint8_t index) {
  const FeatureRecord& f = d->records[find_type(type)->feature][index];
  if ((f.logged & kind) == 0 || (f.repaired & kind) != 0 || entry_of_kind(f, kind).number == kNoEntry)
    return;
  HealthEventAction repair;
  repair.device_type = type;
  repair.action_low = static_cast<std::uint16_t>(action);
  repair.flags = static_cast<std::uint8_t>(HealthEventAction::kRepair |
                                          (kind != kEvtFailure && kind != kEvtSupplyFan && kind != kEvtSupplySensor
                                               ? HealthEventAction::kModifier
                                               : 0));
  OsimlLogEvent(d, repair, index, 0);
}

// Whether a holder keeps an entry: it logged (or learned) the event the
// entry records under the entry's number, and has not repaired it since.
bool keeps(const AsmData* d, const Source& s, const KeptEntry& e) {
  if (!s.held) return false;
  const FeatureRecord& f = d->records[s.holder->feature][holder_first(d->table, s)];
  const KeptEntry& k = entry_of_kind(f, s.kind);
  return k.number == e.number && k.event_class == e.event_class && k.code == e.code && (f.logged & s.kind) != 0 &&
         (f.repaired & s.kind) == 0;
}

// The one rule by which an entry that several parts or groups may share is
// decided, at start (an entry learned from before) and while the driver runs
// (a repair about to mark the entry it keeps). The log counts an event in an
// open entry of the same data and hour, and an entry's data may name more
// than one part or group (two groups in one place, a sensor with a supply's
// number and place): the entry ends only when every part or group its data
// can name that keeps it reads whole (at start, a part whose events the
// learning leaves alone never does). `by`: the holder whose repair is
// reported, its own readings counted whole. kNone: no part or group here is
// named by the entry's data; kWait: at start, one of them not read yet.
enum class Verdict { kNone, kWait, kWhole, kShort };
struct Sharers {
  Source src[kMaxSources];
  bool keeps[kMaxSources] = {};  // named by the entry's data, and its holder keeps the entry
  int n = 0;
};
Verdict judge(AsmData* d, const KeptEntry& e, bool at_start, const Source* by, Sharers& s) {
  const DataTable& tab = d->table;
  s.n = sources_of(d, e.event_class, e.code, at_start, s.src);
  const std::size_t length = part_length_of(e.event_class, e.code);
  bool any = false, all = true;
  for (int i = 0; i < s.n; ++i) {
    if (!names(s.src[i], e.part, length)) continue;
    any = true;
    s.keeps[i] = keeps(d, s.src[i], e);
    if (!s.src[i].held && at_start) all = false;  // a part the learning leaves alone never reads whole for it
    if (!s.keeps[i] || (by != nullptr && same_holder(tab, *by, s.src[i]))) continue;
    if (at_start && !evaluated(d, s.src[i])) return Verdict::kWait;
    all = all && whole(d, s.src[i]);
  }
  return !any ? Verdict::kNone : all ? Verdict::kWhole : Verdict::kShort;
}

// Decides the learned entry a holder keeps of a kind once every part its
// data can name has been read, by that rule: all of its keepers whole, the
// first of them reports its repair (which marks it; the others let it go);
// else the keepers that read whole let it go and the others keep it for
// their repair. An entry no source names any more (a table without the
// part) is decided by the holder's own reading (`type`, `index`: the part
// just read).
void decide(AsmData* d, int feature, int h, std::uint8_t kind, std::uint16_t type, std::uint8_t index) {
  const DataTable& tab = d->table;
  const KeptEntry e = entry_of_kind(d->records[feature][h], kind);
  Sharers s;
  const Verdict verdict = judge(d, e, true, nullptr, s);
  if (verdict == Verdict::kWait) return;
  if (verdict == Verdict::kNone) {
    const DeviceType* t = find_type(type);
    if (t->feature != feature || index != h) return;
    auto& records = d->records[feature];
    for (int p = 0; p < kClassCapacity[feature]; ++p)
      if (together(tab, *t, kind, h, p) && records[p].evaluated == 0) return;
    for (int p = 0; p < kClassCapacity[feature]; ++p)
      if (together(tab, *t, kind, h, p)) records[p].learned = static_cast<std::uint8_t>(records[p].learned & ~kind);
    records[h].learned = static_cast<std::uint8_t>(records[h].learned & ~kind);
    // (A supply's own fan's or sensor's entry by the supply's own reading.)
    const std::uint8_t reads = kind == kEvtSupplyFan || kind == kEvtSupplySensor ? kEvtFailure : kind;
    if (reads_fine(tab, *t, reads, h)) report_repair(d, repair_type(kind, type), action_of_kind(kind), kind, index);
    return;
  }
  bool seen[kMaxSources] = {};
  for (int i = 0; i < s.n; ++i) {
    if (!s.keeps[i] || seen[i]) continue;
    // This holder's sources among the keepers.
    bool own = true;
    for (int j = i; j < s.n; ++j)
      if (s.keeps[j] && same_holder(tab, s.src[i], s.src[j])) {
        seen[j] = true;
        own = own && whole(d, s.src[j]);
      }
    const FeatureRecord& f = holder_record(d, s.src[i], holder_first(tab, s.src[i]));
    if ((f.learned & s.src[i].kind) == 0 || !keeps(d, s.src[i], e)) continue;
    if (verdict == Verdict::kWhole) {
      // Its repair marks the entry and lets the other keepers go.
      settle(d, s.src[i]);
      report_repair(d, s.src[i].holder->type, s.src[i].action, s.src[i].kind,
                    static_cast<std::uint8_t>(holder_first(tab, s.src[i])));
      return;
    }
    if (own)
      release(d, s.src[i], e.number);
    else
      settle(d, s.src[i]);  // still short: it keeps the entry for its repair
  }
}

// A running repair of an entry its holder keeps, by the same rule: true when
// it may mark it (every other keeper named by its data reads whole; those
// then let it go). Otherwise the repairing holder lets the entry go and the
// keepers still short keep it for their own repair: nothing is marked.
bool repair_marks(AsmData* d, const DeviceType& t, std::uint8_t index, std::uint8_t kind, const KeptEntry& e) {
  if (t.records == kNoSection || t.feature == kClassCount) return true;
  Source by;
  by.holder = &t;
  by.holder_index = index;
  by.kind = kind;
  by.held = true;
  Sharers s;
  const Verdict verdict = judge(d, e, false, &by, s);
  if (verdict == Verdict::kNone) return true;
  if (verdict == Verdict::kShort) {
    release(d, by, e.number);
    return false;
  }
  for (int i = 0; i < s.n; ++i)
    if (s.keeps[i] && !same_holder(d->table, by, s.src[i]) && keeps(d, s.src[i], e)) release(d, s.src[i], e.number);
  return true;
}

// A clear through the driver since the last look: the entries kept are gone
// (or, numbered again, other ones).
void forget_after_clear(AsmData* d) {
  const std::uint32_t clears = d->iml_clears.load();
  if (clears == d->iml_clears_seen) return;
  d->iml_clears_seen = clears;
  OsimlClearAllEvtNum(d);
}

}  // namespace

bool OsimlLearnOpenLoss(AsmData* d, std::uint16_t type, std::uint8_t index) {
  const DeviceType* t = d != nullptr ? find_type(type) : nullptr;
  if (t == nullptr || !is_power(type) || index >= kDtPowerCount) return false;
  Source src[kMaxSources];
  const int n = sources_of(d, 11, 6, false, src);
  int only = -1;
  for (int i = 0; i < n && only < 0; ++i)
    if (src[i].index == index) only = i;
  std::vector<std::uint8_t> log;
  if (only < 0 || !OSC_ImlReadAll(log)) return false;
  return learn(d, log, 11, 6, false, src, n, only);
}

void OsimlLearnOpenEntries(AsmData* d) {
  if (d == nullptr) return;
  // The whole log in one call: the ROM's log service waits after each call.
  std::vector<std::uint8_t> log;
  if (!OSC_ImlReadAll(log)) return;
  Source src[kMaxSources];
  for (const Lookup& l : kLookups) learn(d, log, l.cls, l.code, true, src, sources_of(d, l.cls, l.code, true, src), -1);
}

void OsimlPartEvaluated(AsmData* d, std::uint16_t type, std::uint8_t index) {
  const DeviceType* t = d != nullptr ? find_type(type) : nullptr;
  if (t == nullptr || t->records == kNoSection || t->feature == kClassCount || index >= kClassCapacity[t->feature])
    return;
  d->records[t->feature][index].evaluated = 1;
  forget_after_clear(d);
  for (const int feature : {kClassFan, kClassSensor, kClassPowerSupply, kClassVrm})
    for (int h = 0; h < kClassCapacity[feature]; ++h)
      for (const std::uint8_t kind :
           {kEvtFailure, kEvtRedundancy, kEvtShared, kEvtTemperature, kEvtSupplyFan, kEvtSupplySensor})
        if ((d->records[feature][h].learned & kind) != 0) decide(d, feature, h, kind, type, index);
}

bool OsimlDetectDuplicate(std::uint8_t kind, bool repair, std::uint8_t repaired, std::uint8_t logged) {
  if (repair && (repaired & kind) != 0) return true;
  if (!repair && (repaired & kind) == 0 && (logged & kind) != 0) return true;
  if (repair && (logged & kind) == 0) return true;
  return false;
}

void OsimlSaveEventBits(std::uint32_t action, bool repair, std::uint8_t* repaired, std::uint8_t* logged) {
  if (action == 1) {
    if (repair) {
      *repaired |= kEvtHotInsert;
    } else {
      *logged |= kEvtHotInsert;
      *repaired = static_cast<std::uint8_t>((*repaired & ~kEvtHotInsert) | kEvtHotRemove);
    }
    return;
  }
  if (action == 2) {
    if (repair) {
      *repaired |= kEvtHotRemove;
    } else {
      *logged |= kEvtHotRemove;
      *repaired = static_cast<std::uint8_t>((*repaired & ~kEvtHotRemove) | kEvtHotInsert);
    }
    return;
  }
  save_bits(kind_of(action), repair, repaired, logged);
}

void OsimlClearAllEvtNum(AsmData* d) {
  // (Nothing learned at start is left to decide either.)
  auto forget = [](FeatureRecord& f) {
    f.last_entry = f.redundancy_entry = f.shared_entry = f.fan_entry = f.sensor_entry = KeptEntry();
    f.learned = 0;
  };
  for (auto& cls : d->records)
    for (FeatureRecord& f : cls) forget(f);
  forget(d->rtc_record);
}

std::size_t OsimlPartDataLength(std::uint16_t event_class, std::uint16_t code) {
  constexpr std::size_t kChassis = 3;
  switch (event_class) {
    case 2:  // fans and temperature sensors
      return code == 6 || code == 7 ? kChassis + 1 : kChassis + 2;
    case 11:  // power supplies, power modules, the clock's battery
      if (code == 6) return kChassis + 1;
      if (code == 1) return kChassis + 3;  // a supply's failure: its number, place and reason
      if (code == 3 || code == 7) return kChassis + 3;
      return code == 2 ? kChassis : kChassis + 2;
    case 3:  // memory: the board data the reaction gave
      return 3;
    case 34:  // the health request
      return kChassis;
    default:
      return 0;
  }
}

void OsimlFillInChassisInfo(std::uint8_t* data) {
  data[0] = 1;
  data[1] = 0;
  data[2] = 0;
}

void OsimlFillInChassisName(std::uint8_t* data) { std::memcpy(data, chassis_name, sizeof chassis_name); }

void OsimlFillInNMIData(std::uint8_t source, const std::uint8_t* data, EventLogEntry* e) {
  e->severity = 15;
  e->length = 38;
  e->code = 2;
  static const struct {
    std::uint8_t source;
    std::uint16_t cls;
    std::int16_t code;  // -1: keep 2
  } kSources[] = {{1, 3, -1},  {2, 7, 1},  {3, 7, -1},  {4, 7, 3},  {5, 7, 4},  {7, 5, -1},
                  {32, 8, 1},  {35, 6, 1}, {38, 4, 1},  {39, 14, 4}, {40, 6, 2}, {42, 14, 6}};
  for (const auto& s : kSources) {
    if (s.source != source) continue;
    e->event_class = s.cls;
    if (s.code >= 0) e->code = static_cast<std::uint16_t>(s.code);
  }
  if (data != nullptr) std::memcpy(e->data, data, 10);
}

std::int32_t OsimlLogEvent(AsmData* d, const HealthEventAction& act, std::uint8_t index, std::uint32_t extra) {
  if (d == nullptr) return -1;
  forget_after_clear(d);
  EventLogEntry e{};
  e.logged = 1;
  e.count = 1;
  const std::uint32_t a = act.action();
  OSC_OutErr(0x12, "IML Dev %xh Action %xh Repair %xh\n", act.device_type, a, act.repair() ? 1u : 0u);
  if (OSPtrs.ImlGetDate != nullptr) {
    OSPtrs.ImlGetDate(e.initial_time);
    std::memcpy(e.update_time, e.initial_time, 6);
  }
  const DeviceType* t = find_type(act.device_type);
  if (t == nullptr || (t->bound >= 0 && index > t->bound)) return -1;
  std::int32_t number = -1;
  bool no_log = true;
  FeatureRecord* f = feature_of(d, *t, index);
  e.event_class = t->cls;
  const bool present = t->records == kNoSection || (d->table.u8(t->records + index * t->record_size + 1) & 1) != 0;
  const bool honour_no_log = is_temp(t->type) && act.no_log();
  if (f != nullptr && !honour_no_log && (!is_temp(t->type) || present) &&
      code_of(t->type, a, act.modifier(), extra, e)) {
    if (act.repair()) e.severity = 6;
    fill(d, *t, a, index, extra, e);
    const std::uint8_t kind = kind_of(t->type, a);
    if (!OsimlDetectDuplicate(kind, act.repair(), f->repaired, f->logged)) {
      no_log = false;
      // A repair marks the entry its kind's failure was logged in; with none
      // known it is added.
      const KeptEntry kept = act.repair() ? entry_of_kind(*f, kind) : KeptEntry();
      if (act.repair()) e.number = kept.number;
      const bool mark = act.repair() && kept.number != kNoEntry;
      // An entry others keep too (the log counted their event in it) stays
      // open while one of them is still short: this repair then neither
      // marks nor adds, and only its text is written.
      const bool shared_open = mark &&
                               (kind & (kEvtFailure | kEvtRedundancy | kEvtShared | kEvtTemperature | kEvtSupplyFan |
                                        kEvtSupplySensor)) != 0 &&
                               !repair_marks(d, *t, index, kind, kept);
      if (kind == kEvtSupplyFan || kind == kEvtSupplySensor)
        save_bits(kind, act.repair(), &f->repaired, &f->logged);
      else
        OsimlSaveEventBits(a, act.repair(), &f->repaired, &f->logged);
      if (shared_open) {
        if (is_temp(t->type)) {
          f->event_severity = e.severity;
          std::memcpy(f->event_data, e.data, sizeof f->event_data);
        }
        if (a == 3 || a == 20) sync_group(d, *t, index, kind);
      }
      // Redirect: mark the failure a repair ends, else (or when that fails)
      // add. The entry under the kept number must name the part the kept
      // entry named: a group's regain may come from another member than
      // its loss (another location, another slot), and after a clear behind
      // the driver's back another part's entry may hold the number.
      std::int32_t r = -1;
      if (mark && !shared_open && OSPtrs.ImlModify != nullptr) {
        EventLogEntry target = e;
        std::memcpy(target.data, kept.part, part_length(target));
        r = OSPtrs.ImlModify(&target);
      }
      if (r < 0 && !shared_open && e.length < 256 && OSPtrs.ImlLog != nullptr) r = OSPtrs.ImlLog(&e, kImlMatchFlags);
      if (r >= 0) {
        number = static_cast<std::int32_t>(e.number);
        DataTable& tab = d->table;
        tab.set_u8(0, 2);
        tab.set_u32(1, e.number);
        tab.set_u8(5, e.severity);
        tab.set_u32(6, tab.u32(6) + 1);
        if ((failure(a) || a == 3 || a == 20) && !act.repair()) keep(entry_of_kind(*f, kind), e);
        if (is_temp(t->type)) {
          f->event_severity = e.severity;
          std::memcpy(f->event_data, e.data, sizeof f->event_data);
        }
        if (a == 3 || a == 20) sync_group(d, *t, index, kind);
      }
    }
  }
  if (!no_log && OSPtrs.ImlDisplay != nullptr) kasmevt_log_event_text(d, e, act, index);
  OSC_OutErr(0x12, "IML wClass %xh wCode %xh bSeverity %xh Number %xh\n", e.event_class, e.code, e.severity, e.number);
  return number;
}

// The display service of the OS table: the texts need the entry itself, which
// the event records pass to kasmevt_log_event_text directly.
std::uint8_t kasmevt_os_specific_log(std::uint32_t, std::uint32_t, std::uint32_t, std::uint8_t) { return 0; }

const char* kasmevt_location_text(std::uint8_t location) {
  static const char* const kText[16] = {
      "in the System",          "on the Host System Board",        "in the I/O area",
      "in the Processor area",  "on the Memory Board",             "in the SCSI Backplane area",
      "in the Internal Drive Cage area", "in the Power Supply Bay area", "in the External/Ambient",
      "in the Chassis",         "on the Bridge Adapter",           "on the Remote Management Adapter",
      "in the Backplane area",  "in the Network Slot",             "in the Blade Slot",
      "in the Unknown Location"};
  return kText[location > 15 ? 15 : location];
}

void kasmevt_log_event_text(AsmData* d, const EventLogEntry& e, const HealthEventAction& act, std::uint8_t index) {
  const std::uint32_t a = act.action();
  const bool rep = act.repair(), mod = act.modifier();
  const std::uint8_t level = rep ? kMsgNotice : kMsgWarning;
  const std::uint16_t type = act.device_type;
  const DeviceType* t = find_type(type);
  const std::size_t rec = t != nullptr && t->records != kNoSection ? t->records + index * t->record_size : 0;
  const int number = rec != 0 && d->table.u8(rec + 5) != 0 ? d->table.u8(rec + 5) : index + 1;
  const char* where = kasmevt_location_text(rec != 0 ? d->table.u8(rec + 7) & 0x1F : 15);
  if (is_fan(type)) {
    if (a == 1) OSC_OutErr(level, "Fan %d located %s has been inserted.\n", number, where);
    else if (a == 2) OSC_OutErr(level, "Fan %d located %s has been removed.\n", number, where);
    else if (a == 3 || a == 20)
      OSC_OutErr(level, rep ? "The system of fans, located %s\n       is now redundant.\n"
                            : "The system of fans, located %s\n        is no longer redundant.\n", where);
    else if (a == 4 || a == 6) {
      if (mod)
        OSC_OutErr(level, rep ? "A redundant fan (fan #%d) %s\n       has returned to normal.\n"
                              : "A redundant fan (fan #%d)\n        %s has failed \n", number, where);
      else
        OSC_OutErr(level, rep ? "A fan (fan #%d) %s has returned to normal.\n" : "A fan (fan #%d) %s has failed.\n",
                   number, where);
    } else if (a == 5) {
      if (rep) OSC_OutErr(level, "Fan %d located %s\n       has returned to normal operation.\n", number, where);
      else if (!mod) OSC_OutErr(level, "A Critical fan (fan #%d) located %s\n        has failed.\n", number, where);
    } else if (a == 7) {
      if (rep) {
        OSC_OutErr(level, "A required system fan (fan #%d) %s\n       has returned to normal operation\n", number, where);
      } else if (!mod) {
        OSC_OutErr(level, "A required system fan (fan #%d) %s\n        has failed \n", number, where);
      } else {
        OSC_OutErr(level, "A required system fan (fan #%d)%s has failed \n", number, where);
        OSC_OutErr(kMsgNotice, "The system is NOT configured to shutdown on non-critical\n        thermal / fan failures.\n (set using server configuration utilities).\n");
      }
    } else if (a == 8) {
      if (rep) OSC_OutErr(level, "Non-critical Thermal Recovery\n       System fan %d %s has returned to normal.\n", number, where);
      else if (mod) OSC_OutErr(level, "Non-critical Thermal Failure\n        System fan %d %s has failed.\n", number, where);
    }
    return;
  }
  if (type == 48 || type == 49) {
    if (a != 9) return;
    if (rep)
      OSC_OutErr(level, "Normal conditions have returned to a Thermal sensor (#%d) located %s.\n", number, where);
    else if (mod)
      OSC_OutErr(level, "Approaching Dangerous Temperature!\n        The Thermal Sensor(#%d) located %s is reporting overheating conditions.\n", number, where);
    else
      OSC_OutErr(level, "A dangerous temperature condition has been detected by a \n        Thermal Sensor(#%d) located %s.", number, where);
    return;
  }
  // Device 65 is the intelligent supply's own device: only its actions 8 and
  // 9 are its fan's; the others take the power supplies' texts below.
  if (type == 50 || (type == 65 && (a == 8 || a == 9))) {
    if (a != 8 && a != 9) return;
    if (type == 50)
      OSC_OutErr(level, rep ? "Normal conditions have returned \n       to the Thermal sensor in Power Supply \n       (Power Supply #%d). "
                            : "A dangerous temperature condition\n        has been detected by the Thermal Sensor\n        in Power Supply (Power Supply #%d). ", number);
    else
      OSC_OutErr(level, rep ? "Fan in Power Supply (Power Supply #%d)\n        has returned to normal."
                            : "Fan in Power Supply (Power Supply #%d)\n         has failed.", number);
    return;
  }
  if (is_power(type)) {
    if (a == 1) OSC_OutErr(level, "Power Supply %d located \n        %s has been inserted.\n", number, where);
    else if (a == 2) OSC_OutErr(level, "Power Supply %d located %s\n       has been removed. \n", number, where);
    else if (a == 3)
      OSC_OutErr(level, rep ? "Power Supply system located %s\n        is now redundant. \n"
                            : "Power Supply system located %s\n        is no longer redundant.\n", where);
    else if (a == 4) {
      if (rep) {
        OSC_OutErr(level, "A redundant Power Supply (Power Supply #%d)\n       located %s has returned normal.\n", number, where);
      } else {
        OSC_OutErr(level, "A Power Supply (Power Supply #%d)\n         located %s is not providing power.", number, where);
        const std::uint8_t reason = e.data[5];
        if (type == 68) OSC_OutErr(level, "Please confirm the power cord is correctly attached.\n");
        else if (reason == 2) OSC_OutErr(level, "        Due to a failed internal power supply fan.\n");
        else if (reason == 5) OSC_OutErr(level, "        Due to an EPROM reading failure.\n");
      }
    }
    return;
  }
  if (type == 67) {
    const int slot = e.data[3], socket = e.data[4];  // as the entry names them
    if (a == 1) OSC_OutErr(level, "Processor Power Module  %d \nlocated in (slot %d, socket %d)has been inserted. \n", number, slot, socket);
    else if (a == 2) OSC_OutErr(level, "Processor Power Module  %d \nlocated in (slot %d, socket %d)has been removed. \n", number, slot, socket);
    else if (a == 3)
      OSC_OutErr(level, rep ? "Processor Power Module sub-system \nlocated in (slot %d, socket %d)is now redundant. \n"
                            : "Processor Power Module sub-system \nlocated in (slot %d, socket %d)is no longer redundant. \n", slot, socket);
    else if (a == 4) {
      if (rep) OSC_OutErr(level, "A Processor Power Module(#%d)located in (slot %d, socket %d)\n       has returned to normal operation.\n", number, slot, socket);
      else OSC_OutErr(level, "A Processor Power Module(#%d) has failed (slot %d,socket %d).", number, slot, socket);
    }
    return;
  }
  if (type == 96) {
    const int board = e.data[0];
    if (a == 1) OSC_OutErr(level, "Memory board %d has been inserted.\n", board);
    else if (a == 2) OSC_OutErr(level, "Memory board %d has been removed.\n", board);
    else if (a == 3) OSC_OutErr(level, rep ? "Memory subsystem is now mirrored\n" : "Memory subsystem is no longer mirrored\n");
    else if (a == 4 || a == 13)
      OSC_OutErr(level, "A memory module has exceeded its threshold of correctable errors.\n         Monitoring of ECC errors has been turned off. ");
    else if (a == 14 || a == 15)
      OSC_OutErr(level, "Excessive ECC memory errors detected and automatically corrected.\n        Online Spare Memory engaged.\n");
    else if (a == 16 || a == 17)
      OSC_OutErr(level, "A multi-bit memory error occurred on Memory Board %d.\n        The memory board mirror has been engaged.\n", board);
    else if (a == 18) OSC_OutErr(level, "Memory board %d has a configuration error.\n", board);
    else
      OSC_OutErr(level, "Excessive ECC memory errors detected \n        and automatically corrected. Subsequent \n        ECC memory errors will be corrected,but not reported.");
    return;
  }
  if (type == 160) {
    const int module = e.data[0], slot = e.data[1];
    const bool known = module != 0 || slot != 0;
    if (a == 4) {
      if (e.code == 1) {
        if (known)
          OSC_OutErr(level, "A memory module (%d) in slot (%d) \n        has exceeded its threshold of correctable errors.\n         Monitoring of ECC errors has been disabled until next boot.", module, slot);
        else
          OSC_OutErr(level, "A memory module has exceeded its threshold of correctable errors.\n         Monitoring of ECC errors has been disabled until next boot.");
      } else if (e.code == 10) {
        if (e.data[2] != 0)
          OSC_OutErr(level, "A memory module in bank (%c) \n        has exceeded its threshold of correctable errors.\n         Monitoring of ECC errors has been disabled until next boot.", e.data[2]);
        else
          OSC_OutErr(level, "A memory module has exceeded its threshold of correctable errors.\n         Monitoring of ECC errors has been disabled until next boot.");
      } else {
        OSC_OutErr(level, "A memory module is exhibiting an unknown error");
      }
    } else if (a == 14) {
      if (known)
        OSC_OutErr(level, "A memory module (%d) in slot (%d) \n        has exceeded its threshold of correctable errors.\n         Online Spare Memory has been engaged to correct the problem.", module, slot);
      else
        OSC_OutErr(level, "A memory module has exceeded its threshold of correctable errors.\n         Online Spare Memory has been engaged to correct the problem.");
    }
  }
}

}  // namespace vqxasm
