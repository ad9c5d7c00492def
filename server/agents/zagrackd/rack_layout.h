// The rack agent's element layouts: every group object's data is a verbatim
// copy of one element of the enclosure records, so the offsets below are both
// the objects' item places and the elements' fields. Integers are 4-byte
// signed (host order, as the registry stores them), texts fixed-size and
// NUL-padded; the asset texts start at the odd offset 21.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zagrackd {

template <std::size_t N>
using Bytes = std::array<std::uint8_t, N>;

template <std::size_t N>
void put_int(Bytes<N>& b, std::size_t at, std::int32_t v) {
  static_assert(N >= 4);
  for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i));
}
template <std::size_t N>
std::int32_t get_int(const Bytes<N>& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(b.at(at + i)) << (8 * i);
  return static_cast<std::int32_t>(v);
}
// Copies at most size - 1 characters (the field stays NUL-terminated).
template <std::size_t N>
void put_text(Bytes<N>& b, std::size_t at, std::size_t size, const std::string& text) {
  for (std::size_t i = 0; i < size; ++i) b.at(at + i) = i + 1 < size && i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0;
}
template <std::size_t N>
std::string get_text(const Bytes<N>& b, std::size_t at, std::size_t size) {
  std::string s;
  for (std::size_t i = 0; i < size && b.at(at + i); ++i) s += static_cast<char>(b.at(at + i));
  return s;
}

enum ItemType { kInteger, kString };
struct ItemLayout {
  const char* name;
  std::uint16_t offset, size;
  ItemType type;
};

namespace asset {
constexpr std::size_t kSize = 117;
constexpr std::size_t kIndex = 0, kTrapSeq = 4, kHeight = 8, kWidth = 12, kDepth = 16, kName = 21, kUid = 53,
                      kSerial = 85;
}  // namespace asset

namespace enclosure {
constexpr std::size_t kSize = 488;
constexpr std::size_t kRack = 0, kIndex = 4, kHeight = 8, kWidth = 12, kDepth = 16, kTrapSeq = 20, kCondition = 24,
                      kHasBlades = 28, kHasSupplies = 32, kHasConnectors = 36, kHasTemps = 40, kHasFans = 44,
                      kHasFuses = 48, kMgmtUid = 52, kAddress = 56, kModel = 72, kAssetTag = 104, kPartNumber = 136,
                      kSparePart = 168, kSerial = 200, kFwRev = 232, kName = 264, kNeighborPrev = 296,
                      kNeighborNext = 328, kSerialPrev = 360, kSerialNext = 392, kRackName = 424, kRackUid = 456;
}  // namespace enclosure

namespace fuse {
constexpr std::size_t kSize = 248;
constexpr std::size_t kRack = 0, kChassis = 4, kIndex = 8, kPresent = 12, kCondition = 16, kTrapSeq = 20,
                      kEnclosureName = 24, kLocation = 56, kRackName = 120, kRackUid = 152, kSparePart = 184,
                      kSerial = 216;
}  // namespace fuse

namespace server_enclosure {
constexpr std::size_t kSize = 144;
constexpr std::size_t kRack = 0, kIndex = 4, kMaxBlades = 8, kName = 16;
}  // namespace server_enclosure

namespace power_enclosure {
constexpr std::size_t kSize = 252;
constexpr std::size_t kRack = 0, kIndex = 4, kRedundant = 8, kLoadBalanced = 12, kInputPwrType = 16,
                      kPwrFeedMax = 20, kCondition = 24, kName = 60, kBoardSerial = 92;
}  // namespace power_enclosure

namespace blade {
constexpr std::size_t kSize = 324;
constexpr std::size_t kRack = 0, kChassis = 4, kIndex = 8, kPosition = 12, kHeight = 16, kWidth = 20, kDepth = 24,
                      kPresent = 28, kHasFuses = 32, kSlotsUsed = 36, kTrapSeq = 64, kName = 68, kEnclosureName = 100,
                      kPartNumber = 132, kSparePart = 164, kEnclosureSerial = 196, kRackName = 228, kRackUid = 260;
}  // namespace blade

namespace supply {
constexpr std::size_t kSize = 316;
constexpr std::size_t kRack = 0, kChassis = 4, kIndex = 8, kMaxOutput = 12, kCurOutput = 16, kPosition = 20,
                      kIntakeTemp = 24, kExhaustTemp = 28, kStatus = 32, kInputLine = 36, kPresent = 40,
                      kCondition = 44, kTrapSeq = 48, kEnclosureSerial = 52, kEnclosureName = 84, kSerial = 116,
                      kPartNumber = 148, kSparePart = 180, kFwRev = 212, kRackName = 244, kRackUid = 276;
}  // namespace supply

namespace connector {
constexpr std::size_t kSize = 412;
constexpr std::size_t kRack = 0, kChassis = 4, kIndex = 8, kType = 12, kPresent = 16, kHasFuses = 20,
                      kEnclosureName = 28, kName = 60, kModel = 92, kSerial = 124, kPartNumber = 156,
                      kSparePart = 188, kFwRev = 220, kLocation = 252, kEnclosureSerial = 316;
}  // namespace connector

// Item tables of the objects, in item order.
struct ObjectLayout {
  const char* group;  // file name word
  std::size_t size;
  const ItemLayout* items;
  int item_count;
};
extern const ObjectLayout kAssetLayout, kEnclosureLayout, kFuseLayout, kServerEnclosureLayout,
    kPowerEnclosureLayout, kBladeLayout, kSupplyLayout, kConnectorLayout;

}  // namespace zagrackd
