/*
 * Takes a deployment session through its states, from loaded keys to enciphered traffic, and wraps
 * that state machine for callers holding CString or raw buffers. The active side goes through
 * initialize, genSessionKeyMsg and startSession; the passive side goes through initialize and
 * verifySessionKeyMsg. Both paths end in key_ciphers, which keys the two ciphers from the one
 * session key, and until then the data methods answer kSsWrongState. The wrapper builds the inner
 * session from its own key copy, keeps the last result code and reduces it to a bool.
 */
#include "deploy/secsess.h"

#include <cryptopp/osrng.h>

#include <cstring>
#include <new>

#include "deploy/binTrans.h"
#include "deploy/elgamal.h"
#include "deploy/keys.h"
#include "deploy/rc16.h"
#include "deploy/rc4.h"

namespace torvex::deploy {

// The length is kept in whole bytes: 56 bits give 7, and bits beyond a whole byte are dropped.
secureSession::secureSession(bool do_crc, SS_CR_TYPE type, unsigned key_bits)
    : m_eCRType(type), m_blDoCRC(do_crc), m_iKeyLen(key_bits / 8) {}

// Works once per object, from ST_UNINIT. The ciphers are built in locals and the state changes
// last, so a failure leaves the object in ST_UNINIT.
int secureSession::initialize(const std::uint8_t* pub, unsigned pub_len, const std::uint8_t* priv, unsigned priv_len) {
  if (m_eState != ST_UNINIT) return kSsWrongState;
  std::unique_ptr<rcBase> enc, dec;
  try {
    if (m_eCRType == SS_RC16) {
      enc = std::make_unique<rc16>(m_blDoCRC);
      dec = std::make_unique<rc16>(m_blDoCRC);
    } else if (m_eCRType == SS_RC4) {
      enc = std::make_unique<rc4>(m_blDoCRC);
      dec = std::make_unique<rc4>(m_blDoCRC);
    } else {
      return kSsUnknownType;
    }
    // A null pub gives an empty key whatever pub_len says.
    m_pbPublicKey.assign(pub, pub + (pub != nullptr ? pub_len : 0));
    if (priv != nullptr && priv_len != 0) m_pbPrivateKey.assign(priv, priv + priv_len);
    m_pbSessionKey.assign(m_iKeyLen, 0);
  } catch (const std::bad_alloc&) {
    return kSsNoMemory;
  }
  m_iSessKeyLen = static_cast<int>(m_iKeyLen);
  m_oSessionEncrypt = std::move(enc);
  m_oSessionDecrypt = std::move(dec);
  // The private key alone decides the side: with one the session waits for a key message, without
  // one it makes the message.
  m_eState = m_pbPrivateKey.empty() ? ST_INIT_ACTIVE : ST_INIT_PASSIVE;
  return kSsOk;
}

// Goes back to the starting state of the same side and keeps the keys and cipher objects. A new
// key message must be made or verified before data can pass again.
int secureSession::reinitialize() {
  if (m_eState == ST_UNINIT) return kSsWrongState;
  m_eState = m_pbPrivateKey.empty() ? ST_INIT_ACTIVE : ST_INIT_PASSIVE;
  return kSsOk;
}

// Callers move to ST_DATAXFR only on kSsOk from here, so data never passes with just one of the
// two ciphers keyed.
int secureSession::key_ciphers() {
  const unsigned n = static_cast<unsigned>(m_pbSessionKey.size());
  int r = m_oSessionEncrypt->prepareKey(m_pbSessionKey.data(), n);
  if (r == kSsOk) r = m_oSessionDecrypt->prepareKey(m_pbSessionKey.data(), n);
  return r;
}

// Draws a session key and writes it, wrapped, as text. A null text with a valid length pointer
// works as a size query: the needed size comes back with kSsTooSmall, no key is drawn and the
// state stays.
int secureSession::genSessionKeyMsg(char* text, unsigned* length) {
  if (m_eState != ST_INIT_ACTIVE) return kSsWrongState;
  if (length == nullptr) return kSsTooSmall;
  PublicKeyParts k;
  if (!split_public_blob(m_pbPublicKey.data(), static_cast<unsigned>(m_pbPublicKey.size()), k))
    return kSsCheckFailed;
  // A wrapped key is two numbers, each as long as the prime. The text size found here also sizes
  // the binary work buffer.
  const unsigned needed = binTrans::sizeNeeded8Bit(2 * k.p_len);
  if (*length < needed || text == nullptr) {
    *length = needed;
    return kSsTooSmall;
  }
  std::vector<std::uint8_t> work;
  try {
    work.assign(needed, 0);
  } catch (const std::bad_alloc&) {
    return kSsNoMemory;
  }
  // Every random value comes from the operating system's source: a seed a
  // listener could guess would give away the session key.
  CryptoPP::AutoSeededRandomPool rng;
  const ElGamalEncryptor wrap(k.p, k.p_len, k.g, k.g_len, k.y, k.y_len);
  // The key is drawn in place, so a call that fails after this point leaves a key no peer has. The
  // state has not moved then, and the next call draws another.
  rng.GenerateBlock(m_pbSessionKey.data(), m_pbSessionKey.size());
  unsigned wrapped = static_cast<unsigned>(work.size());
  int r = wrap.Encrypt(rng, m_pbSessionKey.data(), static_cast<unsigned>(m_pbSessionKey.size()), work.data(), &wrapped);
  if (r != kSsOk) return r;
  r = binTrans::encodeBufTo8BitSz(work.data(), wrapped, text, length);
  if (r != kSsOk) return r;
  // The ciphers are still without this key; startSession gives it to them.
  m_eState = ST_OUTCON;
  return kSsOk;
}

int secureSession::startSession() {
  if (m_eState != ST_OUTCON) return kSsWrongState;
  const int r = key_ciphers();
  if (r != kSsOk) return r;
  m_eState = ST_DATAXFR;
  return kSsOk;
}

// Unwraps the peer's key and goes straight to ST_DATAXFR, with no startSession call. A refusal
// leaves ST_INIT_PASSIVE, so another message can be tried.
int secureSession::verifySessionKeyMsg(const char* text, unsigned length) {
  if (m_eState != ST_INIT_PASSIVE) return kSsWrongState;
  PublicKeyParts k;
  if (!split_public_blob(m_pbPublicKey.data(), static_cast<unsigned>(m_pbPublicKey.size()), k) || text == nullptr)
    return kSsCheckFailed;
  // Decoded into a buffer sized from the text; a text too short for the two
  // numbers of a wrapped key is refused before any arithmetic.
  std::vector<std::uint8_t> cipher(static_cast<std::size_t>(length) + 1, 0);
  // The decoder's result code is not looked at; the byte count decides. With a 64-byte prime,
  // fewer than 128 decoded bytes are refused.
  unsigned got = 0;
  binTrans::decodeBufFrom8BitSz(text, length, cipher.data(), length + 1, &got);
  if (got < 2 * k.p_len) return kSsCheckFailed;
  const ElGamalDecryptor unwrap(k.p, k.p_len, k.g, k.g_len, k.y, k.y_len, m_pbPrivateKey.data(),
                                static_cast<unsigned>(m_pbPrivateKey.size()));
  // Unwrapped into a local, so a message that fails to decrypt or holds a key of another length
  // leaves the stored session key alone.
  std::vector<std::uint8_t> key(m_iKeyLen, 0);
  unsigned key_len = m_iKeyLen;
  const int r = unwrap.Decrypt(cipher.data(), got, key.data(), &key_len);
  if (r != kSsOk) return r;
  if (key_len != m_iKeyLen) return kSsCheckFailed;
  m_pbSessionKey = key;
  const int k_r = key_ciphers();
  if (k_r != kSsOk) return k_r;
  m_eState = ST_DATAXFR;
  return kSsOk;
}

int secureSession::encryptToSz(const std::uint8_t* plain, unsigned length, char* text, unsigned* text_length) {
  // After reinitialize the cipher objects still exist with their earlier keying; this state check
  // keeps them from being used before a new exchange.
  if (m_eState != ST_DATAXFR) return kSsWrongState;
  return m_oSessionEncrypt->validatedEncryptSz(plain, length, text, text_length);
}

int secureSession::decryptFromSz(const char* text, std::uint8_t* output, unsigned* length) {
  if (m_eState != ST_DATAXFR) return kSsWrongState;
  return m_oSessionDecrypt->validatedDecryptSz(text, output, length);
}

int secureSession::encryptToBinary(const std::uint8_t* input, unsigned length, std::uint8_t* output,
                                   unsigned* out_length) {
  if (m_eState != ST_DATAXFR) return kSsWrongState;
  return m_oSessionEncrypt->validatedEncryptBinary(input, length, output, out_length);
}

int secureSession::decryptFromBinary(const std::uint8_t* input, unsigned length, std::uint8_t* output,
                                     unsigned* out_length) {
  if (m_eState != ST_DATAXFR) return kSsWrongState;
  return m_oSessionDecrypt->validatedDecryptBinary(input, length, output, out_length);
}


CSecureSessionBase::CSecureSessionBase(bool use_crc, SS_CR_TYPE type, bool with_private, bool auto_start,
                                       const KeyPair* keys)
    : m_bUseCRC(use_crc), with_private_(with_private), auto_start_(auto_start) {
  if (keys == nullptr) keys = CurrentKeys();
  // The copy keeps the session independent of the caller's pair, and ResetObject builds from it
  // again. It must be in place before build runs.
  if (keys != nullptr) keys_ = std::make_unique<KeyPair>(*keys);
  build(type);
}

// Everything is cleared first, so the early return leaves m_pSS null, which the other methods test
// before using the session.
void CSecureSessionBase::build(SS_CR_TYPE type) {
  m_bSessionStarted = false;
  m_bInitialized = false;
  m_pSS.reset();
  if (keys_ == nullptr) {  // a refused key file: no session key can be made
    m_iLastError = kSsCheckFailed;
    return;
  }
  m_pSS = std::make_unique<secureSession>(m_bUseCRC, type, 56);
  const KeyPair& k = *keys_;
  // Without with_private_ the private half is held back even though keys_ has it; passing it would
  // put a client in ST_INIT_PASSIVE. If initialize fails, m_pSS stays set but in ST_UNINIT, so
  // later calls answer kSsWrongState.
  m_iLastError = m_pSS->initialize(k.pub.data(), static_cast<unsigned>(k.pub.size()),
                                   with_private_ ? k.priv.data() : nullptr,
                                   with_private_ ? static_cast<unsigned>(k.priv.size()) : 0);
  m_bInitialized = m_iLastError == kSsOk;
}

// For an auto-starting side, startSession succeeds only after genSessionKeyMsg, so using data
// earlier fails with kSsWrongState. The flag prevents a second startSession, which ST_DATAXFR
// would refuse. Other sides pass through and rely on the inner state check.
bool CSecureSessionBase::start_if_needed() {
  if (m_pSS == nullptr) return false;
  if (!auto_start_ || m_bSessionStarted) return true;
  m_iLastError = m_pSS->startSession();
  if (m_iLastError != kSsOk) return false;
  m_bSessionStarted = true;
  return true;
}

bool CSecureSessionBase::Encrypt(const CString& plain, CString& cipher) {
  if (!start_if_needed()) return false;
  // The copy's NUL is enciphered too when the text length is odd: the
  // enciphered length is always even.
  const unsigned len = static_cast<unsigned>(plain.GetLength());
  std::vector<std::uint8_t> copy(static_cast<std::size_t>(len) + 1, 0);
  if (len > 0) std::memcpy(copy.data(), plain.c_str(), len);
  const unsigned n = len % 2 != 0 ? len + 1 : len;
  unsigned room = len + 1024;
  if (cipher.GetBuffer(static_cast<int>(room)) == nullptr) return (m_iLastError = kSsNoMemory), false;
  m_iLastError = m_pSS->encryptToSz(copy.data(), n, cipher.data(), &room);
  // One retry, with whatever size the failed call left in room plus one.
  if (m_iLastError == kSsTooSmall) {
    room += 1;
    if (cipher.GetBuffer(static_cast<int>(room)) == nullptr) return (m_iLastError = kSsNoMemory), false;
    m_iLastError = m_pSS->encryptToSz(copy.data(), n, cipher.data(), &room);
  }
  return m_iLastError == kSsOk;
}

bool CSecureSessionBase::Decrypt(const CString& cipher, CString& plain) {
  if (!start_if_needed()) return false;
  const char* text = cipher.c_str() != nullptr ? cipher.c_str() : "";
  // The first try gives as much room as the cipher text has characters; kSsTooSmall earns one more
  // try with 32 extra, so 40 becomes 72. The size is worked out afresh because the call can change
  // room.
  unsigned room = static_cast<unsigned>(cipher.GetLength());
  if (plain.GetBuffer(static_cast<int>(room)) == nullptr) return (m_iLastError = kSsNoMemory), false;
  m_iLastError = m_pSS->decryptFromSz(text, reinterpret_cast<std::uint8_t*>(plain.data()), &room);
  if (m_iLastError == kSsTooSmall) {
    room = static_cast<unsigned>(cipher.GetLength()) + 32;
    if (plain.GetBuffer(static_cast<int>(room)) == nullptr) return (m_iLastError = kSsNoMemory), false;
    m_iLastError = m_pSS->decryptFromSz(text, reinterpret_cast<std::uint8_t*>(plain.data()), &room);
  }
  return m_iLastError == kSsOk;
}

// The output buffer is the caller's, so nothing is enlarged or retried here; the code is left for
// GetLastError.
bool CSecureSessionBase::BinaryEncrypt(const std::uint8_t* input, unsigned length, std::uint8_t* output,
                                       unsigned* out_length) {
  if (!start_if_needed()) return false;
  m_iLastError = m_pSS->encryptToBinary(input, length, output, out_length);
  return m_iLastError == kSsOk;
}

bool CSecureSessionBase::BinaryDecrypt(const std::uint8_t* input, unsigned length, std::uint8_t* output,
                                       unsigned* out_length) {
  if (!start_if_needed()) return false;
  m_iLastError = m_pSS->decryptFromBinary(input, length, output, out_length);
  return m_iLastError == kSsOk;
}

bool CSecureSessionBase::Reset() {
  if (m_pSS == nullptr) return false;
  m_iLastError = m_pSS->reinitialize();
  // Without this, a client would skip startSession after its next key message and its data calls
  // would be refused in ST_OUTCON.
  m_bSessionStarted = false;
  return m_iLastError == kSsOk;
}

// Replaces the inner session instead of rewinding it, so a pointer taken from Session() earlier no
// longer holds. With no key pair it fails again.
bool CSecureSessionBase::ResetObject() {
  build(SS_RC4);
  return m_bInitialized;
}

}  // namespace torvex::deploy
