/*
 * Converts between fixed-size X-socket datagrams and the structs the program works with, and
 * handles OIDs as text and as number sequences. decode checks the size, picks a record layout by
 * the first byte, and validates lengths and the name terminator before copying anything out. The
 * encoders fill a zeroed record and copy it into a zeroed full-size datagram; requests and replies
 * all pass through encode_message, which enforces the size limits. The OID helpers at the end
 * parse, print, order and prefix-match.
 */
#include "xsocket/xsock_msg.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace torvex::xsock {

const char* to_string(DecodeError e) {
  switch (e) {
    case DecodeError::kWrongSize: return "datagram is not 404 bytes";
    case DecodeError::kBadOidLength: return "OID length outside the record";
    case DecodeError::kBadValueLength: return "value length outside the record";
    case DecodeError::kNameNotTerminated: return "client name not NUL-terminated";
    case DecodeError::kUnknownType: return "unknown message type";
  }
  // Reached only by a value outside the listed enumerators. The switch has no default label, so
  // compilers can warn when a new enumerator is left out.
  return "?";
}

namespace {

DecodeResult fail(DecodeError e) {
  DecodeResult r;
  r.error = e;
  return r;
}

DecodeResult ok(Decoded d) {
  DecodeResult r;
  r.value = std::move(d);
  return r;
}

// Starting from zeros means that bytes beyond a shorter record go out as zero rather than as
// leftover memory.
Datagram blank() { return Datagram(XSOCK_MSG_SIZE, 0); }

}  // namespace

DecodeResult decode(std::span<const std::uint8_t> buf) {
  // Must come first: the read of buf[0] and the record copies below rely on a full-size buffer.
  if (buf.size() != XSOCK_MSG_SIZE) return fail(DecodeError::kWrongSize);
  Decoded d;
  d.type = buf[0];
  switch (d.type) {
    case XSOCK_REGISTER: {
      xsock_register_t r;
      // Copied into a local record instead of casting the pointer, because buf carries no
      // alignment guarantee.
      std::memcpy(&r, buf.data(), sizeof r);
      // The name is turned into a string by searching for its NUL, which without this test could
      // run past the array.
      if (std::memchr(r.name, '\0', sizeof r.name) == nullptr)
        return fail(DecodeError::kNameNotTerminated);
      d.reg = Register{r.name, r.port, r.subtree, r.pid};
      return ok(std::move(d));
    }
    case XSOCK_UNREGISTER: {
      xsock_unregister_t u;
      std::memcpy(&u, buf.data(), sizeof u);
      d.unreg = Unregister{u.subtree};
      return ok(std::move(d));
    }
    case XSOCK_REQUEST:
    case XSOCK_REPLY: {
      xsock_msg_t m;
      std::memcpy(&m, buf.data(), sizeof m);
      // The lengths are signed and come from the sender, so both ends are tested before they serve
      // as pointer offsets. Zero and the exact maximum are accepted.
      if (m.oid_length < 0 || m.oid_length > static_cast<std::int32_t>(XSOCK_MAX_OID))
        return fail(DecodeError::kBadOidLength);
      if (m.value_length < 0 || m.value_length > static_cast<std::int32_t>(XSOCK_MAX_VALUE))
        return fail(DecodeError::kBadValueLength);
      Message msg;
      msg.type = m.type;
      msg.port = m.port;
      msg.request = m.request;
      msg.oid.assign(m.oid, m.oid + m.oid_length);
      msg.int_value = m.int_value;
      msg.value_length = m.value_length;
      msg.value_type = m.value_type;
      // Integer-class replies carry their value in the integer field; every
      // other case carries value_length bytes.
      if (!(m.type == XSOCK_REPLY && is_integer_value_type(m.value_type)))
        msg.bytes.assign(m.value, m.value + m.value_length);
      d.msg = std::move(msg);
      return ok(std::move(d));
    }
    case XSOCK_REREGISTER:
    case XSOCK_IGNORED:
      return ok(std::move(d));
    default:
      return fail(DecodeError::kUnknownType);
  }
}

std::optional<Datagram> encode_register(const Register& r) {
  // The test is >= because the NUL needs a place too: the longest name has XSOCK_NAME_SIZE - 1
  // characters, and the zeroed record supplies the terminator. A NUL inside the name would make
  // decode return a shortened one, so it is refused.
  if (r.name.size() >= XSOCK_NAME_SIZE || r.name.find('\0') != std::string::npos) return std::nullopt;
  xsock_register_t m{};
  m.type = XSOCK_REGISTER;
  std::memcpy(m.name, r.name.data(), r.name.size());
  m.port = r.port;
  m.subtree = r.subtree;
  m.pid = r.pid;
  Datagram d = blank();
  std::memcpy(d.data(), &m, sizeof m);
  return d;
}

Datagram encode_unregister(std::int32_t subtree) {
  xsock_unregister_t m{};
  m.type = XSOCK_UNREGISTER;
  m.subtree = subtree;
  Datagram d = blank();
  std::memcpy(d.data(), &m, sizeof m);
  return d;
}

Datagram encode_reregister() {
  Datagram d = blank();
  d[0] = XSOCK_REREGISTER;
  return d;
}

