// Board trap packet and its delivery to the management board.
#include "vqxci/linux/rjb_trap.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <atomic>

#include "platform/devseam/devseam.h"
#include "vqxci/linux/smif.h"

namespace vqxci {
namespace {

// Null sends the lines to standard error.
std::atomic<BoardLog> g_log{nullptr};
// Shared by board_send_trap and BoardTrapLink, so a missing board is reported once for both until
// reset_board_trap_state.
std::atomic<bool> g_no_board_reported{false};

void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Cuts a line at 511 characters. The log pointer is loaded once, so a change by set_board_log
// between the test and the call cannot make it null.
void logf(const char* fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (BoardLog log = g_log.load()) {
    log(line);
  } else {
    std::fputs(line, stderr);
  }
}

// Stores the low byte first whatever the host's order or the address's alignment: 0x1234 becomes
// 34 12.
void put16(uint8_t* p, uint16_t v) {
  p[0] = v & 0xFF;
  p[1] = v >> 8;
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (v >> (8 * i)) & 0xFF;
}
uint16_t get16(const uint8_t* p) { return p[0] | (p[1] << 8); }
// The top byte is made unsigned before the shift, since 0x80 or more shifted by 24 does not fit an
// int.
uint32_t get32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

constexpr const char* kSendFailed = "do_snmp_trap: send trap over Remote Vistrel Board failed.\n";

// Reports an event: the caller's report, else the board log's line.
void event(BoardReport report, BoardEvent e, int code) {
  // A caller's report takes the place of the log: nothing is printed as well.
  if (report) {
    report(e, code);
    return;
  }
  switch (e) {
    case BoardEvent::kNoBoard:
      logf("do_snmp_trap: Open %s failed, traps will not be send over Remote Vistrel Board.\n", kKridDevice);
      break;
    case BoardEvent::kNoAnswer:
      logf("do_snmp_trap: no answer from Remote Vistrel Board within %d ms.\n", code);
      logf("%s", kSendFailed);
      break;
    case BoardEvent::kErrorReply:
      logf("do_snmp_trap: Error Response received from Remote Vistrel Board.\n");
      break;
    // Failed sends, receives and device requests share this line; their code reaches only a
    // caller's report.
    default:
      logf("%s", kSendFailed);
      break;
  }
}

// Checks a board answer; reports an error reply.
BoardTrapResult check_answer(const uint8_t* answer, BoardReport report) {
  // Bytes 4 and 5 hold the reply's command and bytes 8 to 11 its error code; either one can mark
  // an error. The callers zero the answer first, so a reply too short for a code reads as code 0.
  if (get16(answer + 4) == SMIF_ERROR_REPLY || get32(answer + 8) != 0) {
    const uint32_t code = get32(answer + 8);
    // Reports the error code, or the command word when the code is 0.
    event(report, BoardEvent::kErrorReply, code != 0 ? static_cast<int>(code) : get16(answer + 4));
    return BoardTrapResult::kErrorReply;
  }
  return BoardTrapResult::kDelivered;
}

// `say_failure`: whether a failed send is reported (a held link that turned
// out stale is tried again and reports then).
BoardTrapResult send_on_channel(VQXCIHANDLE channel, const uint8_t* packet, std::size_t length,
                                BoardReport report, bool say_failure = true) {
  // The header's sequence and reserved words go out as 0.
  std::vector<uint8_t> copy(packet, packet + length);
  if (length >= sizeof(smif_pkthdr)) {
    put16(copy.data() + 2, 0);
    put16(copy.data() + 6, 0);
  }
  VQXCISTATUS status = VqxCiSuccess;
  VqxCiSend(channel, copy.data(), static_cast<VQXCILENGTH>(length), &status, nullptr);
  if (status != VqxCiSuccess) {
    if (say_failure) event(report, BoardEvent::kSendFailed, static_cast<int>(status));
    return BoardTrapResult::kSendFailed;
  }
  // Room for the header and the error code only. A longer answer is cut short, which is why a
  // partial transfer is accepted below.
  uint8_t answer[12] = {};
  const int bound = answer_wait_ms();
  // One deadline covers all the receives, so empty ones cannot stretch the wait: with a bound of
  // 200 ms, an empty receive after 150 leaves 50 for the next.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      // Reported whatever say_failure is, because BoardTrapLink::send does not retry a trap that
      // got no answer.
      event(report, BoardEvent::kNoAnswer, bound);
      return BoardTrapResult::kNoAnswer;
    }
    VQXCITIMEOUT wait = static_cast<VQXCITIMEOUT>(left < 50000 ? left : 50000);
    VqxCiRecv(channel, answer, sizeof answer, &status, &wait);
    if (status == VqxCiErrFifoEmpty) continue;
    if (status != VqxCiSuccess && status != VqxCiErrPartialTransfer) {
      if (say_failure) event(report, BoardEvent::kReceiveFailed, static_cast<int>(status));
      return BoardTrapResult::kSendFailed;
    }
    return check_answer(answer, report);
  }
}

