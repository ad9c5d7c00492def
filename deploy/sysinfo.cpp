/*
 * Collects facts about a Linux host, such as its release, processor, memory, names, disks,
 * firmware tables and installed packages, and hands many of them back as "Key=value" lines of
 * text. The data comes from files under /proc and /etc, from system calls, and from running df,
 * hdparm and rpm, whose output is cut up by column or by search text. A few answers are worked out
 * once and kept in a shared cache, and the char pointers handed out point into it, so they last
 * only until the reset empties it. A package file that cannot be examined raises a global flag
 * that the same reset lowers.
 */
#include "deploy/sysinfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "deploy/cnicinfo.h"
#include "deploy/disk.h"
#include "deploy/fileio.h"
#include "deploy/runner.h"
#include "deploy/smbios.h"
#include "deploy/strutil.h"
#include "deploy/syscfg.h"
#include "deploy/timers.h"
#include "deploy/trace.h"
#include "platform/root.h"

namespace torvex::deploy {

// Raised by GetFileDate and My_GetFileSize when rpm ran but the package file could not be
// examined. A later success does not lower it; sysinfo_reset does.
bool bDontUpdate = false;

namespace {

// For version, node_type and computer_name an empty string means not yet filled, and a null nics
// means the list is not built. The os text has its own flag.
struct Caches {
  std::string os;
  bool os_filled = false;
  std::string version, node_type, computer_name;
  std::unique_ptr<CNicList> nics;
};
Caches& cache() {
  static Caches c;
  return c;
}

constexpr std::size_t kWhole = 1 << 20;

// The path goes through root_path before reading. Pass `opened` when an unreadable file must be
// told apart from an empty one.
std::vector<std::string> file_lines(const char* system_path, bool* opened = nullptr) {
  std::vector<std::string> lines;
  const ReadStatus st = read_lines(torvex::root_path(system_path), lines);
  if (opened != nullptr) *opened = st == ReadStatus::kOk;
  return lines;
}

// An empty result can mean an empty file or an unreadable one; `opened` tells which.
std::string first_line(const char* system_path, std::size_t max, bool* opened) {
  auto lines = file_lines(system_path, opened);
  if (lines.empty()) return {};
  return lines.front().substr(0, max);
}

// Column n (from 1) of a line, up to its white space.
std::string column(const std::string& line, int n) {
  // c points into the buffer of `line`, so the text is copied out before returning.
  const char* c = GetNthColumn(line.c_str(), n);
  return std::string(c, static_cast<std::size_t>(SkipNonWhiteSpace(c) - c));
}

// Text that is not a number gives 0, since strtod then converts nothing.
double column_number(const std::string& line, int n) { return std::strtod(column(line, n).c_str(), nullptr); }

}  // namespace

// Pointers returned earlier by GetOSVersion, GetClientVersion, GetNodeType and GetComputerName
// must not be used after this call.
void sysinfo_reset() {
  cache() = Caches{};
  bDontUpdate = false;
}

// The first disk that can be read settles the answer: if /dev/hda reads but has no stamp, /dev/sda
// is not tried.
bool IsPXE() {
  std::uint8_t block[516];
  for (const char* disk : {"/dev/hda", "/dev/sda"}) {
    const ssize_t got = disk_read_at(disk, 1024, block, sizeof block);
    if (got < 0) {
      Trace.Out(17, "Can't read %s\n", disk);
      continue;
    }
    // The stamp fills bytes 327 to 331, so at least 332 bytes must have arrived. The length test
    // comes first because a short read leaves the rest of the block uninitialised.
    const bool stamp = got >= 327 + 5 && std::memcmp(block + 327, "_PXE_", 5) == 0;
    Trace.Out(17, stamp ? "Found PXE stamp.\n" : "Could not find PXE stamp.\n");
    return stamp;
  }
  return false;
}

// Returns null when /proc/version or the chosen release file cannot be opened. That failure is not
// cached, so the next call tries again.
const char* GetOSVersion() {
  Caches& c = cache();
  if (c.os_filled) return c.os.c_str();
  bool opened = false;
  const std::string version = first_line("/proc/version", 256, &opened);
  if (!opened) return nullptr;
  const char* release = nullptr;
  if (stristr(version.c_str(), "Red Hat") != nullptr)
    release = "/etc/redhat-release";
  else if (stristr(version.c_str(), "SuSE") != nullptr)
    release = "/etc/SuSE-release";
  std::string text = "Unknown Linux Version (non Windows)";
  if (release != nullptr) {
    bool got = false;
    text = first_line(release, 256, &got);
    if (!got) return nullptr;
  }
  // Zeroed first, so a failed uname leaves an empty version and the text ends in " ()".
  utsname u{};
  uname(&u);
  c.os = text + " (" + u.version + ")";
  c.os_filled = true;
  return c.os.c_str();
}

// Needs only /proc/version, so it can be true where GetOSVersion returns null for want of the
// release file.
bool IsValidOS() {
  bool opened = false;
  const std::string version = first_line("/proc/version", 256, &opened);
  return opened && (stristr(version.c_str(), "Red Hat") != nullptr || stristr(version.c_str(), "SuSE") != nullptr);
}

bool IsAlreadyLoaded() { return run_once("rivagent") == 0; }

bool UsesDHCP(const std::string& interface_name) {
  // A slash would let the name point outside the network-scripts directory.
  if (interface_name.find('/') != std::string::npos) return false;
  const std::string path = "/etc/sysconfig/network-scripts/ifcfg-" + interface_name;
  for (const auto& l : file_lines(path.c_str())) {
    const std::string line = l.substr(0, 256);
    if (stristr(line.c_str(), "BOOTPROTO") != nullptr && stristr(line.c_str(), "dhcp") != nullptr) return true;
  }
  return false;
}

// The first line containing the key anywhere decides, and `value` is left alone on failure. The
// result carries a newline: "cpu MHz : 2399.998" gives "2399.998\n".
bool GetProcInfo(const std::string& key, std::string& value) {
  bool opened = false;
  for (const auto& l : file_lines("/proc/cpuinfo", &opened)) {
    if (l.find(key) == std::string::npos) continue;
    const auto colon = l.find(':');
    if (colon == std::string::npos) return false;
    // Two characters after the colon (the colon and one blank), within the line.
    const std::size_t from = std::min(colon + 2, l.size());
    // substr throws if the start lies past the end. For "key:" the colon is at 3, so 5 is cut to 4
    // and the value is just the newline.
    value = l.substr(from) + "\n";
    return true;
  }
  return false;
}

bool GetCpuInfo(std::string& out) {
  int count = 0;
  for (const auto& l : file_lines("/proc/cpuinfo"))
    if (l.find("processor") != std::string::npos) ++count;
  std::string vendor, model, mhz;
  GetProcInfo("vendor_id", vendor);
  if (vendor.compare(0, 12, "GenuineIntel") == 0) vendor = "Genuine Intel";
  if (!GetProcInfo("model name", model)) model = " ";
  // The vendor text already says Intel, so "Intel(R) Xeon" becomes "(R) Xeon" and the line reads
  // "Processor=Genuine Intel (R) Xeon". The newline from GetProcInfo ends it.
  if (model.compare(0, 5, "Intel") == 0) model.erase(0, 5);
  GetProcInfo("cpu MHz", mhz);
  // strtol stops at the decimal point, so 2399.998 is reported as 2399; a missing speed gives 0.
  out = "Processor=" + vendor + " " + model + format("Processor-Speed=%ld\n", std::strtol(mhz.c_str(), nullptr, 10));
  out += format("Processor-Count=%d\n", count);
  return true;
}

bool GetMemInfo(std::string& out) {
  out.clear();
  bool opened = false;
  const auto lines = file_lines("/proc/meminfo", &opened);
  if (!opened) return false;
  // MemTotal assigns while MemFree appends, so this relies on MemTotal coming first in the file.
  // 524288 kB is reported as 536870912 bytes.
  for (const auto& l : lines) {
    // Sizes in kB; 64-bit unsigned (from 2 GiB on a 32-bit signed value is wrong).
    if (l.compare(0, 9, "MemTotal:") == 0)
      out = format("RAM-Total=%llu\n", std::strtoull(l.c_str() + 9, nullptr, 10) * 1024ull);
    else if (l.compare(0, 8, "MemFree:") == 0)
      out += format("RAM-Free=%llu\n", std::strtoull(l.c_str() + 8, nullptr, 10) * 1024ull);
  }
  return true;
}

bool GetWakeOnLAN(std::string& out) {
  out = format("Wake-On-LAN=%s\n", smbios_get_count(0) >= 1 ? "Yes" : "No");
  return true;
}

const char* GetClientVersion() {
  Caches& c = cache();
  if (c.version.empty()) c.version = format("%d.%d-%d", 5, 5, 7);
  return c.version.c_str();
}

const char* GetNodeType() {
  Caches& c = cache();
  if (c.node_type.empty()) c.node_type = "Server";
  return c.node_type.c_str();
}

// Reads this process's own environment, so the answer reflects how it was started; `out` is
// unchanged when LOGNAME is unset.
bool GetLoggedOnUser(std::string& out) {
  const char* user = std::getenv("LOGNAME");
  if (user == nullptr) return false;
  out = user;
  return true;
}

bool GetDNSServerInfo(std::string& out) {
  out.clear();
  bool opened = false;
  const auto lines = file_lines("/etc/resolv.conf", &opened);
  if (!opened) return false;
  int n = 0;
  for (const auto& l : lines) {
    const std::string line = l.substr(0, 256);
    const char* at = stristr(line.c_str(), "nameserver");
    if (at == nullptr) continue;
    // Steps over the 10 letters of "nameserver"; the blanks after it go next, and the rest of the
    // line is the address. Servers are numbered from 0.
    at += 10;
    while (*at == ' ' || *at == '\t') ++at;
    out += format("DNS-Server%d=%s\n", n++, at);
  }
  out += format("DNS-Server-Count=%d\n", n);
  return true;
}

// Tries three sources in turn: the system's domain name, the part of the host name after its first
// dot, then /etc/hosts. Returns true even when all fail and `out` is empty.
bool GetDomainName(std::string& out) {
  // Zeroed and one byte larger than the length passed, so the text stays terminated even if the
  // call cuts it short.
  char buf[256] = {};
  const int r = getdomainname(buf, 255);
  Trace.Out(17, "%d = getdomainname( %s, %d)\n", r, buf, 255);
  out.clear();
  // Linux reports "(none)" when no domain name has been set.
  if (r == 0 && buf[0] != '\0' && stricmp(buf, "(none)") != 0) {
    out = buf;
  } else {
    char host[256] = {};
    gethostname(host, 255);
    std::string h = host;
    const auto dot = h.find('.');
    if (dot != std::string::npos) {
      out = h.substr(dot + 1);
    } else if (!h.empty()) {
      // There is no break, so the last matching line wins. For host "web1", a line holding
      // "web1.lab.example web1" gives "lab.example".
      for (const auto& l : file_lines("/etc/hosts")) {
        const std::string line = l.substr(0, 512);
        const char* m = stristr(line.c_str(), h.c_str());
        if (m == nullptr) continue;
        const char* d = std::strchr(m, '.');
        if (d == nullptr) continue;
        std::string rest(d + 1);
        auto end = rest.find(' ');
        if (end == std::string::npos) end = rest.find('\t');
        out = rest.substr(0, end);
      }
    }
  }
  Trace.Out(17, "Domain: %s\n", out.c_str());
  return true;
}

// An empty host name is not remembered, so it is asked for again on the next call.
const char* GetComputerName() {
  Caches& c = cache();
  if (!c.computer_name.empty()) return c.computer_name.c_str();
  char buf[256] = {};
  const int r = gethostname(buf, 255);
  Trace.Out(17, "%d = gethostname( %s, %d)\n", r, buf, 255);
  c.computer_name = ShortComputerName(buf);
  return c.computer_name.c_str();
}

// "db1.lab.example" gives "db1". Without a dot, find returns npos and the whole name is kept, up
// to 16 characters.
std::string ShortComputerName(const std::string& host) { return host.substr(0, host.find('.')).substr(0, 16); }

namespace {

// String number byte `at` of a structure, its strings after the formatted
// area; "" when the field is outside the area or the string absent.
std::string sm_string(const std::uint8_t* s, unsigned at) {
  const unsigned len = smbios_struct_len(s);
  if (at >= len) return "";
  const char* t = smbios_get_string(s + len, s[at]);
  return t != nullptr ? t : "";
}

// A field beyond the structure's length reads as 0, so a short structure is never read past its
// formatted area.
unsigned sm_byte(const std::uint8_t* s, unsigned at) { return at < smbios_struct_len(s) ? s[at] : 0; }

// With no structure of this type the index is -1. Callers test only the pointer, so they depend on
// a null result there.
const std::uint8_t* last_of(int type) { return smbios_get_struct(type, smbios_get_count(type) - 1); }

}  // namespace

// Returns 1 with `out` untouched when g_bGetSmbios is off, otherwise 0, even if no structure was
// found.
int GetSMBiosInfo(std::string& out) {
  if (!g_bGetSmbios) return 1;
  out.clear();
  if (const std::uint8_t* s = last_of(0))
    out += "SMBios-Version=" + sm_string(s, 5) + "\nBios-Vendor=" + sm_string(s, 4) + "\n";
  if (const std::uint8_t* s = last_of(1)) {
    out += "Manufacturer=" + sm_string(s, 4) + "\nSerial-Number=" + sm_string(s, 7) + "\nProduct-Name=" +
           sm_string(s, 5) + "\n";
    out += "UUID=";
    // Prints bytes 8 to 19 as three groups of eight hex digits, with colons after bytes 11 and 15.
    for (unsigned i = 8; i < 20; ++i) {
      out += format("%02X", sm_byte(s, i));
      if (i == 11 || i == 15) out += ":";
    }
    out += "\n";
  } else if (const std::uint8_t* e = last_of(3)) {
    // Used only when there is no type 1 structure, so Manufacturer and Serial-Number appear at
    // most once.
    out += "Manufacturer=" + sm_string(e, 4) + "\nSerial-Number=" + sm_string(e, 7) + "\nAsset-Tag-Number=" +
           sm_string(e, 8) + "\n";
  }
  if (const std::uint8_t* s = last_of(204))
    out += format("OEM-EnclosureBayQuantity=%u\nOEM-EnclosureBayConsumed=%u\n", sm_byte(s, 8), sm_byte(s, 9)) +
           "OEM-Rack=" + sm_string(s, 4) + "\nOEM-Enclosure=" + sm_string(s, 5) + "\nOEM-EnclosureModel=" +
           sm_string(s, 6) + "\nOEM-Bay=" + sm_string(s, 7) + "\n";
  Trace.Out(17, "SMBIOS:\n%s\n", out.c_str());
  return 0;
}

// The texts are looked for anywhere in the df line, in the device or the mount point. "//" drops
// network shares written as //server/share.
bool IsValidMountPoint(const std::string& line) {
  for (const char* bad : {"/dev/shm", "/dev/cdrom", "/dev/fd", "//"})
    if (line.find(bad) != std::string::npos) return false;
  return true;
}

// Expects df's 1024-byte blocks, with the size in column 2 and the available space in column 4:
// 1000 blocks become 1024000 bytes.
double MountPointSpace(const std::string& line) { return column_number(line, 2) * 1024.0; }
double MountPointFree(const std::string& line) { return column_number(line, 4) * 1024.0; }

std::string MountPointName(const std::string& line) {
  // Takes everything from column 6 to the line's end rather than to the next blank, so a mount
  // point such as "/mnt/my disk" stays whole.
  std::string m = GetNthColumn(line.c_str(), 6);
  m = m.substr(0, m.find_first_of("\r\n"));
  return m.substr(0, 127);
}

std::string MountPointFileSystem(const std::string& mount_point) {
  // The line whose mount-point column is this one (read in-process).
  for (const auto& l : file_lines("/etc/fstab")) {
    // The empty test keeps an empty name from matching lines that have no second column.
    if (column(l, 2) != mount_point || mount_point.empty()) continue;
    return column(l, 3).substr(0, 127);
  }
  return "";
}

std::string GetIDESerialNo(const std::string& device) {
  // Only a plain IDE disk name reaches the tool.
  if (device.size() != 8 || device.compare(0, 7, "/dev/hd") != 0 || device[7] < 'a' || device[7] > 'z')
    return "unknown";
  const ToolOutput o = tools().run("hdparm", {"-i", device}, kWhole);
  for (const auto& l : o.lines) {
    const auto at = l.find("SerialNo=");
    if (at != std::string::npos) return l.substr(at + 9).substr(0, 127);
  }
  return "unknown";
}

std::string MountPointSerialNo(const std::string& line) {
  const auto at = line.find("/dev/hd");
  if (at == std::string::npos) return "unknown";
  std::string dev = line.substr(0, 32);
  // Cutting at the first digit turns the partition "/dev/hda1" into the disk "/dev/hda", the
  // 8-character form GetIDESerialNo accepts.
  dev = dev.substr(0, dev.find_first_of("0123456789"));
  return GetIDESerialNo(dev);
}

// Appends to `out` without clearing it, and returns the number of drives listed or -1 when df did
// not start.
int GetDiskInfo(std::string& out) {
  const ToolOutput o = tools().run("df", {}, kWhole);
  // A missing df leaves the disk block out; it never ends the daemon.
  if (!o.started) return -1;
  int n = 0;
  for (const auto& whole : o.lines) {
    if (whole.find("/dev") == std::string::npos) continue;
    const std::string line = whole.substr(0, 512);
    if (!IsValidMountPoint(line)) continue;
    const std::string mount = MountPointName(line);
    out += format("Drive%d-Letter=%s\n", n, mount.c_str());
    out += format("Drive%d-File-System=%s\n", n, MountPointFileSystem(mount).c_str());
    out += format("Drive%d-Volume-Serial=%s\n", n, MountPointSerialNo(line).c_str());
    out += format("Drive%d-Size=%.0f\nDrive%d-Free=%.0f\n", n, MountPointSpace(line), n, MountPointFree(line));
    // Advances only for accepted lines, so drive numbers run from 0 without gaps.
    ++n;
  }
  out += format("Drive-Count=%d\n", n);
  return n;
}

// Gives the largest free space on any one local file system, not the sum. The -1 start marks that
// no device line was seen, which returns 0.
double GetDiskFreeSpace() {
  const ToolOutput o = tools().run("df", {"--local"}, kWhole);
  if (!o.started) return 0;
  double best = -1;
  for (const auto& l : o.lines)
    if (l.compare(0, 5, "/dev/") == 0) best = std::max(best, column_number(l, 4));
  return best < 0 ? 0 : best * 1024.0;
}

std::time_t GetTimeStamp() {
  struct stat st {};
  // No separator is added, so szInstallDir must end in a slash.
  const std::string p = std::string(szInstallDir) + "rivagent.conf";
  return stat(p.c_str(), &st) == 0 ? st.st_mtime : 0;
}

// `dir` must end in a slash, and null means the current directory. On failure `mtime` and `size`
// keep their old values.
bool GetFileInfo(const char* dir, const std::string& name, std::time_t& mtime, long long& size) {
  const std::string p = std::string(dir != nullptr ? dir : "./") + name;
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) {
    Trace.Out(17, "stat Failed\n");
    return false;
  }
  mtime = st.st_mtime;
  size = static_cast<long long>(st.st_size);
  return true;
}

