// Fuzz target: the user file VQXVEZD.ACL (read, checked, rebuilt) and the
// [DefaultUserGroups] section it is rebuilt from. The first byte picks which.
#include <cstring>

#include "fuzz/http_fixture.h"

using namespace vezo;

// Both forms end in the same VqxVEZOReadACL call. With bit 0 set the input becomes the INI file
// and the user file is emptied; otherwise the input is parsed directly and then written as the
// user file. Whichever it was, the file left on disk must parse afterwards. The instance and the
// INI file outlast an input, so a user file may be read beside an INI text from an earlier one.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  torvex::fuzz::http_root();
  static testing::TestInstance* inst = new testing::TestInstance("fuzz", 2301);
  if (size < 1) return 0;
  const uint8_t* body = data + 1;
  size_t n = size - 1;
  if (data[0] & 1) {
    std::string ini(reinterpret_cast<const char*>(body), n);
    for (const UserAccountEntry& a : DefaultUserGroups(ini)) {
      FUZZ_CHECK(!a.name.empty() && a.name.size() < 64);
      FUZZ_CHECK(a.group == "administrator" || a.group == "operator" || a.group == "user");
    }
    torvex::fuzz::write_file(torvex::system_root() + "/opt/ext/vqxvezd.ini", body, n);
    inst->ws->IniHeld[0] = false;
    torvex::fuzz::write_file(inst->ws->Wbem() + "/VQXVEZD.ACL", "");
  } else {
    std::vector<UserRecord> list;
    const char* error = nullptr;
    if (ParseAcl(body, n, &list, &error)) {
      // An accepted list ends in a record whose Size is 0, so it holds at least that one.
      FUZZ_CHECK(!list.empty() && list.back().Size == 0);
      FUZZ_CHECK((n - 25) % sizeof(UserRecord) == 0 || list.size() >= 1);
    } else {
      FUZZ_CHECK(error != nullptr);
    }
    torvex::fuzz::write_file(inst->ws->Wbem() + "/VQXVEZD.ACL", body, n);
  }
  VqxVEZOReadACL(inst->ws);
  // Whatever was read, the file on disk now reads back whole.
  std::string path = inst->ws->Wbem() + "/VQXVEZD.ACL";
  FILE* f = fopen(path.c_str(), "rb");
  FUZZ_CHECK(f != nullptr);
  std::string back;
  char piece[4096];
  size_t got;
  while ((got = fread(piece, 1, sizeof piece, f)) > 0) back.append(piece, got);
  fclose(f);
  std::vector<UserRecord> list;
  const char* error = nullptr;
  FUZZ_CHECK(ParseAcl(reinterpret_cast<const uint8_t*>(back.data()), back.size(), &list, &error));
  // The first record must be "anonymous" only after a rebuild from the INI text; an accepted input
  // file may begin with another name.
  FUZZ_CHECK(strcmp(list[0].name, "anonymous") == 0 || (data[0] & 1) == 0);
  return 0;
}
