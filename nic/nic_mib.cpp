/*
 * Serves requests for the NIC subtree on names that have the common OID prefix cut off.
 * Mib::request takes the suffix, find_row walks a tree built once from kNicVariables to a
 * candidate row, and var resolves the instance for that row and reads its value from the
 * Collector. A SET phase goes on to write_poll_freq, which keeps the old frequency in the Mib
 * between ACTION and UNDO, so the phases must arrive in that order on the same object. Failures on
 * the way still become a datagram, either the empty error reply or a refusal with a status.
 */
#include "nic/nic_mib.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace nic {

namespace xs = torvex::xsock;

namespace {

// Counts the sub-ids after the prefix. With the prefix of 8, the longest OID accepted has 135.
constexpr std::size_t kMaxSuffix = 127;

// Lexicographic OID order, returning -1, 0 or 1. When one name is the start of the other, the
// shorter comes first, so 1.1 sorts before 1.1.0.
int compare(const Oid& a, const Oid& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

Oid row_name(const NicVariable& row) { return Oid(row.name, row.name + row.name_length); }

// Counters and gauges arrive widened to 64 bits and keep their low 32 bits here, so a counter of
// 4294967295 is held as -1 with the same bit pattern.
Value integer(std::uint8_t type, std::int64_t v) {
  Value out;
  out.type = type;
  out.integer = static_cast<std::int32_t>(v);
  return out;
}

Value bytes(const void* p, std::size_t n) {
  Value out;
  out.type = kAsnOctetString;
  const auto* b = static_cast<const std::uint8_t*>(p);
  out.bytes.assign(b, b + n);
  return out;
}

Value text(const std::string& s) { return bytes(s.data(), s.size()); }

// Written low byte first whatever the host's byte order: 1 becomes 01 00 00 00.
Value four_bytes(std::uint32_t v) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                             static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
  return bytes(b, 4);
}

// An address of six zero bytes stands for none and is answered as an empty string, not as zeros.
Value mac(const std::array<std::uint8_t, 6>& m) {
  const bool zero = std::all_of(m.begin(), m.end(), [](std::uint8_t b) { return b == 0; });
  return bytes(m.data(), zero ? 0 : 6);
}

// The column is the row's magic less the table's base. A number outside 1 to 14 yields no value,
// which request() treats like a missing instance.
std::optional<Value> map_column(int column, const MapEntry& m) {
  switch (column) {
    case 1: return integer(kAsnInteger, m.index);
    case 2: return four_bytes(m.if_number);
    case 3: return text(m.description);
    case 4: return integer(kAsnInteger, m.group_type);
    case 5: return integer(kAsnInteger, m.adapter_count);
    case 6: return integer(kAsnInteger, m.adapter_ok_count);
    // Keeps the text before the first NUL. Without one, find gives npos and substr keeps the whole
    // string.
    case 7: return text(m.physical_adapters.substr(0, m.physical_adapters.find('\0')));
    case 8: return mac(m.mac);
    case 9: return integer(kAsnInteger, m.switchover_mode);
    case 10: return integer(kAsnInteger, m.condition);
    case 11: return integer(kAsnInteger, m.status);
    case 12: return integer(kAsnCounter, m.num_switchovers);
    case 13: return text(m.hw_location);
    case 14: return integer(kAsnGauge, m.speed);
    default: return std::nullopt;
  }
}

// Same scheme as map_column. The lambda takes an unsigned value so that large counts reach
// integer() without being sign-extended.
std::optional<Value> adapter_column(int column, const Adapter& a) {
  auto counter = [](std::uint32_t v) { return integer(kAsnCounter, v); };
  switch (column) {
    case 1: return integer(kAsnInteger, a.index);
    case 2: return four_bytes(a.if_number);
    case 3: return integer(kAsnInteger, a.role);
    case 4: return mac(a.mac);
    case 5: return integer(kAsnInteger, a.slot);
    case 6: return integer(kAsnInteger, a.io_addr);
    case 7: return integer(kAsnInteger, a.irq);
    case 8: return integer(kAsnInteger, a.dma);
    case 9: return integer(kAsnInteger, a.mem_addr);
    case 10: return integer(kAsnInteger, a.port);
    case 11: return integer(kAsnInteger, a.duplex);
    case 12: return integer(kAsnInteger, a.condition);
    case 13: return integer(kAsnInteger, a.state);
    case 14: return integer(kAsnInteger, a.status);
    case 15: return integer(kAsnInteger, a.stats_valid);
    case 16: return counter(a.good_tx);
    case 17: return counter(a.good_rx);
    case 18: return counter(a.bad_tx);
    case 19: return counter(a.bad_rx);
    case 20: return counter(a.align);
    case 21: return counter(a.fcs);
    case 22: return counter(a.single_coll);
    case 23: return counter(a.multi_coll);
    case 24: return counter(a.deferred);
    case 25: return counter(a.late_coll);
    case 26: return counter(a.excess_coll);
    case 27: return counter(a.mac_tx_errors);
    case 28: return counter(a.carrier);
    case 29: return counter(a.too_long);
    case 30: return counter(a.mac_rx_errors);
    case 31: return text(a.hw_location);
    case 32: return text(a.part_number);
    default: return std::nullopt;
  }
}

// X-socket reply type of a row's ASN type; 0 for none.
std::int32_t reply_type(std::uint8_t asn) {
  switch (asn) {
    case kAsnInteger: return xs::XSOCK_VT_INTEGER;
    case kAsnOctetString: return xs::XSOCK_VT_OCTETSTRING_NOSENDER;
    case kAsnObjectId: return xs::XSOCK_VT_OID;
    case kAsnIpAddress: return xs::XSOCK_VT_IPADDRESS;
    case kAsnCounter: return xs::XSOCK_VT_COUNTER;
    case kAsnGauge: return xs::XSOCK_VT_GAUGE;
    default: return 0;
  }
}

// Strings are cut to XSOCK_MAX_VALUE before encoding, and a failed encoding falls back to the
// error reply, so the caller has a datagram to send in either case.
xs::Datagram reply(const Oid& oid, std::int32_t vt, const Value& v) {
  const std::span<const std::uint8_t> b(v.bytes.data(), std::min<std::size_t>(v.bytes.size(), xs::XSOCK_MAX_VALUE));
  const auto d = xs::is_integer_value_type(vt) ? xs::encode_reply(oid, vt, v.integer) : xs::encode_reply(oid, vt, 0, b);
  return d ? *d : xs::encode_error_reply();
}

// A refusal: no OID, type INTEGER, the status.
xs::Datagram refusal(int status) {
  const auto d = xs::encode_reply(Oid{}, xs::XSOCK_VT_INTEGER, status);
  return d ? *d : xs::encode_error_reply();
}

}  // namespace

