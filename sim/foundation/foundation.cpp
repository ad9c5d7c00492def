/*
 * Builds the registry objects of the simulated host and threshold branches and answers the SETs on
 * them. Fixture text becomes FileSystem records; init turns each into an object, adds the two misc
 * objects and a first spare alarm row, and write_all puts what is on the queue into files. SETs
 * reach the live StandIn through static callbacks and one namespace-level pointer, in a check
 * phase that stores nothing and an apply phase. An alarm row keeps its state in its own status
 * column, while next_index_ names the spare row; claim moves both on together.
 */
#include "sim/foundation/foundation.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>

#include "framework/lib.h"

namespace fdtnsim {
namespace {

// Set by the constructor and cleared by the destructor. The SET callbacks are static and get no
// StandIn argument, so they refuse while this is null.
StandIn* g_stand_in = nullptr;

constexpr const char* kFileSysPath = "host/filesys.";
constexpr const char* kAlarmPath = "threshold/entry.";
constexpr int kHostBranch = 11;
constexpr int kThresholdBranch = 10;
// The null OBJECT IDENTIFIER of a row that monitors nothing yet.
constexpr const char* kNoVariable = "0.0";

// The size is the room in bytes the value takes in the object's data area; writable decides both
// the access mode and whether the SET action is attached.
struct Item {
  const char* name;
  unsigned char type;
  unsigned short size;
  bool writable;
};

// Alarm row columns 1..13.
constexpr Item kAlarmItems[kColumns] = {
    {"vqxMeAlarmIndex", ITEM_SIGNED, 4, false},
    {"vqxMeAlarmInterval", ITEM_SIGNED, 4, true},
    {"vqxMeAlarmVariable", ITEM_OID, 128, true},
    {"vqxMeAlarmSampleType", ITEM_SIGNED, 4, true},
    {"vqxMeAlarmValue", ITEM_SIGNED, 4, false},
    {"vqxMeAlarmStartupAlarm", ITEM_SIGNED, 4, true},
    {"vqxMeAlarmRisingThreshold", ITEM_SIGNED, 4, true},
    {"vqxMeAlarmFallingThreshold", ITEM_SIGNED, 4, true},
    {"vqxMeAlarmPermanence", ITEM_SIGNED, 4, true},
    // Texts of any bytes (a client may send a trailing zero byte).
    {"vqxMeAlarmOwner", ITEM_RAW, 64, true},
    {"vqxMeAlarmStatus", ITEM_SIGNED, 4, true},
    {"vqxMeAlarmSeverity", ITEM_SIGNED, 4, true},
    {"vqxMeAlarmExtendedDescription", ITEM_RAW, 256, true},
};

// StandIn::init fills these by position (its ints array, and 1 for the description), so a new item
// here needs a matching change there.
constexpr Item kFileSysItems[] = {
    {"vqxHoFileSysIndex", ITEM_SIGNED, 4, false},
    {"vqxHoFileSysDesc", ITEM_STRING, 128, false},
    {"vqxHoFileSysSpaceTotal", ITEM_SIGNED, 4, false},
    {"vqxHoFileSysSpaceUsed", ITEM_SIGNED, 4, false},
    {"vqxHoFileSysPercentSpaceUsed", ITEM_SIGNED, 4, false},
    {"vqxHoFileSysAllocUnitsTotal", ITEM_SIGNED, 4, false},
    {"vqxHoFileSysAllocUnitsUsed", ITEM_SIGNED, 4, false},
};

constexpr Item kHostMiscItems[] = {
    {"vqxHoMibRevMajor", ITEM_SIGNED, 4, false},
    {"vqxHoMibRevMinor", ITEM_SIGNED, 4, false},
    {"vqxHoMibCondition", ITEM_SIGNED, 4, false},
    {"vqxHoOsCommonPollFreq", ITEM_SIGNED, 4, true},
};
constexpr int kHostPollItem = 3;

constexpr Item kThresholdMiscItems[] = {
    {"vqxMeMibRevMajor", ITEM_SIGNED, 4, false},
    {"vqxMeMibRevMinor", ITEM_SIGNED, 4, false},
    {"vqxMeMibCondition", ITEM_SIGNED, 4, false},
    {"vqxMeOsCommonPollFreq", ITEM_SIGNED, 4, false},
    {"vqxMeAlarmNextIndex", ITEM_SIGNED, 4, false},
};
constexpr int kThresholdPollItem = 3;
constexpr int kNextIndexItem = 4;

// Lays the values out back to back in the order of items: a file system's description starts at
// byte 4, its total at 132, and the whole area takes 152 bytes. Returns null when the object
// cannot be created.
template <std::size_t N>
obj_t* make_object(Q_NODE** list, const std::string& path, bool row, const Item (&items)[N],
                   item_action_t action) {
  unsigned data_size = 0;
  for (const Item& it : items) data_size += it.size;
  obj_t* obj = create_obj(list, get_id(), path.c_str(), row ? 1 : 0, data_size, N);
  if (obj == nullptr) return nullptr;
  char* value = obj->data();
  for (std::size_t i = 0; i < N; ++i) {
    const Item& it = items[i];
    init_info(static_cast<unsigned short>(i), &obj->info()[i], it.name, it.size, it.type,
              it.writable ? ACCESS_RDWR : ACCESS_RD, STATE_ENABLED, value,
              it.writable ? action : nullptr);
    // A raw value's length is its bytes_inuse, not a closing zero byte, so a new one starts out
    // empty.
    if (it.type == ITEM_RAW) obj->info()[i].bytes_inuse = 0;
    value += it.size;
  }
  return obj;
}

// Takes exactly four bytes in host order. They are copied because the value may not be aligned for
// an integer; a refusal leaves out untouched.
bool read_int(const void* value, unsigned length, std::int32_t* out) {
  if (length != 4) return false;
  std::memcpy(out, value, 4);
  return true;
}

// Writing valid on a valid row is accepted and changes nothing. A target outside the known values,
// such as 9, matches no case and is refused.
bool status_allowed(int from, int to, bool spare) {
  switch (from) {
    case kStatusSpare: return spare && to == kStatusClaim;
    case kStatusClaim:
    case kStatusChange: return to == kStatusValid || to == kStatusRemove;
    case kStatusValid: return to == kStatusValid || to == kStatusChange || to == kStatusRemove;
    default: return false;
  }
}

}  // namespace

// Stops at the first line it cannot take; out then still holds the lines before it, so use it only
// after true.
bool parse_fixture(const std::string& text, std::vector<FileSystem>& out, std::string& error) {
  out.clear();
  std::set<int> seen;
  std::istringstream lines(text);
  std::string line;
  for (int lineno = 1; std::getline(lines, line); ++lineno) {
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    std::istringstream in(line);
    FileSystem fs;
    // Wider than the stored fields, so that 3000000000 is read as itself and then fails the range
    // check.
    long long index = 0, total = 0, used = 0;
    std::string desc;
    // The order counts: the cast and the insert come last, so an index is in int range and its
    // line otherwise good before it is marked as seen. The upper limit of used follows from that
    // of total.
    if (!(in >> index >> total >> used) || !std::getline(in >> std::ws, desc) || desc.empty() ||
        index < 1 || index > 0x7fffffff || total < 0 || total > 0x7fffffff || used < 0 ||
        used > total || !seen.insert(static_cast<int>(index)).second) {
      error = "line " + std::to_string(lineno) + " not understood: " + line;
      return false;
    }
    while (!desc.empty() && (desc.back() == '\r' || desc.back() == ' ')) desc.pop_back();
    fs.index = static_cast<int>(index);
    fs.total_mb = static_cast<std::uint32_t>(total);
    fs.used_mb = static_cast<std::uint32_t>(used);
    fs.description = desc;
    out.push_back(fs);
  }
  return true;
}

int percent_used(const FileSystem& fs) {
  if (fs.total_mb == 0) return 0;
  // Widened first, since used_mb * 100 passes 32 bits from about 43 million MB on.
  return static_cast<int>(static_cast<std::uint64_t>(fs.used_mb) * 100 / fs.total_mb);
}

StandIn::StandIn(Q_NODE** list) : list_(list) { g_stand_in = this; }

StandIn::~StandIn() {
  // Destroying an older instance must not cut off a newer one that has registered since.
  if (g_stand_in == this) g_stand_in = nullptr;
}

// Objects are first made in memory and written together at the end. After a failure, those already
// made stay on the list until cleanup.
int StandIn::init(const std::vector<FileSystem>& filesystems, unsigned poll_seconds) {
  for (const FileSystem& fs : filesystems) {
    obj_t* obj = make_object(list_, kFileSysPath + std::to_string(fs.index), true, kFileSysItems, nullptr);
    if (obj == nullptr) return -1;
    // Sizes in MB; allocation units of 4 KiB.
    const std::int32_t ints[] = {fs.index, 0, static_cast<std::int32_t>(fs.total_mb),
                                 static_cast<std::int32_t>(fs.used_mb), percent_used(fs),
                                 static_cast<std::int32_t>(std::min<std::uint64_t>(fs.total_mb * 256ull, 0x7fffffff)),
                                 static_cast<std::int32_t>(std::min<std::uint64_t>(fs.used_mb * 256ull, 0x7fffffff))};
    // Slot 1 of ints is a filler for the text item set below. Allocation units are 256 per MB, so
    // 8000 MB gives 2048000, and sizes from 8388608 MB on are held at 0x7fffffff.
    for (int i = 0; i < 7; ++i)
      if (i != 1) obj_set_int(obj, i, ints[i]);
    obj_set_text(obj, 1, fs.description.c_str(), fs.description.size());
  }
  host_misc_ = make_object(list_, "host/misc", false, kHostMiscItems, &StandIn::poll_set);
  threshold_misc_ = make_object(list_, "threshold/misc", false, kThresholdMiscItems, nullptr);
  if (host_misc_ == nullptr || threshold_misc_ == nullptr) return -1;
  const std::int32_t poll = static_cast<std::int32_t>(poll_seconds);
  obj_set_int(host_misc_, 0, get_mib_major_revision(kHostBranch));
  obj_set_int(host_misc_, 1, get_mib_minor_revision(kHostBranch));
  obj_set_int(host_misc_, 2, 2);
  obj_set_int(host_misc_, kHostPollItem, poll);
  obj_set_int(threshold_misc_, 0, get_mib_major_revision(kThresholdBranch));
  obj_set_int(threshold_misc_, 1, get_mib_minor_revision(kThresholdBranch));
  obj_set_int(threshold_misc_, 2, 2);
  obj_set_int(threshold_misc_, kThresholdPollItem, poll);
  // The counter, its published item and the spare row have to agree from the start, because claims
  // are accepted only on row next_index_.
  next_index_ = 1;
  obj_set_int(threshold_misc_, kNextIndexItem, next_index_);
  if (make_alarm_row(next_index_) == nullptr) return -1;
  return write_all();
}

// Makes the row in memory only; the caller writes its file. Columns count from 1 and items from 0,
// hence each "- 1".
obj_t* StandIn::make_alarm_row(int row) {
  obj_t* obj = make_object(list_, kAlarmPath + std::to_string(row), true, kAlarmItems, &StandIn::alarm_set);
  if (obj == nullptr) return nullptr;
  obj_set_int(obj, kColIndex - 1, row);
  obj_set_text(obj, kColVariable - 1, kNoVariable, std::strlen(kNoVariable));
  obj_set_int(obj, kColStatus - 1, kStatusSpare);
  return obj;
}

// Goes on after a failed write, so one bad file does not hold back the others; the result is -1 if
// any failed.
int StandIn::write_all() {
  int r = 0;
  Q_NODE* cursor = *list_;
  while (void* key = peek_Q(list_, &cursor, PEEK_NEXT))
    if (log_data(static_cast<obj_t*>(key)) != 0) r = -1;
  return r;
}

void StandIn::cleanup() {
  delete_obj(list_, nullptr, 0);
  host_misc_ = threshold_misc_ = nullptr;
}

void StandIn::write_next_index() {
  obj_set_int(threshold_misc_, kNextIndexItem, next_index_);
  log_data(threshold_misc_);
}

// Runs in the apply phase. Claiming row 1 makes row 2, moves the index to 2 and marks row 1
// claimed; the result 0 has the caller rewrite row 1's file.
int StandIn::claim(obj_t* row) {
  // The next spare row first: when it cannot be made, the claim is refused
  // and nothing has changed.
  if (next_index_ == 0x7fffffff) return -1;
  obj_t* spare = make_alarm_row(next_index_ + 1);
  if (spare == nullptr) return -1;
  // Written before the index moves on, so threshold/misc is not rewritten to name row 2 ahead of
  // this write.
  log_data(spare);
  ++next_index_;
  write_next_index();
  obj_set_int(row, kColStatus - 1, kStatusClaim);
  return 0;
}

int StandIn::poll_set(int phase, obj_t* obj, info_t* info, void* value, unsigned length) {
  StandIn* self = g_stand_in;
  std::int32_t v = 0;
  if (self == nullptr || obj != self->host_misc_ || info->index != kHostPollItem ||
      !read_int(value, length, &v) || v < 1)
    return -1;
  if (phase != SET_PHASE_APPLY) return 1;
  obj_set_int(obj, kHostPollItem, v);
  // The threshold object carries a copy of the frequency. Result 0 rewrites only the object that
  // was SET, so this one is written here.
  obj_set_int(self->threshold_misc_, kThresholdPollItem, v);
  log_data(self->threshold_misc_);
  if (self->poll_change_) self->poll_change_(static_cast<unsigned>(v));
  return 0;
}

int StandIn::alarm_set(int phase, obj_t* obj, info_t* info, void* value, unsigned length) {
  StandIn* self = g_stand_in;
  if (self == nullptr || info->index >= kColumns) return -1;
  const int column = info->index + 1;
  const int status = obj_get_int(obj, kColStatus - 1);
  if (column == kColStatus) {
    std::int32_t to = 0;
    // Besides having spare status, the row must be the one the next index names.
    const bool spare = obj->index_len == 1 && obj->table_index[0] == self->next_index_;
    if (!read_int(value, length, &to) || !status_allowed(status, to, spare)) return -1;
    if (phase != SET_PHASE_APPLY) return 1;
    if (to == kStatusClaim) return self->claim(obj);
    if (to == kStatusRemove) {
      // The skeleton does not touch the object after a result of 1.
      delete_obj(self->list_, obj, 0);
      return 1;
    }
    obj_set_int(obj, kColStatus - 1, to);
    return 0;
  }
  // Checked in both phases, since the status may have changed between them.
  if (status != kStatusClaim && status != kStatusChange) return -1;
  const Item& it = kAlarmItems[info->index];
  if (it.type == ITEM_SIGNED) {
    std::int32_t v = 0;
    if (!read_int(value, length, &v)) return -1;
    if (phase != SET_PHASE_APPLY) return 1;
    obj_set_int(obj, info->index, v);
  } else if (it.type == ITEM_OID) {
    const char* text = static_cast<const char*>(value);
    // A closing zero byte sent by the client is not counted, and a value without one ends at
    // length.
    const std::size_t n = strnlen(text, length);
    // One byte of the item is left for the closing zero, so at most 127 characters fit in 128.
    if (n == 0 || n >= it.size || std::strspn(text, "0123456789.") != n) return -1;
    if (phase != SET_PHASE_APPLY) return 1;
    obj_set_text(obj, info->index, text, n);
  } else {
    // Raw items may fill their whole size, as their length is kept apart: 64 owner bytes fit, 65
    // do not.
    if (length > it.size) return -1;
    if (phase != SET_PHASE_APPLY) return 1;
    obj_set_raw(obj, info->index, value, length);
  }
  return 0;
}

}  // namespace fdtnsim
