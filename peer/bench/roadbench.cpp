// roadbench: the measurements behind peer/bench/run_bench.sh (not a test).
//
//   roadbench snmp HOST:PORT COMMUNITY GETS ITEM...
//       ITEM is get:LABEL:OID[+OID...] (GET latency; several OIDs: one GET
//       of them all) or walk:LABEL:ROOT (GETNEXT walk of everything below
//       ROOT). The items are measured interleaved in
//       small blocks, so that a change of the machine's load meets all of
//       them alike. Prints one line per item:
//         get LABEL <median us per GET> <mean us>
//         walk LABEL <objects> <us per object> <datagrams sent per GETNEXT>
//       (datagrams: the namespace's UDP OutDatagrams during one walk, less the
//       station's request and snmpd's answer, halved: the forwards from the
//       master to the clients; only meaningful when nothing else sends).
//   roadbench cpu HOST:PORT COMMUNITY GETS PROCS ITEM...
//       The processor time of each request: ITEM as for snmp, each measured
//       alone in blocks (the items in turn), the processor time of the
//       processes in PROCS (GROUP=PID[+PID...],... for example
//       snmpd=12,peer=34+56,subagent=78) read before and after each block,
//       after a short pause that lets what a block set going (a peer that
//       waits awake for a next request) finish inside the block. Prints one
//       line per item:
//         cpu get|walk LABEL <us per object> <objects> GROUP=<us per object>...
//       (per object: per GET of one OID, per OID of a GET of several, per
//       object a walk found).
//   roadbench floor FILE COUNT
//       The pieces of the road's floor: one 404-byte loopback UDP round trip
//       from a process in the middle of a request (a relay that asks a third
//       process, less the same relay answering at once), and one read of a
//       registry object file.
//         rtt <us>
//         read <us>
//   roadbench peerwalk PACKAGE REGISTRY-ROOT ROOT-OID ROUNDS
//       The peer's own cost of a GETNEXT: a walk below ROOT-OID through the
//       package's MIB database over the registry, in this process.
//         peerwalk <objects> <us per GETNEXT>
//   roadbench walktimes HOST:PORT COMMUNITY ROOT ROUNDS
//       Where a walk's time goes: each GETNEXT of a walk below ROOT, over
//       ROUNDS walks, as the median time of each request, in walk order:
//         walktime <median us> <requested OID>
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <csignal>
#include <ctime>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "framework/obj.h"
#include "framework/package.h"
#include "peer/mibdb.h"
#include "peer/tables.h"
#include "xsocket/xsock_msg.h"

namespace xsock = torvex::xsock;

namespace {

using Clock = std::chrono::steady_clock;

double us_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ---- SNMP side ------------------------------------------------------------------

netsnmp_session* g_ss = nullptr;

bool objid(const std::string& text, std::vector<oid>& out) {
  oid buf[MAX_OID_LEN];
  size_t len = MAX_OID_LEN;
  if (!read_objid(text.c_str(), buf, &len)) return false;
  out.assign(buf, buf + len);
  return true;
}

// One GET of every OID given, in one request; false unless each has a value.
bool get_once(const std::vector<std::vector<oid>>& names) {
  netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GET);
  for (const auto& name : names) snmp_add_null_var(pdu, name.data(), name.size());
  netsnmp_pdu* resp = nullptr;
  int st = snmp_synch_response(g_ss, pdu, &resp);
  bool ok = st == STAT_SUCCESS && resp && resp->errstat == SNMP_ERR_NOERROR;
  size_t n = 0;
  for (netsnmp_variable_list* v = ok ? resp->variables : nullptr; v; v = v->next_variable, ++n)
    ok = ok && v->type != SNMP_NOSUCHOBJECT && v->type != SNMP_NOSUCHINSTANCE;
  if (resp) snmp_free_pdu(resp);
  return ok && n == names.size();
}

// UDP datagrams this network namespace has sent so far.
long udp_out() {
  std::ifstream in("/proc/net/snmp");
  std::string head, vals;
  while (std::getline(in, head) && std::getline(in, vals)) {
    if (head.rfind("Udp:", 0) != 0) continue;
    std::istringstream h(head), v(vals);
    std::string k, x;
    while (h >> k && v >> x)
      if (k == "OutDatagrams") return std::atol(x.c_str());
  }
  return -1;
}

