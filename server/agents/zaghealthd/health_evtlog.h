// The integrated management log mirrored into the registry: one
// `event_log.<n>` object per entry (with its decoded text) and
// `event_log_status`. An in-memory copy of the log, kept in entry-number
// order, lets a poll read only what the driver's change counter says
// changed: nothing, the one entry last added or modified, or the whole log.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "framework/obj.h"

namespace zaghealthd {

class HealthAgent;

using Entry = std::vector<std::uint8_t>;   // one entry, as long as its length word says
using EventList = std::map<std::uint32_t, Entry>;  // by entry number (unsigned order)

// The whole-log block's entries, in order: stops at a length word below 28
// or one running beyond the bytes returned.
std::vector<Entry> split_entries(const std::uint8_t* area, std::size_t bytes);
// The log's condition over the listed (class, code) pairs: 2, 3 or 4.
int event_list_condition(const EventList& list);
// The six object bytes of an entry time: the year (big-endian, century x 100
// + year), month, day, hour, minute.
void convert_time(const std::uint8_t in[6], std::uint8_t out[6]);

class EventLogModule {
 public:
  explicit EventLogModule(HealthAgent& agent) : agent_(agent) {}
  // Step 3 of the poll (only while the driver has the log). -1 fails the poll.
  int poll();
  int set_action(int phase, obj_t* obj, info_t* info, void* value);

  // What the last poll did: 0 nothing read, 1 one entry, 2 the whole log.
  int last_refresh() const { return last_refresh_; }
  const EventList& list() const { return list_; }

  // The driver's answers (for tests): 0, the driver's error number, or 127.
  int read_entry(std::uint32_t number, std::vector<std::uint8_t>& block);
  int read_whole(std::vector<std::uint8_t>& block);

 private:
  int refresh(int* condition);
  int update_entry_obj(const Entry& entry, EventList& list);
  int update_status(int condition);
  void post_processor_error_flags();

  HealthAgent& agent_;
  bool first_refresh_ = true;
  unsigned restarts_seen_ = 0;  // the agent's driver_restarts() at the last refresh
  std::uint8_t header_[11] = {};
  EventList list_;
  bool status_pending_ = true;
  bool was_ok_ = false;
  std::int32_t written_[2] = {0, 0};
  int memory_state_ = 2, cache_state_ = 2;
  int last_refresh_ = 0;
};

}  // namespace zaghealthd
