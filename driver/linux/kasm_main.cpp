// The module frame of the health driver: load and unload, the character
// device's file operations, the interrupt and the gates, the reboot notifier
// and the /proc entries.
#include "driver/linux/kasm.h"

#include <cerrno>
#include <new>

#include "driver/common/asmdata.h"
#include "driver/common/kasmc.h"
#include "driver/common/osc.h"
#include "driver/common/proc.h"
#include "driver/include/vqxhealth_ioctl.h"
#include "driver/linux/kasmw.h"

namespace vqxasm {

namespace k = torvex::kernel;

const char* const kDriverRevision = "3.1.0-16";

namespace {

// Stays -1 while no character device number is held; cleanup_module unregisters only when this is
// 0 or above.
int kasm_major = -1;
// The handlers found in the gates before the stubs went in. Null means that gate was not taken, so
// the stubs have nothing to chain to and restore_interrupts leaves the gate alone.
k::gate_handler_t kernel_nmi_address = nullptr;
k::gate_handler_t kernel_mce_address = nullptr;
k::gate_handler_t kernel_int13_address = nullptr;
// Must outlive its registration, which runs from the end of a successful kasm_probe until
// kasm_remove; hence a static object and not part of the instance.
k::notifier_block kasm_notifier;

// False while no instance exists, so it can be called at any stage of load and unload.
bool debug_on() { return gpInstanceData != nullptr && (gpInstanceData->options & kOptDebug) != 0; }

const struct {
  const char* name;
  int kind;
} kProcEntries[] = {{"vqxtemp", kProcTemp}, {"vqxfan", kProcFan}, {"vqxpwr", kProcPower},
                    {"vqxpci", kProcPci},   {"kasmdbug", kProcDebug}};

void kasm_interrupt(int, void* dev_id) { kasmc_common_intr(static_cast<InstanceData*>(dev_id)); }

// Gate stubs: each runs its body, then (NMI, IRQ 13) the kernel's own handling.
void my_nmi(unsigned cpu) {
  const std::uint8_t status = k::inb(0x61);
  if (gpInstanceData != nullptr) kasm_nmi(status, gpInstanceData);
  if (kernel_nmi_address != nullptr) kernel_nmi_address(cpu);
}

// Reaches the same handler that request_irq would have installed; the instance is passed by hand
// because a gate carries no dev_id.
void my_int13(unsigned cpu) {
  if (gpInstanceData != nullptr) kasm_interrupt(13, gpInstanceData);
  if (kernel_int13_address != nullptr) kernel_int13_address(cpu);
}

// Does not chain: the saved machine-check handler is used only for the debug line and for putting
// the gate back.
void my_mce(unsigned cpu) { kasmw_mca_handler(cpu); }

// For the %x debug lines only. On a 64-bit build the upper half of the address is dropped, so the
// result must not be turned back into a pointer.
unsigned gate_word(k::gate_handler_t h) { return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(h)); }

// Records the descriptor table's base in os and reports whether it looks usable. A zero limit or
// zero base gives false, and the caller then touches no gate.
bool kasm_load_idt(OsData* os) {
  k::store_idt(os->idt_base);
  if (os->idt_base.limit == 0) {
    k::printk("<2>Did not retrieve the idt base correctly idt_base.base=%xh\n", static_cast<unsigned>(os->idt_base.base));
    return false;
  }
  os->idt_table = os->idt_base.base;
  if (os->idt_table == 0) {
    k::printk("<2>Did not map to the idt table correctly\n");
    return false;
  }
  if (debug_on()) {
    k::printk("<7>idt_base.base=%xh idt_base.limit=%xh\n", static_cast<unsigned>(os->idt_base.base),
              static_cast<unsigned>(os->idt_base.limit));
    k::printk("<7>pOsData->idt_table = %xh\n", static_cast<unsigned>(os->idt_table));
  }
  return true;
}

void hook_interrupts(InstanceData* inst) {
  if (!kasm_load_idt(inst->os_data)) {
    k::printk("<2>Unable to load IDT table in steal_interrupts!");
    return;
  }
  // Save before replacing: read after set_gate, a gate would yield the stub itself, and my_nmi
  // would then chain to itself without end.
  kernel_nmi_address = k::get_gate(k::kNmiGate);
  kernel_mce_address = k::get_gate(k::kMachineCheckGate);
  if (inst->irq == kIrq13Marker) kernel_int13_address = k::get_gate(k::kIrq13Gate);
  if (debug_on()) {
    k::printk("<7>kernel_nmi_address:%04xh\n", gate_word(kernel_nmi_address));
    k::printk("<7>kernel_mce_address:%04xh\n", gate_word(kernel_mce_address));
    k::printk("<7>kernel_int13_address:%04xh\n", gate_word(kernel_int13_address));
  }
  k::set_gate(k::kNmiGate, my_nmi);
  k::set_gate(k::kMachineCheckGate, my_mce);
  if (inst->irq == kIrq13Marker) {
    k::set_gate(k::kIrq13Gate, my_int13);
    inst->irq = 13;
  }
  if (debug_on()) {
    k::printk("<7>my_nmi:%04xh\n", gate_word(my_nmi));
    k::printk("<7>my_mce:%04xh\n", gate_word(my_mce));
    if (kernel_int13_address != nullptr) k::printk("<7>my_int13:%04xh\n", gate_word(my_int13));
  }
}

void restore_interrupts() {
  if (kernel_nmi_address != nullptr) k::set_gate(k::kNmiGate, kernel_nmi_address);
  if (kernel_mce_address != nullptr) k::set_gate(k::kMachineCheckGate, kernel_mce_address);
  if (kernel_int13_address != nullptr) k::set_gate(k::kIrq13Gate, kernel_int13_address);
  // Cleared so that a second call changes nothing and a later load starts from the unhooked state.
  kernel_nmi_address = kernel_mce_address = kernel_int13_address = nullptr;
}

// Returns NOTIFY_DONE on each path, so the other reboot notifiers still run.
int kasm_reboot_event(k::notifier_block*, unsigned long, void*) {
  InstanceData* inst = gpInstanceData;
  if (inst == nullptr) return k::NOTIFY_DONE;
  if (inst->has(kFlagPowerOff | kFlagPowerSwitch | kFlagAsrShutdown)) {
    kasmc_common_poweroff(inst);
    // Reached only if the power-off call came back, which means that the machine is still running.
    k::printk("<0>(kasm)  Unable to power off system!\n");
  } else {
    kasmc_asr_timer_killed(inst);
  }
  return k::NOTIFY_DONE;
}

void kasmw_init_proc_fs() {
  bool failed = false;
  for (auto& e : kProcEntries) {
    // Copied so that the callback, which outlives this loop, owns its value. The instance is not
    // captured: gpInstanceData is read afresh on each read of the entry.
    const int kind = e.kind;
    if (!k::create_proc_read_entry(e.name, [kind] { return kasmproc_get_data(kind, gpInstanceData); })) {
      k::printk("<1>kasm:  Unable to create /proc/%s\n", e.name);
      failed = true;
    }
  }
  // A missing entry is reported but does not fail the load.
  if (failed) k::printk("<1>kasm:  Cannot initialize PROC file system entries!\n");
}

void kasm_remove_proc_fs() {
  for (auto& e : kProcEntries) k::remove_proc_entry(e.name);
}

// Frees the interrupt first, since its handler is given inst, then the mappings and OsData, and
// the instance last. Both objects were built by placement new in kmalloc memory, so the destructor
// is called explicitly before kfree. Null is accepted.
void kasm_release_instance(InstanceData* inst) {
  if (inst == nullptr) return;
  if (inst->irq != 0) {
    if (inst->irq != kIrq13Marker) k::free_irq(inst->irq, inst);
    inst->irq = 0;
  }
  if (OsData* os = inst->os_data; os != nullptr) {
    for (auto& m : os->mappings) {
      // An entry may carry an address and length without being mapped, as entry 0 does when
      // kasm_probe has just filled it in; such an entry has nothing to unmap.
      if (m.phys == 0 || m.length == 0 || m.mapped == nullptr) continue;
      if (debug_on() && m.use_count != 0)
        k::printk("<7>kasm: Physical Address: 0x%x,  use_count:  %d\n", m.phys, static_cast<int>(m.use_count));
      k::iounmap(m.mapped);
      m.mapped = nullptr;
    }
    os->~OsData();
    k::kfree(os, sizeof(OsData));
    inst->os_data = nullptr;
  }
  if (gpInstanceData == inst) gpInstanceData = nullptr;
  if (pInstanceData == inst) pInstanceData = nullptr;
  inst->~InstanceData();
  k::kfree(inst, sizeof(InstanceData));
}

void kasm_check_prior_nmi(InstanceData* inst) {
  const std::uint8_t status = k::inb(0x61);
  // Goes on if bit 7 or bit 2 is set: 0x20 & 0x84 is 0 and returns, while 0xA0 & 0x84 is 0x80 and
  // is sourced.
  if ((status & 0x84) == 0) return;
  k::printk("<2>kasm:  A SERR# / PERR# may have occurred prior to this driver loading!\n");
  k::printk("<2>kasm:  Port 0x61 status: 0x%x - Attempting to source NMI\n", status);
  kasm_nmi(status, inst);
}

int kasm_probe() {
  // The ASIC: a first-generation device with a qualifying subsystem id, else
  // a second-generation one.
  const k::pci_dev* dev = nullptr;
  // Each search resumes after the device last found, so a first-generation device with another
  // subsystem id is passed over and does not end the search.
  for (const k::pci_dev* d = k::pci_find_device(0x0E11, 0xA0F0, nullptr); d != nullptr;
       d = k::pci_find_device(0x0E11, 0xA0F0, d))
    if (d->subsystem_device == 0xB0F3 || d->subsystem_device == 0xF3B0) {
      dev = d;
      break;
    }
  if (dev == nullptr) dev = k::pci_find_device(0x0E11, 0xB203, nullptr);
  if (dev == nullptr) {
    k::printk("<4>kasm:  This server is not supported by this driver!\n");
    return -ENODEV;
  }

  void* iblock = k::kmalloc(sizeof(InstanceData));
  void* oblock = k::kmalloc(sizeof(OsData));
  if (iblock == nullptr || oblock == nullptr) {
    k::kfree(iblock, sizeof(InstanceData));
    k::kfree(oblock, sizeof(OsData));
    return -EAGAIN;
  }
  InstanceData* inst = new (iblock) InstanceData();
  inst->os_data = new (oblock) OsData();
  // Published before the interrupt is requested and before the common layer starts, because
  // debug_on and the gate stubs find the instance through this pointer.
  gpInstanceData = inst;

  inst->cpu_count = k::num_online_cpus();
  if (debug_on()) k::printk("<7>Number of CPUs  %d\n", static_cast<int>(inst->cpu_count));
  // Vendor in the upper half, device in the lower: 0x0E11 and 0xB203 give 0x0E11B203.
  inst->pci_id = static_cast<std::uint32_t>(dev->vendor) << 16 | dev->device;
  std::uint32_t bar = 0;
  k::pci_read_config_dword(dev, 16, &bar);
  // Offset 16 is the first PCI base address register. The mask drops the flag bits and keeps a
  // 16-bit port: 0x2801 becomes 0x2800. The second register, at offset 20, holds the memory
  // address and loses only its low four bits.
  inst->io_base = bar & 0xFFF0;
  inst->io_length = 256;
  if (debug_on()) k::printk("<7>I/O Address is: 0x%x\n", bar);
  k::pci_read_config_dword(dev, 20, &bar);
  inst->memory_base = bar & ~0xFu;
  if (debug_on()) k::printk("<7>Memory Mapped  Address is: 0x%x\n", bar);
  inst->os_data->mappings[0].phys = inst->memory_base;
  inst->os_data->mappings[0].length = 256;

  // 0 and 255 mean that no line was assigned, and IRQ 13 is tried instead; a line such as 5 is
  // kept.
  inst->irq = dev->irq == 0 || dev->irq == 255 ? 13 : dev->irq;
  if (k::request_irq(inst->irq, kasm_interrupt, k::kIrqShared | k::kIrqNoInterrupts, "kasm", inst) != 0) {
    if (debug_on()) k::printk("<7>request_irq FAILED!\n");
    if (inst->irq == 13) {
      if (debug_on()) k::printk("<7>This is an IRQ13 system.\n");
      // A refusal of IRQ 13 is not fatal: the marker tells hook_interrupts to take the gate
      // directly.
      inst->irq = kIrq13Marker;
    } else {
      k::printk("<4>kasm:  IRQ (%d) registration FAILED\n", static_cast<int>(inst->irq));
      // Zeroed so that kasm_release_instance does not free a line that was never granted.
      inst->irq = 0;
      kasm_release_instance(inst);
      return -EOPNOTSUPP;
    }
  }

  if (kasmc_common_init(inst) != 0) {
    // What the common layer found or allocated goes with the instance.
    kasmc_common_shutdown(inst);
    kasm_release_instance(inst);
    return -EOPNOTSUPP;
  }
  // The notifier, gates and /proc entries come only after the common layer is up, so the failure
  // path above has none of them to undo.
  kasm_notifier.notifier_call = kasm_reboot_event;
  kasm_notifier.priority = 0;
  k::register_reboot_notifier(&kasm_notifier);
  hook_interrupts(inst);
  kasmw_init_proc_fs();
  k::printk("kasm:   Torvex Advanced Server Management Driver (rev %s)\n", kDriverRevision);
  kasm_check_prior_nmi(inst);
  return 0;
}

// Serves both unload and a load that fails after kasm_probe; without an instance it does nothing.
void kasm_remove() {
  InstanceData* inst = gpInstanceData;
  if (inst == nullptr) return;
  // The interrupt handler stops touching the feature data before any of it
  // is freed.
  kasmw_lock_queue();
  inst->set(kFlagTerminating);
  inst->clear(kFlagAsicReady);
  kasmw_unlock_queue();
  // The /proc reader and the reboot notifier both work on the instance, so they go before the
  // common layer is shut down.
  kasm_remove_proc_fs();
  k::unregister_reboot_notifier(&kasm_notifier);
  kasmc_common_shutdown(inst);
  // Must precede the release, since my_nmi and my_int13 hand the instance to their handlers.
  restore_interrupts();
  kasm_release_instance(inst);
}

// ---- file operations ----

int kasm_open(k::inode*, k::file* f) {
  // Only effective user id 0 may open a node, whatever the file mode of the node allows.
  if (f->euid != 0) return -EPERM;
  InstanceData* inst = gpInstanceData;
  if (inst == nullptr || kasmc_common_open(inst) != 0) return -EOPNOTSUPP;
  return 0;
}

int kasm_release(k::inode*, k::file* f) {
  InstanceData* inst = gpInstanceData;
  if (inst == nullptr || kasmc_common_close(inst, f) != 0) return -EBADF;
  return 0;
}

int kasm_ioctl(k::inode* in, k::file* f, unsigned int cmd, unsigned long arg) {
  InstanceData* inst = gpInstanceData;
  if (inst == nullptr) return -1;
  // 0 success; a negative result carries its own error number; else EPERM.
  const int r = kasmc_common_ioctl(cmd, in->minor, arg, inst, f);
  // EPERM is 1, so -1 is -EPERM: a result of 5 becomes -1, while -14 is passed on as -14.
  return r == 0 ? 0 : r < 0 ? r : -1;
}

const k::file_operations kasm_fops = {kasm_open, kasm_release, kasm_ioctl};

}  // namespace

