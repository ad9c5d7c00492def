// X-socket datagram: the one 404-byte UDP record exchanged on 127.0.0.1 between
// the X-socket master inside snmpd and its clients (peer managers, NIC agent).
// Multi-byte fields are 32-bit integers in host byte order (both ends share
// the machine). The layouts below are fixed: they are checked by static_assert.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace torvex::xsock {

// What the master accepts (its side of the checks):
// - every datagram from 127.0.0.1, exactly 404 bytes, passing decode();
// - XSOCK_REGISTER only from the socket bound at the port it declares (send it
//   from the client's own bound socket, base + first subtree), owned by root;
// - XSOCK_UNREGISTER only from the port that registered the subtree, and
//   XSOCK_REPLY only from root-owned sockets; a reply only from the port the
//   request went to, carrying the request's OID (GET and SET phases) or an
//   OID greater than it (GETNEXT), or being the error reply.
// The master sends its requests and XSOCK_REREGISTER (at its start, to
// base + subtree for every subtree of its object files) from 127.0.0.1:25375.

// Message types (byte 0).
inline constexpr std::uint8_t XSOCK_REGISTER = 1;      // client -> master
inline constexpr std::uint8_t XSOCK_UNREGISTER = 2;    // client -> master
inline constexpr std::uint8_t XSOCK_REPLY = 8;         // client -> master
inline constexpr std::uint8_t XSOCK_IGNORED = 9;       // accepted and ignored by the master
inline constexpr std::uint8_t XSOCK_REQUEST = 135;     // master -> client
inline constexpr std::uint8_t XSOCK_REREGISTER = 138;  // master -> client

// Request codes of an XSOCK_REQUEST.
inline constexpr std::int32_t XSOCK_GET = 1;
inline constexpr std::int32_t XSOCK_GETNEXT = 2;
inline constexpr std::int32_t XSOCK_RESERVE1 = 10;
inline constexpr std::int32_t XSOCK_RESERVE2 = 11;
inline constexpr std::int32_t XSOCK_ACTION = 12;
inline constexpr std::int32_t XSOCK_COMMIT = 13;
inline constexpr std::int32_t XSOCK_UNDO = 14;
inline constexpr std::int32_t XSOCK_FREE = 15;
inline constexpr std::int32_t XSOCK_OTHER_PHASE = 3;  // any other SET action

// Value types of a reply.
inline constexpr std::int32_t XSOCK_VT_ERROR = 0;
inline constexpr std::int32_t XSOCK_VT_INTEGER = 1;
inline constexpr std::int32_t XSOCK_VT_OCTETSTRING = 2;
inline constexpr std::int32_t XSOCK_VT_OID = 3;
inline constexpr std::int32_t XSOCK_VT_OCTETSTRING_NOSENDER = 5;
inline constexpr std::int32_t XSOCK_VT_COUNTER = 6;
inline constexpr std::int32_t XSOCK_VT_IPADDRESS = 7;
inline constexpr std::int32_t XSOCK_VT_GAUGE = 8;

// A GETNEXT reply may say, in its request word (0 in any other reply), that
// the client holds nothing after the answer in the answer's subtree: the
// master then knows the branch ends there without asking again. A reply
// without it says nothing either way.
inline constexpr std::int32_t XSOCK_REPLY_LAST_IN_SUBTREE = 1;

// True for the value types whose value travels in the integer field.
constexpr bool is_integer_value_type(std::int32_t vt) {
  return vt == XSOCK_VT_INTEGER || vt == XSOCK_VT_COUNTER || vt == XSOCK_VT_GAUGE;
}

inline constexpr std::size_t XSOCK_MSG_SIZE = 404;
inline constexpr std::size_t XSOCK_MAX_OID = 30;     // sub-ids in one datagram
inline constexpr std::size_t XSOCK_MAX_VALUE = 256;  // value bytes in one datagram
inline constexpr std::size_t XSOCK_NAME_SIZE = 84;   // client name incl. NUL
inline constexpr std::uint16_t XSOCK_MASTER_PORT = 25375;
inline constexpr int XSOCK_DEFAULT_BASE = 25375;

// The 404-byte record as laid out for XSOCK_REQUEST and XSOCK_REPLY (and, with
// only `type` meaningful, XSOCK_REREGISTER).
struct xsock_msg_t {
  std::uint8_t type;
  std::uint8_t unused1[3];
  std::int32_t port;         // request: the client's registered port; reply: 0
  std::int32_t request;      // request code; reply: 0
  std::uint32_t oid[XSOCK_MAX_OID];
  std::int32_t oid_length;   // number of sub-ids
  std::int32_t int_value;    // integer-class values
  std::uint8_t value[XSOCK_MAX_VALUE];
  std::int32_t value_length; // bytes (4 for integer-class values)
  std::int32_t value_type;   // reply only
};
static_assert(sizeof(xsock_msg_t) == XSOCK_MSG_SIZE);
static_assert(offsetof(xsock_msg_t, port) == 4);
static_assert(offsetof(xsock_msg_t, request) == 8);
static_assert(offsetof(xsock_msg_t, oid) == 12);
static_assert(offsetof(xsock_msg_t, oid_length) == 132);
static_assert(offsetof(xsock_msg_t, int_value) == 136);
static_assert(offsetof(xsock_msg_t, value) == 140);
static_assert(offsetof(xsock_msg_t, value_length) == 396);
static_assert(offsetof(xsock_msg_t, value_type) == 400);

