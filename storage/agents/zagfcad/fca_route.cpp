// Discovery of the host-adapter boxes and command-interface controllers, port
// numbering, handles, BMIC and SCSI routing, the KASA pass-through and the
// host-controller identity.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "framework/lib.h"
#include "framework/pcislot/pcislot.h"
#include "platform/array/array_ioctl.h"
#include "platform/devseam/devseam.h"
#include "platform/fc/vqxfc_ioctl.h"
#include "storage/agents/zagfcad/fca_access.h"
#include "storage/agents/zagfcad/fca_im.h"

// Selects the form qdx_ioctl sends: 0 passes the request to the driver in a plain block, any other
// value goes through the KASA functions. OpenFcaBoxHandle and FcaGetNextHostController set it to 1
// and FcaResetAccess clears it, so the same request can take a different path depending on what
// ran before.
int kasa = 0;
// lc and node are the address pair that goes out with a KASA request. OpenFcaBoxHandle sets them
// to the port and box and host_bmic sets both to 0; the qdx_ioctl family and FcaScsiPassthrough
// send whatever pair was left last, so the order of calls matters.
int lc = -1;
int node = -1;
// A copy of the descriptor last used for a host controller or BMIC command. The descriptor itself
// belongs to the rows of fc_config or dxis_config.
int fdCtlr = -1;

namespace {

constexpr int kMaxRows = 64;

// One opened host-adapter node. GetNumBox fills path, fd and the PCI position, GetSlotInfo then
// derives port, box and slot; until that second step they are 0. The row owns fd, which
// FcaResetAccess closes.
struct BoxRow {
  std::string path;
  int fd;
  uint8_t port, box, slot;
  uint8_t bus, dev, fn;
};
// One command-interface node. fd and port fail separately: a node that opened but gave no PCI
// information has a valid fd and port -1, so it must still be closed but cannot be reached by port
// number.
struct DxisRow {
  std::string path;
  int fd = -1;
  int port = -1;  // -1: not numbered
  uint8_t slot = 0;
};

std::vector<BoxRow> fc_config;      // host-adapter boxes, sorted
std::vector<DxisRow> dxis_config;   // indexed by the node number
int host_ports = 0;
// Not a count but the first port number after the command-interface ports. With 2 adapter ports
// and 3 numbered controllers, host_ports is 2, dxis_ports is 5, and the information manager's
// controllers start at port 5.
int dxis_ports = 0;
// The information manager's fibre-channel host controllers (ports after the
// command-interface ports).
HOST_CNTLR_NODE im_hosts = {nullptr, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, -1, -1};
// The information manager answered the last discovery with no host
// controller (an adapter plug-in that could not use its adapters then
// reports none): the next rebuild asks again. A library that could not be
// opened is not asked again (it stays so for the process's life).
bool im_retry = false;
// One-shot request set by InitFcaBoxNumber: the next FcaGetNextBox with a host clears it and, on
// the routes that use it, starts over although a previous box was given.
bool reset_box_number = false;
bool versions_printed = false;

std::vector<FcaFailureKey> reported;  // report-once keys
// Once this many keys are stored, FcaReportOnce stores no more and answers 1 for every new key, so
// later failures are repeated in the log rather than lost.
constexpr std::size_t kReportKeys = 254;

void log_errno(const char* what) { agentlog_fprintf(stderr, "%s: %s\n", what, std::strerror(errno)); }

// Zeroed C memory or null. The zeros matter: a fresh handle has an empty address cache and an
// all-zero Scsi3Lun, which names the controller itself. CloseFcaHandle releases it with free.
UW_FCA_HANDLE* new_handle() { return static_cast<UW_FCA_HANDLE*>(std::calloc(1, sizeof(UW_FCA_HANDLE))); }

}  // namespace

// ------------------------------------------------------------------ KASA

int kasa_ioctl(int fd, unsigned long number, void* arg, int lc_value, int node_value) {
  VENDOR_IOCTL_REQ req{};
  req.lc = lc_value;
  req.node = node_value;
  req.argp = reinterpret_cast<uint64_t>(arg);
  return torvex::dev_ioctl(fd, number, &req);
}

// A request holds the command in its low 12 bits and the unit in its top 8: 0x03000012 is command
// 0x12 for unit 3. The plain form hands that word to the driver undivided, while the KASA form
// takes it apart and picks a function by command.
int qdx_ioctl(int fd, uint32_t request, void* buffer, uint32_t size) {
  if (kasa == 0) {
    struct {
      uint32_t code;
      uint32_t pad;
      uint64_t buffer;
      uint32_t size;
      uint32_t result;
    } blk{request, 0, reinterpret_cast<uint64_t>(buffer), size, 0};
    return torvex::dev_ioctl(fd, VQXFC_PASSTHRU, &blk);
  }
  switch (request & 0xFFF) {
    case 0xA0: case 0xA1: case 0xA2: case 0xA4: case 0xA6:
      return kasa_drive_info(fd, request, buffer, size);
    case 0x201:
      return kasa_gen_info(fd, buffer, size);
    default:
      return kasa_passthru(fd, request, buffer, size);
  }
}

