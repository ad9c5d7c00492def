// The management ASIC's start, stop and synchronous hardware services.
#pragma once

#include <cstdint>

#include "driver/common/asmdata.h"

namespace vqxasm {

std::uint8_t OsasmInit(AsicRecord* asic, AsmData* data);
void OsasmDelete(AsicRecord* asic, AsmData* data);
void OsasmSaveIntMapping(AsicRecord* asic);
void OsasmRestoreIntMapping(AsicRecord* asic);
void OsasmInitCRUStatusBits(AsmData* data);
std::uint8_t OsasmInitGPIO(AsmData* data, const AccessDescriptor* d);
std::uint8_t OsHndEnable(AsmData* data, const AccessDescriptor* d, std::uint8_t enable);
std::uint8_t OsasmSyncHardwareAccess(HwAccessRequest* request);
// The common layer's hook for the framework's synchronous access.
std::uint8_t OSC_SyncFuncCall(void* request);
// Sets the accessors and the window (memory when usable, else I/O); 0 when
// neither window can be used.
std::uint8_t OsasmCalcWindow(AsicRecord* asic);

}  // namespace vqxasm
