#include "deploy/syscfg.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "deploy/cfgfile.h"
#include "deploy/cnicinfo.h"
#include "deploy/hostsfile.h"
#include "deploy/inifile.h"
#include "deploy/keys.h"
#include "deploy/services.h"
#include "deploy/strutil.h"
#include "deploy/trace.h"
#include "platform/root.h"

namespace torvex::deploy {

char szInstallDir[1024] = "";
char szServerAddress[16] = "";
char szServerPort[8] = "";
char szMcastAddress[16] = "";
char szMcastPort[8] = "";
char szServerName[256] = "";
int g_nMcastTTL = 0;
bool g_bSyncTimeWithServer = false;
bool g_bGetApps = true;
bool g_bGetServices = true;
bool g_bGetDevices = true;
bool g_bGetSmbios = true;
bool g_bUseMcast = false;
bool g_bEncryptSessions = false;
bool g_bRequireEncrypt = false;
std::string g_strNic;

namespace {

const char* on_off(bool b) { return b ? "ON" : "OFF"; }

constexpr const char* kResolvConf = "/etc/resolv.conf";
constexpr const char* kNetwork = "/etc/sysconfig/network";
constexpr const char* kHosts = "/etc/hosts";

std::string conf_path() { return std::string(szInstallDir) + "rivagent.conf"; }

// Copies a value into a fixed field; one that does not fit is refused with a
// trace and the field keeps its value (a cut address would name another host).
void set_field(char* field, std::size_t size, const char* key, const std::string& value) {
  if (value.size() >= size) {
    Trace.Out(9, "Value of %s is longer than %u characters: ignored\n", key, static_cast<unsigned>(size - 1));
    return;
  }
  copy_text(field, size, value.c_str());
}

}  // namespace

bool IsValidValue(ValueKind kind, const std::string& value) {
  if (kind == ValueKind::kAddress) {
    // Four dotted decimal numbers, nothing around them (inet_pton's form).
    in_addr a{};
    return value.size() <= 15 && inet_pton(AF_INET, value.c_str(), &a) == 1;
  }
  if (value.empty() || value.size() > 253) return false;
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t dot = value.find('.', start);
    if (dot == std::string::npos) dot = value.size();
    const std::size_t len = dot - start;
    if (len == 0 || len > 63 || value[start] == '-' || value[dot - 1] == '-') return false;
    for (std::size_t i = start; i < dot; ++i) {
      const unsigned char c = static_cast<unsigned char>(value[i]);
      if (!std::isalnum(c) && c != '-') return false;
    }
    start = dot + 1;
  }
  return true;
}

bool SetInstallDir(const std::string& dir) {
  std::string d = dir;
  if (d.empty() || d.back() != '/') d += '/';
  if (d.size() >= sizeof szInstallDir) return false;
  copy_text(szInstallDir, sizeof szInstallDir, d.c_str());
  return true;
}

