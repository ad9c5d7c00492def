/*
 * Builds the text reports on temperature sensors, fans, power supplies, PCI slots and interrupt
 * registers, each returned as one string. kasmproc_get_data chooses the report by kind and holds
 * the table's read lock around the three reports that decode the data table; those formatters take
 * no lock themselves, so they must be reached through it. They walk fixed-size records by byte
 * offset and share kasmproc_get_location for the location column. The PCI report goes through ROM
 * calls instead, and the debug report reads device registers and the counters defined here.
 */
#include "driver/common/proc.h"

#include <cstdio>
#include <vector>

#include "driver/common/asmdata.h"
#include "driver/common/dt.h"
#include "driver/common/osc.h"
#include "driver/common/rom.h"
#include "framework/pcislot/vqxpci.h"
#include "platform/devseam/bios.h"

namespace vqxasm {

std::atomic<std::uint32_t> gulInterruptCounter{0};
// The eight slots match the loop bound in debug_text, so change both together.
std::atomic<std::uint32_t> gulMCACounter[8] = {};

namespace {

// Output beyond 63 characters is cut off, not overrun. A format with a single conversion simply
// ignores b.
std::string fmt(const char* format, int a, int b = 0) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, a, b);
  return buf;
}

// Holds the columns common to the three table reports; each one appends its own columns and the
// newline.
const char* kHeader = "ID     TYPE        LOCATION      STATUS ";

std::string temp_text(const DataTable& t) {
  std::string out = std::string(kHeader) + "   CURRENT  THRESHOLD \n";
  const unsigned count = t.u8(kDtTempHeader);
  // The count comes from the table itself, so kDtTempCount also bounds the loop and keeps an
  // oversized count from reading past the record array.
  for (unsigned n = 0; n < count && n < kDtTempCount; ++n) {
    const std::size_t r = kDtTempRecords + n * kDtTempRecordSize;
    out += fmt("%2d  ", static_cast<int>(n + 1));
    static const char* const kTypes[] = {"Unknown Type ", "Basic Sensor ", "TC610 Sensor ", "TC620 Sensor ",
                                         "LM75 Sensor  ", "Maxim 1617   ", "Unknown Type ", "ADM1022      ",
                                         "LM80 Sensor  ", "ADM1024      ", "DS1624       ", "ADM1029      "};
    const unsigned type = t.u8(r + 6);
    // The bound must equal the number of names in kTypes.
    out += type < 12 ? kTypes[type] : "Unknown Type ";
    // The location word packs the zone kind in bits 0-4 and the zone number in bits 5-8. For
    // example 0x43 gives kind 3 and number 2, which prints as CPU (2).
    const std::uint16_t loc = t.u16(r + 7);
    out += kasmproc_get_location(loc & 0x1F, (loc >> 5) & 0x0F);
    out += t.u8(r + 13) == 0 ? "Absent   " : t.u8(r + 16) != 0 ? "Critical " : "Nominal  ";
    // A zero here ends the row after its status, with both temperature columns left out.
    if (t.u8(r + 17) == 0) {
      out += "\n";
      continue;
    }
    // Multiplying before dividing keeps the precision, and the remainder is dropped: 25C gives
    // 77F, 26C gives 234 / 5 + 32 = 78F. The largest byte, 255, gives 491F and still fits three
    // digits.
    auto degrees = [](unsigned c) { return fmt("%3dF/%3dC ", static_cast<int>(c * 9 / 5 + 32), static_cast<int>(c)); };
    // Each temperature has a flag byte just before it; a zero flag prints dashes of the same
    // width, so the columns stay aligned.
    out += t.u8(r + 18) != 0 ? degrees(t.u8(r + 19)) : "---F/---C ";
    // The parentheses let the newline follow either branch.
    out += (t.u8(r + 20) != 0 ? degrees(t.u8(r + 21)) : "---F/---C ") + "\n";
  }
  return out;
}

