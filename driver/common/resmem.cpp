// Resilient memory: memory boards with mirroring and online spare DIMMs as
// the ROM's CRU service (class 2) and the SMBIOS memory arrays (type 16) and
// devices (type 17) describe them; the board and DIMM tables, the event
// signal and its processing, the spare switch-over the error correction asks
// for, and the six data-table replies.
//
// The event thread and the data-table replies of user processes rewrite the
// same sums and spare flags: one lock serialises them.
#include <cstring>
#include <mutex>

#include "driver/common/dt.h"
#include "driver/common/features.h"
#include "driver/common/osc.h"
#include "driver/common/osiml.h"

namespace vqxasm {

namespace {

constexpr std::size_t kRec = kDtResMemRecord;
// Bits of the byte at kRec + 3. HandlerInitMem refuses to run without the first and sets the
// second itself.
constexpr std::uint8_t kConfigured = 1, kInitialised = 2;

// Recursive because locked functions call each other: HandlerProcessMemEvent holds the lock while
// it calls GetSocketInfo and GetMemoryCapacities, which take it again. The CRU wrappers,
// GetResMemSupportInfo, GetResMemConfig and the two index searches take no lock themselves.
std::recursive_mutex& lock() {
  static std::recursive_mutex m;
  return m;
}

FeatureRecord& feature(AsmData* a) { return a->records[kClassResMem][0]; }

// One class-2 CRU call; true when it was made and the carry is clear.
bool cru(RomCallRegs& r, std::uint8_t sub) {
  // The class goes in the second byte and the sub-function in the lowest, so sub-function 3 is
  // sent as 0x0203.
  r.eax = 0x0200u | sub;
  const std::uint8_t made = OSPtrs.CRURequest != nullptr ? OSPtrs.CRURequest(&r) : OSC_CRURequest(&r);
  return made != 0 && !r.carry();
}

// Fields of an SMBIOS structure, 0 outside its formatted area.
struct Smb {
  const std::uint8_t* p = nullptr;
  bool ok() const { return p != nullptr; }
  // Byte 1 of an SMBIOS structure is the length of its formatted area. The strings follow directly
  // after it, so without this check a field missing from a shorter structure would be read out of
  // text.
  std::uint8_t u8(std::size_t at) const { return p != nullptr && at < p[1] ? p[at] : 0; }
  std::uint16_t u16(std::size_t at) const { return static_cast<std::uint16_t>(u8(at) | u8(at + 1) << 8); }
  std::uint32_t u32(std::size_t at) const { return u16(at) | static_cast<std::uint32_t>(u16(at + 2)) << 16; }
};

// n counts from 0 among the structures of one type and must fit the hook's 16-bit argument. Each
// kind of failure ends with a null pointer, so callers need to test only ok(), and field reads on
// a failed result give 0.
Smb structure(std::uint8_t type, std::uint32_t n) {
  Smb s;
  if (OSPtrs.GetSMBIOSRecordByType == nullptr || n > 0xFFFF ||
      OSPtrs.GetSMBIOSRecordByType(type, static_cast<std::uint16_t>(n), &s.p) == 0)
    s.p = nullptr;
  return s;
}

bool smbios_available() { return OSPtrs.SMBIOSIsAvailable != nullptr && OSPtrs.SMBIOSIsAvailable() != 0; }

// The flag keeps this to one message per feature record, however many boards or sockets exceed the
// limits.
void warn_bound(ResMemFeature& m) {
  if (m.bound_warned) return;
  m.bound_warned = 1;
  OSC_OutErr(kMsgWarning, "Resilient memory: only %d boards of %d sockets are followed\n", kResMemBoards,
             kResMemSockets);
}

// The loops index sockets[] up to socket_count, so the count is cut down to the array size before
// it is stored.
std::uint32_t bounded_sockets(ResMemFeature& m, std::uint32_t n) {
  if (n <= kResMemSockets) return n;
  warn_bound(m);
  return kResMemSockets;
}

// The offsets are those of an SMBIOS type 17 structure. Bit 15 of the size word is not part of the
// number and is masked off; a size word of 0x0200 gives 512 MB.
void fill_dimm(ResMemFeature& m, ResMemDimm& d, const Smb& s) {
  d.size_mb = s.u16(12) & 0x7FFF;
  d.form_factor = s.u8(14);
  d.device_set = s.u8(15);
  d.memory_type = s.u8(18);
  d.speed = s.u16(21);
  (void)m;
}

void fill(FtrEntry* e) {
  ClearHandlerSlots(e);
  e->Init = HandlerInitMem;
  e->Enable = HandlerEnableMem;
  e->Disable = HandlerDisableMem;
  e->Process = HandlerProcessMemEvent;
}

// Copied bytewise because some reply offsets, such as 54 and 58, are not multiples of four.
void put32(std::uint8_t* rec, std::size_t at, std::uint32_t v) { std::memcpy(rec + at, &v, 4); }
std::uint32_t get32(const std::uint8_t* rec, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, rec + at, 4);
  return v;
}

// The index is cut to its low 8 bits; extra carries the module number or another detail whole.
void log(AsmData* a, std::uint16_t action, std::uint8_t flags, std::uint32_t index, std::uint32_t extra) {
  HealthEventAction act;
  act.device_type = 96;
  act.action_low = action;
  act.flags = flags;
  OsimlLogEvent(a, act, static_cast<std::uint8_t>(index), extra);
}

}  // namespace

