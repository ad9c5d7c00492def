// libvqximgr.so through its exported functions, with the test plug-ins and
// small topology files. The library initialises once per process and keeps
// its plug-ins loaded, so every case runs in a child process of its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "InfoMgr/infomgr.h"

namespace {

constexpr INFOMGR_OBJECT_TYPE HC = 0x8000, RC = 0x8007, CH = 0x8002, LD = 0x8003, PD = 0x8005;
constexpr INFOMGR_STATUS kNotPresent = kInfoMgrStatusNotPresent;

std::string PluginFile(const char* name) { return std::string(IMTEST_PLUGIN_DIR) + "/" + name + ".so"; }

// A file that does not exist reads as an empty string, so a plug-in that was never asked simply
// has an empty log.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each test a directory of its own that holds the configuration, the topology files and the
// plug-in logs. The environment is set in the parent, so the children forked by InChild inherit
// it, and parent and child can both read the logs and rewrite a topology.
class ImApi : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the library serves root only";
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/imapi-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("IM_CFGFILE_PATH", dir_.c_str(), 1);
    setenv("TORVEX_IMTEST_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    // dir_ is empty when SetUp skipped the test, and then nothing may be removed. Setting KEEP in
    // the environment leaves the directory behind for a look at its logs.
    if (!dir_.empty() && !getenv("KEEP")) std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  void Write(const std::string& name, const std::string& text, mode_t mode = 0644) const {
    const std::string p = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the text is complete on disk
    // before the mode is set. chmod gives the exact mode whatever the umask, which matters because
    // the library judges the configuration by its mode.
    std::ofstream(p) << text;
    chmod(p.c_str(), mode);
  }
  // vqximcfg.fil with one section listing the given libraries.
  void Config(const char* section, std::initializer_list<std::string> libraries) const {
    std::string text = std::string("[") + section + "]\n";
    for (const auto& l : libraries) text += l + "\n";
    Write("vqximcfg.fil", text);
  }
  void FcConfig(std::initializer_list<std::string> libraries) const {
    Config("kInfoMgrObjectFibreChannel", libraries);
  }
  void Topology(const std::string& plugin, const std::string& text) const { Write(plugin + ".topo", text); }
  // One line for each request, in the order sent: the code, then six indices. As the walks below
  // show, these are the host controller, two remote indices that step together, the chassis, the
  // physical disk and the logical disk. Some requests add further fields.
  std::vector<std::string> Log(const std::string& plugin) const {
    std::vector<std::string> lines;
    std::istringstream in(Slurp(dir_ + "/" + plugin + ".log"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  void ClearLog(const std::string& plugin) const { unlink((dir_ + "/" + plugin + ".log").c_str()); }
  // Requests of one code in a plug-in's log.
  std::vector<std::string> Requests(const std::string& plugin, const std::string& code) const {
    std::vector<std::string> out;
    for (const auto& l : Log(plugin)) {
      // The blank is part of the comparison, so "1" does not also select the lines of "10" or
      // "13".
      if (l.compare(0, code.size() + 1, code + " ") == 0) out.push_back(l);
    }
    return out;
  }

  // Runs `body` in a child process (a fresh library); its failures fail the test.
  template <typename F>
  void InChild(F&& body) {
    // Text still in the stdio buffers would be copied by fork and printed by both processes.
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      body();
      std::fflush(nullptr);
      // The child must leave here, or it would carry on with the remaining tests. An ASSERT inside
      // the body only returns from the body, so its failure still reaches this line and becomes
      // exit status 1.
      std::exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child that dies from a signal has not exited normally, so a crash in the library counts as
    // a failure as well.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }

  // Runs f with standard output (or error) going to a file; returns what it wrote.
  template <typename F>
  std::string Capture(int fd, F&& f) const {
    // Flushed before the switch so that earlier text goes to the old target, and again after f so
    // that its text lands in the file before the old target is restored.
    std::fflush(nullptr);
    const std::string file = dir_ + "/captured";
    const int saved = dup(fd);
    const int out = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, fd);
    close(out);
    f();
    std::fflush(nullptr);
    // Puts the saved target back, so that failures reported later are not written into the capture
    // file.
    dup2(saved, fd);
    close(saved);
    return Slurp(file);
  }

  std::string dir_;
};

INFOMGR_HANDLE Open(INFOMGR_OBJECT_TYPE type) {
  INFOMGR_HANDLE h = nullptr;
  EXPECT_EQ(InfoMgrOpenObject(nullptr, type, &h, nullptr, nullptr), 0) << "open 0x" << std::hex << type;
  return h;
}

INFOMGR_HANDLE Enum(INFOMGR_HANDLE parent, INFOMGR_OBJECT_TYPE type, IM_LONG index) {
  INFOMGR_HANDLE h = nullptr;
  EXPECT_EQ(InfoMgrEnumObject(parent, type, index, &h, nullptr, nullptr), 0)
      << "enumerate 0x" << std::hex << type << " " << std::dec << index;
  return h;
}

// How many children of a type a handle enumerates.
int Count(INFOMGR_HANDLE parent, INFOMGR_OBJECT_TYPE type) {
  // Asks for 0, 1, 2 and so on until a call fails, so the failing index is the count. A status
  // other than no-more-objects is reported but also ends the loop.
  for (IM_LONG i = 0;; ++i) {
    INFOMGR_HANDLE h = nullptr;
    const INFOMGR_STATUS st = InfoMgrEnumObject(parent, type, i, &h, nullptr, nullptr);
    if (st != 0) {
      EXPECT_EQ(st, kInfoMgrStatusNoMoreObjects);
      return i;
    }
    // Each child is closed at once; an open child would keep its parent handle alive after the
    // parent's own close.
    InfoMgrCloseObject(h);
  }
}

template <typename T>
INFOMGR_STATUS Info(INFOMGR_HANDLE h, IM_LONG type, T* record, IM_DWORD size = sizeof(T)) {
  // The call gets a copy of the size, which makes a write to it visible in the comparison below.
  IM_DWORD s = size;
  const INFOMGR_STATUS st = InfoMgrGetObjectInfo(h, type, 0, record, &s);
  EXPECT_EQ(s, size) << "the caller's size is never written";
  return st;
}

// Each line belongs under the lines above it: one adapter, one controller, one chassis with two
// physical disks and one logical disk. The 60 sense bytes of the first disk and the vendor name
// are picked up again by the pass-through and record tests.
const char* const kOnePath = R"(hc id=0x100 slot=3 func=0x20 serial=ADAPTER-A wwnn=2000000000000001 wwpn=2100000000000001
rc wwn=5000000000000001 node=5000000000000000 obj=0 addr=0x021300 vendor=TORVEX product=ARRAY data=ID
ch serial=CHASSIS-1
pd serial=DRIVE-1 bus=0 id=1 lun=0 sense=60
pd serial=DRIVE-2 bus=0 id=2 lun=0
ld volume=0x5a5a0001
)";

TEST_F(ImApi, DiscoveryWalksDepthFirstAndRunsOncePerClass) {
  FcConfig({PluginFile("imtestplug_a")});
  Topology("imtestplug_a", kOnePath);
  // Each level is asked until the plug-in has no more. Disks 0 and 1 are found and 2 is not;
  // logical disk 0 is found and 1 is not, both asked with the physical index still at 2. Then
  // chassis 1, controller 1 and adapter 1 each end their level, which makes 11 requests.
  const std::vector<std::string> walk = {
      "1 0/0/0/0/0/0", "2 0/0/0/0/0/0", "3 0/0/0/0/0/0", "4 0/0/0/0/0/0", "4 0/0/0/0/1/0", "4 0/0/0/0/2/0",
      "5 0/0/0/0/2/0", "5 0/0/0/0/2/1", "3 0/0/0/1/0/0", "2 0/1/1/0/0/0", "1 1/0/0/0/0/0",
  };
  InChild([&] {
    INFOMGR_HANDLE first = Open(kInfoMgrObjectFibreChannel);
    EXPECT_EQ(Log("imtestplug_a"), walk);
    // Counted from the top handle, which reaches objects at every depth. The one controller
    // answers to both 0x8007 and 0x8001.
    const std::pair<INFOMGR_OBJECT_TYPE, int> counts[] = {{HC, 1}, {RC, 1}, {0x8001, 1}, {CH, 1}, {PD, 2}, {LD, 1}};
    for (auto [type, n] : counts) EXPECT_EQ(Count(first, type), n) << std::hex << type;

    INFOMGR_HANDLE second = Open(kInfoMgrObjectFibreChannel);
    EXPECT_NE(second, first);
    EXPECT_EQ(Log("imtestplug_a").size(), walk.size()) << "a second open runs no detection";
    EXPECT_EQ(Count(second, PD), 2) << "the same tree";
    InfoMgrCloseObject(first);
    InfoMgrCloseObject(second);
  });
  // Starts the second child with an empty log, so that a repeated detection would show up as a
  // doubled walk.
  ClearLog("imtestplug_a");
  InChild([&] {
    INFOMGR_HANDLE h = Open(kInfoMgrRediscoverFibreChannel);
    EXPECT_EQ(Log("imtestplug_a"), walk) << "a first open with re-discovery detects once";
    InfoMgrCloseObject(h);
  });
}

// Indices are library-wide outside and start at 0 inside each plug-in. Plug-in a has two
// controllers and answers index 2 with a blank record, so its end is kept as the start of b. Index
// 2 then reaches b as 2 - 2 = 0 and index 3 as 1.
TEST_F(ImApi, HostControllersAreNumberedAcrossPlugins) {
  FcConfig({PluginFile("imtestplug_a"), PluginFile("imtestplug_b")});
  Topology("imtestplug_a", "hc id=1 serial=A0\nhc id=2 serial=A1\n");
  Topology("imtestplug_b", "hc id=3 serial=B0\n");
  InChild([&] {
    INFOMGR_HANDLE top = Open(kInfoMgrObjectFibreChannel);
    EXPECT_EQ(Log("imtestplug_a"),
              (std::vector<std::string>{"1 0/0/0/0/0/0", "2 0/0/0/0/0/0", "1 1/0/0/0/0/0", "2 1/0/0/0/0/0",
                                        "1 2/0/0/0/0/0"}));
    EXPECT_EQ(Log("imtestplug_b"),
              (std::vector<std::string>{"1 0/0/0/0/0/0", "2 0/0/0/0/0/0", "1 1/0/0/0/0/0"}))
        << "library-wide index 2 is plug-in b's 0; index 3 its 1, and no third plug-in";
    ASSERT_EQ(Count(top, HC), 3);
    const char* serials[] = {"A0", "A1", "B0"};
    for (IM_LONG i = 0; i < 3; ++i) {
      INFOMGR_HANDLE hc = Enum(top, HC, i);
      INFOMGR_HOST_DEVICE_INFO info{};
      EXPECT_EQ(Info(hc, kInfoMgrInfoHostDevice, &info), 0);
      EXPECT_STREQ(reinterpret_cast<const char*>(info.abSerialNumber), serials[i]);
      InfoMgrCloseObject(hc);
    }
    // Information requests are rebased as well: the third controller has library-wide index 2, but
    // b sees 0.
    EXPECT_EQ(Requests("imtestplug_a", "6"), (std::vector<std::string>{"6 0/0/0/0/0/0", "6 1/0/0/0/0/0"}));
    EXPECT_EQ(Requests("imtestplug_b", "6"), (std::vector<std::string>{"6 0/0/0/0/0/0"}));
    InfoMgrCloseObject(top);
  });

  // A first plug-in without host controllers: the second is asked from 0.
  Topology("imtestplug_a", "");
  ClearLog("imtestplug_a");
  ClearLog("imtestplug_b");
  InChild([&] {
    INFOMGR_HANDLE top = Open(kInfoMgrObjectFibreChannel);
    // Plug-in a is asked only once. Its blank reply to index 0 moves detection on to b, and index
    // 1 is then sent straight to b.
    EXPECT_EQ(Log("imtestplug_a"), (std::vector<std::string>{"1 0/0/0/0/0/0"}));
    EXPECT_EQ(Log("imtestplug_b"), (std::vector<std::string>{"1 0/0/0/0/0/0", "2 0/0/0/0/0/0", "1 1/0/0/0/0/0"}));
    EXPECT_EQ(Count(top, HC), 1);
    InfoMgrCloseObject(top);
  });
}

// The configuration lists one library for each reason of refusal before the two that may be
// loaded. This shows that a refused entry is logged and passed over and that the entries after it
// still load.
TEST_F(ImApi, OnlyTrustedAbsoluteLibrariesAreLoaded) {
  // Copies of the test plug-in under other names (each reads <name>.topo).
  auto copy = [&](const std::string& sub, const std::string& name, mode_t mode, uid_t owner) {
    const std::string d = dir_ + "/" + sub;
    std::system(("mkdir -p '" + d + "' && cp '" + PluginFile("imtestplug_a") + "' '" + d + "/" + name + "'").c_str());
    chmod((d + "/" + name).c_str(), mode);
    // Giving a file to another owner is why this test, too, depends on running as root.
    EXPECT_EQ(chown((d + "/" + name).c_str(), owner, 0), 0);
    return d + "/" + name;
  };
  // Builds a name of at least 190 + 1 + 1 + 15 = 207 characters, so a fixed-size name buffer would
  // cut it. Its upper-case ending also tests the case rule for ".so", and the text after the comma
  // in the configuration must not become part of the name.
  std::string longDir = "long";
  while (dir_.size() + longDir.size() < 190) longDir += "/abcdefghij";
  const std::string longPath = copy(longDir, "imtestplug_l.SO", 0755, 0);
  ASSERT_GE(longPath.size(), 200u);
  Write("vqximcfg.fil", "[kInfoMgrObjectFibreChannel]\n" + dir_ + "/missing.so\n" +
                            "lib/imtestplug_r.so\n" + copy("gw", "imtestplug_g.so", 0775, 0) + "\n" +
                            copy("nb", "imtestplug_n.so", 0755, 65534) + "\n" + longPath +
                            ", the long one\n" + copy(".", "imtestplug_p.so", 0755, 0) + "\n");
  // The refused libraries get a controller too. Their empty logs then prove that they were not
  // loaded, and not merely that they had nothing to report.
  int id = 0;
  for (const char* n : {"imtestplug_r", "imtestplug_g", "imtestplug_n", "imtestplug_l", "imtestplug_p"}) {
    Topology(n, "hc id=" + std::to_string(++id) + " serial=" + n + "\n");
  }
  InChild([&] {
    INFOMGR_HANDLE top = nullptr;
    // The refusals are logged to standard error while the first open initialises the library, so
    // that call is the one to capture.
    const std::string err = Capture(2, [&] { top = Open(kInfoMgrObjectFibreChannel); });
    EXPECT_EQ(Count(top, HC), 2);
    // Three requests for a plug-in with one bare adapter: the adapter itself, controller 0 under
    // it, which is not there, and the next adapter, which ends the search.
    EXPECT_EQ(Log("imtestplug_l").size(), 3u) << "the long path is one library, loaded first";
    EXPECT_EQ(Log("imtestplug_p").size(), 3u);
    for (const char* n : {"imtestplug_r", "imtestplug_g", "imtestplug_n"}) EXPECT_TRUE(Log(n).empty()) << n;
    for (const char* why : {"not an absolute name", "writable by group or others", "owned by another user"}) {
      EXPECT_NE(err.find(why), std::string::npos) << why << " in\n" << err;
    }
    EXPECT_NE(err.find("missing.so: not loaded"), std::string::npos) << err;
    InfoMgrCloseObject(top);
  });

  // A library without the entry ends host-controller detection at its slot.
  FcConfig({PluginFile("imtest_noentry"), PluginFile("imtestplug_b")});
  // Plug-in b has a controller to offer, so the count of 0 below comes from the slot before it,
  // whose entry is null.
  Topology("imtestplug_b", "hc id=1\n");
  InChild([&] {
    INFOMGR_HANDLE top = Open(kInfoMgrObjectFibreChannel);
    EXPECT_EQ(Count(top, HC), 0);
    EXPECT_TRUE(Log("imtestplug_b").empty());
    InfoMgrCloseObject(top);
  });
}

// Three ways to have no usable configuration: no file, no variable, and a file with the wrong
// mode. Each gets a child of its own, because the outcome of the initialisation is kept for the
// life of the process.
TEST_F(ImApi, MissingOrUntrustedConfiguration) {
  const std::string message =
      "Unable to open InfoManager Configuration File (vqximcfg.fil)."
      "Check if the IM_CFGFILE_PATH Environment Variable is set correctly.\n";
  InChild([&] {
    // Both calls are refused on their arguments alone. Were the library initialised first, the
    // message would already appear in this capture.
    std::string out = Capture(1, [] {
      INFOMGR_HANDLE h = nullptr;
      EXPECT_EQ(InfoMgrEnumObject(nullptr, HC, 0, &h, &h, nullptr), kInfoMgrStatusInvalidParameter)
          << "refused before initialisation";
      EXPECT_EQ(InfoMgrOpenObject(nullptr, kInfoMgrObjectSystem, &h, nullptr, nullptr),
                kInfoMgrStatusNotImplemented);
    });
    EXPECT_EQ(out, "");
    // Three calls need the library, yet the message is printed for the first one only; the other
    // two return the kept status.
    out = Capture(1, [] {
      INFOMGR_HANDLE h = nullptr;
      EXPECT_EQ(InfoMgrOpenObject(nullptr, kInfoMgrObjectFibreChannel, &h, nullptr, nullptr),
                kInfoMgrStatusInternal);
      EXPECT_EQ(InfoMgrInitStatus(), kInfoMgrStatusInternal);
      EXPECT_EQ(InfoMgrLockObject(nullptr, nullptr, nullptr), kInfoMgrStatusInternal);
    });
    EXPECT_EQ(out, message) << "printed once, for the first call";
  });
  unsetenv("IM_CFGFILE_PATH");
  InChild([&] {
    EXPECT_EQ(Capture(1, [] { EXPECT_EQ(InfoMgrInitStatus(), kInfoMgrStatusInternal); }), message);
  });
  setenv("IM_CFGFILE_PATH", dir_.c_str(), 1);
  // Mode 0664 lets the group write. The path and the content are good, so only the mode can cause
  // the refusal.
  Write("vqximcfg.fil", "[kInfoMgrObjectFibreChannel]\n" + PluginFile("imtestplug_a") + "\n", 0664);
  InChild([&] {
    const std::string out = Capture(1, [] { EXPECT_EQ(InfoMgrInitStatus(), kInfoMgrStatusInternal); });
    EXPECT_EQ(out, message) << "a configuration others may change is not used";
  });
}

TEST_F(ImApi, OpenEnumerateAndForwardingArguments) {
  FcConfig({PluginFile("imtestplug_a")});
  Topology("imtestplug_a", kOnePath);
  InChild([&] {
    INFOMGR_HANDLE h = nullptr;
    // Its address serves as a non-null argument and as a pointer that was never a handle. Both
    // must be refused.
    int reserved = 0;
    struct Case {
      INFOMGR_OBJECT_TYPE type;
      INFOMGR_HANDLE parent;
      IM_PVOID r1;
      PINFOMGR_HANDLE out;
      INFOMGR_STATUS want;
    };
    // Each row changes one argument. Of the types, a device type such as HC cannot be opened
    // directly, and the classes that are not served give not-implemented.
    const Case cases[] = {
        {HC, nullptr, nullptr, &h, kInfoMgrStatusUnsupported},
        {kInfoMgrObjectHostSCSI, nullptr, nullptr, &h, kInfoMgrStatusNotImplemented},
        {0x4003, nullptr, nullptr, &h, kInfoMgrStatusNotImplemented},
        {kInfoMgrObjectFibreChannel, nullptr, &reserved, &h, kInfoMgrStatusInvalidParameter},
        {kInfoMgrObjectFibreChannel, &reserved, nullptr, &h, kInfoMgrStatusInvalidParameter},
        {kInfoMgrObjectFibreChannel, nullptr, nullptr, nullptr, kInfoMgrStatusInvalidParameter},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(InfoMgrOpenObject(c.parent, c.type, c.out, c.r1, nullptr), c.want) << std::hex << c.type;
    }
    INFOMGR_HANDLE top = Open(kInfoMgrObjectFibreChannel);
    INFOMGR_HANDLE hc = Enum(top, HC, 0);
    EXPECT_EQ(InfoMgrEnumObject(top, HC, 1, &h, nullptr, nullptr), kInfoMgrStatusNoMoreObjects);
    // The handle variable is null after the failed call, so a caller that misses the status does
    // not hold on to an earlier handle.
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(InfoMgrEnumObject(top, HC, -1, &h, nullptr, nullptr), kInfoMgrStatusNoMoreObjects);
    EXPECT_EQ(InfoMgrEnumObject(top, HC, 0, &h, nullptr, reinterpret_cast<IM_PDWORD>(&reserved)),
              kInfoMgrStatusInvalidParameter);
    EXPECT_EQ(InfoMgrEnumObject(top, HC, 0, nullptr, nullptr, nullptr), kInfoMgrStatusInvalidParameter);
    EXPECT_EQ(InfoMgrEnumObject(nullptr, HC, 0, &h, nullptr, nullptr), kInfoMgrStatusInvalidHandle);
    // The two refusals differ. Not-implemented is expected for type 0x8004 and for some pairs of
    // parent and child, unsupported for others, such as disks asked of a fibre adapter. Callers
    // can tell them apart, so a change in the dispatch must keep each pair's status.
    EXPECT_EQ(InfoMgrEnumObject(top, 0x8004, 0, &h, nullptr, nullptr), kInfoMgrStatusNotImplemented);
    EXPECT_EQ(InfoMgrEnumObject(hc, PD, 0, &h, nullptr, nullptr), kInfoMgrStatusUnsupported);
    INFOMGR_HANDLE rc = Enum(hc, 0x8001, 0);
    EXPECT_EQ(InfoMgrEnumObject(rc, CH, 0, &h, nullptr, nullptr), kInfoMgrStatusNotImplemented);
    INFOMGR_HANDLE ch = Enum(hc, CH, 0);
    EXPECT_EQ(Count(ch, RC), 1) << "a chassis enumerates the controllers it was found through";
    INFOMGR_HANDLE ld = Enum(ch, LD, 0);
    EXPECT_EQ(InfoMgrEnumObject(ld, CH, 0, &h, nullptr, nullptr), kInfoMgrStatusNotImplemented);
    EXPECT_EQ(InfoMgrEnumObject(ld, PD, 0, &h, nullptr, nullptr), kInfoMgrStatusUnsupported);

    IM_WORD wsize = 0;
    EXPECT_EQ(InfoMgrLockObject(rc, nullptr, &wsize), kInfoMgrStatusNotImplemented);
    EXPECT_EQ(InfoMgrUnlockObject(rc, nullptr, &wsize), kInfoMgrStatusNotImplemented);
    EXPECT_EQ(InfoMgrSetObjectInfo(rc, 1, 0, nullptr, &wsize), kInfoMgrStatusNotImplemented);
    EXPECT_EQ(InfoMgrRegisterObject(rc, 1, nullptr, nullptr), kInfoMgrStatusNotImplemented);
    EXPECT_EQ(InfoMgrUnregisterObject(rc), kInfoMgrStatusNotImplemented);
    EXPECT_EQ(InfoMgrLockObject(nullptr, nullptr, &wsize), kInfoMgrStatusInvalidHandle);
    // The pointer is answered with invalid-handle, so a handle has to be recognised before
    // anything in it is used.
    EXPECT_EQ(InfoMgrUnregisterObject(&reserved), kInfoMgrStatusInvalidHandle) << "not a handle at all";

    // The device manager answers the version record only, with zero details.
    IM_BYTE buf[24];
    std::memset(buf, 0xEE, sizeof buf);
    // The stated size is larger than the buffer, so this relies on the type being refused before
    // anything is written.
    EXPECT_EQ(Info(top, kInfoMgrInfoHostDevice, buf, 84), kInfoMgrStatusUnsupported);
    // The version record is 20 bytes long. Size 19 gives 19 bytes and leaves buf[19] at 0xEE; size
    // 21 gives all 20 and leaves buf[20] at 0xEE.
    EXPECT_EQ(Info(top, kInfoMgrInfoVersion, buf, 19), kInfoMgrStatusBufferTooSmall);
    EXPECT_EQ(buf[19], 0xEE);
    EXPECT_EQ(Info(top, kInfoMgrInfoVersion, buf, 21), kInfoMgrStatusBufferTooBig);
    INFOMGR_VERSION_INFO v;
    std::memcpy(&v, buf, sizeof v);
    EXPECT_EQ(v.dwInfoMgrVersion, 0x01034201u);
    EXPECT_EQ(v.dwVersionDetails1 | v.dwVersionDetails2 | v.dwVersionDetails3, 0u);
    EXPECT_EQ(buf[20], 0xEE);
    // Closed from the innermost handle outwards, so that each close finds its handle still valid
    // and returns 0.
    for (INFOMGR_HANDLE x : {ld, ch, rc, hc, top}) EXPECT_EQ(InfoMgrCloseObject(x), 0);
  });
}

// A closed handle stays valid while a child of it is open and goes away with the last child. Here
// top is closed first but lives on through hc and later, so it can even be enumerated. Only the
// close of later releases it, and from then on each use gives invalid-handle.
TEST_F(ImApi, HandleRules) {
  FcConfig({PluginFile("imtestplug_a")});
  Topology("imtestplug_a", kOnePath);
  InChild([&] {
    INFOMGR_HANDLE top = Open(kInfoMgrObjectFibreChannel);
    INFOMGR_HANDLE hc = Enum(top, HC, 0);
    EXPECT_EQ(InfoMgrCloseObject(top), 0) << "the parent first";
    EXPECT_EQ(InfoMgrCloseObject(top), 0) << "closed again while its child is open: kept";
    INFOMGR_HANDLE rc = Enum(hc, RC, 0);
    INFOMGR_PRESENCE_INFO presence{};
    EXPECT_EQ(Info(rc, kInfoMgrInfoPresence, &presence), 0);
    // A second, separate handle to the same adapter. It keeps top alive after hc is closed.
    INFOMGR_HANDLE later = Enum(top, HC, 0);  // a closed handle that is still there answers
    EXPECT_EQ(InfoMgrCloseObject(rc), 0);
    EXPECT_EQ(InfoMgrCloseObject(hc), 0);
    EXPECT_EQ(InfoMgrCloseObject(later), 0) << "the last child: the parent goes with it";
    EXPECT_EQ(InfoMgrCloseObject(top), kInfoMgrStatusInvalidHandle);
    EXPECT_EQ(InfoMgrCloseObject(hc), kInfoMgrStatusInvalidHandle) << "second close after the last";
    EXPECT_EQ(Info(rc, kInfoMgrInfoPresence, &presence), kInfoMgrStatusInvalidHandle) << "use after close";
    EXPECT_EQ(InfoMgrEnumObject(top, HC, 0, &later, nullptr, nullptr), kInfoMgrStatusInvalidHandle);
    EXPECT_EQ(InfoMgrCloseObject(nullptr), kInfoMgrStatusInvalidHandle);
  });
}

TEST_F(ImApi, RediscoveryKeepsHandlesAndLosesWhatIsGone) {
  FcConfig({PluginFile("imtestplug_a")});
  const std::string second = "rc wwn=5000000000000002 obj=1\n";
  // The first detection sees two controllers. The file is rewritten further down, inside the
  // child, so that the second one disappears while handles are open.
  Topology("imtestplug_a", kOnePath + second);
  InChild([&] {
    INFOMGR_HANDLE top = Open(kInfoMgrObjectFibreChannel);
    INFOMGR_HANDLE hc = Enum(top, HC, 0);
    INFOMGR_HANDLE kept = Enum(hc, RC, 0);
    INFOMGR_HANDLE lost = Enum(hc, RC, 1);
    INFOMGR_HANDLE disk = Enum(top, PD, 1);
    Topology("imtestplug_a", kOnePath);
    ClearLog("imtestplug_a");
    INFOMGR_HANDLE again = Open(kInfoMgrRediscoverFibreChannel);
    // One request finds the adapter and one ends the search, so a count of 2 is exactly one
    // complete new detection.
    EXPECT_EQ(Requests("imtestplug_a", "1").size(), 2u) << "detection ran again";

    INFOMGR_PRESENCE_INFO p{};
    EXPECT_EQ(Info(kept, kInfoMgrInfoPresence, &p), 0) << "found again: the old handle answers";
    INFOMGR_SCSI_ADDRESSING_INFO a{};
    EXPECT_EQ(Info(disk, kInfoMgrInfoScsiAddressing, &a), 0);
    // Index 1 is the second disk of the topology, with id=2, so the old handle still leads to the
    // same disk.
    EXPECT_EQ(a.bTargetID, 2);
    // The handle itself stays valid, so the status is not-present and not invalid-handle. Controls
    // on it get the same answer.
    EXPECT_EQ(Info(lost, kInfoMgrInfoPresence, &p), kNotPresent);
    INFOMGR_BMIC_PASSTHRU bmic{};
    IM_DWORD size = sizeof bmic;
    EXPECT_EQ(InfoMgrControlObject(lost, kInfoMgrControlBmicPassthrough, kInfoMgrRead, &bmic, &size, nullptr, 0),
              kNotPresent);
    EXPECT_EQ(Count(hc, RC), 2) << "child lists are never emptied";
    EXPECT_EQ(Count(again, RC), 2);
    for (INFOMGR_HANDLE x : {again, disk, lost, kept, hc, top}) InfoMgrCloseObject(x);
  });
}

// One disk behind two controllers, each seen through two adapters.
const char* const kFourRoutes = R"(hc id=1
rc wwn=5000000000000001 obj=0
ch serial=CH
pd serial=D bus=0 id=1 lun=0
rc wwn=5000000000000002 obj=1
ch serial=CH
pd serial=D bus=0 id=1 lun=0
hc id=2
rc wwn=5000000000000001 obj=0
ch serial=CH
pd serial=D bus=0 id=1 lun=0
rc wwn=5000000000000002 obj=1
ch serial=CH
pd serial=D bus=0 id=1 lun=0
)";

TEST_F(ImApi, RoutesAreTriedInOrderKeepingTheMostImportantStatus) {
  FcConfig({PluginFile("imtestplug_a")});
  // The adapter varies fastest: both adapters are tried for the first controller before the second
  // controller is tried through either.
  const std::vector<std::string> fourRoutes = {"10 0/0/0/0/0/0", "10 1/0/0/0/0/0", "10 0/1/1/0/0/0",
                                               "10 1/1/1/0/0/0"};
  struct Case {
    const char* what;
    std::string fails;
    INFOMGR_STATUS want;
    size_t requests;
  };
  // The fail lines are matched from the top, so a line for one route comes before the general one.
  // In the second case the first route gives not-present and the other three a driver error, and
  // the first status is the one returned. Status -2 becomes an invalid parameter, the one result
  // that stops the retries, hence a single request.
  const Case cases[] = {
      {"every route fails", "fail req=10 status=0x80000009\n", kInfoMgrStatusDriverError, 4},
      {"not-present outranks a driver error", "fail req=10 hc=0 rc=0 status=0x80000007\nfail req=10 status=0x80000009\n",
       kNotPresent, 4},
      {"the second route answers", "fail req=10 hc=0 rc=0 status=0x80000007\n", 0, 2},
      {"an invalid parameter ends at once", "fail req=10 status=-2\n", kInfoMgrStatusInvalidParameter, 1},
      {"answers that are no status never read as success", "fail req=10 status=99\n", kInfoMgrStatusInternal, 4},
  };
  for (const auto& c : cases) {
    Topology("imtestplug_a", kFourRoutes + c.fails);
    ClearLog("imtestplug_a");
    // A fresh child for each case, because the tree is built only once per process.
    InChild([&] {
      INFOMGR_HANDLE top = Open(kInfoMgrObjectFibreChannel);
      ASSERT_EQ(Count(top, PD), 1) << "one disk object";
      EXPECT_EQ(Count(top, RC), 2) << "one object per controller, whichever adapter saw it";
      INFOMGR_HANDLE disk = Enum(top, PD, 0);
      INFOMGR_SCSI_ADDRESSING_INFO a{};
      EXPECT_EQ(Info(disk, kInfoMgrInfoScsiAddressing, &a), c.want) << c.what;
      EXPECT_EQ(Requests("imtestplug_a", "10"),
                std::vector<std::string>(fourRoutes.begin(), fourRoutes.begin() + c.requests))
          << c.what;
      if (c.want == 0) {
        EXPECT_EQ(a.bTargetID, 1);
      }

      // Reached level by level, every level is fixed: one route only.
      ClearLog("imtestplug_a");
      INFOMGR_HANDLE hc = Enum(top, HC, 1);
      INFOMGR_HANDLE rc = Enum(hc, RC, 1);
      INFOMGR_HANDLE fixed = Enum(rc, PD, 0);
      // The result is not checked, since it differs from case to case. What counts is that just
      // one request is sent, even when it fails.
      Info(fixed, kInfoMgrInfoScsiAddressing, &a);
      EXPECT_EQ(Requests("imtestplug_a", "10"), (std::vector<std::string>{"10 1/1/1/0/0/0"})) << c.what;
      for (INFOMGR_HANDLE x : {fixed, rc, hc, disk, top}) InfoMgrCloseObject(x);
    });
  }
}

TEST_F(ImApi, ArrayDisksUnderHostControllersAndRemoteDevices) {
  Config("kInfoMgrObjectHostArray", {PluginFile("imtestplug_c")});
  // The lines marked direct sit on the adapter itself, the others behind the remote device. The
  // plug-in tells them apart by the parent type in the request.
  Topology("imtestplug_c", R"(hc id=7 slot=2
rd serial=RD-1 lun=0102030405060708
pd serial=P1 bus=1 id=3 lun=0
ld volume=0x11 access=/dev/ida/c0d0 state=4
pd serial=P2 bus=0 id=5 lun=0 direct
ld volume=0x22 access=/dev/ida/c0d1 state=2 direct
)");
  InChild([&] {
    INFOMGR_HANDLE top = Open(kInfoMgrObjectHostArray);
    // Disks are searched twice. The first pass, with pt=8007, covers remote device 0. When remote
    // device 1 is not found, the second pass, with pt=8000, looks for disks on the adapter itself
    // while the remote indices still stand at 1.
    EXPECT_EQ(Log("imtestplug_c"),
              (std::vector<std::string>{"1 0/0/0/0/0/0", "27 0/0/0/0/0/0", "4 0/0/0/0/0/0 pt=8007",
                                        "4 0/0/0/0/1/0 pt=8007", "5 0/0/0/0/1/0 pt=8007", "5 0/0/0/0/1/1 pt=8007",
                                        "27 0/1/1/0/0/0 pt=8007", "4 0/1/1/0/0/0 pt=8000", "4 0/1/1/0/1/0 pt=8000",
                                        "5 0/1/1/0/1/0 pt=8000", "5 0/1/1/0/1/1 pt=8000", "1 1/0/0/0/0/0 pt=8000"}));
    INFOMGR_HANDLE hc = Enum(top, HC, 0);
    INFOMGR_HANDLE rd = Enum(hc, RC, 0);
    // Both disks count from the top handle, but each parent lists only its own.
    EXPECT_EQ(Count(hc, PD), 1) << "only the disk attached directly";
    EXPECT_EQ(Count(rd, PD), 1);
    EXPECT_EQ(Count(top, PD), 2);
    EXPECT_EQ(Count(top, LD), 2);
    INFOMGR_HANDLE h = nullptr;
    EXPECT_EQ(InfoMgrEnumObject(hc, 0x8001, 0, &h, nullptr, nullptr), kInfoMgrStatusUnsupported);
    EXPECT_EQ(InfoMgrEnumObject(hc, CH, 0, &h, nullptr, nullptr), kInfoMgrStatusNotImplemented);

    INFOMGR_HANDLE direct = Enum(hc, PD, 0);
    INFOMGR_SCSI_ADDRESSING_INFO a{};
    EXPECT_EQ(Info(direct, kInfoMgrInfoScsiAddressing, &a), 0);
    // The target id tells which disk answered: 5 is the direct one, 3 the one behind the remote
    // device.
    EXPECT_EQ(a.bTargetID, 5);
    INFOMGR_HANDLE behind = Enum(rd, PD, 0);
    EXPECT_EQ(Info(behind, kInfoMgrInfoScsiAddressing, &a), 0);
    EXPECT_EQ(a.bTargetID, 3);

    INFOMGR_HANDLE ld = Enum(rd, LD, 0);
    INFOMGR_DRIVE_INFO drive{};
    EXPECT_EQ(Info(ld, kInfoMgrInfoDrive, &drive), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(drive.abDriveAccessName), "/dev/ida/c0d0");
    EXPECT_EQ(drive.wDriveStatus, 4);
    // Clears the status of 4 left by the call before, so that the 0 below shows the short call
    // wrote nothing there. At 24 bytes the record ends before the status field.
    std::memset(&drive, 0, sizeof drive);
    EXPECT_EQ(Info(ld, kInfoMgrInfoDrive, &drive, 24), kInfoMgrStatusBufferTooSmall);
    EXPECT_EQ(drive.wDriveStatus, 0) << "only the name";

    INFOMGR_FIBRE_DEVICE_INFO f{};
    EXPECT_EQ(Info(rd, kInfoMgrInfoFibreDevice, &f), kInfoMgrStatusUnsupported);
    INFOMGR_BMIC_PASSTHRU bmic{};
    IM_DWORD size = sizeof bmic;
    // The same record is refused with command 0x91 and goes through with 0x11, so the decision
    // rests on the command byte.
    bmic.bCommand = 0x91;
    EXPECT_EQ(InfoMgrControlObject(hc, kInfoMgrControlBmicPassthrough, 1, &bmic, &size, nullptr, 0),
              kInfoMgrStatusUnsupported);
    bmic.bCommand = 0x11;
    EXPECT_EQ(InfoMgrControlObject(hc, 0x8003, 1, &bmic, &size, nullptr, 0), kInfoMgrStatusInternal);
    EXPECT_EQ(InfoMgrControlObject(rd, 0x8003, 1, &bmic, &size, nullptr, 0), kInfoMgrStatusInternal);
    ClearLog("imtestplug_c");
    EXPECT_EQ(InfoMgrControlObject(hc, kInfoMgrControlBmicPassthrough, 1, &bmic, &size, nullptr, 0), 0);
    ASSERT_EQ(Log("imtestplug_c").size(), 1u);
    // On an adapter the control goes out as request 12; the pass-through test shows 13 for a
    // remote controller.
    EXPECT_EQ(Log("imtestplug_c")[0].substr(0, 3), "12 ") << "host BMIC pass-through";
    for (INFOMGR_HANDLE x : {ld, behind, direct, rd, hc, top}) InfoMgrCloseObject(x);
  });
}

TEST_F(ImApi, PassThroughControls) {
  FcConfig({PluginFile("imtestplug_a")});
  Topology("imtestplug_a", kOnePath);
  InChild([&] {
    INFOMGR_HANDLE top = Open(kInfoMgrObjectFibreChannel);
    INFOMGR_HANDLE hc = Enum(top, HC, 0);
    INFOMGR_HANDLE rc = Enum(hc, RC, 0);
    INFOMGR_HANDLE ch = Enum(hc, CH, 0);
    INFOMGR_HANDLE pd = Enum(rc, PD, 0);
    ClearLog("imtestplug_a");

    IM_BYTE data[512] = {};
    // Traced into the log line below: the read flag gives 26, the unit 02, block 1 the four bytes
    // 00 00 00 01 and the command 11, with zeros up to 16 bytes.
    INFOMGR_BMIC_PASSTHRU bmic{};
    bmic.bCommand = 0x11;
    bmic.bUnit = 2;
    bmic.dwBlockNumber = 1;
    bmic.pBuffer = data;
    bmic.dwBufferLength = sizeof data;
    IM_DWORD size = sizeof bmic;
    EXPECT_EQ(InfoMgrControlObject(rc, kInfoMgrControlBmicPassthrough, kInfoMgrRead, &bmic, &size, nullptr, 0), 0);
    EXPECT_EQ(Log("imtestplug_a"),
              (std::vector<std::string>{"13 0/0/0/0/0/0 cdb=26020000000111000000000000000000 rw=1 len=512 sense=0"}));
    EXPECT_STREQ(reinterpret_cast<const char*>(data), "ID cmd=11");
    EXPECT_EQ(bmic.dwBufferLength, 512u);

    // Commands and codes refused before any request.
    bmic.bCommand = 0x90;
    EXPECT_EQ(InfoMgrControlObject(rc, kInfoMgrControlBmicPassthrough, 1, &bmic, nullptr, nullptr, 0),
              kInfoMgrStatusUnsupported);
    bmic.bCommand = 0x11;
    EXPECT_EQ(InfoMgrControlObject(rc, 0x8003, 1, &bmic, &size, nullptr, 0), kInfoMgrStatusUnsupported);
    EXPECT_EQ(InfoMgrControlObject(hc, kInfoMgrControlBmicPassthrough, 1, &bmic, &size, nullptr, 0),
              kInfoMgrStatusUnsupported);
    // Record and size are both null here, yet the status is unsupported: whether the object offers
    // the control is decided before its arguments are looked at.
    EXPECT_EQ(InfoMgrControlObject(ch, kInfoMgrControlScsiPassthrough, 1, nullptr, nullptr, nullptr, 0),
              kInfoMgrStatusUnsupported);
    EXPECT_EQ(InfoMgrControlObject(pd, kInfoMgrControlBmicPassthrough, 1, &bmic, &size, nullptr, 0),
              kInfoMgrStatusUnsupported);
    // Still the one line of the successful call, so none of the refused controls reached the
    // plug-in.
    EXPECT_EQ(Log("imtestplug_a").size(), 1u);

    // SCSI to a disk whose plug-in reports 60 sense bytes.
    IM_BYTE cdb[6] = {0x12, 0, 0, 0, 36, 0};
    IM_BYTE sense[64] = {};
    INFOMGR_SCSI_PASSTHRU scsi{};
    scsi.pCdb = cdb;
    scsi.bCdbLength = sizeof cdb;
    scsi.pBuffer = data;
    scsi.dwBufferLength = 36;
    scsi.pSenseBuffer = sense;
    scsi.dwSenseLength = sizeof sense;
    size = sizeof scsi;
    EXPECT_EQ(InfoMgrControlObject(pd, kInfoMgrControlScsiPassthrough, kInfoMgrRead, &scsi, &size, nullptr, 0), 0);
    // The plug-in reports 60 bytes and the caller has room for 64, but the library's own sense
    // buffer holds 40, so 40 are copied and byte 40 stays zero.
    EXPECT_EQ(scsi.dwSenseLength, 40u);
    EXPECT_EQ(sense[40], 0);
    EXPECT_EQ(Log("imtestplug_a").back(), "15 0/0/0/0/0/0 cdb=120000002400 rw=1 len=36 sense=64");

    // A record cut short: zero-padded when it ends between fields, refused
    // when it ends inside a pointer.
    const IM_DWORD upToData = offsetof(INFOMGR_SCSI_PASSTHRU, dwBufferLength);
    // The record now ends just before dwBufferLength. The lengths in the caller's memory are still
    // set, but they lie past the stated size and count as 0, as len=0 sense=0 in the log confirms.
    size = upToData;
    scsi.dwBufferLength = 36;
    EXPECT_EQ(InfoMgrControlObject(pd, kInfoMgrControlScsiPassthrough, kInfoMgrRead, &scsi, &size, nullptr, 0),
              kInfoMgrStatusBufferTooSmall);
    EXPECT_EQ(scsi.dwBufferLength, 36u) << "only the first fields come back";
    EXPECT_EQ(Log("imtestplug_a").back(), "15 0/0/0/0/0/0 cdb=120000002400 rw=1 len=0 sense=0");
    // Four bytes less cuts through the data pointer. Half a pointer cannot be filled up with
    // zeros, so the control is refused.
    size = upToData - 4;
    EXPECT_EQ(InfoMgrControlObject(pd, kInfoMgrControlScsiPassthrough, kInfoMgrRead, &scsi, &size, nullptr, 0),
              kInfoMgrStatusInvalidParameter);
    // Eight bytes more than the record is no error: the request runs and the status only tells
    // that the caller's size was too big.
    size = sizeof scsi + 8;
    EXPECT_EQ(InfoMgrControlObject(pd, kInfoMgrControlScsiPassthrough, kInfoMgrRead, &scsi, &size, nullptr, 0),
              kInfoMgrStatusBufferTooBig);
    for (INFOMGR_HANDLE x : {pd, ch, rc, hc, top}) InfoMgrCloseObject(x);
  });
}

TEST_F(ImApi, InformationRecordsAndSizes) {
  FcConfig({PluginFile("imtestplug_a")});
  Topology("imtestplug_a", std::string(kOnePath) + "version so=0x01020304 drv=0x05060708\n");
  InChild([&] {
    INFOMGR_HANDLE top = Open(kInfoMgrObjectFibreChannel);
    INFOMGR_HANDLE hc = Enum(top, HC, 0);
    INFOMGR_HANDLE rc = Enum(hc, RC, 0);
    INFOMGR_HANDLE ch = Enum(hc, CH, 0);
    INFOMGR_HANDLE pd = Enum(ch, PD, 1);

    IM_BYTE buf[32];
    struct Case {
      INFOMGR_HANDLE h;
      IM_LONG type;
      IM_DWORD size;
      INFOMGR_STATUS want;
      IM_DWORD copied;
    };
    // The last column is the number of bytes that must arrive: the smaller of the stated size and
    // the record, or 0 for a refused type. A 20-byte fibre record asked for with 24 gives 20, and
    // a 3-byte addressing record asked for with 10 gives 3.
    const Case cases[] = {
        {rc, kInfoMgrInfoFibreDevice, 20, 0, 20},
        {rc, kInfoMgrInfoFibreDevice, 16, kInfoMgrStatusBufferTooSmall, 16},
        {rc, kInfoMgrInfoFibreDevice, 24, kInfoMgrStatusBufferTooBig, 20},
        {pd, kInfoMgrInfoScsiAddressing, 2, kInfoMgrStatusBufferTooSmall, 2},
        {pd, kInfoMgrInfoScsiAddressing, 10, kInfoMgrStatusBufferTooBig, 3},
        {hc, kInfoMgrInfoRemoteDevice, 64, kInfoMgrStatusUnsupported, 0},
        {hc, 8, 32, kInfoMgrStatusUnsupported, 0},
        {ch, kInfoMgrInfoPresence, 1, kInfoMgrStatusUnsupported, 0},
        {pd, kInfoMgrInfoDrive, 26, kInfoMgrStatusUnsupported, 0},
        {pd, 0, 1, kInfoMgrStatusUnsupported, 0},
    };
    for (const auto& c : cases) {
      std::memset(buf, 0xEE, sizeof buf);
      EXPECT_EQ(Info(c.h, c.type, buf, c.size), c.want) << c.type << "/" << c.size;
      for (IM_DWORD i = 0; i < sizeof buf; ++i) {
        // Checks both directions at once: bytes below the count must have changed, the rest must
        // still be 0xEE. This works because the records used here contain no 0xEE byte themselves.
        if ((buf[i] != 0xEE) != (i < c.copied)) {
          ADD_FAILURE() << "byte " << i << " of type " << c.type << "/" << c.size;
          break;
        }
      }
    }
    IM_DWORD size = 20;
    EXPECT_EQ(InfoMgrGetObjectInfo(rc, kInfoMgrInfoFibreDevice, 1, buf, &size), kInfoMgrStatusInvalidParameter);
    EXPECT_EQ(InfoMgrGetObjectInfo(rc, kInfoMgrInfoFibreDevice, 0, buf, nullptr), kInfoMgrStatusInvalidParameter);
    EXPECT_EQ(InfoMgrGetObjectInfo(hc, kInfoMgrInfoFibreDevice, 0, nullptr, &size), kInfoMgrStatusInvalidParameter);

    INFOMGR_FIBRE_DEVICE_INFO f{};
    EXPECT_EQ(Info(rc, kInfoMgrInfoFibreDevice, &f), 0);
    // The role separates the two ends of the link: 1 for the remote controller, 2 for the adapter.
    EXPECT_EQ(f.bRole, 1);
    EXPECT_EQ(f.abPortName[7], 1);
    EXPECT_EQ(Info(hc, kInfoMgrInfoFibreDevice, &f), 0);
    EXPECT_EQ(f.bRole, 2);
    for (INFOMGR_HANDLE h : {hc, rc, ch, pd}) {
      INFOMGR_VERSION_INFO v{};
      EXPECT_EQ(Info(h, kInfoMgrInfoVersion, &v), 0);
      EXPECT_EQ(v.dwInfoMgrVersion, 0x01034201u);
      // The top byte is masked out, so this test sets no expectation for it.
      EXPECT_EQ(v.dwVersionDetails1 & 0x00FFFFFF, 0x071302u);
      // These two come from the version line added to the topology, so they show that the
      // plug-in's reply reaches the record.
      EXPECT_EQ(v.dwVersionDetails2, 0x01020304u);
      EXPECT_EQ(v.dwVersionDetails3, 0x05060708u);
    }
    EXPECT_EQ(Requests("imtestplug_a", "19").size(), 1u) << "the chassis asks its own version request";
    INFOMGR_REMOTE_DEVICE_INFO r{};
    EXPECT_EQ(Info(rc, kInfoMgrInfoRemoteDevice, &r), 0);
    EXPECT_EQ(r.wDeviceType, 0x0C);
    // Compared by length, so the test does not depend on a terminating zero after the vendor name.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.abVendorID), 6), "TORVEX");
    for (INFOMGR_HANDLE x : {pd, ch, rc, hc, top}) InfoMgrCloseObject(x);
  });
}

TEST_F(ImApi, DiscoveryOfAPluginThatNeverSaysNoMoreEnds) {
  FcConfig({PluginFile("imtestplug_b")});
  Topology("imtestplug_b", "hc id=1\nrc wwn=5000000000000001 obj=0 endless=1\nhc id=2\n");
  InChild([&] {
    INFOMGR_HANDLE top = nullptr;
    const std::string err = Capture(2, [&] { top = Open(kInfoMgrObjectFibreChannel); });
    // The first adapter's controller level is cut off after 4096 requests. The second adapter has
    // no controllers, so its single request ends at once.
    EXPECT_EQ(Requests("imtestplug_b", "2").size(), 4096u + 1) << "4096 under the first adapter, 1 under the second";
    EXPECT_EQ(Count(top, HC), 2) << "the walk went on after the capped level";
    // The endless answers all name the same port and end up as one controller object, while the
    // second adapter is still found.
    EXPECT_EQ(Count(top, RC), 1);
    EXPECT_NE(err.find("more than 4096 objects of type 0x8007"), std::string::npos) << err;
    InfoMgrCloseObject(top);
  });
}

}  // namespace
