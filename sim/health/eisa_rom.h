// The simulated EISA server's configuration ROM and system-board ports.
//
//   [eisa-slot N]              what D880h answers for slot N (0-255)
//   status = 0x00              AH: 0 a board, 83h an empty slot, EEh ... (other
//                              codes carry)
//   flags = 0x00               AL
//   id = VQX0501               the board's id (compressed into DI and SI)
//   revision = 0x0105          BX: the configuration utility's revision
//   checksum = 0               CX
//   functions = 4              DH (default: the highest [eisa-function N.F]
//                              plus one)
//   info = 0                   DL
//   [eisa-function N.F]        the 320-byte record D881h copies to ESI
//   info = 0x41                byte 34, the function's information byte
//   type = SYS,ISA=MAP         the type text from byte 35 (at most 80 bytes)
//   revision = 2.05            bytes 7 and 6 (default 0.00)
//   data = 0f 00 ff ...        the area from byte 115 (free-form data or entry
//                              lists; at = OFFSET: hex patches the record)
//   [eisa]                     the system board's ports and the ROM serial
//   serial = TVX0A1000123      D8A0h: 17 bytes to ESI (count, text; absent:
//                              86h, not supported)
//   scan = 00 50 12            the bytes port C63h gives in turn; writing C64h
//                              with bit 0 set restarts the chain
//   scan_control = 0x40        port C64h (0xFF: the chain cannot be restarted)
//   c94 = 0x40                 port C94h; its low nibble selects the bank of
//   bank = 1: 00 00 00 01      ports C98h-C9Bh (BANK: four bytes)
//   dc94 = 0x40                port DC94h; DC9Bh reads dc9b's byte for the
//   dc9b = 1: 01               low nibble written to DC94h
//   sio = 6 30:01              ports 15Ch/15Dh: logical device 6 (index 07h)
//                              has register 30h at 01h
//   p398 = 00:07               ports 398h/399h: index register 00h reads 07h
// A function D881h does not know answers carry with AH 81h (an unknown slot
// 80h); with an ESI buffer under 320 bytes, AH 8Ah.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/devseam/bios.h"
#include "sim/profile.h"

namespace torvex::sim {
class HwRouter;
class RomBuffers;
}  // namespace torvex::sim

namespace torvex::sim::health {

inline constexpr std::size_t kEisaFunctionRecord = 320;

// "VQX0501" -> the two words DI and SI answer (EISA compressed id).
std::optional<std::pair<std::uint16_t, std::uint16_t>> eisa_compressed_id(const std::string& id);

class EisaRom {
 public:
  void load(const Profile& profile);  // throws ProfileError
  bool answers(std::uint16_t ax) const;
  // D880h, D881h, D8A0h: 0, or -EFAULT for a bad caller buffer.
  int answer(bios::Regs& r, const RomBuffers& bufs);
  // Claims the system-board ports when the profile has an [eisa] section.
  void add_ports(HwRouter& hw);

  struct Slot {
    std::uint16_t ax = 0, bx = 0, cx = 0, dx = 0, di = 0, si = 0;
  };
  const std::map<int, Slot>& slots() const { return slots_; }
  const std::map<std::pair<int, int>, std::vector<std::uint8_t>>& functions() const { return functions_; }

 private:
  std::uint8_t port_in(std::uint16_t port);
  void port_out(std::uint16_t port, std::uint8_t value);

  bool ports_ = false;
  std::map<int, Slot> slots_;
  std::map<std::pair<int, int>, std::vector<std::uint8_t>> functions_;
  std::optional<std::string> serial_;
  std::mutex mu_;
  std::vector<std::uint8_t> scan_;
  std::size_t scan_at_ = 0;
  std::uint8_t scan_control_ = 0x40, c94_ = 0xFF, dc94_ = 0xFF, sio_index_ = 0, sio_device_ = 0, p398_index_ = 0;
  std::map<int, std::array<std::uint8_t, 4>> banks_;
  std::map<int, std::uint8_t> dc9b_;
  std::map<std::pair<int, int>, std::uint8_t> sio_;
  std::map<int, std::uint8_t> p398_;
};

}  // namespace torvex::sim::health
