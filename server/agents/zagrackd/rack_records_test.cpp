// The enclosure records built from a rack view, and the element layouts.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>

#include "server/agents/zagrackd/rack_records.h"

namespace zagrackd {
namespace {

// The payload starts at byte 12 of the object, and status 2 is what makes it valid. Bytes past the
// given list keep their former values.
void set_valid(RackObject& o, std::initializer_list<int> payload) {
  int i = 0;
  for (int b : payload) o.bytes[12 + i++] = static_cast<std::uint8_t>(b);
  o.status = 2;
}

void set_text(RackObject& o, const char* text) {
  // Pads with zeroes up to 32 bytes, and adds no terminator to a text of full length, the case
  // block_text's limit covers.
  std::strncpy(reinterpret_cast<char*>(o.bytes + 12), text, 32);
  o.status = 2;
}

// A server enclosure at 0x0110 and the given power enclosures (address, zone).
std::unique_ptr<RackView> view_with(const std::vector<std::pair<int, int>>& power) {
  auto v = std::make_unique<RackView>();
  v->rack_address = 0x0110;
  // 0xB4 puts the blade in slot 3.
  v->own_address = 0xB4;
  RackObject& list = v->rack_list;
  list.status = 2;
  list.bytes[12] = 1;
  // Byte 16 is payload byte 4, where the first list entry starts. Its bytes 7 and 8 hold 0x0110
  // low byte first, matching rack_address, so the lookup finds the firmware.
  std::uint8_t* e = list.bytes + 16;
  e[5] = 2, e[7] = 0x10, e[8] = 0x01, e[13] = 0x82, e[14] = 0x05;  // firmware 2.05
  v->local.serial = "SRV-1";
  set_text(v->local.info[2], "Rack Name");
  set_text(v->local.info[3], "Enclosure 1");
  set_text(v->local.info[4], "Blade 1");
  set_text(v->local.info[5], "RACK-UID");
  v->component_count = static_cast<int>(power.size());
  for (std::size_t k = 0; k < power.size(); ++k) {
    Component& c = v->components[k];
    c.address = static_cast<std::uint16_t>(power[k].first);
    // The second number of each pair is the position that chassis_numbers reads.
    c.position = power[k].second;
    c.serial = "PWR-" + std::to_string(k);
    c.bays = 6;
  }
  return v;
}

// Positions 2 and 4 differ, so each gives its position plus one: 3 and 5. With 0 and 3 the first
// would be 1, the server's number, and moves to 2 while the second keeps 4. Equal positions fall
// back to counting from 2.
TEST(RackRecords, ChassisNumbers) {
  struct Case {
    std::vector<std::pair<int, int>> power;
    std::vector<int> numbers;
  } cases[] = {
      {{{0x120, 2}, {0x130, 4}}, {3, 5}},
      {{{0x120, 4}}, {2}},  // a single one always gets 2
      {{{0x120, 0}, {0x130, 1}}, {2, 3}},  // positions 0 and 1: numbered from 2
      {{{0x120, 0}, {0x130, 3}}, {2, 4}},
      {{{0x120, 4}, {0x130, 4}}, {2, 3}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(chassis_numbers(*view_with(c.power)), c.numbers);
}

// Covers each way to a 4 (either reading at its limit, or the status bit) and the boundary where a
// reading equal to its lower limit counts as 3.
TEST(RackRecords, SupplyConditions) {
  struct Case {
    int intake, intake_warn, intake_fail, exhaust, exhaust_warn, exhaust_fail, status, condition;
  } cases[] = {
      {30, 40, 50, 45, 40, 60, 0x03, 3},  // exhaust above its threshold
      {30, 40, 50, 60, 40, 60, 0x03, 4},  // exhaust at its failure value
      {30, 40, 50, 35, 40, 60, 0x03, 2},
      {40, 40, 50, 35, 40, 60, 0x03, 3},
      {50, 40, 50, 35, 40, 60, 0x03, 4},
      {30, 40, 50, 35, 40, 60, 0x07, 4},  // supply failed
      {200, 40, 250, 35, 40, 60, 0x03, 3},  // unsigned comparisons
  };
  for (const auto& c : cases) {
    std::uint8_t h[21] = {};
    // The casts keep 200 as an unsigned byte. Compared as signed it would be -56, below the limit
    // of 40, and the last case would give 2 instead of 3.
    h[12] = static_cast<std::uint8_t>(c.intake), h[13] = static_cast<std::uint8_t>(c.intake_warn);
    h[14] = static_cast<std::uint8_t>(c.intake_fail), h[15] = static_cast<std::uint8_t>(c.exhaust);
    h[16] = static_cast<std::uint8_t>(c.exhaust_warn), h[17] = static_cast<std::uint8_t>(c.exhaust_fail);
    h[18] = static_cast<std::uint8_t>(c.status);
    EXPECT_EQ(supply_condition(h), c.condition) << c.intake << "/" << c.exhaust;
  }
}

TEST(RackRecords, FirmwareTexts) {
  EXPECT_EQ(firmware_text(1, 0x20), "1.20");
  // Bit 7 of the major byte is dropped, turning 0x82 into 2, and the zero high nibble of 0x05
  // still prints its digit.
  EXPECT_EQ(firmware_text(0x82, 0x05), "2.05");
  EXPECT_EQ(firmware_text(0, 0xFF), "0.1515");
}

TEST(RackRecords, ServerEnclosureFusesBladeAndConnectors) {
  auto v = view_with({});
  RackRecords r;
  // First build without health: no fuse rows, connector types of 1, and an enclosure condition of
  // 2 rather than unknown.
  build_records(*v, r);
  ASSERT_EQ(r.records.size(), 1u);
  EXPECT_TRUE(r.records[0].fuses.empty());  // no valid health object
  for (const auto& c : r.records[0].connectors) EXPECT_EQ(get_int(c, connector::kType), 1);
  EXPECT_EQ(get_int(r.records[0].enclosure, enclosure::kCondition), 2);

  // Bytes 3 to 7 are the ones the builder reads. Byte 4 = 0x04 opens one fuse, the B fuse of slot
  // 3, and byte 7 = 0x02 sets the bit of the second connector only.
  set_valid(v->local.health, {28, 0xF0, 0xF1, 0, 0x04, 0, 0, 0x02});
  // Building into the same object also checks that nothing of the first build remains. The
  // reference below is taken afterwards because the rebuild replaces the vector.
  build_records(*v, r);
  const EnclosureRecord& s = r.records[0];
  ASSERT_EQ(s.fuses.size(), 20u);
  // Position 10 in the vector is fuse index 11: eight A fuses come first, then the third B fuse.
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(get_int(s.fuses[i], fuse::kCondition), i == 10 ? 4 : 2) << i;
  EXPECT_EQ(get_text(s.fuses[10], fuse::kLocation, 64), "Server Blade Slot 3 - Fuse B");
  EXPECT_EQ(get_int(s.fuses[10], fuse::kIndex), 11);
  // Positions 16 and 19 are the first and last network fuses and pin the order of side B before
  // side A.
  EXPECT_EQ(get_text(s.fuses[16], fuse::kLocation, 64), "Network Side B - Fuse A");
  EXPECT_EQ(get_text(s.fuses[19], fuse::kLocation, 64), "Network Side A - Fuse B");
  EXPECT_EQ(get_int(s.enclosure, enclosure::kCondition), 4);
  EXPECT_TRUE(r.failed_seen);
  EXPECT_EQ(get_text(s.enclosure, enclosure::kFwRev, 32), "2.05");
  // The view never sets info block 6, so the result is 0.
  EXPECT_EQ(get_int(s.enclosure, enclosure::kMgmtUid), 0);
  EXPECT_EQ(get_text(s.enclosure, enclosure::kRackName, 32), "Rack Name");
  EXPECT_EQ(get_int(s.blade, blade::kPosition), 3);  // own address 0xB4
  EXPECT_EQ(get_text(s.blade, blade::kName, 32), "Blade 1");
  EXPECT_EQ(get_int(s.connectors[0], connector::kType), 2);
  EXPECT_EQ(get_int(s.connectors[1], connector::kType), 3);  // bit 1 of byte 7
  EXPECT_TRUE(r.asset_valid);
  EXPECT_EQ(get_text(r.asset, asset::kName, 32), "Rack Name");
  EXPECT_EQ(r.asset[21], 'R');  // the asset texts start at the odd offset 21
}

TEST(RackRecords, PowerEnclosureSuppliesAndFeed) {
  auto v = view_with({{0x120, 2}, {0x130, 4}});
  for (int k = 0; k < 2; ++k) {
    Component& c = v->components[k];
    c.chassis.status = 2;
    c.chassis.bytes[12] = 6;
    // 12 is the payload start, 4 its head, 5 the entry size and 3 the first of the two bytes that
    // mark a bay as occupied. Zero there leaves bay 5 empty.
    for (int bay = 0; bay < 6; ++bay) c.chassis.bytes[12 + 4 + 5 * bay + 3] = bay == 4 ? 0 : 4;  // bay 5 empty
    // Byte 3 has its low bit set, giving 3 for load balancing; byte 4 = 0x12 has both masked bits
    // set, giving 2 for redundancy.
    set_valid(c.health, {35, 30, 31, 0x01, 0x12, 0x00});
    // Bay 5 gets valid health too, so its empty row below shows that the chassis entry decides and
    // not the health object.
    for (int bay = 0; bay < 6; ++bay)
      set_valid(c.bay_health[bay], {1, 0x00, 0x20, 0x03, 0x00, 0x10, 0, 0, 0, 0, 0xE6, 0, 25, 40, 50, 35, 45, 60, 3,
                                    0x81, 0x05});
  }
  // The first occupied bay of the second enclosure carries the largest values.
  set_valid(v->components[1].bay_health[0],
            {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0xFF, 0xFF, 30, 40, 50, 45, 40, 60, 3, 1, 0});
  RackRecords r;
  build_records(*v, r);
  ASSERT_EQ(r.records.size(), 3u);
  const EnclosureRecord& a = r.records[1];
  EXPECT_EQ(a.chassis(), 3);
  EXPECT_EQ(r.records[2].chassis(), 5);
  ASSERT_EQ(a.supplies.size(), 6u);
  EXPECT_EQ(get_int(a.supplies[0], supply::kPresent), 3);
  EXPECT_EQ(get_int(a.supplies[4], supply::kPresent), 2);  // empty bay
  // An empty bay keeps condition 1 and does not count towards the enclosure's condition.
  EXPECT_EQ(get_int(a.supplies[4], supply::kCondition), 1);
  EXPECT_EQ(get_int(a.supplies[0], supply::kMaxOutput), 4);     // 0x1000 / 1000
  EXPECT_EQ(get_int(a.supplies[0], supply::kCurOutput), 204);   // 0x32000 / 1000
  EXPECT_EQ(get_text(a.supplies[0], supply::kFwRev, 32), "1.05");
  EXPECT_EQ(get_int(a.supplies[0], supply::kChassis), 3);
  EXPECT_EQ(get_int(a.power_row, power_enclosure::kLoadBalanced), 3);
  EXPECT_EQ(get_int(a.power_row, power_enclosure::kRedundant), 2);
  EXPECT_EQ(get_int(a.power_row, power_enclosure::kCondition), 2);
  // 4096 * 230 / 10000 is 94 after integer division.
  EXPECT_EQ(get_int(a.power_row, power_enclosure::kPwrFeedMax), 0x1000 * 0xE6 / 10000);
  // 0xFFFFFF x 0xFFFF overflows 32 bits: computed in 64 and wrapped.
  const EnclosureRecord& b = r.records[2];
  // The product is about 1.1e12, beyond 32 bits, but the quotient 109949478 fits, so the expected
  // value needs 64 bits only for the multiplication.
  const std::int64_t feed = std::int64_t{0xFFFFFF} * 0xFFFF / 10000;
  EXPECT_EQ(get_int(b.power_row, power_enclosure::kPwrFeedMax), static_cast<std::int32_t>(feed));
  // The exhaust reading of 45 is past its lower limit of 40 but short of 60, so this one bay is
  // degraded.
  EXPECT_EQ(get_int(b.supplies[0], supply::kCondition), 3);
  // The other occupied bays are at 2, so this shows the worst supply reaching the power row and,
  // on the next line, the enclosure.
  EXPECT_EQ(get_int(b.power_row, power_enclosure::kCondition), 3);
  EXPECT_EQ(get_int(b.enclosure, enclosure::kCondition), 3);
  EXPECT_TRUE(r.degraded_seen);
  EXPECT_FALSE(r.failed_seen);
}

TEST(RackLayout, ItemsLieInsideTheirObjectsWithoutOverlap) {
  for (const ObjectLayout* o : {&kAssetLayout, &kEnclosureLayout, &kFuseLayout, &kServerEnclosureLayout,
                                &kPowerEnclosureLayout, &kBladeLayout, &kSupplyLayout, &kConnectorLayout}) {
    // A fresh set for each layout, as offsets count from the start of each object.
    std::set<int> used;
    for (int i = 0; i < o->item_count; ++i) {
      const ItemLayout& it = o->items[i];
      EXPECT_LE(it.offset + it.size, o->size) << o->group << " " << it.name;
      // Checked both ways: every 4-byte item must be an integer and every integer 4 bytes long.
      EXPECT_EQ(it.size == 4, it.type == kInteger) << it.name;
      // insert reports false for a byte already claimed, so an overlap fails at the item that
      // causes it. Gaps between items are allowed.
      for (int b = it.offset; b < it.offset + it.size; ++b) EXPECT_TRUE(used.insert(b).second) << it.name;
    }
  }
  // Pins the item counts, so an item added or dropped by accident shows up here.
  EXPECT_EQ(kEnclosureLayout.item_count, 28);
  EXPECT_EQ(kSupplyLayout.item_count, 21);
  EXPECT_EQ(kBladeLayout.item_count, 18);
  EXPECT_EQ(kAssetLayout.items[1].offset, 21);
}

}  // namespace
}  // namespace zagrackd