// Starts from a read with the command in cdb[6] and lets the switch change what differs, mainly
// which byte carries the unit. The size goes high byte first into cdb[7] and cdb[8], so 512
// becomes 02 00; these hold 16 bits, while pt.len carries the whole size. The caller's buffer is
// handed to the driver directly.
int kasa_passthru(int fd, uint32_t request, void* buffer, uint32_t size) {
  const uint32_t command = request & 0xFFF;
  const uint8_t unit = static_cast<uint8_t>(request >> 24);
  vqxfc_passthru_t pt{};
  pt.len = static_cast<int32_t>(size);
  pt.bufp = reinterpret_cast<uint64_t>(buffer);
  pt.rw_flag = VQXFC_READ;
  pt.cdb[0] = VQXFC_READ;
  pt.cdb[6] = static_cast<uint8_t>(command);
  pt.cdb[7] = static_cast<uint8_t>(size >> 8);
  pt.cdb[8] = static_cast<uint8_t>(size);
  switch (command) {
    case 0x10: case 0x12: case 0x50:
      pt.cdb[1] = unit;
      pt.pdrive = unit;
      break;
    case 0x11: case 0xA3:
      break;
    case 0x15:
      pt.cdb[5] = unit;
      pt.pdrive = unit;
      break;
    case 0x62: case 0xC2:
      pt.cdb[0] = VQXFC_WRITE;
      pt.rw_flag = VQXFC_WRITE;
      break;
    case 0x65:
      pt.cdb[5] = unit;
      break;
    case 0xA7: case 0xA9:
      pt.cdb[0] = VQXFC_WRITE;
      pt.cdb[7] = pt.cdb[8] = 0;
      break;
    case 0xA8:
      pt.cdb[4] = unit == 1 ? 1 : 0;
      break;
    // 0x168 does not fit the command byte: the default above would have cut it to 0x68, so both
    // requests are sent as 0xC1.
    case 0xC1: case 0x168:
      pt.cdb[6] = 0xC1;
      break;
    case 0xE0:
      pt.cdb[1] = unit;
      pt.pdrive = unit;
      pt.cdb[0] = VQXFC_WRITE;
      pt.rw_flag = VQXFC_WRITE;
      break;
    // An unlisted command is refused before anything is sent, because the byte that should carry
    // its unit and its direction are not known here.
    default:
      std::fprintf(stderr, "kasadiag: Unsupported bmic code [%x]\n", command & 0xFF);
      return -1;
  }
  return kasa_ioctl(fd, VQXFC_PASSTHRU, &pt, lc, node);
}

// Builds the record from two sources: the node information gives the drive positions and board id,
// the controller identity (command 0x11) gives the rest. Either one failing gives -1 and leaves
// the caller's buffer as it was; success is 1, not 0.
int kasa_gen_info(int fd, void* buffer, uint32_t size) {
  vqxfc_node_info_t info{};
  if (kasa_ioctl(fd, VQXFC_GET_NODE_INFO, &info, lc, node) < 0) {
    std::printf("kasa_gen_info:: GetNodeInfo failed [%d %d]\n", lc, node);
    return -1;
  }
  uint8_t id[256] = {};
  if (qdx_ioctl(fd, 0x11, id, sizeof id) < 0) {
    std::printf("kasa_gen_info:: ID_CTLR failed [%d %d]\n", lc, node);
    return -1;
  }
  // The general-information record (57 bytes): slot, firmware revision,
  // logical drives, drive positions, board id.
  uint8_t gen[57] = {};
  gen[0] = 0;
  std::memcpy(gen + 1, id + 5, 4);
  gen[5] = id[0];
  gen[6] = info.drives;
  std::memcpy(gen + 7, &info.board_id, 4);
  // A smaller buffer receives the front of the record and a larger one keeps its own bytes past
  // 57. Bytes 11 to 56 of the record are zero.
  if (buffer != nullptr) std::memcpy(buffer, gen, std::min<uint32_t>(size, sizeof gen));
  return 1;
}

// Spreads one request over up to 14 drives and gives each an equal share of the buffer at its own
// position. With size 7168 a share is 512 bytes and drive 3 lands at offset 1536. The offset
// follows the drive number, not the count of drives present, so callers can index by drive.
int kasa_drive_info(int fd, uint32_t request, void* buffer, uint32_t size) {
  vqxfc_node_info_t info{};
  if (kasa_ioctl(fd, VQXFC_GET_NODE_INFO, &info, lc, node) < 0) {
    std::printf("kasa_drive_info:: GetNodeInfo failed [%d %d]\n", lc, node);
    return -1;
  }
  const uint32_t command = request & 0xFFF;
  if (command != 0xA0 && command != 0xA2 && command != 0xA4 && command != 0xA6) {
    std::printf("kasa_drive_info:: Unknown ioctl [%x]\n", command);
    return -1;
  }
  const uint32_t share = size / 14;
  for (int d = 0; d < 14; ++d) {
    // Bit d stands for drive d: a map of 0x0005 asks drives 0 and 2. The share of an absent drive
    // is not written, so it keeps what the caller put there.
    if (!(info.drive_map >> d & 1)) continue;
    vqxfc_passthru_t pt{};
    pt.cdb[0] = VQXFC_READ;
    pt.cdb[2] = static_cast<uint8_t>(d);
    if (command == 0xA0) pt.cdb[4] = 2;
    pt.cdb[6] = static_cast<uint8_t>(command);
    pt.cdb[7] = static_cast<uint8_t>(share >> 8);
    pt.cdb[8] = static_cast<uint8_t>(share);
    pt.pdrive = static_cast<uint16_t>(d);
    pt.len = static_cast<int32_t>(share);
    pt.bufp = reinterpret_cast<uint64_t>(static_cast<uint8_t*>(buffer) + d * share);
    pt.rw_flag = VQXFC_READ;
    // One drive's failure does not stop the others, and the function returns 1 whichever of them
    // answered.
    kasa_ioctl(fd, VQXFC_DRIVE_PASSTHRU, &pt, lc, node);
  }
  return 1;
}

// ------------------------------------------------------------- discovery

