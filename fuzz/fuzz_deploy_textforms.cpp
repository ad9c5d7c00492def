// Text received in the 8-bit and 7-bit forms of the deployment protocol,
// decoded (into a buffer sized from the text, and in place) and encoded back.
#include <cstring>
#include <string>
#include <vector>

#include "deploy/binTrans.h"
#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using torvex::deploy::binTrans;
  if (size > 1 << 16) return 0;
  const unsigned n = static_cast<unsigned>(size);
  const char* text = reinterpret_cast<const char*>(data);
  for (bool eight : {true, false}) {
    const unsigned expect = eight ? binTrans::decodedSize8Bit(n) : binTrans::decodedSize7Bit(n);
    FUZZ_CHECK(expect <= n);
    // Exactly the bytes and a NUL: nothing written beyond (ASan watches).
    std::vector<std::uint8_t> out(expect + 1);
    unsigned got = 0;
    if (eight)
      binTrans::decodeBufFrom8BitSz(text, n, out.data(), expect + 1, &got);
    else
      binTrans::decodeBufFrom7BitSz(text, n, out.data(), expect + 1, &got);
    FUZZ_CHECK(got == expect);
    FUZZ_CHECK(out[got] == 0);
    // In place gives the same bytes.
    std::vector<char> copy(text, text + n);
    copy.push_back('\0');
    unsigned got2 = 0;
    if (eight)
      binTrans::decodeBufFrom8BitSz(copy.data(), n, copy.data(), n + 1, &got2);
    else
      binTrans::decodeBufFrom7BitSz(copy.data(), n, copy.data(), n + 1, &got2);
    FUZZ_CHECK(got2 == got && std::memcmp(copy.data(), out.data(), got) == 0);
    // Encoding the bytes and decoding again is the identity.
    std::string again((eight ? binTrans::sizeNeeded8Bit(got) : binTrans::sizeNeeded7Bit(got)), '\0');
    unsigned len = static_cast<unsigned>(again.size());
    FUZZ_CHECK((eight ? binTrans::encodeBufTo8BitSz(out.data(), got, again.data(), &len)
                      : binTrans::encodeBufTo7BitSz(out.data(), got, again.data(), &len)) == 0);
    std::vector<std::uint8_t> back(got + 1);
    unsigned got3 = 0;
    if (eight)
      binTrans::decodeBufFrom8BitSz(again.data(), len, back.data(), got + 1, &got3);
    else
      binTrans::decodeBufFrom7BitSz(again.data(), len, back.data(), got + 1, &got3);
    FUZZ_CHECK(got3 == got && std::memcmp(back.data(), out.data(), got) == 0);
  }
  std::vector<char> number(text, text + n);
  number.push_back('\0');
  (void)binTrans::decodeIntFrom8BitSz(number.data(), n);
  return 0;
}
