#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/testing/temp_root.h"
#include "server/agents/zagstdeqd/stdeq_appliance.h"
#include "server/agents/zagstdeqd/stdeq_boardid.h"
#include "server/agents/zagstdeqd/stdeq_smbios.h"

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
  std::vector<std::string> log;
  BoardIdDb db{"zagstdeqd", [this](const std::string& line) { log.push_back(line); }};
};

TEST_F(BoardIds, NamesWithPrefixKeysFirstLineAndCompanyFallback) {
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
    int found = -1;
    EXPECT_EQ(db.name(c.section, c.id, &found), c.name) << c.id;
    EXPECT_EQ(found, c.found) << c.id;
  }
  EXPECT_EQ(db.machine_name("VQX0501", "ANY0001"), "Stalwyne W5");  // VQX???? matches any
  EXPECT_EQ(db.machine_name("VQX0601", "VQX0602"), "Stalwyne W6");
  EXPECT_EQ(db.machine_name("VQX0601", "VQX0603"), "VQX0601 - Torvex Corporation");
  char out[80];
  EXPECT_EQ(db.pcidevice_board_name("1AF4A0F7", nullptr, out, sizeof out), 0);
  EXPECT_STREQ(out, "Host bridge");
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
  char out[8];
  EXPECT_EQ(db.pcispecial("8086122D", out, sizeof out), 0);
  EXPECT_STREQ(out, "Special");
  EXPECT_EQ(db.pcispecial("80861230", out, sizeof out), -1);
}

TEST_F(BoardIds, MissingFileLogsEachLookupAndFallsBack) {
  db.set_path("/opt/torvex/server/etc/missing.txt");
  int found = -1;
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
  EXPECT_EQ(eisa_id_text(0x34124304u), "ABC1234");
}

// ------------------------------------------------------------------ appliance file

TEST(ApplianceFile, CompletenessQuotesAndComments) {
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
  EXPECT_EQ(info.value("ProductID"), std::nullopt);
  EXPECT_EQ(log, (std::vector<std::string>{"init_appliance: unrecognized token Colour\n"}));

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
    if (!c.complete) {
      EXPECT_EQ(i.value("ProductName"), std::nullopt);
    }
  }
}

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

// One structure: type, handle, the formatted bytes after the 4-byte header,
// and its strings.
Bytes structure(std::uint8_t type, std::uint16_t handle, Bytes body, std::vector<std::string> strings = {}) {
  Bytes s(4 + body.size());
  s[0] = type;
  s[1] = static_cast<std::uint8_t>(4 + body.size());
  s[2] = static_cast<std::uint8_t>(handle);
  s[3] = static_cast<std::uint8_t>(handle >> 8);
  std::copy(body.begin(), body.end(), s.begin() + 4);
  for (const auto& t : strings) {
    s.insert(s.end(), t.begin(), t.end());
    s.push_back(0);
  }
  if (strings.empty()) s.push_back(0);
  s.push_back(0);
  return s;
}

Bytes table_of(const std::vector<Bytes>& structures) {
  Bytes t;
  for (const auto& s : structures) t.insert(t.end(), s.begin(), s.end());
  return t;
}

void put16(Bytes& b, std::size_t off, std::uint16_t v) {
  if (b.size() < off + 2) b.resize(off + 2);
  b[off] = static_cast<std::uint8_t>(v);
  b[off + 1] = static_cast<std::uint8_t>(v >> 8);
}

// A type-4 body (offsets relative to the structure start, minus 4).
Bytes processor(std::uint8_t family, std::uint8_t status, std::uint16_t mhz, std::uint16_t l2, std::uint16_t l3,
                std::uint8_t socket_string = 1, std::uint8_t version_string = 2) {
  Bytes b(0x20 - 4, 0);
  b[0x04 - 4] = socket_string;
  b[0x05 - 4] = 3;  // central processor
  b[0x06 - 4] = family;
  b[0x07 - 4] = version_string;
  b[0x08 - 4] = 0x0A;  // step
  put16(b, 0x12 - 4, 133);
  put16(b, 0x16 - 4, mhz);
  b[0x18 - 4] = status;
  put16(b, 0x1C - 4, l2);
  put16(b, 0x1E - 4, l3);
  return b;
}

Bytes cache(std::uint16_t config, std::uint16_t installed, std::uint8_t speed) {
  Bytes b(0x10 - 4, 0);
  put16(b, 0x05 - 4, config);
  put16(b, 0x09 - 4, installed);
  b[0x0F - 4] = speed;
  return b;
}

