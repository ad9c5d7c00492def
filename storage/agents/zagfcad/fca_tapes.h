// Tape devices of the fibre-channel array agent: three lists beside the array
// tree. Tape drives are box tapes (a storage box whose array controller
// reaches the devices on its SCSI buses lists them in its map of non-disk
// devices) or drives behind a fibre-channel tape bridge (a tape controller)
// that the routes find; libraries hang off bridges too. Drives are published
// as "fca/tapedrv" and "fca/tapecounters" and refreshed every poll from their
// log pages (write and read errors, the maker's cleaning page); controllers
// and libraries are watched for their status and door traps (their traps are
// refused by the sender) and fold into the conditions.
//
// The shipped routes offer no bridge, no bridge-attached drive and no library
// (their walks find none), so the controller and library lists stay empty
// there; tests give a route of their own (FcSetTapeRoute).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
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

// A tape controller (fibre-channel-to-SCSI bridge).
struct VQX_FC_TAPE_CNTLR {
  uint16_t tapeCntlrIndex;  // 0x8001 upwards
  uint8_t tapeCntlrStatusTrapCount;
  uint8_t tapeCntlrStatus;  // 2 online, 3 offline
  uint8_t tapeCntlrOldStatus, tapeCntlrCondition, tapeCntlrOverallCondition;
  char tapeCntlrWWN[17];
  char tapeCntlrFWRev[9];
  uint8_t tapeCntlrType;  // 1 unknown bridge, 2 and 3 the maker's two models
};
static_assert(sizeof(VQX_FC_TAPE_CNTLR) == 34 && offsetof(VQX_FC_TAPE_CNTLR, tapeCntlrWWN) == 7);

// Which SCSI address each fibre LUN of a bridge stands for.
struct FC_LUN_MAP {
  uint8_t bFcLun, bScsiBus, bScsiTarget, bScsiLun;
};
struct FC_TAPE_LUN_MAP {
  uint8_t bNumRecords;
  FC_LUN_MAP LunMap[80];
  uint8_t bPad[3];
};
static_assert(sizeof(FC_TAPE_LUN_MAP) == 324);

// The bridge's own inquiry (vendor command 3Ch, page 0Ah).
struct BRIDGE_INQUIRY {
  uint8_t bLengthMsb, bLengthLsb;
  uint8_t bVendor[7];
  uint8_t bProductId[4];
  uint8_t bBridgeFwRev[6];
  uint8_t bBridgeFcWwn[8];
  uint8_t bBridgeEthernetAddress[6];
  uint8_t bPad[3];
};
static_assert(sizeof(BRIDGE_INQUIRY) == 36 && offsetof(BRIDGE_INQUIRY, bBridgeFcWwn) == 19);

// READ ELEMENT STATUS of a library's data-transfer elements with their
// volume tags: the element status header, one page header and up to 16
// descriptors of at most 120 bytes (the page's descriptor length), each
// a 4-byte element header followed by the drive's serial number (10 or 20
// characters, blank-filled).
struct FC_ELEMENT_DESCRIPTOR {
  uint8_t bElementAddress[2];
  uint8_t bFlags;
  uint8_t bReserved;
  char szSerialNumber[116];
};
struct ELEMENT_STATUS {
  uint8_t bFirstElement[2];
  uint8_t bNumElements[2];  // high byte first
  uint8_t bReserved;
  uint8_t bByteCount[3];
  uint8_t bElementType;
  uint8_t bFlags;
  uint8_t bDescriptorLength[2];  // high byte first
  uint8_t bReserved2;
  uint8_t bPageByteCount[3];
  FC_ELEMENT_DESCRIPTOR Elements[16];
};
static_assert(sizeof(ELEMENT_STATUS) == 1936 && offsetof(ELEMENT_STATUS, Elements) == 16);

// A drive of a library: its controller index and SCSI address.
struct FC_TAPE_LIB_DRIVE {
  uint16_t usCntlrIndex;
  uint8_t bScsiBus, bScsiTarget, bScsiLun;
};

