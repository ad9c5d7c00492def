/*
 * Keeps one SNMPv1 client session for single GETs and reads the daemon's snmpd.conf files for
 * communities and trap destinations. init_snmp_connection() needs an application name first; it
 * then sets up the library, picks a community and opens g_session, on which snmp_get_pdu() serves
 * the integer and string getters. Configuration lines flow from net-snmp's reader through the
 * handlers into the conf behind g_reader, and ensure_conf() caches two such results for the
 * process. g_session and g_reader carry no lock, so calls that use them must not overlap.
 */
#include "peer/snmpclient.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "peer/peerlog.h"
#include "framework/zagconf.h"
#include "platform/root.h"

namespace torvex::peer::snmp {
namespace {

std::string g_appname;
netsnmp_session* g_session = nullptr;
bool g_lib_ready = false;

// Reader state while net-snmp's reader runs our handlers.
struct reader_state {
  conf* out;
  bool want_rw;
};
// Net-snmp's handlers take no user pointer, so this is how they find their target. It is null
// outside read_snmpd_conf(), and the handlers then do nothing.
reader_state* g_reader = nullptr;

std::vector<std::string> words(const char* line) {
  std::vector<std::string> w;
  std::istringstream in(line ? line : "");
  std::string s;
  while (in >> s) w.push_back(s);
  return w;
}

void community_handler(const char* token, char* line) {
  if (!g_reader) return;
  bool rw;
  if (std::strcmp(token, "rocommunity") == 0) rw = false;
  else if (std::strcmp(token, "rwcommunity") == 0) rw = true;
  else return;  // every other keyword is accepted and has no effect here
  conf& c = *g_reader->out;
  // For a read-only wish the first acceptable line wins. For a read-write wish a kept read-only
  // community gives way to later acceptable lines until an rwcommunity is kept: "rocommunity
  // first", "rwcommunity second" yields second.
  if (!c.community.empty() && (c.community_rw || !g_reader->want_rw)) return;
  auto w = words(line);
  if (w.empty()) return;
  if (w.size() >= 2) {
    if (w.size() >= 3) return;  // restricted to a view OID
    if (w[1] != "127.0.0.1" && w[1] != "localhost") return;
  }
  // The kept community holds at most 63 characters; a longer one cannot be the
  // one the daemon accepts after cutting, so it is refused.
  if (w[0].size() > 63) return;
  c.community = w[0];
  c.community_rw = rw;
}

void trap_community_handler(const char*, char* line) {
  if (!g_reader) return;
  std::string v = line ? line : "";
  size_t b = 0, e = v.size();
  while (b < e && std::isspace(static_cast<unsigned char>(v[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(v[e - 1]))) --e;
  v = v.substr(b, e - b);
  // An empty or overlong value leaves the earlier one standing; otherwise the last line wins.
  // Blanks inside the value are kept, since only the ends are trimmed.
  if (v.empty() || v.size() > 63) return;
  g_reader->out->trap_community = v;
}

void destination_handler(const char* token, char* line) {
  if (!g_reader || std::strcmp(token, "trapsink") != 0) return;
  auto w = words(line);
  if (w.empty()) return;
  conf& c = *g_reader->out;
  // Recorded before the duplicate test below, so that repeated hosts appear here too, each with
  // the trap community in force at that point of the file.
  c.sink_lines.push_back({w, c.trap_community});
  // The first line of a host decides its community: after "hostA secret", a later "hostA other"
  // changes nothing here. Hosts and communities are pushed together, so equal indexes belong
  // together.
  for (const auto& h : c.sink_hosts)
    if (h == w[0]) return;
  c.sink_hosts.push_back(w[0]);
  c.sink_communities.push_back(w.size() >= 2 ? std::optional<std::string>(w[1]) : std::nullopt);
}

// These keywords all go to community_handler(), which acts on the first two alone. Both token
// lists drive registration as well as removal in read_snmpd_conf().
const char* const kCommunityTokens[] = {
    "rocommunity", "rwcommunity", "rouser",   "rwuser",       "com2sec",    "group",
    "view",        "access",      "sysLocation", "sysContact", "authtrapenable", "proc",
    "procfix",     "exec",        "execfix",  "disk",         "load",       "file",
    "engineBoots", "engineID",    "createUser", "oldEngineID"};
const char* const kDestinationTokens[] = {"trapsink", "trap2sink", "informsink", "pass", "psysname"};

// g_conf holds the reading for a read-only wish and rw_conf_ref() the one for a read-write wish.
// Both are filled once, so later edits of the files are not seen.
std::once_flag g_conf_once;
conf g_conf;
conf& rw_conf_ref() {
  static conf c;
  return c;
}

void ensure_conf() {
  std::call_once(g_conf_once, [] {
    if (!std::getenv("SNMPCONFPATH")) {
      distribution d = detect_distribution(torvex::root_path("/etc/issue"));
      const char* home = std::getenv("HOME");
      // An overlong HOME is treated as missing, and default_confpath() then puts "~" in its place.
      if (home && std::strlen(home) > 180) home = nullptr;
      if (setenv("SNMPCONFPATH", default_confpath(d, home).c_str(), 1) != 0)
        plog("find_community_string: setenv on SNMPCONFPATH failed!\n");
    }
    const char* path = std::getenv("SNMPCONFPATH");
    g_conf = read_snmpd_conf(path ? path : "", false);
    rw_conf_ref() = read_snmpd_conf(path ? path : "", true);
  });
}

// The library options must be set before init_snmp(), which would otherwise read configuration
// files and persistent state on its own.
void ensure_lib() {
  if (g_lib_ready) return;
  // The peer reads snmpd.conf itself; the client library reads no files of its
  // own, keeps no persistent state and loads no MIB modules.
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
  // The last argument 0 leaves a MIBS setting that is already in the environment untouched.
  setenv("MIBS", "", 0);
  init_snmp(g_appname.empty() ? "torvexpeer" : g_appname.c_str());
  g_lib_ready = true;
}

}  // namespace

void init_library() { ensure_lib(); }

// A null or empty name leaves g_appname empty, and init_snmp_connection() then refuses to open a
// session. A name set after the library is initialised no longer reaches init_snmp().
int init_snmp_appname(const char* name) {
  g_appname = std::string(name ? name : "").substr(0, 31);
  return 0;
}

const std::string& appname() { return g_appname; }

std::string default_community() {
  auto v = torvex::zag_conf_setting("zagCommunity");
  if (v && !v->empty()) return *v;
  return "mavern";
}

// The variable is in milliseconds, the result in microseconds: "200" gives 200000. Zero, a
// negative number or text that is no number falls back to 500000.
int local_timeout_us() {
  if (const char* e = std::getenv("TORVEX_PEER_SNMP_TIMEOUT_MS")) {
    int ms = std::atoi(e);
    if (ms > 0) return ms * 1000;
  }
  return 500 * 1000;
}

int init_snmp_connection(const char* host, int retries, int timeout_us) {
  if (g_appname.empty()) {
    plog("init_snmp_connection: init_snmp_appname () must be called first!\n");
    return -1;
  }
  ensure_lib();
  // The old session goes first, so a failed open leaves none and later GETs return -999.
  close_snmp_connection();
  netsnmp_session s;
  snmp_sess_init(&s);
  if (retries >= 0) s.retries = retries;
  if (timeout_us >= 0) s.timeout = timeout_us;
  s.version = SNMP_VERSION_1;
  std::string peer = host ? host : "localhost";
  // The session structure only borrows these strings. snmp_open() makes its own copy, so they need
  // to live just until it returns.
  s.peername = const_cast<char*>(peer.c_str());
  // Asks for the read-only choice, though an rwcommunity line that comes first in the files can
  // still supply the community.
  int rw = 0;
  auto found = find_community_string(&rw);
  std::string community = found ? *found : default_community();
  s.community = reinterpret_cast<u_char*>(const_cast<char*>(community.c_str()));
  s.community_len = community.size();
  g_session = snmp_open(&s);
  if (!g_session) {
    snmp_sess_perror("snmpget", &s);
    return -1;
  }
  return 0;
}

// With no retries, one request waits for a single timeout, half a second by default.
int open_local_snmp(const char* host) { return init_snmp_connection(host, 0, local_timeout_us()); }

void close_snmp_connection() {
  if (g_session) snmp_close(g_session);
  g_session = nullptr;
}

// *out is set only with a result of 0. *liberr is written once a request has been tried, so a
// missing session or an unreadable OID leaves it as it was.
int snmp_get_pdu(const char* dot, snmp_pdu** out, int* liberr) {
  *out = nullptr;
  if (!g_session) return -999;
  oid name[MAX_OID_LEN];
  size_t len = MAX_OID_LEN;
  if (!read_objid(dot, name, &len)) {
    snmp_perror(dot);
    return -999;
  }
  netsnmp_pdu* req = snmp_pdu_create(SNMP_MSG_GET);
  snmp_add_null_var(req, name, len);
  for (;;) {
    netsnmp_pdu* resp = nullptr;
    // The library takes over req whatever the outcome, so only the response is freed here.
    int st = snmp_synch_response(g_session, req, &resp);
    if (liberr) *liberr = g_session->s_snmp_errno;
    if (st != STAT_SUCCESS) {
      if (resp) snmp_free_pdu(resp);
      return st == STAT_TIMEOUT ? -2 : -999;
    }
    if (resp->errstat == SNMP_ERR_NOERROR) {
      // An answer without any varbind is treated like a missing object.
      int t = resp->variables ? resp->variables->type : SNMP_NOSUCHOBJECT;
      if (t == SNMP_NOSUCHOBJECT || t == SNMP_NOSUCHINSTANCE || t == SNMP_ENDOFMIBVIEW) {
        snmp_free_pdu(resp);
        return -1;
      }
      *out = resp;
      return 0;
    }
    // snmp_fix_pdu() copies the request without the varbind the error points at. The request has
    // just one, so nothing remains and the result is -3; under SNMPv1 a missing object ends here
    // too, as it is reported by error status.
    req = snmp_fix_pdu(resp, SNMP_MSG_GET);
    snmp_free_pdu(resp);
    if (!req) return -3;
  }
}

// A value of another type, TimeTicks for example, gives -1, the same code as a missing object.
// *value is written only on success.
int snmp_get_int(const char* dot, int* value, int* liberr) {
  netsnmp_pdu* r = nullptr;
  int st = snmp_get_pdu(dot, &r, liberr);
  if (st != 0) return st;
  int res = -1;
  auto* v = r->variables;
  if (v && (v->type == ASN_INTEGER || v->type == ASN_COUNTER || v->type == ASN_GAUGE ||
            v->type == ASN_UINTEGER) && v->val.integer) {
    *value = static_cast<int>(*v->val.integer);
    res = 0;
  }
  snmp_free_pdu(r);
  return res;
}

// *len is the capacity of buf on entry and the number of bytes copied on success. With a capacity
// of 8, a 20-byte string yields its first 8 bytes and no sign of the cut. No NUL is added.
int snmp_get_string(const char* dot, char* buf, unsigned* len, int* liberr) {
  netsnmp_pdu* r = nullptr;
  int st = snmp_get_pdu(dot, &r, liberr);
  if (st != 0) return st;
  int res = -1;
  auto* v = r->variables;
  if (v && v->type == ASN_OCTET_STR) {
    unsigned n = std::min<unsigned>(*len, v->val_len);
    std::memcpy(buf, v->val.string, n);
    *len = n;
    res = 0;
  }
  snmp_free_pdu(r);
  return res;
}

// The order of reading matters, because the first community but the last trapcommunity counts:
// directories go in path order, and snmpd.conf comes before snmpd.local.conf in each.
conf read_snmpd_conf(const std::string& confpath, bool want_rw) {
  conf out;
  reader_state st{&out, want_rw};
  g_reader = &st;
  for (const char* t : kCommunityTokens) register_config_handler("snmpd", t, community_handler, nullptr, nullptr);
  register_config_handler("snmpd", "trapcommunity", trap_community_handler, nullptr, nullptr);
  for (const char* t : kDestinationTokens) register_config_handler("snmpd", t, destination_handler, nullptr, nullptr);
  int had_warn = netsnmp_ds_get_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_NO_TOKEN_WARNINGS);
  // The daemon's file has keywords of its modules (dlmod, agentaddress ...)
  // that this reader has no business with.
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_NO_TOKEN_WARNINGS, 1);
  std::string dir;
  std::istringstream in(confpath);
  while (std::getline(in, dir, ':')) {
    if (dir.empty()) continue;
    for (const char* f : {"/snmpd.conf", "/snmpd.local.conf"}) {
      std::string file = dir + f;
      // Files that are absent or unreadable are skipped without a message.
      if (access(file.c_str(), R_OK) == 0) read_config_with_type(file.c_str(), "snmpd");
    }
  }
  // The warning switch is global to the library, so the caller's setting is put back.
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_NO_TOKEN_WARNINGS, had_warn);
  for (const char* t : kCommunityTokens) unregister_config_handler("snmpd", t);
  unregister_config_handler("snmpd", "trapcommunity");
  for (const char* t : kDestinationTokens) unregister_config_handler("snmpd", t);
  // st ends with this call, so the pointer to it must not outlive it.
  g_reader = nullptr;
  return out;
}

