// The driver's threads: the lender's commands, the initialisation, the event
// loop and the interrupt handler.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/common/asmdata.h"
#include "driver/common/instance.h"

namespace vqxasm {

// Request bits of the event loop.
inline constexpr std::uint32_t kRequestGpi = 0x01;
inline constexpr std::uint32_t kRequestEcc = 0x02;
inline constexpr std::uint32_t kRequestFerr = 0x04;
inline constexpr std::uint32_t kRequestPolling = 0x08;
inline constexpr std::uint32_t kRequestMinute = 0x10;

// One of the kernel-thread commands: 0 success. file: the open file the
// command came through (the lender's, for INFO; null when not known).
int kasmc_kthread_command(unsigned command, unsigned long argument, InstanceData* instance,
                          const void* file = nullptr);
int kasmc_kthread_init(InstanceData* instance);
int kasmc_kthread_term(InstanceData* instance);
// The event loop of a lent thread of that loan: until TERM, the unload, or
// the loan's end (a later lender's INFO).
int kasmc_process_requests(InstanceData* instance, std::uint32_t loan);
// True once a lent thread of that loan is to leave its loop (called with the
// queue lock held).
bool kasmc_loan_ended(const InstanceData* instance, std::uint32_t loan);
// An open file of the driver is closed (its last connection gone). When it is
// the one the lender's INFO came through and the lender did not stop the
// driver (TERM), the lender has ended (killed): the driver says so, and its
// threads serve on until a new lender's INFO takes them over (the old
// threads leave their loops first), so nothing falls undone meanwhile.
void kasmc_kthread_lender_closed(InstanceData* instance, const void* file);
void kasmc_asic_enable_interrupts(InstanceData* instance);
std::uint8_t kasmc_ParseHealthEnvironment(const std::uint8_t* shaft, std::size_t size, InstanceData* instance);

// The machine-check memory and the processors' description in it, from
// "!SIT" or SMBIOS (no memory: a warning, the start goes on without it).
void kasmi_init_mca_memory(InstanceData* instance);
void kasmi_init_hobbs();
std::uint8_t kasmi_initialize_IML(InstanceData* instance);
std::uint8_t kasmi_initialize_ASM(InstanceData* instance);
void kasmi_init_all_features(InstanceData* instance);
void kasmi_enable_all_features(InstanceData* instance);
void kasmi_disable_all_features(InstanceData* instance);
void kasmi_perform_runthroughs(InstanceData* instance);
void kasmi_free_linked_list(AsmData* data);
// One whole polling pass, as the event loop runs it after a tick at which
// every entry is due: each valid polling-list and blowout-list entry whose
// monitoring is on is made due, then the polling work runs. For benchmarks
// and tests that drive the passes themselves (no event loop running).
void kasmc_poll_pass(InstanceData* instance);
// Stop of the features at unload: the ASIC's mapping back, lists freed, ASIC stopped.
void kasmc_stop_features(InstanceData* instance);

}  // namespace vqxasm