// ---- CRU calls ----

std::uint8_t ResMemCRUQuery(std::uint32_t* out) {
  RomCallRegs r;
  // When the call fails *out keeps the caller's value, which is why callers set it beforehand. The
  // other query wrappers below behave the same way.
  if (!cru(r, 1)) return 0;
  *out = r.eax;
  return 1;
}

std::uint8_t ResMemCRUPerformSwitchover(std::uint32_t* out, std::uint32_t board) {
  RomCallRegs r;
  r.ebx = board;
  // Unlike in the query wrappers, eax is handed back even when the call fails; only the return
  // value tells the two cases apart.
  const bool ok = cru(r, 2);
  *out = r.eax;
  return ok ? 1 : 0;
}

std::uint8_t ResMemCRUGetSubsystemStatus(std::uint32_t* out) {
  RomCallRegs r;
  if (!cru(r, 3)) return 0;
  *out = r.eax;
  return 1;
}

std::uint8_t ResMemCRUGetBoardStatus(std::uint32_t* out, std::uint8_t flags[4], std::uint32_t board) {
  RomCallRegs r;
  r.ebx = board;
  if (!cru(r, 4)) return 0;
  *out = r.eax;
  // The flags are unpacked from ebx bits 0 to 3 only for status 0: ebx 6 gives 0, 1, 1, 0. For
  // other statuses the array is left alone, so callers pass it in zeroed.
  if (r.eax == 0)
    for (int i = 0; i < 4; ++i) flags[i] = (r.ebx >> i) & 1;
  return 1;
}

std::uint8_t ResMemCRUGetModuleStatus(std::uint32_t* out, std::uint8_t* byte_a, std::uint8_t* use, std::uint32_t board,
                                      std::uint32_t dimm) {
  RomCallRegs r;
  // Board in the lowest byte, DIMM number in the next: board 2, DIMM 3 is sent as 0x0302. The
  // answer comes back in the same register, so ebx is read again after the call.
  r.ebx = (board & 0xFF) | (dimm & 0xFF) << 8;
  if (!cru(r, 5)) return 0;
  *out = r.eax;
  *byte_a = static_cast<std::uint8_t>(r.ebx);
  *use = static_cast<std::uint8_t>(r.ebx >> 8);
  return 1;
}

std::uint8_t ResMemCRUReadSPDByte(std::uint32_t* out, std::uint8_t* value, std::uint32_t board, std::uint32_t dimm,
                                  std::uint32_t index) {
  RomCallRegs r;
  // The byte index takes the upper half: board 1, DIMM 2, index 17 is sent as 0x00110201.
  r.ebx = (board & 0xFF) | (dimm & 0xFF) << 8 | (index & 0xFFFF) << 16;
  if (!cru(r, 6)) return 0;
  *out = r.eax;
  *value = static_cast<std::uint8_t>(r.ebx);
  return 1;
}

