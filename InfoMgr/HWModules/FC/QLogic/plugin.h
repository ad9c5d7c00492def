// The fibre-channel adapter plug-in (vqxqlsdmimgr.so): its entry
// IM_service_request (InfoMgr/implugin.h), the adapter table and the walk
// state kept between the information manager's detection requests.
#pragma once

#include <cstdint>

#include "InfoMgr/HWModules/FC/QLogic/vqxfc.h"
#include "InfoMgr/implugin.h"

namespace qlsdm {

inline constexpr int kAdapterSlots = 32;
inline constexpr IM_DWORD kSOVersion = 0x01005201;
inline constexpr IM_DWORD kDrvInterfaceVersion = 0x01005200;

struct ADAPTER_INFO {
  HBA_HANDLE handle = 0;  // 0 = no adapter at this index
  VQXFC_ADAPTERATTRIBUTES* attributes = nullptr;
};
extern ADAPTER_INFO gblAdapterTable[kAdapterSlots];

// What the detection walk keeps between requests (one set for the plug-in).
struct WalkState {
  int siTotalRc = 0;   // discovered ports of the adapter last walked
  int slRCIndex = 0;   // port index where the next remote-controller search starts
  std::uint8_t sbScsiChipCount = 0;
  std::uint8_t sbCtrlFlags = 0;
  std::uint16_t swBig_drv_map[8] = {};
  std::uint32_t sdwDriveBitMap = 0;
  std::uint16_t swTotalPhyDrv = 0;
  std::uint8_t sbTotal_log_drv = 0;
  std::uint32_t sdwLogDrvMap = 0;
};
extern WalkState walk;

// Closes the handles of an earlier build, loads the adapter layer and opens
// every adapter (at most 32): 0 when at least one was counted, else -1.
int BuildAdapterTable();
HBA_HANDLE GetAdapterHandle(int index);
void SaveAdapterAttributes(HBA_HANDLE handle, const VQXFC_ADAPTERATTRIBUTES* attributes);

}  // namespace qlsdm