// GETNEXT walk below root: objects found, and the requests made; with
// `times`, each request's time in microseconds by the requested OID.
long walk(const std::vector<oid>& root, long* requests,
          std::vector<std::pair<std::vector<oid>, double>>* times = nullptr) {
  std::vector<oid> cur = root;
  long n = 0;
  *requests = 0;
  for (;;) {
    netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GETNEXT);
    snmp_add_null_var(pdu, cur.data(), cur.size());
    netsnmp_pdu* resp = nullptr;
    ++*requests;
    const auto t0 = Clock::now();
    int st = snmp_synch_response(g_ss, pdu, &resp);
    if (times) times->emplace_back(cur, us_since(t0));
    if (st != STAT_SUCCESS || !resp || resp->errstat != SNMP_ERR_NOERROR) {
      if (resp) snmp_free_pdu(resp);
      return -1;
    }
    netsnmp_variable_list* v = resp->variables;
    bool inside = v && v->type != SNMP_ENDOFMIBVIEW && v->name_length >= root.size() &&
                  snmp_oid_compare(v->name, root.size(), root.data(), root.size()) == 0;
    if (inside) {
      cur.assign(v->name, v->name + v->name_length);
      ++n;
    }
    snmp_free_pdu(resp);
    if (!inside) return n;
  }
}

struct Item {
  bool is_walk;
  std::string label;
  std::vector<oid> name;              // a walk's root, a GET's first OID
  std::vector<std::vector<oid>> gets;  // every OID of a GET
  std::vector<double> samples;  // us per GET, or us per object of one walk
  long objects = 0;
  double forwards = -1;
};

// The station's v2c session to snmpd (g_ss).
bool open_session(char* peer, char* community) {
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
  setenv("MIBS", "", 1);
  init_snmp("roadbench");
  netsnmp_session s;
  snmp_sess_init(&s);
  s.peername = peer;
  s.version = SNMP_VERSION_2c;
  s.community = reinterpret_cast<u_char*>(community);
  s.community_len = std::strlen(community);
  s.timeout = 5000000;
  s.retries = 0;
  g_ss = snmp_open(&s);
  if (!g_ss) snmp_perror("snmp_open");
  return g_ss != nullptr;
}

// get:LABEL:OID and walk:LABEL:ROOT arguments, each tried once (a warm-up
// of every path); 2 for a bad argument, 1 for a failed request.
int parse_items(int argc, char** argv, int first, std::vector<Item>& items) {
  for (int i = first; i < argc; ++i) {
    std::string a = argv[i];
    auto c1 = a.find(':'), c2 = a.find(':', c1 + 1);
    if (c1 == std::string::npos || c2 == std::string::npos) return 2;
    Item it;
    it.is_walk = a.substr(0, c1) == "walk";
    it.label = a.substr(c1 + 1, c2 - c1 - 1);
    std::istringstream oids(a.substr(c2 + 1));
    std::string one;
    while (std::getline(oids, one, '+')) {
      if (!objid(one, it.name)) {
        std::fprintf(stderr, "bad OID in %s\n", argv[i]);
        return 2;
      }
      it.gets.push_back(it.name);
    }
    if (it.gets.empty() || (it.is_walk && it.gets.size() != 1)) return 2;
    it.name = it.gets.front();
    items.push_back(std::move(it));
  }
  for (auto& it : items) {
    long r;
    if (it.is_walk ? walk(it.name, &r) <= 0 : !get_once(it.gets)) {
      std::fprintf(stderr, "%s %s failed\n", it.is_walk ? "walk" : "get", it.label.c_str());
      return 1;
    }
  }
  return 0;
}

