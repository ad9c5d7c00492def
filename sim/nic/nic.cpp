// Simulated network adapters as their drivers present them: an information
// file per interface ("ethN.info" in /proc/net/PRO_LAN_Adapters or
// /proc/net/nicinfo), /proc/net/dev, the interface queries by name on the
// served node /dev/netif (SIOCGIFMAP, SIOCGIFADDR, SIOCGIFINDEX;
// platform/devseam/netif.h), and the kernel's link messages, written to the
// logger's FIFO /var/spool/torvex/nic/messages_fifo (the module holds a
// writer; writes never block) and to /var/log/messages.
//
// Profile sections (one per interface; sim/host reads the same sections for
// the operating system's files and shares mac, address and mask):
//
//   [nic eth0]
//   directory = nicinfo        nicinfo or pro (PRO_LAN_Adapters); none: no file
//   pci = 00:02.0              its [pci] function: ids, bus and device lines
//   driver = e100              Driver_Name      driver_version = 2.3.18
//   name = eth0                System_Device_Name (default: the section's)
//   known = yes                the interface exists for the queries and
//                              /proc/net/dev (no: the file names an interface
//                              the kernel does not have)
//   mac = 00:0E:7F:A1:B2:C3   address = 192.168.1.10   mask = 255.255.255.0
//   irq = 5   io = 0x2000   mem = 0xfebff000   dma = 0    (interface map)
//   link = up                  up or down       speed = 100 (or N/A)
//   duplex = full              full or half
//   part_number = ...          description = ...
//   line = Tx_Packets 1843     a further line of the file; repeatable
//   omit = PCI_Bus             keys left out of the file (blank-separated)
//
// Control commands ("torvexsim ctl nic ..."):
//   nic link IF up|down        rewrites its Link line and logs
//                              "<date> <host> kernel: IF NIC Link is Up|Down"
//   nic log [--split] TEXT     logs a line (--split: in two writes)
//   nic writer reopen          the FIFO's writer closes and opens it again
//   nic add|remove IF          the interface's file (and the interface) appear / go
//   nic set IF KEY VALUE       changes a key of the section and rewrites the file
//   nic messages rotate|truncate   /var/log/messages renamed / cut in place
#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/devseam/devserve.h"
#include "platform/devseam/netif.h"
#include "platform/root.h"
#include "sim/module.h"
#include "sim/pci.h"
#include "sim/simulator.h"

namespace torvex::sim {
namespace {

constexpr const char* kFifo = "/var/spool/torvex/nic/messages_fifo";
constexpr const char* kMessages = "/var/log/messages";

struct Interface {
  std::string section;  // ethN
  std::string directory = "nicinfo";
  std::string name;
  bool known = true;
  bool present = true;
  std::map<std::string, std::string> keys;  // state keys
  std::vector<std::string> lines;           // further lines
  std::vector<std::string> omit;
  std::uint16_t vendor = 0, device = 0, subvendor = 0, subdevice = 0;
  int bus = -1, dev = -1;
  bool has_pci = false;
};

const char* const kStateKeys[] = {"driver", "driver_version", "mac",  "address", "mask",        "irq",
                                  "io",     "mem",            "dma",  "link",    "speed",       "duplex",
                                  "part_number", "description", "name", "known", "directory"};

std::string get(const Interface& i, const std::string& key, const std::string& def = "") {
  const auto it = i.keys.find(key);
  return it == i.keys.end() ? def : it->second;
}

class NicModule;

class NetifNode : public devserve::NodeHandler {
 public:
  explicit NetifNode(NicModule& m) : m_(m) {}
  long ioctl(devserve::File& f, unsigned long cmd, std::uint64_t arg) override;

 private:
  NicModule& m_;
};

class NicModule : public Module {
 public:
  void layout(Simulator& sim) override {
    read_profile(sim.profile());
    if (const Section* n = sim.profile().first("network")) host_ = n->get("hostname", host_);
  }

