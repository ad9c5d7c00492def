// What the environment modules' files share: the SET actions that reach the
// one EnvModule and the 32-bit word of a data-table answer.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "framework/obj.h"

namespace zaghealthd::envdetail {

// vqxHeMgmtUID and vqxHeThermalDegradedAction: the module's SETs.
int uid_action(int phase, obj_t* obj, info_t* info, void* value, unsigned);
int degraded_action(int phase, obj_t* obj, info_t* info, void* value, unsigned);

// The signed 32-bit word at `at` of a data-table answer.
inline std::int32_t word(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::int32_t v;
  std::memcpy(&v, &b[at], 4);
  return v;
}

}  // namespace zaghealthd::envdetail
