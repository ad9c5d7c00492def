// The system's four inputs: the shutdown input (an immediate shutdown or its
// withdrawal), the power state, the health request and the crash cart, each
// a one-signal feature kept in the data table and the event log.
#include "driver/common/features.h"
#include "driver/common/osc.h"
#include "driver/common/osiml.h"

namespace vqxasm {

namespace {
// Bits of the state byte at offset 3 of an input's record. BasicFeatureEnable switches an input on
// only when both are set.
constexpr std::uint8_t kConfigured = 1, kInitialised = 2;

// What differs between the inputs, so that one set of templates serves them all: the class that
// selects the feature record, the record's offset in the data table, and the texts. The enable,
// disable, process, check and disabled texts take an integer; monitor and detect take a string.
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

// These values index kSys and are the template argument K of the handlers, so their order must
// match the rows of the table.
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

// The health request and the crash cart share the changed flag; these handlers only ever set it to
// 1.
constexpr std::size_t kEntry0 = kDtSysFeatEntries;  // changed flag, health-request value, crash-cart state
constexpr std::size_t kPowerMgmt0 = kDtPowerMgmtRecords;  // changed flag (0), power state (2)

// Each input has a single instance, record 0 of its class, which is why reading and processing
// turn away other indexes.
FeatureRecord& sys(AsmData* a, int k) { return a->records[kSys[k].cls][0]; }

// Polarity of a single-GPI monitor: bit 5 of its byte 3.
std::uint8_t polarity(const HealthItem& item) {
  const AccessDescriptor& d = item.slot[kSlotMonitor];
  // Any other kind or subtype counts as polarity 0. For a matching one, byte 3 of 0x20 gives 1 and
  // 0x1F gives 0.
  return d.kind() == kKindAsic && d.subtype() == 2 ? (d.b[3] >> 5) & 1 : 0;
}

template <int K>
void SysReadStatus(FtrDispatchRecord* r) {
  if (r->entry->index != 0) return;
  BasicFeatureReadPair(r, sys(r->data, K).item, kSys[K].monitor, kSys[K].detect, kSys[K].detect_false);
}

// Returns 0 for an input that is not configured. The shutdown input and the crash cart need a
// verified reading first, while the power state and health request start from fixed table values.
// Only a result of exactly 1 sets kInitialised, without which SysEnable cannot switch the input
// on.
template <int K>
std::uint8_t SysInit(AsmData* a, std::uint8_t i) {
  DataTable& t = a->table;
  const std::size_t rec = kSys[K].rec;
  HealthItem* item = &sys(a, K).item;
  std::uint8_t result = 0;
  if ((t.u8(rec + 3) & kConfigured) != 0) {
    if constexpr (K == kShut || K == kCart) {
      // No buffer is passed: the value read is dropped here, and only whether it verified matters.
      if (OneShotReadAndVerify(a, i, SysReadStatus<K>) == 0) return 0;
      if constexpr (K == kCart) t.set_u8(kEntry0 + 2, 0);
      t.set_u8(rec + 1, t.u8(rec + 1) | 1);
      result = OsHndHandlerInitialize(a, item, i);
      if (result == 1) {
        // Starts with no shutdown request outstanding, the state shutdown_process compares its
        // readings with.
        if constexpr (K == kShut) t.set_u8(rec + 14, 0);
        t.set_u8(rec + 3, t.u8(rec + 3) | kInitialised);
      }
    } else {
      if constexpr (K == kPower) {
        // power_state_process compares with this start value, so a first reading of 3 logs nothing
        // and any other is logged as a change.
        t.set_u8(kPowerMgmt0 + 2, 3);
        t.set_u8(kPowerMgmt0, 1);
      } else {
        t.set_u8(kEntry0, 1);
        // Likewise, a first health reading of 1 matches this value and is not logged.
        t.set_u8(kEntry0 + 1, 1);
      }
      t.set_u8(rec + 1, t.u8(rec + 1) | 1);
      result = OsHndHandlerInitialize(a, item, i);
      if (result == 1) t.set_u8(rec + 3, t.u8(rec + 3) | kInitialised);
    }
  }
  // Runs even when the input is not configured or its initialisation failed, and does not affect
  // the result.
  if constexpr (K == kRequest) {
    if (OSPtrs.SetAssetTagsEVs != nullptr) OSPtrs.SetAssetTagsEVs();
  }
  return result;
}

// The index appears only in the trace; K alone selects the record and the item.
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

// Writes nothing: the table values of these inputs come from SysInit and SysProcess.
void SysFillDT(AsmData*, std::uint8_t) {}

template <int K>
void SysSetup(FtrDispatchRecord* r) {
  OSC_OutErr(kMsgTrace, "%s", kSys[K].setup);
  // Slot 5 holds the output's descriptor. SetupScanOutput ignores it unless it is an ASIC
  // descriptor of subtype 4.
  SetupScanOutput(r->data, sys(r->data, K).item.slot[5]);
}

template <int K>
std::uint8_t SysThreshold(FtrDispatchRecord* r) {
  OSC_OutErr(kMsgTrace, kSys[K].check, r->entry->index);
  return BasicFeatureRateCheck(r, sys(r->data, K), kSys[K].rec, kSys[K].disabled);
}

// The byte at offset 14 is 1 while a shutdown requested here stands, and decides whether a signal
// change is a new request or a withdrawal.
void shutdown_process(FtrDispatchRecord* r) {
  AsmData* a = r->data;
  DataTable& t = a->table;
  const std::size_t rec = kDtShutdownRecord;
  const std::uint32_t reading = r->work->first();
  const std::uint8_t stored = t.u8(rec + 14);
  const std::uint8_t p = polarity(sys(a, kShut).item);
  // With polarity 0 a differing reading acts: stored 0 and reading 1 make a request, then reading
  // 0 withdraws it. With polarity 1 an equal reading acts: 0 against stored 0 requests, 1 against
  // stored 1 withdraws.
  if (!((p == 0 && reading != stored) || (p == 1 && reading == stored))) return;
  HealthEventAction act;
  act.device_type = 224;
  // Flags add up over the reaction bits, but a later bit replaces the action code: 0x09 ends with
  // action 4 and both the shutdown and modifier flags.
  const std::uint8_t reaction = static_cast<std::uint8_t>(t.u16(rec + 11));
  if (reaction & 0x01) {
    act.action_low = 5;
    act.flags |= HealthEventAction::kShutdown;
  }
  if (reaction & 0x02) {
    act.action_low = 7;
    // The action code is 7 whatever GetEAAS answers; only an answer of 1 adds the shutdown.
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
  // The stored byte changes only together with a scheduling call, so it never records a request
  // that was not passed on.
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

// Only a change from the value in the table is logged. The reading is cut to its low byte before
// the comparison, as the table keeps one byte.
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

// Logs only changes, and the event depends on both old and new value. From 1 to 2 gives action 5
// without flags; 1 to 3 gives action 3 with the modifier; 2 to 3 gives action 5 with modifier and
// repair; 3 to 1 gives action 3 with repair.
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
  // Action 5 is the default; 3 replaces it for a move from 1 to a value other than 2, or back to 1
  // from 3 or 0.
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

// Makes no comparison with the old state: each call stores the state and raises the changed flag,
// and no event is logged. Polarity 1 inverts the signal, so a reading of 0 stores 1.
void crash_cart_process(FtrDispatchRecord* r) {
  AsmData* a = r->data;
  const std::uint32_t reading = r->work->first();
  const std::uint8_t p = polarity(sys(a, kCart).item);
  a->table.set_u8(kEntry0 + 2, (p == 0 && reading != 0) || (p == 1 && reading == 0) ? 1 : 0);
  a->table.set_u8(kEntry0, 1);
}

// K is fixed at compile time, so each instance contains just its own input's processing.
template <int K>
void SysProcess(FtrDispatchRecord* r) {
  OSC_OutErr(kMsgTrace, kSys[K].process, 0);
  if (r->entry->index != 0) return;
  if constexpr (K == kShut) shutdown_process(r);
  if constexpr (K == kPower) power_state_process(r);
  if constexpr (K == kRequest) health_request_process(r);
  if constexpr (K == kCart) crash_cart_process(r);
}

// The full set, for an entry that starts, switches, reads and rate-checks the input. Clearing must
// come first, or it would wipe the assignments.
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
// Used beside an interrupt entry, which already carries Init, Enable and Disable; leaving them out
// here keeps the input from being started twice.
template <int K>
void sys_interrupt_polling(FtrEntry* e) {
  ClearHandlerSlots(e);
  e->FillDT = SysFillDT;
  e->ReadStatus = SysReadStatus<K>;
  e->VerifyStatus = OsHndHandlerVerify;
  e->Process = SysProcess<K>;
  e->Setup = SysSetup<K>;
}
// With no interrupt entry beside it, this one must keep Init and Enable, or the input would never
// be started. Only the rate check is dropped.
template <int K>
void sys_polling_only(FtrEntry* e) {
  sys_interrupt<K>(e);
  e->ThresholdCheck = nullptr;
}

template <int K>
std::uint8_t sys_insert(AsmData* a, std::uint8_t index, FtrEntry* entry) {
  static const FtrInsertOps kOps{sys_interrupt<K>, sys_interrupt_polling<K>, sys_polling_only<K>, nullptr};
  // The mask limits the record lookup to 0 to 31, so index 33 selects record 1, while the index
  // itself is passed on unmasked.
  return OsHndHandlerInsrt(a, &a->records[kSys[K].cls][index & 31].item, index, entry, &kOps);
}

}  // namespace

// The four insert handlers differ only in K; RegisterHealthFamilies ties them to families 0xE0 to
// 0xE3, type 1.
std::uint8_t HandlerInsrtBasicShutDown(AsmData* a, std::uint8_t i, FtrEntry* e) { return sys_insert<kShut>(a, i, e); }
std::uint8_t HandlerInsrtBasicPowerState(AsmData* a, std::uint8_t i, FtrEntry* e) { return sys_insert<kPower>(a, i, e); }
std::uint8_t HandlerInsrtBasicHealthRequest(AsmData* a, std::uint8_t i, FtrEntry* e) {
  return sys_insert<kRequest>(a, i, e);
}
std::uint8_t HandlerInsrtBasicCrashCart(AsmData* a, std::uint8_t i, FtrEntry* e) { return sys_insert<kCart>(a, i, e); }

}  // namespace vqxasm
