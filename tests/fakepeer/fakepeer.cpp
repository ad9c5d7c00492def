// zagfakepeer: a stand-in peer manager for tests of the collector agents.
//
//   zagfakepeer [-P storage|server|foundation|NIC] [-l LOGFILE] [-c CMDFIFO]
//
// It creates the package queue afresh (as the real peer does), answers every
// C_CONNECT, logs every packet it receives in mailbox 1 or its own mailbox,
// and sends requests to agents on command. On SIGTERM/SIGINT or "quit" it
// removes the queue and exits 0.
//
// Log (LOGFILE, default standard output): one line per event, flushed at
// once; words are KEY=VALUE, values escaped so that they hold no blank
// (backslash as \\, blank as \s, newline \n, tab \t, other bytes below 0x20 or
// above 0x7e as \xHH):
//   READY queue=Q pid=P
//   RECV op=N cmd=NAME type=T mbox=Q rettype=R seq=S len=L [extras]
//     CONNECT/DISCONNECT:  agent=NAME
//     TRAP:                trap=ID obj=NAME index=I.J items=A,B text=TEXT
//                          (index "-" / items "-" when none)
//     PRINT_OBJ:           path=PATH
//   SENT cmd=NAME to=MBOX seq=S        (connect answers and commands)
//   ANSWER for=NAME cmd=ACK|NAK|NONE|OP:N to=MBOX seq=S   (answer to a command)
//   ERROR text=...
//
// Commands (CMDFIFO, one per line; the FIFO is created when missing). TARGET
// is an agent's mailbox (process id), the name of a connected agent, or "all"
// (every connected agent) where noted:
//   stop TARGET|all           C_STOP (header only), no answer awaited
//   stopall                   C_STOP_ALL to every connected agent, table emptied
//   ping TARGET               C_PING, answer awaited
//   debug TARGET              C_DEBUG, no answer
//   setstate TARGET N         C_SET_STATE with int N, answer awaited
//   trapstate TARGET N        C_TRAP_STATE with int N, answer awaited
//   set TARGET OBJ ITEM PHASE int N      C_SET of a 4-byte int, answer awaited
//   set TARGET OBJ ITEM PHASE str TEXT   C_SET of a text (rest of the line)
//   raw TARGET OPCODE         header-only packet with any opcode, no answer
//   connect-answer ack|nak|none|stale    how later C_CONNECTs are answered
//                             (stale: an ACK with a wrong sequence number
//                             first, then the right one)
//   shutdown                  C_STOP to every connected agent, remove the
//                             queue, exit 0
//   quit                      remove the queue, exit 0
// Answers are awaited for at most 5 seconds (TORVEX_FAKEPEER_WAIT_MS).
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "framework/cipc.h"
#include "framework/obj.h"
#include "framework/package.h"
#include "framework/router.h"
#include "platform/root.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

FILE* g_log = stdout;
int g_queue = -1;
std::string g_connect_answer = "ack";
std::map<std::string, long> g_agents;  // name -> mailbox, in name order
int g_wait_ms = 5000;

const char* cmd_name(int op) {
  switch (op) {
    case C_STOP: return "STOP";
    case C_CONNECT: return "CONNECT";
    case C_DISCONNECT: return "DISCONNECT";
    case C_PING: return "PING";
    case C_DEBUG: return "DEBUG";
    case C_ACK: return "ACK";
    case C_NAK: return "NAK";
    case C_STOP_ALL: return "STOP_ALL";
    case C_SET_STATE: return "SET_STATE";
    case C_TRAP_STATE: return "TRAP_STATE";
    case C_SET: return "SET";
    case C_TRAP: return "TRAP";
    case C_PRINT_OBJ: return "PRINT_OBJ";
    default: return "UNKNOWN";
  }
}

std::string esc(const char* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '\\') out += "\\\\";
    else if (c == ' ') out += "\\s";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c > 0x7e) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", c);
      out += b;
    } else out += static_cast<char>(c);
  }
  return out;
}

// A NUL-terminated text of at most `room` bytes starting at p.
std::string bounded(const char* p, long room) {
  if (room <= 0) return {};
  return std::string(p, strnlen(p, static_cast<size_t>(room)));
}

void logline(const std::string& s) {
  std::fprintf(g_log, "%s\n", s.c_str());
  std::fflush(g_log);
}

