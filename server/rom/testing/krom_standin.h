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
//   any other function: carry set, AH = kRomNotSupported
//   a bad caller pointer fails the request (EFAULT)
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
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
  std::atomic<int> calls_{0};
};

// Serves a KromStandin at /dev/vqxhealth/krom under the current system root.
struct KromServer {
  explicit KromServer(std::map<std::string, std::vector<unsigned char>> vars = {});
  std::shared_ptr<KromStandin> rom = std::make_shared<KromStandin>();
  devserve::NodeServer server;
};

}  // namespace torvex::testing
