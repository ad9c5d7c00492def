// The client side of the secure session (the agent's protocol link): holds
// the public key only and makes the session-key message.
#pragma once

#include "deploy/secsess.h"

namespace torvex::deploy {

class CClientSecureSession : public CSecureSessionBase {
 public:
  // CRC on, SS_RC16.
  CClientSecureSession() : CClientSecureSession(true, SS_RC16) {}
  // keys: null for the agent's current pair.
  CClientSecureSession(bool use_crc, SS_CR_TYPE type, const KeyPair* keys = nullptr)
      : CSecureSessionBase(use_crc, type, false, true, keys) {}
  // The session-key text (74 high-bit characters with a 32-byte prime).
  bool GetSessionMessage(CString& message);
};

}  // namespace torvex::deploy