std::uint8_t ResMemCRUGetEvent(ResMemEvent* e) {
  RomCallRegs r;
  if (!cru(r, 8)) return 0;
  e->flags = r.eax;
  // One detail byte for each of the first four event flags, lowest byte first; the fifth, for flag
  // 0x10, comes from ecx below.
  for (int i = 0; i < 4; ++i) e->detail[i] = static_cast<std::uint8_t>(r.ebx >> (8 * i));
  e->ecx = r.ecx;
  e->edx = r.edx;
  e->detail[4] = static_cast<std::uint8_t>(r.ecx);
  return 1;
}

std::uint8_t ResMemCRUGetCapabilities(std::uint32_t* out) {
  RomCallRegs r;
  if (!cru(r, 9)) return 0;
  *out = r.eax;
  return 1;
}

// ---- configuration ----

std::uint8_t GetResMemSupportInfo(AsmData* a) {
  std::uint32_t caps = 0;
  if (ResMemCRUGetCapabilities(&caps) == 0) return 0;
  ResMemFeature& m = a->resmem;
  // The slots do not follow the bit order: bits 0, 2, 4 and 1 go to slots 0, 1, 2 and 3. An answer
  // of 5 therefore sets slots 0 and 1.
  m.capability[0] = caps & 1;
  m.capability[1] = (caps >> 2) & 1;
  m.capability[2] = (caps >> 4) & 1;
  m.capability[3] = (caps >> 1) & 1;
  return 1;
}

std::uint8_t GetResMemConfig(AsmData* a) {
  std::uint32_t v = 0;
  if (ResMemCRUQuery(&v) == 0) return 0;
  ResMemFeature& m = a->resmem;
  // Each answer from 0 to 4 sets one flag, with 0 and 2 sharing the first. A larger answer sets
  // none and still returns 1. Flags set earlier are not cleared here.
  if (v == 0 || v == 2) m.config[0] = 1;
  if (v == 4) m.config[1] = 1;
  if (v == 3) m.config[2] = 1;
  if (v == 1) m.config[3] = 1;
  return 1;
}

std::uint8_t GetCartridgeInfo(AsmData* a) {
  std::lock_guard<std::recursive_mutex> g(lock());
  if (!smbios_available()) return 0;
  ResMemFeature& m = a->resmem;
  std::uint32_t count = OSPtrs.CountSMBIOSRecordsByType != nullptr ? OSPtrs.CountSMBIOSRecordsByType(16) : 0;
  // Cut down before it is stored, since board_count bounds the walks over boards[].
  if (count > kResMemBoards) {
    warn_bound(m);
    count = kResMemBoards;
  }
  m.board_count = count;
  std::uint8_t answer = 1;
  if (m.protected_mode) {
    const Smb first = structure(16, 0);
    // Byte 4 of a type 16 structure is the location, and 3 means the system board. Boards are then
    // numbered from 0, otherwise from 1. A missing structure reads as 0 and so gives base 1.
    const std::uint32_t base = first.u8(4) != 3 ? 1 : 0;
    m.largest_sockets = 0;
    for (std::uint32_t i = 0; i < m.board_count; ++i) {
      ResMemBoard& b = m.boards[i];
      b.number = base + i;
      std::uint32_t status = 0;
      std::uint8_t flags[4] = {};
      // The number is already set, but without an answer from the ROM the board keeps its earlier
      // present state.
      if (ResMemCRUGetBoardStatus(&status, flags, b.number) == 0) continue;
      // Status 0 and 4 count as present and 2 as absent; other values leave the board as it was.
      if (status == 0 || status == 4) {
        b.present = 1;
        b.mirror_lost = 0;
        const Smb s = structure(16, i);
        if (!s.ok()) {
          // The failure is remembered for the return value, but the remaining boards are still
          // filled in.
          answer = 0;
          continue;
        }
        b.max_capacity = s.u32(7);
        b.socket_count = bounded_sockets(m, s.u16(13));
        if (b.socket_count > m.largest_sockets) m.largest_sockets = b.socket_count;
      } else if (status == 2) {
        b.present = 0;
      }
    }
    return answer;
  }
  // Outside protected mode the ROM is not asked about boards: the first memory array stands for a
  // single board 0 that is taken as present.
  ResMemBoard& b = m.boards[0];
  b.number = 0;
  b.present = 1;
  const Smb s = structure(16, 0);
  if (!s.ok()) return 0;
  b.max_capacity = s.u32(7);
  b.socket_count = bounded_sockets(m, s.u16(13));
  m.largest_sockets = b.socket_count;
  return 1;
}

