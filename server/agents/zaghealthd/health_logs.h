// The ROM's memory error logs: the critical error log (`crit_log_status`,
// `crit_log.<k>`) and the correctable memory error log (`corr_log_status`,
// `corr_log.<k>`), read through D8A2h on the agent's ROM node; their entry
// objects exist while the server has no integrated management log.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "framework/obj.h"
#include "server/agents/zaghealthd/health_agent.h"

namespace zaghealthd {

class HealthAgent;

// D8A2h with BL `log` (0 critical, 1 correctable) on the ROM node.
namespace romlog {
// Entries in the log: CX / DH when the ROM accepted (0 when either is 0); -1
// when the size is unknown.
int size(const KromCall& krom, int log);
// Reads n entries into buffer (n x 8 bytes); *start: the index the walk
// starts at (DL, at most n - 1). false when the call fails or the carry is set.
bool read(const KromCall& krom, int log, int n, std::vector<std::uint8_t>& buffer, int* start);
bool empty_crit(const std::uint8_t e[8]);
bool empty_corr(const std::uint8_t e[8]);
// The entry indexes of a walk of n entries from start backwards (after 0
// comes n - 1); a start at or above n starts at n - 1.
std::vector<int> walk_order(int start, int n);
}  // namespace romlog

class CorrLogModule {
 public:
  explicit CorrLogModule(HealthAgent& agent) : agent_(agent) {}
  // Step 2 of the poll: the status pass, then the entry pass while the
  // server has no integrated management log. -1 when an object cannot be
  // created or found.
  int poll();
  int set_action(int phase, obj_t* obj, info_t* info, void* value);
  // Trap 6029 (also sent for the integrated management log).
  int replace_trap();

 private:
  int status_pass(int* status_out);
  int entry_pass();

  HealthAgent& agent_;
  bool first_ = true;
  int feature_ = -1;
  int n_ = 0;
  std::vector<std::uint8_t> entries_;
  std::map<int, int> index_of_;  // object number k -> entry index
  std::array<std::uint8_t, 12> written_status_{};
  std::map<int, std::array<std::uint8_t, 96>> written_;
  bool replace_ = false;
  bool was_ok_ = false;
  int traps_ = 0;
  int previous_status_ = 0;
};

class CritLogModule {
 public:
  explicit CritLogModule(HealthAgent& agent) : agent_(agent) {}
  // Step 1 of the poll.
  int poll();
  int set_action(int phase, obj_t* obj, info_t* info, void* value);

 private:
  int entry_pass();

  HealthAgent& agent_;
  bool first_ = true;
  int n_ = 0;
  std::vector<std::uint8_t> entries_;
  std::map<int, int> index_of_;
  std::array<std::uint8_t, 264> written_status_{};
  std::map<int, std::array<std::uint8_t, 276>> written_;
  bool was_ok_ = false;
};

}  // namespace zaghealthd