std::optional<std::string> find_community_string(int* read_write) {
  ensure_conf();
  const conf& c = (read_write && *read_write) ? rw_conf_ref() : g_conf;
  // Set even when no community is found, in which case it becomes 0. A read-write wish may also
  // end in a read-only community, so callers must look at the value again.
  if (read_write) *read_write = c.community_rw ? 1 : 0;
  if (c.community.empty()) return std::nullopt;
  return c.community;
}

std::optional<std::string> lookup_community_string(int* read_write) {
  return find_community_string(read_write);
}

// The read-write wish steers only the choice of community, so g_conf serves for all trap data.
std::string get_trap_community() {
  ensure_conf();
  return g_conf.trap_community.empty() ? default_community() : g_conf.trap_community;
}

void get_trap_sinks(std::vector<std::string>* hosts,
                    std::vector<std::optional<std::string>>* communities) {
  ensure_conf();
  *hosts = g_conf.sink_hosts;
  *communities = g_conf.sink_communities;
}

// Status starts at 3, drops to 2 once a name is seen and to 0 once a listed version follows it. A
// name without a version does not end the search, and a later line can replace it.
distribution detect_distribution(const std::string& issue_path) {
  distribution d;
  std::ifstream in(issue_path);
  if (!in) {
    d.status = 1;
    return d;
  }
  d.status = 3;
  std::string line;
  struct probe { const char* text; const char* version; };
  while (std::getline(in, line)) {
    if (line.size() > 127) line.resize(127);
    // Looks for versions only from the distribution name onwards. The blanks in the probes delimit
    // the number: "release 7.2 (Enigma)" contains " 7.2 ", while "7.20" would not match.
    auto try_versions = [&](size_t at, std::initializer_list<probe> ps) {
      std::string rest = line.substr(at);
      for (const auto& p : ps)
        if (rest.find(p.text) != std::string::npos) {
          d.version = p.version;
          d.status = 0;
          return true;
        }
      return false;
    };
    size_t at;
    bool found = false;
    if ((at = line.find("Red Hat")) != std::string::npos) {
      d.name = "RedHat";
      d.status = 2;
      found = try_versions(at, {{" 6.2 ", "6.2"}, {" 7.1 ", "7.1"}, {" 7.2 ", "7.2"},
                                {" 2.1AS", "AS2.1"}, {" 7.3 ", "7.3"}});
    } else if ((at = line.find("SuSE")) != std::string::npos) {
      d.name = "SuSE";
      d.status = 2;
      found = try_versions(at, {{" 7.0 ", "7.0"}, {" 7.2 ", "7.2"}, {" SLES-7 ", "SLES-7"}});
    } else if ((at = line.find("Caldera")) != std::string::npos) {
      d.name = "Caldera";
      d.status = 2;
      found = try_versions(at, {{" 3.1", "3.1"}});
    }
    if (found) break;
  }
  return d;
}

