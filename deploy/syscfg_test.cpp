/*
 * Exercises the reading, checking and applying of rivagent.conf, tmp/vclient.cfg and vclient.inp
 * on files under a temporary root, so the machine running the tests keeps its own. AgentConf
 * points the install directory into that root; SystemConfig builds on it with a simulated machine
 * whose network files the work orders change. A case writes an input file, calls one entry point,
 * then compares the answer, the global settings and whole file texts. Settings, trace, key file
 * and interface table are process-wide, so fixtures reset them or the case puts them back. Where
 * nothing may be written, some cases compare inode numbers too, since a replaced file can have the
 * same text.
 */
#include "deploy/syscfg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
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

// Takes a real path, unlike root.read_file and root.write_file, which take a system path and place
// it under the root. A file that does not open gives an empty string and no failure, so two
// missing files would compare equal.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps the permission bits and the set-id and sticky bits. A file that is missing gives 0, which
// differs from each mode the cases expect.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Settings back to their start values between cases.
void reset_settings() {
  // Ending the strings at their first byte is enough, as they are read as C strings. Trace flags
  // and the key file are not reset here: the cases that set them undo that in their last lines.
  szServerAddress[0] = szServerPort[0] = szMcastAddress[0] = szMcastPort[0] = szServerName[0] = '\0';
  g_nMcastTTL = 0;
  g_bUseMcast = g_bEncryptSessions = g_bRequireEncrypt = g_bSyncTimeWithServer = false;
  // These four start on and the switches above start off, so a case can see a change only when its
  // conf asks for the opposite of the start value.
  g_bGetApps = g_bGetServices = g_bGetDevices = g_bGetSmbios = true;
  g_strNic.clear();
}

// Each case gets its own root, which is removed from use with the fixture. szInstallDir outlives
// it, so SetUp has to set the directory again before anything reads a settings file.
class AgentConf : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_settings();
    // A directory that is too long leaves szInstallDir unchanged, which would be the previous
    // case's root. A fatal failure in SetUp keeps the case body from running, so no case works on
    // that old directory.
    ASSERT_TRUE(SetInstallDir(root.path(kInstallDir)));
  }
  // Replaces the whole file, so keys from an earlier call in the same case do not remain.
  void conf(const std::string& text) { root.write_file(std::string(kInstallDir) + "/rivagent.conf", text); }
  torvex::testing::TempRoot root;
};

TEST_F(AgentConf, ReadsTheSettings) {
  EXPECT_FALSE(GetIniFileVariables());  // no file: nothing changes
  EXPECT_TRUE(g_bGetApps);

  // The values differ in case on purpose: "yes" is not taken for SyncTimeWithServer, while "true"
  // in small letters turns RequireEncrypt on. With UseMCast=False the TCP address and port are
  // taken and ServerName stays as it was.
  conf("[General]\nSyncTimeWithServer=yes\nGetApps=False\nGetSmbios=TRUE\n"
       "[Transport]\nUseMCast=False\nTCPAddr=10.1.2.3\nTCPPort=402\nServerName=ignored\nNicEntry=eth1\n"
       "[Account]\nEncryptSessions=True\nRequireEncrypt=true\n");
  ASSERT_TRUE(GetIniFileVariables());
  EXPECT_FALSE(g_bSyncTimeWithServer);  // only "Yes" exactly
  EXPECT_FALSE(g_bGetApps);
  // The switch was on before the read, so this shows only that "TRUE" is not taken for off.
  EXPECT_TRUE(g_bGetSmbios);
  EXPECT_STREQ(szServerAddress, "10.1.2.3");
  EXPECT_STREQ(szServerPort, "402");
  EXPECT_STREQ(szServerName, "");
  EXPECT_EQ(g_strNic, "eth1");
  EXPECT_TRUE(g_bEncryptSessions);
  EXPECT_TRUE(g_bRequireEncrypt);
}

// A trace file the trust rule refuses (here a link) is not used, and the
// trace says so: "is OFF", never "is ON"; nothing reaches the link's target.
TEST_F(AgentConf, ATraceFileTheTraceMayNotWriteIsOff) {
  // The target exists and is empty before the links are made, so anything written through either
  // link would show in it.
  root.write_file("/var/log/target", "");
  ASSERT_EQ(symlink(root.path("/var/log/target").c_str(), root.path("/var/log/rivagent-debug").c_str()), 0);
  ASSERT_EQ(symlink(root.path("/var/log/target").c_str(), root.path("/var/log/rivagent-ip").c_str()), 0);
  // One flag covers both trace files, as each case gives two links or two plain names. The "said"
  // line is checked for the debug trace only.
  struct Case {
    const char* conf;
    const char* said;  // the switch's line
    bool on;
  } const cases[] = {
      {"DebugTraceFile=/var/log/rivagent-debug\nIPTraceFile=/var/log/rivagent-ip\n",
       "Debug Trace File /var/log/rivagent-debug is OFF.\n", false},
      {"DebugTraceFile=/var/log/rivagent-ok\nIPTraceFile=/var/log/rivagent-ip-ok\n",
       "Debug Trace File /var/log/rivagent-ok is ON.\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf);
    conf(std::string("[General]\nDebugTrace=True\n") + c.conf);
    ::testing::internal::CaptureStdout();
    // The ON or OFF line goes to standard output while the conf is read, so the capture has to
    // start before this call.
    ASSERT_TRUE(GetIniFileVariables());
    Trace.Out(17, "a line for the trace files\n");
    Trace.IPLog("Request=Ping\n");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(c.said), std::string::npos) << out;
    // Looks for the ending alone, so an ON line for either trace file would fail the refused case.
    EXPECT_EQ(out.find(" is ON.\n") != std::string::npos, c.on) << out;
    EXPECT_EQ(Trace.bLog, c.on);
    EXPECT_EQ(Trace.bLogIP, c.on);
    EXPECT_EQ(root.read_file("/var/log/target"), "");
    if (c.on) {
      EXPECT_NE(root.read_file("/var/log/rivagent-ok").find("a line for the trace files\n"), std::string::npos);
      // IPLog ends its entry with a line end of its own: the text passed in has one and the file
      // holds two.
      EXPECT_EQ(root.read_file("/var/log/rivagent-ip-ok"), "Request=Ping\n\n");
    }
  }
  // Trace is shared by the whole process. With the flags left on and the names set, later cases
  // would go on tracing to files of this root.
  Trace.bDebugFlag = Trace.bLog = Trace.bLogIP = false;
  Trace.SetDebugLogFile(nullptr);
  Trace.SetIPLogFile(nullptr);
}