int run_snmp(int argc, char** argv) {
  if (argc < 6) return 2;
  if (!open_session(argv[2], argv[3])) return 1;
  const long gets = std::atol(argv[4]);
  std::vector<Item> items;
  if (int r = parse_items(argc, argv, 5, items)) return r;
  const long block = 50;
  const int rounds = static_cast<int>(std::max(4L, gets / 500));
  for (long done = 0; done < gets; done += block) {
    for (auto& it : items) {
      if (it.is_walk) continue;
      for (long k = 0; k < block; ++k) {
        auto t0 = Clock::now();
        if (!get_once(it.gets)) {
          std::fprintf(stderr, "get %s failed\n", it.label.c_str());
          return 1;
        }
        it.samples.push_back(us_since(t0));
      }
    }
  }
  for (int r = 0; r < rounds; ++r) {
    for (auto& it : items) {
      if (!it.is_walk) continue;
      long requests = 0;
      const long u0 = udp_out();
      auto t0 = Clock::now();
      long n = walk(it.name, &requests);
      const double us = us_since(t0);
      const long u1 = udp_out();
      if (n <= 0) {
        std::fprintf(stderr, "walk %s failed\n", it.label.c_str());
        return 1;
      }
      it.objects = n;
      it.samples.push_back(us / n);
      if (u0 >= 0 && u1 >= 0) {
        const double f = (static_cast<double>(u1 - u0) - 2.0 * requests) / 2.0 / requests;
        if (it.forwards < 0 || f < it.forwards) it.forwards = f;
      }
    }
  }
  for (const auto& it : items) {
    double mean = 0;
    for (double x : it.samples) mean += x;
    mean /= static_cast<double>(it.samples.size());
    if (it.is_walk)
      std::printf("walk %s %ld %.1f %.2f\n", it.label.c_str(), it.objects, median(it.samples), it.forwards);
    else
      std::printf("get %s %.1f %.1f\n", it.label.c_str(), median(it.samples), mean);
  }
  snmp_close(g_ss);
  return 0;
}

// ---- processor time ---------------------------------------------------------------

// Processes whose processor time is read together (snmpd; the peers; the
// sub-agent): the kernel's clock of each whole process, every thread, those
// that ended too, and the running slice up to the moment of the read.
struct ProcGroup {
  std::string name;
  std::vector<clockid_t> clocks;
  double total_us = 0;
};

bool parse_procs(const std::string& list, std::vector<ProcGroup>& out) {
  std::istringstream groups(list);
  std::string g;
  while (std::getline(groups, g, ',')) {
    auto eq = g.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    ProcGroup pg;
    pg.name = g.substr(0, eq);
    std::istringstream pids(g.substr(eq + 1));
    std::string p;
    while (std::getline(pids, p, '+')) {
      clockid_t c;
      const long pid = std::atol(p.c_str());
      if (pid <= 0 || clock_getcpuclockid(static_cast<pid_t>(pid), &c) != 0) {
        std::fprintf(stderr, "no processor clock for pid %s\n", p.c_str());
        return false;
      }
      pg.clocks.push_back(c);
    }
    out.push_back(std::move(pg));
  }
  return !out.empty();
}

double cpu_us(const ProcGroup& g) {
  double t = 0;
  for (clockid_t c : g.clocks) {
    timespec ts{};
    if (clock_gettime(c, &ts) == 0) t += static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
  }
  return t;
}

