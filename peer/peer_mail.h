// The peer manager's process state and its mailbox dispatch, for the peer
// program itself and for tools that drive the dispatch with packets already
// in memory (the fuzz targets). Not for other programs.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/router.h"
#include "peer/mibdb.h"
#include "peer/peer.h"
#include "peer/setfwd.h"
#include "peer/trap.h"
#include "peer/xsockclient.h"

namespace torvex::peer {

struct agent_t {
  long mbox;  // the agent's process id
  std::string name;
  std::uint32_t stamp = 0;  // its process's start stamp, read at its connect
};

struct peer_process {
  build_names names;
  int main_pid = 0;
  int peer_mbox = -1;
  std::atomic<int> debug{0};
  std::vector<agent_t> agents;
  std::unique_ptr<mib_db> db;
  std::unique_ptr<trap_sender> traps;
  std::unique_ptr<xsock_client> xsock;
  std::unique_ptr<set_forwarder> sets;
  std::vector<int> subtrees;
  std::atomic<bool> registered{false};
  pthread_t main_thread{};
  std::mutex seq_mu;
  // Packets for the peer's own mailbox that were not the awaited answer; the
  // main thread dispatches them.
  std::mutex pending_mu;
  std::deque<std::vector<char>> pending;
  int set_wait_ms = 900;
};

// The state of the running peer (set by peer_main).
extern peer_process* P;

// Dispatches one packet received in mailbox 1, `n` bytes counted from its
// type word: 1 stop, -1 error (unknown command), else 0. Nothing past the n
// bytes received is read, but a C_CONNECT is answered from the same buffer,
// so pkt holds at least max(n, PKT_HDR_LEN + 4) bytes.
int peer_dispatch(packet_t* pkt, int n);

}  // namespace torvex::peer