  void start(Simulator& sim) override {
    sim_ = &sim;
    // The logger's FIFO is this machine's only when it has adapters.
    const std::string fifo = root_path(kFifo);
    ::unlink(fifo.c_str());
    if (ifaces_.empty()) return;
    {
      std::lock_guard<std::mutex> g(mu_);
      for (auto& i : ifaces_) publish(i);
      publish_dev();
    }
    sim.nodes().add_node(netif::kNetifNode, std::make_shared<NetifNode>(*this));
    // The logger's FIFO, with a writer that never blocks.
    std::filesystem::create_directories(std::filesystem::path(fifo).parent_path());
    if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("nic: cannot make " + fifo);
    open_writer();
    std::filesystem::create_directories(std::filesystem::path(root_path(kMessages)).parent_path());
    sim.add_command("nic", "nic link|log|writer|add|remove|set|messages ...: network adapters",
                    [this](const std::vector<std::string>& a) { return command(a); });
    sim.add_show("nic", [this] { return show(); });
  }

  void stop(Simulator&) override {
    std::lock_guard<std::mutex> g(mu_);
    if (writer_ >= 0) ::close(writer_);
    writer_ = -1;
  }

  // ---- interface queries (node threads) ----
  long query(devserve::File& f, unsigned long cmd, std::uint64_t arg) {
    struct ifreq ifr;
    if (f.copy_from_user(&ifr, arg, sizeof ifr) != 0) return -EFAULT;
    ifr.ifr_name[IFNAMSIZ - 1] = 0;
    std::lock_guard<std::mutex> g(mu_);
    const Interface* i = by_name(ifr.ifr_name);
    int index = 0;
    if (i == nullptr && std::strcmp(ifr.ifr_name, "lo") != 0) return -ENODEV;
    if (i) index = index_of(*i);
    switch (cmd) {
      case netif::kGetIndex:
        ifr.ifr_ifindex = i ? index : 1;
        break;
      case netif::kGetMap: {
        if (!i) return -ENODEV;
        std::memset(&ifr.ifr_map, 0, sizeof ifr.ifr_map);
        ifr.ifr_map.base_addr = static_cast<unsigned short>(std::stoul(get(*i, "io", "0"), nullptr, 0));
        ifr.ifr_map.mem_start = std::stoul(get(*i, "mem", "0"), nullptr, 0);
        ifr.ifr_map.irq = static_cast<unsigned char>(std::stoul(get(*i, "irq", "0"), nullptr, 0));
        ifr.ifr_map.dma = static_cast<unsigned char>(std::stoul(get(*i, "dma", "0"), nullptr, 0));
        break;
      }
      case netif::kGetAddress: {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        const std::string a = i ? get(*i, "address") : "127.0.0.1";
        if (a.empty() || inet_pton(AF_INET, a.c_str(), &sin.sin_addr) != 1) return -EADDRNOTAVAIL;
        std::memcpy(&ifr.ifr_addr, &sin, sizeof sin);
        break;
      }
      default:
        return -ENOTTY;
    }
    return f.copy_to_user(arg, &ifr, sizeof ifr) == 0 ? 0 : -EFAULT;
  }

