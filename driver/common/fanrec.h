// The fields of a fan's data-table record that the fan controllers keep (the
// fan section of the health data table): in use, status bits, handling
// bits, ID, the primary redundancy descriptor and the capability word.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/common/asmdata.h"
#include "driver/common/osiml.h"

namespace vqxasm::fanrec {

inline constexpr std::uint16_t kPresentBit = 1, kFailedBit = 2, kRedundantBit = 4;
inline constexpr std::size_t kInUse = 0, kStatus = 1, kState = 3, kId = 5, kType = 6, kLocation = 7, kPrimary = 9,
                             kReaction = 11, kCapability = 14, kSpeedState = 19, kInEffect = 25, kPartnerFound = 26,
                             kPartnerId = 27;

inline std::size_t fan_rec(std::uint8_t i) { return kDtFanRecords + static_cast<std::size_t>(i) * kDtFanRecordSize; }
inline bool fan_in_use(const AsmData* a, std::uint8_t i) {
  return i < kDtFanCount && a->table.u8(fan_rec(i) + kInUse) == 1;
}
inline std::uint16_t fan_status(const AsmData* a, std::uint8_t i) { return a->table.u16(fan_rec(i) + kStatus); }
inline bool fan_bit(const AsmData* a, std::uint8_t i, std::uint16_t b) { return (fan_status(a, i) & b) != 0; }
inline void set_fan_bit(AsmData* a, std::uint8_t i, std::uint16_t b, bool on) {
  const std::uint16_t s = fan_status(a, i);
  a->table.set_u16(fan_rec(i) + kStatus, static_cast<std::uint16_t>(on ? (s | b) : (s & ~b)));
}
inline std::uint8_t fan_id(const AsmData* a, std::uint8_t i) { return a->table.u8(fan_rec(i) + kId); }
inline std::uint16_t fan_primary(const AsmData* a, std::uint8_t i) { return a->table.u16(fan_rec(i) + kPrimary); }
inline std::uint8_t fan_group(const AsmData* a, std::uint8_t i) {
  return static_cast<std::uint8_t>(fan_primary(a, i) >> 6 & 0x1F);
}
inline std::uint8_t fan_needed(const AsmData* a, std::uint8_t i) {
  return static_cast<std::uint8_t>(fan_primary(a, i) >> 1 & 0x1F);
}
inline bool fan_takes_part(const AsmData* a, std::uint8_t i) { return (fan_primary(a, i) & 1) != 0; }
inline bool fan_working(const AsmData* a, std::uint8_t i) {
  return (fan_status(a, i) & (kPresentBit | kFailedBit)) == kPresentBit;
}
inline std::uint16_t fan_capability(const AsmData* a, std::uint8_t i) { return a->table.u16(fan_rec(i) + kCapability); }
inline void set_fan_handling(AsmData* a, std::uint8_t i, std::uint8_t b, bool on) {
  const std::uint8_t s = a->table.u8(fan_rec(i) + kState);
  a->table.set_u8(fan_rec(i) + kState, static_cast<std::uint8_t>(on ? (s | b) : (s & ~b)));
}

// A speed-controlled fan (its speed set through its blowout descriptor) that
// has no presence signal of its own (detect source of kind 0, which the
// framework's presence test counts as present): present and working once its
// speed controller has taken a setting at start-up, so /proc/vqxfan and the
// data table show it with its speed instead of "Absent". A fan with a detect
// source is left to that source.
inline void speed_fan_answered(AsmData* a, std::uint8_t i) {
  if (!fan_in_use(a, i) || a->records[kClassFan][i].item.slot[kSlotDetect].kind() != 0) return;
  set_fan_bit(a, i, kPresentBit, true);
  set_fan_bit(a, i, kFailedBit, false);
  a->fans[i].latch = 1;
  set_fan_handling(a, i, 2, true);  // initialised
}

// The device type of a controller fan's events.
inline constexpr std::uint16_t kDevControllerFan = 33;

// An event of a controller fan.
inline HealthEventAction controller_fan_event(std::uint16_t action, bool repair = false, bool modifier = false) {
  HealthEventAction ev;
  ev.device_type = kDevControllerFan;
  ev.action_low = action;
  if (repair) ev.flags |= HealthEventAction::kRepair;
  if (modifier) ev.flags |= HealthEventAction::kModifier;
  return ev;
}

}  // namespace vqxasm::fanrec
