// The NIC subtree's request serving: the search tree over the variable rows,
// the three variable routines (with the instance rules of net-snmp's
// header_generic and header_simple_table), the poll frequency's write routine
// and the X-socket request callback with the SET phases.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "nic/nic_data.h"
#include "nic/nic_vars.h"
#include "xsocket/xsock_msg.h"

namespace nic {

using Oid = std::vector<std::uint32_t>;

// A value a variable routine hands back: integers (INTEGER, Counter, Gauge)
// in `integer`, texts and byte strings in `bytes`.
struct Value {
  std::uint8_t type = 0;
  std::int32_t integer = 0;
  std::vector<std::uint8_t> bytes;
};

// net-snmp's write actions.
enum WriteAction { kReserve1 = 0, kReserve2 = 1, kAction = 2, kCommit = 3, kFree = 4, kUndo = 5 };

// SNMP error statuses the write routine returns.
inline constexpr int kErrNotWritable = 4, kErrWrongType = 7, kErrWrongLength = 8, kErrWrongValue = 10,
                     kErrNoCreation = 11, kErrUndoFailed = 15;

// The instance rules, on names relative to 1.3.6.1.4.1.232.18. Each rewrites
// name to the instance found and returns true, or false for none.
bool header_generic(const NicVariable& row, Oid& name, bool exact);
bool header_simple_table(const NicVariable& row, Oid& name, bool exact, std::uint32_t max);

class Mib {
 public:
  explicit Mib(Collector& data);

  // One X-socket request: the reply datagram (exactly one per request).
  // *answered is 1 when a value was answered, else 0.
  torvex::xsock::Datagram request(const torvex::xsock::Message& req, int* answered = nullptr);

  // The variable routine of row: the value of the instance name names (name
  // rewritten), or none. *writable is set for a row with a write routine.
  std::optional<Value> var(const NicVariable& row, Oid& name, bool exact, bool* writable = nullptr);
  // The write routine of the poll frequency: 0 or an error status.
  int write_poll_freq(int action, std::uint8_t type, std::int32_t value, std::size_t length);

  // The row the search tree reaches for a suffix (its index in kNicVariables).
  std::size_t find_row(const Oid& suffix) const;

 private:
  struct Node {
    std::vector<Node> children;
    std::size_t row = 0;
  };
  Collector& data_;
  Node root_;
  int undo_poll_freq_ = 0;
};

}  // namespace nic
