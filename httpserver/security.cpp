// Users, groups and rights; the user file VQXVEZD.ACL; sessions, sequence
// numbers and the session cookie with its tokens; password changes.
//
// The cookie's layout, its five token kinds and their texts are those the
// login page and the server's own client speak. What binds a request to a
// session is checked here: a sequence number counts only for the session
// whose user number the cookie names (its current or previous number), the
// proof is checked against that session's account, and a token that is not
// accepted leaves the request with a fresh anonymous session.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

#include "httpserver/bytes.h"
#include "httpserver/vezd.h"

namespace vezo {

namespace {
constexpr char kModule[] = "security";
constexpr char kSignature[25] = "Torvex-WBEM-AclFile, 1.1";   // with its NUL: 25 bytes
constexpr uint32_t kSessionLimit = 100;
// No client address and no account holds more of the sessions than this:
// past it, its own least recently used one is taken, so whoever logs in
// without keeping the cookie fills no table but its own share.
constexpr uint32_t kSessionShare = 20;
constexpr uint32_t kSessionIdle = 900;
constexpr const char* kAnonymous = "anonymous";
constexpr const char* kLoginInProgress = "login in progress...";
constexpr size_t kCookiePrefix = 12;   // "Torvex-VEZD="
constexpr size_t kCookieHead = 68;

struct Group {
  const char* name;
  bool assignable;
  uint32_t read, write;
};
constexpr Group kGroups[] = {{"administrator", true, 4, 4},
                             {"operator", true, 3, 3},
                             {"user", true, 2, 2},
                             {kLoginInProgress, false, 1, 1},
                             {kAnonymous, false, 1, 1}};

uint32_t (*g_clock)() = NowSeconds;
uint64_t g_useOrder = 0;   // under critical section 6

const Group* FindGroup(const char* name) {
  for (const Group& g : kGroups)
    if (strlen(g.name) == strlen(name) && OSCompareNoCase(g.name, name) == 0) return &g;
  return nullptr;
}

void RecordHash(UserRecord* r) {
  char text[512];
  snprintf(text, sizeof text, "%s:%s:%s:%s", r->name, r->group, r->text, r->passwordHash);
  Md5HexTo(text, r->recordHash);
}

UserRecord MakeUser(const char* name, const char* group, const std::string& password) {
  UserRecord r{};
  r.Size = kUserRecordSize;
  CopyText(r.name, sizeof r.name, name);
  CopyText(r.group, sizeof r.group, group);
  if (!password.empty()) Md5HexTo((std::string(name) + ":" + password).c_str(), r.passwordHash);
  RecordHash(&r);
  return r;
}

bool Pseudo(const char* name) { return strcmp(name, kAnonymous) == 0 || strcmp(name, kLoginInProgress) == 0; }

// Upper-case hex digits of the low `digits` nibbles, most significant first
// (every cookie is made of these: no formatter needed).
std::string HexDigits(uint32_t v, int digits) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out(static_cast<size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; i--, v >>= 4) out[static_cast<size_t>(i)] = kDigits[v & 0xF];
  return out;
}
std::string Hex8(uint32_t v) { return HexDigits(v, 8); }
std::string Hex4(uint32_t v) { return HexDigits(v, 4); }

bool ParseHex(std::string_view text, uint32_t* out) {
  uint32_t v = 0;
  if (text.empty()) return false;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else return false;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  *out = v;
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string AclPath(WorkingSet* ws) { return ws->Wbem() + "/VQXVEZD.ACL"; }

// The account list as user records (terminating record included).
std::vector<UserRecord> BuildDefaultList(WorkingSet* ws) {
  std::vector<UserRecord> list;
  list.push_back(MakeUser(kAnonymous, kAnonymous, ""));
  list.push_back(MakeUser(kLoginInProgress, kLoginInProgress, ""));
  std::vector<UserAccountEntry> accounts = DefaultUserGroups(ServerIniText(ws));
  if (!accounts.empty()) {
    for (const UserAccountEntry& a : accounts) list.push_back(MakeUser(a.name.c_str(), a.group.c_str(), a.password));
  } else if (!DefaultUserSectionHasAccounts(ServerIniText(ws))) {
    // No built-in passwords: these accounts exist but cannot log in until an
    // administrator or the installed INI file gives them one.
    list.push_back(MakeUser("administrator", "administrator", ""));
    list.push_back(MakeUser("operator", "operator", ""));
    list.push_back(MakeUser("user", "user", ""));
  }
  list.push_back(UserRecord{});
  return list;
}

void InstallList(WorkingSet* ws, const std::vector<UserRecord>& list) {
  auto* block = static_cast<UserRecord*>(
      VqxVEZOCallocMemory(&ws->Pool, &ws->PoolTag, list.size(), sizeof(UserRecord), kModule, __LINE__));
  if (block == nullptr) return;
  memcpy(block, list.data(), list.size() * sizeof(UserRecord));
  if (ws->Users != nullptr) VqxVEZOFreeMemory(ws->Users, kModule, __LINE__);
  ws->Users = block;
}

const UserRecord* FindUser(WorkingSet* ws, const char* name) {
  for (const UserRecord* r = ws->Users; r != nullptr && r->Size == kUserRecordSize; r++)
    if (strlen(r->name) == strlen(name) && strcmp(r->name, name) == 0) return r;
  return nullptr;
}

std::vector<uint8_t> EncodeAcl(const UserRecord* list) {
  std::vector<uint8_t> out(kSignature, kSignature + sizeof kSignature);
  for (const UserRecord* r = list; r != nullptr && r->Size == kUserRecordSize; r++) {
    const auto* p = reinterpret_cast<const uint8_t*>(r);
    out.insert(out.end(), p, p + sizeof *r);
  }
  return out;
}
}  // namespace

void SetSecurityClock(uint32_t (*clock)()) { g_clock = clock != nullptr ? clock : NowSeconds; }

// ------------------------------------------------------------------ accounts

std::vector<UserAccountEntry> DefaultUserGroups(std::string_view iniText) {
  std::vector<UserAccountEntry> out;
  for (const auto& [key, value] : IniSection(iniText, "DefaultUserGroups", 80, 300)) {
    // Only keys that are exactly "Account" count.
    if (key.size() != 7 || OSCompareNoCase(key.c_str(), "Account") != 0) continue;
    size_t colon = value.find(':');
    if (colon == std::string::npos) continue;
    size_t semi = value.find(';', colon + 1);
    if (semi == std::string::npos) continue;
    std::string name = value.substr(0, colon);
    std::string password = value.substr(colon + 1, semi - colon - 1);
    while (!password.empty() && (password.back() == ' ' || password.back() == '\t')) password.pop_back();
    std::string group = value.substr(semi + 1);
    size_t start = group.find_first_not_of(" \t");
    group = start == std::string::npos ? std::string() : group.substr(start);
    while (!group.empty() && (group.back() == ' ' || group.back() == '\t')) group.pop_back();
    const Group* g = nullptr;
    for (const Group& row : kGroups)
      if (row.assignable && group == row.name) g = &row;
    if (g == nullptr || name.empty() || name.size() >= 64) continue;
    out.push_back(UserAccountEntry{name, password, g->name});
  }
  return out;
}

bool DefaultUserSectionHasAccounts(std::string_view iniText) {
  for (const auto& [key, value] : IniSection(iniText, "DefaultUserGroups", 80, 300))
    if (key.size() == 7 && OSCompareNoCase(key.c_str(), "Account") == 0) return true;
  return false;
}

void GetDefaultUserGroups(WorkingSet* ws) { InstallList(ws, BuildDefaultList(ws)); }

void WriteACL(WorkingSet* ws) {
  std::vector<uint8_t> data;
  {
    CriticalSection cs(2, kModule, __LINE__);
    if (ws->Users == nullptr) {
      std::vector<UserRecord> list = BuildDefaultList(ws);
      data = EncodeAcl(list.data());
    } else {
      data = EncodeAcl(ws->Users);
    }
  }
  std::string path = AclPath(ws);
  int fd = VqxVEZOOpenSharedFileWithWait(path.c_str(), 0x200, 1, 0600, 3);
  if (fd < 0) return;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
}

bool ParseAcl(const uint8_t* data, size_t size, std::vector<UserRecord>* out, const char** error) {
  out->clear();
  if (size < 26) {
    *error = "VqxVEZOReadACL: creating file\n";
    return false;
  }
  if (memcmp(data, kSignature, sizeof kSignature) != 0) {
    *error = "VqxVEZOReadACL: error in signature\n";
    return false;
  }
  size_t at = sizeof kSignature;
  if (size - at < sizeof(UserRecord) || (data[at] | data[at + 1] << 8 | data[at + 2] << 16 |
                                         static_cast<uint32_t>(data[at + 3]) << 24) != kUserRecordSize) {
    *error = "VqxVEZOReadACL: error invalid record size\n";
    return false;
  }
  for (; at + sizeof(UserRecord) <= size; at += sizeof(UserRecord)) {
    UserRecord r;
    memcpy(&r, data + at, sizeof r);
    if (r.Size == 0) break;
    r.name[sizeof r.name - 1] = r.group[sizeof r.group - 1] = r.text[sizeof r.text - 1] = '\0';
    r.passwordHash[sizeof r.passwordHash - 1] = '\0';
    char stored[33];
    memcpy(stored, r.recordHash, sizeof stored);
    RecordHash(&r);
    if (r.Size != kUserRecordSize || !SameText(std::string_view(stored, 33), std::string_view(r.recordHash, 33))) {
      *error = "VqxVEZOReadACL: error invalid hash\n";
      return false;
    }
    out->push_back(r);
  }
  if (at != size) {
    *error = "VqxVEZOReadACL: error reading file\n";
    return false;
  }
  out->push_back(UserRecord{});
  return true;
}

void VqxVEZOReadACL(WorkingSet* ws) {
  std::string path = AclPath(ws);
  bool rebuild = false;
  {
    CriticalSection cs(2, kModule, __LINE__);
    int fd = VqxVEZOOpenSharedFileWithWait(path.c_str(), 0, 1, 0600, 3);
    if (fd < 0) return;
    std::vector<uint8_t> data;
    uint8_t piece[8192];
    ssize_t n;
    while ((n = read(fd, piece, sizeof piece)) > 0 && data.size() < 4u * 1024 * 1024) data.insert(data.end(), piece, piece + n);
    close(fd);
    std::vector<UserRecord> list;
    const char* error = nullptr;
    if (ParseAcl(data.data(), data.size(), &list, &error)) {
      InstallList(ws, list);
      struct stat st {};
      if (stat(path.c_str(), &st) == 0) ws->AclTime = static_cast<uint32_t>(st.st_mtime);
    } else {
      VEZO_TRACE(kDbgSecurity | kDbgBasic, "%s", error);
      GetDefaultUserGroups(ws);
      rebuild = true;
    }
  }
  if (rebuild) {
    unlink(path.c_str());
    WriteACL(ws);
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) ws->AclTime = static_cast<uint32_t>(st.st_mtime);
  }
}

