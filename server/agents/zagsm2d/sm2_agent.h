// The management-board agent's work: start-up on the board found, the
// common and misc groups, the controller group with its traps, condition
// roll-up and SETs, and the poll of each board generation.
//
// The agent works in the server package's registry root (the skeleton's
// working directory) and keeps its objects under "krjb", so an object's name
// ("krjb/ctlr") is its registry path.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "framework/obj.h"
#include "framework/queue.h"
#include "server/agents/zagsm2d/sm2_layout.h"
#include "server/agents/zagsm2d/sm2_link.h"

namespace zagsm2d {

inline constexpr const char* kRegistryDir = "krjb";

// What the agent needs of its process (replaced in tests).
struct Env {
  // send_trap of the skeleton.
  std::function<int(obj_t* obj, const int* items, int item_count, const char* text, int trap_id)> trap;
  // The poll period changed by a SET: store it and restart the poll alarm.
  std::function<void(unsigned seconds)> set_poll;
  std::function<unsigned()> poll_time;
  // One line of a shell command's output ("echo 5.0.0", "hostname"), newline
  // kept; nullopt when it printed nothing.
  std::function<std::optional<std::string>(const char* command, int max)> command_line;
  // Starts the SNMP relay at the end of start-up (a child process); its pid,
  // or 0 when none runs. Empty: no relay.
  std::function<int()> start_relay;
};
// Env of the real process: popen for the command lines.
std::optional<std::string> popen_line(const char* command, int max);

// One board transaction (sm2_ioctl on the agent's link, by default).
using Transact = std::function<int(unsigned long request, ioctl_arg_type* arg)>;

class Agent {
 public:
  Agent(Link& link, Q_NODE** objects, Env env);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Start-up: fresh registry directory, board detection, interface word,
  // clock, host name, misc and common (tvb: board NIC settings), one poll.
  // 0 to run, -1 to end the agent.
  int init();
  // One poll by generation: 0 good, -1 failed (the agent ends).
  int poll();
  // Removes the objects (and the directory when empty); releases the board.
  int cleanup();

  // Groups (1 good, 2 error reply, 0 failed; do_ctlr also -1, see there).
  int do_misc();
  int do_common();
  int do_ctlr();
  int do_comm();
  int do_tvbcomm();
  int do_event();
  int do_niccfg();
  int do_nicstat();

  // Board actions.
  int set_smif_time();
  int sm2_cntrl_set(CtlrValues& v, int item, std::uint32_t kind, const std::string& text);
  int set_pzk_sts(std::uint16_t status_word);
  int sm2_cntrl_action_set();
  int set_misc_condition(int value);

  // SET actions of the items (framework callbacks through the current agent).
  int ctlr_set(int phase, obj_t* obj, info_t* info, const void* value, unsigned length);
  int poll_freq_set(int phase, obj_t* obj, info_t* info, const void* value, unsigned length);
  int entries_set(int phase, obj_t* obj, info_t* info, const void* value, unsigned length);

  // Event log.
  int upd_event();
  int clear_event_log();
  int delete_events(int n);

  void set_transact(Transact t) { transact_ = std::move(t); }
  Link& link() { return link_; }
  bool extended_board() const { return extended_; }
  int nic_condition() const { return nic_condition_; }
  void set_nic_condition(int n) { nic_condition_ = n; }
  const std::string& host_name() const { return host_name_; }
  void set_host_name(std::string name) { host_name_ = std::move(name); }
  Q_NODE** objects() { return objects_; }

 private:
  // One request: zeroed reply buffer of `reply_size`, the transaction; the
  // reply's length is left in *got. `failed` and `error_reply` (when given)
  // are logged for the results 0 and 2.
  int exchange(const void* request, std::size_t length, std::uint8_t* reply, std::size_t reply_size,
               std::size_t* got = nullptr, const char* failed = nullptr, const char* error_reply = nullptr);
  // A status request (command 2) of the board's generation.
  int status_request(std::uint8_t* reply, std::size_t* got, const char* failed = nullptr,
                     const char* error_reply = nullptr);
  obj_t* find(const char* file);
  obj_t* common_init(int row);
  obj_t* ctlr_object();
  // A new object "krjb/<name>[.<row>]" (row < 0: a scalar) with the items of
  // `defs` laid out in order; writable items get `action`.
  obj_t* make_row(const char* name, int row, const ItemDef* defs, int count, item_action_t action);

  int upd_ctlr(CtlrValues& v);
  int get_pzk_status(CtlrValues& v);
  int get_comm_parm(CtlrValues& v);
  int get_serv_info(CtlrValues& v);
  int get_jumper_status(CtlrValues& v);
  void check_ctlr_traps(obj_t* obj, const CtlrValues& old, const CtlrValues& v);
  int check_thresh_bit();
  void upd_condition(const CtlrValues& v);
  void trap(obj_t* obj, int item, const char* text, int id, const char* sent, const char* not_sent);

  void log(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void trace(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  Link& link_;
  Q_NODE** objects_;
  Env env_;
  Transact transact_;
  std::string host_name_;
  bool extended_ = false;
  bool first_ctlr_poll_ = true;
  bool misc_made_ = false;
  int last_condition_ = 0;
  int nic_condition_ = 0;       // board NIC condition (0 on pzk boards)
  int rollup_nic_ = 0;          // the NIC condition of the last roll-up
  // Communication group.
  bool comm_made_ = false, pcmcia_read_ = false;
  int pcmcia_instance_ = 0;
  std::string pcmcia_model_;
  // Event-log group.
  bool entries_made_ = false, first_event_read_ = true, told_too_many_ = false;
  int saved_count_ = 0, last_one_count_ = 0, event_rows_ = 0;
  std::uint32_t saved_datetime_ = 0;
  // Board NIC groups.
  bool niccfg_made_ = false, nicstat_made_ = false;
  // The relay child.
  int relay_pid_ = 0;
};

}  // namespace zagsm2d
