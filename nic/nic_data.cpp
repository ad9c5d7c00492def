/*
 * Turns the drivers' information files into adapter entries, interface-map entries and overall
 * conditions. A request enters through with_data or copy, which first call refresh. When the poll
 * period has run out, refresh lists the files, rebuilds the baseline list if needed, has
 * parse_file decode each usable file, looks up PCI slots, numbers ports and then builds the maps.
 * The free functions hold no state, while the Collector keeps the data, file list and message
 * times under one mutex that is not recursive, so a method holding it must not call another that
 * takes it.
 */
#include "nic/nic_data.h"

#include <dirent.h>
#include <net/if.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "framework/pcislot/vqxpci.h"
#include "platform/devseam/netif.h"
#include "platform/root.h"

namespace nic {

namespace {

constexpr std::size_t kMaxLine = 255;
constexpr std::size_t kMaxFile = 1 << 20;
constexpr int kMaxSlots = 128;
constexpr std::time_t kHour = 3600;

// The copy gives strtoll a terminated string, which a string_view does not promise. Text without a
// leading number gives 0. The cast keeps the low 32 bits, so 4294967297 becomes 1, and -1 becomes
// 4294967295, which the int fields turn back into -1.
std::uint32_t decimal(std::string_view v) {
  const std::string s(v.substr(0, 32));
  return static_cast<std::uint32_t>(std::strtoll(s.c_str(), nullptr, 10));
}
// Megabits per second as bits per second, held at 4294967295 (a 10-gigabit
// link and faster would otherwise wrap in 32 bits).
std::uint32_t speed_bps(std::string_view v) {
  if (v.substr(0, 3) == "N/A") return 0;
  const std::string s(v.substr(0, 32));
  const long long mbps = std::strtoll(s.c_str(), nullptr, 10);
  constexpr long long kMax = 0xFFFFFFFFLL;
  // Zero, negative and unreadable speeds all end as 0.
  if (mbps <= 0) return 0;
  // The test comes before the multiplication: kMax / 1000000 is 4294, so 4294 gives 4294000000
  // while 4295 is held at 4294967295.
  return static_cast<std::uint32_t>(mbps > kMax / 1000000 ? kMax : mbps * 1000000);
}
// Base 16 lets strtoul take the digits with or without a leading 0x, so "0x8086" and "8086" give
// the same id. Only the low 16 bits are kept, and text that is not hexadecimal gives 0.
std::uint16_t hex16(std::string_view v) {
  const std::string s(v.substr(0, 32));
  return static_cast<std::uint16_t>(std::strtoul(s.c_str(), nullptr, 16) & 0xFFFF);
}
// Gives 2 for "up", 4 for "down" and 1 for anything else. The word must end the value or be
// followed by white space, so "up " counts as up but "upper" gives 1. These codes are what
// fold_condition and build_maps work on.
int link_code(std::string_view v) {
  if (v.substr(0, 2) == "up" && (v.size() == 2 || std::isspace(static_cast<unsigned char>(v[2])))) return 2;
  if (v.substr(0, 4) == "down" && (v.size() == 4 || std::isspace(static_cast<unsigned char>(v[4])))) return 4;
  return 1;
}
std::string text(std::string_view v, std::size_t max) { return std::string(v.substr(0, max)); }

// The key table: keys in table order with their parsers. Where two keys fill
// one field, the later row wins.
const std::vector<InfoKey> kKeys = {
    {"PCI_Vendor", [](std::string_view v, Adapter& a) { a.vendor = hex16(v); }},
    {"PCI_Device_ID", [](std::string_view v, Adapter& a) { a.device_id = hex16(v); }},
    {"PCI_Subsystem_Vendor", [](std::string_view v, Adapter& a) { a.subsystem_vendor = hex16(v); }},
    {"PCI_Subsystem_ID", [](std::string_view v, Adapter& a) { a.subsystem_id = hex16(v); }},
    {"System_Device_Name", [](std::string_view v, Adapter& a) { a.name = text(v, 64); }},
    {"PCI_Slot", [](std::string_view v, Adapter& a) { a.pci_device = static_cast<int>(decimal(v)); }},
    {"Permanent_HWaddr",
     [](std::string_view v, Adapter& a) {
       // A value that parse_mac refuses leaves the address at the zeros of the cleared entry.
       if (auto m = parse_mac(v)) a.mac = *m;
     }},
    {"IRQ", [](std::string_view v, Adapter& a) { a.irq = static_cast<int>(decimal(v)); }},
    {"PCI_Bus", [](std::string_view v, Adapter& a) { a.pci_bus = static_cast<int>(decimal(v)); }},
    {"Duplex",
     [](std::string_view v, Adapter& a) { a.duplex = v.empty() ? 1 : v[0] == 'f' ? 3 : v[0] == 'h' ? 2 : 1; }},
    {"Link", [](std::string_view v, Adapter& a) { a.condition = link_code(v); }},
    {"Link", [](std::string_view v, Adapter& a) { a.status = link_code(v); }},
    {"Tx_Packets", [](std::string_view v, Adapter& a) { a.good_tx = decimal(v); }},
    {"Rx_Packets", [](std::string_view v, Adapter& a) { a.good_rx = decimal(v); }},
    {"Rx_Align_Errors", [](std::string_view v, Adapter& a) { a.align = decimal(v); }},
    {"Rx_Allign_Errors", [](std::string_view v, Adapter& a) { a.align = decimal(v); }},
    {"Rx_CRC_ERRORS", [](std::string_view v, Adapter& a) { a.fcs = decimal(v); }},
    {"Rx_CRC_Errors", [](std::string_view v, Adapter& a) { a.fcs = decimal(v); }},
    {"Tx_Single_Coll_Ok", [](std::string_view v, Adapter& a) { a.single_coll = decimal(v); }},
    {"Tx_Multi_Coll_Ok", [](std::string_view v, Adapter& a) { a.multi_coll = decimal(v); }},
    {"Tx_Deferred_Ok", [](std::string_view v, Adapter& a) { a.deferred = decimal(v); }},
    {"Tx_Abort_Late_Coll", [](std::string_view v, Adapter& a) { a.late_coll = decimal(v); }},
    {"Tx_Abort_Excess_Coll", [](std::string_view v, Adapter& a) { a.excess_coll = decimal(v); }},
    {"Tx_MAC_Errors", [](std::string_view v, Adapter& a) { a.mac_tx_errors = decimal(v); }},
    {"Tx_Carrier_Errors", [](std::string_view v, Adapter& a) { a.carrier = decimal(v); }},
    {"Rx_Long_Length_Errors", [](std::string_view v, Adapter& a) { a.too_long = decimal(v); }},
    {"Speed", [](std::string_view v, Adapter& a) { a.speed = speed_bps(v); }},
    {"Part_Number", [](std::string_view v, Adapter& a) { a.part_number = text(v, 254); }},
    {"Description", [](std::string_view v, Adapter& a) { a.description = text(v, 255); }},
    {"Tx_Errors", [](std::string_view, Adapter&) {}},
    {"Rx_Errors", [](std::string_view, Adapter&) {}},
};

// The maker's adapter models of the simulated servers.
const ModelRow kModels[] = {
    {0x8086, 0x1229, 0x0E11, 0xB134, "Torvex NX10 Embedded 10/100 Ethernet", "TVX-NX10-E"},
    {0x8086, 0x1229, 0x0E11, 0xB144, "Torvex NX10 Dual Port 10/100 Ethernet", "TVX-NX10-D"},
    {0x8086, 0x1229, 0x0E11, 0xB0DD, "Torvex NX10 10/100 Ethernet", "TVX-NX10-S"},
    {0x8086, 0x1000, 0x0E11, 0xB123, "Torvex NX1000 Gigabit Ethernet", "TVX-NX1000-S"},
    {0x8086, 0x1010, 0x0E11, 0x00DB, "Torvex NX1000 Dual Port Gigabit Ethernet", "TVX-NX1000-D"},
    {0x14E4, 0x1644, 0x0E11, 0x007C, "Torvex NX7770 Gigabit Ethernet", "TVX-NX7770"},
};

}  // namespace

// ------------------------------------------------------------------ decoders

std::optional<int> info_file_number(std::string_view path) {
  // For "/proc/net/nicinfo/eth12.info" the cut at the last dot leaves ".../eth12", and the text
  // after the last "/eth" is "12".
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto cut = path.substr(0, dot);
  const auto eth = cut.rfind("/eth");
  if (eth == std::string_view::npos) return std::nullopt;
  const auto digits = cut.substr(eth + 4);
  // At most six digits are let through, which keeps std::stoi below from overflowing and throwing.
  // The digit test also rules out signs and blanks.
  if (digits.empty() || digits.size() > 6 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoi(std::string(digits));
}

std::vector<std::string> info_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(cur);
      cur.clear();
      continue;
    }
    cur.push_back(c);
    // A full piece is pushed as soon as it reaches 255 characters. A line of 300 gives pieces of
    // 255 and 45, and one of exactly 255 followed by a newline gives that piece and an empty one.
    // The line counts compared in parse_file include these extra pieces.
    if (cur.size() == kMaxLine) {
      lines.push_back(cur);
      cur.clear();
    }
  }
  // The last line counts even without a closing newline, while a text that ends in a newline gets
  // no extra empty line.
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

