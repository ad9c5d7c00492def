/*
 * Checks a trap message taken from a mailbox packet, then reports it in two ways: as mail through
 * the configured commands and as an SNMPv1 trap to each configured destination. parse_trap yields
 * a trap_msg; peer_trap queues its text for the mail thread and then has do_snmp_trap turn the
 * named registry items into varbinds and send them. The mail queue, its flags and the time of the
 * last trap are shared between threads under mail_mu_. The system name, trap flags, destinations
 * and sessions have no lock and are not touched by the mail thread, so traps must be sent from one
 * thread at a time.
 */
#include "peer/trap.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/utsname.h>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <fstream>

#include "framework/lib.h"
#include "peer/board.h"
#include "peer/peerlog.h"
#include "peer/requests.h"
#include "peer/snmpclient.h"
#include "framework/zagconf.h"
#include "platform/root.h"

namespace torvex::peer {
namespace {

const oid_t kSysName = {1, 3, 6, 1, 2, 1, 1, 5};
const oid_t kTrapFlags = {1, 3, 6, 1, 4, 1, 232, 11, 2, 11, 1};
// The query form of kTrapFlags: it ends in the instance .0 because it is used to ask the agent for
// the scalar's value.
const char* const kTrapFlagsDot = "1.3.6.1.4.1.232.11.2.11.1.0";

std::vector<oid> to_net(const oid_t& o) { return std::vector<oid>(o.begin(), o.end()); }

// The type numbers are the ASN.1 tags for INTEGER (2), OCTET STRING (4) and OBJECT IDENTIFIER (6).
// The library copies name and value into the PDU, so the locals may go out of scope. Any other
// type returns false, and the caller then still has to free the PDU.
bool add_varbind(netsnmp_pdu* pdu, const trap_varbind& v) {
  auto name = to_net(v.oid);
  switch (v.type) {
    case 2: {
      // The library reads an ASN_INTEGER value as a long, so the 32-bit number is widened first.
      long x = v.ival;
      return snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_INTEGER, &x, sizeof x) != nullptr;
    }
    case 4:
      return snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_OCTET_STR, v.octets.data(),
                                   v.octets.size()) != nullptr;
    case 6: {
      auto val = to_net(v.oidval);
      return snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_OBJECT_ID, val.data(),
                                   val.size() * sizeof(oid)) != nullptr;
    }
    default:
      return false;
  }
}

// Adds the trap port unless the host already names one: "hostA" becomes "hostA:162", while
// "hostA:1162" stays. snmp_open copies the session with its strings, so the pointers into locals
// are needed only during the call. The caller owns the result and must close it with snmp_close;
// null means failure.
netsnmp_session* snmp_open_trap_session(const std::string& host, const std::string& community) {
  netsnmp_session s;
  snmp_sess_init(&s);
  s.version = SNMP_VERSION_1;
  std::string peer = host;
  if (peer.find(':') == std::string::npos) peer += ":162";
  s.peername = const_cast<char*>(peer.c_str());
  s.community = reinterpret_cast<u_char*>(const_cast<char*>(community.c_str()));
  s.community_len = community.size();
  s.callback = nullptr;
  return snmp_open(&s);
}

}  // namespace

// Takes the first IPv4 address that is not the loopback address, and falls back to loopback when
// there is none or the list cannot be read. The result is in network byte order, as do_snmp_trap
// copies it into the PDU byte by byte.
in_addr_t trap_agent_address() {
  in_addr_t addr = htonl(INADDR_LOOPBACK);
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return addr;
  for (ifaddrs* i = ifs; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    in_addr_t a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    if (a != htonl(INADDR_LOOPBACK)) {
      addr = a;
      break;
    }
  }
  freeifaddrs(ifs);
  return addr;
}

// An empty result switches mailing off: the constructor then starts no mail thread and
// send_trap_email returns at once.
std::vector<std::string> trapemail_commands(const ZagConf& conf, const std::string& path) {
  std::vector<std::string> cmds;
  if (!conf.found) {
    plog("Warning: can not open Torvex Management Agents configuration file %s\n", path.c_str());
    return cmds;
  }
  for (const auto& v : conf.values("trapemail")) {
    if (v.empty()) {
      plog("Warning: empty \"trapemail\" line found in Agents configuration file %s\n", path.c_str());
      continue;
    }
    cmds.push_back(v);
  }
  if (cmds.empty())
    plog("Warning: No trapemail command was found in Agents configuration file %s\n", path.c_str());
  return cmds;
}