 private:
  void read_profile(const Profile& p) {
    const PciModel pci = PciModel::from_profile(p);
    for (const Section* s : p.of_type("nic")) {
      Interface i;
      i.section = s->arg;
      for (const auto& [key, value] : s->entries) {
        if (key == "line")
          i.lines.push_back(value);
        else if (key == "omit") {
          std::istringstream in(value);
          std::string w;
          while (in >> w) i.omit.push_back(w);
        } else if (key == "pci") {
          const auto bdf = parse_bdf(value);
          if (!bdf) s->fail("pci", "a PCI function BB:DD.F");
          const PciFunction* fn = nullptr;
          for (const PciFunction& f : pci.functions())
            if (f.bus == bdf->first && f.devfn() == bdf->second) fn = &f;
          if (fn == nullptr) s->fail("pci", "no [pci] section for " + value);
          i.has_pci = true;
          i.bus = fn->bus;
          i.dev = fn->dev;
          i.vendor = static_cast<std::uint16_t>(fn->cfg[0] | fn->cfg[1] << 8);
          i.device = static_cast<std::uint16_t>(fn->cfg[2] | fn->cfg[3] << 8);
          i.subvendor = static_cast<std::uint16_t>(fn->cfg[0x2C] | fn->cfg[0x2D] << 8);
          i.subdevice = static_cast<std::uint16_t>(fn->cfg[0x2E] | fn->cfg[0x2F] << 8);
        } else if (key == "broadcast" || key == "gateway" || key == "dhcp" || key == "alias") {
          // sim/host's keys.
        } else if (std::find(std::begin(kStateKeys), std::end(kStateKeys), key) != std::end(kStateKeys)) {
          if (auto e = check(key, value)) s->fail(key, *e);
          i.keys[key] = value;
        } else {
          s->fail(key, "unknown key of a [nic] section");
        }
      }
      i.directory = get(i, "directory", "nicinfo");
      i.name = get(i, "name", i.section);
      i.known = get(i, "known", "yes") == "yes";
      if (i.name.size() >= 64) s->fail("name", "too long");
      for (const auto& o : ifaces_)
        if (o.section == i.section) s->fail("nic", "named twice");
      ifaces_.push_back(i);
    }
  }

  static std::optional<std::string> check(const std::string& key, const std::string& v) {
    if (key == "directory" && v != "nicinfo" && v != "pro" && v != "none") return "nicinfo, pro or none";
    if ((key == "link") && v != "up" && v != "down") return "up or down";
    if (key == "duplex" && v != "full" && v != "half") return "full or half";
    if (key == "known" && v != "yes" && v != "no") return "yes or no";
    if (key == "address" || key == "mask") {
      in_addr a;
      if (inet_pton(AF_INET, v.c_str(), &a) != 1) return "an IPv4 address";
    }
    if (key == "irq" || key == "io" || key == "mem" || key == "dma") {
      if (!parse_uint(v, 0xFFFFFFFF)) return "a number";
    }
    return std::nullopt;
  }

  std::string dir_of(const Interface& i) const {
    return i.directory == "pro" ? "/proc/net/PRO_LAN_Adapters" : "/proc/net/nicinfo";
  }
  std::string file_of(const Interface& i) const { return dir_of(i) + "/" + i.section + ".info"; }

  // The driver's information file (called with the lock held).
  std::string info_text(const Interface& i) const {
    std::vector<std::pair<std::string, std::string>> rows;
    auto add = [&](const std::string& k, const std::string& v) { rows.emplace_back(k, v); };
    add("Description", get(i, "description", "Torvex simulated Ethernet adapter"));
    add("Part_Number", get(i, "part_number", ""));
    add("Driver_Name", get(i, "driver", "e100"));
    add("Driver_Version", get(i, "driver_version", "1.0.0"));
    char hex[16];
    if (i.has_pci) {
      std::snprintf(hex, sizeof hex, "0x%04x", i.vendor), add("PCI_Vendor", hex);
      std::snprintf(hex, sizeof hex, "0x%04x", i.device), add("PCI_Device_ID", hex);
      std::snprintf(hex, sizeof hex, "0x%04x", i.subvendor), add("PCI_Subsystem_Vendor", hex);
      std::snprintf(hex, sizeof hex, "0x%04x", i.subdevice), add("PCI_Subsystem_ID", hex);
      add("PCI_Bus", std::to_string(i.bus));
      add("PCI_Slot", std::to_string(i.dev));
    }
    add("IRQ", std::to_string(std::stoul(get(i, "irq", "0"), nullptr, 0)));
    add("System_Device_Name", i.name);
    add("Current_HWaddr", get(i, "mac", "00:00:00:00:00:00"));
    add("Permanent_HWaddr", get(i, "mac", "00:00:00:00:00:00"));
    add("Link", get(i, "link", "up"));
    add("Speed", get(i, "speed", "100"));
    add("Duplex", get(i, "duplex", "full"));
    std::string t;
    for (const auto& [k, v] : rows) {
      if (std::find(i.omit.begin(), i.omit.end(), k) != i.omit.end()) continue;
      char line[512];
      std::snprintf(line, sizeof line, "%-24s %s\n", k.c_str(), v.c_str());
      t += line;
    }
    for (const auto& l : i.lines) t += l + "\n";
    return t;
  }

