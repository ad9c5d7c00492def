// Operating-system files the deployment agent edits besides the hosts file:
// shell-style NAME=value files (ifcfg-ethN, /etc/sysconfig/network), read as
// the shell that sources them does, and the resolver file. Paths are real
// paths (callers place system paths under the root). Lines are read whole.
// Writes replace the file atomically keeping its mode and owner.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace torvex::deploy {

// One line of a NAME=value file, read as the shell that sources the file
// reads it: an assignment is a name (letters, digits, "_", not starting with
// a digit; blanks, or "export" and blanks, before it allowed) followed at
// once by "=". Lines the shell reads as one (a line ending in a backslash, a
// quote left open) are one line (CUnixCfgFile::Load joins them). Its value is
// the one word after the "=" with the shell's quoting taken off ('a b',
// "a b", a\ b); blanks and a comment ("# ...") may follow it. A line the
// shell would read otherwise (an expansion, a command after the word, an
// open quote) still has its name, but no known value. Comments, blank lines
// and any other text have no name.
class CCfgFileLine {
 public:
  CCfgFileLine() = default;
  virtual ~CCfgFileLine() = default;
  // Only on a fresh line.
  void Parse(const std::string& text);
  // Only on a fresh line: text the shell reads as part of an earlier line
  // (inside its quote or its continued line), never an assignment.
  void Hold(const std::string& text) { m_pszTextLine = text; }
  // The text becomes name=value, after the line's "export" and followed by
  // the comment the line had.
  void SetValue(const std::string& name, const std::string& value);
  const std::string* GetName() const { return m_bHasName ? &m_pszName : nullptr; }
  // The text after the "=" as it stands.
  const std::string* GetValue() const { return m_bHasName ? &m_pszValue : nullptr; }
  // The value the shell gives the name; null without a name or when it
  // cannot be known without running the shell.
  const std::string* ShellValue() const { return m_bHasName && m_bKnown ? &m_shellValue : nullptr; }
  const std::string& GetText() const { return m_pszTextLine; }
  operator const std::string&() const { return m_pszTextLine; }

 private:
  std::string m_pszTextLine;
  std::string m_pszName;
  std::string m_pszValue;
  std::string m_shellValue;
  std::string m_comment;  // the blanks and comment after the value word
  std::string m_prefix;   // "export" and the blanks after it, when the line has them
  bool m_bHasName = false;
  bool m_bKnown = false;
  bool m_bModified = false;
};

class CUnixCfgFile {
 public:
  CUnixCfgFile() = default;
  virtual ~CUnixCfgFile() = default;
  CUnixCfgFile(const CUnixCfgFile&) = delete;
  CUnixCfgFile& operator=(const CUnixCfgFile&) = delete;

  // Appends the file's lines; true when at least one was read.
  bool Load(const std::string& path);
  // False (nothing written) when the file could not be opened.
  bool Write(const std::string& path);
  // The lines as Write writes them.
  std::string Text() const;
  // The name's last assignment (the one in force) takes the value, keeping
  // its place and its comment; earlier ones stay as they are. Without one, a
  // line name=value is appended, or in a file whose end is open (EndsOpen)
  // put before its open last lines, where the shell still reads it.
  void SetValue(const std::string& name, const std::string& value);
  // The value the shell gives the name: its last assignment's; null when
  // the name is not assigned or its value cannot be known.
  const std::string* GetValue(const std::string& name) const;
  // The shell gives name exactly this value.
  bool Says(const std::string& name, const std::string& value) const;
  // Removes every assignment of the name.
  void DeleteValue(const std::string& name);
  // The name's last assignment, or null.
  CCfgFileLine* FindLine(const std::string& name) const;
  bool WasModified() const { return m_bWasModified; }
  // The last Load met a file that exists but could not be read: what this
  // object holds is not the file, which must not be rewritten from it.
  bool Unreadable() const { return m_bUnreadable; }
  // The last Load met a file whose end the shell reads inside a quote or a
  // line continued by a backslash: those last lines are held as they stand,
  // each a line of its own. What the shell makes of the first is not known;
  // the ones after it are read inside it, never as assignments of their own.
  bool EndsOpen() const { return m_bEndsOpen; }
  std::size_t LineCount() const { return m_NameValuesVector.size(); }

