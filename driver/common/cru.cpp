/*
 * Turns a small request record into a ROM call and brings the answer back into that record. The
 * helper call() maps the request to registers with CruSetRegisterValues, goes through the OSPtrs
 * hook when one is set, and returns the registers, which CruCheckReturnCode reduces to 1 for
 * success or 0 for failure. The request's kind decides what EBX carries, so it must be set before
 * the call. A successful CruSetState can go on to CruIHLEDCheckState, which keeps the failed and
 * degraded counts in AsmData.
 */
#include "driver/common/cru.h"

#include "driver/common/asmdata.h"

namespace vqxasm {

namespace {
std::uint32_t arg32(const CruRequest* r) {
  // Byte 3 is widened before its shift: as a promoted int, a value of 0x80 or more would be
  // shifted into the sign bit.
  return static_cast<std::uint32_t>(r->arg[0] | r->arg[1] << 8 | r->arg[2] << 16) |
         static_cast<std::uint32_t>(r->arg[3]) << 24;
}

void set_arg32(CruRequest* r, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) r->arg[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint16_t fn_sub(const CruRequest* r) { return static_cast<std::uint16_t>(r->function << 8 | r->sub); }

// Zeroed block, the request's registers, the call.
RomCallRegs call(const CruRequest* request) {
  RomCallRegs regs;
  CruSetRegisterValues(request, &regs);
  if (OSPtrs.CRURequest != nullptr)
    OSPtrs.CRURequest(&regs);
  else
    OSC_CRURequest(&regs);
  return regs;
}
}  // namespace

void CruSetRegisterValues(const CruRequest* request, RomCallRegs* regs) {
  const std::uint8_t kind = request->kind;
  if (kind == 0 || kind == 6 || kind >= 9) {
    OSC_OutErr(kMsgWarning, "CRU - No such CRU call");
    return;
  }
  regs->eax = static_cast<std::uint32_t>(request->function) << 8 | request->sub;
  if (kind == 1) regs->ebx = arg32(request);
  if (kind == 4) regs->ebx = request->arg[0];
  // For kind 3, arg[1] is only a switch: zero leaves EBX as it was, anything else loads arg[0].
  if (kind == 3 && request->arg[1] != 0) regs->ebx = request->arg[0];
}

std::uint8_t CruCheckReturnCode(const RomCallRegs* regs, std::uint16_t function_and_sub) {
  // A set carry flag is a failure without a message; AH is looked at only when carry is clear.
  if (regs->carry()) return 0;
  const unsigned fn = function_and_sub >> 8, sub = function_and_sub & 0xFF;
  switch (regs->ah()) {
    case 0:
      return 1;
    case 1:
      OSC_OutErr(kMsgWarning, "CRU - Unknown Function: 0x%x", fn);
      return 0;
    case 2:
      OSC_OutErr(kMsgWarning, "CRU - Unknown SubFunction: 0x%x\n(Function: 0x%x)", sub, fn);
      return 0;
    case 3:
      OSC_OutErr(kMsgWarning, "CRU - Operation Failed.\nFunction:    0x%x\nSubfunction: 0x%x", fn, sub);
      return 0;
    default:
      OSC_OutErr(kMsgWarning, "CRU - Unknown Status Returned: 0x%x", regs->ah());
      return 0;
  }
}

std::uint8_t CruGetState(CruRequest* request) {
  const RomCallRegs regs = call(request);
  request->state = regs.al();
  return CruCheckReturnCode(&regs, fn_sub(request));
}

std::uint8_t CruSetState(CruRequest* request, AsmData* asm_data, std::uint8_t event, std::uint8_t reason) {
  const RomCallRegs regs = call(request);
  if (CruCheckReturnCode(&regs, fn_sub(request)) == 0) return 0;
  if (request->sub == 4) request->state = regs.al();
  request->status = regs.ah();
  // Event 4 leaves the LED and its counts alone. For other events the LED update's result becomes
  // the result here.
  if (event != 4 && asm_data != nullptr && (asm_data->cru_support & 0x2) != 0)
    return CruIHLEDCheckState(asm_data, event, reason);
  return 1;
}

std::uint8_t CruGetProcessorInfo(CruRequest* request) {
  request->kind = 7;
  const RomCallRegs regs = call(request);
  request->status = regs.ah();
  const std::uint8_t ok = CruCheckReturnCode(&regs, fn_sub(request));
  if (ok != 0 && (request->sub == 1 || request->sub == 2 || request->sub == 4)) set_arg32(request, regs.ecx);
  return ok;
}

std::uint8_t CruMakeEnclosureCall(CruRequest* request) {
  request->kind = 8;
  const RomCallRegs regs = call(request);
  request->status = regs.ah();
  const std::uint8_t ok = CruCheckReturnCode(&regs, fn_sub(request));
  if (ok != 0 && request->sub == 4) request->arg[0] = regs.al();
  return ok;
}

std::uint8_t CruIHLEDGetState(CruRequest* request) {
  const RomCallRegs regs = call(request);
  // A failed call reads as kCruLedUnknown, so CruIHLEDCheckState stops before it touches the
  // counts.
  return CruCheckReturnCode(&regs, fn_sub(request)) != 0 ? regs.al() : kCruLedUnknown;
}

std::uint8_t CruIHLEDSetState(CruRequest* request) {
  const RomCallRegs regs = call(request);
  return CruCheckReturnCode(&regs, fn_sub(request));
}

std::uint8_t CruIHLEDCheckState(AsmData* asm_data, std::uint8_t event, std::uint8_t reason) {
  CruRequest get;
  get.kind = 2;
  get.function = 6;
  get.sub = 4;
  const std::uint8_t led = CruIHLEDGetState(&get);
  if (led == kCruLedUnknown) return 0;
  std::uint8_t next;
  if (event == 1) {
    asm_data->degraded_count += 1;
    if (led == 1 || led == 2) return 1;
    next = 2;
  } else if (event == 0) {
    if (reason == 2 && asm_data->failed_count > 0) asm_data->failed_count -= 1;
    if (reason == 1 && asm_data->degraded_count > 0) asm_data->degraded_count -= 1;
    // Failed outranks degraded: with failed_count 1, degraded_count 1 and reason 2, failed drops
    // to 0 and next is 2; with both at 0 it is 1.
    next = asm_data->failed_count != 0 ? 3 : asm_data->degraded_count != 0 ? 2 : 1;
  } else if (event == 2) {
    asm_data->failed_count += 1;
    if (led == 2) return 1;
    next = 3;
  } else {
    return 0;
  }
  CruRequest set;
  set.kind = 2;
  set.function = 6;
  set.sub = next;
  return CruIHLEDSetState(&set);
}

std::uint8_t CruCallIsSupported(RomCallRegs* regs) {
  // The call overwrites the registers, so the function number is saved first.
  const std::uint8_t fn = regs->ah();
  OSC_CRURequest(regs);
  if (!regs->carry()) return 1;
  return (fn == 4 || fn == 5) && regs->ah() != 1 ? 1 : 0;
}

}  // namespace vqxasm