int GetNumBox() {
  // Tries every node letter, since a gap in the letters does not mean the end. Rows gather in a
  // local list so that they can be sorted before they join fc_config.
  std::vector<BoxRow> rows;
  for (char letter = 'a'; letter <= 'z' && rows.size() < kMaxRows; ++letter) {
    char path[16];
    std::snprintf(path, sizeof path, kVqxfcNodeFormat, letter);
    const int fd = torvex::dev_open(path, O_RDONLY);
    if (fd < 0) continue;
    vqxfc_target_addr_t addr{};
    // The address returned is not used; the call tests that the node answers. A node that refuses
    // is closed at once because no row will own its descriptor.
    if (torvex::dev_ioctl(fd, VQXFC_GET_TARGET_ADDR, &addr) < 0) {
      torvex::dev_close(fd);
      continue;
    }
    BoxRow row{path, fd, 0, 0, 0, 0, 0, 0};
    vqxfc_pci_info_struct pci{};
    // Without PCI information the row is still kept, at bus 0, device 0, function 0, and sorts
    // accordingly.
    if (torvex::dev_ioctl(fd, VQXFC_GET_PCI_INFO, &pci) < 0) {
      log_errno("ioctl");
    } else {
      row.bus = pci.bus;
      // dev_fn packs the device above three function bits: 0x21 is device 4, function 1.
      row.dev = static_cast<uint8_t>(pci.dev_fn >> 3);
      row.fn = pci.dev_fn & 7;
    }
    rows.push_back(row);
  }
  // Brings the nodes of one PCI function together, which GetSlotInfo needs because it compares
  // each row with the one before it. The sort must be stable: nodes of the same function have
  // equal keys, and their letter order decides their box numbers.
  std::stable_sort(rows.begin(), rows.end(), [](const BoxRow& a, const BoxRow& b) {
    return a.bus * 256 + a.dev * 8 + a.fn < b.bus * 256 + b.dev * 8 + b.fn;
  });
  // Rows are appended, so FcaResetAccess has to come before a new discovery; otherwise the nodes
  // would be opened and listed a second time.
  fc_config.insert(fc_config.end(), rows.begin(), rows.end());
  return static_cast<int>(fc_config.size());
}

// Needs the sorted rows of GetNumBox and must run before GetDxisSlotInfo, which numbers on from
// host_ports. A new PCI function starts a new port at box 0; the same function adds a box. Three
// rows on functions A, A, B become port/box 0/0, 0/1 and 1/0, and host_ports is 2.
int GetSlotInfo() {
  host_ports = 0;
  for (std::size_t i = 0; i < fc_config.size(); ++i) {
    BoxRow& r = fc_config[i];
    const bool same_function = i > 0 && fc_config[i - 1].bus == r.bus && fc_config[i - 1].dev == r.dev &&
                               fc_config[i - 1].fn == r.fn;
    if (i == 0) {
      r.port = 0, r.box = 0;
      host_ports = 1;
    } else if (same_function) {
      r.port = fc_config[i - 1].port;
      r.box = static_cast<uint8_t>(fc_config[i - 1].box + 1);
    } else {
      r.port = static_cast<uint8_t>(fc_config[i - 1].port + 1);
      r.box = 0;
      ++host_ports;
    }
    r.slot = GetPciSlotNumber(r.bus, r.dev * 8 + r.fn);
  }
  return 0;
}

// Unlike the adapter scan, this one stops at the first node that does not open. Assigning the rows
// discards the old descriptors, so FcaResetAccess must have closed them first.
int GetDxisSlotInfo() {
  int next = host_ports;
  dxis_config.assign(8, DxisRow{});
  for (int n = 0; n < 8; ++n) {
    char path[32];
    std::snprintf(path, sizeof path, kKdxisNodeFormat, n);
    const int fd = torvex::dev_open(path, O_RDONLY);
    if (fd < 0) break;
    dxis_config[n].fd = fd;
    dxis_config[n].path = path;
    array_pci_info_t pci{};
    const int st = torvex::dev_ioctl(fd, KDXIS_GETPCIINFO, &pci);
    if (st != 0) {
      std::printf("Status = %d\n", st);
      continue;  // left open, not numbered
    }
    // The number advances only for a controller that gave its PCI information, which keeps ports
    // without gaps: with host_ports 2 and node 1 failing, nodes 0 and 2 get ports 2 and 3.
    dxis_config[n].port = next++;
    dxis_config[n].slot = GetPciSlotNumber(pci.bus, pci.dev_fn);
  }
  dxis_ports = next;
  return 0;
}

// Handles hold copies of these descriptors, so handles opened earlier must not be used after this
// call. The installed tape route is left in place.
void FcaResetAccess() {
  for (const auto& r : fc_config) torvex::dev_close(r.fd);
  for (const auto& r : dxis_config)
    if (r.fd >= 0) torvex::dev_close(r.fd);
  fc_config.clear();
  dxis_config.clear();
  FreeHcList(&im_hosts);
  im_retry = false;
  host_ports = dxis_ports = 0;
  reset_box_number = false;
  versions_printed = false;
  kasa = 0;
  lc = node = -1;
  fdCtlr = -1;
  FcaClearReportOnce();
}

int GetImSlotInfo() {
  const int r = IMHardwareDiscovery(&im_hosts, kInfoMgrObjectFibreChannel);
  im_retry = r == 0 && nImPorts() == 0;
  return r;
}

// Returns 0 both when no retry was due and when the retry ran, so a caller learns of new
// controllers from nImPorts. The retry stays armed while discovery succeeds with none found; a
// non-zero result ends it.
int FcaRetryImDiscovery() {
  if (!im_retry) return 0;
  const int r = IMHardwareDiscovery(&im_hosts, kInfoMgrRediscoverFibreChannel);
  im_retry = r == 0 && nImPorts() == 0;
  return r;
}

int nImPorts() { return LlGetTotalHc(&im_hosts); }