// The same 404 bytes as laid out for XSOCK_REGISTER.
struct xsock_register_t {
  std::uint8_t type;
  std::uint8_t unused1[7];
  char name[XSOCK_NAME_SIZE];  // NUL-terminated
  std::int32_t port;           // the client's UDP port
  std::int32_t subtree;        // sub-id below 1.3.6.1.4.1.232
  std::int32_t pid;
  std::uint8_t unused2[300];
};
static_assert(sizeof(xsock_register_t) == XSOCK_MSG_SIZE);
static_assert(offsetof(xsock_register_t, name) == 8);
static_assert(offsetof(xsock_register_t, port) == 92);
static_assert(offsetof(xsock_register_t, subtree) == 96);
static_assert(offsetof(xsock_register_t, pid) == 100);

// XSOCK_UNREGISTER: byte 0 the type, bytes 8..11 the subtree.
struct xsock_unregister_t {
  std::uint8_t type;
  std::uint8_t unused1[7];
  std::int32_t subtree;
  std::uint8_t unused2[392];
};
static_assert(sizeof(xsock_unregister_t) == XSOCK_MSG_SIZE);
static_assert(offsetof(xsock_unregister_t, subtree) == 8);

// ---- decoded forms --------------------------------------------------------

struct Register {
  std::string name;  // at most 83 characters
  std::int32_t port = 0;
  std::int32_t subtree = 0;
  std::int32_t pid = 0;
};

struct Unregister {
  std::int32_t subtree = 0;
};

// A request or a reply.
struct Message {
  std::uint8_t type = 0;                // XSOCK_REQUEST or XSOCK_REPLY
  std::int32_t port = 0;
  std::int32_t request = 0;
  std::vector<std::uint32_t> oid;       // at most 30 sub-ids
  std::int32_t int_value = 0;
  std::vector<std::uint8_t> bytes;      // at most 256 bytes (non-integer values)
  std::int32_t value_length = 0;        // as carried (4 for integer values)
  std::int32_t value_type = 0;

  bool is_error_reply() const { return value_type == XSOCK_VT_ERROR || oid.empty() || oid[0] == 0; }
  // A GETNEXT reply whose answer is its client's last object in the subtree.
  bool last_in_subtree() const {
    return type == XSOCK_REPLY && request == XSOCK_REPLY_LAST_IN_SUBTREE && !is_error_reply();
  }
};

enum class DecodeError {
  kWrongSize,        // not exactly 404 bytes
  kBadOidLength,     // OID length negative or above 30
  kBadValueLength,   // value length negative or above 256
  kNameNotTerminated,
  kUnknownType,      // byte 0 is no type this decoder knows
};
const char* to_string(DecodeError e);

// A checked datagram: exactly one of the members is set on success.
struct Decoded {
  std::uint8_t type = 0;
  std::optional<Register> reg;
  std::optional<Unregister> unreg;
  std::optional<Message> msg;  // XSOCK_REQUEST / XSOCK_REPLY
  // XSOCK_REREGISTER and XSOCK_IGNORED carry nothing else.
};

// Result of decode(): either a value or an error.
struct DecodeResult {
  std::optional<Decoded> value;
  DecodeError error = DecodeError::kWrongSize;
  explicit operator bool() const { return value.has_value(); }
};

// Validates a received buffer and decodes it. Anything that is not exactly
// 404 bytes, has an OID length or value length outside the record, a client
// name without NUL inside its 84 bytes, or an unknown type, is refused.
DecodeResult decode(std::span<const std::uint8_t> buf);

// Encoders: each returns the full 404 bytes (unused bytes zero). They refuse
// (std::nullopt) what does not fit: an OID above 30 sub-ids, a value above 256
// bytes, a name of 84 bytes or more.
using Datagram = std::vector<std::uint8_t>;
std::optional<Datagram> encode_register(const Register& r);
Datagram encode_unregister(std::int32_t subtree);
Datagram encode_reregister();
std::optional<Datagram> encode_message(const Message& m);

// Convenience builders for the common messages.
std::optional<Datagram> encode_request(std::int32_t port, std::int32_t code,
                                       std::span<const std::uint32_t> oid,
                                       std::int32_t int_value = 0,
                                       std::span<const std::uint8_t> bytes = {},
                                       std::int32_t value_length = 0);
// A reply with value type vt; integer value types use int_value with length 4.
std::optional<Datagram> encode_reply(std::span<const std::uint32_t> oid, std::int32_t vt,
                                     std::int32_t int_value,
                                     std::span<const std::uint8_t> bytes = {});
// Marks an encoded (non-error) reply as its client's last object in the
// subtree (XSOCK_REPLY_LAST_IN_SUBTREE in the request word).
void mark_last_in_subtree(Datagram& reply);
// The error reply: value type 0, OID length 0, first sub-id 0. To a SET
// phase a client may name the SNMP error status in the integer field
// (wrongType 7, wrongLength 8, wrongEncoding 9, wrongValue 10, noCreation 11,
// inconsistentValue 12, resourceUnavailable 13, commitFailed 14,
// notWritable 17, inconsistentName 18); 0 leaves the phase's own error.
Datagram encode_error_reply(std::int32_t status = 0);
// The SNMP error status an error reply names (one of the above), else 0.
std::int32_t set_error_status(const Message& reply);

// ---- OIDs -----------------------------------------------------------------

// Dotted text ("1.3.6.1.4.1.232.3", leading dot allowed) to sub-ids; nullopt
// on anything that is not digits and dots or a sub-id above 2^32-1.
std::optional<std::vector<std::uint32_t>> parse_oid(std::string_view text);
std::string format_oid(std::span<const std::uint32_t> oid);

// OID order: -1, 0, 1 (a proper prefix sorts before the longer OID).
int compare_oid(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b);
bool oid_starts_with(std::span<const std::uint32_t> oid, std::span<const std::uint32_t> prefix);

}  // namespace torvex::xsock
