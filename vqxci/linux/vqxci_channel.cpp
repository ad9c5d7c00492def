// Channel create, open, close, send and receive over the channel driver.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <fcntl.h>

#include "platform/devseam/devseam.h"
#include "vqxci/linux/board_abi.h"
#include "vqxci/linux/vqxci.h"

extern "C" {
// Set by VqxCiInitialize; 0 means that call has not run, because a zero context is stored there as
// -1.
VQXCICONTEXT VqxCi = 0;
}

namespace {

// The handle block followed by what the library needs to undo its mapping.
// VQXCIHANDLE points at the block, which comes first.
struct HandleBlock {
  VQXCIDRVHANDLEPARMS parms;
  // Address returned by shmat, or null while nothing is attached; free_block detaches only when it
  // is set.
  void* map = nullptr;
};
static_assert(offsetof(HandleBlock, parms) == 0);

// Valid only for handles produced by connect, since the cast relies on the parms sitting at the
// start of a HandleBlock.
HandleBlock* block_of(VQXCIHANDLE h) { return reinterpret_cast<HandleBlock*>(h); }

// The zeroed memory is what makes map null, as calloc runs no member initializers. Returns null
// when memory is short.
HandleBlock* new_block() {
  auto* b = static_cast<HandleBlock*>(std::calloc(1, sizeof(HandleBlock)));
  return b;
}

// Detaches before freeing because the mapping's address is kept in the block itself. The device
// descriptor is not closed here; callers do that.
void free_block(HandleBlock* b) {
  if (!b) return;
  if (b->map) shmdt(b->map);
  std::free(b);
}

// Attaches the channel's segment and turns the control block's segment
// offsets into addresses of this process's mapping.
VQXCISTATUS map_channel(HandleBlock* b) {
  VQXCICCB& ccb = b->parms.Ccb;
  vqxci::DriverContext ctx;
  // Copied out because Context is a plain byte array. The magic is checked before the segment id
  // and size taken from it are used.
  std::memcpy(&ctx, ccb.Context, sizeof ctx);
  if (ctx.magic != vqxci::kDriverContextMagic) return VqxCiErrInvalidAdapter;
  void* base = shmat(ctx.shmid, nullptr, 0);
  if (base == reinterpret_cast<void*>(-1)) return VqxCiErrUnableToMapHostRam;
  struct shmid_ds ds;
  // place_channel checks offsets against ctx.size, so the real segment must be at least that large
  // or a checked offset could still point past the mapping.
  if (shmctl(ctx.shmid, IPC_STAT, &ds) != 0 || ds.shm_segsz < ctx.size) {
    shmdt(base);
    return VqxCiErrUnableToMapHostRam;
  }
  const VQXCISTATUS placed = vqxci::place_channel(&ccb, base, ctx.size);
  if (placed != VqxCiSuccess) {
    shmdt(base);
    return placed;
  }
  // Recorded only after placement succeeded; the failure paths above detach by themselves, so
  // free_block never detaches the same mapping twice.
  b->map = base;
  return VqxCiSuccess;
}

// Both rings' reset words: non-zero after an adapter reset.
bool channel_reset(const VQXCICCB& ccb) {
  // A zero address counts as not reset, since there is no header before it to read.
  auto reset_of = [](VQXCITYPEQUAD fifo) {
    if (fifo == 0) return false;
    const VQXCIFIFO* f = VqxCiFifoHeader(reinterpret_cast<VQXCIFIFOBAR>(fifo));
    return __atomic_load_n(&f->reset, __ATOMIC_ACQUIRE) != 0;
  };
  return reset_of(ccb.SqFifo) || reset_of(ccb.RqFifo);
}

// Create and open share everything but the request and the key handling.
VQXCISTATUS connect(unsigned long request, VQXCIKEY* pKey, VQXCIHANDLE* pHandle,
                    const VQXCIDRVHANDLEPARMS& init) {
  *pHandle = nullptr;
  const int fd = torvex::dev_open(kVqxciDevice, O_RDWR);
  if (fd < 0) return VqxCiErrNoDriver;
  HandleBlock* b = new_block();
  if (!b) {
    torvex::dev_close(fd);
    return VqxCiErrNoMemory;
  }
  b->parms = init;
  // The outcome is read from this field and not from the request's return value. Presetting an
  // error makes a request that leaves the block untouched count as failed.
  b->parms.Error = VqxCiErrBadConnection;
  torvex::dev_ioctl(fd, request, static_cast<void*>(&b->parms));
  VQXCISTATUS status = b->parms.Error;
  if (status == VqxCiSuccess) status = map_channel(b);
  if (status != VqxCiSuccess) {
    torvex::dev_close(fd);
    // Also detaches the segment if map_channel had got that far.
    free_block(b);
    return status;
  }
  // Only create gives a key back, which the caller can hand to VqxCiOpen; open leaves the caller's
  // key as it was.
  if (request == VQXCI_IOCTL_CREATE && pKey) std::memcpy(pKey, &b->parms.Key, sizeof(VQXCIKEY));
  // Stored after the request, which works on the same block. The descriptor stays open for the
  // wait request in VqxCiRecv and is closed by VqxCiClose.
  b->parms.Oshandle = fd;
  *pHandle = &b->parms;
  return VqxCiSuccess;
}

}  // namespace

