// Array-controller access of the fibre-channel array code.
//
// Array controllers are reached by three routes: the fibre-channel
// host-adapter driver vqxfc (vendor ioctls on the box's /dev/sd<letter>,
// platform/fc/vqxfc_ioctl.h), the command-interface driver kdxis (nodes
// /dev/kdxis/c<n>d0, platform/array/array_ioctl.h) and the information
// manager (not reached yet: a route-3 handle answers -1 without any ioctl).
// Discovery at start numbers every host port of the routes in one sequence
// (host-adapter ports, then command-interface controllers); a handle
// (UW_FCA_HANDLE) names a host controller, an array box or a box tape, and
// every BMIC or SCSI command goes down the route its handle belongs to.
//
// The BMIC command block (FCA_BMIC_CDB), the BMIC wrappers with their outcome
// rules and the command-interface pass-through are shared with the controller
// event daemon. Device-access functions return 0 for success and the
// driver's failure value otherwise. Everything runs in one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "storage/agents/zagfcad/fca_types.h"

// ------------------------------------------------------------- BMIC block

// The 10-byte command block of one BMIC request.
FCA_BMIC_CDB FcaMakeBmicCdb(const FCA_PARAMS& p);

// Wrappers: each fills a zeroed FCA_PARAMS and sends it through
// FcaPassthrough. Outcome rules after a failure with sense data: an empty
// bay (sense key 5, code 0x3A) is success for IdentifyPhysicalDrive,
// GetPhysThresholds, GetControlData and GetPhysicalStats with which 0;
// GetSubSystemInfo sets *not_ready (2/04/01 or 6/29).
int IdentifyLogicalDrive(UW_FCA_HANDLE* h, uint8_t drive, void* buffer);
int IdentifyController(UW_FCA_HANDLE* h, void* buffer);
int IdentifyLogicalDriveStatus(UW_FCA_HANDLE* h, uint8_t drive, uint32_t size, void* buffer);
// Whose answer an identify reply is: the drive's, the empty bay's, or
// nobody's (the command failed, though the host-adapter route returns 0 for
// it with a reply the controller did not fill).
enum class FcaBayAnswer { kDrive, kEmptyBay, kNone };
int IdentifyPhysicalDrive(UW_FCA_HANDLE* h, uint8_t drive, void* buffer, FcaBayAnswer* answer = nullptr);
int SetBlinkStatus(UW_FCA_HANDLE* h, void* buffer);
int GetBlinkStatus(UW_FCA_HANDLE* h, void* buffer);
int SenseLogDrvConfig(UW_FCA_HANDLE* h, uint8_t drive, void* buffer);
int SenseControllerParameters(UW_FCA_HANDLE* h, void* buffer);
int GetStorageSystemInfo(UW_FCA_HANDLE* h, uint8_t box, void* buffer);
int GetSubSystemInfo(UW_FCA_HANDLE* h, void* buffer, int* not_ready);
// The not-ready rule: a failure with sense 2/04/01 or 6/29.
bool FcaIsNotReady(int result, const FCA_PARAMS& p);
int GetSurfaceStatus(UW_FCA_HANDLE* h, uint8_t drive, void* buffer);
int GetRedundantParameters(UW_FCA_HANDLE* h, void* buffer);
int GetPhysicalStats(UW_FCA_HANDLE* h, uint8_t drive, uint8_t which, void* buffer);
int GetPhysThresholds(UW_FCA_HANDLE* h, uint8_t drive, void* buffer);
int GetViolationData(UW_FCA_HANDLE* h, uint8_t drive, void* buffer);
int GetControlData(UW_FCA_HANDLE* h, uint8_t drive, void* buffer);
int GetErrorLog(UW_FCA_HANDLE* h, uint8_t drive, uint32_t size, void* buffer);
int StartPerfMonitor(UW_FCA_HANDLE* h, void* buffer);
int ReadPerfMonitor(UW_FCA_HANDLE* h, uint8_t value, void* buffer);
int StopPerfMonitor(UW_FCA_HANDLE* h, void* buffer);
int GetPostedWriteStatus(UW_FCA_HANDLE* h, void* buffer);
int NotifyOnEvent(UW_FCA_HANDLE* h, void* buffer);