int GetIMHostCntlrHandleInfo(uint32_t port, UW_FCA_HANDLE** out) {
  if (out == nullptr) return -1;
  *out = nullptr;
  // Must come before the subtraction, which is unsigned: a lower port would wrap to a huge index.
  // With dxis_ports 5, port 6 becomes list index 1.
  if (port < static_cast<uint32_t>(dxis_ports)) return -1;
  const uint32_t k = port - static_cast<uint32_t>(dxis_ports);
  for (const HOST_CNTLR_NODE* n = &im_hosts; n != nullptr && n->index >= 0; n = n->next)
    if (static_cast<uint32_t>(n->index) == k) {
      UW_FCA_HANDLE* h = new_handle();
      if (h == nullptr) return -1;
      // This route has no descriptor and 0 only fills the field. Code that takes a handle
      // therefore has to test type for this route before it uses fd.
      h->fd = 0;
      h->type = FCA_ROUTE_IM;
      h->ulPort = port;
      h->ulSlot = n->slot;
      h->ulImHcIndex = static_cast<uint32_t>(n->im_index);
      *out = h;
      return 0;
    }
  return -1;
}

std::string FcaNodePath(int fd) {
  for (const auto& r : fc_config)
    if (r.fd == fd) return r.path;
  for (const auto& r : dxis_config)
    if (r.fd == fd) return r.path;
  return "";
}

int nHostPorts() { return host_ports; }
int nDxisPorts() { return dxis_ports; }

// A node that opened but was not numbered does not count, even though its descriptor is valid. The
// port test also keeps out rows never opened, whose fd is -1.
int IsDxisfd(int fd) {
  for (const auto& r : dxis_config)
    if (r.port >= 0 && r.fd == fd) return 1;
  return 0;
}

// --------------------------------------------------------------- handles

int FcaGetMemory(std::size_t size, void** out) {
  if (out == nullptr) return -1;
  *out = std::calloc(1, size);
  return *out != nullptr ? 0 : -1;
}

int FcaFreeMemory(void* block) {
  std::free(block);
  return 0;
}

// Looks the port up in the three tables in the order in which ports were numbered. An adapter port
// has one row per box; rows are in box order, so the match is box 0 and its node serves as the
// host's. The handle borrows the row's descriptor.
int OpenFcaHostCntlrHandle(uint32_t port, UW_FCA_HANDLE** out) {
  if (out == nullptr) return -1;
  *out = nullptr;
  for (const auto& r : fc_config)
    if (r.port == port) {
      UW_FCA_HANDLE* h = new_handle();
      if (h == nullptr) return -1;
      h->fd = fdCtlr = r.fd;
      h->type = FCA_ROUTE_HOST_ADAPTER;
      h->ulPort = port;
      h->ulBox = r.box;
      h->ulSlot = r.slot;
      *out = h;
      return 0;
    }
  if (OpenDxisHostCntlrHandle(port, out) == 0) return 0;
  return GetIMHostCntlrHandleInfo(port, out);
}

int OpenDxisHostCntlrHandle(uint32_t port, UW_FCA_HANDLE** out) {
  if (out == nullptr) return -1;
  *out = nullptr;
  for (const auto& r : dxis_config)
    if (r.port >= 0 && static_cast<uint32_t>(r.port) == port) {
      UW_FCA_HANDLE* h = new_handle();
      if (h == nullptr) return -1;
      h->fd = fdCtlr = r.fd;
      h->type = FCA_ROUTE_DXIS;
      h->ulPort = port;
      h->ulBox = 0;
      h->ulSlot = r.slot;
      *out = h;
      return 0;
    }
  return -1;
}

// Besides opening the box it points the KASA state at it, so that the qdx_ioctl calls that follow
// reach this box. That state is set first and stays set if the open fails. The host handle is
// temporary and is closed on both results of the second step.
int OpenFcaBoxHandle(uint32_t port, uint32_t box, UW_FCA_HANDLE** out) {
  kasa = 1;
  lc = static_cast<int>(port);
  node = static_cast<int>(box);
  UW_FCA_HANDLE* host = nullptr;
  if (OpenFcaHostCntlrHandle(port, &host) != 0) {
    if (out != nullptr) *out = nullptr;
    return -1;
  }
  const int r = OpenFcaBoxHandle2(host, box, out);
  CloseFcaHandle(host);
  return r;
}

// The meaning of box depends on the route: the information manager's index, the first word of the
// controller's LUN address, or the box number GetSlotInfo gave. The host handle stays the caller's
// to close.
int OpenFcaBoxHandle2(UW_FCA_HANDLE* host, uint32_t box, UW_FCA_HANDLE** out) {
  if (out == nullptr) return -1;
  *out = nullptr;
  if (host == nullptr) return -1;
  if (host->type == FCA_ROUTE_IM) {
    UW_FCA_HANDLE* h = new_handle();
    if (h == nullptr) return -1;
    *h = *host;
    // The struct copy brought the host's cached address list along. It has to be emptied here, or
    // closing both handles would drop the same list twice.
    h->ReportLunsCache = DXIS_ADDRESS_CACHE{};
    h->ulBox = box;
    h->ulImRdIndex = box;
    *out = h;
    return 0;
  }
  if (host->type == FCA_ROUTE_DXIS) {
    UW_FCA_HANDLE* h = nullptr;
    if (OpenDxisHostCntlrHandle(host->ulPort, &h) != 0) return -1;
    dxis_set_word0(h->Scsi3Lun, box);
    h->bHbaIsHidden = host->bHbaIsHidden;
    *out = h;
    return 0;
  }
  if (host->type != FCA_ROUTE_HOST_ADAPTER) return -1;
  for (const auto& r : fc_config)
    if (r.port == host->ulPort && r.box == box) {
      UW_FCA_HANDLE* h = new_handle();
      if (h == nullptr) return -1;
      h->fd = r.fd;
      h->type = FCA_ROUTE_HOST_ADAPTER;
      h->ulPort = host->ulPort;
      h->ulBox = box;
      h->ulSlot = r.slot;
      h->bHbaIsHidden = host->bHbaIsHidden;
      *out = h;
      return 0;
    }
  return -1;
}

