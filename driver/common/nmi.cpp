// Non-maskable interrupts: the handler, the ROM's NMI source record and its
// decoding into event-log entries and messages; the power-off path at reboot.
#include <cstring>

#include "driver/common/asmdata.h"
#include "driver/common/kasmc.h"
#include "driver/common/nmi.h"
#include "driver/common/mca.h"
#include "driver/common/osc.h"
#include "driver/common/rom.h"
#include "driver/linux/kasmw.h"
#include "platform/kernel/kernel.h"

namespace vqxasm {

namespace k = torvex::kernel;

// The fields are packed from the low bits of byte 1 upwards: five bits of hour, five of day, four
// of month and seven of year, so day and year each cross a byte boundary. Bytes CE 8D 06 give hour
// 14, day 6 | 1 << 3 = 14, month 3 and year 2 | 6 << 2 = 26.
NmiDate nmi_date(const std::uint8_t* record) {
  NmiDate d;
  d.hour = record[1] & 0x1F;
  d.day = (record[1] >> 5) | (record[2] & 0x03) << 3;
  d.month = (record[2] >> 2) & 0x0F;
  const unsigned year = (record[2] >> 6) | (record[3] & 0x1F) << 2;
  // The seven-bit year turns at 98: 98 becomes 1998 and 26 becomes 2026. With day 0 the year stays
  // raw, so an all-zero record prints 0/0/0.
  d.year = d.day != 0 ? (year >= 98 ? 1900 + year : 2000 + year) : year;
  return d;
}

namespace {

// The length is the caller's word and is not derived from n: source 6 passes 32 with no free data.
// The entry starts zeroed, so whatever the length covers beyond the n copied bytes goes out as
// zero, and n is cut to the room in the entry.
void log_entry(std::uint16_t length, std::uint16_t cls, std::uint16_t code, const std::uint8_t* free_data, std::size_t n) {
  EventLogEntry e{};
  e.length = length;
  e.severity = 15;
  e.event_class = cls;
  e.code = code;
  if (n > sizeof e.data) n = sizeof e.data;
  if (n > 0) std::memcpy(e.data, free_data, n);
  // The result is not looked at: a log that refuses the entry changes neither the message nor the
  // verdict.
  kasmevt_iml_log(EVT_OP_ADD, 447, 0, &e);
}

}  // namespace

// The record must have room for the eight bytes the ROM is told of. Failure shows either as a
// nonzero call result or as the carry flag, and both give 1; the caller then puts its own marker
// in byte 0.
int kasmc_get_nmi_source(std::uint8_t* record, InstanceData*) {
  RomCallRegs regs;
  regs.eax = 0xD8A3;
  regs.ebx = 0x2000;
  regs.esi = reinterpret_cast<std::uint64_t>(record);
  regs.esi_size = 8;
  if (OSC_MakeRomCall(&regs, nullptr, kRomCallInt15) != 0 || regs.carry()) return 1;
  return 0;
}

int kasmc_log_nmi_error(const std::uint8_t* r, InstanceData* inst) {
  // Once a recovery shutdown is under way the verdict is to continue, since a panic would cut that
  // shutdown short. Nothing is decoded or logged then.
  if (inst->has(kFlagAsrShutdown)) return 1;
  // Bit 7 is dropped for the decoding, so 0x81 is source 1, but the test for 0xFF and the unknown
  // case below use the raw byte.
  const std::uint8_t code = r[0] & 0x7F;
  const NmiDate d = nmi_date(r);
  std::uint32_t data;
  // These four bytes overlap the single ones used below (r[7] is the top byte on a little-endian
  // machine); the source decides which reading applies.
  std::memcpy(&data, r + 4, 4);
  const int cpu = r[7] + 1;
  std::uint8_t fd[48] = {};
  auto crit = [](const char* format, auto... args) { OSC_OutErr(kMsgCritical, format, args...); };
  // 0xFF is the marker kasmc_common_nmi_hndlr stores when the ROM gave no record, so no date is
  // printed. Verdict 0 ends in the last panic of kasm_nmi.
  if (r[0] == 0xFF) {
    log_entry(32, 20, 1, fd, 0);
    crit("Unrecoverable Non-Maskable Interrupt (NMI) error\n");
    return 0;
  }
  // Sources whose message names only the date (length 0: no log entry).
  static const struct {
    std::uint8_t code;
    std::uint16_t length, cls, entry_code;
    const char* text;
  } kDateOnly[] = {
      {3, 32, 7, 2, "NMI - Expansion bus slave timeout - Hour %d - %d/%d/%d\n"},
      {4, 32, 7, 3, "NMI - Expansion board error - Hour %d - %d/%d/%d\n"},
      {5, 32, 7, 4, "NMI - Expansion bus arbitration error - Hour %d - %d/%d/%d\n"},
      {8, 0, 0, 0, "NMI - System concurrency error - Hour %d - %d/%d/%d\n"},
      {39, 28, 14, 4, "NMI - Dump Switch has been pressed - Hour %d - %d/%d/%d\n"},
      {42, 28, 14, 6, "NMI - Virtual Dump Switch has been pressed - Hour %d - %d/%d/%d\n"},
  };
  for (const auto& s : kDateOnly) {
    if (s.code != code) continue;
    if (s.length != 0) log_entry(s.length, s.cls, s.entry_code, fd, 0);
    crit(s.text, d.hour, d.month, d.day, d.year);
    return 2;
  }
  switch (code) {
    case 1:
      fd[0] = r[4];
      fd[1] = r[5];
      log_entry(32, 3, 2, fd, 3);
      crit("NMI - Uncorrectable memory error - Hour %d - %d/%d/%d\nSlot:  %d   Module  %d", d.hour, d.month, d.day,
           d.year, r[4], r[5]);
      return 2;
    case 2:
      fd[0] = r[7];
      log_entry(32, 7, 1, fd, 1);
      crit("NMI - Expansion bus master timeout (Slot %d) Hour %d - %d/%d/%d\n", r[7], d.hour, d.month, d.day, d.year);
      return 2;
    case 6:
      log_entry(32, 14, 1, fd, 0);
      crit("NMI - Processor cache parity error (CPU %d) Hour %d - %d/%d/%d\n", cpu, d.hour, d.month, d.day, d.year);
      return 2;
    case 7:
    case 14:
    case 15:
    case 16:
    case 17:
    case 18: {
      // Indexed by the source itself, hence 19 places for a highest source of 18. Only the case
      // labels above keep the empty places from being used: a new label needs its text here, or a
      // null format reaches OSC_OutErr.
      static const char* const kText[19] = {
          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
          "NMI - Processor parity error (CPU %d) Hour %d - %d/%d/%d\n",
          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
          "NMI - Processor internal error 1 (CPU %d) Hour %d - %d/%d/%d",
          "NMI - Processor address error 1 (CPU %d) Hour %d - %d/%d/%d",
          "NMI - Processor internal error 2 (CPU %d) Hour %d - %d/%d/%d",
          "NMI - Processor address error 2 (CPU %d) Hour %d - %d/%d/%d\n",
          "NMI - Processor local error (CPU %d) Hour %d - %d/%d/%d"};
      fd[0] = r[5];
      fd[1] = r[4];
      // These six sources share class 5 code 2, so this byte is what tells their entries apart.
      fd[2] = code;
      log_entry(32, 5, 2, fd, 3);
      crit(kText[code], cpu, d.hour, d.month, d.day, d.year);
      return 2;
    }
    case 19:
      crit("NMI - Failsafe timer expiration (CPU %d) Hour %d - %d/%d/%d\n", cpu, d.hour, d.month, d.day, d.year);
      return 2;
    case 20:
      crit("NMI - Software generated interrupt (CPU %d) Hour %d - %d/%d/%d", cpu, d.hour, d.month, d.day, d.year);
      return 2;
    case 27: {
      static const char kAlert[] = " (kasm device driver alerted)";
      log_entry(71, 13, 2, reinterpret_cast<const std::uint8_t*>(kAlert), sizeof kAlert);
      OSC_OutErr(kMsgWarning, "NMI - Automatic Server Recovery timer expiration - Hour %d - %d/%d/%d\n", d.hour,
                 d.month, d.day, d.year);
      // The option word is the record's source data: 1 alone asks for a system dump.
      if (data == 1) {
        HandlerAsrAccelerate(inst->asm_data, 300);
        crit("ASR is configured to perform a System Dump!Hour %d - %d/%d/%d\n", d.hour, d.month, d.day, d.year);
        return 2;
      }
      // The shutdown needs a running system, so the verdict must be 1. The dump branch above
      // returns 2 instead, which makes kasm_nmi panic.
      HandlerAsrAccelerate(inst->asm_data, 180);
      OSC_RequestShutdownNow(inst, kShutdownAsr);
      return 1;
    }
    case 32:
      fd[0] = 1;
      fd[4] = r[7];
      // The last two bytes hold a PCI address: the bus in r[7], then five bits of device and three
      // of function in r[6]. With r[6] = 0x1A and r[7] = 2 this is bus 2, device 3, function 2.
      fd[5] = static_cast<std::uint8_t>((data >> 19) & 0x1F);
      fd[6] = r[6] & 7;
      log_entry(35, 8, 1, fd, 7);
      crit("NMI - PCI Bus parity error (Bus %d, dev %d, func %d) Hour %d - %d/%d/%d\n", r[7],
           static_cast<int>((data >> 19) & 0x1F), r[6] & 7, d.hour, d.month, d.day, d.year);
      return 2;
    case 35:
      fd[0] = r[4];
      log_entry(32, 6, 1, fd, 1);
      if (r[4] & 1)
        crit("NMI (BERR) - Data Parity Error  - Hour %d - %d/%d/%d\n", d.hour, d.month, d.day, d.year);
      else
        crit("NMI (BERR) - Address Parity Error  - Hour %d - %d/%d/%d\n", d.hour, d.month, d.day, d.year);
      return 2;
    case 38:
      fd[0] = r[6];
      log_entry(29, 4, 1, fd, 1);
      crit("NMI - System Tag RAM failure - Hour %d - %d/%d/%d\n", d.hour, d.month, d.day, d.year);
      return 2;
    case 40:
      std::memcpy(fd, r + 4, 4);
      log_entry(32, 6, 2, fd, 4);
      crit("NMI - Intermodule Bus Error (0x%x) Hour %d - %d/%d/%d\n", data, d.hour, d.month, d.day, d.year);
      return 2;
    default:
      fd[0] = r[0];
      log_entry(30, 20, 1, fd, 1);
      crit("Unknown Non-Maskable Interrupt (NMI) error (0x%x) Hour %d - %d/%d/%d\n", r[0], d.hour, d.month, d.day,
           d.year);
      return 0;
  }
}

namespace {
thread_local bool in_nmi_handler = false;
}  // namespace

bool kasmc_in_nmi_handler() { return in_nmi_handler; }

int kasmc_common_nmi_hndlr(InstanceData* inst) {
  // Set before the ROM is asked, so that an NMI arriving during the decoding is taken as nested by
  // kasm_nmi.
  inst->set(kFlagInNmi);
  // The destructor runs only after the return expression has been evaluated, so the ROM calls made
  // while logging still count as the handler's.
  struct Scope {
    Scope() { in_nmi_handler = true; }
    ~Scope() { in_nmi_handler = false; }
  } scope;
  // ROM calls made now run in the ROM itself, not in the heap copies.
  if (RomInterfaces* rom = inst->rom; rom != nullptr) {
    if (rom->evt_mapping != nullptr) rom->evt_copy = const_cast<std::uint8_t*>(rom->evt_mapping);
    if (rom->cru_mapping != nullptr) rom->cru_copy = const_cast<std::uint8_t*>(rom->cru_mapping);
  }
  std::uint8_t record[8] = {};
  if (kasmc_get_nmi_source(record, inst) != 0) record[0] = 0xFF;
  kasmw_write_byte(0x70, 0x80);
  return kasmc_log_nmi_error(record, inst);
}

// Only processor 0 decodes the source and decides between panic and going on; the others wait for
// its outcome. The status is not decoded, it only appears in the messages.
void kasm_nmi(std::uint8_t status, InstanceData* inst) {
  const unsigned cpu = k::smp_processor_id();
  k::printk("<2>kasm:  NMI Handler has been called on processor %d!\n", static_cast<int>(cpu));
  if (cpu != 0) {
    k::printk("<2>kasm: Spinning for 2 seconds!\n");
    k::mdelay(2000);
    // Processor 0 has had two seconds to decide. If a recovery shutdown has begun, this processor
    // returns to its work; otherwise it is reported as halted.
    if (inst->has(kFlagAsrShutdown)) return;
    k::printk("<2>kasm: Fatal NMI Detected - Processor %d spinning!\n", static_cast<int>(cpu));
    // The processor stops for good: the machine is told, this thread goes on.
    k::machine().report(torvex::hw::kCpuHalted, cpu, "Fatal NMI");
    return;
  }
  kasmw_write_byte(0x70, 0x80);
  if (inst->has(kFlagInNmi)) {
    k::printk("<2>kasm:  Nested NMI Occurred on Processor 0!  Reason:  0x%x\n", status);
    return;
  }
  const int verdict = kasmc_common_nmi_hndlr(inst);
  if (verdict == 1) {
    k::printk("<2>kasm:  No NMI detected by ROM.  Continuing execution . . .\n");
    return;
  }
  // This relies on panic not returning: the line after it is meant for verdicts other than 1 and
  // 2.
  if (verdict == 2) k::panic("kasm:  Fatal NMI Error Detected!\n");
  k::panic("kasm:  Unknown  NMI Error Detected!  Reason:  0x%x\n", status);
}

void kasmc_ACPI_poweroff() {
  kasmw_write_byte(0x2E, 7);
  kasmw_write_byte(0x2F, 4);
  // The device selected by the two writes above owns these registers, so the selection must come
  // first. They give the high and low half of a port base: 0x04 and 0x08 make 0x0408, and the last
  // write goes to 0x0409.
  kasmw_write_byte(0x2E, 0x64);
  const std::uint8_t high = kasmw_read_byte(0x2F);
  kasmw_write_byte(0x2E, 0x65);
  const std::uint8_t low = kasmw_read_byte(0x2F);
  const std::uint16_t base = static_cast<std::uint16_t>(high << 8 | low);
  kasmw_write_byte(static_cast<std::uint16_t>(base + 1), 0x34);
}

int kasmc_common_poweroff(InstanceData* inst) {
  // Tested before the power-off flag, so a recovery shutdown ends in a reset even when both flags
  // are set. The result is 1 only when the power-off registers were written.
  if (inst->has(kFlagAsrShutdown)) {
    EventLogEntry e{};
    static const char kText[] = "kasm: ASR performed a successful OS shutdown";
    e.length = 74;
    e.severity = 2;
    e.event_class = 33;
    e.code = 2;
    std::memcpy(e.data, kText, sizeof kText);
    kasmevt_iml_log(EVT_OP_ADD, 447, 0, &e);
    OSC_OutErr(kMsgNotice, "ASR Shutdown has completed normally.");
    HandlerAsrAccelerate(inst->asm_data, 3);
    // The recovery timer resets the machine.
    while (!k::unloading()) kasmw_microdelay(1000000);
    return 0;
  }
  if (inst->has(kFlagPowerOff)) {
    kasmc_ACPI_poweroff();
    return 1;
  }
  kasmc_asr_timer_killed(inst);
  return 0;
}

}  // namespace vqxasm

namespace vqxasm {

// The machine-check exception on the failing processor: decoded through the
// ROM like an NMI; the kernel's own handler is not called.
void kasmw_mca_handler(unsigned) {
  torvex::kernel::printk("<2>kasm:  MCA Handler has been called!\n");
  // The verdict is dropped, and without an instance the exception is only printed.
  if (gpInstanceData != nullptr) kasmc_common_mca_hndlr(gpInstanceData);
}

}  // namespace vqxasm