// Controller events. A command-interface controller's (handle type 2) come
// from the controller event daemon: one "read" exchange, the event or 512
// zero bytes (also when the daemon does not answer), 0. Any other handle:
// NotifyOnEvent's result. FcaRegisterEventClient registers the process with
// the daemon (once, on the agent's first poll): 0, or -1 without an answer.
int GetFcaEventNotification(UW_FCA_HANDLE* h, void* buffer);
int FcaRegisterEventClient();
// 1 once after a read found the daemon restarted: the events it held for this
// process (configuration changes among them) are lost. Else 0.
int FcaEventsMissed();

// A storage-system page: SCSI {0x08, 0, 0, page, length, 0} to target 7 of bus.
int GetSsPage(UW_FCA_HANDLE* h, uint8_t bus, uint8_t page, uint8_t length, void* buffer);
// Bytes as upper-case hexadecimal ("%02X" each), NUL-terminated (2n + 1 bytes).
char* HexArrayToString(char* text, const uint8_t* bytes, int n);
// The same; sixteen zeros give the empty text.
char* HexWwnToString(char* text, const uint8_t* bytes, int n);
// Inserts value into the sorted counted list (list[0] = count) unless that
// would exceed capacity (-1, unchanged); equal values go after existing ones.
int InsertItemInList(uint16_t* list, int capacity, uint16_t value);

// ------------------------------------------------- command-interface route

// The controller event daemon's form of the pass-through: direction always
// read, no status copied back (set once at its start).
extern bool g_fca_dxis_read_only;

int FcDxisPassthrough(UW_FCA_HANDLE* h, DXIS_SCSI_PASS* pass, uint32_t size, void* data, uint32_t* out_bytes);
int FcaDxisBmicPassthrough(UW_FCA_HANDLE* h, FCA_PARAMS* p, void* data, const DXIS_LUN_ADDR* addr);
int FcaDxisScsiPassthrough(UW_FCA_HANDLE* h, const SCSI_PASS* p, uint32_t size, void* data, const DXIS_LUN_ADDR* box);
int FcDxisTapePassthrough(UW_FCA_HANDLE* h, FC_TAPE_PASS* p, uint32_t* size, void* data, int* recreate,
                          const DXIS_LUN_ADDR* addr);
int FcDxisReportLogicalLuns(UW_FCA_HANDLE* h, uint32_t alloc, void* buffer, uint32_t* out_bytes);
int FcDxisReportPhysicalLuns(UW_FCA_HANDLE* h, uint32_t alloc, void* buffer, uint32_t* out_bytes);
int FcDxisReportLogicalLunsExt(UW_FCA_HANDLE* h, uint32_t alloc, void* buffer, uint32_t* out_bytes);
int FcDxisReportPhysicalLunsExt(UW_FCA_HANDLE* h, uint32_t alloc, void* buffer, uint32_t* out_bytes);
int FcDxisInquiry(UW_FCA_HANDLE* h, const DXIS_LUN_ADDR* addr, uint8_t page, uint32_t* size, void* buffer,
                  int* recreate);
// The next box after *current (null: from the start, reading the list again)
// with cache as cursor: 0 (a zero *out means none left) or the report-LUNs failure.
int FcDxisGetNextBox(UW_FCA_HANDLE* h, const DXIS_LUN_ADDR* current, DXIS_ADDRESS_CACHE* cache, DXIS_LUN_ADDR* out,
                     void* sub_system_info, int* recreate);
// The box-walk test of one entry's inquiry data: an array box of this maker.
bool FcDxisIsArrayBox(const uint8_t* inquiry, std::size_t n);
void FcDxisDropCache(DXIS_ADDRESS_CACHE* cache);
int FcDxisGetDeviceState(UW_FCA_HANDLE* h, const DXIS_LUN_ADDR* addr, uint32_t size, void* buffer, uint32_t* out_bytes);
int IsDxisDeviceOnline(UW_FCA_HANDLE* h, const DXIS_LUN_ADDR* addr);
int FcDxisGetBusInfo(UW_FCA_HANDLE* h, uint32_t size, const DXIS_LUN_ADDR* addr, uint8_t bus, void* buffer,
                     uint32_t* out_bytes);
