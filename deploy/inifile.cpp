/*
 * Keeps an INI file as an ordered list of sections, each an ordered list of key and value pairs,
 * and converts it to and from text. Open reads a file and lets Unflatten build or merge the model,
 * the getters and setters work on that model, and Save writes what Flatten returns. An entry with
 * an empty key is a raw line, so key lookups skip it. The first and next calls share cursor
 * indexes that changes to the model reset, so a walk must then start over. IniFile offers calls
 * with NUL-terminated buffers.
 */
#include "deploy/inifile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "deploy/fileio.h"
#include "deploy/strutil.h"

namespace torvex::deploy {

IniFileObject::IniFileObject(const IniFileObject& other)
    : m_IniFileContents(other.m_IniFileContents),
      m_FileName(other.m_FileName),
      m_CaseSensitive(other.m_CaseSensitive) {}

IniFileObject& IniFileObject::operator=(const IniFileObject& other) {
  if (this != &other) {
    m_IniFileContents = other.m_IniFileContents;
    m_FileName = other.m_FileName;
    m_CaseSensitive = other.m_CaseSensitive;
    reset_cursors();
  }
  return *this;
}

// Cursors are indexes, with -1 for no walk. Once an entry is added or removed an old index could
// name a different one, so after a reset the next calls answer kIniNotStarted.
void IniFileObject::reset_cursors() {
  m_FindFirstSectionIterator = -1;
  m_FindFirstKeySection = -1;
  m_FindFirstKeyIterator = -1;
}

bool IniFileObject::same(const std::string& a, const std::string& b) const {
  if (m_CaseSensitive) return a == b;
  // Equal sizes are required first, or strnicmp over a's length would accept "Key" for "KeyName".
  return a.size() == b.size() && strnicmp(a.c_str(), b.c_str(), a.size()) == 0;
}

SectionPairType* IniFileObject::find_section(const std::string& name) {
  for (auto& s : m_IniFileContents)
    if (same(s.first, name)) return &s;
  return nullptr;
}

const SectionPairType* IniFileObject::find_section(const std::string& name) const {
  for (auto& s : m_IniFileContents)
    if (same(s.first, name)) return &s;
  return nullptr;
}

SectionPairType& IniFileObject::section(const std::string& name) {
  if (auto* s = find_section(name)) return *s;
  // The lines before the first header always come first in the file, so the
  // section with the empty name is kept first in the model.
  if (name.empty()) {
    m_IniFileContents.insert(m_IniFileContents.begin(), SectionPairType{});
    return m_IniFileContents.front();
  }
  m_IniFileContents.emplace_back(name, KeyVectorType{});
  return m_IniFileContents.back();
}

int IniFileObject::Open(const std::string& name, bool merge) {
  std::string text;
  // An empty file is refused like a missing one, and the model stays as it was even without merge.
  if (read_file(name, text) != ReadStatus::kOk || text.empty()) return kIniCannotRead;
  const int r = Unflatten(text.data(), text.size(), merge);
  if (r == kIniOk) {
    m_FileName = name;
    reset_cursors();
  }
  return r;
}

int IniFileObject::Create(const std::string& name, bool overwrite) {
  m_FileName = name;
  if (!overwrite) {
    std::string ignored;
    if (read_file(name, ignored) != ReadStatus::kAbsent) return kIniExists;
  }
  // The model is cleared only after the file is emptied, so a failed write loses nothing in
  // memory.
  if (!replace_file(name, {})) return kIniCannotWrite;
  m_IniFileContents.clear();
  reset_cursors();
  return kIniOk;
}

int IniFileObject::Save(const std::string& name) {
  if (!name.empty()) m_FileName = name;
  if (m_FileName.empty()) return kIniNoFileName;
  return replace_file(m_FileName, Flatten()) ? kIniOk : kIniCannotWrite;
}

std::string IniFileObject::Flatten() const {
  std::string out;
  bool first = true;
  for (const auto& [name, pairs] : m_IniFileContents) {
    if (!name.empty()) {
      // The blank line separates sections: [A] with x=1 and [B] with y=2 give
      // "[A]\nx=1\n\n[B]\ny=2\n".
      if (!first) out += '\n';
      out += '[';
      out += name;
      out += "]\n";
    }
    first = false;
    for (const auto& [key, value] : pairs) {
      if (key.empty()) {
        out += value;
        out += '\n';
        continue;
      }
      out += key;
      out += '=';
      out += value;
      out += '\n';
      // A value of several lines is closed by a blank line. Unflatten skips blank lines and joins
      // lines without '=' to the current key, so "k=a\nb\n\n" reads back as "a\nb".
      if (value.find('\n') != std::string::npos) out += '\n';
    }
  }
  return out;
}

std::size_t IniFileObject::FlattenSize() const { return Flatten().size(); }

int IniFileObject::Flatten(char* buffer, std::size_t size) const {
  const std::string text = Flatten();
  if (buffer == nullptr || size == 0) return kIniOk;
  // A short buffer gets the first size bytes and still kIniOk, with no NUL added; FlattenSize
  // tells how much room the whole text takes.
  const std::size_t n = text.size() < size ? text.size() : size;
  std::memcpy(buffer, text.data(), n);
  return kIniOk;
}

// Goes through the text line by line, carrying the current section, key and value along so that a
// line without '=' can continue the value above it. Without merge the old model is dropped first;
// with merge the new entries join the existing ones.
int IniFileObject::Unflatten(const char* text, std::size_t length, bool merge) {
  if (!merge) m_IniFileContents.clear();
  reset_cursors();
  std::string current_section;
  std::string current_key, current_value;
  bool differs = false;
  std::size_t pos = 0;
  while (text != nullptr && pos < length) {
    const void* nl = std::memchr(text + pos, '\n', length - pos);
    const std::size_t end = nl != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nl) - text) : length;
    std::string line(text + pos, end - pos);
    pos = end + 1;
    const auto cr = line.find('\r');
    // Dropping the CR makes CRLF text parse like LF text, and leaves a blank CRLF line empty for
    // the test below.
    if (cr != std::string::npos) line.erase(cr, 1);
    if (line.empty()) continue;