std::optional<Datagram> encode_message(const Message& msg) {
  if (msg.oid.size() > XSOCK_MAX_OID || msg.bytes.size() > XSOCK_MAX_VALUE) return std::nullopt;
  // value_length is checked apart from bytes because it is sent as given and may differ from
  // bytes.size(), as in integer replies, which state 4 with no bytes.
  if (msg.value_length < 0 || msg.value_length > static_cast<std::int32_t>(XSOCK_MAX_VALUE))
    return std::nullopt;
  xsock_msg_t m{};
  m.type = msg.type;
  m.port = msg.port;
  m.request = msg.request;
  std::copy(msg.oid.begin(), msg.oid.end(), m.oid);
  m.oid_length = static_cast<std::int32_t>(msg.oid.size());
  m.int_value = msg.int_value;
  // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
  if (!msg.bytes.empty()) std::memcpy(m.value, msg.bytes.data(), msg.bytes.size());
  m.value_length = msg.value_length;
  m.value_type = msg.value_type;
  Datagram d = blank();
  std::memcpy(d.data(), &m, sizeof m);
  return d;
}

std::optional<Datagram> encode_request(std::int32_t port, std::int32_t code,
                                       std::span<const std::uint32_t> oid,
                                       std::int32_t int_value,
                                       std::span<const std::uint8_t> bytes,
                                       std::int32_t value_length) {
  Message m;
  m.type = XSOCK_REQUEST;
  m.port = port;
  m.request = code;
  m.oid.assign(oid.begin(), oid.end());
  m.int_value = int_value;
  m.bytes.assign(bytes.begin(), bytes.end());
  m.value_length = value_length;
  return encode_message(m);
}

std::optional<Datagram> encode_reply(std::span<const std::uint32_t> oid, std::int32_t vt,
                                     std::int32_t int_value, std::span<const std::uint8_t> bytes) {
  Message m;
  m.type = XSOCK_REPLY;
  m.oid.assign(oid.begin(), oid.end());
  m.value_type = vt;
  // Only one of int_value and bytes is used, chosen by the value type, matching how decode reads a
  // reply.
  if (is_integer_value_type(vt)) {
    m.int_value = int_value;
    m.value_length = 4;
  } else {
    m.bytes.assign(bytes.begin(), bytes.end());
    m.value_length = static_cast<std::int32_t>(bytes.size());
  }
  return encode_message(m);
}

// Patches an already encoded reply in place, reusing its request field for the flag. A datagram of
// another size or type is left unchanged.
void mark_last_in_subtree(Datagram& reply) {
  if (reply.size() != XSOCK_MSG_SIZE || reply[0] != XSOCK_REPLY) return;
  const std::int32_t flag = XSOCK_REPLY_LAST_IN_SUBTREE;
  std::memcpy(reply.data() + offsetof(xsock_msg_t, request), &flag, sizeof flag);
}

Datagram encode_error_reply(std::int32_t status) {
  Message m;
  m.type = XSOCK_REPLY;
  m.int_value = status;
  // Dereferenced without a test: the OID and bytes are empty, and encode_message puts no limit on
  // int_value, so no status can cause a refusal.
  return *encode_message(m);
}

// Passes through 7 to 14, 17 and 18 and turns the rest into 0: 12 stays 12, while 15 becomes 0.
std::int32_t set_error_status(const Message& reply) {
  switch (reply.int_value) {
    case 7: case 8: case 9: case 10: case 11: case 12: case 13: case 14: case 17: case 18:
      return reply.int_value;
    default:
      return 0;
  }
}

// One leading dot is optional, so ".1.3.6" and "1.3.6" both give {1, 3, 6}, while "" and "." give
// an empty OID. "1..3", "1." and numbers above 4294967295 give nullopt.
std::optional<std::vector<std::uint32_t>> parse_oid(std::string_view text) {
  if (!text.empty() && text.front() == '.') text.remove_prefix(1);
  std::vector<std::uint32_t> out;
  if (text.empty()) return out;
  while (true) {
    std::size_t dot = text.find('.');
    std::string_view piece = text.substr(0, dot);
    if (piece.empty()) return std::nullopt;
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    if (ec != std::errc() || p != piece.data() + piece.size()) return std::nullopt;
    out.push_back(v);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

// Writes no leading dot; an empty OID becomes "", which parse_oid reads back as empty.
std::string format_oid(std::span<const std::uint32_t> oid) {
  std::string s;
  for (std::size_t i = 0; i < oid.size(); ++i) {
    if (i) s += '.';
    s += std::to_string(oid[i]);
  }
  return s;
}

// Orders number by number, not as text, so 1.9 comes before 1.10. If one OID is a prefix of the
// other, the shorter comes first: 1.3 before 1.3.6.
int compare_oid(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool oid_starts_with(std::span<const std::uint32_t> oid, std::span<const std::uint32_t> prefix) {
  // The size test must precede std::equal, which takes its length from prefix alone and would read
  // past a shorter oid. An empty prefix matches any OID.
  return oid.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), oid.begin());
}

}  // namespace torvex::xsock
