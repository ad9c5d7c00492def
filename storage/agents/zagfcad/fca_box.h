// Storage boxes of the fibre-channel array agent: the box record (chassis,
// I/O slots, power supplies, fan, temperature sensors, backplanes), the
// storage-box list shared by every path that reaches a box, and the decoders
// that turn enclosure pages and storage-system information into the parts'
// states. The records stay in the process; the registry objects are copied
// from them.
#pragma once

#include <cstdint>

#include "storage/agents/zagfcad/fca_types.h"

extern "C" {

typedef struct VQX_SS2_CHASSIS {
  uint16_t chassisIndex;
  uint8_t chassisConnectionType;  // 2 fibre, 3 SCSI, 1 other
  uint8_t chassisOverallCondition;
  char chassisSerialNumber[32];
  char chassisName[32];
  char chassisSysBrdSerialNumber[24];
  char chassisSysBrdRev[8];
  char chassisPowerBrdSerialNumber[24];
  char chassisPowerBrdRev[8];
  char chassisScsiBrdSerialNumber[24];
  char chassisScsiBrdRev[8];
  uint32_t chassisTime;
  uint8_t chassisPowerSupplyCondition, chassisFanCondition, chassisTemperatureCondition,
      chassisFcaCntlrCondition, chassisFcaLogDrvCondition, chassisFcaPhysDrvCondition, chassisModel,
      chassisBackplaneCondition;
  char chassisWorldWideNodeName[17];
  uint8_t chassisFcaTapeDrvCondition, chassisRsoStatusTrapCount, chassisRsoStatus, chassisOldRsoStatus,
      chassisRsoCondition;
} VQX_SS2_CHASSIS;

typedef struct VQX_SS2_IO_SLOT {
  uint16_t ioSlotChassisIndex;
  uint8_t ioSlotIndex;
  uint8_t ioSlotControllerType;
} VQX_SS2_IO_SLOT;

typedef struct VQX_SS2_PWR {
  uint16_t powerSupplyChassisIndex;
  uint8_t powerSupplyIndex, powerSupplyBay;
  char powerSupplySerialNumber[24];
  char powerSupplyBrdRev[8];
  char powerSupplySsBoxName[32];
  uint32_t powerSupplySsBoxTime;
  uint8_t powerSupplyCondition, powerSupplyStatusTrapCount, powerSupplyStatus, powerSupplyOldStatus,
      powerSupplyUpsStatusTrapCount, powerSupplyUpsStatus, powerSupplyOldUpsStatus;
  char powerSupplyFirmwareRev[8];
  uint8_t powerSupplyErrorFromBothBackplanes, powerSupplyErrorFromBackplane1, powerSupplyErrorFromBackplane2;
} VQX_SS2_PWR;

typedef struct VQX_SS2_FAN {
  uint16_t fanModuleChassisIndex;
  uint8_t fanModuleIndex, fanModuleOldStatus;
  char fanModuleSerialNumber[24];
  char fanModuleBrdRev[8];
  char fanModuleSsBoxName[32];
  uint32_t fanModuleSsBoxTime;
  uint8_t fanModuleCondition, fanModuleLocation, fanModuleStatusTrapCount, fanModuleStatus;
} VQX_SS2_FAN;

typedef struct VQX_SS2_TEMP {
  uint16_t tempSensorChassisIndex;
  uint8_t tempSensorIndex, tempSensorOldStatus, tempSensorCondition, tempSensorLocation, tempSensorCurrentValue,
      tempSensorLimitValue;
  char tempSensorSsBoxName[32];
  uint32_t tempSensorSsBoxTime;
  uint8_t tempSensorHysteresisValue, tempSensorStatusTrapCount, tempSensorStatus;
} VQX_SS2_TEMP;

typedef struct VQX_SS2_BACKPLANE {
  uint16_t backplaneChassisIndex;
  uint8_t backplaneIndex, backplaneDriveBays;
  char backplaneFwRev[8];
  uint8_t backplaneDuplexOption, backplaneIsNotPresent, backplaneCondition, backplaneVersion;
  char backplaneVendor[9];
  char backplaneModel[17];
  uint8_t backplaneFanStatusTrapCount, backplaneFanStatus, backplaneTempStatusTrapCount, backplaneTempStatus,
      backplaneFtpsStatusTrapCount, backplaneFtpsStatus;
  char backplaneSerialNumber[40];
  char backplaneSsBoxName[32];
  uint32_t backplaneSsBoxTime;
  uint8_t backplanePlacement, backplaneBoardRevision, backplaneFanOldStatus, backplaneTempOldStatus,
      backplaneFtpsOldStatus;
} VQX_SS2_BACKPLANE;

typedef struct LL_SS2_BOX {
  struct LL_SS2_BOX* pNextSsBox;
  struct LL_SS2_BOX* pPrevSsBox;
  VQX_SS2_CHASSIS ChassisReg;
  VQX_SS2_IO_SLOT IoSlotReg[2];
  VQX_SS2_PWR PwrBayReg[2];
  VQX_SS2_FAN FanReg[1];
  VQX_SS2_TEMP TempReg[3];
  VQX_SS2_BACKPLANE BackplaneReg[4];
} LL_SS2_BOX;

}  // extern "C"

