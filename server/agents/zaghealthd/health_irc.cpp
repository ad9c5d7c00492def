/*
 * Derives one status number in two steps: a ROM record must announce the feature in bit 0 of byte
 * 8, and only then is the ROM called to ask for its state.
 */
#include "server/agents/zaghealthd/health_irc.h"

#include <cstdint>

#include "driver/include/vqxhealth_ioctl.h"
#include "server/rom/rom.h"

namespace zaghealthd {

int irc_status(const KromCall& krom) {
  std::uint8_t record[32];
  unsigned length = sizeof record;
  if (find_rom_record(15, record, &length) != 0) return 1;
  if (length <= 8 || !(record[8] & 1)) return 2;
  all_reg_t regs;
  clear_all_regs(&regs);
  regs.eax.data = 0x2000;  // AH 20h
  if (krom(KROM_CALL_OTHER, &regs) < 0) return 1;
  if ((regs.eax.data >> 8) & 0xFF) return 1;
  if ((regs.ebx.data & 0xFFFFFFFFu) != 0x2643) return 2;
  return (regs.ecx.data & 1) ? 4 : 3;
}

}  // namespace zaghealthd