// A scalar has the single instance .0. An exact request must name it; GETNEXT needs a name that
// sorts before it, so 1.1 moves to 1.1.0 but 1.1.0 itself returns false and request() goes on to
// the next row. On false, name is left as it was.
bool header_generic(const NicVariable& row, Oid& name, bool exact) {
  Oid instance = row_name(row);
  instance.push_back(0);
  const int result = compare(name, instance);
  if ((exact && result != 0) || (!exact && result >= 0)) return false;
  name = instance;
  return true;
}

// Finds an instance of the form column.index with index in 1 to max. GETNEXT steps to the
// following index, and name changes only on success.
bool header_simple_table(const NicVariable& row, Oid& name, bool exact, std::uint32_t max) {
  const Oid column = row_name(row);
  const std::size_t n = column.size();
  int rtest = 0;
  // Compares just the part both names have. A name that ends early but agrees so far leaves rtest
  // at 0.
  for (std::size_t i = 0; i < n && i < name.size() && rtest == 0; ++i)
    if (name[i] != column[i]) rtest = name[i] < column[i] ? -1 : 1;
  if (rtest > 0 || (exact && (rtest != 0 || name.size() != n + 1))) return false;
  Oid next = column;
  // A name before the column, or no longer than it, starts at index 1. An exact request cannot
  // come here, as its length was already checked to be n + 1.
  if (name.size() <= n || rtest == -1) {
    next.push_back(1);
  } else {
    // GETNEXT ignores whatever follows the index: for column 7, a name ending in 7.2.9 has index 2
    // and moves to 7.3.
    const std::uint32_t index = name[n];
    if (exact) {
      next.push_back(index);
    } else {
      // The next index (an index at the largest sub-id has no next one).
      if (index == 0xFFFFFFFFu) return false;
      next.push_back(index + 1);
    }
  }
  const std::uint32_t index = next[n];
  // Index 0 can come only from an exact request. With max 0, even the starting index 1 is refused,
  // so an empty table has no instances.
  if (index == 0 || index > max) return false;
  name = next;
  return true;
}

