// The feature families of the recovery timer, memory-error correction,
// resilient memory, indicators and the four system features (shutdown, power
// state, health request, crash cart): their insertion handlers, the handlers
// other parts of the driver call, and the registration of the insertion
// handlers with the table parser.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/common/asmdata.h"
#include "driver/common/ftr.h"
#include "driver/common/osiml.h"

namespace vqxasm {

struct InstanceData;

// Registers every family insertion handler of this file with the parser.
void RegisterHealthFamilies();

// Sets every handler slot of an entry to null (the fillers start with it).
void ClearHandlerSlots(FtrEntry* entry);

// 1 when a feature's events came faster than its record's event rate allows
// (each call counts one event in the record's window).
std::uint8_t FeatureEventRateExceeded(FeatureRecord& record);
// Ends the monitoring of a feature whose events came too fast: the pass
// counts as not handled, its entry is no longer kept armed and its monitoring
// is off; then the warning `disabled_text` (a printf text taking the
// feature's number), when one is given.
void DisableEventMonitoring(FtrDispatchRecord* record, const char* disabled_text, int number);

// Tells the CRU of a temperature event (kind 3, function 2, sub 3): its
// first argument 1 when the event's reaction asks for a shutdown or carries
// the modifier; `event` and `reason` go on to the internal health LED's check.
// 0 when the call failed.
std::uint8_t CruSetTemperatureState(AsmData* data, const HealthEventAction& action, std::uint8_t event,
                                    std::uint8_t reason);

// The data-table filler of a family whose table rows its other handlers keep.
inline void FillDTNothing(AsmData*, std::uint8_t) {}
// The slots of an entry that reads and processes a feature: every slot null
// but the data-table filler FillDTNothing, `read_status`, the standard
// verify OsHndHandlerVerify and `process`. A family's fillers start with it
// and add their own.
void FillReadAndProcessSlots(FtrEntry* entry, FtrStepFn read_status, FtrStepFn process);

// The enable and disable pattern the basic features share: the data-table
// record's state flags at byte 3 (bit 0 configured, bit 1 initialised, bit 2
// enabled) and OsHndHandlerEnable on the feature's item. A failed enable
// switches the sources off again; a failed disable leaves the bit set.
std::uint8_t BasicFeatureEnable(AsmData* data, std::size_t record, HealthItem* item, std::uint8_t a, std::uint8_t b,
                                std::uint8_t act);
std::uint8_t BasicFeatureDisable(AsmData* data, std::size_t record, HealthItem* item, std::uint8_t a, std::uint8_t b,
                                 std::uint8_t act);
// A scan-chain output of a descriptor (kind 0x20 subtype 4: byte 15 apply
// flags, 16 register, 17 AND mask, 18 OR mask) through the ASIC's access;
// any other descriptor: nothing.
// The rate check a basic class makes before it reads: 1 ends the pass (the
// record's status bit 1 set, monitoring off with the class's warning).
std::uint8_t BasicFeatureRateCheck(FtrDispatchRecord* record, FeatureRecord& feature, std::size_t table_record,
                                   const char* disabled_text);
// The monitor and detect readings into the work buffer, with their traces.
void BasicFeatureReadPair(FtrDispatchRecord* record, const HealthItem& item, const char* monitor,
                          const char* detect, const char* detect_false);
void SetupScanOutput(AsmData* data, const AccessDescriptor& d);
// A read-modify-write of a one-register IIC device (kind 0x22 subtype 3:
// byte 2 address, 3 master; the byte ANDed with byte 5 when bit 0 of byte 4
// is set, ORed with byte 6 when bit 1 is); any other descriptor: nothing.
void SetupIicOutput(AsmData* data, const AccessDescriptor& d);
// One call of a step handler (a Setup) for the feature at `index`, outside
// the dispatch.
void RunStepOnce(AsmData* data, std::uint8_t index, FtrStepFn step);
// One read-and-verify pass with only the given ReadStatus: 1 when verified
// (the readings stay in `work` when one is given).
std::uint8_t OneShotReadAndVerify(AsmData* data, std::uint8_t index, FtrStepFn read_status,
                                  FtrWorkBuffer* work = nullptr);

// ---- automatic server recovery ----
std::uint8_t HandlerInsrtAsr(AsmData* data, std::uint8_t timer, FtrEntry* entry);
std::uint8_t HandlerInitAsr(AsmData* data, std::uint8_t timer);
std::uint8_t HandlerEnableAsr(AsmData* data, std::uint8_t timer, std::uint8_t a, std::uint8_t b, std::uint8_t act);
std::uint8_t HandlerDisableAsr(AsmData* data, std::uint8_t timer, std::uint8_t a, std::uint8_t b, std::uint8_t act);
void HandlerProcessAsr(FtrDispatchRecord* record);
std::uint8_t AsrRetrieveEvInfo(AsmData* data, std::uint8_t timer);
std::uint8_t AsrCheckEvEnableStatus(AsmData* data, std::uint8_t timer);
void AsrStartStop(AsmData* data, std::uint8_t timer, std::uint8_t stop, std::uint8_t* mechanism, std::uint8_t* result);
// Ticks of a timeout in minutes and of an acceleration in seconds, clamped
// to the 16-bit reload register.
std::uint32_t AsrTicksOfMinutes(std::uint32_t minutes);
std::uint32_t AsrTicksOfSeconds(std::uint32_t seconds);
// The current ticks (read under the timer's lock).
std::uint32_t AsrTicks(AsmData* data);
void HandlerSetCheckEVFlg(AsmData* data);
// Keeps a running timer alive as a poll does (the enabled timer reloaded
// with its current ticks), for work that holds the event loop longer than
// a poll interval; a timer not enabled is left alone.
void AsrKeepAlive(AsmData* data);
std::uint8_t kasmc_asr_timer_killed(InstanceData* instance);

// ---- memory-error correction ----
std::uint8_t HandlerInsrtEcc(AsmData* data, std::uint8_t unit, FtrEntry* entry);
std::uint8_t HandlerInitEcc(AsmData* data, std::uint8_t unit);
std::uint8_t HandlerEnableEcc(AsmData* data, std::uint8_t unit, std::uint8_t a, std::uint8_t b, std::uint8_t act);
std::uint8_t HandlerDisableEcc(AsmData* data, std::uint8_t unit, std::uint8_t a, std::uint8_t b, std::uint8_t act);
void HandlerReadStatusEcc(FtrDispatchRecord* record);
std::uint8_t HandlerVerifyStatusEcc(FtrDispatchRecord* record);
void HandlerProcessEcc(FtrDispatchRecord* record);
void EccReaction(AsmData* data, std::uint8_t unit, std::uint8_t slot, const std::uint8_t key[3]);

// ---- resilient memory ----
std::uint8_t HandlerInsrtMem(AsmData* data, std::uint8_t index, FtrEntry* entry);
std::uint8_t HandlerInitMem(AsmData* data, std::uint8_t index);
std::uint8_t HandlerEnableMem(AsmData* data, std::uint8_t index, std::uint8_t a, std::uint8_t b, std::uint8_t act);
std::uint8_t HandlerDisableMem(AsmData* data, std::uint8_t index, std::uint8_t a, std::uint8_t b, std::uint8_t act);
void HandlerProcessMemEvent(FtrDispatchRecord* record);
std::uint8_t ResMemCRUQuery(std::uint32_t* out);
std::uint8_t ResMemCRUPerformSwitchover(std::uint32_t* out, std::uint32_t board);
std::uint8_t ResMemCRUGetSubsystemStatus(std::uint32_t* out);
std::uint8_t ResMemCRUGetBoardStatus(std::uint32_t* out, std::uint8_t flags[4], std::uint32_t board);
std::uint8_t ResMemCRUGetModuleStatus(std::uint32_t* out, std::uint8_t* byte_a, std::uint8_t* use, std::uint32_t board,
                                      std::uint32_t dimm);
std::uint8_t ResMemCRUReadSPDByte(std::uint32_t* out, std::uint8_t* value, std::uint32_t board, std::uint32_t dimm,
                                  std::uint32_t index);
std::uint8_t ResMemCRUGetEvent(ResMemEvent* event);
std::uint8_t ResMemCRUGetCapabilities(std::uint32_t* out);
std::uint8_t GetResMemSupportInfo(AsmData* data);
std::uint8_t GetResMemConfig(AsmData* data);
std::uint8_t GetCartridgeInfo(AsmData* data);
std::uint8_t GetSocketInfo(AsmData* data);
std::uint8_t GetMemoryCapacities(AsmData* data);
std::uint8_t FindIndexForCartridgeNumber(AsmData* data, std::uint32_t number, std::uint32_t* index);
std::uint8_t FindIndexForDimmNumber(AsmData* data, std::uint32_t board, std::uint32_t number, std::uint32_t* index);
std::uint8_t ReadResMemGPI(AsmData* data);
void ResetResMemGPO(AsmData* data);
std::uint8_t ResMemOnlineSpareMemorySwitchover(std::uint32_t board);
// The ECC feature's plain-mode reading of the memory configuration.
void ResMemPlainModeConfig(AsmData* data);

// ---- temperature sensors ----
void RegisterSensorFamilies();
std::uint8_t HandlerInsrtBasicTemp(AsmData* data, std::uint8_t index, FtrEntry* entry);
std::uint8_t HandlerInsrtLM75Temp(AsmData* data, std::uint8_t index, FtrEntry* entry);
std::uint8_t HandlerInsrtMaxim1617Temp(AsmData* data, std::uint8_t index, FtrEntry* entry);
std::uint8_t BasicTempWorking(const AccessDescriptor& monitor, std::uint32_t reading);
std::uint8_t HandlerInitBasicTemp(AsmData* data, std::uint8_t index);
void HandlerReadStatusBasicTemp(FtrDispatchRecord* record);
void HandlerProcessBasicTemp(FtrDispatchRecord* record);
std::uint8_t HandlerBasicTempThresholdCheck(FtrDispatchRecord* record);
void DealWithBasicTemp(AsmData* data, std::uint8_t index, bool tripped);
std::uint8_t HandlerInitLM75Temp(AsmData* data, std::uint8_t index);
void HandlerReadStatusLM75Temp(FtrDispatchRecord* record);
void HandlerProcessLM75Temp(FtrDispatchRecord* record);
std::uint8_t LM75SetTempThreshold(AsmData* data, std::uint8_t index, std::uint8_t threshold);
std::uint8_t HandlerInitMaxim1617Temp(AsmData* data, std::uint8_t index);
void HandlerReadStatusMaxim1617Temp(FtrDispatchRecord* record);
void HandlerProcessMaxim1617Temp(FtrDispatchRecord* record);
// Sensor `index` processed: what ended while the driver was away is marked
// (a chip's sensor, `chip`, once it has given a temperature; a basic
// sensor's signal is read in every pass). Every family's Process calls it.
void TempSensorProcessed(AsmData* data, std::uint8_t index, bool chip);
std::uint8_t MAX1617IsSensorValid(AsmData* data, std::uint8_t index);
void MAX1617MapOutThisSensor(AsmData* data, std::uint8_t index);

// ---- fans ----
void RegisterFanFamilies();
std::uint8_t HandlerInsrtBasicFan(AsmData* data, std::uint8_t index, FtrEntry* entry);
std::uint8_t HandlerInsrtHollixeFan(AsmData* data, std::uint8_t index, FtrEntry* entry);
std::uint8_t HandlerInitBasicFan(AsmData* data, std::uint8_t index);
void HandlerPostInitBasicFan(AsmData* data, std::uint8_t index);
void HandlerPostInitHollixeFan(AsmData* data, std::uint8_t index);
void HandlerReadStatusBasicFan(FtrDispatchRecord* record);
void HandlerProcessBasicFan(FtrDispatchRecord* record);
std::uint8_t HandlerBasicFanThresholdCheck(FtrDispatchRecord* record);
// Present members of the fan's primary and secondary group.
unsigned GetNumberPresentInGroup(AsmData* data, std::uint8_t index);
unsigned GetNumberPresentInSharedGroup(AsmData* data, std::uint8_t index);
void DealWithRedundantBasicFans(AsmData* data, std::uint8_t index, bool report);
void DealWithRedundantSharedFans(AsmData* data, std::uint8_t index, bool report);
void DealWithSingleBasicFan(AsmData* data, std::uint8_t index, std::uint16_t reaction);
void BasicFanReaction(AsmData* data, std::uint8_t index, HealthEventAction action, std::uint16_t reaction);

// ---- power supplies (standard and Hollixe) ----
void RegisterSupplyFamilies();
std::uint8_t HandlerInsrtBasicPS(AsmData* data, std::uint8_t index, FtrEntry* entry);
std::uint8_t HandlerInsrtHollixePS(AsmData* data, std::uint8_t index, FtrEntry* entry);
std::uint8_t HandlerInitBasicPS(AsmData* data, std::uint8_t index);
std::uint8_t HandlerInitHollixePS(AsmData* data, std::uint8_t index);
void HandlerPostInitHollixePS(AsmData* data, std::uint8_t index);
std::uint8_t HandlerEnableBasicPS(AsmData* data, std::uint8_t index, std::uint8_t a, std::uint8_t b, std::uint8_t act);
std::uint8_t HandlerDisableBasicPS(AsmData* data, std::uint8_t index, std::uint8_t a, std::uint8_t b, std::uint8_t act);
void HandlerReadStatusBasicPS(FtrDispatchRecord* record);
void HandlerProcessBasicPS(FtrDispatchRecord* record);
std::uint8_t HandlerBasicPSThresholdCheck(FtrDispatchRecord* record);
// The working test of a supply's monitor descriptor (a GPI line, or a
// scan-chain bit or value) against its reading: 1 working.
std::uint8_t SupplySignalWorking(const AccessDescriptor& monitor, std::uint32_t reading);
std::uint8_t BasicPSWorking(AsmData* data, std::uint8_t index, FtrWorkBuffer* work);
// Alive supplies (present, not failed) into the section header with the
// system redundancy flag; the count.
std::uint8_t BasicPSCurrentAlive(AsmData* data);
void DealWithRedundantBasicPS(AsmData* data, std::uint8_t index, bool report);
void DealWithSingleBasicPS(AsmData* data, std::uint8_t index, HealthEventAction action, std::uint16_t reaction);
void BasicPSReaction(AsmData* data, HealthEventAction action, std::uint8_t index);
// ---- intelligent power supplies (on the IIC bus) ----
void RegisterLunvSupplyFamily();
std::uint8_t HandlerInsrtLunvPS(AsmData* data, std::uint8_t index, FtrEntry* entry);
std::uint8_t HandlerInitLunvPS(AsmData* data, std::uint8_t index);
void HandlerPostInitLunvPS(AsmData* data, std::uint8_t index);
void HandlerSetupLunvPS(FtrDispatchRecord* record);
void HandlerReadStatusLunvPS(FtrDispatchRecord* record);
void HandlerProcessLunvPS(FtrDispatchRecord* record);
void HandlerSetLunvPS(FtrDispatchRecord* record);
void HandlerBlowoutLunvPS(FtrDispatchRecord* record);
// Every operation answers 0 or the IIC engine's failure; the ones taking a
// record number work on that supply, the others on every intelligent supply.
std::uint8_t LunvGetEnabledState(AsmData* data);
// The general call 11 (slave mode), only when record 0 is an intelligent supply.
std::uint8_t LunvQuietSupplies(AsmData* data);
std::uint8_t LunvGetAllData(AsmData* data);
std::uint8_t LunvGetInitData(AsmData* data, std::uint8_t index);
std::uint8_t LunvGetNVRAMConfigData(AsmData* data, std::uint8_t index);
std::uint8_t LunvGetRuntimeData(AsmData* data);
std::uint8_t LunvGetRuntimeDataPerDevice(AsmData* data, std::uint8_t index);
std::uint8_t LunvGetRuntimeDataStatus(AsmData* data, std::uint8_t index);
std::uint8_t LunvGetRuntimeDataVolt(AsmData* data, std::uint8_t index);
std::uint8_t LunvGetRuntimeDataCurrent(AsmData* data, std::uint8_t index);
std::uint8_t LunvGetRuntimeDataTemperature(AsmData* data, std::uint8_t index);
std::uint8_t LunvGetRuntimeDataLine(AsmData* data, std::uint8_t index);
void LunvDetermineInsertRemoves(AsmData* data, std::uint8_t index);
void LunvDetermineACLineFailures(AsmData* data, std::uint8_t index);
void LunvRestorePowerSupplyData(AsmData* data, std::uint8_t index);
void LunvProcessAllData(AsmData* data);
void LunvDetermineStatus(AsmData* data);
void LunvDetermineStatusAction(AsmData* data);
std::uint8_t LunvCurrentAlivePS(AsmData* data);
void LunvDetermineRedundantcy(AsmData* data);
std::uint8_t LunvSetRuntimeData(AsmData* data);
std::uint8_t LunvSetRuntimeDataPerDevice(AsmData* data, std::uint8_t index);
std::uint8_t LunvEnableAllInterruptSources(AsmData* data, std::uint8_t index);
std::uint8_t LunvDisableAllInterruptSources(AsmData* data, std::uint8_t index);
std::uint8_t LunvSetFanSpeed(AsmData* data, std::uint8_t index, std::uint8_t duty);
std::uint8_t LunvBlowoutPerDevice(AsmData* data, std::uint8_t index, bool active);
// The power-off delay of every supply (only with a power switch); three
// failed attempts shared by the supplies, then one attempt each.
std::uint8_t LunvSetPowerDelay(AsmData* data, std::uint8_t delay);
std::uint8_t LunvSetPowerOffNow(AsmData* data, std::uint8_t index);
// The power-switch policy, run by the status read of the supply that reported
// its switch turned off (S7 bit 0); it blocks the event thread while it counts.
std::uint8_t LunvProcessPowerSwitch(AsmData* data, std::uint8_t index);
bool LunvCheckOrvikSwitch(AsmData* data);
void LunvClearOrvikSwitch(AsmData* data);

// ---- processor power modules ----
void RegisterVrmFamilies();
std::uint8_t HandlerInsrtBasicVrm(AsmData* data, std::uint8_t index, FtrEntry* entry);
std::uint8_t HandlerInitBasicVrm(AsmData* data, std::uint8_t index);
std::uint8_t HandlerEnableBasicVrm(AsmData* data, std::uint8_t index, std::uint8_t a, std::uint8_t b, std::uint8_t act);
std::uint8_t HandlerDisableBasicVrm(AsmData* data, std::uint8_t index, std::uint8_t a, std::uint8_t b, std::uint8_t act);
void HandlerReadStatusBasicVrm(FtrDispatchRecord* record);
void HandlerProcessBasicVrm(FtrDispatchRecord* record);
std::uint8_t HandlerBasicVrmThresholdCheck(FtrDispatchRecord* record);
// 1 when the module's monitor signal, as the work buffer's first reading,
// says it works.
std::uint8_t BasicVrmWorking(AsmData* data, std::uint8_t index, const FtrWorkBuffer* work);
void DealWithRedundantBasicVrm(AsmData* data, std::uint8_t index, bool report);
void DealWithSingleBasicVrm(AsmData* data, std::uint8_t index, HealthEventAction action, std::uint16_t reaction);
void BasicVrmReaction(AsmData* data, HealthEventAction action, std::uint8_t index);

// ---- fan controllers (Ruxt) ----
void RegisterFanControllerFamilies();
std::uint8_t HandlerInsrtRuxtController(AsmData* data, std::uint8_t controller, FtrEntry* entry);
std::uint8_t HandlerInitRuxtController(AsmData* data, std::uint8_t controller);
void HandlerPostInitRuxtController(AsmData* data, std::uint8_t controller);
void HandlerReadStatusRuxtController(FtrDispatchRecord* record);
void HandlerProcessRuxtController(FtrDispatchRecord* record);
void HandlerBlowoutRuxtController(FtrDispatchRecord* record);
std::uint8_t FanReadDataPerDevice(AsmData* data, std::uint8_t controller);
void FanProcessAllDataPerDevice(AsmData* data, std::uint8_t controller);
void FanBlowoutPerDevice(AsmData* data, std::uint8_t controller, bool active);
// A controller's record as its insertion starts it: in use, configured, its
// ID and type from the table.
void StartFanController(AsmData* data, std::uint8_t controller);
// The enable and disable of a fan controller (handling bits guard them as for
// a feature); `channels` then switches its fans' (and sensors') enabled bits.
using ControllerChannelsFn = void (*)(AsmData*, std::uint8_t controller, bool on);
std::uint8_t FanControllerEnable(AsmData* data, std::uint8_t controller, std::uint8_t a, std::uint8_t b,
                                 std::uint8_t act, ControllerChannelsFn channels);
std::uint8_t FanControllerDisable(AsmData* data, std::uint8_t controller, std::uint8_t a, std::uint8_t b,
                                  std::uint8_t act, ControllerChannelsFn channels);
std::uint8_t FanSetFanSpeed(AsmData* data, std::uint8_t controller, std::uint8_t slot0, std::uint8_t slot2);
// Whether the record at `at` of the controller's block copy has a present,
// fault-free buddy inside the bytes read.
bool FanCheckBuddy(const FanControllerState& controller, std::size_t at);

// ---- the ADM1029 fan and thermal controller ----
std::uint8_t HandlerInsrtADM1029Controller(AsmData* data, std::uint8_t controller, FtrEntry* entry);
std::uint8_t HandlerInitADM1029Controller(AsmData* data, std::uint8_t controller);
void HandlerPostInitADM1029Controller(AsmData* data, std::uint8_t controller);
void HandlerReadStatusADM1029Controller(FtrDispatchRecord* record);
void HandlerProcessADM1029Controller(FtrDispatchRecord* record);
void HandlerSetADM1029Controller(FtrDispatchRecord* record);
void HandlerBlowoutADM1029Controller(FtrDispatchRecord* record);
unsigned CountWorkingFansInGroup(AsmData* data, std::uint8_t fan);
void MarkRedundancyState(AsmData* data, std::uint8_t fan, bool redundant);
// The state machines: 1 when the fan's state changed.
std::uint8_t UpdateHotPlugFanState(AsmData* data, std::uint8_t fan, std::uint8_t present, std::uint8_t good);
std::uint8_t UpdateNonHotPlugFanState(AsmData* data, std::uint8_t fan, std::uint8_t present, std::uint8_t good);

// ---- temperature-driven fan speed and the speed-level controller ----
// The zone's action for a speed-controlled fan (0 stay, 1 back to normal,
// 2/3 two/one level down, 4/5 one/two up, 6 full speed); the ASIC number is
// not used.
std::uint8_t FanCtlDetermineActionForController(std::uint8_t hysteresis, std::uint8_t offset, std::uint8_t key,
                                                std::uint8_t fan, std::uint8_t asic, AsmData* data);
std::uint8_t FanCtlCheckState(std::uint8_t t, std::uint8_t last, std::uint8_t hysteresis, std::uint8_t limit,
                              std::uint8_t demand);
extern const std::uint8_t ucDhfFanSpeeds[7];
extern const std::uint8_t ucDhfFanPcts[7];
// The positions of the three clear bits of the AND mask, lowest first (8:
// none).
void DhfCalculateShifts(std::uint8_t mask, std::uint8_t shifts[3]);
std::uint8_t DhfMorphSpeed(std::uint8_t level, const std::uint8_t shifts[3]);
std::uint8_t DhfSetFanSpeed(AsmData* data, std::uint8_t fan, std::uint8_t bits);
std::uint8_t DhfFanSpeedAdjustPerDevice(AsmData* data, std::uint8_t fan);
std::uint8_t HandlerInitDhf(AsmData* data, std::uint8_t fan);
void HandlerBlowoutDhf(FtrDispatchRecord* record);
void InsrtDhfBlowoutFuncs(FtrEntry* entry);

// ---- the Pemu temperature and fan-speed chip ----
void RegisterPemuFamily();
std::uint8_t HandlerInsrtPemuTemp(AsmData* data, std::uint8_t index, FtrEntry* entry);
std::uint8_t HandlerInitPemuTemp(AsmData* data, std::uint8_t index);
void HandlerReadStatusPemuTemp(FtrDispatchRecord* record);
void HandlerProcessPemuTemp(FtrDispatchRecord* record);
std::uint8_t PemuAdjustTempWindow(AsmData* data, std::uint8_t sensor, std::uint8_t width);
std::uint8_t PemuConvertDeltaToIncrement(std::uint8_t percent);
void PemuSetFanSpeed(AsmData* data, std::uint8_t fan, std::uint8_t speed);
std::uint8_t PemuFanSpeedAdjustPerDevice(AsmData* data, std::uint8_t fan);
std::uint8_t HandlerInitPemuFan(AsmData* data, std::uint8_t fan);
void HandlerBlowoutPemu(FtrDispatchRecord* record);
void HandlerPemuSimpleBlowout(FtrDispatchRecord* record);
void InsrtPemuBlowoutFuncs(FtrEntry* entry);
void InsrtPemuSimpleBlowoutFuncs(FtrEntry* entry);
std::uint8_t HandlerEnableBasicTemp(AsmData* data, std::uint8_t index, std::uint8_t a, std::uint8_t b, std::uint8_t act);
std::uint8_t HandlerDisableBasicTemp(AsmData* data, std::uint8_t index, std::uint8_t a, std::uint8_t b, std::uint8_t act);

// ---- indicators and the system features ----
std::uint8_t HandlerInsrtBasicIndc(AsmData* data, std::uint8_t index, FtrEntry* entry);
std::uint8_t BasicIndcCurrentState(AsmData* data, std::uint8_t index);
std::uint8_t HandlerInsrtBasicShutDown(AsmData* data, std::uint8_t index, FtrEntry* entry);
std::uint8_t HandlerInsrtBasicPowerState(AsmData* data, std::uint8_t index, FtrEntry* entry);
std::uint8_t HandlerInsrtBasicHealthRequest(AsmData* data, std::uint8_t index, FtrEntry* entry);
std::uint8_t HandlerInsrtBasicCrashCart(AsmData* data, std::uint8_t index, FtrEntry* entry);

}  // namespace vqxasm
