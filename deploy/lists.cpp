/*
 * Turns the output of rpm, ps and chkconfig, and what the kernel shows under /proc and /dev, into
 * numbered protocol lines. For packages and services a getter runs the tools and a parser works on
 * plain text alone. The device collectors append to one string and share devcnt, so a record's
 * number is its place across all collectors in the order get_devices calls them. The count line
 * stands first but is known only after parsing, so each list is gathered before its head is
 * written. Tool output and the USB list pass through cut, which breaks long lines at a fixed width
 * before they are parsed.
 */
#include "deploy/lists.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "deploy/fileio.h"
#include "deploy/runner.h"
#include "deploy/strutil.h"
#include "platform/devseam/devseam.h"
#include "platform/root.h"

namespace torvex::deploy {
namespace {

// 1 MiB, far above the widths of 127 to 511 bytes that cut applies to the same output afterwards.
constexpr std::size_t kWhole = 1 << 20;

// The lines a line buffer of max + 1 bytes reads from whole lines.
std::vector<std::string> cut(const std::vector<std::string>& whole, std::size_t max) {
  // A line longer than max gives several entries, and the parsers treat each as a line of its own.
  std::vector<std::string> out;
  for (const auto& l : whole) {
    auto pieces = split_lines(l + "\n", max);
    out.insert(out.end(), pieces.begin(), pieces.end());
  }
  return out;
}

// Takes the next device number and advances devcnt, so a caller that needs the number for a
// further line must read devcnt first. The name's line is left open for the caller to end. cls is
// printed in hex behind 4d36e: 0x972 gives 4d36e972-e325-11ce-bfc1-08002be10318.
std::string record(int& devcnt, unsigned cls, const char* desc, const std::string& name) {
  const int n = devcnt++;
  return format("Device%d-Class-Guid=4d36e%x-e325-11ce-bfc1-08002be10318\nDevice%d-Class-Desc=%s\nDevice%d-Name=", n, cls, n,
             desc, n) +
         name;
}

// ok lets a caller tell an unreadable file from an empty one.
std::string read_text(const std::string& system_path, bool* ok = nullptr) {
  std::string t;
  const bool got = read_file(torvex::root_path(system_path), t) == ReadStatus::kOk;
  if (ok != nullptr) *ok = got;
  return t;
}

// stat follows links, so a dangling link counts as absent, while a directory counts as present.
bool exists(const std::string& system_path) {
  struct stat st {};
  return stat(torvex::root_path(system_path).c_str(), &st) == 0;
}

// Takes a path already under the root, unlike read_text and exists. A directory that cannot be
// opened gives no names, so the caller's loop does not run.
std::vector<std::string> dir_entries(const std::string& real_dir) {
  std::vector<std::string> names;
  DIR* d = opendir(real_dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());  // a stable order for the same machine
  return names;
}

// The hex number at a column of a line; 0 when the line is shorter.
unsigned hex_at(const std::string& line, std::size_t col) {
  return col < line.size() ? static_cast<unsigned>(std::strtoul(line.c_str() + col, nullptr, 16)) : 0;
}
// The decimal number at a column; strtol skips blanks before it and gives 0 when no digit follows.
int dec_at(const std::string& line, std::size_t col) {
  return col < line.size() ? static_cast<int>(std::strtol(line.c_str() + col, nullptr, 10)) : 0;
}

// The rest of the line from pos, without its newline. pos may equal the text's size, which gives
// "", but must not lie beyond it, or substr throws.
std::string line_at(const std::string& text, std::size_t pos) {
  const auto nl = text.find('\n', pos);
  return text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
}

}  // namespace

// Each byte is added as a signed value, so bytes from 0x80 up count as negative whatever the
// platform's char is. "ab" gives 97 * 2 + 98 = 292, and 292 % 256 is bucket 36.
unsigned hashval(const std::string& key) {
  std::uint32_t h = 0;
  for (char c : key) h = h * 2u + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(c)));
  const auto s = static_cast<std::int32_t>(h);
  // The magnitude is taken in unsigned arithmetic, because negating the smallest 32-bit integer as
  // a signed value would be undefined.
  const std::uint32_t mag = s < 0 ? 0u - h : h;
  return mag % 256u;
}

