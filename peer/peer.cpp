#include "peer/peer.h"

#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "framework/cipc.h"
#include "framework/lib.h"
#include "framework/obj.h"
#include "framework/package.h"
#include "peer/mibdb.h"
#include "peer/peer_mail.h"
#include "peer/peerlog.h"
#include "peer/requests.h"
#include "peer/setfwd.h"
#include "peer/snmpclient.h"
#include "platform/daemon.h"
#include "platform/deadline.h"
#include "platform/instance.h"
#include "peer/tables.h"
#include "peer/trap.h"
#include "peer/xsockclient.h"
#include "framework/zagconf.h"
#include "platform/process.h"
#include "platform/root.h"

namespace torvex::peer {

peer_process* P = nullptr;

build_names names_for(const package_t& pkg) {
  std::string w = pkg.word;
  build_names n;
  n.app = pkg.peer_name;
  if (w == "foundation") {
    n.program = "zagfdtnpeerd";
    n.word = "Foundation";
  } else if (w == "server") {
    n.program = "zagsvrpeerd";
    n.word = "Server";
  } else if (w == "storage") {
    n.program = "zagstorpeerd";
    n.word = "Storage";
  } else {
    n.program = "zag" + w + "peerd";
    n.word = w;
  }
  n.tag = "[" + n.program.substr(0, n.program.size() - 1) + "]";
  return n;
}

namespace {

int env_ms(const char* name, int def) {
  if (const char* e = std::getenv(name)) {
    char* end = nullptr;
    long v = std::strtol(e, &end, 10);
    if (end != e && v >= 0 && v < 600000) return static_cast<int>(v);
  }
  return def;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

volatile sig_atomic_t g_terminate = 0;
volatile sig_atomic_t g_queue = -1;  // the package queue, for the stop handler

// SIGINT/SIGTERM: the flag, and a stop packet in mailbox 1 so that a receive
// that began just before the flag was set returns at once.
void on_term(int) {
  const int saved = errno;
  g_terminate = g_terminate + 1;
  if (g_queue >= 0) {
    struct {
      long mtype;
      std::int32_t text[5];  // mbox, rettype, msgseqid, opcode, tail
    } wake{PEER_MBOX, {g_queue, 0, 0, C_STOP, 0}};
    msgsnd(g_queue, &wake, PKT_HDR_LEN, IPC_NOWAIT);
  }
  errno = saved;
}
void on_wake(int) {}

unsigned long next_seq() {
  std::lock_guard<std::mutex> lk(P->seq_mu);
  return next_msg_seq_id();
}

// Waits on the peer's own mailbox for the answer of sequence number seq, for
// at most wait_ms: 0 when answered C_ACK, 1 for C_NAK, -1 for no answer.
int await_answer(uint32_t seq, int wait_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  auto buf = std::make_unique<packet_t>();
  int outcome = -1;
  int nap_us = 100;
  for (;;) {
    int n = vqx_msgrcv(P->peer_mbox, P->main_pid, buf.get(), PEER_RCV_TEXT, VQX_NOWAIT);
    if (n > 0) {
      if ((buf->opcode == C_ACK || buf->opcode == C_NAK)) {
        if (buf->msgseqid == seq) {
          outcome = buf->opcode == C_ACK ? 0 : 1;
          break;
        }
        if (P->debug) plog("%s: dropped a late answer (seq %u)\n", P->names.program.c_str(), buf->msgseqid);
        continue;  // a late answer to an earlier request: never paired with this one
      }
      {
        std::lock_guard<std::mutex> lk(P->pending_mu);
        P->pending.emplace_back(reinterpret_cast<char*>(buf.get()), reinterpret_cast<char*>(buf.get()) + n);
      }
      pthread_kill(P->main_thread, SIGUSR2);
      continue;
    }
    if (n < 0 && errno != EINTR) {
      plog("%s: Receive failed: %s  (PEER3004)\n", P->names.program.c_str(), vqx_errmsg());
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::microseconds(nap_us));
    if (nap_us < 2000) nap_us *= 2;
  }
  return outcome;
}

// Sends a packet; with wait, waits on the peer's own mailbox for the answer of
// the same sequence number, for at most set_wait_ms.  0 when answered C_ACK,
// 1 for C_NAK, -1 for no answer (or a failed send).
int peer_send_msg(long dest, long opcode, packet_t* pkt, int size, bool wait, long rettype) {
  pkt->type = static_cast<int32_t>(dest);
  pkt->opcode = static_cast<int32_t>(opcode);
  pkt->mbox = P->peer_mbox;
  pkt->rettype = static_cast<int32_t>(rettype);
  pkt->msgseqid = static_cast<uint32_t>(next_seq());
  if (vqx_msgsnd(P->peer_mbox, pkt, size) < 0) return -1;
  if (!wait) return 0;
  const int outcome = await_answer(pkt->msgseqid, P->set_wait_ms);
  if (outcome != 0) {
    auto buf = std::make_unique<packet_t>();
    // Take back what the agent did not read, so that it never acts on a stale SET.
    int drained = 0;
    while (drained < 64 && vqx_msgrcv(P->peer_mbox, dest, buf.get(), PEER_RCV_TEXT, VQX_NOWAIT) > 0) ++drained;
  }
  return outcome;
}

// One SET phase to an agent and its answer: 0 C_ACK, 1 C_NAK, -1 none. The
// record carries the time the peer stops waiting (set_answer_due), so that
// the agent's steps end in time or fail while the answer is still awaited.
// The apply phase goes with a ticket (vqx_ticket_post): one the peer takes
// back when it stops waiting was never taken, so the agent never applies the
// value; one the agent took means it is applying it (a value its check
// accepted), and its answer is awaited a while longer, within the master's
// 2 s. An apply step that outlasts even that has not told what became of
// the value: it is answered as failed, never as done.
int peer_send_set(long dest, packet_t* pkt, int size) {
  auto* rec = reinterpret_cast<set_t*>(pkt->msg);
  const bool apply = rec->id == SET_PHASE_APPLY;
  const int late_ms = apply ? P->set_wait_ms * 8 / 9 : 0;
  set_answer_due(rec, torvex::steady_stamp_ms(P->set_wait_ms + late_ms));
  if (!apply) return peer_send_msg(dest, C_SET, pkt, size, true, P->main_pid);
  const long ticket = vqx_ticket_post(P->peer_mbox);
  if (ticket == 0) return -1;
  rec->info_ref = static_cast<std::uint32_t>(ticket);
  const int r = peer_send_msg(dest, C_SET, pkt, size, true, P->main_pid);
  // Still there: the agent never took it (or answered without it).
  if (vqx_ticket_take(P->peer_mbox, ticket)) return r;
  if (r >= 0) return r;
  const int late = await_answer(pkt->msgseqid, late_ms);
  if (late >= 0) return late;
  if (!torvex::process_alive(static_cast<pid_t>(dest))) return -1;  // it ended while applying
  char name[OBJ_NAME_LEN + 1] = {};
  std::memcpy(name, rec->name, OBJ_NAME_LEN);
  plog("%s: SET of %s: agent %ld did not answer within %d ms; answered as failed\n", P->names.program.c_str(),
       name, dest, P->set_wait_ms + late_ms);
  return -1;
}

// An agent's process that ended without a disconnect (killed, crashed): one
// line, and the files its clean-up would have removed are answered no more.
void agent_gone(const agent_t& a) {
  plog("%s: agent %s (pid %ld) is gone\n", P->names.program.c_str(), a.name.c_str(), a.mbox);
  P->db->owner_gone(static_cast<std::int32_t>(a.mbox));
}

int do_connect(packet_t* pkt, int len) {
  const char* name = pkt->msg;
  size_t room = len > PKT_HDR_LEN ? static_cast<size_t>(len - PKT_HDR_LEN) : 0;
  size_t nl = strnlen(name, room);
  if (nl == room || nl == 0 || nl > 255) {
    plog("%s: do_connect: agent name missing or longer than 255 characters\n", P->names.program.c_str());
    return -1;
  }
  std::string n(name, nl);
  if (pkt->rettype < 0) {
    plog("%s: do_connect: no available mbox: %s  (PEER4021)\n", P->names.program.c_str(), n.c_str());
    return -1;
  }
  agent_t* a = nullptr;
  for (auto& e : P->agents)
    if (e.name == n) a = &e;
  if (!a) {
    P->agents.push_back(agent_t{pkt->rettype, n});
    a = &P->agents.back();
  } else if (a->mbox != pkt->rettype && !torvex::process_alive(static_cast<pid_t>(a->mbox), a->stamp)) {
    // Started again before the look for gone agents found its last process
    // gone: what that process left is no more current than after that look.
    agent_gone(*a);
  }
  a->mbox = pkt->rettype;
  a->stamp = torvex::process_start_stamp(static_cast<pid_t>(a->mbox));
  P->db->owner_back(pkt->rettype);  // an earlier process of this id is no more
  pkt->type = static_cast<int32_t>(a->mbox);
  pkt->rettype = 1;
  pkt->opcode = C_ACK;
  if (vqx_msgsnd(P->peer_mbox, pkt, PKT_HDR_LEN) < 0) return -1;
  plog("%s Connect agent:     %15s\n", P->names.tag.c_str(), n.c_str());
  return 0;
}

int peer_disconnect(packet_t* pkt, int len) {
  size_t room = len > PKT_HDR_LEN ? static_cast<size_t>(len - PKT_HDR_LEN) : 0;
  std::string n(pkt->msg, strnlen(pkt->msg, room));
  for (auto it = P->agents.begin(); it != P->agents.end(); ++it)
    if (it->name == n) {
      plog("%s Disconnect agent:  %15s\n", P->names.tag.c_str(), n.c_str());
      P->agents.erase(it);
      break;
    }
  return 0;
}

// An agent's mailbox is its process id. One that ended without a disconnect
// (killed, crashed; its id perhaps another process's since) is dropped as its
// disconnect would drop it, with one line.
void drop_gone_agents() {
  for (auto it = P->agents.begin(); it != P->agents.end();) {
    if (torvex::process_alive(static_cast<pid_t>(it->mbox), it->stamp)) {
      ++it;
      continue;
    }
    agent_gone(*it);
    it = P->agents.erase(it);
  }
}

int stop_all_agents(long opcode) {
  std::vector<agent_t> list;
  list.swap(P->agents);
  auto pkt = std::make_unique<packet_t>();
  for (const auto& a : list) {
    if (a.mbox <= 0) continue;
    std::memset(pkt.get(), 0, PKT_HDR_LEN + 4);
    peer_send_msg(a.mbox, opcode, pkt.get(), PKT_HDR_LEN, false, 1);
  }
  return 0;
}

int peer_print_obj(packet_t* pkt, int len) {
  size_t room = len > PKT_HDR_LEN ? static_cast<size_t>(len - PKT_HDR_LEN) : 0;
  std::string path(pkt->msg, strnlen(pkt->msg, room));
  bool ok = !path.empty() && path[0] != '/' && path.find("..") == std::string::npos;
  obj_t* o = ok ? get_obj((P->db->root() + "/" + path).c_str()) : nullptr;
  if (!o) {
    std::printf("Can't find object: %s\n", path.c_str());
    std::fflush(stdout);
    return -1;
  }
  print_obj(stdout, o, 1);
  free_obj(o);
  return 0;
}

// One blocking receive on mailbox 1 (or one pending packet) and its dispatch:
// 1 stop, -1 error, else 0. A blocking receive gives up after wait_s seconds
// (at most 10; then it returns 0).
int peer_read_mail(unsigned wait_s) {
  auto buf = std::make_unique<packet_t>();
  int n = 0;
  {
    std::lock_guard<std::mutex> lk(P->pending_mu);
    if (!P->pending.empty()) {
      auto& v = P->pending.front();
      n = static_cast<int>(std::min(v.size(), sizeof(packet_t)));
      std::memcpy(buf.get(), v.data(), n);
      P->pending.pop_front();
    }
  }
  if (n == 0) {
    alarm(wait_s);
    n = vqx_msgrcv(P->peer_mbox, PEER_MBOX, buf.get(), PEER_RCV_TEXT, VQX_WAIT);
    const int saved = errno;
    alarm(0);
    errno = saved;
    if (n < 0) {
      if (errno == E2BIG) {
        // An oversized message was taken off the queue; the peer goes on.
        plog("%s: dropped a message longer than %d bytes\n", P->names.program.c_str(), PEER_RCV_TEXT);
        return 0;
      }
      plog("%s: Receive failed: %s  (PEER3004)\n", P->names.program.c_str(), vqx_errmsg());
      return -1;
    }
    if (n == 0) return 0;
  }
  return peer_dispatch(buf.get(), n);
}

}  // namespace

int peer_dispatch(packet_t* pkt, int n) {
  if (n < PKT_HDR_LEN) return 0;
  switch (pkt->opcode) {
    case C_STOP: return 1;
    case C_CONNECT: do_connect(pkt, n); return 0;
    case C_DISCONNECT: peer_disconnect(pkt, n); return 0;
    case C_DEBUG:
      P->debug = ~P->debug.load();
      plog("read_mail: received DEBUG %s\n", P->debug ? "on" : "off");
      return 0;
    case C_ACK:
    case C_NAK: return 0;
    case C_STOP_ALL: stop_all_agents(C_STOP_ALL); return 1;
    case C_TRAP: {
      std::string why;
      auto t = parse_trap(*pkt, n, &why);
      if (!t) {
        plog("%s: trap message refused: %s\n", P->names.program.c_str(), why.c_str());
        return 0;
      }
      P->traps->peer_trap(*t);
      return 0;
    }
    case C_PRINT_OBJ: peer_print_obj(pkt, n); return 0;
    default:
      plog("%s: Unknown mail command: %d  (PEER3006)\n", P->names.program.c_str(), pkt->opcode);
      return -1;
  }
}

namespace {

void deregister_mibs() {
  if (!P->registered.exchange(false)) return;
  int pause = env_ms("TORVEX_PEER_DEREG_PAUSE_MS", 1000);
  for (int s : P->subtrees) {
    P->xsock->xsock_unregister({s});
    sleep_ms(pause);
  }
}

// The peer's stop: status 0 when it was asked to stop (SIGINT, SIGTERM, a
// stop in mailbox 1), 1 when it ends on a failure (its mailbox cannot be
// read, a message it does not know).
[[noreturn]] void peer_terminate(int status) {
  pout("Terminating Torvex %s Agents Peer Manager...\n", P->names.word.c_str());
  deregister_mibs();
  stop_all_agents(C_STOP);
  sleep_ms(env_ms("TORVEX_PEER_STOP_PAUSE_MS", 1000));
  // Trap mails still waiting for a slow mail command are sent (bounded).
  if (P->traps && !P->traps->flush_mail(std::chrono::seconds(10)))
    plog("%s: %zu trap mail(s) not sent at the stop\n", P->names.program.c_str(), P->traps->mail_backlog());
  P->xsock->close();
  if (P->peer_mbox >= 0) vqx_delete(P->peer_mbox);  // 0 is a valid queue id
  pout("%s Done.\n\n", P->names.tag.c_str());
  std::fflush(nullptr);
  std::_Exit(status);
}

int peer_set_signals() {
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  auto set = [&](int sig, void (*h)(int), int flags) {
    sa.sa_handler = h;
    sa.sa_flags = flags;
    if (sigaction(sig, &sa, nullptr) != 0) {
      plog("%s: Can't init signal: %d  (PEER3009)\n", P->names.program.c_str(), errno);
      return false;
    }
    return true;
  };
  if (!set(SIGCHLD, SIG_IGN, SA_NOCLDSTOP)) return -1;
  if (!set(SIGINT, on_term, 0) || !set(SIGTERM, on_term, 0)) return -1;
  if (!set(SIGHUP, SIG_IGN, 0) || !set(SIGUSR2, on_wake, 0) || !set(SIGPIPE, SIG_IGN, 0) ||
      !set(SIGALRM, on_wake, 0))
    return -1;
  return 0;
}

// What a previous peer's queue still holds for mailbox 1 (traps and
// connects an agent sent while no peer was serving): taken over, to be
// handled once this peer serves. A queue someone else made is not read (it
// is removed with its messages).
std::deque<std::vector<char>> take_old_mail(const package_t& pkg) {
  std::deque<std::vector<char>> out;
  const key_t key = package_queue_key(pkg);
  if (key == static_cast<key_t>(-1)) return out;
  const int q = msgget(key, 0);
  if (q < 0) return out;
  if (!vqx_queue_trusted(q)) {
    plog("%s: a package queue made by someone else (%d) is removed unread\n", P->names.program.c_str(), q);
    return out;
  }
  auto buf = std::make_unique<packet_t>();
  for (int i = 0; i < 100000; ++i) {
    const int n = vqx_msgrcv(q, PEER_MBOX, buf.get(), PEER_RCV_TEXT, VQX_NOWAIT);
    if (n < 0 && errno == E2BIG) continue;  // taken off and dropped
    if (n <= 0) break;
    if (n < PKT_HDR_LEN) continue;
    const auto op = buf->opcode;
    if (op != C_TRAP && op != C_CONNECT && op != C_DISCONNECT) continue;
    const char* p = reinterpret_cast<const char*>(buf.get());
    out.emplace_back(p, p + n);
  }
  if (!out.empty())
    plog("%s: %zu message(s) taken over from the previous peer's queue\n", P->names.program.c_str(), out.size());
  return out;
}

int do_init(const package_t& pkg) {
  umask(0);
  errno = 0;
  if (nice(-20) == -1 && errno) {
    // not permitted: the peer runs at its normal priority
  }
  P->traps = std::make_unique<trap_sender>(*P->db, torvex::zag_conf_path());
  vqx_msginit();
  auto carried = take_old_mail(pkg);
  P->peer_mbox = vqx_msgget();
  if (P->peer_mbox < 0) {
    plog("%s: Can't init Torvex IPC  (PEER3007)\n", P->names.program.c_str());
    return -1;
  }
  g_queue = P->peer_mbox;
  {
    std::lock_guard<std::mutex> lk(P->pending_mu);
    for (auto& m : carried) P->pending.push_back(std::move(m));
  }
  if (peer_set_signals() != 0) return -1;
  if (chdir(torvex::root_path(pkg.registry_root).c_str()) != 0) {
    // the registry root may appear later; paths used are absolute
  }
  plog("Started Torvex %s Agents Peer Manager\n", P->names.word.c_str());
  return 0;
}

// Objects that agents which ended without their clean-up (while no peer
// watched them) left in the registry are not answered.
void forget_ended_owners() {
  std::size_t n = 0;
  for (std::int32_t pid : P->db->registry_owners())
    if (pid > 1 && !torvex::process_alive(static_cast<pid_t>(pid))) {
      P->db->owner_gone(pid);
      ++n;
    }
  if (n)
    plog("%s: the objects of %zu process(es) that ended without their clean-up are not answered\n",
         P->names.program.c_str(), n);
}


}  // namespace

int peer_main(int argc, char** argv) {
  const package_t& pkg = current_package();
  static peer_process proc;
  P = &proc;
  P->names = names_for(pkg);
  // One peer per package and system root: a second would remove the
  // package queue under the first one's agents.
  torvex::run_alone(P->names.program);
  snmp::init_snmp_appname(P->names.app.c_str());

  bool foreground = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "-f") == 0) {
      foreground = true;
      for (int k = i; k < argc; ++k) argv[k] = argv[k + 1];
      --argc;
      break;
    }
  signal(SIGHUP, SIG_IGN);
  if (!foreground) {
    // The starter waits for the start's verdict: its status is the start's.
    if (torvex::daemon_fork() != 0) {
      std::fprintf(stderr, "%s: cannot go to the background: %s\n", P->names.program.c_str(), std::strerror(errno));
      return 1;
    }
    setsid();
  }
  P->main_pid = getpid();
  P->main_thread = pthread_self();
  set_own_mbox(P->main_pid);
  P->set_wait_ms = env_ms("TORVEX_PEER_SET_WAIT_MS", 900);

