// Fuzz target: the discovery monitor's handling of datagrams followed by an
// announcement pass over the host table (aging, counting, election, the
// consoles named) and the notification form. The input is a list of
// datagrams, each: a sender byte (its fourth octet; 0 means a sender outside
// the segment), a length byte, then that many bytes; the clock is moved on
// by the sender byte between datagrams.
#include <arpa/inet.h>

#include <cstring>

#include "fuzz/http_fixture.h"
#include "httpserver/discovery.h"

using namespace vezo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  torvex::fuzz::http_root();
  static testing::TestInstance* inst = [] {
    auto* i = new testing::TestInstance("fuzzdisc", 2301);
    return i;
  }();
  static uint32_t address = inet_addr("198.51.100.5");
  static char* list[2] = {reinterpret_cast<char*>(&address), nullptr};
  static hostent host{};
  static uint32_t groups[1], intervals[1];
  WorkingSet* ws = inst->ws;
  host.h_addr_list = list;
  ws->HostEntity = &host;
  ws->AdapterCount = 1;
  ws->DiscoveryGroup = groups;
  ws->DiscoveryInterval = intervals;
  intervals[0] = 1;
  groups[0] = size > 0 ? data[0] & 1 : 0;
  ws->ManagementServers.clear();
  // The previous input's tables are freed, not dropped.
  FUZZ_CHECK(DiscoveryAllocate(ws));
  size_t at = 1;
  uint32_t kind = 1;
  while (at + 2 <= size) {
    uint8_t sender = data[at];
    size_t length = std::min<size_t>(data[at + 1] + (sender & 1 ? 0 : 64), size - at - 2);
    const uint8_t* d = data + at + 2;
    at += 2 + length;
    uint32_t from = sender == 0 ? inet_addr("203.0.113.9") : htonl(0xC6336400u | sender);
    int rc = DiscoveryReceive(ws, d, length, from);
    FUZZ_CHECK(rc == 0 || rc == 1);   // no record file without the option
    if (rc == 1) {
      const uint8_t* e = DiscoveryEntry(ws, 0, sender);
      FUZZ_CHECK(e[kEntState] == kHostValid && length < kDiscoveryEntrySize);
    }
    // Hosts heard long ago.
    PutLe32(DiscoveryEntry(ws, 0, sender) + kEntBroadcast, DiscoveryNow() - sender * 97u);
    uint32_t role = DiscoveryPassTables(ws, 0, &kind);
    FUZZ_CHECK(kind == 1 || kind == 2);
    FUZZ_CHECK((role & 0x70) == kRoleWilling || (role & 0x70) == kRoleMaster || (role & 0x70) == kRoleNever);
  }
  uint32_t masters = 0;
  for (uint32_t i = 0; i < kDiscoveryHosts; i++) {
    const uint8_t* e = DiscoveryEntry(ws, 0, i);
    FUZZ_CHECK(e[kEntState] == kHostNone || e[kEntState] == kHostValid || e[kEntState] == kHostOffline);
    masters += (ws->Discovery->adapterFlags[0] & 0xFF) == i && (ws->Discovery->adapterFlags[0] & kAdapterMaster);
  }
  FUZZ_CHECK(masters <= 1);
  std::string form = DiscoveryNotifyForm(ws, 0, ws->Discovery->smallestInterval[0]);
  FUZZ_CHECK(form.size() >= 2 && form.substr(form.size() - 2) == "\r\n");
  FUZZ_CHECK(form.find_first_of("\r\n") == form.size() - 2);
  for (const ManagementServer& m : ws->ManagementServers) FUZZ_CHECK(m.name[0] != '\0' && m.port != 0);
  return 0;
}