// ---- packages ----

std::string packages_from(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());  // as sort does in the C locale: bytewise
  struct Pkg {
    std::string key, name, summary;
  };
  // The answer is written bucket by bucket, so packages appear in hash order; only within one
  // bucket does the sorted order remain.
  std::vector<Pkg> buckets[256];
  int count = 0;
  for (const auto& line : cut(lines, 255)) {
    const auto tab = line.find('\t');
    // The rest of a line cut at 255 bytes usually has no tab and is dropped here, so it does not
    // count as a package.
    if (tab == std::string::npos) continue;
    const std::string name = line.substr(0, tab);
    // The three words match anywhere in the name, so "glibc" is left out as well as "zlib-devel".
    if (name.find("lib") != std::string::npos || name.find("devel") != std::string::npos ||
        name.find("doc") != std::string::npos)
      continue;
    // Packages that agree up to the first dash share a key, and only the first in sorted order is
    // kept. "kernel" and "kernel-smp" both give "kernel", and the plain one wins because a tab
    // sorts before a dash.
    const std::string key = name.substr(0, name.find('-')).substr(0, 63);
    auto& chain = buckets[hashval(key)];
    if (std::any_of(chain.begin(), chain.end(), [&](const Pkg& p) { return p.key == key; })) continue;
    chain.push_back({key, name, line.substr(tab + 1)});
    ++count;
  }
  std::string out = format("App-Count=%d\n", count);
  int n = 0;
  for (const auto& chain : buckets)
    for (const auto& p : chain) {
      out += format("App%d-Key-Name=", n) + p.name + format("\nApp%d-Display-Name=", n) + p.summary;
      // Keeps every record on its own lines without doubling a newline the summary already has.
      if (p.summary.empty() || p.summary.back() != '\n') out += "\n";
      ++n;
    }
  return out;
}

bool get_pkgs(std::string& out) {
  // rpm receives a backslash and a letter and makes the tab and the newline itself; packages_from
  // relies on that tab.
  const ToolOutput o = tools().run("rpm", {"-qa", "--qf", "%{NAME}\\t%{SUMMARY}\\n"}, kWhole);
  if (!o.started) return false;
  out = packages_from(o.lines);
  return true;
}

// ---- services ----

std::string services_from(const std::vector<std::string>& chkconfig, const std::string& processes) {
  // Set by the heading line and never cleared, so every service listed after it counts as an
  // xinetd one.
  bool xinetd = false;
  int n = 0;
  std::string body;
  for (const auto& line : cut(chkconfig, 127)) {
    if (line.compare(0, 17, "xinetd based serv") == 0) {
      xinetd = true;
      continue;
    }
    std::size_t p = 0;
    while (p < line.size() && std::isspace(static_cast<unsigned char>(line[p]))) ++p;
    const std::size_t start = p;
    // A digit, a blank or the colon behind an xinetd service ends the name. A line that yields no
    // name is skipped without using up a number.
    while (p < line.size() && (std::isalpha(static_cast<unsigned char>(line[p])) || line[p] == '-' || line[p] == '_'))
      ++p;
    const std::string name = line.substr(start, p - start);
    if (name.empty()) continue;
    // The run level of the first "on": two characters before it, on the line.
    char r = '5';
    // The search starts behind the name, so the "on" inside "crond" is not taken. For "2:on" the
    // character two places before is '2'.
    const auto on = line.find("on", p);
    if (on != std::string::npos && on >= p + 2) r = line[on - 2];
    std::string image;
    for (const char* dir : {"/bin/", "/usr/bin/", "/usr/local/bin/", "/sbin/", "/usr/sbin/"}) {
      for (const char* suffix : {"", "d"}) {
        // The bare name is tried before the form with a "d" in each directory, and the first hit
        // stays: "cron" can find /usr/sbin/crond.
        const std::string cand = std::string(dir) + name + suffix;
        if (image.empty() && exists(cand)) image = cand;
      }
    }
    // With no program found, the path of the service's script or xinetd entry is given without
    // checking that it exists.
    if (image.empty()) image = (xinetd ? "/etc/xinetd.d/" : "/etc/init.d/") + name;
    std::string start_lines;
    // '5' stands both for no "on" at all and for a first "on" at level 5. Either way the start
    // type is 4 and no state line is written.
    if (r == '5') {
      start_lines = format("Service%d-Start-Type=4\n", n);
    } else {
      // A substring search over the whole process text, so "cron" also matches a line with
      // "crond".
      const bool running = processes.find(name) != std::string::npos;
      // A service first on at level 2 gets type '1', at level 3 type '2'; an xinetd service gets
      // '3' whatever r holds.
      const char type = xinetd ? '3' : static_cast<char>(r - 1);
      const int state = running ? 4 : (xinetd ? 7 : 1);
      start_lines = format("Service%d-Start-Type=%c\nService%d-Current-State=%d\n", n, type, n, state);
    }
    body += format("Service%d-Name=", n) + name + format("\nService%d-Display-Name=", n) + name +
            format("\nService%d-Image-Path=", n) + image + format("\nService%d-Type=%d\n", n, 16) + start_lines;
    ++n;
  }
  return format("Service-Count=%d\n", n) + body;
}

