// The fibre-channel array agent's lists: host controllers, behind each the
// array controllers reached through it (one entry per path), for each array
// controller the storage box it sits in (shared by every path to the box) with
// its logical, physical and spare drives, and the fibre- and SCSI-attachment
// lists rebuilt on every refresh. The records stay in the process; the
// registry objects are copied from them (fca_objects.h).
//
// A rebuild keeps every entry whose identity still matches (number, serial
// number, configuration signature) with its status history, so that a rebuild
// in which nothing changed raises nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "storage/agents/zagfcad/fca_access.h"
#include "storage/agents/zagfcad/fca_box.h"
#include "storage/agents/zagfcad/fca_maps.h"
#include "storage/agents/zagfcad/fca_switch.h"
#include "storage/agents/zagfcad/fca_tapes.h"

// ------------------------------------------------------------------ records

struct VQX_FCA_HOST_CNTLR {
  uint32_t hostCntlrIndex;
  uint8_t hostCntlrSlot, hostCntlrModel, hostCntlrOldStatus, hostCntlrCondition;
  uint16_t hostCntlrBoxList[37];  // count, then up to 36 box indexes
  char hostCntlrWorldWideName[17];
  uint8_t hostCntlrOverallCondition;
  uint16_t hostCntlrTapeCntlrList[32];  // count, then up to 31 indexes
  uint8_t hostCntlrStatusTrapCount, hostCntlrStatus, hostCntlrIsHidden;
  char hostCntlrSerialNumber[81];
  char hostCntlrWorldWidePortName[17];
};

struct VQX_FCA_CNTLR {
  uint16_t cntlrBoxIndex;
  uint8_t cntlrBoxIoSlot, cntlrModel, cntlrCondition;
  char cntlrFWRev[5];
  char cntlrProductRev[2];
  uint8_t cntlrOldStatus, cntlrStatusTrapCount, cntlrStatus;
  char cntlrWorldWideName[17];
  char cntlrSerialNumber[32];
  char cntlrSsBoxName[32];
  uint32_t cntlrSsBoxTime;
  uint8_t cntlrRedundancyType, cntlrRedundancyError, cntlrActiveTrapCount, cntlrCurrentRole, cntlrOldCurrentRole;
  uint32_t cntlrAccelTotalMemory;
  char cntlrWorldWideNodeName[17];
  int32_t cntlrBlinkTime;  // -1: blinking not available
};

struct VQX_FCA_ACCEL {
  uint16_t accelBoxIndex;
  uint8_t accelBoxIoSlot, accelOldStatus, accelBadData, accelErrCode, accelBatteryStatus, accelCondition;
  uint32_t accelReadErrs, accelWriteErrs, accelWriteCache, accelReadCache;
  char accelSerialNumber[32];
  char accelSsBoxName[32];
  uint32_t accelSsBoxTime;
  uint8_t accelStatusTrapCount, accelStatus, accelOldBadData, accelOldBatteryStatus;
  uint32_t accelTotalMemory;
  uint8_t accelCntlrModel;
};

inline constexpr int kMaxSparePairs = 64;

struct VQX_FCA_LOGICAL {
  uint16_t logDrvBoxIndex;
  uint8_t logDrvIndex, logDrvFaultTol, logDrvOldStatus, logDrvPercentRebuild, logDrvHasAccel, logDrvCondition;
  int32_t logDrvAutoRel;
  uint32_t logDrvSize;
  char logDrvSsBoxName[32];
  uint32_t logDrvSsBoxTime;
  uint8_t logDrvAvailSpares[129];  // count, then drive ids
  uint8_t logDrvPhyDrvIDs[129];
  uint8_t logDrvStatusTrapCount, logDrvStatus;
  uint32_t logDrvStripeSize;
  char logDrvOsName[1];
  int32_t logDrvBlinkTime;
  uint8_t logDrvSpareReplaceCount;              // pairs in use
  uint8_t logDrvSpareReplaceMap[2 * kMaxSparePairs];  // (spare, replaced) as kept
  uint8_t logDrvRebuildingPhyDrv;
};

