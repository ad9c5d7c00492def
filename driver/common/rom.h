// ROM interface discovery: the services and tables the server ROM offers in
// the legacy BIOS area, found once at load and released at unload.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/common/instance.h"

namespace vqxasm {

// Declares the record that discovery fills for an instance and the functions that fill and release
// it. A BIOS32 directory in the ROM is asked for a service by its four-character id and answers
// with a base, an offset and a length, which lead to the mappings, entry points and heap copies
// kept here. The record belongs to an instance, while the directories found sit in globals.
// Discovery reports 0 for success and 1 when a required step fails.
struct RomInterfaces {
  std::uint32_t system_id = 0;
  std::uint8_t* shaft_copy = nullptr;
  // Counts the spare room as well as the table: a 16-byte table is raised to 1024 bytes and given
  // 1024 more, so 2048.
  std::uint32_t shaft_size = 0;
  std::uint8_t* patch_copy = nullptr;
  std::uint32_t patch_size = 0;
  const std::uint8_t* int15_entry = nullptr;
  std::uint32_t int15_length = 0;
  const std::uint8_t* clm_mapping = nullptr;
  std::uint32_t clm_length = 0;
  const std::uint8_t* pci_bios_entry = nullptr;
  std::uint32_t pci_bios_length = 0;
  const std::uint8_t* evs_entry = nullptr;
  std::uint32_t evs_length = 0;
  std::uint8_t* evt_copy = nullptr;
  const std::uint8_t* evt_mapping = nullptr;
  std::uint32_t evt_length = 0;
  std::uint8_t* cru_copy = nullptr;
  const std::uint8_t* cru_mapping = nullptr;
  std::uint32_t cru_length = 0;
  const std::uint8_t* evs_mapping = nullptr;
  std::uint32_t ext_table_address = 0;
  const std::uint8_t* f_segment_mapping = nullptr;
  std::uint32_t pci_bios_segment = 0;
  // 31 bytes (0x1F) is the length of the 32-bit SMBIOS 2.x entry point structure.
  std::uint8_t smbios_entry_point[31] = {};
  std::uint32_t sit_address = 0;
  std::uint32_t sit_length = 0;
  std::uint8_t sit_from_ext_table = 0;
  std::uint32_t ddc_address = 0;
  std::uint32_t ddc_length = 0;
  std::uint8_t rom_environment[5] = {};
  std::uint8_t rom_flags = 0;   // bit 0: "$CLM" serves as the INT 15h entry
  std::uint8_t table_flags = 0; // bit 3 SHAFT copied, bit 4 patch copied, bit 5 SMBIOS found
  // The heap blocks of the copies (evt_copy and cru_copy point into the ROM
  // itself while an NMI is handled) and where they came from.
  std::uint8_t* evt_block = nullptr;
  std::uint8_t* cru_block = nullptr;
  std::uint32_t evt_phys = 0;
  std::uint32_t cru_phys = 0;
  std::uint32_t evt_mapped_length = 0;
  std::uint32_t cru_mapped_length = 0;
};

// Masks for table_flags; they combine, so a ROM with all three tables gives 0x38.
inline constexpr std::uint8_t kTableShaft = 0x08;
inline constexpr std::uint8_t kTablePatch = 0x10;
inline constexpr std::uint8_t kTableSmbios = 0x20;

struct Bios32Directory {
  std::uint8_t header[16] = {};
  std::uint32_t page_base = 0;
  std::uint32_t page_offset = 0;
  std::uint32_t mapped_length = 0;
  const std::uint8_t* mapping = nullptr;
  const std::uint8_t* entry = nullptr;
};

// Two slots, shared by the whole program; gulTotalBIOS32SDsFound tells how many are filled.
extern Bios32Directory Bios32SDArray[2];
extern std::uint32_t gulTotalBIOS32SDsFound;

// Release is needed after a failed init too, because steps that passed before the failure may
// already hold mappings and copies.
std::uint8_t kasmrom_init_interfaces(InstanceData* instance);
std::uint8_t kasmrom_release_interfaces(InstanceData* instance);

// The service id is its four characters read as a little-endian integer, so "$PCI" is 0x49435024.
void kasmrom_BiosDirectoryService(std::uint32_t service, std::uint32_t* base, std::uint32_t* offset,
                                  std::uint32_t* length, std::uint8_t* not_found);
std::uint8_t kasmrom_CheckBiosDirectoryService(Bios32Directory* directory, std::uint32_t service, std::uint32_t* base,
                                               std::uint32_t* offset, std::uint32_t* length);
// Returns 1 when the bytes sum to 0 modulo 256, the reverse of init's result. The count is taken
// as a byte, so 256 becomes 0 and yields 0.
std::uint8_t kasmrom_VerifyChecksum(const std::uint8_t* bytes, std::uint32_t count);
// Returns 0 and stores the offset of the match, or 1 if nothing matches, result is null, or the
// signature is one byte or as long as the buffer.
std::uint8_t kasmrom_FindSignature(std::uint32_t* result, const char* signature, std::uint32_t signature_length,
                                   const std::uint8_t* buffer, std::uint32_t buffer_length);
void kasmrom_PhysAddrFixup(std::uint32_t* base, std::uint32_t* offset, std::uint32_t* length,
                           const std::uint8_t* not_found, const std::uint8_t** mapping, const std::uint8_t** entry);

std::uint8_t kasmrom_IsTorvexSystemROM(InstanceData* instance);
std::uint8_t kasmrom_Detect32BitBiosSD(InstanceData* instance);
std::uint8_t kasmrom_SearchRangeFor32BitBiosSD(std::uint32_t start, std::uint32_t length);
std::uint8_t kasmrom_ShaftDetect(InstanceData* instance);
std::uint8_t kasmrom_ShaftPatchDetect(InstanceData* instance);
std::uint8_t kasmrom_EVTDetect(InstanceData* instance);
std::uint8_t kasmrom_PCIDetect(InstanceData* instance);
std::uint8_t kasmrom_CLMDetect(InstanceData* instance);
std::uint8_t kasmrom_Int15Detect(InstanceData* instance);
std::uint8_t kasmrom_DetectVirtualEisaId(InstanceData* instance);
std::uint8_t kasmrom_Detect32BIOSExtTable(InstanceData* instance);
std::uint8_t kasmrom_ParseBIOS32ExtTable(InstanceData* instance);
std::uint8_t kasmrom_SMBIOS_Detect(InstanceData* instance);
std::uint8_t kasmrom_CRUDetect(InstanceData* instance);
std::uint8_t kasmrom_FindSITable(InstanceData* instance);

// SMBIOS: table_flags bit 5.
std::uint8_t kasmsmb_is_SMBIOS_available(const InstanceData* instance);

}  // namespace vqxasm