std::vector<std::string> read_zag_conf(const std::string& path) {
  return trapemail_commands(read_zag_conf_file(path), path);
}

// Every length and string is checked against len before use, since the packet comes from another
// process. On failure the result is empty and why, if given, receives the reason.
std::optional<trap_msg> parse_trap(const packet_t& pkt, int len, std::string* why) {
  auto fail = [&](const char* w) -> std::optional<trap_msg> {
    if (why) *why = w;
    return std::nullopt;
  };
  const int rec = PKT_REC, items_at = PKT_REC_VALUE;
  if (len < items_at + 1 || len > PKT_MAX_LEN) return fail("message too short");
  const auto* t = reinterpret_cast<const trap_t*>(pkt.msg);
  const char* base = reinterpret_cast<const char*>(&pkt);
  std::uint32_t n = t->item_count;
  // The one byte subtracted is kept for the text's NUL. With 10 bytes from items_at on, at most
  // (10 - 1) / 4 = 2 items fit, which leaves 2 bytes for the text.
  if (n > static_cast<std::uint32_t>((len - items_at - 1) / 4)) return fail("item count beyond the message");
  const char* text = base + items_at + 4 * n;
  const char* nul = static_cast<const char*>(std::memchr(text, 0, base + len - text));
  if (!nul) return fail("trap text not terminated");
  const char* nm = base + rec + offsetof(obj_t, name);
  size_t nl = strnlen(nm, OBJ_NAME_LEN);
  if (nl == OBJ_NAME_LEN || nl == 0) return fail("object name not terminated");
  trap_msg m;
  m.name.assign(nm, nl);
  if (m.name[0] == '/') return fail("object name not relative");
  // The name is later appended to the registry root, so a ".." component would lead out of it.
  // Whole components are compared: "a/../b" is refused, "a..b" is accepted.
  for (size_t p = 0; p <= m.name.size();) {
    size_t e = m.name.find('/', p);
    if (e == std::string::npos) e = m.name.size();
    if (m.name.compare(p, e - p, "..") == 0) return fail("object name with ..");
    p = e + 1;
  }
  m.id = t->id;
  for (std::uint32_t k = 0; k < n; ++k) {
    std::int32_t v;
    std::memcpy(&v, base + items_at + 4 * k, 4);
    if (v < 0) return fail("negative item number");
    m.items.push_back(v);
  }
  m.text.assign(text, nul - text);
  return m;
}

// Reads the instance from the digits and dots at the end of an object name: "ide/disk.1.2" gives
// {1, 2}, "ide/disk3" gives {3}, and a name without trailing digits gives an empty index. At most
// six sub-ids are taken, and a number too large for 32 bits is held at the maximum.
oid_t trap_instance(const std::string& name) {
  std::size_t b = name.size();
  while (b > 0 && (name[b - 1] == '.' || (name[b - 1] >= '0' && name[b - 1] <= '9'))) --b;
  oid_t out;
  for (std::size_t i = b; i < name.size() && out.size() < 6;) {
    if (name[i] == '.') {
      ++i;
      continue;
    }
    std::size_t j = i;
    unsigned long long v = 0;
    while (j < name.size() && name[j] != '.') {
      v = std::min<unsigned long long>(v * 10 + static_cast<unsigned>(name[j] - '0'), UINT32_MAX);
      ++j;
    }
    out.push_back(static_cast<std::uint32_t>(v));
    i = j;
  }
  return out;
}

