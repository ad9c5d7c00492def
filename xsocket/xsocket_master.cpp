// The X-socket master: a module of the machine's SNMP daemon (loaded with a
// "dlmod xsocket_master <path>" line of snmpd.conf). It serves every OID of
// the rows of the object files under 1.3.6.1.4.1.232 and forwards each GET,
// GETNEXT and SET phase for them to the client program that registered the
// subtree, over UDP on 127.0.0.1 (see xsock_msg.h).
//
// One handler is registered per subtree (1.3.6.1.4.1.232.b) that the rows
// name; inside it the rows decide as a registration per row would: a GET
// outside every row answers noSuchObject, a GETNEXT goes on from the next
// row, a SET outside a read-write row answers notWritable. A GETNEXT thus
// costs one forward, however many rows lie between two objects.
//
// The agent library is not thread-safe: the master's socket is served from
// the daemon's own event loop (register_readfd), and a request waits for its
// reply with poll() on the same socket, bounded by 2 seconds.

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "platform/process.h"
#include "platform/root.h"
#include "xsocket/master_core.h"

using namespace torvex::xsock;

extern "C" {
void init_xsocket_master(void);
void deinit_xsocket_master(void);
}

namespace {

const oid kBase[] = {1, 3, 6, 1, 4, 1, 232};

Netsnmp_Node_Handler handle_xsocket;

struct State {
  std::unique_ptr<Master> master;
  std::vector<Row> rows;
  // Rows by their whole OID (1.3.6.1.4.1.232 + name), in OID order.
  std::vector<std::pair<std::vector<std::uint32_t>, const Row*>> by_oid;
  // One handler registration per subtree.
  std::vector<netsnmp_handler_registration*> handlers;
  // When each client (port, subtree, pid) was last seen alive.
  std::map<std::tuple<std::int32_t, std::int32_t, std::int32_t>, std::chrono::steady_clock::time_point>
      alive;
  std::set<std::int32_t> subtrees;  // named by the rows
  unsigned int retry_alarm = 0;     // binding the port again, while it is taken
  bool registered = false;
};
State* g = nullptr;

void log_line(int priority, const std::string& line) { snmp_log(priority, "%s", line.c_str()); }

// net-snmp OIDs are `oid` (unsigned long); the datagram carries 32 bits.
bool to_u32(const oid* name, size_t len, std::vector<std::uint32_t>& out) {
  if (len > XSOCK_MAX_OID) return false;
  out.resize(len);
  for (size_t i = 0; i < len; ++i) {
    if (name[i] > 0xFFFFFFFFUL) return false;
    out[i] = static_cast<std::uint32_t>(name[i]);
  }
  return true;
}

// -1, 0, 1: an agent-library OID against one of ours (a proper prefix first).
int compare_full(const oid* n, size_t len, const std::vector<std::uint32_t>& o) {
  const size_t k = std::min(len, o.size());
  for (size_t i = 0; i < k; ++i)
    if (n[i] != o[i]) return n[i] < o[i] ? -1 : 1;
  return len < o.size() ? -1 : len > o.size() ? 1 : 0;
}

// The row whose whole OID is exactly the given one.
const Row* row_exact(const oid* n, size_t len) {
  if (!g) return nullptr;
  auto it = std::lower_bound(g->by_oid.begin(), g->by_oid.end(), 0,
                             [&](const auto& e, int) { return compare_full(n, len, e.first) > 0; });
  if (it != g->by_oid.end() && compare_full(n, len, it->first) == 0) return it->second;
  return nullptr;
}

// The first row, in OID order, whose whole OID lies after `q` (q itself in
// none of them); null when there is none.
const Row* row_after(const std::vector<std::uint32_t>& q) {
  auto it = std::upper_bound(g->by_oid.begin(), g->by_oid.end(), q,
                             [](const auto& v, const auto& e) { return compare_oid(v, e.first) < 0; });
  return it == g->by_oid.end() ? nullptr : it->second;
}

// The row whose name is the longest prefix of a full OID.
const Row* row_for_oid(const oid* name, size_t len) {
  if (!g || len <= kEnterpriseLen) return nullptr;
  for (size_t k = std::min(len, kEnterpriseLen + kMaxRowName); k > kEnterpriseLen; --k)
    if (const Row* r = row_exact(name, k)) return r;
  return nullptr;
}

// The live client serving a subtree, as a copy (a forward handles the
// registrations that come meanwhile, and the table may move or drop its
// entries); a client whose process is gone (its id perhaps another process's
// since) is dropped. A client is looked at at most once a second.
std::optional<Client> live_client(oid subtree) {
  if (!g || !g->master || subtree > INT32_MAX) return std::nullopt;
  const auto sub = static_cast<std::int32_t>(subtree);
  Master& m = *g->master;
  // Registrations that are already queued count, even when the daemon's loop
  // has not read them yet (looked for at most every 50 ms: a walk meets many
  // rows of subtrees that nobody serves).
  if (!m.clients().find(sub)) {
    static std::chrono::steady_clock::time_point looked{};
    const auto now = std::chrono::steady_clock::now();
    if (now - looked >= std::chrono::milliseconds(50) || now < looked) {
      looked = now;
      m.on_readable();
    }
  }
  for (;;) {
    const Client* c = m.clients().find(sub);
    if (!c) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    auto& seen = g->alive[{c->port, c->subtree, c->pid}];
    if (seen != std::chrono::steady_clock::time_point{} && now >= seen &&
        now - seen < std::chrono::seconds(1))
      return *c;
    if (c->pid > 0 && !torvex::process_alive(c->pid, c->stamp)) {
      log_line(LOG_NOTICE, "zag: " + c->name + " (pid " + std::to_string(c->pid) +
                               ") is gone; subtree " + std::to_string(c->subtree) + " dropped\n");
      g->alive.erase({c->port, c->subtree, c->pid});
      m.clients().remove_exact(c->port, c->subtree);
      m.cache().clear();
      continue;
    }
    seen = now;
    return *c;
  }
}

u_char asn_type_of(std::int32_t vt) {
  switch (vt) {
    case XSOCK_VT_INTEGER: return ASN_INTEGER;
    case XSOCK_VT_OCTETSTRING:
    case XSOCK_VT_OCTETSTRING_NOSENDER: return ASN_OCTET_STR;
    case XSOCK_VT_OID: return ASN_OBJECT_ID;
    case XSOCK_VT_COUNTER: return ASN_COUNTER;
    case XSOCK_VT_IPADDRESS: return ASN_IPADDRESS;
    case XSOCK_VT_GAUGE: return ASN_GAUGE;
    default: return ASN_INTEGER;
  }
}

union ValueBuffer {
  long l;
  u_long ul;
  oid oids[XSOCK_MAX_VALUE / 4];
  u_char bytes[2560];
};
ValueBuffer g_value;

// Converts a reply's value into the agent library's form; null when the reply
// carries a value that cannot be given.
u_char* convert_value(const Message& m, u_char* type, size_t* var_len) {
  *type = asn_type_of(m.value_type);
  switch (m.value_type) {
    case XSOCK_VT_INTEGER:
      g_value.l = m.int_value;
      *var_len = sizeof(long);
      return reinterpret_cast<u_char*>(&g_value.l);
    case XSOCK_VT_COUNTER:
    case XSOCK_VT_GAUGE:
      g_value.ul = static_cast<std::uint32_t>(m.int_value);
      *var_len = sizeof(u_long);
      return reinterpret_cast<u_char*>(&g_value.ul);
    case XSOCK_VT_OID: {
      if (m.bytes.size() % 4 != 0) return nullptr;
      size_t n = m.bytes.size() / 4;
      for (size_t i = 0; i < n; ++i) {
        std::uint32_t v;
        std::memcpy(&v, m.bytes.data() + 4 * i, 4);
        g_value.oids[i] = v;
      }
      *var_len = n * sizeof(oid);
      return reinterpret_cast<u_char*>(g_value.oids);
    }
    case XSOCK_VT_IPADDRESS:
      if (m.bytes.size() != 4) return nullptr;
      std::memcpy(g_value.bytes, m.bytes.data(), 4);
      *var_len = 4;
      return g_value.bytes;
    case XSOCK_VT_OCTETSTRING:
    case XSOCK_VT_OCTETSTRING_NOSENDER:
      if (!m.bytes.empty()) std::memcpy(g_value.bytes, m.bytes.data(), m.bytes.size());
      *var_len = m.bytes.size();
      return g_value.bytes;
    default:
      // Unknown value types are given as INTEGER, which needs 4 bytes.
      if (m.bytes.size() != 4) return nullptr;
      std::int32_t v;
      std::memcpy(&v, m.bytes.data(), 4);
      g_value.l = v;
      *var_len = sizeof(long);
      return reinterpret_cast<u_char*>(&g_value.l);
  }
}

void on_socket(int, void*) {
  if (g && g->master) g->master->on_readable();
}

std::uint16_t master_port() {
  // Test-only override; the clients' base port must match it.
  if (const char* e = std::getenv("TORVEX_XSOCK_MASTER_PORT")) {
    char* end = nullptr;
    long v = std::strtol(e, &end, 10);
    if (end != e && *end == '\0' && v > 0 && v < 65536) return static_cast<std::uint16_t>(v);
  }
  return XSOCK_MASTER_PORT;
}

// Serving starts: the socket joins the daemon's loop and the clients that
// registered before (or across a restart) are asked to register again.
void listening() {
  register_readfd(g->master->fd(), on_socket, nullptr);
  g->master->send_reregister(g->subtrees);
}

void retry_listen(unsigned int, void*) {
  if (!g || !g->master || g->master->fd() >= 0) return;
  if (!g->master->open()) return;
  snmp_alarm_unregister(g->retry_alarm);
  g->retry_alarm = 0;
  snmp_log(LOG_NOTICE, "zag: port %u of 127.0.0.1 bound\n", static_cast<unsigned>(g->master->port()));
  listening();
}

// The port may be taken (another program, a daemon that has not quite gone):
// it is bound again every few seconds until it is free.
bool SetUpListenSocket() {
  if (!g->master->open()) {
    snmp_log(LOG_NOTICE, "\nzag: %s, %s (%d): bind() failed!\n", "SetUpListenSocket",
             "xsocket_master.cpp", __LINE__);
    snmp_log(LOG_NOTICE, "zag: port %u of 127.0.0.1 is taken; binding it again every 3 s\n",
             static_cast<unsigned>(g->master->port()));
    g->retry_alarm = snmp_alarm_register(3, SA_REPEAT, retry_listen, nullptr);
    return false;
  }
  listening();
  return true;
}

int load_object_files() {
  ObjectList list = torvex::xsock::load_object_files(
      torvex::root_path("/opt/torvex/zagobjects.conf"), log_line);
  if (!list.opened) return 0;
  g->rows = std::move(list.rows);
  g->by_oid.clear();
  for (const Row& r : g->rows) g->by_oid.emplace_back(r.full_name(), &r);
  std::sort(g->by_oid.begin(), g->by_oid.end(),
            [](const auto& a, const auto& b) { return compare_oid(a.first, b.first) < 0; });
  for (const Row& r : g->rows) g->subtrees.insert(static_cast<std::int32_t>(r.name[0]));
  for (std::int32_t b : g->subtrees) {
    oid root[kEnterpriseLen + 1];
    std::copy(kBase, kBase + kEnterpriseLen, root);
    root[kEnterpriseLen] = static_cast<oid>(static_cast<std::uint32_t>(b));
    netsnmp_handler_registration* reg = netsnmp_create_handler_registration(
        "TorvexVistrel", handle_xsocket, root, kEnterpriseLen + 1, HANDLER_CAN_RWRITE);
    if (!reg || netsnmp_register_handler(reg) != MIB_REGISTERED_OK) {
      snmp_log(LOG_NOTICE, "zag: registration of subtree %d failed\n", static_cast<int>(b));
      continue;
    }
    g->handlers.push_back(reg);
  }
  snmp_log(LOG_INFO, "zag: %zu object rows registered in %zu subtrees\n", g->rows.size(),
           g->handlers.size());
  MasterOptions opts;
  opts.port = master_port();
  g->master = std::make_unique<Master>(std::move(opts), log_line);
  return 1;
}

// A reply's value on the varbind; false when it has none the agent library can give.
bool answer_with(netsnmp_variable_list* vb, const Message& answer) {
  u_char type;
  size_t len = 0;
  u_char* value = convert_value(answer, &type, &len);
  if (!value) {
    log_line(LOG_NOTICE, "zag: reply for " + format_oid(answer.oid) + " carries a value of type " +
                             std::to_string(answer.value_type) + " that cannot be given; dropped\n");
    return false;
  }
  std::vector<oid> name(answer.oid.begin(), answer.oid.end());
  snmp_set_var_objid(vb, name.data(), name.size());
  snmp_set_var_typed_value(vb, type, value, len);
  return true;
}

// GET of one varbind: the row that holds it, its client, one forward. An OID
// in no row, or that finds no value, answers noSuchObject.
void var_xsocket(netsnmp_variable_list* vb) {
  const Row* row = row_for_oid(vb->name, vb->name_length);
  const std::optional<Client> client = row ? live_client(row->name[0]) : std::nullopt;
  std::vector<std::uint32_t> req;
  if (client && to_u32(vb->name, vb->name_length, req)) {
    auto reply = g->master->forward(*client, XSOCK_GET, req);
    if (reply && !reply->is_error_reply() && reply->oid == req && answer_with(vb, *reply)) return;
  }
  snmp_set_var_typed_value(vb, SNMP_NOSUCHOBJECT, nullptr, 0);
}

// GETNEXT of one varbind inside subtree b: from the row that holds the OID
// (or the next row), one forward, the answer kept with the range it closes
// (and, when the client says it is its last in the branch, with the empty
// range after it). An OID of any length has its next object, in its row or
// after it.
// An answer that lies in no row goes on from the row after it. Nothing in
// the subtree: the varbind is left for the daemon's next registration.
void var_xsocket_next(netsnmp_variable_list* vb, std::uint32_t b) {
  const std::optional<Client> client = live_client(b);
  if (!client) return;
  Master& m = *g->master;
  // An OID longer than a datagram carries is asked by its first sub-ids.
  std::vector<std::uint32_t> q = next_request_oid(std::span<const oid>(vb->name, vb->name_length));
  // The daemon hands on what an earlier subtree left unanswered with its
  // OID as it was: this subtree starts at its root.
  std::vector<std::uint32_t> root(kEnterprise, kEnterprise + kEnterpriseLen);
  root.push_back(b);
  if (compare_oid(q, root) < 0) q = root;
  for (int guard = 0; guard < 4096; ++guard) {
    std::vector<std::uint32_t> req;
    const Row* row = q.size() > kEnterpriseLen ? row_for_oid(std::vector<oid>(q.begin(), q.end()).data(), q.size())
                                               : nullptr;
    if (row && static_cast<std::uint32_t>(row->name[0]) == b) {
      req = q;
    } else {
      row = row_after(q);
      if (!row || static_cast<std::uint32_t>(row->name[0]) != b) return;
      req = row->full_name();
    }
    std::optional<Message> fresh;
    const Message* answer = nullptr;
    if (auto known = m.cache().next_of(client->port, req, ReplyCache::Clock::now())) {
      if (!*known) return;
      answer = *known;
    } else {
      fresh = m.forward(*client, XSOCK_GETNEXT, req);
      if (!fresh) return;
      if (fresh->is_error_reply()) {
        // The client has nothing after the request in its branch.
        auto end = branch_end(req);
        if (!end.empty()) m.cache().store_empty(client->port, req, end, ReplyCache::Clock::now());
        return;
      }
      // The client's last object in its branch: the GETNEXT that follows
      // it is answered "nothing" here, without a forward.
      m.cache().store(client->port, req, *fresh, ReplyCache::Clock::now(),
                      fresh->last_in_subtree() ? branch_end(fresh->oid) : std::vector<std::uint32_t>{});
      answer = &*fresh;
    }
    const Row* holder = row_for_oid(std::vector<oid>(answer->oid.begin(), answer->oid.end()).data(),
                                    answer->oid.size());
    if (holder && static_cast<std::uint32_t>(holder->name[0]) == b) {
      if (answer_with(vb, *answer)) return;
    }
    q = answer->oid;  // not ours to give: go on after it
  }
}

bool type_accepted(u_char row_type, u_char set_type) {
  switch (row_type) {
    case kAsnBoolean: return set_type == ASN_INTEGER || set_type == ASN_BOOLEAN;
    // A station has no Counter32 type to send: a writable counter (a blink
    // time) takes an Unsigned32/Gauge32 value; GETs still answer Counter32.
    case kAsnCounter: return set_type == ASN_COUNTER || set_type == ASN_UNSIGNED;
    default: return row_type == set_type;
  }
}

std::int32_t phase_code(int action) {
  switch (action) {
    case RESERVE1: return XSOCK_RESERVE1;
    case RESERVE2: return XSOCK_RESERVE2;
    case ACTION: return XSOCK_ACTION;
    case COMMIT: return XSOCK_COMMIT;
    case FREE: return XSOCK_FREE;
    case UNDO: return XSOCK_UNDO;
    default: return XSOCK_OTHER_PHASE;
  }
}

int phase_failure(int action) {
  switch (action) {
    case RESERVE1:
    case RESERVE2:
    case ACTION: return SNMP_ERR_RESOURCEUNAVAILABLE;
    case COMMIT: return SNMP_ERR_COMMITFAILED;
    case FREE: return SNMP_ERR_NOERROR;
    case UNDO: return SNMP_ERR_UNDOFAILED;
    default: return SNMP_ERR_NOSUCHNAME;
  }
}

// Puts a SET value into the datagram's form. Returns an SNMP error status.
int encode_set_value(u_char type, const u_char* val, size_t len, std::int32_t& int_value,
                     std::vector<std::uint8_t>& bytes, std::int32_t& value_length) {
  switch (type) {
    case ASN_INTEGER:
    case ASN_BOOLEAN: {
      if (len != sizeof(long)) return SNMP_ERR_WRONGLENGTH;
      long v;
      std::memcpy(&v, val, sizeof v);
      if (v < INT32_MIN || v > INT32_MAX) return SNMP_ERR_WRONGVALUE;
      int_value = static_cast<std::int32_t>(v);
      value_length = 4;
      return SNMP_ERR_NOERROR;
    }
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS: {
      if (len != sizeof(u_long)) return SNMP_ERR_WRONGLENGTH;
      u_long v;
      std::memcpy(&v, val, sizeof v);
      if (v > 0xFFFFFFFFUL) return SNMP_ERR_WRONGVALUE;
      int_value = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
      value_length = 4;
      return SNMP_ERR_NOERROR;
    }
    case ASN_OBJECT_ID: {
      if (len % sizeof(oid) != 0 || len / sizeof(oid) * 4 > XSOCK_MAX_VALUE)
        return SNMP_ERR_WRONGLENGTH;
      size_t n = len / sizeof(oid);
      bytes.resize(n * 4);
      for (size_t i = 0; i < n; ++i) {
        oid o;
        std::memcpy(&o, val + i * sizeof(oid), sizeof o);
        if (o > 0xFFFFFFFFUL) return SNMP_ERR_WRONGVALUE;
        std::uint32_t v = static_cast<std::uint32_t>(o);
        std::memcpy(bytes.data() + 4 * i, &v, 4);
      }
      value_length = static_cast<std::int32_t>(bytes.size());
      return SNMP_ERR_NOERROR;
    }
    case ASN_IPADDRESS:
      if (len != 4) return SNMP_ERR_WRONGLENGTH;
      [[fallthrough]];
    default:
      if (len > XSOCK_MAX_VALUE) return SNMP_ERR_WRONGLENGTH;
      bytes.assign(val, val + len);
      value_length = static_cast<std::int32_t>(len);
      return SNMP_ERR_NOERROR;
  }
}

// One SET phase of one varbind. Returns an SNMP error status. The errors are
// SNMPv2's (the daemon gives a v1 station their v1 forms), as the daemon
// answers for its own objects: notWritable where nothing serves the object,
// noCreation for an instance that cannot exist, wrongType/-Length/-Value for a
// value the object cannot take.
int write_xsocket(int action, u_char* var_val, u_char var_val_type, size_t var_val_len, oid* name,
                  size_t name_len) {
  // Refused in RESERVE1; the daemon then only frees, which needs no client.
  auto refuse = [action](int status) { return action == RESERVE1 ? status : SNMP_ERR_NOERROR; };
  if (!g || !g->master || name_len <= kEnterpriseLen) return refuse(SNMP_ERR_NOTWRITABLE);
  const std::optional<Client> client = live_client(name[kEnterpriseLen]);
  if (!client) return action == RESERVE1 ? SNMP_ERR_NOTWRITABLE : phase_failure(action);

  // The value must be of the registered object's type and fit the datagram.
  int status = SNMP_ERR_NOERROR;
  const Row* row = row_for_oid(name, name_len);
  if (!row) status = SNMP_ERR_NOTWRITABLE;
  else if (!type_accepted(row->type, var_val_type)) status = SNMP_ERR_WRONGTYPE;
  std::int32_t int_value = 0, value_length = 0;
  std::vector<std::uint8_t> bytes;
  if (status == SNMP_ERR_NOERROR)
    status = encode_set_value(var_val_type, var_val, var_val_len, int_value, bytes, value_length);
  std::vector<std::uint32_t> req;
  // An instance the datagram cannot carry cannot exist.
  if (status == SNMP_ERR_NOERROR && !to_u32(name, name_len, req)) status = SNMP_ERR_NOCREATION;
  if (status != SNMP_ERR_NOERROR) return refuse(status);

  auto reply = g->master->forward(*client, phase_code(action), req, int_value, bytes, value_length);
  if (action == COMMIT || action == UNDO) g->master->cache().clear();
  if (reply && !reply->is_error_reply()) return SNMP_ERR_NOERROR;
  if (action == FREE) return SNMP_ERR_NOERROR;
  // The client may name the error (a value that does not fit its item, a row
  // that does not exist, an agent that refused).
  if (reply) {
    if (const std::int32_t named = set_error_status(*reply)) return named;
  }
  return phase_failure(action);
}

int handle_xsocket(netsnmp_mib_handler*, netsnmp_handler_registration* reginfo,
                   netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests) {
  if (!g || !g->master) return SNMP_ERR_NOERROR;
  const auto b = static_cast<std::uint32_t>(reginfo->rootoid[kEnterpriseLen]);
  for (netsnmp_request_info* r = requests; r; r = r->next) {
    if (r->processed) continue;
    netsnmp_variable_list* vb = r->requestvb;
    switch (reqinfo->mode) {
      case MODE_GET:
        var_xsocket(vb);
        break;
      case MODE_GETNEXT:
        var_xsocket_next(vb, b);
        break;
      default: {
        // SET phases: only a read-write row takes a value.
        int status = SNMP_ERR_NOERROR;
        const Row* row = row_for_oid(vb->name, vb->name_length);
        if (!row || !row->writable) {
          status = reqinfo->mode == MODE_SET_RESERVE1 ? SNMP_ERR_NOTWRITABLE : SNMP_ERR_NOERROR;
        } else {
          status = write_xsocket(reqinfo->mode, vb->val.string, vb->type, vb->val_len, vb->name,
                                 vb->name_length);
        }
        if (status != SNMP_ERR_NOERROR) netsnmp_set_request_error(reqinfo, r, status);
        break;
      }
    }
  }
  return SNMP_ERR_NOERROR;
}

}  // namespace

extern "C" void init_xsocket_master(void) {
  if (g) return;
  g = new State();
  if (load_object_files() != 1) {
    snmp_log(LOG_NOTICE, "zag: cannot open %s; X-socket master not started\n",
             torvex::root_path("/opt/torvex/zagobjects.conf").c_str());
    return;
  }
  SetUpListenSocket();
}

extern "C" void deinit_xsocket_master(void) {
  if (!g) return;
  if (g->retry_alarm) snmp_alarm_unregister(g->retry_alarm);
  if (g->master && g->master->fd() >= 0) unregister_readfd(g->master->fd());
  for (netsnmp_handler_registration* reg : g->handlers) netsnmp_unregister_handler(reg);
  delete g;
  g = nullptr;
}
