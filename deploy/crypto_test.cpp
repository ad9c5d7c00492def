/*
 * Exercises the deployment protocol's cryptography from the bottom up: text encodings, CRC, key
 * generator, ElGamal wrapping, the two stream ciphers, then whole sessions and key files. Most
 * calls take a length variable that goes in as the room available and comes back as the size used
 * or needed, so the tests set it again before reusing it. A cipher object's keystream moves on
 * with each message; sender and receiver are therefore separate objects with one key, and messages
 * are deciphered in the order they were enciphered. The key file test changes the process-wide key
 * pair and ends with the built-in one in force.
 */
#include <cryptopp/osrng.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "deploy/binTrans.h"
#include "deploy/clientss.h"
#include "deploy/crc32.h"
#include "deploy/elgamal.h"
#include "deploy/keys.h"
#include "deploy/rc16.h"
#include "deploy/rc4.h"
#include "deploy/rng_sc.h"
#include "deploy/serverss.h"
#include "platform/testing/temp_root.h"
#include "platform/trust.h"

namespace torvex::deploy {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Encodes into a buffer of exactly the size the encoder asks for. The 0xff filling makes the check
// of t[len] meaningful: a NUL found there was written by the encoder. The length that comes back
// does not count that NUL.
std::string enc8(const Bytes& b) {
  std::string t(binTrans::sizeNeeded8Bit(static_cast<unsigned>(b.size())), '\xff');
  unsigned len = static_cast<unsigned>(t.size());
  EXPECT_EQ(binTrans::encodeBufTo8BitSz(b.data(), static_cast<unsigned>(b.size()), t.data(), &len), 0);
  EXPECT_EQ(t[len], '\0');
  t.resize(len);
  return t;
}

TEST(TextForms, LayoutAndLengths) {
  // Shows the layout of the 8-bit form: the low seven bits of each byte with 0x80 set, then one
  // character collecting the top bits, the first byte's at bit 6. Only the third byte, 0xC3, has
  // its top bit set, which lands at bit 4 and gives 0x90.
  EXPECT_EQ(enc8({0x41, 0x42, 0xC3}), "\xC1\xC2\xC3\x90");
  struct {
    bool eight;
    // The 8-bit form adds one character per seven bytes, the 7-bit form one per three, and a
    // partial group pays for its extra character too. Eight bytes thus take 7 + 1 and 1 + 1, ten
    // characters.
    unsigned n, chars;
  } const cases[] = {{true, 0, 0}, {true, 7, 8}, {true, 8, 10}, {true, 14, 16}, {false, 3, 4}, {false, 4, 6}, {false, 6, 8}};
  for (const auto& c : cases) {
    Bytes in(c.n, 0xA5);
    std::string t(64, '\x01');
    unsigned len = 64;
    const int r = c.eight ? binTrans::encodeBufTo8BitSz(in.data(), c.n, t.data(), &len)
                          : binTrans::encodeBufTo7BitSz(in.data(), c.n, t.data(), &len);
    ASSERT_EQ(r, 0);
    EXPECT_EQ(len, c.chars) << (c.eight ? "8-bit " : "7-bit ") << c.n;
    // The decoded size must follow from the character count alone, also for a partial group.
    EXPECT_EQ(c.eight ? binTrans::decodedSize8Bit(len) : binTrans::decodedSize7Bit(len), c.n);
    for (unsigned i = 0; i < len; ++i) {
      const auto ch = static_cast<std::uint8_t>(t[i]);
      EXPECT_TRUE(c.eight ? ch >= 0x80 : (ch >= 0x40 && ch <= 0x7F)) << i;
    }
  }

  // Every length, both forms, decoded in place.
  for (unsigned n = 0; n < 40; ++n) {
    Bytes in(n);
    // The values wrap at 256 (200, 237, then 274 becomes 18), so bytes with and without the top
    // bit meet in one group.
    for (unsigned i = 0; i < n; ++i) in[i] = static_cast<std::uint8_t>(i * 37 + 200);
    for (bool eight : {true, false}) {
      // The 7-bit size serves for both forms, since four characters per three bytes is never less
      // than eight per seven.
      std::string t(binTrans::sizeNeeded7Bit(n), '\0');
      unsigned len = static_cast<unsigned>(t.size());
      ASSERT_EQ(eight ? binTrans::encodeBufTo8BitSz(in.data(), n, t.data(), &len)
                      : binTrans::encodeBufTo7BitSz(in.data(), n, t.data(), &len),
                0);
      // Larger than any n of the loop, so a decoder that left the result unset would be noticed.
      unsigned out = 99;
      if (eight)
        binTrans::decodeBufFrom8BitSz(t.data(), len, t.data(), len + 1, &out);
      else
        binTrans::decodeBufFrom7BitSz(t.data(), len, t.data(), len + 1, &out);
      ASSERT_EQ(out, n);
      EXPECT_EQ(Bytes(t.begin(), t.begin() + n), in) << n << (eight ? " 8-bit" : " 7-bit");
      EXPECT_EQ(t[n], '\0');
    }
  }

  // Integers travel as decimal text: the four characters 1234 decode to the number 1234. The -42
  // further down makes the full round trip.
  std::string four = enc8(bytes("1234"));
  EXPECT_EQ(binTrans::decodeIntFrom8BitSz(four.data(), static_cast<unsigned>(four.size())), 1234);

  Bytes in(14, 1);
  std::string t(40, '\0');
  unsigned room = binTrans::sizeNeeded8Bit(14) - 1;  // would fit, but the rule counts one more
  EXPECT_EQ(binTrans::encodeBufTo8BitSz(in.data(), 14, t.data(), &room), 2);
  Bytes buf(20, 0);
  room = 20;
  // The output begins four bytes into the ten-byte input. Encoding would overwrite bytes not yet
  // read, so the overlap is refused with its own code, 3.
  EXPECT_EQ(binTrans::encodeBufTo8BitSz(buf.data(), 10, reinterpret_cast<char*>(buf.data()) + 4, &room), 3);
  // Decoding never writes past the room it is given.
  std::string big = enc8(Bytes(30, 0x7E));
  char small[5];
  std::memset(small, 'x', sizeof small);
  unsigned got = 0;
  // Of the room of four one byte goes to the NUL, which leaves three decoded bytes; small[4] lies
  // just past the room and must keep its x.
  binTrans::decodeBufFrom8BitSz(big.data(), static_cast<unsigned>(big.size()), small, 4, &got);
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(small[4], 'x');

  // An object that was never given data answers 4, one given zero bytes answers 1; the two cases
  // have separate codes.
  binTrans none;
  unsigned l = 10;
  EXPECT_EQ(none.get8BitSz(t.data(), &l), 4);
  binTrans empty("", 0);
  EXPECT_EQ(empty.get8BitSz(t.data(), &l), 1);
  binTrans num(-42);
  l = 10;
  ASSERT_EQ(num.get8BitSz(t.data(), &l), 0);
  EXPECT_EQ(binTrans::decodeIntFrom8BitSz(t.data(), l), -42);
}

TEST(Crc32, LibraryAndTableAgree) {
  const std::string digits = "123456789";
  // 0xCBF43926 is the published check value of CRC-32 for the digits 1 to 9.
  EXPECT_EQ(crc32::crc32Buf(digits.data(), digits.size(), 0xFFFFFFFF), 0xCBF43926u);
  crc32 c;
  for (char ch : digits) c.update(static_cast<std::uint8_t>(ch));
  EXPECT_EQ(~c.getCrc(), 0xCBF43926u);  // the table step, complemented at the end
  // A start value other than 0xFFFFFFFF goes through the table: continuing
  // from the register after "1234" gives the whole CRC.
  crc32 part;
  for (char ch : std::string("1234")) part.update(static_cast<std::uint8_t>(ch));
  EXPECT_EQ(crc32::crc32Buf(digits.data() + 4, 5, part.getCrc()), 0xCBF43926u);
  crc32 u(0x12345678);
  u.reinit(0xFFFFFFFF);
  // Unlike update, updateBuf leaves the complemented value in the object. The result is read here
  // without a further ~, and a second updateBuf would not continue the same CRC.
  u.updateBuf(digits.data(), digits.size());
  EXPECT_EQ(u.getCrc(), 0xCBF43926u);
  EXPECT_EQ(plain_crc32("", 0), 0u);
  // Fourteen bytes become 16 characters and the size rule adds 2, giving 18; the four CRC bytes
  // are encoded apart as 5 more, giving 23. In the six-bit form 12 bytes make 16 characters and
  // the CRC makes 6, hence 18 and 24.
  EXPECT_EQ(rc16::GetOutputBufferSize(14, true), 23);
  EXPECT_EQ(rc16::GetOutputBufferSize(14, false), 18);
  EXPECT_EQ(rc16::GetOutputBufferSizeSixBit(12, false), 18);
  EXPECT_EQ(rc16::GetOutputBufferSizeSixBit(12, true), 24);
}

TEST(SessionKeyGenerator, KnownSequence) {
  // Both ends of the protocol depend on nothing but the seed here, so the sequence is pinned to
  // exact numbers.
  scRng r(1);
  EXPECT_EQ(r.GenLong(), 30936u);
  EXPECT_EQ(r.GenLong(), 954995508u);
  EXPECT_EQ(r.GenLong(), 148877590u);
  scRng b(1);
  // A byte is not just the low end of GenLong: the first long for seed 1 is 30936, whose low byte
  // is 216, while GetByte gives 160.
  EXPECT_EQ(b.GetByte(), 160);
  scRng blk(1), ref(1);
  std::uint8_t out[8] = {};
  // Seven bytes take two longs, each laid out low byte first. The top byte of the second is
  // dropped, out[7] stays untouched, and the next long on both generators must be the third.
  blk.GetBlock(out, 7);
  const std::uint32_t v1 = ref.GenLong(), v2 = ref.GenLong();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], static_cast<std::uint8_t>(v1 >> (8 * i)));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(out[4 + i], static_cast<std::uint8_t>(v2 >> (8 * i)));
  EXPECT_EQ(out[7], 0);
  EXPECT_EQ(blk.GenLong(), ref.GenLong());  // two values taken, no more
}

