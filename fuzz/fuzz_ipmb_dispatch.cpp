// Packets arriving on the IPMB dispatch channel: the input is a sequence of
// packets, each one length byte and then the bytes received. Each goes
// through the server's receive dispatcher over a segment with owned and free
// request slots; a reply routed to slot 0 (the secondary loop's Get Message)
// that carries a message is then handed on as the secondary loop does it
// (bridged replies and alerts). Slot responses and the published alert stay inside their 64
// bytes, counters only grow, nothing is read past what arrived.
#include <cstring>
#include <memory>

#include "fuzz/fuzz_common.h"
#include "vqxchif/ipmb/ipmb_internal.h"

namespace {

int callbacks = 0;
int on_alert(int length, const unsigned char* data) {
  FUZZ_CHECK(length >= 0 && length <= 64);
  volatile unsigned char sink = 0;
  for (int i = 0; i < length; ++i) sink = static_cast<unsigned char>(sink ^ data[i]);
  ++callbacks;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ipmb;
  static std::unique_ptr<std::uint8_t[]> mem(new std::uint8_t[kShmSize]);
  static bool once = [] {
    use_null_semaphores(true);
    setup_alert_handler(on_alert);
    return true;
  }();
  (void)once;
  auto* shm = reinterpret_cast<IpmiDispatchShm*>(mem.get());
  std::memset(shm, 0, kShmSize);
  shm->own_address = 0xB4;
  for (int i = 0; i < kSlots; ++i) {
    shm->slots[i].sem = i + 1;
    shm->slots[i].owner = (i % 3 == 2) ? 0 : 100;  // some slots are free
    shm->slots[i].flags = (i % 2) ? (kAwaitReply | kAwaitBridged) : kAwaitReply;
    shm->slots[i].status = kStatusPending;
  }
  shm->client_count = 2;
  local().shm = shm;
  std::size_t at = 0;
  while (at < size) {
    std::size_t n = data[at++];
    if (n > size - at) n = size - at;
    std::uint8_t packet[64] = {};
    const std::size_t take = n > 64 ? 64 : n;
    std::memcpy(packet, data + at, take);
    at += n;
    const std::uint32_t received = shm->stats.received;
    dispatch_packet(packet, static_cast<int>(take));
    FUZZ_CHECK(shm->stats.received == received + 1);
    for (const auto& slot : shm->slots) FUZZ_CHECK(slot.response.length >= 0 && slot.response.length <= 64);
    hand_on_fetched();
    FUZZ_CHECK(shm->alert_length >= 0 && shm->alert_length <= 64);
  }
  local().shm = nullptr;
  return 0;
}
