/*
 * Builds and refreshes the list of switches reached through the host controllers.
 * CreateFcSwitchList walks the hosts, takes known entries out of the old list by node name so that
 * they keep their index, fills them from the switch's information buffer and gathers them in a
 * fresh list that replaces the old one. LlUpdateFcSwitch rereads that buffer and requests a
 * rebuild through bForceRecreate when the address or name differs. An entry holds the open handle
 * of its switch, which has to be closed before the entry is dropped.
 */
#include "storage/agents/zagfcad/fca_switch.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "storage/agents/zagfcad/fca_access.h"
#include "storage/agents/zagfcad/fca_box.h"
#include "storage/agents/zagfcad/fca_im.h"
#include "storage/agents/zagfcad/fca_lists.h"
#include "storage/agents/zagfcad/fca_tapes.h"

namespace {

// Replaces the device calls where set. Each of its two functions is tested separately, so a source
// may supply one and leave the other to the real command.
FcSwitchSource g_source;

int next_switch(UW_FCA_HANDLE* host, UW_FCA_HANDLE* previous, UW_FCA_HANDLE** out, char* node, char* port,
                int* recreate) {
  if (g_source.next) return g_source.next(host, previous, out, node, port, recreate);
  return FcGetNextSwitch(host, previous, out, node, port, recreate);
}

int switch_info(UW_FCA_HANDLE* h, uint32_t* length, void* buffer) {
  if (g_source.info) return g_source.info(h, length, buffer);
  return FcGetSwitchInfo(h, length, buffer);
}

// Reads the information buffer; 0 with *n the bytes received.
int read_info(UW_FCA_HANDLE* h, uint8_t* info, uint32_t* n) {
  // Clearing first means that bytes beyond a short reply read as zero.
  std::memset(info, 0, kFcSwitchInfoSize);
  *n = kFcSwitchInfoSize;
  const int r = switch_info(h, n, info);
  *n = std::min(*n, kFcSwitchInfoSize);
  // A reply without the address fields is no answer (a route may report
  // success for a device that did not answer, with nothing moved).
  if (r == 0 && *n < 16) return -1;
  return r;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // The cast matters because tolower is undefined for negative values other than EOF, which a
  // plain char can hold.
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// ------------------------------------------------------------ decoders

uint8_t FcSwitchSlot(const char* port_name) {
  // At most 16 characters are looked at, so the name needs no closing zero if it fills them.
  const std::size_t n = port_name != nullptr ? strnlen(port_name, 16) : 0;
  if (n == 0) return 255;
  const int d = hex_digit(port_name[n - 1]);
  // The last hex digit carries the slot: bit 4 must be set, and bit 8 then chooses between the
  // two. So '4' gives 1, 'c' gives 2, and '0' or '8' gives 255, the value for no slot.
  if (d < 0 || (d & 4) == 0) return 255;
  return (d & 8) != 0 ? 2 : 1;
}

void FcSwitchAddressText(char* out, const uint8_t* b) {
  std::snprintf(out, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

void FcSwitchNameText(char* out, const uint8_t* info, uint32_t n) {
  out[0] = '\0';
  if (n <= 32) return;
  // The name starts at byte 32 and ends at a zero, at the end of the reply or after 255 bytes: a
  // 40-byte reply yields at most 8 characters. The caller's buffer needs 256 bytes for the longest
  // name.
  const std::size_t len = strnlen(reinterpret_cast<const char*>(info + 32), std::min<std::size_t>(n - 32, 255));
  std::memcpy(out, info + 32, len);
  out[len] = '\0';
}

void FcSwitchApplyInfo(VQX_FC_SWITCH* r, const uint8_t* info, uint32_t n) {
  uint8_t fixed[16] = {};
  std::memcpy(fixed, info, std::min<uint32_t>(n, 16));
  FcSwitchAddressText(r->switchIpAddress, fixed + 4);
  FcSwitchAddressText(r->switchIpGateway, fixed + 8);
  FcSwitchAddressText(r->switchIpSubnet, fixed + 12);
  FcSwitchNameText(r->switchName, info, n);
}

// ------------------------------------------------------------ commands

void FcSetSwitchSource(FcSwitchSource source) { g_source = std::move(source); }

int FcGetSwitchInfo(UW_FCA_HANDLE* h, uint32_t* length, void* buffer) {
  if (length == nullptr) return -1;
  const uint32_t n = *length;
  // The length goes into bytes 6 to 8, high byte first, so 0x0123 is sent as 00 01 23.
  const uint8_t cdb[10] = {0x3C, 0x01, 0x01, 0, 0, 0, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                           static_cast<uint8_t>(n), 0};
  return FcTapeCommand(h, cdb, 10, length, buffer);
}

int FcGetNextSwitch(UW_FCA_HANDLE* host, UW_FCA_HANDLE* previous, UW_FCA_HANDLE** out, char* node_name,
                    char* port_name, int* recreate) {
  if (out == nullptr) return 0;
  *out = nullptr;
  if (node_name != nullptr) node_name[0] = '\0';
  if (port_name != nullptr) port_name[0] = '\0';
  // Only the information manager's route names switches.
  const int r = FcImGetNextSwitch(host, previous, out, node_name, port_name);
  if (r != 0 || *out == nullptr) return r;
  uint8_t inquiry[96];
  uint32_t n = sizeof inquiry;
  char gone = 0;
  (void)recreate;
  // Only the result of the inquiry counts; its data is discarded. On failure *out stays set, so
  // the caller still has a handle to close.
  return FcGetInquiryInfo(*out, 0, &n, inquiry, &gone);
}

// ------------------------------------------------------------ the list

int LlInitSwitch(UW_FCA_HANDLE* h, FC_LL_SWITCH* e, uint32_t host, const char* node_name, const char* port_name) {
  VQX_FC_SWITCH& r = e->SwitchReg;
  e->hSwitch = h;
  e->ulHostCntlrNum = host;
  // These defaults also reset a reused entry, so a switch whose box is no longer found does not
  // keep its former chassis and slot.
  r.switchChassisIndex = 0xFFFF;
  r.switchChassisSlot = 255;
  r.switchLocation = 1;
  r.switchNetworkLinkStatus = 1;
  r.switchFibreConnectStatus = 1;
  e->bState = 1;
  uint8_t info[kFcSwitchInfoSize];
  uint32_t n = 0;
  const int result = read_info(h, info, &n);
  // The handle stays open on failure, and closing it is left to the caller.
  if (result != 0) return result;
  std::snprintf(r.switchWorldWideNodeName, sizeof r.switchWorldWideNodeName, "%.16s", node_name);
  std::snprintf(r.switchWorldWidePortName, sizeof r.switchWorldWidePortName, "%.16s", port_name);
  FcSwitchApplyInfo(&r, info, n);
  char box_name[17];
  std::memcpy(box_name, r.switchWorldWidePortName, sizeof box_name);
  const std::size_t len = std::strlen(box_name);
  if (len > 0) {
    // The box is looked up by the port name with its last digit set to '0'. A port name ending in
    // "a4" looks for a box ending in "a0", and the digit replaced here, still present in the
    // record, gives slot 1.
    box_name[len - 1] = '0';
    if (LL_SS2_BOX* box = LlFindSs2BoxByWwn(1, box_name); box != nullptr) {
      r.switchChassisIndex = box->ChassisReg.chassisIndex;
      r.switchLocation = 2;
      r.switchChassisSlot = FcSwitchSlot(r.switchWorldWidePortName);
    }
  }
  return 0;
}

int LlUpdateFcSwitch(FCA_LL_HEAD* head, FC_LL_SWITCH* e) {
  VQX_FC_SWITCH& r = e->SwitchReg;
  uint8_t info[kFcSwitchInfoSize];
  uint32_t n = 0;
  if (read_info(e->hSwitch, info, &n) != 0) {
    // An unreadable switch is recorded in its status fields and not returned as an error; its
    // address and name keep their last values.
    r.switchFibreConnectStatus = 3;
    e->bState = 4;
    return 0;
  }
  r.switchNetworkLinkStatus = n > 2 && (info[2] & 0x80) != 0 ? 2 : 3;
  r.switchFibreConnectStatus = 2;
  e->bState = 2;
  // The reply is decoded into a scratch record, so the stored one stays unchanged and the
  // difference only raises the rebuild flag.
  VQX_FC_SWITCH fresh{};
  FcSwitchApplyInfo(&fresh, info, n);
  if (std::strcmp(fresh.switchIpAddress, r.switchIpAddress) != 0 ||
      std::strcmp(fresh.switchName, r.switchName) != 0)
    head->bForceRecreate = 1;
  return 0;
}

// Ownership passes to the caller with the handle still open; null means no entry has this node
// name.
std::unique_ptr<FC_LL_SWITCH> LlRemoveSwitch(FC_LL_SWITCH_HEAD* list, const char* node_name) {
  auto& v = list->switches;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (std::strncmp((*it)->SwitchReg.switchWorldWideNodeName, node_name, 16) == 0) {
      std::unique_ptr<FC_LL_SWITCH> e = std::move(*it);
      v.erase(it);
      return e;
    }
  }
  return nullptr;
}

void LlInsertSwitch(FC_LL_SWITCH_HEAD* list, std::unique_ptr<FC_LL_SWITCH> e) {
  auto& v = list->switches;
  const uint16_t index = e->SwitchReg.switchIndex;
  // Inserting before the first larger index keeps the list ascending: 2 goes between 1 and 3, and
  // an equal index goes after those present.
  auto at = std::find_if(v.begin(), v.end(), [&](const auto& s) { return s->SwitchReg.switchIndex > index; });
  v.insert(at, std::move(e));
}

void LlFreeSwitchList(FC_LL_SWITCH_HEAD* list) {
  for (auto& s : list->switches) {
    CloseFcaHandle(s->hSwitch);
    s->hSwitch = nullptr;
  }
  // usSwitchCount is left alone, so numbering continues after the list is emptied.
  list->switches.clear();
}

int LlFindFcSwitches(FCA_LL_HEAD* head, FCA_LL_HOST_CNTLR* host, FC_LL_SWITCH_HEAD* fresh) {
  UW_FCA_HANDLE* previous = nullptr;
  for (;;) {
    UW_FCA_HANDLE* h = nullptr;
    char node[17] = {}, port[17] = {};
    int recreate = 0;
    const int r = next_switch(host->hCntlr, previous, &h, node, port, &recreate);
    if (recreate != 0) head->bForceRecreate = 1;
    if (r != 0 || h == nullptr) {
      // A failed call may still have delivered a handle, as FcGetNextSwitch does when its inquiry
      // fails.
      CloseFcaHandle(h);
      return 0;
    }
    std::unique_ptr<FC_LL_SWITCH> e = LlRemoveSwitch(&head->SwitchData, node);
    if (e != nullptr) {
      // LlInitSwitch will overwrite hSwitch with the new handle, so the old one must be closed
      // first.
      CloseFcaHandle(e->hSwitch);
      e->hSwitch = nullptr;
    } else {
      e = std::make_unique<FC_LL_SWITCH>();
      // A node name not in the old list takes the next number: with a count of 2, the new switch
      // gets index 3.
      e->SwitchReg.switchIndex = ++head->SwitchData.usSwitchCount;
    }
    if (LlInitSwitch(h, e.get(), host->ulCntlrNum, node, port) != 0) {
      CloseFcaHandle(h);
      return 0;
    }
    // The handle must stay open, as it marks the position for the next call and now belongs to the
    // entry.
    previous = h;
    LlInsertSwitch(fresh, std::move(e));
  }
}

int CreateFcSwitchList(FCA_LL_HEAD* head) {
  FC_LL_SWITCH_HEAD fresh;
  int result = 0;
  for (auto& host : head->HostCntlrList) {
    result = LlFindFcSwitches(head, host.get(), &fresh);
    if (result != 0) break;
  }
  // This must follow the walk, which takes reusable entries from the old list. What remains are
  // switches not found again, and their handles are closed here.
  LlFreeSwitchList(&head->SwitchData);
  head->SwitchData.switches = std::move(fresh.switches);
  return result;
}
