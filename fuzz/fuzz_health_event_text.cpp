// The integrated management log's event decoder over arbitrary class, code
// and free data: bytes 0-1 the class, 2-3 the code, 4 the text buffer's size,
// the rest the free data (given in a block of its own size, so a read past
// it is seen). The text always ends inside the buffer with its NUL, the
// result is 0 or 1, and an unknown event says so. The same bytes as a whole
// log entry (its length word bounding the free data) go through
// decode_event_entry.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "server/agents/zaghealthd/health_event_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const std::uint16_t cls = static_cast<std::uint16_t>(data[0] | data[1] << 8);
  const std::uint16_t code = static_cast<std::uint16_t>(data[2] | data[3] << 8);
  const std::size_t room = data[4] == 0 ? 256 : data[4];
  const std::size_t n = size - 5;
  std::unique_ptr<std::uint8_t[]> free_data(new std::uint8_t[n ? n : 1]);
  if (n) std::memcpy(free_data.get(), data + 5, n);
  std::vector<char> text(room, 'Z');
  const int r = zaghealthd::decode_event(cls, code, n ? free_data.get() : nullptr, n, text.data(), room);
  FUZZ_CHECK(r == 0 || r == 1);
  FUZZ_CHECK(std::memchr(text.data(), 0, room) != nullptr);
  if (r == 0 && room > 13) FUZZ_CHECK(std::strncmp(text.data(), "Unknown Event", 13) == 0);

  std::unique_ptr<std::uint8_t[]> entry(new std::uint8_t[size]);
  std::memcpy(entry.get(), data, size);
  char line[256];
  const int e = zaghealthd::decode_event_entry(entry.get(), size, line, sizeof line);
  FUZZ_CHECK(e == 0 || e == 1);
  FUZZ_CHECK(std::memchr(line, 0, sizeof line) != nullptr);
  return 0;
}