int send_to(long dest, int opcode, packet_t* pkt, int len, unsigned long seq) {
  const int rc = send_msg(g_queue, opcode, pkt, len, seq, dest);
  std::ostringstream o;
  o << (rc == 0 ? "SENT" : "SENDFAIL") << " cmd=" << cmd_name(opcode) << " to=" << dest
    << " seq=" << seq;
  logline(o.str());
  return rc;
}

void log_packet(const packet_t& p, int n) {
  std::ostringstream o;
  o << "RECV op=" << p.opcode << " cmd=" << cmd_name(p.opcode) << " type=" << p.type
    << " mbox=" << p.mbox << " rettype=" << p.rettype << " seq=" << p.msgseqid << " len=" << n;
  const long room = n + 4 - PKT_HDR_LEN;  // payload bytes that arrived
  switch (p.opcode) {
    case C_CONNECT:
    case C_DISCONNECT: {
      const std::string name = bounded(p.msg, room);
      o << " agent=" << esc(name.data(), name.size());
      break;
    }
    case C_PRINT_OBJ: {
      const std::string path = bounded(p.msg, room);
      o << " path=" << esc(path.data(), path.size());
      break;
    }
    case C_TRAP: {
      const char* base = reinterpret_cast<const char*>(&p);
      if (n + 4 < PKT_REC_VALUE) {
        o << " malformed=short";
        break;
      }
      const trap_t* t = reinterpret_cast<const trap_t*>(base + PKT_REC);
      const std::string name = bounded(t->name, OBJ_NAME_LEN);
      o << " trap=" << t->id << " obj=" << esc(name.data(), name.size()) << " index=";
      const int il = t->index_len;
      if (il <= 0 || il > MAX_TABLE_INDEX) o << "-";
      for (int i = 0; i > -1 && i < il && il <= MAX_TABLE_INDEX; ++i)
        o << (i ? "." : "") << t->table_index[i];
      const long items = t->item_count;
      const long avail = n + 4 - PKT_REC_VALUE;
      if (items < 0 || items * 4 > avail) {
        o << " malformed=items";
        break;
      }
      o << " items=";
      if (items == 0) o << "-";
      const int32_t* iv = reinterpret_cast<const int32_t*>(base + PKT_REC_VALUE);
      for (long i = 0; i < items; ++i) o << (i ? "," : "") << iv[i];
      const std::string text = bounded(base + PKT_REC_VALUE + 4 * items, avail - 4 * items);
      o << " nbytes=" << t->nbytes << " text=" << esc(text.data(), text.size());
      break;
    }
    default:
      break;
  }
  logline(o.str());
}

// Handles one packet from mailbox 1.
void dispatch(packet_t& p, int n) {
  log_packet(p, n);
  if (p.opcode == C_CONNECT) {
    const std::string name = bounded(p.msg, n + 4 - PKT_HDR_LEN);
    g_agents[name] = p.rettype;
    const long dest = p.rettype;
    const unsigned long seq = p.msgseqid;
    packet_t a{};
    if (g_connect_answer == "none") return;
    if (g_connect_answer == "stale") send_to(dest, C_ACK, &a, PKT_HDR_LEN, seq + 1000);
    send_to(dest, g_connect_answer == "nak" ? C_NAK : C_ACK, &a, PKT_HDR_LEN, seq);
  } else if (p.opcode == C_DISCONNECT) {
    g_agents.erase(bounded(p.msg, n + 4 - PKT_HDR_LEN));
  }
}

void drain_main_mailbox() {
  packet_t p;
  for (;;) {
    std::memset(&p, 0, sizeof p);
    const int n = vqx_msgrcv(g_queue, PEER_MBOX, &p, PEER_RCV_TEXT, VQX_NOWAIT);
    if (n > 0) {
      dispatch(p, n);
      continue;
    }
    if (n < 0) logline("ERROR text=" + esc(vqx_errmsg(), std::strlen(vqx_errmsg())));
    return;
  }
}

