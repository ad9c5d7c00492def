// ElGamal wrapping of a short key under a public key (p, g, y), unwrapping
// with the private exponent x. Numbers are Crypto++ Integers, exchanged as
// unsigned big-endian byte strings. Result codes: 0, or 2 (the plaintext is
// too long, or the output too small).
#pragma once

#include <cryptopp/cryptlib.h>
#include <cryptopp/integer.h>

#include <cstddef>
#include <cstdint>

namespace torvex::deploy {

class ElGamalEncryptor {
 public:
  ElGamalEncryptor(const CryptoPP::Integer& p, const CryptoPP::Integer& g, const CryptoPP::Integer& y);
  ElGamalEncryptor(const std::uint8_t* p, unsigned p_len, const std::uint8_t* g, unsigned g_len,
                   const std::uint8_t* y, unsigned y_len);
  virtual ~ElGamalEncryptor() = default;

  // n - 2 for a prime of n bytes (2 <= n <= 257), else 255.
  unsigned MaxPlainTextLength() const;
  unsigned CipherTextLength() const { return 2 * m_dwModulusLen; }
  // Wraps length bytes: a block of n - 1 bytes (random padding, the bytes,
  // their count) as m; a = g^k, b = m * y^k mod p with k random of
  // ExponentBitLength bits; out a then b, n bytes each.
  int Encrypt(CryptoPP::RandomNumberGenerator& rng, const std::uint8_t* plain, unsigned length,
              std::uint8_t* output, unsigned* out_length) const;
  void RawEncrypt(const CryptoPP::Integer& k, const CryptoPP::Integer& m, CryptoPP::Integer& a,
                  CryptoPP::Integer& b) const;
  // Twice Crypto++'s discrete-logarithm work factor of p's bit count.
  unsigned ExponentBitLength() const;
  unsigned ModulusLength() const { return m_dwModulusLen; }

 protected:
  ElGamalEncryptor() = default;
  void set_public(const CryptoPP::Integer& p, const CryptoPP::Integer& g, const CryptoPP::Integer& y);

  CryptoPP::Integer m_nPrime;
  CryptoPP::Integer m_nGenerator;
  CryptoPP::Integer m_nPubKeyY;
  unsigned m_dwModulusLen = 0;
};

class ElGamalDecryptor : public ElGamalEncryptor {
 public:
  ElGamalDecryptor(const CryptoPP::Integer& p, const CryptoPP::Integer& g, const CryptoPP::Integer& y,
                   const CryptoPP::Integer& x);
  ElGamalDecryptor(const std::uint8_t* p, unsigned p_len, const std::uint8_t* g, unsigned g_len,
                   const std::uint8_t* y, unsigned y_len, const std::uint8_t* x, unsigned x_len);
  // A new key: p and g by Crypto++'s prime-and-generator search with delta 1
  // ((p - 1) / 2 prime), x random of ExponentBitLength bits, y = g^x mod p.
  ElGamalDecryptor(CryptoPP::RandomNumberGenerator& rng, unsigned prime_bits);
  // A new x (and y) for a given p and g.
  ElGamalDecryptor(CryptoPP::RandomNumberGenerator& rng, const CryptoPP::Integer& p, const CryptoPP::Integer& g);

  // The ciphertext is 2n bytes whatever length says; 2 when the unwrapped
  // count exceeds MaxPlainTextLength or the room in *out_length.
  int Decrypt(const std::uint8_t* cipher, unsigned length, std::uint8_t* output, unsigned* out_length) const;
  void RawDecrypt(const CryptoPP::Integer& a, const CryptoPP::Integer& b, CryptoPP::Integer& m) const;
  // The minimal unsigned encoded sizes of p, g, y and x.
  void GetKeyLengths(unsigned& p, unsigned& g, unsigned& y, unsigned& x) const;
  void GetKeys(std::uint8_t* p, unsigned p_len, std::uint8_t* g, unsigned g_len, std::uint8_t* y, unsigned y_len,
               std::uint8_t* x, unsigned x_len) const;

 private:
  CryptoPP::Integer m_nPrivKeyX;
};

}  // namespace torvex::deploy
