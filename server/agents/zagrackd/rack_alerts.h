// The rack agent's alert queue (filled by the dispatch library's alert
// thread, drained by the poll), the fuse lookup of the alert decoders and the
// condition roll-up.
#pragma once

#include <atomic>
#include <cstdint>

#include "server/agents/zagrackd/rack_records.h"

namespace zagrackd {

struct AlertRecord {
  int length = 0;
  std::uint8_t data[69] = {};
};

// Set when the callback queued an alert; read and cleared by the poll.
extern std::atomic<int> alert_pending;

int alert_queue_init();     // 0 or -1
void alert_queue_destroy(); // drains and discards, destroys the mutex
// The callback registered with the library: only queues (0).
int alert_callback(int length, const unsigned char* data);
// 0 taken (record filled when given), 1 empty, -1 mutex failure.
int take_alert(AlertRecord* record);
// Test seam: called each time take_alert finds the queue empty, after the
// queue is released (where the library's alert thread may queue one).
void set_empty_queue_hook(void (*hook)());

// The fuse element of an alert: kind 14 gives bay - 1 up to bay 8 and bay - 9
// above; kind 13 gives bay + 15; anything else, or outside 0 to 19: -1.
int fuse_element(int kind, int bay);

// Folds every record's conditions into the rack condition (2, 3 or 4).
int rollup_condition(const RackRecords& records, bool degraded_seen, bool failed_seen);

}  // namespace zagrackd
