// Requests as the controller event daemon takes them off its queue: the
// input is cut at 0xFF bytes into the data of successive messages (each at
// most the 1008 bytes a receive keeps), handled by one daemon that holds a
// few events, so registrations and reads build on each other.
#include <cstdio>
#include <cstring>

#include "fuzz/fuzz_common.h"
#include "storage/agents/zageventd/eventd.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::FILE* sink = std::fopen("/dev/null", "w");
  eventd::EventStore store(4, 8);
  for (int i = 1; i <= 3; ++i) {
    ID_NOTIFY_EVENT_DATA e{};
    e.usEventClass = static_cast<std::uint16_t>(i);
    store.insert(e);
  }
  long now = 1000;
  eventd::Server server(store, [&] { return now; });
  std::size_t at = 0;
  while (at <= size) {
    std::size_t end = at;
    while (end < size && data[end] != 0xFF) ++end;
    eventq::Mesg m;
    m.mesg_type = eventq::kDaemonType;
    m.mesg_len = static_cast<int>(std::min(end - at, eventq::kMesgData));
    if (m.mesg_len > 0) std::memcpy(m.mesg_data, data + at, static_cast<std::size_t>(m.mesg_len));
    now += 7;
    const auto reply = server.handle(m, sink);
    if (reply) {
      FUZZ_CHECK(reply->mesg_type >= 2);
      FUZZ_CHECK(reply->mesg_len == 4 || reply->mesg_len == static_cast<int>(kNotifyEventSize) ||
                 (reply->mesg_len > 4 && reply->mesg_len < 40 &&
                  std::memcmp(reply->mesg_data, "process ", 8) == 0));
    }
    FUZZ_CHECK(server.table().num_user() <= eventd::ClientTable::kSlots);
    at = end + 1;
  }
  return 0;
}
