// The IPMB dispatch server: runs the dispatch library's server role until
// SIGTERM or SIGINT. Exits 1 at once when another one runs: under the same
// system root, or serving the segment (whose key is the machine's).
//   ipmbdispatchd [-v]     -v: the library's messages on standard error
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/instance.h"
#include "vqxchif/ipmb/ipmb.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-v") == 0) {
      ipmb::set_messages(true);
    } else {
      std::fprintf(stderr, "usage: %s [-v]\n", argv[0]);
      return 2;
    }
  }
  // One per system root, and none beside a server that serves the segment
  // (whose key is the machine's, whatever the root).
  torvex::run_alone("ipmbdispatchd");
  if (const pid_t serving = ipmb::serving_server(); serving != 0) {
    std::fprintf(stderr, "%s\n", torvex::already_running("ipmbdispatchd", serving).c_str());
    return 1;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  const int r = run_dispatch_server(static_cast<int>(IPMB_MODE_INLINE));
  if (r != 0) {
    std::fprintf(stderr, "ipmbdispatchd: the dispatch server did not start (%d)\n", r);
    // A start that outlasted the runner's wait may leave its threads running:
    // end here, before the program's static objects they use are destroyed.
    std::fflush(nullptr);
    _exit(1);
  }
  std::printf("ipmbdispatchd: serving (pid %d)\n", static_cast<int>(getpid()));
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  end_dispatch_server();
  std::printf("ipmbdispatchd: stopped\n");
  return 0;
}
