// The fibre-channel array agent's poll cycle: the first poll (registration
// with the controller event daemon, list build, events discarded), later
// polls (events read, rebuild on request), the refresh, the object writes
// with the keep mark and the pruning after a rebuild, and the periodic
// pruning of trap files.
#pragma once

#include <string>
#include <vector>

#include "storage/agents/zagfcad/fca_lists.h"
#include "storage/agents/zagfcad/fca_objects.h"

class FcaAgent {
 public:
  // queue: the object list the agent keeps its objects on (the skeleton's
  // obj_Q, which its SET handling searches); agent_dir: the absolute path of
  // the agent's registry directory.
  FcaAgent(Q_NODE** queue, std::string agent_dir);
  ~FcaAgent();
  FcaAgent(const FcaAgent&) = delete;
  FcaAgent& operator=(const FcaAgent&) = delete;

  // One poll: 0 or -1.
  int do_fca();
  void set_poll_time(unsigned seconds) { poll_seconds_ = seconds; }

  FCA_LL_HEAD& head() { return head_; }
  FcaObjects& store() { return store_; }
  const std::vector<std::string>& trap_files() const { return trap_files_; }
  // The pruning of trap files, every kTrapPrunePeriod polls.
  static constexpr int kTrapPrunePeriod = 101;
  void prune_trap_files();

 private:
  int first_call();

  Q_NODE** queue_;
  std::string dir_;
  FCA_LL_HEAD head_;
  FcaObjects store_;
  bool first_ = true;
  bool drivers_absent_ = false;
  int poll_counter_ = 0;
  unsigned poll_seconds_ = 30;
  std::vector<std::string> trap_files_;
};