// Waits for the answer with sequence number seq on the own mailbox, serving
// mailbox 1 meanwhile. Logs the outcome.
void await_answer(const char* what, long dest, unsigned long seq) {
  const long me = own_mbox();
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  packet_t p;
  for (;;) {
    std::memset(&p, 0, sizeof p);
    const int n = vqx_msgrcv(g_queue, me, &p, PEER_RCV_TEXT, VQX_NOWAIT);
    if (n > 0) {
      log_packet(p, n);
      if (p.msgseqid == seq) {
        std::ostringstream o;
        o << "ANSWER for=" << what << " cmd=";
        if (p.opcode == C_ACK || p.opcode == C_NAK) o << cmd_name(p.opcode);
        else o << "OP:" << p.opcode;
        o << " to=" << dest << " seq=" << seq;
        logline(o.str());
        return;
      }
      continue;
    }
    drain_main_mailbox();
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (ms >= g_wait_ms || g_stop) break;
    usleep(5000);
  }
  std::ostringstream o;
  o << "ANSWER for=" << what << " cmd=NONE to=" << dest << " seq=" << seq;
  logline(o.str());
}

std::vector<long> targets(const std::string& t) {
  if (t == "all") {
    std::vector<long> v;
    for (auto& [name, mbox] : g_agents) v.push_back(mbox);
    return v;
  }
  auto it = g_agents.find(t);
  if (it != g_agents.end()) return {it->second};
  char* end = nullptr;
  const long v = std::strtol(t.c_str(), &end, 10);
  if (end && *end == '\0' && v > 0) return {v};
  logline("ERROR text=" + esc(("unknown target " + t).c_str(), t.size() + 15));
  return {};
}

void remove_queue() {
  if (g_queue >= 0) vqx_delete(g_queue);
  g_queue = -1;
}

// Returns false when the peer is to exit.
bool command(const std::string& line) {
  std::istringstream in(line);
  std::string verb, target;
  in >> verb;
  if (verb.empty()) return true;
  logline("CMD line=" + esc(line.data(), line.size()));
  packet_t p{};
  if (verb == "quit") {
    remove_queue();
    return false;
  }
  if (verb == "shutdown") {
    for (auto& [name, mbox] : g_agents) {
      packet_t s{};
      send_to(mbox, C_STOP, &s, PKT_HDR_LEN, next_msg_seq_id());
    }
    g_agents.clear();
    remove_queue();
    return false;
  }
  if (verb == "stopall") {
    for (auto& [name, mbox] : g_agents) {
      packet_t s{};
      send_to(mbox, C_STOP_ALL, &s, PKT_HDR_LEN, next_msg_seq_id());
    }
    g_agents.clear();
    return true;
  }
  if (verb == "connect-answer") {
    in >> g_connect_answer;
    return true;
  }
  in >> target;
  for (long dest : targets(target)) {
    const unsigned long seq = next_msg_seq_id();
    std::memset(&p, 0, sizeof p);
    if (verb == "stop") {
      send_to(dest, C_STOP, &p, PKT_HDR_LEN, seq);
    } else if (verb == "debug") {
      send_to(dest, C_DEBUG, &p, PKT_HDR_LEN, seq);
    } else if (verb == "raw") {
      std::istringstream rest(line);
      std::string v, t;
      int op = 0;
      rest >> v >> t >> op;
      send_to(dest, op, &p, PKT_HDR_LEN, seq);
    } else if (verb == "ping") {
      if (send_to(dest, C_PING, &p, PKT_HDR_LEN, seq) == 0) await_answer("PING", dest, seq);
    } else if (verb == "setstate" || verb == "trapstate") {
      std::istringstream rest(line);
      std::string v, t;
      int32_t value = 0;
      rest >> v >> t >> value;
      std::memcpy(p.msg, &value, 4);
      const int op = verb == "setstate" ? C_SET_STATE : C_TRAP_STATE;
      if (send_to(dest, op, &p, PKT_HDR_LEN + 4, seq) == 0) await_answer(cmd_name(op), dest, seq);
    } else if (verb == "set") {
      std::istringstream rest(line);
      std::string v, t, obj, kind;
      unsigned item = 0, phase = 0;
      rest >> v >> t >> obj >> item >> phase >> kind;
      std::string value;
      if (kind == "int") {
        long long x = 0;
        rest >> x;
        const int32_t i32 = static_cast<int32_t>(x);
        value.assign(reinterpret_cast<const char*>(&i32), 4);
      } else {
        std::getline(rest, value);
        if (!value.empty() && value.front() == ' ') value.erase(0, 1);
      }
      if (value.size() > static_cast<size_t>(PKT_MAX_LEN - set_packet_len(0))) {
        logline("ERROR text=value\\stoo\\slong");
        continue;
      }
      set_t* s = reinterpret_cast<set_t*>(reinterpret_cast<char*>(&p) + PKT_REC);
      s->mbox = static_cast<int32_t>(dest);
      std::strncpy(s->name, obj.c_str(), OBJ_NAME_LEN - 1);
      s->id = phase;
      s->nbytes = static_cast<uint32_t>(set_packet_len(static_cast<int>(value.size())));
      s->item_count = item;
      s->data_size = static_cast<uint32_t>(value.size());
      std::memcpy(reinterpret_cast<char*>(&p) + PKT_REC_VALUE, value.data(), value.size());
      reinterpret_cast<char*>(&p)[PKT_REC_VALUE + value.size()] = '\0';
      if (send_to(dest, C_SET, &p, set_packet_len(static_cast<int>(value.size())), seq) == 0)
        await_answer("SET", dest, seq);
    } else {
      logline("ERROR text=unknown\\scommand");
      break;
    }
  }
  return true;
}

