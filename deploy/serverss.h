// The server side of the secure session (the agent's file channel, and the
// test server): holds both keys, verifies a session-key message, which keys
// its ciphers.
#pragma once

#include "deploy/secsess.h"

namespace torvex::deploy {

class CServerSecureSession : public CSecureSessionBase {
 public:
  CServerSecureSession() : CServerSecureSession(true, SS_RC16) {}
  CServerSecureSession(bool use_crc, SS_CR_TYPE type, const KeyPair* keys = nullptr)
      : CSecureSessionBase(use_crc, type, true, false, keys) {}
  bool VerifySessionMessage(const CString& message);
};

}  // namespace torvex::deploy
