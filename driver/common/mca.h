// Machine checks: the processors' descriptions from "!SIT" or SMBIOS, the
// per-processor initialisation and once-a-minute poll of the machine-check
// banks with the corrected-error threshold (a failing processor is flagged
// through the CRU), and the machine-check exception.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vqxasm {

struct InstanceData;

struct McaProcessorState {
  std::uint8_t initialised;
  std::uint8_t processor;
  std::uint8_t description;
  std::uint8_t banks;
  std::uint32_t last_time;
  std::uint32_t first_time;
  std::uint16_t count;
  std::uint16_t errors;
  std::uint32_t polls;
  std::uint8_t spare;
  std::uint8_t vector_hooked;
  std::uint8_t apic;
  std::uint8_t apic_valid;
  std::uint32_t edx;
  std::uint32_t eax;
  std::uint32_t ebx;
  std::uint8_t reserved;
  std::uint8_t not_polled;
} __attribute__((packed));
static_assert(sizeof(McaProcessorState) == 38);

inline constexpr int kMcaProcessors = 8;
inline constexpr std::size_t kMcaDescription = 13;

// The 425-byte machine-check memory.
struct McaMemory {
  std::uint8_t cpu_count;
  std::uint8_t installed;
  std::uint8_t descriptions[kMcaProcessors][kMcaDescription];
  std::uint8_t apic_ids[kMcaProcessors];
  McaProcessorState states[kMcaProcessors];
  std::uint16_t threshold;
  std::uint8_t ready;
  std::uint8_t available;
  std::uint8_t reserved[2];
  std::uint8_t smbios_matching;
} __attribute__((packed));
static_assert(sizeof(McaMemory) == 425);

McaMemory* kasmmca_memory(InstanceData* instance);

// "!SIT" records over a table copy (type, length, data; after the 4-byte
// signature): processor records (13) fill the descriptions, at most the room
// left; a system record (15) longer than 7 gives the threshold and the
// availability bit.
void kasmsit_McaDetectReadSITableBytes(McaMemory* mca, const std::uint8_t* table, std::size_t length);
void kasmsit_McaDetectReadSITable(McaMemory* mca, InstanceData* instance);
// SMBIOS processors (maker's records 197 with their type-4 and type-7
// records) over a structure table: 1 when a populated processor was stored
// and nothing was missing.
std::uint8_t SmbiosProcessorInfo(McaMemory* mca, const std::uint8_t* table, std::size_t length);
std::uint8_t kasmsmb_parse_SMBIOS(InstanceData* instance);

void kasmc_mca_detect(InstanceData* instance);
std::uint8_t kasmmca_init_structs(InstanceData* instance);
std::uint8_t kasmmca_this_proc_init(InstanceData* instance, unsigned processor);
std::uint8_t kasmmca_poll(McaProcessorState* state, InstanceData* instance);
// VQX_MCA_RUN: initialise the processor, then poll once a minute until a
// processor was flagged or the loan ends (kasmc_loan_ended: the driver
// terminates, or its lender is gone). 0 when the loan ended.
int kasmc_mca_run(InstanceData* instance, unsigned processor, std::uint32_t loan);
// The machine-check exception: the verdict (2 fatal, 1 handled, 0 none).
int kasmc_common_mca_hndlr(InstanceData* instance);

// The processor instructions, on the calling processor.
std::uint8_t kasmpent_ReadMSR(std::uint32_t msr, std::uint32_t* low, std::uint32_t* high);
std::uint8_t kasmpent_WriteMSR(std::uint32_t msr, std::uint32_t low, std::uint32_t high);
std::uint8_t kasmpent_CheckCPUIdAvailable();
std::uint8_t kasmpent_VQXCpuId(std::uint32_t leaf, std::uint32_t* eax, std::uint32_t* ebx, std::uint32_t* ecx,
                               std::uint32_t* edx);

}  // namespace vqxasm