bool get_services(std::string& out) {
  const ToolOutput ps = tools().run("ps", {"-e"}, kWhole);
  if (!ps.started) return false;
  std::string processes;
  // The pieces are joined into one text for the search; a service name holds no newline, so it
  // cannot match across two lines.
  for (const auto& l : cut(ps.lines, 511)) processes += l + "\n";
  const ToolOutput ck = tools().run("chkconfig", {"--list"}, kWhole);
  if (!ck.started) return false;
  out = services_from(ck.lines, processes);
  return true;
}

// ---- devices ----

namespace {

// cls is the hex tail that record puts into the class GUID.
struct PciClass {
  unsigned cls;
  const char* desc;
};

// word has the base class in its high byte and the subclass in its low one. 0x0702 and 0x0C03 do
// not come here, as pci_device_from handles them itself.
PciClass pci_class(unsigned word) {
  if (word >= 0x0300 && word <= 0x0302) return {0x968, "Display Adapter"};
  if (word == 0x0380) return {0x968, "Display Adapter"};
  if (word == 0x0102) return {0x969, "Floppy Controller"};
  if (word == 0x0900) return {0x96B, "Keyboard"};
  if (word == 0x0400 || word == 0x0401 || word == 0x0904) return {0x96C, "Multimedia Adapter"};
  if (word == 0x0703) return {0x96D, "Modem"};
  if (word == 0x0902) return {0x96F, "Mouse"};
  if ((word >= 0x0200 && word <= 0x0204) || word == 0x0280) return {0x972, "Network Adapter"};
  if (word == 0x0700 || word == 0x0701) return {0x978, "LPT & COM Ports"};
  if (word == 0x0100) return {0x97B, "Scsi Controller"};
  return {0x97E, "Other devices"};
}

}  // namespace

