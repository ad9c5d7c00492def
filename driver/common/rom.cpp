/*
 * Finds the services and tables that the system ROM offers and keeps their copies, mappings and
 * addresses in instance->rom. kasmrom_init_interfaces runs the detectors in a fixed order: the
 * BIOS32 directories have to be found early, because most later detectors ask them where a service
 * lies. The directories and their count are globals, not part of an instance, and each
 * initialisation resets them. The detectors return 0 for success. kasmrom_release_interfaces
 * checks each pointer before giving it back, so it can also follow an initialisation that stopped
 * half-way.
 */
#include "driver/common/rom.h"

#include <cstring>
#include <new>

#include "driver/common/osc.h"
#include "driver/linux/kasmw.h"

namespace vqxasm {

// Filled from slot 0 upwards; gulTotalBIOS32SDsFound says how many slots are in use. A counted
// slot can still have a null entry if its mapping failed, and a lookup then passes over it.
Bios32Directory Bios32SDArray[2];
std::uint32_t gulTotalBIOS32SDsFound = 0;

namespace {

// Packs the four letters with the first in the lowest byte, the form in which the directory
// expects a service name: "$PCI" becomes 0x49435024.
constexpr std::uint32_t id(const char (&s)[5]) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[3])) << 24;
}

RomInterfaces* rom(InstanceData* instance) { return instance != nullptr ? instance->rom : nullptr; }

const std::uint8_t* map(std::uint32_t phys, std::uint32_t length) {
  return static_cast<const std::uint8_t*>(OSC_Map32BitPhys(phys, length));
}

// The length must be the one given to map. Null is accepted, so callers need not test a mapping
// that failed.
void unmap(const std::uint8_t* p, std::uint32_t length) {
  if (p != nullptr) OSC_UnMap32BitPhys(const_cast<std::uint8_t*>(p), length);
}

bool same(const std::uint8_t* p, const char* text, std::size_t n) {
  return kasmw_strncmp(reinterpret_cast<const char*>(p), text, n) == 0;
}

std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t u32(const std::uint8_t* p) {
  // The top byte is widened on its own, because shifting a value of 0x80 or more by 24 would
  // overflow a signed int.
  return static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<std::uint32_t>(p[3]) << 24;
}

// A table with a 4-byte signature, its end offset as a u16 at 6 and a 7-byte
// end signature, searched byte by byte in C8000h-CFFFEh.
bool search_table(const char* signature, const char* end_signature, std::uint32_t* phys, std::uint32_t* length) {
  constexpr std::uint32_t kStart = 0xC8000, kLength = 0x7FFF;
  const std::uint8_t* window = map(kStart, kLength);
  if (window == nullptr) return false;
  bool found = false;
  for (std::uint32_t i = 0; i + 4 <= kLength && !found; ++i) {
    if (!same(window + i, signature, 4)) continue;
    const std::uint32_t remaining = kLength - i;
    // The end offset occupies bytes 6 and 7, so at least 8 bytes must be left before it is read.
    if (remaining < 8) continue;
    const std::uint32_t end = u16(window + i + 6);
    // The whole end signature must lie in the window. For a table at 0x100 with end offset 0x200,
    // that means bytes 0x300 to 0x306. A candidate that fails is skipped and the search goes on.
    if (end + 7 > remaining || !same(window + i + end, end_signature, 7)) continue;
    *phys = kStart + i;
    *length = remaining;
    found = true;
  }
  unmap(window, kLength);
  return found;
}

