// SET forwarding: at the master's COMMIT the peer hands the new value to the
// collector agent that owns the registry object, in two mailbox phases (1
// check, 2 apply); at UNDO it drops what it had queued.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "framework/router.h"
#include "peer/mibdb.h"

namespace torvex::peer {

class set_forwarder {
 public:
  // Sends one C_SET packet of `size` bytes to mailbox `dest` and waits for the
  // agent's answer: 0 for C_ACK, -1 for anything else (C_NAK, no answer within
  // the bound, send failure).
  using sender = std::function<int(long dest, packet_t* pkt, int size)>;

  set_forwarder(const mib_db& db, sender send) : db_(db), send_(std::move(send)) {}

  // Phase 1 of a SET of `oid`: finds the object and item, refuses disabled and
  // read-only items, sends the check phase and queues the packet when the
  // agent accepts it.  *value_type gets the answer type that matches the item
  // (MIBV_*).  0 accepted and queued, -1 refused.
  int do_set_validate(const oid_t& oid, std::int32_t int_value, const std::uint8_t* bytes,
                      int length, int* value_type);
  // mode 0: sends phase 2 of every pending SET; other modes drop them.
  int commit_pending_sets(int mode);
  std::size_t pending() const { return pending_.size(); }

 private:
  struct set_packet {
    std::unique_ptr<packet_t> pkt;
    long dest;
    int size;
  };
  const mib_db& db_;
  sender send_;
  std::vector<set_packet> pending_;
};

}  // namespace torvex::peer
