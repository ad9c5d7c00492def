// Mailbox packets exchanged between the collector agents of a package and the
// package's peer manager over the package's SysV message queue.
//
// The queue is divided into mailboxes by the message type: the peer reads
// mailbox 1 (PEER_MBOX), every agent reads the mailbox numbered by its own
// process id, and the peer reads the answers to its SETs on its own process id.
//
// Wire rule: a send states a length L counted from the start of the packet
// (the `type` word), 20 for a header-only packet. What is queued is a message
// whose type is `type` and whose text is exactly L bytes: the packet's bytes
// from offset 4 up to offset L + 3. A buffer a packet is sent from must
// therefore hold at least L + 4 bytes. A receive gives back the same layout
// (type word, then the text) and a received length of L.
#pragma once

#include <cstddef>
#include <cstdint>

// Mailbox commands (`opcode`).
enum mail_command : int32_t {
  C_STOP = 1,         // peer -> agent: drop the connection; tool -> peer: shut down
  C_CONNECT = 2,      // agent -> peer: payload = agent name, NUL-terminated
  C_DISCONNECT = 3,   // agent -> peer: payload = agent name
  C_PING = 11,        // -> agent, answered C_ACK
  C_DEBUG = 14,       // -> agent or peer: complement the debug flag
  C_ACK = 15,         // answer: accepted
  C_NAK = 16,         // answer: refused
  C_STOP_ALL = 17,    // tool -> peer (relayed to every agent), peer -> agent
  C_SET_STATE = 18,   // -> agent: int payload, > 0 enables SETs
  C_TRAP_STATE = 19,  // -> agent: int payload, > 0 enables traps
  C_SET = 23,         // peer -> agent: set_t payload
  C_TRAP = 25,        // agent -> peer: trap_t payload
  C_PRINT_OBJ = 26,   // -> peer: registry path, NUL-terminated
};

inline constexpr int32_t PEER_MBOX = 1;          // the peer's main mailbox
inline constexpr int PKT_HDR_LEN = 20;           // header-only packet length
inline constexpr int PKT_MAX_PAYLOAD = 4096;     // payload room of a packet_t
inline constexpr int AGENT_RCV_TEXT = 2048;      // most text an agent receives
inline constexpr int PEER_RCV_TEXT = 4096;       // most text the peer receives
inline constexpr int PKT_MAX_LEN = PEER_RCV_TEXT;  // longest length anyone can receive

// Offsets inside a packet of the set_t / trap_t records (record offset N is
// packet offset N + 20). The value area starts at record offset 248.
inline constexpr int PKT_REC = 20;               // record start
inline constexpr int PKT_REC_NAME = 124;         // name[60]
inline constexpr int PKT_REC_ID = 184;           // SET phase / trap number
inline constexpr int PKT_REC_TABLE_INDEX = 188;  // int[15]
inline constexpr int PKT_REC_INDEX_LEN = 248;
inline constexpr int PKT_REC_NBYTES = 252;
inline constexpr int PKT_REC_ITEM_COUNT = 256;
inline constexpr int PKT_REC_DATA_SIZE = 260;
inline constexpr int PKT_REC_VALUE = 268;        // SET value / trap item numbers

// Length of a C_SET packet carrying `value_len` value bytes (the value is
// followed by one NUL byte inside the packet).
inline constexpr int set_packet_len(int value_len) { return 272 + value_len; }
// Length of a C_TRAP packet with `items` item numbers and a message text of
// `text_len` characters (its NUL included in the 273).
inline constexpr int trap_packet_len(int items, int text_len) { return 273 + 4 * items + text_len; }

// A mailbox packet; every header field is 32 bits wide on the wire.
struct packet_t {
  int32_t type;       // destination mailbox; the SysV message type
  int32_t mbox;       // id of the queue the packet travels on
  int32_t rettype;    // mailbox to which an answer goes
  uint32_t msgseqid;  // sequence number; an answer repeats the request's
  int32_t opcode;     // mail_command
  char msg[PKT_MAX_PAYLOAD + 4];  // payload by command (+4: the send rule's tail bytes)
};
using mhdr_t = packet_t;

static_assert(offsetof(packet_t, type) == 0);
static_assert(offsetof(packet_t, mbox) == 4);
static_assert(offsetof(packet_t, rettype) == 8);
static_assert(offsetof(packet_t, msgseqid) == 12);
static_assert(offsetof(packet_t, opcode) == 16);
static_assert(offsetof(packet_t, msg) == PKT_HDR_LEN);
static_assert(sizeof(packet_t) == PKT_HDR_LEN + PKT_MAX_PAYLOAD + 4);
// Every length anyone can receive can also be sent from a packet_t.
static_assert(PKT_MAX_LEN + 4 <= static_cast<int>(sizeof(packet_t)));
