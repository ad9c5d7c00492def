// SET forwarding: the master's SET phases for one varbind reach the peer one
// after another. RESERVE1 checks the value against the registry object alone
// (the row exists, the item is writable, the value fits it); ACTION hands the
// value to the collector agent that owns the object for its check (phase 1)
// and keeps it; COMMIT has the agent apply it (phase 2); UNDO and FREE drop
// what is kept. Every varbind of a request is thus checked by its agent before
// any is applied, and a COMMIT succeeds only when the agent applied the value.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "framework/router.h"
#include "peer/mibdb.h"

namespace torvex::peer {

// SNMP error statuses the peer reports to the master (the error reply's
// integer field).
enum set_status : std::int32_t {
  SET_OK = 0,
  SET_WRONG_TYPE = 7,
  SET_WRONG_LENGTH = 8,
  SET_WRONG_VALUE = 10,
  SET_NO_CREATION = 11,
  SET_INCONSISTENT_VALUE = 12,
  SET_RESOURCE_UNAVAILABLE = 13,
  SET_COMMIT_FAILED = 14,
  SET_NOT_WRITABLE = 17,
};

// A SET value as the datagram carries it: the integer field and the value
// bytes. Which of them is the value depends on the item (the master has
// already matched the value's type to the object's): an integer-class item
// takes the integer field, and its value length is 4; any other item takes
// the bytes.
struct set_value_in {
  std::int32_t int_value = 0;
  const std::uint8_t* bytes = nullptr;
  int length = 0;
};

class set_forwarder {
 public:
  // Sends one C_SET packet of `size` bytes to mailbox `dest` and waits for the
  // agent's answer: 0 for C_ACK, 1 for C_NAK, -1 for no answer within the
  // bound or a send failure (a request the agent did not take is taken back:
  // it is never applied).
  using sender = std::function<int(long dest, packet_t* pkt, int size)>;

  set_forwarder(const mib_db& db, sender send) : db_(db), send_(std::move(send)) {}

  // RESERVE1: the object and item of `oid` exist, the item is enabled and
  // writable, the value is of its kind and fits it (a text leaves room for
  // its NUL and holds none itself). SET_OK or the SNMP error status.
  std::int32_t check(const oid_t& oid, const set_value_in& v) const;
  // ACTION: the agent's check (phase 1); when it accepts, the SET is kept for
  // the COMMIT. *value_type gets the answer type of the item (MIBV_*).
  // SET_OK, SET_INCONSISTENT_VALUE (refused), SET_RESOURCE_UNAVAILABLE (no
  // answer), or the status of check().
  std::int32_t do_set_validate(const oid_t& oid, const set_value_in& v, int* value_type);
  // COMMIT: the agent applies the kept SET of `oid` (phase 2; when none is
  // kept, both phases now). SET_OK only when the agent answered that it
  // applied it; SET_COMMIT_FAILED when it refused it, never took it or did
  // not answer in time; or the status of a failed phase 1.
  std::int32_t commit(const oid_t& oid, const set_value_in& v, int* value_type);
  // UNDO and FREE: every kept SET is dropped unsent.
  void drop_pending() { pending_.clear(); }
  std::size_t pending() const { return pending_.size(); }

 private:
  struct set_packet {
    oid_t oid;
    std::unique_ptr<packet_t> pkt;
    long dest;
    int size;
    int value_type;
  };
  const mib_db& db_;
  sender send_;
  std::vector<set_packet> pending_;
};

}  // namespace torvex::peer
