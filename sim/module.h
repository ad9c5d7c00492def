// Extension point of the simulated server: device modules.
//
// A module (the PCI/BIOS core, the management board in sim/board, later the
// health hardware, disks, array controllers ...) adds itself with
// TORVEX_SIM_MODULE in one of its .cpp files and is linked into torvexsim by
// torvex_sim_add_module(<library>) in its CMakeLists.txt (sim/CMakeLists.txt
// defines it; the library is linked whole so the registration is kept).
//
// The simulator calls, for every module in name order:
//   layout(sim)  lay out files under the system root from sim.profile();
//   start(sim)   add served nodes, BIOS services and control commands;
// and in reverse order at the end, for each module whose start returned:
//   stop(sim)    stop own threads (nodes and published files are removed by
//                the simulator itself afterwards).
// Any exception from layout/start ends the simulator with its message.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace torvex::sim {

class Simulator;

class Module {
 public:
  virtual ~Module() = default;
  virtual void layout(Simulator&) {}
  virtual void start(Simulator&) {}
  virtual void stop(Simulator&) {}
};

using ModuleFactory = std::unique_ptr<Module> (*)();

// Registers a module factory under a unique name; returns true (for use in a
// static initialiser).
bool register_module(const char* name, ModuleFactory factory);

struct RegisteredModule {
  std::string name;
  ModuleFactory factory;
};
std::vector<RegisteredModule> registered_modules();  // sorted by name

}  // namespace torvex::sim

#define TORVEX_SIM_MODULE_CAT2(a, b) a##b
#define TORVEX_SIM_MODULE_CAT(a, b) TORVEX_SIM_MODULE_CAT2(a, b)
// TORVEX_SIM_MODULE("board", BoardModule);
#define TORVEX_SIM_MODULE(name, Class)                                                    \
  [[maybe_unused]] static const bool TORVEX_SIM_MODULE_CAT(torvex_sim_module_, __LINE__) = \
      ::torvex::sim::register_module(name, []() -> std::unique_ptr<::torvex::sim::Module> {  \
        return std::make_unique<Class>();                                                 \
      })
