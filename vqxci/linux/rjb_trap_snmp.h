// The board trap packet from an SNMPv1 trap PDU of the SNMP library.
#pragma once

struct snmp_pdu;

// Packs the PDU's varbinds, in PDU order, into the board trap packet in
// buffer (*length in: its capacity, at most kTrapPacketBuffer is used; out:
// the packet's length). Returns 0 when every varbind fit, -1 when some were
// left out (the packet holds those before them, with a matching count) or
// the buffer cannot hold the header.
int rjb_trap_build(int trap, const snmp_pdu* pdu, char* buffer, int* length);
