/*
 * Checks the decoding rules that turn raw controller bytes and words into the numbers and texts
 * the agent publishes. Most tests hold a table of inputs and expected results and run each row
 * through one or more functions, so a new case is usually one more row. The pair table, the stage
 * counters and the poll counter keep state between calls, and there the order of calls is part of
 * what is tested. No controller is needed, because the inputs are written out here. The last test
 * compares whole trap messages, together with their ids and item numbers.
 */
#include "storage/agents/zagarrayd/array_decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace zagarrayd {
namespace {

// The board number is the subsystem word with its two 16-bit halves exchanged, so 0x12345678
// becomes 0x56781234. The board tables are keyed by the exchanged form, and passing them the raw
// word would look up a different board.
TEST(BoardId, AssembledFromTheSubsystemWord) {
  struct Case {
    std::uint32_t word, number;
  } cases[] = {
      {0x40700E11, 0x0E114070},  // vendor 0x0E11, subsystem 0x4070
      {0x40800E11, 0x0E114080},
      {0x0E114030, 0x40300E11},  // the byte-swapped entry of its own
      {0x00461011, 0x10110046},
      {0x12345678, 0x56781234},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(board_id_number(c.word), c.number) << std::hex << c.word;
    // The low byte of the number comes from the upper half of the word: 0x40700E11 gives 0x70, and
    // the byte-swapped entry 0x0E114030 gives 0x11.
    EXPECT_EQ(board_low_byte(board_id_number(c.word)), c.number & 0xFF);
  }
}

// Each row puts one board through eight lookups. A number in none of the lists, such as
// 0x12345678, answers false to the five questions and falls back to model 1 and interface 2.
TEST(BoardId, ListsAndModelTable) {
  struct Case {
    std::uint32_t board;
    // The five answers are independent lists, not levels of one scale: 0x0E114030 has a controller
    // serial but no subsystem information, and 0x0E114048 has a controller serial but no
    // accelerator serial.
    bool known, monitor, subsys, ctlr_serial, accel_serial;
    // The model is asked once with 'A' for both revision bytes and once with 'C'. In this table
    // only 0x0E114030, 0x0E11AE10 and 0x40300E11 answer differently, for instance 7 against 11.
    int model;       // marketing 'A'
    int model_c;     // marketing / product revision 'C'
    // A 5 is forced by the board whatever the port. The boards showing 2 take it from port 0.
    // Being a known model does not decide this: 0x0E114010 is unknown and still gives 5, while
    // 0x0E114060 is known and gives 2.
    int interface;   // compatibility port 0
  } cases[] = {
      {0x0E114001, false, false, false, false, false, 2, 2, 2},
      {0x0E114002, false, false, false, false, false, 4, 4, 2},
      {0x0E114010, false, false, false, false, false, 3, 3, 5},
      {0x0E114020, true, false, false, false, false, 5, 5, 5},
      {0x0E114030, true, true, false, true, false, 7, 11, 5},
      {0x0E11AE10, true, true, false, false, false, 7, 11, 5},
      {0x40300E11, true, true, false, false, false, 6, 11, 5},
      {0x0E114031, true, true, false, false, false, 8, 8, 5},
      {0x0E114032, true, true, true, true, true, 10, 10, 5},
      {0x0E114033, true, true, true, true, true, 9, 9, 5},
      {0x0E114034, true, true, false, false, false, 12, 12, 5},
      {0x0E114040, true, true, true, true, true, 15, 15, 5},
      {0x0E114048, true, true, true, true, false, 18, 18, 5},
      {0x0E114050, true, true, true, true, true, 14, 14, 5},
      {0x0E114051, true, true, true, true, true, 13, 13, 5},
      {0x0E114058, true, true, true, true, false, 16, 16, 5},
      {0x0E114060, true, false, false, false, false, 1, 1, 2},
      {0x0E114070, true, true, true, true, true, 17, 17, 5},
      {0x0E114080, true, true, true, true, true, 19, 19, 5},
      {0x0E114082, true, true, true, true, true, 20, 20, 5},
      {0x0E114083, true, true, true, true, true, 21, 21, 5},
      {0x0E11E001, true, false, false, false, false, 1, 1, 2},
      {0x10110046, true, false, false, false, false, 1, 1, 2},
      {0x12345678, false, false, false, false, false, 1, 1, 2},
  };
  for (const auto& c : cases) {
    // A failing expectation then names its board in hex; without this the eight checks of a row
    // would not tell which row they belong to.
    SCOPED_TRACE(::testing::Message() << std::hex << c.board);
    EXPECT_EQ(is_known_model(c.board), c.known);
    EXPECT_EQ(is_monitor_capable(c.board), c.monitor);
    EXPECT_EQ(has_subsystem_info(c.board), c.subsys);
    EXPECT_EQ(has_controller_serial(c.board), c.ctlr_serial);
    EXPECT_EQ(has_accel_serial(c.board), c.accel_serial);
    EXPECT_EQ(controller_model(c.board, 'A', 'A'), c.model);
    EXPECT_EQ(controller_model(c.board, 'C', 'C'), c.model_c);
    EXPECT_EQ(standard_interface(c.board, 0), c.interface);
  }
  // 0x0E114030 looks at the marketing byte, 0x40300E11 at the published revision.
  EXPECT_EQ(controller_model(0x0E114030, 'A', 'C'), 7);
  // With the two bytes set apart, each board shows which one it reads: the board above answers 7,
  // its 'A' model, from the second argument, while this one answers 6, its 'A' model, from the
  // third.
  EXPECT_EQ(controller_model(0x40300E11, 'C', 'A'), 6);
  // Boards without the forced value: the compatibility port.
  for (auto [port, value] : std::initializer_list<std::pair<int, int>>{{1, 3}, {0, 2}, {2, 4}, {7, 1}})
    EXPECT_EQ(standard_interface(0x0E114001, port), value);
}

TEST(Redundancy, TypeErrorAndAccessModule) {
  // Type 0 and -1 share the value 2, and a type outside the table, here 3, gives 1, the value for
  // unknown.
  for (auto [type, value] : std::initializer_list<std::pair<int, int>>{{1, 4}, {2, 5}, {0, 2}, {-1, 2}, {3, 1}})
    EXPECT_EQ(redundancy_type_value(type), value) << type;
  // Error codes 0 to 8 are published two higher, so 0 becomes 2 and 8 becomes 10. The codes on
  // either side of the range, 9 and -1, give 1 instead of a shifted number.
  for (int e = 0; e <= 8; ++e) EXPECT_EQ(redundancy_error_value(e, 4), e + 2);
  EXPECT_EQ(redundancy_error_value(9, 4), 1);
  EXPECT_EQ(redundancy_error_value(-1, 4), 1);
  // The second argument is a value from redundancy_type_value, not a raw type. With 2, which types
  // 0 and -1 give, error 0 reads as 3 where a redundant type would read it as 2.
  EXPECT_EQ(redundancy_error_value(0, 2), 3);  // no redundancy
  // The second byte matters too: with 0x07 in the first, 0x40 in the second gives 6 and 0x00 gives
  // 7.
  struct Am {
    std::uint8_t b74, b75;
    int value;
  } am[] = {{0x00, 0x40, 3}, {0x01, 0x40, 4}, {0x05, 0x40, 5}, {0x07, 0x00, 7}, {0x07, 0x40, 6}};
  for (const auto& c : am) EXPECT_EQ(access_module_status(c.b74, c.b75), c.value);
  for (auto [b, v] : std::initializer_list<std::pair<int, int>>{{1, 4}, {0, 3}, {2, 5}, {9, 1}})
    EXPECT_EQ(daughter_board_type(static_cast<std::uint8_t>(b)), v);
  // The same text reappears in the board status trap, which is built from the number 4 and not
  // from a string.
  EXPECT_STREQ(board_status_text(4), "having cable problem");
  EXPECT_STREQ(board_status_text(0), "unknown");
}

// The two controllers of a pair may be found in either order, and the finished entry must be the
// same: the active slot in slot_a, the standby one in slot_b.
TEST(Pairs, FoundInBothOrders) {
  for (bool active_first : {true, false}) {
    SCOPED_TRACE(active_first ? "active first" : "standby first");
    // The table is built anew for each order; a kept one would already hold the pair and hide a
    // fault in the second order.
    PairTable t;
    std::uint8_t active = 5, standby = 6;
    if (active_first) {
      // The slot number is passed by pointer because add may replace it. Here both numbers belong
      // to the pair, so the checks below expect 5 and 6 unchanged.
      ASSERT_TRUE(t.add(&active, true, 5, 6));
      ASSERT_TRUE(t.add(&standby, false, 5, 6));
    } else {
      ASSERT_TRUE(t.add(&standby, false, 5, 6));
      ASSERT_TRUE(t.add(&active, true, 5, 6));
    }
    EXPECT_EQ(active, 5);
    EXPECT_EQ(standby, 6);
    ASSERT_NE(t.find(5), nullptr);
    // Both slots lead to the very same entry, not to two equal copies, so it makes no difference
    // which half of the pair asks.
    EXPECT_EQ(t.find(5), t.find(6));
    EXPECT_EQ(t.find(5)->slot_a, 5);
    EXPECT_EQ(t.find(5)->slot_b, 6);
    EXPECT_TRUE(t.is_standby(6));
    EXPECT_FALSE(t.is_standby(5));
    // The canonical slot is the active one for either half, which lets both controllers publish
    // under one object name. A slot in no pair is its own canonical slot.
    EXPECT_EQ(t.canonical(6), 5);
    EXPECT_EQ(t.canonical(5), 5);
    EXPECT_EQ(t.canonical(3), 3);  // in no pair
  }
}

TEST(Pairs, ControllerTakesItsPartnersOtherSlotAndSlotsAreBounded) {
  PairTable t;
  std::uint8_t a = 5;
  ASSERT_TRUE(t.add(&a, true, 5, 6));
  // A standby controller whose own slot the table does not know (a fallback
  // number) takes the other slot of its partner's entry.
  std::uint8_t b = 1;
  // The number 1 is neither 5 nor 6, and 5 is already taken by the active partner, so add rewrites
  // b to the remaining slot, 6.
  ASSERT_TRUE(t.add(&b, false, 5, 6));
  EXPECT_EQ(b, 6);
  EXPECT_TRUE(t.is_standby(6));
  std::uint8_t c = 3;
  // One slot out of range refuses the whole pair. Nothing is left behind for slot 3 either, as the
  // lookup that follows shows.
  EXPECT_FALSE(t.add(&c, true, 3, 14));  // no place in the per-slot tables
  EXPECT_EQ(t.find(3), nullptr);
}

TEST(Accelerator, StatusMemoryErrorBatteryCondition) {
  // The value 2 stands for both "Disabled." and "Unknown Status.", so the text is checked as well.
  // The disabled byte counts only when no flag is set: with flags 0x8 it is 1 and the status is
  // still unknown.
  struct St {
    std::uint32_t flags;
    std::uint8_t disabled;
    int value;
    const char* text;
  } st[] = {{0x1, 0, 3, "Enabled."},  {0x9, 0, 3, "Enabled."},       {0x2, 0, 4, "Temporarily disabled."},
            {0x4, 0, 5, "Permanently Disabled."}, {0x0, 1, 2, "Disabled."}, {0x0, 0, 2, "Unknown Status."},
            {0x8, 1, 2, "Unknown Status."}};
  for (const auto& c : st) {
    const Coded r = accel_status(c.flags, c.disabled);
    EXPECT_EQ(r.value, c.value) << c.flags;
    EXPECT_STREQ(r.text, c.text);
  }
  // A shift of 0 leaves the size at 64 and a shift of 10 multiplies it by 1024, giving 65536. The
  // unsupported shift 3 gives 0 rather than 512.
  EXPECT_EQ(accel_memory(64, 0), 64);
  EXPECT_EQ(accel_memory(64, 10), 65536);
  EXPECT_EQ(accel_memory(64, 3), 0);
  // An enabled accelerator reports 2 whatever stands in the error code; the code 3 would read as 6
  // on a disabled one.
  EXPECT_EQ(accel_error_code(0x1, 3), 2);  // enabled: no error
  // Codes 0 to 4 map to 3 to 7, and 0x10 to 0x13 map to 8 to 11. Code 5 breaks the run with 12,
  // and 0x20, which is not in the table, gives 1.
  const std::pair<int, int> codes[] = {{0, 3}, {1, 4}, {2, 5}, {3, 6}, {4, 7}, {5, 12}, {0x10, 8}, {0x11, 9},
                                       {0x12, 10}, {0x13, 11}, {0x20, 1}};
  for (auto [code, v] : codes) EXPECT_EQ(accel_error_code(0x2, static_cast<std::uint16_t>(code)), v) << code;
  // A permanently disabled accelerator uses the same code table as a temporarily disabled one:
  // code 1 is 4 in both cases.
  EXPECT_EQ(accel_error_code(0x4, 1), 4);

  // Each mask holds one bit per battery, and the shares are taken over the n batteries present.
  // With four, one failed and three recharging is 25 % and 75 %, "Degraded."; with only two
  // recharging it is "Recharging."
  struct Bat {
    unsigned n;
    std::uint16_t problem, recharging;
    int value;
    const char* text;
  } bat[] = {{0, 0xF, 0xF, 6, "NotPresent"}, {2, 0x1, 0, 4, "Failed."},  // 50 %
             {4, 0x1, 0x7, 5, "Degraded."},  // 25 % failed, 75 % recharging
             {4, 0x1, 0x3, 3, "Recharging."}, {4, 0x0, 0xF, 2, "OK."}, {4, 0x30, 0, 2, "OK."},  // bits 4+ ignored
             {3, 0x1, 0, 4, "Failed."}};                                                          // 33 %
  for (const auto& c : bat) {
    const Coded r = accel_battery(c.n, c.problem, c.recharging);
    EXPECT_EQ(r.value, c.value) << c.n << " " << c.problem << " " << c.recharging;
    EXPECT_STREQ(r.text, c.text);
  }
  // The rows fix the precedence. Status 2 gives 1 even with a failed battery and bad data, then a
  // failed battery or status 5 gives 4, and only after these do the lesser troubles give 3. A
  // battery that is not present (6) does not worsen the condition.
  struct Cond {
    int status, battery, bad, cond;
  } cond[] = {{2, 4, 3, 1}, {3, 4, 2, 4}, {5, 2, 2, 4}, {3, 3, 2, 3}, {3, 5, 2, 3},
              {3, 2, 3, 3}, {4, 2, 2, 3}, {3, 2, 2, 2}, {3, 6, 2, 2}};
  for (const auto& c : cond) EXPECT_EQ(accel_condition(c.status, c.battery, c.bad), c.cond);
}

TEST(LogicalDrive, FaultToleranceStatusConditionPercent) {
  for (auto [mode, v] : std::initializer_list<std::pair<int, int>>{{5, 7}, {3, 5}, {2, 3}, {1, 4}, {0, 2}, {4, 1}})
    EXPECT_EQ(fault_tolerance_value(mode), v) << mode;
  // Raw states 0 to 12 are published two higher; 13 and 255 lie outside the table and become 1,
  // "Unknown status."
  struct Case {
    int status, value;
    const char* text;
    int condition;
  } cases[] = {{0, 2, "OK.", 2},          {1, 3, "Failed.", 4},        {2, 4, "Unconfigured.", 4},
               {3, 5, "Recovering.", 3},  {4, 6, "Ready for rebuilt.", 3}, {5, 7, "Rebuilding.", 3},
               {6, 8, "Wrong drive.", 4}, {7, 9, "Bad connect.", 4},   {8, 10, "Overheating.", 3},
               {9, 11, "Shutdown.", 4},   {10, 12, "Expanding.", 3},   {11, 13, "NotAvailable.", 3},
               {12, 14, "QueuedForExpansion.", 3}, {13, 1, "Unknown status.", 1}, {255, 1, "Unknown status.", 1}};
  for (const auto& c : cases) {
    const Coded r = logdrv_status(c.status);
    EXPECT_EQ(r.value, c.value) << c.status;
    EXPECT_STREQ(r.text, c.text);
    // The condition is worked out from the published value, not from the raw state: raw 1 is first
    // turned into 3, and 3 gives condition 4.
    EXPECT_EQ(logdrv_condition(r.value), c.condition) << c.status;
  }
  // Status 5 measures against per_drive and status 10 against blocks, so 250 left of 1000 is 75 %.
  // A divisor of 0, even with the other one filled in, and every other status tried give -1.
  struct Pct {
    int status;
    std::uint32_t left, per_drive, blocks;
    int pct;
  } pct[] = {{5, 250, 1000, 0, 75},   {5, 0, 1000, 0, 100},     {10, 500, 0, 2000, 75}, {5, 250, 0, 1000, -1},
             {10, 250, 1000, 0, -1},  {0, 250, 1000, 1000, -1}, {5, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0},
             {4, 10, 100, 100, -1},
             // more blocks left than the divisor: unknown, never a wrapped figure
             {5, 1000, 1000, 0, 0},   {5, 1001, 1000, 0, -1},   {5, 2500, 1000, 0, -1}, {10, 2001, 0, 2000, -1},
             {5, 0xFFFFFFFF, 1, 0, -1}};
  for (const auto& c : pct) EXPECT_EQ(percent_rebuilt(c.status, c.left, c.per_drive, c.blocks), c.pct);
  // Products in 64 bits: a large counter is not cut.
  EXPECT_EQ(per_ten_ticks(0x80000000u, 20), 0x80000000u / 2);
  // No ticks elapsed gives 0 instead of a division by zero. The next row shows the scaling: 50 *
  // 10 / 100 is 5.
  EXPECT_EQ(per_ten_ticks(123, 0), 0);
  EXPECT_EQ(per_ten_ticks(50, 100), 5);
  // 128 * 4339 * 32 is 17772544 sectors; at 512 bytes each, 2048 to the megabyte, that is 8678.
  EXPECT_EQ(logdrv_size_mb(128, 4339, 32), 8678);
}

TEST(Spare, StateAndText) {
  using V = std::vector<std::uint8_t>;
  // An empty list gives the same state as a lone 0x01. The entries are judged together: 0x15 alone
  // gives 6, but followed by 0x11 the result is 5.
  EXPECT_EQ(spare_state(V{}), 4);
  EXPECT_EQ(spare_state(V{0x01}), 4);
  EXPECT_EQ(spare_state(V{0x15}), 6);
  EXPECT_EQ(spare_state(V{0x15, 0x11}), 5);
  EXPECT_EQ(spare_state(V{0x13}), 5);
  EXPECT_STREQ(spare_status_text(3), "Failed.");
  EXPECT_STREQ(spare_status_text(5), "Building.");
}

// Each row states the counters during a pass, and end_pass then moves them on. The refresh
// functions do nothing at stage 1, create their objects at 2 and fill them from 3, so these
// numbers decide when an object appears.
TEST(Schedule, StageCountersOverTheFirstPasses) {
  Stages s;
  struct Row {
    int pass, ctlr, accel, tape;
  } rows[] = {
      {1, 1, 1, 1},  // discovery pass
      {2, 1, 1, 1},  // controllers created; other families reset
      {3, 0, 2, 2},  // other families created
      {4, 0, 3, 3},  // first update
      {5, 0, 4, 3}, {6, 0, 5, 3}, {7, 0, 6, 3}, {8, 0, 7, 3}, {9, 0, 8, 3}, {9, 0, 9, 3}, {9, 0, 9, 3},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.pass);
    // The pass number stops at 9, while the accelerator, physical and spare stages go on for one
    // more pass before they stop at 9 too. Tapes stop at 3 and so stay in the plain update stage.
    EXPECT_EQ(s.pass, r.pass);
    EXPECT_EQ(s.controller, r.ctlr);
    EXPECT_EQ(s.accel, r.accel);
    EXPECT_EQ(s.phys, r.accel);
    EXPECT_EQ(s.spare, r.accel);
    EXPECT_EQ(s.tape, r.tape);
    s.end_pass();
  }
}