// Addresses a tape behind a box by filling the second level of the box's LUN address: bus 1,
// target 4 puts 2 in byte 7 and 4 in byte 6. Bus 0 is stored as 1, so bus 0, target 0 still
// differs from the box's own address.
int FcBxGetTapeHandle(const UW_FCA_HANDLE* box, uint8_t bus, uint8_t target, UW_FCA_HANDLE** out) {
  if (out == nullptr) return -1;
  *out = nullptr;
  if (box == nullptr) return -1;
  UW_FCA_HANDLE* h = new_handle();
  if (h == nullptr) return -1;
  *h = *box;
  h->ReportLunsCache = DXIS_ADDRESS_CACHE{};  // the list stays with the box
  // The level-1 address stays whole: clearing its target would name another
  // device than the box the tape sits in.
  h->Scsi3Lun.bAddressBytes[7] = static_cast<uint8_t>(bus + 1);
  h->Scsi3Lun.bAddressBytes[6] = target;
  *out = h;
  return 0;
}

int GetScsiBoxAddress(const UW_FCA_HANDLE* h, int* bus, int* target, int* lun) {
  if (h == nullptr || h->type != FCA_ROUTE_DXIS) return -1;
  if (bus != nullptr) *bus = static_cast<int>(dxis_l1_bus(h->Scsi3Lun));
  if (target != nullptr) *target = h->Scsi3Lun.bAddressBytes[0];
  if (lun != nullptr) *lun = 0;
  return 0;
}

// Accepts null. The descriptor is not closed, because other handles of the same node share it and
// the discovery rows own it.
int CloseFcaHandle(UW_FCA_HANDLE* h) {
  if (h == nullptr) return 0;
  FcDxisDropCache(&h->ReportLunsCache);
  std::free(h);
  return 0;
}

void InitFcaBoxNumber() { reset_box_number = true; }
void ClearFcaBoxNumber() { reset_box_number = false; }

// ----------------------------------------------------------------- walks

int FcaGetNextHostController(UW_FCA_HANDLE* previous, UW_FCA_HANDLE** out, uint32_t* port, uint8_t* slot) {
  if (out == nullptr) return -1;
  *out = nullptr;
  // The walk resumes from the previous handle's port, so that handle must still be open here; it
  // is not closed. The end is a return of 0 with a null handle, not an error code.
  const int start = previous != nullptr ? static_cast<int>(previous->ulPort) + 1 : 0;
  kasa = 1;
  // Host-adapter ports, then the command-interface controllers, then the
  // information manager's host controllers.
  for (int p = start; p < dxis_ports + nImPorts() || p < host_ports; ++p) {
    UW_FCA_HANDLE* h = nullptr;
    if (OpenFcaHostCntlrHandle(static_cast<uint32_t>(p), &h) == 0) {
      *out = h;
      if (port != nullptr) *port = static_cast<uint32_t>(p);
      if (slot != nullptr) *slot = static_cast<uint8_t>(h->ulSlot);
      return 0;
    }
  }
  return 0;
}

namespace {

// The walk goes by the previous box's LUN address, not by a counter. The address list is cached in
// the host handle, so a walk should keep using the same one. A zero address marks the end and
// returns 0 with a null handle.
int next_dxis_box(UW_FCA_HANDLE* host, UW_FCA_HANDLE* previous, UW_FCA_HANDLE** out, uint32_t* index,
                  void* sub_system_info, int* recreate) {
  if (!IsDxisfd(host->fd)) return -1;
  DXIS_LUN_ADDR addr{};
  const int r = FcDxisGetNextBox(host, previous != nullptr ? &previous->Scsi3Lun : nullptr, &host->ReportLunsCache,
                                 &addr, sub_system_info, recreate);
  if (r != 0) return r;
  if (dxis_is_zero(addr)) return 0;
  if (OpenFcaBoxHandle2(host, dxis_word0(addr), out) != 0) return -1;
  if (index != nullptr) *index = dxis_word0(addr);
  return 0;
}

}  // namespace

int FcaGetNextBox(UW_FCA_HANDLE* host, UW_FCA_HANDLE* previous, UW_FCA_HANDLE** out, uint32_t* index,
                  void* sub_system_info, int* recreate) {
  if (out == nullptr) return -1;
  *out = nullptr;
  if (host == nullptr) return -1;
  const bool restart = reset_box_number;
  uint32_t start = previous != nullptr && !reset_box_number ? previous->ulBox + 1 : 0;
  // Cleared before the routes part, so the request affects this call alone. The local copy taken
  // above carries it to the information manager's route.
  reset_box_number = false;
  if (host->type == FCA_ROUTE_IM) return GetNextFcaBoxFromIM(host, previous, out, index, sub_system_info, restart, recreate);
  if (host->type == FCA_ROUTE_DXIS) return next_dxis_box(host, previous, out, index, sub_system_info, recreate);
  uint32_t count = 0;
  for (const auto& r : fc_config)
    if (r.port == host->ulPort) ++count;
  int last = 0;
  for (uint32_t i = start; i < count; ++i) {
    UW_FCA_HANDLE* box = nullptr;
    // This form of open is needed here, not OpenFcaBoxHandle2: it also sets lc and node to box i
    // before GetSubSystemInfo asks it.
    if (OpenFcaBoxHandle(host->ulPort, i, &box) != 0) continue;
    // The caller's buffer must hold at least 512 bytes. Clearing it for each box keeps an earlier
    // box's partial answer out of the next one's.
    if (sub_system_info != nullptr) std::memset(sub_system_info, 0, 512);
    int not_ready = 0;
    const int r = GetSubSystemInfo(box, sub_system_info, &not_ready);
    if (r == 0) {
      *out = box;
      if (index != nullptr) *index = i;
      return 0;
    }
    CloseFcaHandle(box);
    // Raised for a box that is not ready and not lowered here, so the caller clears it before the
    // walk. The failed box is passed over; its result is returned only if no later box answers.
    if (not_ready && recreate != nullptr) *recreate = 1;
    last = r;
  }
  return last;
}