namespace vqxci {

VQXCISTATUS place_channel(VQXCICCB* ccb, void* base, uint64_t size) {
  // Everything is checked before anything is changed.
  auto inside = [size](uint64_t at, uint64_t length) { return at <= size && length <= size - at; };
  if (!inside(ccb->DoorbellBase, 4) || ccb->DoorbellBase % 4 != 0) return VqxCiErrUnableToMapDoorbell;
  struct Ring {
    uint64_t fifo, desc, ctrl;
    VQXCISTATUS bad_desc;
  } rings[] = {{ccb->SqFifo, ccb->SqDesc, ccb->SqCtrl, VqxCiErrUnableToMapSendRam},
               {ccb->RqFifo, ccb->RqDesc, ccb->RqCtrl, VqxCiErrUnableToMapRecvRam}};
  // For 10 descriptors of 4096 bytes the control word gives 16 slots, so the ring needs 384 + 8 *
  // 16 = 512 bytes from its header on, and the descriptors need 10 << 12 = 40960 bytes.
  for (const Ring& r : rings) {
    // The ring: its header before slot 0, its slots after, 8-byte words.
    if (r.fifo < VQXCI_FIFO_HEADER || r.fifo % 8 != 0 ||
        !inside(r.fifo - VQXCI_FIFO_HEADER, VQXCI_FIFO_HEADER + 8 * uint64_t{VqxCiCtrlSlots(r.ctrl)}))
      return VqxCiErrUnableToMapHostRam;
    // Every descriptor an entry can name.
    if (!inside(r.desc, uint64_t{VqxCiCtrlDescriptors(r.ctrl)} << (r.ctrl & 0xF))) return r.bad_desc;
  }
  const auto at = reinterpret_cast<uint64_t>(base);
  // With the segment at 0x7f0000000000, a SqFifo offset of 384 becomes 0x7f0000000180. This must
  // run once per block: a second pass would add the base to addresses.
  for (VQXCITYPEQUAD* q : {&ccb->SqFifo, &ccb->SqDesc, &ccb->RqFifo, &ccb->RqDesc, &ccb->DoorbellBase})
    *q += at;
  return VqxCiSuccess;
}

}  // namespace vqxci