// A table found through the directory or by its signature, copied to the
// heap: only the bytes that were mapped are copied.
std::uint8_t* copy_table(const char* signature, const char* end_signature, std::uint32_t service, bool minimum,
                         std::uint32_t* copy_size) {
  std::uint32_t base = 0, offset = 0, length = 0, phys = 0;
  std::uint8_t not_found = 1;
  kasmrom_BiosDirectoryService(service, &base, &offset, &length, &not_found);
  // An address of 0 from the directory counts as not found and leads to the search by signature.
  if (not_found == 0 && base + offset != 0) {
    phys = base + offset;
  } else if (!search_table(signature, end_signature, &phys, &length)) {
    return nullptr;
  }
  if (phys == 0 || length == 0) return nullptr;
  const std::uint8_t* table = map(phys, length);
  if (table == nullptr) return nullptr;
  // The table's own size is its end offset plus the 7 bytes of the end signature: 505 gives 512.
  // Without the signature, the whole mapped length is used, or the minimum size if one is asked
  // for.
  std::uint32_t size = length >= 8 && same(table, signature, 4) ? u16(table + 6) + 7u : (minimum ? 0 : length);
  std::uint32_t block = size;
  if (minimum) {
    // A 512-byte table is raised to 1024, and the block then becomes 2048.
    if (size < 1024) size = 1024;
    block = size + 1024;  // room for the patch mechanism
  }
  auto* copy = static_cast<std::uint8_t*>(OSC_Malloc(block));
  if (copy != nullptr) {
    // Zeroed first, since the block can be larger than what is copied.
    OSC_memzero(copy, block);
    // The size read from the table may exceed the mapping, so the smaller of the two limits the
    // copy. The caller gets the size of the block, which it needs for OSC_Free.
    OSC_memcpy(copy, table, size < length ? size : length);
    *copy_size = block;
  }
  unmap(table, length);
  return copy;
}

// A ROM service region copied to the heap; calls into the copy go to the ROM.
std::uint8_t copy_service(std::uint32_t service, std::uint32_t min_length, std::uint8_t** copy, std::uint8_t** block,
                          const std::uint8_t** mapping, std::uint32_t* copy_length, std::uint32_t* phys_out,
                          std::uint32_t* mapped_length) {
  std::uint32_t base = 0, offset = 0, length = 0;
  std::uint8_t not_found = 1;
  kasmrom_BiosDirectoryService(service, &base, &offset, &length, &not_found);
  if (not_found != 0 || base + offset == 0) return 1;
  const std::uint32_t phys = base + offset;
  *mapping = map(phys, length);
  // From here on the mapping belongs to the caller's fields. It stays in place even when the
  // allocation below fails, and kasmrom_release_interfaces removes it.
  if (*mapping == nullptr) return 1;
  *mapped_length = length;
  std::uint32_t n = length;
  // The copy has at least min_length bytes and at most 65535. With a minimum of 8192, a 4096-byte
  // region gets a copy whose second half is zeros.
  if (n < min_length) n = min_length;
  if (n > 65535) n = 65535;
  *copy = static_cast<std::uint8_t*>(OSC_Malloc(n));
  *block = *copy;
  if (*copy == nullptr) return 1;
  OSC_memzero(*copy, n);
  OSC_memcpy(*copy, *mapping, length < n ? length : n);
  *copy_length = n;
  *phys_out = phys;
  // Records which physical address the copy stands for; the entry must be dropped again before the
  // copy is freed.
  torvex::kernel::note_rom_copy(*copy, n, phys);
  return 0;
}

}  // namespace

std::uint8_t kasmrom_VerifyChecksum(const std::uint8_t* bytes, std::uint32_t count) {
  // Only the low 8 bits of the count are used, so 256 acts as 0, and a count of 0 fails. Otherwise
  // the bytes must add up to 0 modulo 256, as 0xF0 and 0x10 do. Here 1 means that the sum is
  // right.
  const std::uint8_t n = static_cast<std::uint8_t>(count);
  if (n == 0) return 0;
  std::uint8_t sum = 0;
  for (unsigned i = 0; i < n; ++i) sum = static_cast<std::uint8_t>(sum + bytes[i]);
  return sum == 0 ? 1 : 0;
}

std::uint8_t kasmrom_FindSignature(std::uint32_t* result, const char* signature, std::uint32_t signature_length,
                                   const std::uint8_t* buffer, std::uint32_t buffer_length) {
  // A signature needs at least two bytes and must be shorter than the buffer; *result is written
  // only on a match.
  if (result == nullptr || signature == nullptr || buffer == nullptr || buffer_length == 0 || signature_length <= 1 ||
      signature_length >= buffer_length)
    return 1;
  for (std::uint32_t i = 0; i + signature_length <= buffer_length; ++i)
    if (same(buffer + i, signature, signature_length)) {
      *result = i;
      return 0;
    }
  return 1;
}

