// Correctable memory errors: the ROM reports each error (D8A3h sub-function
// 1); errors are counted per memory unit against the unit's rate window, and
// a unit past its rate is logged, flagged through the CRU and, when an online
// spare takes over, kept armed.
#include "driver/common/cru.h"
#include "driver/common/features.h"
#include "driver/common/nodes.h"
#include "driver/common/osc.h"
#include "driver/common/osiml.h"

namespace vqxasm {

namespace {

// Offsets in this file count from kRec: byte 3 holds the state bits below, bit 0 of byte 1 is set
// once initialisation has succeeded, and byte 11 selects the reaction to a tripped slot.
constexpr std::size_t kRec = kDtEccRecord;
constexpr std::uint8_t kConfigured = 1, kInitialised = 2, kEnabled = 4;
constexpr std::size_t kRecordBytes = 16;  // what D8A3h sub-function 1 may fill

FeatureRecord& unit_record(AsmData* a, std::uint8_t unit) { return a->records[kClassEcc][unit & 31]; }
bool enabled(AsmData* a) { return (a->table.u8(kRec + 3) & kEnabled) != 0; }
bool offered() { return OSPtrs.EccNmiRomCall != nullptr; }

void fill(FtrEntry* e) {
  ClearHandlerSlots(e);
  e->Init = HandlerInitEcc;
  e->Enable = HandlerEnableEcc;
  e->Disable = HandlerDisableEcc;
  e->ReadStatus = HandlerReadStatusEcc;
  e->VerifyStatus = HandlerVerifyStatusEcc;
  e->Process = HandlerProcessEcc;
}

}  // namespace

std::uint8_t HandlerInsrtEcc(AsmData* a, std::uint8_t unit, FtrEntry* entry) {
  static const FtrInsertOps kOps{fill, fill, fill, nullptr};
  return OsHndHandlerInsrt(a, &unit_record(a, unit).item, unit, entry, &kOps);
}

// Returns 1 in every case; whether the feature came up shows only in the table bits. The tests run
// left to right, so OsHndHandlerInitialize is not called for a feature that is unconfigured or has
// no ROM call, while ResMemPlainModeConfig runs regardless.
std::uint8_t HandlerInitEcc(AsmData* a, std::uint8_t unit) {
  DataTable& t = a->table;
  if ((t.u8(kRec + 3) & kConfigured) && offered() && OsHndHandlerInitialize(a, &unit_record(a, unit).item, unit) == 1) {
    t.set_u8(kRec + 3, t.u8(kRec + 3) | kInitialised);
    t.set_u8(kRec + 1, t.u8(kRec + 1) | 1);
    OSC_OutErr(kMsgTrace, "\nEcc Detected");
  }
  ResMemPlainModeConfig(a);
  return 1;
}

std::uint8_t HandlerEnableEcc(AsmData* a, std::uint8_t unit, std::uint8_t x, std::uint8_t y, std::uint8_t act) {
  OSC_OutErr(kMsgTrace, "\n********* ENABLING  ECC ************");
  return BasicFeatureEnable(a, kRec, &unit_record(a, unit).item, x, y, act);
}

std::uint8_t HandlerDisableEcc(AsmData* a, std::uint8_t unit, std::uint8_t x, std::uint8_t y, std::uint8_t act) {
  OSC_OutErr(kMsgTrace, "\n********* DISABLE %d ECC ************", unit);
  return BasicFeatureDisable(a, kRec, &unit_record(a, unit).item, x, y, act);
}

void HandlerReadStatusEcc(FtrDispatchRecord* r) {
  OSC_OutErr(kMsgTrace, "\n********* Reading Ecc ************");
  std::uint8_t* w = r->work->b;
  // w[0] is 0 while no record is held and becomes 1 once the ROM has filled one, so a record
  // already waiting is not overwritten by another read.
  if (!enabled(r->data) || !offered() || w[0] != 0) return;
  if (OSPtrs.EccNmiRomCall(1, w + 1, kRecordBytes) == 1) w[0] = 1;
}

std::uint8_t HandlerVerifyStatusEcc(FtrDispatchRecord* r) {
  OSC_OutErr(kMsgTrace, "\n********* Verifying Ecc  ************");
  const std::uint8_t* w = r->work->b;
  return enabled(r->data) && offered() && w[0] == 1 && w[1] != 0 ? 1 : 0;
}

void HandlerProcessEcc(FtrDispatchRecord* r) {
  OSC_OutErr(kMsgTrace, "\n********* Processing Ecc ************");
  AsmData* a = r->data;
  if (!enabled(a) || !offered()) return;
  const std::uint8_t* rec = r->work->b + 1;
  if (rec[7] != 0) {
    r->handled = 1;  // not counted
    return;
  }
  const std::uint8_t unit = r->entry->index;
  FeatureRecord& fr = unit_record(a, unit);
  EccSlot* slots = a->ecc.slots;
  int at = 31;  // all slots held by other keys: the last one is taken over
  // A slot belongs to one pair rec[4], rec[5]; rec[6] is stored but not compared. Stopping at the
  // first free slot is enough because slots are taken from the front and this function frees none.
  for (int i = 0; i < 32; ++i) {
    if (!slots[i].in_use) {
      at = i;
      break;
    }
    if (slots[i].key[0] == rec[4] && slots[i].key[1] == rec[5]) {
      at = i;
      break;
    }
  }
  EccSlot& s = slots[at];
  if (!s.in_use || s.key[0] != rec[4] || s.key[1] != rec[5]) {
    // Replacing the whole slot keeps the earlier key's count and tripped mark from passing to the
    // new key. The limit and window are copied now, so a later change of the unit's values does
    // not reach a slot already in use.
    s = EccSlot();
    s.in_use = 1;
    s.key[0] = rec[4];
    s.key[1] = rec[5];
    s.key[2] = rec[6];
    s.window.limit = fr.events.limit;
    s.window.window = fr.events.window;
  }
  if (s.tripped) return;
  OSC_OutErr(kMsgTrace, "Count = %d", static_cast<int>(s.window.count));
  if (ThresholdExceeded(s.window.limit, &s.window.count, &s.window.last, &s.window.accumulated, s.window.window) == 0) {
    r->handled = 1;
    return;
  }
  // Order matters: the rate byte is set to 1 before EccReaction, which puts it back to 0 when an
  // online spare takes over. Setting it afterwards would wipe out that answer, which decides below
  // whether the entry is armed again.
  r->entry->flags &= static_cast<std::uint8_t>(~kFtrKeepArmed);
  a->table.set_u8(kDtEccRateByte, 1);
  s.tripped = 1;
  const std::uint8_t key[3] = {rec[4], rec[5], rec[6]};
  EccReaction(a, unit, static_cast<std::uint8_t>(at), key);
  if (a->table.u8(kDtEccRateByte) == 0) {
    r->entry->flags |= kFtrKeepArmed;
    r->handled = 1;
    s.window.count = 0;
  }
}

void EccReaction(AsmData* a, std::uint8_t unit, std::uint8_t slot, const std::uint8_t key[3]) {
  HealthEventAction act;
  act.device_type = 160;
  act.action_low = 4;
  if (a->cru_support & 0x08) {
    CruRequest req;
    req.kind = 1;
    req.function = 5;
    req.sub = 1;
    req.arg[0] = key[0];
    req.arg[1] = key[1];
    req.arg[2] = key[2];
    CruSetState(&req, a, 1, 1);
  }
  // The failing memory unit's board is the key's first byte.
  if (ResMemOnlineSpareMemorySwitchover(key[0]) == 1) {
    a->table.set_u8(kDtEccRateByte, 0);
    act.action_low = 14;
  } else {
    // Read only when no spare took over. For example, 0x0A asks for kShutdown if GetEAAS answers
    // 1, and for kModifier in either case; without GetEAAS only kModifier is set.
    const std::uint8_t reaction = a->table.u8(kRec + 11);
    if (reaction & 0x01) act.flags |= HealthEventAction::kShutdown;
    if ((reaction & 0x02) && OSPtrs.GetEAAS != nullptr && OSPtrs.GetEAAS() == 1) act.flags |= HealthEventAction::kShutdown;
    if (reaction & 0x08) act.flags |= HealthEventAction::kModifier;
  }
  OSC_OutErr(kMsgTrace, "\n******** REACTION %d *************", static_cast<int>(act.action_low));
  // Logged with or without a spare. The key is packed lowest byte first: {1, 2, 3} becomes
  // 0x030201.
  OsimlLogEvent(a, act, unit, static_cast<std::uint32_t>(key[0] | key[1] << 8 | key[2] << 16));
  (void)slot;
}

}  // namespace vqxasm