extern "C" {

VQXCISTATUS VqxCiInitialize(VQXCICONTEXT Context) {
  VqxCi = Context ? Context : -1;
  return VqxCiSuccess;
}

VQXCISTATUS VqxCiCreate(VQXCIKEY* pKey, VQXCIHANDLE* pHandle, uint32_t SendPackets,
                        uint32_t SendPacketSize, uint32_t RecvPackets, uint32_t RecvPacketSize,
                        VQXCIPRIORITY Priority, VQXCITIMEOUT* pWaitTime) {
  if (!pHandle) return VqxCiErrBadParameter;
  VQXCIDRVHANDLEPARMS init;
  std::memset(&init, 0, sizeof init);
  init.Priority = Priority;
  init.SendPackets = SendPackets;
  init.SendPacketSize = SendPacketSize;
  init.RecvPackets = RecvPackets;
  init.RecvPacketSize = RecvPacketSize;
  init.KeyPresent = pKey ? VqxCiTrue : VqxCiFalse;
  init.TimeOut = pWaitTime ? *pWaitTime : 0;
  return connect(VQXCI_IOCTL_CREATE, pKey, pHandle, init);
}

VQXCISTATUS VqxCiOpen(VQXCIKEY* pKey, VQXCIHANDLE* pHandle) {
  if (!pKey) return VqxCiErrNoKeySpecified;
  if (!pHandle) return VqxCiErrBadParameter;
  VQXCIDRVHANDLEPARMS init;
  std::memset(&init, 0, sizeof init);
  std::memcpy(&init.Key, pKey, sizeof(VQXCIKEY));
  init.KeyPresent = VqxCiTrue;
  return connect(VQXCI_IOCTL_OPEN, pKey, pHandle, init);
}

VQXCISTATUS VqxCiClose(VQXCIHANDLE Handle) {
  if (!Handle) return VqxCiSuccess;
  // Oshandle lies in the block, so it has to be read before free_block releases it.
  torvex::dev_close(Handle->Oshandle);
  free_block(block_of(Handle));
  return VqxCiSuccess;
}

// Takes a free descriptor off the send ring, fills it and puts it back with the packet's length.
// Returns the bytes copied, which are fewer than Length when the status is
// VqxCiErrPartialTransfer.
VQXCILENGTH VqxCiSend(VQXCIHANDLE Handle, const void* Buffer, VQXCILENGTH Length,
                      VQXCISTATUS* pError, VQXCITIMEOUT* pWaitTime) {
  VQXCISTATUS dummy;
  if (!pError) pError = &dummy;
  if (!Handle) {
    *pError = VqxCiErrBadParameter;
    return 0;
  }
  VQXCICCB* ccb = &Handle->Ccb;
  if (channel_reset(*ccb)) {
    *pError = VqxCiErrChannelDisconnected;
    return 0;
  }
  // Sending only polls, so any wait time, even zero, is refused before a descriptor is taken.
  if (pWaitTime) {
    *pError = VqxCiErrUnableToWait;
    return 0;
  }
  VQXCIPACKETID id = 0;
  VQXCILENGTH room = 0;
  VQXCIPACKET packet = nullptr;
  // No ready entry means no free descriptor, which the sender sees as a full ring.
  if (!VqxCiPacketDequeue(ccb, VqxCiSendQ, &id, &room, &packet)) {
    *pError = VqxCiErrFifoFull;
    return 0;
  }
  if (!packet) {
    // The board offered a descriptor that does not exist: nothing is sent.
    *pError = VqxCiErrChannelNotResponding;
    return 0;
  }
  // A free descriptor offers its whole buffer, never more than the ring's
  // descriptor size.
  const VQXCILENGTH desc_size = VqxCiCtrlDescSize(ccb->SqCtrl);
  // The entry's 10-bit length field can say up to 1023 * 8 = 8184 bytes, more than a descriptor
  // holds, hence the cap.
  if (room == 0 || room > desc_size) room = desc_size;
  VQXCISTATUS status = VqxCiSuccess;
  VQXCILENGTH n = Length;
  if (n > room) {
    n = room;
    status = VqxCiErrPartialTransfer;
  }
  if (n) std::memcpy(packet, Buffer, n);
  // The copy must come first, as the board may read the descriptor once its entry is on the ring.
  // The length travels in 8-byte units: 12 bytes are announced as 16.
  VqxCiPacketEnqueue(ccb, VqxCiSendQ, id, n);
  // Rung after the entry is queued; release order keeps the packet and its entry visible before
  // the doorbell.
  __atomic_store_n(reinterpret_cast<uint32_t*>(ccb->DoorbellBase), 1u, __ATOMIC_RELEASE);
  *pError = status;
  return n;
}

VQXCILENGTH VqxCiRecv(VQXCIHANDLE Handle, void* Buffer, VQXCILENGTH Length, VQXCISTATUS* pError,
                      VQXCITIMEOUT* pWaitTime) {
  VQXCISTATUS dummy;
  if (!pError) pError = &dummy;
  if (!Handle) {
    *pError = VqxCiErrBadParameter;
    return 0;
  }
  VQXCICCB* ccb = &Handle->Ccb;
  // Runs at most twice: one look at the ring and, if a wait time was given, one wait and a second
  // look. The reset words are read again after the wait.
  for (;;) {
    if (channel_reset(*ccb)) {
      std::fputs("***Channel Reset\n", stderr);
      *pError = VqxCiErrChannelDisconnected;
      return 0;
    }
    VQXCIPACKETID id = 0;
    VQXCILENGTH len = 0;
    VQXCIPACKET packet = nullptr;
    if (VqxCiPacketDequeue(ccb, VqxCiRecvQ, &id, &len, &packet)) {
      if (!packet) {
        // The board filled a descriptor that does not exist: the entry is
        // dropped (it is not offered back) and the call fails.
        *pError = VqxCiErrChannelNotResponding;
        return 0;
      }
      VQXCISTATUS status = VqxCiSuccess;
      const VQXCILENGTH desc_size = VqxCiCtrlDescSize(ccb->RqCtrl);
      VQXCILENGTH n = len > desc_size ? desc_size : len;
      if (n > Length) {
        n = Length;
        status = VqxCiErrPartialTransfer;
      }
      if (n) std::memcpy(Buffer, packet, n);
      // Handed back only after the copy, and with the full descriptor size rather than the
      // received length, so the next packet has the whole buffer.
      VqxCiPacketEnqueue(ccb, VqxCiRecvQ, id, desc_size);
      *pError = status;
      return n;
    }
    if (!pWaitTime) {
      *pError = VqxCiErrFifoEmpty;
      return 0;
    }
    // The third argument is the number of milliseconds itself, not a pointer to it.
    if (torvex::dev_ioctl(Handle->Oshandle, VQXCI_IOCTL_WAIT, static_cast<unsigned long>(*pWaitTime)) != 0) {
      std::fprintf(stderr, "IOCTL returned with failure: %s\n", std::strerror(errno));
      *pError = VqxCiErrChannelDisconnected;
      return 0;
    }
    // Makes the next pass the last: if the ring is still empty, the call ends with
    // VqxCiErrFifoEmpty.
    pWaitTime = nullptr;
  }
}

}  // extern "C"
