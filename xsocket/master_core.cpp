#include "xsocket/master_core.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <strings.h>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/process.h"
#include "platform/root.h"

namespace torvex::xsock {

// ---- rows -------------------------------------------------------------------

std::vector<std::uint32_t> Row::full_name() const {
  std::vector<std::uint32_t> v(kEnterprise, kEnterprise + kEnterpriseLen);
  v.insert(v.end(), name.begin(), name.end());
  return v;
}

std::optional<std::uint8_t> type_from_word(std::string_view w) {
  if (w == "INTEGER") return kAsnInteger;
  if (w == "STRING" || w == "OCTET") return kAsnOctetStr;
  if (w == "BOOLEAN") return kAsnBoolean;
  if (w == "OID") return kAsnObjectId;
  if (w == "IPADDRESS") return kAsnIpAddress;
  if (w == "COUNTER") return kAsnCounter;
  if (w == "GAUGE") return kAsnGauge;
  return std::nullopt;
}

namespace {

std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string_view chomp(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<Row> parse_object_line(std::string_view line) {
  auto words = split_words(chomp(line));
  if (words.size() < 3) return std::nullopt;
  auto oid = parse_oid(words[0]);
  if (!oid || oid->empty()) return std::nullopt;
  auto type = type_from_word(words[1]);
  if (!type) return std::nullopt;
  Row r;
  r.name.assign(oid->begin(), oid->begin() + std::min(oid->size(), kMaxRowName));
  r.type = *type;
  r.writable = words[2] == "READWRITE";
  return r;
}

void sort_rows(std::vector<Row>& rows) {
  auto key = [](const Row& r) {
    std::array<std::uint32_t, kMaxRowName> k{};
    std::copy(r.name.begin(), r.name.end(), k.begin());
    return k;
  };
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const Row& a, const Row& b) { return key(a) < key(b); });
  // Two rows of one name would be two registrations of the same subtree.
  std::vector<Row> out;
  for (auto& r : rows) {
    if (!out.empty() && out.back().name == r.name) continue;
    out.push_back(std::move(r));
  }
  rows = std::move(out);
}

ObjectList load_object_files(const std::string& conf_path, const LogFn& log) {
  ObjectList list;
  std::ifstream conf(conf_path);
  if (!conf) return list;
  list.opened = true;
  std::string path;
  while (std::getline(conf, path)) {
    std::string_view p = chomp(path);
    while (!p.empty() && (p.back() == ' ' || p.back() == '\t')) p.remove_suffix(1);
    while (!p.empty() && (p.front() == ' ' || p.front() == '\t')) p.remove_prefix(1);
    if (p.empty()) continue;
    std::string file = root_path(p);
    std::ifstream in(file);
    if (!in) {
      log(LOG_NOTICE, "zag: cannot read object file " + file + "\n");
      continue;
    }
    std::string line;
    unsigned lineno = 0;
    while (std::getline(in, line)) {
      ++lineno;
      if (chomp(line).find_first_not_of(" \t") == std::string_view::npos) continue;
      auto row = parse_object_line(line);
      if (!row) {
        log(LOG_NOTICE, "zag: " + file + ":" + std::to_string(lineno) + ": object line skipped\n");
        continue;
      }
      list.subtrees.insert(static_cast<std::int32_t>(row->name[0]));
      list.rows.push_back(std::move(*row));
    }
  }
  sort_rows(list.rows);
  return list;
}

// ---- clients ------------------------------------------------------------------

void ClientTable::add(const Client& c) {
  for (auto& e : entries_) {
    if (e.port == c.port && e.subtree == c.subtree) {
      e = c;
      return;
    }
  }
  entries_.push_back(c);
}

bool ClientTable::remove(std::int32_t subtree, std::int32_t from_port) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Client& e) {
    return e.subtree == subtree && e.port == from_port;
  });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

void ClientTable::remove_exact(std::int32_t port, std::int32_t subtree) {
  std::erase_if(entries_, [&](const Client& e) { return e.port == port && e.subtree == subtree; });
}

const Client* ClientTable::find(std::int32_t subtree) const {
  for (const auto& e : entries_)
    if (e.subtree == subtree) return &e;
  return nullptr;
}

// ---- reply cache --------------------------------------------------------------

void ReplyCache::store(std::int32_t client_port, std::span<const std::uint32_t> start,
                       const Message& answer, Clock::time_point now,
                       std::span<const std::uint32_t> empty_until) {
  if (answer.is_error_reply() || compare_oid(start, answer.oid) >= 0) return;
  Range& r = ranges_[client_port];
  r.start.assign(start.begin(), start.end());
  r.end = answer.oid;
  r.answer = answer;
  r.empty_until.clear();
  if (compare_oid(answer.oid, empty_until) < 0) r.empty_until.assign(empty_until.begin(), empty_until.end());
  r.stored = now;
}