struct VQX_FC_TAPE_LIBRARY {
  uint16_t libraryCntlrIndex;
  uint8_t libraryScsiBus, libraryScsiTarget, libraryScsiLun;
  char librarySerialNumber[65];
  char libraryModel[129];
  char libraryFWRev[9];
  uint8_t libraryStatusTrapCount, libraryStatus, libraryOldStatus;
  uint8_t libraryDoorStatusTrapCount, libraryDoorStatus, libraryOldDoorStatus;
  uint8_t libraryCondition, libraryOverallCondition;
  uint16_t libraryLastError;
  uint32_t libraryStatHours, libraryStatMoves;
  char libraryCntlrWWN[17];
  uint8_t libraryDriveCount;
  FC_TAPE_LIB_DRIVE libraryDriveList[16];
};
#pragma pack(pop)

inline constexpr uint32_t kFcTapeUnknown = 0xFFFFFFFF;
inline constexpr uint16_t kFcTapeCntlrFirstIndex = 0x8001;

struct FC_LL_TAPE_CNTLR;

struct FC_LL_TAPE_DRIVE {
  UW_FCA_HANDLE* hTape = nullptr;
  VQX_FC_TAPE_DRIVE TapeDriveReg{};
  VQX_FC_TAPE_COUNTERS TapeCountersReg{};
  FC_LL_TAPE_CNTLR* pTapeCntlr = nullptr;  // none for box tapes
  uint8_t bBoxTape = 0;
  uint8_t bVendorInquiry = 0;  // model and firmware from the maker's inquiry page
};

struct FC_LL_TAPE_LIBRARY {
  UW_FCA_HANDLE* hLibrary = nullptr;
  VQX_FC_TAPE_LIBRARY LibraryReg{};
  uint8_t bLibraryStatus[3] = {};  // the three further status bytes of its flag parameter
  uint8_t bVendorLibrary = 0;      // one of the maker's own library models
  FC_LL_TAPE_CNTLR* pTapeCntlr = nullptr;
};

struct FC_LL_TAPE_CNTLR {
  UW_FCA_HANDLE* hTapeCntlr = nullptr;
  VQX_FC_TAPE_CNTLR TapeCntlrReg{};
  uint32_t ulHostCntrlNum = 0;  // the host controller it was found through
  FC_TAPE_LUN_MAP LunMap{};
  FC_LL_TAPE_LIBRARY* pLibList[4] = {};
};

struct FC_LL_TAPE_HEAD {
  std::vector<std::unique_ptr<FC_LL_TAPE_CNTLR>> cntlrs;       // ascending index
  std::vector<std::unique_ptr<FC_LL_TAPE_LIBRARY>> libraries;  // ascending address
  std::vector<std::unique_ptr<FC_LL_TAPE_DRIVE>> drives;       // ascending address
  uint8_t bTapeOverallCondition = 1;
  uint8_t bDisableFcTapeTraps = 0;  // traps not sent (the remembered values still move on)
  uint16_t usTapeCntlrCount = 0;    // numbers new tape controllers
};

// A device's place: controller (or box) index, bus, target, lun.
struct FcScsiAddr {
  uint16_t cntlr;
  uint8_t bus, target, lun;
};
inline FcScsiAddr FcScsiAddrOf(const VQX_FC_TAPE_DRIVE& d) {
  return {d.driveCntlrIndex, d.driveScsiBus, d.driveScsiTarget, d.driveScsiLun};
}
inline FcScsiAddr FcScsiAddrOf(const VQX_FC_TAPE_LIBRARY& l) {
  return {l.libraryCntlrIndex, l.libraryScsiBus, l.libraryScsiTarget, l.libraryScsiLun};
}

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
int CompareFcScsiAddr(const FcScsiAddr& a, const FcScsiAddr& b);
// The SCSI address a fibre LUN of the controller stands for (its LUN map),
// or bus 255, target 255, lun = the fibre LUN when the map has none. 0.
int FindFcScsiAddr(const FC_LL_TAPE_CNTLR* cntlr, FcScsiAddr* out, uint8_t fibre_lun);
// Library decoders: status, door and further status bytes from page 3Eh's
// parameter 1 (its first five bytes), hours and moves from parameters 1000h
// and 1001h (the maker's own models: parameters 1 and 2 of page 37h), the
// last error from byte 7 of page 30h.
void AssignLibraryStatusFromPage3E(FC_LL_TAPE_LIBRARY* lib, const uint8_t* page, uint32_t length);
void AssignLibraryStatsFromPage37(FC_LL_TAPE_LIBRARY* lib, const uint8_t* page, uint32_t length);
uint8_t FcLibraryCondition(const VQX_FC_TAPE_LIBRARY& l);
// The serial numbers of the element status's data-transfer elements (at most
// 16, inside the n bytes received); none and *too_many when it counts more.
std::vector<std::string> FcElementSerials(const uint8_t* element_status, uint32_t n, bool* too_many);
// Tape controller type from its bridge inquiry: 2 and 3 for the maker's two
// bridge models, else 1.
uint8_t FcTapeCntlrType(const BRIDGE_INQUIRY& b);