// A generator that records the size of every block asked of it.
struct CountingRng : CryptoPP::RandomNumberGenerator {
  std::vector<std::size_t> asked;
  CryptoPP::AutoSeededRandomPool pool;
  // Passes the request on to a real random pool, so the wrapping works as usual while the sizes
  // and their order can be inspected.
  void GenerateBlock(CryptoPP::byte* out, std::size_t n) override {
    asked.push_back(n);
    pool.GenerateBlock(out, n);
  }
};

// Joins the parts of the built-in public blob with the built-in private number. EXPECT is used
// because ASSERT cannot leave a function that returns a value.
ElGamalDecryptor builtin_decryptor() {
  PublicKeyParts k;
  EXPECT_TRUE(split_public_blob(g_abPubKey, g_nPubKeyLen, k));
  return ElGamalDecryptor(k.p, k.p_len, k.g, k.g_len, k.y, k.y_len, g_abPrivKey, g_nPrivKeyLen);
}

// With a 32-byte modulus a plain text may have 30 bytes and the cipher text is two numbers of 32
// bytes each. Shorter input is padded up to 30, so 7 bytes draw a first random block of 23; 31
// bytes are refused with 2.
TEST(ElGamal, WrapsAndUnwrapsShortKeys) {
  const ElGamalDecryptor key = builtin_decryptor();
  EXPECT_EQ(key.ModulusLength(), 32u);
  EXPECT_EQ(key.MaxPlainTextLength(), 30u);
  EXPECT_EQ(key.CipherTextLength(), 64u);
  EXPECT_EQ(key.ExponentBitLength(), 84u);
  struct {
    unsigned len;
    int result;
    std::size_t padding;  // the first block drawn, when there is padding
  } const cases[] = {{31, 2, 0}, {30, 0, 0}, {7, 0, 23}, {0, 0, 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    Bytes plain(c.len);
    for (unsigned i = 0; i < c.len; ++i) plain[i] = static_cast<std::uint8_t>(0xF0 + i);
    CountingRng rng;
    Bytes cipher(64);
    unsigned out = 64;
    ASSERT_EQ(key.Encrypt(rng, plain.data(), c.len, cipher.data(), &out), c.result);
    if (c.result != 0) continue;
    EXPECT_EQ(out, 64u);
    if (c.padding != 0) {
      // The padding is drawn before the exponent, so it is the first size recorded and at least
      // one more draw follows.
      ASSERT_GE(rng.asked.size(), 2u);
      EXPECT_EQ(rng.asked.front(), c.padding);
    } else {
      EXPECT_EQ(rng.asked.size(), 1u);  // only the exponent
    }
    Bytes back(30, 0);
    unsigned room = 30;
    ASSERT_EQ(key.Decrypt(cipher.data(), 64, back.data(), &room), 0);
    // The true length comes back too, so padding never reaches the caller; even zero bytes survive
    // the trip as a length of 0.
    EXPECT_EQ(room, c.len);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + room), plain);
    if (c.len > 0) {
      // One byte less than the plain text needs must be refused, not cut short.
      room = c.len - 1;
      EXPECT_EQ(key.Decrypt(cipher.data(), 64, back.data(), &room), 2);
    }
  }
  // One byte short of the 64 the two numbers occupy.
  unsigned small = 63;
  Bytes cipher(64);
  CryptoPP::AutoSeededRandomPool rng;
  EXPECT_EQ(key.Encrypt(rng, cipher.data(), 7, cipher.data(), &small), 2);

  // Both forms of the unwrapping arithmetic give the same m.
  const CryptoPP::Integer a(rng, 200), b(rng, 200);
  CryptoPP::Integer m1, m2;
  key.RawDecrypt(a, b, m1);
  unsigned pl, gl, yl, xl;
  key.GetKeyLengths(pl, gl, yl, xl);
  Bytes p(pl), g(gl), y(yl), x(32);
  key.GetKeys(p.data(), pl, g.data(), gl, y.data(), yl, x.data(), 32);
  x[0] |= 0x80;  // a long exponent takes the other form; same pair otherwise
  const ElGamalDecryptor long_x(p.data(), pl, g.data(), gl, y.data(), yl, x.data(), 32);
  long_x.RawDecrypt(a, b, m2);
  const CryptoPP::Integer xi(x.data(), x.size());
  const CryptoPP::Integer pi(p.data(), p.size());
  // The expected value is worked out directly from the definition, b times the inverse of a to the
  // power x, modulo p. Integer reads its bytes with the highest first, so the bit set in x[0]
  // makes x a full 256-bit number.
  EXPECT_EQ(m2, (b * a_exp_b_mod_c(a, xi, pi).InverseMod(pi)) % pi);
}

