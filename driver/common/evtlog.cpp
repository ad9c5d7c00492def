// The integrated management log as the driver reaches it.
#include "driver/common/evtlog.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "driver/common/asmdata.h"
#include "driver/common/nodes.h"
#include "driver/common/osc.h"
#include "driver/common/rom.h"
#include "driver/linux/kasmw.h"
#include "platform/iml/iml_store.h"
#include "vqxci/linux/board_abi.h"

namespace vqxasm {

namespace {

constexpr std::uint32_t kLog = 0xE800, kReadNext = 0xE801, kModify = 0xE802, kClear = 0xE803, kReadAll = 0xE804;

// Entry fields are put together byte by byte, lowest first, so an entry needs no alignment. wr16
// keeps only the low 16 bits, which lets wr32 pass the full value: 0x12345678 is stored as 78 56
// 34 12.
std::uint16_t rd16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t rd32(const std::uint8_t* p) { return rd16(p) | static_cast<std::uint32_t>(rd16(p + 2)) << 16; }
void wr16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void wr32(std::uint8_t* p, std::uint32_t v) {
  wr16(p, v);
  wr16(p + 2, v >> 16);
}

bool log_enabled() {
  return pInstanceData != nullptr && pInstanceData->asm_data != nullptr &&
         (pInstanceData->asm_data->table.u8(12) & 0x04) != 0;
}

// The ROM's statuses as the log operation answers them.
std::uint32_t translate(std::uint32_t function, std::uint8_t status) {
  // One ROM status gives different answers by function: kNotFound is 2 for kLog, 4 for kModify and
  // 1 for the two reads; kBadLength is 7 for kLog and kModify, 3 for the reads. A status with no
  // case here passes through unchanged.
  if (status == torvex::iml::kNotFound) {
    if (function == kLog) return 2;
    if (function == kModify) return 4;
    if (function == kReadNext || function == kReadAll) return 1;
  }
  if (status == torvex::iml::kBadLength) {
    if (function == kLog || function == kModify) return 7;
    if (function == kReadNext || function == kReadAll) return 3;
  }
  return status;
}

void now(std::uint8_t* six) {
  std::uint8_t date[6] = {};
  OSC_ImlGetDate(date);
  std::memcpy(six, date, 6);
}

// The ASIC's log memory through its paged window: page register 0xA6 and the
// 32 bytes at 0x80.
class AsicLogMemory : public torvex::iml::Memory {
 public:
  explicit AsicLogMemory(const AsicRecord& asic) : asic_(asic) {}
  std::uint8_t get(std::uint16_t a) override {
    select(a);
    return asic_.rb(0x80 + (a % 32));
  }
  void put(std::uint16_t a, std::uint8_t v) override {
    select(a);
    asic_.wb(0x80 + (a % 32), v);
  }

