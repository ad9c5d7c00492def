// What the inventory walk's files share: the layout of a cpu.N object's
// values, little-endian words and the names of indexed rows.
#pragma once

#include <cstdint>
#include <string>

namespace zagstdeqd::inventory {

constexpr unsigned kCpuSize = 293;
constexpr unsigned kCpuSlot = 4, kCpuName = 8, kCpuSpeed = 264, kCpuStep = 268, kCpuStatus = 272,
                   kCpuExtSpeed = 276, kCpuDesigner = 280, kCpuSocket = 284, kCpuThreshold = 288, kCpuBit = 292;

inline std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

inline std::string name2(const char* kind, int a) { return std::string(kind) + "." + std::to_string(a); }
inline std::string name3(const char* kind, int a, int b) {
  return std::string(kind) + "." + std::to_string(a) + "." + std::to_string(b);
}

}  // namespace zagstdeqd::inventory
