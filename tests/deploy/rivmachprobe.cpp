// rivmachprobe: calls the deployment agent's machine routines that nothing
// in the agent calls on its own, or that a test wants to repeat, on this
// machine (under TORVEX_ROOT). A test program.
//
//   rivmachprobe services start|stop   the run level's init scripts (DoAll);
//                                      prints "run level N: DoAll R"
//   rivmachprobe discover N [NAME]     N discoveries of the server by
//                                      multicast over eth0; after each prints
//                                      "found ADDRESS:PORT fds COUNT" (the
//                                      process's open descriptors)
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "deploy/discovery.h"
#include "deploy/services.h"

namespace {

int open_descriptors() {
  int count = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++count;
    closedir(d);
  }
  return count - 1;  // the listing's own
}

int usage() {
  std::fprintf(stderr, "usage: rivmachprobe services start|stop | discover N [NAME]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace torvex::deploy;
  if (argc == 3 && std::strcmp(argv[1], "services") == 0) {
    const bool start = std::strcmp(argv[2], "start") == 0;
    if (!start && std::strcmp(argv[2], "stop") != 0) return usage();
    const int level = CServices::GetRunLevel();
    std::printf("run level %d: DoAll %d\n", level, CServices::DoAll(start));
    return 0;
  }
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "discover") == 0) {
    const int n = std::atoi(argv[2]);
    for (int i = 0; i < n; ++i) {
      std::string address, port;
      if (!GetBroker(argc == 4 ? argv[3] : nullptr, address, port, "eth0")) {
        std::printf("not found\n");
        return 1;
      }
      std::printf("found %s:%s fds %d\n", address.c_str(), port.c_str(), open_descriptors());
      std::fflush(stdout);
    }
    return 0;
  }
  return usage();
}
