/*
 * Keeps the key pair the process currently uses, either the built-in one or one loaded from a key
 * file. SetKeyFile reads the file through read_key_file, which checks its access and hands the
 * text to parse_key_file; that in turn has split_public_blob check the public part. The outcome
 * replaces a single static record, and CurrentKeys returns a pointer into it. Nothing here locks
 * that record, so callers must not switch keys while others use them.
 */
#include "deploy/keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <optional>

#include "deploy/trace.h"
#include "platform/root.h"
#include "platform/trust.h"

namespace torvex::deploy {

// The blob is three fields, each a two-byte length, low byte first, and then its bytes: 02 00 p p
// 01 00 g 01 00 y is 10 bytes. The parts point into the blob, which must outlive them, and stay
// untouched on failure.
bool split_public_blob(const std::uint8_t* blob, unsigned len, PublicKeyParts& parts) {
  unsigned pos = 0;
  const std::uint8_t* ptr[3] = {};
  unsigned n[3] = {};
  for (int i = 0; i < 3; ++i) {
    if (blob == nullptr || pos > len || len - pos < 2) return false;
    n[i] = static_cast<unsigned>(blob[pos] | blob[pos + 1] << 8);
    pos += 2;
    // Comparing with the bytes left avoids an addition that could overflow.
    if (n[i] == 0 || n[i] > len - pos) return false;
    ptr[i] = blob + pos;
    pos += n[i];
  }
  if (pos != len || n[0] < 2) return false;
  parts = {ptr[0], n[0], ptr[1], n[1], ptr[2], n[2]};
  return true;
}

KeyPair builtin_keys() {
  return {std::vector<std::uint8_t>(g_abPubKey, g_abPubKey + g_nPubKeyLen),
          std::vector<std::uint8_t>(g_abPrivKey, g_abPrivKey + g_nPrivKeyLen)};
}

namespace {

// Two digits make one byte, 1F giving 1 * 16 + 15 = 31. On failure the output may hold the bytes
// converted so far.
bool from_hex(const std::string& text, std::vector<std::uint8_t>& out) {
  out.clear();
  if (text.empty() || text.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int v = 0;
    for (std::size_t k = i; k < i + 2; ++k) {
      const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[k])));
      if (c >= '0' && c <= '9')
        v = v * 16 + (c - '0');
      else if (c >= 'a' && c <= 'f')
        v = v * 16 + (c - 'a' + 10);
      else
        return false;
    }
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return true;
}

std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto b : bytes) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

// Carriage returns count as space, so key files with CRLF line ends parse too.
std::string trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Empty keys mean that a key file was set but could not be used.
struct Current {
  bool from_file = false;
  std::optional<KeyPair> keys;
};

Current& current() {
  static Current c{false, builtin_keys()};
  return c;
}

}  // namespace

bool parse_key_file(const std::string& text, KeyPair& keys, std::string& why) {
  KeyPair k;
  bool have_pub = false, have_priv = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    // A last line without a line end runs to the end of the text; pos then passes the size and
    // ends the loop.
    if (nl == std::string::npos) nl = text.size();
    const std::string line = trim(text.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line[0] == '#') continue;
    const auto eq = line.find('=');
    const std::string key = eq == std::string::npos ? line : trim(line.substr(0, eq));
    const std::string value = eq == std::string::npos ? "" : trim(line.substr(eq + 1));
    if (key == "public" && !have_pub) {
      if (!from_hex(value, k.pub)) {
        why = "the public key is not hexadecimal bytes";
        return false;
      }
      have_pub = true;
    } else if (key == "private" && !have_priv) {
      if (!from_hex(value, k.priv)) {
        why = "the private key is not hexadecimal bytes";
        return false;
      }
      have_priv = true;
    } else {
      why = "unexpected line (only one public= and one private= line)";
      return false;
    }
  }
  if (!have_pub || !have_priv) {
    why = "public= and private= are both needed";
    return false;
  }
  PublicKeyParts parts;
  if (!split_public_blob(k.pub.data(), static_cast<unsigned>(k.pub.size()), parts)) {
    why = "the public key is not a blob of p, g and y";
    return false;
  }
  // The prime is stored high byte first: a nonzero first byte makes its length exact, and the low
  // bit of the last byte makes it odd.
  if (parts.p[0] == 0 || (parts.p[parts.p_len - 1] & 1) == 0) {
    why = "the prime of the public key is not an odd number of its length";
    return false;
  }
  if (k.priv.size() > parts.p_len) {
    why = "the private key is longer than the prime";
    return false;
  }
  // The caller's pair is replaced here, after all checks, so a failure leaves it unchanged.
  keys = std::move(k);
  return true;
}

bool read_key_file(const std::string& path, KeyPair& keys, std::string& why) {
  // Read once, from the descriptor that was checked (trust.h).
  std::string reason;
  const int fd = torvex::open_trusted(path, torvex::FileUse::read, &reason);
  if (fd < 0) {
    why = errno == EPERM || errno == ELOOP ? "is " + reason : "cannot be opened";
    return false;
  }
  struct stat st {};
  // Either read bit is enough to refuse: mode 0640 fails and 0600 passes.
  if (fstat(fd, &st) != 0 || (st.st_mode & 044) != 0) {
    close(fd);
    why = "can be read by group or others";
    return false;
  }
  std::string text;
  const bool read = torvex::read_all(fd, text, 1u << 20);
  close(fd);
  if (!read) {
    why = "cannot be read";
    return false;
  }
  return parse_key_file(text, keys, why);
}

std::string format_key_file(const KeyPair& keys) {
  return "public=" + to_hex(keys.pub) + "\nprivate=" + to_hex(keys.priv) + "\n";
}

// Null after a failed SetKeyFile. The pointer refers to shared state, so a later SetKeyFile
// changes or ends what it points to.
const KeyPair* CurrentKeys() {
  const Current& c = current();
  return c.keys ? &*c.keys : nullptr;
}

bool SetKeyFile(const std::string& system_path) {
  Current& c = current();
  if (system_path.empty()) {
    c = Current{false, builtin_keys()};
    return true;
  }
  KeyPair keys;
  std::string why;
  if (!read_key_file(torvex::root_path(system_path), keys, why)) {
    Trace.Out(9, "Key file %s %s: no session key can be made\n", system_path.c_str(), why.c_str());
    // The former pair is dropped as well, so a bad file cannot leave old or built-in keys in use
    // unnoticed.
    c = Current{true, std::nullopt};
    return false;
  }
  c = Current{true, std::move(keys)};
  Trace.Out(17, "Key file is %s\n", system_path.c_str());
  return true;
}

}  // namespace torvex::deploy
