// The X-socket master's own logic, kept apart from the SNMP agent library so
// that it can be tested on its own: object-file loading, the client table, the
// GETNEXT range cache, the sender-ownership check and the request/reply
// exchange over the master's UDP socket.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "xsocket/udp_owner.h"
#include "xsocket/xsock_msg.h"

namespace torvex::xsock {

// 1.3.6.1.4.1.232: every row lies below it.
inline constexpr std::uint32_t kEnterprise[] = {1, 3, 6, 1, 4, 1, 232};
inline constexpr std::size_t kEnterpriseLen = 7;
inline constexpr std::size_t kMaxRowName = 7;  // sub-ids of a row name below 232

// SNMP types as the agent library numbers them.
inline constexpr std::uint8_t kAsnBoolean = 1;
inline constexpr std::uint8_t kAsnInteger = 2;
inline constexpr std::uint8_t kAsnOctetStr = 4;
inline constexpr std::uint8_t kAsnObjectId = 6;
inline constexpr std::uint8_t kAsnIpAddress = 64;
inline constexpr std::uint8_t kAsnCounter = 65;
inline constexpr std::uint8_t kAsnGauge = 66;
inline constexpr std::uint8_t kAsnTimeTicks = 67;

// One registered MIB row.
struct Row {
  std::vector<std::uint32_t> name;  // 1..7 sub-ids below 1.3.6.1.4.1.232
  std::uint8_t type = kAsnInteger;  // SNMP type
  bool writable = false;
  // The row's whole OID (1.3.6.1.4.1.232 + name).
  std::vector<std::uint32_t> full_name() const;
};

// Type word of an object file to the SNMP type; nullopt for unknown words.
std::optional<std::uint8_t> type_from_word(std::string_view word);

// One object-file line ("11.2.4.1.1.2 STRING READWRITE"). Lines with fewer
// than three words, an unparsable OID or an unknown type word give nullopt.
std::optional<Row> parse_object_line(std::string_view line);

using LogFn = std::function<void(int priority, const std::string&)>;

struct ObjectList {
  bool opened = false;           // false: zagobjects.conf could not be opened
  std::vector<Row> rows;         // sorted by name, duplicates removed
  std::set<std::int32_t> subtrees;  // every subtree (8th sub-id) named by a row
};

// Reads zagobjects.conf (each line the path of an object file; absolute paths
// are placed under the system root) and the object files it lists.
ObjectList load_object_files(const std::string& conf_path, const LogFn& log);

// Sorts rows by name (unsigned sub-ids, missing sub-ids count as 0) and drops
// rows whose name repeats an earlier one.
void sort_rows(std::vector<Row>& rows);

// ---- clients ----------------------------------------------------------------

struct Client {
  std::int32_t port = 0;
  std::string name;
  std::int32_t subtree = 0;
  std::int32_t pid = 0;
  std::uint32_t stamp = 0;  // the start stamp of process pid, read at registration
};

// Registered clients in registration order; a lookup by subtree takes the
// first match.
class ClientTable {
 public:
  // Appends; a registration from the same port for the same subtree replaces
  // the earlier entry in place (a client that registers again after a restart
  // of either side).
  void add(const Client& c);
  // Removes the entry of the subtree registered from `from_port`; an
  // unregister from any other port removes nothing. False: no such entry.
  bool remove(std::int32_t subtree, std::int32_t from_port);
  // Removes the given entry (port and subtree).
  void remove_exact(std::int32_t port, std::int32_t subtree);
  const Client* find(std::int32_t subtree) const;
  const std::vector<Client>& entries() const { return entries_; }

 private:
  std::vector<Client> entries_;
};

// ---- GETNEXT reply cache ------------------------------------------------------

// What a client said about the OIDs after a GETNEXT, kept a few seconds per
// client: GETNEXT(start) was answered with an object `end` (its value kept),
// or with the error reply at the end of the client's branch (nothing lies
// after start up to `end`, the branch's end). Nothing lies strictly between
// start and end, so a GETNEXT of any q with start <= q < end is end (or
// nothing up to end) without asking the client again.
class ReplyCache {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ReplyCache(Clock::duration ttl = std::chrono::seconds(3)) : ttl_(ttl) {}