const std::vector<InfoKey>& info_keys() { return kKeys; }

int find_key_line(const std::vector<std::string>& lines, std::string_view key) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    // The size test comes first so that l[key.size()] exists. Requiring a blank there stops a key
    // from matching a longer one that begins with it, and a line holding the key alone counts as
    // not found.
    if (l.size() > key.size() && l.compare(0, key.size(), key) == 0 &&
        std::isblank(static_cast<unsigned char>(l[key.size()])))
      return static_cast<int>(i);
  }
  return -1;
}

// Only the blanks in front of the value are skipped; those at its end stay part of it. The result
// is a view into line, so it must not outlive that string.
std::string_view key_value(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && !std::isblank(static_cast<unsigned char>(line[i]))) ++i;
  while (i < line.size() && std::isblank(static_cast<unsigned char>(line[i]))) ++i;
  return line.substr(i);
}

std::optional<std::string> driver_field(const std::vector<std::string>& lines, std::string_view key) {
  const int i = find_key_line(lines, key);
  if (i < 0) return std::nullopt;
  return std::string(key_value(lines[static_cast<std::size_t>(i)]));
}

std::optional<std::array<std::uint8_t, 6>> parse_mac(std::string_view v) {
  // The last pair stands at offsets 15 and 16, hence the minimum of 17 characters. The characters
  // between the pairs are not checked, so "00:11:22:33:44:55" and the same text with dashes give
  // the same address.
  if (v.size() < 17) return std::nullopt;
  std::array<std::uint8_t, 6> m{};
  for (int k = 0; k < 6; ++k) {
    const char hi = v[3 * k], lo = v[3 * k + 1];
    if (!std::isxdigit(static_cast<unsigned char>(hi)) || !std::isxdigit(static_cast<unsigned char>(lo)))
      return std::nullopt;
    m[k] = static_cast<std::uint8_t>(std::stoi(std::string{hi, lo}, nullptr, 16));
  }
  return m;
}

