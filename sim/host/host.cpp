// The simulated machine's operating system as the deployment agent reads it:
// its network configuration files and the system tools that print it.
//
// Profile sections:
//
//   [network]                  /etc/sysconfig/network
//   hostname = txserver
//   domain = lab.example
//   gateway = 192.168.1.1      the default route
//
//   [nic eth0]                 a configured interface, eth0 .. eth99
//   mac = 00:0E:7F:A1:B2:C3
//   address = 192.168.1.10
//   mask = 255.255.255.0
//   broadcast = 192.168.1.255  (default: from address and mask)
//   gateway = 192.168.1.1      (default: [network] gateway)
//   dhcp = yes                 BOOTPROTO=dhcp in its ifcfg file (the address
//                              is then the leased one)
//   alias = 192.168.1.20       an alias interface ethN:1 on the same network
//
// Interface ethN is tied to the N-th "Ethernet controller" function of the
// lspci stand-in (the profile's [pci] functions of class 0x0200). The
// resolver file and the hosts file come from [file] sections.
//
// Laid out: /etc/sysconfig/network, /etc/sysconfig/network-scripts/ifcfg-ethN,
// and the stand-ins /sbin/ifconfig (the net-tools layout: every interface
// with "-a" or no argument, one with its name) and /sbin/route ("-n": a line
// per interface and the "UG" default route).
//
// System facts (sim/host/facts.cpp):
//
//   [host]
//   version = Linux version ...  /proc/version (one line)
//   cpus = 2                     /proc/cpuinfo: that many processors of
//   cpu_vendor = GenuineIntel    this vendor, model name and speed
//   cpu_model = ...   cpu_mhz = 2392.148
//   mouse = psaux                /dev/mouse, a link to this name
//   process = NAME [USER]        a running process (repeatable) for ps
//   agent_package = tellano-rivagent-5.5-7.i386.rpm   in the install
//   agent_package_date = 1024056000                   directory, this time
//   rpm_exit = 0                 exit status of rpm -i / -U (recorded calls)
//
//   [mount /dir]                 a mounted file system: df and /etc/fstab
//   device = /dev/hda2  fstype = ext3  blocks = N (1K)  used = N
//                                (a "//host/share" device is remote: not
//                                in df --local)
//   [rpm NAME]                   an installed package: version, release,
//   version = 5.5  release = 7   arch, summary (rpm -qa --qf FMT, -q NAME,
//   arch = i386  summary = ...   -q NAME --queryformat=FMT)
//   [service NAME]               chkconfig --list: levels = 345 (the run
//   levels = 345  running = yes  levels it is on in), or xinetd = yes with
//                                on = yes|no; running = yes lists it in ps;
//                                a recording /etc/init.d/NAME linked from
//                                /etc/rc.d/rc5.d as S50NAME (on in 5) or K50NAME
//   [login NAME]                 a logged-in user (who)
//   tty = pts/0
//
// Stand-ins laid out for them: df, hdparm (-i /dev/hdX, the serial of
// [ide hdX]), rpm, ps, chkconfig, who, runlevel ("N 5"), xmessage (records
// its arguments and DISPLAY).
//
// Control commands ("torvexsim ctl host ..."):
//   host tool <name> off|on        a system tool under the root taken away / back
//   host process <name> on|off     a process appears in / leaves ps
//   host login|logout <name> <tty> a user logs in / out (who)
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "platform/root.h"
#include "sim/host/facts.h"
#include "sim/module.h"
#include "sim/simulator.h"

namespace torvex::sim {
namespace {

namespace fs = std::filesystem;

constexpr const char* kData = "/usr/share/torvexsim/host";

struct Nic {
  int number = 0;
  std::string mac, address, mask, broadcast, gateway, alias;
  bool dhcp = false;
};

std::optional<std::uint32_t> parse_ipv4(const std::string& s) {
  unsigned a, b, c, d;
  char end;
  if (std::sscanf(s.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &end) != 4 || a > 255 || b > 255 || c > 255 || d > 255)
    return std::nullopt;
  return a << 24 | b << 16 | c << 8 | d;
}

std::string ipv4_text(std::uint32_t v) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
  return buf;
}

std::string pad(const std::string& s, std::size_t width) {
  return s.size() >= width ? s + " " : s + std::string(width - s.size(), ' ');
}

class HostModule : public Module {
 public:
  void layout(Simulator& sim) override {
    read_profile(sim.profile());
    facts_.layout(sim);
    write_network_files(sim);
    write_tool_output(sim);
    // The clock is never set: the deployment agent's time synchronisation is recorded.
    sim.add_recording_tool("/bin", "date");
    sim.add_tool("/sbin", "ifconfig",
                 "#!/bin/sh\n"
                 "# Stand-in of the simulated server: the profile's interfaces.\n"
                 "d='" + root_path(kData) + "'\n"
                 "case \"${1:--a}\" in\n"
                 "  -a) exec cat \"$d/ifconfig.txt\" ;;\n"
                 "  */*|.*) ;;\n"
                 "  *) [ -f \"$d/ifconfig-$1.txt\" ] && exec cat \"$d/ifconfig-$1.txt\" ;;\n"
                 "esac\n"
                 "echo \"$1: error fetching interface information: Device not found\" >&2\n"
                 "exit 1\n");
    sim.add_tool("/sbin", "route",
                 "#!/bin/sh\n"
                 "# Stand-in of the simulated server: the profile's routes (numeric).\n"
                 "exec cat '" + root_path(kData) + "/route.txt'\n");
  }

