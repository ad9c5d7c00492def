#include "platform/iml/iml_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace torvex::iml {
namespace {

class Bytes : public Memory {
 public:
  std::uint8_t get(std::uint16_t a) override { return m[a]; }
  void put(std::uint16_t a, std::uint8_t v) override { m[a] = v; }
  std::array<std::uint8_t, 0x10000> m{};
};

std::vector<std::uint8_t> entry(std::uint16_t length, std::uint16_t cls, std::uint16_t code, std::uint8_t fill = 0,
                                std::uint8_t hour = 5) {
  // The head's fields are written whole, then the entry is cut to its length
  // (a head-only entry is shorter than the fields set here).
  std::vector<std::uint8_t> e(std::max<std::size_t>(length, 28), 0);
  e[0] = static_cast<std::uint8_t>(length);
  e[1] = static_cast<std::uint8_t>(length >> 8);
  e[6] = 1;
  e[7] = 9;
  e[8] = static_cast<std::uint8_t>(cls);
  e[10] = static_cast<std::uint8_t>(code);
  e[12] = 20;
  e[13] = 26;
  e[14] = 12;
  e[15] = 14;
  e[16] = hour;
  e[24] = 1;
  for (std::size_t k = 28; k < e.size(); ++k) e[k] = fill;
  e.resize(length);
  return e;
}

std::uint32_t u32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24; }

struct Log : ::testing::Test {
  Bytes mem;
  Store store{mem, 0x100, 0x100 + kHeaderSize + 1000};

  void SetUp() override { store.clear(true); }

  Regs call(std::uint32_t function, std::vector<std::uint8_t>& buffer, std::uint32_t ebx = 0, std::uint32_t edx = 0,
            std::uint32_t ecx = 0xFFFFFFFF) {
    Regs r;
    r.eax = function;
    r.ebx = ebx;
    r.ecx = ecx == 0xFFFFFFFF ? static_cast<std::uint32_t>(buffer.size()) : ecx;
    r.edx = edx;
    r.buffer = buffer.data();
    r.buffer_size = static_cast<std::uint32_t>(buffer.size());
    store.call(r);
    return r;
  }
  std::uint32_t add(std::vector<std::uint8_t> e, std::uint32_t flags = 0) {
    Regs r = call(0xE800, e, flags);
    EXPECT_EQ(r.status, kDone);
    return r.edx;
  }
};

TEST_F(Log, AddReadModifyClearAndReadEntire) {
  EXPECT_EQ(add(entry(40, 2, 1)), 0u);
  EXPECT_EQ(add(entry(33, 11, 6)), 1u);
  std::vector<std::uint8_t> buf(300);
  Regs r = call(0xE801, buf, 0, 1, 300);
  ASSERT_EQ(r.status, kDone);
  EXPECT_EQ(r.ecx, 33u);
  EXPECT_EQ(r.edx, 1u);
  EXPECT_EQ(buf[8], 11);
  // A buffer too small answers the length needed.
  std::vector<std::uint8_t> small(10);
  r = call(0xE801, small, 0, 0, 10);
  EXPECT_EQ(r.status, kBadLength);
  EXPECT_EQ(r.ecx, 40u);
  // Past the newest: not found.
  EXPECT_EQ(call(0xE801, buf, 0, 2, 300).status, kNotFound);

  auto changed = entry(40, 2, 1, 0x77);
  changed[2] = 0;
  changed[7] = 6;
  EXPECT_EQ(call(0xE802, changed, 0, 0).status, kDone);
  EXPECT_EQ(call(0xE802, changed, 0, 1).status, kBadLength);  // number differs from EDX
  changed[2] = 9;
  EXPECT_EQ(call(0xE802, changed, 0, 9).status, kNotFound);
  ASSERT_EQ(store.entries().size(), 2u);
  EXPECT_EQ(store.entries()[0][7], 6);
  EXPECT_EQ(store.entries()[0][30], 0x77);

  std::vector<std::uint8_t> all(73);
  r = call(0xE804, all, 0, 0, 72);
  EXPECT_EQ(r.status, kBadLength);
  EXPECT_EQ(r.ecx, 73u);
  r = call(0xE804, all);
  EXPECT_EQ(r.status, kDone);
  EXPECT_EQ(r.ecx, 73u);
  EXPECT_EQ(all[40], 33);

  std::vector<std::uint8_t> none;
  EXPECT_EQ(call(0xE803, none, 1).status, kDone);
  EXPECT_EQ(call(0xE804, all).ecx, 0u);
  EXPECT_EQ(add(entry(40, 2, 1)), 2u) << "numbers go on across a clear with EBX non-zero";
  call(0xE803, none, 0);
  EXPECT_EQ(add(entry(40, 2, 1)), 0u) << "and restart with EBX 0";
  EXPECT_EQ(call(0xE805, none).status, kNotOffered);
}