// The one device request carries both the packet and the answer, so there is no wait loop here.
// The length field has 16 bits, which the packets of rjb_trap_pack fit.
BoardTrapResult send_on_device(int fd, const uint8_t* packet, std::size_t length, BoardReport report,
                               bool say_failure = true) {
  uint8_t answer[12] = {};
  ioctl_arg_type arg;
  std::memset(&arg, 0, sizeof arg);
  arg.in_cmd = const_cast<uint8_t*>(packet);
  arg.cmd_length = static_cast<uint16_t>(length);
  arg.resp_cmd = answer;
  arg.resp_length = sizeof answer;
  if (torvex::dev_ioctl(fd, RJB_SENDPKT, static_cast<void*>(&arg)) != 0) {
    if (say_failure) event(report, BoardEvent::kDeviceFailed, errno);
    return BoardTrapResult::kSendFailed;
  }
  return check_answer(answer, report);
}

}  // namespace

// Writes the fixed header, then one record for each varbind: type, OID count and value length in
// 12 bytes, the OID, the value. Total length and record count go in last, when they are known.
// Returns false if varbinds were left out for space or the header did not fit; skipped types do
// not make it false.
bool rjb_trap_pack(int generic, int specific, const std::vector<TrapVarbind>& varbinds,
                   uint8_t* buf, std::size_t cap, TrapPackResult* result) {
  TrapPackResult r;
  if (cap < kTrapHeaderSize) {
    if (result) *result = r;
    return false;
  }
  // The length field is 16 bits: never describe more than it can hold.
  if (cap > 0xFFFF) cap = 0xFFFF;
  std::memset(buf, 0, kTrapHeaderSize);
  put32(buf + 8, static_cast<uint32_t>(generic));
  put32(buf + 12, static_cast<uint32_t>(specific));
  // The number of enterprise sub-identifiers that follow at byte 24, four bytes each.
  put32(buf + 20, 7);
  const uint32_t enterprise[7] = {1, 3, 6, 1, 4, 1, 232};
  for (int i = 0; i < 7; ++i) put32(buf + 24 + 4 * i, enterprise[i]);
  std::size_t at = kTrapHeaderSize;
  for (std::size_t i = 0; i < varbinds.size(); ++i) {
    const TrapVarbind& vb = varbinds[i];
    uint32_t type = 0;
    std::size_t vlen = 0;
    switch (vb.type) {
      case kAsnInteger:
      case kAsnCounter:
      // Counters and gauges go out as plain integers; only time ticks keep a type of their own.
      case kAsnGauge:
        type = kAsnInteger;
        vlen = 4;
        break;
      case kAsnTimeTicks:
        type = kAsnTimeTicks;
        vlen = 4;
        break;
      case kAsnOctetString:
        type = kAsnOctetString;
        vlen = vb.bytes.size();
        break;
      case kAsnObjectId:
        type = kAsnObjectId;
        vlen = 4 * vb.oid_value.size();
        break;
      default:
        // An unsupported type takes no space and does not stop the varbinds after it.
        ++r.skipped;
        continue;
    }
    // An OID of 10 numbers with an integer takes 12 + 40 + 4 = 56 bytes, with a 5-byte string 57.
    // Records are not padded, so the next may start at an odd address, which put32 allows.
    const std::size_t size = 12 + 4 * vb.oid.size() + vlen;
    // The position never passes cap, so the subtraction cannot wrap. The first record that does
    // not fit ends the packing, even if a later one would: stopping at index 3 of 5 leaves out 2.
    if (size > cap - at) {
      r.left_out = static_cast<int>(varbinds.size() - i);
      break;
    }
    uint8_t* p = buf + at;
    put32(p, type);
    put32(p + 4, static_cast<uint32_t>(vb.oid.size()));
    put32(p + 8, static_cast<uint32_t>(vlen));
    p += 12;
    for (uint32_t sub : vb.oid) put32(p, sub), p += 4;
    if (type == kAsnOctetString) {
      // An empty vector may have a null data pointer, which memcpy must not be given.
      if (vlen) std::memcpy(p, vb.bytes.data(), vlen);
    } else if (type == kAsnObjectId) {
      for (uint32_t sub : vb.oid_value) put32(p, sub), p += 4;
    } else {
      put32(p, static_cast<uint32_t>(vb.integer));
    }
    at += size;
    ++r.records;
  }
  put16(buf, static_cast<uint16_t>(at));
  put16(buf + 2, 0);
  put16(buf + 4, SMIF_CMD_TRAP);
  put16(buf + 6, 0);
  put32(buf + 16, static_cast<uint32_t>(r.records));
  r.length = at;
  if (r.left_out) {
    logf("rjb_trap_build: trap %d: %d varbind(s) do not fit the %zu-byte board packet and are left out\n",
         specific, r.left_out, cap);
  }
  if (result) *result = r;
  return r.left_out == 0;
}