bool GetIniFileVariables() {
  IniFile ini;
  const std::string path = conf_path();
  if (ini.Open(path) != kIniOk) {
    Trace.Out(9, "Open %s failed!!\n", path.c_str());
    return false;
  }
  bool b = false;
  std::string s;
  int n = 0;
  if (ini.GetBoolValue("General", "DebugTrace", b) == kIniOk) {
    Trace.bDebugFlag = b;
    Trace.Out(17, "Debug Trace is %s\n", on_off(b));
  }
  if (ini.GetStringValue("General", "DebugTraceFile", s) == kIniOk) {
    // A file the trace may not write is not used: the trace says OFF.
    Trace.SetDebugLogFile(s.c_str());
    Trace.bLog = Trace.KeepDebugLogFile();
    Trace.Out(17, "Debug Trace File %s is %s.\n", s.c_str(), on_off(Trace.bLog));
  }
  if (ini.GetStringValue("General", "SyncTimeWithServer", s) == kIniOk) {
    g_bSyncTimeWithServer = s == "Yes";
    Trace.Out(17, "Sync time with server is %s\n", on_off(g_bSyncTimeWithServer));
  }
  if (ini.GetBoolValue("General", "IPTrace", b) == kIniOk) Trace.bTcpTrace = b;
  if (ini.GetStringValue("General", "IPTraceFile", s) == kIniOk) {
    Trace.SetIPLogFile(s.c_str());
    Trace.bLogIP = Trace.KeepIPLogFile();
    Trace.Out(17, "IP Trace File %s is %s.\n", s.c_str(), on_off(Trace.bLogIP));
  }
  struct {
    const char* key;
    bool* setting;
    const char* text;
  } const switches[] = {
      {"GetApps", &g_bGetApps, "Get Apps is %s\n"},
      {"GetServices", &g_bGetServices, "Get Services is %s\n"},
      {"GetDevices", &g_bGetDevices, "Get Devices is %s\n"},
      {"GetSmbios", &g_bGetSmbios, "Get Smbios is %s\n"},
  };
  for (const auto& sw : switches)
    if (ini.GetBoolValue("General", sw.key, b) == kIniOk) {
      *sw.setting = b;
      Trace.Out(17, sw.text, on_off(b));
    }
  if (ini.GetBoolValue("Transport", "UseMCast", b) == kIniOk) {
    g_bUseMcast = b;
    Trace.Out(17, "Use multicast to locate Deployment Server is %s\n", on_off(b));
  }
  if (g_bUseMcast) {
    if (ini.GetStringValue("Transport", "ServerName", s) == kIniOk) {
      set_field(szServerName, sizeof szServerName, "ServerName", s);
      Trace.Out(17, "Server Name = %s\n", s.c_str());
    }
    // Both writers of this file store the time-to-live as MCastTTL; an older
    // file may hold TTL.
    if (ini.GetIntegerValue("Transport", "MCastTTL", n) == kIniOk ||
        ini.GetIntegerValue("Transport", "TTL", n) == kIniOk) {
      g_nMcastTTL = n;
      Trace.Out(17, "Multicast TTL = %d\n", n);
    }
    if (ini.GetStringValue("Transport", "MCastPort", s) == kIniOk) {
      set_field(szMcastPort, sizeof szMcastPort, "MCastPort", s);
      Trace.Out(17, "Multicast Port = %s\n", s.c_str());
    }
    if (ini.GetStringValue("Transport", "MCastAddr", s) == kIniOk) {
      set_field(szMcastAddress, sizeof szMcastAddress, "MCastAddr", s);
      Trace.Out(17, "Multicast IP Address = %s\n", s.c_str());
    }
  } else {
    if (ini.GetStringValue("Transport", "TCPPort", s) == kIniOk) {
      set_field(szServerPort, sizeof szServerPort, "TCPPort", s);
      Trace.Out(17, "Server Port = %s\n", s.c_str());
    }
    if (ini.GetStringValue("Transport", "TCPAddr", s) == kIniOk) {
      set_field(szServerAddress, sizeof szServerAddress, "TCPAddr", s);
      Trace.Out(17, "Server IP Address = %s\n", s.c_str());
    }
  }
  if (ini.GetStringValue("Transport", "NicEntry", s) == kIniOk) {
    g_strNic = s;
    Trace.Out(17, "NIC Name = %s\n", s.c_str());
  }
  if (ini.GetBoolValue("Account", "EncryptSessions", b) == kIniOk) {
    g_bEncryptSessions = b;
    Trace.Out(17, "Encryption is %s\n", on_off(b));
  }
  if (ini.GetBoolValue("Account", "RequireEncrypt", b) == kIniOk) {
    g_bRequireEncrypt = b;
    Trace.Out(17, "Encryption required is %s\n", on_off(b));
  }
  // The key pair of the secure session: a file of the site's, else the
  // built-in pair. A refused file leaves no pair (traced there).
  if (ini.GetStringValue("Account", "KeyFile", s) == kIniOk) SetKeyFile(s);
  return true;
}