  void start(Simulator& sim) override {
    sim.add_command("host",
                    "host tool NAME off|on | process NAME on|off | login|logout NAME TTY: the simulated machine's "
                    "system tools, processes and logins",
                    [this](const std::vector<std::string>& a) { return command(a); });
    sim.add_show("host", [this] { return show(); });
  }

 private:
  void read_profile(const Profile& p) {
    if (const Section* n = p.first("network")) {
      hostname_ = n->get("hostname", "");
      domain_ = n->get("domain", "");
      gateway_ = n->get("gateway", "");
      if (!gateway_.empty() && !parse_ipv4(gateway_)) n->fail("gateway", "expected an IPv4 address");
      has_network_ = true;
    }
    for (const Section* s : p.of_type("nic")) {
      Nic nic;
      const auto n = s->arg.size() > 3 && s->arg.compare(0, 3, "eth") == 0 ? parse_uint(s->arg.substr(3), 99)
                                                                           : std::nullopt;
      if (!n || s->arg.size() > 5 || (s->arg.size() == 5 && s->arg[3] == '0'))
        throw ProfileError(s->where + ": [nic " + s->arg + "]: the name must be eth0 .. eth99");
      nic.number = static_cast<int>(*n);
      nic.mac = s->get("mac", "");
      nic.address = s->get("address", "");
      nic.mask = s->get("mask", "255.255.255.0");
      for (const char* key : {"address", "mask", "broadcast", "gateway", "alias"})
        if (s->has(key) && !parse_ipv4(s->get(key))) s->fail(key, "expected an IPv4 address");
      const auto a = parse_ipv4(nic.address), m = parse_ipv4(nic.mask);
      nic.broadcast = s->get("broadcast", a && m ? ipv4_text((*a & *m) | ~*m) : "");
      nic.gateway = s->get("gateway", gateway_);
      nic.dhcp = s->get_bool("dhcp", false);
      nic.alias = s->get("alias", "");
      for (const auto& other : nics_)
        if (other.number == nic.number) throw ProfileError(s->where + ": [nic " + s->arg + "] given twice");
      nics_.push_back(nic);
    }
    std::sort(nics_.begin(), nics_.end(), [](const Nic& x, const Nic& y) { return x.number < y.number; });
  }

  void write_network_files(Simulator& sim) {
    if (has_network_) {
      std::string t = "NETWORKING=yes\n";
      if (!hostname_.empty()) t += "HOSTNAME=" + hostname_ + "\n";
      if (!domain_.empty()) t += "DOMAIN=" + domain_ + "\n";
      if (!gateway_.empty()) t += "GATEWAY=" + gateway_ + "\n";
      sim.write_file("/etc/sysconfig/network", t);
    }
    for (const Nic& n : nics_) {
      const std::string name = "eth" + std::to_string(n.number);
      std::string t = "DEVICE=" + name + "\n";
      if (n.dhcp) {
        t += "BOOTPROTO=dhcp\n";
      } else {
        t += "BOOTPROTO=static\n";
        if (!n.address.empty()) t += "IPADDR=" + n.address + "\n";
        t += "NETMASK=" + n.mask + "\n";
        if (!n.broadcast.empty()) t += "BROADCAST=" + n.broadcast + "\n";
      }
      t += "ONBOOT=yes\n";
      sim.write_file("/etc/sysconfig/network-scripts/ifcfg-" + name, t);
      if (!n.alias.empty())
        sim.write_file("/etc/sysconfig/network-scripts/ifcfg-" + name + ":1",
                       "DEVICE=" + name + ":1\nBOOTPROTO=static\nIPADDR=" + n.alias + "\nNETMASK=" + n.mask +
                           "\nONBOOT=yes\n");
    }
  }

  static std::string block(const std::string& name, const Nic& n, const std::string& address, bool alias) {
    std::string b = pad(name, 10) + "Link encap:Ethernet  HWaddr " + n.mac + "  \n";
    if (!address.empty())
      b += "          inet addr:" + address + "  Bcast:" + n.broadcast + "  Mask:" + n.mask + "\n";
    b += "          UP BROADCAST RUNNING MULTICAST  MTU:1500  Metric:1\n";
    if (!alias) {
      b += "          RX packets:1843 errors:0 dropped:0 overruns:0 frame:0\n";
      b += "          TX packets:1201 errors:0 dropped:0 overruns:0 carrier:0\n";
      b += "          collisions:0 txqueuelen:100 \n";
      b += "          Interrupt:" + std::to_string(5 + n.number) + " Base address:0x" +
           std::to_string(2000 + 20 * n.number) + " \n";
    }
    return b + "\n";
  }

