// Tape drives of the fibre-channel array agent. A storage box whose array
// controller can reach the devices on its SCSI buses lists them in its map of
// non-disk devices; every sequential-access device found there is a box
// tape, published as "fca/tapedrv" and "fca/tapecounters" and refreshed every
// poll from its log pages (write and read errors, the maker's cleaning page).
//
// The routes offer no fibre-channel tape bridge and no tape library, so the
// tape list holds box tapes only; the lists of bridges and libraries are not
// kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "storage/agents/zagfcad/fca_types.h"

struct FCA_LL_HEAD;
struct FCA_LL_FCA_BOX;
struct VQX_SS2_CHASSIS;

#pragma pack(push, 1)
struct VQX_FC_TAPE_DRIVE {
  uint16_t driveCntlrIndex;  // the box index of a box tape
  uint8_t driveScsiBus, driveScsiTarget, driveScsiLun;
  char driveSerialNumber[65];
  char driveModel[129];
  char driveFWRev[9];
  uint8_t driveType, driveFWSubtype, driveStatusTrapCount;
  uint8_t driveStatus;  // 1 new, 2 answering, 5 not answering, 6 and 7 removed
  uint8_t driveOldStatus;
  uint8_t driveCleanReq, driveOldCleanReq, driveCondition;
  uint32_t driveCleanTapeCount;
  uint8_t driveCleanTapeRepl, driveCleanOldTapeRepl;
  char driveCntlrWWN[17];
  uint8_t driveLibraryDrive;
  char driveLocation[129];
  uint8_t driveHotPlug, driveBay, driveCurrentWidth, driveCurrentSpeed;
};
static_assert(sizeof(VQX_FC_TAPE_DRIVE) == 373 && offsetof(VQX_FC_TAPE_DRIVE, driveModel) == 70 &&
              offsetof(VQX_FC_TAPE_DRIVE, driveStatus) == 211 && offsetof(VQX_FC_TAPE_DRIVE, driveCleanTapeCount) == 216 &&
              offsetof(VQX_FC_TAPE_DRIVE, driveLocation) == 240 && offsetof(VQX_FC_TAPE_DRIVE, driveHotPlug) == 369);

struct VQX_FC_TAPE_COUNTERS {
  uint16_t tapeCountersCntlrIndex;
  uint8_t tapeCountersScsiBus, tapeCountersScsiTarget, tapeCountersScsiLun;
  uint8_t bReserved[3];
  uint32_t tapeCountersReWrites, tapeCountersReReads, tapeCountersTotalErrors, tapeCountersTotalUncorrectable,
      tapeCountersTotalBytes;  // 0xFFFFFFFF: not available
};
static_assert(sizeof(VQX_FC_TAPE_COUNTERS) == 28);
#pragma pack(pop)

inline constexpr uint32_t kFcTapeUnknown = 0xFFFFFFFF;

struct FC_LL_TAPE_DRIVE {
  UW_FCA_HANDLE* hTape = nullptr;
  VQX_FC_TAPE_DRIVE TapeDriveReg{};
  VQX_FC_TAPE_COUNTERS TapeCountersReg{};
  uint8_t bBoxTape = 0;
  uint8_t bVendorInquiry = 0;  // model and firmware from the maker's inquiry page
};

struct FC_LL_TAPE_HEAD {
  // Ascending by (controller index, bus, target, lun).
  std::vector<std::unique_ptr<FC_LL_TAPE_DRIVE>> drives;
  uint8_t bTapeOverallCondition = 1;
  uint8_t bDisableFcTapeTraps = 0;  // traps not sent (the remembered values still move on)
};

// ------------------------------------------------------------ decoders

// 1 unit attention, 2 not ready (fixed-format sense, response code 70h
// whatever bit 7), else -1.
int checkSenseBuffer(const uint8_t* sense);
// The first parameter with the code in a log page of length bytes received:
// 0 and its value, or -1 (value -1 when missing, 0 for a length it cannot
// hold). The walk stays inside the page's own length (at most 1020 bytes
// after the header) and the bytes received; a parameter that does not fit
// ends it.
int getParmVal(const uint8_t* page, uint16_t code, int32_t* value, uint32_t length);
// The five counters from log pages 2 (write errors) and 3 (read errors).
void AssignCountersForPage2and3(FC_LL_TAPE_DRIVE* drive, const uint8_t* page2, uint32_t length2, const uint8_t* page3,
                                uint32_t length3);