std::string PasswordHashOf(WorkingSet* ws, const char* name, std::string* group) {
  if (name == nullptr) name = kAnonymous;
  const UserRecord* r = FindUser(ws, name);
  if (r == nullptr) return {};
  if (group != nullptr) group->assign(r->group);
  return r->passwordHash;
}

uint32_t VqxVEZOGetAccessRights(RequestBlock* block, const VEZOIsapiProperty* property) {
  uint32_t rights = 0x80000000u;
  if (block == nullptr || property == nullptr) return rights;
  const Group* g = FindGroup(block->Group);
  if (g != nullptr) {
    if (property->ReadAccess != 0 && g->read >= property->ReadAccess) rights |= 1;
    if (property->WriteAccess != 0 && g->write >= property->WriteAccess) rights |= 2;
  }
  VEZO_TRACE(kDbgSecurity, "VqxVEZOGetAccessRights[%d]: %s %08X\n", block->SocketNumber,
             property->Name ? property->Name : "", rights);
  return rights;
}

uint32_t AccessRights(RequestBlock* block, const char* name) {
  if (block == nullptr || name == nullptr) return 0;
  WorkingSet* ws = block->Ws;
  CriticalSection cs(2, kModule, __LINE__);
  if (name[0] == ':') {
    for (VEZOIsapiReference* r = ws->Extensions; r != nullptr; r = r->Next) {
      for (uint32_t i = 0; r->Properties != nullptr && i < r->PropertiesCount; i++) {
        const VEZOIsapiProperty& p = r->Properties[i];
        if (p.Size == 0 || p.Name == nullptr) continue;
        std::string full = std::string(":") + r->HostInetPort + r->Name + "/" + p.Name;
        if (OSCompareNoCase(full.c_str(), name) == 0) return VqxVEZOGetAccessRights(block, &p);
      }
    }
    return 0;
  }
  VEZOIsapiReference* r = block->Extension;
  for (uint32_t i = 0; r != nullptr && r->Properties != nullptr && i < r->PropertiesCount; i++) {
    const VEZOIsapiProperty& p = r->Properties[i];
    if (p.Size != 0 && p.Name != nullptr && OSCompareNoCase(p.Name, name) == 0) return VqxVEZOGetAccessRights(block, &p);
  }
  return 0;
}

