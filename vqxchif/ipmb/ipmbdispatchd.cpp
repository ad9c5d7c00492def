// The IPMB dispatch server: runs the dispatch library's server role until
// SIGTERM or SIGINT.
//   ipmbdispatchd [-v]     -v: the library's messages on standard error
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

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
