// zagnicd: the NIC agent. Serves the subtree 1.3.6.1.4.1.232.18 itself as an
// X-socket client ("vqxnicd") and sends the link traps 18005 and 18006.
//
//   zagnicd [-h] [-p seconds] [-s OK|NOT_OK] [-t OK|NOT_OK]
//
// Runs in the foreground, once per system root. SIGHUP makes the trap thread read its configuration
// again; SIGINT and SIGTERM deregister the subtree and end the agent.
#include <getopt.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "nic/nic_data.h"
#include "nic/nic_mib.h"
#include "nic/nic_trap.h"
#include "peer/xsockclient.h"
#include "framework/zagconf.h"
#include "platform/instance.h"
#include "vqxci/linux/smif.h"

namespace {

constexpr int kDefaultPoll = 20;
constexpr int kMinPoll = 10;

void usage(const char* program) {
  std::fprintf(stderr, "USAGE %s: \n", program);
  std::fprintf(stderr, "  -p arg : Poll frequency in seconds (default %d)\n", kDefaultPoll);
  std::fprintf(stderr, "                                     (minimum %d)\n", kMinPoll);
  std::fprintf(stderr, "  -s arg : Allow SNMP set commands:\n");
  std::fprintf(stderr, "             OK     - allow sets (default)\n");
  std::fprintf(stderr, "             NOT_OK - disable sets\n");
  std::fprintf(stderr, "  -t arg : Configure traps:\n");
  std::fprintf(stderr, "             OK     - enable traps (default)\n");
  std::fprintf(stderr, "             NOT_OK - disable traps\n");
}

}  // namespace

int main(int argc, char** argv) {
  const char* slash = std::strrchr(argv[0], '/');
  const char* program = slash ? slash + 1 : argv[0];
  // One per system root, whatever name it was started under.
  torvex::run_alone("zagnicd");
  static nic::Collector data;
  data.set_min_poll(kMinPoll);
  if (data.set_poll_freq(kDefaultPoll) != 0)
    std::fprintf(stderr, "%s: could not set poll default interval (%d)\n", program, kDefaultPoll);

  bool sets = true, traps = true;
  opterr = 0;
  int c;
  while ((c = getopt(argc, argv, "hp:s:t:")) != -1) {
    switch (c) {
      case 'h':
        usage(program);
        return 1;
      case 'p': {
        const int n = std::atoi(optarg);
        if (n < kMinPoll) {
          std::fprintf(stderr, "%s: Bad poll time argument %d, minimum is %d\n", program, n, kMinPoll);
          return 1;
        }
        if (data.set_poll_freq(n) != 0) {
          std::fprintf(stderr, "%s: Bad poll time argument, %d\n", program, n);
          return 1;
        }
        break;
      }
      case 's':
      case 't': {
        bool ok;
        if (std::strcmp(optarg, "OK") == 0)
          ok = true;
        else if (std::strcmp(optarg, "NOT_OK") == 0)
          ok = false;
        else {
          std::fprintf(stderr, c == 's' ? "%s: Bad set argument: %s\n" : "%s: Bad trap argument: %s\n", program,
                       optarg);
          return 1;
        }
        (c == 's' ? sets : traps) = ok;
        break;
      }
      default:
        std::fprintf(stderr, "%s: Unknown command line option: %c\n", program, optopt);
        usage(program);
        return 1;
    }
  }
  if (!sets) data.disable_sets();

  // HUP, INT and TERM go to this thread alone, which waits for them below.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGHUP, SIGINT, SIGTERM}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // The board detection tells the class the event device reports.
  vqxci::set_rjb_status_trace(true);

  static nic::Mib mib(data);
  static nic::TrapThread trap_thread(data);
  if (traps && !trap_thread.start()) {
    std::fprintf(stderr, "%s: ERROR, could not start trap thread, %d, %d, %s,%d\n", program, -1, errno, nic::source_name(__FILE__),
                 __LINE__);
    return 1;
  }

  const std::vector<int> subtrees = {18};
  static torvex::peer::xsock_client client(torvex::peer::read_xsocket_base(torvex::zag_conf_path(), subtrees.back()));
  client.set_allowed_uids(torvex::snmpd_user_uids());
  client.xsock_register("vqxnicd", subtrees, [](const torvex::xsock::Message& req) { return mib.request(req); });

  for (;;) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) continue;
    if (sig == SIGHUP) {
      trap_thread.request_reload();
      continue;
    }
    client.xsock_unregister(subtrees);
    client.close();
    std::fflush(stderr);
    std::_Exit(1);
  }
}
