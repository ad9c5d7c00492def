// The fibre-channel array agent's switch entries over what a switch answers:
// the first 16 bytes are the port name the walk reports, the rest the
// information buffer (any length up to what was asked). The entry's texts
// stay terminated inside their fields whatever the reply holds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "storage/agents/zagfcad/fca_lists.h"
#include "storage/agents/zagfcad/fca_switch.h"

namespace {

std::vector<uint8_t> g_reply;

void check_text(const char* field, std::size_t size) {
  if (strnlen(field, size) >= size) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  char port[17] = {};
  const std::size_t pn = size < 16 ? size : 16;
  std::memcpy(port, data, pn);
  g_reply.assign(data + pn, data + size);
  FcSetSwitchSource({nullptr, [](UW_FCA_HANDLE*, uint32_t* length, void* buffer) {
                       const std::size_t n = g_reply.size() < *length ? g_reply.size() : *length;
                       if (n != 0) std::memcpy(buffer, g_reply.data(), n);
                       *length = static_cast<uint32_t>(n);
                       return 0;
                     }});
  FCA_LL_HEAD head;
  FC_LL_SWITCH e;
  LlInitSwitch(nullptr, &e, 0, "1000000000000001", port);
  LlUpdateFcSwitch(&head, &e);
  const VQX_FC_SWITCH& r = e.SwitchReg;
  check_text(r.switchWorldWidePortName, sizeof r.switchWorldWidePortName);
  check_text(r.switchIpAddress, sizeof r.switchIpAddress);
  check_text(r.switchIpGateway, sizeof r.switchIpGateway);
  check_text(r.switchIpSubnet, sizeof r.switchIpSubnet);
  check_text(r.switchName, sizeof r.switchName);
  if (r.switchChassisSlot != 255 && r.switchChassisSlot != 1 && r.switchChassisSlot != 2) std::abort();
  if (r.switchNetworkLinkStatus < 1 || r.switchNetworkLinkStatus > 3) std::abort();
  if (r.switchFibreConnectStatus < 1 || r.switchFibreConnectStatus > 3) std::abort();
  FcSetSwitchSource({});
  return 0;
}
