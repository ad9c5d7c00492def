// Controller responses into the dispatch library's fill and write handlers:
// every request the handlers send is answered from the input (one byte: a
// length up to 64, or 0xF0 and above for a failed transaction; then that many
// response bytes). The objects of every type are read through get_data_item
// (cache included) and a memory block written, for local and remote keys.
// Records stay inside their type's size, results are 0 or negative, and the
// rack list's count lies in 0 to 8.
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "vqxchif/ipmb/ipmb_internal.h"

namespace {

const std::uint8_t* g_data;
std::size_t g_size, g_at;

int answer(std::uint8_t* response, int, const ipmb::ipmb_addr_t&, int, int, int length, const std::uint8_t*) {
  FUZZ_CHECK(length >= 0 && length <= 64);
  if (g_at >= g_size) return -IPMB_TRANSACTION_TIMEOUT;
  const int n = g_data[g_at++];
  if (n >= 0xF0) return -(n & 0x0F ? 0x100 : 0x200);
  const int take = n > 64 ? 64 : n;
  const int have = static_cast<int>(g_size - g_at) < take ? static_cast<int>(g_size - g_at) : take;
  if (!response) {
    g_at += static_cast<std::size_t>(have);
    return 0;
  }
  std::memset(response, 0, 64);
  std::memcpy(response, g_data + g_at, static_cast<std::size_t>(have));
  g_at += static_cast<std::size_t>(have);
  return have;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ipmb;
  static std::unique_ptr<std::uint8_t[]> mem(new std::uint8_t[kShmSize]);
  static bool once = [] {
    use_null_semaphores(true);
    set_request_hook(answer);
    return true;
  }();
  (void)once;
  auto* shm = reinterpret_cast<IpmiDispatchShm*>(mem.get());
  std::memset(shm, 0, kShmSize);
  pool_layout(shm);
  FUZZ_CHECK(hash_setup(shm) == 0);
  shm->own_address = 0xB4;
  shm->rack_address = 0x0101;
  local().shm = shm;
  g_data = data;
  g_size = size;
  g_at = 0;
  struct Read {
    char letter;
    std::uint16_t address;
    std::uint8_t sub;
    int type;
  } reads[] = {{'D', 0, 0, 1},      {'D', 0x0102, 0, 2}, {'H', 0x0101, 0, 5}, {'H', 0x0103, 0, 4},
               {'H', 0x0103, 2, 3}, {'S', 0x0101, 2, 11}, {'S', 0, 6, 11},   {'S', 0x0101, 0x85, 11},
               {'P', 0x0101, 1, 7}, {'D', 0, 0, 1}};
  for (const auto& r : reads) {
    const int size_of = item_size(r.type);
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(size_of));
    auto* item = reinterpret_cast<data_item_t*>(buf.data());
    const int result = get_data_item(r.letter, r.address, r.sub, r.type, item, 0);
    FUZZ_CHECK(result <= 0);
    if (result == 0) {
      FUZZ_CHECK(item->type == r.type && item->size == size_of);
      if (r.type == 1) {
        int count;
        std::memcpy(&count, item->data, 4);
        FUZZ_CHECK(count >= 0 && count <= 8);
      }
    }
  }
  std::vector<std::uint8_t> block(static_cast<std::size_t>(item_size(11)), 0x41);
  auto* item = reinterpret_cast<data_item_t*>(block.data());
  FUZZ_CHECK(put_data_item('S', 0x0101, 3, 11, item) <= 0);
  FUZZ_CHECK(put_data_item('S', 0x0104, 5, 11, item) <= 0);
  local().shm = nullptr;
  return 0;
}