TEST(SmbiosTable, EntryPointRules) {
  Bytes mem(0x100000, 0);
  const Bytes t = table_of({structure(0, 0, {1, 2, 0, 0xE0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {"TORVEX", "04/01/2002"})});
  std::memcpy(mem.data() + 0x9F000, t.data(), t.size());
  auto entry = [&](std::size_t at, int major, int minor, bool good_sum) {
    std::uint8_t* e = mem.data() + at;
    std::memset(e, 0, 0x1F);
    std::memcpy(e, "_SM_", 4);
    e[5] = 0x1F;
    e[6] = static_cast<std::uint8_t>(major);
    e[7] = static_cast<std::uint8_t>(minor);
    e[0x16] = static_cast<std::uint8_t>(t.size());
    e[0x18] = 0x00; e[0x19] = 0xF0; e[0x1A] = 0x09;  // 9F000h
    e[0x1C] = 1;
    e[0x1E] = 0x23;
    std::uint8_t sum = 0;
    for (int i = 0; i < 0x1F; ++i) sum = static_cast<std::uint8_t>(sum + e[i]);
    e[4] = static_cast<std::uint8_t>(-sum + (good_sum ? 0 : 1));
  };
  PhysRead read = [&](std::uint32_t at, std::size_t n, std::uint8_t* out) {
    if (at + n > mem.size()) return false;
    std::memcpy(out, mem.data() + at, n);
    return true;
  };
  entry(0xF0010, 2, 0, true);   // version 2.0: ignored
  entry(0xF0020, 2, 3, false);  // bad checksum
  entry(0xF0038, 2, 3, true);   // not on a 16-byte boundary
  Smbios s;
  EXPECT_FALSE(s.load(read));
  EXPECT_FALSE(s.present());
  entry(0xF0040, 2, 3, true);
  ASSERT_TRUE(s.load(read));
  EXPECT_EQ(s.address(), 0x9F000u);
  EXPECT_EQ(s.revision(), 0x23);
  auto bios = s.find(0, 0);
  ASSERT_TRUE(bios);
  EXPECT_EQ(s.string_at(*bios, 4), "TORVEX");
  EXPECT_EQ(s.string(*bios, 2), "04/01/2002");
  EXPECT_EQ(s.string(*bios, 3), std::nullopt);
  EXPECT_EQ(s.string(*bios, 0), std::nullopt);

  std::vector<std::string> notes;
  PhysRead broken = [](std::uint32_t, std::size_t, std::uint8_t*) { return false; };
  EXPECT_FALSE(s.load(broken, [&](const std::string& n) { notes.push_back(n); }));
  EXPECT_EQ(notes, (std::vector<std::string>{"ReadPhysMem failed\n"}));
}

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
  auto device = [](std::uint16_t array, std::uint16_t size, std::uint8_t form, std::uint16_t detail, std::uint16_t mhz) {
    Bytes b(0x17 - 4, 0);
    put16(b, 0x04 - 4, array);
    put16(b, 0x0C - 4, size);
    b[0x0E - 4] = form;
    b[0x10 - 4] = 1;
    put16(b, 0x13 - 4, detail);
    put16(b, 0x15 - 4, mhz);
    return b;
  };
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
  ASSERT_EQ(m.size(), 3u);
  struct Want { int board, module, size, type, speed, technology; } want[] = {
      {3, 4, 1024, 8, 7, 5}, {7, 8, 1048576, 9, 0, 2}, {1, 9, 524288, 1, 10, 3}};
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
  t.resize(t.size() - 1);
  s.load_table(t);
  auto ids = s.chassis_ids();
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->first, "SN-1");
  EXPECT_EQ(ids->second, "");
  EXPECT_EQ(chassis_form_factor(s.u8(*s.find(3, 0), 5)), 7);
  ASSERT_TRUE(s.find(9, 0));
  EXPECT_FALSE(s.next(s.find(9, 0)));
  EXPECT_TRUE(s.pci_slot(7));
  EXPECT_FALSE(s.pci_slot(8));
  s.load_table({3, 2, 0, 0});  // length below the header
  EXPECT_FALSE(s.find(3, 0));
}

TEST(SmbiosText, KeywordsFamiliesAndChassisTypes) {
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
  const std::uint8_t rom[] = {0x24, 0x0E, 0x11, 0x34, 0x12};
  std::memcpy(mem.data() + 0xF1000, rom, 5);
  ASSERT_TRUE(find_board_marker(read, &v));
  EXPECT_EQ(v, 0x1234);
  const std::uint8_t option[] = {0x24, 0x0E, 0x11, 0x78, 0x56};
  std::memcpy(mem.data() + 0xD0000, option, 5);
  ASSERT_TRUE(find_board_marker(read, &v));
  EXPECT_EQ(v, 0x5678);
}

}  // namespace
}  // namespace zagstdeqd