namespace {

// A string value bound for a system file or the agent's own settings,
// without the blanks around it: 1 with a value of the kind (at most max
// characters when max is not 0), 0 when absent or empty, -1 (traced) for any
// other value, whose setting then stays as it was.
int checked_value(IniFile& cfg, const std::string& section, const std::string& key, ValueKind kind,
                  std::string& value, std::size_t max = 0) {
  if (cfg.GetStringValue(section, key, value) != kIniOk) return 0;
  value = TrimBlanks(value);
  if (value.empty()) return 0;
  if (IsValidValue(kind, value) && (max == 0 || value.size() <= max)) return 1;
  const char* what = kind == ValueKind::kAddress    ? "a dotted IPv4 address"
                     : kind == ValueKind::kHostName ? "a host name"
                                                    : "a domain name";
  if (max != 0) {
    Trace.Out(25, "[%s] %s is not %s of at most %zu characters: refused, its setting left as it was.\n",
              section.c_str(), key.c_str(), what, max);
  } else {
    Trace.Out(25, "[%s] %s is not %s: refused, its setting left as it was.\n", section.c_str(), key.c_str(), what);
  }
  return -1;
}

// A switch of the server's file, without the blanks around it: 1 with "True"
// or "False" (any case; on tells which), 0 when absent or empty (off), -1
// (traced, off) for any other value, whose setting then stays as it was.
int checked_switch(IniFile& cfg, const std::string& section, const std::string& key, bool& on) {
  on = false;
  std::string value;
  if (cfg.GetStringValue(section, key, value) != kIniOk) return 0;
  value = TrimBlanks(value);
  if (value.empty()) return 0;
  on = stricmp(value.c_str(), "True") == 0;
  if (on || stricmp(value.c_str(), "False") == 0) return 1;
  Trace.Out(25, "[%s] %s is neither True nor False: refused, its setting left as it was.\n", section.c_str(),
            key.c_str());
  return -1;
}

// Writes a string key of [Transport] when absent or different.
void update_string(IniFile& conf, const char* key, const std::string& value, const char* get_text,
                   const char* set_text) {
  std::string current;
  const int r = conf.GetStringValue("Transport", key, current);
  Trace.Out(17, get_text, r, current.c_str());
  if (r != kIniOk || current != value) {
    const int w = conf.SetStringValue("Transport", key, value);
    Trace.Out(17, set_text, w, value.c_str());
  }
}

void update_int(IniFile& conf, const char* key, int value, const char* get_text, const char* set_text, bool get_as_text) {
  int current = 0;
  std::string text;
  const int r = conf.GetIntegerValue("Transport", key, current);
  if (get_as_text) {
    conf.GetStringValue("Transport", key, text);
    Trace.Out(17, get_text, r, text.c_str());
  } else {
    Trace.Out(17, get_text, r, current);
  }
  if (r != kIniOk || current != value) {
    const int w = conf.SetIntegerValue("Transport", key, value);
    Trace.Out(17, set_text, w, value);
  }
}

// A number of a server's or a settings file, without the blanks around it:
// 1 with a whole decimal number from min to max, 0 when absent or empty
// (value kept), -1 (traced) for any other value.
int checked_number(IniFile& file, const std::string& section, const std::string& key, long min, long max,
                   int& value) {
  std::string text;
  if (file.GetStringValue(section, key, text) != kIniOk) return 0;
  text = TrimBlanks(text);
  if (text.empty()) return 0;
  const std::size_t digits = text[0] == '-' ? 1 : 0;
  if (text.size() > digits && text.size() - digits <= 9 &&
      text.find_first_not_of("0123456789", digits) == std::string::npos) {
    const long n = std::strtol(text.c_str(), nullptr, 10);
    if (n >= min && n <= max) {
      value = static_cast<int>(n);
      return 1;
    }
  }
  Trace.Out(25, "[%s] %s is not a whole number from %ld to %ld: refused, its setting left as it was.\n",
            section.c_str(), key.c_str(), min, max);
  return -1;
}

// The transport values of a server's or a settings file that are read (the
// multicast ones, the server's, or both): the server name (a host name), the
// group address and the server's address (an address or a host name), each
// fitting the setting it is read into, the time-to-live (0-255) and the
// ports (up to 65535; the server's from tcp_port_min). The numbers keep the
// defaults they come with when absent. False (traced) when one is refused:
// then none is taken.
struct TransportValues {
  std::string server, addr, tcp_addr;
  int ttl = 0, port = 0, tcp_port = 0;
};
bool transport_values(IniFile& file, const std::string& section, const char* server_key, const char* ttl_key,
                      bool mcast, bool tcp, long tcp_port_min, TransportValues& v) {
  bool ok = true;
  if (mcast) {
    ok = checked_value(file, section, server_key, ValueKind::kHostName, v.server, sizeof szServerName - 1) >= 0;
    ok = checked_value(file, section, "MCastAddr", ValueKind::kAddress, v.addr, sizeof szMcastAddress - 1) >= 0 && ok;
    ok = checked_number(file, section, ttl_key, 0, 255, v.ttl) >= 0 && ok;
    ok = checked_number(file, section, "MCastPort", 0, 65535, v.port) >= 0 && ok;
  }
  if (tcp) {
    ok = checked_value(file, section, "TCPAddr", ValueKind::kHostName, v.tcp_addr, sizeof szServerAddress - 1) >= 0 &&
         ok;
    ok = checked_number(file, section, "TCPPort", tcp_port_min, 65535, v.tcp_port) >= 0 && ok;
  }
  if (!ok) Trace.Out(25, "A transport value was refused: the agent's settings are left as they were.\n");
  return ok;
}

void transport_step(IniFile& cfg) {
  bool mcast = false;
  TransportValues v;
  v.ttl = 32;
  v.port = v.tcp_port = 402;
  if (checked_switch(cfg, "ConfigSettings", "UseMCast", mcast) < 0) {
    Trace.Out(25, "A transport value was refused: the agent's settings are left as they were.\n");
    return;
  }
  if (!transport_values(cfg, "ConfigSettings", "MCastServer", "MCastTTL", mcast, !mcast, 0, v)) return;
  std::string server, addr, tcp_addr;
  const int ttl = v.ttl, port = v.port, tcp_port = v.tcp_port;
  if (mcast) {
    server = v.server;
    Trace.Out(17, "Get Multicast Server name = %s\n", server.c_str());
    Trace.Out(17, "Get Multicast TTL = %d\n", ttl);
    Trace.Out(17, "Get Multicast port = %d\n", port);
    addr = v.addr;
    Trace.Out(17, "Get Multicast Address = %s\n", addr.c_str());
  } else {
    tcp_addr = v.tcp_addr;
    Trace.Out(17, "Get Server name = %s\n", tcp_addr.c_str());
    Trace.Out(17, "Get Server port = %d\n", tcp_port);
  }
  IniFile conf;
  const std::string path = conf_path();
  if (conf.Open(path) != kIniOk) return;
  if (mcast) {
    bool use = false;
    const int r = conf.GetBoolValue("Transport", "UseMCast", use);
    Trace.Out(17, "  get:%d: Use MCast = %s\n", r, on_off(use));
    if (r != kIniOk || !use) {
      const int w = conf.SetBoolValue("Transport", "UseMCast", true);
      Trace.Out(17, "  Set:%d: Use MCast = %s\n", w, on_off(true));
    }
    update_string(conf, "ServerName", server, "  get:%d: Multicast Server = %s\n", "  Set:%d: Multicast Server = %s\n");
    update_int(conf, "MCastTTL", ttl, "  get:%d: Multicast TTL = %ds\n", "  Set:%d: Multicast TTL = %d\n", false);
    update_int(conf, "MCastPort", port, "  get:%d: Multicast Port = %s\n", "  Set:%d: Multicast Port = %d\n", true);
    update_string(conf, "MCastAddr", addr, "  get:%d: Multicast Address = %s\n",
                  "  Set:%d: Multicast Address = %s\n");
  } else {
    update_string(conf, "TCPAddr", tcp_addr, "  get:%d: Server IP Address = %s\n",
                  "  Set:%d: Server IP Address = %s\n");
    update_int(conf, "TCPPort", tcp_port, "  get:%d: Server Port = %d\n", "  Set:%d: Server Port = %d\n", false);
  }
  if (conf.Save() != kIniOk) Trace.Out(17, "File %s not saved!\n", path.c_str());
}

// What a NAME=value file gives the name, as the shell reads it (absent or
// not known: empty).
std::string file_value(const CUnixCfgFile& file, const std::string& name) {
  const std::string* v = file.GetValue(name);
  return v != nullptr ? *v : std::string();
}

// Sets name to value unless the file says so already, as the shell reads it
// (the line is then left as it is): true when the file changed.
bool set_value(CUnixCfgFile& file, const std::string& name, const std::string& value) {
  if (file.Says(name, value)) return false;
  file.SetValue(name, value);
  return true;
}

// The address settings of one interface from its section, into its file
// (and, for the first interface, the gateway into the network file): all of
// them, or none when one value is refused. Addresses are not taken from
// DHCP's section values. A value the interface has already is not written
// again: a static interface may say "none" for "static", and the first
// interface's gateway may lie in the network file alone or in its own file
// alone; but where one of the two files holds another gateway, both are
// given the new one. True when the network file's gateway changed.
bool interface_step(IniFile& cfg, const char* section, bool first, CUnixCfgFile& iface, CUnixCfgFile& network) {
  bool dhcp = false;
  if (checked_switch(cfg, section, "DHCP", dhcp) < 0) {
    Trace.Out(25, "[%s]: a value was refused: the interface keeps all its settings.\n", section);
    return false;
  }
  if (dhcp) {
    set_value(iface, "BOOTPROTO", "dhcp");
    iface.DeleteValue("GATEWAY");
    iface.DeleteValue("NETMASK");
    iface.DeleteValue("IPADDR");
    return false;
  }
  std::string mask, gateway, address;
  const int m = checked_value(cfg, section, "Netmask", ValueKind::kAddress, mask);
  const int g = checked_value(cfg, section, "Gateway", ValueKind::kAddress, gateway);
  const int a = checked_value(cfg, section, "Address", ValueKind::kAddress, address);
  if (m < 0 || g < 0 || a < 0) {
    Trace.Out(25, "[%s]: a value was refused: the interface keeps all its settings.\n", section);
    return false;
  }
  const std::string proto = file_value(iface, "BOOTPROTO");
  if (proto != "static" && proto != "none") iface.SetValue("BOOTPROTO", "static");
  if (m > 0) set_value(iface, "NETMASK", mask);
  bool network_gateway = false;
  if (g > 0) {
    // Each file that names a gateway (a value the shell's reading cannot
    // tell counts as another) must name this one, and one of them must.
    auto other = [&gateway](const CUnixCfgFile& f) {
      return f.FindLine("GATEWAY") != nullptr && !f.Says("GATEWAY", gateway);
    };
    const bool said = iface.Says("GATEWAY", gateway) || (first && network.Says("GATEWAY", gateway));
    if (!said || other(iface) || (first && other(network))) {
      set_value(iface, "GATEWAY", gateway);
      if (first) network_gateway = set_value(network, "GATEWAY", gateway);
    }
  }
  if (a > 0) set_value(iface, "IPADDR", address);
  return network_gateway;
}

// The interface file of one interface; the name comes from ifconfig's output
// and must be a plain file name.
bool plain_name(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

// The names of a hosts file line.
std::vector<std::string> aliases(const CHostsFileLine& line) {
  std::vector<std::string> names;
  for (int k = 0; k < line.GetNumAliases(); ++k) names.push_back(*line.GetIndexedAlias(k));
  return names;
}

bool has_member(const CResolveConf& resolv, const std::string* (CResolveConf::*nth)(int) const,
                const std::string& name) {
  for (int k = 0; const std::string* m = (resolv.*nth)(k); ++k)
    if (*m == name) return true;
  return false;
}

// Writes a changed system file (a system path, placed under the root): true
// when written. One that could not be read, or cannot be written (its
// directory is missing in another layout of the system's files), is left as
// it is, with a trace.
template <class File>
bool save(File& file, const std::string& path) {
  if (file.Unreadable()) {
    Trace.Out(9, "%s cannot be read: not rewritten\n", path.c_str());
    return false;
  }
  if (!file.Write(torvex::root_path(path))) {
    Trace.Out(9, "%s cannot be written: left as it was\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int SetSystemConfig() {
  Trace.Out(16, "In SetSystemConfig, pid=%d\n", static_cast<int>(getpid()));
  CNicList nics;
  const int count = nics.GetNicCount();
  if (count == 0) return -1;
  Trace.Out(17, "Number of setable interfaces = %d\n", count);

  const std::string cfg_path = std::string(szInstallDir) + "tmp/vclient.cfg";
  IniFile cfg;
  if (cfg.Open(cfg_path) != kIniOk) {
    Trace.Out(9, "Open %s failed!!\n", cfg_path.c_str());
    return -1;
  }
  std::string config;
  if (cfg.GetStringValue("Global", "Config", config) == kIniOk && !config.empty() &&
      stricmp(config.c_str(), "New") != 0)
    return 0;

  Trace.Out(17, "Nic Count=%d\n", count);
  CServices::Stop();
  CResolveConf resolv;
  resolv.Load(torvex::root_path(kResolvConf));
  CUnixCfgFile network;
  network.Load(torvex::root_path(kNetwork));
  const std::string resolv_before = resolv.Text(), network_before = network.Text();
  // 1 (a reboot) only when an interface's file, the gateway or the host name
  // really changed and was written: a file applied again, one whose values
  // the machine has already or were all refused, or one whose files cannot
  // be written (another layout of the system's files), changes nothing.
  int answer = 0;
  bool network_needs_reboot = false;

  for (int i = 0; i < count; ++i) {
    char section[32];
    if (i == 0)
      copy_text(section, sizeof section, "TCP/IP");
    else
      std::snprintf(section, sizeof section, "NicEntry%d", i);
    bool set_ip = false;
    checked_switch(cfg, section, "SetIPInfo", set_ip);
    if (!set_ip) continue;
    CNetworkInterface& nic = nics[i];
    const bool file_ok = plain_name(nic.GetName());
    if (!file_ok) Trace.Out(9, "Interface name %s is not a file name: its file is not changed\n", nic.GetName().c_str());
    const std::string ifcfg = "/etc/sysconfig/network-scripts/ifcfg-" + nic.GetName();
    CUnixCfgFile iface;
    if (file_ok) iface.Load(torvex::root_path(ifcfg));
    const std::string iface_before = iface.Text();
    if (interface_step(cfg, section, i == 0, iface, network)) network_needs_reboot = true;

    bool set_dns = false;
    if (i == 0 && checked_switch(cfg, "TCP/IP", "SetDNSInfo", set_dns) > 0 && set_dns) {
      int servers = 0;
      if (cfg.GetIntegerValue("TCP/IP", "DNS-Server-Count", servers) == kIniOk && servers > 0) {
        // The list is replaced whole, or (a server refused) left as it was.
        std::vector<std::string> list;
        bool refused = false;
        for (int k = 0; k < servers && k < 3; ++k) {
          std::string v;
          const int r = checked_value(cfg, "TCP/IP", "DNS-Server" + std::to_string(k), ValueKind::kAddress, v);
          if (r < 0) refused = true;
          if (r > 0 && v != "0.0.0.0") list.push_back(v);
        }
        if (!refused) {
          resolv.DeleteAllServers();
          for (const auto& v : list) resolv.AddNameServer(v);
        }
      }
      std::string host;
      if (checked_value(cfg, "TCP/IP", "DNS-Host", ValueKind::kHostName, host) > 0) {
        // The loopback line: the old name off, the new one on (once). The
        // file is written only when its names change.
        const std::string current = file_value(network, "HOSTNAME");
        CHostsFile hosts;
        hosts.Load(torvex::root_path(kHosts));
        if (hosts.Unreadable()) {
          save(hosts, kHosts);  // traced, left as it is
        } else if (CHostsFileLine* loop = hosts.FindLineByAddress("127.0.0.1", nullptr)) {
          const std::vector<std::string> before = aliases(*loop);
          if (current != host && !current.empty() && stristr(current.c_str(), "localhost") == nullptr)
            loop->RemoveNamedAlias(current);
          const std::vector<std::string> names = aliases(*loop);
          if (std::find(names.begin(), names.end(), host) == names.end()) loop->AddAlias(host);
          if (aliases(*loop) != before) save(hosts, kHosts);
        }
        if (set_value(network, "HOSTNAME", host)) network_needs_reboot = true;
      }
      std::string domain;
      if (checked_value(cfg, "TCP/IP", "DNS-Domain", ValueKind::kDomainName, domain) > 0) {
        // The old domain off the resolver's domain and search lists, the new
        // one on where it is not yet (a domain kept keeps its place).
        const std::string current = file_value(network, "DOMAIN");
        set_value(network, "DOMAIN", domain);
        if (current != domain) {
          resolv.RemoveNamedDomain(current);
          resolv.RemoveNamedSearch(current);
        }
        if (!has_member(resolv, &CResolveConf::GetIndexedDomain, domain)) resolv.AddDomainName(domain);
        if (!has_member(resolv, &CResolveConf::GetIndexedSearchDomain, domain)) resolv.AddSearchDomain(domain);
      }
    }
    if (file_ok && iface.Text() != iface_before && save(iface, ifcfg)) answer = 1;
  }

  if (network.Text() != network_before && save(network, kNetwork) && network_needs_reboot) answer = 1;
  if (resolv.Text() != resolv_before) save(resolv, kResolvConf);

  bool update = false;
  if (checked_switch(cfg, "ConfigSettings", "UpdateSettings", update) > 0 && update) transport_step(cfg);

  cfg.SetStringValue("Global", "Config", "Reply");
  if (cfg.Save() != kIniOk) {
    // Without the mark the file would be applied again at every start, and
    // its answer would reboot the machine each time.
    Trace.Out(17, "File %s not updated!\n", cfg_path.c_str());
    return -1;
  }
  return answer;
}

bool ReconfigureClientSettings(const char* install_dir) {
  std::string dir = install_dir != nullptr ? install_dir : "";
  if (!dir.empty() && dir.back() != '/') dir += '/';
  // A pushed "settings:" file lands in tmp/; a file put in place by hand lies
  // in the install directory itself.
  std::string inp = dir + "tmp/vclient.inp";
  if (access(inp.c_str(), F_OK) != 0) inp = dir + "vclient.inp";
  IniFile in;
  if (in.Open(inp) != kIniOk) {
    Trace.Out(9, "Open %s failed!!\n", inp.c_str());
    return false;
  }
  // A refused value leaves rivagent.conf as it was, and the file where it
  // lies.
  // (A server port of 0 or less chooses multicast.)
  TransportValues v;
  if (!transport_values(in, "", "ConsoleName", "TTL", true, true, INT_MIN, v)) return false;
  std::string server = v.server, addr = v.addr, tcp_addr = v.tcp_addr;
  int ttl = v.ttl, port = v.port, tcp_port = v.tcp_port;
  Trace.Out(17, "Get Multicast Server name = %s\n", server.c_str());
  Trace.Out(17, "Get Multicast TTL = %d\n", ttl);
  Trace.Out(17, "Get Multicast port = %d\n", port);
  Trace.Out(17, "Get Multicast Address = %s\n", addr.c_str());
  Trace.Out(17, "Get Server name = %s\n", tcp_addr.c_str());
  Trace.Out(17, "Get Server port = %d\n", tcp_port);
  const bool mcast = tcp_addr.empty() && tcp_port <= 0;

  const std::string path = dir + "rivagent.conf";
  if (chmod(path.c_str(), 0755) != 0)
    Trace.Out(8, "Error: %d Unable to change permission on %s.\n", errno, path.c_str());
  IniFile conf;
  if (conf.Open(path) == kIniOk) {
    const int r = conf.SetBoolValue("Transport", "UseMCast", mcast);
    Trace.Out(17, "  Set:%d: Use MCast = %s\n", r, on_off(mcast));
    if (mcast) {
      tcp_addr.clear();
      tcp_port = 0;
    } else {
      server.clear();
      addr.clear();
      ttl = 0;
      port = 0;
    }
    Trace.Out(17, "  Set:%d: Multicast Server = %s\n", conf.SetStringValue("Transport", "ServerName", server),
              server.c_str());
    Trace.Out(17, "  Set:%d: Multicast TTL = %d\n", conf.SetIntegerValue("Transport", "MCastTTL", ttl), ttl);
    Trace.Out(17, "  Set:%d: Multicast Port = %d\n", conf.SetIntegerValue("Transport", "MCastPort", port), port);
    Trace.Out(17, "  Set:%d: Multicast Address = %s\n", conf.SetStringValue("Transport", "MCastAddr", addr),
              addr.c_str());
    Trace.Out(17, "  Set:%d: Server IP Address = %s\n", conf.SetStringValue("Transport", "TCPAddr", tcp_addr),
              tcp_addr.c_str());
    Trace.Out(17, "  Set:%d: Server Port = %d\n", conf.SetIntegerValue("Transport", "TCPPort", tcp_port), tcp_port);
    if (conf.Save() != kIniOk) Trace.Out(17, "File %s not saved!\n", path.c_str());
  }
  if (unlink(inp.c_str()) != 0) Trace.Out(8, "Error deleting %s\n", inp.c_str());
  return true;
}

}  // namespace torvex::deploy
