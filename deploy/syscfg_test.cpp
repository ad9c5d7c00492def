#include "deploy/syscfg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "deploy/cnicinfo.h"
#include "deploy/keys.h"
#include "deploy/trace.h"
#include "platform/root.h"
#include "platform/testing/temp_root.h"
#include "sim/simulator.h"

namespace torvex::deploy {
namespace {

namespace fs = std::filesystem;
using torvex::sim::Profile;
using torvex::sim::Simulator;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned mode_of(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Settings back to their start values between cases.
void reset_settings() {
  szServerAddress[0] = szServerPort[0] = szMcastAddress[0] = szMcastPort[0] = szServerName[0] = '\0';
  g_nMcastTTL = 0;
  g_bUseMcast = g_bEncryptSessions = g_bRequireEncrypt = g_bSyncTimeWithServer = false;
  g_bGetApps = g_bGetServices = g_bGetDevices = g_bGetSmbios = true;
  g_strNic.clear();
}

class AgentConf : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_settings();
    ASSERT_TRUE(SetInstallDir(root.path(kInstallDir)));
  }
  void conf(const std::string& text) { root.write_file(std::string(kInstallDir) + "/rivagent.conf", text); }
  torvex::testing::TempRoot root;
};

TEST_F(AgentConf, ReadsTheSettings) {
  EXPECT_FALSE(GetIniFileVariables());  // no file: nothing changes
  EXPECT_TRUE(g_bGetApps);

  conf("[General]\nSyncTimeWithServer=yes\nGetApps=False\nGetSmbios=TRUE\n"
       "[Transport]\nUseMCast=False\nTCPAddr=10.1.2.3\nTCPPort=402\nServerName=ignored\nNicEntry=eth1\n"
       "[Account]\nEncryptSessions=True\nRequireEncrypt=true\n");
  ASSERT_TRUE(GetIniFileVariables());
  EXPECT_FALSE(g_bSyncTimeWithServer);  // only "Yes" exactly
  EXPECT_FALSE(g_bGetApps);
  EXPECT_TRUE(g_bGetSmbios);
  EXPECT_STREQ(szServerAddress, "10.1.2.3");
  EXPECT_STREQ(szServerPort, "402");
  EXPECT_STREQ(szServerName, "");
  EXPECT_EQ(g_strNic, "eth1");
  EXPECT_TRUE(g_bEncryptSessions);
  EXPECT_TRUE(g_bRequireEncrypt);
}

TEST_F(AgentConf, KeyFileSetting) {
  root.write_file("/etc/rivagent.key", format_key_file(builtin_keys()), 0644);
  conf("[Account]\nEncryptSessions=True\nKeyFile=/etc/rivagent.key\n");
  ASSERT_TRUE(GetIniFileVariables());
  EXPECT_EQ(CurrentKeys(), nullptr);  // others may read it: refused, no pair
  chmod(root.path("/etc/rivagent.key").c_str(), 0600);
  ASSERT_TRUE(GetIniFileVariables());
  ASSERT_NE(CurrentKeys(), nullptr);
  EXPECT_EQ(CurrentKeys()->priv, builtin_keys().priv);
  SetKeyFile("");
}

TEST_F(AgentConf, MulticastSettingsAndFieldWidths) {
  struct {
    const char* name;
    const char* transport;
    int ttl;
    const char* mcast_addr;
    const char* server_addr;
  } const cases[] = {
      {"time-to-live from MCastTTL", "UseMCast=True\nMCastTTL=16\nTTL=4\nMCastAddr=225.1.2.3\n", 16, "225.1.2.3", ""},
      {"older files: TTL", "UseMCast=True\nTTL=4\n", 4, "", ""},
      {"an address that does not fit is refused", "UseMCast=True\nMCastAddr=225.100.200.255x\n", 0, "", ""},
      {"a server address of 16 characters is refused", "UseMCast=False\nTCPAddr=192.168.100.2000\n", 0, "",
       "10.0.0.1"},
      {"15 characters fit", "UseMCast=False\nTCPAddr=192.168.100.200\n", 0, "", "192.168.100.200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_settings();
    std::snprintf(szServerAddress, sizeof szServerAddress, "10.0.0.1");
    conf(std::string("[Transport]\n") + c.transport);
    ASSERT_TRUE(GetIniFileVariables());
    EXPECT_EQ(g_nMcastTTL, c.ttl);
    EXPECT_STREQ(szMcastAddress, c.mcast_addr);
    if (*c.server_addr) {
      EXPECT_STREQ(szServerAddress, c.server_addr);
    }
  }
}

TEST_F(AgentConf, SettingsFileFromTmpIsMergedAndDeleted) {
  const std::string dir = root.path(kInstallDir) + "/";
  conf("[General]\nDebugTrace=False\n\n[Transport]\nUseMCast=True\nServerName=old\nMCastTTL=8\n");
  root.write_file(std::string(kInstallDir) + "/tmp/vclient.inp", "TCPAddr=10.9.8.7\nTCPPort=4021\nTTL=3\n");
  root.write_file(std::string(kInstallDir) + "/vclient.inp", "ConsoleName=not-this-one\n");
  ASSERT_TRUE(ReconfigureClientSettings(dir.c_str()));
  EXPECT_FALSE(fs::exists(dir + "tmp/vclient.inp"));
  EXPECT_TRUE(fs::exists(dir + "vclient.inp"));
  EXPECT_EQ(slurp(dir + "rivagent.conf"),
            "[General]\nDebugTrace=False\n\n[Transport]\nUseMCast=False\nServerName=\nMCastTTL=0\nMCastPort=0\n"
            "MCastAddr=\nTCPAddr=10.9.8.7\nTCPPort=4021\n");

  // Then the one in the install directory: no TCP address, so multicast.
  root.write_file(std::string(kInstallDir) + "/vclient.inp", "ConsoleName=deploy1\nTTL=12\nMCastPort=402\n");
  ASSERT_TRUE(ReconfigureClientSettings(dir.c_str()));
  EXPECT_FALSE(fs::exists(dir + "vclient.inp"));
  EXPECT_EQ(slurp(dir + "rivagent.conf"),
            "[General]\nDebugTrace=False\n\n[Transport]\nUseMCast=True\nServerName=deploy1\nMCastTTL=12\n"
            "MCastPort=402\nMCastAddr=\nTCPAddr=\nTCPPort=0\n");
  EXPECT_FALSE(ReconfigureClientSettings(dir.c_str()));  // nothing left to read
}

// The shipped profile's machine, laid out, with the install directory.
class SystemConfig : public AgentConf {
 protected:
  void SetUp() override {
    AgentConf::SetUp();
    CNicTbl::Reset();
    sim = std::make_unique<Simulator>(Profile::load(TORVEX_SIM_PROFILES "/default.profile"),
                                      std::vector<std::string>{"pci", "host"});
    sim->layout();
    conf("[General]\nDebugTrace=False\n\n[Transport]\nUseMCast=False\nTCPAddr=10.0.0.5\nTCPPort=402\n");
    root.write_file(std::string(kInstallDir) + "/tmp/vclient.cfg",
                    slurp(std::string(TORVEX_DEPLOY_EXPECTED) + "/../fixtures/vclient.cfg"));
  }
  void TearDown() override { CNicTbl::Reset(); }
  std::string cfg() const { return root.path(std::string(kInstallDir) + "/tmp/vclient.cfg"); }
  std::unique_ptr<Simulator> sim;
};

const char* const kEtcFiles[] = {"/etc/hosts", "/etc/resolv.conf", "/etc/sysconfig/network",
                                 "/etc/sysconfig/network-scripts/ifcfg-eth0",
                                 "/etc/sysconfig/network-scripts/ifcfg-eth1"};

TEST_F(SystemConfig, AppliesTheServersFileOnce) {
  chmod(root.path("/etc/hosts").c_str(), 0604);
  chmod(root.path("/etc/resolv.conf").c_str(), 0640);
  EXPECT_EQ(SetSystemConfig(), 1);
  for (const char* f : kEtcFiles) {
    SCOPED_TRACE(f);
    EXPECT_EQ(root.read_file(f), slurp(std::string(TORVEX_DEPLOY_EXPECTED) + f));
  }
  EXPECT_EQ(mode_of(root.path("/etc/hosts")), 0604u);
  EXPECT_EQ(mode_of(root.path("/etc/resolv.conf")), 0640u);
  EXPECT_EQ(mode_of(root.path("/etc/sysconfig/network")), 0644u);
  EXPECT_NE(slurp(cfg()).find("[Global]\nConfig=Reply\n"), std::string::npos);
  const std::string conf_text = root.read_file(std::string(kInstallDir) + "/rivagent.conf");
  EXPECT_EQ(conf_text,
            "[General]\nDebugTrace=False\n\n[Transport]\nUseMCast=False\nTCPAddr=192.168.7.9\nTCPPort=4020\n");

  // Applied: a second call changes nothing.
  std::string before[5];
  for (int i = 0; i < 5; ++i) before[i] = root.read_file(kEtcFiles[i]);
  const std::string cfg_before = slurp(cfg());
  EXPECT_EQ(SetSystemConfig(), 0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(root.read_file(kEtcFiles[i]), before[i]) << kEtcFiles[i];
  EXPECT_EQ(slurp(cfg()), cfg_before);
}

TEST_F(SystemConfig, OnlyTheDomainNeedsNoReboot) {
  root.write_file(std::string(kInstallDir) + "/tmp/vclient.cfg",
                  "[TCP/IP]\nSetIPInfo=True\nSetDNSInfo=True\nDNS-Domain=other.example\n");
  // The interface's BOOTPROTO is set whatever else is given: answer 1.
  EXPECT_EQ(SetSystemConfig(), 1);
  root.write_file(std::string(kInstallDir) + "/tmp/vclient.cfg",
                  "[Global]\nConfig=new\n[TCP/IP]\nSetIPInfo=False\nSetDNSInfo=True\nDNS-Domain=x.example\n");
  const std::string resolv = root.read_file("/etc/resolv.conf");
  EXPECT_EQ(SetSystemConfig(), 0);
  EXPECT_EQ(root.read_file("/etc/resolv.conf"), resolv);  // no DNS without SetIPInfo on the first interface
  EXPECT_NE(root.read_file("/etc/sysconfig/network").find("DOMAIN=other.example"), std::string::npos);
}

TEST(SystemValues, OneCheckForEveryKind) {
  struct Case {
    ValueKind kind;
    std::string value;
    bool valid;
  } const cases[] = {
      {ValueKind::kAddress, "10.9.9.9", true},
      {ValueKind::kAddress, "255.255.255.128", true},
      {ValueKind::kAddress, "10.9.9.9\ntouch /PWNED", false},  // a continuation line
      {ValueKind::kAddress, "10.9.9.9 ", false},
      {ValueKind::kAddress, " 10.9.9.9", false},
      {ValueKind::kAddress, "10.9.9.256", false},
      {ValueKind::kAddress, "10.9.9", false},
      {ValueKind::kAddress, "10.9.9.9$(id)", false},
      {ValueKind::kAddress, "host.example", false},
      {ValueKind::kAddress, "", false},
      {ValueKind::kHostName, "build07", true},
      {ValueKind::kHostName, "build-07.plant.example", true},
      {ValueKind::kHostName, "x$(touch${IFS}/PWNED2)", false},
      {ValueKind::kHostName, "build07\ntouch /PWNED", false},
      {ValueKind::kHostName, "build 07", false},
      {ValueKind::kHostName, "-build", false},
      {ValueKind::kHostName, "build-", false},
      {ValueKind::kHostName, "a..b", false},
      {ValueKind::kHostName, std::string(63, 'a'), true},
      {ValueKind::kHostName, std::string(64, 'a'), false},  // one label too long
      {ValueKind::kDomainName, "plant.example", true},
      {ValueKind::kDomainName, "plant.example.", false},
      {ValueKind::kDomainName, "plant.example;reboot", false},
      {ValueKind::kDomainName, std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                   std::string(61, 'd'), true},  // 253 characters
      {ValueKind::kDomainName, std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                   std::string(62, 'd'), false},
      {ValueKind::kDomainName, "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsValidValue(c.kind, c.value), c.valid) << static_cast<int>(c.kind) << " [" << c.value << "]";
}

TEST_F(SystemConfig, ValuesThatAreNotOfTheirKindAreRefused) {
  // Continuation lines make multi-line values; shell text in names.
  root.write_file(std::string(kInstallDir) + "/tmp/vclient.cfg",
                  "[TCP/IP]\nSetIPInfo=True\nAddress=10.9.9.9\ntouch /PWNED\nNetmask=255.0.0.0 x\n"
                  "Gateway=10.0.0.1\nSetDNSInfo=True\nDNS-Host=x$(touch${IFS}/PWNED2)\n"
                  "DNS-Domain=evil.example\n  reboot\nDNS-Server-Count=2\nDNS-Server0=10.0.0.53\n"
                  "DNS-Server1=10.0.0.54;reboot\n");
  const std::string ifcfg = "/etc/sysconfig/network-scripts/ifcfg-eth0";
  const std::string ifcfg_before = root.read_file(ifcfg);
  const std::string hosts = root.read_file("/etc/hosts");
  const std::string resolv = root.read_file("/etc/resolv.conf");
  const std::string network = root.read_file("/etc/sysconfig/network");
  EXPECT_EQ(SetSystemConfig(), 1);  // BOOTPROTO and the gateway are set
  const std::string ifcfg_after = root.read_file(ifcfg);
  for (const char* text : {"touch", "10.9.9.9", "255.0.0.0"}) EXPECT_EQ(ifcfg_after.find(text), std::string::npos) << text;
  auto line = [](const std::string& file, const std::string& key) {
    const std::size_t at = file.find("\n" + key + "=");
    return at == std::string::npos ? std::string() : file.substr(at + 1, file.find('\n', at + 1) - at - 1);
  };
  EXPECT_EQ(line(ifcfg_after, "IPADDR"), line(ifcfg_before, "IPADDR"));
  EXPECT_EQ(line(ifcfg_after, "NETMASK"), line(ifcfg_before, "NETMASK"));
  EXPECT_EQ(line(ifcfg_after, "GATEWAY"), "GATEWAY=10.0.0.1");
  EXPECT_EQ(root.read_file("/etc/hosts"), hosts);
  // One name server refused: the list stays as it was.
  EXPECT_EQ(root.read_file("/etc/resolv.conf"), resolv);
  const std::string network_after = root.read_file("/etc/sysconfig/network");
  EXPECT_EQ(line(network_after, "HOSTNAME"), line(network, "HOSTNAME"));
  EXPECT_EQ(line(network_after, "DOMAIN"), line(network, "DOMAIN"));
  EXPECT_EQ(network_after.find("PWNED"), std::string::npos);
  EXPECT_EQ(network_after.find("reboot"), std::string::npos);
}

TEST_F(SystemConfig, FailuresChangeNothingTheyCannotStandBehind) {
  // A file that exists but cannot be read is left as it is.
  fs::remove(root.path("/etc/hosts"));
  fs::create_directories(root.path("/etc/hosts"));
  EXPECT_EQ(SetSystemConfig(), 1);
  EXPECT_TRUE(fs::is_directory(root.path("/etc/hosts")));
  EXPECT_EQ(root.read_file("/etc/resolv.conf"), slurp(std::string(TORVEX_DEPLOY_EXPECTED) + "/etc/resolv.conf"));

  // The "Reply" mark cannot be saved (the file is a link): an error, so a
  // start does not reboot again and again.
  const std::string real = root.path("/srv/vclient.cfg");
  fs::create_directories(root.path("/srv"));
  fs::copy_file(std::string(TORVEX_DEPLOY_EXPECTED) + "/../fixtures/vclient.cfg", real);
  fs::remove(cfg());
  fs::create_symlink(real, cfg());
  EXPECT_EQ(SetSystemConfig(), -1);
  EXPECT_EQ(slurp(real).find("Config=Reply"), std::string::npos);

  fs::remove(cfg());
  EXPECT_EQ(SetSystemConfig(), -1);  // no file
  root.write_file(std::string(kInstallDir) + "/tmp/vclient.cfg", "[Global]\nConfig=Reply\n");
  EXPECT_EQ(SetSystemConfig(), 0);
}

}  // namespace
}  // namespace torvex::deploy
