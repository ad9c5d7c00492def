// Fibre-channel switches of the fibre-channel array agent. Each host
// controller's walk of its remote devices names the switches on its fabric;
// each is kept in the switch list with an index of its own (matched by node
// name across rebuilds), read every poll through the switch's information
// buffer (READ BUFFER mode 1, buffer 1: link bit, address, gateway, mask and
// name) and published as "fca/switch.<index>". A switch whose port name
// points at a storage box's node name sits inside that box.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "storage/agents/zagfcad/fca_types.h"

struct FCA_LL_HEAD;
struct FCA_LL_HOST_CNTLR;

#pragma pack(push, 1)
struct VQX_FC_SWITCH {
  uint16_t switchIndex;
  uint16_t switchChassisIndex;  // 0xFFFF: not in a box
  uint8_t switchChassisSlot;    // 255: none
  uint8_t switchLocation;       // 1 stand-alone, 2 in a storage box
  char switchWorldWideNodeName[17];
  char switchWorldWidePortName[17];
  char switchIpAddress[16];
  char switchIpGateway[16];
  char switchIpSubnet[16];
  char switchName[256];
  uint8_t switchNetworkLinkStatus;   // 1 unknown, 2 up, 3 down
  uint8_t switchFibreConnectStatus;  // 1 unknown, 2 answering, 3 not answering
};
static_assert(sizeof(VQX_FC_SWITCH) == 346 && offsetof(VQX_FC_SWITCH, switchName) == 88);
#pragma pack(pop)

struct FC_LL_SWITCH {
  UW_FCA_HANDLE* hSwitch = nullptr;  // owned
  VQX_FC_SWITCH SwitchReg{};
  uint8_t bState = 0;  // 1 new, 2 answering, 4 not answering
  uint32_t ulHostCntlrNum = 0;
};

struct FC_LL_SWITCH_HEAD {
  // Ascending by switchIndex.
  std::vector<std::unique_ptr<FC_LL_SWITCH>> switches;
  uint16_t usSwitchCount = 0;  // the last index given; indexes are never reused
};

inline constexpr uint32_t kFcSwitchInfoSize = 352;

// ------------------------------------------------------------ decoders

// The slot of a switch inside a box from the last hexadecimal digit of its
// port name: 2 with bits 2 and 3 set, 1 with bit 2 only, else 255.
uint8_t FcSwitchSlot(const char* port_name);
// Four address bytes as "%u.%u.%u.%u" (16 bytes with the terminator).
void FcSwitchAddressText(char* out, const uint8_t* bytes);
// The switch name at offset 32 of the n bytes received, bounded by the
// buffer and the record's field and always terminated (256 bytes).
void FcSwitchNameText(char* out, const uint8_t* info, uint32_t n);
// Address, gateway, mask and name from the information buffer.
void FcSwitchApplyInfo(VQX_FC_SWITCH* r, const uint8_t* info, uint32_t n);

// ------------------------------------------------------------ commands

// READ BUFFER mode 1 buffer 1 through the tape pass-through, up to three
// attempts one second apart while the sense says unit attention or not
// ready. *length: in the size asked, out the bytes received.
int FcGetSwitchInfo(UW_FCA_HANDLE* h, uint32_t* length, void* buffer);
// The next switch behind a host controller after previous (null: the first):
// 0 with *out the switch's handle, or null when there is none left. The
// names are 16 hexadecimal digits (17 bytes each).
int FcGetNextSwitch(UW_FCA_HANDLE* host, UW_FCA_HANDLE* previous, UW_FCA_HANDLE** out, char* node_name,
                    char* port_name, int* recreate);

// Where switches come from: the routes by default; tests give their own.
struct FcSwitchSource {
  std::function<int(UW_FCA_HANDLE* host, UW_FCA_HANDLE* previous, UW_FCA_HANDLE** out, char* node_name,
                    char* port_name, int* recreate)>
      next;
  std::function<int(UW_FCA_HANDLE* h, uint32_t* length, void* buffer)> info;
};
void FcSetSwitchSource(FcSwitchSource source);

// ------------------------------------------------------------ the list

int LlInitSwitch(UW_FCA_HANDLE* h, FC_LL_SWITCH* e, uint32_t host, const char* node_name, const char* port_name);
// Every poll: fibre-connect status 3 when the switch does not answer (the
// last address and name stay); a changed address or name requests a rebuild.
int LlUpdateFcSwitch(FCA_LL_HEAD* head, FC_LL_SWITCH* e);
int LlFindFcSwitches(FCA_LL_HEAD* head, FCA_LL_HOST_CNTLR* host, FC_LL_SWITCH_HEAD* fresh);
// Rebuilds the switch list from every host controller's walk. 0 or the first failure.
int CreateFcSwitchList(FCA_LL_HEAD* head);
std::unique_ptr<FC_LL_SWITCH> LlRemoveSwitch(FC_LL_SWITCH_HEAD* list, const char* node_name);
void LlInsertSwitch(FC_LL_SWITCH_HEAD* list, std::unique_ptr<FC_LL_SWITCH> e);
void LlFreeSwitchList(FC_LL_SWITCH_HEAD* list);
