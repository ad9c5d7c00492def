/*
 * Brings the management ASIC up and down and carries out register work on it for the rest of the
 * driver. OsasmInit first has OsasmCalcWindow choose memory or port accessors, because every later
 * register access goes through those pointers. It then saves the interrupt mapping and installs
 * OsasmSyncHardwareAccess as the record's hook, which OsHndEnable uses to switch lines on or off.
 * OsasmDelete clears the accessors, after which accessible() is false and the guarded entry points
 * return without touching hardware.
 */
#include "driver/common/asic.h"

#include "driver/common/cru.h"
#include "driver/common/osc.h"

namespace vqxasm {

namespace {

std::uint8_t ReadByteMemMappedDevice(std::uintptr_t h) { return OSC_InByteMem(reinterpret_cast<const void*>(h)); }
std::uint16_t ReadWordMemMappedDevice(std::uintptr_t h) { return OSC_InWordMem(reinterpret_cast<const void*>(h)); }
std::uint32_t ReadDwordMemMappedDevice(std::uintptr_t h) { return OSC_InDwordMem(reinterpret_cast<const void*>(h)); }
void WriteByteMemMappedDevice(std::uintptr_t h, std::uint8_t v) { OSC_OutByteMem(reinterpret_cast<void*>(h), v); }
void WriteWordMemMappedDevice(std::uintptr_t h, std::uint16_t v) { OSC_OutWordMem(reinterpret_cast<void*>(h), v); }
void WriteDwordMemMappedDevice(std::uintptr_t h, std::uint32_t v) { OSC_OutDwordMem(reinterpret_cast<void*>(h), v); }
// The port handlers share the memory handlers' signatures so either set fits the record's
// pointers. The cast loses nothing for handles from handle(), which masks ports to 16 bits.
std::uint8_t ReadByteIOMappedDevice(std::uintptr_t h) { return OSC_InByte(static_cast<std::uint16_t>(h)); }
std::uint16_t ReadWordIOMappedDevice(std::uintptr_t h) { return OSC_InWord(static_cast<std::uint16_t>(h)); }
std::uint32_t ReadDwordIOMappedDevice(std::uintptr_t h) { return OSC_InDword(static_cast<std::uint16_t>(h)); }
void WriteByteIOMappedDevice(std::uintptr_t h, std::uint8_t v) { OSC_OutByte(static_cast<std::uint16_t>(h), v); }
void WriteWordIOMappedDevice(std::uintptr_t h, std::uint16_t v) { OSC_OutWord(static_cast<std::uint16_t>(h), v); }
void WriteDwordIOMappedDevice(std::uintptr_t h, std::uint32_t v) { OSC_OutDword(static_cast<std::uint16_t>(h), v); }

// Callers test bit 10 of cru_support first; OsasmInit passes 1 and OsasmDelete passes 2.
void enclosure_call(std::uint8_t sub) {
  CruRequest r;
  r.function = 8;
  r.sub = sub;
  CruMakeEnclosureCall(&r);
}

std::uint8_t program_line(AsicRecord* asic, std::uint8_t line, std::uint8_t config) {
  if (line > 47) return 1;
  if (line < 32) asic->ww(0x4C, static_cast<std::uint16_t>((config & 7) << 8 | line));
  asic->ww(0x4E, static_cast<std::uint16_t>(((config >> 3) & 3) << 8 | line));
  return 1;
}

}  // namespace

std::uint8_t OsasmCalcWindow(AsicRecord* asic) {
  if (asic->mem_present && asic->mem_base != 0 && (asic->flags & 1) == 0) {
    asic->window = OSC_Map32BitPhys(asic->mem_base, 256);
    if (asic->window == nullptr) return 0;
    // handle() reads io_mode to choose between address and port, so it must change together with
    // the accessors.
    asic->io_mode = 0;
    asic->ReadByte = ReadByteMemMappedDevice;
    asic->ReadWord = ReadWordMemMappedDevice;
    asic->ReadDword = ReadDwordMemMappedDevice;
    asic->WriteByte = WriteByteMemMappedDevice;
    asic->WriteWord = WriteWordMemMappedDevice;
    asic->WriteDword = WriteDwordMemMappedDevice;
    return 1;
  }
  if (asic->io_present) {
    asic->io_mode = 1;
    asic->ReadByte = ReadByteIOMappedDevice;
    asic->ReadWord = ReadWordIOMappedDevice;
    asic->ReadDword = ReadDwordIOMappedDevice;
    asic->WriteByte = WriteByteIOMappedDevice;
    asic->WriteWord = WriteWordIOMappedDevice;
    asic->WriteDword = WriteDwordIOMappedDevice;
    return 1;
  }
  return 0;
}

// Asks about one function per row and records each supported one as a bit. Row {4, 8, 10} sets
// 0x400, the bit that guards enclosure_call. Bits are only added, never cleared.
void OsasmInitCRUStatusBits(AsmData* data) {
  static const struct {
    std::uint8_t cls, function, bit;
  } kQuestions[] = {{4, 5, 3}, {4, 1, 8}, {4, 3, 0}, {3, 2, 5}, {4, 4, 4}, {4, 7, 9}, {4, 8, 10}, {4, 6, 1}};
  CruRequest req;
  for (auto& q : kQuestions) {
    // A fresh request each round keeps values of the previous question out of the next.
    req = CruRequest();
    req.kind = q.cls;
    req.function = q.function;
    RomCallRegs regs;
    CruSetRegisterValues(&req, &regs);
    if (CruCallIsSupported(&regs) != 0) data->cru_support |= 1u << q.bit;
  }
  if (req.kind == 1 || req.kind == 2) ++data->cru_counts[req.kind - 1];
}

// Needs working accessors. Writing the line number as a byte selects the line, and the following
// word read carries its setting in the high byte.
void OsasmSaveIntMapping(AsicRecord* asic) {
  const int lines = asic->second_generation ? 48 : 32;
  for (int l = 0; l < lines; ++l) {
    asic->wb(0x4E, static_cast<std::uint8_t>(l));
    asic->saved_mapping[l] = static_cast<std::uint8_t>(asic->rw(0x4E) >> 8);
  }
  for (int l = 0; l < 32; ++l) {
    asic->wb(0x4C, static_cast<std::uint8_t>(l));
    asic->saved_config[l] = static_cast<std::uint8_t>(asic->rw(0x4C) >> 8);
  }
  asic->saved_enable_low = asic->rd(0x44);
  if (asic->second_generation) asic->saved_enable_high = asic->rd(0x64);
}

void OsasmRestoreIntMapping(AsicRecord* asic) {
  if (!asic->accessible()) return;
  const int lines = asic->second_generation ? 48 : 32;
  for (int l = 0; l < lines; ++l) {
    asic->ww(0x4E, static_cast<std::uint16_t>(asic->saved_mapping[l] << 8 | l));
    if (l < 32) asic->ww(0x4C, static_cast<std::uint16_t>(asic->saved_config[l] << 8 | l));
  }
  asic->wd(0x44, asic->saved_enable_low);
  if (asic->second_generation) asic->wd(0x64, asic->saved_enable_high);
}

std::uint8_t OsasmInit(AsicRecord* asic, AsmData* data) {
  if (OsasmCalcWindow(asic) == 0) {
    if (data->cru_support & (1u << 10)) enclosure_call(1);
    return 0;
  }
  // Control.
  if (asic->second_generation) asic->wb(0x6D, 3);
  const std::uint8_t control = asic->rb(0xDD);
  // Sets bits 3 to 5 and keeps the others; the write is skipped when all three are already set.
  if ((control & 0x38) != 0x38) asic->wb(0xDD, control | 0x38);
  asic->wb(0x5C, 0);
  if (!asic->second_generation && asic->irq_routing_present) {
    asic->ww(0xC0, asic->routing_select);
    const std::uint16_t mask = asic->rw(0xC8);
    // The high nibble is the position: 0x50 gives bit 5, or 0x20. It cannot exceed 15, so the
    // result fits the 16-bit register.
    const std::uint16_t bit = static_cast<std::uint16_t>(1u << (asic->routing_bit >> 4));
    asic->ww(0xC8, (asic->routing_enable & 0x08) ? (mask & bit) : 0);
  }
  // VBUS features: the event log of the ASIC's slot, checked when the ASIC keeps it.
  if (asic->vbus_features) {
    // There is a single log entry, so any slot other than 0 falls back to index 0.
    ImlRecord& log = data->iml[asic->vbus_slot < 1 ? asic->vbus_slot : 0];
    log.kind = asic->log_config;
    log.config0 = asic->config0;
    if (log.kind == 2 && ImlInit(data, 0) != 0) ImlFullValidateLog(data, 0);
  }
  // Semaphores.
  asic->wb(0xE0, 0);
  asic->wb(0xE3, 0);
  asic->rb(0xE0);
  asic->pOSadvsm = OsasmSyncHardwareAccess;
  InitIICMaster(&data->iic[0], asic, 1, 0);
  data->iic_count = 1;
  OsasmInitCRUStatusBits(data);
  // The snapshot has to precede any OsasmInitGPIO call, or the driver's own line settings would be
  // saved as the ones to restore.
  OsasmSaveIntMapping(asic);
  // Tested after OsasmInitCRUStatusBits, which sets this bit.
  if (data->cru_support & (1u << 10)) enclosure_call(1);
  asic->started = 1;
  return 1;
}

void OsasmDelete(AsicRecord* asic, AsmData* data) {
  // The semaphores are released while the window is still mapped; afterwards the registers are out
  // of reach.
  if (asic->accessible()) {
    asic->wb(0xE0, 0);
    asic->wb(0xE3, 0);
  }
  if (asic->window != nullptr) OSC_UnMap32BitPhys(asic->window, 256);
  asic->window = nullptr;
  asic->ReadByte = nullptr;
  asic->ReadWord = nullptr;
  asic->ReadDword = nullptr;
  asic->started = 0;
  if (data->cru_support & (1u << 10)) enclosure_call(2);
}

std::uint8_t OsasmInitGPIO(AsmData* data, const AccessDescriptor* d) {
  AsicRecord* asic = &data->asic;
  if (!asic->accessible()) return 0;
  if (d->subtype() == 2) return program_line(asic, d->b[2], d->b[3]);
  if (d->subtype() == 7) {
    const std::uint32_t mask = d->u32(24);
    std::uint8_t all = 1;
    for (int i = 0; i < 32; ++i)
      if (mask & (1u << i)) all &= program_line(asic, static_cast<std::uint8_t>(i), d->b[28]);
    return all;
  }
  return 0;
}

// Takes the same two descriptor forms as OsasmInitGPIO, but goes through the hook and so returns 0
// until OsasmInit has set it.
std::uint8_t OsHndEnable(AsmData* data, const AccessDescriptor* d, std::uint8_t enable) {
  if (d->kind() != kKindAsic) return 0;
  AsicRecord* asic = &data->asic;
  auto one = [&](std::uint8_t line) -> std::uint8_t {
    HwAccessRequest r;
    r.type = 1;
    r.bEnable = enable;
    r.ucIntIndx = line;
    r.asic = asic;
    r.data_block = data;
    if (asic->pOSadvsm == nullptr) return 0;
    OSC_OutErr(0x10, "calling pOSadvsm with bEnable %d : ucIntIndx %d ", enable, line);
    return asic->pOSadvsm(&r);
  };
  if (d->subtype() == 2) return one(d->b[2]);
  if (d->subtype() == 7) {
    const std::uint32_t mask = d->u32(24);
    std::uint8_t all = 1;
    // A failing line does not stop the rest. The bitwise AND relies on the hook returning 0 or 1.
    for (int i = 0; i < 32; ++i)
      if (mask & (1u << i)) all &= one(static_cast<std::uint8_t>(i));
    return all;
  }
  return 0;
}

// Cases must leave by break, not return, or semaphore B would stay held.
std::uint8_t OsasmSyncHardwareAccess(HwAccessRequest* r) {
  AsicRecord* asic = r->asic;
  if (asic == nullptr || !asic->accessible()) return 0;
  asic->rb(0xE3);  // take hardware semaphore B
  std::uint8_t result = 1;
  switch (r->type) {
    case 1: {
      const std::uint8_t line = r->ucIntIndx;
      if (line < 32) {
        std::uint32_t v = asic->rd(0x44);
        v = r->bEnable ? (v | 1u << line) : (v & ~(1u << line));
        asic->wd(0x44, v);
        asic->pending_low &= ~(1u << line);
      } else if (asic->second_generation && line < 64) {
        std::uint32_t v = asic->rd(0x64);
        v = r->bEnable ? (v | 1u << (line - 32)) : (v & ~(1u << (line - 32)));
        asic->wd(0x64, v);
        asic->pending_high &= ~(1u << (line - 32));
      } else if (line == 32) {
        asic->wb(0xC4, r->bEnable ? 0x10 : 0x20);
        asic->pending32 = 0;
      } else if (line == 33) {
        asic->wb(0xC4, r->bEnable ? 0x01 : 0x02);
        asic->pending33 = 0;
      } else {
        result = 0;
      }
      break;
    }
    case 2:
      if (r->data == nullptr) {
        result = 0;
        break;
      }
      // One write precedes the reads, and each word read yields one byte, its low half. The buffer
      // must hold length bytes.
      asic->ww(0xB8, 0);
      for (int i = 0; i < r->length; ++i) r->data[i] = static_cast<std::uint8_t>(asic->rw(0xB8));
      break;
    case 3: {
      std::uint8_t v = asic->rb(0xB0 + r->reg_index);
      // AND comes before OR, so a bit cleared by one mask and set by the other ends up set.
      if (r->apply_and) v &= r->and_mask;
      if (r->apply_or) v |= r->or_mask;
      asic->wb(0xB0 + r->reg_index, v);
      break;
    }
    case 4:
      asic->wb(0x5B, 1);
      if (!r->keep_timer) {
        // Both halves go to the same register, low byte first: 0x1234 is sent as 0x34, then 0x12.
        asic->wb(0x58, static_cast<std::uint8_t>(r->reload));
        asic->wb(0x58, static_cast<std::uint8_t>(r->reload >> 8));
      }
      break;
    case 5:
      asic->wb(0x5C, asic->rb(0x5C) | (r->status_selector ? 4 : 8));
      break;
    default:
      result = 0;
  }
  asic->wb(0xE3, 0);  // release it
  return result;
}

// The untyped pointer must refer to a HwAccessRequest; nothing here checks it.
std::uint8_t OSC_SyncFuncCall(void* request) { return OsasmSyncHardwareAccess(static_cast<HwAccessRequest*>(request)); }

}  // namespace vqxasm