 private:
  std::vector<std::unique_ptr<CCfgFileLine>> m_NameValuesVector;
  bool m_bWasModified = false;
  bool m_bUnreadable = false;
  bool m_bEndsOpen = false;
  const CCfgFileLine* m_openEnd = nullptr;  // the first of the open last lines
  void take_lines(const std::vector<std::string>& lines);
  void reread_open_end(std::size_t from);
  std::size_t index_of(const CCfgFileLine* line) const;
};

using StringVector = std::vector<std::string>;

// The resolver file: its domain, name-server and search lists, written anew
// from them. Every other line (options, sortlist, comments ...) is kept and
// written after the managed lines.
class CResolveConf {
 public:
  CResolveConf() = default;
  virtual ~CResolveConf() = default;
  CResolveConf(const CResolveConf&) = delete;
  CResolveConf& operator=(const CResolveConf&) = delete;

  bool Load(const std::string& path);
  bool Parse(const std::string& line);
  // Members are separated by runs of white space; one shorter than 2
  // characters is skipped. True when a member was added.
  bool ExtractMembers(StringVector& list, const std::string& text);
  void AddMember(StringVector& list, const std::string& text);
  const std::string* GetNth(const StringVector& list, int index) const;
  int GetCount(const StringVector& list) const { return static_cast<int>(list.size()); }
  bool DeleteNamedMember(StringVector& list, const std::string& text);
  bool DeleteIndexedMember(StringVector& list, int index);
  void DeleteAllMembers(StringVector& list);
  void EmptyVector(StringVector& list) { list.clear(); }
  bool Write(const std::string& path);
  std::string Text() const;

  void AddDomainName(const std::string& t) { AddMember(m_Domains, t); }
  void AddNameServer(const std::string& t) { AddMember(m_NameServers, t); }
  void AddSearchDomain(const std::string& t) { AddMember(m_Search, t); }
  const std::string* GetIndexedDomain(int i) const { return GetNth(m_Domains, i); }
  const std::string* GetIndexedNameServer(int i) const { return GetNth(m_NameServers, i); }
  const std::string* GetIndexedSearchDomain(int i) const { return GetNth(m_Search, i); }
  bool RemoveNamedDomain(const std::string& t) { return DeleteNamedMember(m_Domains, t); }
  bool RemoveNamedServer(const std::string& t) { return DeleteNamedMember(m_NameServers, t); }
  bool RemoveNamedSearch(const std::string& t) { return DeleteNamedMember(m_Search, t); }
  bool DeleteIndexedDomain(int i) { return DeleteIndexedMember(m_Domains, i); }
  bool DeleteIndexedServer(int i) { return DeleteIndexedMember(m_NameServers, i); }
  bool DeleteIndexedSearch(int i) { return DeleteIndexedMember(m_Search, i); }
  void DeleteAllDomains() { DeleteAllMembers(m_Domains); }
  void DeleteAllServers() { DeleteAllMembers(m_NameServers); }
  void DeleteAllSearch() { DeleteAllMembers(m_Search); }
  int GetCountDomains() const { return GetCount(m_Domains); }
  int GetCountServers() const { return GetCount(m_NameServers); }
  int GetCountSearch() const { return GetCount(m_Search); }
  bool WasModified() const { return m_bWasModified; }
  bool Unreadable() const { return m_bUnreadable; }
  const StringVector& Unmanaged() const { return m_Other; }

 private:
  StringVector m_Domains;
  StringVector m_NameServers;
  StringVector m_Search;
  StringVector m_Other;
  bool m_bWasModified = false;
  bool m_bUnreadable = false;
};

}  // namespace torvex::deploy
