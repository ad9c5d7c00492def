/*
 * Builds small /dev/mem images under a temporary root and checks what the SMBIOS lookups and the
 * summary lines make of them. structure() encodes one record, Image gathers records and writes
 * them behind their entry points, and the fixture clears the reader around each test. Because the
 * reader keeps what it has read, an image must be written before the lookups that rely on it, and
 * a further image needs a reset first.
 */
#include "deploy/smbios.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "deploy/syscfg.h"
#include "deploy/sysinfo.h"
#include "platform/testing/temp_root.h"

namespace torvex::deploy {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One structure: header, formatted bytes after it, strings.
Bytes structure(std::uint8_t type, std::uint16_t handle, const Bytes& formatted,
                const std::vector<std::string>& strings) {
  // The length byte counts the 4 header bytes too, so 23 formatted bytes give 27. The handle goes
  // in low byte first.
  Bytes s = {type, static_cast<std::uint8_t>(4 + formatted.size()), static_cast<std::uint8_t>(handle),
             static_cast<std::uint8_t>(handle >> 8)};
  s.insert(s.end(), formatted.begin(), formatted.end());
  for (const auto& t : strings) {
    s.insert(s.end(), t.begin(), t.end());
    s.push_back(0);
  }
  // A string set ends in two zero bytes. The last string's own NUL is the first of them; without
  // strings it has to be added here.
  if (strings.empty()) s.push_back(0);
  s.push_back(0);
  return s;
}

// A /dev/mem image: entry points at the given offsets of the BIOS area
// (valid or with a broken checksum), the table at 0x100000.
struct Image {
  Bytes table;
  unsigned count = 0;
  std::vector<std::pair<unsigned, bool>> entries{{0x100, true}};  // area offset, checksum right
  // Directly behind the BIOS area, which ends at 0xFFFFF.
  std::uint32_t table_at = 0x100000;
  // 0 means the table's real size; another value makes the entry point claim that length instead.
  std::uint16_t tablen_override = 0;
  // Leaves 64 KiB for a table at 0x100000.
  std::size_t mem_size = 0x110000;

  void add(const Bytes& s) {
    table.insert(table.end(), s.begin(), s.end());
    ++count;
  }
  void write(const torvex::testing::TempRoot& root) const {
    std::string mem(mem_size, '\0');
    for (auto [off, good] : entries) {
      // The offsets used below follow SmbiosEntry: checksum at 4, tablen at 22, tabaddr at 24 and
      // count at 28, numbers low byte first.
      std::uint8_t e[31] = {'_', 'S', 'M', '_', 0, 31, 2, 3, 0x40, 0, 0, 0, 0, 0, 0, 0, '_', 'D', 'M', 'I', '_'};
      const std::uint16_t len = tablen_override != 0 ? tablen_override : static_cast<std::uint16_t>(table.size());
      e[22] = static_cast<std::uint8_t>(len), e[23] = static_cast<std::uint8_t>(len >> 8);
      for (int i = 0; i < 4; ++i) e[24 + i] = static_cast<std::uint8_t>(table_at >> (8 * i));
      e[28] = static_cast<std::uint8_t>(count), e[29] = static_cast<std::uint8_t>(count >> 8);
      std::uint8_t sum = 0;
      for (auto b : e) sum = static_cast<std::uint8_t>(sum + b);
      // The sum was taken with this byte still 0, so its negative brings the total to 0 modulo
      // 256; a broken entry ends up at 1.
      e[4] = static_cast<std::uint8_t>(-sum + (good ? 0 : 1));
      std::memcpy(mem.data() + 0xF0000 + off, e, sizeof e);
    }
    // A table that does not fit is left out while the entry point still names it, which is how a
    // table past the end of memory is made.
    if (table_at + table.size() <= mem.size()) std::memcpy(mem.data() + table_at, table.data(), table.size());
    root.write_file("/dev/mem", mem);
  }
};

class Smbios : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drops what an earlier test read from its own root. The flag is set again as well, because
    // one test turns it off.
    smbios_reset();
    g_bGetSmbios = true;
  }
  void TearDown() override { smbios_reset(); }
  torvex::testing::TempRoot root;
};

