/*
 * Gives the driver's shared code one set of OSC_ calls for ROM services, ROM variables, shutdown,
 * the event log, time, port and memory access, and message output. Many of them pass straight to
 * kasmw_, kasmevt_ or kasmsmb_ functions, while ROM requests meet in OSC_MakeRomCall and shutdown
 * requests end in shutdown_now. State is reached through pInstanceData, so ROM entries, options
 * and pending shutdowns are there only once it is set. OSC_AbstractOSFuncs must run before a
 * caller goes through OSPtrs, because it is what fills the table.
 */
#include "driver/common/osc.h"
#include "driver/common/smbios.h"

#include <cstring>

#include "driver/common/asmdata.h"
#include "driver/common/evtlog.h"
#include "driver/common/nmi.h"
#include "driver/common/osiml.h"
#include "driver/common/rom.h"
#include "driver/linux/kasmw.h"
#include "platform/iml/iml_store.h"

namespace vqxasm {

// Null until the driver assigns it. The ROM, trace and scheduling paths test for that and fail,
// stay silent or do nothing, so early calls are allowed.
InstanceData* pInstanceData = nullptr;
OSPtrsTable OSPtrs{};

namespace {

RomInterfaces* rom() { return pInstanceData != nullptr ? pInstanceData->rom : nullptr; }

bool trace_on() { return pInstanceData != nullptr && (pInstanceData->options & kOptTrace) != 0; }

std::uint8_t shutdown_now(InstanceData* instance, std::uint32_t reason);

// The countdown's end: the shutdown, unless every condition cleared while
// this call waited for the scheduler's lock.
void shutdown_timer(void* instance) {
  auto* inst = static_cast<InstanceData*>(instance);
  kasmw_lock_shutdown();
  // Pending count and reason are read together under the lock, so the reason belongs to the
  // request that is still live. The lock is released before shutdown_now, which logs and starts
  // the shutdown.
  const bool live = inst->shutdown_pending != 0;
  const std::uint32_t reason = inst->shutdown_reason;
  kasmw_unlock_shutdown();
  if (live) shutdown_now(inst, reason);
}

// Seconds of the power-switch entry's countdown (health data table).
std::uint32_t power_switch_delay() {
  // A delay of 0 makes OSC_ScheduleOSShutdown shut down at once instead of arming the timer, so
  // missing health data means no countdown.
  if (pInstanceData == nullptr || pInstanceData->asm_data == nullptr) return 0;
  return pInstanceData->asm_data->table.u32(kDtPowerSwitchEntry + 5);
}

// Characters that no longer fit are dropped and p never passes end, which lets OSC_vsprintf write
// its terminating zero at p without another check.
void put_char(char*& p, char* end, char c) {
  if (p < end) *p++ = c;
}

// Lower-case hexadecimal, at least width digits.
void hex_digits(std::uint32_t value, int width, char*& p, char* end) {
  static const char digits[] = "0123456789abcdef";
  // Recursing before printing puts the highest digit first. Value 0x2f with width 4 goes down
  // through 0x2, 0 and 0 and prints "002f"; the width only adds zeros and never cuts digits.
  if (value >= 16 || width > 1) hex_digits(value / 16, width - 1, p, end);
  put_char(p, end, digits[value % 16]);
}

}  // namespace

// ---- ROM calls ----

int kasma_rom_call(RomCallRegs* regs, const void* entry, int) {
  torvex::bios::Regs r{};
  r.eax = regs->eax;
  r.ebx = regs->ebx;
  r.ecx = regs->ecx;
  r.edx = regs->edx;
  r.esi = regs->esi;
  r.edi = regs->edi;
  r.es = regs->ds;  // ES is set equal to DS
  r.eflags = regs->eflags;
  // The ROM works on a copy of the registers. Only a call that was made is copied back, so after a
  // failure the caller's values are unchanged.
  const int result = kasmw_rom_call(entry, r, regs->edi_size, regs->esi_size);
  if (result != 0) return result;
  regs->eax = r.eax;
  regs->ebx = r.ebx;
  regs->ecx = r.ecx;
  regs->edx = r.edx;
  regs->esi = r.esi;
  regs->edi = r.edi;
  regs->es = r.es;
  regs->eflags = r.eflags;
  return 0;
}

// Picks the entry point for the call type and makes the call under the ROM lock. The result says
// only whether a call was made: 0 for made, 1 for no usable entry or a failed call. Whether the
// ROM accepted the request is in the carry flag and AH, which the caller must test.
std::uint8_t OSC_MakeRomCall(RomCallRegs* regs, const void* entry, std::uint8_t type) {
  RomInterfaces* r = rom();
  const void* target = nullptr;
  int mode = 0;
  switch (type) {
    case kRomCallInt15:
      if (r == nullptr) break;
      // When this bit is set only evs_entry will do. If that is null there is no fallback to
      // int15_entry, and the call fails with 1.
      if ((r->rom_environment[1] & 0x10) != 0) {
        if (r->evs_entry != nullptr) target = r->evs_entry;
      } else {
        target = r->int15_entry;
        mode = 1;
      }
      break;
    case kRomCallDirect:
      // The one type that needs no ROM data from pInstanceData; the caller supplies the entry, as
      // OSC_CRURequest does with cru_copy.
      target = entry;
      break;
    case kRomCallEnv:
      if (r == nullptr) break;
      // Here evs_entry wins whenever it exists, whatever the environment bits say. The bit in
      // rom_environment[2] matters only for the fallback to int15_entry.
      if (r->evs_entry != nullptr) {
        target = r->evs_entry;
      } else if ((r->rom_environment[2] & 0x04) == 0) {
        target = r->int15_entry;
        mode = 1;
      }
      break;
    default:
      break;
  }
  if (target == nullptr) return 1;
  // Inside the NMI handler the interrupted code may hold the ROM lock; every
  // other caller takes it, also once an NMI has come and gone.
  const bool lock = !kasmc_in_nmi_handler();
  // The decision was stored once, so lock and unlock match even if the handler state changes
  // during the call.
  if (lock) kasmw_lock_rom();
  const int made = kasma_rom_call(regs, target, mode);
  if (lock) kasmw_unlock_rom();
  return made == 0 ? 0 : 1;
}

// D8A4h (read) or D8A5h (write) of one variable, with the sizes of both
// buffers; 0 when the ROM did it.
static std::uint8_t ev_call(std::uint32_t function, const char* name, const void* buffer, std::uint32_t size) {
  RomInterfaces* r = rom();
  // This bit refuses variable access even when evs_entry exists, which the kRomCallEnv choice
  // alone would allow. A null r is let through, since OSC_MakeRomCall then finds no target and
  // reports the failure.
  if (r != nullptr && (r->rom_environment[2] & 0x04) != 0) return 1;
  RomCallRegs regs;
  regs.eax = function;
  regs.ecx = size;
  regs.esi = reinterpret_cast<std::uint64_t>(name);
  // The length counts the terminating zero, so a six-letter name is passed as 7 bytes.
  regs.esi_size = static_cast<std::uint32_t>(std::strlen(name) + 1);
  regs.edi = reinterpret_cast<std::uint64_t>(buffer);
  regs.edi_size = size;
  if (OSC_MakeRomCall(&regs, nullptr, kRomCallEnv) != 0) return 1;
  return regs.carry() || regs.ah() != 0 ? 1 : 0;
}

// Returns 0 on success and 1 on failure, the reverse of OSC_GetEvAsrStruct and OSC_GetEvAsrEnable
// below. The size the ROM hands back is not reported.
std::uint8_t OSC_GetEV(const char* name, void* buffer, std::uint32_t size) { return ev_call(0xD8A4, name, buffer, size); }

std::uint8_t OSC_SetEV(const char* name, const void* buffer, std::uint32_t size) {
  return ev_call(0xD8A5, name, buffer, size);
}

// A call that could not be made answers 0 (failure), like a refused one.
std::uint8_t OSC_EccNmiRomCall(std::uint8_t subfunction, void* buffer, std::uint32_t size) {
  RomCallRegs regs;
  regs.eax = 0xD8A3;
  regs.esi = reinterpret_cast<std::uint64_t>(buffer);
  regs.esi_size = size;
  // Subfunctions 4 and 0xF0 are recoded before BH and BL are joined into EBX. Subfunction 1 gives
  // 0x0001, 2 gives 0x2002, 4 gives 0x2000 and 0xF0 gives 0x3000; bit 0x20 of BH is set for
  // everything except BL 1.
  std::uint8_t bl = subfunction, bh = 0;
  if (subfunction == 4) {
    bl = 0;
  } else if (subfunction == 0xF0) {
    bl = 0;
    bh = 0x10;
  }
  if (bl != 1) bh |= 0x20;
  regs.ebx = static_cast<std::uint32_t>(bh) << 8 | bl;
  if (OSC_MakeRomCall(&regs, nullptr, kRomCallInt15) != 0) return 0;
  return !regs.carry() && regs.ah() == 0 ? 1 : 0;
}

std::uint8_t OSC_CRURequest(RomCallRegs* regs) {
  RomInterfaces* r = rom();
  if (r == nullptr || r->cru_copy == nullptr) {
    // Bit 0 of EFLAGS is carry, so a caller that looks only at the registers also sees the request
    // as failed.
    regs->eflags |= 1;
    return 0;
  }
  // A result of 1 means the call was made; the outcome of the request itself is in regs.
  return OSC_MakeRomCall(regs, r->cru_copy, kRomCallDirect) == 0 ? 1 : 0;
}

std::uint8_t OSC_GetEAAS() {
  std::uint8_t v[6] = {};
  // An unreadable variable answers 1, the same as a variable whose lowest bit is set.
  if (OSC_GetEV("JXHCSM", v, sizeof v) != 0) return 1;
  return (v[0] & 1) != 0 ? 1 : 0;
}

std::uint8_t OSC_GetEvAsrStruct(void* buffer, std::uint32_t size) {
  return OSC_GetEV("JXHCPR", buffer, size) == 0 ? 1 : 0;
}

std::uint8_t OSC_GetEvAsrEnable(std::uint8_t* out) {
  std::uint8_t v = 0;
  // On failure *out keeps its old value, so callers must check the result before using it. The
  // variable holds a character: '1' means enabled, and other values, a binary 1 included, give 0.
  if (OSC_GetEV("JXHSTS", &v, 1) != 0) {
    if (trace_on()) OSC_OutErr(kMsgWarning, "Can not get JXHSTS!");
    return 0;
  }
  *out = v == '1' ? 1 : 0;
  return 1;
}

// Writes the two texts independently, so a failure of the first does not stop the second, and
// returns 1 if either failed. An empty text is skipped, which leaves the ROM's present variable as
// it is. The whole array is written, not just the text up to its zero.
std::uint8_t OSC_SetAssetTagsEVs() {
  if (pInstanceData == nullptr) return 1;
  std::uint8_t result = 0;
  if (pInstanceData->asset_text1[0] != 0 &&
      OSC_SetEV("JXHLS1", pInstanceData->asset_text1, sizeof pInstanceData->asset_text1) != 0) {
    OSC_OutErr(kMsgWarning, "Unable to set JXHLS1 EV\n");
    result = 1;
  }
  if (pInstanceData->asset_text2[0] != 0 &&
      OSC_SetEV("JXHLS3", pInstanceData->asset_text2, sizeof pInstanceData->asset_text2) != 0) {
    OSC_OutErr(kMsgWarning, "Unable to set JXHLS3 EV\n");
    result = 1;
  }
  return result;
}

// ---- shutdown ----

// The delay, the reason and the count of pending requests are shared by the
// event thread, the shutdown timer and the NMI path: they change under the
// scheduler's lock, which also orders arming and cancelling the countdown.
void OSC_ScheduleOSShutdown(std::uint32_t, std::uint32_t reason) {
  InstanceData* inst = pInstanceData;
  if (inst == nullptr) return;
  // What to do is decided under the lock but, apart from arming and cancelling the timer, done
  // after it is released. shutdown_now and the messages therefore run without the lock.
  enum { kNothing, kCancelled, kCountdown, kNow } act = kNothing;
  kasmw_lock_shutdown();
  // These reasons replace the stored delay and reason even if a countdown is already running. Only
  // the power switch can have a delay; the other two go straight to kNow.
  if (reason == kShutdownVrm || reason == kShutdownPowerSwitch || reason == kShutdownImmediate) {
    inst->shutdown_delay = reason == kShutdownPowerSwitch ? power_switch_delay() : 0;
    inst->shutdown_reason = reason;
    inst->shutdown_pending += 1;
    act = inst->shutdown_delay != 0 ? kCountdown : kNow;
  } else if (reason == kShutdownNormal1 || reason == kShutdownNormal2) {
    // Each return to normal takes back one request, and only the last cancels. With fan and
    // overheat both pending the count is 2: the first normal report makes it 1 and the countdown
    // goes on, the second makes it 0. The zero test keeps a stray normal report from wrapping the
    // unsigned count.
    if (inst->shutdown_pending != 0 && --inst->shutdown_pending == 0) {
      kasmw_cancel_timeout(kTimerShutdown);
      act = kCancelled;
    }
  } else if (inst->shutdown_pending == 0) {
    inst->shutdown_delay = 60;
    inst->shutdown_reason = reason;
    inst->shutdown_pending = 1;
    act = kCountdown;
  } else {
    // A further condition only adds to the count. The countdown keeps its first reason and is not
    // started again, so repeated reports cannot put the shutdown off.
    inst->shutdown_pending += 1;
  }
  const std::uint32_t delay = inst->shutdown_delay;
  // The timer takes microseconds: the usual 60 seconds become 60,000,000.
  if (act == kCountdown) kasmw_timeout(shutdown_timer, inst, delay * 1000000u, kTimerShutdown);
  kasmw_unlock_shutdown();
  switch (act) {
    case kCancelled:
      OSC_OutErr(kMsgWarning,
                 "The system is now operating within normal parameters.\n         The Automatic Operating System "
                 "Shutdown has been cancelled.\n");
      break;
    case kCountdown:
      OSC_OutErr(kMsgWarning,
                 "Automatic Operating System Shutdown to take place in %d seconds\n         unless system is returned to "
                 "a normal operating environment.\n",
                 static_cast<int>(delay));
      break;
    case kNow:
      shutdown_now(inst, reason);
      break;
    default:
      break;
  }
}

// Skips any countdown. The reason is stored before the shutdown starts, so shutdown_timer and
// OSC_ShutdownRequiredNow read the same one afterwards.
void OSC_RequestShutdownNow(InstanceData* instance, std::uint32_t reason) {
  if (instance == nullptr) return;
  kasmw_lock_shutdown();
  instance->shutdown_reason = reason;
  instance->shutdown_pending += 1;
  kasmw_unlock_shutdown();
  shutdown_now(instance, reason);
}

// Acts on the reason stored last and passes on the result of shutdown_now, which is 0 when that
// reason has no case there.
std::uint8_t OSC_ShutdownRequiredNow(InstanceData* instance) {
  if (instance == nullptr) return 0;
  kasmw_lock_shutdown();
  const std::uint32_t reason = instance->shutdown_reason;
  kasmw_unlock_shutdown();
  return shutdown_now(instance, reason);
}

namespace {

// Turns a reason into instance flags, a message, an optional log record and the graceful shutdown.
// Returns 1 for fan, overheat, VRM and power switch, 2 for immediate and ASR, and 0, with nothing
// done, for other reasons. It does not take the scheduler's lock, and its callers release it
// first.
std::uint8_t shutdown_now(InstanceData* instance, std::uint32_t reason) {
  std::uint32_t flags = 0;
  const char* message = nullptr;
  int data = -1;  // the event-log record's first free-data byte, -1: no record
  std::uint8_t result = 0;
  switch (reason) {
    case kShutdownFan:
      flags = 0x04, message = "Automatic Operating System Shutdown Initiated Due to Fan Failure", data = 1, result = 1;
      break;
    case kShutdownOverheat:
      flags = 0x04, message = "Automatic Operating System Shutdown Initiated Due to Overheat Condition", data = 2,
      result = 1;
      break;
    case kShutdownVrm:
      flags = 0x04, message = "Automatic Operating System Shutdown Initiated Due to VRM Failure", data = 3, result = 1;
      break;
    case kShutdownPowerSwitch:
      // Byte 0 is a real record here, which is why "no record" has to be -1 and the test below is
      // data >= 0.
      flags = 0x14, data = 0, result = 1;
      break;
    case kShutdownImmediate:
      flags = 0x0C, result = 2;
      break;
    case kShutdownAsr:
      flags = 0x24, message = "Attempting to shutdown due to ASR timer expiration!\n", result = 2;
      AsrNmiCntrl(instance->asm_data, 0);
      HandlerAsrAccelerate(instance->asm_data, 120);
      break;
    default:
      return 0;
  }
  instance->set(flags);
  if (message != nullptr) OSC_OutErr(kMsgWarning, "%s", message);
  if (data >= 0) {
    EventLogEntry e{};
    e.length = 29;
    e.severity = 9;
    e.event_class = 14;
    e.code = 2;
    e.data[0] = static_cast<std::uint8_t>(data);
    // The result is ignored on purpose of order: a record that cannot be written does not hold
    // back the shutdown that follows.
    kasmevt_iml_log(EVT_OP_ADD, 447, 0, &e);
  }
  if (result != 0) kasmw_graceful_shutdown();
  return result;
}

}  // namespace

// ---- event log and time ----

// Adds the entry (with match flags, a matching entry is counted instead).
// The event records mark the entry a repair ends through OSC_ImlModify first,
// with the part data they kept; this adds what that could not mark.
std::int32_t OSC_ImlLog(EventLogEntry* entry, std::uint16_t value) {
  const std::uint32_t r = kasmevt_iml_log(EVT_OP_ADD, value, entry->number, entry);
  // The number is read after the call, so one the log stores in the entry is the one returned.
  return r == 0 ? static_cast<std::int32_t>(entry->number) : -1;
}

// A mark succeeds only when it found its entry and marked it; otherwise the
// entry comes back as it was given (the mark reads the old one into it). The
// entry under the number must still be about the same part: its free data
// name it as the given entry's do (another part's entry of the same class and
// code may hold the number after a clear the driver did not see).
std::int32_t OSC_ImlModify(EventLogEntry* entry) {
  if (entry->number == kNoEntry) return -1;
  const EventLogEntry given = *entry;
  bool marked = false;
  const std::uint32_t r = kasmevt_iml_log(EVT_OP_MARK, entry->severity, entry->number, entry, &marked,
                                          OsimlPartDataLength(entry->event_class, entry->code));
  // A result of 0 alone is not enough, because the call can succeed without having marked
  // anything.
  if (r == 0 && marked) return static_cast<std::int32_t>(entry->number);
  *entry = given;
  return -1;
}

bool OSC_ImlReadAll(std::vector<std::uint8_t>& log) {
  // The room offered is the area's length word, at most 0xFFFF bytes: more
  // than a log of 16-bit addresses can hold, so one call always fits.
  log.assign(0xFFFF, 0);
  // Sets the length word in the first two bytes to 0xFFFF, the room on offer.
  log[0] = log[1] = 0xFF;
  std::uint32_t used = 0;
  // The check of used against the buffer keeps the resize below from growing the log with bytes
  // that were never read. On failure the caller gets an empty vector.
  if (kasmevt_iml_log_area(EVT_OP_READ_ALL, 0, 0, log.data(), log.size(), &used) != 0 || used > log.size()) {
    log.clear();
    return false;
  }
  log.resize(used);
  return true;
}

std::uint8_t OSC_ImlDisplay(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return kasmevt_os_specific_log(a, b, c, static_cast<std::uint8_t>(d));
}

std::uint8_t OSC_ImlGetDate(std::uint8_t* out) {
  OSC_calculate_date_time(out, kasmw_get_seconds_from_jan11970(), pInstanceData);
  return 1;
}

std::uint8_t OSC_GetTimeSecResolution(std::uint32_t* out) {
  *out = kasmw_get_seconds_from_jan11970();
  return 1;
}

// The Gregorian leap-year rule: 2000 and 2024 are leap years, 2100 is not.
bool OSC_is_lunar_year(std::uint32_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// Writes six bytes: century, year in the century, month, day, hour and minute; seconds are
// dropped. For 951782400 with no offset, 11016 days less the 10957 up to 2000 leave 59, January
// takes 31, and 28 is below February's 29, so the result is 20, 0, 2, 29, 0, 0.
void OSC_calculate_date_time(std::uint8_t* out, std::uint32_t seconds, const InstanceData* instance) {
  // The sum is 64 bits wide, so a negative local offset cannot wrap; a time before 1970 becomes
  // the start of 1970.
  std::int64_t t = static_cast<std::int64_t>(seconds) + (instance != nullptr ? instance->local_offset : 0);
  if (t < 0) t = 0;
  std::int64_t days = t / 86400;
  const std::int64_t rest = t % 86400;
  std::uint32_t year = 1970;
  for (;;) {
    const int in_year = OSC_is_lunar_year(year) ? 366 : 365;
    if (days < in_year) break;
    days -= in_year;
    ++year;
  }
  static const int kMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int month = 0;
  // days is already less than the length of the year, so the loop leaves through the break and
  // month stays within 0 to 11.
  for (; month < 12; ++month) {
    const int len = kMonth[month] + (month == 1 && OSC_is_lunar_year(year) ? 1 : 0);
    if (days < len) break;
    days -= len;
  }
  out[0] = static_cast<std::uint8_t>(year / 100);
  out[1] = static_cast<std::uint8_t>(year % 100);
  out[2] = static_cast<std::uint8_t>(month + 1);
  out[3] = static_cast<std::uint8_t>(days + 1);
  out[4] = static_cast<std::uint8_t>(rest / 3600);
  out[5] = static_cast<std::uint8_t>(rest % 3600 / 60);
}

// ---- forwarders ----

void OSC_MicroDelay(std::uint32_t microseconds) { kasmw_microdelay(microseconds); }
// Waits like OSC_MicroDelay and ignores the first two arguments; nothing is scheduled.
void OSC_TimeOut(std::uint32_t, std::uint32_t, std::uint32_t microseconds) { kasmw_microdelay(microseconds); }
void OSC_memcpy(void* to, const void* from, std::size_t n) { kasmw_memcpy(to, from, n); }
int OSC_memcmp(const void* a, const void* b, std::size_t n) {
  return kasmw_strncmp(static_cast<const char*>(a), static_cast<const char*>(b), n);
}
void OSC_memset(void* to, int value, std::size_t n) { kasmw_memset(to, value, n); }
void OSC_memzero(void* to, std::size_t n) { kasmw_memzero(to, n); }
char* OSC_strcpy(char* to, const char* from) { return kasmw_strcpy(to, from); }
char* OSC_strcat(char* to, const char* from) { return kasmw_strcat(to, from); }
std::size_t OSC_strlen(const char* s) { return kasmw_strlen(s); }
std::uint8_t OSC_InByte(std::uint16_t port) { return kasmw_read_byte(port); }
std::uint16_t OSC_InWord(std::uint16_t port) { return kasmw_read_word(port); }
std::uint32_t OSC_InDword(std::uint16_t port) { return kasmw_read_dword(port); }
void OSC_OutByte(std::uint16_t port, std::uint8_t value) { kasmw_write_byte(port, value); }
void OSC_OutWord(std::uint16_t port, std::uint16_t value) { kasmw_write_word(port, value); }
void OSC_OutDword(std::uint16_t port, std::uint32_t value) { kasmw_write_dword(port, value); }
std::uint8_t OSC_InByteMem(const void* addr) { return kasmw_in_byte_mem(addr); }
std::uint16_t OSC_InWordMem(const void* addr) { return kasmw_in_word_mem(addr); }
std::uint32_t OSC_InDwordMem(const void* addr) { return kasmw_in_dword_mem(addr); }
void OSC_OutByteMem(void* addr, std::uint8_t value) { kasmw_out_byte_mem(addr, value); }
void OSC_OutWordMem(void* addr, std::uint16_t value) { kasmw_out_word_mem(addr, value); }
void OSC_OutDwordMem(void* addr, std::uint32_t value) { kasmw_out_dword_mem(addr, value); }
void* OSC_Map32BitPhys(std::uint32_t phys, std::uint32_t length) { return kasmw_map32_bit_phys(phys, length); }
// The length is part of the signature only; unmapping goes by the address.
void OSC_UnMap32BitPhys(void* addr, std::uint32_t) { kasmw_unmap32_bit_phys(addr); }
void* OSC_Malloc(std::size_t size) { return kasmw_malloc(size); }
void OSC_Free(void* block, std::size_t size) { kasmw_free(block, size); }
std::uint8_t OSC_SMBIOSIsAvailable() { return kasmsmb_is_SMBIOS_available(pInstanceData); }
std::uint8_t OSC_CountSMBIOSRecordsByType(std::uint8_t type) { return kasmsmb_count_records_by_type(type, pInstanceData); }
std::uint8_t OSC_GetSMBIOSRecordByType(std::uint8_t type, std::uint16_t n, const std::uint8_t** record) {
  return kasmsmb_get_record_by_type(type, n, record, pInstanceData);
}
void OSC_Port84() {}
std::uint8_t OSC_AddMemory() { return 1; }

// ---- messages and formatting ----

void OSC_OutErr(std::uint8_t code, const char* format, ...) {
  if (format == nullptr) return;
  // The low four bits must be 0, 1, 4 or 5 and the high four choose the level. Code 0x31 prints as
  // a warning, while 0x32 and 0x51 are dropped.
  const unsigned low = code & 0x0F, high = code >> 4;
  if ((low != 0 && low != 1 && low != 4 && low != 5) || high >= 5) return;
  int level;
  if (high <= 1) {
    // High values 0 and 1 print only with tracing on, so they are also silent while pInstanceData
    // is null.
    if (!trace_on()) return;
    level = kPrintDebug;
  } else {
    level = high == 2 ? kPrintNotice : high == 3 ? kPrintWarning : kPrintCritical;
  }
  va_list args;
  va_start(args, format);
  kasmw_vprintf(level, format, args);
  va_end(args);
}

// A small formatter that knows %s, %x, %d and %%. Output that does not fit is cut, and the zero is
// still written. The result counts the characters stored, not the length the full text would have
// had, so it cannot show that text was lost. Any other conversion prints nothing and takes no
// argument.
std::size_t OSC_vsprintf(char* out, std::size_t size, const char* format, va_list args) {
  if (out == nullptr || size == 0) return 0;
  char* p = out;
  char* const end = out + size - 1;  // room for the terminating zero
  for (const char* f = format; *f != '\0'; ++f) {
    // Handles a backslash and letter that stand in the text as two characters; escapes the
    // compiler already converted pass through as ordinary characters. A "\0" pair stores a zero
    // and formatting goes on, so the returned count can exceed strlen.
    if (*f == '\\' && (f[1] == '0' || f[1] == 'b' || f[1] == 'n' || f[1] == 't')) {
      ++f;
      put_char(p, end, *f == '0' ? '\0' : *f == 'b' ? '\b' : *f == 'n' ? '\n' : '\t');
      continue;
    }
    if (*f != '%') {
      put_char(p, end, *f);
      continue;
    }
    int width = 0;
    ++f;
    for (; *f != '\0'; ++f) {
      // Flags are skipped rather than obeyed: "%-8s" and "%8s" both pad on the right to 8. The
      // width is a minimum and never shortens a string.
      if (*f >= '0' && *f <= '9')
        width = width * 10 + (*f - '0');
      else if (*f != '-' && *f != '.' && *f != 'l')
        break;
    }
    if (*f == '\0') break;  // a "%" at the end ends the output
    if (*f == '%') {
      put_char(p, end, '%');
    } else if (*f == 's') {
      const char* s = va_arg(args, const char*);
      int n = 0;
      // A null string prints as an empty one, padding included.
      for (; s != nullptr && *s != '\0'; ++s, ++n) put_char(p, end, *s);
      for (; n < width; ++n) put_char(p, end, ' ');
    } else if (*f == 'x') {
      hex_digits(va_arg(args, unsigned), width, p, end);
    } else if (*f == 'd') {
      const int v = va_arg(args, int);
      char digits[16];
      int n = 0;
      // Widening before the negation lets the smallest int, -2147483648, be turned positive
      // without overflow.
      long long a = v < 0 ? -static_cast<long long>(v) : v;
      // Digits are collected lowest first and printed backwards; the loop runs at least once so
      // that 0 prints "0". For -42 with width 5 the length is 3, giving two spaces, the sign and
      // then 42.
      do {
        digits[n++] = static_cast<char>('0' + a % 10);
        a /= 10;
      } while (a > 0);
      const int len = n + (v < 0 ? 1 : 0);
      for (int i = len; i < width; ++i) put_char(p, end, ' ');
      if (v < 0) put_char(p, end, '-');
      while (n > 0) put_char(p, end, digits[--n]);
    }
  }
  *p = '\0';
  return static_cast<std::size_t>(p - out);
}

std::size_t OSC_sprintf(char* out, std::size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::size_t n = OSC_vsprintf(out, size, format, args);
  va_end(args);
  return n;
}

// Fills a local table and copies it to OSPtrs in one assignment at the end. A new entry in
// OSPtrsTable needs its line here too, or the assignment leaves it at its initial value.
void OSC_AbstractOSFuncs() {
  OSPtrsTable t{};
  t.MicroDelay = OSC_MicroDelay;
  t.TimeOut = OSC_TimeOut;
  t.memcpy = OSC_memcpy;
  t.memcmp = OSC_memcmp;
  t.memset = OSC_memset;
  t.strcpy = OSC_strcpy;
  t.strcat = OSC_strcat;
  t.strlen = OSC_strlen;
  t.memzero = OSC_memzero;
  t.InByte = OSC_InByte;
  t.InWord = OSC_InWord;
  t.InDword = OSC_InDword;
  t.OutByte = OSC_OutByte;
  t.OutWord = OSC_OutWord;
  t.OutDword = OSC_OutDword;
  t.ScheduleOSShutdown = OSC_ScheduleOSShutdown;
  t.GetEAAS = OSC_GetEAAS;
  t.GetEvAsrStruct = OSC_GetEvAsrStruct;
  t.GetEvAsrEnable = OSC_GetEvAsrEnable;
  t.CRURequest = OSC_CRURequest;
  t.ImlLog = OSC_ImlLog;
  t.ImlModify = OSC_ImlModify;
  t.ImlGetDate = OSC_ImlGetDate;
  t.GetTimeSecResolution = OSC_GetTimeSecResolution;
  t.ImlDisplay = OSC_ImlDisplay;
  t.EccNmiRomCall = OSC_EccNmiRomCall;
  t.OutErr = OSC_OutErr;
  t.Port84 = OSC_Port84;
  t.SMBIOSIsAvailable = OSC_SMBIOSIsAvailable;
  t.CountSMBIOSRecordsByType = OSC_CountSMBIOSRecordsByType;
  t.GetSMBIOSRecordByType = OSC_GetSMBIOSRecordByType;
  t.AddMemory = OSC_AddMemory;
  t.InByteMem = OSC_InByteMem;
  t.InWordMem = OSC_InWordMem;
  t.InDwordMem = OSC_InDwordMem;
  t.OutByteMem = OSC_OutByteMem;
  t.OutWordMem = OSC_OutWordMem;
  t.OutDwordMem = OSC_OutDwordMem;
  t.Map32BitPhys = OSC_Map32BitPhys;
  t.UnMap32BitPhys = OSC_UnMap32BitPhys;
  t.Malloc = OSC_Malloc;
  t.Free = OSC_Free;
  t.SetAssetTagsEVs = OSC_SetAssetTagsEVs;
  t.SetEV = OSC_SetEV;
  t.GetEV = OSC_GetEV;
  OSPtrs = t;
}

}  // namespace vqxasm
