// Packets as the peer receives them in mailbox 1: the input is the packet
// from its type word on (its length is the received length). peer_dispatch
// handles it against a peer state like the running peer's: a small registry,
// one connected agent, a private queue for what the peer sends (answers to a
// connect, the stop relayed to the agents) and a trap destination that cannot
// be reached. The run has its own IPC and network namespaces, so nothing it
// sends reaches a queue or a host of the machine.
#include <sched.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/package.h"
#include "fuzz/fuzz_common.h"
#include "fuzz/peer_fixture.h"
#include "peer/peer_mail.h"
#include "peer/snmpclient.h"
#include "peer/tables.h"

namespace {

namespace peer = torvex::peer;

constexpr long kAgentMbox = 5151;
const char* const kAgentName = "fuzzagentd";

struct sent_t {
  long mtype;
  char text[PKT_MAX_LEN + 4];
};

// What the peer sent on its queue since the last call: messages and the
// number of C_ACKs among them to `to`.
struct sent_count {
  int messages = 0;
  int acks_to = 0;
};
sent_count drain(long to) {
  sent_count c;
  sent_t m;
  ssize_t n;
  while ((n = msgrcv(peer::P->peer_mbox, &m, sizeof m.text, 0, IPC_NOWAIT | MSG_NOERROR)) >= 0) {
    ++c.messages;
    int32_t opcode = 0;
    if (n >= PKT_HDR_LEN - 4) std::memcpy(&opcode, m.text + 12, 4);
    if (m.mtype == to && opcode == C_ACK) ++c.acks_to;
  }
  return c;
}

bool known(int32_t opcode) {
  switch (opcode) {
    case C_STOP:
    case C_CONNECT:
    case C_DISCONNECT:
    case C_DEBUG:
    case C_ACK:
    case C_NAK:
    case C_STOP_ALL:
    case C_TRAP:
    case C_PRINT_OBJ:
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (unshare(CLONE_NEWIPC | CLONE_NEWNET) != 0) {
    std::perror("fuzz_peer_mail: unshare(CLONE_NEWIPC | CLONE_NEWNET) (needs root)");
    std::abort();
  }
  const std::string scratch = torvex::fuzz::scratch_dir();
  // System files under a root of our own; snmpd.conf names one trap sink
  // (not reachable: the network namespace has no interface up).
  const std::string root = scratch + "/root";
  mkdir(root.c_str(), 0700);
  setenv("TORVEX_ROOT", root.c_str(), 1);
  const std::string snmpconf = scratch + "/snmp";
  mkdir(snmpconf.c_str(), 0700);
  torvex::fuzz::write_file(snmpconf + "/snmpd.conf", std::string("trapsink 127.0.0.1 public\n"));
  setenv("SNMPCONFPATH", snmpconf.c_str(), 1);
  setenv("TORVEX_PEER_SNMP_TIMEOUT_MS", "1", 1);

  static peer::peer_process proc;
  peer::P = &proc;
  proc.names = peer::names_for(package_storage);
  proc.main_pid = 4242;
  proc.main_thread = pthread_self();
  proc.peer_mbox = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
  FUZZ_CHECK(proc.peer_mbox >= 0);
  proc.db = std::make_unique<peer::mib_db>(peer::tables_storage(), torvex::fuzz::storage_db().root(),
                                           torvex::fuzz::storage_revisions());
  peer::snmp::init_snmp_appname(proc.names.app.c_str());
  proc.traps = std::make_unique<peer::trap_sender>(*proc.db, root + "/opt/torvex/zag.conf");
  peer::snmp::init_library();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > PKT_MAX_LEN) return -1;  // the receive never gives more
  auto& p = *peer::P;
  p.agents.assign(1, peer::agent_t{kAgentMbox, kAgentName});
  p.debug = 0;

  // Exactly the bytes received (a connect is answered from the same buffer,
  // which always holds a header and the send rule's 4 bytes).
  const std::size_t room = std::max<std::size_t>(size, PKT_HDR_LEN + 4);
  auto* raw = static_cast<std::uint8_t*>(std::calloc(1, room));
  if (size) std::memcpy(raw, data, size);
  auto* pkt = reinterpret_cast<packet_t*>(raw);
  const int32_t opcode = pkt->opcode;  // only meaningful for size >= 20
  const int32_t rettype = pkt->rettype;

  const int r = peer::peer_dispatch(pkt, static_cast<int>(size));
  const sent_count sent = drain(rettype);

  if (size < PKT_HDR_LEN) {
    FUZZ_CHECK(r == 0 && sent.messages == 0);
  } else if (opcode == C_STOP || opcode == C_STOP_ALL) {
    FUZZ_CHECK(r == 1);
    // C_STOP_ALL goes on to the one connected agent, and forgets it.
    FUZZ_CHECK(sent.messages == (opcode == C_STOP_ALL ? 1 : 0));
    FUZZ_CHECK(p.agents.empty() == (opcode == C_STOP_ALL));
  } else {
    FUZZ_CHECK(r == (known(opcode) ? 0 : -1));
    FUZZ_CHECK(p.debug == (opcode == C_DEBUG ? -1 : 0));
    if (opcode == C_CONNECT) {
      // Accepted: the name is in the table once, with the mailbox it gave,
      // and the agent is answered there; refused: nothing is sent.
      FUZZ_CHECK(sent.messages <= 1);
      if (sent.messages == 1) FUZZ_CHECK(sent.acks_to == 1 && rettype > 0);
    } else {
      FUZZ_CHECK(sent.messages == 0);
    }
  }
  // Every agent in the table has a name of 1..255 characters without a NUL,
  // and no name is there twice.
  FUZZ_CHECK(p.agents.size() <= 2);
  for (const auto& a : p.agents)
    FUZZ_CHECK(!a.name.empty() && a.name.size() <= 255 && a.name.find('\0') == std::string::npos);
  if (p.agents.size() == 2) FUZZ_CHECK(p.agents[0].name != p.agents[1].name);
  std::free(raw);
  return 0;
}
