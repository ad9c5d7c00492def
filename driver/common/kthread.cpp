// The driver's threads: the kernel-thread commands of the lending service
// process, the health initialisation, the event loop with its work items,
// the ASIC interrupt handler and the two ticks.
#include <cstring>
#include <new>

#include "driver/common/asic.h"
#include "driver/common/asmdata.h"
#include "driver/common/evtlog.h"
#include "driver/common/features.h"
#include "driver/common/kasmc.h"
#include "driver/common/mca.h"
#include "driver/common/kthread.h"
#include "driver/common/osc.h"
#include "driver/common/osiml.h"
#include "driver/common/proc.h"
#include "driver/common/rom.h"
#include "driver/common/shaft.h"
#include "driver/common/smbios.h"
#include "driver/include/vqxhealth_ioctl.h"
#include "driver/linux/kasmw.h"
#include "platform/iml/iml_store.h"
#include "platform/kernel/kernel.h"

namespace vqxasm {

namespace {

constexpr std::size_t kMcaMemory = 425;

bool terminating(InstanceData* inst) { return inst->has(kFlagTerminating) || torvex::kernel::unloading(); }

// The period is in seconds: 5 gives 5000000 microseconds, and 0 stands for 30 seconds.
std::uint32_t polling_microseconds(const InstanceData* inst) {
  return inst->polling_period == 0 ? 30000000u : inst->polling_period * 1000000u;
}

// Runs one pass over an entry. The work buffer belongs to AsmData and is reset here, so two passes
// must not overlap; a second one would wipe the results of the first.
void run_entry(AsmData* data, FtrEntry* e, std::uint8_t line, std::uint8_t start = NEW_FTR_STATE) {
  FtrDispatchRecord r;
  r.entry = e;
  r.data = data;
  data->work = FtrWorkBuffer();
  r.work = &data->work;
  r.line = line;
  FtrRunPass(&r, start);
}

// The next pointer is read after fn returns, so fn must neither free nor relink the entry it is
// given.
template <typename Fn>
void each_interrupt_list(AsmData* a, Fn fn) {
  for (int l = 0; l < 48; ++l)
    for (FtrEntry* e = a->asic.interrupt_lists[l]; e != nullptr; e = e->next) fn(e);
  for (FtrEntry* e = a->asic.ecc_list; e != nullptr; e = e->next) fn(e);
  for (FtrEntry* e = a->asic.event_group_list; e != nullptr; e = e->next) fn(e);
}

template <typename Fn>
void each_of(FtrEntry* head, Fn fn) {
  for (FtrEntry* e = head; e != nullptr; e = e->next) fn(e);
}

void polling_tick(void* instance);
void minute_tick(void* instance);

void arm_ticks(InstanceData* inst) {
  kasmw_timeout(polling_tick, inst, polling_microseconds(inst), kTimerPolling);
  kasmw_timeout(minute_tick, inst, 60000000u, kTimerMinute);
}

// Only marks entries and raises a request; the event loop does the device work in polling_work.
// The timer callback therefore stays short even when a device is slow.
void polling_tick(void* instance) {
  auto* inst = static_cast<InstanceData*>(instance);
  AsmData* a = inst->asm_data;
  kasmw_lock_queue();
  if (a != nullptr && inst->has(kFlagAsicReady)) {
    auto mark = [](FtrEntry* e) {
      // The interval is tested last, so the elapsed-time fields of an invalid or unmonitored entry
      // are not touched.
      if (e->valid && (e->run_state & kRunMonitoringOff) == 0 &&
          ThresholdPollingExceeded(e->poll_interval, &e->poll_last, &e->poll_accumulated))
        e->run_state |= kRunDue;
    };
    each_of(a->asic.polling_list, mark);
    each_of(a->asic.blowout_list, mark);
  }
  inst->request |= kRequestPolling;
  const bool stop = terminating(inst);
  kasmw_unlock_queue();
  kasmw_event_notify();
  // The timer is armed for one shot at a time, so the chain ends by itself once a tick has seen
  // the terminating state.
  if (!stop) kasmw_timeout(polling_tick, inst, polling_microseconds(inst), kTimerPolling);
}

void minute_tick(void* instance) {
  auto* inst = static_cast<InstanceData*>(instance);
  kasmw_lock_queue();
  inst->request |= kRequestMinute;
  const bool stop = terminating(inst);
  kasmw_unlock_queue();
  kasmw_event_notify();
  if (!stop) kasmw_timeout(minute_tick, inst, 60000000u, kTimerMinute);
}

// The recovery timer's polling entries that are due run before any other
// work of the loop and again between the entries of a pass: the reload never
// waits behind the polling of slow devices. Called without the queue lock.
void run_due_recovery(AsmData* a) {
  for (FtrEntry* e = a->asic.polling_list; e != nullptr; e = e->next) {
    if (e->Process != HandlerProcessAsr) continue;
    kasmw_lock_queue();
    const bool due = e->valid && (e->run_state & kRunDue) != 0;
    // The mark is cleared under the lock and before the run, so a mark set by a tick during the
    // run survives for the next call.
    if (due) e->run_state &= static_cast<std::uint8_t>(~kRunDue);
    kasmw_unlock_queue();
    if (due) run_entry(a, e, 0);
  }
}

// ---- work items (entered and left with the queue lock) ----

void gpi_work(InstanceData* inst) {
  AsmData* a = inst->asm_data;
  AsicRecord& asic = a->asic;
  OSC_OutErr(kMsgTrace, "Processing GPI Interrupt\n");
  const int last = asic.second_generation ? 47 : 31;
  for (int line = 0; line <= last && (inst->gpi_pending_low != 0 || inst->gpi_pending_high != 0); ++line) {
    std::uint32_t& pending = line < 32 ? inst->gpi_pending_low : inst->gpi_pending_high;
    const std::uint32_t bit = 1u << (line % 32);
    if ((pending & bit) == 0) continue;
    FtrEntry* first = asic.interrupt_lists[line];
    if (first == nullptr) {
      OSC_OutErr(kMsgTrace, "Spurious interrupt on GPI %d! No feature assigned.\n", line);
    } else if (first->valid) {
      // The interrupt handler masked this line when it took the interrupt, so it is enabled again
      // here. An interrupt that arrives during the passes goes to the deferred word, because the
      // pending bit is still set.
      HwAccessRequest r;
      r.type = 1;
      r.bEnable = 1;
      r.ucIntIndx = static_cast<std::uint8_t>(line);
      r.asic = &asic;
      r.data_block = a;
      OsasmSyncHardwareAccess(&r);
    } else {
      OSC_OutErr(kMsgTrace, "Previously queued interrupt:  Feature %d disabled\n", first->index);
    }
    kasmw_unlock_queue();
    for (FtrEntry* e = first; e != nullptr; e = e->next) {
      if (!e->valid) continue;
      FtrDispatchRecord rec;
      rec.entry = e;
      rec.data = a;
      a->work = FtrWorkBuffer();
      rec.work = &a->work;
      rec.line = static_cast<std::uint8_t>(line);
      FtrRunPass(&rec, NEW_FTR_STATE);
      // An entry that does not claim its interrupt is made invalid and its line is masked, so that
      // an unserved source cannot keep interrupting. kFtrKeepArmed exempts an entry from this.
      if (rec.handled == 0 && (e->flags & kFtrKeepArmed) == 0) {
        OSC_OutErr(kMsgTrace, "Feature %d has been disabled\n", e->index);
        e->valid = 0;
        HwAccessRequest r;
        r.type = 1;
        r.bEnable = 0;
        r.ucIntIndx = static_cast<std::uint8_t>(line);
        r.asic = &asic;
        r.data_block = a;
        OsasmSyncHardwareAccess(&r);
      }
    }
    run_due_recovery(a);
    kasmw_lock_queue();
    // Cleared only after the passes. Until then the word is not zero, and the interrupt handler
    // puts new arrivals into the deferred word.
    pending &= ~bit;
  }
  if (BlowoutCheckState(a) != 0) {
    kasmw_unlock_queue();
    for (FtrEntry* e = asic.blowout_list; e != nullptr && e->valid; e = e->next) {
      // Entries run here whether due or not, so the mark is dropped to keep polling_work from
      // running them again for the same tick.
      e->run_state &= static_cast<std::uint8_t>(~kRunDue);
      run_entry(a, e, 0, BLOWOUT_NEW_FTR_STATE);
    }
    kasmw_lock_queue();
  }
  if (inst->deferred_request & kRequestGpi) {
    inst->gpi_pending_low |= inst->gpi_deferred_low;
    inst->gpi_pending_high |= inst->gpi_deferred_high;
    inst->gpi_deferred_low = inst->gpi_deferred_high = 0;
    inst->deferred_request &= ~kRequestGpi;
  } else if (inst->gpi_pending_low == 0 && inst->gpi_pending_high == 0) {
    inst->request &= ~kRequestGpi;
  }
}

void ecc_work(InstanceData* inst) {
  AsmData* a = inst->asm_data;
  OSC_OutErr(kMsgTrace, "Processing ECC Interrupt\n");
  kasmw_unlock_queue();
  FtrEntry* e = a->asic.ecc_list;
  if (e != nullptr && e->valid) {
    FtrDispatchRecord rec;
    rec.entry = e;
    rec.data = a;
    a->work = FtrWorkBuffer();
    rec.work = &a->work;
    FtrRunPass(&rec, NEW_FTR_STATE);
    if (rec.handled) {
      HwAccessRequest r;
      r.type = 1;
      r.bEnable = 1;
      r.ucIntIndx = 32;
      r.asic = &a->asic;
      r.data_block = a;
      OsasmSyncHardwareAccess(&r);
    }
  }
  run_due_recovery(a);
  kasmw_lock_queue();
  inst->request &= ~kRequestEcc;
}

// Runs the polling entries that are due, then the blowout entries that are due. It is entered and
// left with the queue lock but runs each entry without it, so a caller must not rely on shared
// state staying the same across the call.
void polling_work(InstanceData* inst) {
  AsmData* a = inst->asm_data;
  OSC_OutErr(kMsgTrace, "Processing POLLING Interrupt\n");
  kasmw_unlock_queue();
  run_due_recovery(a);
  for (FtrEntry* e = a->asic.polling_list; e != nullptr; e = e->next) {
    if (!e->valid || (e->run_state & kRunDue) == 0) continue;
    run_entry(a, e, 0);
    e->run_state &= static_cast<std::uint8_t>(~kRunDue);
    // Interrupt work is served between two polling entries, so it waits for one slow device at
    // most and not for the whole list.
    kasmw_lock_queue();
    if (inst->request & kRequestEcc) ecc_work(inst);
    if (inst->request & kRequestGpi) gpi_work(inst);
    kasmw_unlock_queue();
    run_due_recovery(a);
  }
  bool agreed = false;
  for (FtrEntry* e = a->asic.blowout_list; e != nullptr; e = e->next) {
    if (!e->valid || (e->run_state & kRunDue) == 0) continue;
    // Once the check has agreed it is not repeated for the rest of the pass. While it says no,
    // each further due entry asks again. An entry loses its mark either way.
    if (!agreed) agreed = BlowoutCheckState(a) != 0;
    if (agreed) run_entry(a, e, 0, BLOWOUT_NEW_FTR_STATE);
    e->run_state &= static_cast<std::uint8_t>(~kRunDue);
  }
  kasmw_lock_queue();
  inst->request &= ~kRequestPolling;
}

}  // namespace

// Forces a full poll at once: each valid, monitored entry is marked due whatever its interval,
// then polling_work runs in the caller's thread. Does nothing before AsmData exists.
void kasmc_poll_pass(InstanceData* inst) {
  AsmData* a = inst->asm_data;
  if (a == nullptr) return;
  kasmw_lock_queue();
  auto due = [](FtrEntry* e) {
    if (e->valid && (e->run_state & kRunMonitoringOff) == 0) e->run_state |= kRunDue;
  };
  each_of(a->asic.polling_list, due);
  each_of(a->asic.blowout_list, due);
  polling_work(inst);
  kasmw_unlock_queue();
}

namespace {

// Adds one to the stored minute count, so 41 becomes 42. A failed read stores 0 and the count
// starts over. The lock is released for the storage calls.
void hobbs_work() {
  OSC_OutErr(kMsgTrace, "Processing HOBBS Interrupt\n");
  kasmw_unlock_queue();
  std::uint32_t minutes = 0;
  if (OSC_GetEV("JXPHOB", &minutes, sizeof minutes) != 0)
    minutes = 0;
  else
    minutes += 1;
  OSC_SetEV("JXPHOB", &minutes, sizeof minutes);
  kasmw_lock_queue();
}

// ---- the initialisation's walkers ----

void walk_interrupt_init(AsmData* a, bool post) {
  each_interrupt_list(a, [&](FtrEntry* e) {
    if (!post && e->Init != nullptr) e->Init(a, e->index);
    if (post && e->PostInit != nullptr) e->PostInit(a, e->index);
  });
}

void free_all_lists(AsmData* a) {
  AsicRecord& asic = a->asic;
  for (auto& l : asic.interrupt_lists) FreeFtrList(&l);
  FreeFtrList(&asic.ecc_list);
  FreeFtrList(&asic.event_group_list);
  FreeFtrList(&asic.polling_list);
  FreeFtrList(&asic.blowout_list);
}

// Undoes a partly done initialisation so that the next one starts clean.
void rollback(InstanceData* inst) {
  AsmData* a = inst->asm_data;
  kasmw_lock_queue();
  // With this bit clear the interrupt handler returns before it touches the ASIC record, so the
  // record can be taken apart below.
  inst->clear(kFlagAsicReady);
  kasmw_unlock_queue();
  if (a->asic.started) {
    OsasmRestoreIntMapping(&a->asic);
    OsasmDelete(&a->asic, a);
  }
  // The list heads live in AsmData, so the entries must go before its destructor runs.
  free_all_lists(a);
  // Feature and table records as the load left them.
  AsicRecord keep;
  // Only what the load found out about the hardware is carried over. The started mark and the
  // hooks set during initialisation return to their defaults, so the next attempt sets them up
  // anew.
  keep.io_present = a->asic.io_present;
  keep.io_base = a->asic.io_base;
  keep.io_size = a->asic.io_size;
  keep.mem_present = a->asic.mem_present;
  keep.mem_base = a->asic.mem_base;
  keep.mem_size = a->asic.mem_size;
  keep.second_generation = a->asic.second_generation;
  keep.sync_call = a->asic.sync_call;
  const std::uint8_t csm = a->csm_state;
  a->~AsmData();
  // Rebuilt at the same address, so inst->asm_data and other pointers to the block itself stay
  // valid.
  new (a) AsmData();
  a->asic = keep;
  a->csm_state = csm;
  if (inst->mca_memory != nullptr) kasmw_free(inst->mca_memory, kMcaMemory);
  inst->mca_memory = nullptr;
  kasmsmb_deinit_SMB_table(inst);
}

}  // namespace

// ---- initialisation ----

void kasmi_init_mca_memory(InstanceData* inst) {
  void* mca = kasmw_malloc(kMcaMemory);
  if (mca == nullptr) {
    OSC_OutErr(kMsgWarning, "Cannot allocated MCA memory!\n");
    return;
  }
  std::memset(mca, 0, kMcaMemory);
  inst->mca_memory = static_cast<std::uint8_t*>(mca);
  McaMemory* m = kasmmca_memory(inst);
  // APIC id 0 can belong to a real processor, so the zeroes from above would not do for slots not
  // yet filled.
  std::memset(m->apic_ids, 0xFF, sizeof m->apic_ids);
  const RomInterfaces* rom = inst->rom;
  // The SIT has precedence: SMBIOS is read only when the ROM gives no SIT address. With neither,
  // the block stays allocated with no description filled in.
  if (rom != nullptr && rom->sit_address != 0) {
    kasmsit_McaDetectReadSITable(m, inst);
  } else if (rom != nullptr && (rom->table_flags & kTableSmbios) != 0) {
    // The usual threshold, unless the processors' description gave one; none
    // when the description could not be read.
    if (kasmsmb_parse_SMBIOS(inst) != 0 && m->threshold == 0) m->threshold = 6;
  } else {
    OSC_OutErr(kMsgWarning, "Neither SMBIOS or SIT is present!\n");
  }
}

// Each full start stores 1 whatever the read returned, so hobbs_work makes it 2 at the first
// minute tick.
void kasmi_init_hobbs() {
  std::uint32_t minutes = 0;
  OSC_GetEV("JXPHOB", &minutes, sizeof minutes);
  minutes = 1;
  OSC_SetEV("JXPHOB", &minutes, sizeof minutes);
}

// Returns 1 when the ROM offers no usable log, and otherwise the result of the registration. The
// table bytes that announce the log are written only after both tests have passed.
std::uint8_t kasmi_initialize_IML(InstanceData* inst) {
  RomInterfaces* rom = inst->rom;
  if (rom != nullptr && (rom->rom_environment[2] & 0x04) != 0 && rom->evt_copy == nullptr) return 1;
  // An older ROM's event-log service keeps no log: its log functions answer
  // "function not offered". A read of the whole log into no room asks.
  std::uint32_t room = 0, number = 0;
  std::uint8_t none = 0;
  if (kasmevt_call_iml(0xE804, 0, &room, &number, &none, sizeof none, nullptr) == torvex::iml::kNotOffered) return 1;
  DataTable& t = inst->asm_data->table;
  t.set_u8(12, t.u8(12) | 0x05);  // log present and enabled
  t.set_u8(0, 2);
  t.set_u8(1, 1);
  t.set_u8(2, 1);
  return static_cast<std::uint8_t>(kasmw_register_IML());
}

// Turns the result round: OsasmInit reports failure as 0, while this returns 0 for success.
std::uint8_t kasmi_initialize_ASM(InstanceData* inst) {
  if (OsasmInit(&inst->asm_data->asic, inst->asm_data) == 0) {
    OSC_OutErr(kMsgWarning, "Unable to initialize the Torvex Advanced Server Management ASIC!\n");
    return 1;
  }
  return 0;
}

// Works in two rounds over all lists: no PostInit runs until each entry's Init has been called, so
// a PostInit may rely on other features being set up.
void kasmi_init_all_features(InstanceData* inst) {
  AsmData* a = inst->asm_data;
  walk_interrupt_init(a, false);
  each_of(a->asic.polling_list, [&](FtrEntry* e) {
    if (e->Init == nullptr) return;
    e->Init(a, e->index);
    // The shortest interval sets the rate of the polling tick. With the starting value 60 and
    // intervals whose low six bits are 20 and 5, the tick comes every 5 seconds. A value of 0 also
    // wins and ends up as the 30 second default in polling_microseconds.
    const std::uint32_t value = e->poll_interval & 0x3F;
    if (value < inst->polling_period) inst->polling_period = value;
  });
  each_of(a->asic.blowout_list, [&](FtrEntry* e) {
    if (e->Init != nullptr) e->Init(a, e->index);
  });
  walk_interrupt_init(a, true);
  each_of(a->asic.polling_list, [&](FtrEntry* e) {
    if (e->PostInit != nullptr) e->PostInit(a, e->index);
  });
  each_of(a->asic.blowout_list, [&](FtrEntry* e) {
    if (e->PostInit != nullptr) e->PostInit(a, e->index);
  });
}

namespace {
// Enable (or Disable) of every interrupt-list entry, then every polling entry.
void switch_all(AsmData* a, FtrEnableFn FtrEntry::*slot) {
  auto call = [&](FtrEntry* e) {
    if (e->*slot != nullptr) (e->*slot)(a, e->index, 1, 1, 1);
  };
  each_interrupt_list(a, call);
  each_of(a->asic.polling_list, call);
}
}  // namespace

void kasmi_enable_all_features(InstanceData* inst) {
  AsrSetPrivNmiCntrlFlg(inst->asm_data, 1, 0);
  switch_all(inst->asm_data, &FtrEntry::Enable);
}

void kasmi_disable_all_features(InstanceData* inst) {
  // Shutdown calls this even when initialisation failed before AsmData was made, hence the test.
  if (inst->asm_data != nullptr) switch_all(inst->asm_data, &FtrEntry::Disable);
}

// Runs the interrupt-driven entries twice by hand, before kasmc_asic_enable_interrupts lets
// interrupts in, so a condition already present at the start is processed without one. Entries on
// numbered lines get their real line; the others get 0.
void kasmi_perform_runthroughs(InstanceData* inst) {
  AsmData* a = inst->asm_data;
  for (int pass = 0; pass < 2; ++pass) {
    each_of(a->asic.ecc_list, [&](FtrEntry* e) { run_entry(a, e, 0); });
    each_of(a->asic.event_group_list, [&](FtrEntry* e) { run_entry(a, e, 0); });
    for (int l = 0; l < 48; ++l) each_of(a->asic.interrupt_lists[l], [&](FtrEntry* e) { run_entry(a, e, static_cast<std::uint8_t>(l)); });
  }
}

void kasmi_free_linked_list(AsmData* a) { free_all_lists(a); }

// Clears the mask bits that hold back the first generation's interrupt; the second generation is
// left as it is. On IRQ 13, or with no mask known, bit 13 is cleared: 0xFFFF becomes 0xDFFF.
void kasmc_asic_enable_interrupts(InstanceData* inst) {
  AsicRecord& asic = inst->asm_data->asic;
  if (asic.second_generation || !asic.accessible()) return;
  const bool pci_line = inst->irq != 13 && inst->irq != kIrq13Marker;
  const std::uint16_t mask = pci_line && asic.interrupt_mask != 0 ? asic.interrupt_mask : 0x2000;
  asic.ww(0xC8, static_cast<std::uint16_t>(asic.rw(0xC8) & ~mask));
}

std::uint8_t kasmc_ParseHealthEnvironment(const std::uint8_t* shaft, std::size_t size, InstanceData* inst) {
  std::uint8_t env[30] = {};
  const std::uint8_t r = ParseSHAFTEnv(shaft, size, env);
  // An empty environment leaves the ROM's bytes as they were, yet the parse still counts as a
  // success. kasmi_initialize_IML reads byte 2, so this must run before it.
  if (r != 0 && env[0] != 0 && inst->rom != nullptr) std::memcpy(inst->rom->rom_environment, env, 5);
  return r;
}

// Brings the driver from loaded to running. A failure after the first test goes through rollback,
// so INIT can be tried again. The running flag is set last, because waiting ioctls and lent
// threads proceed as soon as they see it.
int kasmc_kthread_init(InstanceData* inst) {
  RomInterfaces* rom = inst->rom;
  AsmData* a = inst->asm_data;
  // The upper limit in seconds; kasmi_init_all_features only lowers it.
  inst->polling_period = 60;
  OSC_AbstractOSFuncs();
  if (rom == nullptr || rom->shaft_copy == nullptr || a == nullptr) {
    OSC_OutErr(kMsgWarning, "There is no SHAFT Record in this ROM!\n");
    return 1;
  }
  // The patch changes the copy in place, so it must come before both parses of that copy.
  if (rom->patch_copy != nullptr && PatchSHAFT(rom->shaft_copy, rom->shaft_size, rom->patch_copy, rom->patch_size) == 0) {
    OSC_OutErr(kMsgWarning, "Patching the ROM SHAFT was not successful\n");
    rollback(inst);
    return 1;
  }
  RegisterHealthFamilies();
  // The SMBIOS copy the resilient-memory and machine-check code read.
  if (kasmsmb_is_SMBIOS_available(inst)) kasmsmb_init_SMB_table(inst);
  if (ParseSHAFT(rom->shaft_copy, rom->shaft_size, a) != 1) {
    OSC_OutErr(kMsgWarning, "SHAFT Parsing failed!!\n");
    rollback(inst);
    return 1;
  }
  if (kasmc_ParseHealthEnvironment(rom->shaft_copy, rom->shaft_size, inst) == 0) {
    OSC_OutErr(kMsgWarning, "Health Envinronment Parsing failed!!\n");
    rollback(inst);
    return 1;
  }
  kasmi_init_mca_memory(inst);
  kasmi_init_hobbs();
  // The result is ignored on purpose: a machine without an event log still starts.
  kasmi_initialize_IML(inst);
  // Failures and losses still open in the log from before this start, known
  // before any feature reports.
  OsimlLearnOpenEntries(a);
  // Held from the ASIC start to the last PostInit, so an interrupt taken meanwhile waits at the
  // lock and does not meet half-initialised features.
  kasmw_lock_queue();
  const bool asic_ok = kasmi_initialize_ASM(inst) == 0;
  if (asic_ok) {
    inst->set(kFlagAsicReady);
    kasmi_init_all_features(inst);
  }
  kasmw_unlock_queue();
  if (!asic_ok) {
    rollback(inst);
    return 1;
  }
  kasmi_enable_all_features(inst);
  kasmi_perform_runthroughs(inst);
  kasmc_asic_enable_interrupts(inst);
  arm_ticks(inst);
  inst->set(kFlagRunning);
  return 0;
}

// ---- kernel-thread commands ----

int kasmc_kthread_info(InstanceData* inst, unsigned long argument, bool restart) {
  kthread_info_t rec;
  if (kasmw_get_ubuff(argument, &rec, sizeof rec) != 0) return 1;
  inst->local_offset = rec.local_offset;
  // Options add up over successive lenders; a bit given once is not taken back here. Debug is the
  // exception: trace brings it along, so 0x10000 becomes 0x10002, and a restart without trace
  // clears it.
  inst->options |= rec.options;
  if (restart) {
    if (inst->options & kOptTrace)
      inst->options |= kOptDebug;
    else
      inst->options &= ~kOptDebug;
  } else {
    if (inst->options & kOptTrace) inst->options |= kOptDebug;
    std::memcpy(inst->asset_text1, rec.asset_text1, sizeof inst->asset_text1);
    std::memcpy(inst->asset_text2, rec.asset_text2, sizeof inst->asset_text2);
  }
  // The same field carries the processor count back to the caller, so the incoming offset has to
  // be saved before this.
  rec.local_offset = static_cast<std::int32_t>(inst->cpu_count);
  return kasmw_put_ubuff(argument, &rec, sizeof rec) != 0 ? 1 : 0;
}

// The running flag stays set: together with the terminating flag it tells the next INFO that an
// initialised driver can be taken over.
int kasmc_kthread_term(InstanceData* inst) {
  kasmw_lock_queue();
  inst->set(kFlagTerminating);
  inst->clear(kFlagRestart);
  // A running shutdown countdown stays armed: only the unload cancels it.
  kasmw_cancel_timeout(kTimerMinute);
  kasmw_cancel_timeout(kTimerPolling);
  kasmw_unlock_queue();
  kasmw_event_notify();
  kasmw_wakeup_mca_threads();
  kasmw_microdelay(2000000);
  // The second round of wake-ups reaches threads that were busy with a work item during the first.
  kasmw_event_notify();
  kasmw_wakeup_mca_threads();
  return 0;
}

// A thread keeps the loan number it started with. Once INFO has raised the count from 3 to 4, a
// thread of loan 3 sees the difference and leaves, even after the terminating flag has been
// cleared again.
bool kasmc_loan_ended(const InstanceData* inst, std::uint32_t loan) {
  return inst->loan != loan || inst->has(kFlagTerminating) || torvex::kernel::unloading();
}

void kasmc_kthread_lender_closed(InstanceData* inst, const void* file) {
  kasmw_lock_queue();
  // An ordinary open file may close at any time without effect; only the file that INFO came
  // through ends the lending.
  if (file == nullptr || inst->lender != file) {
    kasmw_unlock_queue();
    return;
  }
  inst->lender = nullptr;
  // Ended without TERM while the driver runs (killed): its threads serve on
  // (nothing falls undone, the recovery timer is still reloaded) until the
  // next lender takes them over.
  const bool gone = inst->has(kFlagRunning) && !inst->has(kFlagTerminating);
  if (gone) inst->set(kFlagLenderGone);
  kasmw_unlock_queue();
  if (gone)
    OSC_OutErr(kMsgWarning, "The thread lender has ended without stopping the driver: its threads serve on until the next lender.\n");
}

// Serves requests until the loan ends. The lock is held at the head of the loop, and each work
// item releases it while it works, so the loan and the request words are tested again afterwards.
// The count of lent threads goes up and down under the lock, because INFO waits for it to reach 0.
int kasmc_process_requests(InstanceData* inst, std::uint32_t loan) {
  // The loop reloads the recovery timer: it runs at the highest priority the
  // process may take, so that a busy machine does not hold the reload back.
  kasmw_raise_priority();
  kasmw_lock_queue();
  ++inst->lent_threads;
  for (;;) {
    if (kasmc_loan_ended(inst, loan)) {
      --inst->lent_threads;
      kasmw_unlock_queue();
      return 0;
    }
    if (inst->request == 0) {
      inst->request = inst->deferred_request;
      inst->deferred_request = 0;
    }
    if (inst->request != 0 && inst->asm_data != nullptr) {
      if (inst->request & kRequestEcc) ecc_work(inst);
      if (inst->request & kRequestFerr) {
        OSC_OutErr(kMsgTrace, "Processing FERR Interrupt\n");
        inst->request &= ~kRequestFerr;
      }
      if (inst->request & kRequestGpi) gpi_work(inst);
      if (inst->request & kRequestPolling) polling_work(inst);
      if (inst->request & kRequestMinute) {
        // Cleared before the work, since hobbs_work drops the lock and a minute tick in that gap
        // must not be lost.
        inst->request &= ~kRequestMinute;
        hobbs_work();
        OSC_OutErr(kMsgTrace, "Processing MCA Polling Interrupt\n");
        kasmw_wakeup_mca_threads();
      }
    }
    if (kasmc_loan_ended(inst, loan)) continue;
    if (inst->request != 0 || inst->deferred_request != 0) continue;
    // Reached with the lock held and nothing left to do. The loop goes on to read shared fields
    // without locking again, so this call has to return with the lock held.
    kasmw_wait_for_event(loan);
  }
}

int kasmc_kthread_command(unsigned command, unsigned long argument, InstanceData* inst, const void* file) {
  auto wait_running = [inst](int sleeps, std::uint32_t microseconds) {
    for (int i = 0; i < sleeps && !inst->has(kFlagRunning) && !torvex::kernel::unloading(); ++i)
      kasmw_microdelay(microseconds);
  };
  auto current_loan = [inst] {
    kasmw_lock_queue();
    const std::uint32_t loan = inst->loan;
    kasmw_unlock_queue();
    return loan;
  };
  switch (command) {
    case VQX_KTHREAD_INFO: {
      kasmw_lock_queue();
      if (inst->has(kFlagRunning) && inst->has(kFlagTerminating | kFlagLenderGone)) {
        // A new lender for a driver whose lender stopped it or ended: the
        // old loan ends, its threads finish their work item and leave (at
        // most 240 machine seconds, as RUN waits for the running state),
        // then this lender's threads take over.
        ++inst->loan;
        kasmw_unlock_queue();
        kasmw_event_notify();
        kasmw_wakeup_mca_threads();
        kasmw_lock_queue();
        // 12000 sleeps of 20000 microseconds make the 240 seconds. The lock is released for each
        // sleep; otherwise the old threads could not count themselves out.
        for (int i = 0; i < 12000 && inst->lent_threads != 0 && !torvex::kernel::unloading(); ++i) {
          kasmw_unlock_queue();
          kasmw_microdelay(20000);
          kasmw_lock_queue();
        }
        // The terminating or lender-gone flag is still set here, so a later INFO takes this branch
        // again and can succeed once the threads have left.
        if (inst->lent_threads != 0) {
          kasmw_unlock_queue();
          OSC_OutErr(kMsgWarning, "The threads of the last thread lender are still busy: the new lender is refused.\n");
          return 1;
        }
        inst->clear(kFlagRunning | kFlagTerminating | kFlagLenderGone);
        // Tells INIT that the ASIC and the features are still set up, so it only takes the new
        // options and arms the ticks.
        inst->set(kFlagRestart);
      } else if (inst->has(kFlagRunning)) {
        // One lender at a time: another is refused while it lends its threads.
        kasmw_unlock_queue();
        return 1;
      } else {
        ++inst->loan;
      }
      inst->lender = file;
      kasmw_unlock_queue();
      return kasmc_kthread_info(inst, argument, false);
    }
    case VQX_KTHREAD_INIT:
      if (inst->has(kFlagRestart)) {
        if (kasmc_kthread_info(inst, argument, true) != 0) return 1;
        arm_ticks(inst);
        inst->set(kFlagRunning);
        return 0;
      }
      if (inst->has(kFlagRunning)) return 1;
      if (kasmc_kthread_info(inst, argument, false) != 0) return 1;
      return kasmc_kthread_init(inst) != 0 ? 1 : 0;
    case VQX_KTHREAD_RUN: {
      // A thread of an earlier loan (its lender ended before the driver ran)
      // leaves once a later lender has come.
      const std::uint32_t loan = current_loan();
      wait_running(120, 2000000);
      return kasmc_process_requests(inst, loan);
    }
    case VQX_KTHREAD_TERM:
      // Waits up to 120 seconds, so a start still in progress can finish before it is told to
      // stop.
      wait_running(60, 2000000);
      return kasmc_kthread_term(inst);
    case VQX_MCA_INIT:
      return inst->has(kFlagRestart) ? 0 : kasmmca_init_structs(inst);
    case VQX_MCA_RUN: {
      std::uint32_t cpu = 0;
      if (kasmw_get_ubuff(argument, &cpu, sizeof cpu) != 0) return 1;
      const std::uint32_t loan = current_loan();
      for (int i = 0; i < 30 && !inst->has(kFlagRunning) && !torvex::kernel::unloading(); ++i) kasmw_microdelay(5000000);
      if (!inst->has(kFlagRunning)) return 1;
      // At most eight processors are served, numbered from 0: with four, 3 is accepted and 4
      // refused; with sixteen, 7 is the last.
      const std::uint32_t limit = inst->cpu_count < 8 ? inst->cpu_count : 8;
      if (cpu >= limit) return 1;
      return kasmc_mca_run(inst, cpu, loan);
    }
    default:
      return 1;
  }
}

// Records what the ASIC reports and wakes the event loop; the features themselves run there.
// Before the ASIC is ready it returns 0 without reading a status register.
int kasmc_common_intr(InstanceData* inst) {
  if (inst->irq == 13) kasmw_write_byte(0xF0, 0);
  kasmw_lock_queue();
  ++gulInterruptCounter;
  if (!inst->has(kFlagAsicReady) || inst->asm_data == nullptr) {
    kasmw_unlock_queue();
    return 0;
  }
  AsicRecord& asic = inst->asm_data->asic;
  auto take = [&](std::uint32_t status_reg, std::uint32_t enable_reg, std::uint32_t& pending, std::uint32_t& deferred) {
    const std::uint32_t status = asic.rd(status_reg);
    if (status == 0) return;
    // With nothing pending, status 0x14 becomes the pending word. If 0x20 follows before gpi_work
    // is done, it goes to the deferred word, so the word being worked through does not change
    // under the loop.
    if (pending == 0) {
      pending = status;
      inst->request |= kRequestGpi;
    } else {
      deferred |= status;
      inst->deferred_request |= kRequestGpi;
    }
    // The reported lines are masked before their status is written back, so they cannot interrupt
    // again until gpi_work enables them.
    asic.wd(enable_reg, asic.rd(enable_reg) & ~status);
    asic.wd(status_reg, status);
  };
  take(0x48, 0x44, inst->gpi_pending_low, inst->gpi_deferred_low);
  if (asic.second_generation) {
    take(0x68, 0x64, inst->gpi_pending_high, inst->gpi_deferred_high);
  } else {
    const std::uint8_t special = asic.rb(0xC4);
    auto latch = [&](std::uint8_t bits, std::uint8_t line, std::uint8_t& latch_byte, std::uint32_t request) {
      // Both bits of the pair must be set: for 0x30, a reading of 0x10 is ignored. The latch byte
      // keeps a condition already taken from being queued twice.
      if ((special & bits) != bits || latch_byte != 0) return;
      HwAccessRequest r;
      r.type = 1;
      r.bEnable = 0;
      r.ucIntIndx = line;
      r.asic = &asic;
      r.data_block = inst->asm_data;
      if (asic.pOSadvsm != nullptr) asic.pOSadvsm(&r);
      latch_byte = 1;
      inst->request |= request;
    };
    latch(0x30, 32, asic.pending32, kRequestEcc);
    latch(0x03, 33, asic.pending33, kRequestFerr);
  }
  const bool ours = inst->request != 0 || inst->deferred_request != 0;
  kasmw_unlock_queue();
  if (ours) kasmw_event_notify();
  return ours ? 1 : 0;
}

// The started mark guards the hardware steps, so an ASIC that was not brought up is left alone
// while the lists are still freed. Shutdown calls this with the queue lock held and destroys
// AsmData afterwards.
void kasmc_stop_features(InstanceData* inst) {
  AsmData* a = inst->asm_data;
  if (a == nullptr) return;
  if (a->asic.started) OsasmRestoreIntMapping(&a->asic);
  free_all_lists(a);
  if (a->asic.started) OsasmDelete(&a->asic, a);
}

}  // namespace vqxasm