bool parse_adapter(const std::vector<std::string>& lines, int file_number, Adapter& a) {
  a = Adapter{};
  // The loop follows the table, not the file, so the order of lines in a file does not decide
  // which key wins. If both Rx_Align_Errors 5 and Rx_Allign_Errors 7 are present, align ends as 7.
  // A key that is missing leaves the default.
  for (const InfoKey& k : kKeys) {
    const int i = find_key_line(lines, k.key);
    if (i >= 0) k.parse(key_value(lines[static_cast<std::size_t>(i)]), a);
  }
  a.role = 2;
  if (a.name.empty()) a.name = "eth" + std::to_string(file_number);
  // IFNAMSIZ counts the terminating null, so 15 characters is the longest name accepted. The name
  // stays in a on failure because parse_file prints it.
  if (a.name.size() >= IFNAMSIZ) return false;
  a.state = a.status == 2 ? 2 : a.status == 4 ? 4 : 1;
  a.stats_valid = 1;
  // The sums must follow the key loop, as they use its results. With 3 deferred, 1 late collision,
  // 2 carrier errors and no MAC errors, bad_tx is 6. The additions are unsigned and wrap at 32
  // bits.
  a.bad_tx = a.deferred + a.late_coll + a.carrier + a.mac_tx_errors;
  a.bad_rx = a.align + a.fcs + a.too_long + a.mac_rx_errors;
  a.hw_location.clear();
  // A match on all four ids replaces the part number and description read from the file. An empty
  // string in the row would leave the file's text in place.
  if (const ModelRow* m = find_model(a.vendor, a.device_id, a.subsystem_vendor, a.subsystem_id)) {
    if (*m->part_number) a.part_number = m->part_number;
    if (*m->model) a.description = m->model;
  }
  return true;
}