TEST_F(AgentConf, KeyFileSetting) {
  // The file holds a well-formed pair from the start. Only its mode differs between the two reads,
  // so the first refusal can come from the mode alone.
  root.write_file("/etc/rivagent.key", format_key_file(builtin_keys()), 0644);
  conf("[Account]\nEncryptSessions=True\nKeyFile=/etc/rivagent.key\n");
  ASSERT_TRUE(GetIniFileVariables());
  EXPECT_EQ(CurrentKeys(), nullptr);  // others may read it: refused, no pair
  chmod(root.path("/etc/rivagent.key").c_str(), 0600);
  // The conf is the same as before, so this also shows that a refused key file is tried again at
  // the next read and not remembered as bad.
  ASSERT_TRUE(GetIniFileVariables());
  // A fatal check, because the next line reads through the pointer.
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

// Both places hold a file at first, and the one in tmp must win. A TCPAddr selects TCP: UseMCast
// becomes False and the multicast keys are emptied or set to 0, so the file's TTL=3 is dropped and
// MCastTTL goes from 8 to 0. Keys already in [Transport] keep their place, the others are added at
// its end, and [General] is untouched.
TEST_F(AgentConf, SettingsFileFromTmpIsMergedAndDeleted) {
  const std::string dir = root.path(kInstallDir) + "/";
  conf("[General]\nDebugTrace=False\n\n[Transport]\nUseMCast=True\nServerName=old\nMCastTTL=8\n");
  root.write_file(std::string(kInstallDir) + "/tmp/vclient.inp", "TCPAddr=10.9.8.7\nTCPPort=4021\nTTL=3\n");
  root.write_file(std::string(kInstallDir) + "/vclient.inp", "ConsoleName=not-this-one\n");
  ASSERT_TRUE(ReconfigureClientSettings(dir.c_str()));
  EXPECT_FALSE(fs::exists(dir + "tmp/vclient.inp"));
  // One call uses up one file. The other stays for a later call, which would otherwise lose its
  // settings.
  EXPECT_TRUE(fs::exists(dir + "vclient.inp"));
  EXPECT_EQ(slurp(dir + "rivagent.conf"),
            "[General]\nDebugTrace=False\n\n[Transport]\nUseMCast=False\nServerName=\nMCastTTL=0\nMCastPort=0\n"
            "MCastAddr=\nTCPAddr=10.9.8.7\nTCPPort=4021\n");

  // Then the one in the install directory: no TCP address, so multicast.
  root.write_file(std::string(kInstallDir) + "/vclient.inp", "ConsoleName=deploy1\nTTL=12\nMCastPort=402\n");
  ASSERT_TRUE(ReconfigureClientSettings(dir.c_str()));
  EXPECT_FALSE(fs::exists(dir + "vclient.inp"));
  // The reverse of the first merge: without a TCPAddr the TCP keys are cleared and multicast is
  // chosen. ConsoleName is written as ServerName and TTL=12 as MCastTTL=12.
  EXPECT_EQ(slurp(dir + "rivagent.conf"),
            "[General]\nDebugTrace=False\n\n[Transport]\nUseMCast=True\nServerName=deploy1\nMCastTTL=12\n"
            "MCastPort=402\nMCastAddr=\nTCPAddr=\nTCPPort=0\n");
  EXPECT_FALSE(ReconfigureClientSettings(dir.c_str()));  // nothing left to read
}

// The shipped profile's machine, laid out, with the install directory.
class SystemConfig : public AgentConf {
 protected:
  // The order matters: the base sets the install directory, then the machine is laid out, and the
  // conf and the server's file are written last so that their texts are the ones the cases compare
  // with.
  void SetUp() override {
    AgentConf::SetUp();
    // The interface table is process-wide. It is cleared before the new machine is laid out and
    // again in TearDown, so no case starts with what an earlier root left in it.
    CNicTbl::Reset();
    sim = std::make_unique<Simulator>(Profile::load(TORVEX_SIM_PROFILES "/default.profile"),
                                      std::vector<std::string>{"pci", "host"});
    sim->layout();
    conf("[General]\nDebugTrace=False\n\n[Transport]\nUseMCast=False\nTCPAddr=10.0.0.5\nTCPPort=402\n");
    root.write_file(std::string(kInstallDir) + "/tmp/vclient.cfg",
                    slurp(std::string(TORVEX_DEPLOY_EXPECTED) + "/../fixtures/vclient.cfg"));
  }
  void TearDown() override { CNicTbl::Reset(); }
  // The real path, for slurp, chmod and the filesystem calls. To write the file, the cases give
  // root.write_file the system path instead.
  std::string cfg() const { return root.path(std::string(kInstallDir) + "/tmp/vclient.cfg"); }
  std::unique_ptr<Simulator> sim;
};

// The names serve twice: as paths under the root and, added to TORVEX_DEPLOY_EXPECTED, as the
// files with the expected texts. AppliesTheServersFileOnce copies them into an array of five, so a
// name added here needs that array and its loops changed too.
const char* const kEtcFiles[] = {"/etc/hosts", "/etc/resolv.conf", "/etc/sysconfig/network",
                                 "/etc/sysconfig/network-scripts/ifcfg-eth0",
                                 "/etc/sysconfig/network-scripts/ifcfg-eth1"};

TEST_F(SystemConfig, AppliesTheServersFileOnce) {
  // Modes that differ from the 0644 expected of the network file, set before the call, so the
  // checks below can tell a mode that was kept from one given to a newly made file.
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
  // This mark is what makes the work order apply once: a file whose Config is Reply is answered
  // with 0 and not applied again, which the second call below relies on.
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
  const std::string ifcfg = root.read_file("/etc/sysconfig/network-scripts/ifcfg-eth0");
  // SetIPInfo is on but no address is given, and an absent DHCP switch reads as off, so the order
  // asks for a static interface and no more. That opens the way for the DNS part, where only
  // DOMAIN changes, and a domain alone answers 0.
  root.write_file(std::string(kInstallDir) + "/tmp/vclient.cfg",
                  "[TCP/IP]\nSetIPInfo=True\nSetDNSInfo=True\nDNS-Domain=other.example\n");
  // The interface is static already: its file does not change.
  EXPECT_EQ(SetSystemConfig(), 0);
  EXPECT_EQ(root.read_file("/etc/sysconfig/network-scripts/ifcfg-eth0"), ifcfg);
  // The first call marked the old file, so a new one is needed to be looked at. Here SetIPInfo is
  // off, and the DNS values of the section are skipped with it although SetDNSInfo is on.
  root.write_file(std::string(kInstallDir) + "/tmp/vclient.cfg",
                  "[Global]\nConfig=new\n[TCP/IP]\nSetIPInfo=False\nSetDNSInfo=True\nDNS-Domain=x.example\n");
  const std::string resolv = root.read_file("/etc/resolv.conf");
  EXPECT_EQ(SetSystemConfig(), 0);
  EXPECT_EQ(root.read_file("/etc/resolv.conf"), resolv);  // no DNS without SetIPInfo on the first interface
  // Still the domain of the first call: x.example was not taken.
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
  // The value is printed in brackets so that a blank or line end at its edge shows in a failure.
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
  // All texts are taken before the call, as the expected result is the machine as it was laid out
  // and not a fixed text.
  const std::string ifcfg_before = root.read_file(ifcfg);
  const std::string hosts = root.read_file("/etc/hosts");
  const std::string resolv = root.read_file("/etc/resolv.conf");
  const std::string network = root.read_file("/etc/sysconfig/network");
  // The interface keeps all its settings (its good gateway too), and
  // nothing else changes that needs a reboot.
  EXPECT_EQ(SetSystemConfig(), 0);
  EXPECT_EQ(root.read_file(ifcfg), ifcfg_before);
  // Gives the whole "KEY=value" line without its line end, or an empty string when there is none.
  // The search begins with a line end so that a longer key ending in the same letters does not
  // match, which also means that a key on the first line is not found.
  auto line = [](const std::string& file, const std::string& key) {
    const std::size_t at = file.find("\n" + key + "=");
    return at == std::string::npos ? std::string() : file.substr(at + 1, file.find('\n', at + 1) - at - 1);
  };
  EXPECT_EQ(root.read_file("/etc/hosts"), hosts);
  // One name server refused: the list stays as it was.
  EXPECT_EQ(root.read_file("/etc/resolv.conf"), resolv);
  const std::string network_after = root.read_file("/etc/sysconfig/network");
  // The three keys are compared singly, and the searches below cover the rest of the file for
  // pieces of the refused values.
  EXPECT_EQ(line(network_after, "GATEWAY"), line(network, "GATEWAY"));
  EXPECT_EQ(line(network_after, "HOSTNAME"), line(network, "HOSTNAME"));
  EXPECT_EQ(line(network_after, "DOMAIN"), line(network, "DOMAIN"));
  EXPECT_EQ(network_after.find("PWNED"), std::string::npos);
  EXPECT_EQ(network_after.find("reboot"), std::string::npos);
}

// One interface's values from its section: all of them (without the blanks
// around them), or none when one is refused; a reboot only when something
// changed.
TEST_F(SystemConfig, AnInterfaceTakesAllItsValuesOrNone) {
  const std::string eth0 = "/etc/sysconfig/network-scripts/ifcfg-eth0";
  const std::string eth1 = "/etc/sysconfig/network-scripts/ifcfg-eth1";
  const std::string network = "/etc/sysconfig/network";
  const std::string files[] = {eth0, eth1, network, "/etc/hosts", "/etc/resolv.conf"};
  std::map<std::string, std::string> start;
  for (const auto& f : files) start[f] = root.read_file(f);
  // The rows that expect no change by DHCP=True depend on eth1 starting this way, so a different
  // profile stops the case here and not with puzzling differences later.
  ASSERT_EQ(start[eth1], "DEVICE=eth1\nBOOTPROTO=dhcp\nONBOOT=yes\n");
  struct Case {
    const char* name;
    const char* cfg;
    int answer;
    const char* eth0;  // nullptr: as it was
    const char* eth1;
    const char* gateway;  // the network file's GATEWAY line, nullptr: as it was
  } const cases[] = {
      {"blanks around the values are not part of them",
       "[NicEntry1]\nSetIPInfo=True\nDHCP=False\nAddress=192.168.9.5 \nNetmask=\t255.255.255.0\n", 1, nullptr,
       "DEVICE=eth1\nBOOTPROTO=static\nONBOOT=yes\nNETMASK=255.255.255.0\nIPADDR=192.168.9.5\n", nullptr},
      {"a refused address keeps the interface by DHCP",
       "[NicEntry1]\nSetIPInfo=True\nDHCP=False\nAddress=192.168.9.5x\nNetmask=255.255.255.0\n", 0, nullptr, nullptr,
       nullptr},
      {"a refused gateway keeps the first interface and the network file",
       "[TCP/IP]\nSetIPInfo=True\nDHCP=False\nAddress=192.168.1.77\nGateway=192.168.1.254;reboot\n", 0, nullptr,
       nullptr, nullptr},
      {"a refused netmask, the others good",
       "[TCP/IP]\nSetIPInfo=True\nDHCP=False\nAddress=192.168.1.77\nNetmask=255.255.255.0\nthen more\n"
       "Gateway=192.168.1.254\n",
       0, nullptr, nullptr, nullptr},
      {"DHCP on an interface by DHCP already: nothing written, no reboot",
       "[NicEntry1]\nSetIPInfo=True\nDHCP=True\nAddress=not looked at\n", 0, nullptr, nullptr, nullptr},
      // The switches too: a blank after "True" does not make the interface
      // static with no address.
      {"DHCP=True with a blank after it", "[NicEntry1]\nSetIPInfo=True\nDHCP=True \n", 0, nullptr, nullptr, nullptr},
      {"blanks around the switches of a static interface turned to DHCP",
       "[TCP/IP]\nSetIPInfo=\tTrue\nDHCP= TRUE\t\n", 1, "DEVICE=eth0\nBOOTPROTO=dhcp\nBROADCAST=192.168.1.255\nONBOOT=yes\n",
       nullptr, nullptr},
      {"a DHCP value that is neither True nor False is refused",
       "[NicEntry1]\nSetIPInfo=True\nDHCP=yes\nAddress=192.168.9.5\n", 0, nullptr, nullptr, nullptr},
      {"the values the interface has", "[TCP/IP]\nSetIPInfo=True\nDHCP=False\nAddress=192.168.1.10\nNetmask=255.255.255.0\n",
       0, nullptr, nullptr, nullptr},
      {"a new gateway", "[TCP/IP]\nSetIPInfo=True\nDHCP=False\nGateway= 192.168.1.254\n", 1,
       "DEVICE=eth0\nBOOTPROTO=static\nIPADDR=192.168.1.10\nNETMASK=255.255.255.0\nBROADCAST=192.168.1.255\nONBOOT=yes\n"
       "GATEWAY=192.168.1.254\n",
       nullptr, "GATEWAY=192.168.1.254"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from the laid-out machine. Without this, a row that expects no change would
    // be judged on what an earlier row wrote.
    for (const auto& f : files) root.write_file(f, start[f]);
    // Writing the file anew also removes the Reply mark of the previous row, which would make the
    // call answer 0 without looking at the values.
    root.write_file(std::string(kInstallDir) + "/tmp/vclient.cfg", c.cfg);
    EXPECT_EQ(SetSystemConfig(), c.answer);
    EXPECT_EQ(root.read_file(eth0), c.eth0 != nullptr ? c.eth0 : start[eth0]);
    EXPECT_EQ(root.read_file(eth1), c.eth1 != nullptr ? c.eth1 : start[eth1]);
    const std::string net = root.read_file(network);
    if (c.gateway != nullptr) {
      EXPECT_NE(net.find(std::string("\n") + c.gateway + "\n"), std::string::npos) << net;
    } else {
      EXPECT_EQ(net, start[network]);
    }
    EXPECT_EQ(root.read_file("/etc/hosts"), start["/etc/hosts"]);
    EXPECT_EQ(root.read_file("/etc/resolv.conf"), start["/etc/resolv.conf"]);
  }
}

// A work order that repeats what the machine has already changes nothing:
// no file is rewritten and the machine is not rebooted, in each way its files
// may say it (the first interface's gateway in the network file alone or in
// its own file, "none" for a static interface, quoted values, the domain
// among others in the resolver's lists, the loopback line's names spaced out).
// What does change is still written, and reboots.
TEST_F(SystemConfig, AWorkOrderThatRepeatsTheSettingsChangesNothing) {
  const std::string eth0 = "/etc/sysconfig/network-scripts/ifcfg-eth0";
  const std::string eth1 = "/etc/sysconfig/network-scripts/ifcfg-eth1";
  const std::string files[] = {eth0, eth1, "/etc/sysconfig/network", "/etc/hosts", "/etc/resolv.conf"};
  const std::string repeat =
      "[TCP/IP]\nSetIPInfo=True\nDHCP=False\nAddress=192.168.1.10\nNetmask=255.255.255.0\nGateway=192.168.1.1\n"
      "SetDNSInfo=True\nDNS-Server-Count=2\nDNS-Server0=192.168.1.2\nDNS-Server1=192.168.1.3\nDNS-Host=txserver\n"
      "DNS-Domain=lab.example\n[NicEntry1]\nSetIPInfo=True\nDHCP=True\n";
  // A layout replaces only the files it names; the others come from the laid-out machine. The
  // change lines are added to a [TCP/IP] section that already asks for a static address.
  struct Layout {
    const char* name;
    std::map<std::string, std::string> files;  // over the laid-out machine's
    const char* change;                        // [TCP/IP] lines of a real change
    const char* eth0_after;                    // eth0's file after it
    const char* gateway_after;                 // the network file's GATEWAY line after it
  } const layouts[] = {
      {"as laid out: the gateway in the network file alone", {}, "Gateway=192.168.1.254\n",
       "DEVICE=eth0\nBOOTPROTO=static\nIPADDR=192.168.1.10\nNETMASK=255.255.255.0\nBROADCAST=192.168.1.255\n"
       "ONBOOT=yes\nGATEWAY=192.168.1.254\n",
       "GATEWAY=192.168.1.254"},
      {"quoted values, \"none\" for static, the gateway in the interface's file",
       {{eth0, "DEVICE=eth0\nBOOTPROTO=none\nIPADDR=\"192.168.1.10\"\nNETMASK='255.255.255.0'\nGATEWAY=\"192.168.1.1\"\n"
               "ONBOOT=yes\n"},
        {eth1, "DEVICE=eth1\nBOOTPROTO=\"dhcp\"\nONBOOT=yes\n"},
        {"/etc/sysconfig/network", "NETWORKING=yes\nHOSTNAME=\"txserver\"\nDOMAIN='lab.example'\n"},
        {"/etc/resolv.conf",
         "domain other.example lab.example\nnameserver 192.168.1.2\nnameserver 192.168.1.3\n"
         "search lab.example other.example\noptions timeout:2\n"},
        {"/etc/hosts", "127.0.0.1   txserver   localhost\n"}},
       "Address=192.168.1.11\n",
       "DEVICE=eth0\nBOOTPROTO=none\nIPADDR=192.168.1.11\nNETMASK='255.255.255.0'\nGATEWAY=\"192.168.1.1\"\n"
       "ONBOOT=yes\n",
       nullptr},
  };
  // Tells a file that was replaced by one with the same text from a file that was left alone. A
  // missing file gives 0.
  auto inode = [&](const std::string& f) {
    struct stat st {};
    return stat(root.path(f).c_str(), &st) == 0 ? st.st_ino : 0;
  };
  std::map<std::string, std::string> laid_out;
  for (const auto& f : files) laid_out[f] = root.read_file(f);
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.name);
    for (const auto& f : files) root.write_file(f, l.files.count(f) != 0 ? l.files.at(f) : laid_out[f]);
    std::map<std::string, std::pair<ino_t, std::string>> before;
    // Taken after the layout is written and before the call, as preparing the files may itself
    // change their inode numbers.
    for (const auto& f : files) before[f] = {inode(f), root.read_file(f)};
    root.write_file(std::string(kInstallDir) + "/tmp/vclient.cfg", repeat);
    EXPECT_EQ(SetSystemConfig(), 0);
    for (const auto& f : files) {
      EXPECT_EQ(root.read_file(f), before[f].second) << f;
      EXPECT_EQ(inode(f), before[f].first) << f << " rewritten";
    }
    // An order that changes nothing is marked as done all the same, so it is not taken up again at
    // the next start.
    EXPECT_NE(slurp(cfg()).find("Config=Reply"), std::string::npos);

    root.write_file(std::string(kInstallDir) + "/tmp/vclient.cfg",
                    std::string("[TCP/IP]\nSetIPInfo=True\nDHCP=False\n") + l.change);
    EXPECT_EQ(SetSystemConfig(), 1);
    EXPECT_EQ(root.read_file(eth0), l.eth0_after);
    const std::string network = root.read_file("/etc/sysconfig/network");
    if (l.gateway_after != nullptr) {
      EXPECT_NE(network.find(std::string("\n") + l.gateway_after + "\n"), std::string::npos) << network;
    } else {
      EXPECT_EQ(network, before["/etc/sysconfig/network"].second);
    }
  }
}

