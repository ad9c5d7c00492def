// A client of the IPMB dispatch server, for tests and by hand.
//   ipmbtool raw RSSA NETFN CMD [BYTE...]       one request; prints the response
//   ipmbtool get LETTER ADDR SUB TYPE [MAXAGE]  one typed object (rack list decoded)
//   ipmbtool put LETTER ADDR SUB TYPE BYTE...   writes one object's payload
//   ipmbtool alerts COUNT SECONDS               prints alerts until COUNT came or time is up
//   ipmbtool loop COUNT                         COUNT fresh reads of the rack list
//   ipmbtool stats                              the segment's counters
//   ipmbtool peek                               the segment's fields, as a client reads them,
//                                               without starting a client
// Numbers are decimal or 0x-hex. Exit status 0 good, 1 a failure (said in
// words on standard error), 2 usage. A SIGWINCH (the server shutting down)
// prints "signal 28".
#include <signal.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vqxchif/ipmb/ipmb.h"
#include "vqxchif/ipmb/ipmb_internal.h"

namespace {

// Raised by on_alert and polled by main's wait; atomic, so the two may run on different threads.
std::atomic<int> g_alerts{0};
// Written by the signal handler and polled by the loops in main, so it has the type a handler may
// write.
volatile sig_atomic_t g_winch = 0;

// Base 0 makes strtol take decimal and 0x-hex, and read a leading 0 as octal: 010 gives 8. Text
// without digits gives 0.
long num(const char* s) { return std::strtol(s, nullptr, 0); }

void hex(const unsigned char* p, int n) {
  for (int i = 0; i < n; ++i) std::printf("%s%02x", i ? " " : "", p[i]);
  std::printf("\n");
}

// Prints and flushes the whole line before it raises the count, so main cannot stop waiting for
// the last alert while its line is still unprinted.
int on_alert(int length, const unsigned char* data) {
  std::printf("alert %d:", length);
  for (int i = 0; i < length; ++i) std::printf(" %02x", data[i]);
  std::printf("\n");
  std::fflush(stdout);
  ++g_alerts;
  return 0;
}

// Only sets the flag, since printf may not be called from a signal handler; main prints the
// message near its end.
void on_winch(int) { g_winch = 1; }

// Low byte first, at any alignment: bytes 34 12 give 0x1234.
int word(const unsigned char* p) { return p[0] | (p[1] << 8); }

void print_item(const data_item_t* item) {
  std::printf("type %d size %d\n", item->type, item->size);
  const unsigned char* d = item->data;
  if (item->type == 1) {
    int count;
    std::memcpy(&count, d, 4);
    std::printf("count %d\n", count);
    // The count comes from the data, so the loop stops at 8 entries whatever it says; it reads at
    // most 4 + 8 * 32 = 260 bytes.
    for (int i = 0; i < count && i < 8; ++i) {
      const unsigned char* e = d + 4 + 32 * i;
      // One byte more than the field, so a serial that fills all 16 bytes still ends in a zero.
      char serial[17] = {};
      std::memcpy(serial, e + 16, 16);
      std::printf("entry %d id %d mfr 0x%02x product 0x%04x address 0x%04x previous 0x%04x next 0x%04x "
                  "firmware %d.%02x zone %d serial \"%s\"\n",
                  i, word(e), e[2], word(e + 5), word(e + 7), word(e + 9), word(e + 11), e[13], e[14], e[15],
                  serial);
    }
    return;
  }
  std::printf("payload ");
  // The size includes 12 bytes that are not payload: size 20 prints 8 bytes, size 12 prints none.
  hex(d, item->size - 12);
}

int start() {
  const int r = run_dispatch_client(static_cast<int>(IPMB_MODE_INLINE));
  if (r != 0)
    std::fprintf(stderr, "ipmbtool: the dispatch client did not start (%d): %s\n", r,
                 ipmb::start_failure_text(r).c_str());
  return r;
}

// A failed request or object call: its status and what it says.
void failed(const char* what, int r) {
  // The status appears in decimal and as negated hex: -16 gives "-16, -0x10". Converting to
  // unsigned before negating keeps even the lowest int defined.
  std::fprintf(stderr, "ipmbtool: %s failed (%d, -0x%x): %s\n", what, r, -static_cast<unsigned>(r),
               ipmb::status_text(r).c_str());
}

int usage() {
  std::fprintf(stderr,
               "usage: ipmbtool raw RSSA NETFN CMD [BYTE...] | get LETTER ADDR SUB TYPE [MAXAGE] |\n"
               "       put LETTER ADDR SUB TYPE BYTE... | alerts COUNT SECONDS | loop COUNT | stats |\n"
               "       peek\n");
  return 2;
}

}  // namespace