std::uint8_t kasmrom_CheckBiosDirectoryService(Bios32Directory* directory, std::uint32_t service, std::uint32_t* base,
                                               std::uint32_t* offset, std::uint32_t* length) {
  if (directory == nullptr || directory->entry == nullptr) return 1;
  RomCallRegs regs;
  regs.eax = service;
  // The directory takes the service in eax and clears al when it knows it. Base, length and offset
  // come back in ebx, ecx and edx, and the outputs are written only then.
  if (OSC_MakeRomCall(&regs, directory->entry, kRomCallDirect) != 0 || regs.al() != 0) return 1;
  *base = regs.ebx;
  *length = regs.ecx;
  *offset = regs.edx;
  return 0;
}

void kasmrom_BiosDirectoryService(std::uint32_t service, std::uint32_t* base, std::uint32_t* offset,
                                  std::uint32_t* length, std::uint8_t* not_found) {
  *not_found = 1;
  // The directories are asked in the order in which they were found, and the first that knows the
  // service answers.
  for (std::uint32_t i = 0; i < gulTotalBIOS32SDsFound && i < 2; ++i)
    if (kasmrom_CheckBiosDirectoryService(&Bios32SDArray[i], service, base, offset, length) == 0) {
      *not_found = 0;
      return;
    }
}

void kasmrom_PhysAddrFixup(std::uint32_t* base, std::uint32_t* offset, std::uint32_t* length,
                           const std::uint8_t* not_found, const std::uint8_t** mapping, const std::uint8_t** entry) {
  // An unknown service or a zero address leaves all the outputs as they were, so the caller's
  // entry pointer stays null.
  if (*not_found != 0 || *base + *offset == 0) return;
  const std::uint32_t sum = *base + *offset;
  // Addresses outside C8000h-FFFFFh are mapped directly. Inside, the block that holds the address
  // is mapped from its start and the entry is offset into it: E1234h uses the window at E0000h and
  // entry mapping + 0x1234. In both cases the length becomes 0xFFFF, the value needed later to
  // unmap.
  if (sum < 0xC8000 || sum > 0xFFFFF) {
    *mapping = map(sum, 0xFFFF);
    *entry = *mapping;
  } else {
    const std::uint32_t window = sum < 0xD0000 ? 0xC8000 : sum < 0xE0000 ? 0xD0000 : sum < 0xF0000 ? 0xE0000 : 0xF0000;
    *mapping = map(window, 0xFFFF);
    *base = window;
    *entry = *mapping != nullptr ? *mapping + (sum - window) : nullptr;
  }
  *length = 0xFFFF;
}

std::uint8_t kasmrom_IsTorvexSystemROM(InstanceData*) {
  const std::uint8_t* f = map(0xF0000, 0xFFFF);
  if (f == nullptr) return 1;
  // The maker's text must stand at physical address FFFEAh, six bytes long. A failed mapping
  // counts as a foreign ROM.
  const bool ok = same(f + 0xFFEA, "TORVEX", 6);
  unmap(f, 0xFFFF);
  return ok ? 0 : 1;
}

std::uint8_t kasmrom_SearchRangeFor32BitBiosSD(std::uint32_t start, std::uint32_t length) {
  if (gulTotalBIOS32SDsFound >= 2) return 1;
  const std::uint8_t* area = map(start, length);
  if (area == nullptr) return 1;
  std::uint8_t result = 1;
  // A BIOS32 header starts on a 16-byte boundary, so only those offsets are tried.
  for (std::uint32_t off = 0; off + 16 <= length; off += 16) {
    const std::uint8_t* h = area + off;
    if (!same(h, "_32_", 4)) continue;
    // Byte 9 gives the length in units of 16 bytes. The product is cut to 8 bits, so 16 units
    // become 0 and the checksum test rejects the header.
    const std::uint32_t count = static_cast<std::uint8_t>(h[9] * 16);
    // The checksum covers only bytes inside the searched window.
    if (off + count > length || kasmrom_VerifyChecksum(h, count) == 0) continue;
    Bios32Directory& d = Bios32SDArray[gulTotalBIOS32SDsFound];
    OSC_memcpy(d.header, h, 16);
    const std::uint32_t ep = u32(h + 4);
    // The entry address is split for mapping by page: FD7A1h gives page FD000h and offset 0x7A1.
    d.page_base = ep & ~0xFFFu;
    d.page_offset = ep & 0xFFF;
    // Two pages, so that an entry near the end of the first still has a full page of code after
    // it.
    d.mapped_length = 8192;
    d.mapping = map(d.page_base, d.mapped_length);
    d.entry = d.mapping != nullptr ? d.mapping + d.page_offset : nullptr;
    ++gulTotalBIOS32SDsFound;
    result = 0;
    // At most one directory is taken from each range; a second must come from another call.
    break;
  }
  unmap(area, length);
  return result;
}

