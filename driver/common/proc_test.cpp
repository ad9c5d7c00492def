// The /proc texts built from the health data table and the ASIC registers.
#include "driver/common/proc.h"

#include <gtest/gtest.h>

#include "driver/testing/fixture.h"

namespace vqxasm {
namespace {

// Column titles shared by the temperature, fan and power files; the tests append the titles of the
// columns that differ.
const std::string kHead = "ID     TYPE        LOCATION      STATUS ";

// Googletest builds a new fixture object for each test, so k is constructed anew. The interrupt
// counters and g_regs live outside it and keep their values from one test to the next.
class ProcText : public ::testing::Test {
 protected:
  DataTable& t() { return k.instance->asm_data->table; }
  std::string text(int kind) { return kasmproc_get_data(kind, k.instance); }
  testing::ImageKernel k;
};

// One temperature record and the exact row it must give. In location the low five bits are the
// zone kind and the bits above them the zone number: 3 | 2 << 5 is kind 3, number 2, printed as
// CPU (2).
struct Temp {
  std::uint8_t type, present, critical, shown, cur_valid, cur, thr_valid, thr;
  std::uint16_t location;
  const char* row;
};

// Fahrenheit is rounded down: 62C is 143.6F and prints as 143F. A reading whose valid byte is 0
// prints as dashes. A record that is not present ends after Absent, and one with shown 0 ends
// after the status even though both readings are valid, as the last row checks.
TEST_F(ProcText, TemperatureRows) {
  const Temp rows[] = {
      {4, 1, 0, 1, 1, 40, 1, 62, 8, " 1  LM75 Sensor  Ambient         Nominal  104F/ 40C 143F/ 62C \n"},
      {5, 1, 1, 1, 1, 90, 1, 85, 3 | 2 << 5, " 2  Maxim 1617   CPU (2)        Critical 194F/ 90C 185F/ 85C \n"},
      {1, 0, 0, 0, 0, 0, 0, 0, 1, " 3  Basic Sensor System Board    Absent   \n"},
      {2, 1, 0, 1, 0, 0, 1, 60, 0, " 4  TC610 Sensor System Board    Nominal  ---F/---C 140F/ 60C \n"},
      {12, 1, 0, 1, 1, 30, 0, 0, 7, " 5  Unknown Type Pwr. Supply Bay Nominal   86F/ 30C ---F/---C \n"},
      {6, 1, 0, 0, 1, 30, 1, 30, 31, " 6  Unknown Type Unknown Zone    Nominal  \n"},
  };
  std::string expect = kHead + "   CURRENT  THRESHOLD \n";
  for (std::size_t n = 0; n < std::size(rows); ++n) {
    const Temp& r = rows[n];
    const std::size_t at = kDtTempRecords + n * kDtTempRecordSize;
    t().set_u8(at + 6, r.type);
    t().set_u16(at + 7, r.location);
    t().set_u8(at + 13, r.present);
    t().set_u8(at + 16, r.critical);
    t().set_u8(at + 17, r.shown);
    t().set_u8(at + 18, r.cur_valid);
    t().set_u8(at + 19, r.cur);
    t().set_u8(at + 20, r.thr_valid);
    t().set_u8(at + 21, r.thr);
    expect += r.row;
  }
  // The six records are already filled in at this point, so the count byte, not the contents of
  // the records, must decide how many rows appear.
  EXPECT_EQ(text(kProcTemp), kHead + "   CURRENT  THRESHOLD \n") << "count 0: the header alone";
  t().set_u8(kDtTempHeader, static_cast<std::uint8_t>(std::size(rows)));
  EXPECT_EQ(text(kProcTemp), expect);
}

// One fan record with the end of its row. The test builds the ID, type and location columns
// itself, so tail starts at the status.
struct Fan {
  std::uint8_t type;
  std::uint16_t status, capability, descriptor;
  std::uint8_t duty_valid, duty, state_valid, state;
  const char* tail;  // status, redundancy, speed
};

// Descriptor 0 gives N/A for redundancy; otherwise a status bit decides between Yes and No, and No
// on a working fan turns Nominal into Caution. For types 2 and 5 the duty value sets the speed: 49
// is Low, 50 Medium, 75 High. The two type 6 rows differ in the blank before the newline, which
// depends on the duty being valid; the comparison is byte for byte.
TEST_F(ProcText, FanRows) {
  const Fan fans[] = {
      {1, 0x5, 0, 0x1, 0, 0, 1, 1, "Nominal    Yes     Normal \n"},
      {1, 0x1, 0, 0x1, 0, 0, 1, 2, "Caution    No      High \n"},
      {1, 0x3, 0, 0x1, 0, 0, 1, 3, "Failed     No      Unknown \n"},
      {1, 0x0, 0, 0x0, 0, 0, 1, 1, "Absent     N/A     Unknown \n"},
      {6, 0x1, 0, 0x0, 1, 30, 0, 0, "Nominal    N/A     Automatic \n"},
      {6, 0x1, 0, 0x0, 0, 0, 1, 1, "Nominal    N/A     Automatic\n"},
      {5, 0x9, 0x10, 0x1, 1, 49, 0, 0, "Nominal    Yes     Low \n"},   // shared: the secondary bit
      {5, 0x5, 0x10, 0x1, 1, 75, 0, 0, "Caution    No      High \n"},  // shared, only the primary bit
      {2, 0x1, 0, 0x0, 1, 50, 0, 0, "Nominal    N/A     Medium \n"},
      {3, 0x3, 0, 0x0, 0, 0, 0, 0, "Failed     N/A     Off \n"},
  };
  // Indexed by the record's type; 0 and 4 are blank because no row here uses them.
  static const char* const kType[] = {"", "Basic Fan    ", "Auto. Speed  ", "Pwr. Supply  ", "", "Var. Speed   ",
                                      "Auto. Speed  "};
  std::string expect = kHead + " REDUNDANT FAN SPEED \n";
  for (std::size_t n = 0; n < std::size(fans); ++n) {
    const Fan& f = fans[n];
    const std::size_t at = kDtFanRecords + n * kDtFanRecordSize;
    t().set_u8(at, 1);
    t().set_u16(at + 1, f.status);
    t().set_u8(at + 6, f.type);
    // Zone kind 9 with zone number 0, hence the Chassis column in the expected text.
    t().set_u16(at + 7, 9);
    t().set_u16(at + 9, f.descriptor);
    t().set_u16(at + 14, f.capability);
    t().set_u8(at + 18, f.state_valid);
    t().set_u8(at + 19, f.state);
    t().set_u8(at + 20, f.duty_valid);
    t().set_u8(at + 21, f.duty);
    char id[8];
    std::snprintf(id, sizeof id, "%2d  ", static_cast<int>(n + 1));
    expect += std::string(id) + kType[f.type] + "Chassis         " + f.tail;
  }
  EXPECT_EQ(text(kProcFan), expect);
  // Records count from 0 and IDs from 1, so clearing record 2 must remove ID 3.
  t().set_u8(kDtFanRecords + 2 * kDtFanRecordSize, 0);
  EXPECT_EQ(text(kProcFan).find(" 3  "), std::string::npos) << "records not in use are left out";
}

TEST_F(ProcText, PowerRows) {
  struct Pwr {
    std::uint8_t type;
    std::uint16_t status;
    std::uint8_t member;
    const char* row;
  } rows[] = {
      {5, 0x1, 1, " 1  Intelligent  Pwr. Supply Bay Caution    No      \n"},
      {1, 0x5, 1, " 2  Standard     Pwr. Supply Bay Nominal    Yes     \n"},
      {4, 0x3, 1, " 3  Standard     Pwr. Supply Bay Failed     No      \n"},
      {9, 0x0, 0, " 4  Unknown Type Pwr. Supply Bay Absent     N/A     \n"},
  };
  std::string expect = kHead + " REDUNDANT \n";
  for (std::size_t n = 0; n < std::size(rows); ++n) {
    const std::size_t at = kDtPowerRecords + n * kDtPowerRecordSize;
    t().set_u8(at, 1);
    t().set_u8(at + 6, rows[n].type);
    t().set_u16(at + 1, rows[n].status);
    t().set_u8(at + 9, rows[n].member);
    t().set_u16(at + 7, 7);
    expect += rows[n].row;
  }
  t().set_u8(kDtPowerHeader, 4);
  t().set_u8(kDtPowerHeader + 3, 0);  // no supply system redundancy
  EXPECT_EQ(text(kProcPower), expect);
  // Supply 1 still has status 0x1, without the redundant bit. The system-wide byte alone lifts its
  // row from Caution and No to Nominal and Yes.
  t().set_u8(kDtPowerHeader + 3, 1);
  EXPECT_NE(text(kProcPower).find(" 1  Intelligent  Pwr. Supply Bay Nominal    Yes     \n"), std::string::npos);
  // A dropped supply leaves a hole while the count shrinks: the rows are the
  // records in use, the last one included.
  t().set_u8(kDtPowerRecords + kDtPowerRecordSize, 0);
  t().set_u8(kDtPowerHeader, 3);
  const std::string rows_left = text(kProcPower);
  EXPECT_EQ(rows_left.find(" 2  "), std::string::npos) << rows_left;
  // The fourth supply keeps ID 4 although only three rows are left: the ID follows the record's
  // place, not the printed order.
  EXPECT_NE(rows_left.find(rows[3].row), std::string::npos) << rows_left;
}

TEST(ProcLocation, EveryZoneKind) {
  const char* expect[] = {"System Board    ", "System Board    ", "I/O Zone        ", "Processor Zone  ",
                          "Memory Board    ", "SCSI Backplane  ", "Removable Media ", "Pwr. Supply Bay ",
                          "Ambient         ", "Chassis         ", "PCI Bridge      ", "Exhaust         ",
                          "Unknown Zone    "};
  // With zone number 0, kinds 3 and 4 use a plain name instead of the numbered form. Kind 12 is
  // the first one without a name.
  for (unsigned kind = 0; kind < std::size(expect); ++kind) EXPECT_EQ(kasmproc_get_location(kind, 0), expect[kind]);
  // The numbered forms are the texts "CPU (%d)        " and "Mem. Brd. (%d)  ".
  EXPECT_EQ(kasmproc_get_location(3, 2), "CPU (2)        ");
  EXPECT_EQ(kasmproc_get_location(4, 12), "Mem. Brd. (12)  ");
  // Kinds 3 and 4 are skipped because their numbered forms vary in width: CPU (2) with its blanks
  // takes 15 characters, Mem. Brd. (12) takes 16.
  for (unsigned kind = 0; kind < 32; ++kind)
    if (kind != 3 && kind != 4) {
      EXPECT_EQ(kasmproc_get_location(kind, 5).size(), 16u);
    }
}

std::uint32_t g_regs[256];
// The low byte of the port picks the slot, so a read at 0x1800 + 0x40 returns g_regs[0x40].
std::uint32_t read_reg(std::uintptr_t port) { return g_regs[port & 0xFF]; }

TEST_F(ProcText, DebugTextReadsTheAsicThroughItsRecord) {
  AsicRecord& asic = k.instance->asm_data->asic;
  const std::string before = text(kProcDebug);
  EXPECT_EQ(before.substr(0, 41), "\nOffset 0x40:  0x0,   Offset 0x48:  0x0 (") << "not yet started: zeros";
  // An I/O-mode ASIC at 0x1800: the accessors, not I/O base 0.
  asic.io_mode = 1;
  asic.io_base = 0x1800;
  asic.ReadDword = read_reg;
  g_regs[0x40] = 0xff00ff;
  g_regs[0x44] = 0x20;
  g_regs[0x48] = 0x1;
  // Set from the start, but the first expected text has no 0x60 line; it must appear only once
  // pci_id is kPciIdGen2.
  g_regs[0x60] = 0x3;
  gulInterruptCounter = 5;
  gulMCACounter[1] = 2;
  const std::string expect =
      "\nOffset 0x40:  0xff00ff,   Offset 0x48:  0x1 (ISR)\nOffset 0x44:  0x20 (ENABLE)\n\n"
      "Interrupt Count:  5\n\n"
      "MCA Poll[0]: 0  MCA Poll[1]: 2  MCA Poll[2]: 0  MCA Poll[3]: 0  \n"
      "MCA Poll[4]: 0  MCA Poll[5]: 0  MCA Poll[6]: 0  \nMCA Poll[7]: 0  \n";
  EXPECT_EQ(text(kProcDebug), expect);
  k.instance->pci_id = kPciIdGen2;
  EXPECT_NE(text(kProcDebug).find("\n\nOffset 0x60:  0x3,   Offset 0x68:  0x0 (ISR)\nOffset 0x64:  0x0 (ENABLE)\n\n"),
            std::string::npos);
  // The counters are globals that outlive the fixture, so they go back to 0 for whichever test
  // runs next.
  gulInterruptCounter = 0;
  gulMCACounter[1] = 0;
}

TEST_F(ProcText, RoutingTableNeedsThePciBios) {
  EXPECT_EQ(text(kProcPci), "") << "no PCI BIOS entry: empty";
}

}  // namespace
}  // namespace vqxasm
