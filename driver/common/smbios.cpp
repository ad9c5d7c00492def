/*
 * Copies the firmware's SMBIOS structure table into driver memory and searches that copy by type,
 * handle or position. kasmsmb_init_SMB_table has to succeed first; without a copy the record
 * lookups return 0 and the string lookup returns an empty string. The searches step through the
 * table with SmbiosNext, which checks that a record and its strings lie inside the table before
 * handing it out. Records and strings are returned as pointers into the copy, so they are invalid
 * once kasmsmb_deinit_SMB_table has freed it.
 */
#include "driver/common/smbios.h"

#include <cstring>

#include "driver/common/instance.h"
#include "driver/common/osc.h"
#include "driver/common/rom.h"
#include "driver/linux/kasmw.h"

namespace vqxasm {

namespace {

// The record at offset `at` fits: its header and formatted area lie inside.
bool fits(const std::uint8_t* t, std::size_t length, std::size_t at) {
  // The order matters: the length byte at offset 1 may be read only after the 4-byte header is
  // known to fit.
  return at + 4 <= length && t[at + 1] >= 4 && at + t[at + 1] <= length;
}

// Offset after the string set of the record at `at`, or 0 when its two
// terminating zeros are not inside the table.
std::size_t after_strings(const std::uint8_t* t, std::size_t length, std::size_t at) {
  // Needs a record that passed fits. A 4-byte record at 0 without strings has its zeros at 4 and 5
  // and gives 6, so 0 is free to mean failure.
  for (std::size_t i = at + t[at + 1]; i + 1 < length; ++i)
    if (t[i] == 0 && t[i + 1] == 0) return i + 2;
  return 0;
}

bool copy_of(InstanceData* inst, const std::uint8_t** t, std::size_t* n) {
  if (inst == nullptr || inst->smbios_copy == nullptr) return false;
  *t = inst->smbios_copy;
  *n = inst->smbios_length;
  return true;
}

}  // namespace

// A null *cursor selects the first record. The cursor moves only on success, so after a 0 it still
// points at the last record.
std::uint8_t SmbiosNext(const std::uint8_t* t, std::size_t length, const std::uint8_t** cursor) {
  if (t == nullptr) return 0;
  std::size_t at = 0;
  if (*cursor != nullptr) {
    const std::size_t cur = static_cast<std::size_t>(*cursor - t);
    if (cur >= length || !fits(t, length, cur)) return 0;
    at = after_strings(t, length, cur);
    if (at == 0) return 0;
  }
  if (!fits(t, length, at) || after_strings(t, length, at) == 0) return 0;
  *cursor = t + at;
  return 1;
}

// String numbers start at 1. For AB, CD and n = 2, the first pass skips AB and its zero, and the
// second returns CD.
const char* SmbiosString(const std::uint8_t* t, std::size_t length, const std::uint8_t* record, std::uint8_t n) {
  if (t == nullptr || record == nullptr || n == 0) return "";
  const std::size_t at = static_cast<std::size_t>(record - t);
  if (at >= length || !fits(t, length, at)) return "";
  std::size_t i = at + t[at + 1];
  for (std::uint8_t k = 1; i < length && t[i] != 0; ++k) {
    std::size_t end = i;
    while (end < length && t[end] != 0) ++end;
    // A string without its zero inside the table is never returned.
    if (end >= length) return "";
    if (k == n) return reinterpret_cast<const char*>(t + i);
    i = end + 1;
  }
  return "";
}

std::uint8_t kasmsmb_init_SMB_table(InstanceData* inst) {
  if (inst == nullptr || inst->rom == nullptr) return 0;
  // A repeated call keeps the existing copy, so pointers already handed out stay valid.
  if (inst->smbios_copy != nullptr) return 1;
  const std::uint8_t* ep = inst->rom->smbios_entry_point;
  const std::uint16_t length = static_cast<std::uint16_t>(ep[0x16] | ep[0x17] << 8);
  // The top byte is widened before the shift, because as a promoted int a value of 80h or more
  // would reach the sign bit.
  const std::uint32_t address = static_cast<std::uint32_t>(ep[0x18] | ep[0x19] << 8 | ep[0x1A] << 16) |
                                static_cast<std::uint32_t>(ep[0x1B]) << 24;
  if (length == 0) return 0;
  void* mapped = OSC_Map32BitPhys(address, length);
  if (mapped == nullptr) return 0;
  void* copy = kasmw_malloc(length);
  if (copy == nullptr) {
    OSC_UnMap32BitPhys(mapped, length);
    return 0;
  }
  std::memcpy(copy, mapped, length);
  OSC_UnMap32BitPhys(mapped, length);
  inst->smbios_copy = static_cast<std::uint8_t*>(copy);
  inst->smbios_length = length;
  return 1;
}

void kasmsmb_deinit_SMB_table(InstanceData* inst) {
  if (inst == nullptr || inst->smbios_copy == nullptr) return;
  // The free needs the size, so the length is cleared only afterwards.
  kasmw_free(inst->smbios_copy, inst->smbios_length);
  inst->smbios_copy = nullptr;
  inst->smbios_length = 0;
}

std::uint8_t kasmsmb_get_record(const std::uint8_t** cursor, InstanceData* inst) {
  const std::uint8_t* t;
  std::size_t n;
  return copy_of(inst, &t, &n) ? SmbiosNext(t, n, cursor) : 0;
}

// n counts matches from 0: the && lowers it only when the type fits, so n = 1 finds the second
// such record.
std::uint8_t kasmsmb_get_record_by_type(std::uint8_t type, std::uint32_t n, const std::uint8_t** record,
                                        InstanceData* inst) {
  const std::uint8_t* c = nullptr;
  while (kasmsmb_get_record(&c, inst))
    if (c[0] == type && n-- == 0) {
      *record = c;
      return 1;
    }
  return 0;
}

std::uint8_t kasmsmb_get_record_by_handle(std::uint16_t handle, const std::uint8_t** record, InstanceData* inst) {
  const std::uint8_t* c = nullptr;
  while (kasmsmb_get_record(&c, inst))
    if (static_cast<std::uint16_t>(c[2] | c[3] << 8) == handle) {
      *record = c;
      return 1;
    }
  return 0;
}

std::uint8_t kasmsmb_get_record_by_number(std::uint32_t n, const std::uint8_t** record, InstanceData* inst) {
  const std::uint8_t* c = nullptr;
  while (kasmsmb_get_record(&c, inst))
    if (n-- == 0) {
      *record = c;
      return 1;
    }
  return 0;
}

// Counting stops at 9, so a result of 9 means nine or more.
std::uint8_t kasmsmb_count_records_by_type(std::uint8_t type, InstanceData* inst) {
  std::uint8_t count = 0;
  const std::uint8_t* c = nullptr;
  while (count < 9 && kasmsmb_get_record(&c, inst))
    if (c[0] == type) ++count;
  return count;
}

const char* kasmsmb_get_string_by_number(const std::uint8_t* record, std::uint8_t n, InstanceData* inst) {
  const std::uint8_t* t;
  std::size_t len;
  return copy_of(inst, &t, &len) ? SmbiosString(t, len, record, n) : "";
}

}  // namespace vqxasm
