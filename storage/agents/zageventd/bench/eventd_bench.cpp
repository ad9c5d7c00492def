// Benchmark of the controller event queue (not a test; run it in a private
// IPC namespace through run_bench.sh): the events per second one client
// drains from N queued events (the daemon's request loop in a thread), as a
// ratio to bare message-queue round trips of the same sizes (a request text
// out, a 512-byte record back).
//   eventd_bench [events]
#include <sys/ipc.h>
#include <sys/msg.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "storage/agents/zageventd/eventd.h"
#include "storage/agents/zageventd/event_msg.h"

namespace {

struct NoControllers : eventd::Controllers {
  int open(int) override { return -1; }
  int pci_info(int) override { return 0; }
  int report_luns(int) override { return 0; }
  int notify_event(int, ID_NOTIFY_EVENT_DATA&) override { return -1; }
  void close(int) override {}
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  std::FILE* sink = std::fopen("/dev/null", "w");

  // Bare round trips: an echo thread answers each request with 512 bytes.
  int qid = ::msgget(IPC_PRIVATE, IPC_CREAT | 0600);
  if (qid < 0) {
    std::perror("msgget");
    return 1;
  }
  std::thread echo([&] {
    for (int i = 0; i < n; ++i) {
      eventq::Mesg in;
      in.mesg_type = eventq::kDaemonType;
      if (eventq::mesg_recv(qid, in) < 0) return;
      eventq::Mesg out;
      out.mesg_type = 4242;
      out.mesg_len = static_cast<int>(kNotifyEventSize);
      eventq::mesg_send(qid, out);
    }
  });
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    eventq::mesg_send(qid, eventq::request(4242, "read"));
    eventq::Mesg r;
    r.mesg_type = 4242;
    eventq::mesg_recv(qid, r);
  }
  const double bare = seconds_since(t0);
  echo.join();
  ::msgctl(qid, IPC_RMID, nullptr);

  // The daemon's loop with n events held, drained by one client.
  eventd::EventStore store(static_cast<std::size_t>(n) + 1);
  for (int i = 0; i < n; ++i) {
    ID_NOTIFY_EVENT_DATA e{};
    e.usEventClass = 1;
    e.ulEventTag = static_cast<std::uint32_t>(i);
    store.insert(e);
  }
  eventd::Server server(store, [] { return static_cast<long>(std::time(nullptr)); });
  NoControllers none;
  eventd::Scanner scanner;
  std::atomic<bool> stop{false};
  int dq = eventd::recreate_queue(sink);
  std::thread daemon([&] {
    int q = dq;
    while (!stop) {
      scanner.scan(none, store, sink, sink);
      eventd::serve_one(q, server, sink, 10);
    }
  });
  std::FILE* old_err = stderr;
  stderr = sink;  // the client's per-event texts
  eventq::EventClient client;
  client.register_client();
  int got = 0;
  t0 = std::chrono::steady_clock::now();
  for (;;) {
    unsigned char rec[kNotifyEventSize];
    client.read_event(rec);
    ID_NOTIFY_EVENT_DATA e;
    std::memcpy(&e, rec, sizeof e);
    if (is_no_event(e)) break;
    ++got;
  }
  const double drained = seconds_since(t0);
  stderr = old_err;
  stop = true;
  eventq::mesg_send(dq, eventq::request(4242, "stop"), true);
  daemon.join();
  ::msgctl(dq, IPC_RMID, nullptr);

  std::printf("bare round trips: %d in %.3f s, %.0f per second\n", n, bare, n / bare);
  std::printf("events drained:   %d in %.3f s, %.0f per second\n", got, drained, got / drained);
  std::printf("ratio (events per second / round trips per second): %.2f\n", (got / drained) / (n / bare));
  return got == n ? 0 : 1;
}