// ------------------------------------------------------------------ tokens

std::string TokenProof(uint32_t client, uint32_t serverId, uint32_t user, uint32_t sequence,
                       std::string_view passwordHash) {
  std::string text = std::string("Torvex-VEZD=") + Hex8(serverId) + Hex4(user) + Hex8(sequence) + Hex8(client);
  text.append(passwordHash);
  if (text.size() >= 512) {
    VEZO_TRACE(kDbgSecurity, "CreateSecurityToken[%d]: buffer overflow check failed\n", 1);
    return {};
  }
  return Md5Hex(text);
}

std::string LoginProof(std::string_view cookie, std::string_view user, std::string_view passwordHash) {
  std::string text(cookie.substr(0, kCookieHead));
  text.append(kCookieHead - std::min(kCookieHead, cookie.size()), ' ');
  text.append(user);
  text.append(passwordHash);
  if (text.size() >= 512) return {};
  return Md5Hex(text);
}

bool ChecksumPasses(std::string_view d, std::string_view t) {
  if (d.size() != 32 || t.size() != 40) return false;
  uint64_t sum = 0;
  for (size_t i = 1; i <= 32; i++)
    sum += i * static_cast<unsigned char>(d[i - 1]) + i * static_cast<unsigned char>(t[i - 1]);
  uint32_t stated = 0;
  return ParseHex(t.substr(32, 8), &stated) && static_cast<uint32_t>(sum) == stated;
}