std::uint8_t GetSocketInfo(AsmData* a) {
  std::lock_guard<std::recursive_mutex> g(lock());
  ResMemFeature& m = a->resmem;
  // The sums are cleared here but not rebuilt. Callers must run GetMemoryCapacities afterwards, or
  // they stay at 0.
  m.total_mb = m.active_mb = m.spare_mb = 0;
  if (!smbios_available()) return 0;
  std::uint8_t answer = 1;
  if (m.protected_mode) {
    for (std::uint32_t i = 0; i < m.board_count && i < kResMemBoards; ++i) {
      ResMemBoard& b = m.boards[i];
      if (!b.present) continue;
      for (std::uint32_t j = 0; j < b.socket_count && j < kResMemSockets; ++j) {
        ResMemDimm& d = b.sockets[j];
        // DIMM numbers start at 1 while the array starts at 0; the ROM is asked by number.
        d.number = j + 1;
        std::uint32_t status = 0;
        std::uint8_t byte_a = 0, use = 0;
        if (ResMemCRUGetModuleStatus(&status, &byte_a, &use, b.number, j + 1) == 0) continue;
        if (status == 2) {
          d.present = 0;
          continue;
        }
        d.present = 1;
        // This relies on the type 17 structures being listed board by board with equal socket
        // counts. With 4 sockets per board, the third socket of the second board is structure 2 +
        // 4 * 1 = 6.
        const Smb s = structure(17, j + b.socket_count * i);
        if (!s.ok()) {
          answer = 0;
          continue;
        }
        fill_dimm(m, d, s);
        // The first DIMM with a non-zero speed sets the common speed, and later calls keep it.
        if (m.speed == 0) m.speed = d.speed;
      }
    }
    return answer;
  }
  ResMemBoard& b = m.boards[0];
  for (std::uint32_t j = 0; j < b.socket_count && j < kResMemSockets; ++j) {
    ResMemDimm& d = b.sockets[j];
    d.number = j + 1;
    const Smb s = structure(17, j);
    if (!s.ok()) {
      answer = 0;
      continue;
    }
    fill_dimm(m, d, s);
    // There is no module status from the ROM in this branch, so a non-zero size is what marks a
    // DIMM as present.
    d.present = d.size_mb != 0 ? 1 : 0;
  }
  return answer;
}

// Rebuilds the sums of each board and of the whole system, plus the spare flags, from the DIMM
// sizes already stored and the use the ROM reports now. With 512 MB active, 512 MB spare and 256
// MB in another use, the total is 1280, active 512 and spare 512. The return value is 0 in every
// case.
std::uint8_t GetMemoryCapacities(AsmData* a) {
  std::lock_guard<std::recursive_mutex> g(lock());
  ResMemFeature& m = a->resmem;
  m.total_mb = m.active_mb = m.spare_mb = 0;
  for (std::uint32_t i = 0; i < m.board_count && i < kResMemBoards; ++i) {
    ResMemBoard& b = m.boards[i];
    b.total_mb = b.active_mb = b.spare_mb = 0;
    if (!b.present) continue;
    for (std::uint32_t j = 0; j < b.socket_count && j < kResMemSockets; ++j) {
      ResMemDimm& d = b.sockets[j];
      if (!d.present) {
        d.spare = 0;
        continue;
      }
      b.total_mb += d.size_mb;
      m.total_mb += d.size_mb;
      std::uint32_t status = 0;
      std::uint8_t byte_a = 0, use = 0;
      // By now the size is already in the totals; without an answer it joins neither the active
      // nor the spare sum, and the spare flag keeps its last value.
      if (ResMemCRUGetModuleStatus(&status, &byte_a, &use, b.number, d.number) == 0) continue;
      if (use == 2) {
        b.active_mb += d.size_mb;
        m.active_mb += d.size_mb;
        d.spare = 0;
      } else if (use == 1) {
        b.spare_mb += d.size_mb;
        m.spare_mb += d.size_mb;
        d.spare = 1;
      }
    }
  }
  return 0;
}

// Turns a board number into an index into boards[]. The two differ when numbering starts at 1:
// number 1 is then index 0. *index is written only on success.
std::uint8_t FindIndexForCartridgeNumber(AsmData* a, std::uint32_t number, std::uint32_t* index) {
  const ResMemFeature& m = a->resmem;
  for (std::uint32_t i = 0; i < m.board_count && i < kResMemBoards; ++i)
    if (m.boards[i].number == number) {
      *index = i;
      return 1;
    }
  return 0;
}

