// One installed package as the package manager reports it: version, release
// (build), architecture and name, and the file name of that package,
// name-major.minor-build.architecture.rpm.
#pragma once

#include <cstdint>
#include <string>

namespace torvex::deploy {

class CPackageInfo {
 public:
  CPackageInfo() = default;
  explicit CPackageInfo(const char* name) { SetPackageName(name); }
  virtual ~CPackageInfo() = default;

  // Asks `rpm -q NAME --queryformat=...` (by argument vector).
  void SetPackageName(const char* name);
  const char* GetPackageName() const { return m_pszPackageName.empty() ? m_pszSafeString : m_pszPackageName.c_str(); }
  const char* GetFullName() const { return m_pszFullName.empty() ? m_pszSafeString : m_pszFullName.c_str(); }
  const char* GetArchitecture() const {
    return m_pszArchitecture.empty() ? m_pszSafeString : m_pszArchitecture.c_str();
  }
  // Whether the package manager could be asked (the last query started).
  bool Queried() const { return m_bQueried; }
  std::uint16_t GetVersionMajor() const { return m_vMajor; }
  std::uint16_t GetVersionMinor() const { return m_vMinor; }
  std::uint16_t GetVersionBuild() const { return static_cast<std::uint16_t>(m_vBuild); }
  long GetVersion() const { return static_cast<long>(m_vMajor) * 65536 + m_vMinor; }
  operator long() const { return GetVersion(); }

  // One output line: the first token of Name, Version, Build, Architecture
  // found anywhere in it chooses the action, given the text after the line's
  // first ":". False for a line without ":" or without a token.
  bool DispatchToken(const std::string& line);

 private:
  bool SetName(const std::string& text);
  bool SetVersion(const std::string& text);
  bool SetBuild(const std::string& text);
  bool SetArchitecture(const std::string& text);
  static std::string RemoveEOL(const std::string& text);

  std::string m_pszPackageName;
  std::string m_pszFullName;
  std::string m_pszArchitecture;
  std::uint16_t m_vMajor = 0;
  std::uint16_t m_vMinor = 0;
  std::int32_t m_vBuild = 0;
  bool m_bQueried = false;
  static constexpr const char* m_pszSafeString = "";
};

}  // namespace torvex::deploy
