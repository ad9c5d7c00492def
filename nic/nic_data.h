// The NIC data: one adapter entry per network adapter whose driver publishes
// an information file ("ethN.info" in /proc/net/PRO_LAN_Adapters or
// /proc/net/nicinfo), one interface-map entry per adapter plus the overall
// entry, and the agent's scalars. Refreshed lazily, under one lock, when the
// poll period has run out.
//
// The decoders of the files (information files, /proc/net/dev) are pure
// functions; the Collector does the reading.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nic {

struct Adapter {
  std::uint16_t vendor = 0, device_id = 0, subsystem_vendor = 0, subsystem_id = 0;
  std::string name;  // interface name ("ethN")
  int index = 0;     // AdapterIndex, from 1
  std::uint32_t if_number = 0;  // interface index (served as 4 bytes, least significant first)
  int role = 2;
  std::array<std::uint8_t, 6> mac{};
  int slot = -1;
  int pci_device = -1;
  int io_addr = 0;
  int irq = 0;
  int dma = 0;
  int mem_addr = 0;
  int port = -1;
  int pci_bus = -1;
  int duplex = 1;
  int condition = 1;
  int state = 1;
  int status = 1;
  int stats_valid = 1;
  std::uint32_t good_tx = 0, good_rx = 0, bad_tx = 0, bad_rx = 0, align = 0, fcs = 0, single_coll = 0,
                multi_coll = 0, deferred = 0, late_coll = 0, excess_coll = 0, mac_tx_errors = 0,
                carrier = 0, too_long = 0, mac_rx_errors = 0;
  std::string hw_location;
  std::uint32_t speed = 0;  // bits per second
  std::string part_number = "UNKNOWN";
  std::string description = "EMPTY";
};

struct MapEntry {
  int index = 0;
  std::uint32_t if_number = 0;
  std::string description;
  int group_type = 1;
  int adapter_count = 0;
  int adapter_ok_count = 0;
  std::string physical_adapters;  // the adapter indexes as bytes
  std::array<std::uint8_t, 6> mac{};
  int switchover_mode = 1;
  int condition = 1;
  int status = 1;
  std::uint32_t num_switchovers = 0;
  std::string hw_location;
  std::uint32_t speed = 0;
};

struct NicData {
  int rev_major = 1;
  int rev_minor = 4;
  int condition = 2;
  int poll_freq = 20;
  int map_overall_condition = 2;
  std::vector<MapEntry> maps;
  std::vector<Adapter> adapters;
};

// ------------------------------------------------------------------ decoders

// The directories of the drivers' information files, in the order they are read.
inline constexpr const char* kInfoDirs[2] = {"/proc/net/PRO_LAN_Adapters", "/proc/net/nicinfo"};

// N of ".../ethN.info" (the path cut at its last '.', the number after
// "/eth"); nullopt when the name has no such number.
std::optional<int> info_file_number(std::string_view path);

// An information file's lines: each at most 255 characters (a longer line
// continues as a further line); no newlines.
std::vector<std::string> info_lines(std::string_view text);

// Keys of the information files, in table order.
struct InfoKey {
  const char* key;
  void (*parse)(std::string_view value, Adapter& a);
};
extern const std::vector<InfoKey>& info_keys();

// Index of the first line that begins with key followed by a blank; -1 when none.
int find_key_line(const std::vector<std::string>& lines, std::string_view key);
// The value of a key line: the text after the first word and the blanks that follow it.
std::string_view key_value(std::string_view line);
// "Driver_Name" / "Driver_Version" value, nullopt when the line is missing.
std::optional<std::string> driver_field(const std::vector<std::string>& lines, std::string_view key);

// Applies every key found in the lines, in table order, to a cleared entry
// with the defaults; then the derived fields (role, name, state, stats
// valid, bad frames). file_number names the interface when no
// System_Device_Name gives it. False when the name cannot be an interface
// name (16 characters or more).
bool parse_adapter(const std::vector<std::string>& lines, int file_number, Adapter& a);

// MAC from "Permanent_HWaddr": six hexadecimal pairs at 0, 3 ... 15; nullopt
// when the value is shorter than 17 characters or not hexadecimal there.
std::optional<std::array<std::uint8_t, 6>> parse_mac(std::string_view value);

// Index of an interface by its line in /proc/net/dev (after two heading
// lines, counted from 1); 0 when not found (the reason in *why).
int proc_net_dev_index(std::string_view text, std::string_view name, std::string* why = nullptr);

// Condition rule: 4 outranks 3, 3 outranks 1, 1 outranks 2.
int fold_condition(int running, int adapter);

// The adapter models of the maker: four PCI ids, model name, part number.
struct ModelRow {
  std::uint16_t vendor, device, subsystem_vendor, subsystem;
  const char* model;
  const char* part_number;
};
const ModelRow* find_model(std::uint16_t vendor, std::uint16_t device, std::uint16_t subsystem_vendor,
                           std::uint16_t subsystem);

// Map entries from adapters whose index and slot/port are filled: entry 1
// overall, then one per adapter; and the overall and agent conditions.
void build_maps(NicData& d);
// Ports from slots: the n-th adapter of a slot gets port n (slots 0-127);
// on_bad_slot is told about a slot of 128 or more.
void assign_ports(std::vector<Adapter>& adapters, const std::function<void(int slot)>& on_bad_slot);

// ------------------------------------------------------------------ collector

class Collector {
 public:
  Collector();
  // Refreshes when the poll period has run out, then calls fn with the data
  // under the lock.
  void with_data(const std::function<void(const NicData&)>& fn);
  // Refreshes as above and returns a private copy.
  NicData copy();

  // -1 when SETs are disabled, seconds is below the minimum or the check
  // refuses it; else the poll period changes and the next request refreshes.
  int set_poll_freq(int seconds);
  // 0 when seconds is above 0 and the current poll frequency is not 0.
  int check_poll_freq(int seconds);
  void set_min_poll(int seconds);
  void disable_sets();
  int poll_freq();

  // For tests: the clock (seconds); hold() makes the collector answer from
  // the given data and stop refreshing.
  std::function<std::time_t()> now = [] { return std::time(nullptr); };
  void hold(NicData d);

 private:
  struct InfoFile {
    int number = 0;
    std::string path;
    int line_count = 0;
    std::string driver_name, driver_version;
    int status = 0;
    // Why the last parse found no interface index ("" when it found one).
    std::string index_said;
  };
  void refresh();
  void rebuild();
  bool parse_file(InfoFile& f, Adapter& a);
  std::optional<int> slot_of(int bus, int device);

  std::mutex mu_;
  NicData data_;
  std::time_t next_refresh_ = 0;
  int min_poll_ = 10;
  bool sets_allowed_ = true;
  int file_count_ = -1;
  bool rebuild_ = true;
  std::vector<InfoFile> files_;
  std::time_t vqxpci_said_ = 0, short_line_said_ = 0;
};

// The source unit's name that diagnostics end in ("%s,%d" with the line):
// the base name of the path that __FILE__ gives.
const char* source_name(const char* file);

}  // namespace nic