// Here board is the index found by FindIndexForCartridgeNumber, not the board number, while number
// is the DIMM's own number.
std::uint8_t FindIndexForDimmNumber(AsmData* a, std::uint32_t board, std::uint32_t number, std::uint32_t* index) {
  if (board >= kResMemBoards) return 0;
  const ResMemBoard& b = a->resmem.boards[board];
  for (std::uint32_t j = 0; j < b.socket_count && j < kResMemSockets; ++j)
    if (b.sockets[j].number == number) {
      *index = j;
      return 1;
    }
  return 0;
}

void ResMemPlainModeConfig(AsmData* a) {
  std::lock_guard<std::recursive_mutex> g(lock());
  a->resmem.protected_mode = 0;
  if (GetResMemConfig(a) == 1) {
    // Set without asking the ROM for its capabilities; an answered configuration query is enough
    // in this mode.
    a->resmem.capability[0] = 1;
    GetCartridgeInfo(a);
    GetSocketInfo(a);
    GetMemoryCapacities(a);
  }
}

// ---- the event signal ----

std::uint8_t ReadResMemGPI(AsmData* a) {
  const AccessDescriptor& d = feature(a).item.slot[kSlotMonitor];
  if (d.kind() != kKindAsic || d.subtype() != 2 || !a->asic.accessible()) return 0;
  const std::uint8_t line = d.b[2];
  const std::uint32_t levels = line < 32 ? a->asic.rd(0x40) : a->asic.rd(0x60);
  const std::uint8_t bit = (levels >> (line % 32)) & 1;
  const std::uint8_t polarity = (d.b[3] >> 5) & 1;
  return polarity == 0 ? bit : static_cast<std::uint8_t>(bit ^ 1);
}

void ResetResMemGPO(AsmData* a) { SetupScanOutput(a, feature(a).item.slot[4]); }

// ---- handlers ----

std::uint8_t HandlerInsrtMem(AsmData* a, std::uint8_t index, FtrEntry* entry) {
  static const FtrInsertOps kOps{fill, fill, fill, nullptr};
  return OsHndHandlerInsrt(a, &feature(a).item, index, entry, &kOps);
}

std::uint8_t HandlerInitMem(AsmData* a, std::uint8_t index) {
  DataTable& t = a->table;
  // The record must already be marked as configured, and the common initialisation must succeed,
  // before state is changed here.
  if ((t.u8(kRec + 3) & kConfigured) == 0) return 0;
  if (OsHndHandlerInitialize(a, &feature(a).item, index) != 1) return 0;
  std::lock_guard<std::recursive_mutex> g(lock());
  t.set_u8(kRec + 3, t.u8(kRec + 3) | kInitialised);
  t.set_u8(kRec + 1, t.u8(kRec + 1) | 1);
  ResMemFeature& m = a->resmem;
  // Must be set before the calls below, because GetCartridgeInfo and GetSocketInfo choose their
  // branch by it.
  m.protected_mode = 1;
  GetResMemSupportInfo(a);
  GetResMemConfig(a);
  // The order matters: sockets need each board's number, presence and socket count, and capacities
  // need the DIMM sizes. The results are not checked, so a failed ROM query does not make the
  // initialisation fail.
  GetCartridgeInfo(a);
  GetSocketInfo(a);
  GetMemoryCapacities(a);
  for (auto& b : m.boards) b.event_state = 0;
  OSC_OutErr(kMsgTrace, "\nResilient memory detected: %d boards", static_cast<int>(m.board_count));
  return 1;
}

std::uint8_t HandlerEnableMem(AsmData* a, std::uint8_t, std::uint8_t x, std::uint8_t y, std::uint8_t act) {
  OSC_OutErr(kMsgTrace, "\n********* ENABLING  RESMEM ************");
  return BasicFeatureEnable(a, kRec, &feature(a).item, x, y, act);
}

std::uint8_t HandlerDisableMem(AsmData* a, std::uint8_t index, std::uint8_t x, std::uint8_t y, std::uint8_t act) {
  OSC_OutErr(kMsgTrace, "\n********* DISABLE %d RESMEM ************", index);
  return BasicFeatureDisable(a, kRec, &feature(a).item, x, y, act);
}

