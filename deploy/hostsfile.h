// The hosts file as its list of lines. A line whose first word is an IPv4
// address (digits and dots) is split into the address and its names and
// composed again as "address<TAB>name name ..." when written; every other line
// (comments, blank lines, IPv6 lines) is kept exactly as read. Paths are real
// paths; lines are read whole; writes replace the file atomically.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace torvex::deploy {

class CHostsFileLine {
 public:
  CHostsFileLine() = default;
  virtual ~CHostsFileLine() = default;

  void Parse(const std::string& line);
  // length -1: the whole name.
  void AddAlias(const std::string& name, int length = -1);
  const std::string* GetAddress() const { return m_bHasAddress ? &m_pszAddress : nullptr; }
  int GetNumAliases() const { return static_cast<int>(m_vAliases.size()); }
  const std::string* GetIndexedAlias(int index) const;
  void RemoveIndexedAlias(int index);
  void RemoveNamedAlias(const std::string& name);
  const std::string& GetText();
  void EmptyList();

 private:
  void ComposeTextLine();

  std::string m_pszTextLine;
  std::string m_pszAddress;
  bool m_bHasAddress = false;
  std::vector<std::string> m_vAliases;
  bool m_bModified = false;
};

class CHostsFile {
 public:
  CHostsFile() = default;
  virtual ~CHostsFile() = default;
  CHostsFile(const CHostsFile&) = delete;
  CHostsFile& operator=(const CHostsFile&) = delete;

  bool Load(const std::string& path);
  void Empty() { m_vLines.clear(); }
  int GetNumLines() const { return static_cast<int>(m_vLines.size()); }
  CHostsFileLine* GetIndexedLine(int index) const;
  CHostsFileLine* GetNextLine(const CHostsFileLine* line) const;
  CHostsFileLine* FindLineByAddress(const std::string& address, const CHostsFileLine* after) const;
  // True when at least one line was written. Refused (false) after a Load
  // that met an unreadable file.
  bool Write(const std::string& path);
  std::string Text();
  bool WasModified() const { return m_bModified; }
  bool Unreadable() const { return m_bUnreadable; }

 private:
  bool m_bModified = false;
  bool m_bUnreadable = false;
  std::vector<std::unique_ptr<CHostsFileLine>> m_vLines;
};

}  // namespace torvex::deploy