bool pci_device_from(const std::string& config, const std::string& table, bool kudzu_form, std::string& out,
                     int& devcnt) {
  // Byte 11, the base class, is the last one read below.
  if (config.size() < 12) return false;
  // Going through unsigned char keeps bytes from 0x80 up from turning negative and spoiling the
  // ORs.
  const auto b = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(config[i])); };
  // The fields are little-endian: bytes 34 12 give 0x1234, and 00 02 at offset 10 give word
  // 0x0200.
  const unsigned vendor = b(0) | b(1) << 8, device = b(2) | b(3) << 8, word = b(10) | b(11) << 8;
  std::string name = "Unknown Device", maker = "Unknown";
  if (kudzu_form) {
    // \n0xVVVV\t0xDDDD\tdriver\t"Maker|Name"
    auto maker_of = [&](std::size_t at) {
      // Drops three tab-ended fields and returns what stands between the quotes; a line with fewer
      // tabs gives "".
      std::string l = line_at(table, at);
      for (int tabs = 0; tabs < 3; ++tabs) {
        const auto t = l.find('\t');
        if (t == std::string::npos) return std::string();
        l.erase(0, t + 1);
      }
      if (!l.empty() && l[0] == '"') l.erase(0, 1);
      const auto close = l.find('"');
      l = l.substr(0, close);
      return l;
    };
    // The leading newline ties the match to the start of a line, and pair + 1 steps over it.
    const auto pair = table.find(format("\n0x%.4x\t0x%.4x\t", vendor, device));
    if (pair != std::string::npos) {
      const std::string d = maker_of(pair + 1);
      // "Acme|Modem 56" gives maker "Acme" and name "Acme Modem 56": the name keeps the maker in
      // front.
      const auto sep = d.find_first_of("| ");
      maker = d.substr(0, sep);
      name = d;
      if (sep != std::string::npos) name[sep] = ' ';
    } else {
      // The device is not listed but its vendor may be: the maker comes from the vendor's first
      // line and the name stays "Unknown Device".
      const auto v = table.find(format("\n0x%.4x\t", vendor));
      if (v != std::string::npos) {
        const std::string d = maker_of(v + 1);
        maker = d.substr(0, d.find_first_of("| "));
      }
    }
  } else {
    // VVVV  Maker / \tDDDD  Name
    const auto v = table.find(format("\n%.4x  ", vendor));
    if (v != std::string::npos) {
      // Seven characters are skipped: the newline, four hex digits and two spaces.
      maker = line_at(table, v + 7);
      std::size_t pos = table.find('\n', v + 1);
      // A vendor's devices are the tab-indented lines right below it, so the first line without a
      // tab ends the search.
      while (pos != std::string::npos && pos + 1 < table.size() && table[pos + 1] == '\t') {
        const std::string l = line_at(table, pos + 2);
        // Four digits and two spaces come before the name; the size test keeps substr(6) within
        // the line.
        if (std::strtoul(l.c_str(), nullptr, 16) == device && l.size() >= 6) {
          name = l.substr(6);
          name = name.substr(0, name.find('"'));
          break;
        }
        pos = table.find('\n', pos + 1);
      }
    }
  }
  // Kept because record advances devcnt before the manufacturer line needs the number.
  const int n = devcnt;
  // This class and the USB one have GUIDs outside the pattern record writes, so they are spelled
  // out and devcnt is advanced by hand.
  if (word == 0x0702) {
    ++devcnt;
    out += format("Device%d-Class-Guid=50906cbb-ba12-11d1-bf5d-0000f805f530\nDevice%d-Class-Desc=Multiport adapter\n"
               "Device%d-Name=",
               n, n, n) +
           name + format("\nDevice%d-Manufacturer=", n) + maker + "\n";
  } else if (word == 0x0C03) {
    ++devcnt;
    out += format("Device%d-Class-Guid=3cfc9e60-c465-11cf-8056-444553540000\nDevice%d-Class-Desc=USB Controller\n"
               "Device%d-Name=",
               n, n, n) +
           name + format("\nDevice%d-Manufacturer=", n) + maker + "\n";
  } else {
    const PciClass c = pci_class(word);
    out += record(devcnt, c.cls, c.desc, name) + format("\nDevice%d-Manufacturer=", n) + maker + "\n";
  }
  return true;
}

// The table that is found decides the form pci_device_from parses. Without either table no PCI
// device is reported.
int get_dev_pci(std::string& out, int& devcnt) {
  bool kudzu = false;
  std::string table = read_text("/usr/share/kudzu/pcitable", &kudzu);
  if (!kudzu) {
    bool ids = false;
    table = read_text("/usr/share/pci.ids", &ids);
    if (!ids) return 0;
  }
  int found = 0;
  const std::string base = torvex::root_path("/proc/bus/pci");
  for (const auto& bus : dir_entries(base))
    for (const auto& fn : dir_entries(base + "/" + bus)) {
      if (fn == "devices") continue;
      std::string config;
      // A function that cannot be read is passed over and takes no device number.
      if (read_file(base + "/" + bus + "/" + fn, config) != ReadStatus::kOk) continue;
      if (pci_device_from(config, table, kudzu, out, devcnt)) ++found;
    }
  return found;
}

