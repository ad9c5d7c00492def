// Collector-agent skeleton: see agent.h.
#include "framework/agent.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "framework/cipc.h"
#include "framework/lib.h"
#include "framework/package.h"
#include "platform/daemon.h"
#include "platform/deadline.h"
#include "platform/instance.h"
#include "platform/override.h"
#include "platform/root.h"

int main_pid = 0;
const char* agent = "";
FILE* fout = stderr;
long agent_mbox = -1;
int peer_mbox = -1;
char ipc_init_flag = 0;
volatile sig_atomic_t gather_data = 0;
unsigned int poll_time = 30;
int set_state = 0;
int trap_state = 0;
char ignore_peer_stop = 0;
int debug = 0;
unsent_trap_t* unsent_trap_list = nullptr;
Q_NODE* obj_Q = nullptr;
volatile sig_atomic_t stop_request = 0;
connect_backoff peer_backoff;

namespace {

// Time kept back from the peer's deadline for the answer to reach it.
constexpr std::int32_t kAnswerMarginMs = 200;

constexpr const char* kTrapMailCommand = "/bin/mailx -s 'TORVEX Agent Trap Alert' root";

unsigned int alarm_seconds() { return poll_time != 0 ? poll_time : 30; }

volatile sig_atomic_t alarm_handler_set = 0;

void on_stop_signal(int sig) {
  stop_request = sig;
  // Wakes a receive or pause that began just before the flag was set.
  if (alarm_handler_set) alarm(1);
}

// Test-only lowering of the back-off cap (never raises it).
unsigned int backoff_cap_override() {
  const char* v = std::getenv("TORVEX_AGENT_BACKOFF_MAX");
  if (v == nullptr || *v == '\0') return 0;
  char* end = nullptr;
  const unsigned long n = std::strtoul(v, &end, 10);
  if (end == v || *end != '\0' || n == 0 || n > UINT_MAX) return 0;
  return static_cast<unsigned int>(n);
}

// Sleeps until a signal has been handled, unless one already asked for
// attention (no lost wake-up between the test and the wait).
void wait_for_signal() {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGALRM);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  sigprocmask(SIG_BLOCK, &block, &old);
  if (!gather_data && !stop_request) sigsuspend(&old);
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

void flush_unsent_traps() {
  while (unsent_trap_t* e = unsent_trap_list) {
    // A failed send keeps this trap and the later ones for the next peer.
    if (send_msg(peer_mbox, C_TRAP, e->packet, e->size, next_msg_seq_id(), PEER_MBOX) != 0) return;
    unsent_trap_list = e->next;
    std::free(e->packet);
    std::free(e);
  }
}

// Appends a copy of a trap packet (L + 4 bytes) to the kept list.
void keep_trap(const packet_t* pkt, int length) {
  auto* e = static_cast<unsent_trap_t*>(std::malloc(sizeof(unsent_trap_t)));
  auto* copy = static_cast<packet_t*>(std::malloc(static_cast<size_t>(length) + 4));
  if (e == nullptr || copy == nullptr) {
    std::free(e);
    std::free(copy);
    return;
  }
  std::memcpy(copy, pkt, static_cast<size_t>(length) + 4);
  e->size = length;
  e->packet = copy;
  e->next = nullptr;
  unsent_trap_t** tail = &unsent_trap_list;
  while (*tail) tail = &(*tail)->next;
  *tail = e;
}

int parse_ok(const char* arg) {
  if (std::strcmp(arg, "OK") == 0) return 0;
  if (std::strcmp(arg, "NOT_OK") == 0) return -1;
  return 1;
}

}  // namespace

bool connect_backoff::attempt(unsigned int poll_seconds, unsigned int cap_override) {
  ++calls;
  if (calls <= try_next) return false;
  calls = 0;
  if (poll_seconds != 0) {
    unsigned int cap = 900 / poll_seconds;
    if (cap_override != 0 && cap_override < cap) cap = cap_override;
    if (try_next < cap) ++try_next;
  }
  return true;
}