// Child s - 1 stands for sub-id s, so the names in kNicVariables must contain no zero and must be
// sorted for the first row to win.
Mib::Mib(Collector& data) : data_(data) {
  // Every node holds the first row (in OID order) whose name passes through it.
  root_.row = 0;
  for (std::size_t r = 0; r < kNicVariableCount; ++r) {
    Node* node = &root_;
    const NicVariable& v = kNicVariables[r];
    for (std::size_t k = 0; k < v.name_length; ++k) {
      const std::uint32_t s = v.name[k];
      // Gaps are filled with the row being added. If names ending in 1 and 3 follow each other,
      // the new child for 2 also leads to the row of 3, the next one in order. The child's address
      // is taken after the resize, which may move its siblings.
      if (node->children.size() < s) node->children.resize(s, Node{{}, r});
      node = &node->children[s - 1];
    }
  }
}

// Stops at the first sub-id without a child and returns the row of the node reached. The instance
// part has no nodes, so 2.2.1.1.7.2 ends at column 7.
std::size_t Mib::find_row(const Oid& suffix) const {
  const Node* node = &root_;
  for (std::uint32_t s : suffix) {
    // The zero test comes first because s - 1 would wrap; a scalar's .0 ends the walk here.
    if (s == 0 || s > node->children.size()) break;
    node = &node->children[s - 1];
  }
  return node->row;
}

std::optional<Value> Mib::var(const NicVariable& row, Oid& name, bool exact, bool* writable) {
  if (writable) *writable = false;
  std::optional<Value> out;
  switch (row.routine) {
    case NicRoutine::kScalar:
      if (!header_generic(row, name, exact)) return std::nullopt;
      data_.with_data([&](const NicData& d) {
        switch (row.magic) {
          case kMagicRevMajor: out = integer(kAsnInteger, d.rev_major); break;
          case kMagicRevMinor: out = integer(kAsnInteger, d.rev_minor); break;
          case kMagicCondition: out = integer(kAsnInteger, d.condition); break;
          case kMagicPollFreq: out = integer(kAsnInteger, d.poll_freq); break;
          case kMagicMapOverall: out = integer(kAsnInteger, d.map_overall_condition); break;
          default: break;
        }
      });
      // The poll frequency is the one value with a write routine, and it is marked only when its
      // instance was found.
      if (out && row.magic == kMagicPollFreq && writable) *writable = true;
      return out;
    case NicRoutine::kMapTable:
      data_.with_data([&](const NicData& d) {
        // The bound check and the read of the entry share one callback and therefore the same
        // NicData, so the table cannot differ between them.
        if (!header_simple_table(row, name, exact, static_cast<std::uint32_t>(d.maps.size()))) return;
        // On success the last sub-id lies in 1 to maps.size(), so taking 1 off gives a valid
        // position.
        out = map_column(row.magic - kMapMagicBase, d.maps[name.back() - 1]);
      });
      return out;
    case NicRoutine::kAdapterTable:
      data_.with_data([&](const NicData& d) {
        if (!header_simple_table(row, name, exact, static_cast<std::uint32_t>(d.adapters.size()))) return;
        out = adapter_column(row.magic - kAdapterMagicBase, d.adapters[name.back() - 1]);
      });
      return out;
  }
  return std::nullopt;
}

// RESERVE1 only validates, ACTION saves the old frequency and sets the new one, and UNDO puts the
// saved one back. Other actions succeed without doing anything.
int Mib::write_poll_freq(int action, std::uint8_t type, std::int32_t value, std::size_t length) {
  switch (action) {
    case kReserve1:
      if (type != kAsnInteger) {
        std::fprintf(stderr, "write to vqxNicOsCommonPollFreq not ASN_INTEGER\n");
        return kErrWrongType;
      }
      if (length > 4) {
        std::fprintf(stderr, "write to vqxNicOsCommonPollFreq: bad length\n");
        return kErrWrongLength;
      }
      // This check can pass a value that set_poll_freq later refuses. With a minimum of 10, the
      // value 5 gets through here and fails in ACTION.
      if (data_.check_poll_freq(value) != 0) {
        std::fprintf(stderr, "bad poll frequency passed to NIC agent %d\n", value);
        return kErrWrongValue;
      }
      return 0;
    case kAction:
      // Saved before the attempt, so an UNDO after a refused ACTION restores the value that was in
      // force.
      undo_poll_freq_ = data_.poll_freq();
      if (data_.set_poll_freq(value) != 0) {
        std::fprintf(stderr, "could not set nic poll frequency %d\n", value);
        return kErrWrongValue;
      }
      return 0;
    case kUndo:
      if (data_.set_poll_freq(undo_poll_freq_) != 0) {
        std::fprintf(stderr, "could not undo poll frequency %d\n", undo_poll_freq_);
        return kErrUndoFailed;
      }
      return 0;
    default:
      return 0;
  }
}

