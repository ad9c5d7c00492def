// INI files of the server: the text reader, vqxvezd.ini's sections and the
// options they carry.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "httpserver/pagefile.h"
#include "platform/root.h"

namespace vezo {

namespace {
// Reads INI text into memory, splits it into lines, sections and key/value pairs, and applies the
// pairs to the WorkingSet. Loading goes from ReadIniText through GetIniLine and GetNameValuePair
// to VqxVEZOConfigureUserOptions, which records what it accepted in OptionString.
// VqxVEZOSaveVqxvezdIniFile writes that string out as the home page copy, which LoadIniFiles reads
// after the server's own file, so saved options win on the next load. Both texts are cached in the
// WorkingSet until DropIniTexts. The rest copies home page files named in the INI text and
// collects the component INI files of the extensions.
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
  // The key may be shorter than the word but not longer: "U" and "url" both fit "Url", while
  // "Url1" does not.
  return !key.empty() && key.size() <= word.size() && strncasecmp(key.data(), word.data(), key.size()) == 0;
}

constexpr const char* kEnable[] = {"enabled", "true", "on", "yes"};
constexpr const char* kDisable[] = {"disabled", "false", "off", "no"};

// 1 enabling, 0 disabling, -1 neither (compared over the value's length).
int FlagWord(std::string_view value) {
  // Without this check an empty value would match the first enabling word, because a comparison
  // over zero characters succeeds.
  if (value.empty()) return -1;
  // Enabling words are tried first, which settles abbreviations that fit both lists: "o" gives 1
  // through "on", while "of" gives 0 through "off".
  for (const char* w : kEnable)
    if (value.size() <= strlen(w) && strncasecmp(value.data(), w, value.size()) == 0) return 1;
  for (const char* w : kDisable)
    if (value.size() <= strlen(w) && strncasecmp(value.data(), w, value.size()) == 0) return 0;
  return -1;
}

// Ties an option name to one bit of the working set's Flags. With meansDisabled the bit stands for
// the option being off, so enabling the option clears it.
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
  // Nine digits at most keep the sum within 32 bits: 999999999 fits, so the loop below needs no
  // overflow check. Signs and inner blanks fail the digit test, and *out is left untouched on
  // failure.
  if (v.empty() || v.size() > 9) return false;
  uint32_t n = 0;
  for (char c : v) {
    if (!isdigit(static_cast<unsigned char>(c))) return false;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  *out = n;
  return true;
}

// Rebuilds the "key=value;key=value" list without the old entry of this key and appends the new
// one at the end. "A=1;B=2" with A set to 3 becomes "B=2;A=3", so a key appears once, in the order
// of its last change. An empty value is stored as the bare key.
void RecordOption(WorkingSet* ws, std::string_view key, std::string_view value) {
  CriticalSection cs(2, kModule, __LINE__);
  std::string entries(ws->OptionString);
  std::string kept;
  size_t at = 0;
  // A trailing ';' puts at equal to the size; that pass yields an empty entry, which is dropped,
  // and then ends the loop.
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

// Returns the whole text, or an empty string when the file can't be opened or locked, so callers
// can't tell a missing file from an empty one. O_NOFOLLOW makes the open fail if the last path
// component is a symbolic link.
std::string ReadIniText(const std::string& path) {
  std::string text;
  CriticalSection cs(3, kModule, __LINE__);
  int fd = -1;
  for (int tries = 0; tries < 3 && fd < 0; tries++) {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // Only a refused lock is worth another try; a failed open ends the loop at once.
    if (fd < 0) break;
    struct flock lk {};
    lk.l_type = F_RDLCK;
    lk.l_whence = SEEK_SET;
    // A shared lock that doesn't wait: if another holder has a conflicting write lock, the file is
    // closed and tried again after a pause, three times in all. The lock belongs to the open file
    // description, so the close after reading releases it.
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

// Hands out the next line that is neither empty nor a ';' comment and moves the cursor past its
// line ends. Since a returned line has at least one character, callers may use front() without a
// check. The line is a view into text, which must outlive it. Start with a cursor of 0 and pass
// the same one back until the result is false.
bool GetIniLine(std::string_view text, size_t* cursor, std::string_view* line) {
  size_t at = *cursor;
  while (at < text.size()) {
    size_t start = at;
    if (start != 0)
      while (start < text.size() && Blank(text[start])) start++;
    size_t end = start;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n') end++;
    // A whole run of CR and LF is taken as one line end, which covers both line end styles and
    // skips blank lines.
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

// Splits at the first '=', so "Url=/a?b=c" gives "Url" and "/a?b=c". A line without '=' becomes a
// value with an empty key. The sizes count a terminator, as for a char buffer: 80 admits 79
// characters. A longer key or value is emptied, not cut.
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
    // Compares only the beginning of the header after '[', so the closing bracket isn't needed and
    // a longer section name starting the same way matches too. The first match wins.
    if (line.front() == '[' && BeginsNoCase(line.substr(1), section)) {
      found = true;
      break;
    }
  }
  if (!found) {
    VEZO_TRACE(0x1000, "FindIniSection: warning '%.*s' not found\n", static_cast<int>(section.size()), section.data());
    // Without the section, reading restarts at the top and yields the lines before the first
    // header, so a file with no headers at all still delivers its pairs.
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

// Reads the file on first use and then serves the held text. IniHeld, not the text, marks it as
// loaded, so a missing or empty file isn't read again on each call. The returned view ends with
// DropIniTexts.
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

// Checks one option, applies it, and records it for the generated file. A null text counts as
// empty. Unknown keys and values out of range return false and change nothing. Each branch leaves
// its critical section before RecordOption enters the same one.
bool VqxVEZOConfigureUserOptions(WorkingSet* ws, const char* keyText, const char* valueText) {
  std::string_view key(keyText ? keyText : "");
  std::string_view value(valueText ? valueText : "");
  uint32_t n = 0;
  bool accepted = false;
  if (EqualNoCase(key, "ResetToDefault")) {
    ResetOptions(ws);
    // Returns before RecordOption, so the reset itself never becomes an entry in OptionString.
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
    // Taken only while debug.frm or debug.zip is in the home page directory. The value needs two
    // characters or more, so "on" works but the abbreviation "o" is refused.
    if (DebugFormInstalled() && f >= 0 && value.size() >= 2) {
      ws->ForceBadPost = static_cast<uint32_t>(f);
      accepted = true;
    }
  } else if (EqualNoCase(key, "DiscoveryInterval")) {
    if (ParseNumber(value, &n) && n >= 1 && n <= 60) {
      CriticalSection cs(2, kModule, __LINE__);
      // The new interval goes to every adapter's slot, if the array exists, and also becomes the
      // default.
      for (uint32_t i = 0; i < ws->AdapterCount; i++)
        if (ws->DiscoveryInterval) ws->DiscoveryInterval[i] = n;
      ws->DefaultDiscoveryInterval = n;
      accepted = true;
    }
  } else if (EqualNoCase(key, "ReleaseFreeMemoryMinutes")) {
    // Unlike the other minute and day options, 0 is accepted here.
    if (ParseNumber(value, &n) && n <= 1440) {
      CriticalSection cs(2, kModule, __LINE__);
      ws->ReleaseFreeMemoryMinutes = n;
      accepted = true;
    }
  } else if (EqualNoCase(key, "DefaultLanguage")) {
    CriticalSection cs(2, kModule, __LINE__);
    // An empty value selects the system's language; otherwise the first three characters are kept,
    // so "english" is held as "eng". RecordOption still gets the full value.
    ws->DefaultLanguage.assign(value.empty() ? std::string_view(OSGetLanguage()) : value.substr(0, 3));
    accepted = true;
  } else if (EqualNoCase(key, "ClientProxy")) {
    CriticalSection cs(2, kModule, __LINE__);
    ws->ClientProxy.assign(value);
    accepted = true;
  } else if (EqualNoCase(key, "ClientProxySet")) {
    int f = FlagWord(value);
    if (f >= 0) {
      // Only a disabling word acts, by clearing the proxy. An enabling word leaves ClientProxy as
      // it is but is still recorded.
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
      // "Scheduler=off" gives f 0 with meansDisabled, so WS_NO_SCHEDULER is set;
      // "RequestLogging=on" gives f 1 without it, so WS_REQUEST_LOGGING is set. The opposite words
      // clear the bits.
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

// Applies the server's file first and then, unless VEZO_CFG_NO_INI_COPY is set, the home page
// copy. For an option in both, the later one replaces the earlier. It works on its own copies of
// the texts.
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
    // Cleared once ahead of both files, so a repeated load doesn't double the list while the URLs
    // of the two files still add up.
    ws->LoginUrls.clear();
  }
  for (const std::string& text : texts) {
    // Starts at NONE for each text, so lines ahead of the first header are ignored. Only LOGIN and
    // CONFIG lines are acted on in this loop.
    enum { NONE, HOMEPAGE, LOGIN, USERS, SERVERS, CONFIG } row = NONE;
    size_t cursor = 0;
    std::string_view line;
    while (GetIniLine(text, &cursor, &line)) {
      if (line.front() == '[') {
        std::string_view name = Trim(line);
        // Here the full header with both brackets must match, whereas IniSection accepts a mere
        // beginning.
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

// Makes the next load read both files from disk again. Views obtained from ServerIniText must not
// be used after this.
void DropIniTexts(WorkingSet* ws) {
  ws->IniHeld[0] = ws->IniHeld[1] = false;
  ws->IniText[0].clear();
  ws->IniText[1].clear();
}

}  // namespace vezo

// ------------------------------------------- generated copy and home page

namespace vezo {

void VqxVEZOSaveVqxvezdIniFile(WorkingSet* ws) {
  std::string path = ws->Wbem() + "/homepage/vqxvezd.ini";
  std::string options;
  {
    CriticalSection cs(2, kModule, __LINE__);
    // Copied under the critical section so that the file work below runs without holding it.
    options = ws->OptionString;
  }
  std::string text =
      "; This is a generated file.  It will be modified each time an\r\n; VEZO is started.  Editing changes made to "
      "this file will not\r\n; be reflected until the affected VEZO's are restarted.  The\r\n; proper way to make "
      "configuration changes is to use the OPTIONS\r\n; link on the home page.\r\n\r\n";
  if (!options.empty()) {
    text += "[VEZDConfiguration]\r\n";
    size_t at = 0;
    while (at <= options.size()) {
      size_t semi = options.find(';', at);
      std::string entry = options.substr(at, semi == std::string::npos ? std::string::npos : semi - at);
      // A value may not start a line of its own.
      for (char& c : entry)
        if (c == '\r' || c == '\n') c = ' ';
      if (!entry.empty()) text += entry + "\r\n";
      if (semi == std::string::npos) break;
      at = semi + 1;
    }
  }
  // Written to a new file and renamed: a failed save leaves the old copy.
  std::string temp = path + "." + UniqueName();
  {
    CriticalSection cs(3, kModule, __LINE__);
    VEZO_TRACE(0x1000, "VqxVEZOSaveVqxvezdIniFile: open file '%s'\n", path.c_str());
    // O_EXCL insists on a new file, and the temporary name lies in the target's directory, so the
    // rename stays on one file system and replaces the old copy in one step. A short write counts
    // as failure and the temporary file is removed.
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) close(fd);
    if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
      unlink(temp.c_str());
      VEZO_TRACE(0x1000, "VqxVEZOSaveVqxvezdIniFile: error opening '%s'\n", path.c_str());
    }
  }
  // The held home page copy may no longer match the disk, so both texts are given up, even after a
  // failed save.
  DropIniTexts(ws);
}

// Turns lines such as "File=index.htm;CopyNewer&UseVersion" into a name and a mode; this one gives
// 2 | 4 = 6. Bit 1 stands for copying always, 2 for copying when newer, 4 for comparing versions.
// Unknown words are ignored, and no options leave mode 0.
std::vector<HomePageFile> HomePageFiles(std::string_view iniText) {
  std::vector<HomePageFile> out;
  for (const auto& [key, value] : IniSection(iniText, "HomePageFiles", 80, 260)) {
    // The first line whose key isn't a beginning of "File" ends the list, including a line without
    // '='; later File lines are not reached.
    if (!KeyBeginsWord(key, "File")) break;
    std::string_view v(value);
    size_t semi = v.find(';');
    HomePageFile f{std::string(Trim(v.substr(0, semi))), 0};
    std::string_view opts = semi == std::string_view::npos ? std::string_view() : v.substr(semi + 1);
    while (!opts.empty()) {
      size_t amp = opts.find('&');
      std::string_view o = Trim(opts.substr(0, amp));
      if (BeginsNoCase(o, "CopyNewer") || BeginsNoCase(o, "UseNewer")) f.mode |= 2;
      else if (BeginsNoCase(o, "CopyAlw") || BeginsNoCase(o, "UseAlw")) f.mode |= 1;
      else if (BeginsNoCase(o, "CopyVersion") || BeginsNoCase(o, "UseVersion")) f.mode |= 4;
      opts = amp == std::string_view::npos ? std::string_view() : opts.substr(amp + 1);
    }
    if (!f.name.empty()) out.push_back(f);
  }
  return out;
}

// Looks for "Version=" followed by two numbers in the first 8192 bytes; "Version=4.10" gives 4 and
// 10. An occurrence that doesn't parse is passed over for the next. On false the outputs are
// unchanged.
bool HomePageVersion(const std::string& path, uint32_t* major, uint32_t* minor) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[8193];
  ssize_t n = read(fd, buffer, 8192);
  close(fd);
  if (n <= 0) return false;
  buffer[n] = '\0';
  std::string_view text(buffer, static_cast<size_t>(n));
  size_t at = text.find("Version=");
  while (at != std::string_view::npos) {
    unsigned a = 0, b = 0;
    std::string rest(text.substr(at + 8, 24));
    // The digit test is needed because %u alone would also take leading blanks or a sign.
    if (sscanf(rest.c_str(), "%u.%u", &a, &b) == 2 && isdigit(static_cast<unsigned char>(rest[0]))) {
      *major = a;
      *minor = b;
      return true;
    }
    at = text.find("Version=", at + 1);
  }
  return false;
}

// Returns 1 to copy and 0 to keep the target. An unreadable source or one without a version never
// replaces an existing target; a missing or unversioned target is replaced by a versioned source.
// Numbers are compared, not text, so 3.9 gives way to 3.10. The newer flag decides only between
// equal versions.
int CheckHomePageVersion(const std::string& source, const std::string& target, bool newer) {
  CriticalSection cs(3, kModule, __LINE__);
  uint32_t sa = 0, sb = 0, ta = 0, tb = 0;
  if (access(source.c_str(), R_OK) != 0) return 0;
  if (access(target.c_str(), F_OK) != 0) return 1;
  bool hasSource = HomePageVersion(source, &sa, &sb);
  bool hasTarget = HomePageVersion(target, &ta, &tb);
  if (!hasSource) return 0;
  if (!hasTarget) return 1;
  if (ta != sa) return ta < sa ? 1 : 0;
  if (tb != sb) return tb < sb ? 1 : 0;
  return newer ? 1 : 0;
}

void RefreshHomePageFiles(WorkingSet* ws) {
  std::string base = torvex::root_path(ws->Configuration->ExtensionBase);
  std::string home = ws->Wbem() + "/homepage";
  for (const HomePageFile& f : HomePageFiles(ServerIniText(ws))) {
    // A name with ".." could lead out of the base and home directories, so it is skipped.
    if (f.name.find("..") != std::string::npos) continue;
    std::string pattern = base + "/" + f.name;
    OSFindRecord r{};
    intptr_t h = OSFindFirstFile(pattern.c_str(), &r);
    if (h == -1) continue;
    std::string dir = pattern.substr(0, pattern.rfind('/') + 1);
    std::string targetDir = home + "/" + f.name.substr(0, f.name.rfind('/') + 1);
    if (f.name.find('/') == std::string::npos) targetDir = home + "/";
    do {
      std::string source = dir + r.name, target = targetDir + r.name;
      struct stat ss {}, ts {};
      bool haveTarget = stat(target.c_str(), &ts) == 0;
      // Inside this do-while, continue goes on to OSFindNextFile, so skipping a directory or an
      // unreadable entry doesn't stall the search.
      if (stat(source.c_str(), &ss) != 0 || !S_ISREG(ss.st_mode)) continue;
      // A missing target is copied in any mode, so mode 0 means copy once. The version check comes
      // last because it has to open both files.
      bool copy = !haveTarget || (f.mode & 1) || (ss.st_mtime > ts.st_mtime && (f.mode & 2)) ||
                  ((f.mode & 4) && CheckHomePageVersion(source, target, ss.st_mtime > ts.st_mtime));
      if (!copy) {
        VEZO_TRACE(kDbgHomepage, "%s: %s exists\n", "ExamineHomePageFile", target.c_str());
        continue;
      }
      std::string text = ReadIniText(source);
      BuildDirectory(target);
      std::string temp = target + ".tmp";
      // The temporary name is fixed, so a leftover from an interrupted copy must go first or
      // O_EXCL would make the open fail.
      unlink(temp.c_str());
      int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) close(fd);
      if (ok && rename(temp.c_str(), target.c_str()) == 0) {
        CriticalSection cs(2, kModule, __LINE__);
        ws->HomePageCopies.push_back(HomePageCopy{pstring(target, &ws->resource), NowSeconds()});
      } else {
        unlink(temp.c_str());
      }
    } while (OSFindNextFile(h, &r) == 0);
    OSFindClose(h);
  }
}

// Collects the known keys of the first section whose header begins with "AgentConfiguration" and
// stops at the next header. Pairs are stored under the full key name, and empty values are passed
// over.
ComponentIni ParseComponentIni(const std::string& file, std::string_view text) {
  static const char* kKeys[] = {"Name", "Description", "Version", "NavigationFile", "HelpContents", "HelpIndex", "HelpMap"};
  ComponentIni c{file, {}};
  size_t cursor = 0;
  std::string_view line;
  bool in = false;
  while (GetIniLine(text, &cursor, &line)) {
    if (line.front() == '[') {
      if (in) break;
      in = BeginsNoCase(line.substr(1), "AgentConfiguration");
      continue;
    }
    if (!in) continue;
    std::string key, value;
    GetNameValuePair(line, &key, 80, &value, 300);
    if (value.empty()) continue;
    for (const char* k : kKeys) {
      // Keys may be abbreviated, and table order settles ties: "Help" counts as HelpContents,
      // "HelpI" as HelpIndex. The first value for a key stays; a repeat is dropped.
      if (KeyBeginsWord(key, k)) {
        bool have = false;
        for (const auto& kv : c.keys) have = have || kv.first == k;
        if (!have) c.keys.emplace_back(k, value);
        break;
      }
    }
  }
  return c;
}

// Works in three passes: it copies the extension list under the critical section, then lists each
// directory's INI files, then reads and parses them. The disk work thus runs outside the section.
// Extensions stay in the result even without files.
std::vector<AgentExtension> AgentConfiguration(WorkingSet* ws) {
  std::vector<AgentExtension> out;
  {
    CriticalSection cs(2, kModule, __LINE__);
    for (VEZOIsapiReference* r = ws->Extensions; r != nullptr; r = r->Next)
      if (strlen(r->Name) > 1) out.push_back(AgentExtension{r->Name, r->UrlBase, {}});
  }
  auto scan = [](AgentExtension& e) {
    OSFindRecord r{};
    intptr_t h = OSFindFirstFile((e.directory + "/*.*").c_str(), &r);
    if (h == -1) return;
    do {
      // The extension starts at the first dot, so "agent.ini" is taken but "agent.old.ini" is not.
      const char* dot = strchr(r.name, '.');
      if (dot != nullptr && strcasecmp(dot, ".ini") == 0) e.files.push_back(ComponentIni{r.name, {}});
    } while (OSFindNextFile(h, &r) == 0);
    OSFindClose(h);
  };
  for (AgentExtension& e : out) scan(e);
  AgentExtension other{"NonVEZO", ws->Wbem() + "/ini", {}};
  scan(other);
  // Unlike the extensions, this extra entry appears only if its directory holds INI files.
  if (!other.files.empty()) out.push_back(other);
  for (AgentExtension& e : out)
    for (ComponentIni& f : e.files) f = ParseComponentIni(f.file, ReadIniText(e.directory + "/" + f.file));
  return out;
}

}  // namespace vezo