// A work order is judged on what the machine's files say as the shell that
// reads them does, in every file it writes: a key given twice by its last
// line, a value by itself without the comment after it or its quotes, the
// first interface's gateway in its own file and in the network file. A file
// that says the order's values is left alone (no reboot); one that says
// another is rewritten, keeping its comments, and the machine reboots.
TEST_F(SystemConfig, FilesAreJudgedAsTheShellReadsThem) {
  // The same order is used in each row; only what the two files say beforehand differs, so the
  // answer depends on how they are read.
  const std::string eth0 = "/etc/sysconfig/network-scripts/ifcfg-eth0", network = "/etc/sysconfig/network";
  const std::string order =
      "[TCP/IP]\nSetIPInfo=True\nDHCP=False\nAddress=192.168.1.10\nNetmask=255.255.255.0\nGateway=192.168.1.1\n";
  const std::string own_gw = "DEVICE=eth0\nBOOTPROTO=static\nIPADDR=192.168.1.10\nNETMASK=255.255.255.0\n"
                             "GATEWAY=192.168.1.1\nONBOOT=yes\n";
  // Has neither an address nor a gateway: the row that uses it adds the address, so that the
  // gateway stands in the network file alone.
  const std::string no_gw = "DEVICE=eth0\nBOOTPROTO=static\nNETMASK=255.255.255.0\nONBOOT=yes\n";
  // With IPADDR given as .10 and then .99, the last line counts: the answer is 1 and only that
  // line changes. With .99 first and .10 last the answer is 0. A value split by a backslash,
  // "192.168.1." and "10", is joined and equals the order's. After an unclosed quote in NAME, the
  // IPADDR line below belongs to that quote, so a new IPADDR goes in before NAME, where the shell
  // does read it.
  struct Case {
    const char* name;
    std::string eth0, network;
    int answer;
    const char* eth0_after;     // nullptr: as it was, not rewritten
    const char* network_after;  // nullptr: as it was, not rewritten
  } const cases[] = {
      {"another gateway in the network file", own_gw, "NETWORKING=yes\nHOSTNAME=txserver\nGATEWAY=192.168.1.254\n", 1,
       nullptr, "NETWORKING=yes\nHOSTNAME=txserver\nGATEWAY=192.168.1.1\n"},
      {"the same gateway in both", own_gw, "NETWORKING=yes\nGATEWAY=\"192.168.1.1\"\n", 0, nullptr, nullptr},
      {"another gateway in the interface's file, the order's in the network file",
       "DEVICE=eth0\nIPADDR=192.168.1.10\nNETMASK=255.255.255.0\nGATEWAY=192.168.1.254\nBOOTPROTO=static\n",
       "NETWORKING=yes\nGATEWAY=192.168.1.1\n", 1,
       "DEVICE=eth0\nIPADDR=192.168.1.10\nNETMASK=255.255.255.0\nGATEWAY=192.168.1.1\nBOOTPROTO=static\n", nullptr},
      {"a key given twice: the last line is the one in force",
       "DEVICE=eth0\nBOOTPROTO=static\nIPADDR=192.168.1.10\nNETMASK=255.255.255.0\nIPADDR=192.168.1.99\n",
       "GATEWAY=192.168.1.1\n", 1,
       "DEVICE=eth0\nBOOTPROTO=static\nIPADDR=192.168.1.10\nNETMASK=255.255.255.0\nIPADDR=192.168.1.10\n", nullptr},
      {"a key given twice, the order's value last",
       "DEVICE=eth0\nBOOTPROTO=static\nIPADDR=192.168.1.99\nNETMASK=255.255.255.0\nIPADDR=192.168.1.10\n",
       "GATEWAY=192.168.1.1\nGATEWAY=192.168.1.254\nGATEWAY=192.168.1.1\n", 0, nullptr, nullptr},
      {"a comment after the same value", "BOOTPROTO=static # set by hand\nIPADDR=192.168.1.10 # office\n"
       "NETMASK='255.255.255.0'\t# /24\n",
       "GATEWAY=192.168.1.1  # the router\n", 0, nullptr, nullptr},
      {"a changed value keeps its comment", "BOOTPROTO=static\nIPADDR=192.168.1.20 # office\nNETMASK=255.255.255.0\n",
       "GATEWAY=192.168.1.1 # the router\n", 1, "BOOTPROTO=static\nIPADDR=192.168.1.10 # office\nNETMASK=255.255.255.0\n",
       nullptr},
      {"a value the shell makes from something else is not taken as the order's",
       "BOOTPROTO=static\nIPADDR=192.168.1.10$SUFFIX\nNETMASK=255.255.255.0\n", "GATEWAY=192.168.1.1\n", 1,
       "BOOTPROTO=static\nIPADDR=192.168.1.10\nNETMASK=255.255.255.0\n", nullptr},
      {"the gateway in the network file alone", no_gw + "IPADDR=192.168.1.10\n", "GATEWAY=192.168.1.1\n", 0, nullptr,
       nullptr},
      {"an exported assignment last is the one in force",
       "DEVICE=eth0\nBOOTPROTO=static\nIPADDR=192.168.1.10\nNETMASK=255.255.255.0\nexport IPADDR=192.168.1.99\n",
       "GATEWAY=192.168.1.1\n", 1,
       "DEVICE=eth0\nBOOTPROTO=static\nIPADDR=192.168.1.10\nNETMASK=255.255.255.0\nexport IPADDR=192.168.1.10\n", nullptr},
      {"an address the shell reads inside a quote the file never closes",
       "DEVICE=eth0\nBOOTPROTO=static\nNETMASK=255.255.255.0\nNAME=\"office\nIPADDR=192.168.1.10\n",
       "GATEWAY=192.168.1.1\n", 1,
       "DEVICE=eth0\nBOOTPROTO=static\nNETMASK=255.255.255.0\nIPADDR=192.168.1.10\nNAME=\"office\nIPADDR=192.168.1.10\n",
       nullptr},
      {"a line continued with a backslash is one value",
       "DEVICE=eth0\nBOOTPROTO=static\nIPADDR=192.168.1.\\\n10\nNETMASK=255.255.255.0\n", "GATEWAY=192.168.1.1\n", 0,
       nullptr, nullptr},
  };
  auto inode = [&](const std::string& f) {
    struct stat st {};
    return stat(root.path(f).c_str(), &st) == 0 ? st.st_ino : 0;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root.write_file(eth0, c.eth0);
    root.write_file(network, c.network);
    // Read after both files are in place, so a difference later can come only from the call.
    const ino_t eth0_ino = inode(eth0), network_ino = inode(network);
    root.write_file(std::string(kInstallDir) + "/tmp/vclient.cfg", order);
    EXPECT_EQ(SetSystemConfig(), c.answer);
    if (c.eth0_after == nullptr) {
      EXPECT_EQ(root.read_file(eth0), c.eth0);
      // Equal text is not enough here: a file that already says the order's values must not be
      // written at all.
      EXPECT_EQ(inode(eth0), eth0_ino) << "rewritten";
    } else {
      EXPECT_EQ(root.read_file(eth0), c.eth0_after);
    }
    if (c.network_after == nullptr) {
      EXPECT_EQ(root.read_file(network), c.network);
      EXPECT_EQ(inode(network), network_ino) << "rewritten";
    } else {
      EXPECT_EQ(root.read_file(network), c.network_after);
    }
  }
}