// --------------------------------------------------------------- routing

int FcaReportOnce(const FcaFailureKey& key) {
  if (std::find(reported.begin(), reported.end(), key) != reported.end()) return 0;
  if (reported.size() < kReportKeys) reported.push_back(key);
  return 1;
}

void FcaClearReportOnce() { reported.clear(); }

namespace {

// Sense of a failed host-adapter command into the request.
void host_sense(FCA_PARAMS* p, const vqxfc_passthru_t& pt) {
  // Byte 13 is the last one read, so shorter sense is ignored and the request's valid flag stays
  // as it was. The masks drop the flag bits: a first byte of 0xF0 is stored as 0x70.
  if (pt.sense_len < 14) return;
  p->SenseData.ErrorCodeValid = pt.sense_data[0] & 0x7F;
  p->SenseData.SenseKeyFlags = pt.sense_data[2] & 0x0F;
  p->SenseData.AdditionalSenseCode = pt.sense_data[12];
  p->SenseData.AdditionalSenseCodeQualifier = pt.sense_data[13];
  p->bIsSenseDataValid = 1;
}

// Sends one BMIC command through a zeroed buffer of its own, so the caller's data is changed only
// when the function goes on to return 0. data must hold ulBuffSize bytes unless it is null.
// Commands not in the switch go out with just the code and size.
int host_bmic(UW_FCA_HANDLE* h, FCA_PARAMS* p, void* data) {
  lc = node = 0;
  std::vector<uint8_t> transfer(p->ulBuffSize, 0);
  vqxfc_passthru_t pt{};
  pt.cdb[0] = VQXFC_READ;
  pt.cdb[5] = p->bCommand == 0xD0 ? 1 : 0;
  pt.cdb[6] = p->bCommand;
  pt.cdb[7] = static_cast<uint8_t>(p->ulBuffSize >> 8);
  pt.cdb[8] = static_cast<uint8_t>(p->ulBuffSize);
  pt.len = static_cast<int32_t>(p->ulBuffSize);
  pt.bufp = reinterpret_cast<uint64_t>(transfer.data());
  pt.rw_flag = VQXFC_READ;
  switch (p->bCommand) {
    case 0x10:
      pt.cdb[1] = p->bLogDrv;
      break;
    case 0x12:
      pt.cdb[1] = p->bLogDrv;
      pt.pdrive = p->bLogDrv;
      break;
    case 0x15: case 0x17:
      pt.cdb[5] = p->bDetail5;
      pt.pdrive = p->bDetail5;
      break;
    case 0x65:  // the bus of the storage-system information
      pt.cdb[5] = p->bDetail5;
      break;
    case 0x16:
      pt.cdb[0] = VQXFC_WRITE;
      pt.rw_flag = VQXFC_WRITE;
      pt.cdb[5] = p->bDetail5;
      pt.pdrive = p->bDetail5;
      if (data != nullptr && !transfer.empty()) std::memcpy(transfer.data(), data, transfer.size());
      break;
    case 0x50: {
      pt.cdb[1] = p->bLogDrv;
      pt.pdrive = p->bLogDrv;
      uint8_t status[1024] = {};
      // Command 0x50 is preceded by a logical drive status request (0x12) for the same drive. If
      // that fails, or its first byte is 2, the command is not sent.
      if (qdx_ioctl(h->fd, static_cast<uint32_t>(p->bLogDrv) << 24 | 0x12, status, sizeof status) < 0) {
        std::fprintf(stderr, "ioctl: Can't identify logical status");
        return -1;
      }
      if (status[0] == 2) {
        std::fprintf(stderr, "ioctl: No Logical Drives configured\n");
        return -1;
      }
      lc = node = 0;
      break;
    }
    case 0xA0:
      pt.cdb[2] = p->bDetail2;
      pt.cdb[3] = p->bDetail3;
      pt.cdb[4] = p->bDetail4;
      pt.pdrive = p->bDetail2;
      break;
    case 0xA2:
      pt.cdb[2] = p->bDetail2;
      pt.pdrive = p->bDetail2;
      break;
    case 0xA3:
      pt.cdb[1] = p->bLogDrv;
      pt.cdb[2] = p->bDetail2, pt.cdb[3] = p->bDetail3, pt.cdb[4] = p->bDetail4, pt.cdb[5] = p->bDetail5;
      break;
    case 0xA4:
      pt.cdb[2] = p->bDetail2, pt.cdb[3] = p->bDetail3, pt.cdb[4] = p->bDetail4, pt.cdb[5] = p->bDetail5;
      pt.pdrive = p->bDetail2;
      break;
    default:
      break;
  }
  const int r = kasa_ioctl(h->fd, VQXFC_PASSTHRU, &pt, lc, node);
  // A failure of command 0x15 is not returned as one: its sense is stored, the data that arrived
  // is copied and the result is 0. Callers of 0x15 have to look at bIsSenseDataValid as well.
  if (r < 0 && p->bCommand != 0x15) {
    host_sense(p, pt);
    FcaFailureKey key;
    key.route = FcaFailureKey::kBmic;
    key.command = p->bCommand;
    key.fd = h->fd, key.lc = lc, key.node = node;
    if (FcaReportOnce(key))
      agentlog_fprintf(stderr, "FcaPassthrough: kasa_ioctl error: cmd = x%x fd=%d lc =%d node=%d\n", p->bCommand, h->fd,
                       lc, node);
    return r;
  }
  if (r < 0) host_sense(p, pt);
  // pt.len is read again after the call and held between 0 and the buffer's size: -1 copies
  // nothing, and 600 for a 512-byte request copies 512.
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(pt.len, 0)), transfer.size());
  if (data != nullptr && n > 0) std::memcpy(data, transfer.data(), n);
  return 0;
}

}  // namespace