// ------------------------------------------------------------ commands

// SCSI commands to a tape handle, up to three attempts one second apart while
// the sense says unit attention or not ready. *gone is raised when the log
// page's sense says the device does not answer (4/05) or is not there (5/25).
int FcGetInquiryInfo(UW_FCA_HANDLE* h, uint8_t page, uint32_t* size, void* buffer, char* gone);
int FcGetLogSense(UW_FCA_HANDLE* h, uint8_t page, uint32_t* size, void* buffer, char* gone);
// Any command through the tape pass-through with the same retry rule.
int FcTapeCommand(UW_FCA_HANDLE* h, const uint8_t* cdb, uint8_t cdb_length, uint32_t* size, void* buffer);
// A bridge's inquiry (36 bytes) and LUN map (324 bytes), with retries.
int FcGetBridgeInquiryInfo(UW_FCA_HANDLE* h, uint32_t* size, void* buffer);
int FcGetBridgeMappingInfo(UW_FCA_HANDLE* h, uint32_t* size, void* buffer);
// A library's element status (ELEMENT_STATUS): one attempt; any failure raises *gone.
int FcGetLibraryElementStatus(UW_FCA_HANDLE* h, uint32_t* size, void* buffer, char* gone);
int FcTestUnitReady(UW_FCA_HANDLE* h, char* gone);
// Prevents (1) or allows (0) medium removal: one attempt.
int FcPreventAllowMediumRemoval(UW_FCA_HANDLE* h, uint8_t prevent, char* gone);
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
// Sorted insert; a library whose address is already listed is not inserted
// (*duplicate = 1, the entry comes back to the caller), else *duplicate = 0.
std::unique_ptr<FC_LL_TAPE_LIBRARY> LlInsertTapeLibrary(FC_LL_TAPE_HEAD* tapes, std::unique_ptr<FC_LL_TAPE_LIBRARY> lib,
                                                        char* duplicate);
void LlInsertTapeCntlr(FC_LL_TAPE_HEAD* tapes, std::unique_ptr<FC_LL_TAPE_CNTLR> cntlr);
// Unlink the first match and hand it over (none: null).
std::unique_ptr<FC_LL_TAPE_DRIVE> LlRemoveTapeDrive(FC_LL_TAPE_HEAD* tapes, const char* serial);
std::unique_ptr<FC_LL_TAPE_LIBRARY> LlRemoveTapeLibrary(FC_LL_TAPE_HEAD* tapes, const char* serial);
std::unique_ptr<FC_LL_TAPE_CNTLR> LlRemoveTapeCntlr(FC_LL_TAPE_HEAD* tapes, const char* wwn);
std::unique_ptr<FC_LL_TAPE_DRIVE> LlRemoveTapeDriveByIndex(FC_LL_TAPE_HEAD* tapes, const VQX_FC_TAPE_DRIVE& address);
FC_LL_TAPE_DRIVE* LlFindTapeDrive(const FC_LL_TAPE_HEAD* tapes, const char* serial);
FC_LL_TAPE_CNTLR* LlFindTapeCntlr(const FC_LL_TAPE_HEAD* tapes, const char* wwn);
// Closes and drops every drive with that controller (box) index.
void LlFreeTapeDrivesByCntlr(uint16_t index, FC_LL_TAPE_HEAD* tapes);
// Closes every handle and empties the three lists.
void LlFreeTapeLists(FC_LL_TAPE_HEAD* tapes);
// At each rebuild after the host-controller tree: the bridge-attached drives
// and libraries of every host controller (entries found again keep their
// index, status history and trap counts), the box tapes worth keeping (not
// removed ones, nor those of a box that went), each controller's libraries,
// and each host controller's list of tape controllers. 0 or the first failure.
int CreateFcTapeList(FCA_LL_HEAD* head);
// Controller status, drives, libraries, controller conditions: 0 or the
// first failure.
int UpdateAllFcTapeData(FCA_LL_HEAD* head);
// Controller, drive and library traps, in that order.
void CheckFctpTraps(FCA_LL_HEAD* head);