int run_cpu(int argc, char** argv) {
  if (argc < 7) return 2;
  if (!open_session(argv[2], argv[3])) return 1;
  const long gets = std::max(100L, std::atol(argv[4]));
  std::vector<ProcGroup> procs;
  if (!parse_procs(argv[5], procs)) return 2;
  std::vector<Item> items;
  if (int r = parse_items(argc, argv, 6, items)) return r;
  std::vector<std::vector<ProcGroup>> spent(items.size(), procs);
  std::vector<long> requests(items.size(), 0);
  const long block = 100;
  std::vector<double> before(procs.size());
  for (bool more = true; more;) {
    more = false;
    for (size_t i = 0; i < items.size(); ++i) {
      Item& it = items[i];
      if (requests[i] >= gets) continue;
      for (size_t k = 0; k < procs.size(); ++k) before[k] = cpu_us(procs[k]);
      long done = 0;
      while (done < block) {
        auto t0 = Clock::now();
        if (it.is_walk) {
          long r = 0;
          const long n = walk(it.name, &r);
          if (n <= 0) {
            std::fprintf(stderr, "walk %s failed\n", it.label.c_str());
            return 1;
          }
          it.objects = n;
          it.samples.push_back(us_since(t0) / static_cast<double>(n));
          done += n;
        } else {
          if (!get_once(it.gets)) {
            std::fprintf(stderr, "get %s failed\n", it.label.c_str());
            return 1;
          }
          const long k = static_cast<long>(it.gets.size());
          it.samples.push_back(us_since(t0) / static_cast<double>(k));
          done += k;
        }
      }
      // What the last request set going ends inside its block.
      usleep(3000);
      for (size_t k = 0; k < procs.size(); ++k) spent[i][k].total_us += cpu_us(procs[k]) - before[k];
      requests[i] += done;
      more = more || requests[i] < gets;
    }
  }
  for (size_t i = 0; i < items.size(); ++i) {
    std::printf("cpu %s %s %.1f %ld", items[i].is_walk ? "walk" : "get", items[i].label.c_str(),
                median(items[i].samples), requests[i]);
    for (const auto& g : spent[i])
      std::printf(" %s=%.1f", g.name.c_str(), g.total_us / static_cast<double>(requests[i]));
    std::printf("\n");
  }
  snmp_close(g_ss);
  return 0;
}

// ---- floor ------------------------------------------------------------------------

int bound_socket(sockaddr_in* a) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a->sin_port = 0;
  socklen_t len = sizeof *a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(a), sizeof *a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(a), &len) != 0)
    return -1;
  return fd;
}