  // GETNEXT(start) was answered with `answer` (its OID lies after start;
  // anything else is not kept). Replaces the client's earlier range. With
  // `empty_until` (after the answer), the client also has nothing from the
  // answer up to it: a GETNEXT there is answered "nothing".
  void store(std::int32_t client_port, std::span<const std::uint32_t> start, const Message& answer,
             Clock::time_point now, std::span<const std::uint32_t> empty_until = {});
  // GETNEXT(start) found nothing before `end`.
  void store_empty(std::int32_t client_port, std::span<const std::uint32_t> start,
                   std::span<const std::uint32_t> end, Clock::time_point now);
  // The answer to GETNEXT(q) when q lies in the client's fresh range: the
  // answer's message, or nullptr when nothing lies before the range's end.
  // nullopt: not known, ask the client.
  std::optional<const Message*> next_of(std::int32_t client_port, std::span<const std::uint32_t> q,
                                        Clock::time_point now) const;
  void clear() { ranges_.clear(); }

 private:
  struct Range {
    std::vector<std::uint32_t> start, end;
    std::optional<Message> answer;
    std::vector<std::uint32_t> empty_until;  // [end, empty_until) holds nothing
    Clock::time_point stored{};
  };
  Clock::duration ttl_;
  std::map<std::int32_t, Range> ranges_;
};

// The end of the branch of an OID below 1.3.6.1.4.1.232 (232.b -> 232.b+1);
// empty when it has none.
std::vector<std::uint32_t> branch_end(std::span<const std::uint32_t> oid);

// The OID a GETNEXT of `name` (an agent-library OID, whatever its length)
// asks a client, which answers the same: `name` itself when it fits a
// datagram; a longer one cut to its first XSOCK_MAX_OID sub-ids (no object
// lies between the two: no OID the datagram carries starts with the cut one
// and is longer); from a sub-id above 32 bits on, the greatest sub-id up to
// XSOCK_MAX_OID of them.
template <class Sub>
std::vector<std::uint32_t> next_request_oid(std::span<const Sub> name) {
  std::vector<std::uint32_t> out;
  for (Sub s : name) {
    if (out.size() == XSOCK_MAX_OID) break;
    if (s > static_cast<Sub>(UINT32_MAX)) {
      out.resize(XSOCK_MAX_OID, UINT32_MAX);
      break;
    }
    out.push_back(static_cast<std::uint32_t>(s));
  }
  return out;
}

// Whether a reply can be the answer to a request: an error reply always can
// (it carries no OID); a GETNEXT reply must lie after the request OID; any
// other reply must carry the request OID.
bool reply_fits(std::int32_t request_code, std::span<const std::uint32_t> request_oid,
                const Message& reply);


// ---- rate-limited log -----------------------------------------------------------

// At most one line per kind and interval; suppressed lines are counted and
// reported with the next line of that kind.
class RateLimitedLog {
 public:
  explicit RateLimitedLog(std::chrono::steady_clock::duration interval = std::chrono::seconds(5))
      : interval_(interval) {}
  // Returns the line to log (with a suppressed count appended) or "".
  std::string filter(const std::string& kind, const std::string& line,
                     std::chrono::steady_clock::time_point now);

