#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/devseam/bios.h"
#include "platform/root.h"
#include "platform/testing/temp_root.h"
#include "sim/profile.h"
#include "sim/simulator.h"

namespace {

namespace fs = std::filesystem;
using torvex::sim::Profile;
using torvex::sim::ProfileError;
using torvex::sim::Simulator;

TEST(Profile, SectionsKeysAndNumbers) {
  Profile p = Profile::parse(
      "# server\n[system]\nname = \"A B\"   # trailing comment\nline = \"I: #EPs= 1\"\n\n[pci 00:0e.0]\n"
      "vendor = 0x1000\ncfg = 40: 01\ncfg = 44: 02\n",
      "p");
  ASSERT_EQ(p.sections().size(), 2u);
  EXPECT_EQ(p.first("system")->get("name"), "A B");
  EXPECT_EQ(p.first("system")->get("line"), "I: #EPs= 1");  // a quoted value keeps its "#"
  const auto* pci = p.of_type("pci").at(0);
  EXPECT_EQ(pci->arg, "00:0e.0");
  EXPECT_EQ(pci->get_uint("vendor", 0xFFFF), 0x1000u);
  EXPECT_EQ(pci->get_uint("device", 7, 0xFFFF), 7u);
  EXPECT_EQ(pci->all("cfg"), (std::vector<std::string>{"40: 01", "44: 02"}));
}

TEST(Profile, NumbersAboveTheirBoundAreRefused) {
  struct Case {
    const char* text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"3", 3, 3},   {"4", 3, std::nullopt},   {"9", 0, std::nullopt}, {"0xF", 0xE, std::nullopt},
      {"0xE", 0xE, 0xE}, {"256", 255, std::nullopt}, {"18446744073709551615", ~0ull, ~0ull},
      {"18446744073709551616", ~0ull, std::nullopt}, {"12a", 999, std::nullopt}, {"", 9, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(torvex::sim::parse_uint(c.text, c.max), c.value) << c.text << " / " << c.max;
}

TEST(Profile, ErrorsNameFileAndLine) {
  struct Case {
    const char* text;
    const char* where;
    bool pci_model;  // error found when the PCI model is built
  } cases[] = {
      {"[system\nname = x\n", "p:1:", false},
      {"name = x\n", "p:1:", false},
      {"[system]\nname\n", "p:2:", false},
      {"[system]\n\n= 3\n", "p:3:", false},
      {"[pci 00:0e.0]\nvendor = 0x10000\ndevice = 1\n", "p:2:", true},  // above 0xffff
      {"[pci 00:0e.0]\nvendor = 1\ndevice = 1\nvendr = 2\n", "p:4:", true},
      {"[pci 00:40.0]\nvendor = 1\ndevice = 1\n", "p:1:", true},  // device above 0x1f
      {"[pci 00:01.0]\nvendor = 1\n", "p:1:", true},             // no device id
      {"[pci 00:01.0]\nvendor = 1\ndevice = 1\n[pci 00:01.0]\nvendor = 1\ndevice = 2\n", "p:4:", true},
      {"[pci 00:01.0]\nvendor = 1\ndevice = 1\nclass = 0x060400\nsecondary = 0\n", "p:5:", true},
      {"[pci 00:01.0]\nvendor = 1\ndevice = 1\ncfg = 40: 0g\n", "p:4:", true},
      {"[system]\n[file /etc/../../outside]\nline = x\n", "p:2:", true},  // stays inside the root
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    torvex::testing::TempRoot root;
    try {
      Profile p = Profile::parse(c.text, "p");
      if (c.pci_model) Simulator(std::move(p), {"pci"}).layout();
      ADD_FAILURE() << "no error";
    } catch (const ProfileError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.where, 0), 0u) << e.what();
    }
  }
}

std::string run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int st = pclose(f);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

class DefaultServer : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = std::make_unique<Simulator>(Profile::load(TORVEX_SIM_PROFILES "/default.profile"),
                                      std::vector<std::string>{"pci"});
    sim->start();
  }
  torvex::testing::TempRoot root;
  std::unique_ptr<Simulator> sim;
};

