// rivagent: the deployment agent. A single-instance root daemon that keeps one
// session open to its deployment server, registers the machine and carries
// out the server's work orders.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "deploy/discovery.h"
#include "deploy/event.h"
#include "deploy/fileio.h"
#include "deploy/runner.h"
#include "deploy/strutil.h"
#include "deploy/syscfg.h"
#include "deploy/sysinfo.h"
#include "deploy/tcpprocessor.h"
#include "deploy/timers.h"
#include "deploy/trace.h"
#include "deploy/wait.h"
#include "platform/daemon.h"
#include "platform/instance.h"
#include "platform/root.h"

using namespace torvex::deploy;

namespace {

bool bRunAsDaemon = true;
bool bCheckIfAlreadyRunning = true;
bool bExecuteOnValidOS = true;
volatile std::sig_atomic_t g_signal = 0;

const char* const kBanner = "\n\nTellano Deployment Agent for Linux (Version %d.%d.%d )\n";

void usage() {
  std::printf(kBanner, 5, 5, 7);
  std::printf(
      "Usage:\n      rivagent [ [-?] | [-start] | [-stop] ]\nOptions:\n   [-?] help\n   [-start] starts the "
      "Tellano Deployment Agent for Linux.\n   [-stop] stops the Tellano Deployment Agent for Linux.\n");
}

// Only records the request; the loop traces it and ends the process.
void SignalHandler(int sig) {
  if (sig == SIGTERM || sig == SIGINT) {
    g_signal = sig;
    g_bExitProgramFlag = 1;
  }
}

void ReapChildren(int) {
  // Commands the agent waits for keep SIGCHLD blocked while they run, so
  // only children nobody waits for are taken here.
  const int saved = errno;
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  errno = saved;
}

void exit_if_stopped() {
  if (!g_bExitProgramFlag) return;
  Trace.Out(16, "Caught SIGTERM, SIGKILL, or SIGINT num=%d\n", static_cast<int>(g_signal));
  std::exit(0);
}

// Stops the running agent: only the holder of the pid file's lock.
int ShutDownClient() {
  pause_for(1);
  const pid_t holder = lock_holder("rivagent");
  if (holder > 0 && holder != getpid()) kill(holder, SIGTERM);
  return 0;
}

// 0 go on; otherwise the exit code.
int ParseCommandLine(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (!arg.empty() && arg[0] == '/') arg[0] = '-';
    auto is = [&](const char* opt) { return strnicmp(arg.c_str(), opt, std::strlen(opt)) == 0; };
    if (arg == "?") return 2;
    if (is("-start")) return 0;
    if (is("-stop") || is("stop")) {
      ShutDownClient();
      std::exit(0);
    }
    if (is("-loadagain")) {
      bCheckIfAlreadyRunning = false;
      return 0;
    }
    if (is("-nodaemon")) {
      bRunAsDaemon = false;
      return 0;
    }
    std::fprintf(stderr, "Illegal command-line argument %s.\n", argv[i]);
    return 1;
  }
  return 0;
}

// The program's own directory (/proc/self/exe), ending in "/".
void GetInstallDir() {
  char buf[1024] = {};
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) {
    Trace.Out(17, "ERROR: Unable to get current working directory!\n");
    return;
  }
  std::string dir(buf, static_cast<std::size_t>(n));
  dir = dir.substr(0, dir.find_last_of('/') + 1);
  SetInstallDir(dir);
  Trace.Out(17, "Install dir = %s\n", szInstallDir);
}

// The install directory and its tmp/: false (traced) when either is not a
// directory afterwards, whatever stands in its place.
bool CreateInstallDirectory() {
  const std::string dir = torvex::root_path(kInstallDir);
  std::size_t pos = 1;
  while (pos <= dir.size()) {
    std::size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    mkdir(dir.substr(0, next).c_str(), 0755);
    pos = next + 1;
  }
  for (const std::string& path : {dir, dir + "/tmp"}) {
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
      Trace.Out(24, "Error:%d unable to mkdir %s\n", errno, path.c_str());
      return false;
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      Trace.Out(24, "Error:%d unable to mkdir %s\n", ENOTDIR, path.c_str());
      return false;
    }
  }
  return true;
}

