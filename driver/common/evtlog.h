// The integrated management log as the driver reaches it: the one log
// operation of the driver (kept by the ROM's event-log service, every change
// copied to the management board), the kevt node's pass-through, and the log
// the ASIC keeps in its own memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/common/instance.h"
#include "driver/include/vqxhealth_ioctl.h"

namespace vqxasm {

struct AsmData;

// Results of kasmevt_iml_log besides 0 and the ROM's untranslated statuses.
inline constexpr std::uint32_t kImlNotEnabled = 127;

// The ASIC-kept log of one VBUS slot.
struct ImlRecord {
  std::uint8_t present = 0;
  std::uint8_t state = 0;  // bit 0 configured, bit 1 layout set, bit 2 validated
  std::uint8_t kind = 0;   // 2: kept in the ASIC's memory
  std::uint8_t interface_type = 0;  // 1: through the ASIC's paged window
  std::uint8_t asic_number = 0;
  std::uint8_t config[2] = {};
  std::uint8_t config0 = 0;
  std::uint16_t base = 0, end = 0;
  std::uint32_t threshold = 0;
};
inline constexpr std::uint8_t kImlConfigured = 0x01, kImlLayoutSet = 0x02, kImlValidated = 0x04;

// The driver's log operation on an entry area of area bytes (operation 7 puts
// the byte count read in *count). Statuses are translated by function. A mark
// (operation 6) marks only the entry whose number, class and code are the
// given entry's, and, when same_data is not 0, whose first same_data bytes
// of free data are too.
std::uint32_t kasmevt_iml_log_area(std::uint32_t operation, std::uint32_t a, std::uint32_t b, std::uint8_t* area,
                                   std::size_t area_size, std::uint32_t* count, bool* changed = nullptr,
                                   std::size_t same_data = 0);
// One ROM log call; answers AH (0x89 without the ROM's service).
std::uint8_t kasmevt_call_iml(std::uint32_t function, std::uint32_t ebx, std::uint32_t* ecx, std::uint32_t* edx,
                              std::uint8_t* buffer, std::size_t size, std::uint32_t* ebx_out);
// Hands the board record {1, operation, a, b, entry} to the board's module.
std::uint8_t kasmevt_call_krid(std::uint32_t operation, std::uint32_t a, std::uint32_t b, const std::uint8_t* entry,
                               std::size_t area_size);

// The pass-through block's rules: the result code a block gets before any
// log call (0: the block may go to the log).
std::uint32_t kasmevt_check_passthrough(const std::uint8_t* block, std::size_t total);
inline constexpr std::uint32_t kPassThroughMax = 1024 * 1024;

// The ASIC-kept log.
std::uint8_t ImlInit(AsmData* data, std::uint8_t slot);
void ImlFullValidateLog(AsmData* data, std::uint8_t slot);
// The five functions (EAX 0xE800-0xE804); answers AH.
std::uint32_t ImlEventLog(AsmData* data, std::uint8_t slot, std::uint32_t eax, std::uint32_t* ebx, std::uint32_t* ecx,
                          std::uint32_t* edx, std::uint8_t* buffer, std::size_t size);

}  // namespace vqxasm