std::string Unscramble(std::string_view scrambled, std::string_view key) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out(32, '0');
  for (size_t i = 0; i < 32; i++) {
    int a = HexValue(scrambled[i]), b = HexValue(key[i]);
    if (a < 0 || b < 0) return {};
    out[i] = kHex[a ^ b];
  }
  return out;
}

std::string ForwardedToken(std::string_view cookie, std::string_view passwordHash, uint32_t sequence,
                           uint32_t second) {
  size_t at = cookie.find("Torvex-VEZD=");
  if (at == std::string_view::npos) return {};
  std::string value(cookie.substr(at));
  value = value.substr(0, value.find(';'));
  if (value.size() < kCookieHead) return {};
  std::string tail = value.substr(kCookieHead);
  value.resize(kCookieHead);
  value.replace(32, 4, "0003");
  value += Hex8(sequence) + Hex8(second);
  value += passwordHash.size() == 32 ? std::string(passwordHash) : std::string(32, '0');
  value += tail;
  std::string digest = Md5Hex(value);
  value.replace(84, 32, digest);
  return value;
}

// The token of a forwarded request: the digest at offset 84 must be the MD5
// of the value with the password hash in its place.
bool ForwardedTokenValid(std::string_view cookieValue, std::string_view passwordHash) {
  if (cookieValue.size() < 116 || passwordHash.size() != 32) return false;
  std::string value(cookieValue);
  std::string saved = value.substr(84, 32);
  value.replace(84, 32, passwordHash);
  return SameText(Md5Hex(value), saved);
}

// ---------------------------------------------------------------- sessions

