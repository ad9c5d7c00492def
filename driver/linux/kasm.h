// The health driver as a loadable module: its entry points and the nodes
// the installation makes for its character device.
#pragma once

#include <vector>

#include "platform/kernel/kernel.h"

namespace vqxasm {

extern const char* const kDriverRevision;

int init_module();
void cleanup_module();
// The module as the kernel layer loads and unloads it (run_module, unload_module).
const torvex::kernel::ModuleInfo& kasm_module();
// /dev/vqxhealth/<node> with its minor number.
const std::vector<torvex::kernel::DeviceNode>& kasm_device_nodes();

}  // namespace vqxasm