TEST_F(DefaultServer, LaysOutTheRoot) {
  // The BIOS32 header: signature, entry, a checksum that sums to zero.
  auto hdr = sim->read_memory(0xFD6A0, 16);
  ASSERT_EQ(hdr.size(), 16u);
  EXPECT_EQ(std::string(hdr.begin(), hdr.begin() + 4), "_32_");
  unsigned sum = 0;
  for (auto b : hdr) sum += b;
  EXPECT_EQ(sum & 0xFF, 0u);
  EXPECT_EQ(hdr[4] | hdr[5] << 8 | hdr[6] << 16, 0xFD6B0);

  struct stat st{};
  ASSERT_EQ(stat(root.path("/dev/mem").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0x1000000);
  ASSERT_EQ(stat(root.path("/dev/vqxbios").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_TRUE(fs::is_directory(root.path("/opt/torvex/storage")));
  EXPECT_TRUE(fs::is_directory(root.path("/var/spool/torvex/server/registry")));
  EXPECT_EQ(root.read_file("/etc/redhat-release"), "Red Hat Linux Advanced Server release 2.1AS (Pensacola)\n");
  // The shipped machine's health driver publishes /proc/vqxpci; the
  // simulator prints the text it stands for.
  EXPECT_FALSE(fs::exists(root.path("/proc/vqxpci")));
  EXPECT_NE(sim->run_command({"vqxpci", "text"}).find(" 0\t e\t 0\t60\tdeb8 3\n"), std::string::npos);
  // Slot 5 is routed but empty: its entry is listed, its device answers FFFFh.
  EXPECT_NE(sim->run_command({"vqxpci", "text"}).find(" 0\t 5\t 0\t64\tdeb8 5\n"), std::string::npos);
  EXPECT_EQ(sim->run_command({"pci-read", "00:05.0", "0"}), "0xffffffff\n");
}

TEST_F(DefaultServer, LspciStandInShowsTheProfile) {
  const std::string lspci = torvex::find_tool("lspci");
  ASSERT_EQ(lspci, root.path("/usr/bin/lspci"));
  std::string x = run(lspci + " -x");
  EXPECT_EQ(x.rfind("00:00.0 Host bridge: Torvex host bridge (rev 13)\n"
                    "00: 66 11 12 00 07 00 90 02 13 00 00 06 00 40 80 00\n",
                    0),
            0u)
      << x;
  EXPECT_NE(x.find("00:0e.1 SCSI storage controller: Ultra3 SCSI controller (rev 01)\n"), std::string::npos);
  EXPECT_NE(x.find("\n30: 00 00 00 00 00 00 00 00 00 00 00 00 0b 01 00 00\n\n00:0e.0"), std::string::npos);
  std::string n = run(lspci + " -n");
  EXPECT_NE(n.find("02:04.0 0104: 0e11:b060 (rev 01)\n"), std::string::npos) << n;
  std::string xxx = run(lspci + " -xxx");
  EXPECT_NE(xxx.find("\nf0: "), std::string::npos);
}

TEST_F(DefaultServer, DangerousToolsOnlyRecord) {
  int status = -1;
  run(torvex::find_tool("reboot") + " -f now", &status);
  EXPECT_EQ(status, 0);
  run("echo 'disk failed' | " + torvex::find_tool("mailx") + " -s 'it is \"quoted\"' root", &status);
  EXPECT_EQ(status, 0);
  const std::string calls = "reboot -f now\nmailx -s it is \"quoted\" root\n| disk failed\n";
  EXPECT_EQ(root.read_file("/var/log/torvexsim/tools.log"), calls);
  EXPECT_EQ(sim->run_command({"show", "tools"}), "[tools]\n" + calls);
}

// Tools called at the same time (an agent's xmessage in the background while
// it runs wall) each leave whole records in the tool log, never pieces of one
// inside another.
TEST(ToolLog, ToolsCalledTogetherKeepTheirRecordsWhole) {
  torvex::testing::TempRoot root;
  Simulator sim(Profile::load(TORVEX_SIM_PROFILES "/default.profile"), std::vector<std::string>{"host"});
  sim.start();
  const std::string args = " a1 a2 a3 a4 a5 a6 a7 a8";
  const std::vector<std::pair<std::string, std::string>> tools = {
      {"DISPLAY=:0 " + torvex::find_tool("xmessage") + args, "xmessage DISPLAY=:0" + args},
      {torvex::find_tool("rpm") + " -i" + args, "rpm -i" + args},
      {"echo text | " + torvex::find_tool("wall") + args, "wall" + args + "\n| text"},
      {torvex::find_tool("telinit") + args, "telinit" + args},
  };
  std::string script;
  for (const auto& [cmd, record] : tools)
    for (int i = 0; i < 25; ++i) script += "(" + cmd + ") &\n";
  int status = -1;
  run(script + "wait", &status);
  EXPECT_EQ(status, 0);
  std::string log = root.read_file("/var/log/torvexsim/tools.log");
  for (const auto& [cmd, record] : tools) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = log.find(record + "\n", at)) != std::string::npos; at += record.size()) ++n;
    EXPECT_EQ(n, 25u) << cmd;
  }
  std::size_t lines = std::count(log.begin(), log.end(), '\n');
  EXPECT_EQ(lines, 5u * 25u) << log;
}

