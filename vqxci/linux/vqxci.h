// Board channel library: packets between a process and the remote management
// board through the descriptor rings of a channel of the board channel driver
// ("/dev/vqxci").
//
// A channel is a control block (VQXCICCB) and two descriptor rings in memory
// that both the process and the board see: the send ring (host to board) and
// the receive ring (board to host). Every ring update is one 64-bit
// compare-and-swap, so the board, several processes that opened the same
// channel and several threads may work on a ring without locks.
//
// Layouts in this header are shared with the board and keep their exact sizes
// and offsets (checked below). Addresses are native 64-bit pointers held in the
// 8-byte quad fields.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef uint32_t VQXCISTATUS;
typedef uint32_t VQXCIBOOL;
typedef uint32_t VQXCIPRIORITY;
typedef uint32_t VQXCITIMEOUT;    // milliseconds
typedef uint32_t VQXCILENGTH;
typedef uint32_t VQXCIENTRIES;
typedef uint32_t VQXCIENTRY;      // 22-bit ring entry
typedef uint32_t VQXCIPACKETID;
typedef uint64_t VQXCISIZE;
typedef uint32_t VQXCIFIFOTYPE;
typedef intptr_t VQXCICONTEXT;
typedef void* VQXCIBUFFER;
typedef void* VQXCIPACKET;
typedef uint64_t* VQXCIFIFOBAR;   // address of slot 0 of a ring
typedef uint64_t VQXCITYPEQUAD;   // 32-bit value or a pointer, zero-extended

enum : VQXCIBOOL { VqxCiFalse = 0, VqxCiTrue = 1 };
enum : VQXCIFIFOTYPE { VqxCiSendQ = 0, VqxCiRecvQ = 1 };
enum : VQXCIPRIORITY { VqxCiPriorityNormal = 0, VqxCiPriorityHigh = 1, VqxCiPriorityCritical0 = 24 };

enum : VQXCISTATUS {
  VqxCiSuccess = 0,
  VqxCiErrNoDriver = 1,
  VqxCiErrNoDevice = 2,
  VqxCiErrNoMemory = 3,
  VqxCiErrBadConnection = 4,
  VqxCiErrBadDescriptorCount = 5,
  VqxCiErrBadDescriptorSize = 6,
  VqxCiErrMapRegisters = 7,
  VqxCiErrMapDoorbells = 8,
  VqxCiErrMapDeviceram = 9,
  VqxCiErrNoDeviceMemory = 10,
  VqxCiErrBadPriority = 11,
  VqxCiErrNoMoreChannels = 12,
  VqxCiErrNoMoreConnections = 13,
  VqxCiErrNoMoreChannelMemory = 14,
  VqxCiErrUnableToMapHostRam = 15,
  VqxCiErrUnableToMapSendRam = 16,
  VqxCiErrUnableToMapRecvRam = 17,
  VqxCiErrUnableToMapDoorbell = 18,
  VqxCiErrBadObjectType = 19,
  VqxCiErrFifoFull = 20,
  VqxCiErrFifoEmpty = 21,
  VqxCiErrPartialTransfer = 22,
  VqxCiErrChannelStillInuse = 23,
  VqxCiErrAccessDenied = 24,
  VqxCiErrChannelDeleted = 25,
  VqxCiErrNoKeySpecified = 26,
  VqxCiErrInvalidAdapter = 27,
  VqxCiErrNoPendingChannels = 28,
  VqxCiErrUnableToCreateSignal = 29,
  VqxCiErrUnableToObtainSignal = 30,
  VqxCiErrNotImplemented = 31,
  VqxCiErrNoMoreWaiters = 32,
  VqxCiErrUnableToWait = 33,
  VqxCiErrTimeout = 34,
  VqxCiErrInterface = 35,
  VqxCiErrChannelNotResponding = 36,
  VqxCiErrBadCallingContext = 37,
  VqxCiErrChannelDisconnected = 38,
  VqxCiErrBadParameter = 39,
  VqxCiErrMax = 40,
};