// The cleaning fields from the maker's page 3Eh.
void AssignCleaningFromPage3E(FC_LL_TAPE_DRIVE* drive, const uint8_t* page, uint32_t length);
// The drive's condition from its status and cleaning fields.
uint8_t FcTapeCondition(const VQX_FC_TAPE_DRIVE& d);
// Model "vendor product" (trailing blanks removed), firmware (4 characters)
// and firmware subtype from standard inquiry data.
void FcTapeIdentity(VQX_FC_TAPE_DRIVE* d, const uint8_t* inquiry, const uint8_t* model_page);
// The serial number of inquiry page 80h (at most 64 characters, of n bytes received).
void FcTapeSerial(VQX_FC_TAPE_DRIVE* d, const uint8_t* page, uint32_t n);
// Bay, width and speed from the controller's identify-physical-drive reply.
void FcTapeBaySpeed(VQX_FC_TAPE_DRIVE* d, const uint8_t* identify);
char* RemoveTrailingBlanks(char* text);
// 0 when equal, else the difference of the first differing of controller
// index, bus, target, lun.
int CompareFcScsiAddr(const VQX_FC_TAPE_DRIVE& a, const VQX_FC_TAPE_DRIVE& b);

// ------------------------------------------------------------ commands

// SCSI commands to a tape handle, up to three attempts one second apart while
// the sense says unit attention or not ready. *gone is raised when the log
// page's sense says the device does not answer (4/05) or is not there (5/25).
int FcGetInquiryInfo(UW_FCA_HANDLE* h, uint8_t page, uint32_t* size, void* buffer, char* gone);
int FcGetLogSense(UW_FCA_HANDLE* h, uint8_t page, uint32_t* size, void* buffer, char* gone);
// Any command through the tape pass-through with the same retry rule.
int FcTapeCommand(UW_FCA_HANDLE* h, const uint8_t* cdb, uint8_t cdb_length, uint32_t* size, void* buffer);
// The pause between attempts (tests count them instead of sleeping).
void FcSetTapeDelay(std::function<void(unsigned milliseconds)> delay);

// ------------------------------------------------------------ box tapes

inline constexpr uint32_t kFcaBoxTapeController = 0xE0110E11;
int FcBxIsTapeSupported(const uint8_t* identify);
// Finds the tapes of a box's non-disk map (the non-backup controller's
// identify data) and enters them in the tape list. 0.
int FcBxCreateTape(FCA_LL_FCA_BOX* box, UW_FCA_HANDLE* array, const uint8_t* identify, FC_LL_TAPE_HEAD* tapes);
int FcBxCheckForTape(FCA_LL_FCA_BOX* box, UW_FCA_HANDLE* array, uint8_t bus, uint8_t target, FC_LL_TAPE_HEAD* tapes);
// Raises *force when the box's current non-disk map has a device the previous one lacks.
int FcBxLookForNewDevices(const FCA_LL_FCA_BOX* box, uint8_t* force);
// A box tape that left the non-disk map: status 6 (was answering) or 7 (was
// not); *changed when it stays removed.
int FcBxGetHotPlugTapeStatus(FC_LL_TAPE_DRIVE* drive, uint8_t* changed);
void FcBxUpdateTapeDrvCondition(const FC_LL_TAPE_HEAD* tapes, VQX_SS2_CHASSIS* chassis);

// ------------------------------------------------------------ the lists

void LlInsertTapeDrive(FC_LL_TAPE_HEAD* tapes, std::unique_ptr<FC_LL_TAPE_DRIVE> drive);
std::unique_ptr<FC_LL_TAPE_DRIVE> LlRemoveTapeDriveByIndex(FC_LL_TAPE_HEAD* tapes, const VQX_FC_TAPE_DRIVE& address);
// Closes and drops every tape of the box.
void LlFreeTapeDrivesByCntlr(uint16_t box_index, FC_LL_TAPE_HEAD* tapes);
void LlFreeTapeLists(FC_LL_TAPE_HEAD* tapes);
// At each rebuild after the host-controller tree: box tapes are kept unless
// both their status and their old status say removed, or their box went. 0.
int CreateFcTapeList(FCA_LL_HEAD* head);
// Every drive's refresh: 0 or the first failing log page's result.
int UpdateAllFcTapeData(FCA_LL_HEAD* head);
// Status, cleaning and cleaning-tape traps of every drive.
void CheckFctpTraps(FCA_LL_HEAD* head);