// The system name and trap flags always come first, and do_snmp_trap relies on that order for its
// error messages. A missing object, an item out of range or an unknown MIB name gives up the whole
// trap; an item whose type is not recognized is merely left out.
std::optional<std::vector<trap_varbind>> build_trap_varbinds(const trap_msg& t, const mib_db& db,
                                                             const std::string& sysname,
                                                             std::int32_t trap_flags) {
  std::vector<trap_varbind> out;
  trap_varbind v;
  v.oid = kSysName;
  v.type = 4;
  v.octets = sysname;
  out.push_back(v);
  v = {};
  v.oid = kTrapFlags;
  v.type = 2;
  v.ival = trap_flags;
  out.push_back(v);
  if (t.items.empty()) return out;

  obj_ptr obj(get_obj((db.root() + "/" + t.name).c_str()));
  if (!obj) {
    plog("do_snmp_trap: object: %s NOT FOUND!\n", t.name.c_str());
    return std::nullopt;
  }
  const oid_t index = trap_instance(t.name);
  for (std::int32_t item : t.items) {
    if (static_cast<std::uint32_t>(item) >= obj->item_count) {
      plog("do_snmp_trap: item %d out of range in %s\n", item, t.name.c_str());
      return std::nullopt;
    }
    const info_t& info = obj->info()[item];
    std::string iname(info.name, strnlen(info.name, INFO_NAME_LEN));
    row_kind kind = SCALAR;
    auto dot = db.get_mib_dot(iname.c_str(), &kind);
    if (!dot) {
      plog("do_snmp_trap: MIB %s NOT FOUND!\n", iname.c_str());
      return std::nullopt;
    }
    auto o = parse_dotted(*dot);
    if (!o) {
      plog("do_snmp_trap: vqx_make_oid_from_dot on %s failed!\n", dot->c_str());
      return std::nullopt;
    }
    trap_varbind vb;
    vb.oid = *o;
    // Only a table column takes the instance from the object name; sub-ids that would make the OID
    // longer than 30 are left off.
    if (kind == TABLE)
      for (auto x : index)
        if (vb.oid.size() < 30) vb.oid.push_back(x);
    auto val = vqx_mib_get(obj.get(), item);
    if (!val) {
      plog("do_snmp_trap: info->type(%d) is not recognized, trap id = %u\n", info.type, t.id);
      continue;
    }
    switch (info.type) {
      case ITEM_UNSIGNED:
        vb.type = 2;
        // The 32 bits are kept but sent as a signed INTEGER, so 4294967295 goes out as -1.
        vb.ival = static_cast<std::int32_t>(val->ulval);
        break;
      case ITEM_SIGNED:
        vb.type = 2;
        vb.ival = val->lval;
        break;
      case ITEM_STRING:
        vb.type = 4;
        vb.octets = val->octets;
        break;
      case ITEM_OID: {
        auto ov = parse_dotted(val->octets);
        if (!ov) {
          plog("do_snmp_trap: snmp_add_var call failed on OID_TYPE MIB.\n");
          return std::nullopt;
        }
        vb.type = 6;
        vb.oidval = *ov;
        break;
      }
      case ITEM_RAW: {
        vb.type = 4;
        static const char hex[] = "0123456789ABCDEF";
        // Raw bytes travel as hex text, two digits each: the bytes 0A FF become "0AFF".
        for (unsigned char c : val->octets) {
          vb.octets += hex[c >> 4];
          vb.octets += hex[c & 15];
        }
        break;
      }
      default:
        plog("do_snmp_trap: info->type(%d) is not recognized, trap id = %u\n", info.type, t.id);
        continue;
    }
    out.push_back(std::move(vb));
  }
  return out;
}

// Returns the first line up to its first dot, without trailing white space, so "node7.lan" gives
// "node7"; an unreadable or empty file gives "".
std::string hostname_from_file(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return "";
  auto dot = line.find('.');
  if (dot != std::string::npos) line.resize(dot);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return line;
}

void trap_sender::session_deleter::operator()(void* s) const {
  if (s) snmp_close(static_cast<netsnmp_session*>(s));
}

