#include <cstdint>
#include <cstring>

#include "framework/package.h"
#include "peer/board.h"
#include "peer/peerlog.h"
#include "vqxci/linux/rjb_trap.h"
#include "vqxci/linux/rjb_trap_snmp.h"

namespace torvex::peer {
namespace {

void board_log(const char* line) { plog("%s", line); }

}  // namespace

void board_forward_trap(int specific, const snmp_pdu* pdu) {
  vqxci::set_board_log(board_log);
  char packet[vqxci::kTrapPacketBuffer];
  int length = sizeof packet;
  // A packet that did not take every varbind is still sent as built.
  if (rjb_trap_build(specific, pdu, packet, &length) != 0) plog("do_snmp_trap: rjb_trap_build() failed \n");
  // The foundation and storage builds detect the board in the older form.
  // The board stays open from one trap to the next (detected again after a
  // failure).
  static vqxci::BoardTrapLink link([] {
    const char* word = current_package().word;
    return std::strcmp(word, "foundation") == 0 || std::strcmp(word, "storage") == 0;
  }());
  link.send(reinterpret_cast<const uint8_t*>(packet), static_cast<size_t>(length));
}

}  // namespace torvex::peer
