/*
 * Finds processors through ROM tables and watches their machine check banks for corrected errors.
 * The SIT and SMBIOS readers fill a table of thirteen-byte descriptions in the instance's
 * McaMemory, which kasmmca_init_structs then ties to per-processor states, so the table has to be
 * filled first. A lent thread then enters kasmc_mca_run, which sets up its own processor and polls
 * it until the loan ends or cache errors reach the threshold. The NMI handler at the end stands
 * apart: it reads the banks directly and uses none of those states.
 */
#include "driver/common/mca.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "driver/common/asmdata.h"
#include "driver/common/cru.h"
#include "driver/common/instance.h"
#include "driver/common/kasmc.h"
#include "driver/common/kthread.h"
#include "driver/common/nmi.h"
#include "driver/common/osc.h"
#include "driver/common/proc.h"
#include "driver/common/rom.h"
#include "driver/common/shaft.h"
#include "driver/common/smbios.h"
#include "driver/linux/kasmw.h"
#include "platform/kernel/kernel.h"

namespace vqxasm {

namespace {

namespace k = torvex::kernel;

// The low byte of this register is the number of error banks, the bound for every bank loop here.
constexpr std::uint32_t kMcgCap = 0x179;
constexpr std::uint32_t kApicBase = 0x1B;
// Each bank owns four consecutive registers and its status is the second, so bank 0 is at 0x401
// and bank 2 at 0x409.
std::uint32_t bank_status(unsigned bank) { return 0x401 + 4 * bank; }

std::uint32_t seconds_now() {
  // Stays 0 when the OS layer supplies no clock. Every interval then measures 0, so
  // threshold_check works on the error count alone.
  std::uint32_t t = 0;
  if (OSPtrs.GetTimeSecResolution != nullptr) OSPtrs.GetTimeSecResolution(&t);
  return t;
}

// The high half of byte 12 is the slot and the low half the socket: 0x21 means slot 2, socket 1. A
// state whose description index is out of range reports slot 0.
std::uint8_t slot_of(const McaMemory* m, const McaProcessorState& s) {
  return s.description < kMcaProcessors ? m->descriptions[s.description][12] >> 4 : 0;
}

// A field of an SMBIOS record, 0 outside its formatted area.
std::uint8_t f8(const std::uint8_t* r, std::size_t at) { return at < r[1] ? r[at] : 0; }
// Little-endian. Each byte is bounds-checked on its own, so a field cut off by a short record
// keeps its low byte and reads 0 for the high one.
std::uint16_t f16(const std::uint8_t* r, std::size_t at) { return static_cast<std::uint16_t>(f8(r, at) | f8(r, at + 1) << 8); }

const std::uint8_t* by_handle(const std::uint8_t* t, std::size_t n, std::uint16_t handle) {
  const std::uint8_t* c = nullptr;
  while (SmbiosNext(t, n, &c))
    if (f16(c, 2) == handle) return c;
  return nullptr;
}

// A cache record into the flags, size and speed bytes of an entry.
bool cache(const std::uint8_t* t, std::size_t n, std::uint16_t handle, std::uint8_t* out, const char* missing) {
  // 0xFFFF is the SMBIOS way of saying there is no such cache. That counts as success and leaves
  // the entry's bytes untouched, unlike a handle that leads nowhere.
  if (handle == 0xFFFF) return true;
  const std::uint8_t* c = by_handle(t, n, handle);
  if (c == nullptr || c[0] != 7) {
    OSC_OutErr(kMsgWarning, "%s", missing);
    return false;
  }
  // Bit 15 selects the unit, not the amount, so it is masked off before the test for an empty
  // cache.
  const std::uint16_t size = f16(c, 9) & 0x7FFF;
  if (size == 0) return true;
  const std::uint16_t config = f16(c, 5);
  // Bits 8 and 9 of the configuration give the write mode, 0 being write-through. A configuration
  // of 0x0180 yields 0x25, while 0x0080 yields 0x21.
  out[0] = static_cast<std::uint8_t>(0x01 | 0x20 | (((config >> 8) & 3) != 0 ? 0x04 : 0));
  out[1] = static_cast<std::uint8_t>(size);
  out[2] = f8(c, 0x0F);
  return true;
}

// Squeezes the SMBIOS family into four bits, because bit 7 of the same entry byte carries the boot
// processor mark. Families not listed become 0xF.
std::uint8_t family_code(std::uint8_t family) {
  switch (family) {
    case 0x05: return 0;
    case 0x06: return 1;
    case 0x0B: return 2;
    case 0x0C: return 3;
    case 0x0D: return 4;
    case 0x10: return 5;
    case 0x11: return 7;
    case 0xB0: return 8;
    default: return 0xF;
  }
}

// Machine checks are followed on at most eight processors.
unsigned processors(InstanceData* inst) {
  const unsigned n = inst->cpu_count;
  // Static, so the warning appears once although both the set-up and each lent thread call this.
  static bool warned = false;
  if (n > kMcaProcessors && !warned) {
    warned = true;
    OSC_OutErr(kMsgWarning, "Machine checks are followed on the first %d of %d processors\n", kMcaProcessors,
               static_cast<int>(n));
  }
  return std::min<unsigned>(n, kMcaProcessors);
}

// The local APIC id of the calling processor: the APIC's ID register when
// its page can be mapped, else the initial id CPUID reports.
std::uint8_t local_apic_id(std::uint32_t cpuid_ebx) {
  std::uint32_t lo = 0, hi = 0;
  if (kasmpent_ReadMSR(kApicBase, &lo, &hi) != 0) {
    // The low twelve bits of the register hold flags, not address, and must go before the page is
    // mapped.
    const std::uint32_t base = lo & 0xFFFFF000u;
    if (void* p = OSC_Map32BitPhys(base, 0x1000); p != nullptr) {
      // The ID register lies at offset 0x20 with the id in its top byte; four bits of it are kept,
      // so 0x03000000 gives 3.
      const std::uint32_t id = OSC_InDwordMem(static_cast<std::uint8_t*>(p) + 0x20);
      OSC_UnMap32BitPhys(p, 0x1000);
      return static_cast<std::uint8_t>((id >> 24) & 0x0F);
    }
  }
  return static_cast<std::uint8_t>(cpuid_ebx >> 24);
}

// The threshold check of a corrected cache error: 1 when the processor is
// to be flagged.
bool threshold_check(McaMemory* m, McaProcessorState& s) {
  // The hour starts at the first error counted. With a threshold of 6, the sixth error flags the
  // processor if it comes less than 3600 seconds after the first; otherwise counting starts over.
  // The count returns to 0 in both cases.
  const std::uint32_t now = seconds_now();
  if (s.count == 0) s.first_time = now;
  ++s.count;
  OSC_OutErr(kMsgTrace, "MCA usCount: %d, time since last:%d\n", s.count, static_cast<int>(now - s.last_time));
  s.last_time = now;
  if (s.count < m->threshold) return false;
  s.count = 0;
  if (now - s.first_time < 3600) return true;
  s.first_time = now;
  return false;
}

}  // namespace

// Passes a null instance through as null, so callers need to test only the returned pointer.
McaMemory* kasmmca_memory(InstanceData* inst) {
  return inst != nullptr ? reinterpret_cast<McaMemory*>(inst->mca_memory) : nullptr;
}

std::uint8_t kasmpent_ReadMSR(std::uint32_t msr, std::uint32_t* low, std::uint32_t* high) {
  std::uint64_t v = 0;
  // On failure the outputs are left as they were, so callers must test the result before using
  // them.
  if (!k::rdmsr(msr, v)) return 0;
  *low = static_cast<std::uint32_t>(v);
  *high = static_cast<std::uint32_t>(v >> 32);
  return 1;
}

std::uint8_t kasmpent_WriteMSR(std::uint32_t msr, std::uint32_t low, std::uint32_t high) {
  return k::wrmsr(msr, static_cast<std::uint64_t>(high) << 32 | low) ? 1 : 0;
}

std::uint8_t kasmpent_CheckCPUIdAvailable() {
  k::CpuidRegs r{};
  return k::cpuid(0, 0, r) ? 1 : 0;
}

std::uint8_t kasmpent_VQXCpuId(std::uint32_t leaf, std::uint32_t* eax, std::uint32_t* ebx, std::uint32_t* ecx,
                               std::uint32_t* edx) {
  k::CpuidRegs r{};
  if (!k::cpuid(leaf, 0, r)) return 0;
  *eax = r.eax;
  *ebx = r.ebx;
  *ecx = r.ecx;
  *edx = r.edx;
  return 1;
}

// Walks records made of a type byte, a length byte and data, after a four-byte header. The length
// excludes the two leading bytes: a record at 4 with length 16 has its data at 6 and the next
// record at 22. Type 0, a record running past the end, or 255 records stop the walk.
void kasmsit_McaDetectReadSITableBytes(McaMemory* m, const std::uint8_t* t, std::size_t length) {
  if (m == nullptr || t == nullptr || length < 4) return;
  std::size_t at = 4, filled = 0;
  std::uint8_t* desc = &m->descriptions[0][0];
  constexpr std::size_t kRoom = sizeof m->descriptions;
  for (int n = 0; n < 255 && at + 2 <= length; ++n) {
    const std::uint8_t type = t[at];
    const std::size_t len = t[at + 1], data = at + 2;
    if (type == 0 || data + len > length) break;
    if (type == 13) {
      // Type 13 records are laid end to end across the description table. The copy is clipped to
      // the room left and becomes 0 once the table is full.
      const std::size_t copy = std::min(len, kRoom - filled);
      std::memcpy(desc + filled, t + data, copy);
      filled += copy;
    } else if (type == 15 && len > 7) {
      // The threshold is a little-endian word at data bytes 7 and 8. An eight-byte record supplies
      // just the low byte, and a zero value falls back to 6.
      const std::uint16_t th = static_cast<std::uint16_t>(t[data + 7] | (len > 8 ? t[data + 8] << 8 : 0));
      m->threshold = th != 0 ? th : 6;
      if (t[data + 6] & 0x10) m->available = 1;
    }
    at = data + len;
  }
}

void kasmsit_McaDetectReadSITable(McaMemory* m, InstanceData* inst) {
  RomInterfaces* rom = inst != nullptr ? inst->rom : nullptr;
  if (m == nullptr || rom == nullptr || rom->sit_address == 0) return;
  std::uint32_t length = rom->sit_length;
  // A table that starts below 1 MB is not followed across that boundary: address 0xFFF00 with
  // length 0x200 is cut to 0x100.
  if (rom->sit_address < 0x100000 && rom->sit_address + length > 0x100000) length = 0x100000 - rom->sit_address;
  const void* p = OSC_Map32BitPhys(rom->sit_address, length);
  if (p == nullptr) return;
  // Parsing works on a private copy, so the physical mapping can be released first.
  std::vector<std::uint8_t> copy(length);
  std::memcpy(copy.data(), p, length);
  OSC_UnMap32BitPhys(const_cast<void*>(p), length);
  kasmsit_McaDetectReadSITableBytes(m, copy.data(), copy.size());
}

// Joins each type 197 record to the type 4 processor record its handle names. Returns 1 if at
// least one populated socket was stored. A broken link returns 0 at once, and entries written
// before it remain.
std::uint8_t SmbiosProcessorInfo(McaMemory* m, const std::uint8_t* t, std::size_t n) {
  if (m == nullptr) return 0;
  unsigned proc = 0;
  bool stored = false;
  const std::uint8_t* c = nullptr;
  while (SmbiosNext(t, n, &c)) {
    if (c[0] != 197) continue;
    if (proc >= kMcaProcessors) continue;  // only eight entries
    const std::uint8_t* p4 = by_handle(t, n, f16(c, 4));
    if (p4 == nullptr || p4[0] != 4) {
      OSC_OutErr(kMsgWarning, "Missing pType4Record in SMBIOS!\n");
      return 0;
    }
    // Stored even for an empty socket, and proc advances for it too, which keeps apic_ids and
    // descriptions on the same index.
    m->apic_ids[proc] = f8(c, 6);
    std::uint8_t* e = m->descriptions[proc];
    // Bit 6 of the status byte marks a populated socket. Entries skipped here get no speed, and
    // kasmmca_init_structs takes speed 0 as an absent processor.
    if (f8(p4, 0x18) & 0x40) {
      const std::uint16_t speed = f16(p4, 0x16), clock = f16(p4, 0x12);
      e[0] = static_cast<std::uint8_t>(speed);
      e[1] = static_cast<std::uint8_t>(speed >> 8);
      e[2] = static_cast<std::uint8_t>(clock);
      e[3] = static_cast<std::uint8_t>(clock >> 8);
      const char* maker = SmbiosString(t, n, p4, f8(p4, 0x07));
      static const struct {
        const char* name;
        std::size_t n;
      } kMakers[4] = {{"Intel", 5}, {"AMD", 3}, {"Cyrix", 5}, {"TI", 2}};
      // Only the prefix is compared, so "Intel Corporation" matches. The index goes into the low
      // three bits, and an unknown maker leaves them alone.
      for (std::uint8_t v = 0; v < 4; ++v)
        if (std::strncmp(maker, kMakers[v].name, kMakers[v].n) == 0) e[4] = static_cast<std::uint8_t>((e[4] & ~7) | v);
      // Bit 7 is what kasmmca_init_structs later reads as the boot processor mark. Family 0x11
      // with the mark set gives 0x87.
      e[5] = static_cast<std::uint8_t>(family_code(f8(p4, 0x06)) | ((f8(c, 7) & 1) << 7));
      e[12] = static_cast<std::uint8_t>((f8(c, 8) & 0x0F) | (f8(c, 9) << 4));
      // Bytes 6 to 8 take the L2 cache and 9 to 11 the L3 cache.
      if (!cache(t, n, f16(p4, 0x1C), e + 6, "Missing pType7Record (Processor L2 Cache) in SMBIOS!\n") ||
          !cache(t, n, f16(p4, 0x1E), e + 9, "Missing pType7Record (Processor L3 Cache) in SMBIOS!\n"))
        return 0;
      stored = true;
    }
    ++proc;
  }
  return stored ? 1 : 0;
}

std::uint8_t kasmsmb_parse_SMBIOS(InstanceData* inst) {
  // Has to come first: the copy and length passed on below are read from the instance after it
  // succeeds.
  if (kasmsmb_init_SMB_table(inst) == 0) return 0;
  return SmbiosProcessorInfo(kasmmca_memory(inst), inst->smbios_copy, inst->smbios_length);
}

void kasmc_mca_detect(InstanceData* inst) {
  // Not tested for null; kasmmca_init_structs has done so before calling.
  McaMemory* m = kasmmca_memory(inst);
  m->available = 1;
  const bool sit = inst->rom != nullptr && inst->rom->sit_address != 0;
  // APIC ids are matched against SMBIOS only when the ROM offers no SIT.
  if (!sit && kasmsmb_is_SMBIOS_available(inst)) m->smbios_matching = 1;
  AsmData* a = inst->asm_data;
  if (a != nullptr && a->shaft.mca_present) {
    std::uint16_t th = 0;
    GetMCAInfo(a, &th, &m->descriptions[0][0], sizeof m->descriptions);
    // Replaces any earlier threshold, and a zero here makes kasmmca_init_structs give up.
    m->threshold = th;
  }
}

// Returns 0 on success and 1 when there is no memory block or no threshold.
std::uint8_t kasmmca_init_structs(InstanceData* inst) {
  McaMemory* m = kasmmca_memory(inst);
  if (m == nullptr) return 1;
  kasmc_mca_detect(inst);
  if (m->threshold == 0) return 1;
  m->cpu_count = static_cast<std::uint8_t>(processors(inst));
  int installed = 0, last = -1, bsp = -1;
  bool mixed = false;
  auto speed = [m](int i) { return static_cast<std::uint16_t>(m->descriptions[i][0] | m->descriptions[i][1] << 8); };
  for (int i = 0; i < kMcaProcessors; ++i) {
    if (speed(i) == 0) continue;
    // Compares with the previous populated entry, since empty ones may lie between.
    if (last >= 0 && speed(i) != speed(last)) mixed = true;
    ++installed;
    last = i;
    if (bsp < 0 && (m->descriptions[i][5] & 0x80)) bsp = i;
  }
  m->installed = static_cast<std::uint8_t>(installed);
  if (mixed) OSC_OutErr(kMsgNotice, "Mixed Processor Speeds detected.");
  if (m->cpu_count < installed)
    OSC_OutErr(kMsgWarning, "Detected %d CPU's installed but only %d running!", installed, m->cpu_count);
  if (bsp < 0 && last >= 0) {
    bsp = last;
    OSC_OutErr(kMsgTrace, "BSP not identified by SIT, assuming processor %d - 0 based.\n", bsp);
  }
  int next = 0;
  // State 0 gets the boot processor's description and the rest follow in table order. With entries
  // 0, 1 and 2 populated and 1 the boot processor, states 0, 1 and 2 describe 1, 0 and 2.
  if (bsp >= 0) m->states[next++].description = static_cast<std::uint8_t>(bsp);
  for (int i = 0; i < kMcaProcessors && next < kMcaProcessors; ++i)
    if (speed(i) != 0 && i != bsp) m->states[next++].description = static_cast<std::uint8_t>(i);
  m->ready = 1;
  for (unsigned i = 0; i < m->cpu_count; ++i) m->states[i].processor = static_cast<std::uint8_t>(i);
  return 0;
}

// Must run on the processor it sets up, because CPUID and the MSRs answer for the one executing
// them. A result of 0 lets kasmc_mca_run go on to poll.
std::uint8_t kasmmca_this_proc_init(InstanceData* inst, unsigned cpu) {
  McaMemory* m = kasmmca_memory(inst);
  if (m == nullptr || cpu >= kMcaProcessors) return 1;
  McaProcessorState& s = m->states[cpu];
  if (s.initialised) {
    OSC_OutErr(kMsgTrace, "Processor %d has already been initialized for MCA!", static_cast<int>(cpu));
    return 0;
  }
  s.initialised = 1;
  std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (kasmpent_CheckCPUIdAvailable() == 0 || kasmpent_VQXCpuId(0, &eax, &ebx, &ecx, &edx) == 0) return 1;
  char vendor[13] = {};
  // CPUID returns the vendor text in the order EBX, EDX, ECX; the thirteenth byte stays zero to
  // end the string.
  std::memcpy(vendor, &ebx, 4);
  std::memcpy(vendor + 4, &edx, 4);
  std::memcpy(vendor + 8, &ecx, 4);
  if (std::strcmp(vendor, "GenuineIntel") != 0 || eax < 1) return 1;
  std::uint32_t f_eax = 0, f_ebx = 0, f_edx = 0;
  kasmpent_VQXCpuId(1, &f_eax, &f_ebx, &ecx, &f_edx);
  s.eax = f_eax;
  s.ebx = f_ebx;
  s.edx = f_edx;
  OSC_OutErr(kMsgTrace, "Processor Features are: %xh.\n", s.edx);
  // Bits 14, 7 and 5 stand for the machine check architecture, the machine check exception and MSR
  // support. All three are required before any bank is read.
  if ((s.edx & (1u << 14)) == 0 || (s.edx & (1u << 7)) == 0 || (s.edx & (1u << 5)) == 0) return 1;
  std::uint32_t lo = 0, hi = 0;
  if (kasmpent_ReadMSR(kMcgCap, &lo, &hi) == 0) return 1;
  s.banks = static_cast<std::uint8_t>(lo);
  m->available = 1;
  if (m->smbios_matching && (s.edx & (1u << 9))) {
    s.apic = local_apic_id(s.ebx);
    s.apic_valid = 1;
    // A match by APIC id overrides the description that kasmmca_init_structs assigned by table
    // order.
    int found = -1;
    for (int i = 0; i < kMcaProcessors && found < 0; ++i)
      if (m->apic_ids[i] == s.apic) found = i;
    if (found >= 0) {
      s.description = static_cast<std::uint8_t>(found);
    } else if ((s.edx & (1u << 28)) && ((s.ebx >> 16) & 0xFF) > 1) {
      // Bit 28 with a logical processor count above 1 means hyper-threading, so a missing entry is
      // expected for a sibling and brings no warning.
      s.not_polled = 1;
    } else {
      OSC_OutErr(kMsgWarning, "No matching SMBIOS Entry for processor with APID ID %d\n", s.apic);
    }
  }
  // Clears errors left from before monitoring so they are not counted. Bit 31 of the high half
  // marks a valid status, and ten rounds per bank keep a constantly failing bank from holding the
  // loop.
  for (unsigned b = 0; b < s.banks; ++b)
    for (int n = 0; n < 10 && kasmpent_ReadMSR(bank_status(b), &lo, &hi) && (hi & 0x80000000u); ++n)
      kasmpent_WriteMSR(bank_status(b), 0, 0);
  if (m->available) s.vector_hooked = 1;
  if (s.not_polled) {
    OSC_OutErr(kMsgTrace, "Jackson core (CPU %d) not being polled\n", static_cast<int>(cpu));
    return 1;
  }
  return 0;
}

// Makes one pass over the banks of the calling processor and returns 1 once the threshold check
// flags it, leaving the remaining banks for later.
std::uint8_t kasmmca_poll(McaProcessorState* s, InstanceData* inst) {
  McaMemory* m = kasmmca_memory(inst);
  if (m == nullptr || s == nullptr) return 0;
  const std::uint8_t slot = slot_of(m, *s);
  const std::uint8_t socket = s->description < kMcaProcessors ? m->descriptions[s->description][12] & 0x0F : 0;
  if (s->polls == 0) OSC_OutErr(kMsgTrace, "Processor in Location %d MCA Poll started.\n", slot);
  bool flagged = false, overflow = false;
  for (unsigned b = 0; b < s->banks && !flagged; ++b) {
    for (int n = 0; n < 10 && !flagged; ++n) {
      std::uint32_t lo = 0, hi = 0;
      if (kasmpent_ReadMSR(bank_status(b), &lo, &hi) == 0 || (hi & 0x80000000u) == 0) break;
      const unsigned code = lo & 0xFFFF, mscod = lo >> 16;
      OSC_OutErr(kMsgTrace, "MCA Code %xh on CPU %d slot %d socket %d bank %d.\n", code, s->processor, slot, socket, b);
      OSC_OutErr(kMsgTrace, "MSCOD %xh low32 %xh high32h %x.\n", mscod, lo, hi);
      // Only the first error in this state's life is announced as a failure; later ones are just
      // traced.
      if (s->errors == 0) {
        OSC_OutErr(kMsgWarning, "Processor in Location %d FAILED.\n", slot);
        OSC_OutErr(kMsgTrace, "MCA Code %xh on CPU %d slot %d socket %d bank %d MSCOD %xh low32 %xh high32h %x.\n",
                   code, s->processor, slot, socket, b, mscod, lo, hi);
      }
      ++s->errors;
      // Codes 0x0100 to 0x01FF are cache hierarchy errors, for example 0x0135. Others add to the
      // error total but not to the threshold count.
      if ((code >> 8) == 1 && threshold_check(m, *s)) flagged = true;
      // Bit 62 of the status says another error arrived before this one was cleared.
      if (hi & 0x40000000u) overflow = true;
      // Clearing frees the bank to record again, and the next round reads it once more to catch an
      // immediate repeat.
      kasmpent_WriteMSR(bank_status(b), 0, 0);
    }
  }
  if (overflow) OSC_OutErr(kMsgTrace, "MCA Polling needs adjustment\n");
  if (flagged) {
    // The failing processor's slot goes to the CRU in EBX.
    CruRequest req;
    req.kind = 1;
    req.function = 4;
    req.arg[0] = slot;
    CruSetState(&req, inst->asm_data, 1, 1);
  }
  ++s->polls;
  if (s->polls == 60 && s->errors == 0) OSC_OutErr(kMsgTrace, "Processor in Location %d PASSED.\n", slot);
  return flagged ? 1 : 0;
}

// Returns 1 if the processor cannot be polled or was flagged, and 0 when the loan simply ended.
int kasmc_mca_run(InstanceData* inst, unsigned cpu, std::uint32_t loan) {
  McaMemory* m = kasmmca_memory(inst);
  if (m == nullptr || cpu >= processors(inst)) return 1;
  // Held for the whole function, since both the set-up and every poll read registers of this one
  // processor.
  k::CpuScope scope(cpu);
  if (kasmmca_this_proc_init(inst, cpu) != 0) return 1;
  McaProcessorState& s = m->states[cpu];
  kasmw_lock_queue();
  // Counted under the queue lock. From here on the loop is left only by break, so the matching
  // decrement below always runs.
  ++inst->lent_threads;
  kasmw_unlock_queue();
  int result = 0;
  for (;;) {
    kasmw_lock_queue();
    const bool stop = kasmc_loan_ended(inst, loan);
    kasmw_unlock_queue();
    if (stop) break;
    const std::uint8_t r = kasmmca_poll(&s, inst);
    ++gulMCACounter[cpu];
    if (r != 0) {
      result = 1;
      break;
    }
    kasmw_lock_queue();
    // Tested again because the loan may have ended while the poll ran without the lock; waiting
    // then would be for a loan already over.
    if (!kasmc_loan_ended(inst, loan)) kasmw_mca_thread_wait(loan);
    kasmw_unlock_queue();
  }
  kasmw_lock_queue();
  --inst->lent_threads;
  kasmw_unlock_queue();
  return result;
}

// Returns 2 for a BINIT, 0 when kasmc_get_nmi_source reports nonzero, and otherwise the logger's
// result. Bank statuses are read but not cleared.
int kasmc_common_mca_hndlr(InstanceData* inst) {
  std::uint32_t lo = 0, hi = 0;
  const unsigned banks = kasmpent_ReadMSR(kMcgCap, &lo, &hi) ? (lo & 0xFF) : 0;
  for (unsigned b = 0; b < banks; ++b) {
    if (kasmpent_ReadMSR(bank_status(b), &lo, &hi) == 0 || (hi & 0x80000000u) == 0) continue;
    const unsigned code = lo & 0xFFFF;
    // Code 0x0003 is an external error. The other case is a bus error, whose top five bits equal 1
    // as in 0x0800, with bit 35 of the status also set.
    if (code == 0x0003 || (((code >> 11) & 0x1F) == 1 && (hi & 0x8))) {
      OSC_OutErr(kMsgWarning, "(MCA) Processor BINIT in progress!\n");
      std::uint8_t record[8] = {};
      // No record from the ROM: byte 0 says so (no bogus entry).
      if (OSPtrs.EccNmiRomCall == nullptr || OSPtrs.EccNmiRomCall(0xF0, record, sizeof record) != 1) record[0] = 0xFF;
      kasmc_log_nmi_error(record, inst);
      return 2;
    }
  }
  std::uint8_t record[8] = {};
  if (kasmc_get_nmi_source(record, inst) != 0) return 0;
  return kasmc_log_nmi_error(record, inst);
}

}  // namespace vqxasm