// ---- stream ciphers against known answers ----

// Keystream bytes (the cipher applied to zeros) at three places of a 600-byte
// stream taken in two calls of 300: the start, across the join, the end.
struct Known {
  Bytes key;
  // at292 covers bytes 292 to 307, eight on each side of the join at 300, so a cipher that lost
  // its place between calls would differ there. at584 ends with byte 599.
  std::uint8_t at0[16], at292[16], at584[16];
};

// The 8-bit cipher. The key 01 02 03 04 05 never exchanges an element with
// itself in these 600 bytes, so its stream is published RC4's: the bytes at
// 0, 256 and 512 are those of RFC 6229 for that key. The others were
// computed once from the algorithm (the exclusive-or exchange that zeroes an
// element exchanged with itself) by a separate implementation, away from this
// code, whose published form gives RFC 6229's bytes.
const Known kRc4[] = {
    {{1, 2, 3, 4, 5},
     {0xb2, 0x39, 0x63, 0x05, 0xf0, 0x3d, 0xc0, 0x27, 0xcc, 0xc3, 0x52, 0x4a, 0x0a, 0x11, 0x18, 0xa8},
     {0x42, 0xc2, 0x0a, 0x18, 0xd6, 0x86, 0x9e, 0xcc, 0xb7, 0x95, 0x18, 0x82, 0x00, 0x74, 0xcc, 0xad},
     {0xac, 0xc3, 0xde, 0x4c, 0xb5, 0xa2, 0x83, 0xf7, 0x39, 0xbd, 0xc8, 0x8d, 0x5d, 0x91, 0xaa, 0x7d}},
    {{1, 2, 3, 4, 5, 6, 7},
     {0x29, 0x3f, 0x02, 0xd4, 0x7f, 0x37, 0xc9, 0xb6, 0x33, 0xf2, 0xaf, 0x52, 0x85, 0xfe, 0xb4, 0x6b},
     {0xa8, 0xd0, 0x60, 0x94, 0xe0, 0xae, 0xda, 0xe3, 0xb4, 0xf9, 0x75, 0xad, 0xdc, 0x56, 0x5e, 0x3d},
     {0x5b, 0x43, 0x46, 0x76, 0xfa, 0x33, 0xc2, 0xf2, 0xd1, 0xcb, 0xdc, 0x50, 0x43, 0x39, 0xd8, 0xb7}},
    {{0, 0, 9},  // i = j at the first two steps of the schedule
     {0xfe, 0xbd, 0x2a, 0x62, 0xb3, 0x36, 0xc0, 0xdc, 0x7a, 0xfa, 0x7d, 0x06, 0xe8, 0xc0, 0x86, 0x79},
     {0xe4, 0x9f, 0xf4, 0x0e, 0xdf, 0x1a, 0x77, 0x75, 0xcb, 0xb0, 0x75, 0xba, 0x7a, 0x23, 0x65, 0x09},
     {0x5b, 0x88, 0x4a, 0xfd, 0xf2, 0x2a, 0x94, 0x34, 0xb3, 0x78, 0xa3, 0x47, 0xb0, 0xd0, 0xe2, 0x8b}},
    {{0xFF},
     {0x6d, 0x25, 0x2f, 0x24, 0x70, 0x53, 0x1b, 0xb0, 0x39, 0x4b, 0x93, 0xb4, 0xc4, 0x6f, 0xdd, 0x9c},
     {0x04, 0xa8, 0x42, 0x72, 0x6c, 0x55, 0x3b, 0x18, 0xc4, 0x7a, 0xb0, 0xd0, 0xa5, 0x06, 0x13, 0x3c},
     {0xf4, 0xf7, 0xe2, 0x89, 0xee, 0x86, 0xe4, 0x24, 0x70, 0xae, 0xd6, 0x8a, 0x87, 0xb1, 0x7a, 0x88}},
    {bytes("a longer session key of many bytes"),
     {0x33, 0x3a, 0xbf, 0xcb, 0x10, 0x80, 0xae, 0xce, 0x50, 0x0f, 0x65, 0xd1, 0x1d, 0xdd, 0xee, 0x10},
     {0xc9, 0xff, 0x17, 0xa0, 0xbc, 0x60, 0x7f, 0x1c, 0x84, 0xda, 0x35, 0xe4, 0xe9, 0x7f, 0x22, 0xff},
     {0x7f, 0x61, 0xd2, 0xf4, 0x7d, 0x4e, 0x24, 0x71, 0x58, 0x5b, 0xda, 0x02, 0xb4, 0x45, 0xa9, 0x53}},
};