struct VQX_FCA_PHYSICAL {
  uint16_t phyDrvBoxIndex;
  uint8_t phyDrvIndex;
  char phyDrvModel[41];
  char phyDrvFWRev[9];
  uint8_t phyDrvBay, phyDrvOldStatus, phyDrvFunctTest1, phyDrvFunctTest2, phyDrvFunctTest3, phyDrvHasMonInfo,
      phyDrvCondition, phyDrvHotPlug, phyDrvPlacement, phyDrvBusNumber;
  uint32_t phyDrvUsedReallocs, phyDrvRefTime, phyDrvHReads, phyDrvReads, phyDrvHWrites, phyDrvWrites, phyDrvHSeeks,
      phyDrvSeeks, phyDrvHardReadErrs, phyDrvRecvReadErrs, phyDrvHardWriteErrs, phyDrvRecvWriteErrs, phyDrvHSeekErrs,
      phyDrvSeekErrs, phyDrvNotReadyErrs, phyDrvHotPlugCount, phyDrvSize, phyDrvBusFaults;
  uint16_t phyDrvSpinupTime, phyDrvOtherTimeouts, phyDrvBadRecvReads, phyDrvBadRecvWrites, phyDrvFormatErrs,
      phyDrvMediaFailures, phyDrvHWFailures, phyDrvAbortCmdFails, phyDrvSpinUpFailures, phyDrvBadTargetCount;
  char phyDrvSerialNum[41];
  uint8_t phyDrvPreFailMonitoring;
  char phyDrvSsBoxName[32];
  uint32_t phyDrvSsBoxTime;
  uint8_t phyDrvStatusTrapCount, phyDrvStatus, phyDrvCurrentWidth, phyDrvCurrentSpeed, phyDrvViUsedReallocs,
      phyDrvViSpinupTime, phyDrvViFunctTest1, phyDrvViFunctTest2, phyDrvViFunctTest3, phyDrvFailureCode,
      phyDrvSmartStatus;
  int32_t phyDrvBlinkTime;
  uint8_t phyDrvBackplaneBoxNumber;
};

struct VQX_FCA_THRESHOLD {
  uint16_t phyThreshBoxIndex;
  uint8_t phyThreshDrvIndex, phyThreshFunctTest1, phyThreshFunctTest2, phyThreshFunctTest3;
  uint16_t phyThreshMaxSpinUpTime;
  uint32_t phyThreshMaxReallocatedSectors;
};

struct VQX_FCA_SPARE {
  uint16_t spareBoxIndex;
  uint8_t spareDrvIndex, spareOldStatus, spareReplacedDrvBay, sparePercentRebuild, spareCondition, spareBusNumber;
  char spareSsBoxName[32];
  uint32_t spareSsBoxTime;
  uint8_t spareBay, spareStatusTrapCount, spareStatus, spareReplacedDrvBusNumber;
};

struct VQX_SS2_FIBRE_ATTACHMENT {
  uint32_t fibreAttachmentIndex, fibreAttachmentHostControllerIndex;
  uint8_t fibreAttachmentHostControllerPort, fibreAttachmentDeviceType;  // 2 box, 3 tape controller, 4 switch
  uint16_t fibreAttachmentDeviceIndex;
  uint8_t fibreAttachmentDevicePort;
};

struct VQX_SS2_SCSI_ATTACHMENT {
  uint32_t scsiAttachmentIndex;
  uint8_t scsiAttachmentControllerIndex, scsiAttachmentControllerPort, scsiAttachmentControllerTarget,
      scsiAttachmentControllerLun;
  uint16_t scsiAttachmentChassisIndex;
  uint8_t scsiAttachmentChassisIoSlot;
};

// ------------------------------------------------------------------ entries

struct FCA_LL_ARRAY_DATA {
  VQX_FCA_CNTLR ArrayReg{};
  VQX_FCA_ACCEL AccelReg{};
  uint32_t ulNumPaths = 0;
  uint8_t bIsBackup = 0;
};

struct FCA_LL_LOG_DRV {
  VQX_FCA_LOGICAL LogDrvReg{};
  uint32_t ulConfigSignature = 0, ulNumBlocks = 0, ulBlocksPerDrive = 0;
  BOTH_MAPS BothCfgSpareMap{}, BothActiveSpareMap{};
  uint16_t usBlockSize = 0;
  uint8_t bSaveSpareStatus = 255;
};

struct FCA_LL_PHYS_DRV {
  VQX_FCA_PHYSICAL PhysDrvReg{};
  VQX_FCA_THRESHOLD PhysThreshReg{};
  uint16_t usFuncTest1Thresh = 0, usFuncTest2Thresh = 0, usFuncTest3Thresh = 0;
  uint8_t bDataStatus = 0;    // 1: refreshed in this poll (the trap check clears it)
  uint8_t bThreshStatus = 0;  // 1: the thresholds were read
  uint8_t bViolationsUnread = 0;  // 1: the monitoring control data could not be read at the last refresh
};

