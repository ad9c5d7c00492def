// The health-hardware table parser, its patcher and the environment region,
// over tables built from profile text (the simulator's table writer).
#include "driver/common/shaft.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/testing/fixture.h"
#include "sim/health/shaft_image.h"

namespace vqxasm {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes shaft(const std::string& profile) {
  return torvex::sim::health::shaft_from_profile(torvex::sim::Profile::parse(profile));
}

Bytes shp(const std::string& profile) {
  return torvex::sim::health::shp_from_profile(torvex::sim::Profile::parse(profile));
}

// IDs run upward from first_id, so sensors(21) yields IDs 1 to 21, while two joined sensors(1)
// texts both claim ID 1. The three bytes in fields are family data that follow the common part of
// the record.
std::string sensors(int n, int first_id = 1) {
  std::string s;
  for (int i = 0; i < n; ++i)
    s += "[shaft sensor]\nid = " + std::to_string(first_id + i) + "\ndevice = 1\nfields = 00 00 46\n";
  return s;
}

// Each test gets its own kernel image and parses into the AsmData of that image's instance. A test
// that parses a second table first rebuilds the AsmData.
struct ShaftTest : ::testing::Test {
  testing::ImageKernel k;
  // A reference into k, so k has to stay declared above it: members are initialized in declaration
  // order.
  AsmData& a = *k.instance->asm_data;
  std::uint8_t parse(Bytes t) {
    copy = std::move(t);
    return ParseSHAFT(copy.data(), copy.size(), &a);
  }
  // Holds the bytes of the last parsed table, so they stay valid after parse returns and until the
  // next parse replaces them.
  Bytes copy;
};

TEST_F(ShaftTest, WholeTableOfTheShippedMachine) {
  const std::string text = testing::profile_text("default");
  ASSERT_EQ(parse(shaft(text)), 1) << k.kern_log();
  const DataTable& t = a.table;
  EXPECT_EQ(t.u8(kDtFanHeader), 4u) << "fans";
  EXPECT_EQ(t.u8(kDtFanHeader + 3), 4u) << "highest fan ID";
  EXPECT_EQ(t.u8(kDtTempHeader), 4u) << "sensors";
  EXPECT_EQ(t.u8(kDtTempHeader + 2), 4u) << "highest sensor ID";
  EXPECT_EQ(t.u8(kDtPowerHeader), 3u) << "supplies";
  EXPECT_EQ(t.u8(kDtVrmHeader), 2u);
  EXPECT_EQ(t.u8(kDtSysFeatHeader), 1u);
  // The shutdown feature's record and the next section untouched by it.
  EXPECT_EQ(t.u8(kDtPowerStateRecord), 1u);
  EXPECT_EQ(t.u8(kDtHealthReqHeader), 1u) << "a 13-byte record's marker must not spill into the next header";
  // Fan 1: ID, location, redundancy, reaction, initial bytes 16-19.
  const std::size_t f = kDtFanRecords;
  // Offsets are relative to the start of the fan's record in the data table: one byte of ID at 5,
  // then 16-bit words at 7, 9, 11 and 14.
  EXPECT_EQ(t.u8(f + 5), 1u);
  EXPECT_EQ(t.u16(f + 7), 0x21u);
  EXPECT_EQ(t.u16(f + 9), 0x45u);
  EXPECT_EQ(t.u16(f + 11), 0x08u);
  EXPECT_EQ(t.u16(f + 14), 0x04u) << "capability word";
  EXPECT_EQ(t.u8(f + 16), 1u);
  EXPECT_EQ(t.u8(f + 17), 2u);
  EXPECT_EQ(t.u8(f + 13), 1u);
  // Revision text of the table.
  std::string rev;
  // The text starts 7 bytes into the revision record and ends at a zero byte. The limit of 31
  // characters keeps the loop from running on when no zero is found.
  for (int i = 0; i < 31 && t.u8(kDtShaftRevision + 7 + i) != 0; ++i) rev += static_cast<char>(t.u8(kDtShaftRevision + 7 + i));
  EXPECT_EQ(rev, "TX6400 SHAFT rev A");
  EXPECT_EQ(a.blowout.restore, 0x7C);
  EXPECT_EQ(a.asic.interrupt_mask, 0x2000);
  // Families without handlers insert nothing yet.
  for (auto* l : a.asic.interrupt_lists) EXPECT_EQ(l, nullptr);
  // The second-generation machine: every family, nothing refused.
  a.~AsmData();
  // Building the new object in the same storage keeps both a and the instance's pointer valid. The
  // second table then starts from a freshly constructed state instead of adding to the records of
  // the first.
  new (&a) AsmData();
  // The log is emptied because the check below searches all of it for WARNING, and a line left by
  // the first parse would count against this table.
  k.root.write_file(torvex::kernel::kKernLog, "");
  ASSERT_EQ(parse(shaft(testing::profile_text("health-gen2"))), 1) << k.kern_log();
  EXPECT_EQ(k.kern_log().find("WARNING"), std::string::npos) << k.kern_log();
  EXPECT_EQ(a.table.u8(kDtFanHeader), 10u);
  EXPECT_EQ(a.table.u8(kDtFanHeader + 2), 3u) << "fan controllers";
  EXPECT_EQ(a.table.u8(kDtPowerHeader), 3u);
  EXPECT_EQ(a.table.u8(kDtPowerSwitchHeader), 1u) << "the supplies' own switch";
  EXPECT_EQ(a.table.u8(kDtResMemHeader), 1u);
}

// Each case: profile text, the parse result, a text the log must hold.
struct ParseCase {
  const char* name;
  std::string profile;
  // 1 with a logged message means the parser noted the problem and went on; 0 means it refused the
  // table.
  int result;
  const char* log;
};

// Separates what the parser tolerates from what it refuses. A sensor over the limit and unknown
// device, feature or ASIC types are logged and still give 1. Duplicate IDs, malformed mechanisms,
// wrong record lengths and a repeated NMI record give 0. Lengths in the messages count the bytes
// given in the profile: asic = 01 00 00 is reported as 3, nmi = 01 as 1.
TEST_F(ShaftTest, RecordsAndTheirErrors) {
  const std::string head = "[shaft]\nrevision = 01 00 R\n";
  const ParseCase cases[] = {
      {"21st sensor ignored", head + sensors(21), 1, "The number of Sensors present: 21 is more than the maximum allowed: 20"},
      {"duplicate ID", head + sensors(1) + sensors(1), 0, "Duplicate Temperature IDs: Two Temperature Sensors have ID #1"},
      {"unknown device type ignored", head + "[shaft sensor]\nid = 1\ndevice = 6\n", 1,
       "Unknown Temperature Sensor Type: Sensor #1"},
      {"unknown feature type skipped", head + "[shaft 0x77]\nid = 1\ndevice = 1\n", 1, "Unknown Feature Type: 0x77"},
      {"mechanism slot 0", head + "[shaft sensor]\nid = 1\ndevice = 1\nmechanism = 0 20 02 05 00 00 00 00\n", 0,
       "Mechanism error"},
      {"mechanism kind unknown", head + "[shaft sensor]\nid = 1\ndevice = 1\nmechanism = monitor 29 01 00\n", 0, ""},
      {"mechanism short", head + "[shaft sensor]\nid = 1\ndevice = 1\nmechanism = monitor 20 02 05 00\n", 0, ""},
      {"revision twice", "[shaft]\nrevision = 01 00 R\n[shaft]\nrevision = 01 00 S\nnmi = 01 00\nnmi = 01 00\n", 0,
       "Attempting to parse the NMI Info Record in SSR twice"},
      {"unknown ASIC subtype", "[shaft]\nasic = 09 00 00 00\n", 1, "Unknown ASIC Info subtype: 0x9"},
      {"short ASIC record", "[shaft]\nasic = 01 00 00\n", 0, "ASIC Info record length incorrect: 3"},
      {"NMI record with only a subtype", "[shaft]\nnmi = 01\n", 0, "NMI Info record length incorrect: 1"},
  };
  for (const auto& c : cases) {
    // Without this, a message logged by an earlier case could satisfy the search of a later one.
    k.root.write_file(torvex::kernel::kKernLog, "");
    a.~AsmData();
    // A fresh object per case: most cases use sensor ID 1, which must not meet a sensor recorded
    // by the case before.
    new (&a) AsmData();
    EXPECT_EQ(parse(shaft(c.profile)), c.result) << c.name << "\n" << k.kern_log();
    EXPECT_NE(k.kern_log().find(c.log), std::string::npos) << c.name << "\n" << k.kern_log();
  }
}

TEST_F(ShaftTest, DeviceType11IsRecordedWithoutInsertionAndFixedPartRules) {
  ASSERT_EQ(parse(shaft("[shaft sensor]\nid = 3\ndevice = 11\nfields = 00 00 46\n"
                        "mechanism = interrupt 20 02 05 00 00 00 00\n")),
            1);
  // The sensor is counted and its device type kept at byte 6 of the record, yet the interrupt list
  // stays empty: recording and insertion are separate steps.
  EXPECT_EQ(a.table.u8(kDtTempHeader), 1u);
  EXPECT_EQ(a.table.u8(kDtTempRecords + 6), 11u);
  EXPECT_EQ(a.asic.interrupt_lists[5], nullptr);
  // F ends right after the common data: accepted without family fields.
  a.~AsmData();
  new (&a) AsmData();
  // With no fields line the record holds only the 16 bytes of common data. The parser then leaves
  // byte 20 at 0 and marks the threshold at byte 19 as absent with FFh.
  ASSERT_EQ(parse(shaft("[shaft sensor]\nid = 1\ndevice = 1\n")), 1);
  EXPECT_EQ(a.table.u8(kDtTempRecords + 20), 0u);
  EXPECT_EQ(a.table.u8(kDtTempRecords + 19), 0xFFu) << "no threshold";
  // L ends there although F promises family fields: invalid.
  a.~AsmData();
  new (&a) AsmData();
  Bytes t = shaft("[shaft sensor]\nid = 1\ndevice = 1\nfields = 00 00 46\n");
  // The record starts after header (9), directory (2) and region header (3).
  const std::size_t rec = 14;
  // The edits below use absolute offsets, so this stops the test if the table writer's layout
  // changes and rec no longer points at the sensor record.
  ASSERT_EQ(t[rec], 0x30);
  t[rec + 2] = 16;  // L: the common data only, F still 19
  // The region and table lengths shrink by the 3 bytes cut.
  t.erase(t.begin() + static_cast<long>(rec + 4 + 16), t.begin() + static_cast<long>(rec + 4 + 19));
  // Byte 12 is the low byte of the region length and byte 6 that of the table length. Both must
  // agree with the shortened record, otherwise a frame error would be reported before the record's
  // own length is judged.
  t[12] = static_cast<std::uint8_t>(t[12] - 3);
  t[6] = static_cast<std::uint8_t>(t[6] - 3);
  EXPECT_EQ(parse(t), 0);
  EXPECT_NE(k.kern_log().find("The record length for Temperature Sensor #1 is invalid"), std::string::npos);
}

TEST_F(ShaftTest, MechanismSlots) {
  // Slot byte 21h: slot 0 (only the low nibble counts); 04h slot 5; 05h slot 3.
  ASSERT_EQ(parse(shaft("[shaft sensor]\nid = 1\ndevice = 11\nmechanism = 0x21 20 02 06 00 00 00 00\n"
                        "mechanism = 4 20 02 07 00 00 00 00\nmechanism = 5 20 02 08 00 00 00 00\n"
                        "mechanism = polling 20 05 1e 00 00\nmechanism = blowout 27 01 01 02 00 00 00 00 3c\n")),
            1);
  // The three numbered mechanisms differ only in slot byte and in their third data byte (6, 7, 8),
  // so each value shows which slot its mechanism reached.
  const HealthItem& item = a.records[kClassSensor][0].item;
  EXPECT_EQ(item.slot[0].b[2], 6);
  EXPECT_EQ(item.slot[5].b[2], 7);
  EXPECT_EQ(item.slot[3].b[2], 8);
  // Polling goes to slot 6, where its value 1Eh is stored at byte 20 and not at byte 2 as in the
  // slots above.
  EXPECT_EQ(item.slot[6].b[20], 0x1E);
  EXPECT_EQ(item.slot[7].b[2], 1);
  // 3Ch is at index 8 of the mechanism's bytes, counting from 27h as 0. The second part, indexes 4
  // to 8, moves up by 4, so it lands at 12.
  EXPECT_EQ(item.slot[7].b[12], 0x3C) << "kind 27h: the second part at bytes 8-12";
}

// Each case damages one byte of a valid table with a single region. For such a table byte 5 is the
// major revision, byte 8 the region count and byte 11 the ID of the region, right after the 9-byte
// header and the 2-byte directory.
TEST_F(ShaftTest, TableFrameErrors) {
  Bytes good = shaft(sensors(1));
  struct Case {
    const char* name;
    // Offset of the byte that is overwritten in a fresh copy of the good table.
    std::size_t at;
    std::uint8_t value;
    const char* log;
  } cases[] = {
      {"end signature", good.size() - 1, 'X', "SHAFT end signature is incorrect"},
      {"four regions", 8, 4, "Number of Region IDs 4 is more than maximum allowed"},
      {"major revision 2", 5, 2, "SHAFT identifier or version incorrect"},
      {"unknown region", 11, 9, "Unknown Region ID: 0x9"},
  };
  for (const auto& c : cases) {
    Bytes t = good;
    t[c.at] = c.value;
    a.~AsmData();
    new (&a) AsmData();
    EXPECT_EQ(parse(t), 0) << c.name;
    EXPECT_NE(k.kern_log().find(c.log), std::string::npos) << c.name;
  }
  // One byte the regions leave unaccounted for.
  Bytes t = good;
  // The end signature is 7 bytes long, so the extra zero goes directly in front of it. Raising the
  // table length by 1 as well keeps the signature where the parser looks for it, which leaves the
  // region sum as the only thing that is off.
  t.insert(t.end() - 7, 0);
  t[6] = static_cast<std::uint8_t>(t[6] + 1);
  a.~AsmData();
  new (&a) AsmData();
  EXPECT_EQ(parse(t), 0);
  EXPECT_NE(k.kern_log().find("Parsing of SHAFT incomplete. Remaining SHAFT length: 1"), std::string::npos);
  // A region whose length runs past the end signature.
  t = good;
  // The region now claims 240 bytes, far more than this one-sensor table has left.
  t[12] = 0xF0;
  a.~AsmData();
  new (&a) AsmData();
  EXPECT_EQ(parse(t), 0);
  EXPECT_NE(k.kern_log().find("greater than remaining SHAFT length"), std::string::npos);
}

TEST_F(ShaftTest, NmiTableAndControllerBlockStayInsideTheirRecords) {
  // NMI record: subtype, byte, count C, size S, byte, offset T of the table
  // from the record start; the table needs 4 x C <= S <= the bytes left.
  ASSERT_EQ(parse(shaft("[shaft]\nnmi = 01 00 02 08 00 09 01 02 03 04 05 06 07 08\n")), 1);
  EXPECT_EQ(a.shaft.nmi_valid, 1);
  EXPECT_EQ(a.shaft.nmi_count, 2);
  // Entries are 4 bytes wide, so entry 1, byte 3 is the eighth table byte. Here C = 2 and S = 8
  // fit exactly: 4 x 2 <= 8 <= 8. In the next table C = 3 and S = 12 exceed the 8 bytes left; the
  // parse still returns 1, only nmi_valid stays 0.
  EXPECT_EQ(a.shaft.nmi_table[1][3], 8);
  a.~AsmData();
  new (&a) AsmData();
  ASSERT_EQ(parse(shaft("[shaft]\nnmi = 01 00 03 0c 00 09 01 02 03 04 05 06 07 08\n")), 1);
  EXPECT_EQ(a.shaft.nmi_valid, 0) << "a table larger than the record is not taken";
  // A fan-controller block whose length passes the record end is not copied.
  a.~AsmData();
  new (&a) AsmData();
  ASSERT_EQ(parse(shaft("[shaft fan_controller]\nid = 1\ndevice = 2\nfields = 00 00 40 00 00 1a 11 22\n")), 1);
  // The block length byte says 40h, that is 64, but only the two bytes 11 22 follow. The parse
  // succeeds without the block; with the length 02 below, both bytes are copied.
  EXPECT_EQ(a.controller_area[0][0], 0);
  EXPECT_EQ(a.records[kClassFanController][0].family[8], 0) << "block length set to 0";
  a.~AsmData();
  new (&a) AsmData();
  ASSERT_EQ(parse(shaft("[shaft fan_controller]\nid = 1\ndevice = 2\nfields = 00 00 02 00 00 1a 11 22\n")), 1);
  EXPECT_EQ(a.controller_area[0][0], 0x11);
  EXPECT_EQ(a.controller_area[0][1], 0x22);
}

TEST_F(ShaftTest, PowerSwitchIsDroppedWithoutTheDisplayService) {
  ASSERT_EQ(parse(shaft("[shaft power_switch]\nid = 1\ndevice = 2\n")), 1);
  // A dropped switch is missing from the count but does not fail the parse.
  EXPECT_EQ(a.table.u8(kDtPowerSwitchHeader), 0u);
}

TEST_F(ShaftTest, EnvironmentRegion) {
  std::uint8_t env[30] = {};
  Bytes t = shaft("[shaft]\nenv_rom = 01 11 22 33 44\n");
  ASSERT_EQ(ParseSHAFTEnv(t.data(), t.size(), env), 1);
  EXPECT_EQ(env[0], 1);
  EXPECT_EQ(env[1], 0x11);
  EXPECT_EQ(env[4], 0x44);
  // Clears the result of the first call, so the second starts from an empty block.
  std::memset(env, 0, sizeof env);
  t = shaft("[shaft]\nenv_rom = 02 11 22 33 44\n");
  EXPECT_EQ(ParseSHAFTEnv(t.data(), t.size(), env), 0) << "revision must be 1";
  // No regions: 1 exactly when L is 9.
  const Bytes empty = {'$', 'S', 'H', 'F', 0, 1, 9, 0, 0, '$', 'E', 'N', 'D', 'S', 'H', 'F'};
  // The table is the 9-byte header followed directly by the 7-byte signature. L counts the header
  // but not the signature, hence 9 for 16 bytes.
  EXPECT_EQ(ParseSHAFTEnv(empty.data(), empty.size(), env), 1);
}

// Offset of the first feature record's ID in a table.
std::size_t first_id_at(const Bytes& t) {
  // Byte 8 is the region count, and the directory of 16-bit little-endian region offsets starts at
  // byte 9.
  for (std::size_t i = 0; i < t[8]; ++i) {
    const std::size_t off = t[9 + 2 * i] | t[10 + 2 * i] << 8;
    // Skips the 3-byte region header and the 4-byte record header; the ID is the first data byte.
    // With one region at offset 11 that gives 18.
    if (t[off] == 2) return off + 3 + 4;
  }
  // Offset 0 belongs to the table's signature, so it can stand for not found; the caller asserts
  // on it.
  return 0;
}

// A fixed patch names offset, size, old value and new value, and the old value must match before
// the new one is written. In the two-byte case the low byte 01 matches and becomes 07 before the
// high byte FFh fails, so the result is 0 although the copy has changed. TX rev A and TX rev B
// differ at index 7 counted from 0; that is only logged, and the patch is still applied.
TEST_F(ShaftTest, Patches) {
  const std::string table = "[shaft]\nrevision = 01 00 TX rev A\n" + sensors(1);
  const std::size_t id = first_id_at(shaft(table));
  ASSERT_NE(id, 0u);
  const std::string at = std::to_string(id);
  struct Case {
    const char* name;
    std::string patch;
    int result;
    std::string log;
    // Offset in the patched table whose value is compared with check, also when the patch is
    // refused.
    std::size_t check_at;
    std::uint8_t check;
  } cases[] = {
      {"one byte", "[shp]\nrevision = TX rev A\nfixed = " + at + " 1 0x01 0x07\n", 1, "", id, 7},
      {"two bytes, high byte differs", "[shp]\nrevision = TX rev A\nfixed = " + at + " 2 0xff01 0x0707\n", 0,
       "Two byte patch mis-match beginning at offset " + at + " in the SHAFT", id, 7},
      {"variable", "[shp]\nrevision = TX rev A\nvariable = " + at + " 01 01 / 05 06\n", 1, "", id + 1, 6},
      {"other revision goes on", "[shp]\nrevision = TX rev B\nfixed = " + at + " 1 0x01 0x07\n", 1,
       "SHAFT and Patch signature strings do not match at byte #7", id, 7},
      {"beyond the copy", "[shp]\nrevision = TX rev A\nfixed = 0xfff0 1 0x00 0x07\n", 0,
       "Single byte patch mis-match at offset 65520", id, 1},
      {"unknown fixed subtype", "[shp]\nrevision = TX rev A\nfixed = " + at + " 1 0x01 0x07\n", 0,
       "Unknown fixed length patch subtype: 0x5", id, 1},
  };
  for (const auto& c : cases) {
    // PatchSHAFT writes into the table it is given, so every case starts from a newly built one.
    Bytes t = shaft(table), p = shp(c.patch);
    if (std::string(c.name) == "unknown fixed subtype") {
      // The fixed record's subtype byte follows its 3-byte header at the
      // start of the data region (the last region).
      const std::size_t off = p[11] | p[12] << 8;
      // Steps over the region header and the record header, 3 bytes each, to reach the subtype.
      p[off + 3 + 3] = 5;
    }
    EXPECT_EQ(PatchSHAFT(t.data(), t.size(), p.data(), p.size()), c.result) << c.name << "\n" << k.kern_log();
    EXPECT_NE(k.kern_log().find(c.log), std::string::npos) << c.name;
    EXPECT_EQ(t[c.check_at], c.check) << c.name;
  }
  Bytes t = shaft(table), p = shp("[shp]\nrevision = TX rev A\n");
  p[p.size() - 1] = 'Q';
  EXPECT_EQ(PatchSHAFT(t.data(), t.size(), p.data(), p.size()), 0);
  EXPECT_NE(k.kern_log().find("Patch end signature is incorrect: $ENDSHQ instead of $ENDSHP"), std::string::npos);
  // A null table is reported in the log and answered with 0.
  EXPECT_EQ(PatchSHAFT(nullptr, 0, p.data(), p.size()), 0);
  EXPECT_NE(k.kern_log().find("Incorrect SHAFT or Patch pointer"), std::string::npos);
}

TEST_F(ShaftTest, MachineCheckInformation) {
  std::string mca = "[shaft]\nmca = 01 00 06 00 02";
  // The numbers are written in decimal but read as hexadecimal: the first, 10, becomes 10h, and
  // the twentieth, 29, becomes 29h. The 26 bytes exceed the 20-byte buffer on purpose.
  for (int i = 0; i < 26; ++i) mca += " " + std::to_string(10 + i);
  ASSERT_EQ(parse(shaft(mca + "\n")), 1);
  std::uint16_t threshold = 0;
  std::uint8_t buffer[20] = {};
  GetMCAInfo(&a, &threshold, buffer, sizeof buffer);
  EXPECT_EQ(threshold, 6);
  EXPECT_EQ(buffer[0], 0x10);
  EXPECT_EQ(buffer[19], 0x29) << "at most the buffer's size";
}

}  // namespace
}  // namespace vqxasm