std::uint8_t kasmrom_Detect32BitBiosSD(InstanceData*) {
  kasmrom_SearchRangeFor32BitBiosSD(0xF0000, 0xFFFF);
  kasmrom_SearchRangeFor32BitBiosSD(0xE0000, 0xFFFF);
  // The two lower ranges are searched only when an upper one held a directory. Once two are known,
  // further calls return at once. The single results are ignored because the count decides.
  if (gulTotalBIOS32SDsFound > 0) {
    kasmrom_SearchRangeFor32BitBiosSD(0xC8000, 0x7FFF);
    kasmrom_SearchRangeFor32BitBiosSD(0xD0000, 0xFFFF);
  }
  return gulTotalBIOS32SDsFound > 0 ? 0 : 1;
}

std::uint8_t kasmrom_ShaftDetect(InstanceData* instance) {
  RomInterfaces* r = rom(instance);
  std::uint32_t size = 0;
  // The copy is stored before its signature is checked, so that release frees it even when this
  // function fails. kTableShaft is set only after the check.
  r->shaft_copy = copy_table("$SHF", "$ENDSHF", id("$SHF"), true, &size);
  if (r->shaft_copy == nullptr) return 1;
  r->shaft_size = size;
  if (!same(r->shaft_copy, "$SHF", 4)) return 1;
  r->table_flags |= kTableShaft;
  return 0;
}

std::uint8_t kasmrom_ShaftPatchDetect(InstanceData* instance) {
  RomInterfaces* r = rom(instance);
  std::uint32_t size = 0;
  r->patch_copy = copy_table("$SHP", "$ENDSHP", id("$SHP"), false, &size);
  if (r->patch_copy == nullptr) return 1;
  r->patch_size = size;
  // This table is copied without a minimum size, so the length must be tested before four bytes
  // are compared.
  if (size < 4 || !same(r->patch_copy, "$SHP", 4)) return 1;
  r->table_flags |= kTablePatch;
  return 0;
}

std::uint8_t kasmrom_EVTDetect(InstanceData* instance) {
  RomInterfaces* r = rom(instance);
  // The copy is given at least 8192 bytes, however short the service region is.
  return copy_service(id("$EVT"), 8192, &r->evt_copy, &r->evt_block, &r->evt_mapping, &r->evt_length, &r->evt_phys,
                      &r->evt_mapped_length);
}

std::uint8_t kasmrom_CRUDetect(InstanceData* instance) {
  RomInterfaces* r = rom(instance);
  return copy_service(id("$CRU"), 0, &r->cru_copy, &r->cru_block, &r->cru_mapping, &r->cru_length, &r->cru_phys,
                      &r->cru_mapped_length);
}

std::uint8_t kasmrom_PCIDetect(InstanceData* instance) {
  RomInterfaces* r = rom(instance);
  std::uint32_t base = 0, offset = 0, length = 0;
  std::uint8_t not_found = 1;
  kasmrom_BiosDirectoryService(id("$PCI"), &base, &offset, &length, &not_found);
  if (not_found != 0) return 1;
  r->pci_bios_entry = map(base + offset, length);
  if (r->pci_bios_entry == nullptr) return 1;
  r->pci_bios_length = length;
  RomCallRegs regs;
  // The PCI BIOS presence call; a cleared ah means it is there. The mapping is stored before this
  // test, so release removes it even when the call fails.
  regs.eax = 0xB181;
  if (OSC_MakeRomCall(&regs, r->pci_bios_entry, kRomCallDirect) == 0 && regs.ah() == 0) {
    r->pci_bios_segment = regs.es;
    return 0;
  }
  OSC_OutErr(kMsgWarning, "PCI BIOS is not detected!");
  return 1;
}

