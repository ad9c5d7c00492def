// The ROM's description of the health hardware (the SHAFT table) and its
// patch table: the parser that turns it into features, the patcher and the
// environment region.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/common/asmdata.h"

namespace vqxasm {

// Parses the table (its copy holds size bytes) into the data table, the
// feature records and the lists: 1 when the whole table was parsed.
std::uint8_t ParseSHAFT(const std::uint8_t* shaft, std::size_t size, AsmData* data);
// The environment region into a 30-byte block: 1 when the regions add up.
std::uint8_t ParseSHAFTEnv(const std::uint8_t* shaft, std::size_t size, std::uint8_t* out30);
// Applies the patch table to the copy (size bytes): 1 when every patch applied.
std::uint8_t PatchSHAFT(std::uint8_t* shaft, std::size_t shaft_size, const std::uint8_t* patch, std::size_t patch_size);
// The machine-check information: processor entries (at most size bytes) and
// the threshold; nothing when the table had none.
void GetMCAInfo(AsmData* data, std::uint16_t* threshold, std::uint8_t* buffer, std::size_t size);

// Families register their insertion handler by feature type and device type;
// a record whose family has no handler stays in the data table without
// insertion.
using FamilyInsertFn = std::uint8_t (*)(AsmData* data, std::uint8_t index, FtrEntry* entry);
void RegisterFamilyHandler(std::uint8_t feature_type, std::uint8_t device_type, FamilyInsertFn fn);
FamilyInsertFn FamilyHandler(std::uint8_t feature_type, std::uint8_t device_type);
void ClearFamilyHandlers();

}  // namespace vqxasm