struct FCA_LL_SPARE_DRV {
  VQX_FCA_SPARE SpareDrvReg{};
  uint8_t bDataStatus = 0;
};

// A storage box as the agent keeps it: the box record first (the box list
// links boxes through it), then what the paths and drive lists need.
struct FCA_LL_FCA_BOX {
  LL_SS2_BOX Box;
  uint32_t ulNumInstance;
  FCA_LL_ARRAY_DATA* pArrayData[2];
  std::vector<std::unique_ptr<FCA_LL_LOG_DRV>>* pLogDrvList;
  std::vector<std::unique_ptr<FCA_LL_PHYS_DRV>>* pPhysDrvList;
  std::vector<std::unique_ptr<FCA_LL_SPARE_DRV>>* pSpareDrvList;
  uint32_t ulAccelLogDrvMap;
  FcaBoxShape Shape;  // map kind, buses, drives per bus, new-style buses, dumb-backplane flag
  BOTH_MAPS BothHotPlugMap, BothExternalDriveMap, BothPhysDrvCfgMap;
  uint8_t BlinkStatus[512];
  int BlinkResult;
  uint8_t PrevNonDiskMap[16], CurNonDiskMap[16];
  uint8_t bTapesFound;
};
FCA_LL_FCA_BOX* FcaBoxOf(LL_SS2_BOX* box);
// A drive map of the box's kind from a reply: the 32-bit map at small_at, or
// the eight per-bus words at big_at.
BOTH_MAPS FcaReplyMap(const FCA_LL_FCA_BOX* box, const uint8_t* reply, std::size_t small_at, std::size_t big_at);

struct FCA_LL_ARRAY_CNTLR {
  UW_FCA_HANDLE* hArray = nullptr;
  FCA_LL_FCA_BOX* pFcaBox = nullptr;
  uint32_t ulArrayNum = 0;
  uint8_t bIoSlotIndex = 0;
  bool bReadInPart = false;  // its box's last list build stopped at a device's refusal
};

struct FCA_LL_HOST_CNTLR {
  UW_FCA_HANDLE* hCntlr = nullptr;
  uint32_t ulCntlrNum = 0;
  std::vector<std::unique_ptr<FCA_LL_ARRAY_CNTLR>> ArrayList;
  VQX_FCA_HOST_CNTLR HostCntlrReg{};
};

struct FCA_LL_HEAD {
  std::vector<std::unique_ptr<FCA_LL_HOST_CNTLR>> HostCntlrList;
  std::vector<VQX_SS2_FIBRE_ATTACHMENT> FibreAttachList;
  std::vector<VQX_SS2_SCSI_ATTACHMENT> ScsiAttachList;
  FC_LL_TAPE_HEAD TapeData;
  FC_LL_SWITCH_HEAD SwitchData;
  uint8_t bOverallCondition = 0;
  uint8_t bCommonCodeMajorVersion = 0, bCommonCodeMinorVersion = 0, bCommonCodePassNumber = 0;
  uint8_t bForceRecreate = 0;
};

// ------------------------------------------------------------------ lists

int CreateFcaLists(FCA_LL_HEAD* head);
int FreeFcaLists(FCA_LL_HEAD* head);
// Releases one path's references on its box (and the box with the last one).
void LlFreeFcaBox(FCA_LL_ARRAY_CNTLR* entry);

// Attachment indexes: bits 24-31 host index, 20-21 host port - 1, 18-19
// device type - 2, 2-17 device index, 0-1 device port - 1.
uint32_t LlCreateFibreAttachIndex(uint32_t host, uint8_t host_port, uint8_t type, uint16_t device, uint8_t device_port);
uint32_t LlCreateScsiAttachIndex(uint8_t controller, uint8_t port, uint8_t target, uint8_t lun);
int LlInsertBoxInFibreAttachmentList(FCA_LL_HEAD* head, uint32_t host, uint8_t host_port, uint8_t type,
                                     uint16_t device, uint8_t device_port);
int LlInsertBoxInScsiAttachmentList(FCA_LL_HEAD* head, uint8_t controller, const FCA_LL_ARRAY_CNTLR* entry);