int FcaPassthrough(UW_FCA_HANDLE* h, FCA_PARAMS* p, void* data) {
  if (h == nullptr || p == nullptr) return -1;
  fdCtlr = h->fd;
  if (h->type == FCA_ROUTE_IM) return FcaImBmicPassthrough(h, p, data);
  if (IsDxisfd(h->fd)) {
    if (p->bCommand == 0xD0 && !dxis_is_zero(h->Scsi3Lun)) {
      // Notify-on-event always goes to the controller itself.
      const DXIS_LUN_ADDR saved = h->Scsi3Lun;
      // The address is changed in the caller's handle for the length of this one call and put back
      // whatever the result, so the handle still names its box afterwards.
      h->Scsi3Lun = DXIS_LUN_ADDR{};
      const int r = FcaDxisBmicPassthrough(h, p, data, &h->Scsi3Lun);
      h->Scsi3Lun = saved;
      return r;
    }
    return FcaDxisBmicPassthrough(h, p, data, &h->Scsi3Lun);
  }
  if (h->type != FCA_ROUTE_HOST_ADAPTER) return -1;
  return host_bmic(h, p, data);
}

// The adapter branch sends reads only and uses lc and node as they stand, so the box must have
// been selected beforehand. Sense is not passed back, since the request is const. The information
// manager's route is refused.
int FcaScsiPassthrough(UW_FCA_HANDLE* h, const SCSI_PASS* p, uint32_t size, void* data) {
  if (h == nullptr || p == nullptr) return -1;
  if (h->type == FCA_ROUTE_IM) return -1;
  if (IsDxisfd(h->fd)) return FcaDxisScsiPassthrough(h, p, size, data, &h->Scsi3Lun);
  if (h->type != FCA_ROUTE_HOST_ADAPTER) return -1;
  std::vector<uint8_t> transfer(size, 0);
  vqxfc_passthru_t pt{};
  std::memcpy(pt.cdb, p->bCdb, sizeof pt.cdb);
  pt.bus = p->bScsiBus;
  pt.pdrive = 7;
  pt.len = static_cast<int32_t>(size);
  pt.bufp = reinterpret_cast<uint64_t>(transfer.data());
  pt.rw_flag = VQXFC_READ;
  const int r = kasa_ioctl(h->fd, VQXFC_PASSTHRU, &pt, lc, node);
  if (r < 0) {
    // Reported once per command, page, bus and descriptor, as the BMIC
    // route's failures are: a box asked every poll for a page of a backplane
    // it lacks does not fill the log.
    FcaFailureKey key;
    key.route = FcaFailureKey::kScsi;
    key.command = p->bCdb[0];
    key.page = p->bCdb[3];
    key.bus = p->bScsiBus;
    key.fd = h->fd;
    if (FcaReportOnce(key)) agentlog_fprintf(stderr, "FcaScsiPassthrough: kasa_ioctl call error\n");
    return r;
  }
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(pt.len, 0)), transfer.size());
  if (data != nullptr && n > 0) std::memcpy(data, transfer.data(), n);
  return 0;
}

namespace {

FcTapeRoute g_tape_route;

}  // namespace

// Replaces the whole set of functions. A member left empty falls back to the default of the
// function that uses it.
void FcSetTapeRoute(FcTapeRoute route) { g_tape_route = std::move(route); }

// An installed route takes precedence over the handle's type. Without one, a host-adapter handle
// gets -1, and recreate is passed on only to the command-interface route.
int FcTapePassthrough(UW_FCA_HANDLE* h, FC_TAPE_PASS* p, uint32_t* size, void* data, int* recreate) {
  if (g_tape_route.passthrough) return h == nullptr ? -1 : g_tape_route.passthrough(h, p, size, data);
  if (h != nullptr && h->type == FCA_ROUTE_IM) return FcImTapePassthrough(h, p, size, data);
  if (h == nullptr || h->type != FCA_ROUTE_DXIS) return -1;
  return FcDxisTapePassthrough(h, p, size, data, recreate, &h->Scsi3Lun);
}

// ------------------------------------------------------- host identity

int FcaModelOfBoard(uint32_t board_id, int* hidden) {
  switch (board_id) {
    case 0x01000E11: case 0x01001077: return 8;
    case 0x0E117200: return 3;
    case 0x0E11A0EC: return 2;
    case 0x0E11A0FC: return 4;
    default:
      // The flag is set here but not cleared for known boards, so the caller must start it at 0.
      // Callers pass board id 0 when it could not be read, which also ends here as model 1,
      // hidden.
      if (hidden != nullptr) *hidden = 1;
      return 1;
  }
}