int set_poll_time(unsigned int seconds) {
  poll_time = seconds == 0 ? 1 : seconds;
  // The alarm armed with the old interval would hold the next poll back for
  // that long (for good after a huge one).
  if (alarm(0) != 0) alarm(poll_time);
  return 0;
}

int cfg_set_state(int state) {
  if (state != 0 && state != -1) return -1;
  set_state = state;
  return 0;
}

int cfg_trap_state(int state) {
  if (state != 0 && state != -1) return -1;
  trap_state = state;
  return 0;
}

void usage(const char* program) {
  std::fprintf(stderr, "USAGE %s: \n", program);
  std::fputs("  -p arg : Poll frequency (in seconds)\n", stderr);
  std::fputs("  -i     : Ignore SMUX Peer stop message\n", stderr);
  std::fputs("  -s arg : Configure MIB item 'sets':\n", stderr);
  std::fputs("             OK     - enable sets\n", stderr);
  std::fputs("             NOT_OK - disable sets\n", stderr);
  std::fputs("  -t arg : Configure traps:\n", stderr);
  std::fputs("             OK     - enable traps\n", stderr);
  std::fputs("             NOT_OK - disable traps\n", stderr);
}

int parse_agent_options(int argc, char** argv, const char* extra_letters,
                        int (*extra)(int letter, const char* arg)) {
  const std::string letters = std::string(":p:s:t:ih") + (extra_letters ? extra_letters : "");
  const char* program = agent;
  if (argc > 0 && argv[0] != nullptr) {
    const char* slash = std::strrchr(argv[0], '/');
    program = slash ? slash + 1 : argv[0];
  }
  optind = 0;  // full reset: the parser may run more than once in a process
  int c;
  while ((c = getopt(argc, argv, letters.c_str())) != -1) {
    bool ok = true;
    switch (c) {
      case 'p': {
        char* end = nullptr;
        errno = 0;
        const long v = std::strtol(optarg, &end, 10);
        if (end == optarg || *end != '\0' || errno != 0 || v < 0 || v > INT_MAX) ok = false;
        else set_poll_time(static_cast<unsigned int>(v));
        break;
      }
      case 's': {
        const int s = parse_ok(optarg);
        ok = s != 1 && cfg_set_state(s) == 0;
        break;
      }
      case 't': {
        const int s = parse_ok(optarg);
        ok = s != 1 && cfg_trap_state(s) == 0;
        break;
      }
      case 'i':
        ignore_peer_stop = 1;
        break;
      case 'h':
      case '?':
      case ':':
        ok = false;
        break;
      default:
        ok = extra != nullptr && extra(c, optarg) == 0;
        break;
    }
    if (!ok) {
      usage(program);
      return -1;
    }
  }
  return 0;
}

int read_agent_options(int argc, char** argv, const char* program, const char* extra_letters,
                       int (*extra)(int letter, const char* arg)) {
  const std::string letters = std::string(":hp:s:t:i") + (extra_letters ? extra_letters : "");
  ignore_peer_stop = 0;
  optind = 0;
  opterr = 0;
  int c;
  while ((c = getopt(argc, argv, letters.c_str())) != -1) {
    switch (c) {
      case 'h':
        usage(program);
        return -1;
      case 'i':
        ignore_peer_stop = 1;
        break;
      case 'p': {
        const int n = std::atoi(optarg);
        if (n < 0) {
          std::fprintf(stderr, "%s: Bad poll time argument\n", program);
          return -1;
        }
        set_poll_time(static_cast<unsigned>(n));
        break;
      }
      case 's':
      case 't': {
        const int s = parse_ok(optarg);
        if (s == 1 || (c == 's' ? cfg_set_state(s) : cfg_trap_state(s)) != 0) {
          std::fprintf(stderr, c == 's' ? "%s: Bad set argument: %s\n" : "%s: Bad trap argument: %s\n", program,
                       optarg);
          return -1;
        }
        break;
      }
      case '?':
      case ':':
        std::fprintf(stderr, "%s: Unknown command line option: %c\n", program, optopt);
        usage(program);
        return -1;
      default:
        if (extra == nullptr || extra(c, optarg) != 0) {
          std::fprintf(stderr, "%s: Unknown command line option: %c\n", program, c);
          usage(program);
          return -1;
        }
    }
  }
  return 0;
}