TEST(Schedule, AlarmsAfterStart) {
  // Default poll time: five quick passes at 6 s, then every 30 s with a full
  // refresh on every eighth alarm.
  unsigned counter = 0;
  std::vector<unsigned> alarms;
  std::vector<int> full;
  for (int i = 0; i < 22; ++i) {
    const PollStep s = poll_step(&counter, 8, 30);
    alarms.push_back(s.alarm);
    if (s.misc) full.push_back(i);
    // The qdx step runs in the five quick passes and afterwards only together with a full refresh.
    EXPECT_EQ(s.qdx, i < 5 || s.misc);
  }
  EXPECT_EQ(std::vector<unsigned>(alarms.begin(), alarms.begin() + 6), (std::vector<unsigned>{6, 6, 6, 6, 6, 30}));
  EXPECT_EQ(full, (std::vector<int>{8, 16}));
  // A blink's period of 1: every alarm refreshes.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(poll_step(&counter, 1, 30).misc);
  // Poll time under 5: the quick interval keeps its minimum instead of 0.
  counter = 0;
  // The quick interval is a fifth of the poll time, 30 / 5 = 6 above. For a poll time of 1 the
  // division gives 0, which is raised to 1 so that the alarm still comes.
  EXPECT_EQ(poll_step(&counter, 8, 1).alarm, 1u);
  counter = 0xFFFFFFFF;
  EXPECT_TRUE(poll_step(&counter, 8, 30).qdx);
  // A counter at its highest value restarts at 1, not at 0, so the wrap does not look like a fresh
  // start.
  EXPECT_EQ(counter, 1u);
}

