// The fibre-channel array agent's traps: after each refresh the checks
// compare every monitored status with the one seen at the previous check
// and raise a trap for each change that matters; a trap carries a trap
// object of its own ("fca/trap<kind>.<n>", written as a file, one running
// number per name) whose items hold the values the station receives.
#pragma once

#include <string>

#include "framework/agent.h"
#include "storage/agents/zagfcad/fca_lists.h"

// Where traps go (the skeleton's send_trap in the program; tests pass their own).
void FcaSetTrapSender(TrapSender sender);
// The object list in which tape traps find their drive's object.
void FcaSetTrapQueue(Q_NODE** queue);

// A trap is due when the value changed and either the old value was known
// (non-zero) or the new one is bad by the check's threshold.
bool FcaTrapDue(uint8_t current, uint8_t old, bool bad_when_first_seen);

// Array and storage-box traps of the record the number names; 0 always
// (failures are a line on standard error).
int SendFcaTrap(int trap, const void* record);
int SendSs2Trap(int trap, const void* record);
// Tape traps of the record the number names: 16023-16025 carry items of the
// drive's (VQX_FC_TAPE_DRIVE) own object "fca/tapedrv.C.B.T.L"; the tape
// controller's 16008 and the library's 16026 and 16027 are refused ("Unable
// to send a trap"). 0 always.
int SendFctpTrap(int trap, const void* record);

// The redundant-server-option status text ("" for other values).
std::string getRsoStatusStr(int status);

// Trap objects as the senders build them (tests): the object, not entered in
// any list; null for an unknown name.
obj_t* FcaMakeTrapObject(const char* name, const void* record);
// Forgets the per-name running numbers (tests).
void FcaResetTrapNumbers();
