// The ROM's critical and correctable memory error logs (function D8A2h, BL 0
// and BL 1): fixed-size tables of 8-byte entries read whole, with the index
// at which a reader's walk starts.
//
//   [romlog crit]              the critical error log (BL 0)
//   size = 16                  entries in the table (default: those listed, at least 1)
//   start = 2                  the index answered in DL (default 0)
//   entry = 01 05 0c 19 ...    8 hex bytes, the entries from index 0 on (repeatable)
//   [romlog corr]              the correctable memory error log (BL 1), the same keys
//
// D8A2h with ECX 0 answers the table's size in CX (bytes) and the entry size
// in DH (8); with ESI a buffer, the entries (at most ECX bytes and the
// buffer's size) and the start index in DL. A log the profile does not list
// answers carry with AH 86h.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/devseam/bios.h"
#include "sim/profile.h"

namespace torvex::sim {
class RomBuffers;
}

namespace torvex::sim::health {

class RomLogs {
 public:
  void load(const Profile& profile);
  // The answer to D8A2h: 0, or -EFAULT for a bad caller buffer.
  int answer(bios::Regs& r, const RomBuffers& bufs);
  // "health romlog crit|corr show | set INDEX HEX... | clear | start N".
  std::string command(const std::vector<std::string>& args);

 private:
  struct Log {
    std::vector<std::array<std::uint8_t, 8>> entries;
    std::uint8_t start = 0;
  };
  std::mutex mu_;
  std::map<int, Log> logs_;  // by BL
};

}  // namespace torvex::sim::health
