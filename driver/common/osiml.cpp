// Health event records and their kernel-log texts.
#include "driver/common/osiml.h"

#include <cstring>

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
      if (is_power(t.type)) p[5] = static_cast<std::uint8_t>(extra);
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
  return kind == kEvtRedundancy ? f.redundancy_entry : kind == kEvtShared ? f.shared_entry : f.last_entry;
}

// The leading free data of an entry that name its part.
std::size_t part_length(const EventLogEntry& e) {
  const std::size_t n = OsimlPartDataLength(e.event_class, e.code);
  return n < kPartDataMax ? n : kPartDataMax;
}
void keep(KeptEntry& k, const EventLogEntry& e) {
  k = KeptEntry();
  k.number = e.number;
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
// learns the newest entry of each (when it is not marked repaired) before
// any feature reports, so that an event that still holds is not logged a
// second time and its repair marks that entry; the part's first reading then
// tells what was repaired while the driver was away (OsimlPartEvaluated).

// The record fields the lookups read: in use (byte 0), status bits (byte 1:
// bit 0 present, 1 failed, 2 its group redundant, 3 a fan's shared group
// redundant; a sensor's bit 0 present), type (byte 6), the redundancy
// descriptor (byte 9: bit 0 takes part, bits 6-10 the group), a fan's
// capability word (byte 14, bit 4 shared), a sensor's tripped byte (16) and a
// fan's shared group's descriptor (byte 22).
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
// load and learns its loss at its own first pass (LunvProcessAllData).
bool intelligent(const DataTable& tab, const DeviceType& t, int i) {
  const std::uint8_t type = tab.u8(record_at(t, i) + 6);
  return is_power(t.type) && (type == 2 || type == 5);
}
// A standard supply whose power-supply fan reports its failures for it: the
// supply's failure entries are also that fan's.
bool fan_reports_for(const DataTable& tab, int supply) {
  for (std::size_t f = 0; f < kDtFanCount; ++f) {
    const std::size_t r = kDtFanRecords + f * kDtFanRecordSize;
    if (tab.u8(r) == 1 && tab.u8(r + 6) == kFanTypeSupplyFan && (tab.u16(r + 7) >> 5 & 0x1F) == supply + 1) return true;
  }
  return false;
}

std::uint32_t action_of_kind(std::uint8_t kind) {
  return kind == kEvtRedundancy ? 3 : kind == kEvtShared ? 20 : kind == kEvtTemperature ? 9 : 4;
}

// Whether records i and p share their entries of a kind: a part its own
// failures and trips; the members of a group their group's loss; the shared
// fans of a shared group that group's loss.
bool together(const DataTable& tab, const DeviceType& t, std::uint8_t kind, int i, int p) {
  if (kind == kEvtFailure || kind == kEvtTemperature) return i == p && in_use_at(tab, t, i);
  if (kind == kEvtShared)
    return shared_fan(tab, t, i) && shared_fan(tab, t, p) && shared_group_of(tab, t, i) == shared_group_of(tab, t, p);
  const unsigned g = group_of(tab, t, i);
  return member(tab, t, i, g) && member(tab, t, p, g);
}

// The records a lookup of a kind looks at: those whose events of the kind
// are logged under the device type. At start: no power-supply fan nor a
// power supply's own sensor (their events are their supply's), and no
// intelligent supply nor a group of one.
bool looked_up(const DataTable& tab, const DeviceType& t, std::uint8_t kind, int i, bool at_start) {
  if (!together(tab, t, kind, i, i)) return false;
  if (is_fan(t.type)) return tab.u8(record_at(t, i) + 6) != kFanTypeSupplyFan;
  if (is_temp(t.type)) return tab.u8(record_at(t, i) + 6) != kSensorTypeSupply;
  if (!at_start || !is_power(t.type)) return true;
  if (kind == kEvtFailure) return !intelligent(tab, t, i) && !fan_reports_for(tab, i);
  for (int p = 0; p < kClassCapacity[t.feature]; ++p)
    if (together(tab, t, kind, i, p) && intelligent(tab, t, p)) return false;
  return true;
}

// The newest entry of a record's kind in the log: its number and part data
// (KeptEntry) and its severity.
struct Newest {
  KeptEntry kept;
  std::uint8_t severity = 0;
};

// One walk through the log's entries of the kind's class and code: for each
// record looked at, the newest entry naming its part. (The numbers rise
// through the log; the bound only guards the walk.)
void find_newest(AsmData* d, const DeviceType& t, std::uint8_t kind, const bool* scope, Newest* out) {
  const int capacity = kClassCapacity[t.feature];
  const std::uint32_t action = action_of_kind(kind);
  EventLogEntry probe{};
  probe.event_class = t.cls;
  code_of(t.type, action, true, 0, probe);
  const std::size_t length = part_length(probe);
  std::uint8_t parts[kMaxRecords][kPartDataMax] = {};
  for (int i = 0; i < capacity; ++i) {
    if (!scope[i]) continue;
    EventLogEntry e{};
    fill(d, t, action, static_cast<std::uint8_t>(i), 0, e);
    std::memcpy(parts[i], e.data, length);
  }
  for (std::uint32_t from = 0, steps = 0; steps < 0x10000; ++steps) {
    EventLogEntry e{};
    e.event_class = probe.event_class;
    e.code = probe.code;
    const std::int32_t n = OSC_ImlReadNextOfClass(&e, from);
    if (n < 0) break;
    if (e.length >= EVT_ENTRY_HEAD + length)
      for (int i = 0; i < capacity; ++i)
        if (scope[i] && std::memcmp(e.data, parts[i], length) == 0) {
          keep(out[i].kept, e);
          out[i].severity = e.severity;
        }
    from = static_cast<std::uint32_t>(n) + 1;
  }
}

// Learns the open entries of a kind: for the records sharing one entry, the
// newest of their entries, when it is not marked repaired and none of them
// keeps an entry of the kind already, is kept by each with the kind
// outstanding (`at_start`: and to be decided at its first reading). All
// records of the device type, or (`only` >= 0) those sharing only's; true
// when one was learned.
bool learn(AsmData* d, const DeviceType& t, std::uint8_t kind, bool at_start, int only) {
  const DataTable& tab = d->table;
  const int capacity = kClassCapacity[t.feature];
  bool scope[kMaxRecords] = {}, any = false;
  for (int i = 0; i < capacity; ++i) {
    scope[i] = looked_up(tab, t, kind, i, at_start) && (only < 0 || together(tab, t, kind, only, i));
    any = any || scope[i];
  }
  if (!any) return false;
  Newest newest[kMaxRecords];
  find_newest(d, t, kind, scope, newest);
  bool done[kMaxRecords] = {}, learned = false;
  for (int i = 0; i < capacity; ++i) {
    if (!scope[i] || done[i]) continue;
    const Newest* best = nullptr;
    bool kept = false;
    for (int p = 0; p < capacity; ++p) {
      if (!scope[p] || !together(tab, t, kind, i, p)) continue;
      done[p] = true;
      const Newest& n = newest[p];
      if (n.kept.number != kNoEntry && (best == nullptr || n.kept.number > best->kept.number)) best = &n;
      if (entry_of_kind(d->records[t.feature][p], kind).number != kNoEntry) kept = true;
    }
    if (best == nullptr || best->severity == 6 || kept) continue;
    OSC_OutErr(kMsgTrace, "IML open entry %xh of class %xh, kind %xh learned\n", best->kept.number, t.cls, kind);
    for (int p = 0; p < capacity; ++p) {
      if (!scope[p] || !together(tab, t, kind, i, p)) continue;
      FeatureRecord& f = d->records[t.feature][p];
      entry_of_kind(f, kind) = best->kept;
      f.logged |= kind;
      f.repaired = static_cast<std::uint8_t>(f.repaired & ~kind);
      if (at_start) f.learned |= kind;
    }
    learned = true;
  }
  return learned;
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
  if (t == nullptr || t->records == kNoSection || t->feature == kClassCount || index >= kClassCapacity[t->feature])
    return false;
  return learn(d, *t, kEvtRedundancy, false, index);
}

void OsimlLearnOpenEntries(AsmData* d) {
  if (d == nullptr) return;
  // Fans (basic and controller fans log alike), standard supplies,
  // processor power modules and temperature sensors (every family logs its
  // trips alike), by the device type their entries are logged under.
  static const struct {
    std::uint16_t type;
    std::uint8_t kind;
  } kLookups[] = {{32, kEvtFailure},   {32, kEvtRedundancy}, {32, kEvtShared},     {64, kEvtFailure},
                  {64, kEvtRedundancy}, {67, kEvtFailure},    {67, kEvtRedundancy}, {48, kEvtTemperature}};
  for (const auto& l : kLookups) learn(d, *find_type(l.type), l.kind, true, -1);
}

void OsimlPartEvaluated(AsmData* d, std::uint16_t type, std::uint8_t index) {
  const DeviceType* t = d != nullptr ? find_type(type) : nullptr;
  if (t == nullptr || t->records == kNoSection || t->feature == kClassCount || index >= kClassCapacity[t->feature])
    return;
  auto& records = d->records[t->feature];
  FeatureRecord& f = records[index];
  f.evaluated = 1;
  if (f.learned == 0) return;
  forget_after_clear(d);
  const DataTable& tab = d->table;
  const int capacity = kClassCapacity[t->feature];
  for (std::uint8_t kind : {kEvtFailure, kEvtRedundancy, kEvtShared, kEvtTemperature}) {
    if ((f.learned & kind) == 0) continue;
    // A group's loss is decided once every member has been read.
    bool all = true;
    for (int p = 0; p < capacity; ++p)
      if (together(tab, *t, kind, index, p) && records[p].evaluated == 0) all = false;
    if (!all) continue;
    for (int p = 0; p < capacity; ++p)
      if (together(tab, *t, kind, index, p)) records[p].learned = static_cast<std::uint8_t>(records[p].learned & ~kind);
    f.learned = static_cast<std::uint8_t>(f.learned & ~kind);
    if (!reads_fine(tab, *t, kind, index) || (f.logged & kind) == 0 || (f.repaired & kind) != 0 ||
        entry_of_kind(f, kind).number == kNoEntry)
      continue;
    // Repaired while the driver was away: reported as its repair, which
    // marks the entry.
    HealthEventAction repair;
    repair.device_type = type;
    repair.action_low = static_cast<std::uint16_t>(action_of_kind(kind));
    repair.flags = static_cast<std::uint8_t>(HealthEventAction::kRepair | (kind != kEvtFailure ? HealthEventAction::kModifier : 0));
    OsimlLogEvent(d, repair, index, 0);
  }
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
  const std::uint8_t kind = kind_of(action);
  if (repair) {
    *repaired |= kind;
  } else {
    *logged |= kind;
    *repaired = static_cast<std::uint8_t>(*repaired & ~kind);
  }
}

void OsimlClearAllEvtNum(AsmData* d) {
  auto forget = [](FeatureRecord& f) { f.last_entry = f.redundancy_entry = f.shared_entry = KeptEntry(); };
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
    const std::uint8_t kind = kind_of(a);
    if (!OsimlDetectDuplicate(kind, act.repair(), f->repaired, f->logged)) {
      no_log = false;
      // A repair marks the entry its kind's failure was logged in; with none
      // known it is added.
      const KeptEntry kept = act.repair() ? entry_of_kind(*f, kind) : KeptEntry();
      if (act.repair()) e.number = kept.number;
      const bool mark = act.repair() && kept.number != kNoEntry;
      OsimlSaveEventBits(a, act.repair(), &f->repaired, &f->logged);
      // Redirect: mark the failure a repair ends, else (or when that fails)
      // add. The entry under the kept number must name the part the kept
      // entry named: a group's regain may come from another member than
      // its loss (another location, another slot), and after a clear behind
      // the driver's back another part's entry may hold the number.
      std::int32_t r = -1;
      if (mark && OSPtrs.ImlModify != nullptr) {
        EventLogEntry target = e;
        std::memcpy(target.data, kept.part, part_length(target));
        r = OSPtrs.ImlModify(&target);
      }
      if (r < 0 && e.length < 256 && OSPtrs.ImlLog != nullptr) r = OSPtrs.ImlLog(&e, kImlMatchFlags);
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
