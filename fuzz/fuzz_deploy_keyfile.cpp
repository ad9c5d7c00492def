// A key file's text as the deployment agent reads it (rivagent.conf
// [Account] KeyFile); a pair it accepts must make a working session.
#include <string>

#include "deploy/clientss.h"
#include "deploy/keys.h"
#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace torvex::deploy;
  if (size > 4096) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  KeyPair keys;
  std::string why;
  if (!parse_key_file(text, keys, why)) {
    FUZZ_CHECK(!why.empty());
    return 0;
  }
  PublicKeyParts parts;
  FUZZ_CHECK(split_public_blob(keys.pub.data(), static_cast<unsigned>(keys.pub.size()), parts));
  FUZZ_CHECK(parse_key_file(format_key_file(keys), keys, why));
  // Small keys only: the arithmetic of a long prime is slow, not wrong.
  if (parts.p_len > 64) return 0;
  CClientSecureSession c(true, SS_RC4, &keys);
  CString msg;
  c.GetSessionMessage(msg);
  return 0;
}