int proc_net_dev_index(std::string_view text, std::string_view name, std::string* why) {
  int line_no = 0, count = 0;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // The two heading lines are passed over before counting. With "lo" on the third line and
    // "eth0" on the fourth, eth0 gets 2.
    if (++line_no <= 2) continue;
    ++count;
    const auto colon = line.find(':');
    // A line without a colon ends the search with 0, even if the wanted interface stands further
    // down.
    if (colon == std::string_view::npos) {
      if (why) *why = "ERROR: could not find : in line \"" + std::string(line.substr(0, 200)) + "\"";
      return 0;
    }
    std::string_view head = line.substr(0, colon);
    // Interface names are padded on the left, so "  eth0" is cut after its last blank to leave
    // "eth0".
    const auto blank = head.find_last_of(" \t");
    if (blank != std::string_view::npos) head = head.substr(blank + 1);
    if (head == name) return count;
  }
  // A driver's file that names an interface the kernel does not have: the
  // machine's state (the adapter cannot be reported), not a failure here.
  if (why)
    *why = "WARNING: could not get index for interface " + std::string(name) +
           ": the kernel has no such interface, its adapter is not listed";
  return 0;
}

// Takes the worst condition so far and the next adapter's, and returns the new worst. Starting
// from 2, adapters with 1, 3 and 2 give 1, 3 and 3. An adapter value other than 1, 3 or 4 leaves
// the running one alone.
int fold_condition(int running, int adapter) {
  if (adapter == 4) return 4;
  if (adapter == 3) return running == 4 ? running : 3;
  if (adapter == 1) return (running == 4 || running == 3) ? running : 1;
  return running;
}

const ModelRow* find_model(std::uint16_t vendor, std::uint16_t device, std::uint16_t subsystem_vendor,
                           std::uint16_t subsystem) {
  for (const ModelRow& m : kModels)
    if (m.vendor == vendor && m.device == device && m.subsystem_vendor == subsystem_vendor &&
        m.subsystem == subsystem)
      return &m;
  return nullptr;
}

void assign_ports(std::vector<Adapter>& adapters, const std::function<void(int)>& on_bad_slot) {
  int per_slot[kMaxSlots] = {};
  // Ports follow the order of the vector: adapters in slots 3, 3 and 5 get ports 1, 2 and 1. An
  // adapter with an unknown slot (-1) or one past the array is skipped and keeps its port of -1.
  for (Adapter& a : adapters) {
    if (a.slot < 0) continue;
    if (a.slot >= kMaxSlots) {
      if (on_bad_slot) on_bad_slot(a.slot);
      continue;
    }
    a.port = ++per_slot[a.slot];
  }
}

