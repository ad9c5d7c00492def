// vqxasm: the health driver, loaded as a process on the machine's kernel
// layer (platform/kernel).
//
//   vqxasm [--root DIR]
//
// Loads (init_module), serves its nodes under /dev/vqxhealth and its /proc
// files until SIGTERM or SIGINT, then unloads. The exit status is that of the
// kernel layer's run_module: 0 after an unload, the negated error of a failed
// load (19 no ASIC, 95 the machine is not supported or its interrupt line is
// refused), 200 after a kernel panic, 201 when the machine stopped under it,
// 202 when the machine could not be reached at all; 1 when a vqxasm already
// runs under the system root (platform/instance.h).
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "driver/include/vqxhealth_ioctl.h"
#include "driver/linux/kasm.h"
#include "platform/instance.h"
#include "platform/kernel/kernel.h"
#include "platform/root.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--root" && i + 1 < argc) {
      setenv("TORVEX_ROOT", argv[++i], 1);
    } else {
      std::cerr << "usage: vqxasm [--root DIR]\n";
      return 2;
    }
  }
  torvex::run_alone("vqxasm");
  torvex::kernel::install_nodes(VQXHEALTH_DEVICE, vqxasm::kasm_device_nodes());
  return torvex::kernel::run_module(vqxasm::kasm_module());
}
