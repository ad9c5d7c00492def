// Operating-system files the deployment agent edits besides the hosts file:
// shell-style NAME=value files (ifcfg-ethN, /etc/sysconfig/network) and the
// resolver file. Paths are real paths (callers place system paths under the
// root). Lines are read whole. Writes replace the file atomically keeping its
// mode and owner.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace torvex::deploy {

class CCfgFileLine {
 public:
  CCfgFileLine() = default;
  virtual ~CCfgFileLine() = default;
  // Only on a fresh line: name before the first "=", value after it, both as
  // they stand; a line without "=" has neither.
  void Parse(const std::string& text);
  void SetValue(const std::string& name, const std::string& value);
  const std::string* GetName() const { return m_bHasName ? &m_pszName : nullptr; }
  const std::string* GetValue() const { return m_bHasName ? &m_pszValue : nullptr; }
  const std::string& GetText() const { return m_pszTextLine; }
  operator const std::string&() const { return m_pszTextLine; }

 private:
  std::string m_pszTextLine;
  std::string m_pszName;
  std::string m_pszValue;
  bool m_bHasName = false;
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
  void SetValue(const std::string& name, const std::string& value);
  const std::string* GetValue(const std::string& name) const;
  void DeleteValue(const std::string& name);
  CCfgFileLine* FindLine(const std::string& name) const;
  bool WasModified() const { return m_bWasModified; }
  // The last Load met a file that exists but could not be read: what this
  // object holds is not the file, which must not be rewritten from it.
  bool Unreadable() const { return m_bUnreadable; }
  std::size_t LineCount() const { return m_NameValuesVector.size(); }

 private:
  std::vector<std::unique_ptr<CCfgFileLine>> m_NameValuesVector;
  bool m_bWasModified = false;
  bool m_bUnreadable = false;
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
