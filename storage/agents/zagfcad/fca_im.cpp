/*
 * Turns the array code's requests into information-manager calls. Discovery walks the host
 * controllers under one parent object and lists them behind a head that the caller owns. The
 * route-3 operations take two indices from a handle, open an ImPath on them, fill a passthrough
 * record and translate library status, device status and sense for the caller. The two walks raise
 * the remote-device index, sort devices by inquiry type and return the index found in a handle,
 * which the caller passes back as the position to go on from.
 */
#include "storage/agents/zagfcad/fca_im.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The three handles of a route-3 object path.
struct ImPath {
  // Null means not open. Each open below puts null back when it fails, so the destructor closes
  // only handles that the library handed out.
  INFOMGR_HANDLE dm = nullptr, hc = nullptr, rd = nullptr;
  ~ImPath() {
    if (rd != nullptr) CloseIMHandle(rd);
    if (hc != nullptr) CloseIMHandle(hc);
    if (dm != nullptr) CloseIMHandle(dm);
  }
  // Device manager and host controller: 0 or the failing status.
  INFOMGR_STATUS open_host(uint32_t hc_index) {
    // Called once per ImPath: it does not close a device manager or host controller left from an
    // earlier call.
    INFOMGR_STATUS s = GetIMHandle(nullptr, kInfoMgrObjectFibreChannel, &dm, 0);
    if (s != kInfoMgrStatusSuccess) {
      dm = nullptr;
      std::fputs("Open of Host Array Parent Object failed. \n", stderr);
      error_details(s);
      return s;
    }
    s = GetIMHandle(dm, kInfoMgrObjectHostController, &hc, static_cast<IM_LONG>(hc_index));
    if (s != kInfoMgrStatusSuccess) hc = nullptr;
    return s;
  }
  // Moves the path to another remote device under the same host controller. The old handle is
  // closed first, so a walk holds one remote handle at most.
  INFOMGR_STATUS open_remote(uint32_t rd_index) {
    if (rd != nullptr) CloseIMHandle(rd);
    const INFOMGR_STATUS s =
        GetIMHandle(hc, kInfoMgrObjectRemoteController, &rd, static_cast<IM_LONG>(rd_index));
    if (s != kInfoMgrStatusSuccess) rd = nullptr;
    return s;
  }
  INFOMGR_STATUS open(uint32_t hc_index, uint32_t rd_index) {
    const INFOMGR_STATUS s = open_host(hc_index);
    return s != kInfoMgrStatusSuccess ? s : open_remote(rd_index);
  }
};

// Sends one SCSI command as a read. sense must hold at least 16 bytes, the length put in the
// record. The answers are copied out whatever the status, so callers must check the status too.
INFOMGR_STATUS scsi_command(INFOMGR_HANDLE rd, const uint8_t* cdb, uint8_t cdb_length, void* buffer, uint32_t length,
                            uint8_t* sense, uint8_t* device_status, uint32_t* moved = nullptr) {
  INFOMGR_SCSI_PASSTHRU rec{};
  rec.pCdb = const_cast<uint8_t*>(cdb);
  rec.bCdbLength = cdb_length;
  rec.pBuffer = buffer;
  rec.dwBufferLength = length;
  rec.pSenseBuffer = sense;
  rec.dwSenseLength = 16;
  IM_DWORD size = sizeof rec;
  const INFOMGR_STATUS s = IssueIMControlObject(rd, kInfoMgrControlScsiPassthrough, kInfoMgrRead, &rec, &size, nullptr, 0);
  if (device_status != nullptr) *device_status = rec.bDeviceStatus;
  // Capped at the length asked, so a caller never counts more bytes than its buffer holds: asked
  // 64 and told 80 gives 64, told 0 gives 0.
  if (moved != nullptr) *moved = rec.dwBufferLength < length ? rec.dwBufferLength : length;
  return s;
}

bool starts_with_nocase(const uint8_t* field, std::size_t n, const char* prefix) {
  const std::size_t p = std::strlen(prefix);
  return p <= n && strncasecmp(reinterpret_cast<const char*>(field), prefix, p) == 0;
}

