/*
 * Wraps a short byte string under an ElGamal public key and unwraps it with the private exponent,
 * using Crypto++ integers. Each constructor goes through set_public, which fixes the modulus
 * length n that sizes the padded block, the 2n-byte ciphertext and the length limits. Encrypt
 * packs the bytes into one integer for RawEncrypt; Decrypt splits the ciphertext for RawDecrypt
 * and takes the byte count from the lowest byte of the result.
 */
#include "deploy/elgamal.h"

#include <cryptopp/nbtheory.h>

#include <vector>

namespace torvex::deploy {

using CryptoPP::Integer;

namespace {
Integer decode(const std::uint8_t* bytes, unsigned len) {
  return bytes == nullptr || len == 0 ? Integer::Zero() : Integer(bytes, len, Integer::UNSIGNED, CryptoPP::BIG_ENDIAN_ORDER);
}
}  // namespace

ElGamalEncryptor::ElGamalEncryptor(const Integer& p, const Integer& g, const Integer& y) { set_public(p, g, y); }

ElGamalEncryptor::ElGamalEncryptor(const std::uint8_t* p, unsigned p_len, const std::uint8_t* g, unsigned g_len,
                                   const std::uint8_t* y, unsigned y_len) {
  set_public(decode(p, p_len), decode(g, g_len), decode(y, y_len));
}

void ElGamalEncryptor::set_public(const Integer& p, const Integer& g, const Integer& y) {
  m_nPrime = p;
  m_nGenerator = g;
  m_nPubKeyY = y;
  // Must follow each change of the prime, since block sizes and limits derive from it. It does not
  // depend on y, so the generating constructors may fill y in later.
  m_dwModulusLen = static_cast<unsigned>(p.MinEncodedSize(Integer::UNSIGNED));
}

unsigned ElGamalEncryptor::MaxPlainTextLength() const {
  // One byte holds the count and one keeps the block shorter than the prime: a 128-byte prime
  // takes 126 bytes. 257 - 2 = 255 is the largest count a byte can hold, hence the fixed limit
  // above that.
  return m_dwModulusLen >= 2 && m_dwModulusLen <= 257 ? m_dwModulusLen - 2 : 255;
}

unsigned ElGamalEncryptor::ExponentBitLength() const {
  return 2 * CryptoPP::DiscreteLogWorkFactor(static_cast<unsigned>(m_nPrime.BitCount()));
}

void ElGamalEncryptor::RawEncrypt(const Integer& k, const Integer& m, Integer& a, Integer& b) const {
  a = a_exp_b_mod_c(m_nGenerator, k, m_nPrime);
  b = (m * a_exp_b_mod_c(m_nPubKeyY, k, m_nPrime)) % m_nPrime;
}

int ElGamalEncryptor::Encrypt(CryptoPP::RandomNumberGenerator& rng, const std::uint8_t* plain, unsigned length,
                              std::uint8_t* output, unsigned* out_length) const {
  const unsigned n = m_dwModulusLen;
  // Refusing n < 2 here keeps the unsigned n - 1 and n - 2 below from wrapping.
  if (out_length == nullptr || length > MaxPlainTextLength() || *out_length < 2 * n || n < 2) return 2;
  std::vector<std::uint8_t> block(n - 1, 0);
  // With n = 128 and length = 16, random bytes fill 0..109, the plaintext 110..125 and the count
  // index 126.
  if (length < n - 2) rng.GenerateBlock(block.data(), n - 2 - length);
  for (unsigned i = 0; i < length; ++i) block[n - 2 - length + i] = plain[i];
  block[n - 2] = static_cast<std::uint8_t>(length);
  // The block has n - 1 bytes, so m is below p and survives the reduction modulo p.
  const Integer m(block.data(), block.size(), Integer::UNSIGNED, CryptoPP::BIG_ENDIAN_ORDER);
  const Integer k(rng, ExponentBitLength());
  Integer a, b;
  RawEncrypt(k, m, a, b);
  // Encode pads with leading zeros to n bytes, so b starts at offset n even when a is numerically
  // small.
  a.Encode(output, n, Integer::UNSIGNED);
  b.Encode(output + n, n, Integer::UNSIGNED);
  *out_length = 2 * n;
  return 0;
}

ElGamalDecryptor::ElGamalDecryptor(const Integer& p, const Integer& g, const Integer& y, const Integer& x)
    : ElGamalEncryptor(p, g, y), m_nPrivKeyX(x) {}

ElGamalDecryptor::ElGamalDecryptor(const std::uint8_t* p, unsigned p_len, const std::uint8_t* g, unsigned g_len,
                                   const std::uint8_t* y, unsigned y_len, const std::uint8_t* x, unsigned x_len)
    : ElGamalEncryptor(p, p_len, g, g_len, y, y_len), m_nPrivKeyX(decode(x, x_len)) {}

ElGamalDecryptor::ElGamalDecryptor(CryptoPP::RandomNumberGenerator& rng, unsigned prime_bits) {
  CryptoPP::PrimeAndGenerator pg;
  pg.Generate(1, rng, prime_bits, prime_bits - 1);
  // The prime has to be in place before ExponentBitLength is asked; y stays zero until x is drawn.
  set_public(pg.Prime(), pg.Generator(), Integer::Zero());
  m_nPrivKeyX = Integer(rng, ExponentBitLength());
  m_nPubKeyY = a_exp_b_mod_c(m_nGenerator, m_nPrivKeyX, m_nPrime);
}

ElGamalDecryptor::ElGamalDecryptor(CryptoPP::RandomNumberGenerator& rng, const Integer& p, const Integer& g) {
  set_public(p, g, Integer::Zero());
  m_nPrivKeyX = Integer(rng, ExponentBitLength());
  m_nPubKeyY = a_exp_b_mod_c(m_nGenerator, m_nPrivKeyX, m_nPrime);
}

void ElGamalDecryptor::RawDecrypt(const Integer& a, const Integer& b, Integer& m) const {
  // Both branches compute b * a^-x. A short x is raised and inverted; otherwise Fermat's a^(p-1-x)
  // = a^-x avoids the inversion, for example a^16 for p = 23 and x = 6.
  if (m_nPrivKeyX.BitCount() + 20 < m_nPrime.BitCount())
    m = (b * a_exp_b_mod_c(a, m_nPrivKeyX, m_nPrime).InverseMod(m_nPrime)) % m_nPrime;
  else
    m = (b * a_exp_b_mod_c(a, m_nPrime - 1 - m_nPrivKeyX, m_nPrime)) % m_nPrime;
}

int ElGamalDecryptor::Decrypt(const std::uint8_t* cipher, unsigned, std::uint8_t* output, unsigned* out_length) const {
  const unsigned n = m_dwModulusLen;
  if (out_length == nullptr || cipher == nullptr || n == 0) return 2;
  const Integer a = decode(cipher, n), b = decode(cipher + n, n);
  Integer m;
  RawDecrypt(a, b, m);
  const unsigned count = static_cast<unsigned>(m.GetByte(0));
  // Checked before output is touched. The shift then drops the count byte, and encoding only count
  // bytes leaves the random padding behind.
  if (count > MaxPlainTextLength() || count > *out_length) return 2;
  (m >> 8).Encode(output, count, Integer::UNSIGNED);
  *out_length = count;
  return 0;
}

void ElGamalDecryptor::GetKeyLengths(unsigned& p, unsigned& g, unsigned& y, unsigned& x) const {
  p = static_cast<unsigned>(m_nPrime.MinEncodedSize(Integer::UNSIGNED));
  g = static_cast<unsigned>(m_nGenerator.MinEncodedSize(Integer::UNSIGNED));
  y = static_cast<unsigned>(m_nPubKeyY.MinEncodedSize(Integer::UNSIGNED));
  x = static_cast<unsigned>(m_nPrivKeyX.MinEncodedSize(Integer::UNSIGNED));
}

void ElGamalDecryptor::GetKeys(std::uint8_t* p, unsigned p_len, std::uint8_t* g, unsigned g_len, std::uint8_t* y,
                               unsigned y_len, std::uint8_t* x, unsigned x_len) const {
  // Lengths normally come from GetKeyLengths; a longer buffer gets leading zeros, a shorter one
  // loses the high bytes.
  m_nPrime.Encode(p, p_len, Integer::UNSIGNED);
  m_nGenerator.Encode(g, g_len, Integer::UNSIGNED);
  m_nPubKeyY.Encode(y, y_len, Integer::UNSIGNED);
  m_nPrivKeyX.Encode(x, x_len, Integer::UNSIGNED);
}

}  // namespace torvex::deploy