int FcDxisGetDeviceUniqueIds(UW_FCA_HANDLE* h, const DXIS_LUN_ADDR* addr, uint32_t size, void* buffer,
                             uint32_t* out_bytes);
int FcDxisGetWWName(UW_FCA_HANDLE* h, const DXIS_LUN_ADDR* addr, char* node_text, char* port_text);
int FcaDxisGetSubSystemInfo(UW_FCA_HANDLE* h, const DXIS_LUN_ADDR* addr, void* sub_system_info, int* not_ready);
// The chassis serial number of the controller's own subsystem (33 bytes).
int FcGetQorinSerialNumber(UW_FCA_HANDLE* h, char* text);
int FcDxisIsAcceptableError(uint32_t command_status);
int FcDxisIsFibreCardPresent(UW_FCA_HANDLE* h);
// Sense of a failed command-interface pass-through: the pass record's status
// from the driver record's error fields (also what the fuzz target feeds).
void FcDxisCopySense(DXIS_SCSI_STATUS* st, uint8_t scsi_status, uint16_t command_status, uint32_t residual,
                     const uint8_t* sense, std::size_t sense_len);

// ------------------------------------------------------------------ KASA

// kasa: 0 the older request form on the descriptor, 1 the host-adapter
// pass-through; lc and node select the box of every host-adapter request.
extern int kasa;
extern int lc;
extern int node;
int kasa_ioctl(int fd, unsigned long number, void* arg, int lc_value, int node_value);
int qdx_ioctl(int fd, uint32_t request, void* buffer, uint32_t size);
int kasa_passthru(int fd, uint32_t request, void* buffer, uint32_t size);
int kasa_gen_info(int fd, void* buffer, uint32_t size);
int kasa_drive_info(int fd, uint32_t request, void* buffer, uint32_t size);

// ------------------------------------------------------ discovery, routing

// Discovery, once at start in this order.
int GetNumBox();
int GetSlotInfo();
int GetDxisSlotInfo();
// The information manager's fibre-channel host controllers: 0 or -1.
int GetImSlotInfo();
// At a rebuild: the discovery again (the library's re-discovery) when the
// last one found no host controller; 0 or -1.
int FcaRetryImDiscovery();
int nImPorts();
int GetIMHostCntlrHandleInfo(uint32_t port, UW_FCA_HANDLE** out);
// Closes every descriptor discovery opened and forgets the tables (tests, exit).
void FcaResetAccess();

// The node a discovered descriptor is ("/dev/sda", "/dev/kdxis/c0d0"), or "".
std::string FcaNodePath(int fd);

int nHostPorts();
int nDxisPorts();
int IsDxisfd(int fd);

int OpenFcaHostCntlrHandle(uint32_t port, UW_FCA_HANDLE** out);
int OpenDxisHostCntlrHandle(uint32_t port, UW_FCA_HANDLE** out);
int OpenFcaBoxHandle(uint32_t port, uint32_t box, UW_FCA_HANDLE** out);
int OpenFcaBoxHandle2(UW_FCA_HANDLE* host, uint32_t box, UW_FCA_HANDLE** out);
int FcBxGetTapeHandle(const UW_FCA_HANDLE* box, uint8_t bus, uint8_t target, UW_FCA_HANDLE** out);
int GetScsiBoxAddress(const UW_FCA_HANDLE* h, int* bus, int* target, int* lun);
int CloseFcaHandle(UW_FCA_HANDLE* h);
int FcaGetMemory(std::size_t size, void** out);
int FcaFreeMemory(void* block);
void InitFcaBoxNumber();
void ClearFcaBoxNumber();

int FcaGetNextHostController(UW_FCA_HANDLE* previous, UW_FCA_HANDLE** out, uint32_t* port, uint8_t* slot);
int FcaGetNextBox(UW_FCA_HANDLE* host, UW_FCA_HANDLE* previous, UW_FCA_HANDLE** out, uint32_t* index,
                  void* sub_system_info, int* recreate);

int FcaPassthrough(UW_FCA_HANDLE* h, FCA_PARAMS* p, void* data);
int FcaScsiPassthrough(UW_FCA_HANDLE* h, const SCSI_PASS* p, uint32_t size, void* data);
int FcTapePassthrough(UW_FCA_HANDLE* h, FC_TAPE_PASS* p, uint32_t* size, void* data, int* recreate);

