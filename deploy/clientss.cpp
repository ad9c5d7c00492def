/*
 * Fills the caller's string with the session-key text made by the underlying session object.
 */
#include "deploy/clientss.h"

namespace torvex::deploy {

bool CClientSecureSession::GetSessionMessage(CString& message) {
  if (m_pSS == nullptr) return false;
  unsigned needed = 0;
  // Passing no buffer asks only for the size.
  m_pSS->genSessionKeyMsg(nullptr, &needed);
  if (needed == 0) return false;
  if (message.GetBuffer(static_cast<int>(needed)) == nullptr) return false;
  unsigned room = needed;
  m_iLastError = m_pSS->genSessionKeyMsg(message.data(), &room);
  message.ReleaseBuffer(-1);
  return m_iLastError == kSsOk;
}

}  // namespace torvex::deploy