// The older machine is the shipped one with a different ROM history: its
// POST codes, its last abnormal end, its memory error logs and no integrated
// management log. Anything else
// added to the shipped machine (a device, a record's mechanism) must reach it
// too, or a driver or agent that needs it does not start there.
TEST(Profile, LegacyIsTheShippedMachineWithItsOwnRomHistory) {
  // The older machine is an EISA server: no SMBIOS, its EISA mark, ROM date
  // (in JXHCSM only on the shipped one) and configuration, the older ROM's
  // records of its features and micro-patches, and the board-id lines of its
  // EISA boards.
  auto eisa_only = [](const torvex::sim::Section& s) {
    return s.type == "smbios" || s.type == "eisa" || s.type == "eisa-slot" || s.type == "eisa-function" ||
           (s.type == "memory" && (s.arg == "0xFFFD9" || s.arg == "0xFFFF5")) ||
           (s.type == "romtable" && (s.arg == "5" || s.arg == "7" || s.arg == "18" || s.arg == "128"));
  };
  auto eisa_board_line = [](const torvex::sim::Section& s, const std::string& key, std::string value) {
    if (!value.empty() && value[0] == '"') value.erase(0, 1);
    return s.type == "file" && s.arg == "/opt/torvex/server/etc/vqxbssa.txt" && key == "line" &&
           (value.rfind("BOARD ", 0) == 0 || value.rfind("MACHINE  EISA ", 0) == 0);
  };
  auto rest = [&](const Profile& p) {
    std::vector<std::string> lines;
    for (const auto& s : p.sections()) {
      if (s.type == "romlog" || eisa_only(s)) continue;
      const std::string header = "[" + s.type + (s.arg.empty() ? "" : " " + s.arg) + "]";
      lines.push_back(header);
      for (const auto& [key, value] : s.entries)
        if (!(key == "ev" && (value.rfind("JXHPMS ", 0) == 0 || value.rfind("JXHCSM ", 0) == 0)) &&
            !(key == "text" && value.rfind("ABEND ", 0) == 0) &&
            !(s.type == "rom" && (key == "iml" || key == "evt_log")) &&
            !eisa_board_line(s, key, value))
          lines.push_back(header + " " + key + " = " + value);
    }
    return lines;
  };
  const Profile shipped = Profile::load(TORVEX_SIM_PROFILES "/default.profile");
  const Profile legacy = Profile::load(TORVEX_SIM_PROFILES "/legacy.profile");
  const auto a = rest(shipped), b = rest(legacy);
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  EXPECT_EQ(i < a.size() ? a[i] : "(end)", i < b.size() ? b[i] : "(end)") << "first difference, line " << i;
  EXPECT_NE(legacy.first("romlog"), nullptr);
  EXPECT_EQ(legacy.first("rom")->get("evt_log", "yes"), "no");
  EXPECT_EQ(legacy.first("smbios"), nullptr);
  EXPECT_NE(legacy.first("eisa-slot"), nullptr);
}

TEST(ProfileTools, PrintTheirLinesAndRecordWhenAsked) {
  torvex::testing::TempRoot root;
  Simulator sim(Profile::parse("[tool rpm]\nline = package 'x' is not installed\nline = $HOME `id`\nexit = 1\n"
                               "[tool ifconfig]\ndir = /sbin\nrecord = yes\n"),
                {"pci"});
  sim.layout();
  int status = -1;
  EXPECT_EQ(run(torvex::find_tool("rpm") + " -q x", &status), "package 'x' is not installed\n$HOME `id`\n");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(torvex::find_tool("ifconfig"), root.path("/sbin/ifconfig"));
  EXPECT_EQ(run(torvex::find_tool("ifconfig") + " eth0 down", &status), "");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(root.read_file("/var/log/torvexsim/tools.log"), "ifconfig eth0 down\n");
}