trap_sender::trap_sender(const mib_db& db, std::string zag_conf, std::chrono::milliseconds mail_quiet)
    : db_(db), zag_conf_(std::move(zag_conf)), mail_quiet_(mail_quiet) {
  // Settings only from a trusted file (the reader ignores any other).
  const ZagConf conf = read_zag_conf_file(zag_conf_);
  commands_ = trapemail_commands(conf, zag_conf_);
  local_agent_ = conf.value("zagSnmpAgent").value_or("localhost");
  host_addr_ = trap_agent_address();
  if (!commands_.empty()) {
    // The worker takes no signals: they are the mailbox loop's.
    sigset_t all, old;
    sigfillset(&all);
    // A new thread inherits the signal mask of its creator, so blocking before the start leaves no
    // moment in which the worker could take a signal. The old mask is restored right after.
    pthread_sigmask(SIG_BLOCK, &all, &old);
    mail_thread_ = std::thread([this] { mail_worker(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
}

// The worker leaves only once the queue is empty, so the join lasts until all queued mails have
// run; the stop flag just ends the quiet wait.
trap_sender::~trap_sender() {
  {
    std::lock_guard<std::mutex> lk(mail_mu_);
    mail_stop_ = true;
  }
  mail_cv_.notify_all();
  if (mail_thread_.joinable()) mail_thread_.join();
}

void trap_sender::mail_worker() {
  std::unique_lock<std::mutex> lk(mail_mu_);
  for (;;) {
    mail_cv_.wait(lk, [this] { return mail_stop_ || !mail_q_.empty(); });
    if (mail_q_.empty()) return;  // stopping, and every mail has run
    // Let a burst of traps pass first (see the class comment); a new trap
    // wakes the wait and moves its end.
    const auto held_from = std::chrono::steady_clock::now();
    while (!mail_stop_ && !mail_flush_) {
      // The wait ends after mail_quiet_ without a trap, or at the latest after 50 times that. With
      // 200 ms, a steady stream of traps holds a mail back for 10 s at most.
      const auto until = std::min(last_trap_ + mail_quiet_, held_from + 50 * mail_quiet_);
      if (std::chrono::steady_clock::now() >= until) break;
      mail_cv_.wait_until(lk, until);
    }
    std::string text = std::move(mail_q_.front());
    mail_q_.pop_front();
    // Set under the same lock as the removal from the queue, so flush_mail and mail_backlog cannot
    // miss a mail that is neither queued nor marked as running.
    mail_running_ = true;
    // The commands may take long, and send_trap_email must be able to queue meanwhile. commands_
    // needs no lock, being filled before the thread starts and left unchanged after that.
    lk.unlock();
    // Each command in file order; the first failure ends the list for this trap.
    for (const auto& c : commands_)
      if (send_mail(c.c_str(), text.c_str()) != 0) break;
    lk.lock();
    mail_running_ = false;
    mail_cv_.notify_all();
  }
}

void trap_sender::send_trap_email(const std::string& text) {
  if (commands_.empty()) return;
  std::size_t backlog;
  {
    std::lock_guard<std::mutex> lk(mail_mu_);
    mail_q_.push_back(text);
    last_trap_ = std::chrono::steady_clock::now();
    backlog = mail_q_.size();
  }
  mail_cv_.notify_all();
  if (backlog % 1000 == 0)
    plog("trapemail: %zu trap mails wait for the mail command\n", backlog);
}

// Ends the quiet wait so that queued mails run at once, and waits up to bound for the last one to
// finish. False means time ran out; the remaining mails stay queued.
bool trap_sender::flush_mail(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lk(mail_mu_);
  mail_flush_ = true;
  mail_cv_.notify_all();
  const bool done = mail_cv_.wait_for(lk, bound, [this] { return mail_q_.empty() && !mail_running_; });
  mail_flush_ = false;
  return done;
}

std::size_t trap_sender::mail_backlog() {
  std::lock_guard<std::mutex> lk(mail_mu_);
  return mail_q_.size() + (mail_running_ ? 1 : 0);
}

// The mail is queued before the SNMP part, so it goes out even if that fails; the result speaks
// for the SNMP part alone.
int trap_sender::peer_trap(const trap_msg& t) {
  send_trap_email(t.text + "\n");
  return do_snmp_trap(t);
}

// Tries the local agent, then uname, then the kernel's hostname file, and keeps the first name
// that is not empty for the life of this object.
bool trap_sender::get_sysname() {
  if (!sysname_.empty()) return true;
  if (snmp::open_local_snmp(local_agent_.c_str()) == 0) {
    char buf[128];
    unsigned len = sizeof buf - 1;
    int err = 0;
    if (snmp::snmp_get_string("1.3.6.1.2.1.1.5.0", buf, &len, &err) == 0 && len > 0)
      sysname_.assign(buf, len);
    snmp::close_snmp_connection();
  }
  if (sysname_.empty()) {
    utsname u{};
    if (uname(&u) == 0) sysname_ = u.nodename;
  }
  if (sysname_.empty()) sysname_ = hostname_from_file(torvex::root_path("/proc/sys/kernel/hostname"));
  return !sysname_.empty();
}

void trap_sender::get_trap_flags() {
  // Kept a few seconds, also when there are none: a burst of traps asks once.
  const auto now = std::chrono::steady_clock::now();
  if (flags_asked_ && now >= flags_at_ && now - flags_at_ < std::chrono::seconds(5)) return;
  flags_asked_ = true;
  flags_at_ = now;
  flags_.reset();
  // With branch 11 in its own tables the peer reads the flags directly, and does not ask the agent
  // even when no value is found. Otherwise the local agent is asked.
  if (db_.revisions().has(11)) {
    auto v = db_.mib_get_value({1, 3, 6, 1, 4, 1, 232, 11, 2, 11, 1, 0});
    if (v && (v->type == MIBV_INTEGER || v->type == MIBV_COUNTER || v->type == MIBV_GAUGE))
      flags_ = v->type == MIBV_INTEGER ? v->lval : static_cast<std::int32_t>(v->ulval);
    return;
  }
  if (snmp::open_local_snmp(local_agent_.c_str()) == 0) {
    int x = 0, err = 0;
    if (snmp::snmp_get_int(kTrapFlagsDot, &x, &err) == 0) flags_ = x;
    snmp::close_snmp_connection();
  }
}

// Returns 0 when the trap went to every destination or none is configured, and -1 at the first
// failure, after which the remaining destinations are not tried. Destinations and communities are
// read once, at the first trap.
int trap_sender::do_snmp_trap(const trap_msg& t) {
  if (!get_sysname()) {
    plog("do_snmp_trap: cannot find sysName.0!\n");
    return -1;
  }
  get_trap_flags();
  if (!conf_known_) {
    community_ = snmp::get_trap_community();
    snmp::get_trap_sinks(&hosts_, &communities_);
    conf_known_ = true;
  }
  if (hosts_.empty()) {
    if (!no_dest_said_) plog("No trap destination (host) is defined in snmpd.conf\n");
    no_dest_said_ = true;
    return 0;
  }
  auto vbs = build_trap_varbinds(t, db_, sysname_, flags_.value_or(0));
  if (!vbs) return -1;
  bool board_done = false;
  for (size_t d = 0; d < hosts_.size(); ++d) {
    // Each destination needs its own PDU, because snmp_send frees it on success. On failure it
    // still belongs to the caller, hence the snmp_free_pdu on the error paths.
    netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_TRAP);
    if (!pdu) {
      plog("do_snmp_trap: snmp_pdu_create call returns NULL.\n");
      return -1;
    }
    static const oid ent[] = {1, 3, 6, 1, 4, 1, 232};
    // Must be a heap copy, since freeing the PDU also frees its enterprise OID.
    pdu->enterprise = snmp_duplicate_objid(ent, 7);
    pdu->enterprise_length = 7;
    std::memcpy(pdu->agent_addr, &host_addr_, 4);
    pdu->trap_type = SNMP_TRAP_ENTERPRISESPECIFIC;
    pdu->specific_type = static_cast<long>(t.id);
    pdu->time = get_uptime();
    for (size_t k = 0; k < vbs->size(); ++k) {
      if (!add_varbind(pdu, (*vbs)[k])) {
        plog(k == 0 ? "do_snmp_trap: snmp_add_var call failed on sysName.\n"
                    : k == 1 ? "do_snmp_trap: snmp_add_var call failed on vqxHoTrapFlags.\n"
                             : "do_snmp_trap: snmp_add_var call failed on STRING_TYPE MIB.\n");
        snmp_free_pdu(pdu);
        return -1;
      }
    }
    // One session per destination, kept open from trap to trap.
    auto& kept = sessions_[hosts_[d]];
    if (!kept) kept.reset(snmp_open_trap_session(hosts_[d], communities_[d].value_or(community_)));
    auto* s = static_cast<netsnmp_session*>(kept.get());
    if (!s) {
      plog("do_snmp_trap: snmp_open_trap_session() call failed.\n");
      snmp_free_pdu(pdu);
      return -1;
    }
    // Forwarded once per trap, however many destinations there are, and before snmp_send, after
    // which the PDU may no longer exist.
    if (!board_done) {
      board_forward_trap(static_cast<int>(t.id), pdu);
      board_done = true;
    }
    if (snmp_send(s, pdu) == 0) {
      plog("do_snmp_trap: snmp_send() call failed.\n");
      snmp_free_pdu(pdu);
      kept.reset();  // opened afresh for the next trap
      return -1;
    }
  }
  return 0;
}

}  // namespace torvex::peer
