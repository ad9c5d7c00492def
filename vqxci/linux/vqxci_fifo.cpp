// Descriptor rings, control block and status texts of the board channel.
#include "vqxci/linux/vqxci.h"

#include <cstring>

namespace {

inline uint64_t load(const volatile uint64_t* p) {
  return __atomic_load_n(const_cast<const uint64_t*>(p), __ATOMIC_ACQUIRE);
}

inline bool cas(volatile uint64_t* word, uint64_t expected, uint64_t desired) {
  return VqxCiCasCode(word, static_cast<uint32_t>(expected), static_cast<uint32_t>(expected >> 32),
                      static_cast<uint32_t>(desired), static_cast<uint32_t>(desired >> 32)) != 0;
}

// A slot is emptied by setting its low 24 bits and adding one: the entry, ready
// and occupied bits become 0 and the generation count grows by one.
inline uint64_t emptied(uint64_t w) { return (w | 0xFFFFFF) + 1; }

const char* const kStatusText[] = {
    "Successful.",
    "VQXCIDRV driver is not loaded.",
    "Unable to locate the device on this system.",
    "Memory allocation error.",
    "Bad name for the target connection object.",
    "The requested number of descriptors is not supported.",
    "The requested descriptor size is not supported.",
    "Unable to map device's base address register (BAR).",
    "Unable to map device's doorbell base address.",
    "Unable to map device's shared ram base address.",
    "The device is not reporting a shared memory region.",
    "The requested channel priority is not supported.",
    "All channels are currently in use for the requested priority.",
    "All connection objects are currently in use.",
    "Unable to allocate host memory for the target channel.",
    "Unable to map channel's host memory into caller's address space.",
    "Unable to map channel's send descriptor pool into caller's address space.",
    "Unable to map channel's recv descriptor pool into caller's address space.",
    "Unable to map channel's doorbell aperature into caller's address space.",
    "The driver is unable to process the specified object type.",
    "The send fifo is full.",
    "The receive fifo is empty.",
    "The requested message size is larger than the target descriptor size.",
    "The channel is still in use by 1 or more processes.",
    "Access to the requested channel is denied.",
    "The requested channel cannot be opened because it is marked for deletion.",
    "A valid key must be specified to open a channel.",
    "The device signature does not match this version of the VQXCIDRV driver.",
    "There are no channels pending service of the receive fifo.",
    "A signal event could not be created for a channel.",
    "A connection to the channel's event signal could not be obtained.",
    "The requested function is not implemented.",
    "The channel has no more pending waiters to alert.",
    "The requested function for the target channel only supports polling.",
    "The routine timedout without completing the request.",
    "The channel interface is not initialized.",
    "The adapter is not responding to a channel request.",
    "The caller's environment context is not valid for this function.",
    "The target channel has been disconnected due to an adapter reset.",
    "An invalid parameter was passed to this routine.",
    "Error code not supported.",
};
static_assert(sizeof(kStatusText) / sizeof(kStatusText[0]) == VqxCiErrMax + 1);

// Snapshot of the tail and the two slots an enqueue looks at, consistent as of
// one moment (read twice, equal both times).
struct TailView {
  uint64_t tail, slot, next;
};
TailView tail_view(VQXCIFIFO* f, VQXCIFIFOBAR fifo, uint64_t mask) {
  for (;;) {
    TailView v;
    v.tail = load(&f->tail);
    v.slot = load(&fifo[v.tail & mask]);
    v.next = load(&fifo[(v.tail + 1) & mask]);
    if (load(&f->tail) == v.tail && load(&fifo[v.tail & mask]) == v.slot &&
        load(&fifo[(v.tail + 1) & mask]) == v.next)
      return v;
  }
}

struct HeadView {
  uint64_t head, tail, prev, slot;
};
HeadView head_view(VQXCIFIFO* f, VQXCIFIFOBAR fifo, uint64_t mask) {
  for (;;) {
    HeadView v;
    v.head = load(&f->head);
    v.tail = load(&f->tail);
    v.prev = load(&fifo[(v.head - 1) & mask]);
    v.slot = load(&fifo[v.head & mask]);
    if (load(&f->head) == v.head && load(&f->tail) == v.tail &&
        load(&fifo[(v.head - 1) & mask]) == v.prev && load(&fifo[v.head & mask]) == v.slot)
      return v;
  }
}

// The slot index mask of a ring: from the header for the ring calls, from the
// control block for the packet calls (the header lies in memory the board
// writes, so a channel never takes its ring size from there).
uint64_t header_mask(VQXCIFIFOBAR fifo) { return VqxCiFifoHeader(fifo)->imask; }
uint64_t ctrl_mask(uint64_t ctrl) { return VqxCiCtrlSlots(ctrl) - 1; }

// Dequeue and the emptiness test share the snapshot and the clean-up of the
// slot before the head. With take false nothing is taken: the result tells
// whether the head slot holds a ready entry.
bool fifo_take(VQXCIFIFOBAR fifo, VQXCIENTRY* entry, bool take, uint64_t mask) {
  VQXCIFIFO* f = VqxCiFifoHeader(fifo);
  for (;;) {
    HeadView v = head_view(f, fifo, mask);
    if (v.prev & VQXCI_SLOT_OCCUPIED) cas(&fifo[(v.head - 1) & mask], v.prev, emptied(v.prev));
    if (!(v.slot & VQXCI_SLOT_READY)) return false;
    if (!take) return true;
    if (v.head == v.tail) {
      // The producer filled the slot but has not moved the tail yet.
      cas(&f->tail, v.tail, v.tail + 1);
      continue;
    }
    if (!cas(&f->head, v.head, v.head + 1)) continue;
    cas(&fifo[v.head & mask], v.slot, emptied(v.slot));
    if (entry) *entry = static_cast<VQXCIENTRY>(v.slot & VQXCI_SLOT_ENTRY);
    return true;
  }
}

// Moves the tail past slots that another producer filled but has not passed
// yet. False when the ring is occupied all round: no ring in order ever is,
// but one that the other side wrote over could be, and must not hold the
// caller for ever; it counts as full.
bool free_tail(VQXCIFIFO* f, VQXCIFIFOBAR fifo, uint64_t mask, TailView* out) {
  uint64_t moved = 0;
  for (;;) {
    *out = tail_view(f, fifo, mask);
    if (!(out->slot & VQXCI_SLOT_OCCUPIED)) return true;
    if (cas(&f->tail, out->tail, out->tail + 1) && ++moved > mask) return false;
  }
}

// Enqueue with a given merge value and slot mask.
bool enqueue(VQXCIFIFOBAR fifo, VQXCIENTRY entry, uint64_t merge, uint64_t mask) {
  VQXCIFIFO* f = VqxCiFifoHeader(fifo);
  const uint64_t value = (entry & VQXCI_SLOT_ENTRY) | merge;
  for (;;) {
    TailView v;
    if (!free_tail(f, fifo, mask, &v) || (v.next & VQXCI_SLOT_OCCUPIED)) return false;
    if (cas(&fifo[v.tail & mask], v.slot, v.slot | value)) {
      cas(&f->tail, v.tail, v.tail + 1);
      return true;
    }
  }
}

VQXCITYPEQUAD ring_fifo(const VQXCICCB* ccb, VQXCIFIFOTYPE ring) {
  return ring == VqxCiSendQ ? ccb->SqFifo : ccb->RqFifo;
}

}  // namespace