// The extra round trip of the road measured as it happens there: a station
// asks a relay process, which answers at once (as snmpd answers its own
// objects) or first asks a third process and waits for it (as the master asks
// a peer). The difference of the two is one loopback round trip from a relay
// in the middle of a request, with every process sleeping between requests.
int run_floor(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string file = argv[2];
  const long count = std::atol(argv[3]);
  sockaddr_in relay_addr{}, echo_addr{}, me{};
  int relay = bound_socket(&relay_addr);
  int echo = bound_socket(&echo_addr);
  int fd = bound_socket(&me);
  if (relay < 0 || echo < 0 || fd < 0) return 1;
  struct reaper {
    std::vector<pid_t> pids;
    ~reaper() {
      for (pid_t p : pids) kill(p, SIGTERM);
      for (pid_t p : pids) waitpid(p, nullptr, 0);
    }
  } children;
  std::uint8_t dg[xsock::XSOCK_MSG_SIZE] = {};
  pid_t pid = fork();
  if (pid == 0) {  // the third process: answers what it is sent
    for (;;) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(echo, dg, sizeof dg, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) _exit(0);
      sendto(echo, dg, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }
  children.pids.push_back(pid);
  pid = fork();
  if (pid == 0) {  // the relay: byte 1 of a request says whether to ask the third
    for (;;) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(relay, dg, sizeof dg, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) _exit(0);
      if (dg[1]) {
        sendto(relay, dg, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&echo_addr), sizeof echo_addr);
        if (recv(relay, dg, sizeof dg, 0) <= 0) _exit(0);
      }
      sendto(relay, dg, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }
  children.pids.push_back(pid);
  close(relay);
  close(echo);
  std::vector<double> direct, relayed, reads;
  dg[0] = xsock::XSOCK_REQUEST;
  auto ask = [&](bool via) {
    dg[1] = via ? 1 : 0;
    auto t0 = Clock::now();
    sendto(fd, dg, sizeof dg, 0, reinterpret_cast<sockaddr*>(&relay_addr), sizeof relay_addr);
    if (recv(fd, dg, sizeof dg, 0) != static_cast<ssize_t>(sizeof dg)) return -1.0;
    return us_since(t0);
  };
  for (long i = 0; i < count + 100; ++i) {
    const double d = ask(false), r = ask(true);
    if (d < 0 || r < 0) return 1;
    if (i >= 100) {
      direct.push_back(d);
      relayed.push_back(r);
    }
    auto t0 = Clock::now();
    obj_t* o = get_obj(file.c_str());
    if (!o) {
      std::fprintf(stderr, "cannot read %s\n", file.c_str());
      return 1;
    }
    free_obj(o);
    if (i >= 100) reads.push_back(us_since(t0));
    // Between requests everyone sleeps, as between a station's requests.
    usleep(20);
  }
  std::printf("rtt %.1f\nread %.1f\n", std::max(0.0, median(relayed) - median(direct)), median(reads));
  return 0;
}

int run_walktimes(int argc, char** argv) {
  if (argc != 6) return 2;
  auto parsed = xsock::parse_oid(argv[4]);
  if (!parsed) return 2;
  const std::vector<oid> root(parsed->begin(), parsed->end());
  if (!open_session(argv[2], argv[3])) return 1;
  const int rounds = std::max(1, std::atoi(argv[5]));
  std::vector<std::vector<oid>> order;  // the requests of the first walk
  std::map<std::vector<oid>, std::vector<double>> per;
  for (int r = 0; r < rounds + 1; ++r) {
    std::vector<std::pair<std::vector<oid>, double>> times;
    long requests = 0;
    if (walk(root, &requests, &times) < 0) {
      std::fprintf(stderr, "walk failed\n");
      return 1;
    }
    if (r == 0) continue;  // warm-up
    for (auto& [o, us] : times) {
      auto& v = per[o];
      if (v.empty() && r == 1) order.push_back(o);
      v.push_back(us);
    }
  }
  for (const auto& o : order) {
    std::string name;
    for (oid x : o) name += "." + std::to_string(x);
    std::printf("walktime %.1f %s\n", median(per[o]), name.c_str());
  }
  return 0;
}

// ---- the peer's GETNEXT ---------------------------------------------------------

int run_peerwalk(int argc, char** argv) {
  if (argc != 6) return 2;
  const std::string word = argv[2];
  const auto* tables = torvex::peer::tables_for(word);
  const package_t* pkg = word == "foundation" ? &package_foundation
                         : word == "server"   ? &package_server
                         : word == "storage"  ? &package_storage
                                              : nullptr;
  auto root = xsock::parse_oid(argv[4]);
  if (!tables || !pkg || !root) return 2;
  torvex::peer::revision_table revs;
  for (int i = 0; pkg->branches[i]; ++i) {
    revs.branches.push_back(pkg->branches[i]);
    revs.major.push_back(pkg->major_rev[i]);
    revs.minor.push_back(pkg->minor_rev[i]);
  }
  torvex::peer::mib_db db(*tables, argv[3], revs);
  const int rounds = std::max(1, std::atoi(argv[5]));
  std::vector<double> per;
  long n = 0;
  for (int r = 0; r < rounds + 1; ++r) {
    torvex::peer::oid_t cur = *root;
    n = 0;
    auto t0 = Clock::now();
    long calls = 0;
    for (;;) {
      ++calls;
      auto next = db.mib_getnext_value(cur);
      if (!next || !xsock::oid_starts_with(next->first, *root)) break;
      cur = next->first;
      ++n;
    }
    if (r > 0) per.push_back(us_since(t0) / static_cast<double>(calls));
  }
  std::printf("peerwalk %ld %.1f\n", n, median(per));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  int r = 2;
  if (mode == "snmp") r = run_snmp(argc, argv);
  else if (mode == "cpu") r = run_cpu(argc, argv);
  else if (mode == "floor") r = run_floor(argc, argv);
  else if (mode == "peerwalk") r = run_peerwalk(argc, argv);
  else if (mode == "walktimes") r = run_walktimes(argc, argv);
  if (r == 2)
    std::fprintf(stderr,
                 "usage: roadbench snmp HOST:PORT COMMUNITY GETS get:LABEL:OID[+OID...]|walk:LABEL:ROOT...\n"
                 "       roadbench cpu HOST:PORT COMMUNITY GETS GROUP=PID[+PID...],... ITEM...\n"
                 "       roadbench floor FILE COUNT\n"
                 "       roadbench peerwalk PACKAGE REGISTRY-ROOT ROOT-OID ROUNDS\n"
                 "       roadbench walktimes HOST:PORT COMMUNITY ROOT ROUNDS\n");
  return r;
}
