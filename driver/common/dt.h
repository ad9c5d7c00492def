// Typed queries of the health data table: the internal request, the reply
// {u16 natural size, data}, every data type, the ID lookups and the fix-ups
// of the kdt node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "driver/common/cru.h"

namespace vqxasm {

struct AsmData;

inline constexpr std::size_t kDtRequestSize = 16;
inline constexpr std::size_t kDtMaxQuery = 1025;  // the largest size a kdt 69 query may ask for

// The table's lock (DtTableLock, taken through the three below). The kernel
// thread holds it (DtTableHold) while it checks, processes or sets a
// feature's reading (one reading may change several fields: a supply's
// failure and its group's redundancy), so that a reader of the table
// (`DtReadLock`: a kdt request, a /proc text) sees it between two such
// changes, never halfway through one. No ROM call is made by a reader while
// it holds the lock (DtCallRom comes first).
std::recursive_timed_mutex& DtTableLock();
class DtTableHold {
 public:
  DtTableHold();
  ~DtTableHold();
  DtTableHold(const DtTableHold&) = delete;
  DtTableHold& operator=(const DtTableHold&) = delete;
};
// The lock for a reader of data type `type`. It waits for a change in
// progress, but not for one that does not end (a ROM call of the kernel
// thread that hangs): after 2 s it reads the table as it is, and the readers
// after it only try the lock while that same hold goes on; once the lock has
// been free (the next hold began), readers wait again. Not taken for the
// types answered by the ROM alone (the resilient-memory records, which have a
// lock of their own). A reader without the lock writes nothing to the table.
std::unique_lock<std::recursive_timed_mutex> DtReadLock(std::uint16_t type);
// The lock for a change made through a node (a sensor's threshold): waits at
// most 2 s, whatever stalled before; the change is not made without it.
std::unique_lock<std::recursive_timed_mutex> DtWriteLock();

// What the ROM answers for a query, asked before the table's lock is taken:
// an indicator's CRU request (1503), the processors' power data (1902).
struct DtRomAnswer {
  CruRequest cru;
  std::uint32_t processor[3] = {};  // sub-functions 1, 2 and 4
  bool processor_ok[3] = {};
};
void DtCallRom(AsmData* data, const std::uint8_t* request, std::size_t request_size, DtRomAnswer* answer);

// 0 success, 1 failure (nothing of the reply is then meaningful).
// `rom`: the ROM's answer made before (nullptr: made here); `write`: the
// caller holds the table's lock, so what a query sets in the table (highest
// IDs, an indicator's state, the processors' power data) is written there;
// else it is only put into the reply.
std::uint8_t DtAcquireBuffer(AsmData* table, const std::uint8_t* request, std::size_t request_size,
                             std::uint8_t* reply, std::size_t capacity, const DtRomAnswer* rom = nullptr,
                             bool write = true);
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
