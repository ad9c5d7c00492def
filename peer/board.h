// Forwarding of a trap to the remote management board.  Called once per trap,
// together with the first trap destination whose session opened, with the
// finished SNMPv1 trap PDU (generic 6, the specific number and the varbinds in
// PDU order).  The board detection and the board packet live in the board
// channel library; until a board is found nothing is sent and the peer says so
// once.
#pragma once

struct snmp_pdu;

namespace torvex::peer {

void board_forward_trap(int specific, const snmp_pdu* pdu);

}  // namespace torvex::peer