void build_maps(NicData& d) {
  d.maps.clear();
  MapEntry overall;
  overall.index = 1;
  overall.if_number = 1;
  overall.group_type = 1;
  overall.switchover_mode = 1;
  overall.condition = 1;
  overall.status = 1;
  d.maps.push_back(overall);
  // Both conditions start at 2, the lowest rank in fold_condition, so with no adapters they stay
  // 2. The overall entry pushed above keeps its own condition of 1 whatever the adapters report.
  d.map_overall_condition = 2;
  d.condition = 2;
  for (const Adapter& a : d.adapters) {
    MapEntry m;
    // Entry 1 is the overall one, so the first adapter gets map index 2. The size is read before
    // the push.
    m.index = static_cast<int>(d.maps.size()) + 1;
    m.if_number = a.if_number;
    // The adapter index is stored as one raw byte, not as digits: adapter 3 gives a string holding
    // the single byte 3.
    m.physical_adapters = std::string(1, static_cast<char>(a.index));
    m.group_type = 2;
    m.adapter_count = 1;
    m.adapter_ok_count = a.condition == 2 ? 1 : 0;
    m.mac = a.mac;
    m.switchover_mode = 2;
    m.condition = a.condition;
    // Status has its own codes: condition 2 gives 2, condition 4 gives 5, and the rest give 1.
    m.status = a.condition == 2 ? 2 : a.condition == 4 ? 5 : 1;
    m.speed = a.speed;
    d.maps.push_back(m);
    d.map_overall_condition = fold_condition(d.map_overall_condition, a.condition);
    d.condition = fold_condition(d.condition, a.condition);
  }
}

// ------------------------------------------------------------------ collector

Collector::Collector() = default;

// refresh takes and releases mu_ itself, so it has to return before the lock is taken here. fn
// runs with the lock held and must not call the Collector again, or the thread would lock a mutex
// it already owns. The reference should not be kept after fn returns, since a later refresh
// replaces the contents.
void Collector::with_data(const std::function<void(const NicData&)>& fn) {
  refresh();
  std::lock_guard<std::mutex> g(mu_);
  fn(data_);
}

NicData Collector::copy() {
  refresh();
  std::lock_guard<std::mutex> g(mu_);
  return data_;
}

int Collector::check_poll_freq(int seconds) {
  std::lock_guard<std::mutex> g(mu_);
  return seconds > 0 && data_.poll_freq != 0 ? 0 : -1;
}

int Collector::set_poll_freq(int seconds) {
  // check_poll_freq locks mu_ itself, so it is called before the lock below is taken.
  if (check_poll_freq(seconds) != 0) return -1;
  std::lock_guard<std::mutex> g(mu_);
  if (!sets_allowed_ || seconds < min_poll_) return -1;
  data_.poll_freq = seconds;
  // Zero lies in the past for the clock, so the next request refreshes at once and counts the new
  // period from there.
  next_refresh_ = 0;
  return 0;
}

void Collector::set_min_poll(int seconds) {
  std::lock_guard<std::mutex> g(mu_);
  min_poll_ = seconds;
}

void Collector::disable_sets() {
  std::lock_guard<std::mutex> g(mu_);
  sets_allowed_ = false;
}

void Collector::hold(NicData d) {
  std::lock_guard<std::mutex> g(mu_);
  data_ = std::move(d);
  // The largest time value keeps refresh returning early at its first test, so the given data is
  // not overwritten by a reading.
  next_refresh_ = std::numeric_limits<std::time_t>::max();
}

int Collector::poll_freq() {
  std::lock_guard<std::mutex> g(mu_);
  return data_.poll_freq;
}

namespace {

// The information files of both directories, in directory order, each
// directory's names sorted.
std::vector<std::string> list_info_files() {
  std::vector<std::string> out;
  for (const char* dir : kInfoDirs) {
    DIR* d = ::opendir(torvex::root_path(dir).c_str());
    if (d == nullptr) continue;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      // "eth" and ".info" take 8 characters, so a longer name has at least one character between
      // them. That part need not be a number: "ethX.info" is listed, and rebuild gives it number
      // 0.
      if (n.size() > 8 && n.compare(0, 3, "eth") == 0 && n.compare(n.size() - 5, 5, ".info") == 0) names.push_back(n);
    }
    ::closedir(d);
    // readdir promises no order, so sorting makes the listing repeatable. The order is by text,
    // with eth10 before eth2; rebuild puts the files in numeric order.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) out.push_back(std::string(dir) + "/" + n);
  }
  return out;
}

}  // namespace

