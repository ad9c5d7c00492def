// The NIC subtree 1.3.6.1.4.1.232.18: its 51 variable rows in ascending OID
// order. The agent answers from them; zagobjgen lists them for the X-socket
// master (the poll frequency read-write), so both never disagree.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nic {

// ASN.1 types of the rows.
inline constexpr std::uint8_t kAsnInteger = 2;
inline constexpr std::uint8_t kAsnOctetString = 4;
inline constexpr std::uint8_t kAsnObjectId = 6;
inline constexpr std::uint8_t kAsnIpAddress = 64;
inline constexpr std::uint8_t kAsnCounter = 65;
inline constexpr std::uint8_t kAsnGauge = 66;

inline constexpr std::uint8_t kReadOnly = 1;
inline constexpr std::uint8_t kReadWrite = 2;

// Which variable routine answers a row.
enum class NicRoutine : std::uint8_t { kScalar, kMapTable, kAdapterTable };

struct NicVariable {
  const char* label;    // the object's MIB name
  std::uint8_t magic;
  std::uint8_t type;    // ASN.1 type
  std::uint8_t access;  // kReadOnly / kReadWrite
  NicRoutine routine;
  std::uint8_t name_length;  // sub-ids of name (at most 7)
  std::uint32_t name[7];     // the OID relative to 1.3.6.1.4.1.232.18
};

inline constexpr std::size_t kNicVariableCount = 51;
extern const NicVariable kNicVariables[kNicVariableCount];

// Magic numbers of the scalars.
inline constexpr std::uint8_t kMagicRevMajor = 1, kMagicRevMinor = 2, kMagicCondition = 3, kMagicPollFreq = 4,
                              kMagicMapOverall = 28;
// Column N of the map table has magic kMapMagicBase + N, of the adapter table
// kAdapterMagicBase + N.
inline constexpr std::uint8_t kMapMagicBase = 13, kAdapterMagicBase = 29;

// 1.3.6.1.4.1.232.18
inline constexpr std::uint32_t kNicPrefix[8] = {1, 3, 6, 1, 4, 1, 232, 18};
inline constexpr std::size_t kNicPrefixLength = 8;

}  // namespace nic