 private:
  struct State {
    std::chrono::steady_clock::time_point last{};
    bool logged = false;
    unsigned suppressed = 0;
  };
  std::chrono::steady_clock::duration interval_;
  std::map<std::string, State> kinds_;
};

// ---- the master's socket ------------------------------------------------------

struct MasterOptions {
  std::uint16_t port = XSOCK_MASTER_PORT;
  std::chrono::milliseconds wait{2000};
  // A client on this machine mostly answers within tens of microseconds:
  // the reply is first waited for awake this long, which spares the daemon
  // a sleep and a wake-up per request; then the wait sleeps.
  std::chrono::microseconds spin{60};
  // Registrations and unregisters: every socket that can send from
  // 127.0.0.1 at the port (the whole kernel table is read).
  std::function<std::optional<uid_t>(std::uint16_t)> owner_of = udp_port_owner;
  // Replies (frequent): the socket bound at the port, the answer kept a
  // second; empty: a sock_diag lookup.
  std::function<std::optional<uid_t>(std::uint16_t)> quick_owner_of;
};

// The master's UDP endpoint and client table. Single-threaded: datagrams are
// read either by on_readable() (called from the daemon's event loop) or while
// a request waits for its reply.
class Master {
 public:
  Master(MasterOptions opts, LogFn log);
  ~Master();
  Master(const Master&) = delete;
  Master& operator=(const Master&) = delete;

  // Binds 127.0.0.1:port. False (and logged) on failure.
  bool open();
  int fd() const { return fd_; }
  std::uint16_t port() const { return opts_.port; }

  // Asks each client that may own one of the subtrees (listening at master
  // port + subtree) to register again.
  void send_reregister(const std::set<std::int32_t>& subtrees);

  // Reads and handles every datagram waiting on the socket (non-blocking).
  void on_readable();

  // Sends one request to the client and waits up to the wait bound for its
  // reply. After an exchange that failed, stale datagrams are drained before
  // the next send; only a reply from the client's port that fits the request
  // is accepted. A client answers every request once and in order, so the
  // replies still owed for requests that gave up are dropped as they come,
  // even after a later request went out: a late acknowledgement of one SET
  // phase never passes for the answer to the next phase on the same object.
  // nullopt: no answer in time. The client is copied first: registrations
  // handled while the request waits may move or drop the table's entries.
  std::optional<Message> forward(const Client& client, std::int32_t code,
                                 std::span<const std::uint32_t> oid, std::int32_t int_value = 0,
                                 std::span<const std::uint8_t> bytes = {},
                                 std::int32_t value_length = 0);

  ClientTable& clients() { return clients_; }
  ReplyCache& cache() { return cache_; }

 private:
  struct Source {
    std::uint32_t addr;  // host order
    std::uint16_t port;  // host order
  };
  // Handles one datagram that is not the awaited reply.
  void handle(std::span<const std::uint8_t> buf, const Source& from);
  // Who holds the port a datagram came from: root's socket(s), another
  // user's, or none any more (its sender has closed it). full_check: every
  // socket that can send from the port (owner_of); else the one bound there
  // (quick_owner_of), the answer kept a second.
  enum class Holder { root, other, none };
  Holder holder_of(const Source& from, bool full_check);
  bool sender_loopback(const Source& from, const char* what);
  void warn_owner(const Source& from, const char* what);
  // From 127.0.0.1 and a port a socket of root's holds (else logged).
  bool sender_trusted(const Source& from, const char* what, bool full_check);
  void warn(const std::string& kind, const std::string& line, int priority = 4 /* LOG_WARNING */);
  // Who held a port, kept a second.
  struct Verdict {
    Holder holder = Holder::none;
    std::chrono::steady_clock::time_point checked{};
  };

  MasterOptions opts_;
  LogFn log_;
  int fd_ = -1;
  ClientTable clients_;
  ReplyCache cache_;
  RateLimitedLog limiter_;
  UdpOwnerLookup diag_;
  std::map<std::uint16_t, Verdict> verdicts_;
  bool drain_ = false;  // the last exchange failed: drain before the next send
  // Per client port: replies owed for requests that gave up (at most
  // kMaxOwed; a client that registers again owes none).
  std::map<std::uint16_t, int> owed_;
  // What a reply is, wherever it is read (while a request waits or from the
  // daemon's loop): one from a socket not owned by root is dropped (logged)
  // and answers nothing; one owed for an earlier request that gave up is
  // counted as come; else it may answer the request under way.
  enum class ReplyKind { untrusted, owed, fresh };
  ReplyKind reply_kind(const Source& from);
};

}  // namespace torvex::xsock