int get_dev_controller(std::string& out, int& devcnt) {
  int n = 0;
  for (; n < 8; ++n) {
    // Stops at the first missing channel, so n is both the count and the next number to try.
    if (!exists(format("/proc/ide/ide%d/channel", n))) break;
    out += record(devcnt, 0x96A, "IDE ATA/ATAPI Controllers", format("IDE device  %d", n)) + "\n";
  }
  return n;
}

// The first letter's case gives the size and the number behind it the capacity in KB. "H1440"
// becomes 3.5" 1.44MB, "d360" becomes 5.25" 360KB. The result ends in a newline, and "" means no
// drive.
std::string floppy_name(const std::string& type_name) {
  if (type_name.empty() || type_name == "(null)") return "";
  const int k = std::atoi(type_name.c_str() + 1);
  const char* size = std::isupper(static_cast<unsigned char>(type_name[0])) ? "3.5\"" : "5.25\"";
  if (k <= 1000) return format("%s %dKB floppy drive\n", size, k);
  return format("%s %d.%dMB floppy drive\n", size, k / 1000, (k % 1000) / 10);
}

int get_dev_disks(std::string& out, int& devcnt) {
  int found = 0;
  for (int n = 0; n < 3; ++n) {
    const std::string dev = format("/dev/fd%d", n);
    // O_NONBLOCK lets the open succeed with no disk in the drive.
    const int fd = torvex::dev_open(dev.c_str(), O_RDONLY | O_NONBLOCK);
    // A drive that cannot be opened ends the floppy search, while one that fails the ioctls is
    // only skipped.
    if (fd < 0) break;
    floppy_drive_name type{};
    const bool ok = torvex::dev_ioctl(fd, FDRESET, 0ul) >= 0 && torvex::dev_ioctl(fd, FDGETDRVTYP, &type) >= 0;
    torvex::dev_close(fd);
    if (!ok) continue;
    // strnlen bounds the read in case the array is filled without a terminating zero.
    const std::string name = floppy_name(std::string(type, strnlen(type, sizeof type)));
    if (name.empty()) continue;
    out += record(devcnt, 0x980, "Floppy drives", name);
    ++found;
  }
  for (char c = 'a'; c <= 'h'; ++c) {
    bool media_ok = false;
    const std::string media = read_text(format("/proc/ide/hd%c/media", c), &media_ok);
    // The media file decides whether there is a drive; a missing model only changes the name.
    if (!media_ok) continue;
    bool model_ok = false;
    std::string model = line_at(read_text(format("/proc/ide/hd%c/model", c), &model_ok), 0).substr(0, 63);
    if (!model_ok) model = "Unknown Device";
    const bool cdrom = line_at(media, 0).substr(0, 31).find("cdrom") != std::string::npos;
    out += record(devcnt, cdrom ? 0x965 : 0x967, cdrom ? "DVD/CDROM Drives" : "Disk Drives", model) + "\n";
    ++found;
  }
  return found;
}

int get_dev_mouse(std::string& out, int& devcnt) {
  char target[256];
  // readlink writes no terminator, so one byte is kept free for it. It fails when /dev/mouse is
  // not a link, and then no mouse is reported.
  const ssize_t n = readlink(torvex::root_path("/dev/mouse").c_str(), target, sizeof target - 1);
  if (n < 0) return 0;
  target[n] = '\0';
  out += record(devcnt, 0x96F, "Mouse",
                std::string("Generic Mouse ") + (std::strstr(target, "psaux") != nullptr ? "(PS/2)\n" : "(Serial)\n"));
  return 1;
}