// Channel control block (the channel key has the same layout).
typedef struct VQXCICCB {
  VQXCITYPEQUAD SqFifo;         // slot 0 of the send ring
  VQXCITYPEQUAD SqDesc;         // send descriptor buffers
  VQXCITYPEQUAD SqCtrl;         // send ring control word
  VQXCITYPEQUAD RqFifo;
  VQXCITYPEQUAD RqDesc;
  VQXCITYPEQUAD RqCtrl;
  VQXCITYPEQUAD DoorbellBase;   // a 32-bit 1 is written here after a send
  VQXCITYPEQUAD ChannelNumber;
  uint8_t Context[64];          // the driver's; not written by the library
} VQXCICCB;
typedef VQXCICCB VQXCIKEY;
static_assert(sizeof(VQXCICCB) == 128);
static_assert(offsetof(VQXCICCB, SqCtrl) == 16 && offsetof(VQXCICCB, RqFifo) == 24);
static_assert(offsetof(VQXCICCB, DoorbellBase) == 48 && offsetof(VQXCICCB, Context) == 64);

// Control word fields.
constexpr uint32_t VQXCI_CTRL_GO = 1u << 31;
inline uint32_t VqxCiCtrlDescriptors(uint64_t ctrl) { return ((ctrl >> 18) & 0xFFF) + 1; }
inline uint32_t VqxCiCtrlSlots(uint64_t ctrl) { return ((ctrl >> 4) & 0x3FFF) + 1; }
inline uint32_t VqxCiCtrlDescSize(uint64_t ctrl) { return 1u << (ctrl & 0xF); }

// Ring header; the ring's address is that of fifo[0], the header lies before it.
typedef struct VQXCIFIFO {
  uint64_t rents;
  uint64_t imask;
  uint64_t merge;
  uint64_t reset;
  uint8_t pad_0[96];
  uint64_t head;
  uint8_t pad_1[120];
  uint64_t tail;
  uint8_t pad_2[120];
  uint64_t fifo[1];   // slots; as many as imask + 1
} VQXCIFIFO;
static_assert(offsetof(VQXCIFIFO, reset) == 24 && offsetof(VQXCIFIFO, head) == 128);
static_assert(offsetof(VQXCIFIFO, tail) == 256 && offsetof(VQXCIFIFO, fifo) == 384);
constexpr size_t VQXCI_FIFO_HEADER = 384;

// Slot word bits.
constexpr uint64_t VQXCI_SLOT_ENTRY = 0x3FFFFF;
constexpr uint64_t VQXCI_SLOT_READY = 0x400000;
constexpr uint64_t VQXCI_SLOT_OCCUPIED = 0x800000;
constexpr uint64_t VQXCI_MERGE_NORMAL = 0xC00000;
constexpr uint64_t VQXCI_MERGE_HELD = 0x800000;   // occupied, not ready

// The header of a ring given the address of its slot 0.
inline VQXCIFIFO* VqxCiFifoHeader(VQXCIFIFOBAR fifo) {
  return reinterpret_cast<VQXCIFIFO*>(reinterpret_cast<char*>(fifo) - VQXCI_FIFO_HEADER);
}

// The block handed to the driver on create and open, kept as the channel
// handle. 356 bytes, packed.
#pragma pack(push, 4)
typedef struct VQXCIDRVHANDLEPARMS {
  char ObjectName[64];
  VQXCIPRIORITY Priority;
  uint32_t SendPackets;
  uint32_t SendPacketSize;
  uint32_t RecvPackets;
  uint32_t RecvPacketSize;
  VQXCIBOOL KeyPresent;
  VQXCIKEY Key;
  VQXCICCB Ccb;
  VQXCISTATUS Error;
  VQXCITIMEOUT TimeOut;
  int32_t Oshandle;
} VQXCIDRVHANDLEPARMS;
#pragma pack(pop)
static_assert(sizeof(VQXCIDRVHANDLEPARMS) == 356);
static_assert(offsetof(VQXCIDRVHANDLEPARMS, Key) == 88 && offsetof(VQXCIDRVHANDLEPARMS, Ccb) == 216);
static_assert(offsetof(VQXCIDRVHANDLEPARMS, Error) == 344 && offsetof(VQXCIDRVHANDLEPARMS, Oshandle) == 352);
typedef VQXCIDRVHANDLEPARMS* VQXCIHANDLE;

// Driver requests on /dev/vqxci.
constexpr unsigned long VQXCI_IOCTL_CREATE = 0xC1644300;
constexpr unsigned long VQXCI_IOCTL_OPEN = 0xC1644301;
constexpr unsigned long VQXCI_IOCTL_WAIT = 0xC0044302;   // argument: the wait time itself

extern VQXCICONTEXT VqxCi;

