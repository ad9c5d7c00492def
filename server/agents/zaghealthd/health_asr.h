// The automatic server recovery group: the `asr` object from the recovery
// timer's node and the ROM variables, its SETs (the ROM variable first, the
// item only once the write succeeded) and trap 6025 for a recovery that
// happened before the agent started.
#pragma once

#include <cstdint>
#include <string>

#include "framework/obj.h"

namespace zaghealthd {

class HealthAgent;

namespace asr {

// Item offsets in the object's 196 data bytes.
inline constexpr int kItems = 19;
inline constexpr unsigned kDataSize = 196;

// A numeric ROM variable's value: the decimal number its text begins with;
// -1 when it does not begin with a digit. Only the first length bytes count.
long numeric_value(const std::uint8_t* bytes, int length);
// The reboot limit, reboot count and serial port take the number's low byte
// and report 0 when its bit 7 is set.
int low_byte(long number);
// One-character settings: JXHRST ("0" 2, "1" 3, "4" 4), JXHBOS and JXHPGN
// ("0" 2, "1" 3), JXHBPS ("0".."4" 300..9600); anything else (or -1 for a
// failed read) gives 1, 1 and 0.
int reset_value(int c);
int on_off_value(int c);
int baud_value(int c);
// The dial-in, dial-out and network-access items: 0 gives 2, 1 gives 3, else 1.
int number_on_off(long number);
// The group's condition from the status, reset, reboot count and limit.
int condition(int status, int reset, int count, int limit);
// Whether a pager message is at most 8 of the characters "1234567890#*".
bool valid_pager_message(const char* text);

}  // namespace asr

class AsrModule {
 public:
  explicit AsrModule(HealthAgent& agent) : agent_(agent) {}

  // Step 4 of the poll. -1 only when the object cannot be created or found.
  int poll();
  // The SET action (phase 1 checks, 2 applies); length: the value's bytes.
  int set_action(int phase, obj_t* obj, info_t* info, void* value, unsigned length);
  // 3 disables, 4 enables the timer (starting vqxasrd first when the driver
  // has no management controller state). 0 or -1.
  int set_asr_state(int state);

  // The status rule: 2 not available, 1 other, 3 disabled, 4 enabled.
  int read_status() const;

  int status() const { return status_; }

 private:
  void read_settings();
  int read_one_char(const char* name) const;
  long read_number(const char* name) const;
  int write(const char* name, const void* bytes, int length) const;
  bool daemon_running() const;
  void fill(obj_t* obj);

  HealthAgent& agent_;
  bool first_ = true;
  bool previous_ok_ = false;
  std::uint8_t written_[asr::kDataSize] = {};
  int status_ = 2, reset_ = 1, reboot_ = 1, limit_ = 0, count_ = 0, pager_ = 1, port_ = 0, baud_ = 0;
  int dial_in_ = 1, dial_out_ = 1, network_ = 1;
  std::uint8_t timer_record_[10] = {};
};

}  // namespace zaghealthd
