// The ElGamal key pair of the secure session. The deployment server holds the
// same pair. The built-in pair is the default; rivagent.conf [Account] KeyFile
// names a file holding another one:
//   public=<the public key blob in hex>
//   private=<x in hex>
// The public blob is p, g and y, each a 16-bit little-endian byte count and
// the number's bytes, most significant first; x is plain bytes. A key file
// must be a regular file owned by root that group and others cannot read.
// Key bytes are never traced.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace torvex::deploy {

extern const std::uint8_t g_abPubKey[71];
extern const unsigned g_nPubKeyLen;
extern const std::uint8_t g_abPrivKey[11];
extern const unsigned g_nPrivKeyLen;

struct KeyPair {
  std::vector<std::uint8_t> pub;
  std::vector<std::uint8_t> priv;
};

// The numbers of a public blob (views into it); false when the counts do
// not fill the blob exactly or p is shorter than 2 bytes.
struct PublicKeyParts {
  const std::uint8_t* p = nullptr;
  unsigned p_len = 0;
  const std::uint8_t* g = nullptr;
  unsigned g_len = 0;
  const std::uint8_t* y = nullptr;
  unsigned y_len = 0;
};
bool split_public_blob(const std::uint8_t* blob, unsigned len, PublicKeyParts& parts);

// The built-in pair.
KeyPair builtin_keys();
// Reads a key file's text; false (why says what is wrong, never a key byte)
// for a malformed one.
bool parse_key_file(const std::string& text, KeyPair& keys, std::string& why);
// Reads and checks a key file (a real path): type, owner, mode, content.
bool read_key_file(const std::string& path, KeyPair& keys, std::string& why);
// Writes the pair in the key file form.
std::string format_key_file(const KeyPair& keys);

// The pair the agent uses: the built-in one, or the key file's after
// SetKeyFile. Null when the named file was refused (no session key can be
// made then).
const KeyPair* CurrentKeys();
// Uses the key file at a system path (placed under the root); "" goes back
// to the built-in pair. A refused file is traced and leaves no pair.
bool SetKeyFile(const std::string& system_path);

}  // namespace torvex::deploy
