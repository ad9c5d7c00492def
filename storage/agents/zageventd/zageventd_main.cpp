// zageventd: the controller event daemon. Reads the events of the array
// controllers on the command-interface driver (notify-on-event) and hands
// each one, once, to every client that asks over the message queue with key
// 1234 (storage/agents/zageventd/event_msg.h). Takes no options, stays in
// the foreground and handles no signals. One runs per system root.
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

  int qid = eventd::recreate_queue(stderr);
  eventd::EventStore store;
  eventd::Server server(store, [] { return static_cast<long>(std::time(nullptr)); });
  eventd::Scanner scanner;
  eventd::KdxisControllers controllers;
  for (;;) {
    scanner.scan(controllers, store, stdout, stderr);
    eventd::serve_one(qid, server, stderr);
  }
}