TEST_F(Log, RefusesBadLengths) {
  auto e = entry(40, 2, 1);
  EXPECT_EQ(call(0xE800, e, 0, 0, 39).status, kBadLength);
  auto big = entry(300, 2, 1);
  EXPECT_EQ(call(0xE800, big).status, kNotFound);
  auto head_only = entry(20, 2, 1);
  EXPECT_EQ(call(0xE800, head_only).status, kBadLength) << "shorter than an entry's head";
  // A longer modify overwrites only the stored entry's bytes and keeps its
  // length word, so the entries after it stay where the walk finds them.
  add(entry(40, 2, 1));
  add(entry(60, 2, 1));
  auto longer = entry(50, 2, 1, 0x55);
  longer[2] = 0;
  EXPECT_EQ(call(0xE802, longer, 0, 0).status, kDone);
  auto all = store.entries();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].size(), 40u);
  EXPECT_EQ(all[0][39], 0x55);
  EXPECT_EQ(all[1].size(), 60u);
  EXPECT_FALSE(store.full_validate());
  auto shorter = entry(40, 2, 1, 0x66);
  shorter[2] = 1;
  EXPECT_EQ(call(0xE802, shorter, 0, 1, 40).status, kBadLength);
}

TEST_F(Log, FullLogDropsTheOldestOneByOne) {
  for (int i = 0; i < 40; ++i) add(entry(100, 2, static_cast<std::uint16_t>(i)));
  auto all = store.entries();
  ASSERT_FALSE(all.empty());
  EXPECT_LE(all.size(), 10u);
  EXPECT_EQ(u32(&all.back()[2]), 39u);
  for (std::size_t k = 1; k < all.size(); ++k) EXPECT_EQ(u32(&all[k][2]), u32(&all[k - 1][2]) + 1);
  // The nearly-full flag once the used bytes reach 80 % of the area.
  auto e = entry(100, 2, 1);
  EXPECT_EQ(call(0xE800, e).ebx, 1u);
  // Reading from 0 finds the lowest number still kept.
  std::vector<std::uint8_t> buf(256);
  Regs r = call(0xE801, buf, 0, 0, 256);
  EXPECT_EQ(r.status, kDone);
  EXPECT_EQ(r.edx, u32(&store.entries().front()[2]));
  EXPECT_FALSE(store.full_validate());
}

TEST_F(Log, MatchFlagsCountInOneEntry) {
  add(entry(35, 2, 1, 3, 5));
  auto again = entry(35, 2, 1, 3, 5);
  again[18] = 44;  // a newer update time
  EXPECT_EQ(add(again, 0x1BF), 0u);
  EXPECT_EQ(add(entry(35, 2, 1, 4, 5), 0x1BF), 1u) << "other free data";
  EXPECT_EQ(add(entry(35, 2, 1, 3, 6), 0x1BF), 2u) << "another hour";
  EXPECT_EQ(add(entry(35, 2, 1, 3, 6), 0x1BF), 2u);
  auto all = store.entries();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(u32(&all[0][24]), 2u);
  EXPECT_EQ(all[0][18], 44);
  EXPECT_EQ(u32(&all[2][24]), 2u);
  // Read next with match flags skips what does not match.
  auto want = entry(35, 2, 1, 3, 6);
  want.resize(256);
  Regs r = call(0xE801, want, 0x20, 0, 256);
  EXPECT_EQ(r.status, kDone);
  EXPECT_EQ(r.edx, 2u);
}

// Read next compares the free data only as far as the caller's buffer holds
// it: a template claiming more bytes than its buffer matches nothing, even when
// the bytes after the buffer would equal the stored entry.
TEST_F(Log, ReadNextDataMatchStaysInsideTheBuffer) {
  add(entry(40, 2, 1, 7));
  auto memory = entry(40, 2, 1, 7);
  memory.resize(300);
  // Read next over the first `size` bytes of memory as the buffer.
  auto read_next = [&](std::uint32_t size) {
    Regs r;
    r.eax = 0xE801;
    r.ebx = kMatchData;
    r.ecx = size;
    r.buffer = memory.data();
    r.buffer_size = size;
    store.call(r);
    return r;
  };
  EXPECT_EQ(read_next(30).status, kNotFound);
  // The same template in a buffer that holds it matches.
  const Regs r = read_next(300);
  EXPECT_EQ(r.status, kDone);
  EXPECT_EQ(r.ecx, 40u);
}

TEST_F(Log, CorruptionClearsTheLog) {
  struct Case {
    const char* what;
    std::uint32_t at;
    std::uint16_t value;
    bool full;  // only the walk at start sees it
  } cases[] = {
      {"version", 0x100 + 16, 0x3130, false},
      {"signature", 0x100 + 14, 0x4541, false},
      {"write position below the data", 0x100 + 0, 0x100 + 4, false},
      {"oldest past the end", 0x100 + 2, 0x100 + kHeaderSize + 1000, false},
      {"entry length 0", 0x100 + kHeaderSize, 0, true},
      {"entry length above 256", 0x100 + kHeaderSize, 300, true},
  };
  for (const Case& c : cases) {
    store.clear(true);
    add(entry(40, 2, 1));
    add(entry(40, 2, 2));
    mem.m[c.at] = static_cast<std::uint8_t>(c.value);
    mem.m[c.at + 1] = static_cast<std::uint8_t>(c.value >> 8);
    if (c.full) {
      EXPECT_FALSE(store.validate()) << c.what;
      EXPECT_TRUE(store.full_validate()) << c.what;
    } else {
      EXPECT_TRUE(store.validate()) << c.what;
    }
    EXPECT_TRUE(store.entries().empty()) << c.what;
    EXPECT_EQ(store.next_number(), 0u) << c.what;
  }
  EXPECT_FALSE(Store::layout_ok(0, 100));
  Bytes other;
  Store tiny(other, 0, 200);
  Regs r;
  r.eax = 0xE804;
  tiny.call(r);
  EXPECT_EQ(r.status, kNotOffered);
}

}  // namespace
}  // namespace torvex::iml