std::uint8_t kasmrom_CLMDetect(InstanceData* instance) {
  RomInterfaces* r = rom(instance);
  std::uint32_t base = 0, offset = 0, length = 0;
  std::uint8_t not_found = 1;
  kasmrom_BiosDirectoryService(id("$CLM"), &base, &offset, &length, &not_found);
  kasmrom_PhysAddrFixup(&base, &offset, &length, &not_found, &r->clm_mapping, &r->int15_entry);
  // The entry serves the INT 15h path, but the mapping belongs to $CLM. Both lengths are kept, and
  // release uses clm_length.
  if (r->int15_entry != nullptr) r->int15_length = r->clm_length = length;
  // The fixup has overwritten these values, so they are cleared before the second service is
  // looked up.
  base = offset = length = 0;
  not_found = 1;
  kasmrom_BiosDirectoryService(id("$EVS"), &base, &offset, &length, &not_found);
  kasmrom_PhysAddrFixup(&base, &offset, &length, &not_found, &r->evs_mapping, &r->evs_entry);
  if (r->evs_entry != nullptr) r->evs_length = length;
  // This reports the $EVS lookup alone. Without $EVS, kasmrom_init_interfaces goes on to
  // kasmrom_Int15Detect even if $CLM was found.
  return not_found;
}

std::uint8_t kasmrom_Int15Detect(InstanceData* instance) {
  RomInterfaces* r = rom(instance);
  // An entry from $CLM is preferred. Without one, the fixed entry at FF859h is used, provided that
  // the maker's text is present.
  if (r->int15_entry != nullptr) {
    r->rom_flags |= 0x01;
  } else {
    const std::uint8_t* f = map(0xF0000, 0xFFFF);
    if (f == nullptr) return 1;
    if (!same(f + 0xFFEA, "TORVEX", 6)) {
      unmap(f, 0xFFFF);
      return 1;
    }
    // This mapping stays in place, because int15_entry points into it.
    r->f_segment_mapping = f;
    r->int15_entry = f + 0xF859;
    r->int15_length = 0xFFFF;
  }
  r->system_id = kasmw_read_dword(0xC80);
  return 0;
}

std::uint8_t kasmrom_DetectVirtualEisaId(InstanceData* instance) {
  RomInterfaces* r = rom(instance);
  // Not a terminated string, so the length 3 is passed along with it. Its last two bytes are also
  // the first two of the id: the bytes 24 0E 11 34 12 give 0x1234110E.
  static const char kSignature[] = {'$', 0x0E, 0x11};
  const struct {
    std::uint32_t start, length;
  } areas[] = {{0xC8000, 0x27FFF}, {0xF0000, 0xFFFF}};
  for (auto& a : areas) {
    const std::uint8_t* p = map(a.start, a.length);
    if (p == nullptr) continue;
    std::uint32_t at = 0;
    // The id is the four bytes after the "$": they must lie in the window.
    const bool found = kasmrom_FindSignature(&at, kSignature, 3, p, a.length) == 0 && at + 5 <= a.length;
    if (found) r->system_id = u32(p + at + 1);
    unmap(p, a.length);
    if (found) return 0;
  }
  return 1;
}

std::uint8_t kasmrom_Detect32BIOSExtTable(InstanceData* instance) {
  RomInterfaces* r = rom(instance);
  for (std::uint32_t start : {0xF0000u, 0xE0000u}) {
    const std::uint8_t* p = map(start, 0xFFFF);
    if (p == nullptr) continue;
    std::uint32_t found = 0;
    // Searched byte by byte, and only the address is kept. kasmrom_ParseBIOS32ExtTable maps the
    // table again when it needs it.
    for (std::uint32_t off = 0; off <= 0xFFFA; ++off)
      if (same(p + off, "32OS", 4)) {
        found = start + off;
        break;
      }
    unmap(p, 0xFFFF);
    if (found != 0) {
      r->ext_table_address = found;
      return 0;
    }
  }
  return 1;
}

