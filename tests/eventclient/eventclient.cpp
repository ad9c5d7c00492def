// eventclient: a client of the controller event daemon zageventd, for tests.
//
//   eventclient [-p PID] [-n] [-c COUNT] [-R]
//       registers (not with -n), then reads until there is no event (at most
//       COUNT reads) and prints "event CLASS SUBCLASS DETAIL" for each event,
//       then "null". -p: ask under that process id instead of the own one.
//       -R: after each "null" waits for a line on standard input and reads
//       again (the same client), until the input ends.
//   eventclient -s BYTES
//       sends one request of BYTES bytes ("<pid> read all" padded), no reply.
//   eventclient [-c COUNT] -f PID
//       sends "<PID> read all" (padded to 1008 bytes) until the queue is
//       full and never reads; with -c, goes on as the daemon makes room
//       until COUNT went in (or nothing went in for a minute);
//       prints the number sent.
// The wait for each reply: TORVEX_EVENTQ_WAIT_MS (default 5000).
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "storage/agents/zageventd/event_msg.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: eventclient [-p PID] [-n] [-c COUNT] | -s BYTES | [-c COUNT] -f PID\n");
  return 2;
}

// Raw messages of type 1, outside the 1008-byte record.
int send_raw(std::size_t bytes) {
  const int qid = ::msgget(eventq::kEventQueueKey, 0);
  if (qid < 0) return 1;
  std::vector<unsigned char> buf(sizeof(long) + bytes, 'x');
  const long type = eventq::kDaemonType;
  std::memcpy(buf.data(), &type, sizeof type);
  const std::string text = std::to_string(::getpid()) + " read all ";
  std::memcpy(buf.data() + sizeof type, text.data(), std::min(text.size(), bytes));
  return ::msgsnd(qid, buf.data(), bytes, IPC_NOWAIT) == 0 ? 0 : 1;
}

int flood(int pid, int want) {
  const int qid = ::msgget(eventq::kEventQueueKey, 0);
  if (qid < 0) return 1;
  // Requests as long as a message can be: the queue is full after a few.
  eventq::Mesg m = eventq::request(pid, "read");
  std::memset(m.mesg_data + m.mesg_len, ' ', eventq::kMesgData - static_cast<std::size_t>(m.mesg_len));
  m.mesg_len = static_cast<int>(eventq::kMesgData);
  int sent = 0, idle_ms = 0;
  for (;;) {
    if (eventq::mesg_send(qid, m, true) == 0) {
      ++sent;
      idle_ms = 0;
      if (want > 0 && sent >= want) break;
      continue;
    }
    if (errno != EAGAIN || want <= 0 || idle_ms >= 60000) break;
    ::usleep(1000);  // full: the daemon makes room as it reads
    ++idle_ms;
  }
  std::printf("%d\n", sent);
  return errno == EAGAIN || (want > 0 && sent >= want) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int pid = 0, count = 1000000, flood_count = 0;
  bool reg = true, rounds = false;
  int c;
  while ((c = getopt(argc, argv, "p:nc:s:f:R")) != -1) {
    switch (c) {
      case 'p': pid = std::atoi(optarg); break;
      case 'n': reg = false; break;
      case 'R': rounds = true; break;
      case 'c': count = flood_count = std::atoi(optarg); break;
      case 's': return send_raw(static_cast<std::size_t>(std::strtoul(optarg, nullptr, 10)));
      case 'f': return flood(std::atoi(optarg), flood_count);
      default: return usage();
    }
  }
  eventq::EventClient client(pid);
  if (reg && !client.register_client()) std::printf("register failed\n");
  char line[256];
  do {
    for (int i = 0; i < count; ++i) {
      unsigned char rec[kNotifyEventSize];
      client.read_event(rec);
      ID_NOTIFY_EVENT_DATA e;
      std::memcpy(&e, rec, sizeof e);
      if (is_no_event(e)) break;
      std::printf("event %d %d %d\n", e.usEventClass, e.usEventSubClass, e.usEventDetail);
    }
    std::printf("null\n");
    std::fflush(stdout);
  } while (rounds && std::fgets(line, sizeof line, stdin) != nullptr);
  return 0;
}
