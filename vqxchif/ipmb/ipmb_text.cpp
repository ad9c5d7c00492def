// Failures of the dispatch library in words, for the programs that report
// them (ipmbtool, the rack agent's log).
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/root.h"
#include "vqxchif/ipmb/ipmb_internal.h"
#include "vqxci/linux/board_abi.h"

namespace ipmb {
namespace {

// Turns failure codes into text for people to read. start_failure_text combines its status with
// the reason and detail that a failed client start left in Local, while status_text works from the
// status alone by splitting it into reason bits and a completion code. Both return an empty string
// for success and fall back to "status N" when nothing more precise is known.
std::string hex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

// "the system root R": where this process looked for the server's devices.
std::string root_words() {
  const std::string root = torvex::system_root();
  return root.empty() ? "the system root / (TORVEX_ROOT is not set)" : "the system root " + root;
}

}  // namespace

std::string start_failure_text(int status) {
  if (status == 0) return "";
  const Local& l = local();
  // Its meaning depends on the reason: an errno value for no_device, a channel status for channel.
  // The other reasons ignore it.
  const int detail = l.start_detail;
  switch (l.start_failure.load()) {
    case StartFailure::no_segment:
      return "no dispatch server serves " + root_words() + ": there is no dispatch segment (key " + hex(kShmKey) +
             ")";
    case StartFailure::untrusted_segment:
      return "no dispatch server serves " + root_words() + ": the segment under key " + hex(kShmKey) +
             " was made by another user or others may write it";
    case StartFailure::no_device:
      return "no dispatch server serves " + root_words() + ": " + torvex::root_path(kVqxciDevice) + ": " +
             std::strerror(detail);
    case StartFailure::not_serving:
      return "the dispatch server is starting, stopping, or has heard nothing from the board for a while";
    case StartFailure::semaphore:
      return "the dispatch segment's lock could not be taken";
    case StartFailure::table_full:
      return "the dispatch server's client table is full (" + std::to_string(kMaxClients) + " clients)";
    case StartFailure::channel:
      return "the dispatch server's board channel could not be opened (channel status " + std::to_string(detail) +
             ")";
    case StartFailure::alert_thread:
      return "the client's alert thread could not be started";
    case StartFailure::timeout:
      // Whole seconds only: 40000 ms reads as 40 s, 2500 ms as 2 s.
      return "the start did not end within " + std::to_string(runner_wait_ms() / 1000) + " s";
    case StartFailure::none:
      // No reason was recorded, so the bare number below is all there is to report.
      break;
  }
  return "status " + std::to_string(status);
}

std::string status_text(int status) {
  if (status >= 0) return "";
  // Compared as a whole value before the bits are taken apart, or it would be read as a mix of
  // reasons.
  if (status == IPMB_GENERAL_ERROR) return "a required argument was missing";
  // Negating as unsigned is defined for every int, INT_MIN included. The status 0xC0000000 becomes
  // 0x40000000, which the object cache entry matches.
  const unsigned magnitude = 0u - static_cast<unsigned>(status);
  // Outer layers first (a layer that passes an inner failure on adds its own
  // bit, the higher): "a component or health record request failed: no reply".
  static const struct {
    unsigned bit;
    const char* words;
  } reasons[] = {
      {static_cast<unsigned>(IPMB_MIB_DATA), "the object cache refused the request (another type under the key)"},
      {IPMB_SRAM_DATA, "a controller memory block request failed"},
      {IPMB_HEALTH_DATA, "a component or health record request failed"},
      {IPMB_FRU_DATA, "FRU data refused or not read"},
      {IPMB_CLIENT_TABLE_FULL, "the dispatch server's client table is full"},
      {IPMB_KEY, "the object key cannot be parsed"},
      {IPMB_CHECKSUM, "a checksum does not match"},
      {IPMB_OVERLOAD, "too many bytes for the request or the buffer"},
      {IPMB_NO_SEQUENCE_NUMBER, "no free request slot"},
      {IPMB_ALERT_REMOVAL, "the alert handler is not registered"},
      {IPMB_SERVICE_NO_HANDSHAKE, "no handshake with the board's controller"},
      {IPMB_SEMAPHORE, "a semaphore wait was interrupted"},
      {IPMB_TRANSACTION_NODATA, "the bridged reply never came"},
      {IPMB_TRANSACTION_TIMEOUT, "no reply (or the dispatch server has heard nothing from the board for a while)"},
  };
  std::string out;
  // The table's order is the order of the words, so a new reason has to be placed by its layer,
  // outer before inner.
  for (const auto& r : reasons) {
    if (!(magnitude & r.bit)) continue;
    out += (out.empty() ? "" : ": ") + std::string(r.words);
  }
  // The low byte carries the completion code: -(IPMB_HEALTH_DATA | 0xCB) gives the health record
  // words, then "completion code 0xCB". A zero byte adds nothing.
  if (const unsigned code = magnitude & 0xFFu; code != 0)
    out += (out.empty() ? "" : ": ") + std::string("completion code ") + hex(code);
  // Still empty when no listed bit is set and the low byte is 0.
  return out.empty() ? "status " + std::to_string(status) : out;
}

}  // namespace ipmb