int enter_registry_root() {
  if (chdir(registry_root_path()) == 0) return 0;
  agentlog_fprintf(stderr, "cannot change to the registry root %s\n", registry_root_path());
  return -1;
}

int set_signals() {
  struct entry {
    int sig;
    void (*handler)(int);
    int flags;
  };
  const entry table[] = {
      {SIGCHLD, SIG_IGN, SA_NOCLDSTOP}, {SIGALRM, do_timeout, 0}, {SIGINT, on_stop_signal, 0},
      {SIGTERM, on_stop_signal, 0},     {SIGHUP, SIG_IGN, 0},
  };
  for (const entry& e : table) {
    struct sigaction sa{};
    sa.sa_handler = e.handler;
    sa.sa_flags = e.flags;
    sigemptyset(&sa.sa_mask);
    if (sigaction(e.sig, &sa, nullptr) != 0) {
      agentlog_fprintf(fout, "%s: Error on sigaction call, error %d  (PEER3000)\n", agent, errno);
      return -1;
    }
    if (e.sig == SIGALRM) alarm_handler_set = 1;
  }
  return 0;
}

void do_timeout(int) {
  gather_data = 1;
  alarm(alarm_seconds());
}

int do_init(int argc, char** argv) {
  const char* slash = std::strrchr(argv[0], '/');
  agent = slash ? slash + 1 : argv[0];
  fout = stderr;
  umask(023);
  agent_mbox = main_pid;
  set_own_mbox(agent_mbox);
  register_mbox(agent_mbox);
  if (init_agent(argc, argv) != 0) return -1;
  if (set_signals() != 0) return -1;
  alarm(alarm_seconds());
  try_peer_connect();
  return 0;
}

int try_peer_connect() {
  if (!peer_backoff.attempt(poll_time, backoff_cap_override())) return -1;
  peer_mbox = vqx_find(current_package().peer_name);
  if (peer_mbox < 0) {
    ipc_init_flag = 0;
    return -1;
  }
  if (do_connect() != 0) {
    peer_mbox = -1;
    return -1;
  }
  ipc_init_flag = 1;
  peer_backoff.try_next = 0;
  flush_unsent_traps();
  return 0;
}

int do_connect() {
  const unsigned long seq = next_msg_seq_id();
  packet_t pkt{};
  const size_t name_len = strnlen(agent, 255);
  std::memcpy(pkt.msg, agent, name_len);
  if (send_msg(peer_mbox, C_CONNECT, &pkt, static_cast<int>(name_len) + 21, seq, PEER_MBOX) != 0)
    return -1;
  packet_t buf;
  for (;;) {
    std::memset(&buf, 0, sizeof buf);
    const int n = vqx_msgrcv(peer_mbox, agent_mbox, &buf, AGENT_RCV_TEXT, VQX_WAIT);
    if (n < 0) {
      agentlog_fprintf(fout, "%s: Receive failed: %s  (PEER3004)\n", agent, vqx_errmsg());
      return -1;
    }
    if (n == 0) return -1;  // interrupted: the wait ends with the poll alarm
    if (buf.msgseqid == seq) return buf.opcode == C_ACK ? 0 : -1;
  }
}

int do_disconnect() {
  if (peer_mbox < 0) return -1;
  packet_t pkt{};
  const size_t name_len = strnlen(agent, 255);
  std::memcpy(pkt.msg, agent, name_len);
  return send_msg(peer_mbox, C_DISCONNECT, &pkt, static_cast<int>(name_len) + 21,
                  next_msg_seq_id(), PEER_MBOX);
}