// A root laid out for one machine and then for another keeps only the
// second's files: the first's fixtures and tools are gone, files both write
// and what the root's user put there stay.
TEST(ProfileFiles, AnotherMachineInTheSameRootKeepsNoneOfTheFirstsFiles) {
  torvex::testing::TempRoot root;
  Simulator(Profile::parse("[file /opt/torvex/foundation/filesys.fixture]\nline = 1 8000 2000 /\n"
                           "[file /etc/both]\nline = first\n[tool rpm]\nline = x\n"),
            {"pci"})
      .layout();
  ASSERT_TRUE(fs::exists(root.path("/opt/torvex/foundation/filesys.fixture")));
  root.write_file("/etc/mine", "kept\n");
  Simulator(Profile::parse("[file /etc/both]\nline = second\n"), {"pci"}).layout();
  EXPECT_FALSE(fs::exists(root.path("/opt/torvex/foundation/filesys.fixture")));
  EXPECT_FALSE(fs::exists(root.path("/usr/bin/rpm")));
  EXPECT_EQ(root.read_file("/etc/both"), "second\n");
  EXPECT_EQ(root.read_file("/etc/mine"), "kept\n");
  // The machine's own stand-ins are written again by every layout.
  EXPECT_TRUE(fs::exists(root.path("/sbin/reboot")));
  // A list naming paths outside the root, or no file, removes nothing there.
  root.write_file("/var/lib/torvexsim/laid-out", "/../outside\nrelative\n/etc/mine/../mine\n");
  Simulator(Profile::parse(""), {"pci"}).layout();
  EXPECT_EQ(root.read_file("/etc/mine"), "kept\n");
  // A list others could have written is not followed.
  root.write_file("/var/lib/torvexsim/laid-out", "/etc/mine\n", 0666);
  chmod(root.path("/var/lib/torvexsim/laid-out").c_str(), 0666);
  Simulator(Profile::parse(""), {"pci"}).layout();
  EXPECT_EQ(root.read_file("/etc/mine"), "kept\n");
}

// A file one layout wrote under one spelling of its path ("//", "/./", a
// directory given with a trailing "/") and the next writes under another is
// the next one's: it stays. A listed file reached through a link to a
// directory outside the root is not removed there.
TEST(ProfileFiles, OneFileUnderAnySpellingAndNoneOutsideTheRoot) {
  torvex::testing::TempRoot root;
  Simulator(Profile::parse("[file /etc//both]\nline = first\n[file /etc/./conf]\nline = a\n"
                           "[tool rpm]\ndir = /usr/bin/\nline = x\n"),
            {"pci"})
      .layout();
  Simulator(Profile::parse("[file /etc/both]\nline = second\n[file /etc/conf]\nline = b\n[tool rpm]\nline = y\n"),
            {"pci"})
      .layout();
  EXPECT_EQ(root.read_file("/etc/both"), "second\n");
  EXPECT_EQ(root.read_file("/etc/conf"), "b\n");
  EXPECT_TRUE(fs::exists(root.path("/usr/bin/rpm")));

  const fs::path outside = root.dir() + "-outside";
  fs::create_directories(outside);
  { std::ofstream(outside / "kept") << "kept\n"; }
  fs::create_symlink(outside, root.path("/etc/elsewhere"));
  root.write_file("/var/lib/torvexsim/laid-out", "/etc/elsewhere/kept\n/etc/elsewhere//kept\n");
  Simulator(Profile::parse(""), {"pci"}).layout();
  EXPECT_TRUE(fs::exists(outside / "kept"));
  fs::remove_all(outside);
}

