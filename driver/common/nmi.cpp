// Non-maskable interrupts and the power-off path at reboot.
#include "driver/common/kasmc.h"
#include "platform/kernel/kernel.h"

namespace vqxasm {

void kasm_nmi(std::uint8_t, InstanceData*) {
  torvex::kernel::printk("<2>kasm:  NMI Handler has been called on processor %d!\n",
                         static_cast<int>(torvex::kernel::smp_processor_id()));
}

int kasmc_common_poweroff(InstanceData*) { return 0; }

void kasmw_mca_handler(unsigned) {}

}  // namespace vqxasm