// out needs 17 bytes: each pass writes two digits and a terminator that the next pass overwrites,
// the last at out[16].
void hex16(char* out, const uint8_t* bytes) {
  for (int i = 0; i < 8; ++i) std::snprintf(out + 2 * i, 3, "%02X", bytes[i]);
}

// The sense a controller sent with a refused command, when it is in the fixed
// format the other routes give (an empty bay answers 5/3A).
bool refusal_sense(const uint8_t* sense, SENSE_DATA* out) {
  // The top bit is not part of the response code, so F0 passes like 70. Descriptor format (72) is
  // refused because its key and codes lie at other offsets. sense must hold sizeof(SENSE_DATA)
  // bytes.
  if ((sense[0] & 0x7F) != 0x70 && (sense[0] & 0x7F) != 0x71) return false;
  std::memcpy(out, sense, sizeof *out);
  return true;
}

// A route-3 handle beside host for the remote device at index.
UW_FCA_HANDLE* place_handle(const UW_FCA_HANDLE* host, UW_FCA_HANDLE** out, uint32_t index) {
  UW_FCA_HANDLE* h = *out;
  // A handle supplied by the caller is reused and only the five fields below change; otherwise a
  // zeroed one is allocated, which the caller frees.
  if (h == nullptr) {
    h = static_cast<UW_FCA_HANDLE*>(std::calloc(1, sizeof(UW_FCA_HANDLE)));
    if (h == nullptr) return nullptr;
    *out = h;
  }
  h->type = FCA_ROUTE_IM;
  h->ulPort = host->ulPort;
  h->ulSlot = host->ulSlot;
  h->ulImHcIndex = host->ulImHcIndex;
  h->ulImRdIndex = index;
  return h;
}

}  // namespace

// ---------------------------------------------------------- the library

std::string FcImErrorText(INFOMGR_STATUS status) {
  const char* text = nullptr;
  // The cast lets failure codes, which have the top bit set, match the unsigned labels. Status 0
  // has no text and takes the numeric message.
  switch (static_cast<uint32_t>(status)) {
    case 1: text = "Buffer size too small\n"; break;
    case 2: text = "Buffer size too big\n"; break;
    case 3: text = "No More Objects\n"; break;
    case 0x80000000u: text = "Not Implemented\n"; break;
    case 0x80000001u: text = "Object Still In Use\n"; break;
    case 0x80000002u: text = "Resource Alloc\n"; break;
    case 0x80000003u: text = "Internal\n"; break;
    case 0x80000004u: text = "Unsupported\n"; break;
    case 0x80000005u: text = "Invalid Paramater\n"; break;
    case 0x80000006u: text = "Timeout\n"; break;
    case 0x80000007u: text = "Not Present\n"; break;
    case 0x80000008u: text = "Invalid Handle\n"; break;
    case 0x80000009u: text = "Driver Error\n"; break;
    case 0x8000000Au: text = "Insufficient Rights\n"; break;
    default: break;
  }
  if (text != nullptr) return std::string("ERROR: ") + text;
  char line[128];
  std::snprintf(line, sizeof line,
                "ERROR: Error 0x%x not defined!                               This should not be seen\n",
                static_cast<unsigned>(status));
  return line;
}

void error_details(INFOMGR_STATUS status) { std::fputs(FcImErrorText(status).c_str(), stderr); }

// Makes the head of an empty list: index -1 is what lets LlGetTotalHc return 0. It drops next
// without freeing, so a head that has nodes goes through FreeHcList instead.
void InitializeHC(HOST_CNTLR_NODE* node) {
  node->next = nullptr;
  node->vendor = 0xFFFF;
  node->device = 0xFFFF;
  node->subsystem = 0xFFFFFFFF;
  node->slot = 0xFFFFFFFF;
  node->index = -1;
  node->im_index = -1;
}

void FreeHcList(HOST_CNTLR_NODE* head) {
  HOST_CNTLR_NODE* n = head->next;
  while (n != nullptr) {
    HOST_CNTLR_NODE* next = n->next;
    std::free(n);
    n = next;
  }
  InitializeHC(head);
}

// Relies on indices given in list order from 0: with two controllers the last node has index 1,
// giving 2.
int LlGetTotalHc(const HOST_CNTLR_NODE* head) {
  const HOST_CNTLR_NODE* n = head;
  while (n->next != nullptr) n = n->next;
  return n->index + 1;
}