// The results fit 100 - 20 * (a - b) / (80 - b), held between 80 and 100: for b 60 and a 70 it is
// 100 - 200 / 20 = 90. At b 80 the divisor would be 0 and above it negative, hence the fixed 100.
TEST(PhysicalDrive, FunctionalTest) {
  struct Case {
    std::uint16_t flags, b, a;
    int value;
  } cases[] = {
      {0x2000, 40, 20, 100},  // 110, held at 100
      {0x2000, 60, 70, 90},   {0x2000, 60, 120, 80},  // 40, held at 80
      {0x2000, 50, 55, 96},   // 96.67 truncated
      {0x2000, 0, 20, -1},    {0x2000, 30, 0, 100},   {0x0000, 60, 70, -1},  // not monitored
      {0x3000, 60, 70, 90},   {0x2000, 80, 70, 100},  {0x2000, 200, 10, 100},  // no scale at 80 and above
  };
  for (const auto& c : cases) EXPECT_EQ(functional_test(c.flags, c.b, c.a), c.value) << c.b << " " << c.a;
}

TEST(PhysicalDrive, StatusConditionPlacementSizeAndNumbers) {
  // A passed threshold (2) lifts a condition of 1 or 2 to 3. It changes nothing for a failed
  // drive, which is at 4 either way.
  struct Cond {
    int status, thresh, condition;
    const char* text;
  } conds[] = {{3, 1, 4, "Failed."}, {3, 2, 4, "Failed."}, {4, 1, 3, "Predictive Failure Occurred."},
               {1, 1, 1, "Unconfigured."}, {1, 2, 3, "Unconfigured."}, {2, 1, 2, "OK."}, {2, 2, 3, "OK."}};
  for (const auto& c : conds) {
    EXPECT_EQ(phys_condition(c.status, c.thresh), c.condition) << c.status << " " << c.thresh;
    EXPECT_STREQ(phys_status_text(c.status), c.text);
  }
  // The external flag wins over the box letter for 0x70: with 'I' it gives location 3, and without
  // the flag 2. With no box on the bus the letter 'E' still places the drive, but hot_plug falls
  // to 1.
  struct Place {
    std::uint8_t low;
    bool known, external;
    char box;
    bool box_on_bus;
    int location, placement, hot_plug;
  } places[] = {
      {0x01, false, false, 'I', true, 2, 2, 3}, {0x02, true, true, 'E', true, 2, 2, 3},
      {0x10, false, false, 'E', true, 3, 3, 3}, {0x34, false, false, 'E', true, 1, 1, 1},
      {0x70, true, true, 'I', true, 3, 3, 3},   {0x70, true, false, 'I', true, 2, 2, 2},
      {0x70, true, false, 'E', false, 3, 3, 1}, {0x70, true, false, ' ', false, 1, 1, 1},
  };
  for (const auto& p : places) {
    const Placement r = drive_placement(p.low, p.known, p.external, p.box, p.box_on_bus);
    EXPECT_EQ(r.location, p.location) << int(p.low) << p.box;
    EXPECT_EQ(r.placement, p.placement) << int(p.low) << p.box;
    EXPECT_EQ(r.hot_plug, p.hot_plug) << int(p.low) << p.box;
  }
  // The block size is divided by 128 first and the product by 8192 afterwards: 512 / 128 = 4,
  // times 71132960, over 8192 is 34732.
  EXPECT_EQ(drive_size_mb(512, 71132960), 34732);
  EXPECT_EQ(drive_size_mb(4096, 0xFFFFFFFF), 16777215);  // past 32 bits on the way
  // 0xFFFF / 128 is cut to 511 before the multiplication, which gives 267911167. A block size that
  // is no multiple of 128 loses its remainder here.
  EXPECT_EQ(drive_size_mb(0xFFFF, 0xFFFFFFFF), 267911167);
  EXPECT_EQ(drive_size_mb(64, 1000000), 0);                   // block size below 128
  // Controllers with low byte 1 or 2 number their drives from 1, the others tried from 0, so the
  // same position 5 is drive 6 or drive 5.
  for (auto [low, d, n] : std::initializer_list<std::array<int, 3>>{{1, 0, 1}, {2, 5, 6}, {0x10, 5, 5}, {0x70, 0, 0}})
    EXPECT_EQ(drive_number(static_cast<std::uint8_t>(low), d), n);
  struct Speed {
    std::uint8_t t, t2;
    int width, speed;
  } speeds[] = {{0x00, 0, 2, 2}, {0x0C, 0, 3, 3}, {0x48, 0, 2, 4}, {0xC8, 0, 2, 5}, {0x00, 1, 2, 6}};
  for (const auto& c : speeds) {
    EXPECT_EQ(current_width(c.t), c.width);
    // The second byte overrides the first: 0x00 alone is speed 2, but with the second byte at 1 it
    // is 6.
    EXPECT_EQ(current_speed(c.t, c.t2), c.speed);
  }
  // Bit 0x04 decides between 3 and 2. Bit 0x02, set in 0x07, does not change this answer; the
  // drive refresh reads it separately as the sign of a coming failure.
  EXPECT_EQ(prefail_monitoring(0x05), 3);
  EXPECT_EQ(prefail_monitoring(0x07), 3);
  EXPECT_EQ(prefail_monitoring(0x01), 2);
}