// ---- rings (vqxci_fifo.cpp) ----
// One atomic 64-bit compare-and-exchange: 1 when *word held expected and now
// holds the new value, else 0.
int VqxCiCasCode(volatile uint64_t* word, uint32_t exp_lo, uint32_t exp_hi, uint32_t new_lo,
                 uint32_t new_hi);
VQXCISIZE VqxCiFifoSize(VQXCIENTRIES FifoEntries, VQXCIENTRIES* pAdjustedEntries);
VQXCIFIFOBAR VqxCiFifoSetup(VQXCIBUFFER HandleMemory, VQXCIENTRIES FifoEntries, VQXCIBOOL Normal);
VQXCIBOOL VqxCiFifoEnqueue(VQXCIFIFOBAR Fifo, VQXCIENTRY Entry);
VQXCIBOOL VqxCiFifoDequeue(VQXCIFIFOBAR Fifo, VQXCIENTRY* pEntry);
VQXCIBOOL VqxCiFifoEmpty(VQXCIFIFOBAR Fifo);
VQXCIBOOL VqxCiFifoFull(VQXCIFIFOBAR Fifo);
VQXCISTATUS VqxCiCcbSetup(VQXCICCB* Ccb, uint32_t ChannelNumber, VQXCITYPEQUAD DoorbellBase,
                          VQXCITYPEQUAD SqFifo, VQXCITYPEQUAD SqDesc, uint32_t SqDescs,
                          uint32_t SqDescSize, uint32_t SqGo, VQXCITYPEQUAD RqFifo,
                          VQXCITYPEQUAD RqDesc, uint32_t RqDescs, uint32_t RqDescSize,
                          uint32_t RqGo);
// The packet calls size the ring by the control word, never by the ring
// header (which the board can write). An entry naming no descriptor of the
// ring is taken off and given back with a null packet and length 0; VqxCiSend
// and VqxCiRecv then fail with VqxCiErrChannelNotResponding.
VQXCIBOOL VqxCiPacketEnqueue(VQXCICCB* Ccb, VQXCIFIFOTYPE TargetFifo, VQXCIPACKETID PacketId,
                             VQXCILENGTH Length);
VQXCIBOOL VqxCiPacketDequeue(VQXCICCB* Ccb, VQXCIFIFOTYPE TargetFifo, VQXCIPACKETID* pPacketId,
                             VQXCILENGTH* pLength, VQXCIPACKET* pPacket);
const char* VqxCiStatusMessage(VQXCISTATUS Status);

// ---- channel (vqxci_channel.cpp) ----
VQXCISTATUS VqxCiInitialize(VQXCICONTEXT Context);
VQXCISTATUS VqxCiCreate(VQXCIKEY* pKey, VQXCIHANDLE* pHandle, uint32_t SendPackets,
                        uint32_t SendPacketSize, uint32_t RecvPackets, uint32_t RecvPacketSize,
                        VQXCIPRIORITY Priority, VQXCITIMEOUT* pWaitTime);
VQXCISTATUS VqxCiOpen(VQXCIKEY* pKey, VQXCIHANDLE* pHandle);
VQXCISTATUS VqxCiClose(VQXCIHANDLE Handle);
VQXCILENGTH VqxCiSend(VQXCIHANDLE Handle, const void* Buffer, VQXCILENGTH Length,
                      VQXCISTATUS* pError, VQXCITIMEOUT* pWaitTime);
VQXCILENGTH VqxCiRecv(VQXCIHANDLE Handle, void* Buffer, VQXCILENGTH Length, VQXCISTATUS* pError,
                      VQXCITIMEOUT* pWaitTime);

}  // extern "C"

// Ring helpers that the board side also needs (the library's own calls are
// built on them).
namespace vqxci {
// Enqueue with an explicit merge value instead of the ring's own.
bool fifo_enqueue_merge(VQXCIFIFOBAR fifo, VQXCIENTRY entry, uint64_t merge);
// Turns the segment offsets of a control block as the driver hands it into
// addresses inside the `size` bytes mapped at `base`, after checking that the
// doorbell, both rings (header and slots) and every descriptor their control
// words describe lie inside them. On failure nothing is changed.
VQXCISTATUS place_channel(VQXCICCB* ccb, void* base, uint64_t size);
// The smallest n with (1 << n) >= size, at least 7 (the control word's size field).
uint32_t desc_size_log2(uint32_t size);
// Ring slots for a number of entries: the smallest power of two above it.
uint32_t fifo_slots(uint32_t entries);
}  // namespace vqxci