void ReplyCache::store_empty(std::int32_t client_port, std::span<const std::uint32_t> start,
                             std::span<const std::uint32_t> end, Clock::time_point now) {
  if (compare_oid(start, end) >= 0) return;
  Range& r = ranges_[client_port];
  r.start.assign(start.begin(), start.end());
  r.end.assign(end.begin(), end.end());
  r.answer.reset();
  r.empty_until.clear();
  r.stored = now;
}

std::optional<const Message*> ReplyCache::next_of(std::int32_t client_port,
                                                  std::span<const std::uint32_t> q,
                                                  Clock::time_point now) const {
  auto it = ranges_.find(client_port);
  if (it == ranges_.end()) return std::nullopt;
  const Range& r = it->second;
  if (now - r.stored >= ttl_ || now < r.stored) return std::nullopt;
  if (compare_oid(q, r.start) < 0) return std::nullopt;
  if (compare_oid(q, r.end) < 0) return r.answer ? &*r.answer : nullptr;
  if (compare_oid(q, r.empty_until) < 0) return nullptr;  // after a branch's last answer
  return std::nullopt;
}

std::vector<std::uint32_t> branch_end(std::span<const std::uint32_t> oid) {
  if (oid.size() <= kEnterpriseLen || !oid_starts_with(oid, kEnterprise) ||
      oid[kEnterpriseLen] == UINT32_MAX)
    return {};
  std::vector<std::uint32_t> end(kEnterprise, kEnterprise + kEnterpriseLen);
  end.push_back(oid[kEnterpriseLen] + 1);
  return end;
}

bool reply_fits(std::int32_t code, std::span<const std::uint32_t> req, const Message& reply) {
  if (reply.is_error_reply()) return true;
  int c = compare_oid(reply.oid, req);
  return code == XSOCK_GETNEXT ? c > 0 : c == 0;
}

// ---- rate-limited log ---------------------------------------------------------

std::string RateLimitedLog::filter(const std::string& kind, const std::string& line,
                                   std::chrono::steady_clock::time_point now) {
  State& s = kinds_[kind];
  if (s.logged && now - s.last < interval_) {
    ++s.suppressed;
    return "";
  }
  std::string out = line;
  if (s.suppressed) {
    if (!out.empty() && out.back() == '\n') out.pop_back();
    out += " (" + std::to_string(s.suppressed) + " more suppressed)\n";
  }
  s.logged = true;
  s.last = now;
  s.suppressed = 0;
  return out;
}

// ---- master socket ------------------------------------------------------------

Master::Master(MasterOptions opts, LogFn log) : opts_(std::move(opts)), log_(std::move(log)) {}

Master::~Master() {
  if (fd_ >= 0) ::close(fd_);
}