namespace {
std::once_flag g_dist_once;
distribution g_dist;
// Detected once, on first use, so a later change of the issue file has no effect.
const distribution& process_distribution() {
  std::call_once(g_dist_once, [] { g_dist = detect_distribution(torvex::root_path("/etc/issue")); });
  return g_dist;
}
}  // namespace

int get_distribution() { return process_distribution().status; }

// A null version matches whatever version was found; a null name matches nothing.
int is_distribution(const char* name, const char* version) {
  const distribution& d = process_distribution();
  if (!name || d.name != name) return 0;
  if (version && d.version != version) return 0;
  return 1;
}

// Caldera searches /etc/snmp alone, SuSE leaves that directory out, and every other name,
// "Unknown" included, puts it before the shared list.
std::string default_confpath(const distribution& d, const char* home) {
  std::string h = home ? home : "~";
  if (d.name == "Caldera") return torvex::root_path("/etc/snmp");
  std::string p;
  if (d.name != "SuSE") p = torvex::root_path("/etc/snmp") + ":";
  p += torvex::root_path("/usr/share/snmp") + ":" + torvex::root_path("/usr/lib/snmp") + ":" + h +
       "/.snmp:" + torvex::root_path("/var/ucd-snmp");
  return p;
}

}  // namespace torvex::peer::snmp