  void publish(const Interface& i) {
    if (i.directory == "none") return;
    if (i.present)
      sim_->nodes().publish_file(file_of(i), info_text(i));
    else
      sim_->nodes().unpublish_file(file_of(i));
  }

  // The interfaces the kernel has, in /proc/net/dev order: lo first.
  std::vector<const Interface*> kernel_interfaces() const {
    std::vector<const Interface*> out;
    for (const auto& i : ifaces_)
      if (i.present && i.known) out.push_back(&i);
    return out;
  }
  int index_of(const Interface& i) const {
    int n = 2;
    for (const Interface* k : kernel_interfaces()) {
      if (k == &i) return n;
      ++n;
    }
    return 0;
  }
  const Interface* by_name(const char* name) const {
    for (const Interface* k : kernel_interfaces())
      if (k->name == name) return k;
    return nullptr;
  }
  Interface* section(const std::string& s) {
    for (auto& i : ifaces_)
      if (i.section == s) return &i;
    return nullptr;
  }

  void publish_dev() {
    std::string t =
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
        "carrier compressed\n"
        "    lo:   18740     312    0    0    0     0          0         0    18740     312    0    0    0     0 "
        "      0          0\n";
    for (const Interface* i : kernel_interfaces()) {
      char line[256];
      std::snprintf(line, sizeof line,
                    "%6s: 1284093    1843    0    0    0     0          0         0   312401    1201    0    0    0 "
                    "    0       0          0\n",
                    i->name.c_str());
      t += line;
    }
    sim_->nodes().publish_file("/proc/net/dev", t);
  }

