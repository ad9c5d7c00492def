// Indicators: a state followed through the CRU (the identification light),
// kept in the data table.
#include "driver/common/cru.h"
#include "driver/common/features.h"
#include "driver/common/osc.h"

namespace vqxasm {

namespace {
constexpr std::uint8_t kConfigured = 1, kInitialised = 2;

// The index is masked to two bits, so 5 would land on record 1. Entry points that must refuse a
// larger index test it before they get here.
std::size_t indc_rec(std::uint8_t i) { return kDtIndcRecords + (i & 3) * kDtIndcRecordSize; }
FeatureRecord& indc(AsmData* a, std::uint8_t i) { return a->records[kClassIndicator][i & 3]; }

void IndcReadStatus(FtrDispatchRecord* r) {
  const std::uint8_t i = r->entry->index;
  // Without this test the mask in indc would read the status of another indicator.
  if (i > 3) return;
  BasicFeatureReadPair(r, indc(r->data, i).item, "\nMonRet for Indc Monitor = %s", "\nMonRet for Indc Detect = %s",
                       "FASLE");
}

// Each step runs only if the one before it succeeded, and a 0 return stops the start of this
// indicator. The initialised bit is set last, so it stands only for a record whose status was
// read, whose handler was set up and whose state was stored.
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
  // Set before the range test, because gpi_work switches off an entry whose pass ends with handled
  // still 0, unless the entry is flagged to stay armed.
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
  return BasicFeatureRateCheck(r, indc(r->data, i), indc_rec(i), nullptr);
}

void IndcSetup(FtrDispatchRecord* r) {
  if (r->entry->index <= 3) SetupScanOutput(r->data, indc(r->data, r->entry->index).item.slot[5]);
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
// Installs no Init, Enable or Disable. The walkers in kthread.cpp test these slots for null and
// pass over such an entry.
void indc_interrupt_polling(FtrEntry* e) {
  ClearHandlerSlots(e);
  e->FillDT = IndcFillDT;
  e->ReadStatus = IndcReadStatus;
  e->VerifyStatus = OsHndHandlerVerify;
  e->Process = IndcProcess;
  e->Setup = IndcSetup;
}
void indc_polling_only(FtrEntry* e) {
  // Takes the whole interrupt set and then drops the threshold check, so a handler added there
  // also reaches this variant.
  indc_interrupt(e);
  e->ThresholdCheck = nullptr;
}

}  // namespace

// Returns 0 both for a record of another kind and for a failed request, so a caller cannot tell
// either from a real state 0. Only the failed request leaves a warning.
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

}  // namespace vqxasm