namespace {
bool LoggedIn(const Session* s) { return s->name[0] != '\0' && !Pseudo(s->name); }

void ResetSession(Session* s) {
  CopyText(s->name, sizeof s->name, kAnonymous);
  CopyText(s->group, sizeof s->group, kAnonymous);
  s->current = s->last = 0;
  s->currentName[0] = s->lastName[0] = '\0';
}

uint32_t NewSequence(const Session* s) {
  uint32_t v;
  do {
    v = RandomNumber() + g_clock() + static_cast<uint32_t>(reinterpret_cast<uintptr_t>(s));
  } while (v == 0);
  return v;
}

// `reserved`: a number already taken from the machine-wide counter (0: none),
// tried first.
uint32_t FreshUserNumber(WorkingSet* ws, uint32_t reserved) {
  for (int tries = 0; tries < 70000; tries++) {
    uint32_t n = (tries == 0 && reserved != 0 ? reserved : NextUserNumber(ws)) & 0xFFFF;
    if (n == 0) continue;
    bool used = false;
    for (Session* s = ws->Sessions; s != nullptr; s = s->next) used |= s->userNumber == n;
    if (!used) return n;
  }
  return 0;
}

// The sessions that serve a request now: their pages live in the cache
// directory that reuse deletes, so none of them is taken.
std::vector<const Session*> ServingSessions(WorkingSet* ws) {
  std::vector<const Session*> serving;
  CriticalSection cs(2, kModule, __LINE__);
  for (const ActiveEntry* e = ws->ActiveRequests; e != nullptr; e = e->next)
    if (e->block->UserSession != nullptr) serving.push_back(e->block->UserSession);
  return serving;
}

// The least recently used session that `among` accepts, anonymous ones
// first (ranked within a second by the order of use); a login used within
// the idle limit only when `logins` is set. Never the shared session of
// clients without cookies, never one that serves a request.
template <typename Among>
Session* LeastRecentlyUsed(WorkingSet* ws, const std::vector<const Session*>& serving, uint32_t now, bool logins,
                           Among among) {
  Session* victim = nullptr;
  bool victimLoggedIn = false;
  for (Session* s = ws->Sessions; s != nullptr; s = s->next) {
    if (s->userNumber == 0 || !among(s)) continue;
    bool loggedIn = LoggedIn(s);
    if (loggedIn && !logins && now - s->lastUse <= kSessionIdle) continue;
    if (std::find(serving.begin(), serving.end(), s) != serving.end()) continue;
    bool better = victim == nullptr || (victimLoggedIn && !loggedIn) ||
                  (victimLoggedIn == loggedIn &&
                   (s->lastUse != victim->lastUse ? s->lastUse < victim->lastUse : s->useOrder < victim->useOrder));
    if (better) {
      victim = s;
      victimLoggedIn = loggedIn;
    }
  }
  return victim;
}

// A new session with the next machine-wide user number for a client at
// `address`. An address that holds its share already gives up its own least
// recently used session; else, when the table is full, the least recently
// used anonymous session (or a login idle past the limit) is reused. None
// when every session is a recent login or busy. Caller holds critical
// section 6; *doomed receives the cache directory of a reused session, which
// the caller deletes once it left the section (no session names it any more).
// `reserved` as for FreshUserNumber.
Session* NewSession(WorkingSet* ws, std::string* doomed, uint32_t reserved, uint32_t address) {
  uint32_t now = g_clock();
  uint32_t count = 0, ofAddress = 0;
  Session* tail = nullptr;
  for (Session* s = ws->Sessions; s != nullptr; s = s->next) {
    tail = s;
    count++;
    if (s->userNumber != 0 && s->address == address) ofAddress++;
  }
  Session* victim = nullptr;
  if (ofAddress >= kSessionShare || count >= kSessionLimit) {
    const std::vector<const Session*> serving = ServingSessions(ws);
    if (ofAddress >= kSessionShare)
      victim = LeastRecentlyUsed(ws, serving, now, true, [address](const Session* s) { return s->address == address; });
    if (victim == nullptr && count >= kSessionLimit)
      victim = LeastRecentlyUsed(ws, serving, now, false, [](const Session*) { return true; });
  }
  Session* s = nullptr;
  if (victim != nullptr) {
    s = victim;
    char dir[64];
    snprintf(dir, sizeof dir, "/cache/USER%04X", s->userNumber & 0xFFFF);
    *doomed = ws->Wbem() + dir;
  } else if (count < kSessionLimit) {
    s = PoolNew<Session>(&ws->Pool, &ws->PoolTag, kModule, __LINE__);
    if (s == nullptr) return nullptr;
    if (tail == nullptr) ws->Sessions = s; else tail->next = s;
  } else {
    VEZO_TRACE(kDbgSecurity, "OpenHttpSession[%dw]: fatal error, no session created\n", 0);
    return nullptr;
  }
  uint32_t number = FreshUserNumber(ws, reserved);
  if (number == 0) return nullptr;
  s->userNumber = number;
  ResetSession(s);
  s->created = s->lastUse = now;
  s->address = address;
  return s;
}

// A login of the session's account: past the account's share, the account's
// own least recently used other session is logged out.
void KeepAccountShare(WorkingSet* ws, const Session* login) {
  uint32_t held = 0;
  for (const Session* s = ws->Sessions; s != nullptr; s = s->next)
    if (s != login && s->userNumber != 0 && LoggedIn(s) && strcmp(s->name, login->name) == 0) held++;
  if (held < kSessionShare) return;
  Session* oldest = LeastRecentlyUsed(ws, {}, g_clock(), true, [login](const Session* s) {
    return s != login && LoggedIn(s) && strcmp(s->name, login->name) == 0;
  });
  if (oldest == nullptr) return;
  VEZO_TRACE(kDbgSecurity, "OpenHttpSession[%dw]: %04X logged out, '%s' holds its share\n", 0,
             static_cast<int>(oldest->userNumber), oldest->name);
  ResetSession(oldest);
}

Session* SessionZero(WorkingSet* ws) {
  Session* tail = nullptr;
  for (Session* s = ws->Sessions; s != nullptr; s = s->next) {
    if (s->userNumber == 0) return s;
    tail = s;
  }
  auto* s = PoolNew<Session>(&ws->Pool, &ws->PoolTag, kModule, __LINE__);
  if (s == nullptr) return nullptr;
  ResetSession(s);
  s->created = s->lastUse = g_clock();
  if (tail == nullptr) ws->Sessions = s; else tail->next = s;
  return s;
}

Session* FindSession(WorkingSet* ws, uint32_t user) {
  for (Session* s = ws->Sessions; s != nullptr; s = s->next)
    if (s->userNumber == user && user != 0) return s;
  return nullptr;
}

uint32_t Rotate(Session* s, uint32_t presented) {
  if (s->current == 0 || presented == s->current) {
    s->last = s->current;
    CopyText(s->lastName, sizeof s->lastName, s->currentName);
    s->current = NewSequence(s);
    CopyText(s->currentName, sizeof s->currentName, s->name);
  }
  return s->current;
}

std::string CookieValue(const char* cookies) {
  const char* at = cookies ? strstr(cookies, "Torvex-VEZD=") : nullptr;
  if (at == nullptr) return {};
  std::string v(at);
  return v.substr(0, v.find(';'));
}

uint32_t ProofAddress(RequestBlock* block) {
  if (block->Ws->HasFlag(WS_NO_IP_SECURITY)) return INADDR_LOOPBACK;
  return ntohl(block->ClientAddress);
}

bool FromThisMachine(RequestBlock* block) {
  if (block->ClientAddress == htonl(INADDR_LOOPBACK)) return true;
  for (uint32_t a : OSInterfaceAddresses())
    if (a == block->ClientAddress) return true;
  return false;
}
}  // namespace