void Collector::refresh() {
  const std::time_t t = now();
  std::lock_guard<std::mutex> g(mu_);
  if (t < next_refresh_) return;
  // The next time is set before the reading starts, so the period runs from the request. With a
  // period of 20, a refresh at 100 serves requests up to 119 from the held data.
  next_refresh_ = t + data_.poll_freq;
  const auto listing = list_info_files();
  const int count = static_cast<int>(listing.size());
  // Only the number of files is compared here. A file replaced by another, or changed inside, is
  // noticed by parse_file, which leaves a status that requests a rebuild.
  if (count != file_count_ || rebuild_) {
    rebuild_ = false;
    file_count_ = count;
    rebuild();
  }
  std::vector<Adapter> adapters;
  for (InfoFile& f : files_) {
    if (f.status != 0) {
      // Statuses of -4 and below mean the file was unreadable or no longer matches its baseline,
      // so the next refresh rebuilds the list. Until then the adapter is left out. Statuses -2 and
      // -3, a missing driver name or version, do not ask for a rebuild by themselves.
      if (f.status <= -4) rebuild_ = true;
      continue;
    }
    Adapter a;
    if (!parse_file(f, a)) {
      if (f.status <= -4) rebuild_ = true;
      continue;
    }
    // Numbering uses the adapters accepted so far, so a skipped file leaves no gap, and an
    // adapter's index can change when one before it drops out.
    a.index = static_cast<int>(adapters.size()) + 1;
    if (a.pci_bus >= 0 && a.pci_device >= 0)
      if (auto s = slot_of(a.pci_bus, a.pci_device)) a.slot = *s;
    adapters.push_back(std::move(a));
  }
  assign_ports(adapters, [](int slot) {
    std::fprintf(stderr, "vqxnicd: ERROR slot number %d >= %d, %s,%d\n", slot, kMaxSlots, source_name(__FILE__),
                 __LINE__);
  });
  // The adapters must be in data_ before build_maps runs, as it derives the maps and conditions
  // from there.
  data_.adapters = std::move(adapters);
  build_maps(data_);
}

// Builds the file list (sorted by N, equal N in listing order) with each file's
// first reading.
void Collector::rebuild() {
  files_.clear();
  for (const std::string& path : list_info_files()) {
    InfoFile f;
    f.path = path;
    f.number = info_file_number(path).value_or(0);
    const auto text = torvex::read_system_file(path, kMaxFile);
    if (!text) {
      f.status = -5;
    } else {
      const auto lines = info_lines(*text);
      f.line_count = static_cast<int>(lines.size());
      // An empty file keeps status 0 and a line count of 0. parse_file then finds no driver name
      // and sets -6, so the file is taken up again by a rebuild at the next refresh.
      if (!lines.empty()) {
        const auto version = driver_field(lines, "Driver_Version");
        const auto name = driver_field(lines, "Driver_Name");
        if (!version) f.status = -3;
        // This test comes second, so a file lacking both lines ends with -2.
        if (!name) f.status = -2;
        f.driver_name = name.value_or("");
        f.driver_version = version.value_or("");
      }
    }
    // upper_bound gives the place after entries with the same number, which keeps files of equal N
    // in listing order.
    const auto at = std::upper_bound(files_.begin(), files_.end(), f.number,
                                     [](int n, const InfoFile& x) { return n < x.number; });
    files_.insert(at, std::move(f));
  }
}

