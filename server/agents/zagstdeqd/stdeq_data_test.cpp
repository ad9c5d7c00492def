/*
 * Checks the look-ups, parsers and decoders that turn firmware tables, memory images and text
 * files into inventory records. The tests build their input by hand, often as raw bytes with a
 * chosen layout, and compare the decoded fields with values worked out from it. Files go under a
 * TempRoot, and hardware access is replaced by callbacks over arrays or maps, which lets a test
 * make a read fail or see what was consumed. Many tests walk a table of cases in which a row
 * stands for one rule or edge.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <tuple>
#include <string>
#include <vector>

#include "platform/testing/temp_root.h"
#include "server/agents/zagstdeqd/stdeq_appliance.h"
#include "server/agents/zagstdeqd/stdeq_boardid.h"
#include "server/agents/zagstdeqd/stdeq_eisa.h"
#include "server/agents/zagstdeqd/stdeq_pci.h"
#include "server/agents/zagstdeqd/stdeq_smbios.h"
#include "server/agents/zagstdeqd/stdeq_tables.h"
#include "server/agents/zagstdeqd/testing/smbios_builder.h"

namespace zagstdeqd {
namespace {

// ------------------------------------------------------------------ board-id database

class BoardIds : public ::testing::Test {
 protected:
  void SetUp() override {
    root.write_file(kPath,
                    "# the maker's board names\n"
                    "BOARD    VQX0501   System Board A\n"
                    "BOARD    VQX0501   Second line, never seen\n"
                    "BOARDS   VQX0999   not a section of ours\n"
                    " BOARD   VQX0777   not in the first column\n"
                    "BOARD    ABC12     Prefix, Board\n"
                    "COMPANY  VQX       Torvex Corporation\n"
                    "PCIBOARD 1AF4A0F7  Host bridge\n"
                    "MACHINE  EISA VQX0501 VQX????  Stalwyne W5\n"
                    "MACHINE  EISA VQX0601 VQX0602  Stalwyne W6\n"
                    "PCICLASS 01 80 00  Other storage\n"
                    "pciclass 01 ?? 00  Mass storage controller\n"
                    "PCICLASS 02 00 00  Ethernet controller\n"
                    "PCICLASS FF 00 00  Unknown class\n"
                    "PCISPECIAL 8086122d Special Device\n"
                    "PCIBOARD 1AF4AE10  Last line without its end!");
    db.set_path(kPath);
  }
  static constexpr const char* kPath = "/opt/torvex/server/etc/vqxbssa.txt";
  torvex::testing::TempRoot root;
  // Declared before db, so that it exists for as long as db can call the callback that appends to
  // it.
  std::vector<std::string> log;
  BoardIdDb db{"zagstdeqd", [this](const std::string& line) { log.push_back(line); }};
};

TEST_F(BoardIds, NamesWithPrefixKeysFirstLineAndCompanyFallback) {
  // VQX0999 and VQX0777 do stand in the file, but the first belongs to a section token of six
  // letters, and the second follows a space, so its line has no token in the first column. Both
  // then get the company text through their first three characters, VQX, while QQQ has no COMPANY
  // line and comes back as it is.
  struct Case { const char* section; const char* id; std::string name; int found; } cases[] = {
      {"BOARD", "vqx0501", "System Board A", 1},     // upper-cased, first line wins
      {"BOARD", "AB", "Prefix, Board", 1},           // a key matches a longer token
      {"BOARD", "VQX0999", "VQX0999 - Torvex Corporation", 0},  // BOARDS is another section
      {"BOARD", "VQX0777", "VQX0777 - Torvex Corporation", 0},  // not in the first column
      {"BOARD", "QQQ0001", "QQQ0001", 0},            // no company either
      {"PCIBOARD", "1af4a0f7", "Host bridge", 1},
      {"PCIBOARD", "1AF4AE10", "Last line without its end", 1},  // loses its last character
  };
  for (const auto& c : cases) {
    // Starts at a value that no case expects, so a look-up that fails to set it can't pass.
    int found = -1;
    EXPECT_EQ(db.name(c.section, c.id, &found), c.name) << c.id;
    EXPECT_EQ(found, c.found) << c.id;
  }
  EXPECT_EQ(db.machine_name("VQX0501", "ANY0001"), "Stalwyne W5");  // VQX???? matches any
  EXPECT_EQ(db.machine_name("VQX0601", "VQX0602"), "Stalwyne W6");
  // The system board fits the W6 line, but VQX0603 does not fit its third token, and the wildcard
  // line names another system board. The fallback then works from the system board's identifier.
  EXPECT_EQ(db.machine_name("VQX0601", "VQX0603"), "VQX0601 - Torvex Corporation");
  char out[80];
  EXPECT_EQ(db.pcidevice_board_name("1AF4A0F7", nullptr, out, sizeof out), 0);
  EXPECT_STREQ(out, "Host bridge");
  // The PCI identifier would be found, yet it isn't asked for once an EISA identifier is given.
  // The fallback text "VQX0123 - Torvex Corporation" is cut to 7 characters and a NUL, and -1
  // tells that the database had no entry.
  EXPECT_EQ(db.pcidevice_board_name("1AF4A0F7", "VQX0123", out, 8), -1);  // EISA id first, cut to 7
  EXPECT_STREQ(out, "VQX0123");
  EXPECT_TRUE(log.empty());
}

TEST_F(BoardIds, PciClassesWithWildcardsAndCase) {
  struct Case { const char* base; const char* sub; const char* pi; int result; const char* text; } cases[] = {
      {"01", "80", "00", 0, "Other storage"},
      {"01", "06", "01", 0, "Mass storage controller"},  // "??" subclass, any interface
      {"02", "00", "00", 0, "Ethernet controller"},
      {"0c", "03", "10", 0, "Unknown class"},            // FF catches the rest
  };
  for (const auto& c : cases) {
    char out[80] = "";
    EXPECT_EQ(db.pciclass(out, sizeof out, c.base, c.sub, c.pi), c.result) << c.base << c.sub;
    EXPECT_STREQ(out, c.text);
  }
  // Room for 7 characters, so "Special Device" ends after its first word. The file writes the key
  // as 8086122d and the call as 8086122D; both sides are upper-cased before the comparison.
  char out[8];
  EXPECT_EQ(db.pcispecial("8086122D", out, sizeof out), 0);
  EXPECT_STREQ(out, "Special");
  EXPECT_EQ(db.pcispecial("80861230", out, sizeof out), -1);
}

TEST_F(BoardIds, MissingFileLogsEachLookupAndFallsBack) {
  db.set_path("/opt/torvex/server/etc/missing.txt");
  int found = -1;
  // The bare identifier comes back because the company look-up fails on the same missing file.
  EXPECT_EQ(db.name("BOARD", "VQX0501", &found), "VQX0501");
  EXPECT_EQ(found, 0);
  char out[80];
  EXPECT_EQ(db.pciclass(out, sizeof out, "01", "00", "00"), -1);
  ASSERT_EQ(log.size(), 3u);  // the board and its company, then the class
  EXPECT_EQ(log[0], "zagstdeqd: Can't open eisa boardid file: \"/opt/torvex/server/etc/missing.txt\"\n");
}

TEST(EisaId, CompressedIdentifierText) {
  // "VQX" = 10110 10001 11000: bytes 0x5A 0x38, then product bytes 05 01.
  EXPECT_EQ(eisa_id_text(0x0105385Au), "VQX0501");
  // The bytes are 04 43 12 34. The letters are 04h >> 2 = 1, (04h & 3) << 3 | 43h >> 5 = 2 and 43h
  // & 1Fh = 3, with 40h added to each, hence ABC; 12h and 34h follow as hex digits.
  EXPECT_EQ(eisa_id_text(0x34124304u), "ABC1234");
}

// ------------------------------------------------------------------ appliance file

TEST(ApplianceFile, CompletenessQuotesAndComments) {
  // The first line is dropped without a log entry because '#' is not a letter. OsVersion holds one
  // quote character, too short to be a pair, and the bare OsName line stores an empty text that
  // the last line then replaces. Keys are matched in any case, as productname shows.
  const std::string full =
      "# installed by the appliance kit\n"
      "  productname = \"Torvex Storage Appliance\"\n"
      "ProductID=42\n"
      "VcdbVersion = '3.1'\n"
      "VcdbName = catalogue  \n"
      "OsVersion = \"\n"
      "OsName\n"
      "Colour = blue\n"
      "OsName = Linux\n";
  std::vector<std::string> log;
  auto info = parse_appliance(full, [&](const std::string& l) { log.push_back(l); });
  EXPECT_TRUE(info.complete());
  EXPECT_EQ(info.value("ProductName"), "Torvex Storage Appliance");
  EXPECT_EQ(info.value("VCDBVERSION"), "3.1");
  EXPECT_EQ(info.value("VcdbName"), "catalogue");
  EXPECT_EQ(info.value("OsVersion"), "\"") << "a lone quote stays";
  EXPECT_EQ(info.value("OsName"), "Linux") << "a later line replaces the earlier one";
  EXPECT_EQ(info.product_id, 42);
  // The number lives in product_id and text_slot has no row for it, so asking for it as text gives
  // nothing even in a complete file.
  EXPECT_EQ(info.value("ProductID"), std::nullopt);
  EXPECT_EQ(log, (std::vector<std::string>{"init_appliance: unrecognized token Colour\n"}));

  // The first four rows lack one field in different ways: the line is missing, the number equals
  // the marker -888, or the line starts with '#'. The last row shows that a leading tab and a
  // missing final line end are accepted.
  struct Case { std::string text; bool complete; } cases[] = {
      {"ProductName=a\nProductID=1\nVcdbVersion=b\nVcdbName=c\nOsVersion=d\n", false},  // no OsName
      {"ProductName=a\nVcdbVersion=b\nVcdbName=c\nOsVersion=d\nOsName=e\n", false},    // no ProductID
      {"ProductName=a\nProductID=-888\nVcdbVersion=b\nVcdbName=c\nOsVersion=d\nOsName=e\n", false},
      {"ProductName=a\nProductID=7\nVcdbVersion=b\nVcdbName=c\nOsVersion=d\n#OsName=e\n", false},
      {"ProductName=a\nProductID=7\nVcdbVersion=b\nVcdbName=c\nOsVersion=d\n\tOsName=e", true},
  };
  for (const auto& c : cases) {
    auto i = parse_appliance(c.text);
    EXPECT_EQ(i.complete(), c.complete) << c.text;
    // An incomplete file withholds the values it does have; ProductName is set in these rows as
    // well.
    if (!c.complete) {
      EXPECT_EQ(i.value("ProductName"), std::nullopt);
    }
  }
}

// A failed first load is kept like a good one: missing stays empty after the file appears, while
// the new object a reads it. The first present() call therefore has to come before write_file.
TEST(ApplianceFile, LoadedOnceFromTheRoot) {
  torvex::testing::TempRoot root;
  Appliance missing;
  EXPECT_FALSE(missing.present());
  root.write_file("/etc/wqminfo.cfg", "ProductName=P\nProductID=1\nVcdbVersion=1\nVcdbName=n\nOsVersion=2\nOsName=L\n");
  EXPECT_FALSE(missing.present()) << "loaded on the first call only";
  Appliance a;
  EXPECT_TRUE(a.present());
  EXPECT_EQ(a.value("ProductName"), "P");
}

// ------------------------------------------------------------------ SMBIOS

using Bytes = std::vector<std::uint8_t>;

using testing::put16;
using testing::structure;
using testing::table_of;

using testing::cache;
using testing::device;
using testing::processor;

TEST(SmbiosTable, EntryPointRules) {
  // The image starts at physical address 0, so an index into mem is the address itself.
  Bytes mem(0x100000, 0);
  // The body follows a four-byte header, so its first byte, 1, sits at offset 4 and names the
  // first string, TORVEX.
  const Bytes t = table_of({structure(0, 0, {1, 2, 0, 0xE0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {"TORVEX", "04/01/2002"})});
  std::memcpy(mem.data() + 0x9F000, t.data(), t.size());
  auto entry = [&](std::size_t at, int major, int minor, bool good_sum) {
    const Bytes e = testing::entry_point(0x9F000, t.size(), major, minor, good_sum);
    std::copy(e.begin(), e.end(), mem.begin() + static_cast<long>(at));
  };
  // A read that would run past the image fails instead of copying from outside the vector.
  PhysRead read = [&](std::uint32_t at, std::size_t n, std::uint8_t* out) {
    if (at + n > mem.size()) return false;
    std::memcpy(out, mem.data() + at, n);
    return true;
  };
  entry(0xF0010, 2, 0, true);   // version 2.0: ignored
  entry(0xF0020, 2, 3, false);  // bad checksum
  entry(0xF0038, 2, 3, true);   // not on a 16-byte boundary
  // None of the three entries is fit, so the load fails; 0xF0038 lies 8 bytes past a 16-byte
  // boundary. The same object loads once a good entry stands at 0xF0040.
  Smbios s;
  EXPECT_FALSE(s.load(read));
  EXPECT_FALSE(s.present());
  entry(0xF0040, 2, 3, true);
  ASSERT_TRUE(s.load(read));
  EXPECT_EQ(s.address(), 0x9F000u);
  // Major 2 and minor 3 share one byte, a nibble for each.
  EXPECT_EQ(s.revision(), 0x23);
  auto bios = s.find(0, 0);
  ASSERT_TRUE(bios);
  EXPECT_EQ(s.string_at(*bios, 4), "TORVEX");
  EXPECT_EQ(s.string(*bios, 2), "04/01/2002");
  // The structure has two strings, numbered from 1, so 3 is past the end and 0 names none.
  EXPECT_EQ(s.string(*bios, 3), std::nullopt);
  EXPECT_EQ(s.string(*bios, 0), std::nullopt);

  std::vector<std::string> notes;
  PhysRead broken = [](std::uint32_t, std::size_t, std::uint8_t*) { return false; };
  // A reader that fails makes the load fail with a single note, even on an object that had a table
  // before.
  EXPECT_FALSE(s.load(broken, [&](const std::string& n) { notes.push_back(n); }));
  EXPECT_EQ(notes, (std::vector<std::string>{"ReadPhysMem failed\n"}));
}

// The processors refer to their caches by handle: 0x10 names cache 0x20, 0x12 names 0x21 and 0x22,
// 0x13 names 0x23, and 0xFFFF stands for no cache. The structure of type 197 points back at
// processor 0x13 and supplies the slot that its label "cpu" doesn't give.
TEST(SmbiosTable, ProcessorsInReverseOrderWithSocketsCachesAndDesigners) {
  Smbios s;
  s.load_table(table_of({
      structure(4, 0x10, processor(0xB3, 0x41, 2800, 0x20, 0xFFFF), {"Slot 2 Proc 1", "Intel(R) Xeon"}),
      structure(4, 0x11, processor(0x11, 0x00, 0, 0xFFFF, 0xFFFF), {"Proc 2", "Intel"}),  // empty socket
      structure(4, 0x12, processor(0x11, 0x43, 1000, 0x21, 0x22), {"Proc 3", "PENTIUM III"}),
      structure(4, 0x13, processor(0x19, 0x41, 100, 0x23, 0xFFFF, 1, 0), {"cpu"}),
      structure(7, 0x20, cache(0x0281, 0x8004, 10)),   // L2, 4 x 64 KB, policy 10b -> 1
      structure(7, 0x21, cache(0x0001, 0x0100, 7)),    // L2, 256 KB, write back -> 3
      structure(7, 0x22, cache(0x0102, 0x0800, 0)),    // L3, 2048 KB, write through -> 2
      structure(7, 0x23, Bytes{0x00}),                 // a cache shorter than its fields
      structure(197, 0x30, Bytes{0x13, 0x00, 0, 0, 5, 0xFF}),  // slot 5 for 0x13, number kept
  }));
  std::vector<SmbiosProcessor> cpus;
  std::vector<SmbiosCoprocessor> fpus;
  std::vector<SmbiosCache> caches;
  ASSERT_TRUE(s.processors(cpus, fpus, caches));
  ASSERT_EQ(cpus.size(), 3u);
  // Table order 0x10, 0x11 (empty), 0x12, 0x13 is visited from the end.
  struct Want { int index, slot, number, socket, status, designer, speed; const char* family; } want[] = {
      {0, 5, 1, 0, 2, 1, 100, "K5"},
      {1, 0, 3, 1, 1, 5, 1000, "Pentium III"},  // status 3 is not enabled; "TI" in PENTIUM
      {2, 2, 1, 3, 2, 2, 2800, "Intel Xeon"},   // the empty socket advanced the position
  };
  // socket counts positions from the end of the table: 0x13 is 0, 0x12 is 1, the empty 0x11 takes
  // 2 without a record, and 0x10 is 3. index counts the records alone, which is why the two differ
  // in the last row.
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cpus[i].index, want[i].index);
    EXPECT_EQ(cpus[i].slot, want[i].slot);
    EXPECT_EQ(cpus[i].number, want[i].number);
    EXPECT_EQ(cpus[i].socket, want[i].socket);
    EXPECT_EQ(cpus[i].status, want[i].status);
    EXPECT_EQ(cpus[i].designer, want[i].designer);
    EXPECT_EQ(cpus[i].speed_mhz, want[i].speed);
    EXPECT_EQ(cpus[i].family, want[i].family);
    EXPECT_EQ(cpus[i].external_clock_mhz, 133);
    EXPECT_EQ(cpus[i].step, 0x0A);
  }
  ASSERT_EQ(fpus.size(), 3u);
  EXPECT_EQ(fpus[0].name, "Unknown");
  EXPECT_EQ(fpus[1].name, "FPU");
  EXPECT_EQ(fpus[2].speed_mhz, 2800);
  // The low three bits of the first word plus 1 give the level: 0281h and 0001h give 2, 0102h
  // gives 3. Bits 9-8 give the policy: 2 becomes 1, 0 becomes 3 and 1 becomes 2. In the size word
  // the top bit selects 64 KB units, so 8004h is 4 x 64 = 256, while 0100h is 256 in units of 1
  // KB. The cache that is too short for these fields reads as zeros, hence level 1, size 0 and
  // policy 3.
  ASSERT_EQ(caches.size(), 4u);
  struct C { int processor, level, size, speed, policy; } cw[] = {
      {0, 1, 0, 0, 3}, {1, 2, 256, 7, 3}, {1, 3, 2048, 0, 2}, {2, 2, 256, 10, 1}};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(caches[i].processor, cw[i].processor);
    EXPECT_EQ(caches[i].level, cw[i].level);
    EXPECT_EQ(caches[i].size_kb, cw[i].size);
    EXPECT_EQ(caches[i].speed_ns, cw[i].speed);
    EXPECT_EQ(caches[i].write_policy, cw[i].policy);
  }
  Smbios none;
  EXPECT_FALSE(none.processors(cpus, fpus, caches));
}

TEST(SmbiosTable, MemoryModulesSizesLocationsAndCodes) {
  Smbios s;
  s.load_table(table_of({
      structure(16, 0x40, Bytes{0, 4}),                  // not system memory (a = 0)
      structure(16, 0x41, Bytes{0, 3}),                  // a = 1
      structure(17, 0x50, device(0x41, 0x8400, 0x09, 1 << 7, 133), {"Slot 3 DIMM 4"}),
      structure(17, 0x51, device(0x40, 0x0400, 0x09, 0, 0), {"elsewhere"}),
      structure(17, 0x52, device(0x41, 0x0400, 0x0D, (1 << 3) | (1 << 9), 0), {"onboard"}),
      structure(17, 0x53, device(0x41, 0x0200, 0x02, 1 << 9, 100), {"DIMM 9"}),
      structure(202, 0x60, Bytes{0x52, 0x00, 7, 8}),
  }));
  std::vector<SmbiosModule> m;
  ASSERT_TRUE(s.memory_modules(m));
  // Four devices are in the table, but 0x51 belongs to array 0x40, which isn't system memory.
  ASSERT_EQ(m.size(), 3u);
  struct Want { int board, module, size, type, speed, technology; } want[] = {
      {3, 4, 1024, 8, 7, 5}, {7, 8, 1048576, 9, 0, 2}, {1, 9, 524288, 1, 10, 3}};
  // A size with the top bit set counts KB, so 8400h is 1024; without it the count is MB, so 0400h
  // is 1024 x 1024 = 1048576. Speeds turn from MHz into ns, 133 into 7 and 100 into 10, and 0
  // stays 0. With bits 3 and 9 both set bit 3 decides the technology, 2; bit 9 alone gives 3. The
  // label "onboard" holds no numbers, so board 7 and module 8 come from structure 202, which names
  // handle 0x52.
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(m[i].board, want[i].board);
    EXPECT_EQ(m[i].module, want[i].module);
    EXPECT_EQ(m[i].size_kb, want[i].size);
    EXPECT_EQ(m[i].type, want[i].type);
    EXPECT_EQ(m[i].speed_ns, want[i].speed);
    EXPECT_EQ(m[i].technology, want[i].technology);
  }
}

TEST(SmbiosTable, ShortStructuresAndTruncatedTablesGiveNothing) {
  Smbios s;
  // A chassis structure too short for its asset-tag field, then a structure
  // whose strings run into the end of the table.
  Bytes t = table_of({structure(3, 1, Bytes{1, 0x17, 0, 1}, {"SN-1"}), structure(9, 2, Bytes{1, 6, 0, 0, 0, 7})});
  // Takes away the last byte, so that the second structure lacks the end of its strings. It can
  // still be found and its fields read, but next has no place to go on from.
  t.resize(t.size() - 1);
  s.load_table(t);
  auto ids = s.chassis_ids();
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->first, "SN-1");
  EXPECT_EQ(ids->second, "");
  // Offset 5 holds 17h, which is chassis type 23 and maps to 7.
  EXPECT_EQ(chassis_form_factor(s.u8(*s.find(3, 0), 5)), 7);
  ASSERT_TRUE(s.find(9, 0));
  EXPECT_FALSE(s.next(s.find(9, 0)));
  EXPECT_TRUE(s.pci_slot(7));
  EXPECT_FALSE(s.pci_slot(8));
  // The second byte is the structure's length; 2 is less than the four bytes of the header, so the
  // table yields nothing.
  s.load_table({3, 2, 0, 0});  // length below the header
  EXPECT_FALSE(s.find(3, 0));
}

TEST(SmbiosText, KeywordsFamiliesAndChassisTypes) {
  // The keyword has to be a whole word followed by a number: "Slots 3" runs on with a letter and
  // "Slot two" has no digits. In the third row the tab and '#' are passed over and the number ends
  // at 'x'. On a miss v keeps the 0 it was given.
  struct Case { const char* text; const char* key; bool found; int value; } cases[] = {
      {"Slot 2 Proc 1", "SLOT", true, 2}, {"Slot 2 Proc 1", "proc", true, 1}, {"SLOT\t#12x", "slot", true, 12},
      {"Slot", "SLOT", false, 0}, {"Slot two", "SLOT", false, 0}, {"Slots 3", "SLOT", false, 0}};
  for (const auto& c : cases) {
    int v = 0;
    EXPECT_EQ(number_after_keyword(c.text, c.key, &v), c.found) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
  EXPECT_STREQ(processor_family_name(0xB2), "Pentium 4");
  EXPECT_STREQ(processor_family_name(0x13), "Other");
  // 97h is 17h, type 23, with the top bit set, and both give 7, so that bit plays no part. The
  // values 0 and 25 get the same code as type 1.
  const int types[][2] = {{1, 1}, {3, 4}, {6, 6}, {7, 5}, {8, 2}, {9, 3}, {23, 7}, {0x97, 7}, {25, 1}, {0, 1}};
  for (auto [type, code] : types) EXPECT_EQ(chassis_form_factor(type), code) << type;
}

TEST(SmbiosText, BoardMarkerSearchesTheOptionRomAreaFirst) {
  Bytes mem(0x100000, 0);
  PhysRead read = [&](std::uint32_t at, std::size_t n, std::uint8_t* out) {
    std::memcpy(out, mem.data() + at, n);
    return true;
  };
  std::uint16_t v = 0;
  EXPECT_FALSE(find_board_marker(read, &v));
  // Three fixed bytes mark the place and the two after them are the value, low byte first: 34 12
  // reads as 1234h.
  const std::uint8_t rom[] = {0x24, 0x0E, 0x11, 0x34, 0x12};
  std::memcpy(mem.data() + 0xF1000, rom, 5);
  ASSERT_TRUE(find_board_marker(read, &v));
  EXPECT_EQ(v, 0x1234);
  const std::uint8_t option[] = {0x24, 0x0E, 0x11, 0x78, 0x56};
  // The marker at 0xF1000 stays in place, so getting 0x5678 shows that the lower area is searched
  // first and ends the search.
  std::memcpy(mem.data() + 0xD0000, option, 5);
  ASSERT_TRUE(find_board_marker(read, &v));
  EXPECT_EQ(v, 0x5678);
}

// ------------------------------------------------------------------ inventory decoders

TEST(InventoryDates, RomDatesFromTheVariableAndTheText) {
  const std::uint8_t from_variable[] = {0, 6, 2, 0};
  const auto d = date_from_jxhcsm(from_variable, 4);
  ASSERT_TRUE(d);
  // full_year turns the stored year into 2000, and 2000 = 07D0h fills the first two bytes, high
  // byte first.
  const auto bytes = quick_test_rom_date(full_year(d->year), d->month, d->day);
  EXPECT_EQ(bytes, (std::array<std::uint8_t, 7>{0x07, 0xD0, 6, 2, 0, 0, 0})) << "year 2000";
  const std::uint8_t unset[] = {0, 0xFF, 0xFF, 0xFF};
  // An unset variable, an empty read and a failed read give a date of zeros, while text_decides
  // gives no date at all; these are two different results for a caller.
  EXPECT_EQ(date_from_jxhcsm(unset, 4)->year, 0);
  EXPECT_EQ(date_from_jxhcsm(from_variable, 0)->year, 0) << "an empty read";
  EXPECT_EQ(date_from_jxhcsm(nullptr, 0)->month, 0) << "a failed read";
  const std::uint8_t text_decides[] = {0, 0, 9, 9};
  EXPECT_FALSE(date_from_jxhcsm(text_decides, 4));

  // Two-digit years up to 92 are read as 20xx (the window the ROM dates
  // were given); comparisons of two-digit years stay two-digit.
  struct Case { const char* text; int year, month, day, full; bool before_may_15_1990; } cases[] = {
      {"05/14/90", 90, 5, 14, 2090, true},
      {"05/15/90", 90, 5, 15, 2090, false},
      {"01/01/92", 92, 1, 1, 2092, false},
      {"12/31/93", 93, 12, 31, 1993, false},
      {"11/30/1989", 1989, 11, 30, 1989, true},
      {"04/01/2002", 2002, 4, 1, 2002, false},
  };
  // The window turns 92 into 2092 and 93 into 1993 and leaves four-digit years alone. date_before
  // is strict, as 05/15/90 is not before itself, and it compares 90 as 90, although full_year
  // makes it 2090.
  for (const auto& c : cases) {
    const auto p = parse_rom_date(c.text);
    ASSERT_TRUE(p) << c.text;
    EXPECT_EQ(p->year, c.year) << c.text;
    EXPECT_EQ(p->month, c.month) << c.text;
    EXPECT_EQ(p->day, c.day) << c.text;
    EXPECT_EQ(full_year(p->year), c.full) << c.text;
    EXPECT_EQ(date_before(*p, 5, 15, 90), c.before_may_15_1990) << c.text;
  }
  EXPECT_FALSE(parse_rom_date("no date"));
  EXPECT_FALSE(parse_rom_date("1/2"));
}

TEST(InventoryTables, SecurityBoardCacheAndFamilyTables) {
  EXPECT_EQ(machine_support_mask(0x41), 0x0B);
  EXPECT_EQ(machine_support_mask(0x67), 0x1B);
  EXPECT_EQ(machine_support_mask(0x5A), std::nullopt);
  EXPECT_EQ(machine_support_mask(0xC1), std::nullopt) << "bit 7 finds no row";
  EXPECT_EQ(port_method_for(0x1201), 1);
  EXPECT_EQ(port_method_for(0x686), 6);
  EXPECT_EQ(port_method_for(0x9999), std::nullopt);
  EXPECT_EQ(board_cache_units(0x101), 8);
  // 0 is a known board's own value and differs from the empty result below, which means that no
  // row was found.
  EXPECT_EQ(board_cache_units(0x501), 0);
  EXPECT_EQ(board_cache_units(0x9016), std::nullopt) << "the second table is not applied";
  EXPECT_STREQ(rom_family_name(0), "386");
  EXPECT_STREQ(rom_family_name(8), "Pentium III Xeon");
  EXPECT_STREQ(rom_family_name(9), "Unknown");
  // The first flag counts 2 and the second 1, so both together give 3.
  EXPECT_EQ(feature_state(false, true), 1);
  EXPECT_EQ(feature_state(true, true), 3);
  EXPECT_EQ(feature_state(true, false), 2);
}

TEST(InventoryDrives, FixedDiskTypesAndCapacity) {
  // Byte 12h holds two four-bit types, the high nibble for the first disk and the low one for the
  // second. F2h is therefore 15 and 2, and 15 sends the decoder to byte 19h for the full type, 47.
  // Bytes 1Bh and 1Ch are taken as they are.
  struct Case { std::uint8_t b12, b19, b1a, b1b, b1c; std::array<int, 4> types; } cases[] = {
      {0x01, 0, 0, 0, 0, {0, 1, 0, 0}},            // only the second disk of controller 1
      {0xF2, 47, 0, 0, 0, {47, 2, 0, 0}},          // type 15 of disk 1 from byte 19h
      {0x1F, 0, 33, 5, 6, {1, 33, 5, 6}},          // and of disk 2 from byte 1Ah
  };
  for (const auto& c : cases) {
    std::uint8_t cmos[64] = {};
    cmos[0x12] = c.b12; cmos[0x19] = c.b19; cmos[0x1A] = c.b1a; cmos[0x1B] = c.b1b; cmos[0x1C] = c.b1c;
    const auto t = fixed_disk_types([&](int i, std::uint8_t* out) { *out = cmos[i]; return true; });
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, c.types) << int(c.b12);
  }
  // One failed read, here of byte 1Bh, leaves no result for the other disks either.
  EXPECT_FALSE(fixed_disk_types([](int i, std::uint8_t* out) { *out = 0; return i != 0x1B; }));
  // A sector has 512 bytes, so 2048 of them make a megabyte: 306 x 4 x 17 = 20808 sectors give 10
  // after rounding down, and 1024 x 16 x 63 = 1032192 give exactly 504.
  EXPECT_EQ(fixed_disk_capacity_mb(306, 4, 17), 10);
  EXPECT_EQ(fixed_disk_capacity_mb(1024, 16, 63), 504);
  EXPECT_EQ(fixed_disk_capacity_mb(0, 4, 17), 0);
}

TEST(InventoryRecords, MicroPatchesAndProcessorRecords) {
  // Two whole records and a partial third.
  Bytes r(24 + 5, 0);
  // Records are 12 bytes apart. Day and month differ, which makes it visible that they change
  // places: stored as 09 15, returned as 15 09.
  for (int i = 0; i < 2; ++i) {
    std::uint8_t* p = r.data() + 12 * i;
    p[0] = static_cast<std::uint8_t>(0x10 + i); p[3] = 0x80;
    p[4] = 0x20; p[5] = 0x01; p[6] = 0x09; p[7] = 0x15;  // century, year, day, month
    p[8] = 6; p[9] = 8; p[10] = 1;
  }
  const auto m = micro_patches(r.data(), r.size());
  // The 5 bytes left over are not a whole record and give none.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[1].index, 2);
  // Byte 0 is the lowest and byte 3 the highest, 11h and 80h for the second record. The cast lets
  // the comparison run on unsigned values.
  EXPECT_EQ(static_cast<std::uint32_t>(m[1].id), 0x80000011u);
  EXPECT_EQ(m[0].date, (std::array<std::uint8_t, 7>{0x20, 0x01, 0x15, 0x09, 0, 0, 0}));
  EXPECT_EQ(m[0].family, (std::array<std::uint8_t, 3>{6, 8, 1}));

  // Two records of 13 bytes. The first begins with the speed, low byte first: F4 01 is 01F4h =
  // 500, followed by 42 00 = 66 for the external clock. The second starts with FF FF, a speed that
  // is passed on unchanged.
  const std::uint8_t table[26] = {0xF4, 0x01, 0x42, 0x00, 0x0F, 0x07, 0x21, 4, 10, 0x02, 16, 7, 0x32,
                                  0xFF, 0xFF, 0, 0, 0x01, 0x19, 0, 0, 0, 0, 0, 0, 0x00};
  const auto c = rom_cpu_records(table, sizeof table);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].speed, 500);
  EXPECT_EQ(c[0].external, 66);
  EXPECT_EQ(c[0].family, 7);
  EXPECT_EQ(c[0].slot, 2);
  EXPECT_EQ(c[0].socket, 3);
  EXPECT_EQ(c[1].speed, 0xFFFF);
  EXPECT_EQ(c[1].family, 9);
}

TEST(InventoryText, ProcessorAndCoprocessorTypeTexts) {
  // The texts are read by position: a tag, the name, the speed and the step, separated by ',' or
  // ';'. A number is taken from behind its prefix, so "SP", which is shorter than "SPD=", gives 0.
  struct Case { const char* text; const char* name; int speed, step; } cases[] = {
      {"CPU,80486DX,SPD=50,STEP=3", "80486DX", 50, 3},
      {"CPU;PENTIUM;SPD=133", "PENTIUM", 133, 0},  // a missing token ends the parse
      {"CPU,80386,SP,STEP", "80386", 0, 0},        // tokens shorter than the part skipped
      {"CPU", "", 0, 0},
  };
  for (const auto& c : cases) {
    const CpuText t = parse_cpu_text(c.text);
    EXPECT_EQ(t.name, c.name) << c.text;
    EXPECT_EQ(t.speed, c.speed) << c.text;
    EXPECT_EQ(t.step, c.step) << c.text;
  }
  const auto fpu = parse_fpu_text("NPX,80387,SPD=33");
  ASSERT_TRUE(fpu);
  EXPECT_EQ(fpu->name, "80387");
  EXPECT_EQ(fpu->speed, 33);
  // An 80287 is refused although its text is well formed, and so is a text without a name. Two
  // separators with nothing between them do count as a name, an empty one.
  EXPECT_FALSE(parse_fpu_text("NPX,80287,SPD=8"));
  EXPECT_FALSE(parse_fpu_text("NPX"));
  EXPECT_EQ(parse_fpu_text("NPX,,")->name, "");
}

TEST(InventoryMemory, SizeCodesMeminfoAndRomRecords) {
  // A code n above 0 is worth 2 to the power n - 1 megabytes: 4 gives 8 and 15 gives 16384.
  EXPECT_EQ(mem_size_mb(0), 0);
  EXPECT_EQ(mem_size_mb(1), 1);
  EXPECT_EQ(mem_size_mb(4), 8);
  EXPECT_EQ(mem_size_mb(15), 16384);

  // The first layout gives bytes, 25769803776 / 1024 = 25165824, and the number before the
  // division is too large for 32 bits. Its Mem: line is used even though a MemTotal: line follows
  // with another figure.
  EXPECT_EQ(meminfo_total_kb("        total:    used:    free:  shared: buffers:  cached:\n"
                             "Mem:  25769803776 1073741824 0 0 0 0\nSwap: 0 0 0\nMemTotal:  1 kB\n"),
            25165824);
  EXPECT_EQ(meminfo_total_kb("MemTotal:       16318480 kB\nMemFree: 1 kB\n"), 16318480);
  EXPECT_EQ(meminfo_total_kb("nothing here\n"), std::nullopt);

  // Type 129: processor-board entries numbered 0, 1, 2 put the fixed
  // module at 3; without processor-board entries it is module 0.
  auto entry = [](int module, int board, int mb) {
    return Bytes{static_cast<std::uint8_t>(module), static_cast<std::uint8_t>(board), static_cast<std::uint8_t>(mb), 0,
                 60, 0x02, 0x01, 0, 0};
  };
  // Braces make this a single element, the count byte 3, and not three zero bytes.
  Bytes rec{3};
  for (int i = 0; i < 3; ++i) {
    const Bytes e = entry(i, 2, 16);
    rec.insert(rec.end(), e.begin(), e.end());
  }
  // Asks for board 2 with a fixed module of 64 MB, which comes last as 64 x 1024 = 65536 KB.
  auto mods = modules_type129({rec}, 2, 64);
  ASSERT_EQ(mods.size(), 4u);
  EXPECT_EQ(mods[0].size_kb, 16384);
  EXPECT_EQ(mods[0].type, 7);
  EXPECT_EQ(mods[0].technology, 3);
  EXPECT_EQ(mods[3].module, 3);
  EXPECT_EQ(mods[3].size_kb, 65536);
  // None of the entries is for board 5, so its fixed module starts at 0.
  EXPECT_EQ(modules_type129({rec}, 5, 64).back().module, 0);
  Bytes overlong{9};  // a count beyond the record stays inside it
  const Bytes e = entry(0, 1, 8);
  overlong.insert(overlong.end(), e.begin(), e.end());
  // With a fixed size of 0 no fixed module is added, so the single whole entry is the result.
  EXPECT_EQ(modules_type129({overlong}, 1, 0).size(), 1u);

  // Type 8: low nibbles 0 and 1 become modules 1 and 2; the fixed module
  // gets number 2 too (and is then refused by the object).
  const std::uint8_t t8[] = {2, 0x30, 32, 70, 0x43, 0x31, 32, 70, 0x03};
  mods = modules_type8(t8, sizeof t8, 3, 8);
  ASSERT_EQ(mods.size(), 3u);
  EXPECT_EQ(mods[0].board, 3);
  EXPECT_EQ(mods[0].module, 1);
  EXPECT_EQ(mods[1].module, 2);
  EXPECT_EQ(mods[0].type, 8);
  EXPECT_EQ(mods[0].technology, 4);
  EXPECT_EQ(mods[2].module, 2);
  EXPECT_EQ(stored_technology(7), 1);
}

// Modules as "board.module=MB/type/ns" words.
std::string module_words(const std::vector<SmbiosModule>& mods) {
  std::string s;
  for (const auto& m : mods)
    s += (s.empty() ? "" : " ") + std::to_string(m.board) + "." + std::to_string(m.module) + "=" +
         std::to_string(m.size_kb / 1024) + "/" + std::to_string(m.type) + "/" + std::to_string(m.speed_ns);
  return s;
}

// A scan chain of the given bytes; reads past its end fail.
struct Chain {
  std::vector<std::uint8_t> bytes;
  // Counts the bytes handed out, which lets a test see how far a decoder has read; a failed read
  // does not move it.
  std::size_t at = 0;
  // The returned function keeps a pointer to this Chain, so the object has to stay where it is
  // while the decoder runs.
  ChainByte source() {
    return [this]() -> std::optional<std::uint8_t> {
      if (at >= bytes.size()) return std::nullopt;
      return bytes[at++];
    };
  }
};

TEST(BoardMemory, ScanChainNibblesDoubleModulesAndIdBytes) {
  // Low nibble 0: 2 MB at 100 ns; high nibble 5: 8 MB at 80 ns; 2 with
  // bits 5-4 of its byte 01: a 32 MB double module over positions 2 and 3,
  // so position 4 reads a fresh byte: Bh is an empty 0 MB position of no
  // known speed.
  Chain chain{{0x50, 0x12, 0x0B, 0xEE}};
  BoardModules out;
  // The sizes add up to 2 + 8 + 32 + 0 + 2 = 44 MB. Module 9.3 has no word of its own because the
  // double module covers it, and the three bytes used leave EEh unread.
  EXPECT_EQ(decode_scan_chain(9, 6, chain.source(), out), 0);
  EXPECT_EQ(module_words(out.modules), "9.0=2/3/100 9.1=8/3/80 9.2=32/4/100 9.4=0/3/0 9.5=2/3/100");
  EXPECT_EQ(out.total_mb, 44);
  EXPECT_EQ(chain.at, 3u);
  // A chain that ends early keeps what it gave.
  Chain cut{{0x50}};
  BoardModules part;
  // Byte 50h serves two positions; the third needs another byte, so the result is -1 with two
  // modules already stored.
  EXPECT_EQ(decode_scan_chain(8, 4, cut.source(), part), -1);
  EXPECT_EQ(module_words(part.modules), "8.0=2/3/100 8.1=8/3/80");

  // The slot-type byte picks the boards; id bytes are read where its bits say.
  struct Case {
    std::vector<std::uint8_t> bytes;
    int rc;
    std::string modules, message;
    std::size_t read;
  } vantrel[] = {
      {{0x00, 0x11, 0x11}, 0, "8.0=8/3/100 8.1=8/3/100 8.2=8/3/100 8.3=8/3/100", "", 3},
      {{0x95, 0x77, 0x00, 0x00, 0x00, 0x11, 0x11, 0x11}, 0,
       "11.0=2/3/100 11.1=2/3/100 11.2=2/3/100 11.3=2/3/100 11.4=2/3/100 11.5=2/3/100 "
       "15.0=8/3/100 15.1=8/3/100 15.2=8/3/100 15.3=8/3/100 15.4=8/3/100 15.5=8/3/100", "", 8},
      {{0x23, 0x55}, 0, "", "", 2},
      {{0x23}, -1, "", "GetVantrelMemoryModules: Can't get sec proc id\n", 1},
      {{0x80}, -1, "", "GetVantrelMemoryModules: Can't get processor id\n", 1},
      {{}, -1, "", "GetVantrelMemoryModules: Can't get slot types\n", 0},
  };
  // The count in read includes the slot-type byte: the first row takes 1 + 2 chain bytes for four
  // modules, the second 1 + 1 id byte + 3 + 3 for two boards of six. The rows with a lone 23h or
  // 80h show that a missing id byte ends the decoding with its own message.
  for (const auto& c : vantrel) {
    Chain ch{c.bytes};
    BoardModules m;
    std::string message;
    EXPECT_EQ(GetVantrelMemoryModules(ch.source(), m, message), c.rc) << c.modules;
    EXPECT_EQ(module_words(m.modules), c.modules);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(ch.at, c.read) << c.modules;
  }
  Chain ostrak{{0x44, 0x00, 0x00, 0x00}};
  BoardModules m;
  std::string message;
  // 44h is the identifier byte; the three that follow hold six zero nibbles of 2 MB each, 12 in
  // total.
  EXPECT_EQ(GetOstrakLMemoryModules(ostrak.source(), m, message), 0);
  EXPECT_EQ(m.total_mb, 12);
  EXPECT_EQ(m.modules.front().board, 9);
  Chain none{{}};
  EXPECT_EQ(GetOstrakLMemoryModules(none.source(), m, message), -1);
  EXPECT_EQ(message, "GetOstrakLMemoryModules: Can't get processor id\n");
}

TEST(BoardMemory, DataAreaMapsAndTheDispatch) {
  // A byte is one module, starting from the lowest, and its nibbles are two size codes that are
  // added: 15h gives 1 + 16 = 17, 43h gives 8 + 4 = 12 and 21h gives 2 + 1 = 3.
  EXPECT_EQ(module_words(modules_ebda_pairs(0x00214315)), "0.1=17/5/0 0.2=12/5/0 0.3=3/5/0 0.4=0/5/0");
  EXPECT_EQ(module_words(modules_ebda_uniform(0, 0x1234567F)), "");
  // The lowest nibble, 3, sets 4 MB for the four modules; the set bits above it change nothing.
  EXPECT_EQ(module_words(modules_ebda_uniform(2, 0xFFFFFFF3)), "2.0=4/5/0 2.1=4/5/0 2.2=4/5/0 2.3=4/5/0");
  // Two-bit fields f0..f7 = 1 2 3 0 2 2 1 3, worth 1 4 2 0 4 4 1 2 MB.
  EXPECT_EQ(module_words(modules_ebda_banks(0, 4, false, 0xDA39)), "0.0=5/5/0 0.1=2/5/0 0.2=8/5/0 0.3=3/5/0");
  // Two neighbouring fields make a module: 1 + 4 = 5, 2 + 0 = 2, 4 + 4 = 8 and 1 + 2 = 3. The flag
  // turns the order round, so with eight positions the four that 16 bits can't fill come first.
  EXPECT_EQ(module_words(modules_ebda_banks(0, 4, true, 0xDA39)), "0.0=3/5/0 0.1=8/5/0 0.2=2/5/0 0.3=5/5/0");
  EXPECT_EQ(module_words(modules_ebda_banks(9, 8, true, 0xDA39)),
            "9.0=0/5/0 9.1=0/5/0 9.2=0/5/0 9.3=0/5/0 9.4=3/5/0 9.5=8/5/0 9.6=2/5/0 9.7=5/5/0");

  // The expansion board: bank sizes (a quarter of the two codes' sum) of
  // 0x1A790357 are 20 1 80 128; the second chain byte without bit 1 moves
  // bits 11-4 up a nibble (16 5), the sixth byte moves bits 27-20 (64 144).
  struct Case {
    int slot;
    bool four;
    std::uint8_t second, sixth;
    std::vector<int> banks;
  } cases[] = {
      {13, true, 0x02, 0x05, {20, 1, 80, 128}},
      {13, true, 0x00, 0x05, {16, 5, 80, 128}},
      {13, true, 0x02, 0x02, {20, 1, 64, 144}},  // neither bit 0 nor bit 2
      {9, true, 0x02, 0x05, {20, 1, 64, 144}},   // slot 9 and bit 1 clear
      {9, true, 0x02, 0x07, {20, 1, 80, 128}},
      {5, false, 0x02, 0x05, {20, 1}},
  };
  // Worked through for the low half, 0357h: 57h holds codes 5 and 7, (16 + 64) / 4 = 20, and 03h
  // gives 4 / 4 = 1. With the nibbles moved up it becomes 3507h, so 64 / 4 = 16 and (4 + 16) / 4 =
  // 5. The upper half 1A79h becomes A709h, which gives 256 / 4 = 64 and (512 + 64) / 4 = 144.
  for (const auto& c : cases) {
    const auto mods = modules_ebda_expansion(c.slot, c.four, 0x1A790357, c.second, c.sixth);
    ASSERT_EQ(mods.size(), c.banks.size() * 4) << c.slot;
    for (std::size_t i = 0; i < mods.size(); ++i) {
      // Four modules share a bank. The first two banks are on board 0 and the other two on the
      // expansion slot's board, where the module numbers start at 0 again.
      const std::size_t bank = i / 4;
      SCOPED_TRACE(std::to_string(c.slot) + " module " + std::to_string(i));
      EXPECT_EQ(mods[i].board, bank < 2 ? 0 : c.slot);
      EXPECT_EQ(mods[i].module, static_cast<int>(4 * (bank % 2) + i % 4));
      EXPECT_EQ(mods[i].size_kb, c.banks[bank] * 1024);
      EXPECT_EQ(mods[i].type, 5);
    }
  }

  const std::pair<int, BoardMemory> dispatch[] = {
      {0x0109, BoardMemory::vantrel},       {0x0401, BoardMemory::ostrak_l},
      {0x1301, BoardMemory::board9_scan},   {0x0519, BoardMemory::slot9_board},
      {0x0641, BoardMemory::ebda_pairs},    {0x0631, BoardMemory::ebda_uniform},
      {0x1409, BoardMemory::ebda_banks},    {0x1501, BoardMemory::expansion_slot9},
      {0x1529, BoardMemory::expansion_slot13}, {0x0102, BoardMemory::none},
      {0, BoardMemory::none},
  };
  for (const auto& [id, decoder] : dispatch) EXPECT_EQ(board_memory_decoder(id), decoder) << std::hex << id;
  // Reads the four hex digits after the three letters, in either case; a short text or a G among
  // the digits gives nothing.
  EXPECT_EQ(eisa_id_product("VQX0509"), 0x0509);
  EXPECT_EQ(eisa_id_product("VQXfa1d"), 0xFA1D);
  EXPECT_EQ(eisa_id_product("VQX05"), std::nullopt);
  EXPECT_EQ(eisa_id_product("VQX05G9"), std::nullopt);
}

// ------------------------------------------------------------------ PCI scan

// A configuration space of functions given by their headers.
struct FakePci {
  std::map<std::tuple<int, int, int>, PciHeader> functions;
  // Counts the reads of an address, those of absent functions included, so that a scan which
  // probes twice is caught.
  std::map<std::tuple<int, int, int>, int> reads;
  PciHeader& add(int bus, int device, int function, std::uint32_t ids, std::uint8_t base = 0x02,
                 std::uint8_t sub = 0x00, std::uint8_t header_type = 0x00) {
    PciHeader h{};
    // The vendor is the low half, so 0x12378086 is vendor 8086h, device 1237h on a little-endian
    // host. Command bits 0 and 1, set below, turn I/O and memory space on.
    std::memcpy(h.data(), &ids, 4);
    h[0x04] = 0x03;
    h[0x0A] = sub;
    h[0x0B] = base;
    h[0x0E] = header_type;
    // The reference points into the map, whose elements stay put when others are added, so a
    // caller may change the header afterwards.
    return functions[{bus, device, function}] = h;
  }
  PciHeader& bridge(int bus, int device, int secondary, std::uint32_t ids = 0x00011011) {
    PciHeader& h = add(bus, device, 0, ids, 0x06, 0x04, 0x01);
    // Secondary and subordinate bus get the same number, so a single bus lies behind the bridge.
    h[0x19] = static_cast<std::uint8_t>(secondary);
    h[0x1A] = static_cast<std::uint8_t>(secondary);
    return h;
  }
  PciConfigRead reader() {
    return [this](int b, int d, int f, PciHeader& out) {
      ++reads[{b, d, f}];
      auto it = functions.find({b, d, f});
      if (it == functions.end()) return 1;
      out = it->second;
      return 0;
    };
  }
};

void put32(PciHeader& h, int at, std::uint32_t v) { std::memcpy(h.data() + at, &v, 4); }

TEST(PciScan, SlotsBridgesFoldingAndEmptySlots) {
  FakePci pci;
  pci.add(0, 0, 0, 0x12378086, 0x06, 0x00);                  // host bridge, no slot
  pci.add(0, 3, 0, 0x10008086, 0x02, 0x00, 0x80);            // multi-function 0 and 2
  pci.add(0, 3, 2, 0x10018086, 0x02, 0x00);
  pci.bridge(0, 4, 1);                                       // slot 4, a device behind it
  pci.add(1, 0, 0, 0x00121000, 0x01, 0x00);
  pci.bridge(0, 6, 2);                                       // slot 6: the maker's controller folded
  put32(pci.add(2, 1, 0, 0xAE100E11, 0x01, 0x04), 0x2C, 0x40300E11);
  pci.add(2, 2, 0, 0x11112222, 0x02, 0x00);                  // never walked: bus 2 is done
  pci.bridge(0, 7, 3, 0x09608086);                           // the paired bridge
  put32(pci.add(0, 7, 1, 0x19608086, 0x01, 0x04), 0x2C, 0xC0000E11);
  pci.add(3, 0, 0, 0x22223333, 0x02, 0x00);
  std::vector<std::uint8_t> routing(16 * 4, 0);
  // An entry has 16 bytes: the bus, the device in the upper five bits of the next byte (device 3
  // is 18h) and the slot number at byte 14.
  auto route = [&](int i, int bus, int device, int slot) {
    routing[16 * i] = static_cast<std::uint8_t>(bus);
    routing[16 * i + 1] = static_cast<std::uint8_t>(device << 3);
    routing[16 * i + 14] = static_cast<std::uint8_t>(slot);
  };
  route(0, 0, 3, 1);
  route(1, 0, 4, 4);
  route(2, 0, 5, 5);  // an empty slot
  route(3, 0, 6, 6);
  const auto slots = routing_slots(routing.data(), 4);
  ASSERT_EQ(slots.size(), 4u);
  EXPECT_EQ(slots[1].device, 4);
  EXPECT_EQ(slots[1].slot, 4);

  std::vector<PciRecord> recs;
  // Slots come from the routing rows by bus and device. Slot 5 has a row but no function, so it
  // yields a record without a header; the device on bus 1 takes the slot of the bridge it lies
  // behind, and functions that have neither get 0.
  ASSERT_EQ(scan_pci_functions(slots, pci.reader(), &recs), 0);
  struct Want { int bus, device, function, slot; std::uint32_t ids; bool header; } want[] = {
      {0, 0, 0, 0, 0x12378086, true},
      {0, 3, 0, 1, 0x10008086, true},
      {0, 3, 2, 1, 0x10018086, true},   // function 1 is absent
      {0, 4, 0, 4, 0x00011011, true},
      {0, 5, 0, 5, 0, false},           // "(Empty)"
      {0, 6, 0, 6, 0xAE100E11, true},   // folded at the bridge's position
      {0, 7, 0, 0, 0x19608086, true},   // function 1's header, function number 0
      {1, 0, 0, 4, 0x00121000, true},   // behind the bridge in slot 4
      {3, 0, 0, 0, 0x22223333, true},
  };
  // Both lists are turned into words so that one comparison covers length, order and fields, and a
  // failure shows the records in readable form.
  std::vector<std::string> got, expected;
  for (const auto& r : recs) {
    std::uint32_t ids = 0;
    if (r.header) std::memcpy(&ids, r.header->data(), 4);
    got.push_back(std::to_string(r.bus) + ":" + std::to_string(r.device) + "." + std::to_string(r.function) + " s" +
                  std::to_string(r.slot) + " " + std::to_string(ids) + (r.header ? "" : " empty"));
  }
  for (const auto& w : want) {
    expected.push_back(std::to_string(w.bus) + ":" + std::to_string(w.device) + "." + std::to_string(w.function) +
                       " s" + std::to_string(w.slot) + " " + std::to_string(w.ids) + (w.header ? "" : " empty"));
  }
  EXPECT_EQ(got, expected);
  for (const auto& [key, n] : pci.reads) EXPECT_EQ(n, 1) << "each function is read once";
  EXPECT_EQ(pci.reads.count({2, 2, 0}), 1u) << "bus 2 was searched for the controller...";
  EXPECT_EQ(pci.reads.count({2, 2, 1}), 0u) << "...but not walked";

  // An empty slot list has its own result, 2, apart from the 0 of a finished scan.
  EXPECT_EQ(scan_pci_functions({}, pci.reader(), &recs), 2) << "no slot known";
  EXPECT_EQ(builtin_board_slots(0x2105110Eu).size(), 2u);
  EXPECT_TRUE(builtin_board_slots(0x12345678u).empty());
}

TEST(PciDescribe, NamesClassesRangesAndStates) {
  torvex::testing::TempRoot root;
  root.write_file("/opt/torvex/server/etc/vqxbssa.txt",
                  "PCICLASS 02 00 00  Ethernet controller\n"
                  "PCIBOARD 8086100E  Gigabit NIC\n"
                  "PCISPECIAL 0E11B0F3 Remote Insight\n");
  BoardIdDb db("zagstdeqd", [](const std::string&) {});
  db.set_path("/opt/torvex/server/etc/vqxbssa.txt");

  // A record without a header stands for an empty slot; its subsystem bytes are 255, not 0.
  PciRecord empty;
  EXPECT_EQ(describe_pci(empty, db).name, "(Empty)");
  EXPECT_EQ(describe_pci(empty, db).subsystem_id, (std::array<std::uint8_t, 7>{255, 255, 255, 255, 255, 255, 255}));

  PciHeader h{};
  // Lets the test reuse one header with other identifiers; the rest of its bytes stay as set so
  // far.
  auto ids = [&](std::uint32_t v) { put32(h, 0, v); };
  h[0x04] = 0x02;
  h[0x0B] = 0x02;
  h[0x08] = 0x07;
  h[0x3C] = 0;
  put32(h, 0x14, 0xFEB00000);  // only the second base register
  put32(h, 0x30, 0xFEA00001);
  ids(0x12348086);
  auto d = describe_pci({0, 1, 0, 0, false, h}, db);
  EXPECT_EQ(d.name, "Ethernet controller") << "from PCICLASS";
  EXPECT_EQ(d.class_description, "Network controller - Ethernet controller");
  // The revision, 07h at offset 8, isn't part of the class code. The interrupt line of 0 is
  // reported as 255 below.
  EXPECT_EQ(d.class_code, (std::array<std::uint8_t, 4>{0, 0, 2, 0}));
  EXPECT_EQ(d.int_line, 255);
  // The second number is the kind of range, 3 for memory and 4 for the expansion ROM, whose enable
  // bit 0 is taken off the address.
  EXPECT_EQ(d.ranges, (std::vector<PciRange>{{0xFEB00000, 3}, {0xFEA00000, 4}}));
  // The database key is vendor first, so 0x100E8086 is looked up as 8086100E.
  ids(0x100E8086);
  EXPECT_EQ(describe_pci({0, 1, 0, 0, false, h}, db).name, "Gigabit NIC") << "PCIBOARD first";
  ids(0xB0F30E11);
  EXPECT_EQ(describe_pci({0, 1, 0, 0, true, h}, db).name, "Remote Insight") << "PCISPECIAL for a folded device";
  h[0x0B] = 0x12;
  ids(0x12348086);
  // No line covers class 12h, and 80861234 isn't a listed board, so a fixed text remains.
  EXPECT_EQ(describe_pci({0, 1, 0, 0, false, h}, db).name, "PCI DEVICE");
  EXPECT_EQ(describe_pci({0, 1, 0, 0, false, h}, db).class_description, "Device base class unknown");
  h[0x04] = 0x04;  // neither I/O nor memory space
  d = describe_pci({0, 1, 0, 0, false, h}, db);
  // With both spaces off the record carries no identity: the vendor is 0 although the header holds
  // 8086h.
  EXPECT_EQ(d.status, 3);
  EXPECT_EQ(d.class_description, "disabled");
  EXPECT_EQ(d.vendor_id, 0);

  struct Class { int base, sub; const char* text; } classes[] = {
      {0x00, 0x01, "Display controller - VGA compatible controller"},
      {0x00, 0x00, "Device base class unknown"},
      {0x06, 0x04, "PCI/PCI bridge"},
      {0x0C, 0x03, "Serial bus controller - USB"},
      {0x01, 0x42, "Mass Storage controller - Unknown Sub-class"},
  };
  for (const auto& c : classes) {
    const std::string t = pci_class_description(c.base, c.sub);
    EXPECT_NE(t.find(c.text), std::string::npos) << t;
  }
  // A set bit 0 means an I/O address and takes two low bits off, else four bits go: E001h becomes
  // E000h, 10h stays, and FFFFFFFFh becomes FFFFFFFCh. 3 and Eh end up as 0 and are dropped, like
  // the empty register. The ROM address has bit 0 clear, so it is not enabled and gives no range.
  const std::uint32_t bars[6] = {0xE001, 0x3, 0xE, 0x10, 0, 0xFFFFFFFF};  // 3 and Eh are too small
  EXPECT_EQ(bar_ranges(bars, 0x000C0000), (std::vector<PciRange>{{0xE000, 2}, {0x10, 3}, {0xFFFFFFFC, 2}}));
}

// ------------------------------------------------------------------ EISA configuration

TEST(EisaConfig, KeywordsSlotMapAndRevisions) {
  // The value is the word after the keyword, whether '=', ',' or ';' lies between. A keyword at
  // the end has an empty value, the same result as for a keyword that isn't there.
  EXPECT_EQ(eisa_keyword_value("SYS,ISA=MAP", "ISA"), "MAP");
  EXPECT_EQ(eisa_keyword_value("SYS,PCI;MAP,X", "PCI"), "MAP");
  EXPECT_EQ(eisa_keyword_value("SYS,ISA", "ISA"), "");
  EXPECT_EQ(eisa_keyword_value("ISA=ABCDEFGHIJKLMNOPQ", "ISA"), "ABCDEFGHIJKLMN") << "at most 14 characters";
  EXPECT_EQ(eisa_keyword_value("CPU,80486", "ISA"), "");

  // Slot 1 at its own position (type 0 + 2), slot 2 at position 5 (type 4 +
  // 2), slot 3 absent (E0h and above), slot 4 pointing past the table.
  std::uint8_t map[15];
  std::memset(map, 0xFF, sizeof map);
  // The top three bits are the type and the low five the position: 85h is type 4 at position 5.
  // Low bits of 0 stand for the slot's own position, as for slot 1, and E0h has 7 on top, which
  // means absent.
  map[0] = 0x00; map[1] = 0x85; map[2] = 0xE0; map[3] = 0x1F;
  const auto rows = eisa_slot_table(map, sizeof map);
  EXPECT_EQ(rows[0].type, 6);
  EXPECT_EQ(rows[1].physical, 1);
  EXPECT_EQ(rows[1].type, 2);
  EXPECT_EQ(rows[5].physical, 2);
  EXPECT_EQ(rows[5].type, 6);
  EXPECT_EQ(rows[3].type, 255);
  EXPECT_EQ(eisa_slot_table(nullptr, 0)[7].type, 255) << "without a map every expansion slot is absent";

  // The low byte splits into three bits and five: the upper part plus 1 is the number before the
  // point, the rest two hex digits. 20h is 1 + 1 = 2 and 00, 1Fh is 1 and 1f. A high byte of 2
  // gives no text.
  EXPECT_EQ(eisa_revision_text(0x0105), "1.05");
  EXPECT_EQ(eisa_revision_text(0x0120), "2.00");
  EXPECT_EQ(eisa_revision_text(0x011F), "1.1f");
  EXPECT_EQ(eisa_revision_text(0x0205), std::nullopt);

  // The PCI slot map: whole 3-byte entries inside the length byte's count
  // and the data given.
  const std::uint8_t pci_map[] = {7, 3, 0, 0x58, 4, 1, 0x0A, 9, 9};
  const auto slots = eisa_pci_map_slots(pci_map, sizeof pci_map);
  ASSERT_EQ(slots.size(), 2u);
  // The third byte packs device and function, five bits and three: 58h is device 11, function 0,
  // and 0Ah is device 1, function 2.
  EXPECT_EQ(std::tie(slots[0].slot, slots[0].bus, slots[0].device, slots[0].function), std::make_tuple(3, 0, 11, 0));
  EXPECT_EQ(std::tie(slots[1].slot, slots[1].bus, slots[1].device, slots[1].function), std::make_tuple(4, 1, 1, 2));
  // Four bytes of data hold the length and one entry, whatever the length byte says.
  EXPECT_EQ(eisa_pci_map_slots(pci_map, 4).size(), 1u);
  EXPECT_TRUE(eisa_pci_map_slots(pci_map, 0).empty());

  // The virtual board's name list.
  EXPECT_EQ(eisa_listed_name("NET,SLOT3->Dual Ethernet Board"), "Dual Ethernet Board");
  EXPECT_EQ(eisa_listed_name("NET,ETHERNET"), std::nullopt);
  // After 78 characters the '-' is the 79th and the '>' the 80th, so the arrow is cut in two and
  // not found.
  EXPECT_EQ(eisa_listed_name(std::string(78, 'x') + "->late"), std::nullopt) << "only the first 79 characters";
}

TEST(EisaConfig, FunctionEntriesBitByBitInsideTheRecord) {
  std::uint8_t r[kEisaRecordSize] = {};
  r[34] = 0x3F;  // type text, memory, interrupts, DMA, ports, initialisations
  std::memcpy(r + 35, "MSD,DSKCTL;CTL", 14);
  // An entry is 7 bytes: two of flags, a three-byte start, low byte first, in units of 256 bytes
  // (001000h is 1 MB = 1024 KB), and a two-byte size. Bit 7 of the first byte says that another
  // entry follows; the second entry has it clear and ends the list.
  const std::uint8_t mem[] = {0x80 | 0x20 | 0x08 | 0x02 | 0x01, 0x0D, 0x00, 0x10, 0x00, 0x02, 0x00,  // 1 MB at 1 MB
                              0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00};
  std::memcpy(r + 115, mem, sizeof mem);
  // Interrupt entries take two bytes and use bit 7 for more and bit 6 for shared: number 11 at 178
  // and 5 at 180. The ports at 200 do the same in three bytes.
  r[178] = 0x80 | 0x40 | 0x20 | 0x0B;
  r[180] = 0x05;
  r[192] = 0x40 | 0x05;
  r[193] = 0x34;
  r[200] = 0x80 | 0x07;
  r[201] = 0x00; r[202] = 0x03;
  r[203] = 0x40 | 0x01;
  r[204] = 0x80; r[205] = 0x03;
  // This entry is 7 bytes because its mask flag is set: one of flags, then address 0064h, value
  // 1234h and mask 00FFh as words. The next one therefore starts at 260 + 7 = 267.
  r[260] = 0x80 | 0x04 | 0x01;  // word with a mask
  r[261] = 0x64; r[262] = 0x00; r[263] = 0x34; r[264] = 0x12; r[265] = 0xFF; r[266] = 0x00;
  r[267] = 0x03;  // width 3 ends the list
  const EisaFunction f = decode_eisa_function(r);
  EXPECT_EQ(f.type_text, "MSD,DSKCTL;CTL");
  ASSERT_EQ(f.memory.size(), 2u);
  EXPECT_EQ(f.memory[0].start_kb, 1024u);
  EXPECT_EQ(f.memory[0].size_kb, 2048u);
  EXPECT_EQ(f.memory[0].share, 2);
  EXPECT_EQ(f.memory[0].type, 2);
  EXPECT_EQ(f.memory[0].cache, 2);
  EXPECT_EQ(f.memory[0].access, 2);
  EXPECT_EQ(f.memory[0].decode, 3);
  EXPECT_EQ(f.memory[0].data_size, 1);
  EXPECT_EQ(f.memory[1].size_kb, 0x40u * 1024u);
  ASSERT_EQ(f.irqs.size(), 2u);
  EXPECT_EQ(f.irqs[0].number, 11);
  EXPECT_EQ(f.irqs[0].share, 2);
  EXPECT_EQ(f.irqs[0].trigger, 2);
  EXPECT_EQ(f.irqs[1].number, 5);
  ASSERT_EQ(f.dmas.size(), 1u);
  EXPECT_EQ(f.dmas[0].channel, 5);
  EXPECT_EQ(f.dmas[0].timing, 4);
  EXPECT_EQ(f.dmas[0].transfer, 16);
  EXPECT_EQ(f.dmas[0].transfer_count, 2);
  ASSERT_EQ(f.ports.size(), 2u);
  EXPECT_EQ(f.ports[0].address, 0x300);
  EXPECT_EQ(f.ports[0].size, 7);
  EXPECT_EQ(f.ports[1].share, 2);
  ASSERT_EQ(f.inits.size(), 1u);
  EXPECT_EQ(f.inits[0].use_mask, 2);
  EXPECT_EQ(f.inits[0].access, 2);
  EXPECT_EQ(f.inits[0].address, 0x64);
  EXPECT_EQ(f.inits[0].value, 0x1234u);
  EXPECT_EQ(f.inits[0].mask, 0xFFu);

  // Every entry says "more": each list stops at its area's end.
  std::uint8_t all[kEisaRecordSize];
  std::memset(all, 0xFF, sizeof all);
  all[34] = 0x3E;
  const EisaFunction g = decode_eisa_function(all);
  // The limits follow from the area sizes: 63 bytes from 115 hold 9 entries of 7, 14 from 178 hold
  // 7 of 2, 8 from 192 hold 4 of 2 and 60 from 200 hold 20 of 3.
  EXPECT_EQ(g.memory.size(), 9u);
  EXPECT_EQ(g.irqs.size(), 7u);
  EXPECT_EQ(g.dmas.size(), 4u);
  EXPECT_EQ(g.ports.size(), 20u);
  EXPECT_TRUE(g.inits.empty()) << "width 3 ends the list";

  // Free-form data excludes the other lists and stays inside the record.
  std::uint8_t ff[kEisaRecordSize] = {};
  // Bit 1 asks for memory entries as well, but bit 6, free-form data, takes precedence.
  ff[34] = 0x40 | 0x02;
  ff[115] = 250;
  const EisaFunction h = decode_eisa_function(ff);
  // The length byte says 250, and the data is cut where the record ends.
  EXPECT_EQ(h.free_form.size(), kEisaRecordSize - 115);
  EXPECT_TRUE(h.memory.empty());
}

TEST(BoardRevisions, EntriesNamesAndDates) {
  std::vector<std::uint8_t> t(12, 0);
  // The date is a 24-bit number, low byte first, 182C21h: bits 5-9 are day 1, bits 10-13 month 11
  // and the bits from 14 up year 96.
  t[9] = 0x21; t[10] = 0x2C; t[11] = 0x18;
  // The first byte of an entry is its length, by which the walk steps on to the next.
  auto entry = [&](std::vector<std::uint8_t> e) { t.insert(t.end(), e.begin(), e.end()); };
  entry({6, 'S', 'Y', 0, 0, 0x23});
  entry({6, 'S', 2, 0, 0, 0x00});
  entry({6, 'P', 1, 0, 0x20, 0x41});
  entry({6, 'M', 2, 0, 0xF0, 0x1F});
  entry({6, 'X', 'A', 0, 0x30, 0x02});
  entry({0, 'S', 3, 0, 0, 0});  // a zero length ends the walk
  // Well formed, but behind the zero length, so it must not show up.
  entry({6, 'S', 4, 0, 0, 0});
  // Set after the entries are in, because it holds the total length.
  t[8] = static_cast<std::uint8_t>(t.size());
  const auto b = board_revision_entries(t.data(), t.size());
  struct Want { int slot; const char* name; const char* rev; } want[] = {
      {0, "System Board", "C ver 5"}, {2, "Slot 2", "  ver 1"}, {2, "Processor 1", "A ver 2"},
      {-1, "Memory 2", "AL ver 1"},    {3, "XA", "B ver 1"},  // F0h / 16 rounds toward zero
  };
  ASSERT_EQ(b.size(), std::size(want));
  // The slot comes from the fifth byte divided by 16, so 20h gives 2, and F0h, taken as -16, gives
  // -1. The entry for slot 2 has 0 there and takes its own number instead.
  for (std::size_t i = 0; i < b.size(); ++i) {
    EXPECT_EQ(b[i].slot, want[i].slot) << i;
    EXPECT_EQ(b[i].name, want[i].name) << i;
    EXPECT_EQ(b[i].current, want[i].rev) << i;
  }
  EXPECT_EQ(board_revision_date(t.data(), t.size()), "11/01/96");
  // The upper bits of the year sit in this byte: 18h x 4 = 96 before, 1Ch x 4 = 112 now.
  t[11] = 0x1C;  // year 112
  EXPECT_EQ(board_revision_date(t.data(), t.size()), "11/01/12") << "written modulo 100";
}

}  // namespace
}  // namespace zagstdeqd