// The 16-bit cipher's first 8 and its words 192 to 199, low byte first,
// computed the same way.
struct KnownWide {
  Bytes key;
  // Byte 384 is the low half of word 192; the sixteen bytes end the 400-byte stream used for this
  // cipher.
  std::uint8_t at0[16], at384[16];
};
const KnownWide kRc16[] = {
    {{1, 2, 3, 4, 5, 6, 7},
     {0x95, 0x05, 0x7e, 0x13, 0x60, 0x19, 0xbe, 0x75, 0xef, 0x76, 0x4c, 0xcc, 0xc0, 0xc3, 0x73, 0xa9},
     {0x27, 0x7d, 0x2d, 0xe9, 0xc4, 0x8b, 0x24, 0x0d, 0x2e, 0xe5, 0xff, 0x31, 0x6c, 0xf5, 0xe0, 0x4e}},
    {{0, 0, 9},
     {0x87, 0x4c, 0xa3, 0x34, 0x3b, 0xe4, 0xc7, 0x85, 0x77, 0x60, 0x32, 0x99, 0xb0, 0x03, 0xe0, 0x4f},
     {0x30, 0xc8, 0xab, 0x74, 0x8b, 0xac, 0xa9, 0xc6, 0x27, 0x3d, 0x19, 0xc1, 0x46, 0x4a, 0x5f, 0x49}},
    {{0xFF},  // an odd length: the last word's high byte is 0
     {0xc1, 0x4b, 0x0c, 0x07, 0x1d, 0x40, 0x7d, 0xc7, 0x7e, 0x22, 0x45, 0x88, 0xa4, 0x06, 0x34, 0xc7},
     {0x3c, 0xdd, 0x83, 0xdb, 0xc2, 0x88, 0x6b, 0xeb, 0xb8, 0xd2, 0x52, 0x1a, 0xeb, 0x49, 0x45, 0xd9}},
    {bytes("a longer session key of many bytes"),
     {0x0d, 0xd6, 0x1f, 0x04, 0x12, 0x82, 0x81, 0xd1, 0xae, 0x29, 0x83, 0xc3, 0x90, 0xbc, 0x34, 0x47},
     {0x54, 0xc9, 0x4e, 0x83, 0x15, 0x8c, 0xaa, 0xe2, 0x3d, 0x72, 0x4b, 0xfe, 0x44, 0x91, 0x71, 0xdd}},
};

// The stream must hold at least from + 16 bytes; nothing here checks it.
Bytes at(const Bytes& stream, std::size_t from) { return Bytes(stream.begin() + from, stream.begin() + from + 16); }
Bytes of(const std::uint8_t (&b)[16]) { return Bytes(b, b + 16); }

