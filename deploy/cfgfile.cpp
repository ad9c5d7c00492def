#include "deploy/cfgfile.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "deploy/fileio.h"
#include "deploy/strutil.h"

namespace torvex::deploy {

// ---- NAME=value ----

namespace {

bool name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_'; }
bool name_char(char c) { return name_start(c) || std::isdigit(static_cast<unsigned char>(c)) != 0; }
bool blank(char c) { return c == ' ' || c == '\t'; }

// The shell's word at p (up to an unquoted blank or the end): its value
// without the quoting into out, the position after it into end. False when
// the shell's reading cannot be known from the text alone: an expansion ($,
// `), an open quote or a line continued, or an operator (; & | < > ( ))
// that starts another command.
bool shell_word(const std::string& text, std::size_t p, std::string& out, std::size_t& end) {
  out.clear();
  while (p < text.size() && !blank(text[p])) {
    const char c = text[p];
    if (c == '\'') {
      const std::size_t close = text.find('\'', p + 1);
      if (close == std::string::npos) return false;
      out.append(text, p + 1, close - p - 1);
      p = close + 1;
    } else if (c == '"') {
      for (++p;; ++p) {
        if (p >= text.size()) return false;
        const char q = text[p];
        if (q == '"') break;
        if (q == '$' || q == '`') return false;
        if (q == '\\' && p + 1 < text.size() && text[p + 1] == '\n') {
          ++p;  // a line continued: both go
          continue;
        }
        if (q == '\\' && p + 1 < text.size() && std::strchr("$`\"\\", text[p + 1]) != nullptr) ++p;
        else if (q == '\\' && p + 1 >= text.size()) return false;
        out += text[p];
      }
      ++p;
    } else if (c == '\\') {
      if (p + 1 >= text.size()) return false;
      if (text[p + 1] != '\n') out += text[p + 1];  // a line continued: both go
      p += 2;
    } else if (c == '\n' || std::strchr("$`;&|<>()", c) != nullptr) {
      return false;
    } else {
      out += c;
      ++p;
    }
  }
  end = p;
  return true;
}

// Whether the shell reads text on into the next line: it ends in a backslash
// outside single quotes, or leaves a quote open. A comment ("#" beginning a
// word) ends at its line, whatever it holds.
bool continues(const std::string& text) {
  char quote = 0;
  for (std::size_t p = 0; p < text.size(); ++p) {
    const char c = text[p];
    if (quote == '\'') {
      if (c == '\'') quote = 0;
    } else if (c == '\\') {
      if (p + 1 >= text.size()) return true;
      ++p;
    } else if (quote == '"') {
      if (c == '"') quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '#' && (p == 0 || std::strchr(" \t\n;&|()", text[p - 1]) != nullptr)) {
      p = text.find('\n', p);
      if (p == std::string::npos) return false;
    }
  }
  return quote != 0;
}

}  // namespace

void CCfgFileLine::Parse(const std::string& text) {
  m_pszTextLine = text;
  m_bHasName = m_bKnown = false;
  std::size_t p = 0;
  while (p < text.size() && blank(text[p])) ++p;
  // "export NAME=value" assigns as NAME=value does.
  const std::size_t word = p;
  if (text.compare(p, 6, "export") == 0 && p + 6 < text.size() && blank(text[p + 6])) {
    for (p += 6; p < text.size() && blank(text[p]);) ++p;
    m_prefix = text.substr(word, p - word);
  }
  const std::size_t start = p;
  if (p >= text.size() || !name_start(text[p])) return;
  while (p < text.size() && name_char(text[p])) ++p;
  if (p >= text.size() || text[p] != '=') return;
  m_bHasName = true;
  m_pszName = text.substr(start, p - start);
  m_pszValue = text.substr(p + 1);
  std::size_t end = 0;
  if (!shell_word(text, p + 1, m_shellValue, end)) return;
  // Only blanks, or blanks and a comment, may follow the word.
  std::size_t q = end;
  while (q < text.size() && blank(text[q])) ++q;
  if (q < text.size() && text[q] != '#') return;
  m_comment = text.substr(end);
  m_bKnown = true;
}

void CCfgFileLine::SetValue(const std::string& name, const std::string& value) {
  m_pszName = name;
  m_pszValue = value;
  m_shellValue = value;
  m_bHasName = m_bKnown = true;
  m_pszTextLine = m_prefix + name + "=" + value + m_comment;
}

bool CUnixCfgFile::Load(const std::string& path) {
  std::vector<std::string> lines;
  const ReadStatus st = read_lines(path, lines);
  m_bUnreadable = st == ReadStatus::kUnreadable;
  m_bEndsOpen = false;
  m_openEnd = nullptr;
  take_lines(lines);
  m_bWasModified = false;
  return !lines.empty();
}

void CUnixCfgFile::take_lines(const std::vector<std::string>& lines) {
  auto add = [this](const std::string& text, bool held = false) {
    auto line = std::make_unique<CCfgFileLine>();
    if (held)
      line->Hold(text);
    else
      line->Parse(text);
    m_NameValuesVector.push_back(std::move(line));
  };
  // Lines the shell reads as one (see continues) are one line here, written
  // back with their line ends as they were. Lines that would read on past the
  // file's end (a quote never closed, a backslash on the last line) stay
  // lines of their own, as they stand.
  std::size_t first = 0;
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    text += lines[i];
    if (continues(text)) {
      text += '\n';
      if (i + 1 < lines.size()) continue;
      // The first opens what the file never closes: the shell reads the
      // others inside it (an assignment there is text of the first's).
      for (std::size_t k = first; k <= i; ++k) add(lines[k], k > first);
      m_openEnd = m_NameValuesVector[m_NameValuesVector.size() - (i - first) - 1].get();
      m_bEndsOpen = true;
    } else {
      add(text);
    }
    text.clear();
    first = i + 1;
  }
}

