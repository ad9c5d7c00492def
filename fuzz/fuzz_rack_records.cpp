// What the dispatch library answers the rack agent, as its record builders
// take it: every item read (rack list, chassis components, health, supplies,
// memory blocks) is answered from the input (a byte whose low bit fails the
// read, a length byte, that many payload bytes; zeros beyond; a failed read
// once the input runs out). The agent starts, polls twice and cleans up; the
// rack condition stays 2 to 4 and every trap is well formed.
#include "fuzz/rack_fixture.h"

namespace rack = torvex::fuzz::rack;

namespace {
const std::uint8_t* g_data = nullptr;
std::size_t g_size = 0, g_at = 0;

bool answer(std::uint8_t* payload, int room, int& length) {
  if (g_size - g_at < 2) return false;
  const std::uint8_t flags = g_data[g_at++];
  const std::size_t want = g_data[g_at];
  ++g_at;
  const std::size_t n = std::min<std::size_t>(want, g_size - g_at);
  if (flags & 1) {
    g_at += n;
    return false;
  }
  length = static_cast<int>(std::min<std::size_t>(n, static_cast<std::size_t>(room)));
  std::memcpy(payload, g_data + g_at, static_cast<std::size_t>(length));
  g_at += n;
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rack::init_root();
  rack::source() = answer;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  g_data = data;
  g_size = size;
  g_at = 0;
  Q_NODE* objects = nullptr;
  {
    zagrackd::RackAgent agent(&objects, rack::registry_dir(), rack::env());
    if (agent.init() == 0) {
      FUZZ_CHECK(agent.condition() >= 2 && agent.condition() <= 4);
      agent.poll();
      FUZZ_CHECK(agent.condition() >= 2 && agent.condition() <= 4);
    }
    agent.cleanup();
  }
  delete_obj(&objects, nullptr, 0);
  return 0;
}