namespace {

std::string hex_name(const uint8_t* b) {
  char t[17];
  HexArrayToString(t, b, 8);
  return t;
}

// Route 3: board id and serial of the host-device information, the names of
// the fibre-device information; a path that does not open leaves the record.
int im_host_data(UW_FCA_HANDLE* h, FcaHostIdentity* rec) {
  INFOMGR_HANDLE dm = nullptr, hc = nullptr;
  if (GetIMHandle(nullptr, kInfoMgrObjectFibreChannel, &dm, 0) != kInfoMgrStatusSuccess) return 0;
  if (GetIMHandle(dm, kInfoMgrObjectHostController, &hc, static_cast<IM_LONG>(h->ulImHcIndex)) !=
      kInfoMgrStatusSuccess) {
    CloseIMHandle(dm);
    return 0;
  }
  INFOMGR_HOST_DEVICE_INFO info{};
  INFOMGR_FIBRE_DEVICE_INFO fibre{};
  const bool have = IssueIMGetObjectInfo(hc, kInfoMgrInfoHostDevice, &info) == kInfoMgrStatusSuccess;
  // The result is not tested: fibre starts zeroed, so a failed query still leaves defined bytes to
  // form the names from.
  IssueIMGetObjectInfo(hc, kInfoMgrInfoFibreDevice, &fibre);
  CloseIMHandle(hc);
  CloseIMHandle(dm);
  rec->model = FcaModelOfBoard(have ? info.type.pci.dwPCISubsystemID : 0, &rec->is_hidden);
  rec->status = 2;
  // The length is bounded by the array because a serial number that fills it has no terminating
  // zero.
  rec->serial.assign(reinterpret_cast<const char*>(info.abSerialNumber),
                     strnlen(reinterpret_cast<const char*>(info.abSerialNumber), sizeof info.abSerialNumber));
  rec->wwn = hex_name(fibre.abNodeName);
  rec->wwpn = hex_name(fibre.abPortName);
  return 0;
}

}  // namespace

int GetHostCntlrData(UW_FCA_HANDLE* h, FcaHostIdentity* rec, uint8_t flag) {
  if (flag == 0) return 0;
  if (h == nullptr || rec == nullptr) return -1;
  if (!versions_printed) {
    // Each driver's version is asked of a node of that driver.
    versions_printed = true;
    // A version packs its major number above two bytes: 0x00020103 prints as 2.1.3. The printed
    // flag is already set at this point, so a driver that fails to answer is not asked again until
    // FcaResetAccess.
    uint32_t v = 0;
    if (host_ports > 0 && !fc_config.empty()) {
      if (torvex::dev_ioctl(fc_config.front().fd, VQXFC_GET_DRIVER_VER, &v) < 0)
        log_errno("ioctl");
      else
        std::printf("Torvex FCP-SCSI Driver version = %d.%d.%d\n", v >> 16, (v >> 8) & 0xFF, v & 0xFF);
    }
    // The first row may be a node without a port, so the first numbered controller is taken.
    const auto dxis = std::find_if(dxis_config.begin(), dxis_config.end(), [](const DxisRow& r) { return r.port >= 0; });
    if (dxis != dxis_config.end()) {
      if (torvex::dev_ioctl(dxis->fd, KDXIS_GETDRIVVER, &v) < 0)
        log_errno("ioctl");
      else
        std::printf("Torvex DXIS Driver version %d.%d.%d\n", v >> 16, (v >> 8) & 0xFF, v & 0xFF);
    }
    std::fflush(stdout);
  }
  if (h->type == FCA_ROUTE_IM) return im_host_data(h, rec);
  uint32_t board = 0;
  bool have = false;
  if (IsDxisfd(h->fd)) {
    array_pci_info_t pci{};
    if (torvex::dev_ioctl(h->fd, KDXIS_GETPCIINFO, &pci) == 0) board = pci.board_id, have = true;
  } else {
    vqxfc_pci_info_struct pci{};
    if (torvex::dev_ioctl(h->fd, VQXFC_GET_PCI_INFO, &pci) < 0)
      log_errno("ioctl");
    else
      board = pci.board_id, have = true;
  }
  rec->model = FcaModelOfBoard(have ? board : 0, &rec->is_hidden);
  rec->status = 2;
  rec->wwn.clear();
  rec->wwpn.clear();
  rec->serial.clear();
  return 0;
}

void FcDelay(unsigned milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

// size is the buffer's capacity on entry and the value's length on success; readev puts the
// capacity back when its second way of reading fails too.
int FcReadEv(const char* name, void* buffer, uint32_t* size) {
  if (name == nullptr || buffer == nullptr || size == nullptr) return -1;
  return readev(name, buffer, size);
}

int IsFcaBoxOnline(UW_FCA_HANDLE*) { return 1; }
int ShouldWeRemoveThisBox() { return 0; }
namespace {

// A walk of the tape route: none on the shipped routes.
int next_device(const std::function<int(UW_FCA_HANDLE*, UW_FCA_HANDLE*, UW_FCA_HANDLE**, uint8_t*)>& walk,
                UW_FCA_HANDLE* host, UW_FCA_HANDLE* previous, UW_FCA_HANDLE** out, uint8_t* fibre_lun) {
  if (out == nullptr) return -1;
  *out = nullptr;
  if (fibre_lun != nullptr) *fibre_lun = 0;
  // With no walk installed the result is 0 and a null handle, which callers read as the end of the
  // list.
  return walk ? walk(host, previous, out, fibre_lun) : 0;
}

}  // namespace

int FcGetNextTape(UW_FCA_HANDLE* host, UW_FCA_HANDLE* previous, UW_FCA_HANDLE** out, uint8_t* fibre_lun) {
  return next_device(g_tape_route.next_tape, host, previous, out, fibre_lun);
}

int FcGetNextLibrary(UW_FCA_HANDLE* host, UW_FCA_HANDLE* previous, UW_FCA_HANDLE** out, uint8_t* fibre_lun) {
  return next_device(g_tape_route.next_library, host, previous, out, fibre_lun);
}

int OpenFcTapeCntlrHandle(UW_FCA_HANDLE* device, UW_FCA_HANDLE** out) {
  if (out == nullptr) return -1;
  *out = nullptr;
  // Without an installed route this returns 0 with a null handle, so a caller must test the
  // pointer and not just the result.
  return g_tape_route.open_cntlr ? g_tape_route.open_cntlr(device, out) : 0;
}

int IsFcTapeControllerOnline(UW_FCA_HANDLE* cntlr) { return g_tape_route.online ? g_tape_route.online(cntlr) : 0; }