const package_t* package_by_word(const std::string& w) {
  for (const package_t* p : {&package_storage, &package_server, &package_foundation, &package_nic})
    if (w == p->word) return p;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const package_t* pkg = &package_storage;
  std::string log_path, fifo_path;
  int c;
  while ((c = getopt(argc, argv, "P:l:c:")) != -1) {
    switch (c) {
      case 'P':
        pkg = package_by_word(optarg);
        if (pkg == nullptr) {
          std::fprintf(stderr, "zagfakepeer: unknown package %s\n", optarg);
          return 2;
        }
        break;
      case 'l': log_path = optarg; break;
      case 'c': fifo_path = optarg; break;
      default:
        std::fprintf(stderr, "usage: zagfakepeer [-P package] [-l logfile] [-c cmdfifo]\n");
        return 2;
    }
  }
  if (const char* w = std::getenv("TORVEX_FAKEPEER_WAIT_MS")) g_wait_ms = std::atoi(w);
  if (!log_path.empty()) {
    g_log = std::fopen(log_path.c_str(), "a");
    if (g_log == nullptr) {
      std::fprintf(stderr, "zagfakepeer: can't open %s: %s\n", log_path.c_str(), std::strerror(errno));
      return 1;
    }
  }
  int fifo = -1;
  if (!fifo_path.empty()) {
    if (mkfifo(fifo_path.c_str(), 0600) != 0 && errno != EEXIST) {
      std::fprintf(stderr, "zagfakepeer: can't make %s: %s\n", fifo_path.c_str(), std::strerror(errno));
      return 1;
    }
    // Read-write so that the FIFO never reports end of file between writers.
    fifo = open(fifo_path.c_str(), O_RDWR | O_NONBLOCK);
    if (fifo < 0) {
      std::fprintf(stderr, "zagfakepeer: can't open %s: %s\n", fifo_path.c_str(), std::strerror(errno));
      return 1;
    }
  }
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // The key path must exist for the key (the real peer's installation has it).
  const std::string key_dir = torvex::root_path(pkg->key_path);
  std::string mk = key_dir;
  for (size_t i = 1; i <= mk.size(); ++i)
    if (i == mk.size() || mk[i] == '/') mkdir(mk.substr(0, i).c_str(), 0755);

  g_queue = vqx_msgget_for(*pkg);
  if (g_queue < 0) {
    std::fprintf(stderr, "zagfakepeer: can't create the %s queue\n", pkg->word);
    return 1;
  }
  set_own_mbox(getpid());
  {
    std::ostringstream o;
    o << "READY queue=" << g_queue << " pid=" << getpid() << " package=" << pkg->word;
    logline(o.str());
  }

  std::string pending;
  bool run = true;
  while (run && !g_stop) {
    drain_main_mailbox();
    if (fifo < 0) {
      usleep(10000);
      continue;
    }
    pollfd pfd{fifo, POLLIN, 0};
    if (poll(&pfd, 1, 10) > 0) {
      char buf[1024];
      const ssize_t r = read(fifo, buf, sizeof buf);
      if (r > 0) pending.append(buf, static_cast<size_t>(r));
      size_t nl;
      while (run && (nl = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        run = command(line);
      }
    }
  }
  remove_queue();
  logline("EXIT");
  return 0;
}