bool VqxVEZOIsLoginUrl(RequestBlock* block) {
  static constexpr const char* kLogin[] = {
      "/proxy/registration", "/proxy/registerveza", "/proxy/Unregisterveza", "/proxy/statusreport",
      "/proxy/loginresponse", "/proxy/version",     "/proxy/reconnect",      "/proxy/verify",
      "/proxy/lookuptag",    "/proxy/translatetag", "/activediscovery",      "/vqxlogin.htm",
      "/vqxlogin.jar",       "/webbum.gif",         "/webhead.gif"};
  const char* url = block->Path.c_str();
  for (const char* p : kLogin)
    if (strncasecmp(url, p, strlen(p)) == 0) return true;
  CriticalSection cs(2, kModule, __LINE__);
  std::string_view list(block->Ws->LoginUrls);
  while (!list.empty()) {
    size_t semi = list.find(';');
    std::string_view p = list.substr(0, semi);
    if (!p.empty() && strncasecmp(url, p.data(), p.size()) == 0) return true;
    if (semi == std::string_view::npos) break;
    list.remove_prefix(semi + 1);
  }
  return false;
}

// Only a request the local client made directly: never one forwarded by
// another instance (its headers or a kind-3 token).
bool LocalAdministrator(RequestBlock* block) {
  WorkingSet* ws = block->Ws;
  return ws->HasFlag(WS_LOCAL_SECURITY) && ws->CurrentPort() == kWellKnownPort && FromThisMachine(block) &&
         !block->Forwarded;
}

namespace {
bool UpdateUserToken(RequestBlock* block, std::string* doomed);
}  // namespace

bool VqxVEZOUpdateUserToken(RequestBlock* block) {
  std::string doomed;
  bool accepted = UpdateUserToken(block, &doomed);
  // The cache of a session given to another client goes outside the
  // sessions' section: removing a tree may wait on the disk.
  if (!doomed.empty()) DeleteTree(doomed);
  return accepted;
}