  // peer_startup
  if (agentlog_init(argv[0]) != 0) {
    std::fprintf(stderr, "%s: agentlog_init call failed!\n", argv[0]);
    return 1;
  }
  const package_tables* tables = tables_for(pkg.word);
  revision_table revs;
  for (int i = 0; pkg.branches[i]; ++i) {
    revs.branches.push_back(pkg.branches[i]);
    revs.major.push_back(pkg.major_rev[i]);
    revs.minor.push_back(pkg.minor_rev[i]);
  }
  static const package_tables kEmpty{"", nullptr, 0};
  if (!tables) plog("get_mib_defs call failed.\n");
  P->db = std::make_unique<mib_db>(tables ? *tables : kEmpty, torvex::root_path(pkg.registry_root), revs);
  if (do_init(pkg) != 0) {
    plog("%s: do_init call failed!\n", argv[0]);
    std::exit(1);
  }
  torvex::daemon_started();
  snmp::init_library();
  forget_ended_owners();
  P->subtrees = revs.branches;
  P->sets = std::make_unique<set_forwarder>(*P->db, [](long dest, packet_t* pkt, int size) {
    return peer_send_set(dest, pkt, size);
  });
  int largest = 0;
  for (int s : P->subtrees) largest = std::max(largest, s);
  P->xsock = std::make_unique<xsock_client>(read_xsocket_base(torvex::zag_conf_path(), largest));
  P->xsock->set_allowed_uids(torvex::snmpd_user_uids());

