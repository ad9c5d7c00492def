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

// Held while the kernel thread checks, processes or sets a feature's
// reading (one reading may change several fields: a supply's failure and
// its group's redundancy), so that a reader of the table (`DtReadLock`: a
// kdt request, a /proc text) sees it between two such changes, never
// halfway through one.
std::recursive_timed_mutex& DtTableLock();
// The table's lock for a reader of data type `type`. It waits for a change
// in progress, but not for one that does not end (a ROM call of the kernel
// thread that hangs): after 2 s it reads the table as it is, and later
// readers do not wait until the lock is seen free again. Not taken for the
// types whose answer calls the ROM (an indicator's CRU request, the
// resilient-memory records, which have a lock of their own), so that such a
// call never holds up the kernel thread.
std::unique_lock<std::recursive_timed_mutex> DtReadLock(std::uint16_t type);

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