void HandlerProcessMemEvent(FtrDispatchRecord* r) {
  AsmData* a = r->data;
  std::lock_guard<std::recursive_mutex> g(lock());
  ResMemFeature& m = a->resmem;
  ResMemEvent e;
  // The event is fetched before the line is tested, so the ROM is asked even when the signal is
  // inactive. When either fails, nothing is logged and the output is not reset.
  if (ResMemCRUGetEvent(&e) == 0 || ReadResMemGPI(a) == 0) return;
  const bool single = m.board_count < 2;
  // With fewer than two boards, entries logged through this helper use index 0 whatever board
  // number the event gives.
  auto index_of = [single](std::uint32_t board) { return single ? 0u : board; };
  std::uint32_t bi = 0;
  if (e.flags & 0x01) {
    // Bits 7 and 6 are the board, bit 5 selects the kind of entry and bits 4 to 0 are the module.
    // 0x83 means board 2, module 3; 0xA3 is the same module with bit 5 set, logged as 3 + 64 = 67.
    const std::uint8_t d = e.detail[0];
    const std::uint32_t board = d >> 6, module = d & 0x1F;
    if (FindIndexForCartridgeNumber(a, board, &bi)) {
      if ((d & 0x20) == 0) {
        log(a, 4, 0, index_of(board), module);
        std::uint32_t di = 0;
        if (FindIndexForDimmNumber(a, bi, module, &di)) m.boards[bi].sockets[di].error = 1;
      } else {
        log(a, 13, 0, index_of(board), module + 64);
      }
      m.boards[bi].event_state = 1;
    }
  }
  if (e.flags & 0x02) {
    const std::uint8_t d = e.detail[1];
    const std::uint32_t board = d >> 6, module = d & 0x1F;
    if ((d & 0x20) == 0)
      log(a, 16, 0, index_of(board), module);
    else
      log(a, 17, 0, index_of(board), module + 64);
    log(a, 3, 0, board, 0);
    if (FindIndexForCartridgeNumber(a, board, &bi)) m.boards[bi].event_state = 1;
    // The event may have changed which DIMMs are active or spare, so the sums are read anew.
    GetMemoryCapacities(a);
  }
  if (e.flags & 0x04) {
    const std::uint8_t d = e.detail[2];
    const std::uint32_t board = d >> 6;
    // With bit 5 set no single module is named, and 255 is logged in its place.
    log(a, 14, 0, index_of(board), (d & 0x20) ? 255u : (d & 0x1Fu));
    if (FindIndexForCartridgeNumber(a, board, &bi)) m.boards[bi].event_state = 1;
    GetMemoryCapacities(a);
  }
  if (e.flags & 0x08) {
    const std::uint8_t d = e.detail[3];
    // From here on the detail byte has another layout: the board in the low three bits and
    // conditions in bits 3 to 5. 0x0A is board 2 with a bit of 0x18 set, which ends in event_state
    // 3.
    const std::uint32_t board = d & 7;
    log(a, 1, 0, board, 0);
    if (FindIndexForCartridgeNumber(a, board, &bi)) {
      ResMemBoard& b = m.boards[bi];
      b.event_state = 0;
      if (d & 0x18) {
        log(a, 18, 0, board, 255);
        b.event_state = 3;
      } else if ((d & 0x20) == 0) {
        // A repair is logged only if a removal had set mirror_lost, so this test must come before
        // the flag is cleared.
        if (b.mirror_lost) log(a, 3, HealthEventAction::kRepair, board, 0);
        b.present = 1;
        b.mirror_lost = 0;
      }
    }
    // Sockets before capacities: GetSocketInfo refreshes which DIMMs are present and their sizes,
    // and also clears the sums.
    GetSocketInfo(a);
    GetMemoryCapacities(a);
  }
  if (e.flags & 0x10) {
    const std::uint8_t d = e.detail[4];
    const std::uint32_t board = d & 7;
    log(a, 2, 0, board, 0);
    if (FindIndexForCartridgeNumber(a, board, &bi)) {
      ResMemBoard& b = m.boards[bi];
      // event_state 1 comes from the first three branches; on such a board the second entry is
      // left out.
      if (b.event_state != 1) log(a, 3, 0, board, 0);
      b.present = 0;
      b.mirror_lost = 1;
    }
    GetSocketInfo(a);
    GetMemoryCapacities(a);
  }
  ResetResMemGPO(a);
}