// Model of a controller board id: 2, 3, 4, else 1.
uint8_t FcaCntlrModelOfBoard(uint32_t board);
// Fault tolerance of the configuration's 16-bit value.
uint8_t FcaFaultTolerance(uint16_t value);
// Size in MB of blocks of block_size bytes (0 for a zero block size).
uint32_t FcaSizeMb(uint32_t blocks, uint16_t block_size);
// The physical-drive fields decoded from the identify reply (256 bytes).
void FcaDecodeIdentifyPhysical(FCA_LL_PHYS_DRV* d, const uint8_t* reply, bool new_style_bus, bool external);
// Of those, the drive's place and identity: bus, bay, backplane box, model,
// firmware and serial number.
void FcaDecodePhysicalPlace(VQX_FCA_PHYSICAL* p, const uint8_t* reply, bool new_style_bus);
// Whether bus (0-based) of box numbers its bays the new way (on its backplane).
bool FcaNewStyleBus(const FCA_LL_FCA_BOX* box, int bus);
// The place of a drive the agent has no identify answer for (its bay answered
// empty): bus number and bay from the drive id; on a new-style bus, no bay
// and no backplane box (255).
void FcaPlaceFromId(const FCA_LL_FCA_BOX* box, VQX_FCA_PHYSICAL* p, uint8_t id);

// ------------------------------------------------------------------ blink

int SetFcaCntrlDriveBlinkTime(FCA_LL_HEAD* head, int box, int slot, int32_t value);
int SetFcaLogDriveBlinkTime(FCA_LL_HEAD* head, int box, int logical, int32_t value);
int SetFcaPhyDriveBlinkTime(FCA_LL_HEAD* head, int box, int drive, int32_t value);
void ClearAllBlinkTimes(FCA_LL_FCA_BOX* box);

// ------------------------------------------------------------------ refresh

int UpdateFcaData(FCA_LL_HEAD* head);
// Controller events of every array controller; sets bForceRecreate on a
// configuration change. At most kMaxEventsPerPoll events are read from one
// controller in one call (a controller that never answers empty cannot hold
// the poll). 0 or the first read's error.
inline constexpr int kMaxEventsPerPoll = 1024;
int ReadAllEventData(FCA_LL_HEAD* head);

// The trap checks of the lists after each refresh (fca_traps.cpp): every
// monitored status against the one seen at the previous check; they also end
// the poll's once-only reads (the drives' statistics).
void CheckFcaTraps(FCA_LL_HEAD* head);

// Pure decoders of the refresh (no I/O).
namespace fcadec {
// A controller event reports a configuration change.
bool IsConfigChangeEvent(const uint8_t* event);
// Accelerator fields from the posted-write status reply (512 bytes).
struct Accel {
  uint8_t status, bad_data, err_code, battery, condition;
  uint32_t write_cache, read_cache, total_memory, read_errs, write_errs, disabled_map;
};
Accel DecodeAccel(const uint8_t* reply);
uint8_t BatteryStatus(uint16_t count, uint16_t failed_word, uint16_t charging_word);
uint8_t AccelCondition(uint8_t battery, uint8_t status, uint8_t bad_data);
int SpareStatusPriority(uint8_t status);
// 100 - 100 x left / total, truncated, in 64 bits; 255 for a zero total or
// more left than the total.
uint8_t RebuildPercent(uint32_t left, uint32_t total);
uint8_t LogDrvCondition(uint8_t status);
uint8_t PhysDrvCondition(uint8_t status);
// What a poll could learn of one input of a drive's status: no, yes, or
// nothing (its reply could not be read).
enum class Seen : uint8_t { kNo, kYes, kUnread };
// A physical drive's status: 6 failed, 4 past a monitored threshold, 5
// predicted to fail, 2 not configured, else 3. An input that could not be read
// keeps what the drive's last status showed of it (last 6: failed, 4: past a
// threshold, 5: predicted), so a poll that cannot read tells of no change.
uint8_t PhysDrvStatus(Seen failed, Seen violated, Seen predicted, bool configured, uint8_t last);
uint8_t RsoStatus(int read_result, uint32_t bytes, const uint8_t* value);
uint8_t RsoCondition(uint8_t status);
// Worst of two redundant parts: both 4 give 4, one 4 gives 3, else the larger.
uint8_t PairCondition(uint8_t a, uint8_t b);
// A blink value from the blink-status reply: duration - elapsed (-2 for a zero duration).
int32_t BlinkValue(const uint8_t* status);
// Bus number (bus + 1) and bay of a drive id whose bay is its target: with
// bit 7 set, bits 4-6 and 0-3; otherwise id / 7 and id % 7.
void DriveIdBusBay(uint8_t id, uint8_t* bus, uint8_t* bay);
}  // namespace fcadec
