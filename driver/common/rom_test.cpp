// ROM interface discovery over memory images.
#include "driver/common/rom.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "driver/common/osc.h"
#include "driver/testing/fixture.h"

namespace vqxasm {
namespace {

// Runs ROM discovery against a memory image in which calls into the ROM and port reads are
// answered by lambdas. The RomImage constructor lays out a ROM that passes discovery, and a test
// then adds, replaces or erases a piece before calling discover(). The checks read the filled
// record, the global directory array, and the logs of ROM calls and ports. Most cases end with
// release_and_check(), which proves that mappings and heap copies are given back, after failed
// discoveries as well.
constexpr std::uint32_t kDirectoryHeader = 0xFD6A0;
constexpr std::uint32_t kDirectoryEntry = 0xFD6B0;

// Reads exactly four bytes in host order, which is how the id appears in EAX, so s must hold at
// least four characters.
std::uint32_t service_id(const char* s) {
  std::uint32_t v;
  std::memcpy(&v, s, 4);
  return v;
}

// A server ROM laid out in an image: a BIOS32 directory answering the
// services put into it, the PCI BIOS, and whatever a case adds.
class RomImage {
 public:
  RomImage() {
    // Stands in for executing ROM code. The address is logged before it is judged, so calls that
    // end in -2 are recorded too. The lambda captures this, so the RomImage must stay where it was
    // built.
    m().rom = [this](std::uint64_t entry, torvex::bios::Regs& r, std::uint32_t, std::uint32_t) {
      calls.push_back(entry);
      // All directories share one service map; a test with several of them gets the same answers
      // from each.
      if (directories.count(entry) != 0) {
        auto it = services.find(r.eax);
        if (it == services.end()) {
          // BIOS32 reports its status in AL: 0x80 means the service is not present, 0 means the
          // base, length and offset follow in EBX, ECX and EDX.
          r.eax = (r.eax & ~0xFFu) | 0x80;
        } else {
          r.eax &= ~0xFFu;
          r.ebx = it->second.base;
          r.ecx = it->second.length;
          r.edx = it->second.offset;
        }
        return 0;
      }
      if (entry == kPciEntry) {
        // The mask drops bit 7 of AL, so the 16-bit form 0xB101 and the 32-bit form 0xB181 of the
        // PCI BIOS presence check both match.
        const bool present = (r.eax & 0xFF7F) == 0xB101 && pci_present;
        r.eax = present ? 0x0001 : 0x8100;
        // A recognisable value that the first test expects back in pci_bios_segment.
        r.es = 0x1234;
        return 0;
      }
      return -2;
    };
    m().in = [this](std::uint16_t port, int) -> std::uint32_t {
      ports_read.push_back(port);
      // Other ports read as all ones, as they do when no device answers.
      return port == 0xC80 ? 0x004A110E : 0xFFFFFFFF;
    };
    directory(kDirectoryHeader, kDirectoryEntry, 1);
    put(0xFFFEA, "TORVEX");
    // Base plus offset, 0xF0000 + 0xE1A0, must equal kPciEntry (0xFE1A0), or the handler would not
    // recognise the call.
    service("$PCI", 0xF0000, 0x10000, 0xE1A0);
    // The end signature starts at 9 and takes 7 bytes, which gives the 16-byte length declared for
    // the service on the next line.
    table(0xE4000, "$SHF", "$ENDSHF", 9);
    service("$SHF", 0xE4000, 16, 0);
    service("$EVT", 0xE6000, 0x2000, 0);
    put(0xE6000, "EVT code");
  }