  // Threads other than this one take no signals: SIGINT and SIGTERM reach the
  // mailbox loop, which runs the stop itself.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  std::thread reg([] {
    P->registered = true;
    P->xsock->xsock_register(P->names.app, P->subtrees, [](const xsock::Message& req) {
      return handle_request(req, *P->db, *P->sets);
    });
  });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  reg.join();

  // The agents' processes are looked at every kAliveCheck, well inside any
  // agent's poll period, and the mailbox's 10-second receive is cut to fit.
  constexpr auto kAliveCheck = std::chrono::seconds(5);
  auto next_check = std::chrono::steady_clock::now() + kAliveCheck;
  for (;;) {
    if (g_terminate) peer_terminate(0);
    const auto left = std::chrono::ceil<std::chrono::seconds>(next_check - std::chrono::steady_clock::now());
    const int r = peer_read_mail(static_cast<unsigned>(std::clamp<long long>(left.count(), 1, 10)));
    // A stop signal that came during a failed receive is still a stop.
    if (r == 1 || g_terminate) peer_terminate(0);
    if (r == -1) peer_terminate(1);
    if (std::chrono::steady_clock::now() >= next_check) {
      drop_gone_agents();
      next_check = std::chrono::steady_clock::now() + kAliveCheck;
    }
  }
}

}  // namespace torvex::peer