std::uint8_t kasmrom_SMBIOS_Detect(InstanceData* instance) {
  RomInterfaces* r = rom(instance);
  // Cleared first, so that a failed search leaves SMBIOS marked as unavailable.
  r->table_flags &= static_cast<std::uint8_t>(~kTableSmbios);
  for (std::uint32_t start : {0xF0000u, 0xE0000u}) {
    const std::uint8_t* p = map(start, 0xFFFF);
    if (p == nullptr) continue;
    bool found = false;
    // The 31-byte entry point must lie inside the window.
    for (std::uint32_t off = 0; off + 31 <= 0xFFFF; off += 16)
      if (same(p + off, "_SM_", 4)) {
        // The entry point is copied because the window is unmapped right after the search.
        OSC_memcpy(r->smbios_entry_point, p + off, 31);
        found = true;
        break;
      }
    unmap(p, 0xFFFF);
    if (found) {
      r->table_flags |= kTableSmbios;
      return 0;
    }
  }
  return 1;
}

std::uint8_t kasmrom_ParseBIOS32ExtTable(InstanceData* instance) {
  RomInterfaces* r = rom(instance);
  if (r->ext_table_address == 0) return 1;
  const std::uint8_t* t = map(r->ext_table_address, 0xFFFF);
  if (t == nullptr) return 1;
  const std::uint32_t count = t[4];
  // Entries of 10 bytes follow the count: a 4-byte name, a 4-byte address and a 2-byte length. The
  // third starts at 5 + 20 = 25. The count comes from the ROM, so the loop also stops before an
  // entry would cross the end of the mapping.
  for (std::uint32_t i = 0; i < count && 5 + 10 * (i + 1) <= 0xFFFF; ++i) {
    const std::uint8_t* e = t + 5 + 10 * i;
    if (same(e, "$SIT", 4)) {
      r->sit_address = u32(e + 4);
      r->sit_length = u16(e + 8);
      r->sit_from_ext_table = 1;
    } else if (same(e, "$DDC", 4)) {
      r->ddc_address = u32(e + 4);
      r->ddc_length = u16(e + 8);
    }
  }
  unmap(t, 0xFFFF);
  return 0;
}

std::uint8_t kasmrom_FindSITable(InstanceData* instance) {
  RomInterfaces* r = rom(instance);
  if (gulTotalBIOS32SDsFound > 0) kasmrom_ParseBIOS32ExtTable(instance);
  // The address from the extension table is only a candidate until "!SIT" is seen there, and
  // reading that needs at least four bytes.
  if (r->sit_address != 0 && r->sit_length >= 4) {
    const std::uint8_t* t = map(r->sit_address, r->sit_length);
    const bool ok = t != nullptr && same(t, "!SIT", 4);
    unmap(t, r->sit_length);
    if (ok) return 0;
  }
  const std::uint8_t* f = map(0xF0000, 0xFFFF);
  if (f != nullptr) {
    // The second source is a 16-bit offset stored at F8026h: 0x9000 would place the table at
    // F9000h.
    const std::uint32_t off = u16(f + 0x8026);
    const bool ok = off + 4 <= 0xFFFF && same(f + off, "!SIT", 4);
    unmap(f, 0xFFFF);
    if (ok) {
      r->sit_address = 0xF0000 + off;
      r->sit_length = 0xFFFF;
      r->sit_from_ext_table = 0;
      return 0;
    }
  }
  // Neither source held the table, so an unconfirmed address from the extension table is wiped as
  // well.
  r->sit_address = 0;
  r->sit_length = 0;
  r->sit_from_ext_table = 0;
  return 1;
}