// A failure of the host-adapter route in its report-once table, one layout for
// both pass-throughs: which one, its command (BMIC command or SCSI operation
// code), the page (CDB byte 3) and bus of a SCSI command, and the descriptor,
// with the lc and node of a BMIC command. What a pass-through has not stays 0.
struct FcaFailureKey {
  enum : uint8_t { kBmic = 1, kScsi = 2 };
  uint8_t route = 0;
  uint8_t command = 0;
  uint8_t page = 0;
  uint8_t bus = 0;
  int fd = 0, lc = 0, node = 0;
  bool operator==(const FcaFailureKey&) const = default;
};
// The report-once table of host-adapter failures (BMIC commands, and SCSI
// commands such as enclosure-page reads): 1 when the key is to be reported
// now (new, or the table is full), else 0.
int FcaReportOnce(const FcaFailureKey& key);
void FcaClearReportOnce();

// The host-controller fields filled from the route's identity data.
struct FcaHostIdentity {
  int model = 1;
  int is_hidden = 0;
  int status = 0;
  std::string wwn, wwpn, serial;
};
int GetHostCntlrData(UW_FCA_HANDLE* h, FcaHostIdentity* rec, uint8_t flag);
// Model of a board id (0: none read): 8, 3, 2, 4, else 1 with hidden set.
int FcaModelOfBoard(uint32_t board_id, int* hidden);

void FcDelay(unsigned milliseconds);
int FcReadEv(const char* name, void* buffer, uint32_t* size);
int IsFcaBoxOnline(UW_FCA_HANDLE* h);
int ShouldWeRemoveThisBox();

// Tape bridges and what hangs off them. The next bridge-attached tape drive
// (library) behind a host controller after previous (null: the first): 0 with
// *out its handle, or null when there is none left, and *fibre_lun its LUN on
// its bridge. OpenFcTapeCntlrHandle: the handle of the bridge a device hangs
// off (0, *out null when none). IsFcTapeControllerOnline: 1 when the bridge
// answers. The shipped routes offer none of these: no handle, and 0.
int FcGetNextTape(UW_FCA_HANDLE* host, UW_FCA_HANDLE* previous, UW_FCA_HANDLE** out, uint8_t* fibre_lun);
int FcGetNextLibrary(UW_FCA_HANDLE* host, UW_FCA_HANDLE* previous, UW_FCA_HANDLE** out, uint8_t* fibre_lun);
int OpenFcTapeCntlrHandle(UW_FCA_HANDLE* device, UW_FCA_HANDLE** out);
int IsFcTapeControllerOnline(UW_FCA_HANDLE* cntlr);

// A route of tape bridges given by tests: its walks, bridge handles, online
// test and the tape pass-through of every handle (handles from FcaGetMemory,
// closed with CloseFcaHandle). An empty route is the shipped one.
struct FcTapeRoute {
  std::function<int(UW_FCA_HANDLE* host, UW_FCA_HANDLE* previous, UW_FCA_HANDLE** out, uint8_t* fibre_lun)> next_tape,
      next_library;
  std::function<int(UW_FCA_HANDLE* device, UW_FCA_HANDLE** out)> open_cntlr;
  std::function<int(UW_FCA_HANDLE* cntlr)> online;
  std::function<int(UW_FCA_HANDLE* h, FC_TAPE_PASS* p, uint32_t* size, void* data)> passthrough;
};
void FcSetTapeRoute(FcTapeRoute route);

// ------------------------------------------------------------------- ROM

// A ROM environment variable through the ROM's entry (0xFF859), else the
// BIOS32 service "$EVS": 0 (*size = the value's length) or -1 with a log line.
int readev(const char* name, void* buffer, uint32_t* size);
// 1 when the ROM carries the maker's signature at 0xFFFEA, else 0 (also
// when /dev/mem cannot be read: with a log line).
int isTorvex();
// Physical entry of a BIOS32 service (e.g. "$EVS"), or 0.
uint64_t find_bios32_entry(const char* name);
// Offset of a valid BIOS32 directory header in bytes (16-byte boundaries,
// "_32_" and a zero byte sum), or -1.
long scan_for_bios32_sd(const uint8_t* bytes, std::size_t length);
