// The binding table and the topology walk against a fake library that
// answers from fixture records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "server/agents/zagrackd/rack_bind.h"
#include "server/agents/zagrackd/rack_view.h"
#include "server/agents/zagrackd/testing/rack_fixture.h"

namespace zagrackd {
namespace {

struct Answer {
  int status = 0;
  std::vector<std::uint8_t> payload;
  int fail_first = 0;  // fail this many calls first
};
std::map<std::string, Answer> g_fixture;
std::map<std::string, int> g_calls;

using testing::key;

int fake_get(char letter, uint16_t address, uint8_t sub, int type, data_item_t* item, int) {
  const std::string k = key(letter, address, sub, type);
  ++g_calls[k];
  auto it = g_fixture.find(k);
  if (it == g_fixture.end()) return type >= 7 && type <= 10 ? static_cast<int>(0xF8000000u) : -0x100;
  Answer& a = it->second;
  if (a.fail_first > 0) {
    --a.fail_first;
    return -0x100;
  }
  if (a.status) return a.status;
  item->type = type;
  item->size = 12 + static_cast<int>(a.payload.size());
  std::memcpy(item->data, a.payload.data(), a.payload.size());
  return 0;
}
void fake_addresses(uint16_t* rack, uint8_t* own) {
  *rack = 0x0110;
  *own = 0xB4;
}
void bind_fake(RackBindings& b) {
  b.get_data_item = fake_get;
  b.get_local_addresses = fake_addresses;
}

using testing::entry;

std::vector<std::uint8_t> chassis_list(const std::vector<int>& products) {
  std::vector<std::uint8_t> p(44, 0);
  p[0] = static_cast<std::uint8_t>(products.size());
  for (std::size_t i = 0; i < products.size(); ++i) p[4 + 5 * i + 3] = static_cast<std::uint8_t>(products[i]);
  return p;
}

class Topology : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TORVEX_RACK_FETCH_RETRY_MS", "1", 1);
    unbind_rack_library();
    set_rack_binder(bind_fake);
    g_fixture.clear();
    g_calls.clear();
    std::vector<std::uint8_t> list(260, 0);
    list[0] = 5;
    // Read out of position order: zone 4 first, two power enclosures in zone 4.
    entry(list, 0, 2, 0x0110, 0, 0x0120, 1, "SRV-ENC-0001");
    entry(list, 1, 3, 0x0130, 0x0120, 0x0140, 4, "PWR-0003");
    entry(list, 2, 3, 0x0120, 0x0110, 0x0130, 2, "PWR-0002");
    entry(list, 3, 3, 0x0140, 0x0130, 0, 4, "PWR-0004");
    entry(list, 4, 4, 0x0150, 0, 0, 0, "OTHER");
    g_fixture[key('D', 0, 0, 1)] = {0, list};
    g_fixture[key('D', 0x0110, 0, 2)] = {0, chassis_list({2})};
    g_fixture[key('D', 0x0120, 0, 2)] = {0, chassis_list({4, 0, 4})};  // bay 2 empty, three bays
    g_fixture[key('D', 0x0130, 0, 2)] = {-0x100, {}};                  // unreadable: six bays tried
    g_fixture[key('H', 0x0110, 0, 5)] = {0, std::vector<std::uint8_t>(8, 7), 1};  // fails once
    for (int sub : {2, 3, 4, 5, 6}) g_fixture[key('S', 0x0110, sub, 11)] = {0, std::vector<std::uint8_t>(100, 'n')};
    for (int a : {0x0120, 0x0130}) {
      g_fixture[key('H', a, 0, 4)] = {0, std::vector<std::uint8_t>(6, 1)};
      g_fixture[key('S', a, 6, 11)] = {0, std::vector<std::uint8_t>(100, 0)};
      for (int bay = 1; bay <= 6; ++bay) g_fixture[key('H', a, bay, 3)] = {0, std::vector<std::uint8_t>(21, 3)};
    }
  }
  void TearDown() override {
    unbind_rack_library();
    set_rack_binder(nullptr);
  }
};

