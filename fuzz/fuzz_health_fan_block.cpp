// The Ruxt fan controller's data block as the controller hands it over: the
// first byte is the data length the controller announced, the second picks
// which of the four slots hold a fan and whether the first pass is done, the
// rest is the block. Two processing passes (events, redundancy, shutdown
// requests, buddies) and a blowout run over the copy; every record looked at
// must lie inside the bytes read and the copy.
#include <cstdlib>
#include <cstring>
#include <new>

#include "driver/common/asmdata.h"
#include "driver/common/features.h"
#include "driver/common/osc.h"
#include "fuzz/fuzz_common.h"
#include "fuzz/fuzz_driver.h"

namespace {

using namespace vqxasm;

std::uint8_t eaas() { return 1; }
void schedule(std::uint32_t, std::uint32_t) {}

void setup() {
  static bool done = [] {
    torvex::fuzz::start_driver();
    OSPtrs.GetEAAS = eaas;
    OSPtrs.ScheduleOSShutdown = schedule;
    return true;
  }();
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* p, std::size_t n) {
  setup();
  if (n < 2) return 0;
  auto* a = new AsmData();
  FanControllerState& s = a->controllers[0];
  s.in_use = 1;
  s.handling = 7;
  s.id = 1;
  s.type = 4;
  s.data_length = p[0];
  s.first_pass_done = p[1] >> 7;
  s.data_valid = 1;
  // The block as read: at most the copy, whatever the length says.
  std::memcpy(s.block, p + 2, std::min(n - 2, sizeof s.block));
  for (int slot = 0; slot < 4; ++slot) {
    if ((p[1] >> slot & 1) == 0) continue;
    s.slot_used[slot] = 1;
    s.slot_fan[slot] = static_cast<std::uint8_t>(slot);
    const std::size_t r = kDtFanRecords + static_cast<std::size_t>(slot) * kDtFanRecordSize;
    a->table.set_u8(r, 1);
    a->table.set_u8(r + 5, static_cast<std::uint8_t>(slot + 3));
    a->table.set_u8(r + 6, 4);
    a->table.set_u16(r + 9, static_cast<std::uint16_t>(0x40 | (p[1] >> 4 & 7) << 1 | 1));
    a->table.set_u16(r + 11, static_cast<std::uint16_t>(p[1] >> 4 & 3));
  }
  FanProcessAllDataPerDevice(a, 0);
  FanProcessAllDataPerDevice(a, 0);
  std::size_t buddies = 0;
  for (std::size_t at = 0; at < 300; ++at) buddies += FanCheckBuddy(s, at) ? 1 : 0;
  FanBlowoutPerDevice(a, 0, (p[1] & 0x40) != 0);
  if (buddies == 0x7FFFFFFF) std::abort();  // keeps the walk
  delete a;
  return 0;
}
