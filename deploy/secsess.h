// The secure session of the deployment protocol. The client side draws a
// fresh 56-bit session key, wraps it with ElGamal under the public key and
// sends it as 8-bit text; the server side unwraps it with the private key.
// Then both ends encipher every message with a pair of stream ciphers keyed
// alike (rcbase.h), with an enciphered CRC-32 when asked.
//
// This is the protocol a deployment server of this kind speaks, not modern
// protection: the keystream of the exclusive-or exchange degrades over long
// transfers, both directions use the same keystream, CRC-32 detects accidents
// and not forgery, and the server is not authenticated.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "deploy/keys.h"
#include "deploy/rcbase.h"
#include "deploy/strutil.h"

namespace torvex::deploy {

enum SS_CR_TYPE { SS_RC16 = 1, SS_RC4 = 2 };

enum S_STATE { ST_UNINIT = 1, ST_INIT_ACTIVE = 2, ST_INIT_PASSIVE = 3, ST_OUTCON = 4, ST_DATAXFR = 5 };

class secureSession {
 public:
  secureSession(bool do_crc, SS_CR_TYPE type, unsigned key_bits);
  ~secureSession() = default;
  secureSession(const secureSession&) = delete;
  secureSession& operator=(const secureSession&) = delete;

  int initialize(const std::uint8_t* pub, unsigned pub_len, const std::uint8_t* priv, unsigned priv_len);
  int reinitialize();
  // *length: room in (the needed size out when it answers 2), characters
  // written (NUL not counted) out.
  int genSessionKeyMsg(char* text, unsigned* length);
  int startSession();
  int verifySessionKeyMsg(const char* text, unsigned length);
  int encryptToSz(const std::uint8_t* plain, unsigned length, char* text, unsigned* text_length);
  int decryptFromSz(const char* text, std::uint8_t* output, unsigned* length);
  int decryptFromSz(const char* text, unsigned ignored_length, std::uint8_t* output, unsigned* length) {
    (void)ignored_length;
    return decryptFromSz(text, output, length);
  }
  int encryptToBinary(const std::uint8_t* input, unsigned length, std::uint8_t* output, unsigned* out_length);
  int decryptFromBinary(const std::uint8_t* input, unsigned length, std::uint8_t* output, unsigned* out_length);
  S_STATE getState() const { return m_eState; }
  SS_CR_TYPE getType() const { return m_eCRType; }

 private:
  int key_ciphers();

  std::unique_ptr<rcBase> m_oSessionEncrypt;
  std::unique_ptr<rcBase> m_oSessionDecrypt;
  SS_CR_TYPE m_eCRType;
  std::vector<std::uint8_t> m_pbPublicKey;
  std::vector<std::uint8_t> m_pbPrivateKey;
  std::vector<std::uint8_t> m_pbSessionKey;
  int m_iSessKeyLen = 0;
  S_STATE m_eState = ST_UNINIT;
  bool m_blDoCRC;
  unsigned m_iKeyLen;
};

// What the client and server wrappers share: the inner session built with a
// key pair (the agent's current pair unless one is given), the text and
// binary operations on CString and byte buffers, and the last result code.
class CSecureSessionBase {
 public:
  virtual ~CSecureSessionBase() = default;
  CSecureSessionBase(const CSecureSessionBase&) = delete;
  CSecureSessionBase& operator=(const CSecureSessionBase&) = delete;

  bool Encrypt(const CString& plain, CString& cipher);
  bool Decrypt(const CString& cipher, CString& plain);
  bool BinaryEncrypt(const std::uint8_t* input, unsigned length, std::uint8_t* output, unsigned* out_length);
  bool BinaryDecrypt(const std::uint8_t* input, unsigned length, std::uint8_t* output, unsigned* out_length);
  bool Reset();
  // A new inner session, always of type SS_RC4.
  bool ResetObject();

  int GetLastError() const { return m_iLastError; }
  bool IsInitialized() const { return m_bInitialized; }
  const secureSession* Session() const { return m_pSS.get(); }

 protected:
  // with_private: the server side (both keys); auto_start: the client side
  // keys its ciphers itself on first use.
  CSecureSessionBase(bool use_crc, SS_CR_TYPE type, bool with_private, bool auto_start, const KeyPair* keys);
  void build(SS_CR_TYPE type);
  bool start_if_needed();

  int m_iLastError = 0;
  bool m_bInitialized = false;
  bool m_bUseCRC;
  std::unique_ptr<secureSession> m_pSS;
  bool m_bSessionStarted = false;

 private:
  bool with_private_;
  bool auto_start_;
  std::unique_ptr<KeyPair> keys_;  // the pair given, or a copy of the current one
};

}  // namespace torvex::deploy