// 14 formatted bytes make a structure length of 18. The leading 1 and 2 are string numbers, for
// the vendor and the version.
Bytes type0() { return structure(0, 0, {1, 2, 0, 0xE8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {"Torvex", "P24 05/01/2002"}); }

TEST_F(Smbios, FindsTheEntryPointAndIndexesByType) {
  Image img;
  img.entries = {{0x100, false}, {0x2A0, true}};  // a bad checksum first: skipped
  img.add(type0());
  for (std::uint16_t h = 1; h <= 3; ++h) img.add(structure(17, h, Bytes(23, static_cast<std::uint8_t>(h)), {"DIMM"}));
  img.add(structure(127, 9, {}, {}));
  img.write(root);
  ASSERT_NE(get_smbios_base(), nullptr);
  EXPECT_EQ(get_smbios_base()->tabaddr, 0x100000u);
  EXPECT_EQ(smbios_get_count(17), 3);
  for (int n = 0; n < 3; ++n) {
    const std::uint8_t* s = smbios_get_struct(17, n);
    ASSERT_NE(s, nullptr);
    // Byte 2 is the low byte of the handle, which ran from 1 to 3 as the structures were added.
    EXPECT_EQ(s[2], n + 1);  // table order
  }
  EXPECT_EQ(smbios_get_struct(17, 3), nullptr);
  EXPECT_EQ(smbios_get_count(1), 0);
  EXPECT_EQ(smbios_get_count(127), 1);

  const std::uint8_t* bios = smbios_get_struct(0, 0);
  ASSERT_NE(bios, nullptr);
  const std::uint8_t* set = bios + smbios_struct_len(bios);
  EXPECT_STREQ(smbios_get_string(set, 1), "Torvex");
  EXPECT_STREQ(smbios_get_string(set, 2), "P24 05/01/2002");
  EXPECT_EQ(smbios_get_string(set, 3), nullptr);
  EXPECT_EQ(smbios_get_string(set, 0), nullptr);
  const std::uint8_t* end = smbios_get_struct(127, 0);
  EXPECT_EQ(smbios_get_string(end + smbios_struct_len(end), 1), nullptr);  // an empty set
}

TEST_F(Smbios, NoTableNoLines) {
  struct {
    const char* name;
    std::vector<std::pair<unsigned, bool>> entries;
    std::uint32_t table_at;
    std::size_t mem_size;
  } const cases[] = {
      {"no entry point", {}, 0x100000, 0x110000},
      {"only a bad checksum", {{0x40, false}}, 0x100000, 0x110000},
      {"a table past the end of /dev/mem", {{0x40, true}}, 0x10F000, 0x110000},
      {"a /dev/mem without the BIOS area", {{0x40, true}}, 0x100000, 0xF8000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the reset, each case would be answered from what the case before it had read.
    smbios_reset();
    Image img;
    img.entries = c.entries;
    img.table_at = c.table_at;
    img.mem_size = c.mem_size;
    // One type 0 structure takes 41 bytes, so 100 take 4100. From 0x10F000 only 4096 bytes are
    // left in a 0x110000 image, so that table does not fit.
    for (int i = 0; i < 100; ++i) img.add(type0());
    // The 0xF8000 image has room for the entry point at 0xF0040 but holds only half of the 64 KiB
    // area, so setup refuses it by size before searching.
    if (c.mem_size >= 0xF0000 + 0x41 + 31) img.write(root);
    else root.write_file("/dev/mem", std::string(c.mem_size, '\0'));
    EXPECT_EQ(smbios_get_count(0), 0);
    EXPECT_EQ(get_smbios_base(), nullptr);
  }
  smbios_reset();
  EXPECT_EQ(smbios_get_count(0), 0);  // no /dev/mem at all
}

TEST_F(Smbios, ATruncatedTableIndexesWhatItHolds) {
  Image img;
  img.add(type0());
  img.add(structure(17, 1, Bytes(23, 0), {"DIMM A"}));
  const std::size_t whole = img.table.size();
  img.add(structure(17, 2, Bytes(23, 0), {"DIMM B never ends"}));
  // The first two structures take 41 and 35 bytes, so the table is said to be 86 long. The third
  // claims 27 formatted bytes with only 10 left and is not indexed.
  img.tablen_override = static_cast<std::uint16_t>(whole + 10);  // the last one runs past the table
  // With the count too high, it is the end of the table that has to stop the walk.
  img.count = 9;  // more than there are
  img.write(root);
  EXPECT_EQ(smbios_get_count(17), 1);
  EXPECT_EQ(smbios_get_count(0), 1);
}

TEST_F(Smbios, SummaryLinesFromTheStructures) {
  Image img;
  img.add(type0());
  // Type 1 with the 2.4 layout (27 bytes): its strings follow byte 27, not 25.
  Bytes sys(23, 0);
  sys[0] = 1, sys[1] = 2, sys[2] = 0, sys[3] = 3;  // manufacturer, product, version, serial
  // These land at bytes 8 to 23 of the structure. The expected UUID line shows the first twelve,
  // A0 to AB, in groups of four.
  for (int i = 0; i < 16; ++i) sys[4 + i] = static_cast<std::uint8_t>(0xA0 + i);
  img.add(structure(1, 1, sys, {"Torvex", "Stalwyne W5 Server", "SN0001"}));
  Bytes bay(7, 0);
  // Four string numbers (rack, enclosure, model, bay), then the plain values 8 for the bay
  // quantity and 3 for the bays consumed.
  bay[0] = 1, bay[1] = 2, bay[2] = 3, bay[3] = 4, bay[4] = 8, bay[5] = 3;
  img.add(structure(204, 2, bay, {"Rack 7", "Enclosure A", "E-Model", "Bay 3"}));
  img.write(root);
  std::string out;
  ASSERT_EQ(GetSMBiosInfo(out), 0);
  EXPECT_EQ(out,
            "SMBios-Version=P24 05/01/2002\nBios-Vendor=Torvex\n"
            "Manufacturer=Torvex\nSerial-Number=SN0001\nProduct-Name=Stalwyne W5 Server\n"
            "UUID=A0A1A2A3:A4A5A6A7:A8A9AAAB\n"
            "OEM-EnclosureBayQuantity=8\nOEM-EnclosureBayConsumed=3\nOEM-Rack=Rack 7\nOEM-Enclosure=Enclosure A\n"
            "OEM-EnclosureModel=E-Model\nOEM-Bay=Bay 3\n");
  std::string wol;
  GetWakeOnLAN(wol);
  EXPECT_EQ(wol, "Wake-On-LAN=Yes\n");

  // The table is still loaded at this point, so the flag alone makes the call answer 1 and leave
  // the caller's string as it was.
  g_bGetSmbios = false;
  std::string untouched = "keep";
  EXPECT_EQ(GetSMBiosInfo(untouched), 1);
  EXPECT_EQ(untouched, "keep");
}

TEST_F(Smbios, EnclosureLinesWithoutASystemStructure) {
  Image img;
  Bytes chassis(17, 0);
  // With no type 1 structure in the image, the manufacturer and serial lines have to come from
  // this one; with no type 0, no BIOS lines are expected.
  chassis[0] = 1, chassis[3] = 2, chassis[4] = 3;  // manufacturer, serial, asset tag
  img.add(structure(3, 1, chassis, {"Torvex", "CHS-9", "ASSET-42"}));
  img.write(root);
  std::string out;
  ASSERT_EQ(GetSMBiosInfo(out), 0);
  EXPECT_EQ(out, "Manufacturer=Torvex\nSerial-Number=CHS-9\nAsset-Tag-Number=ASSET-42\n");
  std::string wol;
  GetWakeOnLAN(wol);
  EXPECT_EQ(wol, "Wake-On-LAN=No\n");
}

}  // namespace
}  // namespace torvex::deploy
