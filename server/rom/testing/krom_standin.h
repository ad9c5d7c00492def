// Test support: a stand-in ROM node. Serves KROM_CALL_INT15 with the ROM's
// environment-variable read (D8A4h) over a table of variables, the way the
// health driver passes it on: the name and the value travel through the
// caller buffers that ESI and EDI point to, and the service never reads or
// writes outside the lengths they carry.
//
//   known variable, buffer (ECX and EDI length) large enough:
//       value copied, ECX = its size, carry clear
//   known variable, buffer too small: nothing copied, ECX = its size,
//       carry set, AH = kRomBufferTooSmall
//   unknown variable: ECX = 0, carry set, AH = kRomNotFound
//   D8A5h writes a variable (EDI's bytes, ECX long) into the table
//   D8A0h: the serial number (a count and its characters) into ESI's buffer;
//     carry set and AL = 86h when none was given
//   D880h: the slot answer set with set_slot (registers EAX, EBX, ECX, EDX,
//     EDI, ESI as given); carry set, AH = 80h for another slot
//   D881h: the function record set with set_function into ESI's buffer
//   a function whose AL lacks bit 7 (E800h): the request fails (EINVAL), as
//     the driver refuses it
//   any other function: carry set, AH = kRomNotSupported
//   KROM_PROBE succeeds
//   KROM_CALL_OTHER: the block comes back unchanged (as the health driver
//     answers it), or with EAX, EBX and ECX replaced once set_other is given
//   ROM_ERROR_LOG (D8A2h, BL the log): with ECX 0 the size in CX and the
//     entry size in DH; with ESI a buffer, the entries and the start index in
//     DL (set_rom_log); a log never set: carry, AH 86h
//   a bad caller pointer fails the request (EFAULT)
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "driver/include/vqxhealth_ioctl.h"
#include "platform/devseam/devserve.h"

namespace torvex::testing {

inline constexpr std::uint8_t kRomNotSupported = 0x86;
inline constexpr std::uint8_t kRomNotFound = 0x87;
inline constexpr std::uint8_t kRomBufferTooSmall = 0x88;

class KromStandin : public devserve::NodeHandler {
 public:
  void set(const std::string& name, std::vector<unsigned char> value);
  void erase(const std::string& name);
  std::vector<unsigned char> get(const std::string& name) const;
  bool has(const std::string& name) const;
  std::map<std::string, std::vector<unsigned char>> all() const;
  void set_serial(std::string serial);
  // The answer registers of D880h for a slot (low 16 bits each).
  struct SlotAnswer { std::uint32_t eax, ebx, ecx, edx, edi, esi; };
  void set_slot(int slot, SlotAnswer answer);
  void set_function(int slot, int function, std::vector<unsigned char> record);
  void set_other(std::uint32_t eax, std::uint32_t ebx, std::uint32_t ecx);
  // The entries of ROM log `log` (8 bytes each), the start index DL and the
  // entry size DH the size call answers.
  void set_rom_log(int log, std::vector<unsigned char> entries, int start, int entry_size = 8);
  // Writes fail (carry set) while true.
  std::atomic<bool> refuse_writes{false};
  // Requests served so far (each KROM_CALL_INT15, whatever its outcome).
  int calls() const { return calls_.load(); }
  // The name the last read asked for (as read from the caller's buffer).
  std::string last_name() const;
  // When set, every request fails with this errno instead.
  std::atomic<int> fail_errno{0};

  long ioctl(devserve::File& file, unsigned long cmd, std::uint64_t arg) override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<unsigned char>> vars_;
  std::string last_name_;
  std::optional<std::string> serial_;
  std::map<int, SlotAnswer> slots_;
  std::map<std::pair<int, int>, std::vector<unsigned char>> functions_;
  std::optional<std::array<std::uint32_t, 3>> other_;
  struct RomLog {
    std::vector<unsigned char> entries;
    int start = 0, entry_size = 8;
  };
  std::map<int, RomLog> logs_;
  std::atomic<int> calls_{0};
};

// Serves a KromStandin at /dev/vqxhealth/krom under the current system root.
struct KromServer {
  explicit KromServer(std::map<std::string, std::vector<unsigned char>> vars = {});
  std::shared_ptr<KromStandin> rom = std::make_shared<KromStandin>();
  devserve::NodeServer server;
};

}  // namespace torvex::testing