void FindConfigurationFile() {
  std::vector<std::string> dirs = {"/"};
  const ToolOutput df = tools().run("df", {}, 1023);
  if (df.started)
    for (const auto& line : df.lines)
      if (line.rfind("/dev/", 0) == 0) {
        const std::size_t at = line.find_last_of(" \t");
        if (at != std::string::npos) dirs.push_back(line.substr(at + 1));
      }
  for (std::string dir : dirs) {
    if (dir.empty() || dir.back() != '/') dir += '/';
    const std::string system_path = dir + "vclient.cfg";
    const std::string path = torvex::root_path(system_path);
    Trace.Out(17, "Looking for %s\n", system_path.c_str());
    // A server-prepared vclient.cfg counts only as a regular file owned by
    // root that group and others cannot write; what is moved is what was read.
    const std::string target = std::string(szInstallDir) + "tmp/vclient.cfg";
    mkdir((std::string(szInstallDir) + "tmp").c_str(), 0755);
    std::string why;
    const ReadStatus taken = take_trusted_file(path, target, 0644, &why);
    if (taken == ReadStatus::kAbsent) continue;
    if (taken != ReadStatus::kOk) {
      Trace.Out(24, "%s is not a root-owned regular file others cannot write: ignored.\n", system_path.c_str());
      continue;
    }
    Trace.Out(17, "Moving %s to %s/tmp file system\n", system_path.c_str(), szInstallDir);
    return;
  }
}

// Each starting process waits for the daemon's verdict (main, once the
// daemon runs) or its end, and ends with that status.
int Daemon() {
  if (torvex::daemon_fork() != 0) return -1;
  if (setsid() < 0) return -1;
  if (torvex::daemon_fork() != 0) return -1;
  // The single-instance lock came along through the forks: the daemon names
  // itself in the pid file.
  if (run_once("rivagent") != 1) return -1;
  if (chdir("/") != 0) std::exit(1);
  umask(022);
  return 0;
}

void Process(EventHost& host) {
  TCPProcessor tcp(host);
  tcp.SetNicName(g_strNic);
  if (g_bUseMcast) {
    // The group address stays configured; the answer names the server.
    std::string address = szMcastAddress, port = szMcastPort;
    while (!GetBroker(szServerName[0] != '\0' ? szServerName : nullptr, address, port, g_strNic)) {
      if (g_bExitProgramFlag) return;
      pause_for(5);
    }
    copy_text(szServerAddress, sizeof szServerAddress, address.c_str());
    copy_text(szServerPort, sizeof szServerPort, port.c_str());
  }
  if (!tcp.Connect()) return;
  while (!g_bExitProgramFlag) tcp.TcpProc();
  Trace.Out(17, "\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (getuid() != 0) {
    std::printf(
        "Tellano RIVAgent(R) requires root access to function.\nPlease log in as root before attempting to run "
        "Tellano RIVAgent(R)\a\n");
    return 1;
  }
  umask(022);
  GetInstallDir();
  const int parsed = ParseCommandLine(argc, argv);
  if (parsed != 0) {
    usage();
    return parsed;
  }
  std::printf(kBanner, 5, 5, 7);
  std::fflush(stdout);
  signal(SIGHUP, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = SignalHandler;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = ReapChildren;
  sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigaction(SIGCHLD, &sa, nullptr);

  // (A directory that cannot be made refuses the start, as the other
  // start-up refusals do: the agent would run without its tmp/.)
  if (!CreateInstallDirectory()) return 1;
  if (!IsValidOS() && bExecuteOnValidOS) {
    Trace.Out(17, "ERROR: Invalid OS!\n");
    return 1;
  }
  // The single-instance lock (the suite's one-instance rule): who holds it,
  // or why it cannot be taken, on standard error and in the trace.
  if (const torvex::InstanceClaim claim = torvex::claim_instance("rivagent");
      claim.result != torvex::InstanceClaim::held) {
    std::fprintf(stderr, "%s\n", claim.message.c_str());
    if (claim.result == torvex::InstanceClaim::running)
      Trace.Out(17, "The Tellano Deployment Agent for Linux is already running!\n");
    Trace.Out(17, "%s\n", claim.message.c_str());
    return 1;
  } else if (!claim.note.empty()) {
    std::fprintf(stderr, "%s\n", claim.note.c_str());
    Trace.Out(17, "%s\n", claim.note.c_str());
  }
  const std::time_t now = std::time(nullptr);
  Trace.Out(1, "%s", std::asctime(std::localtime(&now)));
  GetIniFileVariables();
  RemoveTransferLeftovers();
  FindConfigurationFile();
  EventHost host;
  struct stat st {};
  if (stat((std::string(szInstallDir) + "tmp/vclient.cfg").c_str(), &st) == 0) {
    const int r = SetSystemConfig();
    if (r == -1) {
      Trace.Out(17, "Error configuring the system!\n");
    } else if (r == 1) {
      host.Program({"telinit", "6"});
      wait_for_stop();
      exit_if_stopped();
    }
  }
  if (bRunAsDaemon) {
    if (Daemon() < 0) {
      Trace.Out(17, "Error starting as a daemon!\n");
      return 1;
    }
    Trace.Out(17, "daemon pid = %d\n", static_cast<int>(getpid()));
    torvex::daemon_started();
  }
  while (!g_bExitProgramFlag) Process(host);
  exit_if_stopped();
  return 0;
}