// ------------------------------------------------------------- the list

// Only list 1 exists: any other number gives no head, sets nothing, index 0.
LL_SS2_BOX* LlGetSs2Head(int list);
void LlSetSs2Head(int list, LL_SS2_BOX* box);
// 1, 2, 3 ... for the life of the process; never reused.
uint16_t LlGetNextSs2Index(int list);
// Inserted before the first box with an equal or larger chassis index.
void LlInsertSs2Box(int list, LL_SS2_BOX* box);
void LlRemoveSs2Box(int list, LL_SS2_BOX* box);
unsigned long LlTotalSs2Boxes();
// 0 when both denote the same box: two empty chassis serial numbers compare
// by the SCSI-board serial numbers when either is set, else by the node
// names when either is set, else they differ (-1).
int LlCompareSs2Box(const char* serial_a, const char* serial_b, const char* scsi_a, const char* scsi_b,
                    const char* node_a, const char* node_b);
LL_SS2_BOX* LlFindSs2Box(int list, const char* serial, const char* scsi_serial, const char* node_name);
LL_SS2_BOX* LlFindSs2BoxByWwn(int list, const char* node_name);
LL_SS2_BOX* LlFindSs2BoxByIndex(int list, uint16_t index);
// Forgets the list (the boxes belong to their callers; tests).
void LlResetSs2List();

// ------------------------------------------------------------- decoders

// The defaults of a new box whose chassis index is set.
void DefaultSs2Box(LL_SS2_BOX* box);
// A model text ("VBX1000  1XEE DT"): 1 and out = {1, version, bays, bits
// (0 external, 1 duplex, 2 top half)}, or 0.
int StorBoxParseProductString(const char* text, unsigned char out[4]);
// Enclosure page 132 of backplane 1 and of backplane 2 (either may be null).
void UpdateSs2PowerSupply(LL_SS2_BOX* box, const uint8_t* page1, const uint8_t* page2);
// Enclosure page 131 of backplane 1.
void UpdateSs2Fan(LL_SS2_BOX* box, const uint8_t* page);
// Enclosure page 133 of backplane 1.
void UpdateSs2Temp(LL_SS2_BOX* box, const uint8_t* page);
// Enclosure page 135 of an older backplane; fw_rev: 4 bytes.
void UpdateSs2Backplane(LL_SS2_BOX* box, const uint8_t* page, int bus, const uint8_t* fw_rev);
// A new-style backplane from bytes 109 (a), 107 (b), 108 (c) and 131 (d) of
// the storage-system information.
void UpdateNewSs2Backplane(VQX_SS2_BACKPLANE* bp, uint8_t a, uint8_t b, uint8_t c, uint8_t d);
// A new-style backplane's first fill from the storage-system information
// (512 bytes) of its bus; box_name names the box.
void InitNewSs2Backplane(VQX_SS2_BACKPLANE* bp, const uint8_t* info, const char* box_name);
// The ids (first + bit number) of the set bits, lowest first, at most max,
// after a count byte.
void MapToOctet(unsigned char* out, uint32_t map, int max, int first);

// A functional test's percentage (255: unknown).
int CalcPerfTestPerCent(uint16_t current, uint16_t base, uint16_t threshold, int supported);

// ------------------------------------------------ filled through a route

// What the agent's box entry keeps beside the box record for these steps.
struct FcaBoxShape {
  int buses = 2, drives_per_bus = 7;
  bool big_map = false;
  uint8_t new_style_buses = 0;  // bit per bus: a new-style backplane
  uint8_t is_dumb_backplane = 0;
};

// The first fill of a box from the controller's sense-subsystem information
// (512 bytes) and identify data (512 bytes): 0, or the controller-parameters
// read's failure. Backplanes are read unless the controller is the backup.
int InitSs2Box(UW_FCA_HANDLE* h, LL_SS2_BOX* box, const uint8_t* ssi, int is_backup, const uint8_t* identify,
               FcaBoxShape* shape);
// One backplane (bus from 0, below 4): 0 or the read's failure.
int InitBackplane(UW_FCA_HANDLE* h, LL_SS2_BOX* box, int bus, FcaBoxShape* shape);
// The poll's refresh of the box's environment: power supplies, fan and
// temperatures from the enclosure pages (boxes without new-style backplanes),
// then every present backplane from its bus's storage-system information.
void UpdateBoxEnvironment(UW_FCA_HANDLE* h, LL_SS2_BOX* box, const FcaBoxShape& shape);