std::string fan_text(const DataTable& t) {
  std::string out = std::string(kHeader) + " REDUNDANT FAN SPEED \n";
  for (unsigned n = 0; n < kDtFanCount; ++n) {
    const std::size_t r = kDtFanRecords + n * kDtFanRecordSize;
    // Unused slots are skipped but still numbered, so a printed ID always identifies the slot:
    // with slot 1 empty, the first row is 2.
    if (t.u8(r) != 1) continue;
    out += fmt("%2d  ", static_cast<int>(n + 1));
    const unsigned type = t.u8(r + 6);
    out += type == 1 ? "Basic Fan    "
           : type == 3 || type == 7 ? "Pwr. Supply  "
           : type == 5 ? "Var. Speed   "
           : type == 6 || type == 2 || type == 4 ? "Auto. Speed  "
                                                 : "Unknown Type ";
    const std::uint16_t loc = t.u16(r + 7);
    out += kasmproc_get_location(loc & 0x1F, (loc >> 5) & 0x0F);
    const std::uint16_t status = t.u16(r + 1);
    const bool present = (status & 1) != 0, failed = (status & 2) != 0;
    const bool shared = (t.u16(r + 14) & 0x10) != 0;
    // The flag at r + 14 decides which status bit means redundant. Status 0x5 on a present member
    // is Nominal with the flag clear (bit 2 is set), but Caution with it set (bit 3 is not).
    const bool redundant = (status & (shared ? 0x8 : 0x4)) != 0;
    const bool member = (t.u16(r + 9) & 1) != 0;
    // The order sets the precedence: absence hides a failure, and Caution is left for a working
    // member that has lost redundancy. A fan outside any redundant group never shows Caution.
    out += !present ? "Absent   " : failed ? "Failed   " : !member || redundant ? "Nominal  " : "Caution  ";
    out += member && redundant ? "  Yes     " : member ? "  No      " : "  N/A     ";
    const bool automatic = type == 6;
    // The duty value is preferred, then the state code, then the status bits alone. Duty 49 prints
    // Low, 50 to 74 Medium, and 75 High.
    if (t.u8(r + 20) != 0) {
      const unsigned duty = t.u8(r + 21);
      out += !present || failed ? "Unknown \n"
             : automatic        ? "Automatic \n"
             : duty < 50        ? "Low \n"
             : duty > 74        ? "High \n"
                                : "Medium \n";
    } else if (t.u8(r + 18) != 0) {
      const unsigned state = t.u8(r + 19);
      out += !present || failed ? "Unknown \n"
             : automatic        ? "Automatic\n"
             : state == 1       ? "Normal \n"
             : state == 2       ? "High \n"
             : state == 3       ? "Off \n"
                                : "Unknown \n";
    } else {
      // With no speed data a failed fan reads Off, whereas the two branches above print Unknown
      // for it.
      out += present && failed ? "Off \n" : present && automatic ? "Automatic\n" : present ? "Normal \n" : "Unknown \n";
    }
  }
  return out;
}

std::string power_text(const DataTable& t) {
  std::string out = std::string(kHeader) + " REDUNDANT \n";
  // Every record in use: a dropped supply leaves a hole while the count shrinks.
  for (unsigned n = 0; n < kDtPowerCount; ++n) {
    const std::size_t r = kDtPowerRecords + n * kDtPowerRecordSize;
    if (t.u8(r) != 1) continue;
    out += fmt("%2d  ", static_cast<int>(n + 1));
    const unsigned type = t.u8(r + 6);
    const std::uint16_t status = t.u16(r + 1);
    bool redundant = false;
    if (type < 1 || type > 6) {
      out += "Unknown Type ";
    } else if (type == 2 || type == 5 || type == 6) {
      out += "Intelligent  ";
      // For these types one header byte answers for all supplies; the standard types use bit 2 of
      // their own status. An unknown type keeps false, so a working member of that type shows
      // Caution.
      redundant = t.u8(kDtPowerHeader + 3) != 0;
    } else {
      out += "Standard     ";
      redundant = (status & 4) != 0;
    }
    const std::uint16_t loc = t.u16(r + 7);
    out += kasmproc_get_location(loc & 0x1F, (loc >> 5) & 0x0F);
    const bool present = (status & 1) != 0, failed = (status & 2) != 0;
    const bool member = (t.u8(r + 9) & 1) != 0;
    out += !present ? "Absent   " : failed ? "Failed   " : !member || redundant ? "Nominal  " : "Caution  ";
    out += member && redundant ? "  Yes     \n" : member ? "  No      \n" : "  N/A     \n";
  }
  return out;
}

