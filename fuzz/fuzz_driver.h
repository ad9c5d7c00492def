// The start the health driver's fuzz targets share.
#pragma once

#include <cstdlib>

#include "driver/common/osc.h"
#include "fuzz/fuzz_common.h"
#include "platform/kernel/image_machine.h"
#include "platform/kernel/kernel.h"

namespace torvex::fuzz {

// Roots the run in the scratch directory and starts the kernel over a memory
// image machine. Once per run. At exit the kernel's threads are stopped before
// the machine is destroyed (its event thread would call a dead machine).
inline void start_kernel() {
  setenv("TORVEX_ROOT", scratch_dir().c_str(), 1);
  static torvex::kernel::ImageMachine machine;
  torvex::kernel::start(machine);
  std::atexit([] { torvex::kernel::stop(); });
}

// start_kernel, then gives the driver its OS functions with no management log
// behind them. Once per run, before the target sets its own OS functions.
inline void start_driver() {
  start_kernel();
  vqxasm::OSC_AbstractOSFuncs();
  vqxasm::OSPtrs.ImlLog = nullptr;
  vqxasm::OSPtrs.ImlModify = nullptr;
}

}  // namespace torvex::fuzz