  void write_tool_output(Simulator& sim) {
    std::string all;
    for (const Nic& n : nics_) {
      const std::string name = "eth" + std::to_string(n.number);
      const std::string b = block(name, n, n.address, false);
      sim.write_file(std::string(kData) + "/ifconfig-" + name + ".txt", b);
      all += b;
      if (!n.alias.empty()) {
        const std::string a = block(name + ":1", n, n.alias, true);
        sim.write_file(std::string(kData) + "/ifconfig-" + name + ":1.txt", a);
        all += a;
      }
    }
    const std::string lo =
        "lo        Link encap:Local Loopback  \n"
        "          inet addr:127.0.0.1  Mask:255.0.0.0\n"
        "          UP LOOPBACK RUNNING  MTU:16436  Metric:1\n"
        "          RX packets:312 errors:0 dropped:0 overruns:0 frame:0\n"
        "          TX packets:312 errors:0 dropped:0 overruns:0 carrier:0\n"
        "          collisions:0 txqueuelen:0 \n\n";
    sim.write_file(std::string(kData) + "/ifconfig-lo.txt", lo);
    sim.write_file(std::string(kData) + "/ifconfig.txt", all + lo);

    std::string route =
        "Kernel IP routing table\n"
        "Destination     Gateway         Genmask         Flags Metric Ref    Use Iface\n";
    auto line = [](const std::string& dest, const std::string& gw, const std::string& mask, const std::string& flags,
                   const std::string& iface) {
      return pad(dest, 16) + pad(gw, 16) + pad(mask, 16) + pad(flags, 6) + "0      0        0 " + iface + "\n";
    };
    std::string default_iface;
    for (const Nic& n : nics_) {
      const auto a = parse_ipv4(n.address), m = parse_ipv4(n.mask);
      if (!a || !m) continue;
      const std::string name = "eth" + std::to_string(n.number);
      route += line(ipv4_text(*a & *m), "0.0.0.0", n.mask, "U", name);
      const auto g = parse_ipv4(gateway_);
      if (default_iface.empty() && g && (*g & *m) == (*a & *m)) default_iface = name;
    }
    route += line("127.0.0.0", "0.0.0.0", "255.0.0.0", "U", "lo");
    if (!gateway_.empty()) {
      if (default_iface.empty()) default_iface = nics_.empty() ? "lo" : "eth" + std::to_string(nics_[0].number);
      route += line("0.0.0.0", gateway_, "0.0.0.0", "UG", default_iface);
    }
    sim.write_file(std::string(kData) + "/route.txt", route);
  }

  std::string command(const std::vector<std::string>& a) {
    if (a.size() == 3 && a[0] == "tool") return tool_switch(a[1], a[2]);
    if (!a.empty() && (a[0] == "process" || a[0] == "login" || a[0] == "logout")) return facts_.command(a);
    throw CommandError("usage: host tool NAME off|on | host process NAME on|off | host login|logout NAME TTY");
  }

  std::string tool_switch(const std::string& name, const std::string& state) {
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
      throw CommandError("bad tool name \"" + name + "\"");
    std::lock_guard<std::mutex> g(mu_);
    const std::string parked = root_path(std::string(kData) + "/off/" + name);
    if (state == "off") {
      if (off_.count(name) != 0) return name + " already off\n";
      const std::string path = torvex::find_tool(name);
      if (path.empty()) throw CommandError("no tool \"" + name + "\" under the root");
      fs::create_directories(fs::path(parked).parent_path());
      fs::rename(path, parked);
      off_[name] = path;
      return name + " off\n";
    }
    if (state == "on") {
      auto it = off_.find(name);
      if (it == off_.end()) return name + " already on\n";
      fs::rename(parked, it->second);
      off_.erase(it);
      return name + " on\n";
    }
    throw CommandError("usage: host tool NAME off|on");
  }

  std::string show() {
    std::lock_guard<std::mutex> g(mu_);
    std::ostringstream o;
    if (has_network_) o << "network: host " << hostname_ << " domain " << domain_ << " gateway " << gateway_ << "\n";
    for (const Nic& n : nics_) {
      o << "eth" << n.number << " " << n.mac << " " << n.address << "/" << n.mask << (n.dhcp ? " dhcp" : " static");
      if (!n.alias.empty()) o << " alias " << n.alias;
      o << "\n";
    }
    for (const auto& [name, path] : off_) o << "tool " << name << " off (" << path << ")\n";
    return o.str() + facts_.show();
  }

  HostFacts facts_;
  bool has_network_ = false;
  std::string hostname_, domain_, gateway_;
  std::vector<Nic> nics_;
  std::mutex mu_;
  std::map<std::string, std::string> off_;  // tool -> where it lives
};

}  // namespace

TORVEX_SIM_MODULE("host", HostModule);

}  // namespace torvex::sim
