// INI files of the server: the text reader, vqxvezd.ini's sections and the
// options they carry.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "httpserver/vezd.h"
#include "platform/root.h"

namespace vezo {

namespace {
constexpr char kModule[] = "inifile";

bool Blank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (Blank(s.front()) || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (Blank(s.back()) || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

bool BeginsNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The key is a beginning (at least one character) of the word.
bool KeyBeginsWord(std::string_view key, std::string_view word) {
  return !key.empty() && key.size() <= word.size() && strncasecmp(key.data(), word.data(), key.size()) == 0;
}

constexpr const char* kEnable[] = {"enabled", "true", "on", "yes"};
constexpr const char* kDisable[] = {"disabled", "false", "off", "no"};

// 1 enabling, 0 disabling, -1 neither (compared over the value's length).
int FlagWord(std::string_view value) {
  if (value.empty()) return -1;
  for (const char* w : kEnable)
    if (value.size() <= strlen(w) && strncasecmp(value.data(), w, value.size()) == 0) return 1;
  for (const char* w : kDisable)
    if (value.size() <= strlen(w) && strncasecmp(value.data(), w, value.size()) == 0) return 0;
  return -1;
}

struct FlagOption {
  const char* name;
  uint32_t bit;
  bool meansDisabled;
};
constexpr FlagOption kFlagOptions[] = {
    {"IpSecurity", WS_NO_IP_SECURITY, true},        {"UrlSynchronization", WS_NO_URL_SYNC, true},
    {"RequestLogging", WS_REQUEST_LOGGING, false},  {"ActiveDiscovery", WS_NO_ACTIVE_DISCOVERY, true},
    {"AutoDeleteUsers", WS_NO_AUTO_DELETE_USERS, true}, {"DiscoveryMaster", WS_NO_DISCOVERY_MASTER, true},
    {"FullDiscovery", WS_FULL_DISCOVERY, false},    {"AnonymousAccess", WS_NO_ANONYMOUS, true},
    {"AutoDisableServer", WS_AUTO_DISABLE_SERVER, false}, {"SleepModeCheck", WS_SLEEP_MODE_CHECK, false},
    {"LocalSecurityAccess", WS_LOCAL_SECURITY, false}, {"Scheduler", WS_NO_SCHEDULER, true},
    {"TargetFileDelete", WS_NO_TARGET_DELETE, true},
};

bool ParseNumber(std::string_view v, uint32_t* out) {
  v = Trim(v);
  if (v.empty() || v.size() > 9) return false;
  uint32_t n = 0;
  for (char c : v) {
    if (!isdigit(static_cast<unsigned char>(c))) return false;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  *out = n;
  return true;
}

void RecordOption(WorkingSet* ws, std::string_view key, std::string_view value) {
  CriticalSection cs(2, kModule, __LINE__);
  std::string entries(ws->OptionString);
  std::string kept;
  size_t at = 0;
  while (at <= entries.size() && !entries.empty()) {
    size_t semi = entries.find(';', at);
    std::string_view entry(entries.data() + at, (semi == std::string::npos ? entries.size() : semi) - at);
    std::string_view entryKey = entry.substr(0, entry.find('='));
    if (!entry.empty() && !EqualNoCase(entryKey, key)) {
      if (!kept.empty()) kept += ';';
      kept.append(entry);
    }
    if (semi == std::string::npos) break;
    at = semi + 1;
  }
  if (!kept.empty()) kept += ';';
  kept.append(key);
  if (!value.empty()) {
    kept += '=';
    kept.append(value);
  }
  ws->OptionString.assign(kept);
}
}  // namespace

std::string ReadIniText(const std::string& path) {
  std::string text;
  CriticalSection cs(3, kModule, __LINE__);
  int fd = -1;
  for (int tries = 0; tries < 3 && fd < 0; tries++) {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) break;
    struct flock lk {};
    lk.l_type = F_RDLCK;
    lk.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLK, &lk) != 0) {
      close(fd);
      fd = -1;
      OSSleep(15);
    }
  }
  if (fd < 0) {
    VEZO_TRACE(0x100, "VqxVEZOReadOnlyIniFile: error opening '%s'\n", path.c_str());
    return text;
  }
  VEZO_TRACE(0x1100, "VqxVEZOReadOnlyIniFile: open file '%s'\n", path.c_str());
  char piece[8192];
  ssize_t n;
  while ((n = read(fd, piece, sizeof piece)) > 0 && text.size() < 4u * 1024 * 1024) text.append(piece, static_cast<size_t>(n));
  close(fd);
  return text;
}

bool GetIniLine(std::string_view text, size_t* cursor, std::string_view* line) {
  size_t at = *cursor;
  while (at < text.size()) {
    size_t start = at;
    if (start != 0)
      while (start < text.size() && Blank(text[start])) start++;
    size_t end = start;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n') end++;
    size_t next = end;
    while (next < text.size() && (text[next] == '\r' || text[next] == '\n')) next++;
    at = next;
    std::string_view l = text.substr(start, end - start);
    if (l.empty() || l.front() == ';') continue;
    *cursor = at;
    *line = l;
    return true;
  }
  *cursor = text.size();
  return false;
}

void GetNameValuePair(std::string_view line, std::string* key, size_t keySize, std::string* value,
                      size_t valueSize) {
  size_t eq = line.find('=');
  std::string_view k = eq == std::string_view::npos ? std::string_view() : Trim(line.substr(0, eq));
  std::string_view v = Trim(eq == std::string_view::npos ? line : line.substr(eq + 1));
  key->assign(k.size() < keySize ? k : std::string_view());
  value->assign(v.size() < valueSize ? v : std::string_view());
}

std::vector<std::pair<std::string, std::string>> IniSection(std::string_view text, std::string_view section,
                                                            size_t keySize, size_t valueSize) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t cursor = 0;
  std::string_view line;
  bool found = false;
  while (GetIniLine(text, &cursor, &line)) {
    if (line.front() == '[' && BeginsNoCase(line.substr(1), section)) {
      found = true;
      break;
    }
  }
  if (!found) {
    VEZO_TRACE(0x1000, "FindIniSection: warning '%.*s' not found\n", static_cast<int>(section.size()), section.data());
    cursor = 0;
  }
  while (GetIniLine(text, &cursor, &line)) {
    if (line.front() == '[') break;
    std::string key, value;
    GetNameValuePair(line, &key, keySize, &value, valueSize);
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

std::string ServerIniPath(WorkingSet* ws) {
  return torvex::root_path(ws->Configuration->ExtensionBase) + "/vqxvezd.ini";
}

std::string_view ServerIniText(WorkingSet* ws) {
  if (!ws->IniHeld[0]) {
    ws->IniText[0].assign(ReadIniText(ServerIniPath(ws)));
    ws->IniHeld[0] = true;
  }
  return ws->IniText[0];
}

bool DebugFormInstalled() {
  std::string home = OSGetWBEMDirectory() + "/homepage/";
  return access((home + "debug.frm").c_str(), F_OK) == 0 || access((home + "debug.zip").c_str(), F_OK) == 0;
}

bool VqxVEZOConfigureUserOptions(WorkingSet* ws, const char* keyText, const char* valueText) {
  std::string_view key(keyText ? keyText : "");
  std::string_view value(valueText ? valueText : "");
  uint32_t n = 0;
  bool accepted = false;
  if (EqualNoCase(key, "ResetToDefault")) {
    ResetOptions(ws);
    return true;
  }
  if (EqualNoCase(key, "UserExpiration") || EqualNoCase(key, "UserExpirationDays")) {
    if (ParseNumber(value, &n) && n >= 1 && n <= 365) {
      CriticalSection cs(2, kModule, __LINE__);
      ws->UserExpirationDays = n;
      accepted = true;
    }
  } else if (EqualNoCase(key, "UserExpirationMinutes")) {
    if (ParseNumber(value, &n) && n >= 1 && n <= 1440) {
      CriticalSection cs(2, kModule, __LINE__);
      ws->UserExpirationMinutes = n;
      accepted = true;
    }
  } else if (EqualNoCase(key, "ForceBadPostFailure")) {
    int f = FlagWord(value);
    if (DebugFormInstalled() && f >= 0 && value.size() >= 2) {
      ws->ForceBadPost = static_cast<uint32_t>(f);
      accepted = true;
    }
  } else if (EqualNoCase(key, "DiscoveryInterval")) {
    if (ParseNumber(value, &n) && n >= 1 && n <= 60) {
      CriticalSection cs(2, kModule, __LINE__);
      for (uint32_t i = 0; i < ws->AdapterCount; i++)
        if (ws->DiscoveryInterval) ws->DiscoveryInterval[i] = n;
      ws->DefaultDiscoveryInterval = n;
      accepted = true;
    }
  } else if (EqualNoCase(key, "ReleaseFreeMemoryMinutes")) {
    if (ParseNumber(value, &n) && n <= 1440) {
      CriticalSection cs(2, kModule, __LINE__);
      ws->ReleaseFreeMemoryMinutes = n;
      accepted = true;
    }
  } else if (EqualNoCase(key, "DefaultLanguage")) {
    CriticalSection cs(2, kModule, __LINE__);
    ws->DefaultLanguage.assign(value.empty() ? std::string_view(OSGetLanguage()) : value.substr(0, 3));
    accepted = true;
  } else if (EqualNoCase(key, "ClientProxy")) {
    CriticalSection cs(2, kModule, __LINE__);
    ws->ClientProxy.assign(value);
    accepted = true;
  } else if (EqualNoCase(key, "ClientProxySet")) {
    int f = FlagWord(value);
    if (f >= 0) {
      if (f == 0) {
        CriticalSection cs(2, kModule, __LINE__);
        ws->ClientProxy.clear();
      }
      accepted = true;
    }
  } else if (BeginsNoCase(key, "DiscoveryGroup") && key.size() > 14) {
    uint32_t segment = 0;
    if (ParseNumber(key.substr(14), &segment) && segment < ws->AdapterCount && ParseNumber(value, &n) && n <= 255) {
      CriticalSection cs(2, kModule, __LINE__);
      if (ws->DiscoveryGroup) ws->DiscoveryGroup[segment] = n;
      accepted = true;
    }
  } else {
    for (const FlagOption& o : kFlagOptions) {
      if (!EqualNoCase(key, o.name)) continue;
      int f = FlagWord(value);
      if (f < 0) {
        VEZO_TRACE(0x1000, "%s: %.*s unknown flag set string, ignored\n", "VqxVEZOConfigureUserOptions",
                   static_cast<int>(key.size()), key.data());
        return false;
      }
      bool set = o.meansDisabled ? f == 0 : f == 1;
      CriticalSection cs(2, kModule, __LINE__);
      if (set) ws->Flags.fetch_or(o.bit); else ws->Flags.fetch_and(~o.bit);
      accepted = true;
      break;
    }
  }
  if (accepted) RecordOption(ws, key, value);
  return accepted;
}

void LoadIniFiles(WorkingSet* ws) {
  std::vector<std::string> texts;
  texts.emplace_back(ServerIniText(ws));
  if (!(ws->Configuration->Flags & VEZO_CFG_NO_INI_COPY)) {
    if (!ws->IniHeld[1]) {
      ws->IniText[1].assign(ReadIniText(ws->Wbem() + "/homepage/vqxvezd.ini"));
      ws->IniHeld[1] = true;
    }
    texts.emplace_back(ws->IniText[1]);
  }
  {
    CriticalSection cs(2, kModule, __LINE__);
    ws->LoginUrls.clear();
  }
  for (const std::string& text : texts) {
    enum { NONE, HOMEPAGE, LOGIN, USERS, SERVERS, CONFIG } row = NONE;
    size_t cursor = 0;
    std::string_view line;
    while (GetIniLine(text, &cursor, &line)) {
      if (line.front() == '[') {
        std::string_view name = Trim(line);
        if (EqualNoCase(name, "[HomePageFiles]")) row = HOMEPAGE;
        else if (EqualNoCase(name, "[LoginUrls]")) row = LOGIN;
        else if (EqualNoCase(name, "[DefaultUserGroups]")) row = USERS;
        else if (EqualNoCase(name, "[ManagementServers]")) row = SERVERS;
        else if (EqualNoCase(name, "[VEZDConfiguration]")) row = CONFIG;
        continue;
      }
      std::string key, value;
      if (row == LOGIN) {
        GetNameValuePair(line, &key, 80, &value, 260);
        if (KeyBeginsWord(key, "Url") && !value.empty()) {
          CriticalSection cs(2, kModule, __LINE__);
          if (!ws->LoginUrls.empty()) ws->LoginUrls += ';';
          ws->LoginUrls.append(value);
        }
      } else if (row == CONFIG) {
        GetNameValuePair(line, &key, 80, &value, 260);
        if (!key.empty()) VqxVEZOConfigureUserOptions(ws, key.c_str(), value.c_str());
      }
    }
  }
}

void DropIniTexts(WorkingSet* ws) {
  ws->IniHeld[0] = ws->IniHeld[1] = false;
  ws->IniText[0].clear();
  ws->IniText[1].clear();
}

}  // namespace vezo