TEST(StorageBox, StatusBitsAndIdText) {
  // Each presence bit guards one part: 0x01 the fan, 0x02 the temperature, 0x04 the side panel,
  // 0x08 the power supply. When it is clear, the part gets its value for absent, and the status
  // bits for it are ignored.
  struct Case {
    std::uint8_t status, temperature, presence, degraded;
    int fan, temp, panel, power, condition;
    const char* fan_text;
  } cases[] = {
      {0x00, 0x00, 0x0F, 0x00, 2, 2, 2, 2, 2, "OK."},
      {0x01, 0x00, 0x0F, 0x00, 3, 2, 2, 2, 4, "Failed."},
      {0x00, 0x00, 0x0F, 0x01, 5, 2, 2, 2, 3, "degraded."},
      {0x00, 0x00, 0x0E, 0x01, 4, 2, 2, 2, 2, "noFan."},
      {0x00, 0x01, 0x0F, 0x00, 2, 3, 2, 2, 3, "OK."},
      {0x00, 0x02, 0x0F, 0x00, 2, 4, 2, 2, 4, "OK."},
      {0x00, 0x03, 0x0D, 0x00, 2, 5, 2, 2, 2, "OK."},
      {0x04, 0x00, 0x0F, 0x00, 2, 2, 3, 2, 3, "OK."},
      {0x04, 0x00, 0x0B, 0x00, 2, 2, 4, 2, 2, "OK."},
      {0x08, 0x00, 0x0F, 0x00, 2, 2, 2, 3, 3, "OK."},
      {0x08, 0x00, 0x07, 0x00, 2, 2, 2, 5, 2, "OK."},
  };
  for (const auto& c : cases) {
    const BoxState b = box_state(c.status, c.temperature, c.presence, c.degraded);
    SCOPED_TRACE(::testing::Message() << std::hex << int(c.status) << " " << int(c.temperature) << " "
                                      << int(c.presence) << " " << int(c.degraded));
    EXPECT_EQ(b.fan, c.fan);
    EXPECT_EQ(b.temperature, c.temp);
    EXPECT_EQ(b.panel, c.panel);
    EXPECT_EQ(b.power, c.power);
    // An absent part does not count against the box: temperature bits 0x03 with presence 0x0D read
    // as 5 and leave the condition at 2.
    EXPECT_EQ(box_condition(b), c.condition);
    EXPECT_STREQ(b.fan_text, c.fan_text);
  }
  // Characters are read by position: the first is a digit published one higher, the third the
  // number of bays as a hex digit in either case ('E' is 14, 'c' is 12), the fourth 'E' or 'I' for
  // the placement, and the last two the duplex option.
  struct Id {
    const char* text;
    int backplane, bays, placement, duplex;
  } ids[] = {{"1XEE DT", 2, 14, 3, 3}, {"2X8I DB", 3, 8, 2, 4}, {"1XcE  T", 2, 12, 3, 1},
             {"1XAE X ", 2, 10, 3, 2}, {"0XZQ   ", 1, 0, 1, 2}, {"", -47, 0, 1, 1}};
  for (const auto& c : ids) {
    const BoxId b = box_id(c.text);
    EXPECT_EQ(b.backplane, c.backplane) << c.text;
    EXPECT_EQ(b.bays, c.bays) << c.text;
    EXPECT_EQ(b.placement, c.placement) << c.text;
    EXPECT_EQ(b.duplex, c.duplex) << c.text;
  }
}