    if (line[0] == '[') {
      line.erase(0, 1);
      const auto close = line.find(']');
      if (close != std::string::npos) line.erase(close, 1);
      current_section = line;
      // The section with the empty name is made when a line lands in it.
      if (!current_section.empty()) section(current_section);
      continue;
    }
    KeyVectorType& pairs = section(current_section).second;
    const auto eq = line.find('=');
    if (line[0] == ';' || eq == 0 || (eq == std::string::npos && current_key.empty())) {
      // A comment, or a line that belongs to no key (nothing to continue, or
      // an empty key): kept as it stands, never over another line.
      pairs.emplace_back(std::string(), line);
      continue;
    }
    if (eq == std::string::npos) {
      // current_value grows with each continuation and replaces the stored value whole: "k=a",
      // "b", "c" end as "a\nb\nc".
      current_value += '\n';
      current_value += line;
      bool stored = false;
      for (auto& p : pairs)
        if (!p.first.empty() && same(p.first, current_key)) {
          p.second = current_value;
          stored = true;
          break;
        }
      if (!stored) pairs.emplace_back(current_key, current_value);
      continue;
    }
    // The split is at the first '=', so "url=a=b" gives "url" and "a=b"; blanks around it stay
    // part of the key and value.
    current_key = line.substr(0, eq);
    current_value = line.substr(eq + 1);
    if (!merge) {
      pairs.emplace_back(current_key, current_value);
      continue;
    }
    // Values are compared without regard to case, whatever m_CaseSensitive says. With "k=1"
    // stored, an incoming "k=2" is inserted right after it, so lookups still return 1; an incoming
    // "k=1" adds nothing.
    auto it = pairs.begin();
    for (; it != pairs.end(); ++it)
      if (!it->first.empty() && same(it->first, current_key)) break;
    if (it == pairs.end()) {
      pairs.emplace_back(current_key, current_value);
    } else if (it->second.size() != current_value.size() ||
               strnicmp(it->second.c_str(), current_value.c_str(), current_value.size()) != 0) {
      // The value already there keeps precedence; the new one follows it.
      pairs.insert(it + 1, KeyPairType(current_key, current_value));
      differs = true;
    } else {
      it->second = current_value;
    }
  }
  return differs ? kIniMergeDiffers : kIniOk;
}

