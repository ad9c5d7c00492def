// MD5 digests as 32 upper-case hex digits (Crypto++'s MD5) and the
// constant-time comparison of tokens and hashes.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>
#include <cryptopp/misc.h>

#include <cstring>

#include "httpserver/vezd.h"

namespace vezo {

// Hashes text to hex and compares or shortens secrets for its callers. Md5HexTo wraps Md5Hex for
// char buffers, treating null as empty text; the other functions stand alone and share no state.
std::string Md5Hex(std::string_view text) {
  CryptoPP::Weak::MD5 md5;
  CryptoPP::byte digest[CryptoPP::Weak::MD5::DIGESTSIZE];
  md5.CalculateDigest(digest, reinterpret_cast<const CryptoPP::byte*>(text.data()), text.size());
  static const char kHex[] = "0123456789ABCDEF";
  std::string out(32, '0');
  for (int i = 0; i < 16; i++) {
    out[static_cast<size_t>(2 * i)] = kHex[digest[i] >> 4];
    out[static_cast<size_t>(2 * i + 1)] = kHex[digest[i] & 15];
  }
  return out;
}

char* Md5HexTo(const char* text, char out[33]) {
  std::string h = Md5Hex(text ? text : "");
  // Copies 32 digits and the terminator; the returned pointer is at that terminator, so a caller
  // can go on writing there.
  memcpy(out, h.c_str(), 33);
  return out + 32;
}

bool SameText(std::string_view a, std::string_view b) {
  // Different lengths end the comparison early, so only the contents are compared in constant
  // time.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CryptoPP::VerifyBufsEqual(reinterpret_cast<const CryptoPP::byte*>(a.data()),
                                   reinterpret_cast<const CryptoPP::byte*>(b.data()), a.size());
}

std::string MaskSecret(std::string_view secret) {
  if (secret.empty()) return "[none]";
  return std::string(secret.substr(0, 4)) + "...";
}

}  // namespace vezo