  void open_writer() {
    writer_ = ::open(root_path(kFifo).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  }

  // Writes a kernel line to the FIFO (in one or two writes) and to /var/log/messages.
  void log_line(const std::string& text, bool split) {
    char date[32];
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    std::strftime(date, sizeof date, "%b %d %H:%M:%S", &tm);
    const std::string line = std::string(date) + " " + host_ + " " + text + "\n";
    if (writer_ >= 0) {
      if (split && line.size() > 1) {
        const std::size_t half = line.size() / 2;
        (void)!::write(writer_, line.data(), half);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        (void)!::write(writer_, line.data() + half, line.size() - half);
      } else {
        (void)!::write(writer_, line.data(), line.size());
      }
    }
    const int fd = ::open(root_path(kMessages).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }

  std::string command(const std::vector<std::string>& a) {
    std::unique_lock<std::mutex> g(mu_);
    const std::string what = a.empty() ? "" : a[0];
    if (what == "link") {
      if (a.size() != 3 || (a[2] != "up" && a[2] != "down")) throw CommandError("nic link IF up|down");
      Interface* i = section(a[1]);
      if (i == nullptr) {
        // A link line for an interface no adapter has.
        log_line("kernel: " + a[1] + " NIC Link is " + (a[2] == "up" ? "Up" : "Down"), false);
        return a[1] + " (unknown) link " + a[2] + "\n";
      }
      i->keys["link"] = a[2];
      publish(*i);
      log_line("kernel: " + i->name + " NIC Link is " + (a[2] == "up" ? "Up" : "Down"), false);
      return a[1] + " link " + a[2] + "\n";
    }
    if (what == "log") {
      bool split = a.size() > 1 && a[1] == "--split";
      std::string text;
      for (std::size_t k = split ? 2 : 1; k < a.size(); ++k) text += (text.empty() ? "" : " ") + a[k];
      if (text.empty()) throw CommandError("nic log [--split] TEXT");
      g.unlock();
      std::lock_guard<std::mutex> again(mu_);
      log_line(text, split);
      return "logged\n";
    }
    if (what == "writer") {
      if (a.size() != 2 || a[1] != "reopen") throw CommandError("nic writer reopen");
      if (writer_ >= 0) ::close(writer_);
      writer_ = -1;
      g.unlock();
      // The reader sees the end of the data, then a writer again.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      std::lock_guard<std::mutex> again(mu_);
      open_writer();
      return "writer reopened\n";
    }
    if (what == "add" || what == "remove") {
      if (a.size() != 2) throw CommandError("nic add|remove IF");
      Interface* i = section(a[1]);
      if (i == nullptr) throw CommandError("no [nic " + a[1] + "] in the profile");
      i->present = what == "add";
      publish(*i);
      publish_dev();
      return a[1] + (i->present ? " added\n" : " removed\n");
    }
    if (what == "set") {
      if (a.size() < 4) throw CommandError("nic set IF KEY VALUE");
      Interface* i = section(a[1]);
      if (i == nullptr) throw CommandError("no [nic " + a[1] + "] in the profile");
      std::string value;
      for (std::size_t k = 3; k < a.size(); ++k) value += (value.empty() ? "" : " ") + a[k];
      if (a[2] == "line") {
        i->lines.push_back(value);
      } else {
        if (std::find(std::begin(kStateKeys), std::end(kStateKeys), a[2]) == std::end(kStateKeys))
          throw CommandError("unknown key " + a[2]);
        if (auto e = check(a[2], value)) throw CommandError(a[2] + ": " + *e);
        if (a[2] == "directory") {
          Interface old = *i;
          old.present = false;
          publish(old);
          i->directory = value;
        }
        i->keys[a[2]] = value;
        if (a[2] == "name") i->name = value;
        if (a[2] == "known") i->known = value == "yes";
      }
      publish(*i);
      publish_dev();
      return a[1] + " " + a[2] + " " + value + "\n";
    }
    if (what == "messages") {
      const std::string path = root_path(kMessages);
      if (a.size() == 2 && a[1] == "rotate") {
        std::filesystem::rename(path, path + ".1");
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
        return "messages rotated\n";
      }
      if (a.size() == 2 && a[1] == "truncate") {
        if (::truncate(path.c_str(), 0) != 0 && errno != ENOENT) throw CommandError("cannot truncate");
        return "messages truncated\n";
      }
      throw CommandError("nic messages rotate|truncate");
    }
    throw CommandError("nic link|log|writer|add|remove|set|messages ...");
  }

  std::string show() {
    std::lock_guard<std::mutex> g(mu_);
    std::ostringstream o;
    for (const auto& i : ifaces_)
      o << i.section << " " << i.name << " " << (i.present ? "" : "(removed) ") << "link " << get(i, "link", "up")
        << " dir " << i.directory << (i.known ? "" : " (unknown to the kernel)") << "\n";
    o << "FIFO writer " << (writer_ >= 0 ? "open" : "closed") << "\n";
    return o.str();
  }

  Simulator* sim_ = nullptr;
  std::mutex mu_;
  std::vector<Interface> ifaces_;
  std::string host_ = "localhost";
  int writer_ = -1;
};

long NetifNode::ioctl(devserve::File& f, unsigned long cmd, std::uint64_t arg) { return m_.query(f, cmd, arg); }

}  // namespace

TORVEX_SIM_MODULE("nic", NicModule);

}  // namespace torvex::sim