int IMHardwareDiscovery(HOST_CNTLR_NODE* head, INFOMGR_OBJECT_TYPE type) {
  // Done before anything can fail, so after a failed open the head counts 0 controllers, not those
  // of an earlier discovery.
  FreeHcList(head);
  INFOMGR_HANDLE parent = nullptr;
  INFOMGR_STATUS s = GetIMHandle(nullptr, type, &parent, 0);
  if (s != kInfoMgrStatusSuccess) {
    std::fputs("Open of Parent Object failed. \n", stderr);
    error_details(s);
    return -1;
  }
  HOST_CNTLR_NODE* last = head;
  for (IM_LONG i = 0;; ++i) {
    INFOMGR_HANDLE hc = nullptr;
    // Any failure here counts as the end of the list, not as an error; without a controller 0 the
    // head stays empty.
    if (GetIMHandle(parent, kInfoMgrObjectHostController, &hc, i) != kInfoMgrStatusSuccess) break;
    INFOMGR_HOST_DEVICE_INFO info{};
    if (IssueIMGetObjectInfo(hc, kInfoMgrInfoHostDevice, &info) != kInfoMgrStatusSuccess) {
      CloseIMHandle(hc);
      CloseIMHandle(parent);
      return -1;
    }
    // Controller 0 goes into the head itself; nodes are allocated from index 1 on.
    HOST_CNTLR_NODE* node = head;
    if (i > 0) {
      node = static_cast<HOST_CNTLR_NODE*>(std::calloc(1, sizeof(HOST_CNTLR_NODE)));
      if (node == nullptr) {
        std::fputs("Unable to allocate handle for phHCHandle \n", stderr);
        CloseIMHandle(hc);
        CloseIMHandle(parent);
        return -1;
      }
      last->next = node;
      last = node;
    }
    node->next = nullptr;
    node->vendor = info.type.pci.wPCIVendorID;
    node->device = info.type.pci.wPCIDeviceID;
    node->subsystem = info.type.pci.dwPCISubsystemID;
    node->slot = info.wSlotNumber;
    node->index = static_cast<int32_t>(i);
    node->im_index = static_cast<int32_t>(i);
    CloseIMHandle(hc);
  }
  CloseIMHandle(parent);
  return 0;
}

INFOMGR_STATUS GetIMHandle(INFOMGR_HANDLE parent, INFOMGR_OBJECT_TYPE type, INFOMGR_HANDLE* out, IM_LONG index) {
  // With a parent, index picks a child. Without one, index is ignored and only the two top-level
  // types are accepted; others give -1 before any library call.
  if (parent != nullptr) return InfoMgrEnumObject(parent, type, index, out, nullptr, nullptr);
  if (type != kInfoMgrObjectFibreChannel && type != kInfoMgrRediscoverFibreChannel) return -1;
  return InfoMgrOpenObject(nullptr, type, out, nullptr, nullptr);
}

INFOMGR_STATUS IssueIMGetObjectInfo(INFOMGR_HANDLE h, IM_LONG info_type, void* buffer) {
  IM_DWORD size = info_type == kInfoMgrInfoHostDevice    ? sizeof(INFOMGR_HOST_DEVICE_INFO)
                  : info_type == kInfoMgrInfoFibreDevice ? sizeof(INFOMGR_FIBRE_DEVICE_INFO)
                                                         : 0;
  return InfoMgrGetObjectInfo(h, info_type, 0, buffer, &size);
}

INFOMGR_STATUS IssueIMControlObject(INFOMGR_HANDLE h, IM_LONG code, IM_DWORD rw, void* record, IM_DWORD* size,
                                    void* out, IM_DWORD out_size) {
  return InfoMgrControlObject(h, code, rw, record, size, out, out_size);
}

INFOMGR_STATUS CloseIMHandle(INFOMGR_HANDLE h) { return InfoMgrCloseObject(h); }

// ---------------------------------------------------------- route 3

