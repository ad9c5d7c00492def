// zageventd: the controller event daemon. Reads the events of the array
// controllers on the command-interface driver (notify-on-event) and hands
// each one, once, to every client that asks over the message queue with key
// 1234 (storage/agents/zageventd/event_msg.h). Takes no options and stays in
// the foreground; SIGINT or SIGTERM ends it with status 0 ("zageventd:
// stopped"). One runs per system root, and one per machine serves the queue
// (its key is the machine's).
#include <fcntl.h>
#include <signal.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>

#include "platform/instance.h"
#include "storage/agents/zageventd/eventd.h"
#include "storage/agents/zageventd/eventd_kdxis.h"

namespace {

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_queue = -1;

// The flag, and a request no client can send (process 0) on the queue, so
// that a receive that begins just after the flag was looked at still
// returns; one the signal interrupts returns at once.
void on_stop(int) {
  const int saved = errno;
  g_stop = 1;
  if (g_queue >= 0) {
    static constexpr char kText[] = "0 stop";
    struct {
      long type;
      char text[sizeof kText];
    } wake{eventq::kDaemonType, "0 stop"};
    msgsnd(g_queue, &wake, sizeof kText - 1, IPC_NOWAIT);
  }
  errno = saved;
}

int stopped() {
  std::fputs("zageventd: stopped\n", stderr);
  std::fflush(nullptr);
  return 0;
}

}  // namespace

int main() {
  // One per system root: a second would make the event queue afresh under
  // the first one's clients.
  torvex::run_alone("zageventd");
  // Descriptors 0-2 stay taken, so no controller node is ever opened as 0.
  for (int fd = 0; fd <= 2; ++fd)
    if (::fcntl(fd, F_GETFD) < 0 && ::open("/dev/null", O_RDWR) < 0) return 1;
  if (::chdir("/") != 0) std::perror("chdir /");

  // The queue's key is the machine's: a live daemon under another system
  // root keeps its queue, and this one does not start.
  pid_t other = 0;
  int qid = eventd::recreate_queue(stderr, &other);
  if (other != 0) {
    std::fprintf(stderr, "%s, serving the event queue (key %d)\n", torvex::already_running("zageventd", other).c_str(),
                 static_cast<int>(eventq::kEventQueueKey));
    return 1;
  }
  g_queue = qid;
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  eventd::EventStore store;
  eventd::Server server(store, [] { return static_cast<long>(std::time(nullptr)); });
  eventd::Scanner scanner;
  eventd::KdxisControllers controllers;
  for (;;) {
    scanner.scan(controllers, store, stdout, stderr);
    if (g_stop) return stopped();
    const bool on = eventd::serve_one(qid, server, stderr);
    g_queue = qid;
    if (g_stop) return stopped();
    if (!on) return 1;
  }
}
