// The basic one-signal features: indicators (state followed through the
// CRU) and the four system features (shutdown, power state, health request,
// crash cart), with the enable, disable, one-shot read and output-setup
// pattern they share; and the registration of every family of this group.
#include <cstring>

#include "driver/common/cru.h"
#include "driver/common/features.h"
#include "driver/common/iic.h"
#include "driver/common/osc.h"
#include "driver/common/osiml.h"
#include "driver/common/shaft.h"

namespace vqxasm {

namespace {
constexpr std::uint8_t kConfigured = 1, kInitialised = 2, kEnabled = 4;
}

void ClearHandlerSlots(FtrEntry* e) {
  e->Init = nullptr;
  e->PostInit = nullptr;
  e->Enable = e->Disable = nullptr;
  e->Setup = e->ReadStatus = e->Process = e->Set = e->DataInit = e->Blowout = nullptr;
  e->FillDT = e->ResetController = nullptr;
  e->VerifyStatus = e->ThresholdCheck = nullptr;
}

void FillReadAndProcessSlots(FtrEntry* e, FtrStepFn read_status, FtrStepFn process) {
  ClearHandlerSlots(e);
  e->FillDT = FillDTNothing;
  e->ReadStatus = read_status;
  e->VerifyStatus = OsHndHandlerVerify;
  e->Process = process;
}

std::uint8_t CruSetTemperatureState(AsmData* a, const HealthEventAction& ev, std::uint8_t event,
                                    std::uint8_t reason) {
  CruRequest req;
  req.kind = 3;
  req.function = 2;
  req.sub = 3;
  req.arg[0] = (ev.flags & (HealthEventAction::kShutdown | HealthEventAction::kModifier)) != 0 ? 1 : 0;
  req.arg[1] = 1;
  return CruSetState(&req, a, event, reason);
}

std::uint8_t FeatureEventRateExceeded(FeatureRecord& fr) {
  return ThresholdExceeded(fr.events.limit, &fr.events.count, &fr.events.last, &fr.events.accumulated,
                           fr.events.window);
}

void DisableEventMonitoring(FtrDispatchRecord* r, const char* disabled_text, int number) {
  r->handled = 0;
  r->entry->flags &= static_cast<std::uint8_t>(~kFtrKeepArmed);
  r->entry->run_state |= kRunMonitoringOff;
  if (disabled_text != nullptr) OSC_OutErr(kMsgWarning, disabled_text, number);
}

std::uint8_t BasicFeatureDisable(AsmData* a, std::size_t rec, HealthItem* item, std::uint8_t x, std::uint8_t y,
                                 std::uint8_t act) {
  DataTable& t = a->table;
  const std::uint8_t s = t.u8(rec + 3);
  std::uint8_t r = 1;
  bool keep = false;
  if ((s & kConfigured) && (s & kInitialised) && (s & kEnabled)) {
    r = OsHndHandlerEnable(a, item, x, y, act, 0);
    keep = r == 0;
  }
  t.set_u8(rec + 3, static_cast<std::uint8_t>(keep ? (t.u8(rec + 3) | kEnabled) : (t.u8(rec + 3) & ~kEnabled)));
  return r;
}

std::uint8_t BasicFeatureEnable(AsmData* a, std::size_t rec, HealthItem* item, std::uint8_t x, std::uint8_t y,
                                std::uint8_t act) {
  DataTable& t = a->table;
  const std::uint8_t s = t.u8(rec + 3);
  std::uint8_t ok = 0;
  if ((s & kConfigured) && (s & kInitialised) && !(s & kEnabled))
    ok = OsHndHandlerEnable(a, item, x, y, act, 1);
  else if (s & kEnabled)
    ok = 1;
  if (ok == 0) {
    // Switch the sources off again.
    t.set_u8(rec + 3, t.u8(rec + 3) | kEnabled);
    BasicFeatureDisable(a, rec, item, x, y, act);
  }
  t.set_u8(rec + 3, static_cast<std::uint8_t>(ok ? (t.u8(rec + 3) | kEnabled) : (t.u8(rec + 3) & ~kEnabled)));
  return ok;
}

void SetupScanOutput(AsmData* a, const AccessDescriptor& d) {
  if (d.kind() != kKindAsic || d.subtype() != 4 || a->asic.pOSadvsm == nullptr) return;
  HwAccessRequest r;
  r.type = 3;
  r.reg_index = d.b[16];
  r.and_mask = d.b[17];
  r.or_mask = d.b[18];
  r.apply_and = d.b[15] & 1;
  r.apply_or = (d.b[15] >> 1) & 1;
  r.asic = &a->asic;
  r.data_block = a;
  a->asic.pOSadvsm(&r);
}

void SetupIicOutput(AsmData* a, const AccessDescriptor& d) {
  if (d.kind() != kKindIic || d.subtype() != 3) return;
  IicMaster& m = a->iic[d.b[3] > 3 ? 3 : d.b[3]];
  std::uint8_t v = 0;
  if (!m.registered || IICSimpleRead(&m, &d.b[2], &v, false, true) != 0) return;
  if (d.b[4] & 1) v &= d.b[5];
  if (d.b[4] & 2) v |= d.b[6];
  IICSimpleWrite(&m, &d.b[2], v, false);
}

void RunStepOnce(AsmData* a, std::uint8_t index, FtrStepFn step) {
  FtrEntry e;
  e.index = index;
  FtrWorkBuffer work;
  FtrDispatchRecord r;
  r.entry = &e;
  r.data = a;
  r.work = &work;
  step(&r);
}

std::uint8_t OneShotReadAndVerify(AsmData* a, std::uint8_t index, FtrStepFn read_status, FtrWorkBuffer* out) {
  FtrEntry e;
  e.ReadStatus = read_status;
  e.VerifyStatus = OsHndHandlerVerify;
  e.flags = 1;
  e.index = index;
  FtrWorkBuffer work;
  FtrDispatchRecord r;
  r.entry = &e;
  r.data = a;
  r.work = &work;
  FtrRunPass(&r, NEW_FTR_STATE);
  if (out != nullptr) *out = work;
  return r.verified;
}

namespace {

// The output a pass sets first (slot 5, an ASIC scan-chain output).
void setup_output(AsmData* a, const HealthItem& item) { SetupScanOutput(a, item.slot[5]); }

// The rate check every class makes before it reads: 1 ends the pass.
std::uint8_t rate_check(FtrDispatchRecord* r, FeatureRecord& fr, std::size_t rec, const char* disabled_text) {
  const std::uint8_t exceeded = FeatureEventRateExceeded(fr);
  if (exceeded) {
    DataTable& t = r->data->table;
    t.set_u8(rec + 1, t.u8(rec + 1) | 2);
    DisableEventMonitoring(r, disabled_text, t.u8(rec + 5));
  }
  return exceeded;
}

// Monitor and detect readings into the work buffer.
void read_pair(FtrDispatchRecord* r, const HealthItem& item, const char* monitor, const char* detect,
               const char* detect_false) {
  OSC_OutErr(kMsgTrace, "\n********* READANDVERIFY ************");
  const std::uint32_t m = OsHndHandlerRead(r, &item.slot[kSlotMonitor]);
  r->work->set_first(m);
  OSC_OutErr(kMsgTrace, monitor, (m & 0xFF) != 0 ? "TRUE" : "FALSE");
  const std::uint32_t d = OsHndHandlerRead(r, &item.slot[kSlotDetect]);
  r->work->set_second(d);
  OSC_OutErr(kMsgTrace, detect, (d & 0xFF) != 0 ? "TRUE" : detect_false);
}

// ---- indicators ----

std::size_t indc_rec(std::uint8_t i) { return kDtIndcRecords + (i & 3) * kDtIndcRecordSize; }
FeatureRecord& indc(AsmData* a, std::uint8_t i) { return a->records[kClassIndicator][i & 3]; }

void IndcReadStatus(FtrDispatchRecord* r) {
  const std::uint8_t i = r->entry->index;
  if (i > 3) return;
  read_pair(r, indc(r->data, i).item, "\nMonRet for Indc Monitor = %s", "\nMonRet for Indc Detect = %s", "FASLE");
}

std::uint8_t IndcInit(AsmData* a, std::uint8_t i) {
  DataTable& t = a->table;
  const std::size_t rec = indc_rec(i);
  if ((t.u8(rec + 3) & kConfigured) == 0) return 0;
  if (OneShotReadAndVerify(a, i, IndcReadStatus) == 0) return 0;
  t.set_u8(rec + 1, t.u8(rec + 1) | 1);
  if (OsHndHandlerInitialize(a, &indc(a, i).item, i) == 0) return 0;
  const std::uint8_t s = BasicIndcCurrentState(a, i);
  t.set_u8(rec + 14, s);
  a->indicators[i & 3].current = s;
  t.set_u8(rec + 3, t.u8(rec + 3) | kInitialised);
  return 1;
}

std::uint8_t IndcEnable(AsmData* a, std::uint8_t i, std::uint8_t x, std::uint8_t y, std::uint8_t act) {
  return BasicFeatureEnable(a, indc_rec(i), &indc(a, i).item, x, y, act);
}
std::uint8_t IndcDisable(AsmData* a, std::uint8_t i, std::uint8_t x, std::uint8_t y, std::uint8_t act) {
  return BasicFeatureDisable(a, indc_rec(i), &indc(a, i).item, x, y, act);
}
void IndcFillDT(AsmData*, std::uint8_t) {}

void IndcProcess(FtrDispatchRecord* r) {
  AsmData* a = r->data;
  const std::uint8_t i = r->entry->index;
  OSC_OutErr(kMsgTrace, "\n********* Processing Indc %d ************", i);
  r->handled = 1;
  if (i > 3) return;
  const std::uint8_t s = BasicIndcCurrentState(a, i);
  a->table.set_u8(indc_rec(i) + 14, s);
  IndicatorState& st = a->indicators[i];
  st.current = s;
  // Transitions 0->1, 1->0 and below 2 -> 2 (actions 10, 11, 12 of device 2)
  // are kept in the data table only.
  st.last = s;
}

std::uint8_t IndcThreshold(FtrDispatchRecord* r) {
  const std::uint8_t i = r->entry->index;
  OSC_OutErr(kMsgTrace, "\n*** Check Indc Threshold %d ***", i);
  if (i > 3) return 0;
  return rate_check(r, indc(r->data, i), indc_rec(i), nullptr);
}

void IndcSetup(FtrDispatchRecord* r) {
  if (r->entry->index <= 3) setup_output(r->data, indc(r->data, r->entry->index).item);
}

void indc_interrupt(FtrEntry* e) {
  ClearHandlerSlots(e);
  e->Init = IndcInit;
  e->Enable = IndcEnable;
  e->Disable = IndcDisable;
  e->FillDT = IndcFillDT;
  e->ReadStatus = IndcReadStatus;
  e->VerifyStatus = OsHndHandlerVerify;
  e->Process = IndcProcess;
  e->ThresholdCheck = IndcThreshold;
  e->Setup = IndcSetup;
}
void indc_interrupt_polling(FtrEntry* e) {
  ClearHandlerSlots(e);
  e->FillDT = IndcFillDT;
  e->ReadStatus = IndcReadStatus;
  e->VerifyStatus = OsHndHandlerVerify;
  e->Process = IndcProcess;
  e->Setup = IndcSetup;
}
void indc_polling_only(FtrEntry* e) {
  indc_interrupt(e);
  e->ThresholdCheck = nullptr;
}

// ---- the system features ----

struct SysClass {
  int cls;
  std::size_t rec;
  const char* enable;
  const char* disable;
  const char* setup;
  const char* monitor;
  const char* detect;
  const char* detect_false;
  const char* process;
  const char* check;
  const char* disabled;
};

enum { kShut, kPower, kRequest, kCart };
const SysClass kSys[4] = {
    {kClassShutdown, kDtShutdownRecord, "\n********* ENABLE %d SHUT DOWN  ************",
     "\n********* DISABLE %d SHUT DOWN ************", "\n********* BASIC SHUTDOWN SETUP ************",
     "\nMonRet for ShutDown Monitor = %s", "\nMonRet for ShutDown Detect = %s", "FASLE",
     "\n********* Processing ShutDown %d ************", "\n*** Check ShutDown Threshold %d ***",
     "Monitoring of shut down feature #%d has been disabled.\n"},
    {kClassPowerState, kDtPowerStateRecord, "\n********* ENABLE %d POWERSTATE ************",
     "\n********* DISABLE %d POWERSTATE ************", "\n********* BASIC POWERSTATE SETUP ************",
     "\nMonRet for PowerState Monitor = %s", "\nMonRet for PowerState Detect = %s", "FALSE",
     "\n********* Processing PowerState %d ************", "\n*** Check PowerState Threshold %d ***",
     "Monitoring of PowerState #%d has been disabled.\n"},
    {kClassHealthRequest, kDtHealthReqRecord, "\n********* ENABLE %d HEALTHREQUEST ************",
     "\n********* DISABLE %d HEALTHREQUEST ************", "\n********* BASIC HEALTHREQUEST SETUP ************",
     "\nMonRet for HealthRequest Monitor = %s", "\nMonRet for HealthRequest Detect = %s", "FALSE",
     "\n********* Processing HealthRequest %d ************", "\n*** Check HealthRequest Threshold %d ***",
     "Monitoring of HealthRequest #%d has been disabled.\n"},
    {kClassCrashCart, kDtCrashCartRecord, "\n********* ENABLE %d CRASHCART ************",
     "\n********* DISABLE %d CRASHCART ************", "\n********* BASIC CRASHCART SETUP ************",
     "\nMonRet for CrashCart Monitor = %s", "\nMonRet for CrashCart Detect = %s", "FASLE",
     "\n********* Processing CrashCart %d ************", "\n*** Check CrashCart Threshold %d ***",
     "Monitoring of crash cart feature #%d has been disabled.\n"},
};

constexpr std::size_t kEntry0 = kDtSysFeatEntries;  // changed flag, health-request value, crash-cart state
constexpr std::size_t kPowerMgmt0 = kDtPowerMgmtRecords;  // changed flag (0), power state (2)

FeatureRecord& sys(AsmData* a, int k) { return a->records[kSys[k].cls][0]; }

// Polarity of a single-GPI monitor: bit 5 of its byte 3.
std::uint8_t polarity(const HealthItem& item) {
  const AccessDescriptor& d = item.slot[kSlotMonitor];
  return d.kind() == kKindAsic && d.subtype() == 2 ? (d.b[3] >> 5) & 1 : 0;
}

template <int K>
void SysReadStatus(FtrDispatchRecord* r) {
  if (r->entry->index != 0) return;
  read_pair(r, sys(r->data, K).item, kSys[K].monitor, kSys[K].detect, kSys[K].detect_false);
}

template <int K>
std::uint8_t SysInit(AsmData* a, std::uint8_t i) {
  DataTable& t = a->table;
  const std::size_t rec = kSys[K].rec;
  HealthItem* item = &sys(a, K).item;
  std::uint8_t result = 0;
  if ((t.u8(rec + 3) & kConfigured) != 0) {
    if constexpr (K == kShut || K == kCart) {
      if (OneShotReadAndVerify(a, i, SysReadStatus<K>) == 0) return 0;
      if constexpr (K == kCart) t.set_u8(kEntry0 + 2, 0);
      t.set_u8(rec + 1, t.u8(rec + 1) | 1);
      result = OsHndHandlerInitialize(a, item, i);
      if (result == 1) {
        if constexpr (K == kShut) t.set_u8(rec + 14, 0);
        t.set_u8(rec + 3, t.u8(rec + 3) | kInitialised);
      }
    } else {
      if constexpr (K == kPower) {
        t.set_u8(kPowerMgmt0 + 2, 3);
        t.set_u8(kPowerMgmt0, 1);
      } else {
        t.set_u8(kEntry0, 1);
        t.set_u8(kEntry0 + 1, 1);
      }
      t.set_u8(rec + 1, t.u8(rec + 1) | 1);
      result = OsHndHandlerInitialize(a, item, i);
      if (result == 1) t.set_u8(rec + 3, t.u8(rec + 3) | kInitialised);
    }
  }
  if constexpr (K == kRequest) {
    if (OSPtrs.SetAssetTagsEVs != nullptr) OSPtrs.SetAssetTagsEVs();
  }
  return result;
}

template <int K>
std::uint8_t SysEnable(AsmData* a, std::uint8_t i, std::uint8_t x, std::uint8_t y, std::uint8_t act) {
  OSC_OutErr(kMsgTrace, kSys[K].enable, i);
  return BasicFeatureEnable(a, kSys[K].rec, &sys(a, K).item, x, y, act);
}

template <int K>
std::uint8_t SysDisable(AsmData* a, std::uint8_t i, std::uint8_t x, std::uint8_t y, std::uint8_t act) {
  OSC_OutErr(kMsgTrace, kSys[K].disable, i);
  return BasicFeatureDisable(a, kSys[K].rec, &sys(a, K).item, x, y, act);
}

void SysFillDT(AsmData*, std::uint8_t) {}

template <int K>
void SysSetup(FtrDispatchRecord* r) {
  OSC_OutErr(kMsgTrace, "%s", kSys[K].setup);
  setup_output(r->data, sys(r->data, K).item);
}

template <int K>
std::uint8_t SysThreshold(FtrDispatchRecord* r) {
  OSC_OutErr(kMsgTrace, kSys[K].check, r->entry->index);
  return rate_check(r, sys(r->data, K), kSys[K].rec, kSys[K].disabled);
}

void shutdown_process(FtrDispatchRecord* r) {
  AsmData* a = r->data;
  DataTable& t = a->table;
  const std::size_t rec = kDtShutdownRecord;
  const std::uint32_t reading = r->work->first();
  const std::uint8_t stored = t.u8(rec + 14);
  const std::uint8_t p = polarity(sys(a, kShut).item);
  if (!((p == 0 && reading != stored) || (p == 1 && reading == stored))) return;
  HealthEventAction act;
  act.device_type = 224;
  const std::uint8_t reaction = static_cast<std::uint8_t>(t.u16(rec + 11));
  if (reaction & 0x01) {
    act.action_low = 5;
    act.flags |= HealthEventAction::kShutdown;
  }
  if (reaction & 0x02) {
    act.action_low = 7;
    if (OSPtrs.GetEAAS != nullptr && OSPtrs.GetEAAS() == 1) act.flags |= HealthEventAction::kShutdown;
  }
  if (reaction & 0x04) {
    act.action_low = 9;
    act.flags |= HealthEventAction::kNoLog;
  }
  if (reaction & 0x08) {
    act.action_low = 4;
    act.flags |= HealthEventAction::kModifier;
  }
  if (reaction & 0x10) act.action_low = 4;
  if (stored != 0) act.flags |= HealthEventAction::kRepair;
  OsimlLogEvent(a, act, 0, 0);
  if ((act.flags & HealthEventAction::kShutdown) && OSPtrs.ScheduleOSShutdown != nullptr) {
    if (act.repair()) {
      OSPtrs.ScheduleOSShutdown(0, kShutdownNormal1);
      t.set_u8(rec + 14, 0);
    } else {
      OSPtrs.ScheduleOSShutdown(0, kShutdownImmediate);
      t.set_u8(rec + 14, 1);
    }
  }
}

void power_state_process(FtrDispatchRecord* r) {
  AsmData* a = r->data;
  DataTable& t = a->table;
  const std::uint8_t reading = static_cast<std::uint8_t>(r->work->first());
  if (reading == t.u8(kPowerMgmt0 + 2)) return;
  t.set_u8(kPowerMgmt0 + 2, reading);
  t.set_u8(kPowerMgmt0, 1);
  HealthEventAction act;
  act.device_type = 225;
  act.flags = HealthEventAction::kModifier;
  OsimlLogEvent(a, act, 0, 0);
}

void health_request_process(FtrDispatchRecord* r) {
  AsmData* a = r->data;
  DataTable& t = a->table;
  const std::uint8_t old = t.u8(kEntry0 + 1);
  const std::uint8_t reading = static_cast<std::uint8_t>(r->work->first());
  if (reading == old) return;
  t.set_u8(kEntry0 + 1, reading);
  t.set_u8(kEntry0, 1);
  HealthEventAction act;
  act.device_type = 226;
  act.action_low = 5;
  if (reading == 1) {
    act.flags |= HealthEventAction::kRepair;
    if (old == 3 || old == 0) act.action_low = 3;
  } else if (reading != 2) {
    act.flags |= HealthEventAction::kModifier;
    if (old == 1) act.action_low = 3;
    if (old == 2) act.flags |= HealthEventAction::kRepair;
  }
  OsimlLogEvent(a, act, 0, 0);
}

void crash_cart_process(FtrDispatchRecord* r) {
  AsmData* a = r->data;
  const std::uint32_t reading = r->work->first();
  const std::uint8_t p = polarity(sys(a, kCart).item);
  a->table.set_u8(kEntry0 + 2, (p == 0 && reading != 0) || (p == 1 && reading == 0) ? 1 : 0);
  a->table.set_u8(kEntry0, 1);
}

template <int K>
void SysProcess(FtrDispatchRecord* r) {
  OSC_OutErr(kMsgTrace, kSys[K].process, 0);
  if (r->entry->index != 0) return;
  if constexpr (K == kShut) shutdown_process(r);
  if constexpr (K == kPower) power_state_process(r);
  if constexpr (K == kRequest) health_request_process(r);
  if constexpr (K == kCart) crash_cart_process(r);
}

template <int K>
void sys_interrupt(FtrEntry* e) {
  ClearHandlerSlots(e);
  e->Init = SysInit<K>;
  e->Enable = SysEnable<K>;
  e->Disable = SysDisable<K>;
  e->FillDT = SysFillDT;
  e->ReadStatus = SysReadStatus<K>;
  e->VerifyStatus = OsHndHandlerVerify;
  e->Process = SysProcess<K>;
  e->ThresholdCheck = SysThreshold<K>;
  e->Setup = SysSetup<K>;
}
template <int K>
void sys_interrupt_polling(FtrEntry* e) {
  ClearHandlerSlots(e);
  e->FillDT = SysFillDT;
  e->ReadStatus = SysReadStatus<K>;
  e->VerifyStatus = OsHndHandlerVerify;
  e->Process = SysProcess<K>;
  e->Setup = SysSetup<K>;
}
template <int K>
void sys_polling_only(FtrEntry* e) {
  sys_interrupt<K>(e);
  e->ThresholdCheck = nullptr;
}

template <int K>
std::uint8_t sys_insert(AsmData* a, std::uint8_t index, FtrEntry* entry) {
  static const FtrInsertOps kOps{sys_interrupt<K>, sys_interrupt_polling<K>, sys_polling_only<K>, nullptr};
  return OsHndHandlerInsrt(a, &a->records[kSys[K].cls][index & 31].item, index, entry, &kOps);
}

}  // namespace

std::uint8_t BasicIndcCurrentState(AsmData* a, std::uint8_t i) {
  CruRequest req;
  if (a->table.u8(indc_rec(i) + 6) != 2) return 0;  // only the CRU kind has a state to ask for
  req.kind = 3;
  req.function = 1;
  req.sub = 4;
  if (CruGetState(&req) == 0) {
    OSC_OutErr(kMsgWarning, "CRU - Unable to get current Indicator State.");
    return 0;
  }
  return req.state;
}

std::uint8_t HandlerInsrtBasicIndc(AsmData* a, std::uint8_t index, FtrEntry* entry) {
  static const FtrInsertOps kOps{indc_interrupt, indc_interrupt_polling, indc_polling_only, nullptr};
  return OsHndHandlerInsrt(a, &indc(a, index).item, index, entry, &kOps);
}

std::uint8_t HandlerInsrtBasicShutDown(AsmData* a, std::uint8_t i, FtrEntry* e) { return sys_insert<kShut>(a, i, e); }
std::uint8_t HandlerInsrtBasicPowerState(AsmData* a, std::uint8_t i, FtrEntry* e) { return sys_insert<kPower>(a, i, e); }
std::uint8_t HandlerInsrtBasicHealthRequest(AsmData* a, std::uint8_t i, FtrEntry* e) {
  return sys_insert<kRequest>(a, i, e);
}
std::uint8_t HandlerInsrtBasicCrashCart(AsmData* a, std::uint8_t i, FtrEntry* e) { return sys_insert<kCart>(a, i, e); }

void RegisterHealthFamilies() {
  RegisterFamilyHandler(0x90, 1, HandlerInsrtAsr);
  RegisterFamilyHandler(0x90, 2, HandlerInsrtAsr);
  RegisterFamilyHandler(0xA0, 1, HandlerInsrtEcc);
  RegisterFamilyHandler(0xA1, 1, HandlerInsrtMem);
  RegisterFamilyHandler(0xD0, 1, HandlerInsrtBasicIndc);
  RegisterFamilyHandler(0xD0, 2, HandlerInsrtBasicIndc);
  RegisterFamilyHandler(0xE0, 1, HandlerInsrtBasicShutDown);
  RegisterFamilyHandler(0xE1, 1, HandlerInsrtBasicPowerState);
  RegisterFamilyHandler(0xE2, 1, HandlerInsrtBasicHealthRequest);
  RegisterFamilyHandler(0xE3, 1, HandlerInsrtBasicCrashCart);
  RegisterSensorFamilies();
  RegisterFanFamilies();
  RegisterSupplyFamilies();
  RegisterLunvSupplyFamily();
  RegisterVrmFamilies();
  RegisterFanControllerFamilies();
  RegisterPemuFamily();
}

}  // namespace vqxasm
