// zagwebd: the web agent daemon. It runs the embedded HTTP server in its own
// process and answers the server's requests under "/webovant" from the local
// SNMP daemon. SIGINT and SIGTERM stop it through the shutdown thread,
// SIGUSR1 switches request tracing.
#include <getopt.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/lib.h"
#include "platform/daemon.h"
#include "platform/instance.h"
#include "webovant/Agent.h"
#include "webovant/HTTPServer.h"
#include "webovant/UnixDef.h"

using namespace webovant;

namespace {

// Released from a signal handler: a semaphore, whose post is safe there.
sem_t shutdown_lock;

void UsageError() {
  agentlog_fprintf_webd("%s\n", MessageText(IDS_USAGE).c_str());
  exit(1);
}

void process_command_line(int argc, char** argv) {
  opterr = 0;
  int c;
  while ((c = getopt(argc, argv, "c:z")) != -1) {
    switch (c) {
      case 'c': {
        char* end = nullptr;
        errno = 0;
        long v = std::strtol(optarg, &end, 10);
        if (end == optarg || *end != '\0' || errno != 0 || v < -2147483647L || v > 2147483647L) UsageError();
        CacheTimeout = static_cast<int>(v);
        Trace("process_command_line: inputflag_CacheTimeout = " + std::to_string(CacheTimeout));
        break;
      }
      case 'z':
        Bypass = kFlagOn;
        Trace("process_command_line: inputflag_Bypass = " + std::to_string(Bypass));
        break;
      default:
        UsageError();
    }
  }
}

void release_shutdown(int) { sem_post(&shutdown_lock); }

void do_toggle_displayfilename(int) {
  // Only async-signal-safe calls here: the trace goes out with write(2).
  static const char kOff[] = "do_toggle_displayfilename:  DisplayFilename DISABLED! \n";
  static const char kOn[] = "do_toggle_displayfilename:  DisplayFilename ENABLED! \n";
  int saved = errno;
  ssize_t n;
  if (DisplayFilename == kFlagOn) {
    DisplayFilename = 0;
    n = write(STDOUT_FILENO, kOff, sizeof kOff - 1);
  } else {
    DisplayFilename = kFlagOn;
    n = write(STDOUT_FILENO, kOn, sizeof kOn - 1);
  }
  (void)n;
  errno = saved;
}

void* shutdown_t_main(void*) {
  sigset_t all;
  if (sigfillset(&all) != 0) {
    agentlog_fprintf_webd("shutdown_t_main: sigfillset call failed.\n");
    return nullptr;
  }
  if (pthread_sigmask(SIG_SETMASK, &all, nullptr) != 0) {
    agentlog_fprintf_webd("shutdown_t_main: pthread_sigmask call failed.\n");
    return nullptr;
  }
  while (sem_wait(&shutdown_lock) != 0 && errno == EINTR) {
  }
  Terminating = 1;
  sleep(1);
  agentlog_fprintf_webd("Terminating Torvex Web Agent...\n");
  if (WorkingSet* ws = ServerHandle.load()) VEZOShutdownHTTPServer(ws);
  UninitializeAgent();
  agentlog_fprintf_webd("Done\n");
  fflush(nullptr);
  exit(0);
}

bool install(int sig, void (*handler)(int), int flags, const char* failure) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sa.sa_flags = flags;
  sigemptyset(&sa.sa_mask);
  if (sigaction(sig, &sa, nullptr) != 0) {
    agentlog_fprintf_webd(failure, sig);
    return false;
  }
  return true;
}

bool install_signals() {
  return install(SIGCHLD, SIG_IGN, SA_NOCLDSTOP | SA_NOCLDWAIT, "Can't init signal SIGCLD(%d)\n") &&
         install(SIGINT, release_shutdown, 0, "Can't init signal SIGINT(%d)\n") &&
         install(SIGTERM, release_shutdown, 0, "Can't init signal SIGTERM(%d)\n") &&
         install(SIGHUP, SIG_IGN, 0, "Can't init signal SIGHUP(%d)\n") &&
         install(SIGUSR1, do_toggle_displayfilename, SA_RESTART, "Can't init signal SIGUSR1(%d)\n");
}

// The server has stopped (or never started): the shutdown thread ends the
// process; returning from main here would race its exit.
[[noreturn]] void wait_for_shutdown_thread() {
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (chdir("/") != 0) {
  }
  signal(SIGHUP, SIG_IGN);
  // The options are checked before the fork, so a usage error is the
  // command's own status.
  process_command_line(argc, argv);
  torvex::run_alone("zagwebd");
  const char* fg = std::getenv("TORVEX_WEBD_FOREGROUND");
  if (!(fg && *fg && std::strcmp(fg, "0") != 0)) {
    // The starter waits for the start's verdict (the server running, told
    // by HTTPServer): its status is the start's.
    const char* failFork = std::getenv("TORVEX_WEBD_FAIL_FORK");
    if ((failFork && *failFork) ? (errno = EAGAIN, -1) : torvex::daemon_fork()) {
      agentlog_fprintf_webd("fork failed: %s\n", std::strerror(errno));
      return 1;
    }
  }
  agentlog_init(argv[0]);
  agentlog_fprintf_webd("Started Torvex Web Agent\n");
  if (sem_init(&shutdown_lock, 0, 0) != 0) {
    agentlog_fprintf_webd("pthread_mutex_init (shutdown_lock) call failed.\n");
    return 0;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // The thread stops the server and frees the agent's tables: 16 KB is too
  // little for that (and for a sanitizer build).
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_t thread;
  if (pthread_create(&thread, &attr, shutdown_t_main, nullptr) != 0) {
    agentlog_fprintf_webd("pthread_create (shutdown_t_main) call failed\n");
    return 0;
  }
  pthread_attr_destroy(&attr);
  if (!install_signals()) return 0;
  if (!InitializeAgent()) {
    agentlog_fprintf_webd("%s\n", MessageText(IDS_AGENT_NOT_INIT).c_str());
    return 0;
  }
  static HTTPServer* server = nullptr;
  server = new HTTPServer(ResourceText(IDS_DEFAULT_ROOT));
  if (!server->Running()) {
    agentlog_fprintf_webd("%s\n", MessageText(IDS_SERVER_NO_START).c_str());
    release_shutdown(SIGTERM);
  }
  wait_for_shutdown_thread();
}