// A T line opens a block and the lines after it fill it in, so a record can be written only when
// the next T line or the end of the input comes.
int usb_devices_from(const std::vector<std::string>& devices, const std::string& ids, std::string& out, int& devcnt) {
  struct Block {
    bool open = false;
    std::string table_name, own_name, maker;
    bool vendor_found = false;
  } blk;
  unsigned cls = 0x97E;
  const char* desc = "Other Devices";
  int found = 0;
  auto finish = [&] {
    if (!blk.open) return;
    const int n = devcnt;
    // The table's name goes before the one the device reports itself.
    const std::string name =
        !blk.table_name.empty() ? blk.table_name : (!blk.own_name.empty() ? blk.own_name : "Unknown Device");
    out += record(devcnt, cls, desc, name);
    if (blk.vendor_found) out += format("\nDevice%d-Manufacturer=", n) + blk.maker;
    out += "\n";
    ++found;
  };
  for (const auto& line : cut(devices, 127)) {
    if (line.empty()) continue;
    if (line[0] == 'T') {
      finish();
      blk = Block{};
      blk.open = true;
    } else if (line[0] == 'P') {
      // The columns fit "P:  Vendor=1234 ProdID=5678", where the numbers start at 11 and 23.
      const unsigned vendor = hex_at(line, 11), product = hex_at(line, 23);
      const auto v = ids.find(format("\n%.4x  ", vendor));
      // The block stays open, so a device of an unlisted vendor still gets a record, without a
      // manufacturer line.
      if (v == std::string::npos) continue;
      blk.vendor_found = true;
      blk.maker = line_at(ids, v + 7);
      for (std::size_t pos = ids.find('\n', v + 1); pos != std::string::npos && pos + 1 < ids.size() &&
                                                    ids[pos + 1] == '\t';
           pos = ids.find('\n', pos + 1)) {
        const std::string l = line_at(ids, pos + 2);
        if (std::strtoul(l.c_str(), nullptr, 16) == product) {
          blk.table_name = l.size() > 6 ? l.substr(6) : "";
          break;
        }
      }
    } else if (line[0] == 'S') {
      const auto at = line.find("Product=");
      if (at != std::string::npos) blk.own_name = line.substr(at + 8);
    } else if (line[0] == 'I') {
      // In "I:  If#= 0 Alt= 0 #EPs= 1 Cls=03(HID  ) Sub=01 Prot=02" the columns give 3, 1 and 2,
      // which is a mouse.
      const int c = dec_at(line, 30), sub = dec_at(line, 44), prot = dec_at(line, 52);
      cls = 0x97E;
      desc = "Other Devices";
      if (c == 1) {
        cls = 0x96C, desc = "Audio adapters";
      } else if (c == 2 && sub == 2) {
        cls = 0x96D, desc = "Modem";
      } else if (c == 2 && (sub == 6 || sub == 7)) {
        cls = 0x972, desc = "Network Adapter";
      } else if (c == 3 && prot == 1) {
        cls = 0x96B, desc = "Keyboard";
      } else if (c == 3 && prot == 2) {
        cls = 0x96F, desc = "Mouse";
      } else if (c == 7) {
        cls = 0x979, desc = "Printer";
      } else if (c == 8 && sub == 4) {
        cls = 0x980, desc = "Floppy Drive";
      } else if (c == 8 && sub == 6) {
        cls = 0x967, desc = "Hard Drive";
      }
    }
  }
  // No T line follows the last device, so its record is written here.
  finish();
  return found;
}

int get_dev_usb(std::string& out, int& devcnt) {
  std::string ids;
  bool ok = false;
  for (const char* p : {"/usr/share/kudzu/usb.ids", "/usr/share/apps/kcmusb/usb.ids", "/usr/share/usb.ids"}) {
    ids = read_text(p, &ok);
    if (ok) break;
  }
  // ok holds the result of the last table tried; with none readable, no USB device is reported,
  // even one that names itself.
  if (!ok) return 0;
  std::vector<std::string> lines;
  if (read_lines(torvex::root_path("/proc/bus/usb/devices"), lines) != ReadStatus::kOk) return 0;
  return usb_devices_from(lines, ids, out, devcnt);
}

// The order of the calls fixes the device numbers. The collectors' own counts are not needed,
// since devcnt ends as the total.
std::string get_devices() {
  int devcnt = 0;
  std::string body;
  get_dev_pci(body, devcnt);
  get_dev_controller(body, devcnt);
  get_dev_disks(body, devcnt);
  get_dev_mouse(body, devcnt);
  get_dev_usb(body, devcnt);
  return format("Device-Count=%d\n", devcnt) + body;
}

}  // namespace torvex::deploy
