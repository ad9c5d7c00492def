// The fields of a power supply's data-table record that every supply family
// keeps (the power-supply section of the health data table): in use, status
// bits, handling bits, number, type, location, redundancy descriptor,
// reaction word, capability word and the copy of the present bit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/common/asmdata.h"

namespace vqxasm::psrec {

inline constexpr std::uint8_t kConfigured = 1, kInitialised = 2;
inline constexpr std::uint16_t kPresentBit = 1, kFailedBit = 2, kRedundantBit = 4;
inline constexpr std::size_t kInUse = 0, kStatus = 1, kState = 3, kNumber = 5, kType = 6, kLocation = 7,
                             kRedundancy = 9, kReaction = 11, kListed = 13, kCapability = 14, kPresentCopy = 21;

inline std::size_t rec(std::uint8_t i) { return kDtPowerRecords + static_cast<std::size_t>(i) * kDtPowerRecordSize; }
inline bool in_use(const AsmData* a, std::uint8_t i) { return i < kDtPowerCount && a->table.u8(rec(i) + kInUse) == 1; }
inline std::uint16_t status_bits(const AsmData* a, std::uint8_t i) { return a->table.u16(rec(i) + kStatus); }
inline bool bit(const AsmData* a, std::uint8_t i, std::uint16_t b) { return (status_bits(a, i) & b) != 0; }
inline void set_bit(AsmData* a, std::uint8_t i, std::uint16_t b, bool on) {
  const std::uint16_t s = status_bits(a, i);
  a->table.set_u16(rec(i) + kStatus, static_cast<std::uint16_t>(on ? (s | b) : (s & ~b)));
}

}  // namespace vqxasm::psrec