TEST(StreamCiphers, KeystreamsMatchKnownAnswers) {
  for (const Known& k : kRc4) {
    SCOPED_TRACE(k.key.size());
    rc4 c(k.key.data(), static_cast<unsigned>(k.key.size()), false);
    // Enciphering zeros leaves the bare keystream in the buffer, which is what the tables hold.
    Bytes data(600, 0);
    ASSERT_EQ(c.transmute(data.data(), 300), 0);  // in place, then on from there
    // A null output pointer means in place, the same as leaving the argument out.
    ASSERT_EQ(c.transmute(data.data() + 300, 300, nullptr), 0);
    EXPECT_EQ(at(data, 0), of(k.at0));
    EXPECT_EQ(at(data, 292), of(k.at292));
    EXPECT_EQ(at(data, 584), of(k.at584));
  }
  // RFC 6229's bytes at 256 and 512 for the key 01 02 03 04 05.
  rc4 published_key(kRc4[0].key.data(), 5, false);
  Bytes stream(528, 0);
  ASSERT_EQ(published_key.transmute(stream.data(), 528), 0);
  EXPECT_EQ(at(stream, 256), Bytes({0x1c, 0xfc, 0xf6, 0x2b, 0x03, 0xed, 0xdb, 0x64, 0x1d, 0x77, 0xdf, 0xcf, 0x7f,
                                    0x8d, 0x8c, 0x93}));
  EXPECT_EQ(at(stream, 512), Bytes({0x64, 0x59, 0x84, 0x44, 0x32, 0xa7, 0xda, 0x92, 0x3c, 0xfb, 0x3e, 0xb4, 0x98,
                                    0x06, 0x61, 0xf6}));

  // Where the schedule exchanges an element with itself, this cipher leaves
  // published RC4 at the first byte that uses that element: for 00 00 09
  // the bytes from 16 on of published RC4 are 19 12 34 0f 9b 3d ..., this
  // cipher's 19 12 34 0f da 3f ...
  rc4 zeros(kRc4[2].key.data(), 3, false);
  Bytes head(32, 0);
  ASSERT_EQ(zeros.transmute(head.data(), 32), 0);
  const Bytes published = {0x19, 0x12, 0x34, 0x0f, 0x9b, 0x3d, 0x0f, 0x7f,
                           0xfd, 0x31, 0xf9, 0x7e, 0xd4, 0xc2, 0x86, 0xae};
  const Bytes mine = at(head, 16);
  // Bytes 16 to 19 agree with published RC4 and byte 20 is the first to differ. Replacing this
  // cipher with a library RC4 would pass for keys like the first one and break on this one.
  EXPECT_EQ(Bytes(mine.begin(), mine.begin() + 4), Bytes(published.begin(), published.begin() + 4));
  EXPECT_NE(mine[4], published[4]);
  EXPECT_EQ(mine, Bytes({0x19, 0x12, 0x34, 0x0f, 0xda, 0x3f, 0x8e, 0xce, 0x33, 0x80, 0x63, 0xaa, 0xc2, 0xde, 0xd7,
                         0xb8}));

  for (const KnownWide& k : kRc16) {
    SCOPED_TRACE(k.key.size());
    rc16 w(k.key.data(), static_cast<unsigned>(k.key.size()), false);
    Bytes words(400, 0);
    ASSERT_EQ(w.transmute(words.data(), 200), 0);
    ASSERT_EQ(w.transmute(words.data() + 200, 200), 0);
    EXPECT_EQ(at(words, 0), of(k.at0));
    EXPECT_EQ(at(words, 384), of(k.at384));
  }

  // A key of zero bytes is refused by both ciphers, since the schedule needs at least one byte to
  // work with.
  rc4 empty(false);
  EXPECT_EQ(empty.prepareKey(nullptr, 0u), kSsCheckFailed);
  rc16 odd(false);
  const std::uint8_t k1[] = {1};
  ASSERT_EQ(odd.prepareKey(k1, 1u), 0);
  std::uint8_t three[3] = {};
  // The wide cipher works on 16-bit words, and three bytes do not make whole ones. An odd key
  // length, by contrast, is accepted.
  EXPECT_EQ(odd.transmute(three, 3), kSsOddLength);
  EXPECT_EQ(odd.prepareKey(k1, 0u), kSsCheckFailed);
}

TEST(StreamCiphers, TextFormsRoundTripWithCrc) {
  const Bytes key = {7, 6, 5, 4, 3, 2, 1};
  // Two objects with the same key stay in step only if each message sent is also deciphered, in
  // order; one shared object would use up the keystream twice.
  rc4 tx(key.data(), 7, true), rx(key.data(), 7, true);
  const std::vector<std::string> messages = {"Request=Ping\n", "", "x", std::string(1000, 'z') + "\xff\x01"};
  for (const auto& m : messages) {
    // The constant 8 is made up of one character for a partial group, five for the CRC and the 2
    // added by the size rule.
    std::string text(m.size() + m.size() / 7 + 8, '\0');
    unsigned len = static_cast<unsigned>(text.size());
    ASSERT_EQ(tx.validatedEncryptSz(reinterpret_cast<const std::uint8_t*>(m.data()), static_cast<unsigned>(m.size()),
                                    text.data(), &len),
              0);
    for (unsigned i = 0; i < len; ++i) ASSERT_GE(static_cast<std::uint8_t>(text[i]), 0x80);
    if (m.empty()) {
      EXPECT_EQ(len, 5u);  // the CRC part alone
    }
    // One byte more than the message, filled with 0xEE, so the check of out[room] proves that a
    // NUL was written after the data.
    Bytes out(m.size() + 1, 0xEE);
    unsigned room = static_cast<unsigned>(out.size());
    ASSERT_EQ(rx.validatedDecryptSz(text.c_str(), out.data(), &room), 0) << m.size();
    EXPECT_EQ(room, m.size());
    EXPECT_EQ(std::string(out.begin(), out.begin() + room), m);
    EXPECT_EQ(out[room], 0);
  }
  // Too little room: the needed size back, nothing enciphered.
  unsigned small = 3;
  char t[8];
  // A refused call must not advance the keystream. That is seen below: rx never receives anything
  // for this call and still deciphers the message after next.
  EXPECT_EQ(tx.validatedEncryptSz(key.data(), 7, t, &small), 2);
  EXPECT_EQ(small, 7u + 1 + 5 + 2);
  EXPECT_EQ(tx.LastError(), 2);

  // One changed character of the data part: the CRC check fails, and the
  // next message still deciphers (the keystream moved past the bad one).
  const std::string m = "Reply=WorkToDo\nID=17\n";
  std::string text(64, '\0');
  unsigned len = 64;
  ASSERT_EQ(tx.validatedEncryptSz(reinterpret_cast<const std::uint8_t*>(m.data()), static_cast<unsigned>(m.size()),
                                  text.data(), &len),
            0);
  // Only the lowest bit changes, so the character keeps its top bit and remains valid text; the
  // error has to be caught by the CRC and not by the decoder.
  text[3] = static_cast<char>(text[3] ^ 0x01);
  Bytes out(64);
  unsigned room = 64;
  EXPECT_EQ(rx.validatedDecryptSz(text.c_str(), out.data(), &room), kSsCheckFailed);
  len = 64;
  ASSERT_EQ(tx.validatedEncryptSz(reinterpret_cast<const std::uint8_t*>(m.data()), static_cast<unsigned>(m.size()),
                                  text.data(), &len),
            0);
  room = 64;
  EXPECT_EQ(rx.validatedDecryptSz(text.c_str(), out.data(), &room), 0);
  // Shorter than its CRC part.
  room = 64;
  // Two characters cannot contain the five that carry the CRC, so the length alone decides.
  EXPECT_EQ(rx.validatedDecryptSz("\x81\x82", out.data(), &room), kSsCheckFailed);

  // Without CRC: 7 bytes give 8 characters, 8 give 10.
  rc4 plain(key.data(), 7, false);
  const Bytes eight(8, 0x5A);
  for (auto [n, chars] : {std::pair<unsigned, unsigned>{7, 8}, {8, 10}}) {
    unsigned l = 32;
    char buf[32];
    ASSERT_EQ(plain.validatedEncryptSz(eight.data(), n, buf, &l), 0);
    EXPECT_EQ(l, chars);
  }
}