INFOMGR_STATUS IssueBMICCommandViaIM(INFOMGR_HANDLE rd, uint8_t command, uint32_t block, uint8_t unit, void* buffer,
                                     uint32_t length, uint32_t timeout, void* sense, uint32_t sense_length,
                                     IM_DWORD rw, uint8_t* device_status, uint16_t* command_status) {
  INFOMGR_BMIC_PASSTHRU rec{};
  rec.bCommand = command;
  rec.dwBlockNumber = block;
  rec.bUnit = unit;
  rec.pBuffer = buffer;
  rec.dwBufferLength = length;
  rec.dwTimeout = timeout;
  rec.pSenseBuffer = sense;
  rec.dwSenseLength = sense_length;
  IM_DWORD size = sizeof rec;
  // rec carries both request and answer. The library can report success for a command that the
  // controller refused, so callers look at device_status as well as the returned status.
  const INFOMGR_STATUS s = IssueIMControlObject(rd, kInfoMgrControlBmicPassthrough, rw, &rec, &size, nullptr, 0);
  if (device_status != nullptr) *device_status = rec.bDeviceStatus;
  if (command_status != nullptr) *command_status = rec.wCommandStatus;
  return s;
}

int FcaImBmicPassthrough(UW_FCA_HANDLE* h, FCA_PARAMS* p, void* data) {
  if (h == nullptr || p == nullptr) return -1;
  ImPath path;
  if (path.open(h->ulImHcIndex, h->ulImRdIndex) != kInfoMgrStatusSuccess) return -1;
  // bDetail2 is the top byte: 12 34 56 78 gives 0x12345678. The casts come before the shifts
  // because a promoted int could overflow when shifted by 24.
  const uint32_t block = static_cast<uint32_t>(p->bDetail2) << 24 | static_cast<uint32_t>(p->bDetail3) << 16 |
                         static_cast<uint32_t>(p->bDetail4) << 8 | p->bDetail5;
  uint8_t device_status = 0;
  uint16_t command_status = 0;
  uint8_t sense[sizeof(SENSE_DATA)] = {};
  const INFOMGR_STATUS s =
      IssueBMICCommandViaIM(path.rd, p->bCommand, block, p->bLogDrv, data, p->ulBuffSize, 0, sense, sizeof sense,
                            p->bWriteData != 0 ? kInfoMgrWrite : kInfoMgrRead, &device_status, &command_status);
  // A library failure returns its own status and leaves the sense in p alone. The flag below is
  // set but not cleared, so p must come in with it at 0.
  if (s != kInfoMgrStatusSuccess || device_status == 0) return s;
  // The library carried the command, the controller refused it: a failure
  // with its sense, as on the other routes (an empty bay answers 5/3A).
  if (refusal_sense(sense, &p->SenseData)) p->bIsSenseDataValid = 1;
  return -1;
}

int CheckRDType(uint8_t type, INFOMGR_HANDLE rd) {
  const uint8_t cdb[6] = {0x12, 0, 0, 0, 96, 0};
  uint8_t inquiry[96] = {}, sense[16] = {};
  // A device whose inquiry fails counts as another type, so the walks step over it instead of
  // ending.
  if (scsi_command(rd, cdb, 6, inquiry, sizeof inquiry, sense, nullptr) != kInfoMgrStatusSuccess) return 0;
  return (inquiry[0] & 0x1F) == type ? 1 : 0;
}

