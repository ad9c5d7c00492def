// The automatic server recovery timer: the feature that reloads the ASIC's
// watchdog at every poll, its settings from the ROM variables JXHSTS and
// JXHCPR, NMI control, and the acceleration the shutdown paths use.
//
// The ticks and the hardware requests are shared by the event thread, the NMI
// path, the shutdown timer and the reboot notifier: one lock keeps a reload
// from mixing an old and a new count.
#include <algorithm>
#include <chrono>
#include <mutex>

#include "driver/common/features.h"
#include "driver/common/kasmc.h"
#include "driver/common/nodes.h"
#include "driver/common/osc.h"
#include "platform/clock.h"

namespace vqxasm {

namespace {

constexpr std::size_t kRec = kDtAsrRecord;
// Bits of the state byte at kRec + 3. HandlerInitAsr needs kConfigured and sets kInitialised, and
// the enable and disable handlers move kEnabled. A periodic reload is sent only while all three
// are set.
constexpr std::uint8_t kConfigured = 1, kInitialised = 2, kEnabled = 4;

// Built on first use. The mutex is not recursive, so a function that locks it, such as AsrTicks or
// AsrStartStop, must not be called with it held; the helpers ending in _locked expect the caller
// to hold it.
std::mutex& asr_lock() {
  static std::mutex m;
  return m;
}

// The mask keeps the index within 0 to 31, so timer 32 would reach the same record as timer 0.
FeatureRecord& record(AsmData* a, std::uint8_t timer) { return a->records[kClassAsr][timer & 31]; }

std::uint8_t state(AsmData* a) { return a->table.u8(kRec + 3); }
void set_state(AsmData* a, std::uint8_t bit, bool on) {
  const std::uint8_t s = state(a);
  a->table.set_u8(kRec + 3, static_cast<std::uint8_t>(on ? (s | bit) : (s & ~bit)));
}

// The timer is driven through the ASIC: the enable group is an ASIC group
// (subtype 1) with bit 6 of its byte 7.
bool asic_group(const HealthItem& item) {
  const AccessDescriptor& d = item.slot[kSlotEnable];
  return d.kind() == kKindAsic && d.subtype() == 1;
}
bool asic_timer(const HealthItem& item) { return asic_group(item) && (item.slot[kSlotEnable].b[7] & 0x40) != 0; }

// A type-4 (reload or stop) or type-5 (NMI) request; 0 when none was sent.
std::uint8_t request(AsmData* a, std::uint8_t type, std::uint8_t value, std::uint8_t timer, std::uint32_t ticks) {
  // Without an access routine nothing reaches the hardware, and the 0 makes HandlerEnableAsr treat
  // the start as failed.
  if (a->asic.pOSadvsm == nullptr) return 0;
  HwAccessRequest r;
  r.type = type;
  if (type == 4) {
    r.keep_timer = value;
    // The cap comes before the cast to 16 bits, because the cast alone would drop the high bits
    // and turn a long timeout into a short one.
    r.reload = static_cast<std::uint16_t>(ticks > kAsrMaxTicks ? kAsrMaxTicks : ticks);
  } else {
    r.status_selector = value;
  }
  r.asr_index = timer;
  r.asic = &a->asic;
  r.data_block = a;
  return a->asic.pOSadvsm(&r);
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(torvex::clock::now()).count();
}

// The longest a reload may take after the previous one: the recovery entry's
// poll interval, one polling period (the tick that finds it due) and a second
// of real time (a scheduler's ordinary jitter, whatever the machine clock's
// scale).
std::int64_t allowed_gap_ms(const AsmData* a) {
  // -1 means that no limit is known yet: poll_ms stays 0 until a poll has stored its interval, and
  // until then no reload is judged late.
  if (a->asr.poll_ms == 0) return -1;
  // A polling period of 0 counts as 30 seconds. With a 30 s poll interval, a 10 s period and an
  // unscaled clock the allowance is 30000 + 10000 + 1000 = 41000 ms.
  const std::uint32_t period = pInstanceData == nullptr ? 0
                               : pInstanceData->polling_period == 0 ? 30 : pInstanceData->polling_period;
  // One real second is converted to the machine clock's scale because now_ms reads that clock; the
  // two sides of the comparison must share a scale.
  const std::int64_t jitter =
      std::chrono::duration_cast<std::chrono::milliseconds>(torvex::clock::to_machine(std::chrono::seconds(1))).count();
  return static_cast<std::int64_t>(a->asr.poll_ms) + static_cast<std::int64_t>(period) * 1000 + jitter;
}

// Answers how many ms late a reload sent now comes (0: in time) and notes it.
std::int64_t note_reload_locked(AsmData* a, std::uint8_t stop) {
  const std::int64_t now = now_ms();
  std::int64_t late = 0;
  // A stop forgets the last reload, so the time the timer stands still is not reported as lateness
  // at the next start.
  if (stop != 0) {
    a->asr.last_reload_ms = -1;
    return 0;
  }
  const std::int64_t allowed = allowed_gap_ms(a);
  // Needs both an earlier reload and a known allowance. With 41000 ms allowed, a reload 45000 ms
  // after the last one is 4000 ms late.
  if (a->asr.last_reload_ms >= 0 && allowed >= 0 && now - a->asr.last_reload_ms > allowed)
    late = now - a->asr.last_reload_ms - allowed;
  a->asr.last_reload_ms = now;
  return late;
}

void report_late(std::int64_t late) {
  // The value is capped at the largest int because the message prints it with %d.
  if (late > 0)
    OSC_OutErr(kMsgWarning, "The ASR timer was reloaded %d ms late.\n",
               static_cast<int>(late > 0x7FFFFFFF ? 0x7FFFFFFF : late));
}

// The caller holds asr_lock. mechanism becomes 1 when the enable slot is an ASIC group, result is
// the hardware's answer, and the return value is the lateness, left to the caller to report.
std::int64_t start_stop_locked(AsmData* a, std::uint8_t timer, std::uint8_t stop, std::uint8_t* mechanism,
                               std::uint8_t* result) {
  *mechanism = 0;
  *result = 0;
  const HealthItem& item = record(a, timer).item;
  if (!asic_group(item)) return 0;
  *mechanism = 1;
  // An ASIC group without the timer bit leaves mechanism 1 and result 0, which the enable handler
  // takes as a failure.
  if (!asic_timer(item)) return 0;
  *result = request(a, 4, stop, timer, a->asr.ticks);
  return note_reload_locked(a, stop);
}

// Takes 64 bits so that the caller's product is still whole when compared. Its callers hold
// asr_lock, which also covers clamp_warned, the flag that limits the warning to one per AsmData.
std::uint32_t clamp(AsmData* a, std::uint64_t ticks) {
  if (ticks <= kAsrMaxTicks) return static_cast<std::uint32_t>(ticks);
  if (a != nullptr && a->asr.clamp_warned == 0) {
    a->asr.clamp_warned = 1;
    OSC_OutErr(kMsgWarning, "ASR timeout above the timer's range: %d ticks used\n", static_cast<int>(kAsrMaxTicks));
  }
  return kAsrMaxTicks;
}

void nmi_control(AsmData* a, std::uint8_t timer, std::uint8_t on) {
  if (asic_timer(record(a, timer).item)) request(a, 5, on, timer, 0);
}

void fill_slots(FtrEntry* e) {
  ClearHandlerSlots(e);
  e->Init = HandlerInitAsr;
  e->Enable = HandlerEnableAsr;
  e->Disable = HandlerDisableAsr;
  e->Process = HandlerProcessAsr;
}

}  // namespace

std::uint32_t AsrTicksOfMinutes(std::uint32_t minutes) {
  // One tick is 128 ms, so 10 minutes give 600000 / 128 = 4687 ticks, rounded down. The product is
  // 64 bits wide because more than 71582 minutes would overflow 32.
  const std::uint64_t t = static_cast<std::uint64_t>(minutes) * 60000 / 128;
  return t > kAsrMaxTicks ? kAsrMaxTicks : static_cast<std::uint32_t>(t);
}

std::uint32_t AsrTicksOfSeconds(std::uint32_t seconds) {
  // 30 seconds give 30000 / 128 = 234 ticks, the remainder dropped.
  const std::uint64_t t = static_cast<std::uint64_t>(seconds) * 1000 / 128;
  return t > kAsrMaxTicks ? kAsrMaxTicks : static_cast<std::uint32_t>(t);
}

std::uint32_t AsrTicks(AsmData* a) {
  std::lock_guard<std::mutex> g(asr_lock());
  return a->asr.ticks;
}

std::uint8_t HandlerInsrtAsr(AsmData* a, std::uint8_t timer, FtrEntry* entry) {
  HealthItem& item = record(a, timer).item;
  // The timer is kept alive from its poll, so a record without a polling slot is refused with 1
  // and nothing is inserted.
  if (item.slot[kSlotPolling].kind() == 0) return 1;
  static const FtrInsertOps kOps{fill_slots, fill_slots, fill_slots, nullptr};
  return OsHndHandlerInsrt(a, &item, timer, entry, &kOps);
}

std::uint8_t AsrRetrieveEvInfo(AsmData* a, std::uint8_t) {
  std::uint8_t ev[8] = {};
  const bool read = OSPtrs.GetEvAsrStruct != nullptr && OSPtrs.GetEvAsrStruct(ev, sizeof ev) == 1;
  // Byte 2 holds the timeout in minutes. A missing reader, a failed read or a stored 0 all fall
  // back to 10 minutes.
  const std::uint8_t minutes = read && ev[2] != 0 ? ev[2] : 10;
  const std::uint64_t ticks = static_cast<std::uint64_t>(minutes) * 60000 / 128;
  {
    // The lock ends with this block because the trace below calls AsrTicks, which takes it again.
    std::lock_guard<std::mutex> g(asr_lock());
    std::copy(ev, ev + 8, a->asr.recovery);
    a->asr.ticks = clamp(a, ticks);
  }
  a->table.set_u8(kRec + 14, minutes);
  a->table.set_u8(kRec + 13, 1);
  OSC_OutErr(kMsgTrace, "ASR timeout = %d minutes\n", minutes);
  OSC_OutErr(kMsgTrace, "ASR ticks = %d\n", static_cast<int>(AsrTicks(a)));
  return 1;
}

std::uint8_t AsrCheckEvEnableStatus(AsmData* a, std::uint8_t) {
  // Enabled is the default: only a successful read of a value other than 1 turns the feature off.
  std::uint8_t value = 0, enabled = 1;
  if (OSPtrs.GetEvAsrEnable != nullptr && OSPtrs.GetEvAsrEnable(&value) == 1) enabled = value == 1 ? 1 : 0;
  OSC_OutErr(kMsgTrace, "Checking Asr Enable/Disable status = %x", enabled);
  a->asr.variable_enabled = enabled;
  return enabled;
}

void AsrStartStop(AsmData* a, std::uint8_t timer, std::uint8_t stop, std::uint8_t* mechanism, std::uint8_t* result) {
  std::int64_t late = 0;
  {
    std::lock_guard<std::mutex> g(asr_lock());
    late = start_stop_locked(a, timer, stop, mechanism, result);
  }
  // Reported after the lock is released, so that writing the message does not hold up another
  // reload.
  report_late(late);
}

void AsrKeepAlive(AsmData* a) {
  if (a == nullptr || (state(a) & (kConfigured | kInitialised | kEnabled)) != (kConfigured | kInitialised | kEnabled))
    return;
  std::uint8_t mechanism = 0, result = 0;
  AsrStartStop(a, 0, 0, &mechanism, &result);
}

std::uint8_t HandlerInitAsr(AsmData* a, std::uint8_t timer) {
  if ((state(a) & kConfigured) == 0) return 0;
  // The count and the enable setting are read before the general initialisation; kInitialised is
  // set only when that answers 1.
  AsrRetrieveEvInfo(a, timer);
  AsrCheckEvEnableStatus(a, timer);
  const std::uint8_t r = OsHndHandlerInitialize(a, &record(a, timer).item, timer);
  if (r == 1) {
    set_state(a, kInitialised, true);
    a->table.set_u8(kRec + 2, a->table.u8(kRec + 2) | 1);
  }
  return r;
}

// With act 0 only the state changes and no hardware request is sent. With act set, success needs
// the variable's consent, an ASIC timer and an accepted request. A timer already enabled answers 1
// without another start.
std::uint8_t HandlerEnableAsr(AsmData* a, std::uint8_t timer, std::uint8_t x, std::uint8_t y, std::uint8_t act) {
  OSC_OutErr(kMsgTrace, "\n********* ENABLE  ASR ************");
  const std::uint8_t s = state(a);
  bool good = false;
  if ((s & kConfigured) && (s & kInitialised) && !(s & kEnabled)) {
    if (act) {
      if (a->asr.nmi_control) nmi_control(a, timer, 1);
      if (a->asr.variable_enabled == 1) {
        std::uint8_t mechanism = 0, result = 0;
        AsrStartStop(a, timer, 0, &mechanism, &result);
        good = mechanism == 1 && result == 1;
      }
    } else {
      good = true;
    }
  } else if (s & kEnabled) {
    good = true;
  }
  if (!good) {
    // HandlerDisableAsr stops the hardware only when kEnabled is set, so the bit is raised for the
    // call to undo a half-finished start, including the NMI control. The line after the block then
    // stores the real outcome.
    set_state(a, kEnabled, true);
    HandlerDisableAsr(a, timer, x, y, act);
  }
  set_state(a, kEnabled, good);
  return good ? 1 : 0;
}

std::uint8_t HandlerDisableAsr(AsmData* a, std::uint8_t timer, std::uint8_t, std::uint8_t, std::uint8_t act) {
  OSC_OutErr(kMsgTrace, "\n********* DISABLE ASR ************");
  const std::uint8_t s = state(a);
  if ((s & kConfigured) && (s & kInitialised) && (s & kEnabled)) {
    std::uint8_t mechanism = 0, result = 0;
    if (act) {
      if (a->asr.nmi_control) nmi_control(a, timer, 0);
      AsrStartStop(a, timer, 1, &mechanism, &result);
    }
    // When the hardware refuses the stop, the enabled bit stays, so reloads go on for a timer that
    // may still be running.
    set_state(a, kEnabled, act != 0 && result != 1);
    return act != 0 && result == 1 ? 1 : 0;
  }
  set_state(a, kEnabled, false);
  return 1;
}

// A poll does one of two jobs: it acts on a pending request to read the ROM variables again, or it
// reloads an enabled timer. The flag is copied under the lock and the lock dropped, since the
// handlers called below take it themselves.
void HandlerProcessAsr(FtrDispatchRecord* r) {
  OSC_OutErr(kMsgTrace, "\n********* Processing Asr ************");
  AsmData* a = r->data;
  const std::uint8_t timer = r->entry != nullptr ? r->entry->index : 0;
  bool check = false;
  {
    std::lock_guard<std::mutex> g(asr_lock());
    check = a->asr.check_variables != 0;
  }
  if (check) {
    if (AsrCheckEvEnableStatus(a, timer) == 0) {
      HandlerDisableAsr(a, timer, 0, 1, 1);
    } else {
      AsrRetrieveEvInfo(a, timer);
      HandlerEnableAsr(a, timer, 0, 1, 1);
    }
    std::lock_guard<std::mutex> g(asr_lock());
    a->asr.check_variables = 0;
  } else if ((state(a) & (kConfigured | kInitialised | kEnabled)) == (kConfigured | kInitialised | kEnabled)) {
    if (r->entry != nullptr) {
      std::lock_guard<std::mutex> g(asr_lock());
      // Stored before the reload so that the lateness check uses this entry's interval; the
      // multiplier 0x41 means 10 seconds and is stored as 10000.
      a->asr.poll_ms = ConvertMultiplyerToUlong(r->entry->poll_interval) * 1000;
    }
    std::uint8_t mechanism = 0, result = 0;
    AsrStartStop(a, timer, 0, &mechanism, &result);
  }
  r->handled = 1;
}

void HandlerAsrAccelerate(AsmData* a, std::uint32_t seconds) {
  if (a == nullptr || (state(a) & kEnabled) == 0) return;
  // One lock spans the new count and the reload, so no other path can reload the old count in
  // between; hence start_stop_locked and not AsrStartStop, which would lock again. The shortened
  // count also serves later reloads until the variables are read again.
  std::lock_guard<std::mutex> g(asr_lock());
  a->asr.ticks = clamp(a, static_cast<std::uint64_t>(seconds) * 1000 / 128);
  std::uint8_t mechanism = 0, result = 0;
  start_stop_locked(a, 0, 0, &mechanism, &result);
}

// Only leaves a request; HandlerProcessAsr does the reading at its next poll.
void HandlerSetCheckEVFlg(AsmData* a) {
  if (a == nullptr || (state(a) & kInitialised) == 0) return;
  std::lock_guard<std::mutex> g(asr_lock());
  a->asr.check_variables = 1;
}

void AsrNmiCntrl(AsmData* a, std::uint8_t on) {
  if (a != nullptr) nmi_control(a, 0, on);
}

void AsrSetPrivNmiCntrlFlg(AsmData* a, std::uint8_t on, std::uint8_t asic) {
  if (a == nullptr || on != 1) return;
  const HealthItem& item = record(a, 0).item;
  // The request counts only when its number matches the low three bits of byte 22 in the polling
  // slot. The flag is only ever raised here; a call with on other than 1 returns earlier.
  if (asic_timer(item) && (item.slot[kSlotPolling].b[22] & 7) == asic) a->asr.nmi_control = 1;
}

// Answers 1 when there is no instance or I/O base to write to, and 0 once the port was written.
// The lock keeps the write from falling inside a reload.
std::uint8_t kasmc_asr_timer_killed(InstanceData* inst) {
  if (inst == nullptr || inst->io_base == 0) return 1;
  std::lock_guard<std::mutex> g(asr_lock());
  OSC_OutByte(static_cast<std::uint16_t>(inst->io_base + 0x5B), 1);
  return 0;
}

}  // namespace vqxasm
