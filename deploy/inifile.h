// INI files of the deployment agent (rivagent.conf, vclient.cfg, vclient.inp):
// ordered sections of ordered key/value pairs, comments and order kept, so a
// file can be read, changed and saved without losing anything. Saves replace
// the file atomically, keeping its mode and owner. File names are real paths.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace torvex::deploy {

enum IniResult {
  kIniOk = 0,
  kIniCannotWrite = 1,
  kIniExists = 2,
  kIniCannotRead = 3,
  kIniNoKey = 4,
  kIniNoSection = 5,
  kIniSectionExists = 6,
  kIniNotStarted = 7,
  kIniNoFileName = 8,
  kIniMergeDiffers = 9,
  kIniNoMemory = 10,
  kIniNoText = 11,
};

// (key, value); an empty key holds a comment line (the value is the line).
using KeyPairType = std::pair<std::string, std::string>;
using KeyVectorType = std::vector<KeyPairType>;
// (section name, pairs); the empty name holds the lines before the first header.
using SectionPairType = std::pair<std::string, KeyVectorType>;
using SectionVectorType = std::vector<SectionPairType>;

class IniFileObject {
 public:
  explicit IniFileObject(bool case_sensitive = false) : m_CaseSensitive(case_sensitive) {}
  IniFileObject(const IniFileObject& other);
  IniFileObject& operator=(const IniFileObject& other);

  int Open(const std::string& name, bool merge = false);
  int Create(const std::string& name, bool overwrite);
  int Save(const std::string& name = {});
  std::size_t FlattenSize() const;
  int Flatten(char* buffer, std::size_t size) const;
  std::string Flatten() const;
  int Unflatten(const char* text, std::size_t length, bool merge);

  int KeysInSection(const std::string& section, int& count) const;
  bool SectionExists(const std::string& section) const;
  int DeleteSection(const std::string& section);
  int GetStringValue(const std::string& section, const std::string& key, std::string& value) const;
  int SetStringValue(const std::string& section, const std::string& key, const std::string& value,
                     bool allow_duplicate = false);
  int GetIntegerValue(const std::string& section, const std::string& key, int& value) const;
  int SetIntegerValue(const std::string& section, const std::string& key, int value);
  int GetBoolValue(const std::string& section, const std::string& key, bool& value) const;
  int SetBoolValue(const std::string& section, const std::string& key, bool value);
  int DeleteKey(const std::string& section, const std::string& key);
  int GetFirstSection(std::string& name);
  int GetNextSection(std::string& name);
  int GetFirstKey(const std::string& section, std::string& key, std::string& value);
  int GetNextKey(std::string& key, std::string& value);

  const std::string& FileName() const { return m_FileName; }
  const SectionVectorType& Contents() const { return m_IniFileContents; }

 private:
  bool same(const std::string& a, const std::string& b) const;
  SectionPairType* find_section(const std::string& name);
  const SectionPairType* find_section(const std::string& name) const;
  SectionPairType& section(const std::string& name);
  void reset_cursors();

  SectionVectorType m_IniFileContents;
  std::string m_FileName;
  bool m_CaseSensitive = false;
  // Iteration cursors (indexes; -1 when no iteration is under way).
  long m_FindFirstSectionIterator = -1;
  long m_FindFirstKeySection = -1;
  long m_FindFirstKeyIterator = -1;
};

// The handle the agent uses: the operations with string arguments, and with
// NUL-terminated texts where values come back in the caller's buffer (cut to
// its size, always terminated).
class IniFile {
 public:
  explicit IniFile(bool case_sensitive = false) : m_Object(case_sensitive) {}

  int Open(const std::string& name, bool merge = false) { return m_Object.Open(name, merge); }
  int Create(const std::string& name, bool overwrite) { return m_Object.Create(name, overwrite); }
  int Save(const std::string& name = {}) { return m_Object.Save(name); }
  std::size_t FlattenSize() const { return m_Object.FlattenSize(); }
  int Flatten(char* buffer, std::size_t size) const { return m_Object.Flatten(buffer, size); }
  int Unflatten(const char* text, std::size_t length, bool merge) { return m_Object.Unflatten(text, length, merge); }
  int KeysInSection(const std::string& s, int& count) const { return m_Object.KeysInSection(s, count); }
  bool SectionExists(const std::string& s) const { return m_Object.SectionExists(s); }
  int DeleteSection(const std::string& s) { return m_Object.DeleteSection(s); }
  int GetStringValue(const std::string& s, const std::string& k, std::string& v) const {
    return m_Object.GetStringValue(s, k, v);
  }
  int SetStringValue(const std::string& s, const std::string& k, const std::string& v, bool dup = false) {
    return m_Object.SetStringValue(s, k, v, dup);
  }
  int GetIntegerValue(const std::string& s, const std::string& k, int& v) const {
    return m_Object.GetIntegerValue(s, k, v);
  }
  int SetIntegerValue(const std::string& s, const std::string& k, int v) { return m_Object.SetIntegerValue(s, k, v); }
  int GetBoolValue(const std::string& s, const std::string& k, bool& v) const { return m_Object.GetBoolValue(s, k, v); }
  int SetBoolValue(const std::string& s, const std::string& k, bool v) { return m_Object.SetBoolValue(s, k, v); }
  int DeleteKey(const std::string& s, const std::string& k) { return m_Object.DeleteKey(s, k); }
  int GetFirstSection(std::string& n) { return m_Object.GetFirstSection(n); }
  int GetNextSection(std::string& n) { return m_Object.GetNextSection(n); }
  int GetFirstKey(const std::string& s, std::string& k, std::string& v) { return m_Object.GetFirstKey(s, k, v); }
  int GetNextKey(std::string& k, std::string& v) { return m_Object.GetNextKey(k, v); }

  // NUL-terminated forms. A null output buffer: GetStringValue and the
  // section walk answer 0 doing nothing; the key walk skips that output.
  int GetStringValue(const char* section, const char* key, char* value, std::size_t size) const;
  int GetFirstSection(char* name, std::size_t size);
  int GetNextSection(char* name, std::size_t size);
  int GetFirstKey(const char* section, char* key, std::size_t key_size, char* value, std::size_t value_size);
  int GetNextKey(char* key, std::size_t key_size, char* value, std::size_t value_size);

  const IniFileObject& Object() const { return m_Object; }

 private:
  IniFileObject m_Object;
};

}  // namespace torvex::deploy
