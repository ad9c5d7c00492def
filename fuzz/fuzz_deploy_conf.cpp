// The deployment agent's configuration files on a scratch root (the first
// byte picks which): rivagent.conf read by GetIniFileVariables, a
// server-prepared vclient.cfg applied by SetSystemConfig (the shipped
// machine's interfaces and /etc files), and vclient.inp taken into
// rivagent.conf by ReconfigureClientSettings.
#include <unistd.h>

#include <cstring>
#include <string>

#include "deploy/cnicinfo.h"
#include "deploy/fileio.h"
#include "deploy/syscfg.h"
#include "deploy/trace.h"
#include "fuzz/deploy_fixture.h"

namespace {

const char kIfconfig[] =
    "eth0      Link encap:Ethernet  HWaddr 00:0E:7F:A1:B2:C3  \n"
    "          inet addr:192.168.1.10  Bcast:192.168.1.255  Mask:255.255.255.0\n"
    "          UP BROADCAST RUNNING MULTICAST  MTU:1500  Metric:1\n\n"
    "eth1      Link encap:Ethernet  HWaddr 00:0E:7F:A1:B2:C4  \n"
    "          inet addr:10.1.0.15  Bcast:10.1.255.255  Mask:255.255.0.0\n"
    "          UP BROADCAST RUNNING MULTICAST  MTU:1500  Metric:1\n\n";
const char kRoute[] =
    "192.168.1.0     0.0.0.0         255.255.255.0   U     0      0        0 eth0\n"
    "0.0.0.0         192.168.1.1     0.0.0.0         UG    0      0        0 eth0\n";
const char kConf[] = "[General]\nDebugTrace=False\n\n[Transport]\nUseMCast=False\nTCPAddr=10.0.0.5\nTCPPort=402\n";

void put(const std::string& root, const char* abs, const std::string& text) {
  FUZZ_CHECK(torvex::deploy::replace_file(root + abs, text));
}

bool all_fit() {
  using namespace torvex::deploy;
  return std::strlen(szServerAddress) < sizeof szServerAddress && std::strlen(szServerPort) < sizeof szServerPort &&
         std::strlen(szMcastAddress) < sizeof szMcastAddress && std::strlen(szMcastPort) < sizeof szMcastPort &&
         std::strlen(szServerName) < sizeof szServerName;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace torvex::deploy;
  if (size == 0) return 0;
  const std::string& root = torvex::fuzz::deploy_root();
  static const bool once = [&] {
    SetInstallDir(root + kInstallDir);
    Trace.bDebugFlag = false;
    return true;
  }();
  (void)once;
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Trace file names are taken as the administrator wrote them, anywhere on
  // the machine: the fuzzer must not name real files, so it never sets one.
  for (std::size_t at; (at = body.find("TraceFile")) != std::string::npos;) body[at + 8] = 'X';
  const std::string dir = std::string(kInstallDir) + "/";
  switch (data[0] % 3) {
    case 0:
      put(root, (dir + "rivagent.conf").c_str(), body);
      GetIniFileVariables();
      FUZZ_CHECK(all_fit());
      Trace.bDebugFlag = false;
      Trace.bTcpTrace = false;
      break;
    case 1: {
      torvex::fuzz::FixedTools fixed;
      fixed.out["ifconfig"] = kIfconfig;
      fixed.out["route -n"] = kRoute;
      fixed.out["lspci"] = "00:02.0 Ethernet controller: one\n00:10.0 Ethernet controller: two\n";
      set_tools(&fixed);
      CNicTbl::Reset();
      put(root, "/etc/resolv.conf", "domain lab.example\nnameserver 192.168.1.2\noptions timeout:2\n");
      put(root, "/etc/hosts", "127.0.0.1\tlocalhost txserver\n::1\tlocalhost6\n");
      put(root, "/etc/sysconfig/network", "NETWORKING=yes\nHOSTNAME=txserver\nDOMAIN=lab.example\n");
      put(root, "/etc/sysconfig/network-scripts/ifcfg-eth0", "DEVICE=eth0\nBOOTPROTO=static\n");
      put(root, "/etc/sysconfig/network-scripts/ifcfg-eth1", "DEVICE=eth1\nBOOTPROTO=dhcp\n");
      put(root, (dir + "rivagent.conf").c_str(), kConf);
      put(root, (dir + "tmp/vclient.cfg").c_str(), body);
      const int r = SetSystemConfig();
      FUZZ_CHECK(r >= -1 && r <= 1);
      if (r != -1) {
        // Applied once: a second call changes nothing.
        std::string before, after;
        read_file(root + "/etc/hosts", before);
        FUZZ_CHECK(SetSystemConfig() == 0);
        read_file(root + "/etc/hosts", after);
        FUZZ_CHECK(before == after);
      }
      CNicTbl::Reset();
      set_tools(nullptr);
      break;
    }
    default: {
      put(root, (dir + "rivagent.conf").c_str(), kConf);
      put(root, (dir + "tmp/vclient.inp").c_str(), body);
      const bool ok = ReconfigureClientSettings((root + dir).c_str());
      const bool gone = access((root + dir + "tmp/vclient.inp").c_str(), F_OK) != 0;
      // Taken: the file is gone. Refused (a value not of its kind): the
      // agent's settings as they were and the file where it lay.
      std::string conf;
      read_file(root + dir + "rivagent.conf", conf);
      FUZZ_CHECK(body.empty() ? !ok && !gone : ok ? gone : !gone && conf == kConf);
      GetIniFileVariables();
      FUZZ_CHECK(all_fit());
      break;
    }
  }
  return 0;
}
