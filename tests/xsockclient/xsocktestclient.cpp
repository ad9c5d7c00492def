// xsocktestclient: a small X-socket client for tests. It registers its
// subtrees with the master, answers GET and GETNEXT from a fixture file,
// acknowledges SET phases (a COMMIT stores the value), and logs every request
// it receives. Options make it slow or make it die, to exercise the master.
//
//   xsocktestclient --subtree N [--subtree M ...] --fixture FILE
//       [--name NAME] [--base PORT] [--log FILE] [--ready FILE]
//       [--delay-ms MS [--delay-oid OID] [--delay-count N]]
//       [--die-after N] [--declare-port P]
//
// Fixture lines: "<dotted OID> <TYPE> <value>", TYPE one of INTEGER STRING
// OID IPADDRESS COUNTER GAUGE; '#' starts a comment line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "xsocket/xsock_msg.h"

using namespace torvex::xsock;

namespace {

// vt decides which member holds the value: i for the types is_integer_value_type() accepts, bytes
// for the others. The defaults make a plain Value the integer 0, which answer() sends as its
// acknowledgement.
struct Value {
  std::int32_t vt = XSOCK_VT_INTEGER;
  std::int32_t i = 0;
  std::vector<std::uint8_t> bytes;
};

// GETNEXT depends on this order: answer() takes the successor of an OID with upper_bound, so a
// changed comparison changes what a walk returns.
struct OidLess {
  bool operator()(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) const {
    return compare_oid(a, b) < 0;
  }
};

std::map<std::vector<std::uint32_t>, Value, OidLess> g_data;
int g_fd = -1;
int g_base = XSOCK_DEFAULT_BASE;
std::vector<std::int32_t> g_subtrees;
std::string g_name = "Test_Peer";
// -1 means no --declare-port was given, and register_all() then declares own_port(). The option
// changes only the declared number; the socket is still bound to own_port().
int g_declared_port = -1;
// Written by the signal handler and read by the receive loop, hence a type that a handler may
// assign.
volatile sig_atomic_t g_stop = 0;

[[noreturn]] void die(const std::string& s) {
  std::fprintf(stderr, "xsocktestclient: %s\n", s.c_str());
  std::exit(2);
}

// Returns false for an unknown type or text that does not fit it, on which load_fixture() ends the
// program.
bool parse_value(const std::string& type, const std::string& text, Value& v) {
  if (type == "INTEGER" || type == "COUNTER" || type == "GAUGE") {
    v.vt = type == "INTEGER" ? XSOCK_VT_INTEGER : type == "COUNTER" ? XSOCK_VT_COUNTER : XSOCK_VT_GAUGE;
    char* end = nullptr;
    long long n = std::strtoll(text.c_str(), &end, 10);
    // Refuses text without digits and text with anything after the number, such as "12x".
    if (end == text.c_str() || *end) return false;
    // The cast keeps the low 32 bits, so a COUNTER of 4294967295 is held as -1.
    v.i = static_cast<std::int32_t>(n);
    return true;
  }
  if (type == "STRING") {
    v.vt = XSOCK_VT_OCTETSTRING;
    v.bytes.assign(text.begin(), text.end());
    return true;
  }
  if (type == "OID") {
    auto o = parse_oid(text);
    if (!o) return false;
    v.vt = XSOCK_VT_OID;
    // Each arc becomes four bytes in host byte order, so 1.3.6 gives 12 bytes.
    for (std::uint32_t s : *o) {
      std::uint8_t b[4];
      std::memcpy(b, &s, 4);
      v.bytes.insert(v.bytes.end(), b, b + 4);
    }
    return true;
  }
  if (type == "IPADDRESS") {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    v.vt = XSOCK_VT_IPADDRESS;
    auto* p = reinterpret_cast<std::uint8_t*>(&a);
    v.bytes.assign(p, p + 4);
    return true;
  }
  return false;
}

void load_fixture(const std::string& path) {
  std::ifstream in(path);
  if (!in) die("cannot read fixture " + path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string oid, type, rest;
    ls >> oid >> type;
    std::getline(ls, rest);
    // Only the one separating space is dropped. Further spaces belong to the value, which matters
    // for a STRING.
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    auto o = parse_oid(oid);
    Value v;
    if (!o || !parse_value(type, rest, v)) die("bad fixture line: " + line);
    // A later line for the same OID replaces the earlier one.
    g_data[*o] = v;
  }
}

// Sends from the bound socket g_fd, so the source port is own_port(). The result of sendto is not
// looked at: a lost datagram goes unnoticed here.
void send_to(std::uint16_t port, const Datagram& d) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(g_fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// Needs at least one subtree, which main() checks before the first call. Only the first counts:
// base 25375 with subtrees 10 and 20 gives port 25385.
int own_port() { return g_base + g_subtrees.front(); }

// Sends one registration per subtree, all with the same name, port and pid, since a single socket
// serves them all.
void register_all() {
  for (std::int32_t s : g_subtrees) {
    Register r{g_name, g_declared_port >= 0 ? g_declared_port : own_port(), s,
               static_cast<std::int32_t>(getpid())};
    send_to(static_cast<std::uint16_t>(g_base), *encode_register(r));
  }
}

void unregister_all() {
  for (std::int32_t s : g_subtrees) send_to(static_cast<std::uint16_t>(g_base), encode_unregister(s));
}

std::string hex(const std::vector<std::uint8_t>& b) {
  std::string s;
  char buf[3];
  for (auto c : b) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    s += buf;
  }
  // "-" keeps the last field of a log line from being blank when a request carries no bytes.
  return s.empty() ? "-" : s;
}

Datagram reply_with(const std::vector<std::uint32_t>& oid, const Value& v) {
  return *encode_reply(oid, v.vt, v.i, v.bytes);
}

Datagram answer(const Message& m) {
  switch (m.request) {
    case XSOCK_GET: {
      auto it = g_data.find(m.oid);
      return it == g_data.end() ? encode_error_reply() : reply_with(it->first, it->second);
    }
    case XSOCK_GETNEXT: {
      // upper_bound is strictly greater, so a walk moves on when given the OID it last received.
      // With 1.1 and 1.3 in the fixture, both 1.1 and 1.2 lead to 1.3, and 1.3 gets the error
      // reply.
      auto it = g_data.upper_bound(m.oid);
      return it == g_data.end() ? encode_error_reply() : reply_with(it->first, it->second);
    }
    case XSOCK_COMMIT: {
      auto it = g_data.find(m.oid);
      if (it == g_data.end()) return encode_error_reply();
      Value& v = it->second;
      // The fixture's type, not the request's, picks the member to store. The change lives in
      // memory only, and an OID absent from the fixture is not created.
      if (is_integer_value_type(v.vt)) {
        v.i = m.int_value;
      } else {
        v.bytes = m.bytes;
      }
      return reply_with(it->first, v);
    }
    // Any other request is acknowledged with INTEGER 0 under its own OID, without a look at
    // g_data, so the phases before COMMIT succeed even for an OID that COMMIT will refuse.
    default: {
      Value zero;
      return reply_with(m.oid, zero);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string fixture, log_path, ready, delay_oid_text;
  // -1 stands for no limit on delays and for not dying at all.
  long delay_ms = 0, delay_count = -1, die_after = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Captures i by reference, so taking an option's value also makes the loop step over it.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + a);
      return argv[++i];
    };
    if (a == "--subtree") g_subtrees.push_back(std::atoi(next().c_str()));
    else if (a == "--fixture") fixture = next();
    else if (a == "--name") g_name = next();
    else if (a == "--base") g_base = std::atoi(next().c_str());
    else if (a == "--log") log_path = next();
    else if (a == "--ready") ready = next();
    else if (a == "--delay-ms") delay_ms = std::atol(next().c_str());
    else if (a == "--delay-oid") delay_oid_text = next();
    else if (a == "--delay-count") delay_count = std::atol(next().c_str());
    else if (a == "--die-after") die_after = std::atol(next().c_str());
    else if (a == "--declare-port") g_declared_port = std::atoi(next().c_str());
    else die("unknown option " + a);
  }
  if (g_subtrees.empty() || fixture.empty()) die("need --subtree and --fixture");
  load_fixture(fixture);
  std::vector<std::uint32_t> delay_oid;
  if (!delay_oid_text.empty()) {
    auto o = parse_oid(delay_oid_text);
    if (!o) die("bad --delay-oid");
    delay_oid = *o;
  }
  FILE* log = log_path.empty() ? nullptr : std::fopen(log_path.c_str(), "a");
  if (!log_path.empty() && !log) die("cannot open log " + log_path);

  g_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  me.sin_port = htons(static_cast<std::uint16_t>(own_port()));
  me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (g_fd < 0 || ::bind(g_fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0)
    die("bind() failed on port " + std::to_string(own_port()));

  // sa_flags stays 0, without SA_RESTART, so a signal interrupts a waiting recvfrom and the loop
  // gets to see g_stop.
  struct sigaction sa{};
  sa.sa_handler = [](int) { g_stop = 1; };
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  register_all();
  // Written after the socket is bound and the registrations are sent, so whoever waits for the
  // file can already reach this client. It does not show that the master has taken them.
  if (!ready.empty()) std::ofstream(ready) << getpid() << "\n";

  long requests = 0;
  std::uint8_t buf[1500];
  while (!g_stop) {
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = ::recvfrom(g_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) continue;
    // Accepts datagrams from the master's own address and port only; others are neither logged nor
    // counted.
    if (ntohl(from.sin_addr.s_addr) != INADDR_LOOPBACK || ntohs(from.sin_port) != g_base) continue;
    auto d = decode(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
    if (!d) continue;
    if (d.value->type == XSOCK_REREGISTER) {
      unregister_all();
      register_all();
      continue;
    }
    if (d.value->type != XSOCK_REQUEST) continue;
    const Message& m = *d.value->msg;
    ++requests;
    if (log) {
      std::fprintf(log, "%d %s int=%d len=%d bytes=%s\n", m.request, format_oid(m.oid).c_str(),
                   m.int_value, m.value_length, hex(m.bytes).c_str());
      // Flushed for each request because _exit() below does not flush stdio, and the last request
      // before dying must be in the log.
      std::fflush(log);
    }
    // With --die-after 3 the third request is logged but gets no answer, and the subtrees stay
    // registered, as after a crash.
    if (die_after >= 0 && requests >= die_after) _exit(3);
    // Only matching requests use up the count: with --delay-count 2 the first two sleep and later
    // ones do not. A count of -1 does not reach 0, so the delay stays. The sleep also holds up
    // requests queued behind this one.
    if (delay_ms > 0 && delay_count != 0 && (delay_oid.empty() || delay_oid == m.oid)) {
      if (delay_count > 0) --delay_count;
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    }
    send_to(static_cast<std::uint16_t>(g_base), answer(m));
  }
  unregister_all();
  return 0;
}