BoardTrapResult board_send_trap(const uint8_t* packet, std::size_t length, bool older_detection) {
  return board_send_trap(packet, length, older_detection, nullptr);
}

// Detects, sends and closes again for each trap; BoardTrapLink keeps the connection between traps
// instead.
BoardTrapResult board_send_trap(const uint8_t* packet, std::size_t length, bool older_detection,
                                BoardReport report) {
  VQXCIHANDLE channel = nullptr;
  int fd = -1;
  const int cls = older_detection ? DetermineRJBClassOlder(&channel, &fd) : DetermineRJBClass(&channel, &fd);
  BoardTrapResult result;
  if (cls == RJB_CLASS_CHANNEL && channel) {
    result = send_on_channel(channel, packet, length, report);
  } else if (fd >= 0) {
    // Also reached with RJB_CLASS_NONE: an event device that opened still gets the trap when its
    // class is unknown and no channel could be created.
    result = send_on_device(fd, packet, length, report);
  } else {
    // exchange returns the old value, so only the first missing board is reported; the result is
    // kNoBoard each time.
    if (!g_no_board_reported.exchange(true)) event(report, BoardEvent::kNoBoard, 0);
    result = BoardTrapResult::kNoBoard;
  }
  // Close the channel and the event device, whichever the detection left open.
  close_rjb(&channel, &fd);
  return result;
}

// On success exactly one of channel_ and fd_ is left open. send relies on this, as it picks the
// path by channel_ alone.
bool BoardTrapLink::detect() {
  close();
  const int cls = older_ ? DetermineRJBClassOlder(&channel_, &fd_) : DetermineRJBClass(&channel_, &fd_);
  if (cls == RJB_CLASS_CHANNEL && channel_) {
    // The channel carries the traps: the event device is not kept.
    if (fd_ >= 0) close_rjb(nullptr, &fd_);
    open_ = true;
  } else if (fd_ >= 0) {
    if (channel_) close_rjb(&channel_, nullptr);
    open_ = true;
  } else {
    close_rjb(&channel_, &fd_);
    if (!g_no_board_reported.exchange(true)) event(nullptr, BoardEvent::kNoBoard, 0);
    // Starts the pause during which send does not detect again.
    none_at_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
                   .count();
  }
  return open_;
}

void BoardTrapLink::close() {
  close_rjb(&channel_, &fd_);
  open_ = false;
}

// Uses the held link, or detects one first. A trap is sent at most twice: again only when a link
// from earlier traps fails to send.
BoardTrapResult BoardTrapLink::send(const uint8_t* packet, std::size_t length) {
  bool fresh = false;
  if (!open_) {
    const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
    // For 5 seconds after a detection that found nothing, traps fail at once: after one at 10000
    // ms, a trap at 14999 is refused and one at 15000 detects again.
    if (none_at_ >= 0 && now - none_at_ < 5000) return BoardTrapResult::kNoBoard;
    if (!detect()) return BoardTrapResult::kNoBoard;
    fresh = true;
  }
  for (;;) {
    // fresh doubles as say_failure, so a failure on a held link stays quiet while the retry may
    // still deliver.
    const BoardTrapResult r = channel_ ? send_on_channel(channel_, packet, length, nullptr, fresh)
                                       : send_on_device(fd_, packet, length, nullptr, fresh);
    // An error reply is still an answer, so the link works and is kept.
    if (r == BoardTrapResult::kDelivered || r == BoardTrapResult::kErrorReply) return r;
    close();
    // A link held from earlier traps may be stale (the board was reset or
    // changed): detect again and try this trap once more.
    if (r != BoardTrapResult::kSendFailed || fresh) return r;
    if (!detect()) return BoardTrapResult::kNoBoard;
    // Makes a second failure reported and final, which ends the loop.
    fresh = true;
  }
}

void set_board_log(BoardLog log) { g_log = log; }

// Reads the environment on each call. The whole text must be a decimal number from 1 to 50000:
// "200" gives 200, while "200ms", "0" and "60000" give the default.
int answer_wait_ms() {
  if (const char* env = std::getenv("TORVEX_BOARD_ANSWER_MS")) {
    char* end = nullptr;
    long v = std::strtol(env, &end, 10);
    if (end != env && *end == 0 && v > 0 && v <= 50000) return static_cast<int>(v);
  }
  return 50000;
}

void reset_board_trap_state() { g_no_board_reported = false; }

}  // namespace vqxci
