// zageventd: the controller event daemon. Reads the events of the array
// controllers on the command-interface driver (notify-on-event) and hands
// each one, once, to every client that asks over the message queue with key
// 1234 (storage/agents/zageventd/event_msg.h). Takes no options, stays in
// the foreground and handles no signals. One runs per system root, and one
// per machine serves the queue (its key is the machine's).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "platform/instance.h"
#include "storage/agents/zageventd/eventd.h"
#include "storage/agents/zageventd/eventd_kdxis.h"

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
  eventd::EventStore store;
  eventd::Server server(store, [] { return static_cast<long>(std::time(nullptr)); });
  eventd::Scanner scanner;
  eventd::KdxisControllers controllers;
  for (;;) {
    scanner.scan(controllers, store, stdout, stderr);
    if (!eventd::serve_one(qid, server, stderr)) return 1;
  }
}