// Each command but peek starts the client itself, after its argument count is checked, so a wrong
// command line reaches usage() without a client. A failed start returns 1 at once; otherwise the
// command runs on to the shared end, which ends the client and returns the status.
int main(int argc, char** argv) {
  if (argc < 2) return usage();
  struct sigaction sa {};
  sa.sa_handler = on_winch;
  // Installed before a command starts the client, so a signal that comes during the start is noted
  // too.
  sigaction(SIGWINCH, &sa, nullptr);
  // Any value turns the messages on, even an empty one, and early enough to cover the client's
  // start.
  if (std::getenv("IPMBTOOL_VERBOSE")) ipmb::set_messages(true);
  const std::string what = argv[1];
  int status = 0;
  if (what == "raw" && argc >= 5) {
    if (start() != 0) return 1;
    std::vector<unsigned char> data;
    // Only the low byte of each number is kept: 0x1FF goes out as 0xFF.
    for (int i = 5; i < argc; ++i) data.push_back(static_cast<unsigned char>(num(argv[i])));
    unsigned char resp[64];
    const int r = send_ipmb_request(resp, 0, static_cast<int>(num(argv[2])), static_cast<int>(num(argv[3])),
                                    static_cast<int>(num(argv[4])), static_cast<int>(data.size()), data.data());
    // A negative result is a status; zero or more is the response's length.
    if (r < 0) {
      failed("the request", r);
      status = 1;
    } else {
      std::printf("response ");
      hex(resp, r);
    }
  } else if ((what == "get" || what == "put") && argc >= 6) {
    if (start() != 0) return 1;
    // Zeroed, so payload bytes that a put does not name are 0, and aligned for its use as a
    // data_item_t.
    alignas(8) unsigned char buffer[512] = {};
    auto* item = reinterpret_cast<data_item_t*>(buffer);
    const char letter = argv[2][0];
    const auto address = static_cast<uint16_t>(num(argv[3]));
    const auto sub = static_cast<uint8_t>(num(argv[4]));
    const int type = static_cast<int>(num(argv[5]));
    int r;
    if (what == "get") {
      r = get_data_item(letter, address, sub, type, item, argc > 6 ? static_cast<int>(num(argv[6])) : 30);
    } else {
      // argv[6] becomes payload byte 0; arguments after the 300th byte are ignored, which keeps
      // the copy inside the buffer.
      for (int i = 6; i < argc && i - 6 < 300; ++i) item->data[i - 6] = static_cast<unsigned char>(num(argv[i]));
      r = put_data_item(letter, address, sub, type, item);
    }
    if (r != 0) {
      failed(what == "get" ? "get_data_item" : "put_data_item", r);
      status = 1;
    } else {
      print_item(item);
    }
  } else if (what == "alerts" && argc >= 4) {
    if (start() != 0) return 1;
    alert_handler_t* h = setup_alert_handler(on_alert);
    // Printed once the handler is set up and flushed at once, so a script can wait for this line
    // before it causes alerts.
    std::printf("listening\n");
    std::fflush(stdout);
    const int want = static_cast<int>(num(argv[2]));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(num(argv[3]));
    // Polls every 20 ms until the count, the deadline or the signal ends it; a COUNT of 0 ends it
    // at once, with status 0.
    while (g_alerts < want && std::chrono::steady_clock::now() < until && !g_winch)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    status = g_alerts >= want ? 0 : 1;
    // A server that shuts down ends the wait as a success, even when too few alerts came.
    if (g_winch) status = 0;
    if (status != 0)
      std::fprintf(stderr, "ipmbtool: %d of the %d alerts asked for came within %s s\n", g_alerts.load(), want,
                   argv[3]);
    // The client ends before its handler is removed, so the call at the end of main is a second
    // one for this command.
    end_dispatch_client();
    remove_alert_handler(h);
  } else if (what == "loop" && argc >= 3) {
    if (start() != 0) return 1;
    alignas(8) unsigned char buffer[512] = {};
    auto* item = reinterpret_cast<data_item_t*>(buffer);
    const long n = num(argv[2]);
    for (long i = 0; i < n && !g_winch; ++i) {
      // The last argument is the MAXAGE of get: 0 here, where get defaults to 30.
      const int r = get_data_item('D', 0, 0, 1, item, 0);
      if (r != 0) {
        std::fprintf(stderr, "ipmbtool: read %ld of the rack list failed (%d): %s\n", i + 1, r,
                     ipmb::status_text(r).c_str());
        status = 1;
        break;
      }
    }
    // Printed after a failed read or a signal too; the exit status tells the failure.
    std::printf("done\n");
  } else if (what == "peek") {
    // The server's segment as it stands, read without attaching as a client.
    const int id = shmget(ipmb::kShmKey, 0, 0);
    // shmat reports failure as the address -1, so a failed shmget is given the same value and one
    // test covers both, with errno still from the call that failed. The read-only mapping keeps
    // peek from changing the segment.
    void* p = id < 0 ? reinterpret_cast<void*>(-1) : shmat(id, nullptr, SHM_RDONLY);
    if (p == reinterpret_cast<void*>(-1)) {
      std::fprintf(stderr, "ipmbtool: no dispatch segment (key 0x%X) to read: %s\n", ipmb::kShmKey,
                   std::strerror(errno));
      return 1;
    }
    const auto* s = static_cast<const ipmb::IpmiDispatchShm*>(p);
    VQXCIKEY key;
    std::memcpy(&key, s->key, sizeof key);
    std::printf("segment %d attached %d semset %d state %u clients %d [", id, s->attach_count, s->semset,
                s->state, s->client_count);
    // Slots that hold 0 are passed over, so fewer numbers than slots may appear.
    for (int c : s->clients)
      if (c != 0) std::printf(" %d", c);
    std::printf(" ] channel %u lock %d alert %d/%d/%d secondary %d last_heard %u\n", static_cast<unsigned>(key.ChannelNumber),
                s->sem_lock, s->alert_ready, s->alert_taken, s->alert_released, s->sem_secondary, s->last_heard);
    std::printf("sent %u received %u discarded %u acked %u answered %u getmsg %u unsolicited %u\n", s->stats.sent,
                s->stats.received, s->stats.discarded, s->stats.acked, s->stats.answered, s->stats.getmsg,
                s->stats.unsolicited);
    // Detaches and returns here, past the shared end, because no client was started that would
    // have to be ended.
    shmdt(p);
    return 0;
  } else if (what == "stats") {
    if (start() != 0) return 1;
    const ipmb::Stats s = ipmb::stats();
    std::printf("sent %u received %u unsolicited %u discarded %u getmsg %u getmsg_nodata %u getmsg_backoff %u "
                "answered %u answered_backoff %u acked %u acked_backoff %u watchdog %u clients %d state %u\n",
                s.sent, s.received, s.unsolicited, s.discarded, s.getmsg, s.getmsg_nodata, s.getmsg_backoff,
                s.answered, s.answered_backoff, s.acked, s.acked_backoff, s.watchdog_restarts, s.client_count,
                s.state);
  } else {
    return usage();
  }
  if (g_winch) std::printf("signal 28\n");
  end_dispatch_client();
  std::fflush(stdout);
  return status;
}
