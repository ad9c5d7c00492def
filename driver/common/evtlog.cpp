// The integrated management log as the driver reaches it.
#include "driver/common/osc.h"

namespace vqxasm {

// The log is kept by the ROM's event-log service; an operation the driver
// cannot carry out answers the ROM's "function not offered" status.
std::uint32_t kasmevt_iml_log(std::uint32_t, std::uint32_t, std::uint32_t, EventLogEntry*) { return 0x89; }

std::uint8_t kasmevt_os_specific_log(std::uint32_t, std::uint32_t, std::uint32_t, std::uint8_t) { return 0; }

}  // namespace vqxasm