  torvex::kernel::ImageMachine& m() { return k.machine; }
  void put(std::uint32_t at, const std::string& bytes) { m().put(at, bytes); }
  void put(std::uint32_t at, const std::vector<std::uint8_t>& bytes) { m().put(at, bytes.data(), bytes.size()); }
  void service(const char* id, std::uint32_t base, std::uint32_t length, std::uint32_t offset) {
    services[service_id(id)] = {base, length, offset};
  }
  // A "_32_" header (length in paragraphs) with a right checksum.
  void directory(std::uint32_t at, std::uint32_t entry, std::uint8_t paragraphs) {
    std::vector<std::uint8_t> h(16, 0);
    std::memcpy(h.data(), "_32_", 4);
    std::memcpy(h.data() + 4, &entry, 4);
    h[9] = paragraphs;
    std::uint8_t sum = 0;
    for (auto b : h) sum = static_cast<std::uint8_t>(sum + b);
    // The sum is taken while this byte is still 0; storing its negative makes the 16 header bytes
    // add up to 0 modulo 256.
    h[10] = static_cast<std::uint8_t>(-sum);
    put(at, h);
    directories[entry] = true;
  }
  // A table: signature, revision bytes, u16 end offset, then the end signature.
  void table(std::uint32_t at, const char* sig, const char* end_sig, std::uint16_t end) {
    // Seven extra bytes hold the end signature, so end_sig needs at least seven characters, and
    // end must be 8 or more to stay clear of the offset field at 6.
    std::vector<std::uint8_t> t(end + 7u, 0);
    std::memcpy(t.data(), sig, 4);
    t[5] = 1;
    std::memcpy(t.data() + 6, &end, 2);
    std::memcpy(t.data() + end, end_sig, 7);
    put(at, t);
  }
  std::uint8_t discover() { return kasmrom_init_interfaces(k.instance); }
  RomInterfaces& rom() { return *k.instance->rom; }
  // Use counts must be back at 0 and the heap at its starting size, so a single forgotten unmap or
  // free fails the test.
  void release_and_check() {
    kasmrom_release_interfaces(k.instance);
    for (auto& e : k.instance->os_data->mappings) EXPECT_EQ(e.use_count, 0u) << std::hex << e.phys;
    EXPECT_EQ(torvex::kernel::allocated_bytes(), base_bytes) << "every copy is freed";
  }

  static constexpr std::uint32_t kPciEntry = 0xFE1A0;
  testing::ImageKernel k;
  // Declared after k because members are initialised in order: what the fixture itself allocates
  // then belongs to the baseline.
  std::size_t base_bytes = torvex::kernel::allocated_bytes();
  struct Svc {
    std::uint32_t base, length, offset;
  };
  std::map<std::uint32_t, Svc> services;
  std::map<std::uint64_t, bool> directories;
  std::vector<std::uint64_t> calls;
  std::vector<std::uint16_t> ports_read;
  bool pci_present = true;
};

TEST(RomDiscovery, FirstGenerationRomWithEveryOptionalTable) {
  RomImage t;
  t.service("$CRU", 0xE8000, 0x800, 0);
  t.table(0xE9000, "$SHP", "$ENDSHP", 20);
  t.service("$SHP", 0xE9000, 27, 0);
  t.put(0xF2000, "_SM_");
  // After the id "$SIT" the bytes 00 81 0F 00 are the little-endian address 0x000F8100, where the
  // next line puts the table.
  t.put(0xF2100, std::vector<std::uint8_t>{'3', '2', 'O', 'S', 1, '$', 'S', 'I', 'T', 0x00, 0x81, 0x0F, 0, 0x20, 0});
  t.put(0xF8100, "!SIT");
  ASSERT_EQ(t.discover(), 0);
  RomInterfaces& r = t.rom();
  EXPECT_EQ(gulTotalBIOS32SDsFound, 1u);
  EXPECT_EQ(r.table_flags, kTableShaft | kTablePatch | kTableSmbios);
  EXPECT_EQ(r.shaft_size, 2048u) << "a 16-byte table is raised to 1024, plus 1024 spare";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r.shaft_copy), 4), "$SHF");
  EXPECT_EQ(r.patch_size, 27u) << "the patch table is copied as declared";
  EXPECT_EQ(r.evt_length, 8192u) << "the service length is raised to 8192";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r.evt_copy), 8), "EVT code");
  EXPECT_EQ(r.cru_length, 0x800u);
  EXPECT_EQ(r.pci_bios_segment, 0x1234u);
  EXPECT_NE(r.int15_entry, nullptr);
  // 0xFF859 is F000:F859, the fixed INT 15h entry point of IBM-compatible BIOSes.
  EXPECT_EQ(torvex::kernel::virt_to_phys_mapped(r.int15_entry), 0xFF859u);
  EXPECT_EQ(r.rom_flags, 0);
  EXPECT_EQ(r.system_id, 0x004A110Eu) << "from port 0xC80";
  EXPECT_EQ(r.ext_table_address, 0xF2100u);
  EXPECT_EQ(r.sit_address, 0xF8100u) << "the extension table's $SIT entry";
  EXPECT_EQ(r.sit_from_ext_table, 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r.smbios_entry_point), 4), "_SM_");
  // A call into the heap copy of the event-log service reaches the ROM.
  t.calls.clear();
  RomCallRegs regs;
  OSC_MakeRomCall(&regs, r.evt_copy, kRomCallDirect);
  EXPECT_EQ(t.calls, std::vector<std::uint64_t>{0xE6000});
  t.release_and_check();
}