TEST(StreamCiphers, WideCipherTextFormsAndBinaryForms) {
  const Bytes key = {1, 9, 2, 8, 3, 7, 4};
  for (bool six : {false, true}) {
    rc16 tx(key.data(), 7, true), rx(key.data(), 7, true);
    // Lengths 6, 0 and 300 are all even, as the 16-bit cipher requires; the three-byte call after
    // the loop shows the refusal.
    for (const std::string& m : std::vector<std::string>{"abcdef", "", std::string(300, 'q')}) {
      std::string text(m.size() * 2 + 16, '\0');
      unsigned len = static_cast<unsigned>(text.size());
      const auto* in = reinterpret_cast<const std::uint8_t*>(m.data());
      ASSERT_EQ(six ? tx.validatedEncryptSixBitSz(in, static_cast<unsigned>(m.size()), text.data(), &len)
                    : tx.validatedEncryptSz(in, static_cast<unsigned>(m.size()), text.data(), &len),
                0);
      // Callers size their buffers with these functions, so the characters and the NUL must stay
      // within what they return.
      EXPECT_LE(len + 1, static_cast<unsigned>(six ? rc16::GetOutputBufferSizeSixBit(static_cast<int>(m.size()), true)
                                                   : rc16::GetOutputBufferSize(static_cast<int>(m.size()), true)));
      Bytes out(m.size() + 2);
      unsigned room = static_cast<unsigned>(out.size());
      ASSERT_EQ(six ? rx.validatedDecryptSixBitSz(text.c_str(), out.data(), &room)
                    : rx.validatedDecryptSz(text.c_str(), out.data(), &room),
                0);
      EXPECT_EQ(std::string(out.begin(), out.begin() + room), m);
    }
    unsigned len = 32;
    char buf[32];
    EXPECT_EQ(tx.validatedEncryptSz(key.data(), 3, buf, &len), kSsOddLength);
  }

  for (bool crc : {true, false}) {
    SCOPED_TRACE(crc);
    rc4 tx(key.data(), 7, crc), rx(key.data(), 7, crc);
    const Bytes data = bytes("a pushed file's bytes\x00\x01\xff");
    Bytes out(64);
    unsigned len = 2;
    ASSERT_EQ(tx.validatedEncryptBinary(data.data(), static_cast<unsigned>(data.size()), out.data(), &len), 2);
    // The binary form has no text overhead: the needed size is the data plus four CRC bytes, or
    // the data alone with the CRC off.
    EXPECT_EQ(len, data.size() + (crc ? 4 : 0));
    len = 64;
    ASSERT_EQ(tx.validatedEncryptBinary(data.data(), static_cast<unsigned>(data.size()), out.data(), &len), 0);
    Bytes back(64);
    unsigned room = 64;
    ASSERT_EQ(rx.validatedDecryptBinary(out.data(), len, back.data(), &room), 0);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + room), data);
  }
  rc4 c(key.data(), 7, true);
  Bytes buf(32);
  unsigned len = 32;
  // The eight input bytes and the output starting at the fifth of them share memory, which the
  // binary form refuses.
  EXPECT_EQ(c.validatedEncryptBinary(buf.data(), 8, buf.data() + 4, &len), kSsOverlap);
  len = 32;
  // Three bytes are fewer than the four of the CRC itself.
  EXPECT_EQ(c.validatedDecryptBinary(buf.data(), 3, buf.data() + 8, &len), kSsCheckFailed);
}

// ---- the session ----

TEST(SecureSession, StatesOfTheClientSide) {
  // Walks one client session through its states in order: initialize, make the key message, start,
  // transfer, and back by reinitialize. Calls made out of turn must return kSsWrongState and leave
  // the state alone.
  secureSession s(true, SS_RC4, 56);
  unsigned len = 0;
  EXPECT_EQ(s.genSessionKeyMsg(nullptr, &len), kSsWrongState);
  ASSERT_EQ(s.initialize(g_abPubKey, g_nPubKeyLen, nullptr, 0), 0);
  EXPECT_EQ(s.getState(), ST_INIT_ACTIVE);
  EXPECT_EQ(s.initialize(g_abPubKey, g_nPubKeyLen, nullptr, 0), kSsWrongState);
  std::uint8_t out[16];
  unsigned room = sizeof out;
  EXPECT_EQ(s.decryptFromSz("\x81\x82\x83\x84\x85\x86", out, &room), kSsWrongState);
  len = 0;
  // Asking with a length of 0 is how a caller learns the size. The 64 bytes of wrapped key become
  // 64 + 10 = 74 characters, and the NUL makes 75; the successful call then returns 74 without the
  // NUL.
  EXPECT_EQ(s.genSessionKeyMsg(nullptr, &len), kSsTooSmall);
  EXPECT_EQ(len, 75u);
  std::string text(75, '\0');
  ASSERT_EQ(s.genSessionKeyMsg(text.data(), &len), 0);
  EXPECT_EQ(len, 74u);
  EXPECT_EQ(text[74], '\0');
  for (unsigned i = 0; i < 74; ++i) EXPECT_GE(static_cast<std::uint8_t>(text[i]), 0x80);
  EXPECT_EQ(s.getState(), ST_OUTCON);
  len = 75;
  EXPECT_EQ(s.genSessionKeyMsg(text.data(), &len), kSsWrongState);
  EXPECT_EQ(s.startSession(), 0);
  EXPECT_EQ(s.getState(), ST_DATAXFR);
  EXPECT_EQ(s.startSession(), kSsWrongState);
  EXPECT_EQ(s.reinitialize(), 0);
  EXPECT_EQ(s.getState(), ST_INIT_ACTIVE);

  // The constructor takes an unknown cipher type without complaint; initialize is where it is
  // reported.
  secureSession bad(true, static_cast<SS_CR_TYPE>(3), 56);
  EXPECT_EQ(bad.initialize(g_abPubKey, g_nPubKeyLen, nullptr, 0), kSsUnknownType);

  // The wrapper starts with the 16-bit cipher by default, and ResetObject leaves it on the 8-bit
  // one with a new key message to give out.
  CClientSecureSession wide;
  EXPECT_EQ(wide.Session()->getType(), SS_RC16);
  EXPECT_TRUE(wide.ResetObject());
  EXPECT_EQ(wide.Session()->getType(), SS_RC4);
  CString msg;
  ASSERT_TRUE(wide.GetSessionMessage(msg));
  EXPECT_EQ(msg.GetLength(), 74);
  EXPECT_FALSE(wide.GetSessionMessage(msg));  // once per session
}

