// Fuzz target: the server's file readers: the INI reader (sections, the
// home-page list, component INI files, vqxvezd.ini with its options), ZIP
// member extraction, debug.ini lines and the debug pages' category-form
// input. The first byte picks which.
#include <cstring>

#include "fuzz/http_fixture.h"
#include "httpserver/pagefile.h"

using namespace vezo;

// Hands the bytes after the selector to one of three readers, picked by data[0] % 3. One test
// instance, built on the first call, serves the whole run, so each branch replaces or restores
// what it touches. The INI branch writes the file, clears the loaded state and loads again; the
// ZIP branch overwrites its archive; the debug branch saves two global settings and puts them
// back.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  torvex::fuzz::http_root();
  static testing::TestInstance* inst = [] {
    auto* i = new testing::TestInstance("fuzz", 2301);
    RegisterBuiltinExtension(i->ws);
    return i;
  }();
  if (size < 1) return 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string ext = torvex::system_root() + "/opt/ext";
  switch (data[0] % 3) {
    case 0: {
      for (const HomePageFile& f : HomePageFiles(text)) FUZZ_CHECK(!f.name.empty() && f.mode <= 7);
      ComponentIni c = ParseComponentIni("a.ini", text);
      FUZZ_CHECK(c.keys.size() <= 7);
      torvex::fuzz::write_file(ext + "/vqxvezd.ini", text);
      // LoadIniFiles has to come last: the new text is already on disk and the earlier input's
      // texts and options are cleared, so the range checks below judge this input alone.
      DropIniTexts(inst->ws);
      ResetOptions(inst->ws);
      LoadIniFiles(inst->ws);
      WorkingSet* ws = inst->ws;
      FUZZ_CHECK(ws->UserExpirationDays >= 1 && ws->UserExpirationDays <= 365);
      FUZZ_CHECK(ws->ReleaseFreeMemoryMinutes <= 1440 && ws->DefaultLanguage.size() <= 3);
      break;
    }
    case 1: {
      torvex::fuzz::write_file(ext + "/z.zip", text);
      int fd = open((ext + "/z.zip").c_str(), O_RDONLY);
      std::string name;
      uint32_t length = 0;
      int found = FindArchiveMember(fd, "/a.htm", &name, &length);
      close(fd);
      testing::TestRequest r(inst->ws, "/a.htm");
      std::string out;
      // The same member is looked up a second time by path, through a request; both lookups must
      // agree on whether it was found.
      FUZZ_CHECK(ExtractArchiveMember(r.b, ext + "/z.zip", "/a.htm", "/", &out) == found);
      if (found) FUZZ_CHECK(strcasecmp(name.c_str(), "a.htm") == 0 || strcasecmp(name.c_str(), "a.frm") == 0);
      break;
    }
    default: {
      uint32_t mask = Debug().mask.load(), limit = Debug().byteLimit.load();
      size_t at = 0;
      while (at < text.size()) {
        size_t end = text.find('\n', at);
        // Each piece keeps its line feed: for "ab\ncd", end is 2 and the piece is "ab\n"; at then
        // becomes 3, and the last piece "cd" has none.
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
        DebugToggleCategory(line.c_str());
        at = end == std::string::npos ? text.size() : end + 1;
      }
      DebugCategoryFormInput(text.c_str());
      std::string dump;
      DebugHexDump(&dump, "input", data, size);
      FUZZ_CHECK(dump.size() > 0);
      Debug().mask.store(mask);
      Debug().byteLimit.store(limit);
    }
  }
  return 0;
}