// Each case spoils one thing in an otherwise working image, so the failure can be traced to that
// step.
TEST(RomDiscovery, RequiredStepsFailInOrder) {
  struct Case {
    const char* what;
    std::function<void(RomImage&)> spoil;
  } cases[] = {
      {"no maker signature", [](RomImage& t) { t.put(0xFFFEA, std::string(6, '\0')); }},
      {"no BIOS32 directory", [](RomImage& t) { t.put(kDirectoryHeader, std::string(4, '\0')); }},
      {"a header whose length byte is 16 sums no bytes",
       [](RomImage& t) { t.directory(kDirectoryHeader, kDirectoryEntry, 16); }},
      {"no SHAFT table", [](RomImage& t) { t.services.erase(service_id("$SHF")); }},
      {"no event-log service", [](RomImage& t) { t.services.erase(service_id("$EVT")); }},
      {"no PCI BIOS", [](RomImage& t) { t.services.erase(service_id("$PCI")); }},
      {"PCI BIOS not present", [](RomImage& t) { t.pci_present = false; }},
      {"$EVS without the virtual EISA id", [](RomImage& t) { t.service("$EVS", 0xEA000, 16, 0); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    RomImage t;
    c.spoil(t);
    EXPECT_EQ(t.discover(), 1);
    t.release_and_check();
  }
  RomImage t;
  t.pci_present = false;
  t.discover();
  EXPECT_NE(t.k.kern_log().find("PCI BIOS is not detected!"), std::string::npos);
}

TEST(RomDiscovery, DirectoriesInTheFirstTwoRangesOnly) {
  RomImage t;
  t.directory(0xE1000, 0xE1010, 1);
  // A third directory, outside the searched ranges: the count stays 2, with 0xFD6A0 found first
  // and 0xE1000 in slot 1.
  t.directory(0xD1000, 0xD1010, 1);
  ASSERT_EQ(t.discover(), 0);
  EXPECT_EQ(gulTotalBIOS32SDsFound, 2u);
  EXPECT_EQ(Bios32SDArray[1].page_base, 0xE1000u);
  t.release_and_check();
}

TEST(RomDiscovery, TableFoundBySignatureWhenTheDirectoryAnswersZero) {
  RomImage t;
  // The service is still reported as present, but with zeros; erasing it would answer 0x80 and
  // make discovery fail instead.
  t.service("$SHF", 0, 0, 0);
  std::vector<std::uint8_t> bytes(300 + 7, 0xAB);
  std::memcpy(bytes.data(), "$SHF", 4);
  // The end offset 300 is 0x012C, stored low byte first as 0x2C, 0x01. With the 7-byte end
  // signature the table takes 307 bytes, which is raised to 1024.
  bytes[6] = 300 & 0xFF;
  bytes[7] = 300 >> 8;
  std::memcpy(bytes.data() + 300, "$ENDSHF", 7);
  t.put(0xC9000, bytes);
  t.put(0xC9000 + 307, std::vector<std::uint8_t>(2000, 0xCD));  // ROM bytes after the table
  ASSERT_EQ(t.discover(), 0);
  RomInterfaces& r = t.rom();
  EXPECT_EQ(r.shaft_size, 2048u);
  EXPECT_EQ(r.shaft_copy[299], 0xAB);
  EXPECT_EQ(r.shaft_copy[1023], 0xCD) << "the first 1024 bytes come from the ROM";
  EXPECT_EQ(r.shaft_copy[1024], 0) << "the spare room is zero";
  t.release_and_check();
}

TEST(RomDiscovery, OnlyMappedBytesAreCopied) {
  RomImage t;
  // The directory's length covers 16 bytes of a table that declares 1200.
  std::vector<std::uint8_t> bytes(16, 0x11);
  std::memcpy(bytes.data(), "$SHF", 4);
  bytes[6] = 1200 & 0xFF;
  bytes[7] = 1200 >> 8;
  t.put(0xE4000, bytes);
  // A different filler behind the 16 declared bytes, so that reading too far would show up as 0xEE
  // in the copy.
  t.put(0xE4010, std::vector<std::uint8_t>(1300, 0xEE));
  ASSERT_EQ(t.discover(), 0);
  // 1200 + 7 is already above 1024, so the size is not raised and just the spare 1024 is added:
  // 2231.
  EXPECT_EQ(t.rom().shaft_size, 1207u + 1024u);
  EXPECT_EQ(t.rom().shaft_copy[15], 0x11);
  EXPECT_EQ(t.rom().shaft_copy[16], 0) << "beyond the mapped window nothing is read";
  t.release_and_check();
}

TEST(RomDiscovery, SecondGenerationPathThroughEvs) {
  RomImage t;
  t.service("$EVS", 0xEA000, 16, 0);
  // The four bytes after '$' read little-endian as 0x024B110E, the system id expected below in
  // place of the port value.
  t.put(0xEB000, std::vector<std::uint8_t>{'$', 0x0E, 0x11, 0x4B, 0x02});
  ASSERT_EQ(t.discover(), 0);
  RomInterfaces& r = t.rom();
  EXPECT_EQ(torvex::kernel::virt_to_phys_mapped(r.evs_entry), 0xEA000u);
  EXPECT_EQ(r.int15_entry, nullptr) << "no INT 15h search";
  EXPECT_EQ(std::count(t.ports_read.begin(), t.ports_read.end(), 0xC80), 0) << "no port 0xC80 read";
  EXPECT_EQ(r.system_id, 0x024B110Eu);
  t.release_and_check();
}

TEST(RomDiscovery, ClmServesAsTheInt15EntryWithoutEvs) {
  RomImage t;
  t.service("$CLM", 0xEA000, 16, 0x20);
  ASSERT_EQ(t.discover(), 0);
  RomInterfaces& r = t.rom();
  EXPECT_EQ(r.rom_flags & 1, 1);
  EXPECT_EQ(torvex::kernel::virt_to_phys_mapped(r.int15_entry), 0xEA020u);
  // Not the 16 bytes declared for the service: the length is 0xFFFF when "$CLM" serves as the
  // entry.
  EXPECT_EQ(r.int15_length, 0xFFFFu);
  EXPECT_EQ(r.system_id, 0x004A110Eu) << "from port 0xC80";
  t.release_and_check();
}

TEST(RomDiscovery, SmbiosAndSitStayInsideTheirWindows) {
  struct Case {
    const char* what;
    std::uint32_t smbios_at;
    bool smbios;
    std::uint16_t sit_offset;
    bool sit;
  } cases[] = {
      {"entry point with a bad checksum is accepted; table by pointer", 0xF3000, true, 0x8100, true},
      {"entry point running past the window", 0xFFFF0, false, 0xFFFE, false},
      {"E segment entry point", 0xEF000, true, 0x0000, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    RomImage t;
    // At 0xFFFF0 only 16 bytes remain below 1 MB, too few for the 31-byte entry point, so that
    // case must not be detected.
    t.put(c.smbios_at, "_SM_\x77");
    std::vector<std::uint8_t> pointer = {static_cast<std::uint8_t>(c.sit_offset), static_cast<std::uint8_t>(c.sit_offset >> 8)};
    // The word at 0xF8026 is an offset into the F segment: 0x8100 leads to 0xF8100, and 0 means
    // there is no table.
    t.put(0xF8026, pointer);
    // Offset 0xFFFE leaves two bytes below 1 MB, too few for a four-byte signature, so a shortened
    // one is written there and must not be accepted.
    if (c.sit_offset != 0) t.put(0xF0000 + c.sit_offset, std::string("!SI", c.sit_offset == 0xFFFE ? 2 : 3) + "T");
    ASSERT_EQ(t.discover(), 0);
    EXPECT_EQ((t.rom().table_flags & kTableSmbios) != 0, c.smbios);
    EXPECT_EQ(t.rom().sit_address != 0, c.sit);
    if (c.sit) {
      EXPECT_EQ(t.rom().sit_address, 0xF0000u + c.sit_offset);
      EXPECT_EQ(t.rom().sit_from_ext_table, 0);
    }
    t.release_and_check();
  }
}

TEST(RomHelpers, ChecksumAndSignatureSearch) {
  // 1 + 2 + 0xFD is 0x100, which is 0 in a byte.
  const std::uint8_t zero_sum[] = {1, 2, 0xFD};
  EXPECT_EQ(kasmrom_VerifyChecksum(zero_sum, 3), 1);
  EXPECT_EQ(kasmrom_VerifyChecksum(zero_sum, 0), 0);
  EXPECT_EQ(kasmrom_VerifyChecksum(zero_sum, 256), 0) << "256 is taken as 0";
  const std::uint8_t buf[] = {'x', '$', 'S', 'H', 'F', 'y'};
  // Starts at a value no match in a six-byte buffer could give, so the 1 checked below must have
  // been written by the search.
  std::uint32_t at = 99;
  EXPECT_EQ(kasmrom_FindSignature(&at, "$SHF", 4, buf, sizeof buf), 0);
  EXPECT_EQ(at, 1u);
  EXPECT_EQ(kasmrom_FindSignature(&at, "$", 1, buf, sizeof buf), 1) << "one-byte signatures are refused";
  EXPECT_EQ(kasmrom_FindSignature(&at, "x$SHFy", 6, buf, sizeof buf), 1) << "as long as the buffer";
  EXPECT_EQ(kasmrom_FindSignature(nullptr, "$S", 2, buf, sizeof buf), 1);
  EXPECT_EQ(kasmrom_FindSignature(&at, "zz", 2, buf, sizeof buf), 1);
}

}  // namespace
}  // namespace vqxasm
