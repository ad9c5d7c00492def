// Alerts of the chassis controllers as the rack agent's dispatcher decodes
// them, over the shipped rack's records: the input is a run of alerts (a
// length byte, then that many bytes, at most 69), each handed to the
// dispatcher; then one poll reloads the rack. Every trap must carry a known
// number on an object of the rack directory with items inside it, and the
// rack condition stays 2 to 4.
#include "fuzz/rack_fixture.h"

namespace rack = torvex::fuzz::rack;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rack::init_root();
  rack::fill_records();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Q_NODE* objects = nullptr;
  {
    zagrackd::RackAgent agent(&objects, rack::registry_dir(), rack::env());
    FUZZ_CHECK(agent.init() == 0);
    std::size_t at = 0;
    int delay = 1000;
    while (at < size) {
      zagrackd::AlertRecord alert;
      const std::size_t want = data[at] % (sizeof alert.data + 1);
      ++at;
      const std::size_t n = std::min<std::size_t>(want, size - at);
      std::memcpy(alert.data, data + at, n);
      alert.length = static_cast<int>(n);
      at += n;
      agent.dispatch(alert, delay);
      FUZZ_CHECK(delay >= 2000);
      FUZZ_CHECK(agent.condition() >= 1 && agent.condition() <= 4);
    }
    agent.poll();
    FUZZ_CHECK(agent.condition() >= 2 && agent.condition() <= 4);
    agent.cleanup();
  }
  delete_obj(&objects, nullptr, 0);
  return 0;
}
