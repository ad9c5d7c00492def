// The integrated management log as the driver returns a whole-log read: the
// input is the entry area and its byte count (bytes 0-1; the area given in a
// block of its own size). The walk keeps only entries that lie inside the
// bytes returned and have a length word of at least 28; each one is mirrored
// (its text decoded into the object's 256 bytes, its free data cut at 128,
// its times converted) and the list's condition is 2, 3 or 4.
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz/fuzz_common.h"
#include "server/agents/zaghealthd/health_event_text.h"
#include "server/agents/zaghealthd/health_evtlog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t n = size - 2;
  std::size_t returned = static_cast<std::size_t>(data[0] | data[1] << 8);
  if (returned > n) returned = n;
  std::unique_ptr<std::uint8_t[]> area(new std::uint8_t[n ? n : 1]);
  if (n) std::memcpy(area.get(), data + 2, n);
  zaghealthd::EventList list;
  std::size_t total = 0;
  for (const zaghealthd::Entry& e : zaghealthd::split_entries(area.get(), returned)) {
    FUZZ_CHECK(e.size() >= 28);
    FUZZ_CHECK(e.size() == static_cast<std::size_t>(e[0] | e[1] << 8));
    total += e.size();
    char text[256];
    zaghealthd::decode_event_entry(e.data(), e.size(), text, sizeof text);
    FUZZ_CHECK(std::memchr(text, 0, sizeof text) != nullptr);
    std::uint8_t when[6];
    zaghealthd::convert_time(&e[12], when);
    std::uint32_t number;
    std::memcpy(&number, &e[2], 4);
    list[number] = e;
  }
  FUZZ_CHECK(total <= returned);
  const int c = zaghealthd::event_list_condition(list);
  FUZZ_CHECK(c >= 2 && c <= 4);
  return 0;
}
