/*
 * Mirrors the driver's event log into agent objects and derives a health condition from it. Each
 * poll compares the driver's event count with the last one seen, then reads nothing, one new entry
 * or the whole log. The entries are kept in list_, from which the condition, the processor marks
 * and the memory and cache traps are worked out. A failed read sets first_refresh_, so that the
 * next poll reads everything. Requests travel as pass-through blocks whose entry starts at byte
 * kHead. A SET of a severity arrives through g_events, which poll fills in.
 */
#include "server/agents/zaghealthd/health_evtlog.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "driver/include/vqxhealth_ioctl.h"
#include "server/agents/zaghealthd/health_agent.h"
#include "server/agents/zaghealthd/health_event_text.h"
#include "server/agents/zaghealthd/health_logs.h"
#include "server/rom/rom.h"

namespace zaghealthd {
namespace {

constexpr std::size_t kHead = sizeof(evt_passthrough_t);  // 16
// 312 is 16 for the head, 2 for the length word and 294 of room; a larger entry takes the second
// try in read_entry.
constexpr std::size_t kEntryRoom = 294;                   // one entry read: a 312-byte block
constexpr std::size_t kSingleMax = 64 * 1024;             // the most one entry may ask for
constexpr std::size_t kWholeFirst = 32768, kWholeStep = 4096, kWholeMax = 1024 * 1024;
constexpr const char* kCacheText = "Cache accelerator parity error occured. A cache module needs to be replaced.";

// Set by poll, because the SET callback is a plain function that carries no module pointer; until
// then severity_action answers -1.
EventLogModule* g_events = nullptr;

int severity_action(int phase, obj_t* obj, info_t* info, void* value, unsigned) {
  return g_events ? g_events->set_action(phase, obj, info, value) : -1;
}

// Fields are little-endian and may be unaligned, so they are put together bytewise: 0x34 0x12
// gives 0x1234. The caller checks that the bytes exist.
std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t u32(const std::uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put16(std::uint8_t* p, std::size_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

// A pass-through block: head, then an entry area whose length word says how
// much room the area has.
std::vector<std::uint8_t> block_of(std::uint32_t operation, std::uint32_t b, std::size_t room) {
  // The length word is not counted in room, hence the extra 2.
  std::vector<std::uint8_t> block(kHead + 2 + room, 0);
  put32(&block[0], static_cast<std::uint32_t>(block.size()));
  put32(&block[4], operation);
  put32(&block[8], 0);
  // The event number for a read or modify; after a whole read the same word holds the count of
  // bytes returned.
  put32(&block[12], b);
  put16(&block[kHead], room);
  return block;
}

// Returns 0 or a nonzero error; 1 stands in when the call failed with errno at 0, so a failure
// cannot pass for success. The reply comes back in the same block.
int passthrough(HealthAgent& agent, std::vector<std::uint8_t>& block) {
  if (agent.ioctl(&Nodes::kevt, EVT_PASSTHROUGH, block.data()) == 0) return 0;
  return errno != 0 ? errno : 1;
}

// Class and code pairs that can worsen the condition; other events are still mirrored but do not
// affect it.
const int kConditionPairs[][2] = {{3, 1},  {3, 2},  {3, 3},  {3, 5},  {3, 6},  {3, 8},  {3, 9},  {4, 1},
                                  {5, 1},  {5, 2},  {6, 1},  {7, 1},  {7, 2},  {7, 3},  {7, 4},  {8, 1},
                                  {9, 5},  {9, 7},  {11, 2}, {11, 3}, {11, 7}, {11, 12}, {13, 1}, {13, 2},
                                  {13, 3}, {14, 1}, {14, 2}, {14, 3}, {14, 4}, {20, 1}, {20, 2}};

bool counts(unsigned event_class, unsigned code) {
  for (const auto& p : kConditionPairs)
    if (p[0] == static_cast<int>(event_class) && p[1] == static_cast<int>(code)) return true;
  return false;
}

// An entry of the list that is past its threshold (severity above 6).
bool past_threshold(const Entry& e, unsigned event_class, unsigned code) {
  return e.size() >= 12 && e[7] > 6 && u16(&e[8]) == event_class && u16(&e[10]) == code;
}

}  // namespace

// Cuts up entries laid end to end, each led by its own total length. A length below the entry head
// or past the remaining bytes ends the walk and keeps what was found so far. The minimum also
// keeps the loop advancing and lets update_entry_obj index the fixed fields without checks.
std::vector<Entry> split_entries(const std::uint8_t* area, std::size_t bytes) {
  std::vector<Entry> out;
  std::size_t at = 0;
  while (bytes - at >= 2) {
    const std::size_t length = u16(area + at);
    if (length < EVT_ENTRY_HEAD || length > bytes - at) break;
    out.emplace_back(area + at, area + at + length);
    at += length;
  }
  return out;
}

// The worst listed event decides: severity 15 and up gives 4, 9 to 14 gives 3, anything lower 2.
// An empty list gives 2.
int event_list_condition(const EventList& list) {
  int condition = 2;
  for (const auto& [number, e] : list) {
    if (e.size() < 12 || !counts(u16(&e[8]), u16(&e[10]))) continue;
    const int severity = e[7];
    const int c = severity > 14 ? 4 : severity >= 9 ? 3 : 2;
    if (c > condition) condition = c;
    if (condition == 4) break;
  }
  return condition;
}

// The year comes as century and year and leaves as one big-endian number: 20, 24 becomes 2024,
// stored as 7, 232. The other four bytes are copied as they are.
void convert_time(const std::uint8_t in[6], std::uint8_t out[6]) {
  const unsigned year = in[0] * 100u + in[1];
  out[0] = static_cast<std::uint8_t>(year >> 8);
  out[1] = static_cast<std::uint8_t>(year);
  std::memcpy(out + 2, in + 2, 4);
}

// Tries the usual size and retries once, only on error 3; any other result goes straight to the
// caller.
int EventLogModule::read_entry(std::uint32_t number, std::vector<std::uint8_t>& block) {
  block = block_of(EVT_OP_READ, number, kEntryRoom);
  int r = passthrough(agent_, block);
  if (r != 3) return r;
  // Too small: the length word holds what the entry needs (bounded).
  const std::size_t need = u16(&block[kHead]);
  if (need < EVT_ENTRY_HEAD || need > kSingleMax) return 3;
  block = block_of(EVT_OP_READ, number, need);
  return passthrough(agent_, block);
}

// Grows the block by 4096 for as long as the driver answers 3, up to kWholeMax; any other error
// ends the search at once.
int EventLogModule::read_whole(std::vector<std::uint8_t>& block) {
  for (std::size_t room = kWholeFirst; room + 56 <= kWholeMax; room += kWholeStep) {
    // room + 56 bytes in all: the length word tells the driver room + 38.
    block = block_of(EVT_OP_READ_ALL, 0, room + 38);
    const int r = passthrough(agent_, block);
    if (r != 3) return r;
  }
  return 3;
}

// Reuses the entry's object or creates it, then files the entry in the list given: list_ for a
// single entry, a fresh list during a whole read. If the create fails, the entry is not filed.
int EventLogModule::update_entry_obj(const Entry& e, EventList& list) {
  const std::uint32_t number = u32(&e[2]);
  const std::string leaf = "event_log." + std::to_string(number);
  obj_t* obj = agent_.find(leaf);
  if (!obj) {
    obj = create_obj(agent_.objects(), get_id(), (agent_.dir() + "/" + leaf).c_str(), 1, 420, 9);
    if (!obj) return -1;
    // Layout of the 420 bytes: five integers up to 20, two 6-byte times up to 32, the text up to
    // 288, free data up to 416, then the copied length.
    char* d = obj->data();
    info_t* in = obj->info();
    init_info(0, &in[0], "vqxHeEventLogEntryNumber", 4, ITEM_SIGNED, ACCESS_RD, STATE_ENABLED, d, nullptr);
    init_info(1, &in[1], "vqxHeEventLogEntrySeverity", 4, ITEM_SIGNED, ACCESS_RDWR, STATE_ENABLED, d + 4,
              severity_action);
    init_info(2, &in[2], "vqxHeEventLogEntryClass", 4, ITEM_SIGNED, ACCESS_RD, STATE_ENABLED, d + 8, nullptr);
    init_info(3, &in[3], "vqxHeEventLogEntryCode", 4, ITEM_SIGNED, ACCESS_RD, STATE_ENABLED, d + 12, nullptr);
    init_info(4, &in[4], "vqxHeEventLogEntryCount", 4, ITEM_SIGNED, ACCESS_RD, STATE_ENABLED, d + 16, nullptr);
    init_info(5, &in[5], "vqxHeEventLogInitialTime", 6, ITEM_RAW, ACCESS_RD, STATE_ENABLED, d + 20, nullptr);
    init_info(6, &in[6], "vqxHeEventLogUpdateTime", 6, ITEM_RAW, ACCESS_RD, STATE_ENABLED, d + 26, nullptr);
    init_info(7, &in[7], "vqxHeEventLogErrorDesc", 256, ITEM_STRING, ACCESS_RD, STATE_ENABLED, d + 32, nullptr);
    init_info(8, &in[8], "vqxHeEventLogFreeFormData", 128, ITEM_RAW, ACCESS_RD, STATE_ENABLED, d + 288, nullptr);
  }
  obj_set_int(obj, 0, static_cast<std::int32_t>(number));
  obj_set_int(obj, 1, e[7]);
  obj_set_int(obj, 2, u16(&e[8]));
  obj_set_int(obj, 3, u16(&e[10]));
  obj_set_int(obj, 4, static_cast<std::int32_t>(u32(&e[24])));
  std::uint8_t t[6];
  convert_time(&e[12], t);
  obj_set_raw(obj, 5, t, 6);
  convert_time(&e[18], t);
  obj_set_raw(obj, 6, t, 6);
  char text[256];
  decode_event_entry(e.data(), e.size(), text, sizeof text);
  obj_set_text(obj, 7, text, strnlen(text, sizeof text));
  std::uint8_t data[128] = {};
  std::size_t n = e.size() > EVT_ENTRY_HEAD ? e.size() - EVT_ENTRY_HEAD : 0;
  if (n > sizeof data) n = sizeof data;
  if (n) std::memcpy(data, &e[EVT_ENTRY_HEAD], n);
  obj_set_raw(obj, 8, data, sizeof data);  // always 128 bytes in use
  const std::uint32_t copied = static_cast<std::uint32_t>(n);
  // Tells real data from zero padding: 12 bytes of free data store 12 here, 200 bytes store 128.
  std::memcpy(obj->data() + 416, &copied, 4);
  log_data(obj);
  list[number] = e;
  return 0;
}

// Returns -1 only when the header cannot be read. When an entry read fails it returns 0 and leaves
// condition at the 1 set by poll.
int EventLogModule::refresh(int* condition) {
  std::uint8_t header[11] = {};
  if (agent_.ioctl(&Nodes::kevt, EVT_JALOG, header) < 0) {
    agent_.log_line("ERROR: ioctl dev_kevt EVT_JALOG failed!\n");
    return -1;
  }
  last_refresh_ = 0;
  bool whole = false;
  // A restarted driver counts its events afresh: its count says nothing of
  // what changed since the old driver's; the log is read whole.
  if (restarts_seen_ != agent_.driver_restarts()) {
    restarts_seen_ = agent_.driver_restarts();
    first_refresh_ = true;
  }
  if (first_refresh_) {
    first_refresh_ = false;
    whole = true;
  } else {
    // With 41 before, 42 now means one new entry; 44, or a count that went down, means a whole
    // read.
    const std::uint32_t before = u32(header_ + 5), now = u32(header + 5);
    if (now == before) {
      // Nothing read; the processor marks are still offered, so that a
      // standard-equipment agent that started afresh (its segment's marks
      // taken and empty) gets them again.
      post_processor_error_flags();
      *condition = event_list_condition(list_);
      return 0;
    }
    whole = now != before + 1;
  }
  // Saved before the read, so after a failed read the count would look unchanged next time; that
  // is why the failure paths set first_refresh_.
  std::memcpy(header_, header, sizeof header_);
  if (!whole) {
    const std::uint32_t wanted = u32(header_);
    std::vector<std::uint8_t> block;
    if (read_entry(wanted, block) != 0) {
      // The next poll reads the whole log: nothing it holds is lost.
      first_refresh_ = true;
      return 0;
    }
    const std::size_t length = u16(&block[kHead]);
    if (length < EVT_ENTRY_HEAD || length > block.size() - kHead || u32(&block[kHead + 2]) != wanted) {
      char line[96];
      std::snprintf(line, sizeof line, "ERROR: event number %lu not found!\n", static_cast<unsigned long>(wanted));
      agent_.log_line(line);
      first_refresh_ = true;
      return 0;
    }
    last_refresh_ = 1;
    update_entry_obj(Entry(&block[kHead], &block[kHead] + length), list_);
  } else {
    std::vector<std::uint8_t> block;
    if (read_whole(block) != 0) {
      // Keep the mirror as it is; report the log unknown and read it whole
      // next time.
      first_refresh_ = true;
      return 0;
    }
    last_refresh_ = 2;
    const std::size_t returned = u32(&block[12]);
    const std::size_t area = block.size() - kHead;
    EventList fresh;
    // Surviving entries find and update their existing objects here, so only numbers missing from
    // fresh are deleted below.
    for (const Entry& e : split_entries(&block[kHead], returned < area ? returned : area)) update_entry_obj(e, fresh);
    for (const auto& [number, e] : list_) {
      if (fresh.count(number)) continue;
      const std::string leaf = "event_log." + std::to_string(number);
      if (obj_t* stale = agent_.find(leaf)) {
        delete_obj(agent_.objects(), stale, 0);
      } else {
        const std::string line = "Error: cannot find event log entry object in health/" + leaf + "\n";
        agent_.log_line(line.c_str());
      }
    }
    list_ = std::move(fresh);
  }
  post_processor_error_flags();
  *condition = event_list_condition(list_);
  return 0;
}

// Recomputed from the full list on each call. A mark pairs the second free data byte with the
// first, using 0 for a byte the entry lacks.
void EventLogModule::post_processor_error_flags() {
  std::vector<std::pair<int, int>> marks;
  bool memory = false, cache = false;
  for (const auto& [number, e] : list_) {
    if (past_threshold(e, 5, 1)) marks.emplace_back(e.size() > 29 ? e[29] : 0, e.size() > 28 ? e[28] : 0);
    if (past_threshold(e, 3, 1)) memory = true;
    if (past_threshold(e, 4, 1)) cache = true;
  }
  agent_.post_cpu_marks(marks);
  const int memory_state = memory ? 3 : 2, cache_state = cache ? 3 : 2;
  // Traps go out only on the step from 2 to 3; a state that stays at 3 sends nothing more.
  if (memory_state_ == 2 && memory_state != 2) agent_.corr_log().replace_trap();
  if (cache_state_ == 2 && cache_state != 2) agent_.env().trap(nullptr, nullptr, 0, kCacheText, 6046);
  memory_state_ = memory_state;
  cache_state_ = cache_state;
}

int EventLogModule::update_status(int condition) {
  obj_t* obj = nullptr;
  if (status_pending_) {
    status_pending_ = false;
    obj = create_obj(agent_.objects(), get_id(), (agent_.dir() + "/event_log_status").c_str(), 0, 8, 2);
    if (!obj) return -1;
    init_info(0, &obj->info()[0], "vqxHeEventLogSupported", 4, ITEM_SIGNED, ACCESS_RD, STATE_ENABLED, obj->data(),
              nullptr);
    init_info(1, &obj->info()[1], "vqxHeEventLogCondition", 4, ITEM_SIGNED, ACCESS_RD, STATE_ENABLED,
              obj->data() + 4, nullptr);
  } else {
    obj = agent_.find("event_log_status");
    if (!obj) return -1;
  }
  obj_set_int(obj, 0, 3);
  obj_set_int(obj, 1, condition);
  agent_.report_condition(condition, kEventLog, &was_ok_);
  // The object is logged only when a value changed, while report_condition above runs on every
  // poll.
  if (written_[0] != 3 || written_[1] != condition) {
    log_data(obj);
    written_[0] = 3;
    written_[1] = condition;
  }
  return 0;
}

int EventLogModule::poll() {
  g_events = this;
  if (!agent_.has_node(&Nodes::kevt)) return 0;
  int condition = 1;
  if (refresh(&condition) != 0) return -1;
  return update_status(condition);
}

// Accepts only the severity item and only the value 6. Phases other than 2 just validate; phase 2
// changes the log.
int EventLogModule::set_action(int phase, obj_t* obj, info_t* info, void* value) {
  if (!obj || !info || !value || info != &obj->info()[1]) return -1;
  std::int32_t v;
  std::memcpy(&v, value, 4);
  if (v != 6) return -1;
  if (phase != 2) return 0;
  const std::uint32_t number = static_cast<std::uint32_t>(obj_get_int(obj, 0));
  std::vector<std::uint8_t> block;
  // The entry is read first so that the modify sends it back whole with only the severity byte
  // changed; a reply for another number is refused.
  if (read_entry(number, block) != 0 || u32(&block[kHead + 2]) != number) return -1;
  const bool post = u16(&block[kHead + 8]) == 10;
  put32(&block[4], EVT_OP_MODIFY);
  put32(&block[8], 0);
  put32(&block[12], number);
  block[kHead + 7] = 6;
  // A modify the driver refuses refuses the SET; the POST messages are
  // cleared only once it succeeded.
  if (const int r = passthrough(agent_, block); r != 0) {
    char line[96];
    std::snprintf(line, sizeof line, "set_action: EVT_PASSTHROUGH MODIFY ioctl failed! err=%xh\n", r);
    agent_.log_line(line);
    return -1;
  }
  if (post) {
    // A failed clear is only logged, since the driver has already taken the new severity.
    const std::uint8_t zero[9] = {};
    int length = sizeof zero;
    if (set_ev("JXHPMS", zero, &length) != 0) agent_.log_line("reset POST EV JXHPMS failed!\n");
  }
  obj_set_int(obj, 1, 6);
  return 0;
}

}  // namespace zaghealthd
