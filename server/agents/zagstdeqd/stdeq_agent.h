// The standard-equipment agent's work: its command line, the machine tests,
// the shared segment, the objects it builds once at start-up (misc, the
// inventory walk with sinfo and sinfo1.1, common.1, rack.1), the remote
// reboot and the other SETs, the poll and the clean-up.
//
// The agent works in the server package's registry root (the skeleton's
// working directory) and keeps its objects under "stdeq", so an object's name
// ("stdeq/sinfo") is its registry path.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/obj.h"
#include "framework/queue.h"
#include "server/agents/zagstdeqd/stdeq_appliance.h"
#include "server/agents/zagstdeqd/stdeq_boardid.h"
#include "server/agents/zagstdeqd/stdeq_smbios.h"
#include "server/seheshm/seheshm.h"

namespace zagstdeqd {

inline constexpr const char* kRegistryDir = "stdeq";
inline constexpr const char* kBoardIdPath = "/opt/torvex/server/etc/vqxbssa.txt";

// ------------------------------------------------------------ command line

struct Options {
  bool run = true;                  // false: init_agent returns -1
  bool help = false;                // print the usage
  std::optional<unsigned> poll;     // -p
  std::optional<int> set_state;     // -s: 0 / -1
  std::optional<int> trap_state;    // -t: 0 / -1
  int reboot_state = 0;             // -r: 0 allowed, -1 refused
  int e_value = 999, o_value = 999; // -e, -o
  std::vector<std::string> messages;  // log lines, in order
};
// Option string "hae:o:p:s:r:t:i"; argv[0] is the program name.
Options parse_options(int argc, char** argv);
// The usage lines, in order.
std::vector<std::string> usage_lines(const char* program);

// ------------------------------------------------------------ sinfo layout

// Value offsets of the items of sinfo (31 items, 1402 bytes; the record is
// 4134 bytes and vqxSiServerSystemId ends it).
namespace sinfo {
inline constexpr unsigned kItems = 31, kSize = 1402;
inline constexpr unsigned kReboot = 0, kFormFactor = 835, kMibCondition = 865, kPollFreq = 869,
                          kShutdownRole = 873, kMasterName = 877, kRebootFlags = 1133, kServerSystemId = 1393,
                          kSerialNum = 8, kAssetTag = 264, kFlashRom = 787;
}  // namespace sinfo

// ------------------------------------------------------------ the agent

// What the agent needs of its process (replaced in tests).
struct Env {
  // Runs a command line (process_linux_cmd), keeping at most room - 1 bytes
  // of its output.
  std::function<void(const std::string& command, int room)> command;
  // The poll period changed by a SET.
  std::function<void(unsigned seconds)> set_poll;
  std::function<unsigned()> poll_time;
  // alarm(seconds) of the poll; 0 cancels.
  std::function<void(unsigned seconds)> alarm;
  // Makes the next poll run at once (gather_data).
  std::function<void()> poll_now;
  // SETs allowed (the framework's set state is 0).
  std::function<bool()> sets_allowed;
  // One configuration-memory byte (ports 70h/71h); 0 / -1.
  std::function<int(int index, std::uint8_t* out)> read_cmos;
  // The effective user is root (the video step needs it).
  std::function<bool()> is_root;
  // One line of the agent log.
  std::function<void(const std::string& line)> log;
  // A line on standard output ("This is a Torvex Machine.").
  std::function<void(const std::string& line)> print;
  // Standard output of a tool run without a shell (find_tool, argument
  // words); nullopt when it cannot be run.
  std::function<std::optional<std::string>(const std::string& tool, const std::vector<std::string>& args)> run;
};
// The real process's Env pieces.
int cmos_through_port_node(int index, std::uint8_t* out);
std::optional<std::string> run_tool(const std::string& tool, const std::vector<std::string>& args);
// A shell word of a tool found under the system root (the bare name when it
// is not found).
std::string tool_word(const std::string& name);

class Agent {
 public:
  Agent(Q_NODE** objects, Env env);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Machine tests, segment, objects; 0 to run, -1 to end the agent.
  int init(const Options& options);
  // One poll; always 0.
  int poll();
  // Detaches the segment, removes the registry directory (and the root when
  // it is then empty), releases the SMBIOS copy.
  int cleanup();

  // ---- steps (public for the tests)
  int build_inventory();
  int do_misc();
  int set_misc_condition(int value);
  int rom_step();
  int cmos_step();
  int keyboard_step();
  int video_step();
  int do_common();
  int rack_refresh(bool create);
  void reboot_check(char* values);

  // ---- SET actions (framework callbacks through the current agent)
  int sinfo_set(int phase, obj_t* obj, info_t* info, const void* value, unsigned length);
  int misc_poll_set(int phase, obj_t* obj, info_t* info, const void* value, unsigned length);

  // ---- accessors of the inventory objects (create mode / update mode)
  obj_t* memodule(int board, int module, bool create);
  int add_module(const SmbiosModule& values);
  obj_t* boardrev(int slot, int number, bool create);

  seheshm::Owner& segment() { return segment_; }
  Smbios& smbios() { return smbios_; }
  BoardIdDb& boardids() { return boardids_; }
  bool reboot_requested() const { return reboot_requested_; }
  int reboot_capable() const { return reboot_capable_; }
  bool diag_partition() const { return diag_partition_; }
  bool maker_machine() const { return maker_machine_; }
  int not_eisa() const { return not_eisa_; }
  obj_t* find(const std::string& name);
  // Update mode of an accessor: finds the object and writes its file.
  obj_t* written(const std::string& name);

 private:
  obj_t* sinfo_create();
  obj_t* sinfo1_create();
  bool phys(std::uint32_t at, std::size_t n, void* out);
  void log(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  int write_boot_request(bool diagnostics);
  void halt();

  Q_NODE** objects_;
  Env env_;
  seheshm::Owner segment_;
  Smbios smbios_;
  BoardIdDb boardids_;
  Appliance appliance_;
  int reboot_state_ = 0;
  bool reboot_requested_ = false;
  int reboot_capable_ = 0;
  bool diag_partition_ = false;
  int not_eisa_ = 0;
  int sysid_status_ = -1;
  std::uint8_t system_id_[5] = {};
  bool maker_machine_ = false;
  bool misc_made_ = false;
  int misc_condition_ = 0;  // last condition set (none: 0)
  int rack_condition_ = 1;
  char* sinfo_values_ = nullptr;
  char* sinfo1_values_ = nullptr;
};

}  // namespace zagstdeqd