extern "C" {

int VqxCiCasCode(volatile uint64_t* word, uint32_t exp_lo, uint32_t exp_hi, uint32_t new_lo,
                 uint32_t new_hi) {
  uint64_t expected = (static_cast<uint64_t>(exp_hi) << 32) | exp_lo;
  const uint64_t desired = (static_cast<uint64_t>(new_hi) << 32) | new_lo;
#if defined(__x86_64__)
  unsigned char ok;
  __asm__ __volatile__("lock; cmpxchgq %3, %1\n\tsete %0"
                       : "=q"(ok), "+m"(*word), "+a"(expected)
                       : "r"(desired)
                       : "memory", "cc");
  return ok;
#else
  return __atomic_compare_exchange_n(const_cast<uint64_t*>(word), &expected, desired, false,
                                     __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)
             ? 1
             : 0;
#endif
}

VQXCISIZE VqxCiFifoSize(VQXCIENTRIES FifoEntries, VQXCIENTRIES* pAdjustedEntries) {
  if (FifoEntries == 0) {
    if (pAdjustedEntries) *pAdjustedEntries = 0;
    return 0;
  }
  const uint32_t adjusted = vqxci::fifo_slots(FifoEntries);
  if (pAdjustedEntries) *pAdjustedEntries = adjusted;
  return 512 + 8 * static_cast<VQXCISIZE>(adjusted);
}

VQXCIFIFOBAR VqxCiFifoSetup(VQXCIBUFFER HandleMemory, VQXCIENTRIES FifoEntries, VQXCIBOOL Normal) {
  VQXCIENTRIES adjusted = 0;
  if (VqxCiFifoSize(FifoEntries, &adjusted) == 0 || HandleMemory == nullptr) return nullptr;
  uintptr_t base = (reinterpret_cast<uintptr_t>(HandleMemory) + 127) & ~uintptr_t{127};
  auto* f = reinterpret_cast<VQXCIFIFO*>(base);
  f->head = 0;
  f->tail = 0;
  f->reset = 0;
  f->rents = FifoEntries;
  f->imask = adjusted - 1;
  f->merge = Normal == VqxCiTrue ? VQXCI_MERGE_NORMAL : VQXCI_MERGE_HELD;
  std::memset(f->fifo, 0, 8 * static_cast<size_t>(adjusted));
  __atomic_thread_fence(__ATOMIC_RELEASE);
  return f->fifo;
}

VQXCIBOOL VqxCiFifoEnqueue(VQXCIFIFOBAR Fifo, VQXCIENTRY Entry) {
  return vqxci::fifo_enqueue_merge(Fifo, Entry, VqxCiFifoHeader(Fifo)->merge) ? VqxCiTrue
                                                                              : VqxCiFalse;
}

VQXCIBOOL VqxCiFifoDequeue(VQXCIFIFOBAR Fifo, VQXCIENTRY* pEntry) {
  return fifo_take(Fifo, pEntry, true, header_mask(Fifo)) ? VqxCiTrue : VqxCiFalse;
}

VQXCIBOOL VqxCiFifoEmpty(VQXCIFIFOBAR Fifo) {
  return fifo_take(Fifo, nullptr, false, header_mask(Fifo)) ? VqxCiFalse : VqxCiTrue;
}

VQXCIBOOL VqxCiFifoFull(VQXCIFIFOBAR Fifo) {
  TailView v;
  return !free_tail(VqxCiFifoHeader(Fifo), Fifo, header_mask(Fifo), &v) || (v.next & VQXCI_SLOT_OCCUPIED)
             ? VqxCiTrue
             : VqxCiFalse;
}

VQXCISTATUS VqxCiCcbSetup(VQXCICCB* Ccb, uint32_t ChannelNumber, VQXCITYPEQUAD DoorbellBase,
                          VQXCITYPEQUAD SqFifo, VQXCITYPEQUAD SqDesc, uint32_t SqDescs,
                          uint32_t SqDescSize, uint32_t SqGo, VQXCITYPEQUAD RqFifo,
                          VQXCITYPEQUAD RqDesc, uint32_t RqDescs, uint32_t RqDescSize,
                          uint32_t RqGo) {
  if (SqDescs > 4096 || RqDescs > 4096) return VqxCiErrBadDescriptorCount;
  if (SqDescSize > 4096 || RqDescSize > 4096) return VqxCiErrBadDescriptorSize;
  auto ctrl = [](uint32_t descs, uint32_t size, uint32_t go) -> VQXCITYPEQUAD {
    if (descs == 0) return 0;
    return (static_cast<uint64_t>(go & 1) << 31) | (static_cast<uint64_t>(descs - 1) << 18) |
           (static_cast<uint64_t>(vqxci::fifo_slots(descs) - 1) << 4) |
           vqxci::desc_size_log2(size);
  };
  Ccb->SqFifo = SqFifo;
  Ccb->SqDesc = SqDesc;
  Ccb->SqCtrl = ctrl(SqDescs, SqDescSize, SqGo);
  Ccb->RqFifo = RqFifo;
  Ccb->RqDesc = RqDesc;
  Ccb->RqCtrl = ctrl(RqDescs, RqDescSize, RqGo);
  Ccb->DoorbellBase = DoorbellBase;
  Ccb->ChannelNumber = ChannelNumber;
  return VqxCiSuccess;
}

VQXCIBOOL VqxCiPacketEnqueue(VQXCICCB* Ccb, VQXCIFIFOTYPE TargetFifo, VQXCIPACKETID PacketId,
                             VQXCILENGTH Length) {
  const uint64_t units = (static_cast<uint64_t>(Length) + 7) / 8;
  // The length field has 10 bits; a longer packet cannot be described (and
  // would spill into the packet id), so it is refused.
  if (units > 0x3FF) return VqxCiFalse;
  const VQXCIENTRY entry = static_cast<VQXCIENTRY>(((PacketId & 0xFFFFFFu) << 10) | units);
  auto fifo = reinterpret_cast<VQXCIFIFOBAR>(ring_fifo(Ccb, TargetFifo));
  const uint64_t ctrl = TargetFifo == VqxCiSendQ ? Ccb->SqCtrl : Ccb->RqCtrl;
  return enqueue(fifo, entry, VqxCiFifoHeader(fifo)->merge, ctrl_mask(ctrl)) ? VqxCiTrue : VqxCiFalse;
}

VQXCIBOOL VqxCiPacketDequeue(VQXCICCB* Ccb, VQXCIFIFOTYPE TargetFifo, VQXCIPACKETID* pPacketId,
                             VQXCILENGTH* pLength, VQXCIPACKET* pPacket) {
  auto fifo = reinterpret_cast<VQXCIFIFOBAR>(ring_fifo(Ccb, TargetFifo));
  const uint64_t ctrl = TargetFifo == VqxCiSendQ ? Ccb->SqCtrl : Ccb->RqCtrl;
  VQXCIENTRY entry = 0;
  if (!fifo_take(fifo, &entry, true, ctrl_mask(ctrl))) {
    if (pLength) *pLength = 0;
    if (pPacket) *pPacket = nullptr;
    return VqxCiFalse;
  }
  const VQXCIPACKETID id = (entry >> 10) & 0xFFF;
  const uint64_t desc = TargetFifo == VqxCiSendQ ? Ccb->SqDesc : Ccb->RqDesc;
  if (pPacketId) *pPacketId = id;
  if (id >= VqxCiCtrlDescriptors(ctrl)) {
    // The entry names no descriptor of the ring.
    if (pLength) *pLength = 0;
    if (pPacket) *pPacket = nullptr;
    return VqxCiTrue;
  }
  if (pLength) *pLength = (entry & 0x3FF) * 8;
  if (pPacket) *pPacket = reinterpret_cast<VQXCIPACKET>(desc + (static_cast<uint64_t>(id) << (ctrl & 0xF)));
  return VqxCiTrue;
}

const char* VqxCiStatusMessage(VQXCISTATUS Status) {
  return kStatusText[Status > VqxCiErrMax ? VqxCiErrMax : Status];
}

}  // extern "C"

namespace vqxci {

bool fifo_enqueue_merge(VQXCIFIFOBAR fifo, VQXCIENTRY entry, uint64_t merge) {
  return enqueue(fifo, entry, merge, header_mask(fifo));
}

uint32_t desc_size_log2(uint32_t size) {
  uint32_t n = 7;
  while (n < 31 && (1u << n) < size) ++n;
  return n;
}

uint32_t fifo_slots(uint32_t entries) {
  uint32_t slots = 1;
  while (slots <= entries) slots <<= 1;
  return slots;
}

}  // namespace vqxci
