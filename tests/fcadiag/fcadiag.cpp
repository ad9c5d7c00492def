// fcadiag: the fibre-channel array code's start-up discovery as the agent
// runs it. Prints each host port (route, node, PCI slot) and each array box
// found on it with the chassis serial number read through its route.
//
//   fcadiag            (TORVEX_ROOT names the system root)
#include <cstdio>
#include <cstring>
#include <string>

#include "storage/agents/zagfcad/fca_access.h"

namespace {

const char* route_name(int type) {
  switch (type) {
    case FCA_ROUTE_HOST_ADAPTER: return "host-adapter";
    case FCA_ROUTE_DXIS: return "command-interface";
    default: return "information-manager";
  }
}

}  // namespace

int main(int argc, char**) {
  if (argc != 1) {
    std::fprintf(stderr, "usage: fcadiag\n");
    return 2;
  }
  GetNumBox();
  GetSlotInfo();
  GetDxisSlotInfo();
  int ports = 0;
  UW_FCA_HANDLE* host = nullptr;
  uint32_t port = 0;
  uint8_t slot = 0;
  FcaGetNextHostController(nullptr, &host, &port, &slot);
  while (host != nullptr) {
    ++ports;
    std::printf("port %u route %s node %s slot %u\n", port, route_name(host->type), FcaNodePath(host->fd).c_str(), slot);
    UW_FCA_HANDLE* box = nullptr;
    uint32_t index = 0;
    uint8_t ssi[512];
    int recreate = 0;
    InitFcaBoxNumber();
    int r = FcaGetNextBox(host, nullptr, &box, &index, ssi, &recreate);
    while (box != nullptr) {
      char chassis[33] = {};
      std::memcpy(chassis, ssi + 4, 32);
      if (box->type == FCA_ROUTE_DXIS)
        std::printf("  box 0x%08x chassis %s\n", index, chassis);
      else
        std::printf("  box %u node %s chassis %s\n", index, FcaNodePath(box->fd).c_str(), chassis);
      UW_FCA_HANDLE* next = nullptr;
      r = FcaGetNextBox(host, box, &next, &index, ssi, &recreate);
      CloseFcaHandle(box);
      box = next;
    }
    if (r != 0) std::printf("  box walk failed: %d\n", r);
    if (recreate) std::printf("  a box is not ready\n");
    UW_FCA_HANDLE* next = nullptr;
    FcaGetNextHostController(host, &next, &port, &slot);
    CloseFcaHandle(host);
    host = next;
  }
  if (ports == 0) std::printf("no ports\n");
  FcaResetAccess();
  return 0;
}
