/*
 * Exercises the server's account and session handling against real files and a live working set:
 * MD5 helpers, group rights, the account file built from the ini file, and the cookies that tie a
 * request to a session. The fixtures build on each other: UserFile supplies a temporary root with
 * an ini file, and Sessions reads the accounts from it and puts in a settable clock. Request
 * stands in for one parsed HTTP request, and Fresh, Login and Next pass the cookie that one
 * request returns to the next, since a used cookie soon goes stale. Tests share the clock value,
 * so those that move it forward put it back.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>

#include "httpserver/test_instance.h"
#include "httpserver/vezd.h"
#include "platform/testing/temp_root.h"

namespace vezo {
namespace {

// Output is collected in pieces of up to 255 characters. If the command can't be started the
// result is an empty string, so a caller's comparison fails instead of the test crashing.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* f = popen(command.c_str(), "r");
  char buffer[256];
  while (f != nullptr && fgets(buffer, sizeof buffer, f) != nullptr) out += buffer;
  if (f != nullptr) pclose(f);
  return out;
}

TEST(Md5, SuiteOfTheStandardMatchesMd5sum) {
  for (const char* text : {"", "a", "abc", "message digest", "abcdefghijklmnopqrstuvwxyz",
                           "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
                           "12345678901234567890123456789012345678901234567890123456789012345678901234567890"}) {
    // The text goes into single quotes, so no sample may contain one. printf '%s' adds no newline,
    // which would change the digest, and the first 32 characters cut off the file name column of
    // md5sum.
    std::string expected = Shell(std::string("printf '%s' '") + text + "' | md5sum").substr(0, 32);
    // md5sum prints lower-case digits while Md5Hex gives upper-case ones. The cast matters because
    // toupper is undefined for negative char values.
    for (char& c : expected) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(Md5Hex(text), expected) << text;
  }
  char out[33];
  // The return value points at the terminating NUL, so a caller can go on writing there. The
  // buffer needs 33 bytes: 32 digits and the NUL.
  EXPECT_EQ(Md5HexTo("abc", out), out + 32);
  EXPECT_EQ(out[32], '\0');
}

TEST(Accounts, RightsOfTheGroups) {
  VEZOIsapiProperty p{kVEZOIsapiPropertySize, const_cast<char*>("Data"), 0, nullptr, 2, 4};
  // The top bit is set in each expected value; a user or operator adds bit 0, and an administrator
  // bits 0 and 1, giving 0x80000003. Unknown groups such as "root" get no more than anonymous.
  // Case is ignored here, unlike in the ini file, where a capitalised group is refused.
  struct Case {
    const char* group;
    uint32_t rights;
  } cases[] = {{"user", 0x80000001}, {"operator", 0x80000001}, {"administrator", 0x80000003},
               {"anonymous", 0x80000000}, {"login in progress...", 0x80000000}, {"root", 0x80000000},
               {"ADMINISTRATOR", 0x80000003}};
  RequestBlock b(nullptr);
  for (const Case& c : cases) {
    CopyText(b.Group, sizeof b.Group, c.group);
    EXPECT_EQ(VqxVEZOGetAccessRights(&b, &p), c.rights) << c.group;
  }
  // With both trailing numbers zero the property grants nothing beyond the top bit, even to an
  // administrator.
  VEZOIsapiProperty none{kVEZOIsapiPropertySize, const_cast<char*>("None"), 0, nullptr, 0, 0};
  CopyText(b.Group, sizeof b.Group, "administrator");
  EXPECT_EQ(VqxVEZOGetAccessRights(&b, &none), 0x80000000u);
}

TEST(Accounts, DefaultUserGroupsRecords) {
  const char* ini =
      "[Other]\nAccount=x:y;user\n"
      "[DefaultUserGroups]\n"
      "Account=admin:secret ;  administrator\n"
      "Account=op:pw;Operator\n"          // capitalised group: skipped
      "account=u:pw; user \n"
      "Accounts=v:pw;user\n"              // key is not "Account"
      "Account=nocolon;user\n"
      "Account=w:nosemicolon\n"
      "Account=blank:;user\n"
      "[Next]\nAccount=z:z;user\n";
  // Three of the records survive: admin, with the blanks around ";" trimmed; u, whose lower-case
  // key is accepted; and blank, whose empty password is allowed. Records before the section or
  // after the next section header don't count.
  std::vector<UserAccountEntry> a = DefaultUserGroups(ini);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].name, "admin");
  EXPECT_EQ(a[0].password, "secret");
  EXPECT_EQ(a[0].group, "administrator");
  EXPECT_EQ(a[1].name, "u");
  EXPECT_EQ(a[1].group, "user");
  EXPECT_EQ(a[2].password, "");
  EXPECT_TRUE(DefaultUserGroups("[DefaultUserGroups]\nAccount=a:b;Root\n").empty());
  // The same text yields no usable account but still counts as having Account records, so a
  // section with only bad records can be told from one with none.
  EXPECT_TRUE(DefaultUserSectionHasAccounts("[DefaultUserGroups]\nAccount=a:b;Root\n"));
}

class UserFile : public ::testing::Test {
 protected:
  void SetUp() override {
    root.write_file("/opt/ext/vqxvezd.ini",
                    "[DefaultUserGroups]\nAccount=administrator:adminpw;administrator\nAccount=user:userpw;user\n");
  }
  std::string Path() { return inst.ws->Wbem() + "/VQXVEZD.ACL"; }
  // A missing file reads as an empty string, so comparisons with expected contents fail without a
  // separate check.
  std::string Read() {
    std::ifstream in(Path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Members are built in the order they are declared, so root exists before inst is created and is
  // removed only after inst is gone.
  torvex::testing::TempRoot root;
  testing::TestInstance inst{"users", 2301};
};

TEST_F(UserFile, WrittenFromTheIniFileWhenMissingOrDamaged) {
  VqxVEZOReadACL(inst.ws);
  std::string data = Read();
  // A 25-byte signature, counting its NUL, is followed by 266 bytes per record. The four records
  // are the two ini accounts and two pseudo-accounts.
  ASSERT_EQ(data.size(), 25u + 266u * 4);
  EXPECT_EQ(data.substr(0, 25), std::string("Torvex-WBEM-AclFile, 1.1\0", 25));
  struct stat st {};
  ASSERT_EQ(stat(Path().c_str(), &st), 0);
  // The file holds password hashes, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(PasswordHashOf(inst.ws, "user", nullptr), Md5Hex("user:userpw"));
  EXPECT_EQ(PasswordHashOf(inst.ws, "anonymous", nullptr), "");
  // A file read back whole is taken as it is.
  std::vector<UserRecord> list;
  const char* error = nullptr;
  ASSERT_TRUE(ParseAcl(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &list, &error));
  // The parser returns five entries for the four records on disk. That is why the last one is
  // dropped further down before the records are written back.
  EXPECT_EQ(list.size(), 5u);

  struct Case {
    const char* what;
    std::string contents;
  } cases[] = {{"empty", ""},
               {"signature only", data.substr(0, 25)},
               {"one byte changed", [&] {
                  std::string d = data;
                  // 25 + 266 * 2 + 8 = 565, which is byte 8 of the third record. Flipping a single
                  // bit there must be enough for the whole file to be rejected.
                  d[25 + 266 * 2 + 8] ^= 1;   // a character of the third account's name
                  return d;
                }()},
               {"bad signature", "X" + data.substr(1)},
               {"cut record", data.substr(0, data.size() - 10)}};
  for (const Case& c : cases) {
    root.write_file("/var/spool/torvex/wbem/VQXVEZD.ACL", c.contents, 0600);
    VqxVEZOReadACL(inst.ws);
    // Each damaged file is replaced by one identical to the first, byte for byte, so building it
    // from the same ini file must give the same result every time.
    EXPECT_EQ(Read(), data) << c.what;
  }
  // Changed on disk by another instance: the next read takes the change.
  std::vector<UserRecord> changed = list;
  changed.pop_back();
  Md5HexTo("user:other", changed[3].passwordHash);
  char text[300];
  // The record hash covers name, group, text and password hash joined by colons. It has to be
  // computed after the password hash is changed; otherwise the record would count as damaged and
  // the file would be rebuilt from the ini file, losing the change.
  snprintf(text, sizeof text, "%s:%s:%s:%s", changed[3].name, changed[3].group, changed[3].text, changed[3].passwordHash);
  Md5HexTo(text, changed[3].recordHash);
  std::string file = data.substr(0, 25);
  // The struct's memory is written as it stands, so the layout of UserRecord is the file format. A
  // new field or padding would change the record size of 266 bytes.
  for (const UserRecord& r : changed) file.append(reinterpret_cast<const char*>(&r), sizeof r);
  root.write_file("/var/spool/torvex/wbem/VQXVEZD.ACL", file, 0600);
  VqxVEZOReadACL(inst.ws);
  EXPECT_EQ(PasswordHashOf(inst.ws, "user", nullptr), Md5Hex("user:other"));
}

TEST_F(UserFile, NoBuiltInPasswords) {
  root.write_file("/opt/ext/vqxvezd.ini", "[Other]\n");
  // The ini file has just been replaced, so the flag is cleared to have the new text read instead
  // of what is held. The same is done after the second rewrite.
  inst.ws->IniHeld[0] = false;
  VqxVEZOReadACL(inst.ws);
  // Without the section, the four standard accounts exist in groups of their own names but have no
  // password hash.
  for (const char* name : {"administrator", "operator", "user", "anonymous"}) {
    std::string group;
    EXPECT_EQ(PasswordHashOf(inst.ws, name, &group), "") << name;
    EXPECT_EQ(group, name);
  }
  // A section whose Account records are all invalid leaves only the two
  // pseudo-accounts.
  root.write_file("/opt/ext/vqxvezd.ini", "[DefaultUserGroups]\nAccount=a:b;Administrator\n");
  inst.ws->IniHeld[0] = false;
  // An intact account file is taken as it is, so it has to go before the changed ini file can have
  // an effect.
  unlink(Path().c_str());
  VqxVEZOReadACL(inst.ws);
  EXPECT_EQ(Read().size(), 25u + 2 * 266u);
  EXPECT_EQ(PasswordHashOf(inst.ws, "administrator", nullptr), "");
}

// A request as the server sees it after parsing.
class Request {
 public:
  Request(WorkingSet* ws, const std::string& cookie, const std::string& user = "", const char* address = "127.0.0.1",
          const std::string& path = "/x.htm")
      : ws_(ws) {
    // The block lives in the working set's pool under a group of its own. The call gets the
    // address of group_ so that the block can be tagged with that group and the destructor can
    // release it.
    void* m = VqxVEZOCallocMemory(&ws->Pool, &group_, 1, sizeof(RequestBlock), "test", __LINE__);
    b = new (m) RequestBlock(&ws->Pool);
    b->BlockTag = group_;
    b->Ws = ws;
    ResetServerVariables(b);
    b->Cookie.assign(cookie);
    b->UserName.assign(user);
    b->Path.assign(path);
    b->ClientAddress = inet_addr(address);
  }
  // Gives back everything allocated under the request's group, so b and what it points to in that
  // group end here. Tests copy the cookie out before the request goes out of scope.
  ~Request() { VqxVEZOClearPool(ws_->Pool, group_, "test", __LINE__); }
  bool Run() { return VqxVEZOUpdateUserToken(b); }
  // Keeps only the name=value part, dropping attributes after the first ";". Without a ";" the
  // whole string is returned.
  std::string Cookie() const { return std::string(b->SetCookie.substr(0, b->SetCookie.find(';'))); }
  // "-" stands for a request with no session, so it can't be confused with the "anonymous"
  // account.
  std::string Account() const { return b->UserSession ? b->UserSession->name : "-"; }
  RequestBlock* b;

 private:
  WorkingSet* ws_;
  uint64_t group_ = kNoGroup;
};

// Seconds as the session code sees them through TestClock. The value outlives a single test, so a
// test that advances it must subtract the same amount at the end.
uint32_t g_now = 1000000;
uint32_t TestClock() { return g_now; }

class Sessions : public UserFile {
 protected:
  void SetUp() override {
    UserFile::SetUp();
    // A fixed id makes the cookie prefix predictable. The address check is switched off here, and
    // the test that needs it clears the flag again.
    inst.ws->VEZDId = 0x12345678;
    inst.ws->Flags.fetch_or(WS_NO_IP_SECURITY);
    // Has to follow UserFile::SetUp, which writes the ini file that these accounts come from.
    VqxVEZOReadACL(inst.ws);
    SetSecurityClock(TestClock);
  }
  void TearDown() override { SetSecurityClock(nullptr); }

  // A fresh cookie (anonymous session).
  std::string Fresh(const std::string& address = "127.0.0.1") {
    Request r(inst.ws, "", "", address.c_str());
    r.Run();
    return r.Cookie();
  }
  // Turns a cookie into a login of kind 0002 by appending MD5(head + user + MD5(user:password)),
  // so the password itself is not sent. The first 32 characters and the last 32 of the old cookie
  // are kept, which makes 68 + 32 = 100 characters. Returns the new cookie, or an empty string
  // unless the request was accepted and its session belongs to that user.
  std::string Login(const std::string& cookie, const std::string& user, const std::string& password,
                    const std::string& address = "127.0.0.1") {
    std::string head = cookie.substr(0, 32) + "0002" + cookie.substr(36, 32);
    Request r(inst.ws, head + Md5Hex(head + user + Md5Hex(user + ":" + password)), user, address.c_str());
    bool accepted = r.Run();
    return accepted && r.Account() == user ? r.Cookie() : std::string();
  }
  // Presents a cookie once and returns its successor. A refused cookie still gives a usable one,
  // for a new anonymous session, so tests look at the account or the user number to tell the two
  // apart.
  std::string Next(const std::string& cookie, std::string* account = nullptr, const std::string& user = "",
                   const std::string& address = "127.0.0.1") {
    Request r(inst.ws, cookie, user, address.c_str());
    r.Run();
    if (account) *account = r.Account();
    return r.Cookie();
  }
  // Client i of many, each at an address of its own.
  static std::string Client(int i) { return "10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1); }
  uint32_t Held(const std::function<bool(const Session*)>& which) {
    uint32_t n = 0;
    for (Session* s = inst.ws->Sessions; s != nullptr; s = s->next) n += which(s);
    return n;
  }
};

TEST_F(Sessions, CookiesRotateAndThePreviousOneStaysValid) {
  std::string c1 = Fresh();
  // The 68 characters are a 20-character prefix with the server id, 4 digits of user number, 8 of
  // sequence, 4 of kind and 32 more. The substr offsets in these tests depend on this layout.
  ASSERT_EQ(c1.size(), 68u);
  EXPECT_EQ(c1.substr(0, 20), "Torvex-VEZD=12345678");
  EXPECT_EQ(c1.substr(32, 4), "0001");
  std::string account;
  std::string c2 = Next(c1, &account);
  EXPECT_EQ(c2.substr(20, 4), c1.substr(20, 4));   // the same session
  EXPECT_NE(c2.substr(24, 8), c1.substr(24, 8));   // a new sequence
  std::string c3 = Next(c2);
  EXPECT_EQ(Next(c2).substr(20, 4), c1.substr(20, 4));   // the previous one is accepted
  EXPECT_NE(Next(c1).substr(20, 4), c1.substr(20, 4));   // two rotations old: a new session
}

TEST_F(Sessions, LoginTakeoverAndExpiry) {
  std::string admin = Login(Fresh(), "administrator", "adminpw");
  ASSERT_FALSE(admin.empty());
  std::string account;
  std::string next = Next(admin, &account);
  EXPECT_EQ(account, "administrator");
  EXPECT_TRUE(Login(Fresh(), "administrator", "wrong").empty());
  EXPECT_TRUE(Login(Fresh(), "anonymous", "").empty());

  // Another session's user number with one's own valid sequence.
  std::string mine = Fresh();
  // The user number alone must not select a session: the sequence has to belong to that same
  // session.
  std::string forged = mine.substr(0, 20) + next.substr(20, 4) + mine.substr(24);
  std::string got = Next(forged, &account);
  EXPECT_EQ(account, "anonymous");
  EXPECT_NE(got.substr(20, 4), next.substr(20, 4));
  // Sequence 0 with the administrator's user number.
  std::string zero = next.substr(0, 24) + "00000000" + next.substr(32);
  got = Next(zero, &account);
  EXPECT_EQ(account, "anonymous");
  // The cookie handed out in answer to the refused one is tried as well, since it must not lead
  // into the administrator's session either.
  Next(got, &account);
  EXPECT_EQ(account, "anonymous");
  // A kind-1 cookie naming the administrator in the header.
  Next(Fresh(), &account, "administrator");
  EXPECT_EQ(account, "anonymous");
  // The administrator's session is still there.
  next = Next(next, &account);
  EXPECT_EQ(account, "administrator");

  // Idle for 901 seconds: anonymous.
  g_now += 901;
  Next(next, &account);
  EXPECT_EQ(account, "anonymous");
  g_now -= 901;
}

TEST_F(Sessions, FullTableKeepsRecentLogins) {
  std::string admin = Login(Fresh(), "administrator", "adminpw");
  ASSERT_FALSE(admin.empty());
  // The login is older than the 120 anonymous sessions and the clock doesn't move, yet it must
  // survive while the table stops at 100.
  for (int i = 0; i < 120; i++) Fresh(Client(i));
  std::string account;
  Next(admin, &account);
  EXPECT_EQ(account, "administrator");
  uint32_t count = 0;
  for (Session* s = inst.ws->Sessions; s != nullptr; s = s->next) count++;
  EXPECT_EQ(count, 100u);
}

// A full table gives a new client the least recently used session and
// deletes its cache. Uses within one second keep their order, and a session
// whose request is still being served is never taken (its page would vanish
// before it is sent).
TEST_F(Sessions, FullTableTakesTheLeastRecentlyUsedIdleSession) {
  auto user = [](const std::string& cookie) { return cookie.substr(20, 4); };
  std::vector<std::string> cookies;
  for (int i = 0; i < 101; i++) cookies.push_back(Fresh(Client(i)));
  // The 101st took the first one's session; the 102nd takes the second's.
  Fresh(Client(101));
  EXPECT_EQ(user(Next(cookies[100], nullptr, "", Client(100))), user(cookies[100]));
  EXPECT_NE(user(Next(cookies[1], nullptr, "", Client(1))), user(cookies[1]));

  // The oldest session, its request still running.
  Request running(inst.ws, Next(cookies[2], nullptr, "", Client(2)), "", Client(2).c_str());
  ASSERT_TRUE(running.Run());
  std::string mine = running.Cookie();
  // Linking the entry in marks the session as busy. The entry is on the stack, so it has to be
  // unlinked before the test ends.
  ActiveEntry entry{inst.ws->ActiveRequests, running.b, nullptr, 0, 0};
  inst.ws->ActiveRequests = &entry;
  // 08FD is hexadecimal for 2301, the number the test instance was created with.
  std::string page = inst.ws->Wbem() + "/cache/USER" + user(mine) + "/PORT08FD/page.htm";
  ASSERT_EQ(BuildDirectory(page), 0);
  std::ofstream(page) << "page";
  // Every other session is moved one second ahead, leaving the running one as the clear oldest.
  // Only its active request can then keep it from being chosen.
  g_now += 1;
  for (Session* s = inst.ws->Sessions; s != nullptr; s = s->next)
    if (s != running.b->UserSession) s->lastUse = g_now;
  std::string other = Fresh(Client(102));
  EXPECT_NE(user(other), user(mine));
  EXPECT_EQ(running.b->UserSession->userNumber, std::stoul(user(mine), nullptr, 16));
  struct stat st {};
  EXPECT_EQ(stat(page.c_str(), &st), 0);
  // Once it ended, it is the one to go.
  inst.ws->ActiveRequests = entry.next;
  Fresh(Client(103));
  EXPECT_NE(stat(page.c_str(), &st), 0);
  g_now -= 1;
}

// Logins that do not keep their cookie fill no table but their own share:
// an account holds at most 20 logged-in sessions and an address at most 20
// sessions; past that its own least recently used one goes (an address's
// anonymous ones first). Others log in and stay.
TEST_F(Sessions, NoAccountOrAddressHoldsMoreThanItsShare) {
  const std::string admin = Login(Fresh("10.9.0.1"), "administrator", "adminpw", "10.9.0.1");
  ASSERT_FALSE(admin.empty());
  // One account from many addresses, 101 logins in the idle limit.
  std::vector<std::string> logins;
  // Each login has its own address, so only the limit per account can apply here, not the one per
  // address.
  for (int i = 0; i < 101; i++) logins.push_back(Login(Fresh(Client(i)), "user", "userpw", Client(i)));
  for (const std::string& c : logins) ASSERT_FALSE(c.empty());
  auto named = [](const char* name) { return [name](const Session* s) { return strcmp(s->name, name) == 0; }; };
  EXPECT_EQ(Held(named("user")), 20u);
  std::string account;
  Next(logins.back(), &account, "", Client(100));
  EXPECT_EQ(account, "user");
  Next(logins.front(), &account, "", Client(0));
  EXPECT_EQ(account, "anonymous");   // the account's oldest was logged out
  EXPECT_FALSE(Login(Fresh("10.9.0.2"), "administrator", "adminpw", "10.9.0.2").empty());
  Next(admin, &account, "", "10.9.0.1");
  EXPECT_EQ(account, "administrator");

  // Many sessions from one address, a login among them.
  const uint32_t at = inet_addr("10.8.0.1");
  std::string mine = Login(Fresh("10.8.0.1"), "administrator", "adminpw", "10.8.0.1");
  ASSERT_FALSE(mine.empty());
  for (int i = 0; i < 30; i++) Fresh("10.8.0.1");
  EXPECT_EQ(Held([at](const Session* s) { return s->address == at; }), 20u);
  mine = Next(mine, &account, "", "10.8.0.1");
  EXPECT_EQ(account, "administrator");   // anonymous ones went first
  // Logins only: the address's own oldest login goes, not another address's.
  for (int i = 0; i < 20; i++) ASSERT_FALSE(Login(Fresh("10.8.0.1"), "user", "userpw", "10.8.0.1").empty());
  EXPECT_EQ(Held([at](const Session* s) { return s->address == at; }), 20u);
  Next(mine, &account, "", "10.8.0.1");
  EXPECT_EQ(account, "anonymous");
  Next(admin, &account, "", "10.9.0.1");
  EXPECT_EQ(account, "administrator");
}

TEST_F(Sessions, PasswordChangeOnlyByAnAdministrator) {
  // Builds a password change of kind 0004: 36 characters of head, 32 kept from the cookie, the 32
  // scrambled digits and an 8-digit check sum, 108 in all.
  auto kind4 = [](const std::string& cookie, const std::string& adminHash, const std::string& newHash) {
    std::string scrambled;
    for (int i = 0; i < 32; i++) {
      auto v = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
      // Each new digit is XORed with the administrator's digit at the same place, so 'A' (10) with
      // '3' gives '9', and the same XOR undoes it. The lambda handles upper-case digits only, as
      // Md5Hex gives them.
      scrambled += "0123456789ABCDEF"[v(newHash[i]) ^ v(adminHash[i])];
    }
    uint32_t sum = 0;
    // Weighting by position makes swapped digits change the sum. It can't exceed 2 * 528 * 70 =
    // 73920, so it fits easily into eight hex digits.
    for (int i = 1; i <= 32; i++) sum += i * static_cast<uint8_t>(adminHash[i - 1]) + i * static_cast<uint8_t>(scrambled[i - 1]);
    char tail[16];
    snprintf(tail, sizeof tail, "%08X", sum);
    return cookie.substr(0, 32) + "0004" + cookie.substr(36, 32) + scrambled + tail;
  };
  std::string newHash = Md5Hex("user:changed");
  // A user's session: nothing changes.
  std::string user = Login(Fresh(), "user", "userpw");
  ASSERT_FALSE(user.empty());
  {
    // The target is the user's own account, and the message is well formed with that user's hash,
    // so it is the missing administrator rights that must stop the change.
    Request r(inst.ws, kind4(user, Md5Hex("user:userpw"), newHash));
    r.b->AccountName.assign("user");
    r.Run();
  }
  EXPECT_EQ(PasswordHashOf(inst.ws, "user", nullptr), Md5Hex("user:userpw"));
  // The administrator's, with a wrong check sum, then right.
  std::string admin = Login(Fresh(), "administrator", "adminpw");
  {
    std::string bad = kind4(admin, Md5Hex("administrator:adminpw"), newHash);
    bad[bad.size() - 1] = bad.back() == '0' ? '1' : '0';
    Request r(inst.ws, bad);
    r.b->AccountName.assign("user");
    r.Run();
    EXPECT_EQ(r.Account(), "administrator");
    // A wrong check sum stops the change but not the session. The cookie has rotated all the same,
    // so the next request has to use the new one.
    admin = r.Cookie();
  }
  EXPECT_EQ(PasswordHashOf(inst.ws, "user", nullptr), Md5Hex("user:userpw"));
  // The pseudo-account must stay without a password even when an administrator asks; the second
  // pass sends the same message for an ordinary account and succeeds.
  for (const char* account : {"anonymous", "user"}) {
    Request r(inst.ws, kind4(admin, Md5Hex("administrator:adminpw"), newHash));
    r.b->AccountName.assign(account);
    r.Run();
    admin = r.Cookie();
  }
  EXPECT_EQ(PasswordHashOf(inst.ws, "anonymous", nullptr), "");
  EXPECT_EQ(PasswordHashOf(inst.ws, "user", nullptr), newHash);
  // The change must reach the file as well as memory, or it would be lost at the next read.
  EXPECT_NE(Read().find(newHash), std::string::npos);
  EXPECT_FALSE(Login(Fresh(), "user", "changed").empty());
}

TEST_F(Sessions, ForwardedTokensOnlyFromThisMachine) {
  std::string admin = Login(Fresh(), "administrator", "adminpw");
  std::string hash = Md5Hex("administrator:adminpw");
  // The extra "; other=1" shows that a whole Cookie header may be passed in: the token's length
  // and layout don't depend on what follows the first cookie.
  std::string token = ForwardedToken(admin + "; other=1", hash, 0xABCDEF01, 7);
  ASSERT_EQ(token.size(), 116u);
  EXPECT_EQ(token.substr(32, 4), "0003");
  EXPECT_TRUE(ForwardedTokenValid(token, hash));
  EXPECT_FALSE(ForwardedTokenValid(token, Md5Hex("administrator:x")));
  {
    // The token and user name are the same as in the accepted request below; only the address
    // differs.
    Request r(inst.ws, token, "administrator", "10.9.8.7");
    r.Run();
    EXPECT_EQ(r.Account(), "anonymous");
  }
  Request r(inst.ws, token, "administrator");
  EXPECT_TRUE(r.Run());
  EXPECT_EQ(r.Account(), "administrator");
  // The session takes over the sequence given to ForwardedToken instead of one made here.
  EXPECT_EQ(r.b->UserSession->current, 0xABCDEF01u);
}

TEST_F(Sessions, AddressBindsTheCookieWithIpSecurity) {
  inst.ws->Flags.fetch_and(~static_cast<uint32_t>(WS_NO_IP_SECURITY));
  std::string c;
  {
    Request r(inst.ws, "", "", "10.0.0.1");
    r.Run();
    c = r.Cookie();
  }
  Request other(inst.ws, c, "", "10.0.0.2");
  EXPECT_FALSE(other.Run());
  // The same cookie still works from its own address, so the refusal before it didn't end the
  // session.
  Request same(inst.ws, c, "", "10.0.0.1");
  EXPECT_TRUE(same.Run());
}

TEST_F(Sessions, LocalAdministratorRaisesOnlyTheRequest) {
  inst.ws->Flags.fetch_or(WS_LOCAL_SECURITY);
  std::string c;
  {
    Request r(inst.ws, "");
    r.b->Variables[SV_ALL_HTTP].set = true;
    r.b->Variables[SV_ALL_HTTP].value.assign("HTTP_TORVEX_WBEM_FLAGS: NoCookie");
    r.Run();
    // Only the request's group is raised. The session stays anonymous with user number 0, so these
    // rights don't carry over to a later request through the session.
    EXPECT_STREQ(r.b->Group, "administrator");
    EXPECT_EQ(r.Account(), "anonymous");
    EXPECT_EQ(r.b->UserNumber, 0u);
  }
  Request far(inst.ws, "", "", "127.0.0.2");
  far.b->Variables[SV_ALL_HTTP].set = true;
  far.b->Variables[SV_ALL_HTTP].value.assign("HTTP_TORVEX_WBEM_FLAGS: NoCookie");
  far.Run();
  EXPECT_STREQ(far.b->Group, "anonymous");
  // A forwarded token from loopback speaks for a client of another instance:
  // an anonymous one (hash of 32 "0"), a user's, or one the caller marked as
  // forwarded by its headers keeps its own rights.
  {
    Request forwarded(inst.ws, ForwardedToken(Fresh(), "", 1, 0));
    forwarded.Run();
    EXPECT_STREQ(forwarded.b->Group, "anonymous");
  }
  {
    std::string user = Login(Fresh(), "user", "userpw");
    ASSERT_FALSE(user.empty());
    Request forwarded(inst.ws, ForwardedToken(user, Md5Hex("user:userpw"), 5, 0), "user");
    EXPECT_TRUE(forwarded.Run());
    EXPECT_EQ(forwarded.Account(), "user");
    EXPECT_STREQ(forwarded.b->Group, "user");
  }
  Request marked(inst.ws, "");
  marked.b->Forwarded = true;
  marked.Run();
  EXPECT_STREQ(marked.b->Group, "anonymous");
}

}  // namespace
}  // namespace vezo