std::uint8_t kasmrom_init_interfaces(InstanceData* instance) {
  if (instance == nullptr) return 1;
  // The block is allocated once and then reused. Its fields are reset on each run, so an earlier
  // set of copies and mappings must be released first or their pointers are lost.
  if (instance->rom == nullptr) {
    void* block = OSC_Malloc(sizeof(RomInterfaces));
    if (block == nullptr) return 1;
    instance->rom = new (block) RomInterfaces();
  }
  *instance->rom = RomInterfaces();
  for (auto& d : Bios32SDArray) d = Bios32Directory();
  gulTotalBIOS32SDsFound = 0;

  // Required, in order: the maker's ROM, a BIOS32 directory, the health table,
  // the EISA-variable service, the PCI BIOS, the INT 15h path with the system id.
  if (kasmrom_IsTorvexSystemROM(instance) != 0) return 1;
  if (kasmrom_Detect32BitBiosSD(instance) != 0) return 1;
  if (kasmrom_ShaftDetect(instance) != 0) return 1;
  if (kasmrom_EVTDetect(instance) != 0) return 1;
  if (kasmrom_PCIDetect(instance) != 0) return 1;
  // There are two ways to the system id. A non-zero result leads to the INT 15h detection, which
  // also reads the id from 0xC80; otherwise the id is searched for in the ROM.
  if (kasmrom_CLMDetect(instance) != 0) {
    if (kasmrom_Int15Detect(instance) != 0) return 1;
  } else if (kasmrom_DetectVirtualEisaId(instance) != 0) {
    return 1;
  }
  // Optional.
  if (gulTotalBIOS32SDsFound > 0) kasmrom_Detect32BIOSExtTable(instance);
  // The results from here on are ignored: a missing table leaves its flag or pointer unset and
  // does not stop the driver.
  kasmrom_SMBIOS_Detect(instance);
  kasmrom_ShaftPatchDetect(instance);
  kasmrom_CRUDetect(instance);
  kasmrom_FindSITable(instance);
  return 0;
}

std::uint8_t kasmrom_release_interfaces(InstanceData* instance) {
  RomInterfaces* r = rom(instance);
  if (r == nullptr) return 1;
  if (r->shaft_copy != nullptr) OSC_Free(r->shaft_copy, r->shaft_size);
  r->shaft_copy = nullptr;
  if (r->patch_copy != nullptr) OSC_Free(r->patch_copy, r->patch_size);
  r->patch_copy = nullptr;
  if (r->f_segment_mapping != nullptr) {
    unmap(r->f_segment_mapping, 0xFFFF);
    r->f_segment_mapping = nullptr;
    // int15_entry points into this mapping or into the $CLM one below, so it is cleared together
    // with whichever is removed.
    r->int15_entry = nullptr;
  }
  if (r->clm_mapping != nullptr) {
    unmap(r->clm_mapping, r->clm_length);
    r->clm_mapping = nullptr;
    r->int15_entry = nullptr;
  }
  if (r->evs_mapping != nullptr) {
    unmap(r->evs_mapping, r->evs_length);
    r->evs_mapping = nullptr;
    r->evs_entry = nullptr;
  }
  if (r->evt_block != nullptr) {
    // The record goes before the memory, since the heap may hand out the same address again.
    torvex::kernel::forget_rom_copy(r->evt_block);
    OSC_Free(r->evt_block, r->evt_length);
  }
  r->evt_block = r->evt_copy = nullptr;
  // The mapping has its own length, because the copy may be longer or shorter than the region it
  // came from.
  if (r->evt_mapping != nullptr) unmap(r->evt_mapping, r->evt_mapped_length);
  r->evt_mapping = nullptr;
  if (r->cru_block != nullptr) {
    torvex::kernel::forget_rom_copy(r->cru_block);
    OSC_Free(r->cru_block, r->cru_length);
  }
  r->cru_block = r->cru_copy = nullptr;
  if (r->cru_mapping != nullptr) unmap(r->cru_mapping, r->cru_mapped_length);
  r->cru_mapping = nullptr;
  if (r->pci_bios_entry != nullptr) unmap(r->pci_bios_entry, r->pci_bios_length);
  r->pci_bios_entry = nullptr;
  // Becomes 0 only if a directory mapping was removed, so a second call in a row returns 1. The
  // RomInterfaces block itself stays allocated for the next initialisation.
  std::uint8_t result = 1;
  for (std::uint32_t i = 0; i < gulTotalBIOS32SDsFound && i < 2; ++i) {
    if (Bios32SDArray[i].mapping == nullptr) continue;
    unmap(Bios32SDArray[i].mapping, Bios32SDArray[i].mapped_length);
    Bios32SDArray[i].mapping = nullptr;
    Bios32SDArray[i].entry = nullptr;
    result = 0;
  }
  return result;
}

std::uint8_t kasmsmb_is_SMBIOS_available(const InstanceData* instance) {
  return instance != nullptr && instance->rom != nullptr && (instance->rom->table_flags & kTableSmbios) != 0 ? 1 : 0;
}

}  // namespace vqxasm
