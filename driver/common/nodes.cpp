// The command sets of the nodes kasr, kecc, kcsm, kmca and krom, and the
// dispatch by node (kevt: evtlog.cpp; kdt: dt.cpp).
#include <cstring>

#include "driver/common/asmdata.h"
#include "driver/common/kasmc.h"
#include "driver/common/nodes.h"
#include "driver/common/osc.h"
#include "driver/common/rom.h"
#include "driver/include/vqxhealth_ioctl.h"
#include "driver/linux/kasmw.h"

namespace vqxasm {

namespace {

// Exactly four bytes go out, so the program must supply a 32-bit variable even for a yes or no
// answer.
int put_u32(unsigned long argument, std::uint32_t value) {
  return kasmw_put_ubuff(argument, &value, sizeof value) != 0 ? 1 : 0;
}

// Also the callers' null check: they read the table through asm_data only after this returned
// true.
bool asr_present(const InstanceData* inst) {
  return inst->asm_data != nullptr && inst->asm_data->table.u8(kDtAsrHeader) != 0;
}

// Writes '0' or '1' into JXHSTS once it could be read.
int set_asr_status(InstanceData* inst, std::uint8_t value) {
  std::uint8_t current = 0;
  if (OSC_GetEV("JXHSTS", &current, 1) != 0 || OSC_SetEV("JXHSTS", &value, 1) != 0) {
    OSC_OutErr(kMsgTrace, "Not able to set ASR Status to 0x%x\n", value);
    return 1;
  }
  // Reached only after a successful write; without it the recovery timer would go on with the
  // value it read earlier.
  HandlerSetCheckEVFlg(inst->asm_data);
  return 0;
}

int asr_ioctl(unsigned command, unsigned long argument, InstanceData* inst) {
  switch (command) {
    case ASR_RESET_TIMER:
      if (asr_present(inst)) {
        // The record's timeout byte is multiplied by 60, so 10 sets the timer to 600. A machine
        // without the feature gets success and nothing happens.
        HandlerAsrAccelerate(inst->asm_data, static_cast<std::uint32_t>(inst->asm_data->table.u8(kDtAsrRecord + 14)) * 60);
        HandlerSetCheckEVFlg(inst->asm_data);
      }
      return 0;
    case ASR_DISABLE:
    case ASR_DISABLE_2:
      return set_asr_status(inst, '0');
    case ASR_ENABLE:
    case ASR_ENABLE_2:
      return set_asr_status(inst, '1');
    case ASR_STATUS: {
      asr_status_t s{};
      if (asr_present(inst)) {
        std::uint8_t ev[8] = {};
        // The bytes start zeroed and no result is checked, so a read that fills in nothing reports
        // version 0.0.
        OSC_GetEvAsrStruct(ev, sizeof ev);
        s.major = ev[0];
        s.minor = ev[1];
        s.timeout = inst->asm_data->table.u8(kDtAsrRecord + 14);
      }
      return kasmw_put_ubuff(argument, &s, sizeof s) != 0 ? 1 : 0;
    }
    case ASR_GET_ENABLE: {
      std::uint8_t enabled = 0;
      OSC_GetEvAsrEnable(&enabled);
      return put_u32(argument, enabled);
    }
    case ASR_QUERY_18:
      return put_u32(argument, 0);
    default:
      OSC_OutErr(kMsgWarning, "Unknown kasmc_asr_ioctl Cmd: 0x%x\n", command);
      return 1;
  }
}

int ecc_ioctl(unsigned command, unsigned long argument, InstanceData* inst) {
  const DataTable* t = inst->asm_data != nullptr ? &inst->asm_data->table : nullptr;
  switch (command) {
    case ECC_PRESENT:
      return put_u32(argument, t != nullptr && (t->u8(kDtEccRecord + 1) & 1) != 0 ? 1 : 0);
    case ECC_ACTIVE:
      // Active needs bit 2 of the record's byte 3 and an error-rate byte of zero: with the bit set
      // and a rate byte of 5 the answer is 0.
      return put_u32(argument, t != nullptr && (t->u8(kDtEccRecord + 3) & 4) != 0 && t->u8(kDtEccRateByte) == 0 ? 1 : 0);
    default:
      OSC_OutErr(kMsgWarning, "Unknown kasmc_ecc_ioctl Cmd: 0x%x\n", command);
      // Unlike kasr, kcsm and kmca, an unknown command succeeds here, leaving the program's
      // variable untouched; krom does the same.
      return 0;
  }
}

int csm_ioctl(unsigned command, unsigned long argument, InstanceData* inst) {
  switch (command) {
    case CSM_GET_CSM_STATUS:
      return put_u32(argument, 0);
    case CSM_GET_STATE:
      return put_u32(argument, inst->asm_data != nullptr ? inst->asm_data->csm_state : 0);
    // Known commands that fail without the warning unknown ones get.
    case 34:
    case 49:
      return 1;
    default:
      OSC_OutErr(kMsgWarning, "Unknown kasmc_csm_ioctl Cmd: 0x%x\n", command);
      return 1;
  }
}

int mca_ioctl(unsigned command, unsigned long argument) {
  if (command == MCA_QUERY) return put_u32(argument, 0);
  OSC_OutErr(kMsgWarning, "Unknown kasmc_mca_ioctl Cmd: 0x%x\n", command);
  return 1;
}

int krom_ioctl(unsigned command, unsigned long argument, InstanceData* inst) {
  switch (command) {
    case KROM_PROBE:
      return 0;
    case KROM_EISA_SUPPORTED:
      return put_u32(argument, 1);
    case KROM_CALL_OTHER:
    case KROM_CALL_EVT:
    case KROM_CALL_INT15: {
      all_reg_t block;
      if (kasmw_get_ubuff(argument, &block, sizeof block) != 0) return 1;
      // On failure the block is not copied back, so the program finds its own as it was. A ROM
      // call that ends with carry is no failure: the program sees it in the returned flags.
      if (kasmc_krom_call(command, &block, inst) != 0) return 1;
      return kasmw_put_ubuff(argument, &block, sizeof block) != 0 ? 1 : 0;
    }
    default:
      OSC_OutErr(kMsgWarning, "Unknown kasmc_krom_ioctl Cmd: 0x%x\n", command);
      return 0;
  }
}

}  // namespace

int kasmc_krom_call(unsigned command, all_reg_t* block, InstanceData* inst) {
  // The order matters: the check below takes positions 0 to 3 as the registers that may not carry
  // a buffer.
  registers_t* const order[6] = {&block->eax, &block->ebx, &block->ecx, &block->edx, &block->esi, &block->edi};
  // The buffers' sizes are summed wide, so no set of lengths can wrap.
  std::uint64_t total = 0;
  for (int i = 0; i < 6; ++i) {
    if (order[i]->opcode != REG_OPCODE_POINTER) continue;
    if (i < 4) return 1;  // only ESI and EDI carry addresses of this machine's width
    total += order[i]->length;
  }
  // Checked before anything is allocated: two buffers of 40000 bytes make 80000 and are refused.
  if (total > kKromMaxBuffer) return 1;
  // INT 15h calls need bit 7 of AL: 0xD8A4 passes, 0xE800 is refused.
  if (command == KROM_CALL_INT15 && (block->eax.data & 0x80) == 0) return 1;
  const std::size_t size = static_cast<std::size_t>(total);
  auto* buffer = size != 0 ? static_cast<std::uint8_t*>(kasmw_malloc(size)) : nullptr;
  // With no buffer bytes at all a null buffer is normal, so only a nonzero size makes it a
  // failure.
  if (size != 0 && buffer == nullptr) return 1;
  RomCallRegs regs;
  regs.eax = static_cast<std::uint32_t>(block->eax.data);
  regs.ebx = static_cast<std::uint32_t>(block->ebx.data);
  regs.ecx = static_cast<std::uint32_t>(block->ecx.data);
  regs.edx = static_cast<std::uint32_t>(block->edx.data);
  regs.esi = block->esi.data;
  regs.edi = block->edi.data;
  regs.eflags = static_cast<std::uint32_t>(block->eflags.data);
  int result = 0;
  std::size_t at = 0;
  // Slices lie in the order ESI, EDI: with lengths 7 and 64, ESI's starts at 0 and EDI's at 7. The
  // ROM gets the slice's address in place of the program's. A failed copy only sets the result, so
  // that the buffer is still freed at the end.
  for (registers_t* r : {&block->esi, &block->edi}) {
    if (r->opcode != REG_OPCODE_POINTER) continue;
    std::uint8_t* slice = buffer != nullptr ? buffer + at : nullptr;
    if (r->length != 0 && kasmw_get_ubuff(r->data, slice, r->length) != 0) result = 1;
    const std::uint64_t address = reinterpret_cast<std::uint64_t>(slice);
    if (r == &block->esi) {
      regs.esi = address;
      regs.esi_size = r->length;
    } else {
      regs.edi = address;
      regs.edi_size = r->length;
    }
    at += r->length;
  }
  // Stays false for KROM_CALL_OTHER and when there is no EVT entry. The command then still
  // succeeds: buffers go back as they came and the registers are left alone.
  bool called = false;
  if (result == 0) {
    if (command == KROM_CALL_INT15) {
      OSC_MakeRomCall(&regs, nullptr, kRomCallInt15);
      called = true;
    } else if (command == KROM_CALL_EVT) {
      const RomInterfaces* rom = inst->rom;
      if (rom == nullptr || rom->evt_copy == nullptr) {
        OSC_OutErr(kMsgTrace, "kasmc_krom_ioctl:  No EVT Entry!\n");
      } else {
        OSC_MakeRomCall(&regs, rom->evt_copy, kRomCallDirect);
        called = true;
      }
    }
  }
  if (result == 0) {
    at = 0;
    // Must walk the registers in the same order as the copy in, or the offsets would no longer
    // match the slices. Both buffers go back, since the ROM may have written to either.
    for (registers_t* r : {&block->esi, &block->edi}) {
      if (r->opcode != REG_OPCODE_POINTER) continue;
      if (r->length != 0 && kasmw_put_ubuff(r->data, buffer + at, r->length) != 0) result = 1;
      at += r->length;
    }
    if (called) {
      block->eax.data = regs.eax;
      block->ebx.data = regs.ebx;
      block->ecx.data = regs.ecx;
      block->edx.data = regs.edx;
      // A pointer register keeps the program's own address; writing back the ROM's value would
      // hand out an address in the kernel buffer freed below.
      if (block->esi.opcode != REG_OPCODE_POINTER) block->esi.data = regs.esi;
      if (block->edi.opcode != REG_OPCODE_POINTER) block->edi.data = regs.edi;
      block->eflags.data = regs.eflags;
    }
  }
  if (buffer != nullptr) kasmw_free(buffer, size);
  return result;
}

// Command numbers have meaning only within a node, so the minor is looked at first and each node
// judges its own unknown commands.
int kasmc_health_ioctl(unsigned command, unsigned minor, unsigned long argument, InstanceData* instance) {
  switch (minor) {
    case VQXHEALTH_MINOR_KASR:
      return asr_ioctl(command, argument, instance);
    case VQXHEALTH_MINOR_KECC:
      return ecc_ioctl(command, argument, instance);
    case VQXHEALTH_MINOR_KCSM:
      return csm_ioctl(command, argument, instance);
    case VQXHEALTH_MINOR_KMCA:
      return mca_ioctl(command, argument);
    case VQXHEALTH_MINOR_KEVT:
      return kasmc_evt_ioctl(command, argument, instance);
    case VQXHEALTH_MINOR_KDT:
      return kasmc_dt_ioctl(command, argument, instance);
    case VQXHEALTH_MINOR_KROM:
      return krom_ioctl(command, argument, instance);
    default:
      OSC_OutErr(kMsgWarning, "Unknown Device Node:  %d", minor);
      return 1;
  }
}

}  // namespace vqxasm