namespace {
bool UpdateUserToken(RequestBlock* block, std::string* doomed) {
  WorkingSet* ws = block->Ws;
  const char* fn = "VqxVEZOUpdateUserToken";
  std::string cookie = CookieValue(block->Cookie.c_str());
  VEZO_TRACE(kDbgSecurity, "%s[%d]: '%s'\n", fn, block->SocketNumber,
             cookie.empty() ? "none" : MaskSecret(cookie.substr(0, 36)).c_str());
  CopyText(block->Group, sizeof block->Group, kAnonymous);
  block->UserSession = nullptr;
  bool noCookieClient = StrFind(GetVariable(block, "ALL_HTTP"), "HTTP_TORVEX_WBEM_FLAGS: NoCookie", false) != nullptr;
  block->AddCookie = cookie.empty() && !noCookieClient;
  uint32_t id = 0, user = 0, sequence = 0, kind = 0;
  std::string token;
  bool parsed = cookie.size() > 20 && cookie.size() >= kCookieHead - 32 &&
                ParseHex(std::string_view(cookie).substr(12, 8), &id) &&
                ParseHex(std::string_view(cookie).substr(20, 4), &user) &&
                ParseHex(std::string_view(cookie).substr(24, 8), &sequence) &&
                ParseHex(std::string_view(cookie).substr(32, 4), &kind);
  if (parsed) token = cookie.substr(36);
  // A forwarded token speaks for a client of another instance, wherever that
  // client is: the request is not this machine's own.
  if (parsed && kind == 3) block->Forwarded = true;
  std::string headerUser = block->UserName.empty() ? kAnonymous : std::string(block->UserName);
  bool accepted = false;
  // A client that sent no cookie gets a new session: its number is taken from
  // the machine-wide counter (a locked read and rewrite of VQXVEZD.CFG) before
  // the sessions' section, which every request enters, so that no request
  // waits there on the file.
  const uint32_t reserved = cookie.empty() && !noCookieClient ? NextUserNumber(ws) : 0;
  CriticalSection sessions(6, kModule, __LINE__);
  Session* s = nullptr;
  uint32_t now = g_clock();
  if (cookie.empty() && noCookieClient) {
    s = SessionZero(ws);
  } else if (parsed && id == ws->VEZDId) {
    s = FindSession(ws, user);
    if (s != nullptr && now - s->lastUse > kSessionIdle) {
      VEZO_TRACE(kDbgSecurity, "OpenHttpSession[%dw]: recycling %d expired\n", 0, static_cast<int>(s->userNumber));
      ResetSession(s);
    }
    std::string expected;
    std::string loginHash;
    if (s != nullptr && !token.empty()) {
      if (kind == 3) {
        // Forwarded by another instance of this machine (loopback).
        uint32_t forwarded = 0;
        std::string hashU = PasswordHashOf(ws, headerUser.c_str(), nullptr);
        if (FromThisMachine(block) && token.size() >= 48 && ParseHex(std::string_view(token).substr(32, 8), &forwarded) &&
            !hashU.empty() && ForwardedTokenValid(cookie, hashU)) {
          accepted = true;
          sequence = forwarded;
        }
      } else if (sequence != 0 && (sequence == s->current || sequence == s->last)) {
        const char* recorded = sequence == s->current ? s->currentName : s->lastName;
        std::string hash = PasswordHashOf(ws, recorded[0] ? recorded : kAnonymous, nullptr);
        std::string proof = TokenProof(ProofAddress(block), id, user, sequence, hash);
        if (kind == 1) {
          expected = proof;
        } else if (kind == 2) {
          loginHash = PasswordHashOf(ws, headerUser.c_str(), nullptr);
          // Accounts without a password cannot log in.
          if (!loginHash.empty()) expected = proof + LoginProof(cookie, headerUser, loginHash);
        } else if (kind == 4) {
          expected = proof;
        }
        std::string_view compared = kind == 4 ? std::string_view(token).substr(0, 32) : std::string_view(token);
        VEZO_TRACE(kDbgSecurity, "%s[%d]: challengeToken '%s'\n", fn, block->SocketNumber, MaskSecret(expected).c_str());
        accepted = !expected.empty() && SameText(expected, compared);
      }
    }
    if (!accepted) s = nullptr;
  }
  VEZO_TRACE(kDbgSecurity, "%s[%d]: token %s\n", fn, block->SocketNumber, accepted ? "accepted" : "rejected");
  if (s == nullptr && !(cookie.empty() && noCookieClient)) s = NewSession(ws, doomed, reserved, block->ClientAddress);
  block->UserSession = s;
  if (s != nullptr) {
    s->lastUse = now;
    s->useOrder = ++g_useOrder;
    s->address = block->ClientAddress;
    if (accepted && (kind == 2 || kind == 3) && !block->UserName.empty() && !Pseudo(headerUser.c_str())) {
      // The login: the header's account, proven by its password hash.
      CopyText(s->name, sizeof s->name, headerUser.c_str());
      KeepAccountShare(ws, s);
    }
    // The session's group follows its account; an account that is gone
    // leaves the session anonymous.
    const UserRecord* account = FindUser(ws, s->name);
    if (account == nullptr) {
      CopyText(s->name, sizeof s->name, kAnonymous);
      CopyText(s->group, sizeof s->group, kAnonymous);
    } else {
      CopyText(s->group, sizeof s->group, account->group);
    }
    CopyText(block->Group, sizeof block->Group, s->group);
    if (accepted && kind == 4) {
      block->SessionFlags |= 1;
      std::string admin = PasswordHashOf(ws, s->name, nullptr);
      std::string account(block->AccountName);
      std::string_view text = std::string_view(token).substr(32);
      if (strcmp(s->group, "administrator") != 0) {
        VEZO_TRACE(kDbgSecurity, "%s[%d]: !administrator, '%s'\n", fn, block->SocketNumber, s->name);
      } else if (account.empty() || Pseudo(account.c_str()) || !ChecksumPasses(admin, text)) {
        VEZO_TRACE(kDbgSecurity, "%s[%d]: invalid password\n", fn, block->SocketNumber);
      } else {
        std::string newHash = Unscramble(text.substr(0, 32), admin);
        bool changed = false;
        {
          CriticalSection cs(2, kModule, __LINE__);
          for (UserRecord* r = ws->Users; !newHash.empty() && r != nullptr && r->Size == kUserRecordSize; r++) {
            if (OSCompareNoCase(r->name, account.c_str()) != 0 || Pseudo(r->name)) continue;
            memcpy(r->passwordHash, newHash.c_str(), 33);
            RecordHash(r);
            changed = true;
          }
        }
        if (changed) {
          WriteACL(ws);
          block->SessionFlags &= ~1u;
        }
      }
    }
    if (kind == 3 && accepted) {
      s->last = s->current;
      CopyText(s->lastName, sizeof s->lastName, s->currentName);
      s->current = sequence;
      CopyText(s->currentName, sizeof s->currentName, s->name);
    } else if (!(accepted && sequence != 0 && strcmp(block->Group, kAnonymous) == 0 && VqxVEZOIsLoginUrl(block))) {
      Rotate(s, accepted ? sequence : 0);
    }
    block->UserNumber = s->userNumber;
    VEZO_TRACE(kDbgSecurity, "%s[%d]: user %04X sequence %08X name '%s' group '%s' request '%s'\n", fn,
               block->SocketNumber, s->userNumber, s->current, s->name, s->group, block->Group);
  }
  if (LocalAdministrator(block)) {
    // Only this request is raised; no session is renamed.
    const UserRecord* admin = FindUser(ws, "administrator");
    if (admin != nullptr) {
      CopyText(block->Group, sizeof block->Group, admin->group);
      VEZO_TRACE(kDbgSecurity, "%s[%d]: local administrator, '%s'\n", fn, block->SocketNumber, s ? s->name : "-");
    }
  }
  // The cookie of the answer.
  uint32_t userNumber = s ? s->userNumber : 0;
  uint32_t current = s ? s->current : 0;
  std::string hash = s ? PasswordHashOf(ws, s->name, nullptr) : std::string();
  std::string value = std::string("Torvex-VEZD=") + Hex8(ws->VEZDId) + Hex4(userNumber) + Hex8(current) +
                      Hex4(ws->TokenKind) +
                      (ws->TokenKind == 0 ? std::string() : TokenProof(ProofAddress(block), ws->VEZDId, userNumber, current, hash));
  time_t expiry = static_cast<time_t>(g_clock()) +
                  (ws->UserExpirationMinutes != 0 ? ws->UserExpirationMinutes * 60 : ws->UserExpirationDays * 86400);
  struct tm t {};
  gmtime_r(&expiry, &t);
  // SameSite=Strict: a request another site starts carries no session. Not
  // HttpOnly: the login and options pages build their tokens from it. A
  // cookie-less request that a browser marks as from another origin gets no
  // cookie either, so a link from elsewhere replaces (logs out) nobody.
  if (!(cookie.empty() && FromAnotherOrigin(block)))
    block->SetCookie.assign(value + "; expires=" + FormatHttpDate(t) + "; path=/; SameSite=Strict");
  if (block->AddCookie) {
    std::string cookies(GetVariable(block, "HTTP_COOKIE"));
    if (!cookies.empty()) cookies += "; ";
    cookies += value;
    VqxVEZOPutServerVariable(block, "HTTP_COOKIE", "", cookies, true);
  }
  return accepted;
}
}  // namespace

