// The integrated management log's five functions over log memory made of the
// input: two bytes of layout (base page, size in pages), then the calls: each
// a function byte, EBX and EDX bytes, a length byte and an entry of that
// length; the first 64 KiB of input after that are the memory itself. After
// every call the start-up walk must find the log sound.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/iml/iml_store.h"

namespace {

class Bytes : public torvex::iml::Memory {
 public:
  std::uint8_t get(std::uint16_t a) override { return m[a]; }
  void put(std::uint16_t a, std::uint8_t v) override { m[a] = v; }
  std::vector<std::uint8_t> m = std::vector<std::uint8_t>(0x10000, 0);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace torvex::iml;
  if (size < 2) return 0;
  Bytes mem;
  const std::uint32_t base = static_cast<std::uint32_t>(data[0]) * 64;
  const std::uint32_t end = std::min<std::uint32_t>(0x10000, base + kHeaderSize + kMinArea + data[1] * 64u);
  std::size_t at = 2;
  // Calls first, then whatever is left seeds the memory (a log found broken at start).
  std::vector<std::vector<std::uint8_t>> calls;
  while (at + 4 <= size && calls.size() < 64) {
    const std::size_t n = std::min<std::size_t>(data[at + 3], size - at - 4);
    calls.emplace_back(data + at, data + at + 4 + n);
    at += 4 + n;
  }
  for (std::size_t i = 0; at < size && i < mem.m.size(); ++i, ++at) mem.m[(base + i) & 0xFFFF] = data[at];
  Store store(mem, static_cast<std::uint16_t>(base), static_cast<std::uint16_t>(end & 0xFFFF));
  if (!store.usable()) return 0;
  store.full_validate();
  for (auto& c : calls) {
    std::vector<std::uint8_t> buffer(c.begin() + 4, c.end());
    if (buffer.size() >= 2 && (c[0] & 1) == 0) {
      buffer[0] = static_cast<std::uint8_t>(buffer.size());
      buffer[1] = 0;
    }
    Regs r;
    r.eax = 0xE800 + c[0] % 6;
    r.ebx = c[1] & 0x80 ? 0x1BF : c[1];
    r.ecx = static_cast<std::uint32_t>(buffer.size());
    r.edx = c[2];
    r.buffer = buffer.empty() ? nullptr : buffer.data();
    r.buffer_size = static_cast<std::uint32_t>(buffer.size());
    store.call(r);
    if (store.full_validate()) std::abort();  // a function left the log broken
  }
  store.entries();
  return 0;
}