// One PCI BIOS call through the ROM's 32-bit entry; false when it could not
// be made or AH is not 0.
bool pci_bios(RomInterfaces* rom, RomCallRegs& regs) {
  // AH is examined only after the call itself succeeded, since otherwise regs holds no result.
  return OSC_MakeRomCall(&regs, rom->pci_bios_entry, kRomCallDirect) == 0 && regs.ah() == 0;
}

// Fetches the routing table from the ROM, copies it into typed entries and formats them, reading
// configuration space through the callback. Failures give an empty string.
std::string pci_text(InstanceData* instance) {
  RomInterfaces* rom = instance != nullptr ? instance->rom : nullptr;
  if (rom == nullptr || rom->pci_bios_entry == nullptr) return {};
  constexpr std::uint32_t kRouteBuffer = 4096;
  // Freed at the single exit below with the same size; a return added in between would have to
  // free it too.
  auto* table = static_cast<std::uint8_t*>(OSC_Malloc(kRouteBuffer));
  if (table == nullptr) {
    OSC_OutErr(kMsgWarning, "kasmproc:: No pRouteTable");
    return {};
  }
  // Only the addresses of desc and table are passed on, so both must outlive the call.
  torvex::bios::RouteBufferDesc desc{};
  desc.size = kRouteBuffer;
  desc.buffer = reinterpret_cast<std::uint64_t>(table);
  desc.segment = static_cast<std::uint16_t>(rom->pci_bios_segment);
  RomCallRegs regs;
  regs.eax = torvex::bios::kGetIrqRoutingOptions;
  regs.edi = reinterpret_cast<std::uint64_t>(&desc);
  regs.edi_size = sizeof desc;
  std::string text;
  if (pci_bios(rom, regs)) {
    // The size is read back after the call, and the division drops a partial last entry.
    std::vector<torvex::bios::RouteEntry> entries(desc.size / sizeof(torvex::bios::RouteEntry));
    OSC_memcpy(entries.data(), table, entries.size() * sizeof(torvex::bios::RouteEntry));
    text = torvex::pcislot::format_vqxpci(
        entries, [rom](std::uint8_t bus, std::uint8_t devfn, std::uint8_t reg, int width, std::uint32_t& value) {
          RomCallRegs r;
          r.eax = width == 1 ? torvex::bios::kReadConfigByte : torvex::bios::kReadConfigWord;
          // Bus goes in the high byte and devfn in the low one: bus 2, devfn 0x18 becomes 0x0218.
          r.ebx = static_cast<std::uint32_t>(bus) << 8 | devfn;
          r.edi = reg;
          // On failure value is left untouched, so the caller must check the result.
          if (!pci_bios(rom, r)) return false;
          value = width == 1 ? (r.ecx & 0xFF) : (r.ecx & 0xFFFF);
          return true;
        });
  }
  OSC_Free(table, kRouteBuffer);
  return text;
}