xs::Datagram Mib::request(const xs::Message& req, int* answered) {
  if (answered) *answered = 0;
  const std::size_t length = req.oid.size();
  if (length < kNicPrefixLength || length - kNicPrefixLength > kMaxSuffix) {
    // Signed, so that an OID shorter than the prefix is logged with a negative count: 7 sub-ids
    // print as -1.
    const long suffix = static_cast<long>(length) - static_cast<long>(kNicPrefixLength);
    std::fprintf(stderr, "ERROR: bad OID length (%ld,%ld), %zu, %s,%d\n", suffix, suffix, kMaxSuffix + 1, source_name(__FILE__),
                 __LINE__);
    return xs::encode_error_reply();
  }
  Oid suffix(req.oid.begin() + kNicPrefixLength, req.oid.end());
  const bool getnext = req.request == xs::XSOCK_GETNEXT;
  const bool exact = !getnext;

  std::size_t r = find_row(suffix);
  bool writable = false;
  // The value is read before a SET phase does its work. ACTION therefore replies with the old
  // frequency and COMMIT, which writes nothing, with the new one.
  std::optional<Value> v = var(kNicVariables[r], suffix, exact, &writable);
  // One further row is tried, starting from its bare name so that its first instance qualifies. If
  // that row has no instance either, the reply is empty.
  if (!v && getnext && r + 1 < kNicVariableCount) {
    ++r;
    suffix = row_name(kNicVariables[r]);
    v = var(kNicVariables[r], suffix, exact, &writable);
  }
  const bool set_phase = req.request >= xs::XSOCK_RESERVE1 && req.request <= xs::XSOCK_FREE;
  // A SET of an instance that does not exist: none can be made.
  if (!v) return set_phase ? refusal(kErrNoCreation) : xs::encode_error_reply();
  const NicVariable& row = kNicVariables[r];
  const std::int32_t vt = reply_type(row.type);
  if (vt == 0) return xs::encode_error_reply();
  // The table's type replaces the one the column function chose, so it agrees with vt.
  v->type = row.type;

  if (getnext) {
    Oid full(kNicPrefix, kNicPrefix + kNicPrefixLength);
    full.insert(full.end(), suffix.begin(), suffix.end());
    if (full.size() > xs::XSOCK_MAX_OID) return xs::encode_error_reply();
    if (answered) *answered = 1;
    return reply(full, vt, *v);
  }
  if (req.request == xs::XSOCK_GET) {
    if (answered) *answered = 1;
    return reply(req.oid, vt, *v);
  }
  // A SET phase.
  if (!writable) {
    // Unlike refusal(), this reply carries the requested OID, so the receiver sees an INTEGER of
    // value 4 at that instance.
    const auto d = xs::encode_reply(req.oid, xs::XSOCK_VT_INTEGER, kErrNotWritable);
    return d ? *d : xs::encode_error_reply();
  }
  int action;
  switch (req.request) {
    case xs::XSOCK_RESERVE1: action = kReserve1; break;
    case xs::XSOCK_RESERVE2: action = kReserve2; break;
    case xs::XSOCK_ACTION: action = kAction; break;
    case xs::XSOCK_COMMIT: action = kCommit; break;
    case xs::XSOCK_UNDO: action = kUndo; break;
    case xs::XSOCK_FREE: action = kFree; break;
    // Reached by a code that is neither a read nor a SET phase, when the row is writable.
    default: return xs::encode_error_reply();
  }
  const int e = write_poll_freq(action, row.type, req.int_value, static_cast<std::size_t>(req.value_length & 0xFF));
  if (e != 0) return refusal(e);
  if (answered) *answered = 1;
  return reply(req.oid, vt, *v);
}

}  // namespace nic
