// CRU ROM calls: the request record, its register mapping, the return-code
// check with its messages, and the internal health LED's bookkeeping.
#pragma once

#include <cstdint>

#include "driver/common/osc.h"

namespace vqxasm {

struct AsmData;

struct CruRequest {
  std::uint8_t kind = 0;      // 1 to 8
  std::uint8_t function = 0;  // AH
  std::uint8_t sub = 0;       // AL
  std::uint8_t state = 0;     // returned AL, where the routine says so
  std::uint8_t status = 0;    // returned AH, where the routine says so
  std::uint8_t arg[4] = {};   // argument or result
} __attribute__((packed));
static_assert(sizeof(CruRequest) == 9);

inline constexpr std::uint8_t kCruLedUnknown = 7;

void CruSetRegisterValues(const CruRequest* request, RomCallRegs* regs);
std::uint8_t CruCheckReturnCode(const RomCallRegs* regs, std::uint16_t function_and_sub);
std::uint8_t CruGetState(CruRequest* request);
std::uint8_t CruSetState(CruRequest* request, AsmData* asm_data, std::uint8_t event, std::uint8_t reason);
std::uint8_t CruGetProcessorInfo(CruRequest* request);
std::uint8_t CruMakeEnclosureCall(CruRequest* request);
std::uint8_t CruIHLEDGetState(CruRequest* request);
std::uint8_t CruIHLEDSetState(CruRequest* request);
std::uint8_t CruIHLEDCheckState(AsmData* asm_data, std::uint8_t event, std::uint8_t reason);
std::uint8_t CruCallIsSupported(RomCallRegs* regs);

}  // namespace vqxasm
