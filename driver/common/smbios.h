// The driver's copy of the SMBIOS structure table: walking, look-ups by type,
// handle and number, strings, and the processor descriptions for the
// machine checks. Every scan stays inside the copy: a record whose formatted
// area or string set runs past its end ends the walk.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vqxasm {

struct InstanceData;

std::uint8_t kasmsmb_init_SMB_table(InstanceData* instance);
void kasmsmb_deinit_SMB_table(InstanceData* instance);
// Records: a cursor of null starts at the first one.
std::uint8_t kasmsmb_get_record(const std::uint8_t** cursor, InstanceData* instance);
std::uint8_t kasmsmb_get_record_by_type(std::uint8_t type, std::uint32_t n, const std::uint8_t** record,
                                        InstanceData* instance);
std::uint8_t kasmsmb_get_record_by_handle(std::uint16_t handle, const std::uint8_t** record, InstanceData* instance);
std::uint8_t kasmsmb_get_record_by_number(std::uint32_t n, const std::uint8_t** record, InstanceData* instance);
// Counting stops at 9.
std::uint8_t kasmsmb_count_records_by_type(std::uint8_t type, InstanceData* instance);
// The n-th string (from 1) of a record of the copy; "" for 0 or a missing one.
const char* kasmsmb_get_string_by_number(const std::uint8_t* record, std::uint8_t n, InstanceData* instance);

// The same over any table in memory (the copy uses these).
std::uint8_t SmbiosNext(const std::uint8_t* table, std::size_t length, const std::uint8_t** cursor);
const char* SmbiosString(const std::uint8_t* table, std::size_t length, const std::uint8_t* record, std::uint8_t n);

}  // namespace vqxasm
