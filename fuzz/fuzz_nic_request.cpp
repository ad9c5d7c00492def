// An X-socket request datagram answered by the NIC agent's request callback
// over fixed NIC data: every request gets exactly one valid reply.
#include <memory>

#include "fuzz/fuzz_common.h"
#include "nic/nic_mib.h"

namespace {

nic::NicData fixture() {
  nic::NicData d;
  for (int i = 1; i <= 3; ++i) {
    nic::Adapter a;
    a.index = i;
    a.name = "eth" + std::to_string(i - 1);
    a.mac = {0, 0x0E, 0x7F, 1, 2, static_cast<std::uint8_t>(i)};
    // Adapters 1 and 2 share slot 4 while the third has -1, so both cases reach the port
    // assignment.
    a.slot = i == 3 ? -1 : 4;
    a.condition = i == 2 ? 4 : 2;
    a.part_number = std::string(300, 'p');
    d.adapters.push_back(a);
  }
  // Ports are assigned before the maps are built, so build_maps sees the finished adapters.
  nic::assign_ports(d.adapters, nullptr);
  nic::build_maps(d);
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static nic::Collector collector;
  // Runs once: the collector holds the fixture before the Mib is made over it, and later inputs
  // reuse both.
  static std::unique_ptr<nic::Mib> mib = [] {
    collector.set_min_poll(10);
    collector.hold(fixture());
    return std::make_unique<nic::Mib>(collector);
  }();
  const auto r = torvex::xsock::decode({data, size});
  // Input that does not decode, or decodes without a message, ends here and never reaches the
  // callback.
  if (!r || !r.value->msg) return 0;
  int answered = -1;
  const auto reply = mib->request(*r.value->msg, &answered);
  const auto back = torvex::xsock::decode(reply);
  FUZZ_CHECK(back && back.value->msg);
  FUZZ_CHECK(answered == 0 || answered == 1);
  if (answered == 1) FUZZ_CHECK(!back.value->msg->oid.empty());
  return 0;
}