TEST(Tape, LogPagesCleaningAndCondition) {
  // Page 0x3E: parameter 1 (4 bytes 05 00 00 00), parameter 3 (1 byte).
  const std::vector<std::uint8_t> page = {0x3E, 0, 0, 13, 0, 1, 0, 4, 5, 0, 0, 0, 0, 3, 0, 1, 9};
  int v;
  ASSERT_TRUE(log_parameter(page.data(), page.size(), 1, &v));
  // Parameter values are big-endian, so the bytes 05 00 00 00 read as 0x05000000, and
  // tape_cleaning looks at the top byte only.
  EXPECT_EQ(v, 0x05000000);
  EXPECT_EQ(tape_cleaning(v).clean_replace, 2);
  EXPECT_EQ(tape_cleaning(v).clean_req, 2);
  ASSERT_TRUE(log_parameter(page.data(), page.size(), 3, &v));
  EXPECT_EQ(v, 9);
  EXPECT_FALSE(log_parameter(page.data(), page.size(), 2, &v));
  // A parameter that is not found also sets the output to -1. The tape counters rely on this,
  // since they use the value without looking at the result.
  EXPECT_EQ(v, -1);
  // The same value as a 1-byte parameter: its most significant byte is 0.
  const std::vector<std::uint8_t> one = {0x3E, 0, 0, 5, 0, 1, 0, 1, 5};
  ASSERT_TRUE(log_parameter(one.data(), one.size(), 1, &v));
  EXPECT_EQ(v, 5);
  EXPECT_EQ(tape_cleaning(v).clean_replace, 3);
  EXPECT_EQ(tape_cleaning(v).clean_req, 3);
  EXPECT_EQ(tape_cleaning(0x02000000).clean_req, 2);
  EXPECT_EQ(tape_cleaning(0x02000000).clean_replace, 3);
  // Bounds: a parameter that runs past the bytes received or the page length.
  const std::vector<std::uint8_t> cut = {0x02, 0, 0, 12, 0, 2, 0, 8, 1, 2, 3};
  // The parameter claims 8 bytes but only 3 were received, so reading it would run past the
  // buffer.
  EXPECT_FALSE(log_parameter(cut.data(), cut.size(), 2, &v));
  const std::vector<std::uint8_t> short_page = {0x02, 0, 0, 3, 0, 2, 0, 1, 7};
  // Here all bytes are present, but the page length of 3 ends before the parameter's own header
  // does, and the page length counts.
  EXPECT_FALSE(log_parameter(short_page.data(), short_page.size(), 2, &v));
  const std::vector<std::uint8_t> eight = {0x02, 0, 0, 12, 0, 5, 0, 8, 9, 9, 9, 9, 0, 0, 1, 2};
  ASSERT_TRUE(log_parameter(eight.data(), eight.size(), 5, &v));
  // Of an 8-byte value only the low four bytes are kept: 00 00 01 02 gives 0x102, and the leading
  // 9s are dropped.
  EXPECT_EQ(v, 0x102);
  const std::vector<std::uint8_t> odd = {0x02, 0, 0, 9, 0, 5, 0, 5, 1, 2, 3, 4, 5};
  // A length of 5 is refused even though all the bytes are there. Three bytes in all, as tried
  // next, are not even a page header.
  EXPECT_FALSE(log_parameter(odd.data(), odd.size(), 5, &v));
  EXPECT_FALSE(log_parameter(page.data(), 3, 1, &v));

  // Cleaning or replacing due (2) lifts a good tape to 3. Statuses 5, 6 and 7 are at 4 whatever
  // the cleaning values are.
  struct Cond {
    int status, req, repl, condition;
    const char* text;
  } conds[] = {{2, 3, 3, 2, "OK"}, {2, 2, 3, 3, "OK"}, {2, 3, 2, 3, "OK"}, {5, 2, 2, 4, "OFFLINE"},
               {6, 3, 3, 4, "MISSING WAS OK"}, {7, 3, 3, 4, "MISSING WAS OFFLINE"}, {1, 3, 3, 1, "UNKNOWN"}};
  for (const auto& c : conds) {
    EXPECT_EQ(tape_condition(c.status, c.req, c.repl), c.condition) << c.status;
    EXPECT_STREQ(tape_status_text(c.status), c.text);
  }
  std::array<std::uint8_t, 36> q{};
  std::memcpy(q.data() + 8, "TORVEX  AIT 50          ", 24);
  // Vendor and product take 24 bytes from offset 8, padded with spaces. Runs of spaces shrink to
  // one and the tail is trimmed; tape_type then compares with this shortened form.
  EXPECT_EQ(inquiry_name(q.data()), "TORVEX AIT 50");
  EXPECT_EQ(tape_type(inquiry_name(q.data())), 15);
  EXPECT_EQ(tape_type("TORVEX DLT 8000"), 1);
}

