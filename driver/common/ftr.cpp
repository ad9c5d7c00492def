/*
 * Drives monitored features through a state machine and supplies the handlers and timing they
 * share. FtrDispatch moves a record from state to state, calling the function pointers of its
 * FtrEntry, and FtrRunPass calls it again after a pause until the pass ends. OsHndHandlerInsrt
 * reads a health item's descriptors, fills one template entry and files heap copies of it on the
 * ASIC record's interrupt, polling and blowout lists. The read, verify and present handlers work
 * on a FtrWorkBuffer holding cached chain bytes, two result words and an IIC failure flag. The
 * time windows decode one-byte limits, and BlowoutCheckState uses them to delay the return from
 * full fan speed.
 */
#include "driver/common/ftr.h"

#include "driver/common/features.h"

#include <cstring>
#include <new>

#include "driver/common/asic.h"
#include "driver/common/asmdata.h"
#include "driver/common/dt.h"
#include "driver/common/osc.h"

namespace vqxasm {

namespace {

// Sets ok to false when the OS layer has no clock service or the service answers zero; callers
// then leave their clocks untouched instead of using the returned time.
std::uint32_t now_seconds(bool* ok) {
  std::uint32_t t = 0;
  *ok = OSPtrs.GetTimeSecResolution != nullptr && OSPtrs.GetTimeSecResolution(&t) != 0;
  return t;
}

void trace_state(const char* text) { OSC_OutErr(kMsgTrace, "%s", text); }

// Pauses the pass: the OS layer's time-out service waits, and the record
// already holds the next state.
bool pause(std::uint32_t microseconds) {
  // A zero delay reports no pause, so the dispatcher goes straight on within the same call.
  if (microseconds == 0) return false;
  OSC_OutErr(kMsgTrace, "\nPausing for %lu microseconds ", static_cast<unsigned long>(microseconds));
  OSC_TimeOut(0, 0, microseconds);
  return true;
}

}  // namespace

// The low six bits are a count and the top two pick a power of ten: 0x45 is 5 with multiplier 10,
// giving 50. A zero count gives 0 whatever the multiplier, which the threshold functions treat as
// switched off.
std::uint32_t ConvertMultiplyerToUlong(std::uint8_t code) {
  static const std::uint32_t kMul[4] = {1, 10, 100, 1000};
  return (code & 0x3Fu) * kMul[code >> 6];
}

// The two result words sit at odd byte offsets, 267 and 271, so they are copied with memcpy; a
// cast to a 32-bit pointer would be a misaligned access.
std::uint32_t FtrWorkBuffer::first() const {
  std::uint32_t v;
  std::memcpy(&v, b + 267, 4);
  return v;
}
std::uint32_t FtrWorkBuffer::second() const {
  std::uint32_t v;
  std::memcpy(&v, b + 271, 4);
  return v;
}
void FtrWorkBuffer::set_first(std::uint32_t v) { std::memcpy(b + 267, &v, 4); }
void FtrWorkBuffer::set_second(std::uint32_t v) { std::memcpy(b + 271, &v, 4); }

// ---- the dispatch state machine ----

std::uint8_t FtrDispatch(FtrDispatchRecord* r) {
  // Indexed by state number, so the order must match the state constants. The range check at the
  // top of the loop has to come before the lookup.
  static const char* const kNames[16] = {
      "\nNEW_FTR_STATE",          "\nSETUP_FTR_STATE",         "\nCHECK_FTR_STATE",   "\nDATA_INIT_FTR_STATE",
      "\nREAD_DELAY_FTR_STATE",   "\nREAD_FTR_STATE",          "\nVERIFY_DELAY_FTR_STATE", "\nVERIFY_FTR_STATE",
      "\nPROCESS_FTR_STATE",      "\nSET_DELAY_FTR_STATE",     "\nSET_FTR_STATE",     "\nEND_FTR_STATE",
      "\nBLOWOUT_NEW_FTR_STATE",  "\nBLOWOUT_SETUP_FTR_STATE", "\nBLOWOUT_FTR_STATE", "\nBLOWOUT_END_FTR_STATE"};
  FtrEntry* e = r->entry;
  for (;;) {
    // An unknown state ends the pass without the callback. FtrRunPass stops on the same condition,
    // otherwise it would loop forever.
    if (r->state > BLOWOUT_END_FTR_STATE) {
      r->handled = 0;
      return 1;
    }
    if (r->state != CHECK_FTR_STATE) trace_state(kNames[r->state]);
    switch (r->state) {
      case NEW_FTR_STATE:
        r->handled = 0;
        r->verified = 0;
        // The low three bits of the entry's flags give the number of readings, 0 to 7. With 0 the
        // pass skips reading and verifying and goes from data initialisation to Process.
        r->ucCurrReadAndVerify = e != nullptr ? (e->flags & 7) : 0;
        r->state = SETUP_FTR_STATE;
        break;
      case SETUP_FTR_STATE:
        if (e != nullptr && e->Setup != nullptr) e->Setup(r);
        r->state = CHECK_FTR_STATE;
        break;
      case CHECK_FTR_STATE: {
        bool over = false;
        if (e != nullptr && e->ThresholdCheck != nullptr) {
          // The hold lives only for this block, so it has ended before the state changes and does
          // not span a pause. Process and Set are wrapped the same way.
          const DtTableHold table;
          over = e->ThresholdCheck(r) != 0;
        }
        // An exceeded threshold skips reading, Process and Set, but the pass still goes through
        // the end state, so the callback runs.
        r->state = over ? END_FTR_STATE : DATA_INIT_FTR_STATE;
        break;
      }
      case DATA_INIT_FTR_STATE:
        if (e != nullptr && e->DataInit != nullptr) e->DataInit(r);
        r->state = r->ucCurrReadAndVerify > 0 ? READ_DELAY_FTR_STATE : PROCESS_FTR_STATE;
        break;
      case READ_DELAY_FTR_STATE:
        // The next state is stored before pausing because the function returns during a pause; the
        // following call resumes from the record alone. Setting it afterwards would repeat the
        // delay.
        r->state = READ_FTR_STATE;
        if (e != nullptr && pause(e->read_delay)) return 1;
        break;
      case READ_FTR_STATE:
        OSC_OutErr(kMsgTrace, "\nucCurrReadAndVerify = %d", r->ucCurrReadAndVerify);
        // Each visit uses up one reading. With a count of 2 and a VerifyStatus, the path is read,
        // verify, read, verify, then a third visit with the count at 0, which decides between
        // Process and the end.
        if (r->ucCurrReadAndVerify != 0) {
          OSC_OutErr(kMsgTrace, "%s", "\nGoing to Read Status.....");
          --r->ucCurrReadAndVerify;
          if (e == nullptr || e->ReadStatus == nullptr) {
            r->state = END_FTR_STATE;
            break;
          }
          e->ReadStatus(r);
          // Without a VerifyStatus the reading counts as verified and the state stays at
          // READ_FTR_STATE, so remaining readings follow at once, without another read delay.
          if (e->VerifyStatus != nullptr)
            r->state = VERIFY_DELAY_FTR_STATE;
          else
            r->verified = 1;
        } else {
          r->state = r->verified != 0 ? PROCESS_FTR_STATE : END_FTR_STATE;
        }
        break;
      case VERIFY_DELAY_FTR_STATE:
        r->state = VERIFY_FTR_STATE;
        if (e != nullptr && pause(e->verify_delay)) return 1;
        break;
      case VERIFY_FTR_STATE:
        if (e != nullptr && e->VerifyStatus != nullptr) {
          OSC_OutErr(kMsgTrace, "%s", "\nGoing to Verify Status.....");
          // Overwritten on each round, so the last verification decides whether Process runs; an
          // earlier success does not carry over a later failure.
          r->verified = e->VerifyStatus(r);
          r->state = READ_FTR_STATE;
        } else {
          r->state = END_FTR_STATE;
        }
        break;
      case PROCESS_FTR_STATE:
        if (e != nullptr && e->Process != nullptr) {
          const DtTableHold table;
          e->Process(r);
        }
        r->state = SET_DELAY_FTR_STATE;
        break;
      case SET_DELAY_FTR_STATE:
        r->state = SET_FTR_STATE;
        if (e != nullptr && pause(e->set_delay)) return 1;
        break;
      case SET_FTR_STATE:
        if (e != nullptr && e->Set != nullptr) {
          const DtTableHold table;
          e->Set(r);
        }
        r->state = END_FTR_STATE;
        break;
      case END_FTR_STATE:
      case BLOWOUT_END_FTR_STATE:
        // The end state is left unchanged here, which is how FtrRunPass sees that the pass is
        // over. A pause returns the same value 1, so the state, not the return value, tells the
        // two apart.
        if (r->callback != nullptr) {
          OSC_OutErr(kMsgTrace, "%s", "\nUnixCallBack");
          r->callback(r);
        }
        return 1;
      // The blowout route has no delays and no threshold check, and it leaves handled and verified
      // as they were in the record.
      case BLOWOUT_NEW_FTR_STATE:
        r->state = BLOWOUT_SETUP_FTR_STATE;
        break;
      case BLOWOUT_SETUP_FTR_STATE:
        if (e != nullptr && e->Setup != nullptr) e->Setup(r);
        r->state = BLOWOUT_FTR_STATE;
        break;
      case BLOWOUT_FTR_STATE:
        if (e != nullptr && e->Blowout != nullptr) e->Blowout(r);
        r->state = BLOWOUT_END_FTR_STATE;
        break;
    }
  }
}

void FtrRunPass(FtrDispatchRecord* r, std::uint8_t start) {
  // The two routes end in different states, so the end is chosen from the starting state. A call
  // that returned early for a pause is simply followed by another.
  const std::uint8_t end = start == BLOWOUT_NEW_FTR_STATE ? BLOWOUT_END_FTR_STATE : END_FTR_STATE;
  r->state = start;
  do {
    FtrDispatch(r);
  } while (r->state != end && r->state <= BLOWOUT_END_FTR_STATE);
}

// ---- lists ----

std::uint8_t OsasmInsrtListFtr(FtrEntry** head, const FtrEntry* entry) {
  // The list owns a copy, so the caller can change and reuse its template after the call. The copy
  // goes to the tail, which keeps insertion order. If allocation fails the list is unchanged and
  // the result is 0.
  void* block = OSC_Malloc(sizeof(FtrEntry));
  if (block == nullptr) return 0;
  FtrEntry* copy = new (block) FtrEntry(*entry);
  copy->next = nullptr;
  copy->valid = 1;
  FtrEntry** at = head;
  while (*at != nullptr) at = &(*at)->next;
  *at = copy;
  return 1;
}

void OsasmCollapseFtrTable(FtrEntry** head) {
  // The cursor points at the link rather than the entry, so removing the head needs no special
  // case. After a removal it stays put, because the link already holds the next entry.
  for (FtrEntry** at = head; *at != nullptr;) {
    FtrEntry* e = *at;
    if (e->valid != 1) {
      *at = e->next;
      // The entry was built by placement new in an OSC_Malloc block, so it is destroyed explicitly
      // and the block returned with the size it was allocated with.
      e->~FtrEntry();
      OSC_Free(e, sizeof(FtrEntry));
    } else {
      at = &e->next;
    }
  }
}

void FreeFtrList(FtrEntry** head) {
  for (FtrEntry* e = *head; e != nullptr;) {
    // The link is saved first because the entry's memory is gone after the free.
    FtrEntry* next = e->next;
    e->~FtrEntry();
    OSC_Free(e, sizeof(FtrEntry));
    e = next;
  }
  *head = nullptr;
}

// ---- generic handlers ----

std::uint8_t OsHndInsrtGPI(AsmData* data, const AccessDescriptor* d, FtrEntry* entry) {
  AsicRecord& asic = data->asic;
  if (d->subtype() == 2) {
    const std::uint8_t line = d->b[2];
    if (line > 47) {
      OSC_OutErr(kMsgWarning, "GPI line %d in a feature's descriptor is above 47\n", line);
      return 0;
    }
    if (line == 32 && !asic.second_generation) return OsasmInsrtListFtr(&asic.ecc_list, entry);
    return OsasmInsrtListFtr(&asic.interrupt_lists[line], entry);
  }
  if (d->subtype() == 7) {
    // One descriptor can cover several lines: a mask of 0x12 puts separate copies on lists 1 and
    // 4. The result is non-zero once one copy is stored, and 0 for an empty mask.
    const std::uint32_t mask = d->u32(24);
    std::uint8_t any = 0;
    for (int i = 0; i < 32; ++i)
      if (mask & (1u << i)) any |= OsasmInsrtListFtr(&asic.interrupt_lists[i], entry);
    return any;
  }
  return 0;
}

namespace {
// Member slots of an ASIC group by its flags: bit 2 slot 2, bit 0 slot 0,
// bit 5 slot 4, bit 1 slot 1, bit 3 slot 5.
int group_members(std::uint16_t flags, int out[5]) {
  // The table order is also the output order: flags 0x05 give slots 2 and 0, in that order, with a
  // count of 2. The caller's array needs room for five.
  static const int kBits[5] = {2, 0, 5, 1, 3};
  static const int kSlots[5] = {2, 0, 4, 1, 5};
  int n = 0;
  for (int i = 0; i < 5; ++i)
    if (flags & (1u << kBits[i])) out[n++] = kSlots[i];
  return n;
}
}  // namespace

std::uint8_t OsHndHandlerInsrt(AsmData* data, HealthItem* item, std::uint8_t index, FtrEntry* t,
                               const FtrInsertOps* ops) {
  // The result is inverted compared with the insert functions: 0 means success. A failure is
  // remembered but does not stop the later sections, so polling and blowout entries can still be
  // filed.
  std::uint8_t failed = 0;
  bool last_ok = false;
  const AccessDescriptor& irq = item->slot[kSlotInterrupt];
  if (irq.kind() == kKindAsic) {
    int members[5];
    int n = 0;
    if (irq.subtype() == 1) {
      n = group_members(irq.u16(7), members);
    } else if (irq.subtype() == 2 || irq.subtype() == 7) {
      members[0] = kSlotInterrupt;
      n = 1;
    } else {
      failed = 1;
    }
    for (int i = 0; i < n; ++i) {
      const AccessDescriptor& m = item->slot[members[i]];
      // Group members that are not interrupt lines are passed over without counting as a failure.
      if (m.kind() != kKindAsic || (m.subtype() != 2 && m.subtype() != 7)) continue;
      // The same template serves each insertion and is not cleared between them, so values a
      // filler does not overwrite carry over into the next copy.
      t->index = index;
      if (ops != nullptr && ops->interrupt != nullptr) ops->interrupt(t);
      last_ok = OsHndInsrtGPI(data, &m, t) != 0;
      if (!last_ok) failed = 1;
    }
  } else if (irq.kind() == kKindEventGroup) {
    if (irq.subtype() == 1 && ((irq.b[2] >> 3) & 7) == 1) {
      t->index = index;
      if (ops != nullptr && ops->interrupt != nullptr) ops->interrupt(t);
      last_ok = OsasmInsrtListFtr(&data->asic.event_group_list, t) != 0;
      if (!last_ok) failed = 1;
    } else {
      failed = 1;
    }
  }
  const AccessDescriptor& poll = item->slot[kSlotPolling];
  if (poll.kind() == kKindAsic && poll.subtype() == 5) {
    t->index = index;
    if (ops != nullptr) {
      // Polling gets the combined functions only if the last interrupt insertion worked; otherwise
      // the entry is filled to work by polling alone.
      auto filler = last_ok ? ops->interrupt_polling : ops->polling_only;
      if (filler != nullptr) filler(t);
    }
    // Written after the filler has run, so the descriptor's values are the ones that reach the
    // list.
    t->asic_byte = poll.b[22];
    t->poll_interval = poll.b[20];
    if (OsasmInsrtListFtr(&data->asic.polling_list, t) == 0) failed = 1;
  }
  const AccessDescriptor& blow = item->slot[kSlotBlowout];
  if (blow.kind() == kKindAsic && blow.subtype() == 6) {
    t->index = index;
    if (ops != nullptr && ops->blowout != nullptr) ops->blowout(t);
    t->asic_byte = blow.b[23];
    if (OsasmInsrtListFtr(&data->asic.blowout_list, t) == 0) failed = 1;
  } else if (blow.kind() == kKindAsic && blow.subtype() == 4) {
    t->index = index;
    InsrtPemuSimpleBlowoutFuncs(t);
    if (OsasmInsrtListFtr(&data->asic.blowout_list, t) == 0) failed = 1;
  } else if (blow.kind() == kKindFanController && (blow.subtype() == 1 || blow.subtype() == 2)) {
    t->index = index;
    t->poll_interval = blow.b[12];
    if (blow.subtype() == 2)
      InsrtDhfBlowoutFuncs(t);
    else
      InsrtPemuBlowoutFuncs(t);
    if (OsasmInsrtListFtr(&data->asic.blowout_list, t) == 0) failed = 1;
  }
  return failed;
}

std::uint8_t OsHndHandlerInitialize(AsmData* data, HealthItem* item, std::uint8_t index) {
  OSC_OutErr(kMsgTrace, "\n******** INITIALIZING  %d *************", index);
  const AccessDescriptor& irq = item->slot[kSlotInterrupt];
  if (irq.kind() == kKindEventGroup) return irq.subtype() == 1 ? 1 : 0;
  if (irq.kind() != kKindAsic) return 0;
  if (irq.subtype() == 1) {
    int members[5];
    const int n = group_members(irq.u16(7), members);
    // A group without member lines has nothing to initialise and succeeds only if bit 6 of its
    // flags is set.
    if (n == 0) return (irq.u16(7) & 0x40) != 0 ? 1 : 0;
    std::uint8_t all = 1;
    // The compound AND does not short-circuit, so the remaining lines are still initialised after
    // one fails.
    for (int i = 0; i < n; ++i) all &= OsasmInitGPIO(data, &item->slot[members[i]]);
    return all;
  }
  if (irq.subtype() == 2 || irq.subtype() == 7) return OsasmInitGPIO(data, &irq);
  return 0;
}

std::uint8_t OsHndHandlerEnable(AsmData* data, HealthItem* item, std::uint8_t a, std::uint8_t b, std::uint8_t act,
                                std::uint8_t enable) {
  if (act == 0) return 1;
  const AccessDescriptor& s = item->slot[kSlotEnable];
  if (s.kind() == kKindEventGroup && s.subtype() == 1) return 1;
  if (s.kind() != kKindAsic || s.subtype() != 1) return 0;
  const std::uint16_t flags = s.u16(7);
  // The detect part starts as satisfied and the other as not, so a group offering neither a usable
  // monitor or interrupt member nor bit 6 reports failure.
  std::uint8_t part_a = 1, part_b = 0;
  if ((flags & 0x04) && a) part_a = OsHndEnable(data, &item->slot[kSlotDetect], enable);
  if ((flags & 0x01) && b) part_b = OsHndEnable(data, &item->slot[kSlotMonitor], enable);
  if ((flags & 0x10) && b) part_b = OsHndEnable(data, &item->slot[kSlotInterrupt], enable);
  // Bit 6 satisfies the second part by itself. It also excuses a failed detect line when enabling,
  // but not when disabling: flags 0x44 with a failing detect line give 1 for enable and 0 for
  // disable.
  if (flags & 0x40) {
    part_b = 1;
    if (enable) part_a = 1;
  }
  return part_a && part_b ? 1 : 0;
}

std::uint32_t OsHndHandlerRead(FtrDispatchRecord* r, const AccessDescriptor* d) {
  if (r->entry == nullptr || r->data == nullptr || r->work == nullptr) return 0;
  AsicRecord& asic = r->data->asic;
  FtrWorkBuffer& w = *r->work;
  // Flag bit 0 chooses AND over OR with the mask, and bit 1 keeps the value instead of reducing it
  // to 0 or 1. Byte 0x5A with mask 0x0F gives 0x0A for flags 3 and 1 for flags 1.
  auto combine = [](std::uint8_t byte, std::uint8_t mask, std::uint8_t flags) -> std::uint32_t {
    const std::uint32_t v = (flags & 1) ? (byte & mask) : (byte | mask);
    return (flags & 2) ? v : (v != 0 ? 1 : 0);
  };
  if (d->kind() == kKindAsic) {
    if (!asic.accessible()) return 0;
    if (d->subtype() == 7) {
      const std::uint32_t mask = d->u32(24), levels = asic.rd(0x40) & mask;
      std::uint32_t packed = 0;
      int k = 0;
      for (int i = 0; i < 32; ++i)
        if (mask & (1u << i)) packed |= ((levels >> i) & 1u) << k++;
      return packed;
    }
    if (d->subtype() == 2) {
      const std::uint8_t line = d->b[2];
      if (line > 63) return 0;
      return line < 32 ? (asic.rd(0x40) >> line) & 1 : (asic.rd(0x60) >> (line - 32)) & 1;
    }
    if (d->subtype() == 3) {
      // The chain is fetched once per work buffer and later descriptors take their bytes from it.
      // A zero answer leaves the flag clear, so the next descriptor tries the fetch again.
      if (w.chain_valid() == 0) {
        HwAccessRequest req;
        req.type = 2;
        req.length = d->b[11];
        req.data = w.chain();
        req.asic = &asic;
        req.data_block = r->data;
        w.chain_valid() = asic.pOSadvsm != nullptr ? asic.pOSadvsm(&req) : 0;
      }
      return combine(w.chain()[d->b[10]], d->b[12], d->b[9]);
    }
    return 0;
  }
  if (d->kind() == kKindIic && d->subtype() == 2) {
    if (d->b[4] & 0x08) return 0;
    const std::uint8_t master = d->b[3] > 3 ? 3 : d->b[3];
    IicMaster& m = r->data->iic[master];
    std::uint8_t byte = 0;
    if (!m.registered || IICSimpleRead(&m, &d->b[2], &byte, false, false) != 0) {
      // A failed read returns 0, which is also a legal reading; this flag is what lets
      // OsHndHandlerVerify tell them apart.
      w.iic_failed() = 1;
      return 0;
    }
    return combine(byte, d->b[5], d->b[4]);
  }
  return 0;
}

std::uint8_t OsHndHandlerVerify(FtrDispatchRecord* r) {
  if (r->data == nullptr || r->work == nullptr || r->entry == nullptr || r->work->iic_failed() != 0) return 0;
  if (r->entry->ReadStatus == nullptr) return 0;
  FtrWorkBuffer second;
  // The second reading goes into its own buffer so the first stays available for comparison. It is
  // given the first one's chain bytes, marked valid, so chain descriptors are not fetched again
  // while registers and IIC devices are read anew.
  std::memcpy(second.chain(), r->work->chain(), 256);
  second.chain_valid() = 1;
  // A shallow copy of the record is enough, since only its work pointer is redirected.
  FtrDispatchRecord again = *r;
  again.work = &second;
  r->entry->ReadStatus(&again);
  return r->work->iic_failed() == 0 && second.iic_failed() == 0 && std::memcmp(second.b + 267, r->work->b + 267, 4) == 0 &&
                 std::memcmp(second.b + 271, r->work->b + 271, 4) == 0
             ? 1
             : 0;
}

std::uint8_t OsHndHandlerPresent(const AccessDescriptor* d, FtrWorkBuffer* w) {
  const std::uint32_t reading = w->second();
  // Polarity set returns the hit itself and clear returns its inverse: reading 3 against expected
  // 3 gives 1 or 0. The value test hangs on the same flag bit that makes OsHndHandlerRead keep the
  // full byte, so the comparison needs that bit in both places.
  auto test = [reading](bool polarity, bool value_test, std::uint8_t expected) -> std::uint8_t {
    const bool hit = value_test ? reading == expected : reading != 0;
    return polarity ? hit : (value_test ? !hit : reading == 0);
  };
  // A descriptor of kind 0 has nothing to test and counts as present.
  if (d->kind() == 0) return 1;
  if (d->kind() == kKindAsic && d->subtype() == 2) return test((d->b[3] >> 5) & 1, false, 0);
  if (d->kind() == kKindAsic && d->subtype() == 3) return test((d->b[9] >> 2) & 1, (d->b[9] & 2) != 0, d->b[13]);
  if (d->kind() == kKindIic && d->subtype() == 2) return test((d->b[4] >> 2) & 1, (d->b[4] & 2) != 0, d->b[6]);
  return 0;
}

// ---- windows ----

std::uint8_t CheckTimeWindow(std::uint32_t window, std::uint32_t* last, std::uint32_t* acc) {
  // A last time of 0 means the window has not started, so that call only starts it. With a window
  // of 600 and calls at 1000, 1400 and 1700, the sum goes 0, 400, 700; the third call answers 3
  // and resets the sum. Without a clock reading nothing changes, and the next good call counts the
  // gap.
  bool ok;
  const std::uint32_t now = now_seconds(&ok);
  if (!ok) return 0;
  std::uint8_t answer = 0;
  if (*last == 0) {
    *acc = 0;
  } else {
    *acc += now - *last;
    if (*acc >= window) {
      *acc = 0;
      answer = 3;
    }
  }
  *last = now;
  return answer;
}

std::uint8_t CheckEventThreshold(std::uint32_t limit, std::uint32_t count, std::uint32_t* last, std::uint32_t* acc,
                                 std::uint32_t window) {
  // The count is tested before the clock, so once the limit is reached the window no longer
  // advances through this function.
  if (count >= limit) return 2;
  return CheckTimeWindow(window, last, acc) == 3 ? 1 : 0;
}

std::uint8_t ThresholdExceeded(std::uint8_t limit_code, std::uint32_t* count, std::uint32_t* last,
                               std::uint32_t* acc, std::uint8_t window_code) {
  // Returns 1 only when the count had already reached the limit before this call. With a limit of
  // 3 and an open window, three calls raise the count to 3 and the fourth returns 1. When the
  // window runs out, the count restarts at 0.
  const std::uint32_t limit = ConvertMultiplyerToUlong(limit_code);
  if (limit == 0) return 0;
  switch (CheckEventThreshold(limit, *count, last, acc, ConvertMultiplyerToUlong(window_code))) {
    case 2:
      return 1;
    case 1:
      *count = 0;
      return 0;
    default:
      *count += 1;
      return 0;
  }
}

std::uint8_t ThresholdPollingExceeded(std::uint8_t interval_code, std::uint32_t* last, std::uint32_t* acc) {
  const std::uint32_t interval = ConvertMultiplyerToUlong(interval_code);
  // A zero interval stops here and never touches the clock.
  return interval != 0 && CheckTimeWindow(interval, last, acc) == 3 ? 1 : 0;
}

namespace {

// The restore interval's clock: started when the conditions clear, and over
// once they stayed clear for the interval (0 meaning 600 s).
void start_restore_clock(BlowoutState& b) {
  bool ok;
  const std::uint32_t now = now_seconds(&ok);
  if (ok) {
    // Storing the present time rather than 0 makes the interval run from now; with 0 the next
    // check would merely start the window.
    b.last = now;
    b.accumulated = 0;
  }
}
bool restore_interval_over(BlowoutState& b) {
  // The default 0x7C decodes as 60 with multiplier 10, the 600 seconds.
  return ThresholdPollingExceeded(b.restore == 0 ? 0x7C : b.restore, &b.last, &b.accumulated) != 0;
}

// A temperature sensor in use whose last reading is past its threshold.
bool sensor_past_threshold(const AsmData* a) {
  for (std::size_t i = 0; i < kDtTempCount; ++i) {
    const std::size_t rec = kDtTempRecords + i * kDtTempRecordSize;
    if ((a->table.u8(rec + 3) & 1) != 0 && a->table.u8(rec + 16) != 0) return true;
  }
  return false;
}

// The modes the speed-controlled fans choose (3, 4) keep the active flag in
// step with the sensors: the fans that know only full speed (the fan
// controllers' alarm speeds, the supplies' fans) run at it while a sensor is
// past its threshold, and return once none has been for the restore
// interval. The machine is at risk: full speed wins over the condition
// count, which these modes use for the speed steps. True when it changed.
bool follow_overheat(AsmData* data) {
  BlowoutState& b = data->blowout;
  if (sensor_past_threshold(data)) {
    // Crossing the threshold again cancels a running restore, so the next clear spell has to last
    // the full interval from its own start.
    b.restoring = 0;
    if (b.active != 0) return false;
    b.active = 1;
    return true;
  }
  if (b.active == 0) return false;
  // The first clear call only starts the clock and leaves the active flag set; later calls test
  // the interval until it is over.
  if (b.restoring == 0) {
    start_restore_clock(b);
    b.restoring = 1;
    return false;
  }
  if (!restore_interval_over(b)) return false;
  b.active = 0;
  b.restoring = 0;
  return true;
}

}  // namespace

std::uint8_t BlowoutCheckState(AsmData* data) {
  BlowoutState& b = data->blowout;
  // Each check starts from default fan actions, so none are carried over from an earlier call.
  for (auto& e : b.actions) e = BlowoutState::FanCtlAction();
  switch (b.state) {
    case 0:
      // States 0 to 2 return 1 only when the active flag changes: on entering from 0 and on the
      // return from 2 to 0.
      if (b.active == 0 && b.count != 0) {
        b.active = 1;
        b.state = 1;
        return 1;
      }
      return 0;
    case 1:
      // The active flag stays set through state 2, so full speed continues while the restore
      // interval runs.
      if (b.active != 0 && b.count == 0) {
        start_restore_clock(b);
        b.state = 2;
      }
      return 0;
    case 2: {
      // A condition that returns during the interval goes back to state 1 without reporting a
      // change, as the active flag was never dropped. The clock starts afresh at the next
      // clearing.
      if (b.count != 0) {
        b.state = 1;
        return 0;
      }
      if (restore_interval_over(b)) {
        b.active = 0;
        b.state = 0;
        return 1;
      }
      return 0;
    }
    case 3:
      follow_overheat(data);
      return 1;
    case 4: {
      // The speed steps while the count stands; the full speed while it
      // holds and once more when it ends.
      const bool changed = follow_overheat(data);
      return b.count != 0 || b.active != 0 || changed ? 1 : 0;
    }
    default:
      return 0;
  }
}

}  // namespace vqxasm
