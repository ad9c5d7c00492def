// Typed queries of the health data table: the internal request, the reply
// {u16 natural size, data}, every data type, the ID lookups and the fix-ups
// of the kdt node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace vqxasm {

struct AsmData;

inline constexpr std::size_t kDtRequestSize = 16;
inline constexpr std::size_t kDtMaxQuery = 1025;  // the largest size a kdt 69 query may ask for

// Held while the kernel thread processes a feature's reading or sets it
// (one reading may change several fields: a supply's failure and its
// group's redundancy) and while a caller's kdt request reads or changes the
// table, so that a caller sees the table between two such changes, never
// halfway through one.
std::recursive_mutex& DtTableLock();

// 0 success, 1 failure (nothing of the reply is then meaningful).
std::uint8_t DtAcquireBuffer(AsmData* table, const std::uint8_t* request, std::size_t request_size,
                             std::uint8_t* reply, std::size_t capacity);
std::uint8_t kasmc_wqm_fixup(AsmData* table, const std::uint8_t* request, std::size_t request_size,
                             std::uint8_t* reply, std::size_t reply_size);
void DtthunkFillInMaxIds(AsmData* table);
// Record index of the request's ID in a section (-1: none).
int DtVerifyId(const AsmData* table, std::size_t records, std::size_t record_size, std::size_t count, std::uint8_t id);

// The resilient-memory routines the query types 1700-1707 call (0 success).
std::uint8_t ResMemGetConfig(AsmData* data, std::uint8_t* record);
std::uint8_t ResMemGetStatus(AsmData* data, std::uint8_t* record);
std::uint8_t ResMemGetCartridgeConfig(AsmData* data, std::uint8_t* record);
std::uint8_t ResMemGetCartridgeStatus(AsmData* data, std::uint8_t* record);
std::uint8_t ResMemGetDimmConfig(AsmData* data, std::uint8_t* record);
std::uint8_t ResMemGetDimmStatus(AsmData* data, std::uint8_t* record);

}  // namespace vqxasm