int IniFileObject::KeysInSection(const std::string& section_name, int& count) const {
  const auto* s = find_section(section_name);
  if (s == nullptr) return kIniNoSection;
  // Raw lines count as well as keys: one comment and two keys give 3.
  count = static_cast<int>(s->second.size());
  return kIniOk;
}

bool IniFileObject::SectionExists(const std::string& section_name) const { return find_section(section_name) != nullptr; }

int IniFileObject::DeleteSection(const std::string& section_name) {
  reset_cursors();
  for (auto it = m_IniFileContents.begin(); it != m_IniFileContents.end(); ++it)
    if (same(it->first, section_name)) {
      m_IniFileContents.erase(it);
      return kIniOk;
    }
  return kIniNoSection;
}

// Returns the first match. value is written on success only, and an empty key matches nothing
// because raw lines are skipped.
int IniFileObject::GetStringValue(const std::string& section_name, const std::string& key, std::string& value) const {
  const auto* s = find_section(section_name);
  if (s == nullptr) return kIniNoSection;
  for (const auto& p : s->second)
    if (!p.first.empty() && same(p.first, key)) {
      value = p.second;
      return kIniOk;
    }
  return kIniNoKey;
}

int IniFileObject::SetStringValue(const std::string& section_name, const std::string& key, const std::string& value,
                                  bool allow_duplicate) {
  reset_cursors();
  if (key.empty()) return kIniNoKey;
  // A missing section is created here, after an empty key was refused, so a refused call adds no
  // section.
  KeyVectorType& pairs = section(section_name).second;
  if (!allow_duplicate)
    for (auto& p : pairs)
      if (!p.first.empty() && same(p.first, key)) {
        p.second = value;
        return kIniOk;
      }
  pairs.emplace_back(key, value);
  return kIniOk;
}

int IniFileObject::GetIntegerValue(const std::string& section_name, const std::string& key, int& value) const {
  std::string text;
  const int r = GetStringValue(section_name, key, text);
  if (r != kIniOk) return r;
  errno = 0;
  // strtol reads the leading digits: "12abc" gives 12 and text with no number gives 0, both with
  // kIniOk.
  const long v = std::strtol(text.c_str(), nullptr, 10);
  value = v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : static_cast<int>(v));
  return kIniOk;
}

int IniFileObject::SetIntegerValue(const std::string& section_name, const std::string& key, int value) {
  return SetStringValue(section_name, key, std::to_string(value));
}

int IniFileObject::GetBoolValue(const std::string& section_name, const std::string& key, bool& value) const {
  std::string text;
  const int r = GetStringValue(section_name, key, text);
  if (r != kIniOk) return r;
  // Any text but "True", in whatever letter case, is false, "1" and "yes" included.
  value = stricmp(text.c_str(), "True") == 0;
  return kIniOk;
}

int IniFileObject::SetBoolValue(const std::string& section_name, const std::string& key, bool value) {
  return SetStringValue(section_name, key, value ? "True" : "False");
}

int IniFileObject::DeleteKey(const std::string& section_name, const std::string& key) {
  reset_cursors();
  auto* s = find_section(section_name);
  if (s == nullptr) return kIniNoSection;
  for (auto it = s->second.begin(); it != s->second.end(); ++it)
    if (!it->first.empty() && same(it->first, key)) {
      // Only the first match goes; a later duplicate then becomes the value that GetStringValue
      // finds.
      s->second.erase(it);
      return kIniOk;
    }
  return kIniNoKey;
}

int IniFileObject::GetFirstSection(std::string& name) {
  if (m_IniFileContents.empty()) {
    m_FindFirstSectionIterator = -1;
    return kIniNoSection;
  }
  m_FindFirstSectionIterator = 0;
  name = m_IniFileContents[0].first;
  return kIniOk;
}

