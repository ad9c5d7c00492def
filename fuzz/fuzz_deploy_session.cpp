// What a deployment server sends into a secure session (the first byte picks
// the road): enciphered message text deciphered by a keyed session (CRC on),
// enciphered file blocks (CRC off), and session-key texts verified with the
// built-in private key.
#include <string>
#include <vector>

#include "deploy/clientss.h"
#include "deploy/serverss.h"
#include "fuzz/fuzz_common.h"

namespace {

using namespace torvex::deploy;

// A keyed pair of sessions (the agent's side receives).
struct Keyed {
  explicit Keyed(bool crc) : sender(crc, SS_RC4), agent(crc, SS_RC4) {
    CString key;
    FUZZ_CHECK(sender.GetSessionMessage(key));
    FUZZ_CHECK(agent.VerifySessionMessage(key));
  }
  CClientSecureSession sender;
  CServerSecureSession agent;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 1 << 16) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      static Keyed link(true);
      CString plain;
      const bool ok = link.agent.Decrypt(CString(body.c_str()), plain);
      const int err = link.agent.GetLastError();
      FUZZ_CHECK(ok == (err == 0));
      FUZZ_CHECK(err == 0 || err == kSsCheckFailed || err == kSsTooSmall);
      // The link goes on: what the sender enciphers next still deciphers
      // when both sides saw the same messages (here: only when it passed).
      break;
    }
    case 1: {
      static Keyed file(false);
      std::vector<std::uint8_t> out(body.size());
      unsigned room = static_cast<unsigned>(out.size());
      FUZZ_CHECK(file.agent.BinaryDecrypt(reinterpret_cast<const std::uint8_t*>(body.data()),
                                          static_cast<unsigned>(body.size()), out.data(), &room));
      FUZZ_CHECK(room == body.size());
      break;
    }
    default: {
      CServerSecureSession s(true, SS_RC4);
      const bool ok = s.VerifySessionMessage(CString(body.c_str()));
      FUZZ_CHECK(ok == (s.Session()->getState() == ST_DATAXFR));
      if (ok) {
        CString cipher, plain;
        FUZZ_CHECK(s.Encrypt(CString("Request=Ping\n"), cipher));
      }
      break;
    }
  }
  return 0;
}