bool SessionAnonymous(RequestBlock* block) {
  return block->UserSession == nullptr || strcmp(block->UserSession->name, kAnonymous) == 0;
}

bool SessionAdministrator(RequestBlock* block) {
  return block->UserSession != nullptr && strcmp(block->Group, "administrator") == 0;
}

bool SessionBeginLogin(RequestBlock* block) {
  CriticalSection cs(6, kModule, __LINE__);
  Session* s = block->UserSession;
  if (s == nullptr || s->userNumber == 0 || strcmp(s->name, kAnonymous) != 0) return false;
  CopyText(s->name, sizeof s->name, kLoginInProgress);
  CopyText(s->group, sizeof s->group, kLoginInProgress);
  return true;
}

void SessionLogout(RequestBlock* block) {
  CriticalSection cs(6, kModule, __LINE__);
  CopyText(block->Group, sizeof block->Group, kAnonymous);
  Session* s = block->UserSession;
  if (s == nullptr) return;
  CopyText(s->name, sizeof s->name, kAnonymous);
  CopyText(s->group, sizeof s->group, kAnonymous);
  CopyText(s->currentName, sizeof s->currentName, kAnonymous);
}

void DropSessions(WorkingSet* ws) {
  CriticalSection cs(6, kModule, __LINE__);
  for (Session* s = ws->Sessions; s != nullptr; s = s->next) {
    ResetSession(s);
  }
}

bool IsAnonymous(RequestBlock* block) { return SessionAnonymous(block); }

void RenewSession(RequestBlock* block) { VqxVEZOUpdateUserToken(block); }

// ------------------------------------------------------- directory helpers

bool VqxVEZOVerifyFiles(const std::string& directory, uint32_t time) {
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return true;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return true;
  }
  bool old = true;
  while (dirent* d = readdir(dir)) {
    if (d->d_name[0] == '.') continue;
    struct stat st {};
    if (fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (!VqxVEZOVerifyFiles(directory + "/" + d->d_name, time)) old = false;
    } else if (S_ISREG(st.st_mode) && static_cast<uint32_t>(st.st_mtime) > time) {
      old = false;
    }
    if (!old) break;
  }
  closedir(dir);
  return old;
}

}  // namespace vezo