 private:
  // Address 0x1234 is page 0x91 and offset 0x14, so it is reached at 0x94. The page register is
  // written only on a change of page; -1 matches no page, so the first access writes it. The
  // remembered page holds only while nothing else moves the register during this object's life.
  void select(std::uint16_t a) {
    const std::uint16_t page = static_cast<std::uint16_t>((a / 32) & 0x7FF);
    if (page != page_) asic_.ww(0xA6, page);
    page_ = page;
  }
  const AsicRecord& asic_;
  int page_ = -1;
};

}  // namespace

// ecx and edx are both input and output. They are written back whenever the call was made, even if
// the ROM reports an error, which EVT_OP_READ relies on to learn a length; if no call was made
// they keep their values and kNotOffered is returned.
std::uint8_t kasmevt_call_iml(std::uint32_t function, std::uint32_t ebx, std::uint32_t* ecx, std::uint32_t* edx,
                              std::uint8_t* buffer, std::size_t size, std::uint32_t* ebx_out) {
  const RomInterfaces* rom = pInstanceData != nullptr ? pInstanceData->rom : nullptr;
  if (rom == nullptr || rom->evt_copy == nullptr) return torvex::iml::kNotOffered;
  RomCallRegs regs;
  regs.eax = function;
  regs.ebx = ebx;
  regs.ecx = *ecx;
  regs.edx = *edx;
  regs.esi = reinterpret_cast<std::uint64_t>(buffer);
  regs.esi_size = static_cast<std::uint32_t>(size);
  const std::uint8_t made = OSC_MakeRomCall(&regs, rom->evt_copy, kRomCallDirect);
  OSC_MicroDelay(10000);
  if (made != 0) return torvex::iml::kNotOffered;
  *ecx = regs.ecx;
  *edx = regs.edx;
  if (ebx_out != nullptr) *ebx_out = regs.ebx;
  return regs.carry() || regs.ah() != 0 ? regs.ah() : 0;
}

std::uint8_t kasmevt_call_krid(std::uint32_t operation, std::uint32_t a, std::uint32_t b, const std::uint8_t* entry,
                               std::size_t area_size) {
  rjb_iml_record record{};
  record.one = 1;
  record.operation = operation;
  record.a = a;
  record.b = b;
  if (entry != nullptr && area_size >= 2) {
    // The entry's first word gives its length. It is cut to the caller's area, so nothing past it
    // is read, and then to the record's own space, so nothing past that is written: length 300 in
    // an area of 200 copies at most 200 bytes.
    std::size_t n = rd16(entry);
    if (n > area_size) n = area_size;
    if (n > sizeof record.entry) n = sizeof record.entry;
    std::memcpy(record.entry, entry, n);
  }
  return kasmw_log_to_RJB(&record);
}

namespace {

// Guards jalog_count and jalog_last together, so that EVT_JALOG reads a number and a count that
// belong to the same change.
std::mutex jalog_mutex;

// The JALOG counter follows every entry added or modified, by programs and by
// the driver itself; a clear starts it again (and tells the event records).
void count_change(std::uint32_t operation, bool changed, const std::uint8_t* entry) {
  if (pInstanceData == nullptr || pInstanceData->asm_data == nullptr) return;
  AsmData* d = pInstanceData->asm_data;
  std::lock_guard<std::mutex> g(jalog_mutex);
  if (operation == EVT_OP_CLEAR) {
    d->jalog_count = 0;
    d->jalog_last = 0xFFFFFFFFu;
    d->iml_clears.fetch_add(1);
  } else if (changed) {
    ++d->jalog_count;
    // For an added entry, bytes 2 to 5 hold the number log_operation wrote there, so the counting
    // must follow the operation.
    d->jalog_last = rd32(entry + 2);
  }
}

std::uint32_t log_operation(std::uint32_t operation, std::uint32_t a, std::uint32_t b, std::uint8_t* e,
                            std::size_t area, std::uint32_t* count, bool* changed, std::size_t same_data);

}  // namespace

// Checks that the log is enabled and the area has room for a head, then runs the operation and
// updates the counters. The changed flag starts as false, so it is defined after an early return
// too; it also tells a mark that found no match from one that was made, as both return 0.
std::uint32_t kasmevt_iml_log_area(std::uint32_t operation, std::uint32_t a, std::uint32_t b, std::uint8_t* e,
                                   std::size_t area, std::uint32_t* count, bool* changed_out, std::size_t same_data) {
  if (changed_out != nullptr) *changed_out = false;
  if (!log_enabled()) return kImlNotEnabled;
  if (e == nullptr || area < EVT_ENTRY_HEAD) return 7;
  bool changed = false;
  const std::uint32_t r = log_operation(operation, a, b, e, area, count, &changed, same_data);
  count_change(operation, changed, e);
  if (changed_out != nullptr) *changed_out = changed;
  return r;
}

namespace {

std::uint32_t log_operation(std::uint32_t operation, std::uint32_t a, std::uint32_t b, std::uint8_t* e,
                            std::size_t area, std::uint32_t* count, bool* changed, std::size_t same_data) {
  if (e == nullptr || area < EVT_ENTRY_HEAD) return 7;
  std::uint32_t ecx = rd16(e), edx = b;
  switch (operation) {
    case EVT_OP_ADD: {
      e[6] = 1;
      // Fields left at zero get defaults. The time at 12 must be filled before the one at 18,
      // which is copied from it when empty.
      if (rd32(e + 24) == 0) wr32(e + 24, 1);
      if (e[12] == 0) now(e + 12);
      if (e[18] == 0) std::memcpy(e + 18, e + 12, 6);
      const std::uint8_t s = kasmevt_call_iml(kLog, a, &ecx, &edx, e, area, nullptr);
      if (s != 0) return translate(kLog, s);
      // The number from the ROM is stored before the entry is passed on, so the copy sent by
      // kasmevt_call_krid carries it. That call's result is ignored: the entry is already logged.
      wr32(e + 2, edx);
      *changed = true;
      kasmevt_call_krid(1, a, b, e, area);
      return 0;
    }
    case EVT_OP_READ: {
      const std::uint8_t s = kasmevt_call_iml(kReadNext, a, &ecx, &edx, e, area, nullptr);
      // A buffer too small learns the length the entry needs.
      if (s == 0 || s == torvex::iml::kBadLength) wr16(e, ecx);
      if (s != 0) return translate(kReadNext, s);
      wr32(e + 2, edx);
      return 0;
    }
    case EVT_OP_MODIFY: {
      now(e + 18);
      const std::uint8_t s = kasmevt_call_iml(kModify, a, &ecx, &edx, e, area, nullptr);
      if (s != 0) return translate(kModify, s);
      *changed = true;
      kasmevt_call_krid(3, a, b, e, area);
      return 0;
    }
    case 4:
      return 0;
    case EVT_OP_CLEAR: {
      const std::uint8_t s = kasmevt_call_iml(kClear, a, &ecx, &edx, e, area, nullptr);
      kasmevt_call_krid(kClear, a, b, e, area);
      return s;
    }
    case EVT_OP_MARK: {
      // The given entry's head, and the free data that must match when asked
      // for (only as far as the given entry carries it).
      std::uint8_t kept[EVT_ENTRY_MAX];
      // A stated length shorter than a head counts as a head, and a longer one stops at the area's
      // end. The bytes are saved because the read below puts the logged entry over the caller's.
      const std::size_t given = rd16(e) < EVT_ENTRY_HEAD ? EVT_ENTRY_HEAD : std::min<std::size_t>(rd16(e), area);
      const std::size_t keep = std::min(given, sizeof kept);
      std::memcpy(kept, e, keep);
      std::uint32_t room = static_cast<std::uint32_t>(area > 0xFFFF ? 0xFFFF : area), number = b;
      const std::uint8_t r = kasmevt_call_iml(kReadNext, 0, &room, &number, e, area, nullptr);
      if (r != 0) {
        std::memcpy(e, kept, keep);
        return translate(kReadNext, r);
      }
      wr16(e, room);
      wr32(e + 2, number);
      // With same_data 16, the 16 bytes after the head must lie inside both the saved entry and
      // the one read before they are compared; if either is shorter, it counts as no match. Then,
      // as with a different number or different words at 8 and 10, the caller's bytes are put back
      // and 0 is returned with changed still false.
      const std::size_t compare = EVT_ENTRY_HEAD + same_data;
      if (rd32(e + 2) != rd32(kept + 2) || rd16(e + 8) != rd16(kept + 8) || rd16(e + 10) != rd16(kept + 10) ||
          (same_data != 0 && (compare > keep || compare > room ||
                               std::memcmp(e + EVT_ENTRY_HEAD, kept + EVT_ENTRY_HEAD, same_data) != 0))) {
        std::memcpy(e, kept, keep);
        return 0;
      }
      e[7] = static_cast<std::uint8_t>(a);
      now(e + 18);
      ecx = rd16(e);
      edx = number;
      const std::uint8_t s = kasmevt_call_iml(kModify, 0, &ecx, &edx, e, area, nullptr);
      if (s != 0) return translate(kModify, s);
      *changed = true;
      kasmevt_call_krid(6, a, b, e, area);
      return 0;
    }
    case EVT_OP_READ_ALL: {
      const std::uint8_t s = kasmevt_call_iml(kReadAll, a, &ecx, &edx, e, area, nullptr);
      if (s != 0) return translate(kReadAll, s);
      if (count != nullptr) *count = ecx;
      return 0;
    }
    default:
      return kImlNotEnabled;
  }
}

}  // namespace

std::uint32_t kasmevt_iml_log(std::uint32_t operation, std::uint32_t a, std::uint32_t b, EventLogEntry* entry) {
  return kasmevt_iml_log(operation, a, b, entry, nullptr);
}

std::uint32_t kasmevt_iml_log(std::uint32_t operation, std::uint32_t a, std::uint32_t b, EventLogEntry* entry,
                              bool* changed, std::size_t same_data) {
  // The structure is handled as raw bytes, so its layout must match the offsets used in
  // log_operation.
  return kasmevt_iml_log_area(operation, a, b, reinterpret_cast<std::uint8_t*>(entry), sizeof *entry, nullptr, changed,
                              same_data);
}

std::uint32_t kasmevt_check_passthrough(const std::uint8_t* block, std::size_t total) {
  // This test comes first: it keeps the reads below inside the block and the area from wrapping
  // below zero.
  if (total < sizeof(evt_passthrough_t) + EVT_ENTRY_HEAD || total > kPassThroughMax) return 7;
  const std::uint32_t operation = rd32(block + 4);
  const std::size_t area = total - sizeof(evt_passthrough_t);
  const std::uint32_t length = rd16(block + sizeof(evt_passthrough_t));
  switch (operation) {
    case EVT_OP_ADD:
    case EVT_OP_MODIFY:
      if (length < EVT_ENTRY_HEAD || length > EVT_ENTRY_MAX || length > area) return 7;
      return 0;
    case EVT_OP_READ:
    case EVT_OP_MARK:
    case EVT_OP_READ_ALL:
      // Reads and marks only need the length to fit the area, so 0 is accepted, while an add or a
      // modify needs at least a head.
      return length > area ? 7 : 0;
    default:
      return 0;
  }
}

int kasmc_evt_ioctl(unsigned command, unsigned long argument, InstanceData* inst) {
  AsmData* data = inst->asm_data;
  // With no data the flags are 0, so EVT_PRESENT and EVT_JALOG return before data is used.
  const std::uint8_t flags = data != nullptr ? data->table.u8(12) : 0;
  switch (command) {
    case EVT_PRESENT: {
      if ((flags & 1) == 0) return 1;
      const std::uint32_t enabled = (flags & 4) != 0 ? 1 : 0;
      return kasmw_put_ubuff(argument, &enabled, sizeof enabled) != 0 ? 1 : 0;
    }
    case EVT_JALOG: {
      if ((flags & 1) == 0) return 1;
      evt_jalog_t j{};
      {
        // The inner scope releases the lock before the copy to the caller's memory.
        std::lock_guard<std::mutex> g(jalog_mutex);
        j.last_number = data->jalog_last;
        j.count = data->jalog_count;
      }
      j.flags = flags;
      return kasmw_put_ubuff(argument, &j, sizeof j) != 0 ? 1 : 0;
    }
    case EVT_PASSTHROUGH: {
      evt_passthrough_t head;
      if (kasmw_get_ubuff(argument, &head, sizeof head) != 0) return 1;
      const std::size_t total = head.total_length;
      if (total < sizeof head + EVT_ENTRY_HEAD || total > kPassThroughMax) return -7;
      auto* block = static_cast<std::uint8_t*>(kasmw_malloc(total));
      if (block == nullptr) return 1;
      int result = 0;
      if (kasmw_get_ubuff(argument, block, total) != 0) {
        result = 1;
      } else {
        // The copy's own header counts from here on (the caller may change its memory meanwhile).
        wr32(block, static_cast<std::uint32_t>(total));
        std::uint32_t r = kasmevt_check_passthrough(block, total);
        const std::uint32_t operation = rd32(block + 4), a = rd32(block + 8), b = rd32(block + 12);
        std::uint32_t count = 0;
        if (r == 0) r = kasmevt_iml_log_area(operation, a, b, block + sizeof head, total - sizeof head, &count);
        // The count takes the place of b in the header and reaches the caller with the block.
        if (r == 0 && operation == EVT_OP_READ_ALL) wr32(block + 12, count);
        // The block goes back whatever the result; a failed copy fails the command.
        if (kasmw_put_ubuff(argument, block, total) != 0 && r == 0) r = 1;
        // Log results go back negated, so 7 becomes -7, while a plain 1 means that the block could
        // not be fetched or allocated.
        result = r == 0 ? 0 : -static_cast<int>(r);
      }
      kasmw_free(block, total);
      return result;
    }
    // Answers 1 like an unknown command, but without the warning.
    case 85:
      return 1;
    default:
      OSC_OutErr(kMsgWarning, " Unknown EVENT Command: 0x%x\n", command);
      return 1;
  }
}

// ---- the ASIC-kept log ----

std::uint8_t ImlInit(AsmData* data, std::uint8_t slot) {
  if (data == nullptr || slot >= 1) return 0;
  ImlRecord& r = data->iml[slot];
  if (!r.present || (r.state & kImlConfigured) == 0 || r.interface_type != 1) return 0;
  r.base = data->asic.log_start;
  r.end = data->asic.log_end;
  // An end of 0 is checked as 0x10000, the end of the 16-bit address range.
  if (!torvex::iml::Store::layout_ok(r.base, r.end == 0 ? 0x10000u : r.end)) return 0;
  r.threshold = (static_cast<std::uint32_t>(r.end) - r.base) * 4 / 5;
  r.state |= kImlLayoutSet;
  return 1;
}

void ImlFullValidateLog(AsmData* data, std::uint8_t slot) {
  if (data == nullptr || slot >= 1 || (data->iml[slot].state & kImlLayoutSet) == 0 || !data->asic.accessible()) return;
  ImlRecord& r = data->iml[slot];
  AsicLogMemory memory(data->asic);
  torvex::iml::Store store(memory, r.base, r.end);
  if (store.full_validate()) OSC_OutErr(kMsgTrace, "ImlFullValidateLog: log cleared\n");
  // Set whether or not the log had to be cleared, since ImlEventLog refuses a slot without it.
  r.state |= kImlValidated;
}

// Works only after ImlInit and then ImlFullValidateLog have set their bits. Before that, or while
// the ASIC is not accessible, kNotOffered is returned and the registers stay as they were;
// otherwise they are written back whatever the status.
std::uint32_t ImlEventLog(AsmData* data, std::uint8_t slot, std::uint32_t eax, std::uint32_t* ebx, std::uint32_t* ecx,
                          std::uint32_t* edx, std::uint8_t* buffer, std::size_t size) {
  constexpr std::uint8_t kAll = kImlConfigured | kImlLayoutSet | kImlValidated;
  if (data == nullptr || slot >= 1 || (data->iml[slot].state & kAll) != kAll || !data->asic.accessible())
    return torvex::iml::kNotOffered;
  ImlRecord& rec = data->iml[slot];
  AsicLogMemory memory(data->asic);
  torvex::iml::Store store(memory, rec.base, rec.end);
  torvex::iml::Regs r;
  r.eax = eax;
  r.ebx = *ebx;
  r.ecx = *ecx;
  r.edx = *edx;
  r.buffer = buffer;
  r.buffer_size = static_cast<std::uint32_t>(size);
  store.call(r);
  *ebx = r.ebx;
  *ecx = r.ecx;
  *edx = r.edx;
  return r.status;
}

}  // namespace vqxasm