// The line that opened the file's open end has changed or gone: the lines
// from there on are read again as the shell now reads them (those it held
// may be assignments of their own now).
void CUnixCfgFile::reread_open_end(std::size_t from) {
  std::vector<std::string> lines;
  for (std::size_t i = from; i < m_NameValuesVector.size(); ++i) {
    const std::string& t = m_NameValuesVector[i]->GetText();
    for (std::size_t p = 0;;) {
      const std::size_t nl = t.find('\n', p);
      lines.push_back(t.substr(p, nl == std::string::npos ? std::string::npos : nl - p));
      if (nl == std::string::npos) break;
      p = nl + 1;
    }
  }
  m_NameValuesVector.erase(m_NameValuesVector.begin() + static_cast<std::ptrdiff_t>(from), m_NameValuesVector.end());
  m_openEnd = nullptr;
  m_bEndsOpen = false;
  take_lines(lines);
}

std::size_t CUnixCfgFile::index_of(const CCfgFileLine* line) const {
  std::size_t i = 0;
  while (i < m_NameValuesVector.size() && m_NameValuesVector[i].get() != line) ++i;
  return i;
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
  for (auto it = m_NameValuesVector.rbegin(); it != m_NameValuesVector.rend(); ++it)
    if ((*it)->GetName() != nullptr && *(*it)->GetName() == name) return it->get();
  return nullptr;
}

void CUnixCfgFile::SetValue(const std::string& name, const std::string& value) {
  if (CCfgFileLine* l = FindLine(name)) {
    l->SetValue(name, value);
    if (l == m_openEnd) {
      // What it opened it no longer opens: the lines it held are read on
      // their own, and one of them may assign the name again.
      reread_open_end(index_of(l));
      if (!Says(name, value)) SetValue(name, value);
    }
  } else {
    auto line = std::make_unique<CCfgFileLine>();
    line->SetValue(name, value);
    // Lines the shell reads on past the file's end (a quote never closed, a
    // backslash on the last line) would take a line after them in: it goes
    // before them, where the shell reads it on its own.
    auto open = std::find_if(m_NameValuesVector.begin(), m_NameValuesVector.end(),
                             [this](const std::unique_ptr<CCfgFileLine>& l) { return l.get() == m_openEnd; });
    if (m_openEnd != nullptr && open != m_NameValuesVector.end()) {
      m_NameValuesVector.insert(open, std::move(line));
    } else {
      // A last line that reads on all the same: an empty line first ends it.
      if (!m_NameValuesVector.empty() && continues(m_NameValuesVector.back()->GetText()))
        m_NameValuesVector.push_back(std::make_unique<CCfgFileLine>());
      m_NameValuesVector.push_back(std::move(line));
    }
  }
  m_bWasModified = true;
}

const std::string* CUnixCfgFile::GetValue(const std::string& name) const {
  const CCfgFileLine* l = FindLine(name);
  return l != nullptr ? l->ShellValue() : nullptr;
}

bool CUnixCfgFile::Says(const std::string& name, const std::string& value) const {
  const std::string* v = GetValue(name);
  return v != nullptr && *v == value;
}

void CUnixCfgFile::DeleteValue(const std::string& name) {
  const bool opened = m_openEnd != nullptr && m_openEnd->GetName() != nullptr && *m_openEnd->GetName() == name;
  const auto assigns = [&name](const std::unique_ptr<CCfgFileLine>& l) {
    return l->GetName() != nullptr && *l->GetName() == name;
  };
  // Where the lines it held begin once the name's lines are gone.
  const std::size_t at = opened ? static_cast<std::size_t>(std::count_if(
                                      m_NameValuesVector.begin(),
                                      m_NameValuesVector.begin() + static_cast<std::ptrdiff_t>(index_of(m_openEnd)),
                                      [&](const std::unique_ptr<CCfgFileLine>& l) { return !assigns(l); }))
                                : 0;
  std::erase_if(m_NameValuesVector, assigns);
  if (!opened) return;
  // The lines the removed one held are read on their own now: an assignment
  // of the name among them goes too.
  reread_open_end(at);
  DeleteValue(name);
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