bool Master::open() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(opts_.port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

void Master::warn(const std::string& kind, const std::string& line, int priority) {
  std::string out = limiter_.filter(kind, line, std::chrono::steady_clock::now());
  if (!out.empty()) log_(priority, out);
}

void Master::send_reregister(const std::set<std::int32_t>& subtrees) {
  if (fd_ < 0) return;
  Datagram d = encode_reregister();
  for (std::int32_t s : subtrees) {
    long port = static_cast<long>(opts_.port) + s;
    if (s <= 0 || port > 65535) continue;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
}

Master::Holder Master::holder_of(const Source& from, bool full_check) {
  auto holder = [](std::optional<uid_t> owner) {
    return !owner ? Holder::none : *owner == 0 ? Holder::root : Holder::other;
  };
  if (full_check) return holder(opts_.owner_of ? opts_.owner_of(from.port) : udp_port_owner(from.port));
  // Replies come many times a second from the same few sockets: the kernel
  // is asked at most once a second per port.
  const auto now = std::chrono::steady_clock::now();
  Verdict& kept = verdicts_[from.port];
  if (kept.checked != std::chrono::steady_clock::time_point{} && now - kept.checked < std::chrono::seconds(1) &&
      now >= kept.checked)
    return kept.holder;
  kept.holder = holder(opts_.quick_owner_of ? opts_.quick_owner_of(from.port) : diag_(from.port, opts_.port));
  kept.checked = now;
  return kept.holder;
}

bool Master::sender_loopback(const Source& from, const char* what) {
  if (from.addr == INADDR_LOOPBACK) return true;
  warn(std::string("addr-") + what, std::string("zag: ") + what + " from a non-loopback address dropped\n");
  return false;
}

void Master::warn_owner(const Source& from, const char* what) {
  warn(std::string("owner-") + what, std::string("zag: ") + what + " from port " + std::to_string(from.port) +
                                         " dropped: sending socket is not owned by root\n");
}

bool Master::sender_trusted(const Source& from, const char* what, bool full_check) {
  if (!sender_loopback(from, what)) return false;
  if (holder_of(from, full_check) == Holder::root) return true;
  warn_owner(from, what);
  return false;
}

void Master::handle(std::span<const std::uint8_t> buf, const Source& from) {
  auto r = decode(buf);
  if (!r) {
    warn(std::string("bad-") + to_string(r.error),
         std::string("zag: datagram of ") + std::to_string(buf.size()) + " bytes from port " +
             std::to_string(from.port) + " dropped: " + to_string(r.error) + "\n");
    return;
  }
  const Decoded& d = *r.value;
  switch (d.type) {
    case XSOCK_REGISTER: {
      if (!sender_trusted(from, "register", true)) return;
      if (d.reg->port != from.port) {
        warn("register-port", "zag: register of subtree " + std::to_string(d.reg->subtree) +
                                  " dropped: declared port " + std::to_string(d.reg->port) +
                                  " is not its source port " + std::to_string(from.port) + "\n");
        return;
      }
      clients_.add(Client{d.reg->port, d.reg->name, d.reg->subtree, d.reg->pid,
                          torvex::process_start_stamp(static_cast<pid_t>(d.reg->pid))});
      owed_.erase(d.reg->port);  // a client started again answers only what it is asked from now on
      cache_.clear();
      std::string shown = d.reg->name;  // never let a peer's text shape the log
      for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
      log_(LOG_INFO, "zag: " + shown + " registered subtree " +
                         std::to_string(d.reg->subtree) + " at port " +
                         std::to_string(d.reg->port) + "\n");
      return;
    }
    case XSOCK_UNREGISTER: {
      if (!sender_loopback(from, "unregister")) return;
      // A client that stops may close its socket as soon as it has sent its
      // unregisters, before they are read here: a port no socket holds any
      // more can serve nothing, and gives up what it registered. A port held
      // by another user's socket gives up nothing.
      if (holder_of(from, true) == Holder::other) {
        warn_owner(from, "unregister");
        return;
      }
      // Only the port that registered a subtree gives it up.
      if (clients_.remove(d.unreg->subtree, from.port)) {
        cache_.clear();
        log_(LOG_INFO, "zag: subtree " + std::to_string(d.unreg->subtree) + " unregistered\n");
      } else if (clients_.find(d.unreg->subtree)) {
        warn("unregister-port", "zag: unregister of subtree " + std::to_string(d.unreg->subtree) +
                                    " from port " + std::to_string(from.port) +
                                    " dropped: another port registered it\n");
      }
      return;
    }
    case XSOCK_REPLY:
      // The late answer to a request that gave up, or one of nobody's.
      if (reply_kind(from) != ReplyKind::fresh) return;
      warn("stale-reply", "zag: reply from port " + std::to_string(from.port) +
                              " outside any request dropped\n");
      return;
    default:
      return;  // requests, re-register and type 9 are not for the master
  }
}

namespace {

struct Received {
  ssize_t n;
  std::uint32_t addr;
  std::uint16_t port;
};

Received receive(int fd, std::uint8_t* buf, std::size_t cap) {
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n = ::recvfrom(fd, buf, cap, MSG_DONTWAIT | MSG_TRUNC,
                         reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return {n, 0, 0};
  if (len < sizeof from || from.sin_family != AF_INET) return {n, 0, 0};
  return {n, ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
}

}  // namespace

void Master::on_readable() {
  if (fd_ < 0) return;
  std::uint8_t buf[1500];
  for (;;) {
    Received r = receive(fd_, buf, sizeof buf);
    if (r.n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        warn("recvfrom", "\nzag: recvfrom() failed.  Error = " + std::to_string(errno) +
                             ".  Peer may have been terminated.\n",
               LOG_NOTICE);
      return;  // EAGAIN: nothing more waiting
    }
    // With MSG_TRUNC the length is the datagram's own; an oversized one keeps
    // a length other than 404 and is refused by the decoder.
    std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(r.n), sizeof buf);
    handle(std::span<const std::uint8_t>(buf, n),
           Source{r.addr, r.port});
  }
}

Master::ReplyKind Master::reply_kind(const Source& from) {
  if (!sender_trusted(from, "reply", false)) return ReplyKind::untrusted;
  auto it = owed_.find(from.port);
  if (it == owed_.end()) return ReplyKind::fresh;
  if (--it->second <= 0) owed_.erase(it);
  return ReplyKind::owed;
}

std::optional<Message> Master::forward(const Client& listed, std::int32_t code,
                                       std::span<const std::uint32_t> oid, std::int32_t int_value,
                                       std::span<const std::uint8_t> bytes,
                                       std::int32_t value_length) {
  // Every datagram handled below may change the client table (a register
  // grows it, an unregister drops an entry): what `listed` refers to may not
  // outlive the first of them.
  const Client client = listed;
  if (fd_ < 0 || client.port <= 0 || client.port > 65535) return std::nullopt;
  auto dg = encode_request(client.port, code, oid, int_value, bytes, value_length);
  if (!dg) return std::nullopt;
  // A reply that came after its request gave up must not answer this one:
  // after a failed exchange, whatever waits is handled (and a reply dropped)
  // first.
  if (drain_) {
    on_readable();
    drain_ = false;
  }

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(client.port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::sendto(fd_, dg->data(), dg->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
      static_cast<ssize_t>(dg->size())) {
    warn("send", "zag: sendto() port " + std::to_string(client.port) + " failed, errno " +
                     std::to_string(errno) + "\n");
    drain_ = true;
    return std::nullopt;
  }

  std::uint8_t buf[1500];
  const auto port = static_cast<std::uint16_t>(client.port);
  // Whether a reply this exchange took for an earlier request's: if none of
  // its own comes, the one taken was most likely its own (the earlier reply
  // was lost), and the count is not raised again, so that one lost reply
  // costs one exchange rather than every later one.
  bool took_owed = false;
  // No answer in time: the client still owes this request's reply.
  auto gave_up = [&] {
    drain_ = true;
    if (!took_owed) {
      constexpr int kMaxOwed = 8;
      int& n = owed_[port];
      if (n < kMaxOwed) ++n;
    }
    return std::nullopt;
  };
  // Reads what waits on the socket: the awaited reply, or (after handling
  // every other datagram) nothing once the socket is empty.
  auto take_reply = [&]() -> std::optional<Message> {
    for (;;) {
      Received r = receive(fd_, buf, sizeof buf);
      if (r.n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
          warn("recvfrom", "\nzag: recvfrom() failed.  Error = " + std::to_string(errno) +
                               ".  Peer may have been terminated.\n",
               LOG_NOTICE);
        return std::nullopt;
      }
      std::size_t n = static_cast<std::size_t>(r.n);
      std::span<const std::uint8_t> data(buf, std::min(n, sizeof buf));
      if (n == XSOCK_MSG_SIZE && buf[0] == XSOCK_REPLY) {
        if (r.port != client.port) {
          handle(data, Source{r.addr, r.port});  // logs the stray reply
          continue;
        }
        const ReplyKind kind = reply_kind(Source{r.addr, r.port});
        if (kind == ReplyKind::untrusted) continue;
        if (kind == ReplyKind::owed) {
          took_owed = true;
          continue;
        }
        auto dec = decode(data);
        if (!dec) {
          handle(data, Source{r.addr, r.port});
          continue;
        }
        Message& m = *dec.value->msg;
        if (!reply_fits(code, oid, m)) {
          warn("unfit-reply", "zag: reply for " + format_oid(m.oid) + " does not answer " +
                                  format_oid(oid) + "; dropped\n");
          continue;
        }
        return std::move(m);
      }
      if (n > sizeof buf) {
        warn("bad-size", "zag: oversized datagram from port " + std::to_string(r.port) +
                             " dropped\n");
        continue;
      }
      handle(data, Source{r.addr, r.port});
    }
  };

  const auto sent = std::chrono::steady_clock::now();
  const auto deadline = sent + opts_.wait;
  // Awake first: the reply is read as soon as it is there, with no poll.
  // Awake but not in the way: the client, woken by the request, is often put
  // on this very processor (every other one busy), and must not wait for the
  // spin to run out before it can answer.
  while (std::chrono::steady_clock::now() - sent < opts_.spin) {
    if (auto m = take_reply()) return m;
    sched_yield();
  }
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return gave_up();
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (rc < 0 && errno != EINTR) return gave_up();
    if (rc <= 0) continue;
    if (auto m = take_reply()) return m;
  }
}

}  // namespace torvex::xsock