// A client and a server session sharing a session key.
struct Pair {
  // The two sides take their key pairs separately, so a test can also build a session whose ends
  // do not match.
  explicit Pair(const KeyPair* server_keys = nullptr, const KeyPair* client_keys = nullptr)
      : client(true, SS_RC4, client_keys), server(true, SS_RC4, server_keys) {}
  // The client has to speak first: its text carries the session key that the server unwraps. If
  // none is made, the server is not asked.
  bool connect() {
    CString key;
    return client.GetSessionMessage(key) && server.VerifySessionMessage(key);
  }
  CClientSecureSession client;
  CServerSecureSession server;
};

// Sends one text across and returns what arrives, or an empty string on failure; pass ok to tell a
// failure from an empty message. The text goes through c_str, so it ends at its first NUL.
std::string through(CSecureSessionBase& from, CSecureSessionBase& to, const std::string& text, bool* ok = nullptr) {
  CString cipher, plain;
  EXPECT_TRUE(from.Encrypt(CString(text.c_str()), cipher));
  const bool done = to.Decrypt(cipher, plain);
  if (ok != nullptr) *ok = done;
  return done ? std::string(plain.c_str()) : std::string();
}

KeyPair new_pair() {
  CryptoPP::AutoSeededRandomPool rng;
  ElGamalDecryptor key(rng, 256);
  unsigned pl, gl, yl, xl;
  key.GetKeyLengths(pl, gl, yl, xl);
  // The public number y gets a buffer of the modulus length, not its own reported length, so it
  // always takes as many bytes in the blob as p.
  Bytes p(pl), g(gl), y(pl), x(11);
  key.GetKeys(p.data(), pl, g.data(), gl, y.data(), pl, x.data(), 11);
  KeyPair k;
  for (const Bytes* part : {&p, &g, &y}) {
    // Each part is preceded by a two-byte count, low byte first: 32 bytes are announced as 20 00
    // in hex. The high byte is fixed at 0, so a part may have at most 255 bytes.
    k.pub.push_back(static_cast<std::uint8_t>(part->size()));
    k.pub.push_back(0);
    k.pub.insert(k.pub.end(), part->begin(), part->end());
  }
  k.priv = x;
  return k;
}

TEST(SecureSession, ClientAndServerInterwork) {
  torvex::testing::TempRoot root;
  KeyPair file_keys = new_pair();
  // Mode 0600 matters: the reader refuses a key file that its group or others can read.
  root.write_file("/etc/rivagent.key", format_key_file(file_keys), 0600);
  KeyPair read;
  std::string why;
  ASSERT_TRUE(read_key_file(root.path("/etc/rivagent.key"), read, why)) << why;
  EXPECT_EQ(read.pub, file_keys.pub);
  EXPECT_EQ(read.priv, file_keys.priv);

  for (const KeyPair* keys : {static_cast<const KeyPair*>(nullptr), static_cast<const KeyPair*>(&read)}) {
    SCOPED_TRACE(keys == nullptr ? "built-in pair" : "pair from a key file");
    Pair p(keys, keys);
    ASSERT_TRUE(p.connect()) << p.server.GetLastError();
    EXPECT_EQ(p.server.Session()->getState(), ST_DATAXFR);
    // Messages both ways, several in a row; odd and even lengths.
    for (const std::string& m :
         std::vector<std::string>{"Request=GetInventory\n", "Reply=Ok\n", "odd", "even", std::string(5000, 'k')}) {
      EXPECT_EQ(through(p.client, p.server, m), m);
      EXPECT_EQ(through(p.server, p.client, m), m);
    }
  }

  // A pushed file: the sender wraps a fresh key, the agent verifies it and
  // deciphers block after block, CRC off.
  CClientSecureSession sender(false, SS_RC4);
  CServerSecureSession agent(false, SS_RC4);
  CString key;
  ASSERT_TRUE(sender.GetSessionMessage(key));
  ASSERT_TRUE(agent.VerifySessionMessage(key));
  Bytes file(40000);
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i * 7);
  Bytes got;
  // 40000 bytes make two blocks of 16384 and a last one of 7232. The blocks must be deciphered in
  // this order, because both keystreams run on from block to block.
  for (std::size_t off = 0; off < file.size(); off += 16384) {
    const unsigned n = static_cast<unsigned>(std::min<std::size_t>(16384, file.size() - off));
    // With the CRC off a block does not grow, so buffers of exactly n bytes are enough on both
    // sides.
    Bytes block(n), plain(n);
    unsigned len = n;
    ASSERT_TRUE(sender.BinaryEncrypt(file.data() + off, n, block.data(), &len));
    unsigned room = n;
    ASSERT_TRUE(agent.BinaryDecrypt(block.data(), len, plain.data(), &room));
    got.insert(got.end(), plain.begin(), plain.begin() + room);
  }
  EXPECT_EQ(got, file);

  // Odd and even lengths: the NUL goes along when the length is odd.
  {
    Pair p;
    ASSERT_TRUE(p.connect());
    for (auto [text, n] : {std::pair<const char*, unsigned>{"abc", 4}, {"abcd", 4}}) {
      CString cipher;
      ASSERT_TRUE(p.client.Encrypt(CString(text), cipher));
      Bytes out(32);
      unsigned room = 32;
      // The raw session is called here because its length counts the NUL that was sent along,
      // which the CString from the wrapper's Decrypt would not show: 3 characters arrive as 4
      // bytes.
      ASSERT_EQ(const_cast<secureSession*>(p.server.Session())->decryptFromSz(cipher.c_str(), out.data(), &room), 0);
      EXPECT_EQ(room, n) << text;
    }
  }

  // Another private key reads nothing.
  Pair wrong(&read, nullptr);
  // With mismatched pairs the unwrapped number is garbage and may or may not look like a session
  // key. Both outcomes are accepted: either connecting fails with an error, or the first message
  // fails to decipher.
  if (wrong.connect()) {
    bool ok = true;
    through(wrong.client, wrong.server, "Request=UpdateComputer\n", &ok);
    EXPECT_FALSE(ok);
  } else {
    EXPECT_NE(wrong.server.GetLastError(), 0);
  }
}

