// A board channel's memory as the board left it: the input is the control
// block as the driver hands it (its eight address words as offsets into the
// channel's memory, little-endian) followed by the channel's memory itself
// (doorbell, ring headers, ring slots, descriptor buffers; all of it the board
// can write). place_channel checks the control block against the memory; a
// channel it accepts is read with VqxCiRecv into a small and a large buffer,
// in turns, until the receive ring reads empty, and written once with
// VqxCiSend. Nothing may be read or written outside the memory or the
// caller's buffers, and no call may hang.
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_common.h"
#include "vqxci/linux/vqxci.h"

namespace {

constexpr std::size_t kCcbWords = 8;
constexpr std::size_t kCcbBytes = 8 * kCcbWords;
constexpr VQXCILENGTH kSmall = 12;    // an answer header, as the trap sender reads it
constexpr VQXCILENGTH kLarge = 8192;  // more than any descriptor
constexpr int kMaxReceives = 16;

bool receive_status_known(VQXCISTATUS s) {
  return s == VqxCiSuccess || s == VqxCiErrPartialTransfer || s == VqxCiErrFifoEmpty ||
         s == VqxCiErrChannelDisconnected || s == VqxCiErrChannelNotResponding;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size <= kCcbBytes) return -1;
  VQXCICCB ccb;
  std::memset(&ccb, 0, sizeof ccb);
  VQXCITYPEQUAD* words[kCcbWords] = {&ccb.SqFifo, &ccb.SqDesc, &ccb.SqCtrl, &ccb.RqFifo,
                                     &ccb.RqDesc, &ccb.RqCtrl, &ccb.DoorbellBase, &ccb.ChannelNumber};
  for (std::size_t k = 0; k < kCcbWords; ++k) std::memcpy(words[k], data + 8 * k, 8);

  // The channel's memory: exactly the bytes given, aligned as a mapping is.
  const std::size_t mem_size = size - kCcbBytes;
  void* mem = nullptr;
  FUZZ_CHECK(posix_memalign(&mem, 128, mem_size) == 0);
  std::memcpy(mem, data + kCcbBytes, mem_size);

  const VQXCICCB offsets = ccb;
  if (vqxci::place_channel(&ccb, mem, mem_size) != VqxCiSuccess) {
    FUZZ_CHECK(std::memcmp(&ccb, &offsets, sizeof ccb) == 0);
    std::free(mem);
    return 0;
  }

  VQXCIDRVHANDLEPARMS parms;
  std::memset(&parms, 0, sizeof parms);
  parms.Ccb = ccb;
  parms.Oshandle = -1;
  VQXCIHANDLE h = &parms;

  auto* small = static_cast<std::uint8_t*>(std::malloc(kSmall));
  auto* large = static_cast<std::uint8_t*>(std::malloc(kLarge));
  const VQXCILENGTH rq_desc = VqxCiCtrlDescSize(ccb.RqCtrl);
  for (int i = 0; i < kMaxReceives; ++i) {
    const bool use_small = i % 2 == 0;
    const VQXCILENGTH cap = use_small ? kSmall : kLarge;
    VQXCISTATUS st = 0xFFFF;
    const VQXCILENGTH n = VqxCiRecv(h, use_small ? small : large, cap, &st, nullptr);
    FUZZ_CHECK(receive_status_known(st));
    FUZZ_CHECK(n <= cap && n <= rq_desc);
    if (st == VqxCiErrPartialTransfer) FUZZ_CHECK(n == cap);
    if (st != VqxCiSuccess && st != VqxCiErrPartialTransfer) FUZZ_CHECK(n == 0);
    if (st == VqxCiErrFifoEmpty || st == VqxCiErrChannelDisconnected) break;
  }

  // One send: a free descriptor is taken off the send ring and filled.
  std::memset(large, 0x5A, kLarge);
  VQXCISTATUS st = 0xFFFF;
  const VQXCILENGTH sent = VqxCiSend(h, large, 40, &st, nullptr);
  FUZZ_CHECK(sent <= 40 && sent <= VqxCiCtrlDescSize(ccb.SqCtrl));
  FUZZ_CHECK((st == VqxCiSuccess) == (sent == 40));
  FUZZ_CHECK(st == VqxCiSuccess || st == VqxCiErrPartialTransfer || st == VqxCiErrFifoFull ||
             st == VqxCiErrChannelDisconnected || st == VqxCiErrChannelNotResponding);

  std::free(small);
  std::free(large);
  std::free(mem);
  return 0;
}