bool Collector::parse_file(InfoFile& f, Adapter& a) {
  const auto text = torvex::read_system_file(f.path, kMaxFile);
  if (!text) {
    f.status = -5;
    return false;
  }
  const auto lines = info_lines(*text);
  // The line count, driver name and driver version are checked against the baseline from rebuild
  // before any value is used. A mismatch gives -4, -6 or -7, each of which makes refresh rebuild
  // the list.
  if (static_cast<int>(lines.size()) != f.line_count) {
    f.status = -4;
    return false;
  }
  const auto name = driver_field(lines, "Driver_Name");
  if (!name || *name != f.driver_name) {
    f.status = -6;
    return false;
  }
  const auto version = driver_field(lines, "Driver_Version");
  if (!version || *version != f.driver_version) {
    f.status = -7;
    return false;
  }
  if (!parse_adapter(lines, f.number, a)) {
    std::fprintf(stderr, "ERROR: interface name %s too long, %s,%d\n", a.name.substr(0, 64).c_str(),
                 source_name(__FILE__), __LINE__);
    // Status stays 0 here, as it does when get_map fails below, so the file is simply tried again
    // at the next refresh without a rebuild.
    return false;
  }
  // Interface index: the kernel's (or the served node's), /proc/net/dev as the fallback.
  int index = torvex::netif::get_index(a.name.c_str());
  if (index <= 0) {
    const auto dev = torvex::read_system_file("/proc/net/dev", kMaxFile);
    if (!dev) {
      std::fprintf(stderr, "ERROR: could not open /proc/net/dev, %s,%d\n", source_name(__FILE__), __LINE__);
      index = 0;
    } else {
      std::string why;
      index = proc_net_dev_index(*dev, a.name, &why);
      // Said once for the file, not at every refresh, until it changes.
      if (index == 0 && why != f.index_said)
        std::fprintf(stderr, "%s, %s,%d\n", why.c_str(), source_name(__FILE__), __LINE__);
      // Remembering the reason silences repeats of the same message. It is cleared once an index
      // is found, so losing the interface again is reported anew.
      f.index_said = index == 0 ? why : std::string();
    }
  } else {
    f.index_said.clear();
  }
  a.if_number = static_cast<std::uint32_t>(index);
  struct ifmap map;
  if (torvex::netif::get_map(a.name.c_str(), map) != 0) return false;
  a.io_addr = map.base_addr & 0xFFFF;
  // A DMA value of 0 from the interface map is reported as -1.
  a.dma = map.dma == 0 ? -1 : map.dma;
  a.mem_addr = static_cast<int>(map.mem_start);
  return true;
}

// Runs with mu_ held by refresh, which guards the two message times. nullopt leaves the adapter's
// slot at -1, and assign_ports then gives it no port.
std::optional<int> Collector::slot_of(int bus, int device) {
  const std::string path = "/proc/vqxpci";
  const auto text = torvex::read_system_file(path, kMaxFile);
  const std::time_t t = now();
  if (!text) {
    // Zero means not yet reported. A message at time 1000 is repeated from 4600 on if the file
    // still cannot be read.
    if (vqxpci_said_ == 0 || t - vqxpci_said_ >= kHour) {
      vqxpci_said_ = t;
      std::fprintf(stderr, "vqxnicd: can't open %s, errno=%d, %s,%d\n", path.c_str(), ENOENT, source_name(__FILE__),
                   __LINE__);
    }
    return std::nullopt;
  }
  // Rows the reader cannot take are told about once an hour.
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string line(rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // Lines with parentheses or the word "Bus", and lines holding only white space, are not tested
    // as rows and so cause no message.
    if (line.find_first_of("()") != std::string::npos || line.find("Bus") != std::string::npos ||
        line.find_first_not_of(" \t\n") == std::string::npos)
      continue;
    // This pass only reports: each remaining line is parsed alone, and an empty result marks it as
    // unusable. One shared time covers all rows, so after one bad row is reported the others stay
    // silent for the hour. The lookup below parses the whole text separately.
    if (torvex::pcislot::parse_vqxpci(line).empty() && (short_line_said_ == 0 || t - short_line_said_ >= kHour)) {
      short_line_said_ = t;
      std::fprintf(stderr, "vqxnicd: short line in %s, (%d,%d) line=\"%s\", %s,%d\n", path.c_str(), 0, 6,
                   line.substr(0, line.find('\n')).c_str(), source_name(__FILE__), __LINE__);
    }
  }
  const int slot = torvex::pcislot::vqxpci_slot(torvex::pcislot::parse_vqxpci(*text), bus, device);
  if (slot < 0) return std::nullopt;
  return slot;
}

// For "nic/nic_data.cpp" this gives "nic_data.cpp"; a path without a slash comes back unchanged.
// The result points into file, so it lives as long as that string does.
const char* source_name(const char* file) {
  const char* slash = std::strrchr(file, '/');
  return slash ? slash + 1 : file;
}

}  // namespace nic