int IniFileObject::GetNextSection(std::string& name) {
  if (m_FindFirstSectionIterator < 0) return kIniNotStarted;
  const auto next = static_cast<std::size_t>(m_FindFirstSectionIterator) + 1;
  // The cursor stays on the last section at the end, so another call gives kIniNoSection again.
  if (next >= m_IniFileContents.size()) return kIniNoSection;
  m_FindFirstSectionIterator = static_cast<long>(next);
  name = m_IniFileContents[next].first;
  return kIniOk;
}

int IniFileObject::GetFirstKey(const std::string& section_name, std::string& key, std::string& value) {
  // Cleared before the search, so a failed call also ends an earlier key walk.
  m_FindFirstKeySection = -1;
  m_FindFirstKeyIterator = -1;
  for (std::size_t i = 0; i < m_IniFileContents.size(); ++i) {
    if (!same(m_IniFileContents[i].first, section_name)) continue;
    const auto& pairs = m_IniFileContents[i].second;
    if (pairs.empty()) return kIniNoKey;
    m_FindFirstKeySection = static_cast<long>(i);
    m_FindFirstKeyIterator = 0;
    key = pairs[0].first;
    value = pairs[0].second;
    return kIniOk;
  }
  return kIniNoSection;
}

// Walks by index within the section that GetFirstKey chose, raw lines included, which come back
// with an empty key. The section cursor is separate, so keys can be walked inside a section walk.
int IniFileObject::GetNextKey(std::string& key, std::string& value) {
  if (m_FindFirstKeySection < 0 || m_FindFirstKeyIterator < 0) return kIniNotStarted;
  const auto& pairs = m_IniFileContents[static_cast<std::size_t>(m_FindFirstKeySection)].second;
  const auto next = static_cast<std::size_t>(m_FindFirstKeyIterator) + 1;
  if (next >= pairs.size()) return kIniNoKey;
  m_FindFirstKeyIterator = static_cast<long>(next);
  key = pairs[next].first;
  value = pairs[next].second;
  return kIniOk;
}

// ---- NUL-terminated forms ----

int IniFile::GetStringValue(const char* section, const char* key, char* value, std::size_t size) const {
  // A null value returns kIniOk without a lookup, so the result does not tell whether the key
  // exists.
  if (value == nullptr) return kIniOk;
  std::string v;
  const int r = m_Object.GetStringValue(section != nullptr ? section : "", key != nullptr ? key : "", v);
  if (r == kIniOk) copy_text(value, size, v.c_str());
  return r;
}

int IniFile::GetFirstSection(char* name, std::size_t size) {
  if (name == nullptr) return kIniOk;
  std::string n;
  const int r = m_Object.GetFirstSection(n);
  if (r == kIniOk) copy_text(name, size, n.c_str());
  return r;
}

int IniFile::GetNextSection(char* name, std::size_t size) {
  if (name == nullptr) return kIniOk;
  std::string n;
  const int r = m_Object.GetNextSection(n);
  if (r == kIniOk) copy_text(name, size, n.c_str());
  return r;
}

int IniFile::GetFirstKey(const char* section, char* key, std::size_t key_size, char* value, std::size_t value_size) {
  std::string k, v;
  const int r = m_Object.GetFirstKey(section != nullptr ? section : "", k, v);
  if (r == kIniOk) {
    // Unlike in the section calls, a null buffer is just left out here, and the walk has already
    // moved on.
    if (key != nullptr) copy_text(key, key_size, k.c_str());
    if (value != nullptr) copy_text(value, value_size, v.c_str());
  }
  return r;
}

int IniFile::GetNextKey(char* key, std::size_t key_size, char* value, std::size_t value_size) {
  std::string k, v;
  const int r = m_Object.GetNextKey(k, v);
  if (r == kIniOk) {
    if (key != nullptr) copy_text(key, key_size, k.c_str());
    if (value != nullptr) copy_text(value, value_size, v.c_str());
  }
  return r;
}

}  // namespace torvex::deploy
