// rivkeygen [-c]: makes a new ElGamal key pair for the deployment agent's
// secure session (p of 256 bits with (p - 1) / 2 prime, its generator g, x of
// ExponentBitLength bits, y = g^x mod p) from the operating system's random
// source, and prints it in the key file form (rivagent.conf [Account]
// KeyFile; keep it readable by root only), or with -c as the C++ definitions
// of the built-in pair.
#include <cryptopp/osrng.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "deploy/elgamal.h"
#include "deploy/keys.h"

namespace {

void put16(std::vector<std::uint8_t>& v, unsigned n) {
  v.push_back(static_cast<std::uint8_t>(n));
  v.push_back(static_cast<std::uint8_t>(n >> 8));
}

std::string array_text(const std::vector<std::uint8_t>& bytes) {
  std::string s;
  char buf[8];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, "0x%02x,", bytes[i]);
    s += (i % 12 == 0 ? "\n    " : " ") + std::string(buf);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const bool source = argc == 2 && std::strcmp(argv[1], "-c") == 0;
  if (argc > 2 || (argc == 2 && !source)) {
    std::fprintf(stderr, "usage: %s [-c]\n", argv[0]);
    return 2;
  }
  CryptoPP::AutoSeededRandomPool rng;
  torvex::deploy::ElGamalDecryptor key(rng, 256);
  unsigned pl, gl, yl, xl;
  key.GetKeyLengths(pl, gl, yl, xl);
  // y is kept at the prime's width, x at the width of its exponent bits.
  yl = pl;
  xl = (key.ExponentBitLength() + 7) / 8;
  std::vector<std::uint8_t> p(pl), g(gl), y(yl), x(xl);
  key.GetKeys(p.data(), pl, g.data(), gl, y.data(), yl, x.data(), xl);
  torvex::deploy::KeyPair pair;
  put16(pair.pub, pl);
  pair.pub.insert(pair.pub.end(), p.begin(), p.end());
  put16(pair.pub, gl);
  pair.pub.insert(pair.pub.end(), g.begin(), g.end());
  put16(pair.pub, yl);
  pair.pub.insert(pair.pub.end(), y.begin(), y.end());
  pair.priv = x;
  if (!source) {
    std::fputs(torvex::deploy::format_key_file(pair).c_str(), stdout);
    return 0;
  }
  std::printf("const std::uint8_t g_abPubKey[%zu] = {%s\n};\nconst unsigned g_nPubKeyLen = sizeof g_abPubKey;\n",
              pair.pub.size(), array_text(pair.pub).c_str());
  std::printf("const std::uint8_t g_abPrivKey[%zu] = {%s\n};\nconst unsigned g_nPrivKeyLen = sizeof g_abPrivKey;\n",
              pair.priv.size(), array_text(pair.priv).c_str());
  return 0;
}