int do_set(const set_t* request, int value_room) {
  if (set_state != 0) return -1;
  // Only the two phases a peer sends: any other number would reach an item's
  // callback, which takes everything but a check for the apply phase.
  if (request->id != SET_PHASE_CHECK && request->id != SET_PHASE_APPLY) return -1;
  char name[OBJ_NAME_LEN + 1];
  std::memcpy(name, request->name, OBJ_NAME_LEN);
  name[OBJ_NAME_LEN] = '\0';
  obj_t* obj = find_obj(&obj_Q, 0, name);
  if (obj == nullptr) return -1;
  if (request->item_count >= obj->item_count) return -1;
  info_t* info = obj->info() + request->item_count;
  if (info->state == STATE_DISABLED || info->access == ACCESS_RD) return -1;
  char* value = info->value();
  const char* received = set_value(request);
  unsigned int length = request->data_size;
  if (value_room < 0) value_room = 0;
  if (length > static_cast<unsigned int>(value_room)) length = static_cast<unsigned int>(value_room);

  // Tests: an agent slowed between taking the apply phase and applying it.
  if (request->id == SET_PHASE_APPLY) {
    static const unsigned long delay_ms = torvex::env_override("TORVEX_AGENT_APPLY_DELAY_MS", 0, 60000);
    timespec left{static_cast<time_t>(delay_ms / 1000), static_cast<long>(delay_ms % 1000) * 1000000L};
    while (delay_ms && nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
  // The peer's ticket (in the record's spare slot): the value is applied only
  // while the peer still waits for the answer.
  if (request->id == SET_PHASE_APPLY && request->info_ref != 0 &&
      !vqx_ticket_take(peer_mbox, static_cast<long>(request->info_ref))) {
    agentlog_fprintf(fout, "%s: SET of %s dropped: the peer no longer waits for it\n", agent, name);
    return SET_DROPPED;
  }
  // The peer's deadline: each step of the SET ends in time for the answer
  // to reach it (or fails); one that comes too late is refused unapplied.
  std::optional<torvex::answer_deadline> answer_by;
  if (const std::uint32_t due = set_answer_due(request); due != 0) {
    const std::int32_t left = torvex::ms_until_stamp(due) - kAnswerMarginMs;
    if (left <= 0) {
      agentlog_fprintf(fout, "%s: SET of %s dropped: the peer no longer waits for it\n", agent, name);
      return SET_DROPPED;
    }
    answer_by.emplace(std::chrono::steady_clock::now() + std::chrono::milliseconds(left));
  }
  const item_action_t action = item_action(info);
  if (action == nullptr && request->id == SET_PHASE_APPLY) {
    unsigned int n = length & 0xFFFFu;
    const bool text = info->type == ITEM_STRING || info->type == ITEM_OID;
    // A text keeps room for its NUL, and what the old value had beyond the
    // new text is cleared.
    const unsigned int room = text && info->size > 0 ? info->size - 1u : info->size;
    if (n > room) n = room;
    std::memcpy(value, received, n);
    if (text) std::memset(value + n, 0, info->size - n);
  }
  int r = 0;
  if (action != nullptr) {
    r = action(static_cast<int>(request->id), obj, info, const_cast<char*>(received), length);
    if (r == -1) return -1;
  }
  if (r == 0) log_data(obj);
  return 0;
}

int read_mail() {
  packet_t buf;
  std::memset(&buf, 0, sizeof buf);
  const int n = vqx_msgrcv(peer_mbox, agent_mbox, &buf, AGENT_RCV_TEXT, VQX_WAIT);
  if (n < 0) {
    agentlog_fprintf(fout, "%s: Receive failed: %s  (PEER3004)\n", agent, vqx_errmsg());
    return -1;
  }
  if (n == 0) return 0;

  // Answers go back on the queue the request came from: the packet's own
  // queue field is not trusted to pick a queue.
  auto answer = [&buf](int opcode) {
    send_msg(peer_mbox, opcode, &buf, PKT_HDR_LEN, buf.msgseqid, buf.rettype);
  };
  int32_t first_int = 0;
  std::memcpy(&first_int, buf.msg, sizeof first_int);
  switch (buf.opcode) {
    case C_STOP:
      if (ignore_peer_stop) {
        peer_mbox = -1;
        ipc_init_flag = 0;
        return 0;
      }
      return 1;
    case C_PING:
      answer(C_ACK);
      return 0;
    case C_DEBUG:
      debug = ~debug;
      std::fflush(stderr);
      return 0;
    case C_ACK:
    case C_NAK:
      return 0;
    case C_STOP_ALL:
      return C_STOP_ALL;
    case C_SET_STATE:
      answer(first_int > 0 ? C_ACK : C_NAK);
      set_state = first_int > 0 ? 0 : -1;
      return 0;
    case C_TRAP_STATE:
      answer(first_int > 0 ? C_ACK : C_NAK);
      trap_state = first_int > 0 ? 0 : -1;
      return 0;
    case C_SET: {
      // Record at packet offset 20; the value from packet offset 268, as
      // many bytes as the length says arrived (L = 272 + value length).
      const int room = n - set_packet_len(0);
      const auto* request = reinterpret_cast<const set_t*>(reinterpret_cast<const char*>(&buf) + PKT_REC);
      const int r = room < 0 ? -1 : do_set(request, room);
      // A phase too late for the peer is not answered: a NAK still in its
      // time would tell the station the value was refused.
      if (r != SET_DROPPED) answer(r == 0 ? C_ACK : C_NAK);
      return 0;
    }
    default:
      agentlog_fprintf(fout, "%s: Unknown mail command: %d  (PEER3006)\n", agent, buf.opcode);
      return -1;
  }
}

int send_trap(obj_t* obj, const int* items, int item_count, const char* text, int trap_id) {
  if (trap_state != 0) return 0;
  if (text == nullptr) text = "";
  const size_t text_len = std::strlen(text);
  char* message = static_cast<char*>(std::malloc(text_len + 32));
  if (message == nullptr) return -1;
  std::snprintf(message, text_len + 32, "Trap-ID=%d\n\n%s", trap_id, text);

  const bool with_items = obj != nullptr && item_count > 0 && items != nullptr;
  const int n_items = with_items ? item_count : 0;
  const long room = static_cast<long>(PKT_MAX_LEN) - trap_packet_len(0, 0) - 4L * n_items;
  if (room < 0) {
    agentlog_fprintf(fout, "%s: trap %d refused: %d item numbers do not fit a message\n", agent,
                     trap_id, n_items);
    std::free(message);
    return -1;
  }
  size_t msg_len = std::strlen(message);
  if (msg_len > static_cast<size_t>(room)) {
    agentlog_fprintf(fout, "%s: trap %d text cut from %zu to %ld bytes to fit the peer's limit\n",
                     agent, trap_id, msg_len, room);
    msg_len = static_cast<size_t>(room);
    message[msg_len] = '\0';
  }
  const int length = trap_packet_len(n_items, static_cast<int>(msg_len));
  // The send reads length + 4 bytes from the packet.
  auto* pkt = static_cast<packet_t*>(std::calloc(1, static_cast<size_t>(length) + 4));
  if (pkt == nullptr) {
    std::free(message);
    return -1;
  }
  char* base = reinterpret_cast<char*>(pkt);
  auto* t = reinterpret_cast<trap_t*>(base + PKT_REC);
  t->id = static_cast<uint32_t>(trap_id);
  t->nbytes = static_cast<uint32_t>(length);
  std::strncpy(t->name, obj ? obj->name : "NOOBJNEEDED", OBJ_NAME_LEN);
  t->name[OBJ_NAME_LEN - 1] = '\0';
  if (with_items) {
    t->index_len = obj->index_len;
    t->item_count = static_cast<uint32_t>(n_items);
    std::memcpy(t->table_index, obj->table_index, sizeof t->table_index);
    std::memcpy(base + PKT_REC_VALUE, items, 4u * static_cast<unsigned>(n_items));
  }
  std::memcpy(base + PKT_REC_VALUE + 4 * n_items, message, msg_len + 1);

  int result;
  if (peer_mbox >= 0 &&
      send_msg(peer_mbox, C_TRAP, pkt, length, next_msg_seq_id(), PEER_MBOX) == 0) {
    result = 0;
  } else {
    // No peer (or it has just gone): mail the text to root and keep the
    // trap for the next peer.
    char* body = format_unix_mail(message);
    if (body == nullptr) {
      std::free(pkt);
      std::free(message);
      return -1;
    }
    result = send_mail(kTrapMailCommand, body);
    std::free(body);
    keep_trap(pkt, length);
  }
  std::free(pkt);
  std::free(message);
  return result;
}

void do_cleanup(int sig) {
  gather_data = 0;
  alarm(0);
  cleanup_agent();
  do_disconnect();
  // A stop asked for by SIGINT or SIGTERM is a clean end; a failed start or
  // a failed poll is not.
  std::exit(sig != 0 || stop_request != 0 ? 0 : 1);
}

int remove_foreground_flag(int* argc, char** argv) {
  for (int i = 1; i < *argc; ++i) {
    if (std::strcmp(argv[i], "-f") == 0) {
      for (int j = i; j < *argc; ++j) argv[j] = argv[j + 1];  // argv[argc] is null
      --*argc;
      return 1;
    }
  }
  return 0;
}

void agent_main(const char* program, int argc, char** argv) {
  // One copy per system root, whatever name it was started under: a second
  // would clear the first one's registry.
  torvex::run_alone(program);
  // The objects are written relative to the registry root: never start
  // anywhere else.
  const std::string registry = torvex::root_path(current_package().registry_root);
  create_dir(registry.c_str(), 1);
  if (chdir(registry.c_str()) != 0) {
    std::fprintf(stderr, "%s: Can't change to the registry %s: %s\n", argv[0], registry.c_str(),
                 std::strerror(errno));
    std::exit(1);
  }
  const bool foreground = remove_foreground_flag(&argc, argv) != 0;
  signal(SIGHUP, SIG_IGN);
  // In the background the starter waits for the start's verdict: its status
  // is the start's, as in the foreground.
  if (!foreground && torvex::daemon_fork() != 0) {
    std::fprintf(stderr, "%s: cannot go to the background: %s\n", program, std::strerror(errno));
    std::exit(1);
  }
  main_pid = getpid();
  agentlog_init(argv[0]);
  // A stop request while the agent starts is served once it has started
  // (its objects are then removed), instead of killing it half-way.
  struct sigaction stop{};
  stop.sa_handler = on_stop_signal;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  if (do_init(argc, argv) != 0) do_cleanup(stop_request);
  torvex::daemon_started();
  bool polled = false;
  for (;;) {
    if (stop_request) break;
    if (ipc_init_flag == 0 && peer_mbox < 0) try_peer_connect();
    if (stop_request) break;
    if (gather_data) {
      gather_data = 0;
      if (get_data() != 0) break;
      // Said once: whoever started the agent knows its first pass is through.
      if (!polled) agentlog_fprintf(fout, "%s: first poll done\n", agent);
      polled = true;
    }
    if (stop_request) break;
    if (ipc_init_flag == 0) {
      wait_for_signal();
    } else if (read_mail() != 0) {
      peer_mbox = -1;
      ipc_init_flag = 0;
    }
  }
  do_cleanup(stop_request);
}
