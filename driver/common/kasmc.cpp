/*
 * Builds the driver's instance state at load, tears it down at unload, and routes opens, closes
 * and ioctls in between. Initialisation checks the PCI id, then sets up the ROM interfaces and
 * then the AsmData block, and shutdown releases whatever of these exists. Ordinary ioctls wait for
 * the running flag, which the kernel-thread commands set. Fields shared with the interrupt handler
 * and the ticks are changed under the queue lock.
 */
#include "driver/common/kasmc.h"

#include <cerrno>
#include <new>

#include "driver/common/asic.h"
#include "driver/common/asmdata.h"
#include "driver/common/kthread.h"
#include "driver/common/osc.h"
#include "driver/common/proc.h"
#include "driver/common/rom.h"
#include "driver/include/vqxhealth_ioctl.h"
#include "driver/linux/kasmw.h"

namespace vqxasm {

namespace {

constexpr std::size_t kMcaMemory = 425;

// A range test: a new command numbered between these two would also be routed to the thread
// commands and skip the wait for the running state.
bool kthread_command(unsigned command) { return command >= VQX_KTHREAD_INFO && command <= VQX_MCA_RUN; }

}  // namespace

int kasmc_asic_init(InstanceData* instance) {
  void* block = kasmw_malloc(sizeof(AsmData));
  if (block == nullptr) return 1;
  // Constructed in place in raw memory, so whoever frees the block must call the destructor first,
  // as kasmc_common_shutdown does.
  AsmData* a = new (block) AsmData();
  AsicRecord& asic = a->asic;
  if (instance->io_base != 0) {
    asic.io_present = 1;
    asic.io_base = instance->io_base;
    asic.io_size = 256;
  }
  if (instance->memory_base != 0) {
    asic.mem_present = 1;
    asic.mem_base = instance->memory_base;
    asic.mem_size = 256;
  }
  asic.second_generation = instance->pci_id == kPciIdGen2 ? 1 : 0;
  asic.sync_call = OSC_SyncFuncCall;
  a->csm_state = 1;
  instance->asm_data = a;
  return 0;
}

int kasmc_common_init(InstanceData* instance) {
  pInstanceData = instance;
  if (instance->pci_id != kPciIdGen1 && instance->pci_id != kPciIdGen2) {
    OSC_OutErr(kMsgWarning, "This server is not supported. Code: 0x%x", instance->pci_id);
    return 1;
  }
  if (kasmrom_init_interfaces(instance) != 0) return 1;
  return kasmc_asic_init(instance);
}

int kasmc_common_shutdown(InstanceData* instance) {
  if (instance == nullptr) return 0;
  const bool running = instance->has(kFlagRunning);
  if (running) {
    // The lent thread sees the terminating flag and leaves the event loop.
    kasmw_event_notify();
    // Five seconds for the lent threads to leave their loops before the features and lists they
    // walk are taken away.
    kasmw_microdelay(5000000);
  }
  kasmi_disable_all_features(instance);
  kasmw_deregister_IML();
  kasmw_lock_queue();
  kasmw_cancel_timeout(kTimerMinute);
  kasmw_cancel_timeout(kTimerPolling);
  kasmw_cancel_timeout(kTimerShutdown);
  if (running) kasmc_stop_features(instance);
  if (instance->rom != nullptr && kasmrom_release_interfaces(instance) != 0)
    OSC_OutErr(kMsgWarning, "Cannot release ROM Interfaces!");
  if (instance->mca_memory != nullptr) kasmw_free(instance->mca_memory, kMcaMemory);
  instance->mca_memory = nullptr;
  if (instance->smbios_copy != nullptr) kasmw_free(instance->smbios_copy, instance->smbios_length);
  instance->smbios_copy = nullptr;
  if (instance->rom != nullptr) {
    instance->rom->~RomInterfaces();
    kasmw_free(instance->rom, sizeof(RomInterfaces));
  }
  instance->rom = nullptr;
  if (instance->asm_data != nullptr) {
    instance->asm_data->~AsmData();
    kasmw_free(instance->asm_data, sizeof(AsmData));
  }
  // Each pointer is cleared once its block is freed, so a repeated shutdown finds null and skips
  // it.
  instance->asm_data = nullptr;
  kasmw_unlock_queue();
  return 0;
}

int kasmc_common_open(InstanceData* instance) {
  if (instance->has(kFlagOpenCounted)) {
    kasmw_lock_queue();
    ++instance->open_count;
    kasmw_unlock_queue();
  }
  return 0;
}

int kasmc_common_close(InstanceData* instance, const void* file) {
  kasmw_lock_queue();
  if (instance->open_count > 0) --instance->open_count;
  kasmw_unlock_queue();
  // Called after the unlock because it takes the queue lock itself.
  kasmc_kthread_lender_closed(instance, file);
  return 0;
}

int kasmc_wait_running(InstanceData* instance) {
  // The sleeps are interruptible: a caller that takes a signal (a program
  // asked to stop) gets EINTR within a tenth of a second, not after minutes.
  for (int sleeps = 0; !instance->has(kFlagRunning) && sleeps < 1400; ++sleeps) {
    if (torvex::kernel::unloading()) break;
    if (torvex::kernel::signal_pending()) return -EINTR;
    kasmw_microdelay(100000);
  }
  return instance->has(kFlagRunning) ? 0 : 1;
}

int kasmc_common_ioctl(unsigned command, unsigned minor, unsigned long argument, InstanceData* instance,
                       const void* file) {
  // The kernel-thread commands come first, on any node.
  if (kthread_command(command)) return kasmc_kthread_command(command, argument, instance, file);
  // INIT is what sets the running flag, so a thread command held here would wait for itself.
  if (const int waited = kasmc_wait_running(instance); waited != 0) return waited;
  return kasmc_health_ioctl(command, minor, argument, instance);
}

}  // namespace vqxasm
