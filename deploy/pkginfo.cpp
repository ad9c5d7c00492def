/*
 * Fills a package record by running rpm with a query format that prints one "Label:value" line per
 * field. Each output line goes through DispatchToken, which picks the setter by label. The setters
 * share the member fields, and SetName builds the full file name from them, so the name has to
 * arrive last.
 */
#include "deploy/pkginfo.h"

#include <cstdio>
#include <cstdlib>

#include "deploy/runner.h"

namespace torvex::deploy {

// Without a line end, find_first_of gives npos and substr keeps the whole text.
std::string CPackageInfo::RemoveEOL(const std::string& text) { return text.substr(0, text.find_first_of("\r\n")); }

void CPackageInfo::SetPackageName(const char* name) {
  if (name == nullptr) return;
  const ToolOutput out = tools().run(
      "rpm",
      {"-q", name, "--queryformat=Version:%{VERSION}\nBuild:%{RELEASE}\nArchitecture:%{ARCH}\nName:%{NAME}\n\n"},
      2047);
  m_bQueried = out.started;
  if (!out.started) return;
  for (const auto& line : out.lines) DispatchToken(line);
}

bool CPackageInfo::DispatchToken(const std::string& line) {
  const auto colon = line.find(':');
  if (colon == std::string::npos) return false;
  const std::string text = line.substr(colon + 1);
  static const struct {
    const char* token;
    bool (CPackageInfo::*action)(const std::string&);
  } s_TokenTbl[] = {{"Name", &CPackageInfo::SetName},
                    {"Version", &CPackageInfo::SetVersion},
                    {"Build", &CPackageInfo::SetBuild},
                    {"Architecture", &CPackageInfo::SetArchitecture}};
  for (const auto& t : s_TokenTbl)
    if (line.find(t.token) != std::string::npos) return (this->*t.action)(text);
  return false;
}

bool CPackageInfo::SetVersion(const std::string& text) {
  // strtol stops at the first non-digit, so "2.4.6" gives major 2 and, from after the first dot,
  // minor 4.
  m_vMajor = static_cast<std::uint16_t>(std::strtol(text.c_str(), nullptr, 10));
  const auto dot = text.find('.');
  if (dot != std::string::npos) m_vMinor = static_cast<std::uint16_t>(std::strtol(text.c_str() + dot + 1, nullptr, 10));
  return true;
}

bool CPackageInfo::SetBuild(const std::string& text) {
  m_vBuild = static_cast<std::int32_t>(std::strtol(text.c_str(), nullptr, 10));
  return true;
}

bool CPackageInfo::SetArchitecture(const std::string& text) {
  m_pszArchitecture = RemoveEOL(text);
  return true;
}

bool CPackageInfo::SetName(const std::string& text) {
  m_pszPackageName = RemoveEOL(text);
  char buf[64];
  std::snprintf(buf, sizeof buf, "-%d.%d-%d.", m_vMajor, m_vMinor, GetVersionBuild());
  m_pszFullName = m_pszPackageName + buf + m_pszArchitecture + ".rpm";
  return true;
}

}  // namespace torvex::deploy
