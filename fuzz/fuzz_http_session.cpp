// Fuzz target: the session cookie of a request read and its token checked
// against a fixture session table (a logged-in administrator, anonymous
// sessions), with the request's user and account headers.
#include <arpa/inet.h>

#include <cstring>

#include "fuzz/http_fixture.h"

using namespace vezo;

namespace {
// Holds a server instance with two configured accounts and the cookie of a logged-in
// administrator, kept for the whole run. Run pushes one request block through
// VqxVEZOUpdateUserToken and returns whether it was accepted and which cookie was set; the
// constructor uses it twice to log in, the entry point once for each input. Sessions therefore
// carry over between inputs, while the user file must stay equal to the copy taken after the
// login.
struct Fixture {
  testing::TestInstance inst{"fuzz", 2301};
  std::string admin;
  std::string acl;
  Fixture() {
    torvex::fuzz::write_file(torvex::system_root() + "/opt/ext/vqxvezd.ini",
                             "[DefaultUserGroups]\nAccount=administrator:adminpw;administrator\n"
                             "Account=user:userpw;user\n");
    inst.ws->VEZDId = 0x0BADCAFE;
    VqxVEZOReadACL(inst.ws);
    admin = Run("", "").second;
    // Keeps the first 32 characters of the cookie just issued, puts "0002" in place of the four at
    // offset 32, and appends the 32 from offset 36. The digest added next covers this head, the
    // user name and the MD5 of "name:password", so the password itself does not appear in the
    // cookie.
    std::string head = admin.substr(0, 32) + "0002" + admin.substr(36, 32);
    admin = Run(head + Md5Hex(head + "administrator" + Md5Hex("administrator:adminpw")), "administrator").second;
    acl = AclText();
  }
  std::pair<bool, std::string> Run(const std::string& cookie, const std::string& user,
                                   const std::string& account = "", uint32_t address = 0x0100007F) {
    uint64_t group = kNoGroup;
    void* m = VqxVEZOCallocMemory(&inst.ws->Pool, &group, 1, sizeof(RequestBlock), "fuzz", __LINE__);
    auto* b = new (m) RequestBlock(&inst.ws->Pool);
    b->BlockTag = group;
    b->Ws = inst.ws;
    ResetServerVariables(b);
    b->Cookie.assign(cookie);
    b->UserName.assign(user.substr(0, 32));
    b->AccountName.assign(account.substr(0, 32));
    b->Path.assign("/x.htm");
    b->ClientAddress = address;
    bool accepted = VqxVEZOUpdateUserToken(b);
    // Drops the attributes after the first semicolon; without one, find returns npos and the whole
    // text is kept.
    std::string set(b->SetCookie.substr(0, b->SetCookie.find(';')));
    if (accepted && b->UserSession != nullptr) {
      uint32_t user_number = 0;
      // "Torvex-VEZD=" is 12 characters and the id 8 hex digits, so the user number starts at
      // offset 20; "001A" there reads as 26.
      sscanf(cookie.c_str() + 20, "%4X", &user_number);
      // An accepted cookie binds the request to the session it names.
      FUZZ_CHECK(b->UserSession->userNumber == user_number || cookie.substr(32, 4) == "0003");
    }
    FUZZ_CHECK(strlen(b->Group) < sizeof b->Group);
    // The request block lives in this pool group, so the result was copied into set beforehand and
    // b must not be used from here on.
    VqxVEZOClearPool(inst.ws->Pool, group, "fuzz", __LINE__);
    return {accepted, set};
  }
  std::string AclText() {
    FILE* f = fopen((inst.ws->Wbem() + "/VQXVEZD.ACL").c_str(), "rb");
    std::string s;
    char piece[4096];
    size_t n;
    while (f && (n = fread(piece, 1, sizeof piece, f)) > 0) s.append(piece, n);
    if (f) fclose(f);
    return s;
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  torvex::fuzz::http_root();
  static Fixture* fx = new Fixture();
  if (size < 2) return 0;
  // byte 0: which cookie the input builds on; byte 1: headers and address.
  std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  std::string cookie;
  switch (data[0] % 3) {
    case 0: cookie = text; break;
    // Keeps the administrator's cookie through the four digits at offset 32, so the input supplies
    // only what follows them.
    case 1: cookie = fx->admin.substr(0, 36) + text; break;
    default: cookie = "Torvex-VEZD=0BADCAFE" + text; break;
  }
  const char* users[] = {"", "administrator", "user", "anonymous"};
  std::string user = users[data[1] & 3];
  std::string account = (data[1] & 4) ? "user" : "";
  // The administrator logged in with Run's default address, so bit 3 presents the cookie from a
  // different one.
  uint32_t address = (data[1] & 8) ? 0x0200007F : 0x0100007F;
  fx->Run(cookie, user, account, address);
  // Nothing an outsider sends changes an account.
  FUZZ_CHECK(fx->AclText() == fx->acl);
  uint32_t count = 0;
  for (Session* s = fx->inst.ws->Sessions; s != nullptr; s = s->next) count++;
  FUZZ_CHECK(count <= 101);
  return 0;
}
