// Mailbox packets as a collector agent receives them: the input is the text
// of one SysV message (the packet from its mbox word on) put into the
// agent's mailbox; read_mail takes it and dispatches it against a small
// object list. The run has its own IPC namespace: answers go to the queue a
// packet names, and that must never be a queue of the machine.
#include <sched.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <cstring>
#include <string>

#include "framework/agent.h"
#include "framework/cipc.h"
#include "framework/lib.h"
#include "framework/obj.h"
#include "fuzz/fuzz_common.h"

int init_agent(int, char**) { return 0; }
int get_data() { return 0; }
int cleanup_agent() { return 0; }

namespace {

constexpr long kAgentMbox = 4242;
int g_queue = -1;
long g_room = 0;  // value bytes the current packet carries
obj_t* g_obj = nullptr;

// Item callback: the value handed over must lie within what arrived.
int checking_action(int phase, obj_t* obj, info_t* info, void* value, unsigned int length) {
  FUZZ_CHECK(obj == g_obj && info != nullptr);
  FUZZ_CHECK(phase == SET_PHASE_CHECK || phase == SET_PHASE_APPLY);
  FUZZ_CHECK(static_cast<long>(length) <= g_room);
  const auto* v = static_cast<const unsigned char*>(value);
  unsigned sum = 0;
  for (unsigned k = 0; k < length; ++k) sum += v[k];
  return length == 0 ? 0 : static_cast<int>(sum % 3) - 1;  // -1 refuse, 0 rewrite, 1 keep
}

struct item_def {
  const char* name;
  unsigned short size;
  unsigned char type, access, state;
  bool action;
};
constexpr item_def kItems[] = {
    {"fzSigned", 4, ITEM_SIGNED, ACCESS_RDWR, STATE_ENABLED, false},
    {"fzText", 16, ITEM_STRING, ACCESS_RDWR, STATE_ENABLED, false},
    {"fzRaw", 6, ITEM_RAW, ACCESS_WR, STATE_ENABLED, false},
    {"fzOid", 32, ITEM_OID, ACCESS_RDWR, STATE_ENABLED, false},
    {"fzReadOnly", 4, ITEM_UNSIGNED, ACCESS_RD, STATE_ENABLED, false},
    {"fzDisabled", 4, ITEM_SIGNED, ACCESS_RDWR, STATE_DISABLED, false},
    {"fzAction", 8, ITEM_RAW, ACCESS_RDWR, STATE_ENABLED, true},
    {"fzEmptyText", 0, ITEM_STRING, ACCESS_RDWR, STATE_ENABLED, false},
    {"fzGauge", 2, ITEM_GAUGE, ACCESS_RDWR, STATE_ENABLED, false},
};

void make_objects() {
  const std::string dir = torvex::fuzz::scratch_dir() + "/fz";
  unsigned data = 0;
  for (const auto& d : kItems) data += d.size;
  const unsigned n = sizeof kItems / sizeof kItems[0];
  g_obj = create_obj(&obj_Q, get_id(), (dir + "/ctrl.0").c_str(), 1, data, n);
  FUZZ_CHECK(g_obj != nullptr);
  char* v = g_obj->data();
  for (unsigned k = 0; k < n; ++k) {
    const auto& d = kItems[k];
    init_info(static_cast<unsigned short>(k), &g_obj->info()[k], d.name, d.size, d.type, d.access,
              d.state, v, d.action ? checking_action : nullptr);
    v += d.size;
  }
  // A second object, so that look-ups by name have a choice.
  obj_t* other = create_obj(&obj_Q, get_id(), (dir + "/mib").c_str(), 0, 4, 1);
  FUZZ_CHECK(other != nullptr);
  init_info(0, other->info(), "fzOther", 4, ITEM_SIGNED, ACCESS_RDWR, STATE_ENABLED, other->data(),
            nullptr);
  FUZZ_CHECK(log_data(g_obj) == 0 && log_data(other) == 0);
}

void drain() {
  struct {
    long mtype;
    char text[8192];
  } m;
  while (msgrcv(g_queue, &m, sizeof m.text, 0, IPC_NOWAIT | MSG_NOERROR) >= 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (unshare(CLONE_NEWIPC) != 0) {
    std::perror("fuzz_agent_mail: unshare(CLONE_NEWIPC) (needs root)");
    std::abort();
  }
  g_queue = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
  FUZZ_CHECK(g_queue >= 0);
  agent = "fuzzagentd";
  main_pid = static_cast<int>(kAgentMbox);
  agent_mbox = kAgentMbox;
  set_own_mbox(kAgentMbox);
  make_objects();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > PKT_MAX_LEN + 100) return -1;
  peer_mbox = g_queue;
  ipc_init_flag = 1;
  set_state = 0;
  trap_state = 0;
  ignore_peer_stop = size > 0 && (data[0] & 1);

  struct {
    long mtype;
    char text[PKT_MAX_LEN + 100];
  } m;
  m.mtype = kAgentMbox;
  std::memcpy(m.text, data, size);
  if (msgsnd(g_queue, &m, size, IPC_NOWAIT) != 0) return 0;
  // The received length L is the text size; a SET carries L - 272 value bytes.
  g_room = std::max<long>(0, static_cast<long>(size) - set_packet_len(0));

  const int r = read_mail();
  FUZZ_CHECK(r == 0 || r == 1 || r == -1 || r == C_STOP_ALL);

  // A text item keeps its NUL within its size after any SET.
  for (unsigned k = 0; k < g_obj->item_count; ++k) {
    const info_t& in = g_obj->info()[k];
    if ((in.type == ITEM_STRING || in.type == ITEM_OID) && in.size > 0)
      FUZZ_CHECK(strnlen(in.value(), in.size) < in.size);
  }
  drain();
  return 0;
}