// Where the interface files cannot be written (a system whose files lie
// elsewhere), nothing was changed: no reboot.
TEST_F(SystemConfig, SettingsThatCannotBeWrittenDoNotReboot) {
  fs::remove_all(root.path("/etc/sysconfig/network-scripts"));
  root.write_file(std::string(kInstallDir) + "/tmp/vclient.cfg",
                  "[TCP/IP]\nSetIPInfo=True\nDHCP=False\nAddress=192.168.1.11\n");
  // A reboot is answered for what was written, not for what was asked. Otherwise such a machine
  // would reboot with nothing new to take up.
  EXPECT_EQ(SetSystemConfig(), 0);
  // The directory is not created either, as that would leave interface files where this system
  // does not keep them.
  EXPECT_FALSE(fs::exists(root.path("/etc/sysconfig/network-scripts")));
}

// What goes into rivagent.conf passes the same checks: a refused value
// leaves the agent's settings as they were.
TEST_F(SystemConfig, TheAgentsOwnSettingsTakeOnlyCheckedValues) {
  // Both conf ports are 402 here or by default, so a row that gives no TCPPort keeps 402.
  const std::string base = "[General]\nDebugTrace=False\n\n[Transport]\nUseMCast=False\nTCPAddr=10.0.0.5\nTCPPort=402\n";
  // The switch chooses which keys are looked at: with UseMCast=False the bad MCastAddr does no
  // harm. "deploy.example" has 14 characters and fits the 16-byte address field;
  // "deploy.plant.example" is a valid host name but has 20 and is refused. With multicast chosen,
  // an MCastTTL that is not given is written as 32 and an MCastPort as 402. Port 65535 passes and
  // 65536 does not.
  struct Case {
    const char* settings;  // [ConfigSettings] lines
    const char* conf;      // rivagent.conf after; nullptr: as it was
  } const cases[] = {
      {"UseMCast=False\nTCPAddr= 192.168.7.9\t\nTCPPort=4020\n",
       "[General]\nDebugTrace=False\n\n[Transport]\nUseMCast=False\nTCPAddr=192.168.7.9\nTCPPort=4020\n"},
      {"UseMCast=False\nTCPAddr=deploy.example\nMCastAddr=not read\n",
       "[General]\nDebugTrace=False\n\n[Transport]\nUseMCast=False\nTCPAddr=deploy.example\nTCPPort=402\n"},
      {"UseMCast=False\nTCPAddr=10.0.0.9\ntouch /PWNED\n", nullptr},  // a continuation line
      {"UseMCast=False\nTCPAddr=deploy.plant.example\n", nullptr},  // 20 characters: no room for them
      {"UseMCast=False\nTCPAddr=$(reboot)\n", nullptr},
      {"UseMCast=True\nMCastServer=deploy1\nMCastAddr=225.1.2.4\nMCastTTL=4\n",
       "[General]\nDebugTrace=False\n\n[Transport]\nUseMCast=True\nTCPAddr=10.0.0.5\nTCPPort=402\nServerName=deploy1\n"
       "MCastTTL=4\nMCastPort=402\nMCastAddr=225.1.2.4\n"},
      {"UseMCast=True\nMCastServer=x`id`\nMCastAddr=225.1.2.4\n", nullptr},
      // The switch without the blanks around it; one that is neither True
      // nor False chooses nothing.
      {"UseMCast=True \nMCastServer=deploy1\nMCastAddr=225.1.2.4\n",
       "[General]\nDebugTrace=False\n\n[Transport]\nUseMCast=True\nTCPAddr=10.0.0.5\nTCPPort=402\nServerName=deploy1\n"
       "MCastTTL=32\nMCastPort=402\nMCastAddr=225.1.2.4\n"},
      {"UseMCast=on\nMCastServer=deploy1\nTCPAddr=10.0.0.9\n", nullptr},
      // Numbers: whole, and within a port's or a time-to-live's range.
      {"UseMCast=False\nTCPAddr=10.0.0.9\nTCPPort= 65535\n",
       "[General]\nDebugTrace=False\n\n[Transport]\nUseMCast=False\nTCPAddr=10.0.0.9\nTCPPort=65535\n"},
      {"UseMCast=False\nTCPAddr=10.0.0.9\nTCPPort=65536\n", nullptr},  // would wrap to port 0
      {"UseMCast=False\nTCPAddr=10.0.0.9\nTCPPort=-1\n", nullptr},
      {"UseMCast=False\nTCPAddr=10.0.0.9\nTCPPort=4020x\n", nullptr},
      {"UseMCast=True\nMCastServer=deploy1\nMCastTTL=256\n", nullptr},
      {"UseMCast=True\nMCastServer=deploy1\nMCastPort=99999999\n", nullptr},
      {"UseMCast=True\nMCastServer=deploy1\nMCastAddr=225.1.2.4 x\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    conf(base);
    // UpdateSettings=True stands in front of each row, so a conf that stays as it was comes from a
    // refused value and not from a section that was switched off.
    root.write_file(std::string(kInstallDir) + "/tmp/vclient.cfg",
                    std::string("[ConfigSettings]\nUpdateSettings=True\n") + c.settings);
    // Changes to the agent's own settings do not need a reboot, so the answer is 0 for the
    // accepted rows as well as the refused ones.
    EXPECT_EQ(SetSystemConfig(), 0);
    EXPECT_EQ(root.read_file(std::string(kInstallDir) + "/rivagent.conf"), c.conf != nullptr ? c.conf : base);
  }

  // A settings file with a refused value: refused whole, and kept.
  const std::string dir = root.path(kInstallDir) + "/";
  for (const char* inp : {"TCPAddr=10.9.8.7;reboot\nTCPPort=4021\n", "ConsoleName=a b\n", "MCastAddr=225.1.2\n",
                          "TCPAddr=10.9.8.7\nTCPPort=65536\n", "TCPAddr=10.9.8.7\nTCPPort=402 x\n",
                          "ConsoleName=deploy1\nTTL=300\n", "ConsoleName=deploy1\nMCastPort=-402\n"}) {
    SCOPED_TRACE(inp);
    conf(base);
    root.write_file(std::string(kInstallDir) + "/vclient.inp", inp);
    EXPECT_FALSE(ReconfigureClientSettings(dir.c_str()));
    EXPECT_EQ(root.read_file(std::string(kInstallDir) + "/rivagent.conf"), base);
    // The file is deleted only after its values were taken, so after a refusal it is still there
    // to be corrected.
    EXPECT_EQ(root.read_file(std::string(kInstallDir) + "/vclient.inp"), inp);
  }
}

TEST_F(SystemConfig, FailuresChangeNothingTheyCannotStandBehind) {
  // A file that exists but cannot be read is left as it is.
  fs::remove(root.path("/etc/hosts"));
  // A directory under the name exists but cannot be read as a file, and does so even for a user
  // whom file modes do not stop.
  fs::create_directories(root.path("/etc/hosts"));
  // One file that cannot be handled does not hold up the rest: the resolver's file is still
  // written below, and the interface changes still ask for the reboot.
  EXPECT_EQ(SetSystemConfig(), 1);
  EXPECT_TRUE(fs::is_directory(root.path("/etc/hosts")));
  EXPECT_EQ(root.read_file("/etc/resolv.conf"), slurp(std::string(TORVEX_DEPLOY_EXPECTED) + "/etc/resolv.conf"));

  // The "Reply" mark cannot be saved (the file is a link): an error, so a
  // start does not reboot again and again.
  const std::string real = root.path("/srv/vclient.cfg");
  fs::create_directories(root.path("/srv"));
  fs::copy_file(std::string(TORVEX_DEPLOY_EXPECTED) + "/../fixtures/vclient.cfg", real);
  // The call above marked the old file. A fresh copy of the fixture has no mark, so the next call
  // gets as far as saving it.
  fs::remove(cfg());
  fs::create_symlink(real, cfg());
  EXPECT_EQ(SetSystemConfig(), -1);
  // The link was not followed for writing: the file it points to has no mark.
  EXPECT_EQ(slurp(real).find("Config=Reply"), std::string::npos);

  // Removes the link alone, which leaves no file under the name the next call opens.
  fs::remove(cfg());
  EXPECT_EQ(SetSystemConfig(), -1);  // no file
  // The mark by itself is enough for the answer 0, without any section to apply.
  root.write_file(std::string(kInstallDir) + "/tmp/vclient.cfg", "[Global]\nConfig=Reply\n");
  EXPECT_EQ(SetSystemConfig(), 0);
}

}  // namespace
}  // namespace torvex::deploy
