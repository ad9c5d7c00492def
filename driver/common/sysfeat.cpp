// What the basic one-signal features (indicators, the system's inputs, the
// sensors, fans and supplies) share: their handler slots, the enable,
// disable, one-shot read, rate check and output-setup pattern; and the
// registration of every family with the table parser.
#include <cstring>

#include "driver/common/cru.h"
#include "driver/common/features.h"
#include "driver/common/iic.h"
#include "driver/common/osc.h"
#include "driver/common/osiml.h"
#include "driver/common/shaft.h"

namespace vqxasm {

namespace {
// Bits of the state byte at offset 3 of a feature's record. The enable and disable below only test
// the first two; kEnabled is the one they change.
constexpr std::uint8_t kConfigured = 1, kInitialised = 2, kEnabled = 4;
}

// The slot-filling functions start here, so a slot they don't assign afterwards is null. Index,
// flags, valid and the list link are left alone.
void ClearHandlerSlots(FtrEntry* e) {
  e->Init = nullptr;
  e->PostInit = nullptr;
  e->Enable = e->Disable = nullptr;
  e->Setup = e->ReadStatus = e->Process = e->Set = e->DataInit = e->Blowout = nullptr;
  e->FillDT = e->ResetController = nullptr;
  e->VerifyStatus = e->ThresholdCheck = nullptr;
}

// Clears the slots first, so a caller sets Init, Enable and the rest after this call; set earlier,
// they would be lost.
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

// Count, last and accumulated are passed by address, so the tally lives in the feature record from
// one call to the next.
std::uint8_t FeatureEventRateExceeded(FeatureRecord& fr) {
  return ThresholdExceeded(fr.events.limit, &fr.events.count, &fr.events.last, &fr.events.accumulated,
                           fr.events.window);
}

// The text must take one integer, the feature's number. A null text drops only the message;
// monitoring is still marked off.
void DisableEventMonitoring(FtrDispatchRecord* r, const char* disabled_text, int number) {
  r->handled = 0;
  r->entry->flags &= static_cast<std::uint8_t>(~kFtrKeepArmed);
  r->entry->run_state |= kRunMonitoringOff;
  if (disabled_text != nullptr) OSC_OutErr(kMsgWarning, disabled_text, number);
}

// Returns 1 when there is nothing to switch off. If the handler returns 0, kEnabled stays set, so
// a later call tries again: state 7 becomes 3 on success and stays 7 on failure.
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

// A feature already enabled returns 1 without a handler call. State 3 becomes 7 on success; state
// 1, not initialised, returns 0 and stays 1.
std::uint8_t BasicFeatureEnable(AsmData* a, std::size_t rec, HealthItem* item, std::uint8_t x, std::uint8_t y,
                                std::uint8_t act) {
  DataTable& t = a->table;
  const std::uint8_t s = t.u8(rec + 3);
  std::uint8_t ok = 0;
  if ((s & kConfigured) && (s & kInitialised) && !(s & kEnabled))
    ok = OsHndHandlerEnable(a, item, x, y, act, 1);
  else if (s & kEnabled)
    ok = 1;
  // BasicFeatureDisable reaches the handler only with kEnabled set, so the bit is set for that
  // call; the last write clears it again because ok is 0.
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
  // Bit 0 of byte 15 turns on the AND mask and bit 1 the OR mask: a value of 2 applies only the OR
  // mask.
  r.apply_and = d.b[15] & 1;
  r.apply_or = (d.b[15] >> 1) & 1;
  r.asic = &a->asic;
  r.data_block = a;
  a->asic.pOSadvsm(&r);
}

void SetupIicOutput(AsmData* a, const AccessDescriptor& d) {
  if (d.kind() != kKindIic || d.subtype() != 3) return;
  // Bus numbers above 3 use master 3, which keeps the index in 0 to 3.
  IicMaster& m = a->iic[d.b[3] > 3 ? 3 : d.b[3]];
  std::uint8_t v = 0;
  // Without a successful read v would still be 0, and the write would replace the register's other
  // bits.
  if (!m.registered || IICSimpleRead(&m, &d.b[2], &v, false, true) != 0) return;
  // The AND comes first, so a bit in both masks ends up set: 0xF0 with AND 0x0F and OR 0x01 gives
  // 0x01.
  if (d.b[4] & 1) v &= d.b[5];
  if (d.b[4] & 2) v |= d.b[6];
  IICSimpleWrite(&m, &d.b[2], v, false);
}

// The entry, buffer and dispatch record live on this stack frame, so a step must not keep pointers
// to them.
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

// The buffer is copied out even when verification fails, so callers must check the result before
// using it. A null out is allowed.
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

// Besides stopping the monitoring, an exceeded rate sets bit 1 of the status byte at offset 1. The
// byte at offset 5 is the number shown in the message.
std::uint8_t BasicFeatureRateCheck(FtrDispatchRecord* r, FeatureRecord& fr, std::size_t rec,
                                   const char* disabled_text) {
  const std::uint8_t exceeded = FeatureEventRateExceeded(fr);
  if (exceeded) {
    DataTable& t = r->data->table;
    t.set_u8(rec + 1, t.u8(rec + 1) | 2);
    DisableEventMonitoring(r, disabled_text, t.u8(rec + 5));
  }
  return exceeded;
}

void BasicFeatureReadPair(FtrDispatchRecord* r, const HealthItem& item, const char* monitor, const char* detect,
                          const char* detect_false) {
  OSC_OutErr(kMsgTrace, "\n********* READANDVERIFY ************");
  const std::uint32_t m = OsHndHandlerRead(r, &item.slot[kSlotMonitor]);
  r->work->set_first(m);
  // The trace looks at the low byte only, so a reading of 0x100 prints as FALSE although the whole
  // value was passed to the buffer.
  OSC_OutErr(kMsgTrace, monitor, (m & 0xFF) != 0 ? "TRUE" : "FALSE");
  const std::uint32_t d = OsHndHandlerRead(r, &item.slot[kSlotDetect]);
  r->work->set_second(d);
  OSC_OutErr(kMsgTrace, detect, (d & 0xFF) != 0 ? "TRUE" : detect_false);
}

// Each pair is a family and a type; types may share a handler, as 1 and 2 of 0x90 do. The Hollixe
// fan of family 0x20 is registered by RegisterSupplyFamilies.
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
