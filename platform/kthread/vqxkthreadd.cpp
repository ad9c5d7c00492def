// vqxkthreadd: the service process that lends the health driver its threads.
// It tells the driver the local time offset, the options and the two asset
// texts (INFO), has it initialise the health monitoring (INIT), then lends one
// thread to the driver's event loop (RUN) and one thread per processor to its
// machine-check loop (MCA_INIT, MCA_RUN), until SIGTERM or SIGINT ends the
// loan (TERM). A later vqxkthreadd restarts the driver without a new
// initialisation, also after one that was killed (the driver's threads
// served on meanwhile; the new lender takes them over). While one lends its
// threads, the driver refuses another's INFO.
//
//   vqxkthreadd [-o OPTIONS] [-1 ASSET_TEXT] [-3 ASSET_TEXT]
//
// One runs per system root (its lock: /var/run/vqxkthreadd.pid under
// TORVEX_ROOT). Once the driver runs, the process id is written to
// /var/run/vqxkthreadd.running. Exit status: 0 after the loan ended, 1 when
// INFO or INIT failed or another vqxkthreadd runs, 2 for a usage error.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "driver/include/vqxhealth_ioctl.h"
#include "platform/devseam/devseam.h"
#include "platform/instance.h"
#include "platform/root.h"

namespace {

constexpr const char* kRunningFile = "/var/run/vqxkthreadd.running";

int usage() {
  std::fprintf(stderr, "usage: vqxkthreadd [-o OPTIONS] [-1 ASSET_TEXT] [-3 ASSET_TEXT]\n");
  return 2;
}

int open_node() { return torvex::dev_open(VQXHEALTH_KCSM, O_RDWR); }

// Seconds east of UTC of the machine's time zone now.
std::int32_t local_offset() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

}  // namespace

int main(int argc, char** argv) {
  kthread_info_t info{};
  int opt;
  while ((opt = getopt(argc, argv, "o:1:3:")) != -1) {
    switch (opt) {
      case 'o': {
        char* end = nullptr;
        errno = 0;
        const unsigned long v = std::strtoul(optarg, &end, 0);
        if (errno != 0 || end == optarg || *end != '\0' || v > 0xFFFFFFFFul) return usage();
        info.options = static_cast<std::uint32_t>(v);
        break;
      }
      case '1':
        std::memcpy(info.asset_text1, optarg, std::min(std::strlen(optarg), sizeof info.asset_text1));
        break;
      case '3':
        std::memcpy(info.asset_text2, optarg, std::min(std::strlen(optarg), sizeof info.asset_text2));
        break;
      default:
        return usage();
    }
  }
  if (optind != argc) return usage();
  torvex::run_alone("vqxkthreadd");
  info.local_offset = local_offset();

  // The signals are taken by sigwait in this thread only.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  const int fd = open_node();
  if (fd < 0) {
    std::fprintf(stderr, "vqxkthreadd: cannot open %s: %s\n", VQXHEALTH_KCSM, std::strerror(errno));
    return 1;
  }
  const kthread_info_t request = info;
  if (torvex::dev_ioctl(fd, VQX_KTHREAD_INFO, &info) != 0) {
    std::fprintf(stderr, "vqxkthreadd: the driver refused the thread information: %s\n", std::strerror(errno));
    return 1;
  }
  const unsigned cpus = static_cast<std::uint32_t>(info.local_offset);
  info = request;
  if (torvex::dev_ioctl(fd, VQX_KTHREAD_INIT, &info) != 0) {
    std::fprintf(stderr, "vqxkthreadd: the driver's initialisation failed: %s\n", std::strerror(errno));
    return 1;
  }

  // The event loop: RUN returns when the driver terminates.
  const pid_t self = getpid();
  std::thread run([self] {
    const int f = open_node();
    if (f >= 0) {
      torvex::dev_ioctl(f, VQX_KTHREAD_RUN, 0ul);
      torvex::dev_close(f);
    }
    kill(self, SIGUSR1);
  });
  std::vector<std::thread> mca;
  if (torvex::dev_ioctl(fd, VQX_MCA_INIT, 0ul) == 0) {
    for (unsigned cpu = 0; cpu < cpus; ++cpu)
      mca.emplace_back([cpu] {
        const int f = open_node();
        if (f < 0) return;
        std::uint32_t n = cpu;
        torvex::dev_ioctl(f, VQX_MCA_RUN, &n);
        torvex::dev_close(f);
      });
  }
  const std::string running_file = torvex::root_path(kRunningFile);
  if (FILE* p = std::fopen(running_file.c_str(), "w")) {
    std::fprintf(p, "%d\n", static_cast<int>(self));
    std::fclose(p);
  }

  int sig = 0;
  sigwait(&set, &sig);
  if (sig != SIGUSR1) torvex::dev_ioctl(fd, VQX_KTHREAD_TERM, 0ul);
  run.join();
  for (auto& t : mca) t.join();
  torvex::dev_close(fd);
  unlink(running_file.c_str());
  return 0;
}
