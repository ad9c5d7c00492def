/*
 * Looks up names for hardware identifiers in a line-based text file. open_lines feeds the lines to
 * a callback until one returns true; lookup, pciclass and pcispecial supply callbacks that walk
 * the tokens with after_section and next_token and take the rest of the line as the result. name
 * and machine_name add a fallback that asks the same file for the company, so a miss reads the
 * file twice. set_path has to come before the look-ups, as path_ starts out empty.
 */
#include "server/agents/zagstdeqd/stdeq_boardid.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/root.h"

namespace zagstdeqd {
namespace {

constexpr int kLineRoom = 255;       // 254 characters and the NUL
constexpr std::size_t kNameMax = 191;

bool is_tok(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '?';
}
const char* skip_token(const char* p) {
  while (*p && is_tok(*p)) ++p;
  return p;
}
const char* skip_seps(const char* p) {
  while (*p && !is_tok(*p)) ++p;
  return p;
}
// Compares as far as key goes, so a key shorter than the token matches it: "AB" fits "ABC12". An
// empty key fits anything.
bool starts(const char* p, const char* key) { return std::strncmp(p, key, std::strlen(key)) == 0; }

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The point after the section token and its separators, or null when the
// line's first token (from the first column) is not the section.
const char* after_section(const char* line, const char* section) {
  const char* end = skip_token(line);
  const std::size_t n = std::strlen(section);
  if (end == line || static_cast<std::size_t>(end - line) != n || std::strncmp(line, section, n) != 0)
    return nullptr;
  return skip_seps(end);
}

// Steps over the token at p and the separators after it.
const char* next_token(const char* p) { return skip_seps(skip_token(p)); }

void copy_cut(char* out, std::size_t size, const std::string& text) {
  if (size == 0) return;
  const std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace

BoardIdDb::BoardIdDb(std::string program, LogFn log) : program_(std::move(program)), log_(std::move(log)) {}

int BoardIdDb::set_path(std::string path) {
  path_ = std::move(path);
  return 0;
}

// each returns true to stop the reading. The result says whether the file could be opened, not
// whether a line matched.
bool BoardIdDb::open_lines(const std::function<bool(const std::string&)>& each) const {
  FILE* f = std::fopen(torvex::root_path(path_).c_str(), "r");
  if (f == nullptr) {
    if (log_) log_(program_ + ": Can't open eisa boardid file: \"" + path_ + "\"\n");
    return false;
  }
  char buf[kLineRoom];
  while (std::fgets(buf, sizeof buf, f) != nullptr) {
    std::size_t len = std::strlen(buf);
    if (len > 0) buf[len - 1] = '\0';  // the line end (or, on a last line without one, a character)
    if (each(buf)) break;
  }
  std::fclose(f);
  return true;
}

std::optional<std::string> BoardIdDb::lookup(const char* section, const char* key1, const char* key2,
                                             const char* key3) const {
  std::optional<std::string> result;
  open_lines([&](const std::string& line) {
    const char* p = after_section(line.c_str(), section);
    if (p == nullptr || !starts(p, key1)) return false;
    p = next_token(p);
    if (key2 != nullptr) {
      if (!starts(p, key2)) return false;
      p = next_token(p);
      if (key3 != nullptr) {
        if (!starts(p, key3) && std::strncmp(p, "VQX????", 7) != 0) return false;
        p = next_token(p);
      }
    }
    result = std::string(p);
    return true;
  });
  return result;
}

std::optional<std::string> BoardIdDb::company(const std::string& id) const {
  return lookup("COMPANY", id.substr(0, 3).c_str());
}

std::string BoardIdDb::fallback(const std::string& id) const {
  auto c = company(id);
  std::string text = c ? id + " - " + *c : id;
  return text.substr(0, kNameMax);
}

std::string BoardIdDb::name(const char* section, const std::string& id, int* found) const {
  const std::string key = upper(id);
  if (auto text = lookup(section, key.c_str())) {
    if (found) *found = 1;
    return text->substr(0, kNameMax);
  }
  if (found) *found = 0;
  return fallback(key);
}

std::string BoardIdDb::machine_name(const std::string& system_board, const std::string& second) const {
  if (auto text = lookup("MACHINE", "EISA", system_board.c_str(), second.c_str())) return text->substr(0, kNameMax);
  return fallback(system_board);
}

int BoardIdDb::pciclass(char* out, std::size_t size, std::string base, std::string sub, std::string progif) const {
  base = upper(base);
  sub = upper(sub);
  progif = upper(progif);
  std::optional<std::string> result;
  open_lines([&](const std::string& raw) {
    // upper keeps the length, so an offset found in line holds in raw as well.
    const std::string line = upper(raw);
    const char* p = after_section(line.c_str(), "PCICLASS");
    if (p == nullptr) return false;
    // The length test keeps a longer token such as "FF0" from counting as the wildcard.
    const bool any = std::strncmp(p, "FF", 2) == 0 && skip_token(p) - p == 2;
    if (!any && !starts(p, base.c_str())) return false;
    p = next_token(p);
    if (any || (std::strncmp(p, "??", 2) == 0 && skip_token(p) - p == 2)) {
      // p stands at the subclass; both it and the interface code are stepped over without a
      // comparison.
      p = next_token(next_token(p));
    } else {
      if (!starts(p, sub.c_str())) return false;
      p = next_token(p);
      if (!starts(p, progif.c_str())) return false;
      p = next_token(p);
    }
    // The text keeps its case: take it from the line as written.
    result = raw.substr(static_cast<std::size_t>(p - line.c_str()));
    return true;
  });
  // On a miss out is left as the caller set it.
  if (!result) return -1;
  copy_cut(out, size, *result);
  return 0;
}

int BoardIdDb::pcispecial(const std::string& id, char* out, std::size_t size) const {
  const std::string key = upper(id.substr(0, 24));
  std::optional<std::string> result;
  open_lines([&](const std::string& raw) {
    const std::string line = upper(raw);
    const char* p = after_section(line.c_str(), "PCISPECIAL");
    if (p == nullptr || !starts(p, key.c_str())) return false;
    p = next_token(p);
    result = raw.substr(static_cast<std::size_t>(p - line.c_str()));
    return true;
  });
  if (!result) return -1;
  copy_cut(out, size, *result);
  return 0;
}

int BoardIdDb::pcidevice_board_name(const char* pci_id, const char* eisa_id, char* out, std::size_t size) const {
  int found = 0;
  std::string text;
  if (eisa_id != nullptr)
    text = name("BOARD", eisa_id, &found);
  else
    text = name("PCIBOARD", pci_id != nullptr ? pci_id : "", &found);
  copy_cut(out, size, text);
  return found ? 0 : -1;
}

// The first two bytes hold three letters of five bits, and the second letter spans both. For
// 0x0105385A they are 5Ah and 38h: 5Ah >> 2 = 22 is V, (5Ah & 3) << 3 | 38h >> 5 = 17 is Q, and
// 38h & 1Fh = 24 is X. Bytes 05h and 01h follow, which makes "VQX0501". Seven characters and the
// NUL fill text exactly.
std::string eisa_id_text(std::uint32_t compressed) {
  const unsigned b0 = compressed & 0xFF, b1 = (compressed >> 8) & 0xFF;
  const unsigned b2 = (compressed >> 16) & 0xFF, b3 = (compressed >> 24) & 0xFF;
  char text[8];
  std::snprintf(text, sizeof text, "%c%c%c%02X%02X", static_cast<char>(((b0 >> 2) & 0x1F) + 0x40),
                static_cast<char>((((b0 & 3) << 3) | (b1 >> 5)) + 0x40), static_cast<char>((b1 & 0x1F) + 0x40),
                b2, b3);
  return text;
}

}  // namespace zagstdeqd