// A failed fetch is asked once more, unless the library refused it itself
// without asking the rack: that refusal would only come again (the FRU areas
// alone held the shipped rack's first walk back by ten seconds).
TEST_F(Topology, AFetchTheLibraryRefusedItselfIsNotAskedAgain) {
  struct Case {
    const char* what;
    int status;
    int calls;
  } cases[] = {
      {"FRU area switched off", -IPMB_FRU_DATA, 1},
      {"a key the library cannot make", -IPMB_KEY, 1},
      {"another type under the key", -IPMB_MIB_DATA, 1},
      {"a bad key of a memory block", -(IPMB_MIB_DATA | IPMB_KEY), 1},
      {"no reply", -IPMB_TRANSACTION_TIMEOUT, 2},
      {"a health record the rack does not have", -(IPMB_HEALTH_DATA | 0xCB), 2},
      {"a completion code under the cache's reason", -(IPMB_MIB_DATA | 0xCB), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_calls.clear();
    g_fixture[key('S', 0x0110, 7, 11)] = {c.status, {}};
    RackObject object;
    EXPECT_EQ(fetch_rack_object('S', 0x0110, 7, 11, object, 0), c.status);
    EXPECT_EQ(g_calls[key('S', 0x0110, 7, 11)], c.calls);
    EXPECT_FALSE(object.valid());
  }
}

TEST_F(Topology, WalksTheLocalControllerAndTwoPowerEnclosures) {
  auto view = std::make_unique<RackView>();
  // FRU areas are refused: the walk reports the first of those failures.
  EXPECT_EQ(static_cast<unsigned>(refresh_topology(*view, 0)), 0xF8000000u);
  EXPECT_EQ(view->rack_address, 0x0110);
  EXPECT_EQ(view->own_address, 0xB4);
  EXPECT_TRUE(view->rack_list.valid());
  EXPECT_EQ(view->local.serial, "SRV-ENC-0001");
  EXPECT_EQ(view->local.neighbours.a, 0x0120);
  EXPECT_EQ(view->local.neighbours.serial_a, "PWR-0002");
  EXPECT_EQ(view->local.neighbours.b, 0);
  EXPECT_EQ(view->local.neighbours.serial_b, "");
  EXPECT_TRUE(view->local.health.valid());  // after one retry
  EXPECT_EQ(g_calls[key('H', 0x0110, 0, 5)], 2);
  EXPECT_FALSE(view->local.fru[0].valid());
  EXPECT_EQ(view->local.fru[0].status, 1u);

  // Positions in order: zone 2 first, then the first zone 4 enclosure listed;
  // the second one in zone 4 and the other product are not taken.
  ASSERT_EQ(view->component_count, 2);
  const Component& a = view->components[0];
  const Component& b = view->components[1];
  EXPECT_EQ(a.address, 0x0120);
  EXPECT_EQ(a.position, 2);
  EXPECT_EQ(a.neighbours.serial_a, "PWR-0003");
  EXPECT_EQ(a.neighbours.serial_b, "SRV-ENC-0001");
  EXPECT_EQ(b.address, 0x0130);
  EXPECT_EQ(g_calls.count(key('H', 0x0140, 0, 4)), 0u);
  // Occupied bays of a readable chassis list only; all six of an unreadable one.
  EXPECT_EQ(a.bays, 3);
  EXPECT_EQ(g_calls[key('H', 0x0120, 1, 3)], 1);
  EXPECT_EQ(g_calls.count(key('H', 0x0120, 2, 3)), 0u);
  EXPECT_EQ(g_calls[key('H', 0x0120, 3, 3)], 1);
  EXPECT_FALSE(b.chassis.valid());
  EXPECT_EQ(b.bays, 6);
  EXPECT_TRUE(b.bay_health[5].valid());
}

TEST_F(Topology, AFailingListEndsTheRefresh) {
  g_fixture[key('D', 0, 0, 1)] = {-0x2000, {}};
  auto view = std::make_unique<RackView>();
  EXPECT_EQ(refresh_topology(*view, 0), -0x2000);
  EXPECT_EQ(view->rack_list.status, 1u);
  EXPECT_EQ(g_calls.count(key('D', 0x0110, 0, 2)), 0u);
}

TEST(Binding, UnboundWrappersAnswerDefinedValues) {
  unbind_rack_library();
  set_rack_binder(nullptr);
  alignas(8) std::uint8_t buf[64];
  EXPECT_EQ(rb_get_data_item('D', 0, 0, 1, reinterpret_cast<data_item_t*>(buf), 0), -1);
  EXPECT_EQ(rb_put_data_item('S', 0, 6, 11, reinterpret_cast<data_item_t*>(buf)), -1);
  EXPECT_EQ(rb_run_dispatch_client(0), -1);
  EXPECT_EQ(rb_end_dispatch_client(), -1);
  EXPECT_EQ(rb_setup_alert_handler(nullptr), nullptr);
  EXPECT_EQ(rb_remove_alert_handler(nullptr), -1);
  std::uint16_t rack = 7;
  rb_get_local_addresses(&rack, nullptr);
  EXPECT_EQ(rack, 7);
  // Bound on first use.
  set_rack_binder(bind_fake);
  rb_get_local_addresses(&rack, buf);
  EXPECT_EQ(rack, 0x0110);
  unbind_rack_library();
  set_rack_binder(nullptr);
}

}  // namespace
}  // namespace zagrackd