// Built on the first call and kept, so the reference stays valid. The minors have gaps (1 to 4, 6,
// 8, 10), so a position in the list is not a minor number.
const std::vector<torvex::kernel::DeviceNode>& kasm_device_nodes() {
  static const std::vector<k::DeviceNode> nodes = {
      {VQXHEALTH_KASR, VQXHEALTH_MINOR_KASR}, {VQXHEALTH_KECC, VQXHEALTH_MINOR_KECC},
      {VQXHEALTH_KCSM, VQXHEALTH_MINOR_KCSM}, {VQXHEALTH_KMCA, VQXHEALTH_MINOR_KMCA},
      {VQXHEALTH_KEVT, VQXHEALTH_MINOR_KEVT}, {VQXHEALTH_KDT, VQXHEALTH_MINOR_KDT},
      {VQXHEALTH_KROM, VQXHEALTH_MINOR_KROM}};
  return nodes;
}

const torvex::kernel::ModuleInfo& kasm_module() {
  static const torvex::kernel::ModuleInfo module{"vqxasm", init_module, cleanup_module};
  return module;
}

int init_module() {
  if (int r = kasm_probe(); r != 0) return r;
  // Major 0 asks the kernel to choose a free number. Registration follows the probe because open
  // and ioctl need the instance.
  const int major = k::register_chrdev(0, VQXHEALTH_DEVICE, &kasm_fops);
  if (major < 0) {
    k::printk("<4>kasm:  Not able to get Major Number.  Error (%d)\n", major);
    kasm_remove();
    return major;
  }
  kasm_major = major;
  gpInstanceData->set(kFlagOpenCounted);
  return 0;
}

void cleanup_module() {
  kasm_remove();
  if (kasm_major >= 0) k::unregister_chrdev(static_cast<unsigned>(kasm_major), VQXHEALTH_DEVICE);
  kasm_major = -1;
}

}  // namespace vqxasm