TEST_F(DefaultServer, ControlCommandsShowAndChangeState) {
  EXPECT_NE(sim->run_command({"show"}).find("00:0e.0 1000:0021 class 010000 slot 3"), std::string::npos);
  EXPECT_EQ(sim->run_command({"pci-read", "00:04.0", "0x2c"}), "0xb0f30e11\n");
  EXPECT_EQ(sim->run_command({"pci-write", "00:04.0", "0x2e", "2", "0xf3b0"}), "ok\n");
  EXPECT_EQ(sim->run_command({"pci-read", "00:04.0", "0x2e", "2"}), "0xf3b0\n");

  // The PCI BIOS sees the change at once.
  torvex::bios::Regs r{};
  r.eax = torvex::bios::kReadConfigWord;
  r.ebx = 0x04 << 3;
  r.edi = 0x2e;
  ASSERT_EQ(torvex::bios::call(0xF0000 + 0xE1A0, r), 0);
  EXPECT_EQ(r.ecx & 0xFFFF, 0xF3B0u);

  sim->run_command({"vqxpci", "on"});
  EXPECT_NE(root.read_file("/proc/vqxpci").find(" 2\t 4\t"), std::string::npos);
  sim->run_command({"pci-remove", "02:04.0"});
  EXPECT_EQ(root.read_file("/proc/vqxpci").find(" 2\t 4\t"), std::string::npos);
  sim->run_command({"vqxpci", "off"});
  EXPECT_FALSE(fs::exists(root.path("/proc/vqxpci")));

  for (auto bad : std::vector<std::vector<std::string>>{
           {"nonsense"}, {"pci-read", "00:04.0"}, {"pci-read", "0:4", "0"}, {"pci-write", "00:1f.0", "0", "4", "1"},
           {"pci-read", "00:04.0", "3", "4"}, {"vqxpci", "maybe"}, {"show", "nothing"}}) {
    SCOPED_TRACE(bad[0]);
    EXPECT_THROW(sim->run_command(bad), torvex::sim::CommandError);
  }
}

// The program end to end: a new user's session.
TEST(Torvexsim, RunsShowsAndStops) {
  torvex::testing::TempRoot root;
  const std::string bin = TORVEXSIM_BIN;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!freopen("/dev/null", "w", stdout)) _exit(126);
    execl(bin.c_str(), bin.c_str(), "--profile", "default", nullptr);
    _exit(127);
  }
  const std::string pidfile = root.path("/var/run/torvexsim/torvexsim.pid");
  // The whole default machine is built before the pid file is written: give a
  // loaded machine (or a sanitizer build) a minute.
  for (int i = 0; i < 6000 && !fs::exists(pidfile); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(pidfile));
  EXPECT_EQ(root.read_file("/var/run/torvexsim/torvexsim.pid"), std::to_string(pid) + "\n");

  int status = -1;
  std::string show = run(bin + " ctl show pci", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(show.rfind("[pci]\n", 0), 0u) << show;
  EXPECT_NE(show.find("03:02.0 1077:2300 class 0c0400 slot 10"), std::string::npos);
  run(bin + " ctl bogus 2>&1", &status);
  EXPECT_EQ(status, 1);

  run(bin + " ctl stop", &status);
  EXPECT_EQ(status, 0);
  int wst = 0;
  ASSERT_EQ(waitpid(pid, &wst, 0), pid);
  EXPECT_TRUE(WIFEXITED(wst) && WEXITSTATUS(wst) == 0);
  EXPECT_FALSE(fs::exists(root.path("/proc/vqxpci")));
  EXPECT_FALSE(fs::exists(root.path("/dev/vqxbios")));
  EXPECT_TRUE(fs::exists(root.path("/dev/mem")));  // laid-out files stay
  std::string out = run(bin + " ctl show 2>&1", &status);
  EXPECT_EQ(status, 2);
  EXPECT_NE(out.find("no simulator runs under"), std::string::npos);
}

TEST(Torvexsim, RefusesTheRealRootAndBadProfiles) {
  const std::string bin = TORVEXSIM_BIN;
  int status = -1;
  std::string out = run("env -u TORVEX_ROOT " + bin + " 2>&1", &status);
  EXPECT_EQ(status, 2);
  EXPECT_NE(out.find("never lays out the real root"), std::string::npos);

  torvex::testing::TempRoot root;
  root.write_file("/bad.profile", "[pci 00:01.0]\nvendor = 1\n");
  out = run(bin + " --profile " + root.path("/bad.profile") + " 2>&1", &status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("bad.profile:1:"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(root.path("/var/run/torvexsim/torvexsim.pid")));
}

}  // namespace