TEST(Blink, BufferAndCountdown) {
  const auto b = blink_buffer(600, {3, 0, 127, 128, -1});
  // The duration is stored low byte first.
  EXPECT_EQ(b[0] | b[1] << 8, 600);
  EXPECT_EQ(b[4] | b[5] | b[6] | b[7], 0);
  // Drive d has its byte at 136 + d: drive 3 is at 139 and drive 127 at 263, the last place.
  EXPECT_EQ(b[136], 1);
  EXPECT_EQ(b[139], 1);
  EXPECT_EQ(b[263], 1);
  EXPECT_EQ(std::count(b.begin() + 8, b.end(), 1), 3);  // 128 and -1 have no place
  // Each step takes 150 for each unit of the refresh period: 600 - 150 * 1 is 450, and 1200 - 150
  // * 8 is exactly 0.
  EXPECT_EQ(blink_countdown_step(600, 1), 450u);
  EXPECT_EQ(blink_countdown_step(600, 8), 600u);  // less than a period's step: as reported
  EXPECT_EQ(blink_countdown_step(1200, 8), 0u);
  EXPECT_EQ(blink_countdown_step(0, 1), 0u);
}

TEST(Traps, EveryRowOfTheTable) {
  struct Case {
    TrapKind kind;
    // For drive traps this picks the wording: a known model is told by bus and drive (a and b),
    // another one by slot and the overall number in c, as in "drive: 20".
    bool known;
    int a, b, c;
    const char* word;
    int id;
    const char* text;
    // Item numbers index the object the trap is queued for: 5, 0, 49, 4 are the status,
    // controller, bus and bay of a physical drive. Moving an item in its table means changing
    // these lists too.
    std::vector<int> items;
  } cases[] = {
      {TrapKind::kLogDrvStatus, true, 2, 0, 0, "Rebuilding.", 3008,
       "Logical Drive Status Change, device: /dev/kdxis/c0d0, slot number: 5, drive: 2.\nStatus is now Rebuilding.\n",
       {3}},
      {TrapKind::kAccelStatus, true, 0, 0, 0, "Temporarily disabled.", 3012,
       "Accelerator Board Status Change for device: /dev/kdxis/c0d0, slot number: 5.\nStatus is now Temporarily "
       "disabled.\n",
       {1}},
      {TrapKind::kAccelBadData, true, 0, 0, 0, "", 3013,
       "Accelerator Board Bad Data, device: /dev/kdxis/c0d0, slot number : 5.\nAccelerator lost battery power. Data "
       "Loss possible.\n",
       {3}},
      {TrapKind::kAccelBattery, true, 0, 0, 0, "Failed.", 3014,
       "Accelerator Board Battery status change, device: /dev/kdxis/c0d0, slot number: 5.\nBattery failed. Status: "
       "Failed..\n",
       {5}},
      {TrapKind::kBoardStatus, true, 4, 0, 0, "", 3015,
       "Controller Status Changes:  slot number: 5.\nStatus is now having cable problem\n", {4, 9}},
      {TrapKind::kRole, true, 0, 0, 0, "", 3016, "Controller Role Changes : Controller in slot 5 is now active\n",
       {4, 7}},
      {TrapKind::kSpareStatus, true, 2, 3, 20, "Building.", 3017,
       "Spare Drive Status Change, device: /dev/kdxis/c0d0, bus number: 2, drive: 3.\nStatus is now Building.\n",
       {2, 0, 6, 7}},
      {TrapKind::kSpareStatus, false, 2, 3, 20, "Active.", 3017,
       "Spare Drive Status Change, device: /dev/kdxis/c0d0, slot number: 5, drive: 20.\nStatus is now Active.\n",
       {2, 0, 6, 7}},
      {TrapKind::kPhysStatus, true, 1, 4, 4, "Failed.", 3018,
       "Physical Drive Status Change, device: /dev/kdxis/c0d0, bus number: 1, drive: 4.\nStatus is now Failed.\n",
       {5, 0, 49, 4}},
      {TrapKind::kPhysStatus, false, 1, 4, 5, "OK.", 3018,
       "Physical Drive Status Change, device: /dev/kdxis/c0d0, slot number: 5, drive: 5.\nStatus is now OK.\n",
       {5, 0, 49, 4}},
      {TrapKind::kPhysFailed, true, 2, 1, 17, "", 3018,
       "Physical Drive Status Change, device: /dev/kdxis/c0d0, bus number: 2, drive: 1.\nStatus is now failed\n",
       {5, 0, 49, 4}},
      {TrapKind::kPhysFailed, false, 2, 1, 17, "", 3018,
       "Physical Drive Status Change, device: /dev/kdxis/c0d0, slot number: 5, drive: 17.\nStatus is now failed\n",
       {5, 0, 49, 4}},
      {TrapKind::kThresholdPassed, true, 2, 1, 8, "", 3019,
       "Physical Drive Threshold passed for device: /dev/kdxis/c0d0, \nslot number: 5, bus number : 2, drive: 1\n",
       {0, 49, 4}},
      {TrapKind::kThresholdPassed, false, 2, 1, 8, "", 3019,
       "Physical Drive Threshold passed for device: /dev/kdxis/c0d0, \nslot number: 5, drive: 8\n", {0, 49, 4}},
      {TrapKind::kThresholdReset, true, 1, 3, 3, "", 3019,
       "Physical Drive Threshold reset for device: /dev/kdxis/c0d0, \nslot number: 5, bus number : 1, drive: 3\n",
       {0, 49, 4}},
      {TrapKind::kThresholdReset, false, 1, 3, 3, "", 3019,
       "Physical Drive Threshold reset for device: /dev/kdxis/c0d0, \nslot number: 5, drive: 3\n", {0, 49, 4}},
      {TrapKind::kTapeStatus, true, 0, 3, 0, "MISSING WAS OK", 3022,
       "Tape Drive Status Change, slot number: 5, bus numner: 0, drive ID: 3.\nStatus is now MISSING WAS OK\n",
       {0, 1, 2, 3, 7}},
      {TrapKind::kTapeCleaning, true, 0, 3, 0, "", 3023,
       "Tape Drive Cleaning Required, slot number: 5, bus number: 0, drive ID: 3\n", {0, 1, 2, 3}},
      {TrapKind::kTapeCleanReplace, true, 0, 3, 0, "", 3024,
       "Tape Drive Cleaning Tape Needs Replacing, slot number: 5, bus number: 0, drive ID: 3\n", {0, 1, 2, 3}},
      {TrapKind::kBoxFan, true, 2, 0, 0, "Failed.", 8008,
       "Fan Status Change, device: /dev/kdxis/c0d0, slot number: 5, bus number: 2.\nStorage system fan status changed "
       "to Failed.\n",
       {2}},
      {TrapKind::kBoxTempFailed, true, 2, 0, 0, "", 8009,
       "Storage System Temperature Failure, device: /dev/kdxis/c0d0, slot number: 5, bus number: 2.\nStorage system "
       "will be shut down.\n",
       {4}},
      {TrapKind::kBoxTempDegraded, true, 2, 0, 0, "", 8010,
       "Storage System Temperature Degraded, device: /dev/kdxis/c0d0, slot number : 5, bus number: 2.\nTemperature "
       "is outside of normal range.\n",
       {4}},
      {TrapKind::kBoxTempOk, true, 2, 0, 0, "", 8011,
       "Torvex Storage System, device: /dev/kdxis/c0d0, slot number: 5, bus number: 2.\nStorage system temperature "
       "OK.\n",
       {4}},
      {TrapKind::kBoxPanelIn, true, 2, 0, 0, "", 8012,
       "Storage System side panel is in place, device: /dev/kdxis/c0d0, slot number : 5, bus number: 2.\n", {5}},
      {TrapKind::kBoxPanelOut, true, 2, 0, 0, "", 8013,
       "Storage System side panel is removed, device: /dev/kdxis/c0d0, slot number: 5, bus number: 2.\n", {5}},
      {TrapKind::kBoxPowerDegraded, true, 2, 0, 0, "", 8015,
       "Storage System power supply condition has been set to degraded,\ndevice: /dev/kdxis/c0d0, slot number: 5, "
       "bus number: 2.\n",
       {6}},
  };
  for (const auto& c : cases) {
    // The arguments are made afresh for each row, so no field of an earlier trap can leak into a
    // later one.
    TrapArgs g;
    g.device = "/dev/kdxis/c0d0";
    g.slot = 5;
    g.known_model = c.known;
    g.a = c.a;
    g.b = c.b;
    g.c = c.c;
    g.text = c.word;
    const TrapMessage m = build_trap(c.kind, g);
    EXPECT_EQ(m.id, c.id);
    // The text is compared as a whole, with its spacing and line breaks, so any change of wording
    // has to be made here as well.
    EXPECT_EQ(m.text, c.text);
    EXPECT_EQ(m.items, c.items) << c.id;
  }
  // Texts are cut to the 256-byte buffer they are built in.
  TrapArgs g;
  g.device = std::string(400, 'x');
  // 255 characters and the closing zero fill the buffer. The device name alone is longer than
  // that, so the cut falls inside it.
  EXPECT_EQ(build_trap(TrapKind::kAccelBadData, g).text.size(), 255u);
}

}  // namespace
}  // namespace zagarrayd
