// Board traps: an SNMP trap packed into one board packet (command 14) and
// delivered to the management board over whichever way the board is reached.
//
// Packet (little-endian): smif_pkthdr {length, 0, 14, 0}; generic trap u32;
// specific trap u32; varbind count u32; enterprise length u32 (7); the
// enterprise 1.3.6.1.4.1.232 as seven u32; then one record per varbind:
// type u32, OID length n u32, value length v u32, n u32 sub-ids, v value bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vqxci/linux/vqxci.h"

namespace vqxci {

inline constexpr std::size_t kTrapPacketBuffer = 4104;
inline constexpr std::size_t kTrapHeaderSize = 52;

// ASN.1 types as they come in an SNMP PDU.
enum TrapValueType : int {
  kAsnInteger = 2,
  kAsnOctetString = 4,
  kAsnObjectId = 6,
  kAsnIpAddress = 64,
  kAsnCounter = 65,
  kAsnGauge = 66,
  kAsnTimeTicks = 67,
};

struct TrapVarbind {
  int type = kAsnInteger;
  std::vector<uint32_t> oid;
  int64_t integer = 0;            // INTEGER, Counter, Gauge, TimeTicks
  std::string bytes;              // OCTET STRING
  std::vector<uint32_t> oid_value;  // OBJECT IDENTIFIER
};

struct TrapPackResult {
  std::size_t length = 0;     // bytes of the packet as built
  int records = 0;            // varbind records in it
  int left_out = 0;           // varbinds that did not fit the buffer
  int skipped = 0;            // varbinds of a type without a record (IpAddress, others)
};

// Packs a trap into buf (capacity cap bytes, at least the 52-byte header).
// Varbinds are written in order; a record that would pass the end of the
// buffer ends the packet there: it and the following varbinds are left out,
// and the count and length describe what was written. Integer types go out
// as 4 bytes (Counter and Gauge with type 2, TimeTicks keeps 67); IpAddress
// and unknown types get no record. Returns false when varbinds were left out
// or the buffer cannot hold the header.
bool rjb_trap_pack(int generic, int specific, const std::vector<TrapVarbind>& varbinds,
                   uint8_t* buf, std::size_t cap, TrapPackResult* result);

// Outcome of one board delivery.
enum class BoardTrapResult {
  kDelivered,     // the board took it and answered without error
  kNoBoard,       // no channel and no event device: nothing sent
  kSendFailed,    // the send or the answer failed
  kErrorReply,    // the board answered with an error
  kNoAnswer,      // no answer within the bound
};

// Delivers one built packet to the board, as the peer managers do: detection
// (the form chosen by older_detection), then a channel send and a 12-byte
// answer (class 5), or one RJB_SENDPKT on the event device. Everything the
// detection opened is closed again before returning. Messages go to the board
// log (set_board_log). The wait for a channel answer is bounded by
// answer_wait_ms() in all.
BoardTrapResult board_send_trap(const uint8_t* packet, std::size_t length, bool older_detection = false);

// What went wrong on the way to the board, for a sender that words its own
// messages: kNoBoard (only for the first trap of the run), kSendFailed (code:
// the channel status), kReceiveFailed (code: the channel status),
// kDeviceFailed (the event device request failed), kErrorReply (code: the
// board's error code, or its command word when that marks the error),
// kNoAnswer (code: the bound in ms).
enum class BoardEvent { kNoBoard, kSendFailed, kReceiveFailed, kDeviceFailed, kErrorReply, kNoAnswer };
using BoardReport = void (*)(BoardEvent event, int code);
// The same delivery; every message goes to report instead of the board log.
BoardTrapResult board_send_trap(const uint8_t* packet, std::size_t length, bool older_detection,
                                BoardReport report);

// A board kept open from one trap to the next, for a sender of many traps:
// the board is detected at the first send and again after a send that
// failed (the board went away, was reset or changed its class; that send is
// tried once more on what the new detection finds) or did not answer. While
// no board is found, detection is tried again at most every few seconds.
class BoardTrapLink {
 public:
  explicit BoardTrapLink(bool older_detection = false) : older_(older_detection) {}
  ~BoardTrapLink() { close(); }
  BoardTrapLink(const BoardTrapLink&) = delete;
  BoardTrapLink& operator=(const BoardTrapLink&) = delete;

  BoardTrapResult send(const uint8_t* packet, std::size_t length);
  // Closes what the link holds; the next send detects again.
  void close();

 private:
  bool detect();
  bool older_;
  VQXCIHANDLE channel_ = nullptr;
  int fd_ = -1;
  bool open_ = false;       // a channel or the event device is held
  long long none_at_ = -1;  // when detection last found no board (ms), -1 never
};

// Where board_send_trap writes its messages (complete lines); default: stderr.
using BoardLog = void (*)(const char* line);
void set_board_log(BoardLog log);

// The overall bound on waiting for the board's answer on a channel, in
// milliseconds: 50000, or TORVEX_BOARD_ANSWER_MS when set (tests).
int answer_wait_ms();

// Forgets that the "no board" message was written (tests).
void reset_board_trap_state();

}  // namespace vqxci