int GetNextFcaBoxFromIM(UW_FCA_HANDLE* host, UW_FCA_HANDLE* previous, UW_FCA_HANDLE** out, uint32_t* index,
                        void* sub_system_info, bool restart, int* recreate) {
  if (out == nullptr || host == nullptr) return 0;
  uint32_t i = previous != nullptr && !restart ? previous->ulImRdIndex + 1 : 0;
  UW_FCA_HANDLE* given = *out;
  // The end of the walk and a failure both return 0. A caller that passed a null *out recognises
  // them by its still being null; a handle it supplied stays unchanged.
  auto none = [&] {
    if (given == nullptr) *out = nullptr;
    return 0;
  };
  ImPath path;
  if (path.open_host(host->ulImHcIndex) != kInfoMgrStatusSuccess) return none();
  for (;; ++i) {
    if (path.open_remote(i) != kInfoMgrStatusSuccess) return none();
    if (CheckRDType(0x0C, path.rd) == 0) continue;
    uint8_t device_status = 0;
    uint16_t command_status = 0;
    uint8_t sense[sizeof(SENSE_DATA)] = {};
    // sub_system_info needs room for 512 bytes. The command goes out before place_handle, so a
    // refused box leaves no allocated handle behind.
    const INFOMGR_STATUS s = IssueBMICCommandViaIM(path.rd, 0x66, 0, 0, sub_system_info, 512, 0, sense, sizeof sense,
                                                   kInfoMgrRead, &device_status, &command_status);
    if (s != kInfoMgrStatusSuccess || device_status != 0) {
      // A controller that is not ready yet: its box is read at a later rebuild.
      SENSE_DATA said{};
      // Set but never cleared here, so the caller must start it at 0.
      if (s == kInfoMgrStatusSuccess && refusal_sense(sense, &said) && FcaSenseIsNotReady(said) && recreate != nullptr)
        *recreate = 1;
      return none();
    }
    if (place_handle(host, out, i) == nullptr) return none();
    if (index != nullptr) *index = i;
    return 0;
  }
}

int FcImGetNextSwitch(UW_FCA_HANDLE* host, UW_FCA_HANDLE* previous, UW_FCA_HANDLE** out, char* node_name,
                      char* port_name) {
  if (out == nullptr) return 0;
  UW_FCA_HANDLE* given = *out;
  if (given == nullptr) *out = nullptr;
  if (host == nullptr || host->type != FCA_ROUTE_IM) return 0;
  uint32_t i = previous != nullptr ? previous->ulImRdIndex + 1 : 0;
  ImPath path;
  if (path.open_host(host->ulImHcIndex) != kInfoMgrStatusSuccess) return 0;
  for (;; ++i) {
    if (path.open_remote(i) != kInfoMgrStatusSuccess) return 0;
    if (CheckRDType(0x0D, path.rd) == 0) continue;
    const uint8_t cdb[6] = {0x12, 0, 0, 0, 96, 0};
    uint8_t inquiry[96] = {}, sense[16] = {};
    // CheckRDType keeps no inquiry data, so the command is sent again for the vendor (8 bytes at
    // 8) and product (16 bytes at 16). Comparing prefixes admits trailing blanks and product
    // suffixes.
    if (scsi_command(path.rd, cdb, 6, inquiry, sizeof inquiry, sense, nullptr) != kInfoMgrStatusSuccess ||
        !starts_with_nocase(inquiry + 8, 8, "TORVEX") || !starts_with_nocase(inquiry + 16, 16, "VBX Fabric Sw 6"))
      return 0;
    INFOMGR_FIBRE_DEVICE_INFO fibre{};
    if (IssueIMGetObjectInfo(path.rd, kInfoMgrInfoFibreDevice, &fibre) != kInfoMgrStatusSuccess) return 0;
    if (place_handle(host, out, i) == nullptr) return 0;
    if (node_name != nullptr) hex16(node_name, fibre.abNodeName);
    if (port_name != nullptr) hex16(port_name, fibre.abPortName);
    return 0;
  }
}

int FcImTapePassthrough(UW_FCA_HANDLE* h, FC_TAPE_PASS* p, uint32_t* size, void* data) {
  if (h == nullptr || p == nullptr || size == nullptr) return 0;
  ImPath path;
  if (path.open(h->ulImHcIndex, h->ulImRdIndex) != kInfoMgrStatusSuccess) return 0;
  uint8_t sense[16] = {};
  uint32_t moved = 0;
  const INFOMGR_STATUS s = scsi_command(path.rd, p->bCdb, p->bCdbLength, data, *size, sense, nullptr, &moved);
  // The bytes that came back (a device that does not answer moves none).
  *size = moved;
  // Copied whatever the status; the flag says whether it counts. The flag is written both ways, so
  // a reused p keeps no old mark. Response code 71, which refusal_sense accepts, is not marked
  // here.
  std::memcpy(&p->SenseData, sense, sizeof sense);
  // The retry rules of the tape commands look at the sense only when it is marked.
  p->bIsSenseDataValid = s != kInfoMgrStatusSuccess && (sense[0] & 0x7F) == 0x70 ? 1 : 0;
  return s;
}
