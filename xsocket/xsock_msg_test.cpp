/*
 * Pins the datagram format by building records with the encoders and reading raw bytes at fixed
 * offsets, so a layout change shows up even if encoder and decoder change together. The decode
 * cases start from a valid datagram, alter one part of it and compare the outcome with the
 * expected error. The encoder cases sit on both sides of each size limit, and the OID cases cover
 * text parsing and ordering. No test keeps state for another, so they can run in any order.
 */
#include "xsocket/xsock_msg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace torvex::xsock {
namespace {

// Copies the four bytes out rather than casting the pointer, which avoids alignment and aliasing
// trouble. The result is in host byte order, as the record is. Nothing checks the range: off + 4
// must not exceed the datagram's size.
std::int32_t i32_at(const Datagram& d, std::size_t off) {
  std::int32_t v;
  std::memcpy(&v, d.data() + off, 4);
  return v;
}

// Overwrites a field behind the encoders' backs, so decode() can be given lengths that they refuse
// to produce.
void put_i32(Datagram& d, std::size_t off, std::int32_t v) { std::memcpy(d.data() + off, &v, 4); }

TEST(XsockLayout, RequestFieldsSitAtTheirOffsets) {
  std::uint32_t oid[] = {1, 3, 6, 1, 4, 1, 232, 11, 2, 0};
  std::uint8_t bytes[] = {'a', 'b', 'c'};
  auto d = encode_request(25376, XSOCK_COMMIT, oid, -7, bytes, 3);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), 404u);
  EXPECT_EQ((*d)[0], 135);
  EXPECT_EQ(i32_at(*d, 4), 25376);
  EXPECT_EQ(i32_at(*d, 8), 13);
  EXPECT_EQ(i32_at(*d, 12), 1);
  // Sub-ids take 4 bytes each from offset 12, so index 6 sits at byte 36.
  EXPECT_EQ(i32_at(*d, 12 + 6 * 4), 232);
  EXPECT_EQ(i32_at(*d, 132), 10);
  EXPECT_EQ(i32_at(*d, 136), -7);
  EXPECT_EQ(std::memcmp(d->data() + 140, "abc", 3), 0);
  EXPECT_EQ(i32_at(*d, 396), 3);
  // Only a reply has a value type; in a request the word stays zero.
  EXPECT_EQ(i32_at(*d, 400), 0);
}

TEST(XsockLayout, RegisterAndUnregisterFields) {
  auto d = encode_register(Register{"Storage_Peer", 25378, 3, 4242});
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)[0], 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(d->data() + 8), "Storage_Peer");
  EXPECT_EQ(i32_at(*d, 92), 25378);
  EXPECT_EQ(i32_at(*d, 96), 3);
  EXPECT_EQ(i32_at(*d, 100), 4242);
  Datagram u = encode_unregister(16);
  EXPECT_EQ(u[0], 2);
  EXPECT_EQ(i32_at(u, 8), 16);

  // The raw offsets are checked above; this round trip shows that the decoder reads the same
  // places.
  auto back = decode(*d);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back.value->reg);
  EXPECT_EQ(back.value->reg->name, "Storage_Peer");
  EXPECT_EQ(back.value->reg->pid, 4242);
}

TEST(XsockLayout, ErrorReplyAndOidValue) {
  Datagram e = encode_error_reply();
  EXPECT_EQ(e[0], 8);
  EXPECT_EQ(i32_at(e, 12), 0);   // first sub-id
  EXPECT_EQ(i32_at(e, 132), 0);  // OID length
  EXPECT_EQ(i32_at(e, 400), 0);  // value type
  auto de = decode(e);
  ASSERT_TRUE(de);
  EXPECT_TRUE(de.value->msg->is_error_reply());

  // An OBJECT IDENTIFIER value of n sub-ids travels as 4 x n bytes.
  std::uint32_t name[] = {1, 3, 6, 1, 4, 1, 232, 3, 1, 0};
  // The largest sub-id uses all 32 bits, so a signed or narrowed copy would show up in the
  // comparison below.
  std::uint32_t val[] = {1, 3, 6, 1, 4, 1, 232, 0xFFFFFFFFu};
  std::vector<std::uint8_t> vb(sizeof val);
  std::memcpy(vb.data(), val, sizeof val);
  auto r = encode_reply(name, XSOCK_VT_OID, 0, vb);
  ASSERT_TRUE(r);
  // Eight sub-ids of 4 bytes give 32.
  EXPECT_EQ(i32_at(*r, 396), 32);
  auto dr = decode(*r);
  ASSERT_TRUE(dr);
  EXPECT_EQ(dr.value->msg->bytes, vb);
  EXPECT_FALSE(dr.value->msg->is_error_reply());

  // Integer-class replies carry their value in the integer field, length 4.
  auto g = encode_reply(name, XSOCK_VT_GAUGE, -1);
  // A gauge is unsigned but travels in a signed field: -1 has the same bits as 4294967295, which
  // the master recovers by casting to uint32.
  EXPECT_EQ(i32_at(*g, 136), -1);
  EXPECT_EQ(i32_at(*g, 396), 4);
}