std::uint8_t ResMemOnlineSpareMemorySwitchover(std::uint32_t board) {
  std::lock_guard<std::recursive_mutex> g(lock());
  std::uint32_t v = 0;
  // The switch-over is requested only when the configuration answer is 0 and the subsystem status
  // is 2. In other cases 0 is returned and the ROM is not asked to switch.
  if (ResMemCRUQuery(&v) == 0 || v != 0) return 0;
  if (ResMemCRUGetSubsystemStatus(&v) == 0 || v != 2) return 0;
  return ResMemCRUPerformSwitchover(&v, board);
}

// ---- data-table replies ----

std::uint8_t ResMemGetConfig(AsmData* a, std::uint8_t* rec) {
  std::lock_guard<std::recursive_mutex> g(lock());
  const ResMemFeature& m = a->resmem;
  // The caller's record must hold at least 100 bytes; the last word written starts at 96.
  std::memset(rec, 0, 100);
  put32(rec, 0, m.largest_sockets);
  put32(rec, 4, m.board_count);
  put32(rec, 8, m.capability[1]);
  put32(rec, 16, m.capability[0]);
  put32(rec, 20, m.capability[2]);
  put32(rec, 28, m.config[0]);
  put32(rec, 32, m.config[1]);
  put32(rec, 84, m.protected_mode);
  put32(rec, 88, m.protected_mode ? m.config[3] : 0);
  put32(rec, 92, m.capability[3]);
  put32(rec, 96, m.config[2]);
  return 0;
}

std::uint8_t ResMemGetStatus(AsmData* a, std::uint8_t* rec) {
  std::lock_guard<std::recursive_mutex> g(lock());
  ResMemFeature& m = a->resmem;
  std::uint32_t code = 0, v = 0;
  if (m.protected_mode) {
    if (ResMemCRUGetSubsystemStatus(&v) == 1) {
      // The same status gives different codes depending on the configuration: status 1 becomes 7
      // with config[0], 5 with config[1] or config[2], and 0 otherwise. A failed query also leaves
      // the code at 0.
      if (v == 0)
        code = 11;
      else if (v == 1)
        code = m.config[0] ? 7 : (m.config[1] || m.config[2]) ? 5 : 0;
      else if (v == 2 || v == 3)
        code = 8;
      else
        code = m.config[0] ? 6 : 0;
    }
    put32(rec, 4, m.speed);
    // The sums are refreshed first, so the three words below reflect the present use of the DIMMs.
    GetMemoryCapacities(a);
    put32(rec, 8, m.spare_mb);
    put32(rec, 12, m.active_mb);
    put32(rec, 16, m.total_mb);
  } else {
    if (ResMemCRUQuery(&v) == 1) {
      if (v == 0) {
        std::uint32_t s = 0;
        if (ResMemCRUGetSubsystemStatus(&s) == 1) code = s == 1 || s == 3 ? 8 : 7;
      } else if (v == 1) {
        code = 4;
      }
    }
    // A fixed value, since GetSocketInfo fills in m.speed only in protected mode. The three
    // capacity words are not written in this branch.
    put32(rec, 4, 133);
  }
  put32(rec, 0, code);
  return 0;
}

namespace {
// The first word of the request is a board number, not an index. Null means that protected mode is
// off or the number is unknown, and the replies then return 1. The caller holds the lock for as
// long as it uses the pointer.
ResMemBoard* board_of(AsmData* a, const std::uint8_t* rec) {
  std::uint32_t bi = 0;
  if (!a->resmem.protected_mode || FindIndexForCartridgeNumber(a, get32(rec, 0), &bi) == 0) return nullptr;
  return &a->resmem.boards[bi];
}
ResMemDimm* dimm_of(AsmData* a, const std::uint8_t* rec, ResMemBoard** board) {
  std::uint32_t bi = 0, di = 0;
  if (!a->resmem.protected_mode || FindIndexForCartridgeNumber(a, get32(rec, 0), &bi) == 0 ||
      FindIndexForDimmNumber(a, bi, get32(rec, 4), &di) == 0)
    return nullptr;
  *board = &a->resmem.boards[bi];
  return &a->resmem.boards[bi].sockets[di];
}
}  // namespace

