/*
 * Turns a hosts file into editable line objects and back into text. Load passes each line from
 * read_lines to Parse, callers edit the aliases through pointers to the lines, and Write joins the
 * GetText results and hands them to replace_file. An alias edit only sets the line's m_bModified;
 * the text is composed again when GetText next asks for it. CHostsFile owns the lines, so pointers
 * to them end with Empty or the next Load.
 */
#include "deploy/hostsfile.h"

#include "deploy/fileio.h"

namespace torvex::deploy {
namespace {
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
}  // namespace

void CHostsFileLine::Parse(const std::string& line) {
  EmptyList();
  m_pszTextLine = line.substr(0, line.find('\n'));
  const std::string& t = m_pszTextLine;
  std::size_t end = 0;
  while (end < t.size() && !blank(t[end])) ++end;
  bool ipv4 = end > 0 && t[0] >= '0' && t[0] <= '9';
  for (std::size_t i = 0; ipv4 && i < end; ++i) ipv4 = (t[i] >= '0' && t[i] <= '9') || t[i] == '.';
  if (ipv4) {
    m_bHasAddress = true;
    m_pszAddress = t.substr(0, end);
    std::size_t p = end;
    while (p < t.size()) {
      while (p < t.size() && blank(t[p])) ++p;
      std::size_t q = p;
      while (q < t.size() && !blank(t[q])) ++q;
      // Trailing blanks leave q equal to p, which would otherwise add an empty alias.
      if (q > p) m_vAliases.push_back(t.substr(p, q - p));
      p = q;
    }
  }
  m_bModified = true;
}

void CHostsFileLine::AddAlias(const std::string& name, int length) {
  if (length == 0 || length < -1 || name.empty()) return;
  m_vAliases.push_back(length == -1 ? name : name.substr(0, static_cast<std::size_t>(length)));
  m_bModified = true;
}

const std::string* CHostsFileLine::GetIndexedAlias(int index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= m_vAliases.size()) return nullptr;
  return &m_vAliases[static_cast<std::size_t>(index)];
}

void CHostsFileLine::RemoveIndexedAlias(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= m_vAliases.size()) return;
  m_vAliases.erase(m_vAliases.begin() + index);
  m_bModified = true;
}

void CHostsFileLine::RemoveNamedAlias(const std::string& name) {
  for (auto it = m_vAliases.begin(); it != m_vAliases.end(); ++it)
    if (*it == name) {
      // erase makes the iterator invalid, so the loop must end here; a later duplicate of the name
      // stays.
      m_vAliases.erase(it);
      m_bModified = true;
      return;
    }
}

void CHostsFileLine::ComposeTextLine() {
  // Lines without an address keep the text they were read with, although Parse marks them modified
  // too.
  if (m_bModified && m_bHasAddress) {
    m_pszTextLine = m_pszAddress + "\t";
    for (const auto& a : m_vAliases) m_pszTextLine += a + " ";
    m_bModified = false;
  }
}

const std::string& CHostsFileLine::GetText() {
  ComposeTextLine();
  return m_pszTextLine;
}

void CHostsFileLine::EmptyList() {
  m_vAliases.clear();
  m_pszAddress.clear();
  m_bHasAddress = false;
  m_pszTextLine.clear();
}

bool CHostsFile::Load(const std::string& path) {
  Empty();
  std::vector<std::string> lines;
  // A missing file counts as an empty list; only an unreadable one blocks Write.
  m_bUnreadable = read_lines(path, lines) == ReadStatus::kUnreadable;
  for (const auto& l : lines) {
    auto line = std::make_unique<CHostsFileLine>();
    line->Parse(l);
    m_vLines.push_back(std::move(line));
  }
  return true;
}

CHostsFileLine* CHostsFile::GetIndexedLine(int index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= m_vLines.size()) return nullptr;
  return m_vLines[static_cast<std::size_t>(index)].get();
}

CHostsFileLine* CHostsFile::GetNextLine(const CHostsFileLine* line) const {
  // Null starts the walk; the last line, or a pointer that is not in this list, ends it with
  // nullptr.
  if (line == nullptr) return m_vLines.empty() ? nullptr : m_vLines.front().get();
  for (std::size_t i = 0; i < m_vLines.size(); ++i)
    if (m_vLines[i].get() == line) return i + 1 < m_vLines.size() ? m_vLines[i + 1].get() : nullptr;
  return nullptr;
}

CHostsFileLine* CHostsFile::FindLineByAddress(const std::string& address, const CHostsFileLine* after) const {
  std::size_t i = 0;
  if (after != nullptr) {
    while (i < m_vLines.size() && m_vLines[i].get() != after) ++i;
    if (i == m_vLines.size()) return nullptr;
    // Stepping past after lets a caller pass the last match back in to find the next line with the
    // same address.
    ++i;
  }
  for (; i < m_vLines.size(); ++i)
    if (m_vLines[i]->GetAddress() != nullptr && *m_vLines[i]->GetAddress() == address) return m_vLines[i].get();
  return nullptr;
}

std::string CHostsFile::Text() {
  std::string text;
  for (auto& l : m_vLines) text += l->GetText() + "\n";
  return text;
}

bool CHostsFile::Write(const std::string& path) {
  if (m_bUnreadable) return false;
  return replace_file(path, Text()) && !m_vLines.empty();
}

}  // namespace torvex::deploy