TEST(XsockDecode, RefusesWhatDoesNotFitTheRecord) {
  std::uint32_t oid[] = {1, 3, 6, 1, 4, 1, 232, 3};
  const Datagram reply = *encode_reply(oid, XSOCK_VT_INTEGER, 5);
  const Datagram reg = *encode_register(Register{"X", 25378, 3, 1});
  struct Case {
    const char* what;
    Datagram base;
    std::function<void(Datagram&)> mutate;
    std::optional<DecodeError> error;  // nullopt: accepted
  };
  // Limits are tested as pairs: 30 passes and 31 fails, 256 passes and 257 fails. A name starts at
  // byte 8, so 83 characters end at byte 90 and leave byte 91 for the NUL, while 84 fill the whole
  // field.
  const Case cases[] = {
      {"intact reply", reply, [](Datagram&) {}, std::nullopt},
      {"one byte short", reply, [](Datagram& d) { d.pop_back(); }, DecodeError::kWrongSize},
      {"one byte long", reply, [](Datagram& d) { d.push_back(0); }, DecodeError::kWrongSize},
      {"empty", reply, [](Datagram& d) { d.clear(); }, DecodeError::kWrongSize},
      {"OID length 30", reply, [](Datagram& d) { put_i32(d, 132, 30); }, std::nullopt},
      {"OID length 31", reply, [](Datagram& d) { put_i32(d, 132, 31); }, DecodeError::kBadOidLength},
      {"OID length negative", reply, [](Datagram& d) { put_i32(d, 132, -1); }, DecodeError::kBadOidLength},
      {"value length 256", reply, [](Datagram& d) { put_i32(d, 396, 256); }, std::nullopt},
      {"value length 257", reply, [](Datagram& d) { put_i32(d, 396, 257); }, DecodeError::kBadValueLength},
      {"value length negative", reply, [](Datagram& d) { put_i32(d, 396, -4); }, DecodeError::kBadValueLength},
      {"request with huge OID length", reply,
       [](Datagram& d) { d[0] = 135; put_i32(d, 132, 0x7fffffff); }, DecodeError::kBadOidLength},
      {"unknown type", reply, [](Datagram& d) { d[0] = 7; }, DecodeError::kUnknownType},
      {"type 9 is accepted", reply, [](Datagram& d) { d[0] = 9; }, std::nullopt},
      {"re-register", reply, [](Datagram& d) { d[0] = 138; }, std::nullopt},
      {"intact register", reg, [](Datagram&) {}, std::nullopt},
      {"name of 83 characters", reg,
       [](Datagram& d) { std::memset(d.data() + 8, 'n', 83); d[91] = 0; }, std::nullopt},
      {"name without NUL", reg, [](Datagram& d) { std::memset(d.data() + 8, 'n', 84); },
       DecodeError::kNameNotTerminated},
  };
  for (const Case& c : cases) {
    // The mutation works on a copy, since the table is const.
    Datagram d = c.base;
    c.mutate(d);
    auto r = decode(d);
    if (c.error) {
      EXPECT_FALSE(r) << c.what;
      // EXPECT_FALSE doesn't stop the test, and the error only has meaning when decoding failed.
      if (!r) {
        EXPECT_EQ(r.error, *c.error) << c.what;
      }
    } else {
      EXPECT_TRUE(r) << c.what;
    }
  }
}

TEST(XsockEncode, RefusesWhatDoesNotFit) {
  std::vector<std::uint32_t> long_oid(31, 1);
  EXPECT_FALSE(encode_request(1, XSOCK_GET, long_oid));
  std::vector<std::uint32_t> oid30(30, 1);
  EXPECT_TRUE(encode_request(1, XSOCK_GET, oid30));
  std::vector<std::uint8_t> big(257, 'x');
  EXPECT_FALSE(encode_reply(oid30, XSOCK_VT_OCTETSTRING, 0, big));
  // The 84-byte field includes the NUL, so 83 characters is the longest name that fits.
  EXPECT_FALSE(encode_register(Register{std::string(84, 'n'), 1, 1, 1}));
  EXPECT_TRUE(encode_register(Register{std::string(83, 'n'), 1, 1, 1}));
}

TEST(XsockOid, ParseFormatCompare) {
  struct P {
    const char* text;
    std::optional<std::vector<std::uint32_t>> want;
  };
  // 4294967295 is 2^32-1, the largest sub-id; one more must be refused, not wrapped to 0. A
  // leading dot is allowed, but an empty part in the middle or at the end is not.
  const P parses[] = {
      {"1.3.6.1.4.1.232", std::vector<std::uint32_t>{1, 3, 6, 1, 4, 1, 232}},
      {".1.3", std::vector<std::uint32_t>{1, 3}},
      {"4294967295", std::vector<std::uint32_t>{4294967295u}},
      {"4294967296", std::nullopt},
      {"1..3", std::nullopt},
      {"1.3.", std::nullopt},
      {"1.x", std::nullopt},
      {"-1", std::nullopt},
  };
  for (const P& p : parses) EXPECT_EQ(parse_oid(p.text), p.want) << p.text;
  EXPECT_EQ(format_oid(*parse_oid("1.3.6.1.4.1.232.11")), "1.3.6.1.4.1.232.11");

  struct C {
    const char* a;
    const char* b;
    int want;
  };
  // Sub-ids compare as unsigned numbers, not as text: 9 sorts before 10, and 4294967295 after 2,
  // where a signed comparison would see -1. A proper prefix sorts first, the empty OID included.
  const C cmps[] = {
      {"1.3", "1.3", 0},       {"1.3", "1.3.0", -1},  {"1.4", "1.3.9", 1},
      {"1.9", "1.10", -1},     {"1.4294967295", "1.2", 1}, {"", "0", -1},
  };
  for (const C& c : cmps) {
    // The empty text gives an empty OID here whether parse_oid returns an empty list or nullopt.
    auto a = parse_oid(c.a).value_or(std::vector<std::uint32_t>{});
    auto b = parse_oid(c.b).value_or(std::vector<std::uint32_t>{});
    EXPECT_EQ(compare_oid(a, b), c.want) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace torvex::xsock