namespace {
// The installed package's file in the fixed install directory: rpm -q's
// first line, ".i386.rpm". False (the tool missing) or a path.
bool package_file(const std::string& package, std::string& path) {
  const ToolOutput o = tools().run("rpm", {"-q", package}, kWhole);
  if (!o.started) return false;
  const std::string first = o.lines.empty() ? std::string() : o.lines.front();
  // If rpm does not know the package, its message becomes part of the path and true is still
  // returned; the callers notice when stat fails.
  path = torvex::root_path(std::string(kInstallDir) + "/" + first + ".i386.rpm");
  return true;
}
}  // namespace

// Both failures return 111, but only a failed stat raises bDontUpdate; rpm not starting leaves it
// alone.
std::time_t GetFileDate(const std::string& package) {
  std::string path;
  if (!package_file(package, path)) return 111;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) return st.st_mtime;
  bDontUpdate = true;
  Trace.Out(17, "Unable to get the date of %s\n", package.c_str());
  return 111;
}

// Unlike GetFileDate, returns 0 when rpm did not start, and 111 when the file cannot be examined.
long long My_GetFileSize(const std::string& package) {
  std::string path;
  if (!package_file(package, path)) return 0;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) return static_cast<long long>(st.st_size);
  bDontUpdate = true;
  Trace.Out(17, "Unable to get the size of %s\n", package.c_str());
  return 111;
}

// An index out of range also returns true and leaves the outputs untouched, so callers should set
// them beforehand. The list is built on first use and kept until sysinfo_reset.
bool GetPciInfoForNic(int index, int& bus, int& device, int& function, std::string& description) {
  Caches& c = cache();
  if (!c.nics) c.nics = std::make_unique<CNicList>();
  if (index < 0 || index >= c.nics->GetNicCount()) return true;
  CNetworkInterface& nic = (*c.nics)[index];
  bus = nic.GetPCIBus();
  device = nic.GetPCIDevice();
  function = nic.GetPCIFunction();
  description = nic.GetDescription();
  return true;
}

}  // namespace torvex::deploy
