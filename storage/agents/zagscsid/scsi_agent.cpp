/*
 * Finds the SCSI controllers and the disks, tape drives and tape libraries behind them, publishes
 * each as a registry object and keeps those objects current. Start-up runs from the PCI listing
 * through the kernel hosts to the sg nodes, fills the controller records in memory and then
 * creates the objects from them. A poll looks the objects up again by name, refreshes them with
 * SCSI commands, compares the new state with the state remembered in the record and sends a trap
 * on a change. Device conditions are then folded into the controller and the agent-wide condition,
 * so init must run before poll, and devices must be updated before controllers.
 */
#include "storage/agents/zagscsid/scsi_agent.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "framework/lib.h"
#include "storage/agents/zagscsid/scsi_hw.h"

namespace zagscsid {

namespace {

// ------------------------------------------------------------ descriptor table
// One row per item of every object kind, in this order: the scalar group, the
// controller, CD-ROM drive, CD library, tape drive, tape counter, tape library,
// disk, target, storage-box and storage-box revision rows. The agent creates
// no CD-ROM, CD library or storage-box object; their rows keep the row
// numbers of the others.
constexpr MIB_INFO scsi_info[] = {
    // 0: mib
    {"vqxScsiMibRevMajor", 4, ITEM_SIGNED},
    {"vqxScsiMibRevMinor", 4, ITEM_SIGNED},
    {"vqxScsiMibCondition", 4, ITEM_SIGNED},
    // 3: ha
    {"vqxScsiCntlrIndex", 4, ITEM_SIGNED},
    {"vqxScsiCntlrBusIndex", 4, ITEM_SIGNED},
    {"vqxScsiCntlrModel", 4, ITEM_SIGNED},
    {"vqxScsiCntlrFWVers", 6, ITEM_STRING},
    {"vqxScsiCntlrSWVers", 6, ITEM_STRING},
    {"vqxScsiCntlrSlot", 4, ITEM_SIGNED},
    {"vqxScsiCntlrStatus", 4, ITEM_SIGNED},
    {"vqxScsiCntlrHardResets", 4, ITEM_UNSIGNED},
    {"vqxScsiCntlrSoftResets", 4, ITEM_UNSIGNED},
    {"vqxScsiCntlrTimeouts", 4, ITEM_UNSIGNED},
    {"vqxScsiCntlrBaseIOAddr", 4, ITEM_SIGNED},
    {"vqxScsiCntlrCondition", 4, ITEM_SIGNED},
    {"vqxScsiCntlrSerialNum", 17, ITEM_STRING},
    {"vqxScsiCntlrBusWidth", 4, ITEM_SIGNED},
    {"vqxScsiCntlrModelExtended", 81, ITEM_STRING},
    {"vqxScsiCntlrHwLocation", 256, ITEM_STRING},
    // 19: CD-ROM drives (unused)
    {"vqxScsiCdDrvCntlrIndex", 4, ITEM_UNSIGNED},
    {"vqxScsiCdDrvBusIndex", 4, ITEM_UNSIGNED},
    {"vqxScsiCdDrvScsiIdIndex", 4, ITEM_UNSIGNED},
    {"vqxScsiCdDrvScsiLunIndex", 4, ITEM_UNSIGNED},
    {"vqxScsiCdDrvModel", 18, ITEM_STRING},
    {"vqxScsiCdDrvVendor", 10, ITEM_STRING},
    {"vqxScsiCdDrvFwRev", 9, ITEM_STRING},
    // 26: CD libraries (unused)
    {"vqxCdLibraryCntlrIndex", 4, ITEM_UNSIGNED},
    {"vqxCdLibraryBusIndex", 4, ITEM_UNSIGNED},
    {"vqxCdLibraryScsiIdIndex", 4, ITEM_UNSIGNED},
    {"vqxCdLibraryLunIndex", 4, ITEM_UNSIGNED},
    {"vqxCdLibraryCondition", 4, ITEM_UNSIGNED},
    {"vqxCdLibraryStatus", 4, ITEM_UNSIGNED},
    {"vqxCdLibraryModel", 18, ITEM_STRING},
    {"vqxCdLibraryVendor", 10, ITEM_STRING},
    {"vqxCdLibrarySerialNumber", 65, ITEM_STRING},
    {"vqxCdLibraryDriveList", 28, ITEM_RAW},
    {"vqxCdLibraryFwRev", 9, ITEM_STRING},
    {"vqxCdLibraryFwSubtype", 4, ITEM_UNSIGNED},
    // 38: tapephy
    {"vqxTapePhyDrvCntlrIndex", 4, ITEM_SIGNED},
    {"vqxTapePhyDrvBusIndex", 4, ITEM_SIGNED},
    {"vqxTapePhyDrvScsiIdIndex", 4, ITEM_SIGNED},
    {"vqxTapePhyDrvLunIndex", 4, ITEM_SIGNED},
    {"vqxTapePhyDrvType", 4, ITEM_SIGNED},
    {"vqxTapePhyDrvCondition", 4, ITEM_SIGNED},
    {"vqxTapePhyDrvMagSize", 4, ITEM_SIGNED},
    {"vqxTapePhyDrvSerialNumber", 64, ITEM_STRING},
    {"vqxTapePhyDrvCleanReq", 4, ITEM_SIGNED},
    {"vqxTapePhyDrvCleanTapeRepl", 4, ITEM_SIGNED},
    {"vqxTapePhyDrvFwSubtype", 4, ITEM_SIGNED},
    {"vqxTapePhyDrvName", 128, ITEM_STRING},
    {"vqxTapePhyDrvCleanTapeCount", 4, ITEM_SIGNED},
    {"vqxTapePhyDrvFwRev", 8, ITEM_STRING},
    {"vqxTapePhyDrvStatus", 4, ITEM_SIGNED},
    {"vqxTapePhyDrvHotPlug", 4, ITEM_SIGNED},
    {"vqxTapePhyDrvPlacement", 4, ITEM_SIGNED},
    {"vqxTapePhyDrvLibraryDrive", 4, ITEM_SIGNED},
    // 56: tapecounter
    {"vqxTapeCountersCntlrIndex", 4, ITEM_SIGNED},
    {"vqxTapeCountersBusIndex", 4, ITEM_SIGNED},
    {"vqxTapeCountersScsiIdIndex", 4, ITEM_SIGNED},
    {"vqxTapeCountersLunIndex", 4, ITEM_SIGNED},
    {"vqxTapeCountersReWrites", 4, ITEM_UNSIGNED},
    {"vqxTapeCountersReReads", 4, ITEM_UNSIGNED},
    {"vqxTapeCountersTotalErrors", 4, ITEM_UNSIGNED},
    {"vqxTapeCountersTotalUncorrectable", 4, ITEM_UNSIGNED},
    {"vqxTapeCountersTotalBytes", 4, ITEM_UNSIGNED},
    // 65: tapelib
    {"vqxTapeLibraryCntlrIndex", 4, ITEM_SIGNED},
    {"vqxTapeLibraryBusIndex", 4, ITEM_SIGNED},
    {"vqxTapeLibraryScsiIdIndex", 4, ITEM_SIGNED},
    {"vqxTapeLibraryLunIndex", 4, ITEM_SIGNED},
    {"vqxTapeLibraryCondition", 4, ITEM_SIGNED},
    {"vqxTapeLibraryStatus", 4, ITEM_SIGNED},
    {"vqxTapeLibraryDoorStatus", 4, ITEM_SIGNED},
    {"vqxTapeLibraryStatHours", 4, ITEM_UNSIGNED},
    {"vqxTapeLibraryStatMoves", 4, ITEM_UNSIGNED},
    {"vqxTapeLibraryName", 128, ITEM_STRING},
    {"vqxTapeLibrarySerialNumber", 64, ITEM_STRING},
    {"vqxTapeLibraryDriveList", 8, ITEM_RAW},
    {"vqxTapeLibraryState", 4, ITEM_SIGNED},
    {"vqxTapeLibraryTemperature", 4, ITEM_SIGNED},
    {"vqxTapeLibraryRedundancy", 4, ITEM_SIGNED},
    {"vqxTapeLibraryHotSwap", 4, ITEM_SIGNED},
    {"vqxTapeLibraryFwRev", 8, ITEM_STRING},
    // 82: hd
    {"vqxScsiPhyDrvCntlrIndex", 4, ITEM_SIGNED},
    {"vqxScsiPhyDrvBusIndex", 4, ITEM_SIGNED},
    {"vqxScsiPhyDrvIndex", 4, ITEM_SIGNED},
    {"vqxScsiPhyDrvModel", 18, ITEM_STRING},
    {"vqxScsiPhyDrvFWRev", 9, ITEM_STRING},
    {"vqxScsiPhyDrvVendor", 10, ITEM_STRING},
    {"vqxScsiPhyDrvSize", 4, ITEM_SIGNED},
    {"vqxScsiPhyDrvScsiID", 4, ITEM_SIGNED},
    {"vqxScsiPhyDrvStatus", 4, ITEM_SIGNED},
    {"vqxScsiPhyDrvServiceHours", 4, ITEM_UNSIGNED},
    {"vqxScsiPhyDrvHighReadSectors", 4, ITEM_UNSIGNED},
    {"vqxScsiPhyDrvLowReadSectors", 4, ITEM_UNSIGNED},
    {"vqxScsiPhyDrvHighWriteSectors", 4, ITEM_UNSIGNED},
    {"vqxScsiPhyDrvLowWriteSectors", 4, ITEM_UNSIGNED},
    {"vqxScsiPhyDrvHardReadErrs", 4, ITEM_UNSIGNED},
    {"vqxScsiPhyDrvHardWriteErrs", 4, ITEM_UNSIGNED},
    {"vqxScsiPhyDrvEccCorrReads", 4, ITEM_UNSIGNED},
    {"vqxScsiPhyDrvRecvReadErrs", 4, ITEM_UNSIGNED},
    {"vqxScsiPhyDrvRecvWriteErrs", 4, ITEM_UNSIGNED},
    {"vqxScsiPhyDrvSeekErrs", 4, ITEM_UNSIGNED},
    {"vqxScsiPhyDrvSpinupTime", 4, ITEM_SIGNED},
    {"vqxScsiPhyDrvUsedReallocs", 4, ITEM_UNSIGNED},
    {"vqxScsiPhyDrvTimeouts", 4, ITEM_UNSIGNED},
    {"vqxScsiPhyDrvPostErrs", 4, ITEM_UNSIGNED},
    {"vqxScsiPhyDrvPostErrCode", 4, ITEM_SIGNED},
    {"vqxScsiPhyDrvCondition", 4, ITEM_SIGNED},
    {"vqxScsiPhyDrvFuncTest1", 4, ITEM_GAUGE},
    {"vqxScsiPhyDrvFuncTest2", 4, ITEM_GAUGE},
    {"vqxScsiPhyDrvStatsPreserved", 4, ITEM_SIGNED},
    {"vqxScsiPhyDrvSerialNum", 40, ITEM_STRING},
    {"vqxScsiPhyDrvLocation", 4, ITEM_SIGNED},
    {"vqxScsiPhyDrvParent", 4, ITEM_SIGNED},
    {"vqxScsiPhyDrvSectorSize", 4, ITEM_SIGNED},
    {"vqxScsiPhyDrvHotPlug", 4, ITEM_SIGNED},
    {"vqxScsiPhyDrvPlacement", 4, ITEM_SIGNED},
    {"vqxScsiPhyDrvPreFailMonitoring", 4, ITEM_SIGNED},
    // 118: id
    {"vqxScsiTargetCntlrIndex", 4, ITEM_SIGNED},
    {"vqxScsiTargetBusIndex", 4, ITEM_SIGNED},
    {"vqxScsiTargetScsiIdIndex", 4, ITEM_SIGNED},
    {"vqxScsiTargetType", 4, ITEM_SIGNED},
    {"vqxScsiTargetModel", 18, ITEM_STRING},
    {"vqxScsiTargetFWRev", 9, ITEM_STRING},
    {"vqxScsiTargetVendor", 10, ITEM_STRING},
    {"vqxScsiTargetParityErrs", 4, ITEM_UNSIGNED},
    {"vqxScsiTargetPhaseErrs", 4, ITEM_UNSIGNED},
    {"vqxScsiTargetSelectTimeouts", 4, ITEM_UNSIGNED},
    {"vqxScsiTargetMsgRejects", 4, ITEM_UNSIGNED},
    {"vqxScsiTargetLocation", 4, ITEM_SIGNED},
    {"vqxScsiTargetNegSpeed", 4, ITEM_SIGNED},
    {"vqxScsiTargetPhysWidth", 4, ITEM_SIGNED},
    {"vqxScsiTargetNegWidth", 4, ITEM_SIGNED},
    {"vqxScsiTargetTypeExtended", 4, ITEM_SIGNED},
    {"vqxScsiTargetCurrentSpeed", 4, ITEM_SIGNED},
    // 135: storage boxes (unused)
    {"vqxSsBoxCntlrIndex", 4, ITEM_UNSIGNED},
    {"vqxSsBoxBusIndex", 4, ITEM_UNSIGNED},
    {"vqxSsBoxFanStatus", 4, ITEM_UNSIGNED},
    {"vqxSsBoxCondition", 4, ITEM_UNSIGNED},
    {"vqxSsBoxTempStatus", 4, ITEM_UNSIGNED},
    {"vqxSsBoxSidePanelStatus", 4, ITEM_UNSIGNED},
    {"vqxSsBoxFltTolPwrSupplyStatus", 4, ITEM_UNSIGNED},
    {"vqxSsBoxBackPlaneVersion", 4, ITEM_UNSIGNED},
    {"vqxSsBoxTotalBays", 4, ITEM_UNSIGNED},
    {"vqxSsBoxPlacement", 4, ITEM_UNSIGNED},
    {"vqxSsBoxDuplexOption", 4, ITEM_UNSIGNED},
    {"vqxSsBoxBoardRevision", 4, ITEM_UNSIGNED},
    {"vqxSsBoxModel", 18, ITEM_STRING},
    {"vqxSsBoxFWRev", 9, ITEM_STRING},
    {"vqxSsBoxVendor", 10, ITEM_STRING},
    {"vqxSsBoxSerialNumber", 25, ITEM_STRING},
    // 151: storage-box revision (unused)
    {"vqxSsMibRevMajor", 4, ITEM_UNSIGNED},
    {"vqxSsMibRevMinor", 4, ITEM_UNSIGNED},
};
// The Kind offsets below are literal row numbers, so a row added or dropped above would shift the
// groups after it. This stops the build when the total changes; two rows that trade places go
// unnoticed here.
static_assert(std::size(scsi_info) == 153);

// Each object kind: its first row and item count.
struct Kind {
  // A slice of scsi_info. Item numbers inside an object count from the slice's start: item 3 of a
  // disk is row 82 + 3 = 85, the model.
  std::size_t first, count;
};
// The gaps between these slices (rows 19 to 37 and 135 to 152) are the unused kinds, which have no
// Kind of their own.
constexpr Kind kMib{0, 3}, kHa{3, 16}, kTapePhy{38, 18}, kTapeCounter{56, 9}, kTapeLib{65, 17}, kHd{82, 36},
    kId{118, 17};

// Adds the item sizes of one kind at compile time: the mib group has three items of 4 bytes, which
// gives 12.
constexpr unsigned value_bytes(Kind k) {
  unsigned s = 0;
  for (std::size_t i = k.first; i < k.first + k.count; ++i) s += scsi_info[i].size;
  return s;
}
// These totals fix the size of the value area of each object kind, so an edited item size fails
// the build instead of quietly changing the layout of the objects.
static_assert(value_bytes(kMib) == 12 && value_bytes(kHa) == 410 && value_bytes(kHd) == 205);
static_assert(value_bytes(kTapePhy) == 260 && value_bytes(kTapeCounter) == 36 && value_bytes(kTapeLib) == 260);
static_assert(value_bytes(kId) == 93);

// Item numbers relative to the first row of the kind, in the order of the table rows. Nothing
// compares the two lists: kHaCondition is 11 and must stay at row 3 + 11 = 14, so a change in one
// needs the same change in the other.
enum HaItem { kHaIndex, kHaBus, kHaModel, kHaFw, kHaSw, kHaSlot, kHaStatus, kHaHardResets, kHaSoftResets,
              kHaTimeouts, kHaIoBase, kHaCondition, kHaSerial, kHaBusWidth, kHaModelExt, kHaLocation };
// The order matters beyond the table: create_disk_objects fills the range from kHdServiceHours to
// kHdPostCode in one loop, so an item placed between them is preset to -1 as well.
enum HdItem { kHdCtl, kHdBus, kHdIndex, kHdModel, kHdFw, kHdVendor, kHdSize, kHdScsiId, kHdStatus,
              kHdServiceHours, kHdHighRead, kHdLowRead, kHdHighWrite, kHdLowWrite, kHdHardRead, kHdHardWrite,
              kHdEccReads, kHdRecvRead, kHdRecvWrite, kHdSeek, kHdSpinup, kHdReallocs, kHdTimeouts, kHdPostErrs,
              kHdPostCode, kHdCondition, kHdFunc1, kHdFunc2, kHdStatsPreserved, kHdSerial, kHdLocation,
              kHdParent, kHdSectorSize, kHdHotPlug, kHdPlacement, kHdPreFail };
enum TapeItem { kTpCtl, kTpBus, kTpTarget, kTpLun, kTpType, kTpCondition, kTpMagSize, kTpSerial, kTpCleanReq,
                kTpCleanRepl, kTpFwSubtype, kTpName, kTpCleanCount, kTpFw, kTpStatus, kTpHotPlug, kTpPlacement,
                kTpLibraryDrive };
// create_tape_objects runs over kTcReWrites to kTcBytes as a range, so the four index items have
// to stay in front of the counters.
enum CounterItem { kTcCtl, kTcBus, kTcTarget, kTcLun, kTcReWrites, kTcReReads, kTcTotalErrors, kTcUncorrectable,
                   kTcBytes };
enum LibItem { kTlCtl, kTlBus, kTlTarget, kTlLun, kTlCondition, kTlStatus, kTlDoor, kTlHours, kTlMoves, kTlName,
               kTlSerial, kTlDrives, kTlState, kTlTemperature, kTlRedundancy, kTlHotSwap, kTlFw };
enum IdItem { kIdCtl, kIdBus, kIdTarget, kIdType, kIdModel, kIdFw, kIdVendor, kIdParity, kIdPhase, kIdSelect,
              kIdMsgRejects, kIdLocation, kIdNegSpeed, kIdPhysWidth, kIdNegWidth, kIdTypeExt, kIdSpeed };

// send_scsi_trap switches on these ids to choose the item that goes into the trap, so an id added
// here needs a case there unless a trap without a value will do.
constexpr int kDiskTrap = 5017, kLibraryStateTrap = 5018, kTapeStatusTrap = 5019, kCleanRequiredTrap = 5008,
              kCleanReplaceTrap = 5009, kDoorOpenedTrap = 5013, kDoorClosedTrap = 5014;

// The separate declaration carries the format attribute, which lets the compiler check the
// arguments against the format string.
std::string name_of(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string name_of(const char* format, ...) {
  // Longer text would be cut at 95 characters. The longest index used here, four ints of up to 11
  // characters with three dots, takes 47 and leaves room for the prefix.
  char buf[96];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return buf;
}

void set_int(obj_t* obj, int item, int value) { obj_set_int(obj, item, value); }
int get_int(const obj_t* obj, int item) { return obj_get_int(obj, item); }
void set_text(obj_t* obj, int item, const std::string& text) { obj_set_text(obj, item, text.c_str(), text.size()); }
std::string get_text(const obj_t* obj, int item) {
  // A text that fills its whole field may have no terminating zero, so the length is bounded by
  // the item size.
  const info_t& info = obj->info()[item];
  return std::string(info.value(), strnlen(info.value(), info.size));
}

// ------------------------------------------------------------ SCSI commands

using Answer = std::vector<std::uint8_t>;

// Returns the status of the send, where 0 is success. The answer is reset to length zero bytes
// first, so a buffer reused for a second page carries nothing over from the first.
int scsi_command(int fd, const Cdb& cdb, Answer& answer, std::size_t length) {
  answer.assign(length, 0);
  return hw::send_command(fd, cdb, answer);
}

// INQUIRY of page 0 for the presence test of the disk poll.
int inquiry(int fd) {
  // Only the status matters here; the answer is dropped.
  Answer a;
  const int r = scsi_command(fd, inquiry_cdb(0, 0, kInquiryLength), a, kInquiryLength);
  if (r != 0) std::fprintf(stderr, "do_inquiry failed : status = %d fd = %d\n", r, fd);
  return r;
}

// Identity fields cut as a record of sizes vsize, psize, rsize keeps them.
int standard_inquiry(int fd, Inquiry& out, std::size_t vsize, std::size_t psize, std::size_t rsize) {
  out = {};
  Answer a;
  const int r = scsi_command(fd, inquiry_cdb(0, 0, kInquiryLength), a, kInquiryLength);
  // The sizes count a terminating zero, so one less is passed on: the disk's 8, 18 and 9 become
  // limits of 7, 17 and 8 characters. When the command fails, out stays empty from the reset
  // above.
  if (r == 0) out = decode_inquiry(a, vsize - 1, psize - 1, rsize - 1);
  return r;
}

// The vendor page CCh: name = vendor, a blank, product; without the page the
// standard INQUIRY, whose product then stands for the name.
int vendor_inquiry(int fd, Inquiry& out, std::string& name, std::size_t vsize, std::size_t nsize, std::size_t rsize) {
  Answer a;
  const int r = scsi_command(fd, inquiry_cdb(1, kVendorInquiryPage, kInquiryLength), a, kInquiryLength);
  if (r == 0) {
    // The product is limited to 16 characters whatever nsize is; nsize limits only the joined
    // name, so 128 keeps at most 127 characters of it.
    out = decode_inquiry(a, vsize - 1, 16, rsize - 1);
    name = (out.vendor + " " + out.product).substr(0, nsize - 1);
    return 0;
  }
  std::fprintf(stderr, "do_tovrex_specific_inquiry for VQX page failed : status = %d fd = %d\n", r, fd);
  // Here nsize becomes the product's size, since the product alone is the name. If this command
  // fails too, out and with it the name are empty, and the caller gets the second status.
  const int s = standard_inquiry(fd, out, vsize, nsize, rsize);
  name = out.product;
  return s;
}

// Clears out first, so a failure leaves an empty string and not an old serial number. A size of 17
// keeps at most 16 characters. The tape code also uses the result as its test for a drive that
// answers.
int serial_number(int fd, std::string& out, std::size_t size) {
  out.clear();
  Answer a;
  if (scsi_command(fd, inquiry_cdb(1, kSerialPage, kSerialLength), a, kSerialLength) != 0) return -1;
  out = decode_serial(a, size - 1);
  return 0;
}

int disk_capacity(int fd, int& mib) {
  Answer a;
  if (scsi_command(fd, read_capacity_cdb(), a, 8) != 0) return -1;
  // An answer that cannot be decoded still returns 0 and leaves mib at the caller's value, as a
  // failed command does with -1.
  mib = decode_capacity(a).value_or(mib);
  return 0;
}

int defect_count(int fd, obj_t* obj) {
  Answer a;
  const int r = scsi_command(fd, read_defect_cdb(), a, 4);
  // Three outcomes: a decoded count, -1 for an answer that cannot be decoded, and an untouched
  // item when the command fails. It runs only when the disk object is created, so polls do not
  // refresh the count.
  if (r == 0) set_int(obj, kHdReallocs, decode_defect_count(a).value_or(-1));
  return r;
}

// A failed command gives 2. update_disk asks for the failure prediction page only when the stored
// value is 3, so such a disk is polled without it.
int prefail_support(int fd) {
  Answer a;
  if (scsi_command(fd, mode_sense_cdb(0, kInfoExceptionsModePage, 12), a, 12) != 0) return 2;
  return decode_prefail_support(a);
}

// The answer is replaced on each call, so a page must be decoded before the next one is read into
// the same buffer.
int log_page(int fd, std::uint8_t page, Answer& a, std::uint8_t control = 0) {
  return scsi_command(fd, log_sense_cdb(page, control), a, kLogLength);
}

// The write and read error counter pages into the disk's items; 1 when at
// least one page was read.
int disk_error_counters(int fd, obj_t* obj) {
  DiskCounters c{};
  // The counters start from the values already in the object, so a page that fails leaves its own
  // at the last reading. The casts keep the unknown mark intact: -1 becomes 0xFFFFFFFF here and is
  // written back as -1.
  auto u = [&](int item) { return static_cast<std::uint32_t>(get_int(obj, item)); };
  c.hard_write = u(kHdHardWrite), c.corrected_write = u(kHdRecvWrite), c.hard_read = u(kHdHardRead);
  c.ecc_reads = u(kHdEccReads), c.corrected_read = u(kHdRecvRead);
  c.high_write = u(kHdHighWrite), c.low_write = u(kHdLowWrite), c.high_read = u(kHdHighRead), c.low_read = u(kHdLowRead);
  Answer a;
  // The two pages are read and judged separately; a disk that refuses the write page can still
  // deliver its read counters.
  const bool write_ok = log_page(fd, kWriteErrorPage, a) == 0;
  if (write_ok) decode_disk_write_errors(a, c);
  const bool read_ok = log_page(fd, kReadErrorPage, a) == 0;
  if (read_ok) decode_disk_read_errors(a, c);
  auto s = [&](int item, std::uint32_t v) { set_int(obj, item, static_cast<int>(v)); };
  s(kHdHardWrite, c.hard_write), s(kHdRecvWrite, c.corrected_write), s(kHdHardRead, c.hard_read);
  s(kHdEccReads, c.ecc_reads), s(kHdRecvRead, c.corrected_read);
  s(kHdHighWrite, c.high_write), s(kHdLowWrite, c.low_write), s(kHdHighRead, c.high_read), s(kHdLowRead, c.low_read);
  return (write_ok || read_ok) ? 1 : 0;
}

// Fetches the whole vendor page and picks the four-byte value of one parameter from it. On failure
// the value is all zero and the result is -1, which callers must check because zeros could pass
// for a reading.
int vendor_log_param(int fd, std::uint8_t code, std::array<std::uint8_t, 4>& value) {
  value = {};
  Answer a;
  // log_status_ok decides which statuses count as an answer, where the disk's log pages insist on
  // 0.
  if (!log_status_ok(log_page(fd, kVendorLogPage, a, 0x40))) return -1;
  value = vendor_param(a, code);
  return 0;
}

// Drive health from parameter 1 of the vendor page.
TapeStatus tape_status(int fd) {
  std::array<std::uint8_t, 4> v;
  // No answer counts as a failed drive, so a drive that opens but refuses the page is shown as
  // failed and not with its last state.
  if (vendor_log_param(fd, 1, v) != 0) return kTapeFailed;
  return decode_tape_status(v[0]);
}

// Uses three bytes of the same parameter that tape_status reads for drives, and turns a refused
// page into the failed state in the same way.
LibraryStatus library_status(int fd) {
  std::array<std::uint8_t, 4> v;
  if (vendor_log_param(fd, 1, v) != 0) return kLibraryFailed;
  return decode_library_status(v[0], v[1], v[2]);
}

// The move counter (parameter 2), a big-endian value like every LOG SENSE value.
std::optional<std::uint32_t> library_moves(int fd) {
  // An empty result leaves the choice to the caller: creation writes -1 for it, while a poll keeps
  // the last count.
  std::array<std::uint8_t, 4> v;
  if (vendor_log_param(fd, 2, v) != 0) return std::nullopt;
  return be32(v, 0);
}

void tape_counters(int fd, obj_t* obj) {
  // As with the disk counters, the object's present values are the starting point, and a page
  // without a usable status changes nothing.
  auto u = [&](int item) { return static_cast<std::uint32_t>(get_int(obj, item)); };
  TapeCounters c{u(kTcReWrites), u(kTcReReads), u(kTcTotalErrors), u(kTcUncorrectable), u(kTcBytes)};
  Answer a;
  if (log_status_ok(log_page(fd, kWriteErrorPage, a))) decode_tape_write_errors(a, c);
  if (log_status_ok(log_page(fd, kReadErrorPage, a))) decode_tape_read_errors(a, c);
  set_int(obj, kTcReWrites, static_cast<int>(c.rewrites));
  set_int(obj, kTcReReads, static_cast<int>(c.rereads));
  set_int(obj, kTcTotalErrors, static_cast<int>(c.total_errors));
  set_int(obj, kTcUncorrectable, static_cast<int>(c.uncorrectable));
  set_int(obj, kTcBytes, static_cast<int>(c.bytes));
}

// Falls back to 1 both when the command fails and when the answer cannot be decoded, so the
// autoloader's magazine size has a value either way.
int element_count(int fd) {
  Answer a;
  if (scsi_command(fd, mode_sense_cdb(0x08, kElementAddressModePage, 24), a, 24) != 0) return 1;
  return decode_element_count(a).value_or(1);
}

// Holds a node open for one scope and closes it on every way out, including the early returns in
// the update methods.
class Open {
 public:
  // errno is saved right after the failed open, before another call can change it; the tape code
  // later tests it for EBUSY.
  explicit Open(const std::string& path) : fd_(hw::open_node(path)), err_(fd_ < 0 ? errno : 0) {}
  ~Open() {
    if (fd_ >= 0) hw::close_node(fd_);
  }
  // A copy would close the same descriptor a second time.
  Open(const Open&) = delete;
  Open& operator=(const Open&) = delete;
  // A descriptor of 0 is a valid open.
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int error() const { return err_; }

 private:
  // fd_ must stay declared before err_: members are initialised in this order, and the initialiser
  // of err_ reads fd_.
  int fd_;
  int err_;
};

}  // namespace

// ============================================================ life cycle

Agent::Agent(TrapSender trap) : trap_(std::move(trap)) {}

// The objects belong to the queue, which is emptied from its head until nothing is left. mib_ only
// points at one of them and needs no release of its own.
Agent::~Agent() {
  while (auto* obj = static_cast<obj_t*>(remove_Q(&obj_q_, Q_HEAD))) free_obj(obj);
}

// Builds an object from a slice of the table and puts it on the agent's queue. index_count tells
// how many of the leading items form the index: 2 for a controller, 3 for a disk, 4 for a tape
// drive or library. Callers test for null.
obj_t* Agent::make(const std::string& file, int index_count, std::size_t first_row, std::size_t rows) {
  const std::string path = std::string(kRegistryDir) + "/" + file;
  return create_obj_from_rows(&obj_q_, get_id(), path.c_str(), index_count, &scsi_info[first_row],
                              static_cast<unsigned>(rows));
}

// The name is the only link between a device record and its object, so the format used by an
// update method must match the one used at creation. A miss is reported on stderr and gives null.
obj_t* Agent::find(const std::string& file) {
  const std::string name = std::string(kRegistryDir) + "/" + file;
  obj_t* obj = find_obj(&obj_q_, 0, name.c_str());
  if (obj == nullptr) std::fprintf(stderr, "can't find obj, path = %s\n", name.c_str());
  return obj;
}

// The result points into ctrls_ and is valid only while that vector does not grow; init adds all
// controllers before it attaches the first device.
Agent::Controller* Agent::controller_of(const std::string& host) {
  // Without this test an empty name would match a controller whose own host is empty.
  if (host.empty()) return nullptr;
  for (auto& c : ctrls_)
    if (c.host == host) return &c;
  return nullptr;
}

// Works in stages that rely on each other: the controller table, its kernel hosts, the device
// nodes, the records in memory, and last the registry objects. With an empty table it returns
// kNoController before an object is created.
Agent::Start Agent::init() {
  // Controllers and their kernel hosts.
  std::size_t left_out = 0;
  // The callback supplies the slot for a bus and device; left_out receives the number of
  // controllers that did not fit, which is only reported.
  table_ = parse_lspci(hw::run_lspci(), [](int bus, int device) { return hw::pci_slot(bus, device); }, &left_out);
  if (left_out > 0)
    agentlog_fprintf(stderr, "%zu SCSI controllers beyond the first %zu are left out\n", left_out,
                     kMaxPciControllers);
  std::vector<DriverHosts> drivers;
  for (const std::string& entry : hw::list_dir("/proc/scsi").value_or(std::vector<std::string>{})) {
    // The match is by substring, so a directory whose name merely contains one of the driver names
    // is taken too. A missing /proc/scsi reads as an empty list, and no host is mapped.
    if (entry.find("ncr53c8xx") == std::string::npos && entry.find("sym53c8xx") == std::string::npos &&
        entry.find("aic7xxx") == std::string::npos)
      continue;
    drivers.push_back({entry, host_numbers(hw::list_dir("/proc/scsi/" + entry).value_or(std::vector<std::string>{}))});
  }
  if (!drivers.empty()) {
    const std::string ioports = hw::read_file("/proc/ioports", 1 << 20).value_or("");
    // The callback reads the file of one aic7xxx host on demand, and an unreadable file becomes
    // empty text. The mapping writes host names into table_, which the discovery below compares
    // with.
    map_hosts(table_, drivers, ioports, [](int host) {
      return hw::read_file("/proc/scsi/aic7xxx/" + std::to_string(host), 1 << 16).value_or("");
    });
  }

  std::vector<Node> disks, tapes, changers;
  // Has to follow map_hosts: a node is kept only if its host name stands in the table.
  discover_devices(disks, tapes, changers);

  if (table_.empty()) {
    std::fprintf(stderr, "No SCSI controller found\n");
    return Start::kNoController;
  }
  for (const PciController& e : table_) {
    Controller c;
    c.slot = e.slot;
    // The slot serves as the controller index, and the bus index completes the key: a controller
    // in slot 3 with bus index 1 becomes ha.3.1, and its disk at target 5 becomes hd.3.1.5.
    c.index = e.slot;
    c.bus = get_bus_index(e);
    c.model = e.model;
    c.io_base = e.io_base;
    c.host = e.host;
    ctrls_.push_back(std::move(c));
  }
  // From here on ctrls_ no longer grows, so the pointers from controller_of hold while the devices
  // are attached.
  for (const Node& n : disks) init_disk(n);
  for (const Node& n : tapes) init_tape(n);
  // Changers come after the tapes because init_changer looks for a drive at the same target among
  // those already attached.
  for (const Node& n : changers) {
    Open f(n.path);
    if (!f.ok()) continue;
    std::string serial;
    // Unlike a disk or a tape, a changer that cannot be opened or gives no serial number is left
    // out altogether.
    if (serial_number(f.fd(), serial, 17) == 0) init_changer(n, serial);
  }
  // Must precede the object creation below, which copies the drive lists and each drive's library
  // mark into the objects.
  build_library_drive_lists();

  // Comes first so that poll has an object for the overall condition, which
  // update_controller_status writes through mib_.
  create_mib();
  for (auto& c : ctrls_) {
    create_controller_objects(c);
    for (auto& d : c.disks) create_disk_objects(d);
    for (auto& t : c.tapes) create_tape_objects(t);
    for (auto& l : c.libraries) create_library_objects(l);
  }
  return Start::kReady;
}

// Results of the single updates are ignored, so one device without an object does not keep the
// others from being polled.
int Agent::poll() {
  for (auto& c : ctrls_)
    for (auto& d : c.disks) update_disk(d);
  for (auto& c : ctrls_)
    for (auto& t : c.tapes) update_tape(t);
  for (auto& c : ctrls_)
    for (auto& l : c.libraries) update_library(l);
  // Last, because it reads the conditions that the disk and tape updates have just stored in their
  // records.
  update_controller_status();
  return 0;
}

int Agent::cleanup() {
  delete_obj(&obj_q_, nullptr, 0);
  // Cleared along with the objects, so that a later update_controller_status sees null and returns
  // -1 instead of writing through an old pointer.
  mib_ = nullptr;
  // This directory goes only if it is empty, while the agent's own directory below is removed with
  // its contents.
  if (is_empty_dir("stsys")) remove_all_dir("stsys");
  remove_all_dir(kRegistryDir);
  // The removals above use relative paths and depend on the working directory. This repeats the
  // step with the full path, and only on an empty directory.
  const std::string full = std::string(registry_root_path()) + "/" + kRegistryDir;
  if (is_empty_dir(full.c_str())) remove_all_dir(full.c_str());
  return 0;
}

// ============================================================ discovery

void Agent::discover_devices(std::vector<Node>& disks, std::vector<Node>& tapes, std::vector<Node>& changers) {
  // The number of devices the kernel lists tells the scan when to stop; an unreadable file is
  // passed on as empty text.
  const int listed = attached_devices(hw::read_file("/proc/scsi/scsi", 1 << 20).value_or(""));
  int seen = 0;
  // Node numbers may have gaps. With two devices listed and only sg0 and sg2 present, sg1 is
  // passed over and the scan ends after sg2. kMaxSgNode bounds the search when fewer nodes open
  // than are listed.
  for (int k = 0; seen < listed && k <= kMaxSgNode; ++k) {
    const std::string path = "/dev/sg" + std::to_string(k);
    const int fd = hw::open_node(path);
    if (fd < 0) continue;  // no node: not counted
    torvex::scsi::ScsiId id;
    const int r = hw::get_scsi_id(fd, id);
    hw::close_node(fd);
    // Counted before the result is looked at: an open node stands for a listed device even if its
    // id cannot be read, and without this the scan would run on past the last one.
    ++seen;
    if (r != 0) {
      std::fprintf(stderr, "HWDiscover_SCSI_Devices: sg device %s SG_GET_SCSI_ID failed\n", path.c_str());
      continue;
    }
    const std::string host = "scsi" + std::to_string(id.host_no);
    // Host number 2 is compared as scsi2. Devices on hosts that belong to no controller in the
    // table are dropped here, though they still count as seen.
    if (std::none_of(table_.begin(), table_.end(), [&](const PciController& c) { return c.host == host; })) continue;
    Node n{host, path, id.channel, id.scsi_id, id.lun, id.scsi_type};
    // Other device types match none of the three branches and are dropped.
    if (n.type == torvex::scsi::kTypeDisk)
      disks.push_back(n);
    else if (n.type == torvex::scsi::kTypeTape)
      tapes.push_back(n);
    else if (n.type == torvex::scsi::kTypeChanger)
      changers.push_back(n);
  }
}

int Agent::get_bus_index(const PciController& entry) {
  if (!slot_map_read_) {
    // Set before the read, so a failed read is not repeated for the next controller; the map then
    // stays empty for all of them.
    slot_map_read_ = true;
    slot_map_ = hw::read_slot_map().value_or(std::vector<std::uint8_t>{});
  }
  return bus_index(slot_map_, entry.slot, entry.device, entry.function);
}

// A disk whose node cannot be opened is still recorded, with its identity fields at their
// defaults. Its object then exists, and the next poll can report the disk as failed.
void Agent::init_disk(const Node& n) {
  Controller* c = controller_of(n.host);
  if (c == nullptr) return;
  Disk d;
  d.controller = c->index;
  d.bus = c->bus;
  Open f(n.path);
  if (f.ok()) {
    Inquiry inq;
    standard_inquiry(f.fd(), inq, 8, 18, 9);
    d.vendor = inq.vendor, d.product = inq.product, d.revision = inq.revision;
    // Limits the serial number to 16 characters, although the item in the object has room for 40.
    // The result is ignored, since a failure leaves the string empty.
    serial_number(f.fd(), d.serial, 17);
    disk_capacity(f.fd(), d.size);
    d.prefail = prefail_support(f.fd());
  }
  d.target = n.id;
  d.path = n.path;
  c->disks.push_back(std::move(d));
}

void Agent::init_tape(const Node& n) {
  Controller* c = controller_of(n.host);
  if (c == nullptr) return;
  Tape t;
  t.controller = c->index;
  t.bus = c->bus;
  Open f(n.path);
  if (f.ok()) {
    Inquiry inq;
    // Vendor, name and revision are kept to 8, 127 and 7 characters. The status is ignored: when
    // both inquiries fail, the strings are empty and the drive is recorded all the same.
    vendor_inquiry(f.fd(), inq, t.name, 9, 128, 8);
    t.vendor = inq.vendor, t.product = inq.product, t.firmware = inq.revision;
    serial_number(f.fd(), t.serial, 64);
    // A first value taken from the name; init_changer replaces it when the drive turns out to have
    // an autoloader that can be opened.
    t.magazine = magazine_size(t.name);
  }
  t.path = n.path;
  // The product identification for the product table, the name for the names.
  t.type = tape_type_by_product(t.product);
  // A type of 1 is treated as no match in the product table, and only then is the name tried.
  // After the standard INQUIRY fallback both lookups get the same text.
  if (t.type == 1) t.type = tape_type_by_name(t.name);
  t.target = n.id;
  t.lun = n.lun;
  c->tapes.push_back(std::move(t));
}

// Decides whether a changer is a library of its own or the loader of a drive already known, and
// stores it accordingly.
void Agent::init_changer(const Node& n, const std::string& serial) {
  Controller* c = controller_of(n.host);
  if (c == nullptr) return;
  // A changer at target 4, lun 1 belongs to a tape drive at target 4, lun 0 of the same
  // controller. If there is no such drive, the loop ends without a return and the changer becomes
  // a library.
  if (n.lun == 1) {
    for (Tape& t : c->tapes) {
      if (t.target != n.id || t.lun != 0) continue;
      // The drive's autoloader: it only gives the drive its magazine size.
      Open f(n.path);
      // If the node does not open, the size derived from the drive's name stays.
      if (f.ok()) t.magazine = element_count(f.fd());
      return;
    }
  }
  Library l;
  l.path = n.path;
  Open f(n.path);
  if (f.ok()) {
    Inquiry inq;
    // Vendor and revision are cut to 7 characters each, the name to 127.
    vendor_inquiry(f.fd(), inq, l.name, 8, 128, 8);
    l.vendor = inq.vendor;
    l.firmware = inq.revision;
    // For this model neither creation nor the polls ask for status or moves, so its object keeps
    // the preset values.
    l.autoloader = l.name.find("AIT35 Autoloader") != std::string::npos;
  }
  l.serial = serial;
  l.controller = c->index;
  l.bus = c->bus;
  l.target = n.id;
  l.lun = n.lun;
  c->libraries.push_back(std::move(l));
}

// Ties the tape drives of a controller to its libraries by bus index, marking the drives and
// listing their addresses in the library record.
void Agent::build_library_drive_lists() {
  for (auto& c : ctrls_) {
    for (auto& l : c.libraries) {
      l.drives.clear();
      for (auto& t : c.tapes) {
        if (t.bus != l.bus) continue;
        // Set for each drive on the bus, including those that no longer fit in the list below.
        t.library_drive = 2;
        // The list holds 8 bytes, which is two drives of four bytes each. A drive at controller 3,
        // bus 1, target 4, lun 0 adds 3, 1, 4, 0; after a second drive the size is 8 and a third
        // is not listed.
        if (l.drives.size() < 8)
          for (int v : {t.controller, t.bus, t.target, t.lun}) l.drives.push_back(static_cast<std::uint8_t>(v));
      }
    }
  }
}

// ============================================================ objects

void Agent::create_mib() {
  mib_ = make("mib", 0, kMib.first, kMib.count);
  if (mib_ == nullptr) return;
  // The bare numbers follow the first three table rows: revision 1.24 and a condition of 2, which
  // update_controller_status replaces at each poll.
  set_int(mib_, 0, 1);
  set_int(mib_, 1, 24);
  set_int(mib_, 2, 2);
  log_data(mib_);
}

// Only items with a known value are written; the versions, reset counters, serial number and
// location stay as make left them. Polls later touch nothing but the condition.
void Agent::create_controller_objects(const Controller& c) {
  obj_t* obj = make(name_of("ha.%d.%d", c.index, c.bus), 2, kHa.first, kHa.count);
  if (obj == nullptr) return;
  set_int(obj, kHaIndex, c.index);
  set_int(obj, kHaBus, c.bus);
  set_int(obj, kHaModel, c.model);
  set_int(obj, kHaSlot, c.slot);
  set_int(obj, kHaIoBase, c.io_base);
  set_int(obj, kHaStatus, 2);
  set_int(obj, kHaCondition, 2);
  set_int(obj, kHaBusWidth, 3);
  log_data(obj);
}

void Agent::create_disk_objects(Disk& d) {
  obj_t* obj = make(name_of("hd.%d.%d.%d", d.controller, d.bus, d.target), 3, kHd.first, kHd.count);
  if (obj != nullptr) {
    // Marks the statistics as unknown. It has to come before the counters are read, since
    // disk_error_counters starts from these values and a page that fails leaves the -1 standing.
    for (int item = kHdServiceHours; item <= kHdPostCode; ++item) set_int(obj, item, -1);
    set_int(obj, kHdFunc1, -1);
    set_int(obj, kHdFunc2, -1);
    set_int(obj, kHdCtl, d.controller);
    set_int(obj, kHdBus, d.bus);
    set_int(obj, kHdIndex, d.target);
    set_text(obj, kHdModel, d.product);
    set_text(obj, kHdFw, d.revision);
    set_text(obj, kHdVendor, d.vendor);
    set_int(obj, kHdSize, d.size);
    set_int(obj, kHdScsiId, d.target);
    set_int(obj, kHdStatus, 2);
    set_int(obj, kHdCondition, 2);
    // Stays at 7 until a counter page has been read, here or in a later poll, and then becomes 3.
    set_int(obj, kHdStatsPreserved, 7);
    set_text(obj, kHdSerial, d.serial);
    set_int(obj, kHdLocation, 1);
    set_int(obj, kHdParent, -1);
    set_int(obj, kHdSectorSize, 512);
    set_int(obj, kHdHotPlug, 1);
    set_int(obj, kHdPlacement, 1);
    set_int(obj, kHdPreFail, d.prefail);
    Open f(d.path);
    if (f.ok()) {
      if (disk_error_counters(f.fd(), obj) == 1) set_int(obj, kHdStatsPreserved, 3);
      defect_count(f.fd(), obj);
    }
    // The starting status is 2 even if the node did not open. The first poll of such a disk
    // therefore sees a change from 2 to 3 and sends the disk trap.
    d.cur_status = get_int(obj, kHdStatus);
    log_data(obj);
  }
  // Runs even when the disk object could not be made, because the target object does not depend on
  // it.
  create_id(d.controller, d.bus, d.target, 2, 1, 2, d.product, d.revision, d.vendor);
}

// Creates the target object that goes with a disk, tape drive or library. It is written once; the
// polls do not update it.
void Agent::create_id(int controller, int bus, int target, int type, int type_ext, int location,
                      const std::string& model, const std::string& firmware, const std::string& vendor) {
  obj_t* obj = make(name_of("id.%d.%d.%d", controller, bus, target), 3, kId.first, kId.count);
  if (obj == nullptr) return;
  set_int(obj, kIdCtl, controller);
  set_int(obj, kIdBus, bus);
  set_int(obj, kIdTarget, target);
  set_int(obj, kIdType, type);
  set_text(obj, kIdModel, model);
  set_text(obj, kIdFw, firmware);
  set_text(obj, kIdVendor, vendor);
  // These are not measured anywhere in the agent, so they stay at -1 for unknown.
  for (int item : {kIdParity, kIdPhase, kIdSelect, kIdMsgRejects, kIdNegSpeed}) set_int(obj, item, -1);
  set_int(obj, kIdLocation, location);
  set_int(obj, kIdPhysWidth, 3);
  set_int(obj, kIdNegWidth, 16);
  set_int(obj, kIdTypeExt, type_ext);
  set_int(obj, kIdSpeed, 1);
  log_data(obj);
}

namespace {
// Writes the four items that one status reading determines, so creation and poll store them alike.
void set_tape_status(obj_t* obj, const TapeStatus& s) {
  set_int(obj, kTpCondition, s.condition);
  set_int(obj, kTpStatus, s.status);
  set_int(obj, kTpCleanRepl, s.clean_replace);
  set_int(obj, kTpCleanReq, s.clean_required);
}
}  // namespace

void Agent::create_tape_objects(Tape& t) {
  const std::string index = name_of("%d.%d.%d.%d", t.controller, t.bus, t.target, t.lun);
  obj_t* obj = make("tapephy." + index, 4, kTapePhy.first, kTapePhy.count);
  Open f(t.path);
  std::string scratch;
  // An open node is not enough: the drive must also return its serial number. The text itself is
  // not used.
  const bool present = f.ok() && serial_number(f.fd(), scratch, 20) == 0;
  if (obj != nullptr) {
    set_int(obj, kTpCtl, t.controller);
    set_int(obj, kTpBus, t.bus);
    set_int(obj, kTpTarget, t.target);
    set_int(obj, kTpLun, t.lun);
    set_int(obj, kTpType, t.type);
    set_int(obj, kTpMagSize, t.magazine);
    set_text(obj, kTpSerial, t.serial);
    set_int(obj, kTpFwSubtype, 0);
    set_text(obj, kTpName, t.name);
    set_text(obj, kTpFw, t.firmware);
    set_int(obj, kTpHotPlug, 1);
    set_int(obj, kTpPlacement, 1);
    set_int(obj, kTpLibraryDrive, t.library_drive);
    set_int(obj, kTpCleanCount, -1);
    // Failure to open and failure to answer are kept apart, because only the first has an errno
    // that can tell a busy drive from a lost one.
    if (!f.ok()) {
      // A drive busy with a backup counts as ok.
      const int s = f.error() == EBUSY ? 2 : 4;
      set_tape_status(obj, {s, s, 1, 1});
    } else {
      set_tape_status(obj, present ? tape_status(f.fd()) : kTapeFailed);
    }
    // The state found at start-up becomes the baseline, so a drive that is already failed or due
    // for cleaning sends no trap at the first poll unless its state has changed since.
    t.cur_status = get_int(obj, kTpStatus);
    t.cur_clean_req = get_int(obj, kTpCleanReq);
    t.cur_clean_repl = get_int(obj, kTpCleanRepl);
    t.condition = get_int(obj, kTpCondition);
    log_data(obj);
  }
  obj_t* counters = make("tapecounter." + index, 4, kTapeCounter.first, kTapeCounter.count);
  if (counters != nullptr) {
    set_int(counters, kTcCtl, t.controller);
    set_int(counters, kTcBus, t.bus);
    set_int(counters, kTcTarget, t.target);
    set_int(counters, kTcLun, t.lun);
    // A drive that does not answer gets -1 in all five counters; otherwise the log pages are read
    // through the node that is still open.
    if (!present)
      for (int item = kTcReWrites; item <= kTcBytes; ++item) set_int(counters, item, -1);
    else
      tape_counters(f.fd(), counters);
    log_data(counters);
  }
  create_id(t.controller, t.bus, t.target, 3, 1, 2, t.name, t.firmware, t.vendor);
}

namespace {
// Leaves kTlStatus alone, which is set to 0 at creation and not changed afterwards.
void set_library_status(obj_t* obj, const LibraryStatus& s) {
  set_int(obj, kTlState, s.state);
  set_int(obj, kTlCondition, s.condition);
  set_int(obj, kTlDoor, s.door);
  set_int(obj, kTlTemperature, s.temperature);
  set_int(obj, kTlRedundancy, s.redundancy);
  set_int(obj, kTlHotSwap, s.hot_swap);
}
}  // namespace

void Agent::create_library_objects(Library& l) {
  obj_t* obj =
      make(name_of("tapelib.%d.%d.%d.%d", l.controller, l.bus, l.target, l.lun), 4, kTapeLib.first, kTapeLib.count);
  if (obj != nullptr) {
    set_int(obj, kTlCtl, l.controller);
    set_int(obj, kTlBus, l.bus);
    set_int(obj, kTlTarget, l.target);
    set_int(obj, kTlLun, l.lun);
    set_int(obj, kTlStatus, 0);
    set_int(obj, kTlHours, -1);
    set_text(obj, kTlName, l.name);
    set_text(obj, kTlSerial, l.serial);
    // The length is capped at 8, the size of the item; a shorter list passes only the bytes it
    // has.
    obj_set_raw(obj, kTlDrives, l.drives.data(), std::min<std::size_t>(l.drives.size(), 8));
    // Seven characters leave room for the terminating zero in the 8-byte item.
    set_text(obj, kTlFw, l.firmware.substr(0, 7));
    // Preset values that remain for a library that does not open and for the autoloader, which is
    // not asked. For the others the next block overwrites them.
    set_library_status(obj, {1, 1, 4, 2, 2, 2});
    set_int(obj, kTlMoves, -1);
    Open f(l.path);
    if (f.ok() && !l.autoloader) {
      set_library_status(obj, library_status(f.fd()));
      // A missing count becomes 0xFFFFFFFF, which is stored as -1, the same mark for unknown as
      // the preset above.
      set_int(obj, kTlMoves, static_cast<int>(library_moves(f.fd()).value_or(0xFFFFFFFF)));
    }
    // Baseline for the first poll, so the state and door position found at start-up cause no trap
    // by themselves.
    l.cur_state = get_int(obj, kTlState);
    l.cur_door = get_int(obj, kTlDoor);
    log_data(obj);
  }
  create_id(l.controller, l.bus, l.target, 10, 4, 1, l.name, l.firmware, l.vendor);
}

// ============================================================ polls

int Agent::update_disk(Disk& d) {
  obj_t* obj = find(name_of("hd.%d.%d.%d", d.controller, d.bus, d.target));
  if (obj == nullptr) return -1;
  int status;
  {
    // The inner scope closes the node before the trap is sent and the object is written.
    Open f(d.path);
    if (!f.ok() || inquiry(f.fd()) != 0) {
      // A disk that does not open or does not answer INQUIRY gets status 3; its counters keep
      // their last readings because no page is read.
      status = 3;
    } else {
      status = 2;
      if (get_int(obj, kHdPreFail) == 3) {
        Answer a;
        if (log_page(f.fd(), kInfoExceptionsPage, a) == 0) {
          const Prediction p = decode_failure_prediction(a);
          // Only a disk that answered gets this far, so 8 stands for a working disk that predicts
          // its failure.
          if (p.code == 2 || p.code == 3) status = 8;
          // Minutes become whole hours: 600 gives 10 and 659 still 10. -1 means no value was
          // reported and keeps the old hours. The unsigned division keeps a large count that reads
          // as negative from giving negative hours.
          if (p.minutes != -1) set_int(obj, kHdServiceHours, static_cast<int>(static_cast<unsigned>(p.minutes) / 60));
        }
      }
      if (disk_error_counters(f.fd(), obj) == 1) set_int(obj, kHdStatsPreserved, 3);
    }
  }
  set_int(obj, kHdStatus, status);
  // A result of 0 means the status says nothing about the condition, and the previous one stays.
  if (const int condition = disk_status_condition(status); condition != 0) set_int(obj, kHdCondition, condition);
  d.prev_status = d.cur_status;
  d.cur_status = status;
  d.condition = get_int(obj, kHdCondition);
  // Compares with the last poll, so a disk that stays failed sends one trap and its recovery sends
  // another.
  if (d.cur_status != d.prev_status) {
    std::fprintf(stderr, "Disk status changed from %s to %s, slot %d port %d id %d\n",
                 disk_status_text(d.prev_status), disk_status_text(d.cur_status), d.controller, d.bus, d.target);
    send_scsi_trap(kDiskTrap, obj);
  }
  return log_data(obj);
}

int Agent::update_tape(Tape& t) {
  const std::string index = name_of("%d.%d.%d.%d", t.controller, t.bus, t.target, t.lun);
  obj_t* obj = find("tapephy." + index);
  if (obj == nullptr) return -1;
  // Stays open to the end of the method, because the counters are read through it after the traps.
  Open f(t.path);
  std::string scratch;
  const bool present = f.ok() && serial_number(f.fd(), scratch, 20) == 0;
  if (!f.ok()) {
    const int s = f.error() == EBUSY ? 2 : 4;
    // Here and in the last branch the cleaning items keep their values. A drive that needed
    // cleaning before it dropped out thus sends no second cleaning trap when it returns in the
    // same state.
    set_int(obj, kTpCondition, s);
    set_int(obj, kTpStatus, s);
  } else if (present) {
    set_tape_status(obj, tape_status(f.fd()));
  } else {
    set_int(obj, kTpCondition, 4);
    set_int(obj, kTpStatus, 4);
  }
  t.prev_status = t.cur_status;
  t.cur_status = get_int(obj, kTpStatus);
  if (t.cur_status != t.prev_status) {
    std::fprintf(stderr, "tape status changed from %s to %s, slot %d port %d id %d\n",
                 tape_status_text(t.prev_status), tape_status_text(t.cur_status), t.controller, t.bus, t.target);
    send_scsi_trap(kTapeStatusTrap, obj);
  }
  t.prev_clean_req = t.cur_clean_req;
  t.cur_clean_req = get_int(obj, kTpCleanReq);
  // Only the change to 2 is reported: 1 to 2 sends the trap, while 2 to 2 and 2 to 1 send nothing.
  if (t.cur_clean_req != t.prev_clean_req && t.cur_clean_req == 2) send_scsi_trap(kCleanRequiredTrap, obj);
  t.prev_clean_repl = t.cur_clean_repl;
  t.cur_clean_repl = get_int(obj, kTpCleanRepl);
  if (t.cur_clean_repl != t.prev_clean_repl && t.cur_clean_repl == 2) send_scsi_trap(kCleanReplaceTrap, obj);
  t.condition = get_int(obj, kTpCondition);
  log_data(obj);

  // Without an answer the counters keep their last readings. This is no error, since the drive's
  // state has already been written above.
  if (!present) return 0;
  obj_t* counters = find("tapecounter." + index);
  if (counters == nullptr) return -1;
  tape_counters(f.fd(), counters);
  return log_data(counters);
}

int Agent::update_library(Library& l) {
  obj_t* obj = find(name_of("tapelib.%d.%d.%d.%d", l.controller, l.bus, l.target, l.lun));
  if (obj == nullptr) return -1;
  {
    Open f(l.path);
    // If the library does not open, its items stay as they are, so the comparison below sees no
    // change and no trap goes out.
    if (f.ok() && !l.autoloader) {
      set_library_status(obj, library_status(f.fd()));
      // A failed read keeps the last count, where creation would store -1.
      if (const auto moves = library_moves(f.fd())) set_int(obj, kTlMoves, static_cast<int>(*moves));
    }
  }
  l.prev_state = l.cur_state;
  l.cur_state = get_int(obj, kTlState);
  if (l.cur_state != l.prev_state) {
    std::fprintf(stderr, "tape library status changed from %s to %s, slot %d port %d id %d\n",
                 library_state_text(l.prev_state), library_state_text(l.cur_state), l.controller, l.bus, l.target);
    send_scsi_trap(kLibraryStateTrap, obj);
  }
  l.prev_door = l.cur_door;
  l.cur_door = get_int(obj, kTlDoor);
  // Only a direct step between closed and open counts. If a poll in between reads some other door
  // value, neither trap is sent.
  if (l.prev_door == kDoorClosed && l.cur_door == kDoorOpen) send_scsi_trap(kDoorOpenedTrap, obj);
  if (l.prev_door == kDoorOpen && l.cur_door == kDoorClosed) send_scsi_trap(kDoorClosedTrap, obj);
  return log_data(obj);
}

int Agent::update_controller_status() {
  for (auto& c : ctrls_) {
    // A controller without devices has nothing to derive a condition from and keeps the one it
    // has.
    if (c.disks.empty() && c.tapes.empty() && c.libraries.empty()) continue;
    // Starts from 2 and folds in each disk and tape condition, so with nothing worse to report the
    // result is the condition the object was created with.
    int running = 2;
    for (const auto& d : c.disks) running = combine_condition(running, d.condition);
    for (const auto& t : c.tapes) running = combine_condition(running, t.condition);
    c.prev_condition = c.condition;
    c.condition = running;
    // The controller object is looked up and written only on a change, which spares a write per
    // controller in a quiet poll.
    if (c.condition != c.prev_condition) {
      obj_t* obj = find(name_of("ha.%d.%d", c.index, c.bus));
      if (obj == nullptr) return -1;
      set_int(obj, kHaCondition, c.condition);
      log_data(obj);
    }
  }
  int running = 2;
  // Covers all controllers, including those skipped above, with the condition held in their
  // records.
  for (const auto& c : ctrls_) running = combine_condition(running, c.condition);
  if (mib_ == nullptr) return -1;
  set_int(mib_, 2, running);
  return log_data(mib_);
}

// The object must be of the kind the trap id implies, because item numbers count from the start of
// each kind: kTlSerial is 10 and would name another item in a disk object.
void Agent::send_scsi_trap(int trap_id, obj_t* obj) {
  TrapText t;
  switch (trap_id) {
    case kCleanRequiredTrap:
    // Both cleaning traps carry the drive's condition and differ only by their id.
    case kCleanReplaceTrap: t = scsi_trap(trap_id, get_int(obj, kTpCondition), ""); break;
    case kDoorOpenedTrap:
    // The door traps name the library by its serial number; the direction of the change lies in
    // the id.
    case kDoorClosedTrap: t = scsi_trap(trap_id, 0, get_text(obj, kTlSerial)); break;
    case kDiskTrap: t = scsi_trap(trap_id, 0, disk_status_text(get_int(obj, kHdStatus))); break;
    case kLibraryStateTrap: t = scsi_trap(trap_id, get_int(obj, kTlState), ""); break;
    case kTapeStatusTrap: t = scsi_trap(trap_id, get_int(obj, kTpStatus), ""); break;
    default: t = scsi_trap(trap_id, 0, ""); break;
  }
  // The peer reads the trap's items from the object's file: the new values
  // are written before the trap goes.
  if (!t.items.empty()) log_data(obj);
  // An empty sender is skipped. The item list and the text belong to the local t, so the pointers
  // are valid only during the call.
  if (trap_) trap_(obj, t.items.data(), static_cast<int>(t.items.size()), t.text.c_str(), trap_id);
}

}  // namespace zagscsid
