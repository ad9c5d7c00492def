#include "deploy/cfgfile.h"

#include "deploy/fileio.h"
#include "deploy/strutil.h"

namespace torvex::deploy {

// ---- NAME=value ----

void CCfgFileLine::Parse(const std::string& text) {
  m_pszTextLine = text;
  const auto eq = text.find('=');
  m_bHasName = eq != std::string::npos;
  if (m_bHasName) {
    m_pszName = text.substr(0, eq);
    m_pszValue = text.substr(eq + 1);
  }
}

void CCfgFileLine::SetValue(const std::string& name, const std::string& value) {
  m_pszName = name;
  m_pszValue = value;
  m_bHasName = true;
  m_pszTextLine = name + "=" + value;
}

bool CUnixCfgFile::Load(const std::string& path) {
  std::vector<std::string> lines;
  const ReadStatus st = read_lines(path, lines);
  m_bUnreadable = st == ReadStatus::kUnreadable;
  for (const auto& l : lines) {
    auto line = std::make_unique<CCfgFileLine>();
    line->Parse(l);
    m_NameValuesVector.push_back(std::move(line));
  }
  m_bWasModified = false;
  return !lines.empty();
}

std::string CUnixCfgFile::Text() const {
  std::string text;
  for (const auto& l : m_NameValuesVector) {
    text += l->GetText();
    text += '\n';
  }
  return text;
}

bool CUnixCfgFile::Write(const std::string& path) {
  m_bWasModified = false;
  if (m_bUnreadable) return false;
  return replace_file(path, Text()) && !m_NameValuesVector.empty();
}

CCfgFileLine* CUnixCfgFile::FindLine(const std::string& name) const {
  for (const auto& l : m_NameValuesVector)
    if (l->GetName() != nullptr && *l->GetName() == name) return l.get();
  return nullptr;
}

void CUnixCfgFile::SetValue(const std::string& name, const std::string& value) {
  if (CCfgFileLine* l = FindLine(name)) {
    l->SetValue(name, value);
  } else {
    auto line = std::make_unique<CCfgFileLine>();
    line->SetValue(name, value);
    m_NameValuesVector.push_back(std::move(line));
  }
  m_bWasModified = true;
}

const std::string* CUnixCfgFile::GetValue(const std::string& name) const {
  const CCfgFileLine* l = FindLine(name);
  return l != nullptr ? l->GetValue() : nullptr;
}

void CUnixCfgFile::DeleteValue(const std::string& name) {
  for (auto it = m_NameValuesVector.begin(); it != m_NameValuesVector.end(); ++it)
    if ((*it)->GetName() != nullptr && *(*it)->GetName() == name) {
      m_NameValuesVector.erase(it);
      return;
    }
}

// ---- resolver ----

bool CResolveConf::Load(const std::string& path) {
  std::vector<std::string> lines;
  const ReadStatus st = read_lines(path, lines);
  m_bUnreadable = st == ReadStatus::kUnreadable;
  bool answer = true;
  for (const auto& l : lines) answer = Parse(l);
  m_bWasModified = false;
  return answer;
}

bool CResolveConf::Parse(const std::string& line) {
  StringVector* list = nullptr;
  for (auto [word, target] : {std::pair<const char*, StringVector*>{"domain", &m_Domains},
                              {"nameserver", &m_NameServers},
                              {"search", &m_Search}})
    if (line.compare(0, std::char_traits<char>::length(word), word) == 0) {
      list = target;
      break;
    }
  if (list == nullptr) {
    m_Other.push_back(line);
    return true;
  }
  const char* p = SkipNonWhiteSpace(line.c_str());
  p = SkipWhiteSpace(p);
  if (*p == '\0') return true;
  return ExtractMembers(*list, p);
}

bool CResolveConf::ExtractMembers(StringVector& list, const std::string& text) {
  std::string s = text.substr(0, text.find('\n'));
  bool added = false;
  const char* p = s.c_str();
  while (true) {
    p = SkipWhiteSpace(p);
    if (*p == '\0') break;
    const char* end = SkipNonWhiteSpace(p);
    std::string token(p, static_cast<std::size_t>(end - p));
    if (token.size() >= 2) {
      AddMember(list, token);
      added = true;
    }
    p = end;
  }
  return added;
}

void CResolveConf::AddMember(StringVector& list, const std::string& text) {
  if (text.empty()) return;
  list.push_back(text);
  m_bWasModified = true;
}

const std::string* CResolveConf::GetNth(const StringVector& list, int index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= list.size()) return nullptr;
  return &list[static_cast<std::size_t>(index)];
}

bool CResolveConf::DeleteNamedMember(StringVector& list, const std::string& text) {
  for (auto it = list.begin(); it != list.end(); ++it)
    if (*it == text) {
      list.erase(it);
      return true;
    }
  return false;
}

bool CResolveConf::DeleteIndexedMember(StringVector& list, int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= list.size()) return false;
  list.erase(list.begin() + index);
  m_bWasModified = true;
  return true;
}

void CResolveConf::DeleteAllMembers(StringVector& list) {
  list.clear();
  m_bWasModified = true;
}

std::string CResolveConf::Text() const {
  std::string out = "domain";
  for (const auto& d : m_Domains) out += " " + d;
  out += '\n';
  for (const auto& n : m_NameServers) out += "nameserver " + n + "\n";
  out += "search";
  for (const auto& s : m_Search) out += " " + s;
  out += '\n';
  for (const auto& o : m_Other) out += o + "\n";
  return out;
}

bool CResolveConf::Write(const std::string& path) {
  if (m_bUnreadable) return false;
  return replace_file(path, Text());
}

}  // namespace torvex::deploy