// No lock is taken and each counter is loaded separately, so the figures are not one consistent
// snapshot. A missing instance still yields the text, with registers shown as 0.
std::string debug_text(InstanceData* instance) {
  const AsicRecord* asic =
      instance != nullptr && instance->asm_data != nullptr ? &instance->asm_data->asic : nullptr;
  // The registers are read through the ASIC record's accessors (its I/O or
  // memory window); before the ASIC is started they read as 0.
  auto reg = [asic](std::uint32_t offset) -> std::uint32_t {
    return asic != nullptr && asic->accessible() ? asic->ReadDword(asic->handle(offset)) : 0;
  };
  char buf[96];
  std::string out = "\n";
  std::snprintf(buf, sizeof buf, "Offset 0x40:  0x%x,   ", reg(0x40));
  out += buf;
  std::snprintf(buf, sizeof buf, "Offset 0x48:  0x%x (ISR)\n", reg(0x48));
  out += buf;
  std::snprintf(buf, sizeof buf, "Offset 0x44:  0x%x (ENABLE)\n", reg(0x44));
  out += buf;
  out += "\n";
  // The second register group is printed for this device ID only.
  if (instance != nullptr && instance->pci_id == kPciIdGen2) {
    std::snprintf(buf, sizeof buf, "Offset 0x60:  0x%x,   ", reg(0x60));
    out += buf;
    std::snprintf(buf, sizeof buf, "Offset 0x68:  0x%x (ISR)\n", reg(0x68));
    out += buf;
    std::snprintf(buf, sizeof buf, "Offset 0x64:  0x%x (ENABLE)\n", reg(0x64));
    out += buf;
    out += "\n";
  }
  std::snprintf(buf, sizeof buf, "Interrupt Count:  %d\n\n", static_cast<int>(gulInterruptCounter.load()));
  out += buf;
  for (int cpu = 0; cpu < 8; ++cpu) {
    std::snprintf(buf, sizeof buf, "MCA Poll[%d]: %d  ", cpu, static_cast<int>(gulMCACounter[cpu].load()));
    out += buf;
    if (cpu == 3 || cpu == 6) out += "\n";
  }
  out += "\n";
  return out;
}

}  // namespace

// Only kinds 3 and 4 use the zone number, and 0 selects their generic name. The padding is part of
// each string because callers append the status directly after it.
std::string kasmproc_get_location(unsigned zone_kind, unsigned zone_number) {
  switch (zone_kind) {
    case 0:
    case 1:
      return "System Board    ";
    case 2:
      return "I/O Zone        ";
    case 3:
      return zone_number != 0 ? fmt("CPU (%d)        ", static_cast<int>(zone_number)) : "Processor Zone  ";
    case 4:
      return zone_number != 0 ? fmt("Mem. Brd. (%d)  ", static_cast<int>(zone_number)) : "Memory Board    ";
    case 5:
      return "SCSI Backplane  ";
    case 6:
      return "Removable Media ";
    case 7:
      return "Pwr. Supply Bay ";
    case 8:
      return "Ambient         ";
    case 9:
      return "Chassis         ";
    case 10:
      return "PCI Bridge      ";
    case 11:
      return "Exhaust         ";
    default:
      return "Unknown Zone    ";
  }
}

std::string kasmproc_get_data(int kind, InstanceData* instance) {
  // Static so that the reference below stays valid when there is no instance or no asm_data.
  static const DataTable kEmpty;
  const DataTable& t =
      instance != nullptr && instance->asm_data != nullptr ? instance->asm_data->table : kEmpty;
  // The table's texts between two of the kernel thread's changes, as a kdt
  // request reads it; the others read no table (the PCI text calls the ROM,
  // which is never done holding the table's lock).
  switch (kind) {
    case kProcTemp: {
      // The guard needs a name to live until the text is built; an unnamed temporary would be
      // destroyed before temp_text runs.
      const auto table = DtReadLock(0);
      return temp_text(t);
    }
    case kProcFan: {
      const auto table = DtReadLock(0);
      return fan_text(t);
    }
    case kProcPower: {
      const auto table = DtReadLock(0);
      return power_text(t);
    }
    case kProcPci:
      return pci_text(instance);
    case kProcDebug:
      return debug_text(instance);
    default:
      return {};
  }
}

}  // namespace vqxasm
