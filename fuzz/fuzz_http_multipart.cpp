// Fuzz target: the multipart/form-data reader of uploads, over a body given
// partly in the control block and the rest through ReadClient. Whatever it
// saves stays inside the destination directory.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "fuzz/http_fixture.h"

using namespace vezo;

namespace {
// Splits the body into a first part placed in the control block and a rest that ReadRest deals
// out, then runs ProcessMultiFormData over both. The three globals carry the rest to the callback,
// which ignores its connection argument, so they are set anew before each call. Afterwards the
// parent directory is searched for strays and the destination is emptied for the next input.
const uint8_t* g_rest = nullptr;
size_t g_restSize = 0, g_restAt = 0;
BOOL ReadRest(HCONN, void* buffer, uint32_t* size) {
  // At most 13 bytes a call, so boundaries and part headers get split between reads. With 30 bytes
  // left and a large buffer the calls give 13, 13, 4 and then 0, still returning 1.
  uint32_t n = static_cast<uint32_t>(std::min<size_t>({*size, 13, g_restSize - g_restAt}));
  memcpy(buffer, g_rest + g_restAt, n);
  g_restAt += n;
  *size = n;
  return 1;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  torvex::fuzz::http_root();
  static const std::string top = torvex::system_root() + "/up";
  static const std::string dest = top + "/dest/";
  static bool made = [] {
    mkdir(top.c_str(), 0700);
    mkdir(dest.c_str(), 0700);
    return true;
  }();
  (void)made;
  if (size < 1) return 0;
  // A first byte of 3 holds 48 bytes in the block, or the whole body if shorter; 0 leaves
  // everything to ReadRest.
  size_t held = std::min<size_t>(data[0] * 16u, size - 1);
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  g_rest = reinterpret_cast<const uint8_t*>(body.data()) + held;
  g_restSize = body.size() - held;
  g_restAt = 0;
  IsapiECB ecb{};
  ecb.cbTotalBytes = static_cast<uint32_t>(body.size());
  ecb.cbAvailable = static_cast<uint32_t>(held);
  ecb.lpbData = reinterpret_cast<uint8_t*>(body.data());
  ecb.ReadClient = ReadRest;
  uint32_t status = 99;
  std::string name;
  ProcessMultiFormData(&ecb, "b", 1, "F", dest.c_str(), &status, &name);
  FUZZ_CHECK(status == 0 || status == 11);
  // dest ends in a slash, so a sibling whose name merely starts with "dest" fails this prefix
  // test.
  FUZZ_CHECK(status != 0 || name.compare(0, dest.size(), dest) == 0);
  // Nothing lands beside the destination.
  DIR* d = opendir(top.c_str());
  for (dirent* e; d != nullptr && (e = readdir(d)) != nullptr;)
    FUZZ_CHECK(strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0 || strcmp(e->d_name, "dest") == 0);
  if (d) closedir(d);
  DeleteTree(dest);
  // The static initialiser creates the directory only once, so it is made again here after the
  // tree is deleted.
  mkdir(dest.c_str(), 0700);
  return 0;
}
