/*
 * Passes a received session-key message to the inner session, with a null string read as empty
 * text.
 */
#include "deploy/serverss.h"

namespace torvex::deploy {

bool CServerSecureSession::VerifySessionMessage(const CString& message) {
  if (m_pSS == nullptr) return false;
  const char* text = message.c_str() != nullptr ? message.c_str() : "";
  m_iLastError = m_pSS->verifySessionKeyMsg(text, static_cast<unsigned>(message.GetLength()));
  return m_iLastError == kSsOk;
}

}  // namespace torvex::deploy
