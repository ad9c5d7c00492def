// The standard-equipment agent's work: its command line, the machine tests,
// the shared segment, the objects it builds once at start-up (misc, the
// inventory walk with sinfo and sinfo1.1, common.1, rack.1), the remote
// reboot and the other SETs, the poll and the clean-up.
//
// The agent works in the server package's registry root (the skeleton's
// working directory) and keeps its objects under "stdeq", so an object's name
// ("stdeq/sinfo") is its registry path.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/agent.h"
#include "framework/obj.h"
#include "framework/queue.h"
#include "server/agents/zagstdeqd/stdeq_appliance.h"
#include "server/agents/zagstdeqd/stdeq_boardid.h"
#include "server/agents/zagstdeqd/stdeq_eisa.h"
#include "server/agents/zagstdeqd/stdeq_pci.h"
#include "server/agents/zagstdeqd/stdeq_smbios.h"
#include "server/agents/zagstdeqd/stdeq_tables.h"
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
                          kSerialNum = 8, kAssetTag = 264, kFlashRom = 787, kSystemId = 4, kProductId = 520,
                          kProductName = 524, kRomDate = 780, kPowerOnPassword = 795, kNetServerMode = 799,
                          kQuickLock = 803, kQuickBlank = 807, kDisketteBoot = 811, kSerialA = 815, kSerialB = 819,
                          kParallel = 823, kFloppy = 827, kFixedDisk = 831, kServiceNum = 1137;
}  // namespace sinfo

// Value offsets of misc's memory sizes.
namespace misc {
inline constexpr unsigned kBaseMem = 272, kTotalMem = 276;
}  // namespace misc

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
  // One byte of an I/O port (read / write); 0 / -1.
  std::function<int(int port, std::uint8_t* out)> port_in;
  std::function<int(int port, std::uint8_t value)> port_out;
  // Sends a trap (the skeleton's send_trap).
  TrapSender trap;
  // A PCI function's configuration header (0 read, 1 not) and the PCI
  // BIOS's routing entries (16 bytes each; nullopt when it gives none).
  PciConfigRead pci_config;
  std::function<std::optional<std::vector<std::uint8_t>>()> pci_routing;
};
// The real process's Env pieces.
int cmos_through_port_node(int index, std::uint8_t* out);
int port_in_through_node(int port, std::uint8_t* out);
// Through the PCI BIOS, read from /dev/mem and called on the BIOS node.
int pci_config_through_bios(int bus, int device, int function, PciHeader& out);
std::optional<std::vector<std::uint8_t>> pci_routing_through_bios();
int port_out_through_node(int port, std::uint8_t value);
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
  // Identity, ROM date, security features, ports, drives, processors,
  // micro-patches, memory, caches, server system id.
  int identity_step();
  int rom_date_step();
  int security_step();
  int ports_step();
  int diskette_step();
  int fixed_disk_step();
  int smbios_cpu_step();
  // The processors of the ROM's processor table (13-byte records); the
  // first call builds them, later calls change nothing.
  int rom_table_cpus(const std::uint8_t* table, std::size_t length);
  int micropatch_step();
  int memory_step();
  // The memory step's sources: the ROM's memory records (true when they
  // gave the modules), the EISA system board's memory map (0 / -1).
  bool rom_memory_modules();
  int board_memory_modules();
  // Restarts the system board's scan chain (port C64h bit 0); 0 / -1.
  int request_slot_scan_chain();
  // The memory map dword at the extended BIOS data area's offset.
  std::optional<std::uint32_t> ebda_map(unsigned offset);
  // The product digits of the board id of EISA slot object `slot`.
  std::optional<int> slot_board_product(int slot);
  int cache_step(int unit);
  int server_id_step();
  // PCI slots, functions and ranges, and the segment's bus list (once).
  int pci_step();
  // The EISA pass: slots, functions and their entries, processors from the
  // ROM table or the type texts, board revisions. -1 when a slot read fails.
  int eisa_pass();
  int eisa_position(int physical) const;
  int eisa_product_name();
  int read_eisa_slot(int physical, std::uint8_t config[12]);
  int read_eisa_function(int physical, int function, std::uint8_t record[kEisaRecordSize]);
  // The system board's PCI slot map (its last function typed PCI=MAP).
  std::vector<PciSlot> eisa_pci_slot_map();
  // A board's name from the virtual "@@@FE00" board's function numbered by
  // the board's physical slot.
  std::optional<std::string> listed_board_name(int physical);
  int cpu_from_text(const std::string& text, int slot);
  int eisa_entry_objects(int slot, int function, const EisaFunction& fn);
  int board_revisions(const std::vector<std::uint8_t>& current, const std::vector<std::uint8_t>& previous);
  bool slot_occupied(int slot) const { return slot >= 0 && slot <= 16 && slot_occupied_[slot]; }
  // The poll's evaluation of the processor flags the health agent posted.
  int cpu_check();
  int misc_condition() const { return misc_condition_; }

  // ---- SET actions (framework callbacks through the current agent)
  int sinfo_set(int phase, obj_t* obj, info_t* info, const void* value, unsigned length);
  int misc_poll_set(int phase, obj_t* obj, info_t* info, const void* value, unsigned length);

  // ---- accessors of the inventory objects (create mode / update mode)
  obj_t* memodule(int board, int module, bool create);
  int add_module(const SmbiosModule& values);
  obj_t* boardrev(int slot, int number, bool create);
  obj_t* cpu(int unit, bool create);
  obj_t* fpu(int unit, int chip, bool create);
  obj_t* cache(int unit, int level, bool create);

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
  // The ROM node answers the probe (opened up to six times, once a run).
  bool rom_node_ok();
  // Machine-check threshold of a processor: 2 passed-support, 1 not.
  int mca_threshold();
  // A small table object written with its values; nullptr when it exists.
  obj_t* row(const std::string& name, unsigned size, const void* items, unsigned count);
  int add_port(bool serial, int number, int address);
  int build_cache(int unit, int level, int size_kb, int speed, int status, int policy);
  std::optional<Date> rom_date_text();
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
  int rom_node_state_ = 0;  // 0 not tried, 1 answers, -1 not
  int serial_count_ = 1, parallel_count_ = 1, diskette_count_ = 0;
  bool chassis_copied_ = false;
  long long total_memory_kb_ = 0;  // the last total /proc/meminfo gave
  bool pci_done_ = false;
  bool slot_occupied_[17] = {};
  bool any_slot_occupied_ = false;
  std::array<EisaSlotRow, 16> eisa_slots_ = eisa_slot_table(nullptr, 0);
  int eisa_cpu_count_ = 0, eisa_fpu_count_ = 0, eisa_last_cpu_ = -1;
  std::string eisa_system_board_;
  int fe00_board_ = -2;  // the virtual name-list board's slot; -1 none, -2 not searched
  std::vector<int> cpu_units_;  // units of the processors built
};

}  // namespace zagstdeqd