TEST(SecureSession, SessionKeyTextsFromOutside) {
  CServerSecureSession s(true, SS_RC4);
  // Too short to hold the two numbers: refused before any arithmetic.
  EXPECT_FALSE(s.VerifySessionMessage(CString("\x81\x82\x83")));
  EXPECT_EQ(s.GetLastError(), kSsCheckFailed);
  EXPECT_FALSE(s.VerifySessionMessage(CString("")));
  // Neither refused text moved the session on; it is still waiting for a key message.
  EXPECT_EQ(s.Session()->getState(), ST_INIT_PASSIVE);
  // Wrong state.
  CClientSecureSession c(true, SS_RC4);
  // Only the receiving side unwraps a key, and a client session is set up as the sending one.
  EXPECT_EQ(const_cast<secureSession*>(c.Session())->verifySessionKeyMsg("x", 1), kSsWrongState);
}

TEST(KeyFiles, OnlyAFileOfRootsThatOthersCannotRead) {
  torvex::testing::TempRoot root;
  const std::string good = format_key_file(builtin_keys());
  struct {
    const char* name;
    // In the case about counts, the blob gives 2 bytes, then 1 byte, then a third count of 1 with
    // nothing after it, so the parts do not add up to the blob.
    std::string text;
    unsigned mode;
    bool other_owner;
    bool ok;
  } const cases[] = {
      {"good", good, 0600, false, true},
      {"readable by others", good, 0604, false, false},
      {"readable by the group", good, 0640, false, false},
      {"another owner", good, 0600, true, false},
      {"writable by the group", good, 0620, false, false},
      {"no private line", "public=" + good.substr(7, good.find('\n') - 7) + "\n", 0600, false, false},
      {"not hex", "public=zz\nprivate=00\n", 0600, false, false},
      {"counts do not fill the blob", "public=0200aabb0100020100\nprivate=01\n", 0600, false, false},
      {"a third line", good + "extra=1\n", 0600, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root.write_file("/etc/k", c.text, c.mode);
    if (c.other_owner) {
      // Giving a file to another user needs root's rights, so the test has to run as root.
      ASSERT_EQ(chown(root.path("/etc/k").c_str(), 65534, 65534), 0);
    }
    KeyPair k;
    std::string why;
    EXPECT_EQ(read_key_file(root.path("/etc/k"), k, why), c.ok) << why;
    if (!c.ok) {
      // Skips the seven characters of "public=" and looks for the first twenty hex digits of the
      // key, which must not turn up in a message that could be logged.
      EXPECT_EQ(why.find(good.substr(7, 20)), std::string::npos);  // no key bytes in the reason
    }
    // Removed so that the next case does not inherit this one's owner or mode.
    unlink(root.path("/etc/k").c_str());
  }
  root.write_file("/etc/real.key", good, 0600);
  // The target is a good file with the right owner and mode, so a refusal can only be due to the
  // link.
  ASSERT_EQ(symlink(root.path("/etc/real.key").c_str(), root.path("/etc/link.key").c_str()), 0);
  KeyPair k;
  std::string why;
  EXPECT_FALSE(read_key_file(root.path("/etc/link.key"), k, why));

  // Swapped for another file between the check and the read: the pair read
  // is the checked file's.
  KeyPair other = builtin_keys();
  // Only the private part differs, which lets the comparison below tell which of the two files was
  // read.
  other.priv = {0x01};
  root.write_file("/etc/other.key", format_key_file(other), 0600);
  // The hook runs once the file has been checked and renames the other file over it. A reader that
  // opened the path a second time would get the other pair; one that keeps to the file it checked
  // is unaffected.
  torvex::set_trust_checked_hook([&](const std::string&) {
    rename(root.path("/etc/other.key").c_str(), root.path("/etc/real.key").c_str());
  });
  const bool swapped_ok = read_key_file(root.path("/etc/real.key"), k, why);
  // The hook is process-wide and refers to this test's root, so it is cleared before an ASSERT can
  // leave the function.
  torvex::set_trust_checked_hook({});
  ASSERT_TRUE(swapped_ok) << why;
  EXPECT_EQ(k.priv, builtin_keys().priv);
  // The rename replaced real.key with the other pair, so the good text is put back for the checks
  // below.
  root.write_file("/etc/real.key", good, 0600);

  // A refused file leaves no pair: no session key can be made.
  EXPECT_FALSE(SetKeyFile("/etc/link.key"));
  // A refused file clears the current pair instead of falling back to an earlier one, so a bad
  // configuration shows up as a failure to make any session key.
  EXPECT_EQ(CurrentKeys(), nullptr);
  CClientSecureSession none(true, SS_RC4);
  CString msg;
  EXPECT_FALSE(none.GetSessionMessage(msg));
  EXPECT_TRUE(SetKeyFile("/etc/real.key"));
  ASSERT_NE(CurrentKeys(), nullptr);
  EXPECT_TRUE(SetKeyFile(""));
  // The current pair is shared by the process; ending on the built-in one keeps this test from
  // affecting those that run after it.
  EXPECT_EQ(CurrentKeys()->pub, builtin_keys().pub);
}

}  // namespace
}  // namespace torvex::deploy
