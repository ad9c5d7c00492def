// The outputs of ifconfig, route -n and lspci (three parts separated by
// "\n====\n") as the deployment agent builds its interface list from them.
#include <cctype>
#include <string>

#include "deploy/cnicinfo.h"
#include "deploy/runner.h"
#include "fuzz/deploy_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace torvex::deploy;
  torvex::fuzz::deploy_root();
  const auto parts = torvex::fuzz::split_parts(data, size, 3);
  torvex::fuzz::FixedTools fixed;
  fixed.out["ifconfig"] = parts[0];
  fixed.out["route -n"] = parts[1];
  fixed.out["lspci"] = parts[2];
  // The per-interface form answers with the whole text too.
  for (int i = 0; i < 10; ++i) fixed.out["ifconfig eth" + std::to_string(i)] = parts[0];
  set_tools(&fixed);
  // The table is shared through Instance, so it is emptied once the canned tools are in place;
  // otherwise interfaces from the previous input could remain.
  CNicTbl::Reset();
  {
    CNicList list;
    const int n = list.GetNicCount();
    FUZZ_CHECK(n >= 0 && n <= 9);
    for (int i = 0; i < n; ++i) {
      CNetworkInterface& nic = list[i];
      FUZZ_CHECK(nic.GetName().compare(0, 3, "eth") == 0 && nic.GetName().size() <= 31);
      FUZZ_CHECK(nic.GetName().find_first_of(" \t") == std::string::npos);
      // The joined string lives until the loop ends; an empty address, mask or broadcast adds no
      // characters and passes.
      for (char c : nic.GetAddress() + nic.GetMask() + nic.GetBroadcast())
        FUZZ_CHECK((c >= '0' && c <= '9') || c == '.');
      for (char c : nic.GetMAC()) FUZZ_CHECK(c != ':' && c != ' ' && c != '\n');
      (void)nic.GetDescription();
      (void)nic.GetPCIBus();
      const char* mac = list.GetIndexedMACString(i);
      // MAC strings exist for indexes 0 to 7 only: with nine interfaces, index 8 must give null.
      FUZZ_CHECK((i <= 7) == (mac != nullptr));
    }
    // n is one past the last interface.
    FUZZ_CHECK(list.GetIndexedNicString(n) == nullptr);
    char gw[32];
    CNicList::FindGateway(nullptr, gw, sizeof gw);
    // Strictly less than 32 leaves room for the ending NUL.
    FUZZ_CHECK(std::string(gw).size() < sizeof gw);
  }
  const int count = CNicTbl::Instance().Count();
  for (int i = 0; i < count; ++i) FUZZ_CHECK(CNicTbl::Instance()[i].GetPCIBus() >= 0);
  CNicTbl::Reset();
  // fixed is a local, so the tools must let go of it before it is destroyed.
  set_tools(nullptr);
  return 0;
}