std::uint8_t ResMemGetCartridgeConfig(AsmData* a, std::uint8_t* rec) {
  std::lock_guard<std::recursive_mutex> g(lock());
  ResMemBoard* b = board_of(a, rec);
  if (b == nullptr) return 1;
  put32(rec, 4, b->socket_count);
  GetMemoryCapacities(a);
  put32(rec, 140, b->spare_mb);
  put32(rec, 144, b->active_mb);
  put32(rec, 148, b->total_mb);
  return 0;
}

std::uint8_t ResMemGetCartridgeStatus(AsmData* a, std::uint8_t* rec) {
  std::lock_guard<std::recursive_mutex> g(lock());
  ResMemBoard* b = board_of(a, rec);
  if (b == nullptr) return 1;
  std::uint32_t status = 0;
  std::uint8_t flags[4] = {};
  if (ResMemCRUGetBoardStatus(&status, flags, b->number) == 0) return 1;
  // Status 0 and 4 are reported as 2, status 2 as 0 and other values as 3.
  put32(rec, 4, status == 0 || status == 4 ? 2 : status == 2 ? 0 : 3);
  // The flags are filled only for status 0, so with config[2] set a board of another status also
  // reports 1 here.
  put32(rec, 8, a->resmem.config[2] && flags[2] == 0 ? 1 : 0);
  put32(rec, 12, b->event_state);
  put32(rec, 16, flags[1]);
  std::memset(rec + 56, 0xFF, 4);
  return 0;
}

std::uint8_t ResMemGetDimmConfig(AsmData* a, std::uint8_t* rec) {
  std::lock_guard<std::recursive_mutex> g(lock());
  ResMemBoard* b = nullptr;
  ResMemDimm* d = dimm_of(a, rec, &b);
  if (d == nullptr) return 1;
  put32(rec, 12, d->present);
  put32(rec, 54, d->form_factor);
  put32(rec, 58, d->memory_type);
  put32(rec, 62, d->size_mb);
  put32(rec, 66, d->speed);
  std::uint32_t status = 0;
  std::uint8_t byte = 0;
  // Byte 0 serves as a probe: the other 255 are read only if this call works with status 0. They
  // fill rec up to offset 381, so the record must be that long.
  if (ResMemCRUReadSPDByte(&status, &byte, b->number, d->number, 0) == 1) {
    const std::uint32_t valid = status == 0 ? 1 : 0;
    put32(rec, 122, valid);
    if (valid) {
      rec[126] = byte;
      for (std::uint32_t k = 1; k < 256; ++k) {
        std::uint8_t v = 0;
        std::uint32_t s = 0;
        if (ResMemCRUReadSPDByte(&s, &v, b->number, d->number, k) == 1) rec[126 + k] = v;
      }
      // These three words repeat bytes of the block just read, so they must be written after the
      // loop.
      put32(rec, 82, rec[126 + 14]);
      put32(rec, 74, rec[126 + 17]);
      put32(rec, 86, rec[126 + 18]);
    }
  }
  return 0;
}

std::uint8_t ResMemGetDimmStatus(AsmData* a, std::uint8_t* rec) {
  std::lock_guard<std::recursive_mutex> g(lock());
  ResMemBoard* b = nullptr;
  ResMemDimm* d = dimm_of(a, rec, &b);
  if (d == nullptr) return 1;
  put32(rec, 8, d->device_set);
  std::uint32_t status = 0;
  std::uint8_t byte_a = 0, use = 0;
  if (ResMemCRUGetModuleStatus(&status, &byte_a, &use, b->number, d->number) == 0) return 1;
  // The reply also updates the stored presence, which the next GetMemoryCapacities uses. Status 0
  // is reported as 2, 2 as 0, and 4 or 5 as 9; for other values the word at 12 and the presence
  // stay as they were.
  if (status == 0) {
    put32(rec, 12, 2);
    d->present = 1;
  } else if (status == 2) {
    put32(rec, 12, 0);
    d->present = 0;
  } else if (status == 4 || status == 5) {
    put32(rec, 12, 9);
    d->present = 1;
  }
  return 0;
}

}  // namespace vqxasm
